#include "internal/auth/encoding.h"

#include <gtest/gtest.h>

#include "internal/auth/text.h"

namespace tp::auth {
namespace {

TEST(Encoding, Base64RoundTripsAndRejects) {
  struct Case {
    const char* bytes;
    B64 enc;
    const char* text;
  };
  const Case cases[] = {
      {"", B64::Std, ""},
      {"f", B64::Std, "Zg=="},
      {"fo", B64::Std, "Zm8="},
      {"foo", B64::Std, "Zm9v"},
      {"f", B64::StdRaw, "Zg"},
      {"fo", B64::StdRaw, "Zm8"},
      {"\xfb\xff", B64::URLRaw, "-_8"},
      {"\xfb\xff", B64::Std, "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes, c.enc), c.text);
    EXPECT_EQ(Base64Decode(c.text, c.enc), std::optional<std::string>(c.bytes));
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm!v", "-_8="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad, B64::Std));
  }
  for (const char* bad : {"Zg==", "Z", "+/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad, B64::URLRaw));
  }
}

TEST(Encoding, Base32AndHex) {
  EXPECT_EQ(Base32Encode("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(Base32Encode("f"), "MY");
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(Base32Decode("MZXW6YTBOI"), std::optional<std::string>("foobar"));
  EXPECT_FALSE(Base32Decode("M"));           // impossible length
  EXPECT_FALSE(Base32Decode("mzxw6ytboi"));  // lower case is not decoded here
  EXPECT_FALSE(Base32Decode("MZXW6YTBO1"));
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(TrimSpace("\t a b \xc2\xa0\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("AbC \xc3\x84RGER"), "abc \xc3\xa4rger");
  EXPECT_EQ(ToLower("a\xff"), "a\xef\xbf\xbd");
}

// Names lose every control character and both separators wherever they stand, and nothing else:
// a line break of any kind would end a mail header line that the name is written into.
TEST(Text, CleanName) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"Eve\r\nBcc: x@y", "EveBcc: x@y"},
      {" \tAnna\x01\x1f\x7f ", "Anna"},
      {"a\xc2\x80\xc2\x85\xc2\x9f"
       "b",
       "ab"},  // C1: U+0080, U+0085 (NEL), U+009F
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "ab"},                                // U+2028, U+2029
      {"\xe2\x80\xa8 x \xe2\x80\xa9", "x"},  // trimmed after the removal
      {"caf\xc3\xa9 \xc2\xa0\xc2\xa1 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "caf\xc3\xa9 \xc2\xa0\xc2\xa1 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"a\x85\xff"
       "b",
       "a\x85\xff"
       "b"},  // invalid bytes stay as they came
      {std::string("a\0b", 3), "ab"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

TEST(Text, FoldCase) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"CHLOÉ.DUPONT", "chloé.dupont", true},
      {"JÜRGEN.GROß", "jürgen.groß", true},
      {"STRAẞE", "straße", true},      // capital sharp s
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},  // final sigma
      {"ſ", "s", true},
      {"µ", "μ", true},  // micro sign and Greek mu
      {"ǅ", "ǆ", true},  // title case
      {"ДМИТРИЙ", "дмитрий", true},
      {"ı", "i", false},  // dotless i folds to itself
      {"İ", "i", false},
      {"straße", "strasse", false},  // simple folding keeps ß
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(FoldCase("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace tp::auth
