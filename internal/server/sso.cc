// Single sign-on settings: the "sso" document and its checks, the one OpenID Connect client of
// the process, issuer addresses and their exact forms, the public base address, and the
// administrators' settings routes.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/http/client.h"
#include "internal/netguard/ip.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Keeps the single sign-on settings as an immutable snapshot that readers take without cfgMu, and
// replaces it only after the new version is saved. At start, load() reads the stored document and
// prunes it. A change runs through resolve(), forget(), discover(), encryption of the secret,
// saving and publishing, in that order and under cfgMu. Issuers are kept without trailing slashes;
// exactIssuer() finds the provider's own spelling in the discovery document and caches it until
// forget(). Requests made here pass ssoCheckURL(), and so does each redirect target.
constexpr std::string_view kSSOKey = "sso";
constexpr size_t kMaxClientIDBytes = 300;
// Counted in decoded characters, unlike the byte limits around it.
constexpr size_t kMaxNameChars = 60;
constexpr size_t kMaxClaimBytes = 100;
constexpr size_t kMaxMappingBytes = 300;
// Both bounds are inclusive. The refusal text in resolve() spells out 5 and 720, so it has to
// change together with these.
constexpr int64_t kMinSessionMinutes = 5;
constexpr int64_t kMaxSessionMinutes = 720;
constexpr size_t kMaxDiscoveryBytes = 1 << 20;
constexpr int kMaxRequests = 3;  // a first request and at most two redirects
// discover() starts its 15 s first and may spend up to 10 of them in discoveryDoc() to learn the
// exact issuer; the rest is left for the client's own discovery.
constexpr auto kDiscoveryLimit = std::chrono::seconds(10);
constexpr auto kDiscoverLimit = std::chrono::seconds(15);

