// Helpers of module loginbridge, shared by its sources, tests and fuzz target only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/pubkey/pubkey.h"
#include "loginbridge/sso.h"

namespace tp::sso {

// ---- Errors (errors.cc) ----

// A coded error of the module with params given as an object.
Err newError(std::string code, std::string msg, boost::json::object params = {});
// The message is format with "%v" filled by the cause's text; params are the pairs whose name is
// a text, and "error" with the cause's text.
Err wrapf(std::string code, std::string_view format, const Err& cause,
          std::vector<std::pair<std::string, std::string>> pairs = {});
// The shortened cause of "sso.discoveryFailed": an HTTP status line followed by ": " and a body
// keeps only the status; the result is cut to 300 bytes.
std::string discoveryErr(std::string_view text);
// "sso.discoveryFailed" "discovery failed: %v" with the shortened cause.
Err discoveryFailed(const Err& cause);

// ---- Addresses and encodings (provider.cc) ----

// The issuer-address rule: a URL with a host and without query, fragment or user info, whose
// scheme is "https", or "http" to "localhost" or a loopback address.
bool validIssuer(std::string_view text);
// The rule for a provider's endpoints: the issuer-address rule, but a query is allowed (OAuth 2.0
// lets an endpoint carry one, a policy or tenant for example).
bool validEndpoint(std::string_view text);
// "localhost" or a loopback address (127.0.0.0/8, ::1), brackets allowed.
bool isLoopback(std::string_view host);
// The address without its trailing slashes (issuers compare and join without them).
std::string trimSlash(std::string_view s);
// URL query escaping as forms use it (space as "+").
std::string queryEscape(std::string_view s);
// The pairs of a query ("a=1&b=2"); a pair that does not decode is skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);
// A query of pairs sorted by name (stable for equal names).
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);
// The end-session endpoint with its own query parameters kept and the given ones set (each
// replacing a parameter of the same name), written anew in order of names; nullopt when the
// endpoint does not parse.
std::optional<std::string> logoutAddress(std::string_view endpoint,
                                         const std::vector<std::pair<std::string, std::string>>& set);
// An identity from a claim map.
Identity identityFrom(std::string_view providerID, const boost::json::object& claims);
// base64url (unpadded) of n random bytes; throws when the random source fails.
std::string random(size_t n = 24);
// The S256 PKCE challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkceChallenge(std::string_view verifier);
// Equal lengths, then the bytes in constant time.
bool equalSecret(std::string_view a, std::string_view b);

// ---- The flow cookie (provider.cc) ----

// The sign-in in progress, sealed into the flow cookie.
struct flow {
  std::string p;  // provider id
  std::string s;  // state
  std::string n;  // nonce
  std::string v;  // PKCE verifier
  std::string r;  // redirect address
  std::string d;  // caller's data
  int64_t e = 0;  // expiry, Unix seconds
  static auto JSONFields() {
    return json::List{json::F("p", &flow::p), json::F("s", &flow::s), json::F("n", &flow::n),
                      json::F("v", &flow::v), json::F("r", &flow::r), json::OmitEmpty("d", &flow::d),
                      json::F("e", &flow::e)};
  }
};
// The AES-256 key of the flow cookie: SHA-256 of the module's label followed by key.
std::string flowKey(std::string_view key);
// Unpadded base64url of nonce, ciphertext and tag; cookieName is the associated data.
std::string seal(const flow& f, std::string_view aeadKey, std::string_view cookieName);
// nullopt when the value does not open.
std::optional<flow> open(std::string_view value, std::string_view aeadKey, std::string_view cookieName);

// ---- Signed tokens and key sets (jose.cc) ----

// One verification key of a key set.
struct jwk {
  enum class Kind { RSA, EC, OKP };
  Kind kind = Kind::RSA;
  std::string kid;  // "" when none
  std::string alg;  // "" when the set does not name one
  std::shared_ptr<EVP_PKEY> key;
};
// The signing keys of a JSON key set document ({"keys": [...]}). Keys of unknown types, curves,
// for encryption only, or with bad numbers are skipped; a document that is not such an object
// fails.
Result<std::vector<jwk>> parseKeySet(std::string_view doc);

// A compact JWS, split and decoded; its signature not yet checked.
struct jws {
  std::string alg;
  std::string kid;
  std::string signingInput;  // header "." payload, as sent
  std::string signature;     // decoded bytes
  boost::json::object claims;
};
// Splits and decodes a compact token whose payload is a JSON object. Refuses "none", unknown
// critical headers and anything malformed.
Result<jws> parseJWS(std::string_view token);

