// libFuzzer target: any bytes as a Markdown document must render without a crash, leak or
// undefined behaviour, with no raw tag of the input in the output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/markdown/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  tp::Result<std::string> html = tp::markdown::Doc(src);
  if (html.ok() && html->find("<script") != std::string::npos) __builtin_trap();
  (void)tp::markdown::HeadingSlug(src);
  return 0;
}