// Splits at runs of white space and never yields an empty word: " openid  email " gives "openid"
// and "email". The casts to unsigned char are needed because std::isspace is undefined for
// negative values, which bytes of UTF-8 text can be.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // After trailing blanks start equals the length, and nothing is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// One DNS label of an e-mail domain: letters, digits and inner hyphens.
bool domainLabel(std::string_view l) {
  // The empty case must come first, since front() and back() need a character. It also refuses
  // "a..b" and a trailing dot, which both produce an empty label.
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  // Upper case fails here, so callers lower-case the domain beforehand.
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Two or more dot-separated labels.
bool validDomain(std::string_view d) {
  size_t labels = 0;
  size_t start = 0;
  // For "example.com" the first round takes "example" up to the dot at 7 and continues at 8; the
  // second finds no further dot, checks "com" and ends with two labels. "localhost" ends with one
  // and is refused.
  for (;;) {
    size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!domainLabel(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool hasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// Whether a Host header is of the form host[:port]: a registered name or IPv4 address, or an IPv6
// literal in brackets, then an optional decimal port. Anything else never reaches an address
// that single sign-on or SCIM hands out.
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  std::string_view host = h, port;
  // Brackets are handled first because the colons inside an IPv6 literal would mislead the search
  // for the port. In "[::1]:8443" the bracket closes at 4, "::1" is parsed as an IP address and
  // "8443" remains as the port.
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    if (!netguard::IP::Parse(h.substr(1, close - 1))) return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    // The literal is already checked; left in place, its colons would fail the character test
    // below.
    host = {};
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    // Cutting at the last colon also refuses an IPv6 literal without brackets: "::1" leaves ":" as
    // the host, which the character test rejects.
    host = h.substr(0, colon);
    port = h.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // Refuses a port with no host, such as ":8080"; a bracketed literal has an empty host by design.
  return h.front() == '[' || !host.empty();
}

// The redirect rule of every request single sign-on makes.
Err ssoRedirectRule(const sso::Redirect& r) {
  // Requests counts those already made. After the third one a further redirect is refused, so no
  // fourth request goes out.
  if (r.Requests >= kMaxRequests) return Error("too many redirects");
  return ssoCheckURL(r.URL);
}

}  // namespace

// ---- Pure rules ----

std::string normalizeIssuer(std::string_view issuer) {
  // The result is the form used for comparing issuers, as the key of issuers_ and as the prefix of
  // the discovery path, which brings its own slash.
  std::string_view s = auth::TrimSpace(issuer);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Returns an error, which tests as true, when the address is refused: "if (ssoCheckURL(x))" reads
// as "if x is not allowed". Plain http is accepted only for "localhost" and loopback IP literals.
// No name is looked up, so another host name that happens to resolve to loopback is refused.
Err ssoCheckURL(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || u->host().empty()) return Error("invalid address " + json::Quote(address));
  std::string scheme = LowerASCII(u->scheme());
  if (scheme == "https") return Err();
  if (scheme == "http") {
    std::string host = LowerASCII(u->host_address());
    // The loopback test below parses the bare literal, so brackets around an IPv6 host have to go.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") return Err();
    if (auto ip = netguard::IP::Parse(host); ip && ip->IsLoopback()) return Err();
  }
  return Error("address must be https");
}

// Searches from the right because a quoted local part may itself contain "@". The result is
// trimmed and lower-cased like the entries of EnforceDomains, so the two can be compared directly;
// an address without "@" gives "".
std::string emailDomain(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  return auth::ToLower(auth::TrimSpace(address.substr(at + 1)));
}

// ---- The state ----

ssoState::ssoState(store::Store& st, const secretbox::Box& keyBox, Clock now, bool secure)
    : box(keyBox.With(secretbox::labels::OIDCClientSecret)),
      idtBox(keyBox.With(secretbox::labels::SSOIDToken)),
      bcRate(120, std::chrono::seconds(60), now),
      bcRejects(std::chrono::seconds(60), now,
                [](int64_t n) { return fmt::format("sso: {} more back-channel logouts rejected, not logged", n); }),
      st_(st),
      keyBox_(keyBox),
      now_(std::move(now)),
      secure_(secure) {
  // One HTTP client serves both discoveryDoc() and the OpenID Connect client, which receives the
  // same shared pointer in client().
  http::ClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(8);
  o.Timeout = std::chrono::seconds(10);
  o.MaxIdlePerHost = 4;
  o.IdleTimeout = std::chrono::seconds(90);
  o.ProxyFromEnvironment = true;
  http_ = std::make_shared<const http::Client>(o);
  // Publishes default settings at once, so that a reader before load() finds an object and not a
  // null pointer.
  settings_.store(std::make_shared<const ssoSettings>());
}

ssoState::~ssoState() = default;

// Works on a private copy and publishes it as the last step, so no reader sees a half-pruned list
// of mappings.
void ssoState::load() {
  auto s = std::make_shared<ssoSettings>(loadSettings<ssoSettings>(st_, kSSOKey));
  std::vector<ssoMapping> kept;
  bool dropped = false;
  for (ssoMapping& m : s->Mappings) {
    auto g = st_.GetGroup(m.GroupID);
    // Only a definite "not found" removes a mapping. With any other store error it is kept, so a
    // passing failure does not cost an administrator the assignment.
    if (!g.ok() && Is(g.error(), store::ErrNotFound)) {
      Logf("sso: group mapping {} points to deleted group {} – removed", json::Quote(m.Value), m.GroupID);
      dropped = true;
      continue;
    }
    kept.push_back(std::move(m));
  }
  s->Mappings = std::move(kept);
  // A failed save is ignored on purpose of the flow: the pruned list is still used in memory, and
  // the next load() meets the same mapping and removes it again.
  if (dropped) (void)saveSettings(st_, kSSOKey, *s);
  settings_.store(std::move(s));
}

// Builds the client on first use, under mu_ so that concurrent callers get the same one. The
// returned pointer is owned by cl_ and must not be deleted. If the key cannot be derived, cl_
// stays empty and the next call tries again.
Result<sso::Client*> ssoState::client() {
  std::lock_guard lk(mu_);
  if (cl_) return cl_.get();
  TP_ASSIGN_OR_RETURN(std::string key, keyBox_.DeriveKey(secretbox::labels::SSOFlowCookie));
  sso::Options o;
  o.Key = std::move(key);
  o.CookieName = "tp_sso_flow";
  o.Secure = secure_;
  o.HTTPClient = http_;
  // The client's redirects obey the same limit and address check as those discoveryDoc() follows
  // itself.
  o.CheckRedirect = ssoRedirectRule;
  o.Now = now_;
  cl_ = sso::New(std::move(o));
  return cl_.get();
}

// Translates settings into the client's provider description. This can block: exactIssuer() makes
// a network request when the issuer is not cached yet, which is why a context is needed.
sso::Provider ssoState::provider(const Context& ctx, const ssoSettings& s, std::string secret) {
  sso::Provider p;
  p.ID = std::string(kSSOProviderID);
  p.Name = s.Name.empty() ? "SSO" : s.Name;
  p.Issuer = exactIssuer(ctx, s.Issuer);
  p.ClientID = s.ClientID;
  p.ClientSecret = std::move(secret);
  // Passes on only the scopes beyond the three named here: "openid email groups" yields just
  // "groups".
  for (std::string& scope : fields(s.Scopes)) {
    if (scope != "openid" && scope != "email" && scope != "profile") p.Scopes.push_back(std::move(scope));
  }
  p.TrustEmail = true;
  p.EmailOptional = true;
  p.NoOfflineAccess = true;
  p.AlwaysUserInfo = !s.Mappings.empty();
  // While sign-in is switched off, logout tokens are checked against the keys already held: an
  // anonymous post with an unknown key id makes no fetch.
  p.KeyRefetch = s.active();
  return p;
}

// Expects an issuer already passed through normalizeIssuer(), since both the cache key and the
// comparison below rely on that form. It never fails: without a usable document the configured
// spelling is returned.
std::string ssoState::exactIssuer(const Context& ctx, const std::string& issuer) {
  {
    // The lock covers the map only, not the fetch, so a slow provider does not hold up lookups of
    // other issuers. Two threads may therefore fetch the same document; the later one simply
    // overwrites the entry.
    std::lock_guard lk(issuersMu_);
    if (auto it = issuers_.find(issuer); it != issuers_.end()) return it->second;
  }
  auto doc = discoveryDoc(ctx, issuer);
  // A failure is not cached, so the next call asks the provider again.
  if (!doc.ok()) return issuer;
  std::string exact = issuer;
  if (const auto* v = doc->if_contains("issuer"); v && v->is_string() && !v->as_string().empty()) {
    std::string text(v->as_string());
    // Takes over the document's spelling only when it differs by surrounding blanks or trailing
    // slashes. A document that names some other issuer leaves the configured value in place.
    if (normalizeIssuer(text) == issuer) exact = std::move(text);
  }
  std::lock_guard lk(issuersMu_);
  // Stored even when the document gave no better spelling, which saves the fetch next time;
  // forget() removes the entry.
  issuers_[issuer] = exact;
  return exact;
}

// Fetches the raw document and follows redirects by hand, so that each target is checked before it
// is requested.
Result<boost::json::object> ssoState::discoveryDoc(const Context& ctx, std::string_view issuer) {
  TP_RETURN_IF_ERROR(ssoCheckURL(issuer));
  // One deadline for the whole chain: redirects share the 10 s and do not restart them.
  Context limited = ctx.WithTimeout(kDiscoveryLimit);
  std::string url = std::string(issuer) + "/.well-known/openid-configuration";
  for (int requests = 1;; ++requests) {
    http::ClientRequest req;
    req.URL = url;
    req.Headers.Set("Accept", "application/json");
    req.Ctx = limited;
    req.BodyLimit = kMaxDiscoveryBytes;
    TP_ASSIGN_OR_RETURN(http::ClientResponse res, http_->Do(req));
    const int st = res.Status;
    const std::string location = res.Headers.Get("Location");
    // A redirect status without a Location header falls through and is reported as an unexpected
    // status.
    if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !location.empty()) {
      // Location may be relative, so it is resolved against the address just requested, not the
      // first one: "/x" keeps the current scheme and host and replaces the path.
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location);
      boost::urls::url next;
      if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
        return Error("Get " + json::Quote(url) + ": failed to parse Location header " + json::Quote(location));
      }
      // A fragment is meant for the client alone and is not part of a request.
      next.remove_fragment();
      std::string target(next.buffer());
      // requests is 1 after the first answer. Two redirects are followed, with counts 1 and 2; a
      // third meets the limit of 3.
      if (Err e = ssoRedirectRule(sso::Redirect{target, requests})) {
        return Error("Get " + json::Quote(target) + ": " + e.Text());
      }
      url = std::move(target);
      continue;
    }
    if (st != 200) return Error("discovery: status " + std::to_string(st));
    TP_ASSIGN_OR_RETURN(boost::json::value v, json::ParseStrict(res.Body));
    if (!v.is_object()) return Error("discovery: the document is no JSON object");
    return std::move(v.as_object());
  }
}

