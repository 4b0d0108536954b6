// Providers and identities: the e-mail policy, identities from claims, the issuer-address rule,
// the URL query helpers, PKCE and the sealed flow cookie.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/base/text.h"
#include "internal/netguard/ip.h"
#include "internal/secretbox/secretbox.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

// The fixed label from which the flow-cookie key is derived.
constexpr std::string_view kFlowKeyLabel = "tavrinpublish/loginbridge/flow-cookie/v1";
// The shortest raw value open() hands on for decryption; anything below it cannot even hold the
// nonce.
constexpr size_t kNonceLen = 12;

// An absent claim and one of another type both give "", so a name sent as the number 7 becomes an
// empty name and not an error.
std::string textClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Accepts a list or a single text, since "roles": "admin" means the same as a list with one entry.
// Empty and non-text entries are dropped, other types give an empty list, and entries are kept
// untrimmed.
std::vector<std::string> listClaim(const boost::json::object& claims, std::string_view name) {
  std::vector<std::string> out;
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (e.is_string() && !e.get_string().empty()) out.emplace_back(e.get_string());
    }
  } else if (v->is_string() && !v->get_string().empty()) {
    out.emplace_back(v->get_string());
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which the caller must test before combining
// two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping ("+" is a space); nullopt for a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: for "%4" the index 0 + 2 reaches the size 2 and the text is
      // refused, while "%41" goes on to give 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// ---- Identities and the e-mail policy ----

std::string Identity::Domain() const {
  const size_t at = Email.rfind('@');
  if (at == std::string::npos) return "";
  return auth::ToLower(std::string_view(Email).substr(at + 1));
}

// Never fails on odd claims; fields that cannot be read stay empty. Whether the result is good
// enough to sign in with is for Provider::Check to decide afterwards.
Identity identityFrom(std::string_view providerID, const boost::json::object& claims) {
  Identity id;
  id.Provider = std::string(providerID);
  id.Subject = textClaim(claims, "sub");
  id.Email = std::string(auth::TrimSpace(textClaim(claims, "email")));
  if (const boost::json::value* v = claims.if_contains("email_verified")) {
    // Some providers send this flag as text, so "true" in any letter case counts as well. Other
    // values, such as 1 or "yes", mean not verified.
    id.EmailVerified = (v->is_bool() && v->get_bool()) || (v->is_string() && EqualFoldASCII(v->get_string(), "true"));
  }
  id.Name = textClaim(claims, "name");
  id.Username = textClaim(claims, "preferred_username");
  id.HostedDomain = textClaim(claims, "hd");
  id.SessionID = textClaim(claims, "sid");
  id.Groups = listClaim(claims, "groups");
  id.Roles = listClaim(claims, "roles");
  return id;
}

// The order decides which error is reported: first a usable address, then its verification, then
// the domain. The identity can be changed on success, so callers must go on with the one they
// passed in.
Err Provider::Check(Identity& id) const {
  if (id.Email.empty() || id.Email.find('@') == std::string::npos) {
    // A missing address is tolerated just while no domains are listed, because without an address
    // the domain rule could not be applied.
    if (EmailOptional && AllowedDomains.empty()) {
      // Text without an @ is dropped so that nothing later takes it for an address, and the flag
      // goes with it because it would vouch for an address that is gone.
      id.Email.clear();
      id.EmailVerified = false;
      return Err();
    }
    return newError(CodeEmailMissing, "the provider sent no email address");
  }
  if (!id.EmailVerified && !TrustEmail) {
    return newError(CodeEmailUnverified, "the provider did not confirm the email address", {{"email", id.Email}});
  }
  // An empty list means no restriction. Entries are compared exactly with a lower-cased domain, so
  // they must be lower-case themselves to match.
  if (!AllowedDomains.empty()) {
    const std::string domain = id.Domain();
    const auto allowed = [&](std::string_view d) {
      return std::find(AllowedDomains.begin(), AllowedDomains.end(), d) != AllowedDomains.end();
    };
    if (!allowed(domain)) {
      return newError(CodeDomainNotAllowed, "accounts of " + domain + " are not allowed", {{"domain", domain}});
    }
    // A Google account can carry a company address without belonging to that company's Workspace,
    // so the hosted domain must be listed too. The two need not be equal: example.com in the
    // address and Example.ORG in "hd" pass if both are listed.
    if (Issuer == GoogleIssuer && !allowed(auth::ToLower(id.HostedDomain))) {
      return newError(CodeDomainNotAllowed, "only accounts of the company's Google Workspace are allowed",
                      {{"domain", domain}});
    }
  }
  return Err();
}

// ---- Addresses ----

bool isLoopback(std::string_view host) {
  // A URL writes an IPv6 host in brackets, as in [::1], while the address parser is given the bare
  // form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The name is accepted without resolving it. Other names do not parse as an IP and so are not
  // loopback, whatever they resolve to.
  if (EqualFoldASCII(host, "localhost")) return true;
  const auto ip = netguard::IP::Parse(host);
  return ip && ip->IsLoopback();
}

namespace {

// The issuer-address rule, with or without a query allowed.
bool validAddress(std::string_view text, bool query) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority() || u->encoded_host().empty() || (u->has_query() && !query) || u->has_fragment() ||
      u->has_userinfo()) {
    return false;
  }
  const std::string_view scheme = u->scheme();
  if (EqualFoldASCII(scheme, "https")) return true;
  // Plain http is for local use: codes and tokens must not cross a network unencrypted.
  return EqualFoldASCII(scheme, "http") && isLoopback(u->encoded_host());
}

}  // namespace

