// Package sso (module loginbridge): the system's own OpenID Connect relying party.
//
// It runs the authorization-code flow with PKCE against one provider per call: discovery of the
// provider (cached per issuer), the authorization address with a sealed flow cookie that binds the
// sign-in to the browser, and on the browser's return the checks of the answer, the code exchange,
// the verification of the ID token (RS256, ES256, EdDSA against the provider's key set), userinfo
// and the provider's e-mail policy. It also builds the provider's logout address and verifies
// back-channel logout tokens. It knows nothing of the server.
//
// Every failure is a coded error (package apierr) with a code from the list below; a failing
// random source is unrecoverable and throws std::runtime_error.
//
// Thread-safety: one `Client` serves all requests at once. The discovery cache is read and
// written under the client's mutex (`mu_`); fetches run outside the lock. Each provider's key set
// has its own mutex. `Provider`, `Identity` and the other records are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/json/json.h"

namespace tp::http {
class Client;
}  // namespace tp::http

namespace tp::sso {

// ---- Error codes ----
inline constexpr const char* CodeDiscoveryFailed = "sso.discoveryFailed";
inline constexpr const char* CodeFlowMissing = "sso.flowMissing";
inline constexpr const char* CodeFlowExpired = "sso.flowExpired";
inline constexpr const char* CodeStateMismatch = "sso.stateMismatch";
inline constexpr const char* CodeCancelled = "sso.cancelled";
inline constexpr const char* CodeProviderError = "sso.providerError";
inline constexpr const char* CodeExchangeFailed = "sso.exchangeFailed";
inline constexpr const char* CodeTokenInvalid = "sso.tokenInvalid";
inline constexpr const char* CodeEmailMissing = "sso.emailMissing";
inline constexpr const char* CodeEmailUnverified = "sso.emailUnverified";
inline constexpr const char* CodeDomainNotAllowed = "sso.domainNotAllowed";
inline constexpr const char* CodeLogoutTokenInvalid = "sso.logoutTokenInvalid";

// The code of the module's error in err's chain ("" when there is none).
std::string ErrorCode(const Err& err);
// The params of that error (empty when there is none).
boost::json::object ErrorParams(const Err& err);

// The issuer of Google accounts, for which the "hd" rules apply.
inline constexpr std::string_view GoogleIssuer = "https://accounts.google.com";

// A redirect that the module's own rule let through, handed to the caller's rule.
struct Redirect {
  std::string URL;   // the target
  int Requests = 0;  // requests made so far on this way, the first one included
};
// Refuses a redirect with an error; an empty Err follows it.
using RedirectRule = std::function<Err(const Redirect&)>;

struct Options {
  // The secret from which the flow-cookie key is derived: at least 32 bytes.
  std::string Key;
  // The flow cookie's name; "sso_flow" when empty. With Secure the prefix "__Host-" is put in
  // front unless it is there.
  std::string CookieName;
  // The flow cookie carries the Secure attribute.
  bool Secure = false;
  // The HTTP client; without one, a client with a 10 s overall time-out.
  std::shared_ptr<const http::Client> HTTPClient;
  // The caller's redirect rule, asked after the module's own (none: redirects are followed).
  RedirectRule CheckRedirect;
  // The most bytes read from any response body; 1 MiB when below 1.
  int64_t MaxResponseBytes = 0;
  // The life of a sign-in in progress; 10 minutes when 0.
  Duration FlowTTL{0};
  // How long a discovery result is reused; 1 hour when 0.
  Duration DiscoveryTTL{0};
  // The clock; the system clock when empty.
  Clock Now;
};

// The part of the provider's discovery document that the module keeps.
struct Discovery {
  std::string Issuer;  // always the issuer that was asked for
  std::string EndSessionEndpoint;
  bool BackchannelLogout = false;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> GrantTypes;

  static auto JSONFields() {
    return json::List{json::F("issuer", &Discovery::Issuer),
                      json::OmitEmpty("end_session_endpoint", &Discovery::EndSessionEndpoint),
                      json::OmitEmpty("backchannel_logout_supported", &Discovery::BackchannelLogout),
                      json::OmitEmpty("scopes_supported", &Discovery::ScopesSupported),
                      json::OmitEmpty("grant_types_supported", &Discovery::GrantTypes)};
  }
};

// The signed-in person.
struct Identity {
  std::string Provider;
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Name;
  std::string Username;
  std::vector<std::string> Groups;
  std::vector<std::string> Roles;
  std::string HostedDomain;
  std::string SessionID;
  // Never serialised:
  std::string IDToken;         // the raw ID token
  std::string RefreshToken;    // empty when none was given
  Time Expiry{};               // the ID token's expiry
  boost::json::object Claims;  // the ID token's claims merged with userinfo's