// Tries the given settings without changing the active ones, and works for settings that are not
// saved yet.
Result<sso::Discovery> ssoState::discover(const Context& ctx, const ssoSettings& s) {
  TP_ASSIGN_OR_RETURN(sso::Client * cl, client());
  Context limited = ctx.WithTimeout(kDiscoverLimit);
  // Copies only what discovery needs; the client secret is passed as empty, so it plays no part in
  // a probe.
  ssoSettings probe;
  probe.Name = s.Name;
  probe.Issuer = s.Issuer;
  // postSSOTest() knows only an issuer, so an empty client ID is replaced to give the provider
  // description a value.
  probe.ClientID = s.ClientID.empty() ? "test" : s.ClientID;
  return cl->Discover(limited, provider(limited, probe, ""));
}

// Clears both layers of cached knowledge, issuers_ and the client's own, so that the next
// discovery asks the provider afresh.
void ssoState::forget(const std::vector<std::string>& issuers) {
  // A failure is not fatal: the loop still clears issuers_ and only skips the client's part.
  auto cl = client();
  for (const std::string& issuer : issuers) {
    if (issuer.empty()) continue;
    std::optional<std::string> exact;
    {
      std::lock_guard lk(issuersMu_);
      if (auto it = issuers_.find(issuer); it != issuers_.end()) {
        // Copied before the erase, because the client has to be told this spelling after the lock
        // is released.
        exact = it->second;
        issuers_.erase(it);
      }
    }
    if (!cl.ok()) continue;
    // Both spellings are forgotten: provider() uses the exact one when the document could be read
    // and the configured one when it could not.
    if (exact) (*cl)->Forget(*exact);
    (*cl)->Forget(issuer);
  }
}

