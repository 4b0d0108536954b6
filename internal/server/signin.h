// Sign-in and account subsystem of package server (private header): its state class
// `signinState` (throttles, gate, password-check semaphore, pending second steps and passkey
// ceremonies, the TOTP box), the profile rules shared by every place that edits an account, the
// request bodies of setup and user creation, the sign-in status object and the helpers of the
// own-account routes.
//
// Thread-safety: `challengeStore`, `pkChallenges` and every member of `signinState` may be used
// from any thread (each guards itself; `setupMu` serialises the first setup); everything else is
// a plain value or a stateless function.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/gate.h"
#include "internal/server/security.h"
#include "internal/server/server.h"
#include "internal/store/accounts.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// ---- Profile rules ----

// The interface languages an account may choose ("" = none chosen).
inline constexpr std::string_view kLocales[] = {"", "en", "de", "fr", "it", "es"};

// Whether the (already trimmed) name has 2 to 64 characters, each a Unicode letter or digit,
// ".", "_", "@" or "-".
bool validUsername(std::string_view name);
// Whether the (already trimmed) text is an e-mail address as an account may hold it: shorter than
// 255 bytes, an "@" neither first nor last, no blank, "<" or ">", no control character or line
// separator (which would break the mail headers that carry it), no blank outside ASCII, nothing
// that shows as blank (the blank Braille pattern, the interlinear annotation characters) and no
// default-ignorable character (zero-width spaces, the byte order mark, bidirectional controls: an
// address must read as what it is), and no "," or ";" outside a quoted local part (a list of
// addresses, each of which would get the mail).
bool validEmail(std::string_view e);
// The refusal "user.emailInvalid" of an address validEmail refuses. When the address holds a
// character that cannot be seen (and is neither too long nor holds " ", "<" or ">"), the params
// say so, since the address looks valid: "reason" "invisible", "char" (the first such character
// as "U+FFF9"), "position" (its place, counted in characters from 1) and "marked" (the address
// with each such character shown as "▮").
Err emailRefusal(std::string_view e);

// The editable profile fields of an account; an absent field leaves the account's value as is.
struct profile {
  std::optional<std::string> Username;
  std::optional<std::string> Email;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Locale;
  std::optional<std::string> Role;

  static auto JSONFields() {
    return json::List{json::F("username", &profile::Username), json::F("email", &profile::Email),
                      json::F("display_name", &profile::DisplayName), json::F("locale", &profile::Locale),
                      json::F("role", &profile::Role)};
  }

  // Checks the present fields in a fixed order (user name, e-mail, display name, language, role)
  // and writes each accepted value onto u at once; the first failure is returned as a coded
  // error (callers answer 400 and discard u).
  Err apply(store::User& u) const;
};

// The body of the first setup and of an administrator's user creation.
struct setupRequest {
  std::optional<std::string> Username;
  std::optional<std::string> Email;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Locale;
  std::optional<std::string> Role;
  std::string Password;
  std::optional<bool> Require2FA;
  std::string SetupToken;

  static auto JSONFields() {
    return json::List{json::F("username", &setupRequest::Username),
                      json::F("email", &setupRequest::Email),
                      json::F("display_name", &setupRequest::DisplayName),
                      json::F("locale", &setupRequest::Locale),
                      json::F("role", &setupRequest::Role),
                      json::F("password", &setupRequest::Password),
                      json::F("require_2fa", &setupRequest::Require2FA),
                      json::F("setup_token", &setupRequest::SetupToken)};
  }
  // The profile part of the body.
  profile prof() const { return profile{Username, Email, DisplayName, Locale, Role}; }
};

// The password rule's byte limit.
inline constexpr size_t kMaxPasswordBytes = 256;

// ---- Pending second steps ----

// A single-sign-on login that waits for its TOTP code.
struct ssoPending {
  store::SSOLogin login;
  Duration ttl{};  // the lifetime of the session to open
};

// One pending second step.
struct challenge {
  int64_t userID = 0;
  Time expires{};
  int attempts = 0;
  std::optional<ssoPending> sso;
};

// The pending second sign-in steps, keyed by the hash of their token; live 300 s, five tries.
class challengeStore {
 public:
  explicit challengeStore(Clock now) : now_(std::move(now)) {}

  // Removes expired entries, stores a new challenge and returns its clear token (the only copy).
  std::string createWith(int64_t userID, std::optional<ssoPending> sso);
  // The live challenge of token, or none.
  std::optional<challenge> get(std::string_view token);
  // Counts one try: false when no live challenge exists; the fifth try removes it.
  bool attempt(std::string_view token);
  void drop(std::string_view token);

  // Pending entries (tests).
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, challenge> m_;  // guarded by mu_
  const Clock now_;
};

