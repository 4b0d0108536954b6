#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

// Only A-Z change: bytes of other scripts and of UTF-8 sequences stay as they are.
TEST(Text, LowerASCII) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Content-Type", "content-type"},
      {"@AZ[`az{", "@az[`az{"},
      {"\xC3\x84rger \xC3\x9F", "\xC3\x84rger \xC3\x9F"},  // "Ärger ß" keeps its capital Ä
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerASCII(in), want) << in;
}

TEST(Text, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("Host", "Hosts"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));  // Ä and ä: not ASCII letters
  EXPECT_FALSE(EqualFoldASCII("@", "`"));                // next to A and a, but no letters
}

}  // namespace
}  // namespace tp