// Turns the input into checked settings or returns the first failure as a coded error; it saves
// and publishes nothing. SecretEnc, UpdatedAt and UpdatedBy stay at their defaults for putSSO() to
// fill, and the secret is handed back in clear beside the settings.
Result<ssoResolved> ssoState::resolve(const ssoInput& in) {
  ssoResolved out;
  ssoSettings& s = out.settings;
  const ssoSettings defaults;
  s.Enabled = in.Enabled;
  s.LinkByEmail = in.LinkByEmail;
  s.LogoutAtProvider = in.LogoutAtProvider;
  s.Name = auth::CleanName(in.Name);
  s.ClientID = auth::Trimmed(in.ClientID);
  s.Issuer = normalizeIssuer(in.Issuer);
  // A claim name left blank means the default one, so clearing a field in the form restores it.
  auto claim = [](std::string_view v, const std::string& def) {
    std::string t = auth::Trimmed(v);
    return t.empty() ? def : t;
  };
  s.UsernameClaim = claim(in.UsernameClaim, defaults.UsernameClaim);
  s.EmailClaim = claim(in.EmailClaim, defaults.EmailClaim);
  s.NameClaim = claim(in.NameClaim, defaults.NameClaim);
  s.GroupsClaim = claim(in.GroupsClaim, defaults.GroupsClaim);
  // Zero selects the default duration. Any other value must be in range: 4 is refused, 5 and 720
  // pass.
  s.SessionMinutes = in.SessionMinutes != 0 ? in.SessionMinutes : defaults.SessionMinutes;

  if (s.Issuer.empty()) return apierr::New("sso.issuerRequired", "enter the issuer address of the identity provider");
  if (ssoCheckURL(s.Issuer)) {
    return apierr::New("sso.issuerInvalid", "the issuer address must start with https://", "url", s.Issuer);
  }
  if (s.ClientID.empty() || s.ClientID.size() > kMaxClientIDBytes) {
    return apierr::New("sso.clientIDRequired", "enter the client ID");
  }
  if (auth::DecodeUTF8(s.Name).size() > kMaxNameChars) {
    return apierr::New("sso.nameTooLong", "the button label is too long", "max", int64_t(kMaxNameChars));
  }
  if (s.SessionMinutes < kMinSessionMinutes || s.SessionMinutes > kMaxSessionMinutes) {
    return apierr::New("sso.sessionInvalid", "the session duration must be between 5 and 720 minutes", "min",
                       kMinSessionMinutes, "max", kMaxSessionMinutes);
  }
  for (const std::string* c : {&s.UsernameClaim, &s.EmailClaim, &s.NameClaim, &s.GroupsClaim}) {
    if (c->size() > kMaxClaimBytes || hasBlank(*c)) {
      return apierr::New("sso.claimInvalid", "claim names must not contain spaces", "claim", *c);
    }
  }
  std::vector<std::string> scopes = fields(in.Scopes);
  if (scopes.empty()) scopes = fields(defaults.Scopes);
  // "openid" is put in front when missing, as OpenID Connect requires it: "email groups" becomes
  // "openid email groups".
  if (std::find(scopes.begin(), scopes.end(), "openid") == scopes.end()) scopes.insert(scopes.begin(), "openid");
  s.Scopes.clear();
  // Joining the words again leaves exactly one blank between scopes, whatever spacing was entered.
  for (const std::string& sc : scopes) s.Scopes += (s.Scopes.empty() ? "" : " ") + sc;

  for (const ssoMapping& m : in.Mappings) {
    std::string value = auth::Trimmed(m.Value);
    if (value.empty() || value.size() > kMaxMappingBytes) {
      return apierr::New("sso.mappingValueInvalid", "enter the claim value for each group assignment");
    }
    // Any failed lookup refuses the input here, whereas load() drops a mapping only when the group
    // is known to be gone.
    if (!st_.GetGroup(m.GroupID).ok()) {
      return apierr::New("sso.mappingGroupInvalid", "a group assignment points to a group that does not exist", "value",
                         value);
    }
    // Only an identical pair counts as a duplicate. One value may lead to several groups, and
    // several values to the same group.
    bool taken = std::any_of(s.Mappings.begin(), s.Mappings.end(),
                             [&](const ssoMapping& k) { return k.Value == value && k.GroupID == m.GroupID; });
    if (!taken) s.Mappings.push_back({value, m.GroupID});
  }
  for (const std::string& raw : in.EnforceDomains) {
    std::string_view d = auth::TrimSpace(raw);
    // Accepts the "@Example.org" way of writing and stores "example.org". Lower-casing comes
    // before validDomain(), which refuses capitals, and before the duplicate test. Entries that
    // end up empty are skipped silently.
    if (!d.empty() && d.front() == '@') d.remove_prefix(1);
    std::string domain = auth::ToLower(d);
    if (domain.empty()) continue;
    if (!validDomain(domain)) return apierr::New("sso.domainInvalid", "invalid e-mail domain", "domain", domain);
    if (std::find(s.EnforceDomains.begin(), s.EnforceDomains.end(), domain) == s.EnforceDomains.end()) {
      s.EnforceDomains.push_back(std::move(domain));
    }
  }

  auto stored = settings();
  // A newly entered secret wins, even together with ClearSecret; with nothing entered, ClearSecret
  // yields an empty one. Otherwise the stored secret is reused only while issuer and client ID are
  // both unchanged. If either differs, the secret stays empty, so it is not carried over to
  // another provider or client.
  if (!in.ClientSecret.empty() || in.ClearSecret || stored->SecretEnc.empty()) {
    out.secret = in.ClientSecret;
  } else if (stored->Issuer == s.Issuer && stored->ClientID == s.ClientID) {
    auto plain = box.Decrypt(stored->SecretEnc);
    // Refusing matters here: going on with an empty secret would make putSSO() overwrite the
    // stored one with nothing.
    if (!plain.ok()) {
      return apierr::New("sso.secretUnreadable", "the stored client secret cannot be decrypted – enter it again");
    }
    out.secret = std::move(*plain);
  }
  return out;
}

