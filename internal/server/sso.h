// Single sign-on subsystem of package server (private header): the settings document "sso" with
// its group mappings and its request body, the state class `ssoState` (the settings snapshot,
// the sealing boxes of the client secret and of stored ID tokens, the outbound HTTP client, the
// one OpenID Connect client of the process and the exact forms of issuers), and the pure rules of
// sign-in (issuer addresses, user-name proposals, group mapping, claims).
//
// Thread-safety: every member of `ssoState` may be used from any thread. The settings are read
// through one atomic pointer and replaced whole; writers of the "sso" document serialise on
// `cfgMu`. The client is made once under `mu_`; the issuer map sits behind `issuersMu_`. The
// records are plain values and the free functions are stateless.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/ratelimit.h"
#include "internal/store/accounts.h"
#include "loginbridge/sso.h"

namespace tp::http {
class Client;
}
namespace tp::store {
class Store;
}  // namespace tp::store

namespace tp::server {

class Server;
struct ssoBrief;  // signin.h

// The provider id of the one provider this installation configures (flow cookie, logout events).
inline constexpr std::string_view kSSOProviderID = "publish";
// The cookie that carries the challenge of a single sign-on waiting for its TOTP code.
inline constexpr std::string_view kSSOTOTPCookie = "tp_sso_totp";

// One group assignment: a claim value (exact, case matters) and the group it grants.
struct ssoMapping {
  std::string Value;
  int64_t GroupID = 0;

  static auto JSONFields() {
    return json::List{json::F("value", &ssoMapping::Value), json::F("group_id", &ssoMapping::GroupID)};
  }
};

// The settings document "sso".
struct ssoSettings {
  bool Enabled = false;
  std::string Name;
  std::string Issuer;  // normalised: trimmed, no trailing "/"
  std::string ClientID;
  std::string SecretEnc;  // the client secret, sealed; empty: none
  std::string Scopes = "openid profile email";
  std::string UsernameClaim = "preferred_username";
  std::string EmailClaim = "email";
  std::string NameClaim = "name";
  std::string GroupsClaim = "groups";
  std::vector<ssoMapping> Mappings;
  std::vector<std::string> EnforceDomains;  // lower case, unique
  bool LinkByEmail = false;
  int64_t SessionMinutes = 60;
  bool LogoutAtProvider = false;
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;

  // Sign-in is offered: switched on with issuer and client id.
  bool active() const { return Enabled && !Issuer.empty() && !ClientID.empty(); }

  static auto JSONFields() {
    return json::List{json::F("enabled", &ssoSettings::Enabled),
                      json::F("name", &ssoSettings::Name),
                      json::F("issuer", &ssoSettings::Issuer),
                      json::F("client_id", &ssoSettings::ClientID),
                      json::OmitEmpty("secret_enc", &ssoSettings::SecretEnc),
                      json::F("scopes", &ssoSettings::Scopes),
                      json::F("username_claim", &ssoSettings::UsernameClaim),
                      json::F("email_claim", &ssoSettings::EmailClaim),
                      json::F("name_claim", &ssoSettings::NameClaim),
                      json::F("groups_claim", &ssoSettings::GroupsClaim),
                      json::F("mappings", &ssoSettings::Mappings),
                      json::F("enforce_domains", &ssoSettings::EnforceDomains),
                      json::F("link_by_email", &ssoSettings::LinkByEmail),
                      json::F("session_minutes", &ssoSettings::SessionMinutes),
                      json::F("logout_at_provider", &ssoSettings::LogoutAtProvider),
                      json::F("updated_at", &ssoSettings::UpdatedAt),
                      json::F("updated_by", &ssoSettings::UpdatedBy)};
  }
};

// The body of PUT "/api/v1/settings/sso"; missing keys count as their zero value.
struct ssoInput {
  bool Enabled = false;
  std::string Name;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  bool ClearSecret = false;
  std::string Scopes;
  std::string UsernameClaim;
  std::string EmailClaim;
  std::string NameClaim;
  std::string GroupsClaim;
  std::vector<ssoMapping> Mappings;
  std::vector<std::string> EnforceDomains;
  bool LinkByEmail = false;
  int64_t SessionMinutes = 0;
  bool LogoutAtProvider = false;