inline constexpr int kChallengeTries = 5;
inline constexpr Duration kChallengeLife = std::chrono::seconds(300);

// One pending passkey ceremony: made by an options call, used up by the registration or sign-in
// call that names it.
struct pkChallenge {
  std::string ip;      // client address of the options call
  std::string value;   // the WebAuthn challenge the authenticator signs
  int64_t userID = 0;  // the registering user; 0 for a sign-in
  std::string kind;    // "register" or "login"
  Time exp;            // creation + 300 s
};

// The pending passkey ceremonies of the process, in memory only: at most 20 live ones per client
// address and 5000 in all. Thread-safe: every method holds mu_ for its map work only.
class pkChallenges {
 public:
  // Sweeps expired entries, drops the address's oldest when it already holds 20, and stores a
  // new challenge; (id, value), or nullopt when 5000 are live.
  std::optional<std::pair<std::string, std::string>> create(Time now, const std::string& ip, std::string_view kind,
                                                            int64_t userID);
  // Removes the challenge id in every case; returns it only when it is live and of this kind.
  std::optional<pkChallenge> take(Time now, const std::string& id, std::string_view kind);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, pkChallenge> m_;  // guarded by mu_
};

// ---- The state of the subsystem ----

class signinState {
 public:
  signinState(const Clock& now, ServerOptions& opts);

  loginLimiter limiter;                       // failed sign-ins per client address
  loginLimiter tokenLimit;                    // bad bearer tokens per client address
  loginLimiter acctLimiter;                   // failed re-checks of one's own password or code, per account
  acctGate gate;                              // progressive per-account sign-in delay
  hashSem hashes;                             // at most four password checks at a time
  const std::function<void(Duration)> sleep;  // the account gate's waits
  const std::string setupToken;
  challengeStore challenges;  // pending second sign-in steps
  pkChallenges passkeys;      // pending passkey ceremonies
  std::mutex setupMu;         // serialises the first setup from the user count to the reply
  secretbox::Box totpBox;     // seals TOTP secrets; set once in New

  // The user's TOTP secret in clear.
  Result<std::string> totpSecret(const store::User& u) const;
  // The re-check of one's own password, limited per account.
  Err checkOwnPassword(http::Request& r, const store::User& u, std::string_view password);
};

// ---- Sign-in status ----

// The sign-in status answer: a JSON object with sorted keys whose values are ready JSON texts
// (records such as the user object keep their field order; an empty text is null).
using statusObject = std::map<std::string, json::Raw>;

// A value as a ready JSON text for statusObject (null when it cannot be encoded).
template <class T>
json::Raw rawJSON(const T& v) {
  auto e = json::Marshal(v);
  return json::Raw{e.ok() ? std::move(*e) : std::string("null")};
}

// The single-sign-on facts the sign-in pages need: the provider's name and issuer.
struct ssoBrief {
  std::string Name;
  std::string Issuer;
};

// The sign-in status of a signed-in user, and of a request's caller (with the view, if any).
statusObject statusFor(const Server& s, const SecuritySettings& sec, const std::optional<store::User>& u,
                       const std::optional<store::Session>& sess);
statusObject statusForPrincipal(const Server& s, const SecuritySettings& sec, const principal& p);
// The status answer after a sign-in of u (as updated by the session's opening), in a session
// opened as passkey says.
statusObject signedInStatus(const Server& s, Request& r, const store::User& u, bool passkey);
// The "impersonating" object of the sign-in status, or none when the caller is not viewing.
std::optional<statusObject> impersonationInfo(const principal& p);

// ---- Sessions ----

// Opens a session for the set hours (Server::openSessionFull) and sets its cookie.
Err startSession(Server& s, http::ResponseWriter& w, http::Request& r, store::User& u, bool passkey);
// Ends the view of another user on the administrator's session (audited with the reason).
void endImpersonation(Server& s, http::Request* r, const store::User& admin, store::Session& session,
                      std::string_view reason);

// ---- Own account ----

// A group of an account.
struct groupRef {
  int64_t ID = 0;
  std::string Name;
  static auto JSONFields() { return json::List{json::F("id", &groupRef::ID), json::F("name", &groupRef::Name)}; }
};

// The audit diff of a profile change: one key per changed field among username, email,
// display_name, locale and role, each {"from": old, "to": new}; empty when nothing changed.
boost::json::object changes(const store::User& before, const store::User& after);

// Ten new recovery codes in display form and, in the same order, their hashes.
std::pair<std::vector<std::string>, std::vector<std::string>> newRecoveryCodes();

// Logs one "WARNING: " line when no account exists and no setup token is configured: the first
// visitor would become administrator. Called once at start-up.
void warnOpenSetup(store::Store& st, std::string_view setupToken);

}  // namespace tp::server