// Takes cfgMu itself, so it must not be called by code that already holds it. The lock keeps a
// concurrent putSSO() from bringing the removed mapping back.
void ssoState::dropGroup(int64_t groupID) {
  std::lock_guard lk(cfgMu);
  auto cur = settings();
  // Changes a copy, since other threads may still be reading the current snapshot.
  auto next = std::make_shared<ssoSettings>(*cur);
  std::erase_if(next->Mappings, [&](const ssoMapping& m) { return m.GroupID == groupID; });
  if (next->Mappings.size() == cur->Mappings.size()) return;
  // Saved first, published second: if saving fails, memory and store both keep the old mappings,
  // and load() prunes them at the next start if the group is gone.
  if (Err e = saveSettings(st_, kSSOKey, *next)) {
    Logf("sso: remove group {} from mappings: {}", groupID, e.Text());
    return;
  }
  settings_.store(std::move(next));
}

// ---- The server's part ----

void Server::initSSO() {
  // signin_ and its totpBox must be set up before this, because the state derives its own boxes
  // from that one, each under a separate label.
  sso_ = std::make_unique<ssoState>(Store, signin_->totpBox, now_, Secure);
  sso_->load();
}

// The configured address wins and is returned without trailing slashes, as callers append paths
// that start with one.
std::string Server::publicBase(Request& r) {
  std::string base = cms_->config().public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = auth::Trimmed(base);
  if (!base.empty()) return base;
  std::string scheme = Secure || isHTTPS(r) ? "https" : "http";
  // A Host header that validHost() refuses is left out entirely, so the result is then only the
  // scheme and "://".
  return scheme + "://" + (validHost(r.Host) ? r.Host : std::string());
}

