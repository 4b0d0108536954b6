// The client: options, the discovery cache, and the operations of a sign-in (Begin, Finish), of
// the provider's logout address and of back-channel logout tokens.
#include <stdexcept>

#include "internal/http/client.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

// Browsers accept a cookie with this prefix only if it is Secure, has the path "/" and names no
// domain. flowCookie has to keep to that, or the cookie is dropped and each Finish reports it
// missing.
constexpr std::string_view kHostPrefix = "__Host-";
constexpr std::string_view kAccessDenied = "access_denied";

// Shared by the state, provider and "iss" checks, so the caller cannot tell from the error which
// of them failed.
Err stateMismatch() { return newError(CodeStateMismatch, "the login does not match the one started here"); }

// Begin and Finish both build their cookie here, because a browser replaces or removes a cookie
// only when name and path agree with the stored one.
http::SetCookieSpec flowCookie(const Options& o, std::string value, int maxAge) {
  http::SetCookieSpec c;
  c.Name = o.CookieName;
  c.Value = std::move(value);
  c.Path = "/";
  c.MaxAge = maxAge;
  c.HttpOnly = true;
  c.Secure = o.Secure;
  // The provider sends the user back by a navigation from another site. Lax lets the cookie travel
  // with such a GET; Strict would hold it back and the login could not be finished.
  c.Same = http::SetCookieSpec::SameSite::Lax;
  return c;
}

}  // namespace

std::string authorizationURL(const discovered& d, const Provider& p, const flow& f) {
  std::vector<std::string> scopes = {"openid", "email", "profile"};
  const auto& supported = d.disc.ScopesSupported;
  if (!p.NoOfflineAccess && std::find(supported.begin(), supported.end(), "offline_access") != supported.end()) {
    scopes.emplace_back("offline_access");
  }
  scopes.insert(scopes.end(), p.Scopes.begin(), p.Scopes.end());
  std::string scope;
  for (const std::string& s : scopes) scope += (scope.empty() ? "" : " ") + s;

  // Only the hash of the PKCE verifier f.v goes into the address; the verifier itself waits in the
  // sealed cookie until Finish sends it with the code.
  std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                             {"client_id", p.ClientID},
                                                             {"redirect_uri", f.r},
                                                             {"scope", scope},
                                                             {"state", f.s},
                                                             {"code_challenge", pkceChallenge(f.v)},
                                                             {"code_challenge_method", "S256"},
                                                             {"nonce", f.n}};
  // "hd" steers Google's account chooser to one domain, so it is left out when several are
  // allowed. It travels in an address the user can edit and therefore restricts nothing by itself.
  if (p.Issuer == GoogleIssuer && p.AllowedDomains.size() == 1) {
    params.emplace_back("hd", p.AllowedDomains[0]);
  }
  // The endpoint's own query (a policy or tenant, say) stays as the provider wrote it.
  const std::string& e = d.authorizationEndpoint;
  // An endpoint ending in "/auth" gets "?", one ending in "/auth?p=x" gets "&", and one already
  // ending in "?" or "&" gets nothing.
  std::string sep;
  if (e.find('?') == std::string::npos) {
    sep = "?";
  } else if (e.back() != '?' && e.back() != '&') {
    sep = "&";
  }
  return e + sep + encodeQuery(std::move(params));
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.Key.size() < 32) throw std::invalid_argument("sso: Options.Key needs at least 32 bytes");
  if (opts_.CookieName.empty()) opts_.CookieName = "sso_flow";
  // Runs after the default name is set, so "sso_flow" becomes "__Host-sso_flow", while a name that
  // already has the prefix keeps it once. Without Secure the prefix must stay off, since browsers
  // would refuse the cookie.
  if (opts_.Secure && opts_.CookieName.rfind(kHostPrefix, 0) != 0) {
    opts_.CookieName = std::string(kHostPrefix) + opts_.CookieName;
  }
  if (!opts_.HTTPClient) {
    http::ClientOptions co;
    co.Timeout = std::chrono::seconds(10);
    opts_.HTTPClient = std::make_shared<const http::Client>(co);
  }
  if (opts_.MaxResponseBytes < 1) opts_.MaxResponseBytes = 1 << 20;
  if (opts_.FlowTTL == Duration::zero()) opts_.FlowTTL = std::chrono::minutes(10);
  if (opts_.DiscoveryTTL == Duration::zero()) opts_.DiscoveryTTL = std::chrono::hours(1);
  if (!opts_.Now) opts_.Now = SystemClock();
  aeadKey_ = flowKey(opts_.Key);
}

