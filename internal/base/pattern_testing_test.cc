/*
 * Checks the matching helpers on short texts, with the expected groups written out. Single matches
 * give the capture groups alone, while the list of all matches puts the matched text first.
 */
#include "internal/base/pattern_testing.h"

#include <gtest/gtest.h>

namespace tp::pattern {
namespace {

TEST(Pattern, FullAndSearchWithGroups) {
  std::vector<std::string> g;
  EXPECT_TRUE(Full("ab-12", R"(([a-z]+)-(\d+))", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"ab", "12"}));
  EXPECT_FALSE(Full("xab-12", R"([a-z]{2}-\d+)"));  // the whole text, not a part
  // g still holds the two groups from above, so the single "12" also shows that old groups are
  // cleared.
  EXPECT_TRUE(Search("xab-12y", R"([a-z]{2}-(\d+))", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"12"}));
  EXPECT_FALSE(Full("a", "("));  // invalid pattern
}

TEST(Pattern, AllAndReplaceAll) {
  auto all = All("M1 2h3M4 5h6", R"(M(\d) (\d)h(\d))");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (std::vector<std::string>{"M4 5h6", "4", "5", "6"}));
  EXPECT_EQ(ReplaceAll("/a/{id}/b/{x}", R"(\{[^}]*\})", "1"), "/a/1/b/1");
  EXPECT_EQ(ReplaceAll("abc", "x*", "-"), "-a-b-c-");  // empty matches between every byte
}

}  // namespace
}  // namespace tp::pattern