void Server::ssoDropGroup(int64_t groupID) { sso_->dropGroup(groupID); }

namespace {

struct mappingOut {
  std::string value;
  int64_t group_id = 0;
  // Empty when the group is not in the list or the list could not be read.
  std::string group_name;
  static auto JSONFields() {
    return json::List{json::F("value", &mappingOut::value), json::F("group_id", &mappingOut::group_id),
                      json::F("group_name", &mappingOut::group_name)};
  }
};

struct ssoOut {
  bool enabled = false;
  bool configured = false;
  std::string name, issuer, client_id;
  bool has_secret = false;
  std::string scopes, username_claim, email_claim, name_claim, groups_claim;
  std::vector<mappingOut> mappings;
  std::vector<std::string> enforce_domains;
  bool link_by_email = false;
  int64_t session_minutes = 0;
  bool logout_at_provider = false;
  // Unix time in seconds, set by putSSO().
  int64_t updated_at = 0;
  std::string updated_by, redirect_uri, backchannel_uri, post_logout_uri;
  // Tells the settings page whether the three addresses above rest on the configured base or were
  // derived from the current request.
  bool public_url_set = false;

  static auto JSONFields() {
    using O = ssoOut;
    return json::List{json::F("enabled", &O::enabled),
                      json::F("configured", &O::configured),
                      json::F("name", &O::name),
                      json::F("issuer", &O::issuer),
                      json::F("client_id", &O::client_id),
                      json::F("has_secret", &O::has_secret),
                      json::F("scopes", &O::scopes),
                      json::F("username_claim", &O::username_claim),
                      json::F("email_claim", &O::email_claim),
                      json::F("name_claim", &O::name_claim),
                      json::F("groups_claim", &O::groups_claim),
                      json::F("mappings", &O::mappings),
                      json::F("enforce_domains", &O::enforce_domains),
                      json::F("link_by_email", &O::link_by_email),
                      json::F("session_minutes", &O::session_minutes),
                      json::F("logout_at_provider", &O::logout_at_provider),
                      json::F("updated_at", &O::updated_at),
                      json::F("updated_by", &O::updated_by),
                      json::F("redirect_uri", &O::redirect_uri),
                      json::F("backchannel_uri", &O::backchannel_uri),
                      json::F("post_logout_uri", &O::post_logout_uri),
                      json::F("public_url_set", &O::public_url_set)};
  }
};

struct issuerBody {
  std::string issuer;
  static auto JSONFields() { return json::List{json::F("issuer", &issuerBody::issuer)}; }
};

}  // namespace