Client::~Client() = default;

std::unique_ptr<Client> New(Options opts) { return std::make_unique<Client>(std::move(opts)); }

// The lock covers only the cache, never the fetch, so a slow provider does not hold up sign-ins
// elsewhere. Two threads may therefore fetch the same issuer at once, and the later one to finish
// stays in the cache. A failed fetch leaves the old entry in place, and a returned pointer stays
// valid after Forget or a replacement.
Result<std::shared_ptr<discovered>> Client::discover(const Context& ctx, const Provider& p, bool force) {
  if (!force) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(p.Issuer);
    if (it != cache_.end() && opts_.Now() - it->second->fetched < opts_.DiscoveryTTL) {
      return it->second;
    }
  }
  Result<std::shared_ptr<discovered>> d = fetchDiscovery(opts_, ctx, p.Issuer);
  if (!d.ok()) return discoveryFailed(d.error());
  (*d)->disc.Issuer = p.Issuer;
  (*d)->fetched = opts_.Now();
  std::lock_guard lk(mu_);
  // A fresh discovery of the same key set keeps the keys and their refetch limit.
  auto it = cache_.find(p.Issuer);
  if (it != cache_.end() && it->second->jwksURI == (*d)->jwksURI) (*d)->keys = it->second->keys;
  cache_[p.Issuer] = *d;
  return *d;
}

Result<Discovery> Client::Discover(const Context& ctx, const Provider& p) {
  TP_ASSIGN_OR_RETURN(std::shared_ptr<discovered> d, discover(ctx, p, true));
  return d->disc;
}

// Entries are stored under the issuer as the provider settings spell it, hence the second lookup
// without the trailing slash. If both spellings are equal, it simply finds nothing.
void Client::Forget(std::string_view issuer) {
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(issuer); it != cache_.end()) cache_.erase(it);
  if (auto it = cache_.find(trimSlash(issuer)); it != cache_.end()) cache_.erase(it);
}

Result<std::string> Client::Begin(const Context& ctx, http::ResponseWriter& w, std::string_view redirectURL,
                                  std::string_view data, const Provider& p) {
  // Comes first so that a provider that cannot be reached leaves no cookie behind.
  TP_ASSIGN_OR_RETURN(std::shared_ptr<discovered> d, discover(ctx, p, false));
  flow f;
  f.p = p.ID;
  f.s = random();
  f.n = random();
  f.v = random(32);  // 43 characters, as RFC 7636 asks
  f.r = std::string(redirectURL);
  f.d = std::string(data);
  // The deadline is sealed into the cookie and compared in Finish, so it holds even if a browser
  // ignores Max-Age.
  f.e = Unix(opts_.Now() + opts_.FlowTTL);
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(opts_.FlowTTL).count();
  http::SetCookie(w, flowCookie(opts_, seal(f, aeadKey_, opts_.CookieName), int(ttl)));

  return authorizationURL(*d, p, f);
}

