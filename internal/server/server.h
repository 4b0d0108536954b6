// Package server: the one HTTP handler of the process and the holder of all shared state.
//
// `Server` is made once by `New` before the listener starts and never replaced. Its plain fields
// are only read after `New` returns; everything that changes sits behind its own mutex or atomic
// pointer, as each field says. Every API handler is a method of `Server`; routes are registered
// once, inside `New`.
//
// Thread-safety: `ServeHTTP` and every handler may run concurrently on many worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/filetree.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/gate.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"  // sign-in and account types

#include "internal/store/accounts.h"

namespace tp::store {
class Store;
}

namespace tp::server {

struct tokenOut;  // admin.h
struct userRow;   // admin.h

using http::Request;
using http::ResponseWriter;

// The start-up values that the entry point hands to `New` with the store.
struct ServerOptions {
  std::optional<FileTree> AdminFS;  // the front-end files, rooted at their "dist" folder
  bool Secure = false;              // cookies marked Secure, HSTS sent
  std::string Version;
  std::string BuildDate;
  Clock Now;  // empty: the system clock
  std::string DataDir;
  std::string EncryptionKey;  // raw TP_ENCRYPTION_KEY text, may be empty
  std::string SetupToken;
  std::string TrustedProxies;  // the raw list text
};

// Route access levels of the request wrapper.
enum access : int { accessPublic = 0, accessUser = 1, accessAdmin = 2 };

// Route options of the request wrapper, as bit flags; a flag counts when any option given has it.
using routeOption = int;
inline constexpr routeOption allowWithout2FA = 2;          // the two-factor setup rule does not apply
inline constexpr routeOption allowWhileImpersonating = 4;  // writes allowed while viewing as another user
inline constexpr routeOption sessionOnly = 8;              // refused for API tokens

// The authenticated caller of one request.
struct principal {
  std::optional<store::User> User;      // the effective user (the viewed one while viewing)
  std::optional<store::User> Actor;     // the signed-in user (for an API token, its owner)
  std::optional<store::Session> Session;  // the session row; made up for an API token
  bool ViaToken = false;

  // An administrator views as another user.
  bool impersonating() const { return Actor && User && Actor->ID != User->ID; }
};

// The caller stored by the request wrapper, or nullptr (always for routes without the wrapper).
principal* principalFrom(Request& r);
// The method is exactly "GET" or "HEAD".
bool isRead(const Request& r);

// An in-process event.
struct Event {
  std::string Type;  // "package.approved", ...
  int64_t At = 0;    // Unix seconds
  boost::json::object Data;

  static auto JSONFields() {
    return std::tuple{json::F("type", &Event::Type), json::F("at", &Event::At), json::F("data", &Event::Data)};
  }
};
using EventSink = std::function<void(const Event&)>;

// A background loop: runs until its context ends.
struct Loop {
  std::string name;
  std::function<void(const Context&)> run;
};

class Server {
 public:
  // The one store; owned by the entry point, which closes it after the server stops.
  store::Store& Store;
  const std::optional<FileTree> AdminFS;
  const bool Secure;
  const std::string Version;
  const std::string BuildDate;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The entry of every request.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // ServeHTTP as a handler for the HTTP server.
  http::Handler Handler();

  // The background loops, in the order in which the entry point starts them.
  std::vector<Loop> Loops();

  // The current time by the server's clock.
  Time now() const { return now_(); }
  // In-process events: sinks are called synchronously, in registration order.
  void OnEvent(EventSink sink);
  void emit(const Event& e);

  // Audit writers; a failed write is only logged.
  void audit(Request& r, std::string action, std::string objectType, std::string objectID,
             std::string label, boost::json::object details = {});
  void auditAs(Request* r, const store::User* actor, std::string action, std::string objectType,
               std::string objectID, std::string label, boost::json::object details = {});
  void auditSystem(std::string action, boost::json::object details = {});

  // The current security settings.
  std::shared_ptr<const SecuritySettings> securitySettings() const { return security_.load(); }