// The answer of the settings routes; the secret itself never leaves the server.
static ssoOut ssoPayload(const ssoSettings& s, store::Store& st, const std::string& base, bool publicSet) {
  ssoOut o;
  o.enabled = s.Enabled;
  o.configured = s.active();
  o.name = s.Name;
  o.issuer = s.Issuer;
  o.client_id = s.ClientID;
  o.has_secret = !s.SecretEnc.empty();
  o.scopes = s.Scopes;
  o.username_claim = s.UsernameClaim;
  o.email_claim = s.EmailClaim;
  o.name_claim = s.NameClaim;
  o.groups_claim = s.GroupsClaim;
  // Reads all groups once instead of one lookup per mapping. If that fails, the answer still goes
  // out, with blank group names.
  std::map<int64_t, std::string> names;
  if (auto groups = st.ListGroups(); groups.ok()) {
    for (const store::Group& g : *groups) names[g.ID] = g.Name;
  }
  for (const ssoMapping& m : s.Mappings) {
    auto it = names.find(m.GroupID);
    o.mappings.push_back({m.Value, m.GroupID, it == names.end() ? "" : it->second});
  }
  o.enforce_domains = s.EnforceDomains;
  o.link_by_email = s.LinkByEmail;
  o.session_minutes = s.SessionMinutes;
  o.logout_at_provider = s.LogoutAtProvider;
  o.updated_at = s.UpdatedAt;
  o.updated_by = s.UpdatedBy;
  o.redirect_uri = base + "/api/v1/auth/sso/callback";
  o.backchannel_uri = base + "/api/v1/auth/sso/backchannel";
  o.post_logout_uri = base + "/";
  o.public_url_set = publicSet;
  return o;
}

void Server::getSSO(ResponseWriter& w, Request& r) {
  bool publicSet = !auth::Trimmed(cms_->config().public_url).empty();
  // The temporary snapshot lives until this whole statement ends, so a concurrent change cannot
  // free the settings while they are being copied.
  writeJSON(w, 200, ssoPayload(*sso_->settings(), Store, publicBase(r), publicSet));
}

void Server::putSSO(ResponseWriter& w, Request& r) {
  ssoInput in;
  if (!decode(w, r, in)) return;
  // Held until the answer is written, including the network calls below. Other changes and
  // dropGroup() wait that long, while readers of the snapshot do not.
  std::lock_guard lk(sso_->cfgMu);
  auto resolved = sso_->resolve(in);
  if (!resolved.ok()) return replyErr(w, resolved.error());
  ssoSettings& s = resolved->settings;
  // Forgets the old issuer and the new one before discovery, so the check below does not succeed
  // on cached data alone.
  sso_->forget({sso_->settings()->Issuer, s.Issuer});
  // Settings that are switched off are saved without contacting the provider, so a change stays
  // possible while it is unreachable.
  if (s.Enabled) {
    if (auto d = sso_->discover(r.Ctx, s); !d.ok()) {
      Logf("sso: discovery of {}: {}", s.Issuer, d.error().Text());
      return replyErr(w, apierr::WithParams(errSSODiscoveryFailed, "url", s.Issuer));
    }
  }
  // With an empty secret SecretEnc stays empty, and saving then removes whatever was stored. A
  // reused secret is encrypted anew.
  if (!resolved->secret.empty()) {
    auto sealed = sso_->box.Encrypt(resolved->secret);
    if (!sealed.ok()) {
      Logf("ERROR sso: client secret: {}", sealed.error().Text());
      // Trouble with the encryption key is reported as itself with 503; other failures reach the
      // caller only as the general internal error and are detailed in the log.
      if (secretbox::IsKeyError(sealed.error())) return writeError(w, 503, sealed.error());
      return replyErr(w, errInternal);
    }
    s.SecretEnc = std::move(*sealed);
  }
  s.UpdatedAt = Unix(now());
  s.UpdatedBy = actingUser(r).Username;
  // Saving comes before setSettings(), so after a failed save the old settings stay in force.
  if (Err e = saveSettings(Store, kSSOKey, s)) return replyErr(w, e);
  // s is moved from here; everything below has to read next.
  auto next = std::make_shared<const ssoSettings>(std::move(s));
  sso_->setSettings(next);
  boost::json::array domains;
  for (const std::string& d : next->EnforceDomains) domains.emplace_back(d);
  // The audit entry records only whether a secret is set, not the secret itself.
  audit(r, "sso.settingsChanged", "settings", "sso", next->Issuer,
        boost::json::object{{"enabled", next->Enabled},
                            {"issuer", next->Issuer},
                            {"client_id", next->ClientID},
                            {"secret", !next->SecretEnc.empty()},
                            {"mappings", next->Mappings.size()},
                            {"enforce_domains", std::move(domains)},
                            {"link_by_email", next->LinkByEmail},
                            {"session_minutes", next->SessionMinutes},
                            {"logout_at_provider", next->LogoutAtProvider}});
  bool publicSet = !auth::Trimmed(cms_->config().public_url).empty();
  writeJSON(w, 200, ssoPayload(*next, Store, publicBase(r), publicSet));
}