// The cookie is read, opened and matched before anything is changed, so a stray callback with a
// wrong state leaves a login in progress usable. After that the order is: the provider's own
// error, the code exchange, the ID token, its nonce, userinfo, and last the provider's Check.
Result<Finished> Client::Finish(const Context& ctx, http::ResponseWriter& w, const http::Request& r,
                                const Provider& p) {
  const std::optional<std::string> cookie = r.Cookie(opts_.CookieName);
  if (!cookie) return newError(CodeFlowMissing, "no login in progress (cookie missing)");
  const std::optional<flow> f = open(*cookie, aeadKey_, opts_.CookieName);
  if (!f) return newError(CodeFlowMissing, "no login in progress (cookie invalid)");
  if (f->e < Unix(opts_.Now())) {
    return newError(CodeFlowExpired, "the login took too long, please try again");
  }
  // The provider id is compared too, so a login begun at one provider cannot be finished through
  // the callback of another.
  if (f->p != p.ID || !equalSecret(r.Query("state"), f->s)) return stateMismatch();

  // From here on the sign-in is used up, whatever follows.
  http::SetCookie(w, flowCookie(opts_, "", -1));

  if (const std::string error = r.Query("error"); !error.empty()) {
    if (error == kAccessDenied) return newError(CodeCancelled, "the login was cancelled at the provider");
    // The text comes from the address of the request, so at most 64 bytes of it reach messages and
    // logs.
    const std::string cut = error.substr(0, 64);
    return newError(CodeProviderError, "the provider reported an error: " + cut, {{"error", cut}});
  }
  // A provider whose issuer ends in "/" may send "iss" with or without it.
  if (const std::string iss = r.Query("iss"); !iss.empty() && trimSlash(iss) != trimSlash(p.Issuer)) {
    return stateMismatch();
  }
  TP_ASSIGN_OR_RETURN(std::shared_ptr<discovered> d, discover(ctx, p, false));

  // The redirect address must be the very one Begin sent, as the token endpoint compares the two;
  // that is why it is taken from the flow and not from the request.
  Result<tokenAnswer> tokens = exchange(opts_, ctx, *d, p, r.Query("code"), f->r, f->v);
  if (!tokens.ok()) return wrapf(CodeExchangeFailed, "code exchange failed: %v", tokens.error());
  if (tokens->idToken.empty()) return newError(CodeTokenInvalid, "the provider sent no ID token");
  Result<boost::json::object> claims =
      verifyToken(opts_, ctx, *d, tokens->idToken, p.Issuer, p.ClientID, false, p.KeyRefetch);
  if (!claims.ok()) return wrapf(CodeTokenInvalid, "invalid ID token: %v", claims.error());
  // Only a token for this client alone counts (OpenID Connect Core 1.0, 3.1.3.7, steps 3 to 5).
  if (Err e = checkOnlyForUs(*claims, p.ClientID)) {
    return wrapf(CodeTokenInvalid, "invalid ID token: %v", e);
  }
  const boost::json::value* nonce = claims->if_contains("nonce");
  // Ties the ID token to this login: a validly signed token issued for another one carries a
  // different nonce.
  if (nonce == nullptr || !nonce->is_string() || !equalSecret(nonce->get_string(), f->n)) {
    return newError(CodeTokenInvalid, "invalid ID token: nonce does not match");
  }
  Identity id = identityFrom(p.ID, *claims);
  if (id.Subject.empty()) return newError(CodeTokenInvalid, "invalid ID token: sub missing");
  // Moves the claims away, so the nonce check and identityFrom have to come before it.
  id.Claims = std::move(*claims);

  // A missing name or role alone does not cause the extra request, but both are filled in below
  // when it is made anyway.
  if (id.Email.empty() || id.Groups.empty() || p.AlwaysUserInfo) {
    // Userinfo only adds what the ID token left out; any failure here is passed over.
    Result<boost::json::object> info = userinfo(opts_, ctx, *d, tokens->accessToken);
    const boost::json::value* sub = info.ok() ? info->if_contains("sub") : nullptr;
    // Userinfo counts only if it speaks of the same subject as the ID token; otherwise the whole
    // answer is dropped.
    if (sub != nullptr && sub->is_string() && sub->get_string() == id.Subject) {
      for (const auto& [k, v] : *info) {
        if (!id.Claims.contains(k)) id.Claims[k] = v;
      }
      const Identity more = identityFrom(p.ID, *info);
      // Address and verified flag are taken together, so a flag from one source never vouches for
      // an address from the other.
      if (id.Email.empty()) {
        id.Email = more.Email;
        id.EmailVerified = more.EmailVerified;
      }
      if (id.Groups.empty()) id.Groups = more.Groups;
      if (id.Roles.empty()) id.Roles = more.Roles;
      if (id.Name.empty()) id.Name = more.Name;
    }
  }
  id.IDToken = tokens->idToken;
  id.RefreshToken = tokens->refreshToken;
  // Userinfo cannot extend the expiry, because the merge above adds only claims the ID token
  // lacks.
  id.Expiry = FromUnix(numericClaim(id.Claims, "exp").value_or(0));
  // Stays behind the userinfo step so that the provider's rules see the completed email, groups
  // and roles.
  TP_RETURN_IF_ERROR(p.Check(id));
  return Finished{std::move(id), f->d};
}

