/*
 * Exercises the path a signed token takes: parseKeySet turns a key document into usable public
 * keys, parseJWS splits and decodes a compact token, verifySignature matches the two, and
 * checkClaims or checkLogoutClaims judges the claims at a given time. The tests share three
 * signing keys whose public halves go into the key document and whose private halves sign the
 * tokens. Times are passed in as fixed values, so limits are tested to the second without reading
 * a clock.
 */
#include <gtest/gtest.h>

#include "loginbridge/internal.h"
#include "loginbridge/testkeys.h"

namespace tp::sso {
namespace {

using testing::b64u;
using testing::SigningKey;

// The algorithms a caller is willing to accept. verifySignature takes this list beside the keys,
// and a token whose algorithm is not in it is refused even when a matching key would confirm the
// signature.
const std::vector<std::string> kAll = {"RS256", "ES256", "EdDSA"};

// Keeps the order of the given keys, which lets a test address the parsed result by index.
std::string keySet(std::initializer_list<boost::json::object> keys) {
  boost::json::array a;
  for (const auto& k : keys) a.push_back(k);
  return *json::Marshal(boost::json::object{{"keys", a}});
}

// The static is built at the first call and then reused, so a JWK() and a Token() taken from
// separate calls belong to the same key pair. A second SigningKey with the same id would not
// match, as the other "e1" key further down shows. ec() and ed() work the same way.
const SigningKey& rsa() {
  static SigningKey k("RS256", "r1");
  return k;
}
const SigningKey& ec() {
  static SigningKey k("ES256", "e1");
  return k;
}
const SigningKey& ed() {
  static SigningKey k("EdDSA", "d1");
  return k;
}

TEST(SsoKeySet, KeepsSigningKeysAndSkipsTheRest) {
  // Seven keys go in and three come out. The four variants each have one thing that rules them
  // out: a use other than signing, a point off the curve, a modulus that is too short, and a
  // symmetric key type. Such a key is passed over without failing the whole set.
  boost::json::object enc = rsa().JWK();
  enc["use"] = "enc";
  enc["kid"] = "enc";
  boost::json::object offCurve = ec().JWK();
  offCurve["kid"] = "off";
  // 32 bytes is the right length for a P-256 coordinate, so it is the curve equation that fails
  // here and not a length check.
  offCurve["y"] = b64u(std::string(32, '\x01'));
  boost::json::object shortRSA = rsa().JWK();
  shortRSA["kid"] = "short";
  // 64 bytes of 0xc1 form an odd number with its top bit set, a full 512-bit modulus, so its size
  // is what rules it out.
  shortRSA["n"] = b64u(std::string(64, '\xc1'));
  const boost::json::object unknown{{"kty", "oct"}, {"k", "AAAA"}, {"kid", "sym"}};
  Result<std::vector<jwk>> keys =
      parseKeySet(keySet({rsa().JWK(), ec().JWK(false), ed().JWK(), enc, offCurve, shortRSA, unknown}));
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].kid, "r1");
  EXPECT_EQ((*keys)[0].kind, jwk::Kind::RSA);
  // ec().JWK(false) gives a key without "alg". It is kept with an empty alg, and its kind still
  // follows from the key type.
  EXPECT_EQ((*keys)[1].kind, jwk::Kind::EC);
  EXPECT_EQ((*keys)[1].alg, "");
  EXPECT_EQ((*keys)[2].kind, jwk::Kind::OKP);

  // A broken document fails as a whole, unlike a single unusable key. The list covers empty text,
  // a wrong top-level type, a missing "keys", "keys" that is not an array, an object without its
  // closing brace, and text that is not JSON.
  for (const char* bad : {"", "[]", "{}", "{\"keys\":{}}", "{\"keys\":[] ", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseKeySet(bad).ok());
  }
}