enum class sigResult { ok, noKey, bad, algRefused };
// Checks the signature with the keys: with a "kid" only the keys of that id, else every key
// that fits the algorithm (kind, and "alg" when the key names one). algRefused when the token's
// algorithm is not in allowed; noKey when no key fits; bad when no fitting key verifies.
sigResult verifySignature(const jws& t, const std::vector<jwk>& keys, const std::vector<std::string>& allowed);

// The standard claim checks of a signed token: issuer equal, audience holding clientID, and
// unless skipExpiry, "exp" not before now and "nbf" not more than 5 minutes after now.
Err checkClaims(const boost::json::object& claims, std::string_view issuer, std::string_view clientID, Time now,
                bool skipExpiry);
// The further audience checks of an ID token or a logout token (after checkClaims): every "aud"
// entry is clientID, and "azp", when present, is clientID.
Err checkOnlyForUs(const boost::json::object& claims, std::string_view clientID);
// A time claim in whole seconds, when it is a number.
std::optional<int64_t> numericClaim(const boost::json::object& claims, std::string_view name);

// How long after its "iat" a logout token is accepted, in seconds.
inline constexpr int64_t kLogoutTokenWindow = 600;

// The reason of a logout token refused after its signature and standard claims passed; empty
// Err when it is acceptable. Fills sub and sid.
Err checkLogoutClaims(const boost::json::object& claims, Time now, std::string& sub, std::string& sid);

// ---- The relying-party facility (rp.cc) ----

// The provider's key set, fetched on first use and again for a token whose key is unknown, but
// never more than once a minute: a fetch that failed is not retried within the minute either.
struct keyCache {
  std::mutex fetching;  // held through a fetch, so that callers waiting for one share it
  std::mutex mu;
  std::vector<jwk> keys;          // guarded by mu
  bool loaded = false;            // guarded by mu
  std::optional<Time> lastFetch;  // the start of the last fetch; guarded by mu
};
inline constexpr std::chrono::seconds kKeyRefetchInterval{60};

// A discovery cache entry: the provider's endpoints, what the module keeps of the document, the
// time of the fetch, and the key set.
struct discovered {
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string userinfoEndpoint;  // "" when the provider has none
  std::string jwksURI;
  std::vector<std::string> algs;  // announced signing algorithms that the module knows
  bool postAuth = false;          // client id and secret in the form instead of basic auth
  Discovery disc;
  Time fetched{};
  std::shared_ptr<keyCache> keys = std::make_shared<keyCache>();
};

// One answer of the module's HTTP client (body cut at the limit, redirects by the module's rule).
struct reply {
  int status = 0;
  http::Header headers;
  std::string body;
};
// The reason phrase of a status ("Not Found"), "" for unknown ones.
std::string_view statusText(int status);
// "404 Not Found"
std::string statusLine(int status);
// Sends a request through the options' client, following redirects by the module's rule and then
// the caller's; 301, 302 (after a POST) and 303 go on as GET without the body.
Result<reply> send(const Options& o, const Context& ctx, std::string method, std::string url, http::Header headers,
                   std::string body = "");

// Fetches and checks the provider's discovery document; the error is the unshortened cause.
Result<std::shared_ptr<discovered>> fetchDiscovery(const Options& o, const Context& ctx, std::string_view issuer);
// The provider's authorization address for a sign-in in progress (client.cc).
std::string authorizationURL(const discovered& d, const Provider& p, const flow& f);
// The token answer of a code exchange.
struct tokenAnswer {
  std::string accessToken;
  std::string idToken;  // "" when none or not a text
  std::string refreshToken;
};
Result<tokenAnswer> exchange(const Options& o, const Context& ctx, const discovered& d, const Provider& p,
                             std::string_view code, std::string_view redirectURL, std::string_view verifier);
// The userinfo claims for an access token.
Result<boost::json::object> userinfo(const Options& o, const Context& ctx, const discovered& d,
                                     std::string_view accessToken);
// Verifies a token's signature against the provider's key set (one refetch when no key fits,
// when refetch is set and the last fetch is a minute old) and its issuer, audience and (unless
// skipped) expiry; the claims on success.
Result<boost::json::object> verifyToken(const Options& o, const Context& ctx, const discovered& d,
                                        std::string_view token, std::string_view issuer, std::string_view clientID,
                                        bool skipExpiry, bool refetch);

}  // namespace tp::sso
