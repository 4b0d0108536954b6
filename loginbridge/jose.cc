// Signed tokens (compact JWS) and JSON key sets: parsing, signature checks with RS256, ES256 and
// EdDSA, and the standard claim checks of ID tokens and logout tokens.
#include <cmath>
#include <limits>

#include "internal/auth/encoding.h"
#include "internal/json/json.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

// The event type of a back-channel logout token.
constexpr std::string_view kLogoutEvent = "http://schemas.openid.net/event/backchannel-logout";

// A missing member, one of another type and a failed decode all give nullopt, so readKey drops the
// key in each case.
std::optional<std::string> b64(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return auth::Base64Decode(std::string_view(v->get_string()), auth::B64::URLRaw);
}

// A member of the wrong type reads as absent: a key whose "kid" is a number is kept with kid "".
std::string text(const boost::json::object& o, std::string_view name) {
  const boost::json::value* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Copies of a jwk share one OpenSSL key, freed with the last of them. A null k stays null here,
// which readKey tests at its end.
std::shared_ptr<EVP_PKEY> share(pubkey::KeyPtr k) {
  return std::shared_ptr<EVP_PKEY>(k.release(), [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

// One key of a set, or nullopt when it is not a usable signing key.
std::optional<jwk> readKey(const boost::json::object& o) {
  const boost::json::value* use = o.if_contains("use");
  // A key without "use" is accepted; once present, it must be exactly the text "sig".
  if (use != nullptr && !(use->is_string() && use->get_string() == "sig")) return std::nullopt;
  jwk k;
  k.kid = text(o, "kid");
  k.alg = text(o, "alg");
  const std::string kty = text(o, "kty");
  if (kty == "RSA") {
    auto n = b64(o, "n"), e = b64(o, "e");
    // Sizes are in decoded bytes: a modulus of 128 to 1024 bytes is 1024 to 8192 bits, and the
    // usual exponent 65537 takes 3 bytes.
    if (!n || !e || n->size() < 128 || n->size() > 1024 || e->empty() || e->size() > 4) {
      return std::nullopt;
    }
    k.kind = jwk::Kind::RSA;
    k.key = share(pubkey::RSA(*n, *e));
  } else if (kty == "EC" && text(o, "crv") == "P-256") {
    auto x = b64(o, "x"), y = b64(o, "y");
    if (!x || !y) return std::nullopt;
    k.kind = jwk::Kind::EC;
    k.key = share(pubkey::P256(*x, *y));
  } else if (kty == "OKP" && text(o, "crv") == "Ed25519") {
    auto x = b64(o, "x");
    if (!x) return std::nullopt;
    k.kind = jwk::Kind::OKP;
    k.key = share(pubkey::Ed25519(*x));
  } else {
    return std::nullopt;
  }
  // The pubkey builders' null result ends here, so every jwk in a parsed set holds a key, and one
  // bad entry does not fail the others.
  if (!k.key) return std::nullopt;
  return k;
}

// The decoded JSON object of one base64url part.
Result<boost::json::object> partObject(std::string_view part, std::string_view what) {
  std::optional<std::string> raw = auth::Base64Decode(part, auth::B64::URLRaw);
  if (!raw) return Error("malformed token: " + std::string(what) + " is not base64url");
  Result<boost::json::value> v = json::ParseStrict(*raw);
  if (!v.ok() || !v->is_object()) {
    return Error("malformed token: " + std::string(what) + " is not a JSON object");
  }
  return std::move(v->get_object());
}

// A number claim as seconds; nullopt when absent; an error value when it is no number.
std::optional<double> seconds(const boost::json::value* v, bool& bad) {
  // bad is set but never cleared, so a caller can pass one flag through several calls and test it
  // once. A JSON null is present, hence bad, unlike a missing claim.
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return double(v->get_int64());
  if (v->is_uint64()) return double(v->get_uint64());
  if (v->is_double()) return v->get_double();
  bad = true;
  return std::nullopt;
}

double nowSeconds(Time now) { return std::chrono::duration<double>(now.time_since_epoch()).count(); }

// Ties the algorithm to the key kind, so the token's header cannot have a key used for another
// scheme. A key that names its own "alg" is further held to exactly that one.
bool fits(const jwk& k, std::string_view alg) {
  if (!k.alg.empty() && k.alg != alg) return false;
  if (alg == "RS256") return k.kind == jwk::Kind::RSA;
  if (alg == "ES256") return k.kind == jwk::Kind::EC;
  if (alg == "EdDSA") return k.kind == jwk::Kind::OKP;
  return false;
}

bool verifyWith(const jwk& k, std::string_view alg, std::string_view input, std::string_view sig) {
  if (alg == "ES256") {
    // A JWS carries an ES256 signature as r and s, 32 bytes each, while OpenSSL expects DER. A
    // signature that does not convert counts as not verified.
    std::optional<std::string> der = pubkey::RawECDSAToDER(sig, 32);
    return der && pubkey::Verify(k.key.get(), "SHA256", input, *der);
  }
  // Ed25519 hashes the message itself, so no digest is named for EdDSA.
  return pubkey::Verify(k.key.get(), alg == "EdDSA" ? nullptr : "SHA256", input, sig);
}

}  // namespace

Result<std::vector<jwk>> parseKeySet(std::string_view doc) {
  Result<boost::json::value> v = json::ParseStrict(doc);
  if (!v.ok()) return Error("key set: " + v.error().Text());
  const boost::json::value* keys = v->is_object() ? v->get_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return Error("key set: no list of keys");
  // May stay empty: a set without usable keys still parses, and verifySignature then answers
  // noKey.
  std::vector<jwk> out;
  for (const auto& k : keys->get_array()) {
    if (!k.is_object()) continue;
    if (std::optional<jwk> key = readKey(k.get_object())) out.push_back(std::move(*key));
  }
  return out;
}

Result<jws> parseJWS(std::string_view token) {
  const size_t dot1 = token.find('.');
  // A missing first dot carries npos over to dot2, so the next test covers both missing dots as
  // well as a third one.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("malformed token: expected three parts");
  }
  TP_ASSIGN_OR_RETURN(boost::json::object header, partObject(token.substr(0, dot1), "header"));
  jws t;
  const boost::json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Error("malformed token: no algorithm");
  t.alg = std::string(alg->get_string());
  std::string lower = t.alg;
  // Catches "None" and "NONE" too. Only the copy is lowered; t.alg keeps its case, and since fits
  // compares exactly, "rs256" matches no key.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "none") return Error("unsigned tokens are not accepted");
  // The standard demands refusal of critical extensions that are not understood; none are
  // supported, so the mere presence of "crit" is enough.
  if (header.contains("crit")) return Error("malformed token: critical header not supported");
  if (const boost::json::value* kid = header.if_contains("kid")) {
    if (!kid->is_string()) return Error("malformed token: key id is not a text");
    t.kid = std::string(kid->get_string());
  }
  TP_ASSIGN_OR_RETURN(t.claims, partObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload"));
  std::optional<std::string> sig = auth::Base64Decode(token.substr(dot2 + 1), auth::B64::URLRaw);
  // A token ending in its second dot has an empty signature and is refused here.
  if (!sig || sig->empty()) return Error("malformed token: bad signature encoding");
  t.signature = std::move(*sig);
  // The signature covers the encoded text as sent, so it is kept verbatim instead of being rebuilt
  // from the parsed JSON. For "aa.bb.cc", dot2 is 5 and this is "aa.bb".
  t.signingInput = std::string(token.substr(0, dot2));
  return t;
}

sigResult verifySignature(const jws& t, const std::vector<jwk>& keys, const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), t.alg) == allowed.end()) return sigResult::algRefused;
  bool candidate = false;
  for (const jwk& k : keys) {
    // A token with a key id never falls back to keys without one; a token lacking it tries every
    // fitting key.
    if (!t.kid.empty() && k.kid != t.kid) continue;
    if (!fits(k, t.alg)) continue;
    candidate = true;
    if (verifyWith(k, t.alg, t.signingInput, t.signature)) return sigResult::ok;
  }
  // The difference matters to callers: noKey may mean an outdated key set and justify a refetch,
  // bad means a fitting key was tried and failed.
  return candidate ? sigResult::bad : sigResult::noKey;
}