 private:
  friend std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);
  friend class serverTestPeer;
  Server(store::Store& st, ServerOptions& opts);

  void routes();

  using method = void (Server::*)(ResponseWriter&, Request&);
  // Registers pattern behind the request wrapper.
  void handle(std::string_view pattern, access level, method h, std::initializer_list<routeOption> opts = {});
  void wrap(ResponseWriter& w, Request& r, access level, int flags, method h);
  std::shared_ptr<principal> authenticate(Request& r);
  std::shared_ptr<principal> authenticateToken(Request& r);
  void resolveImpersonation(Request& r, principal& p);
  void endImpersonation(Request* r, const store::User& admin, store::Session& session, std::string_view reason);
  // Closes the live event streams of a session (no live streams exist yet).
  void closeSessionStreams(std::string_view tokenHash);

  // Handlers.
  void listAudit(ResponseWriter& w, Request& r);

  // ---- Administration ----
  // (Types in admin.h; code in tokens.cc, impersonate.cc and api_users.cc.)
  // Every route registered through handle, in registration order (for the route-table test).
  struct routeEntry {
    std::string pattern;
    access level;
    int flags;
  };
  std::vector<routeEntry> routeList_;  // written only while New registers the routes

  // API tokens and the system endpoint.
  tokenOut tokenView(const store::APIToken& t) const;
  // Revokes every live API token of the user; a store failure is ignored.
  void revokeUserTokens(int64_t userID);
  void listAPITokens(ResponseWriter& w, Request& r);
  void createAPIToken(ResponseWriter& w, Request& r);
  void deleteAPIToken(ResponseWriter& w, Request& r);
  void getSystem(ResponseWriter& w, Request& r);

  // Viewing as another user.
  void postImpersonate(ResponseWriter& w, Request& r);
  void deleteImpersonate(ResponseWriter& w, Request& r);
  // The "impersonating" object of the sign-in status, or none when the caller is not viewing.
  std::optional<statusObject> impersonationInfo(const principal& p) const;
  // Closes every live event stream of the user (no live streams exist yet).
  void closeUserStreams(int64_t userID);

  // Users.
  // Sets or clears the disabled state with its author ("admin" or "scim"); disabling also
  // revokes the user's API tokens and ends the user's sessions and live streams.
  Err disableAccount(int64_t userID, bool disabled, std::string_view author);
  userRow userRowOf(const store::User& u);
  // Ends the user's sessions except keepHash ("" ends all) and their live streams.
  void endUserSessions(int64_t userID, std::string_view keepHash);
  // After a password or two-factor reset: removes passkeys, revokes API tokens and ends the
  // sessions (the caller's own one stays); returns the number of passkeys removed.
  int64_t stripCredentials(const principal& p, int64_t userID);
  void setDisabled(ResponseWriter& w, Request& r, bool disabled);
  void listUsers(ResponseWriter& w, Request& r);
  void createUser(ResponseWriter& w, Request& r);
  void getUser(ResponseWriter& w, Request& r);
  void updateUser(ResponseWriter& w, Request& r);
  void deleteUser(ResponseWriter& w, Request& r);
  void disableUser(ResponseWriter& w, Request& r);
  void enableUser(ResponseWriter& w, Request& r);
  void resetPassword(ResponseWriter& w, Request& r);
  void resetTOTP(ResponseWriter& w, Request& r);

  // Groups and the security settings write.
  // Discards the cached permission snapshot (none is kept yet).
  void discardPermissions();
  // Removes the group from the single-sign-on group mappings (filled by single sign-on).
  void ssoDropGroup(int64_t groupID);
  // Answers 200 with the group and all of its memberships.
  void writeGroup(ResponseWriter& w, int64_t groupID);
  void listGroups(ResponseWriter& w, Request& r);
  void createGroup(ResponseWriter& w, Request& r);
  void getGroup(ResponseWriter& w, Request& r);
  void updateGroup(ResponseWriter& w, Request& r);
  void deleteGroup(ResponseWriter& w, Request& r);
  void addMember(ResponseWriter& w, Request& r);
  void removeMember(ResponseWriter& w, Request& r);
  void getSecurity(ResponseWriter& w, Request& r);
  void putSecurity(ResponseWriter& w, Request& r);
  // ---- end Administration ----