// Probes an issuer without saving anything and without cfgMu, so it can run beside a settings
// change.
void Server::postSSOTest(ResponseWriter& w, Request& r) {
  issuerBody body;
  if (!decode(w, r, body)) return;
  std::string issuer = normalizeIssuer(body.issuer);
  if (issuer.empty()) {
    return replyErr(w, apierr::New("sso.issuerRequired", "enter the issuer address of the identity provider"));
  }
  if (ssoCheckURL(issuer)) {
    return replyErr(w, apierr::New("sso.issuerInvalid", "the issuer address must start with https://", "url", issuer));
  }
  // Makes the test contact the provider even if this issuer was discovered before.
  sso_->forget({issuer});
  ssoSettings probe;
  probe.Issuer = issuer;
  auto d = sso_->discover(r.Ctx, probe);
  if (!d.ok()) {
    Logf("sso: discovery of {}: {}", issuer, d.error().Text());
    return replyErr(w, apierr::WithParams(errSSOProbeFailed, "url", issuer));
  }
  std::string base = publicBase(r);
  boost::json::object o;
  o["issuer"] = d->Issuer;
  boost::json::array scopes;
  for (const std::string& s : d->ScopesSupported) scopes.emplace_back(s);
  o["scopes_supported"] = std::move(scopes);
  // The check also fails for an empty address, so a missing logout endpoint and a disallowed one
  // both show as "".
  o["end_session_endpoint"] = ssoCheckURL(d->EndSessionEndpoint) ? "" : d->EndSessionEndpoint;
  o["backchannel_logout_supported"] = d->BackchannelLogout;
  o["redirect_uri"] = base + "/api/v1/auth/sso/callback";
  o["backchannel_uri"] = base + "/api/v1/auth/sso/backchannel";
  o["post_logout_uri"] = base + "/";
  // Reads the raw document for two more fields. If this fetch fails the answer is still 200 and
  // both keys are absent; if the document merely lacks a field, its key is present with null.
  if (auto doc = sso_->discoveryDoc(r.Ctx, issuer); doc.ok()) {
    const auto* auth = doc->if_contains("authorization_endpoint");
    const auto* claims = doc->if_contains("claims_supported");
    o["authorization_endpoint"] = auth ? *auth : nullptr;
    o["claims_supported"] = claims ? *claims : nullptr;
  }
  writeJSON(w, 200, o);
}

void Server::getSSOManualRights(ResponseWriter& w, Request&) {
  auto items = Store.ManualRightsOfSSOUsers();
  if (!items.ok()) return replyErr(w, items.error());
  boost::json::object o;
  // Wrapped in an object under "items" so the answer is not a bare array.
  o["items"] = json::ToValue(*items);
  writeJSON(w, 200, o);
}

}  // namespace tp::server