// Returns an empty string when discovery fails, the provider offers no logout endpoint or the
// address cannot be built, so callers need a way to go on without it.
std::string Client::LogoutURL(const Context& ctx, std::string_view idTokenHint, std::string_view postLogoutRedirect,
                              const Provider& p) {
  Result<std::shared_ptr<discovered>> d = discover(ctx, p, false);
  if (!d.ok() || (*d)->disc.EndSessionEndpoint.empty()) return "";
  std::vector<std::pair<std::string, std::string>> set;
  if (!idTokenHint.empty()) set.emplace_back("id_token_hint", idTokenHint);
  set.emplace_back("client_id", p.ClientID);
  if (!postLogoutRedirect.empty()) set.emplace_back("post_logout_redirect_uri", postLogoutRedirect);
  return logoutAddress((*d)->disc.EndSessionEndpoint, set).value_or("");
}

Result<LogoutEvent> Client::VerifyLogoutToken(const Context& ctx, std::string_view token, const Provider& p) {
  TP_ASSIGN_OR_RETURN(std::shared_ptr<discovered> d, discover(ctx, p, false));
  const auto refuse = [](std::string_view reason) {
    return newError(CodeLogoutTokenInvalid, "invalid logout token: " + std::string(reason));
  };
  Result<boost::json::object> claims = verifyToken(opts_, ctx, *d, token, p.Issuer, p.ClientID, true, p.KeyRefetch);
  if (!claims.ok()) return refuse("signature or claims invalid");
  // Like an ID token, a logout token counts only when it is meant for this client alone.
  if (Err e = checkOnlyForUs(*claims, p.ClientID)) return refuse(e.Text());
  LogoutEvent ev{p.ID, p.Issuer, "", "", "", Time{}};
  if (Err e = checkLogoutClaims(*claims, opts_.Now(), ev.Subject, ev.SessionID)) return refuse(e.Text());
  // Each token ends sessions once: it is remembered until its "iat" leaves the accepted window.
  const boost::json::value* jti = claims->if_contains("jti");
  if (!jti || !jti->is_string() || jti->as_string().empty()) return refuse("jti missing");
  const Time now = opts_.Now();
  const Time until = FromUnix(*numericClaim(*claims, "iat") + kLogoutTokenWindow);
  // The lock is held across clearing and inserting. If the same token arrives on two threads, only
  // one emplace succeeds and the other is refused.
  std::lock_guard lk(mu_);
  // Dropping outdated entries on each call keeps the map no larger than the tokens still within
  // their window.
  std::erase_if(seenLogouts_, [&](const auto& kv) { return kv.second < now; });
  // The issuer is part of the key because two providers may use the same "jti". The token counts
  // as used from here on, even if the caller then fails to end the sessions.
  if (!seenLogouts_.emplace(std::pair{p.Issuer, std::string(jti->as_string())}, until).second) {
    return refuse("replayed");
  }
  ev.TokenID = std::string(jti->as_string());
  ev.Until = until;
  return ev;
}

}  // namespace tp::sso
