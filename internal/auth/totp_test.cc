/*
 * Checks the one-time code functions against published vectors, against the oathtool program when
 * it is installed, and through tables of good and bad input. The vectors pin CodeAt first; the
 * verification test then uses CodeAt to produce the codes that it feeds to VerifyTOTP.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"

namespace tp::auth {
namespace {

// base32 of the ASCII text "12345678901234567890", the key of the RFC test vectors.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTP, RFC4226Vectors) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  // The array index is the counter itself, so want[1] is the code of counter 1.
  for (uint64_t c = 0; c < 10; c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(CodeAt(kRFCSecret, c), want[c]);
  }
  EXPECT_EQ(CodeAt("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 0), "755224");  // lower case decodes too
  // CodeAt strips no blanks or punctuation, unlike NormalizeSecret; text that does not decode
  // gives the empty code.
  EXPECT_EQ(CodeAt("not base32!", 0), "");
}

TEST(TOTP, RFC6238Vectors) {
  // The six last digits of the SHA-1 column of the RFC's table.
  const struct {
    int64_t unix;
    const char* code;
  } cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    // 59 / 30 is step 1, hence the same code as counter 1 above. The seconds 1111111109 and
    // 1111111111 fall into the neighbouring steps 37037036 and 37037037 and so have different
    // codes.
    EXPECT_EQ(CodeAt(kRFCSecret, uint64_t(Step(FromUnix(c.unix)))), c.code);
  }
  // 20000000000 s lies beyond the clock's range; its step is 666666666.
  EXPECT_EQ(CodeAt(kRFCSecret, 666666666), "353130");
}

TEST(TOTP, AgreesWithOathtool) {
  if (std::system("command -v oathtool >/dev/null") != 0) GTEST_SKIP() << "oathtool missing";
  std::string secret = GenerateSecret();
  // Twenty random bytes are 160 bits, exactly 32 characters of five bits, so no padding ends up in
  // the command line.
  ASSERT_EQ(secret.size(), 32u);
  // The secret goes in unquoted, which works because the base32 alphabet has no characters special
  // to the shell.
  std::string cmd = "oathtool --hotp -b -c 123456789 " + secret;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char buf[32] = {};
  ASSERT_TRUE(fgets(buf, sizeof buf, f));
  pclose(f);
  // Cuts off the line break that fgets leaves after the six digits.
  EXPECT_EQ(std::string(buf).substr(0, 6), CodeAt(secret, 123456789));
}

TEST(TOTP, NormalizeSecret) {
  const struct {
    std::string in;
    std::string out;  // "" when refused
  } cases[] = {
      {"gezd gnbv-gy3t qojq gezd gnbv gy3t qojq", kRFCSecret},
      {std::string(kRFCSecret) + "====", kRFCSecret},
      {std::string(24, 'A'), ""},                    // 15 bytes: too short
      {std::string(26, 'A'), std::string(26, 'A')},  // 16 bytes
      {std::string(25, 'A'), ""},                    // impossible length
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", ""},      // "1" is not base32
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [norm, ok] = NormalizeSecret(c.in);
    // An empty expected text marks a refusal, so one column holds both the result and the flag.
    EXPECT_EQ(ok, !c.out.empty());
    if (ok) {
      EXPECT_EQ(norm, c.out);
    }
  }
}

TEST(TOTP, Verify) {
  const std::string secret = kRFCSecret;
  const Time now = FromUnix(1111111111);  // step 37037037
  const int64_t s = Step(now);
  const std::string cur = CodeAt(secret, uint64_t(s));
  const std::string prev = CodeAt(secret, uint64_t(s - 1));
  const std::string next = CodeAt(secret, uint64_t(s + 1));
  // Blanks at the ends, the tab included, fall to TrimSpace; the one in the middle is removed
  // separately.
  const std::string spaced = " " + cur.substr(0, 3) + " " + cur.substr(3) + "\t";
  // The column last is the step accepted before: 0 lets the whole window through, while s or s - 1
  // turns a match on that same step into a replay. The last row switches to "111111" should the
  // current code be "000000", so that it differs from the current code.
  const struct {
    const char* name;
    std::string code;
    int64_t last;
    TOTPResult want;
  } cases[] = {
      {"current", cur, 0, {s, true, false}},
      {"blanks around and inside", spaced, 0, {s, true, false}},
      {"previous step", prev, 0, {s - 1, true, false}},
      {"next step", next, 0, {s + 1, true, false}},
      {"two steps back", CodeAt(secret, uint64_t(s - 2)), 0, {0, false, false}},
      {"replay of the current step", cur, s, {0, false, true}},
      {"previous step equal to last: replay", prev, s - 1, {0, false, true}},
      {"five digits", cur.substr(0, 5), 0, {0, false, false}},
      {"seven digits", cur + "0", 0, {0, false, false}},
      {"wrong", cur == "000000" ? "111111" : "000000", 0, {0, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOTPResult r = VerifyTOTP(secret, c.code, now, c.last);
    EXPECT_EQ(r.step, c.want.step);
    EXPECT_EQ(r.valid, c.want.valid);
    EXPECT_EQ(r.reused, c.want.reused);
  }
  // On a step boundary one step of tolerance still holds either way.
  const Time edge = FromUnix(30 * 1000);
  // Second 30000 is the first of step 1000, so the window is 999 to 1001.
  EXPECT_TRUE(VerifyTOTP(secret, CodeAt(secret, 999), edge, 0).valid);
  EXPECT_TRUE(VerifyTOTP(secret, CodeAt(secret, 1001), edge, 0).valid);
  // The secret does not decode, so the expected code is empty for the three steps and nothing
  // matches.
  EXPECT_FALSE(VerifyTOTP("!!", "123456", now, 0).valid);
}

TEST(TOTP, URI) {
  EXPECT_EQ(TOTPURI("My Co", "jane doe/x@example.com", "ABC"),
            "otpauth://totp/My%20Co:jane%20doe%2Fx@example.com"
            "?algorithm=SHA1&digits=6&issuer=My+Co&period=30&secret=ABC");
  EXPECT_EQ(TOTPURI("TavrinPublish", "a;b,c?d$&+=~", "S"),
            "otpauth://totp/TavrinPublish:a%3Bb%2Cc%3Fd$&+=~"
            "?algorithm=SHA1&digits=6&issuer=TavrinPublish&period=30&secret=S");
  // The two UTF-8 bytes of one letter are escaped separately, and "&" stays in the label but
  // becomes %26 in the issuer parameter.
  EXPECT_EQ(TOTPURI("\xc3\xa9&", "x", "S"),
            "otpauth://totp/%C3%A9&:x?algorithm=SHA1&digits=6&issuer=%C3%A9%26&period=30&secret=S");
}

}  // namespace
}  // namespace tp::auth
