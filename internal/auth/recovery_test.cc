/*
 * Tests the recovery codes from generation to recognition: the shape of new codes, the equal hash
 * of every accepted spelling, and which inputs pass for a code at all. The range of randIndex,
 * which picks the characters, is tested along with them.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/auth/internal.h"
#include "internal/base/pattern_testing.h"

namespace tp::auth {
namespace {

TEST(Recovery, GenerateShapes) {
  auto codes = GenerateRecoveryCodes(10);
  ASSERT_EQ(codes.size(), 10u);
  std::set<std::string> seen;
  for (const auto& c : codes) {
    EXPECT_TRUE(pattern::Full(c, "([a-hjkmnp-z2-9]{4}-){3}[a-hjkmnp-z2-9]{4}")) << c;
    EXPECT_TRUE(LooksLikeRecoveryCode(c));
    seen.insert(c);
  }
  // A set keeps equal codes once, so ten entries mean ten different codes.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(GenerateRecoveryCodes(0).empty());
  for (int i = 0; i < 200; i++) {
    // 31 is the size of the code alphabet.
    int v = randIndex(31);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 31);
  }
}

TEST(Recovery, NormalizeAndHash) {
  const std::string h = HashRecoveryCode("abcd-efgh-jkmn-pqrs");
  EXPECT_EQ(h.size(), 64u);
  // Upper case, no hyphens, and stray spaces with a line break at the end: all normalize to the
  // same 16 characters.
  for (const char* typed : {"ABCD-EFGH-JKMN-PQRS", "abcdefghjkmnpqrs", "  ab cd-efgh - jkmn pqrs \n"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(HashRecoveryCode(typed), h);
  }
  EXPECT_NE(HashRecoveryCode("abcd-efgh-jkmn-pqrt"), h);
  // The short form hashes under its own prefix: it is not the plain digest of the code.
  EXPECT_NE(HashRecoveryCode("abcde-fghjk"), sha256Hex("abcdefghjk"));
  // The short form ignores case and hyphens too.
  EXPECT_EQ(HashRecoveryCode("abcde-fghjk"), HashRecoveryCode("ABCDEFGHJK"));
}

// Refused are the five characters outside the alphabet, each put in last place of an otherwise
// good code, and wrong lengths: 15, 6 and 0.
TEST(Recovery, LooksLike) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"abcd-efgh-jkmn-pqrs", true},
      {"ABCDEFGHJKMNPQRS", true},
      {"abcde-fghjk", true},
      {" abcd efgh jkmn pqrs ", true},
      {"abcd-efgh-jkmn-pqri", false},
      {"abcd-efgh-jkmn-pqrl", false},
      {"abcd-efgh-jkmn-pqro", false},
      {"abcd-efgh-jkmn-pqr0", false},
      {"abcd-efgh-jkmn-pqr1", false},
      {"abcd-efgh-jkmn-pqr", false},
      {"123456", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LooksLikeRecoveryCode(c.in), c.want);
  }
}

}  // namespace
}  // namespace tp::auth