  // The part of Email behind its last "@", lower-cased; "" without "@".
  std::string Domain() const;

  static auto JSONFields() {
    return json::List{json::F("provider", &Identity::Provider),
                      json::F("sub", &Identity::Subject),
                      json::F("email", &Identity::Email),
                      json::F("email_verified", &Identity::EmailVerified),
                      json::OmitEmpty("name", &Identity::Name),
                      json::OmitEmpty("preferred_username", &Identity::Username),
                      json::OmitEmpty("groups", &Identity::Groups),
                      json::OmitEmpty("roles", &Identity::Roles),
                      json::OmitEmpty("hd", &Identity::HostedDomain),
                      json::OmitEmpty("sid", &Identity::SessionID)};
  }
};

// One provider as the caller configured it; passed by value to every operation.
struct Provider {
  std::string ID;      // the caller's name for it (flow cookie, logout events)
  std::string Name;    // display label
  std::string Issuer;  // exactly as the provider's discovery document writes it
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;          // asked for after the fixed ones
  std::vector<std::string> AllowedDomains;  // lower-case e-mail domains; empty allows any
  bool TrustEmail = false;                  // accept an e-mail address the provider did not verify
  bool EmailOptional = false;               // accept an identity without e-mail address
  bool NoOfflineAccess = false;             // never ask for "offline_access"
  bool AlwaysUserInfo = false;              // always ask the userinfo endpoint
  // Whether a token signed with a key the module does not know may make it fetch the key set
  // again (at most once a minute per issuer); off while the provider's sign-in is switched off.
  bool KeyRefetch = true;

  // The e-mail policy. An identity without usable e-mail that passes gets Email "" and
  // EmailVerified false.
  Err Check(Identity& id) const;
};

// A back-channel logout: Subject or SessionID (never both empty).
struct LogoutEvent {
  std::string Provider;
  std::string Issuer;
  std::string Subject;
  std::string SessionID;
  std::string TokenID;  // the token's "jti"
  Time Until{};         // the end of the token's time window: a replay is possible until then
};

// What Finish hands back: the identity and the data given to Begin.
struct Finished {
  Identity identity;
  std::string data;
};

struct discovered;  // a cache entry (internal)

class Client {
 public:
  // REQUIRES: opts.Key has at least 32 bytes (else throws std::invalid_argument).
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A copy of the provider's discovery, fetched past the cache.
  Result<Discovery> Discover(const Context& ctx, const Provider& p);
  // Drops the cache entries of issuer (as given and without trailing "/").
  void Forget(std::string_view issuer);
  // The provider's authorization address; sets the flow cookie on w.
  Result<std::string> Begin(const Context& ctx, http::ResponseWriter& w, std::string_view redirectURL,
                            std::string_view data, const Provider& p);
  // Ends the sign-in of the callback request r; deletes the flow cookie once the state matched.
  Result<Finished> Finish(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const Provider& p);
  // The provider's logout address, or "" when it has none.
  std::string LogoutURL(const Context& ctx, std::string_view idTokenHint, std::string_view postLogoutRedirect,
                        const Provider& p);
  // Verifies a back-channel logout token. A token needs a "jti"; each one is accepted once and
  // remembered until its time window has passed (a replay is refused).
  Result<LogoutEvent> VerifyLogoutToken(const Context& ctx, std::string_view token, const Provider& p);

  // The options after defaults (the cookie name with its prefix).
  const Options& options() const { return opts_; }

 private:
  Result<std::shared_ptr<discovered>> discover(const Context& ctx, const Provider& p, bool force);

  Options opts_;
  std::string aeadKey_;  // AES-256 key of the flow cookie
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<discovered>, std::less<>> cache_;  // guarded by mu_
  // Accepted logout tokens (issuer and jti) until the end of their time window; guarded by mu_.
  std::map<std::pair<std::string, std::string>, Time> seenLogouts_;
};

// Same as the constructor.
std::unique_ptr<Client> New(Options opts);

}  // namespace tp::sso