bool validIssuer(std::string_view text) { return validAddress(text, false); }

bool validEndpoint(std::string_view text) { return validAddress(text, true); }

std::string trimSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, which
  // isalnum() does not allow and which would index kHex out of range. The byte 0xC3 gives 12 and
  // 3, hence %C3.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps order and duplicates and drops just the pairs with a bad escape. "a=1&&b=%zz&c=x+y&d"
// gives a=1, c="x y" and d="".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    // The first = separates, so later ones belong to the value. Without one, the whole part is a
    // name with an empty value.
    const size_t eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // The sort must be stable so that values of a repeated name keep their order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Sets the given parameters on an address that may already have a query, replacing those of the
// same name. The old query is decoded and encoded again, so it comes back sorted and without
// malformed pairs. An address that does not parse gives nullopt.
std::optional<std::string> logoutAddress(std::string_view endpoint,
                                         const std::vector<std::pair<std::string, std::string>>& set) {
  if (!boost::urls::parse_uri(endpoint)) return std::nullopt;
  std::string_view fragment;
  // The fragment is cut off before looking for the query, because a ? after the # belongs to the
  // fragment.
  if (size_t hash = endpoint.find('#'); hash != std::string_view::npos) {
    fragment = endpoint.substr(hash);
    endpoint = endpoint.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = endpoint.find('?'); q != std::string_view::npos) {
    query = endpoint.substr(q + 1);
    endpoint = endpoint.substr(0, q);
  }
  auto pairs = parseQuery(query);
  for (const auto& param : set) {
    // Erasing before each push also covers parameters added in this loop, so if a name occurs
    // twice in set, the last one wins.
    std::erase_if(pairs, [&](const auto& p) { return p.first == param.first; });
    pairs.push_back(param);
  }
  return std::string(endpoint) + "?" + encodeQuery(std::move(pairs)) + std::string(fragment);
}

// ---- Randomness and PKCE ----

std::string random(size_t n) {
  std::string b(n, '\0');
  // Throws instead of returning, since a buffer left at zeros would make a predictable state,
  // nonce or verifier.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1) {
    throw std::runtime_error("sso: the random source failed");
  }
  return auth::Base64Encode(b, auth::B64::URLRaw);
}

// Hashes the verifier's text as it stands and encodes the 32 raw digest bytes, not their hex form,
// which gives 43 characters.
std::string pkceChallenge(std::string_view verifier) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), sum, &len, EVP_sha256(), nullptr);
  return auth::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), len), auth::B64::URLRaw);
}

bool equalSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the texts differ. It reads a.size() bytes from both
  // sides, so the sizes must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- The flow cookie ----

std::string flowKey(std::string_view key) {
  // Hashing the label in front of the key gives the cookie a key of its own, distinct from the key
  // passed in. Changing the label makes cookies already handed out unreadable.
  std::string material(kFlowKeyLabel);
  material.append(key);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), sum, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), len);
}

// Encodes to JSON, encrypts, then writes base64url. The cookie name is bound into the sealed
// value, so it opens under that name alone. Failures throw because the input is the program's own,
// whereas open() gets its input from a browser and answers nullopt.
std::string seal(const flow& f, std::string_view aeadKey, std::string_view cookieName) {
  Result<std::string> text = json::Marshal(f);
  if (!text.ok()) throw std::logic_error("sso: flow record does not encode");
  Result<std::string> sealed = secretbox::Seal(aeadKey, cookieName, *text);
  if (!sealed.ok()) throw std::runtime_error("sso: " + sealed.error().Text());
  return auth::Base64Encode(*sealed, auth::B64::URLRaw);
}

// Undoes seal() in reverse order. Bad encoding, short input, a wrong key or name, and an
// undecodable record all give the same nullopt. The fields are returned as decoded, without being
// compared with anything.
std::optional<flow> open(std::string_view value, std::string_view aeadKey, std::string_view cookieName) {
  std::optional<std::string> raw = auth::Base64Decode(value, auth::B64::URLRaw);
  if (!raw || raw->size() < kNonceLen) return std::nullopt;
  std::optional<std::string> plain = secretbox::Open(aeadKey, cookieName, *raw);
  if (!plain) return std::nullopt;
  flow f;
  if (json::Decode(*plain, f)) return std::nullopt;
  return f;
}

}  // namespace tp::sso