  // ---- Passkeys ----
  friend class passkeyTestPeer;
  // One pending passkey ceremony: made by an options call, used up by the registration or
  // sign-in call that names it.
  struct pkChallenge {
    std::string ip;      // client address of the options call
    std::string value;   // the WebAuthn challenge the authenticator signs
    int64_t userID = 0;  // the registering user; 0 for a sign-in
    std::string kind;    // "register" or "login"
    Time exp;            // creation + 300 s
  };
  // The pending ceremonies of the process, in memory only: at most 20 live ones per client
  // address and 5000 in all. Thread-safe: every method holds mu_ for its map work only.
  class pkChallenges {
   public:
    // Sweeps expired entries, drops the address's oldest when it already holds 20, and stores a
    // new challenge; (id, value), or nullopt when 5000 are live.
    std::optional<std::pair<std::string, std::string>> create(Time now, const std::string& ip,
                                                               std::string_view kind, int64_t userID);
    // Removes the challenge id in every case; returns it only when it is live and of this kind.
    std::optional<pkChallenge> take(Time now, const std::string& id, std::string_view kind);
    size_t size() const;

   private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, pkChallenge> m_;  // guarded by mu_
  };
  void postPasskeyLoginOptions(ResponseWriter& w, Request& r);
  void postPasskeyLogin(ResponseWriter& w, Request& r);
  void getPasskeys(ResponseWriter& w, Request& r);
  void postPasskeyOptions(ResponseWriter& w, Request& r);
  void postPasskey(ResponseWriter& w, Request& r);
  void putPasskey(ResponseWriter& w, Request& r);
  void deletePasskey(ResponseWriter& w, Request& r);
  // The common end of a failed passkey sign-in; user may be null, err empty.
  void passkeyLoginFailed(ResponseWriter& w, Request& r, const store::User* user, std::string_view reason,
                          const Err& err);
  pkChallenges pkChal_;
  // ---- end Passkeys ----

  // Health and the embedded front end.
  void healthz(ResponseWriter& w, Request& r);
  http::Handler adminHandler();

  Clock now_;
  http::Mux mux_;
  std::string build_;   // front-end build hash
  std::string commit_;  // source revision of the build
  std::string csp_;     // the content-security policy
  Time started_;

  // Sign-in throttles; each guards itself.
  loginLimiter limiter_;      // failed sign-ins per client address
  loginLimiter tokenLimit_;   // bad bearer tokens per client address
  loginLimiter acctLimiter_;  // failed re-checks of one's own password or code, per account
  acctGate gate_;             // progressive per-account sign-in delay
  hashSem hashSem_;           // at most four password checks at a time
  std::function<void(Duration)> sleep_;  // the account gate's waits
  std::string setupToken_;

  SecurityPtr security_;  // replaced whole on save

  std::mutex eventMu_;
  std::vector<EventSink> eventSinks_;  // guarded by eventMu_
  secretbox::Box box_;    // seals TOTP secrets; its key source is shared by every other box

  // ---- Sign-in and account ----
  // (Types in signin.h; code in api_auth.cc, api_account.cc, stepup.cc and profile.cc.)
  // The password rule: at least min_password_length characters, at most 256 bytes; the coded
  // error is answered with 400 by the caller.
  Err checkPassword(std::string_view password) const;
  // True for an enabled account; for a disabled one audits "auth.loginBlocked", answers 403
  // "auth.accountDisabled" and returns false.
  bool accountEnabled(ResponseWriter& w, Request& r, const store::User& u);
  // Re-checks u's own password on the per-account limiter; on false the refusal is written.
  bool checkOwnPassword(ResponseWriter& w, Request& r, const store::User& u, std::string_view password);
  // Re-checks the acting user's password and, with TOTP on, a fresh code; true at once for
  // accounts that are not local. On false the refusal is written.
  bool stepUp(ResponseWriter& w, Request& r, std::string_view password, std::string_view code);
  // The user's current TOTP secret opened with the TOTP box.
  Result<std::string> totpSecret(const store::User& u) const;