  static auto JSONFields() {
    return json::List{json::F("enabled", &ssoInput::Enabled),
                      json::F("name", &ssoInput::Name),
                      json::F("issuer", &ssoInput::Issuer),
                      json::F("client_id", &ssoInput::ClientID),
                      json::F("client_secret", &ssoInput::ClientSecret),
                      json::F("clear_secret", &ssoInput::ClearSecret),
                      json::F("scopes", &ssoInput::Scopes),
                      json::F("username_claim", &ssoInput::UsernameClaim),
                      json::F("email_claim", &ssoInput::EmailClaim),
                      json::F("name_claim", &ssoInput::NameClaim),
                      json::F("groups_claim", &ssoInput::GroupsClaim),
                      json::F("mappings", &ssoInput::Mappings),
                      json::F("enforce_domains", &ssoInput::EnforceDomains),
                      json::F("link_by_email", &ssoInput::LinkByEmail),
                      json::F("session_minutes", &ssoInput::SessionMinutes),
                      json::F("logout_at_provider", &ssoInput::LogoutAtProvider)};
  }
};

// What resolveSSO makes of a body: the new settings (secret not yet sealed) and the client secret
// to keep in clear ("" removes it).
struct ssoResolved {
  ssoSettings settings;
  std::string secret;
};

// ---- Pure rules ----

// Trims white space, then every trailing "/".
std::string normalizeIssuer(std::string_view issuer);
// An address single sign-on may contact or accept as issuer: https, or http to localhost or a
// loopback address. Errors "invalid address %q" and "address must be https".
Err ssoCheckURL(std::string_view address);
// The part behind the last "@", trimmed and lower-cased; "" without "@".
std::string emailDomain(std::string_view address);
// The texts of a claim: a list's texts (trimmed, not empty), booleans and integral numbers as
// text; a text alone as a one-element list; anything else nothing.
std::vector<std::string> claimStrings(const boost::json::object& claims, std::string_view name);
// The trimmed text of a claim, "" when it is no text.
std::string claimText(const boost::json::object& claims, std::string_view name);
// The user-name proposal of a new account (never empty; "sso-user" when no candidate fits).
std::string ssoUsername(const ssoSettings& s, const boost::json::object& claims);
// The groups that the mappings grant for the group values, in order of first appearance; groups
// for which exists says false are skipped (and logged).
std::vector<int64_t> ssoGroups(const ssoSettings& s, const std::vector<std::string>& values,
                               const std::function<bool(int64_t)>& exists);
// The "sso_error" code of a failure of the OpenID Connect module.
std::string ssoErrorCode(const Err& err);
// The SCIM account of a single-sign-on identity not yet linked: by external id (the subject;
// also an account SCIM deleted), else, when allowEmail, by e-mail address when exactly one SCIM account without
// identity has it. Administrators are never found; disabled accounts are.
Result<std::optional<store::User>> scimAccountFor(store::Store& st, std::string_view externalID, std::string_view email,
                                                  bool allowEmail);

// ---- The state of the subsystem ----

class ssoState {
 public:
  // keyBox derives the flow-cookie key; the client secret and ID tokens get boxes of their own.
  ssoState(store::Store& st, const secretbox::Box& keyBox, Clock now, bool secure);
  ~ssoState();

  // The settings in force (never null after start-up).
  std::shared_ptr<const ssoSettings> settings() const { return settings_.load(); }
  // The hooks of sign-in (sso_login.cc, sso_logout.cc): the provider while sign-on is active;
  // whether the account must sign on there (never an administrator); whether an account's e-mail
  // address is managed there (old or new address in an enforced domain, or linking by e-mail);
  // the provider's sign-out address for the session ("" when none).
  std::optional<ssoBrief> active() const;
  bool enforced(const store::User& u) const;
  bool emailManaged(std::string_view oldEmail, std::string_view newEmail) const;
  std::string logoutURL(Server& srv, http::Request& r, std::string_view tokenHash);
  void setSettings(std::shared_ptr<const ssoSettings> s) { settings_.store(std::move(s)); }
  // Reads the "sso" document into memory, dropping mappings of deleted groups (start-up).
  void load();

  // The one OpenID Connect client, made on first use; the key error while no key is available.
  Result<sso::Client*> client();
  // The module's provider for the settings and a client secret in clear.
  sso::Provider provider(const Context& ctx, const ssoSettings& s, std::string secret);
  // The issuer as the provider's discovery document writes it (a trailing "/" the settings
  // dropped); the given issuer when the document cannot be had.
  std::string exactIssuer(const Context& ctx, const std::string& issuer);
  // The raw discovery document of the issuer (at most 2 redirects, each through ssoCheckURL).
  Result<boost::json::object> discoveryDoc(const Context& ctx, std::string_view issuer);
  // A forced discovery with the settings' name, issuer and client id ("test" when empty).
  Result<sso::Discovery> discover(const Context& ctx, const ssoSettings& s);
  // Drops the exact forms and the module's cache entries of the issuers.
  void forget(const std::vector<std::string>& issuers);
  // New settings from a body, checked; the first refusal as a coded error.
  Result<ssoResolved> resolve(const ssoInput& in);
  // Removes the mappings of a deleted group from the stored and the current settings.
  void dropGroup(int64_t groupID);
  // The client secret of the settings in clear ("" when none is stored).
  Result<std::string> secret(const ssoSettings& s) const { return box.Decrypt(s.SecretEnc); }

  const secretbox::Box box;     // seals the client secret
  const secretbox::Box idtBox;  // seals stored ID tokens
  std::mutex cfgMu;             // serialises every write of the "sso" document
  rateLimiter bcRate;           // back-channel logout: 120 requests per 60 s per client address
  logWindow bcRejects;          // back-channel logout refusals: at most two log lines per 60 s

 private:
  store::Store& st_;
  const secretbox::Box keyBox_;
  const Clock now_;
  const bool secure_;
  std::shared_ptr<const http::Client> http_;
  std::atomic<std::shared_ptr<const ssoSettings>> settings_;
  std::mutex mu_;
  std::unique_ptr<sso::Client> cl_;  // guarded by mu_
  std::mutex issuersMu_;
  std::map<std::string, std::string, std::less<>> issuers_;  // guarded by issuersMu_
};

}  // namespace tp::server