std::optional<int64_t> numericClaim(const boost::json::object& claims, std::string_view name) {
  bool bad = false;
  std::optional<double> s = seconds(claims.if_contains(name), bad);
  // The bounds lie just inside the int64_t range, about 9.22e18, because casting a double beyond
  // it is undefined. A claim of the wrong type also gives nullopt, and the cast drops fractions:
  // 12.9 becomes 12.
  if (!s || !std::isfinite(*s) || *s < -9.2e18 || *s > 9.2e18) return std::nullopt;
  return int64_t(*s);
}

Err checkClaims(const boost::json::object& claims, std::string_view issuer, std::string_view clientID, Time now,
                bool skipExpiry) {
  const boost::json::value* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() || iss->get_string() != issuer) {
    return Error(
        "token issued by another issuer, expected " + json::Quote(issuer) + " got " +
        json::Quote(iss != nullptr && iss->is_string() ? std::string_view(iss->get_string()) : std::string_view()));
  }
  const boost::json::value* aud = claims.if_contains("aud");
  bool forUs = false;
  if (aud != nullptr && aud->is_string()) {
    forUs = aud->get_string() == clientID;
  } else if (aud != nullptr && aud->is_array()) {
    for (const auto& a : aud->get_array()) {
      if (!a.is_string()) return Error("malformed claims: aud");
      // Does not stop at a match, so a later entry that is no text still fails the token. ["app",
      // "other"] passes for "app" here; checkOnlyForUs is what refuses it.
      forUs = forUs || a.get_string() == clientID;
    }
  } else if (aud != nullptr && !aud->is_null()) {
    return Error("malformed claims: aud");
  }
  // An absent, null or empty audience also ends here.
  if (!forUs) return Error("token not meant for this client, expected audience " + json::Quote(clientID));
  bool bad = false;
  const std::optional<double> exp = seconds(claims.if_contains("exp"), bad);
  const std::optional<double> nbf = seconds(claims.if_contains("nbf"), bad);
  // Called only for its effect on bad; the value of "iat" is not judged here.
  seconds(claims.if_contains("iat"), bad);
  // Must stay ahead of the skipExpiry return, so that malformed times are refused even when expiry
  // is not checked.
  if (bad) return Error("malformed claims: a time is not a number");
  if (skipExpiry) return Err();
  const double t = nowSeconds(now);
  // A missing "exp" counts as 0 and thus as expired. There is no leeway, but a token expiring
  // exactly now still passes.
  if (exp.value_or(0) < t) return Error("token is expired");
  // With now at 1000, an "nbf" of 1300 passes and 1301 is refused.
  if (nbf && t + 300 < *nbf) return Error("token is not valid yet");
  return Err();
}