  // Opens a session and sets its cookie; false after an error reply was written.
  bool openSessionFull(ResponseWriter& w, Request& r, const store::User& u, Duration lifetime, bool passkey,
                       const std::optional<store::SSOLogin>& sso);
  // Opens a session for the configured hours and answers 200 with the status object.
  void startSessionWith(ResponseWriter& w, Request& r, const store::User& u, bool passkey);
  // Ends the session named by the request's tp_session cookie (failures ignored).
  void endBrowserSession(ResponseWriter& w, Request& r);
  // The status object of a signed-in user, and of a request's caller (with the view, if any).
  statusObject statusFor(const std::optional<store::User>& u, const std::optional<store::Session>& s) const;
  statusObject statusForPrincipal(const principal& p) const;
  // The groups in which the user holds a live membership, by id; an empty list when none.
  Result<std::vector<groupRef>> userGroups(int64_t userID);

  // Hooks that single sign-on and remote mode fill; until then they answer "not configured".
  std::optional<ssoBrief> ssoActive() const;
  bool ssoEnforced(const store::User& u) const;
  bool emailManaged(std::string_view oldEmail, std::string_view newEmail) const;
  std::string ssoLogoutURL(Request& r, std::string_view tokenHash);
  std::optional<boost::json::object> remoteInfo(Request& r, const principal& p);
  void setRemoteCookie(ResponseWriter& w, Request& r, int64_t id);

  // Handlers.
  void authStatus(ResponseWriter& w, Request& r);
  void authSetup(ResponseWriter& w, Request& r);
  void authLogin(ResponseWriter& w, Request& r);
  void authLoginTOTP(ResponseWriter& w, Request& r);
  void authLogout(ResponseWriter& w, Request& r);
  void getAccount(ResponseWriter& w, Request& r);
  void putAccount(ResponseWriter& w, Request& r);
  void postPassword(ResponseWriter& w, Request& r);
  void postTOTPSetup(ResponseWriter& w, Request& r);
  void postTOTPEnable(ResponseWriter& w, Request& r);
  void postTOTPDisable(ResponseWriter& w, Request& r);
  void postRecoveryCodes(ResponseWriter& w, Request& r);

  challengeStore challenges_{now_};  // pending second sign-in steps
  std::mutex setupMu_;               // serialises the first setup from the user count to the reply
  // ---- end Sign-in and account ----
};

// Builds the server in its fixed order; cannot fail.
std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);

// The front-end build hash: 12 hex digits of the SHA-256 of "index.html", "dev" without one.
std::string adminBuild(const std::optional<FileTree>& fs);
// The source revision recorded at build time (12 characters, "-dirty" for a modified tree).
std::string vcsCommit();

// Replies (see reply.cc).
// A JSON reply: content type "application/json; charset=utf-8", compact encoding and a newline.
// Generic objects come out with sorted keys, records in field order.
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v);
void writeError(ResponseWriter& w, int status, const Err& err);
void writeCodeParams(ResponseWriter& w, int status, std::string code, std::string msg,
                     boost::json::object params);
template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string msg, Pairs&&... pairs);
void storeErr(ResponseWriter& w, const Err& err);
// Reads a JSON body (at most 1 MiB) into target; on false the 400 answer has been written.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target);
// Like decode, but an empty body is accepted and leaves target unchanged.
template <class T>
bool decodeOpt(ResponseWriter& w, Request& r, T& target);
// A named path part as a signed 64-bit integer; on nullopt the 400 answer has been written.
std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name);

// The body limit of decode and decodeOpt.
inline constexpr size_t kMaxJSONBody = 1 << 20;

}  // namespace tp::server

#include "internal/server/reply_impl.h"  // IWYU pragma: export
