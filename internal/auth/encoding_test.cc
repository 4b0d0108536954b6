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

// Joiners and variation selectors stay only where a script or an emoji needs them; everything
// else that shows as nothing goes.
TEST(Text, VisibleName) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      // Between Latin letters, at the ends and after blanks they are dropped.
      {"a\u200db.txt", "ab.txt"},
      {"a\u200cb", "ab"},
      {"a\ufe0fb\ufe00", "ab"},
      {"\u200d\U0001F468 \u200c", "\U0001F468"},
      {"\U0001F468\u200d \U0001F469", "\U0001F468 \U0001F469"},
      {"adm\u202enimda \u2066x\u2069\u200b\u200f\ufeff\u00ad", "admnimda x"},
      {"flag\U000E0067\U000E0062", "flag"},
      // What shows as blank without being white space goes too.
      {"Ann\u2800 Lee\ufff9x\ufffa\ufffb", "Ann Leex"},
      {"\u2800 \ufffb", ""},
      // Emoji sequences keep them: family, rainbow flag (VS-16, ZWJ), skin tone, keycap, heart.
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F468\u200d\U0001F469\u200d\U0001F467"},
      {"\U0001F3F3\ufe0f\u200d\U0001F308", "\U0001F3F3\ufe0f\u200d\U0001F308"},
      {"\U0001F469\U0001F3FD\u200d\U0001F4BB", "\U0001F469\U0001F3FD\u200d\U0001F4BB"},
      {"1\ufe0f\u20e3 \u2764\ufe0f", "1\ufe0f\u20e3 \u2764\ufe0f"},
      {"\U0001F468\u200d\u200b\u200d\U0001F469", "\U0001F468\u200d\U0001F469"},  // one joiner is enough
      {"\U0001F600\ufe0f", "\U0001F600"},                                        // no variation sequence of its own
      // A subdivision flag: the black flag, its tags and the cancel tag. Tags without the flag or
      // the cancel tag, and a cancel tag without tags, go.
      {"Isla \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F!",
       "Isla \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F!"},
      {"\U0001F3F4\U000E0067\U000E0062 \U0001F3F4\U000E007F", "\U0001F3F4 \U0001F3F4"},
      {"a\U000E0067\U000E007F \U0001F3F4a\U000E0067\U000E007F", "a \U0001F3F4a"},
      // Tags that spell no subdivision id (capitals, spaces, too long) hide text: no flag then.
      {"\U0001F3F4\U000E0047\U000E0042\U000E007F", "\U0001F3F4"},
      {"\U0001F3F4\U000E0067\U000E0020\U000E0062\U000E007F", "\U0001F3F4"},
      {"\U0001F3F4\U000E0061\U000E0062\U000E0063\U000E0064\U000E0065\U000E0066\U000E0067\U000E0068\U000E007F",
       "\U0001F3F4"},
      // Persian: a non-joiner between letters that join, a mark between them too; not after a
      // letter that joins nothing forward (dal).
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
      {"\u0628\u064e\u200c\u0628", "\u0628\u064e\u200c\u0628"},
      {"\u062f\u200c\u0628", "\u062f\u0628"},
      // Devanagari and Sinhala: after a virama.
      {"\u0915\u094d\u200d\u0937 \u0915\u094d\u200c\u0937", "\u0915\u094d\u200d\u0937 \u0915\u094d\u200c\u0937"},
      {"\u0dc1\u0dca\u200d\u0dbb\u0dd3", "\u0dc1\u0dca\u200d\u0dbb\u0dd3"},
      // Sinhala touching letters: the joiner before al-lakuna, only after a consonant.
      {"\u0d9a\u200d\u0dca\u0dc0", "\u0d9a\u200d\u0dca\u0dc0"},
      {"a\u200d\u0dca \u0d9a\u200d\u0dc0", "a\u0dca \u0d9a\u0dc0"},
      // Ideographic and standardized variation sequences.
      {"\u845b\U000E0100 \u2205\ufe00", "\u845b\U000E0100 \u2205\ufe00"},
      {"a\x85\xff", "a\x85\xff"},  // invalid bytes stay as they came
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleName(c.in), c.want) << c.in;

  for (const char* blank : {"", "\u2800", "\ufff9\ufffa\ufffb", " \u3000\u2800", "\u0600\u3164"}) {
    EXPECT_TRUE(LooksBlank(blank)) << blank;
  }
  for (const char* shown : {"a", "\u2800a", "\U0001F468"}) EXPECT_FALSE(LooksBlank(shown)) << shown;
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