TEST(SsoJWS, RefusesMalformedAndUnsignedTokens) {
  const std::string payload = b64u(R"({"sub":"x"})");
  // Not a real signature. parseJWS takes no key, so these refusals rest on the token's form alone.
  const std::string sig = b64u("sig");
  const auto head = [](std::string_view h) { return b64u(h); };
  struct Case {
    const char* name;
    std::string token;
    // The whole error text is compared, which also pins the order of checks: "alg none" has an
    // empty signature part too, yet must be reported as unsigned and not as a bad signature
    // encoding.
    std::string want;
  } cases[] = {
      {"two parts", head(R"({"alg":"RS256"})") + "." + payload, "malformed token: expected three parts"},
      {"five parts (encrypted)", head(R"({"alg":"RS256"})") + "." + payload + ".a.b." + sig,
       "malformed token: expected three parts"},
      {"alg none", head(R"({"alg":"none"})") + "." + payload + ".", "unsigned tokens are not accepted"},
      {"alg None with a signature", head(R"({"alg":"None"})") + "." + payload + "." + sig,
       "unsigned tokens are not accepted"},
      {"no alg", head(R"({"typ":"JWT"})") + "." + payload + "." + sig, "malformed token: no algorithm"},
      {"critical header", head(R"({"alg":"RS256","crit":["exp"]})") + "." + payload + "." + sig,
       "malformed token: critical header not supported"},
      {"kid not text", head(R"({"alg":"RS256","kid":7})") + "." + payload + "." + sig,
       "malformed token: key id is not a text"},
      {"payload not an object", head(R"({"alg":"RS256"})") + "." + b64u("[1]") + "." + sig,
       "malformed token: payload is not a JSON object"},
      {"padded header", head(R"({"alg":"RS256"})") + "=." + payload + "." + sig,
       "malformed token: header is not base64url"},
      {"empty signature", head(R"({"alg":"RS256"})") + "." + payload + ".", "malformed token: bad signature encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<jws> t = parseJWS(c.token);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(SsoJWS, VerifiesEachAlgorithmAgainstTheRightKey) {
  const auto keys = *parseKeySet(keySet({rsa().JWK(), ec().JWK(), ed().JWK()}));
  const boost::json::object claims{{"sub", "alice"}};
  for (const SigningKey* k : {&rsa(), &ec(), &ed()}) {
    SCOPED_TRACE(k->alg());
    Result<jws> t = parseJWS(k->Token(claims));
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->claims.at("sub"), "alice");
    EXPECT_EQ(verifySignature(*t, keys, kAll), sigResult::ok);
    // Only the announced algorithms count.
    EXPECT_EQ(verifySignature(*t, keys, {"PS256"}), sigResult::algRefused);
    // An altered payload fails.
    jws altered = *t;
    // signingInput ends with the base64url payload, so flipping the low bit of its second-last
    // character changes what was signed. The copy's parsed header, claims and signature stay as
    // they were.
    altered.signingInput[altered.signingInput.size() - 2] ^= 1;
    EXPECT_EQ(verifySignature(altered, keys, kAll), sigResult::bad);
  }
  // ES256 signatures are r‖s; the same signature in DER form is refused.
  jws der = *parseJWS(ec().Token(claims));
  // 32 is the byte width of r and of s for P-256, so the raw form has 64 bytes.
  der.signature = *pubkey::RawECDSAToDER(der.signature, 32);
  EXPECT_EQ(verifySignature(der, keys, kAll), sigResult::bad);
  // A key of the same id but other numbers fails.
  SigningKey other("ES256", "e1");
  // The id leads to a key, so the answer is bad and not noKey.
  EXPECT_EQ(verifySignature(*parseJWS(other.Token(claims)), keys, kAll), sigResult::bad);
  // An unknown key id finds no key; a known id with a key of another kind neither.
  SigningKey rotated("RS256", "r2");
  EXPECT_EQ(verifySignature(*parseJWS(rotated.Token(claims)), keys, kAll), sigResult::noKey);
  // The token is signed with RS256 but names "e1", which is the EC key. The id alone must not
  // select a key that cannot serve the algorithm.
  EXPECT_EQ(verifySignature(*parseJWS(rsa().Token(claims, {{"kid", "e1"}})), keys, kAll), sigResult::noKey);
  // A key naming another algorithm does not fit.
  boost::json::object named = rsa().JWK();
  named["alg"] = "RS384";
  EXPECT_EQ(verifySignature(*parseJWS(rsa().Token(claims)), *parseKeySet(keySet({named})), kAll), sigResult::noKey);
  // Without a kid every fitting key is tried.
  SigningKey noKid("EdDSA", "");
  // The signer's key stands second, so a failed try with the first Ed25519 key must not end the
  // search.
  const auto both = *parseKeySet(keySet({ed().JWK(), noKid.JWK()}));
  EXPECT_EQ(verifySignature(*parseJWS(noKid.Token(claims)), both, kAll), sigResult::ok);
  // An HMAC token never verifies with a public key.
  Result<jws> hs = parseJWS(b64u(R"({"alg":"HS256","kid":"r1"})") + "." + b64u("{}") + "." + b64u("x"));
  ASSERT_TRUE(hs.ok());
  // HS256 is even on the accepted list here and "r1" exists, but no public key fits a symmetric
  // algorithm. Otherwise the public RSA key could end up serving as an HMAC secret.
  EXPECT_EQ(verifySignature(*hs, keys, {"HS256"}), sigResult::noKey);
}

TEST(SsoClaims, StandardChecks) {
  const Time now = FromUnix(1'700'000'000);
  // Starts from claims that pass, with an expiry 100 s after now, and changes just what a case
  // names. A null value removes the claim, so this helper cannot produce a claim that is present
  // and null.
  const auto with = [](std::initializer_list<std::pair<const char*, boost::json::value>> extra) {
    boost::json::object c{{"iss", "https://op.test"}, {"aud", "app"}, {"exp", 1'700'000'100}};
    for (const auto& [k, v] : extra) {
      if (v.is_null())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  // The time limits are inclusive: an expiry equal to now passes and one second earlier fails,
  // while "nbf" may lie up to 300 s ahead, so 301 fails. A missing expiry counts as expired unless
  // skipExpiry is set.
  struct Case {
    const char* name;
    boost::json::object claims;
    bool skipExpiry;
    std::string want;  // "" passes
  } cases[] = {
      {"good", with({}), false, ""},
      {"audience in a list", with({{"aud", boost::json::array{"other", "app"}}}), false, ""},
      {"other issuer", with({{"iss", "https://op.test/"}}), false,
       "token issued by another issuer, expected \"https://op.test\" got \"https://op.test/\""},
      {"no issuer", with({{"iss", nullptr}}), false,
       "token issued by another issuer, expected \"https://op.test\" got \"\""},
      {"other audience", with({{"aud", "app2"}}), false, "token not meant for this client, expected audience \"app\""},
      {"audience list of others", with({{"aud", boost::json::array{"x"}}}), false,
       "token not meant for this client, expected audience \"app\""},
      {"no audience", with({{"aud", nullptr}}), false, "token not meant for this client, expected audience \"app\""},
      {"audience number", with({{"aud", 5}}), false, "malformed claims: aud"},
      {"expired", with({{"exp", 1'699'999'999}}), false, "token is expired"},
      {"expires this second", with({{"exp", 1'700'000'000}}), false, ""},
      {"no expiry", with({{"exp", nullptr}}), false, "token is expired"},
      {"expiry skipped", with({{"exp", 1}}), true, ""},
      {"expiry as text", with({{"exp", "1700000100"}}), false, "malformed claims: a time is not a number"},
      {"not before within 5 minutes", with({{"nbf", 1'700'000'300}}), false, ""},
      {"not before later", with({{"nbf", 1'700'000'301}}), false, "token is not valid yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkClaims(c.claims, "https://op.test", "app", now, c.skipExpiry).Text(), c.want);
  }
}

TEST(SsoClaims, LogoutTokenRules) {
  const int64_t now = 1'700'000'000;
  const std::string event = "http://schemas.openid.net/event/backchannel-logout";
  // Removal is marked by the text "<absent>" and not by null, because a null nonce is itself a
  // case here and must reach the check.
  const auto with = [&](std::initializer_list<std::pair<const char*, boost::json::value>> extra) {
    boost::json::object c{{"sub", "u1"}, {"iat", now}, {"events", boost::json::object{{event, boost::json::object{}}}}};
    for (const auto& [k, v] : extra) {
      if (v.is_string() && v.get_string() == "<absent>")
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  // "iat" may lie from 600 s before to 120 s after now, both ends included, and is required. "exp"
  // may be absent, and 0 passes like an absent one. An empty nonce is refused, while a null one is
  // let through.
  struct Case {
    const char* name;
    boost::json::object claims;
    std::string want;
  } cases[] = {
      {"good", with({}), ""},
      {"exp 0 passes", with({{"exp", 0}}), ""},
      {"exp in the future", with({{"exp", now + 10}}), ""},
      {"exp this second", with({{"exp", now}}), ""},
      {"expired", with({{"exp", now - 1}}), "expired"},
      {"iat 600 s back", with({{"iat", now - 600}}), ""},
      {"iat 601 s back", with({{"iat", now - 601}}), "iat out of range"},
      {"iat 120 s ahead", with({{"iat", now + 120}}), ""},
      {"iat 121 s ahead", with({{"iat", now + 121}}), "iat out of range"},
      {"no iat", with({{"iat", "<absent>"}}), "iat out of range"},
      {"nonce null", with({{"nonce", nullptr}}), ""},
      {"nonce empty", with({{"nonce", ""}}), "nonce not allowed"},
      {"nonce set", with({{"nonce", "n"}}), "nonce not allowed"},
      {"no event", with({{"events", boost::json::object{{"other", 1}}}}), "event missing"},
      {"no events", with({{"events", "<absent>"}}), "event missing"},
      {"sid only", with({{"sub", "<absent>"}, {"sid", "s1"}}), ""},
      {"neither sub nor sid", with({{"sub", ""}, {"sid", ""}}), "sub or sid required"},
      {"sub not text", with({{"sub", 5}}), "sub or sid required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output parameters, declared afresh for each case so that no value carries over from the one
    // before.
    std::string sub, sid;
    EXPECT_EQ(checkLogoutClaims(c.claims, FromUnix(now), sub, sid).Text(), c.want);
  }
  // Claims of the wrong type give the decoder's error text.
  std::string sub, sid;
  EXPECT_NE(checkLogoutClaims(with({{"events", "x"}}), FromUnix(now), sub, sid).Text(), "");
  // A "sid" that is not text fails although "sub" is valid, whereas a non-text "sub" in the table
  // above merely counts as not given.
  EXPECT_NE(checkLogoutClaims(with({{"sid", 5}}), FromUnix(now), sub, sid).Text(), "");
  EXPECT_NE(checkLogoutClaims(with({{"exp", 1.5}}), FromUnix(now), sub, sid).Text(), "");
  EXPECT_TRUE(checkLogoutClaims(with({{"sid", "s9"}}), FromUnix(now), sub, sid).ok());
  EXPECT_EQ(sub, "u1");
  EXPECT_EQ(sid, "s9");
}

}  // namespace
}  // namespace tp::sso
