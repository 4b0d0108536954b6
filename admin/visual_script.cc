/*
 * Finds one script by exact name in a table declared only under TP_HAVE_VISUAL_JS.
 */
#include "admin/admin.h"

#ifdef TP_HAVE_VISUAL_JS
#include <utility>
#include <vector>

namespace tp::admin::visual {
const std::vector<std::pair<std::string_view, std::string_view>>& Files();
}
#endif

namespace tp::admin {

std::optional<std::string_view> VisualScript() {
#ifdef TP_HAVE_VISUAL_JS
  for (const auto& [name, bytes] : visual::Files()) {
    if (name == "preview-editor.js") return bytes;
  }
#endif
  // Also reached with the macro defined, when no entry matches.
  return std::nullopt;
}

}  // namespace tp::admin