Err checkOnlyForUs(const boost::json::object& claims, std::string_view clientID) {
  // A single text audience is not compared here; checkClaims has done so, which is why it must run
  // first.
  if (const boost::json::value* aud = claims.if_contains("aud"); aud != nullptr && aud->is_array()) {
    for (const auto& a : aud->get_array()) {
      if (!a.is_string()) return Error("malformed claims: aud");
      if (a.get_string() != clientID) {
        return Error("token also meant for " + json::Quote(a.get_string()) + ", expected only audience " +
                     json::Quote(clientID));
      }
    }
  }
  // An absent "azp" passes, but a null or other non-text value is refused.
  if (const boost::json::value* azp = claims.if_contains("azp");
      azp != nullptr && !(azp->is_string() && azp->get_string() == clientID)) {
    return Error("token issued to another party, expected azp " + json::Quote(clientID));
  }
  return Err();
}

namespace {
// "sub" is not among the fields: checkLogoutClaims reads it through text, where a wrong type
// counts as missing.
struct logoutClaims {
  boost::json::object events;
  std::optional<std::string> nonce;
  std::string sid;
  int64_t exp = 0;
  static auto JSONFields() {
    return json::List{json::F("events", &logoutClaims::events), json::F("nonce", &logoutClaims::nonce),
                      json::F("sid", &logoutClaims::sid), json::F("exp", &logoutClaims::exp)};
  }
};
}  // namespace

Err checkLogoutClaims(const boost::json::object& claims, Time now, std::string& sub, std::string& sid) {
  logoutClaims c;
  if (Err e = json::FromValue(boost::json::value(claims), c)) return e;
  if (!c.events.contains(kLogoutEvent)) return Error("event missing");
  if (c.nonce) return Error("nonce not allowed");
  // Both outputs are filled before the remaining checks and stay filled when one of those fails,
  // so callers must look at the returned Err first.
  sub = text(claims, "sub");
  sid = c.sid;
  if (sub.empty() && sid.empty()) return Error("sub or sid required");
  const int64_t present = Unix(now);
  if (c.exp > 0 && c.exp < present) return Error("expired");
  const std::optional<int64_t> iat = numericClaim(claims, "iat");
  // With present at 10000, an "iat" from 9400 to 10120 is accepted; the upper 120 seconds allow
  // for an issuer's clock running ahead. A missing "iat" is refused, as the token's age would be
  // unknown.
  if (!iat || *iat < present - kLogoutTokenWindow || *iat > present + 120) return Error("iat out of range");
  return Err();
}

}  // namespace tp::sso
