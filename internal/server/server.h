// Package server: the one HTTP handler of the process and the holder of all shared state.
//
// This header is the registry: the start-up options, the caller of a request, events, loops, the
// route flags and the `Server` class with one line per handler, fenced by subsystem in route-table
// order. Each subsystem keeps its state in one class of its own private header, held here by one
// forward-declared member. Reply helpers and refusals are in internal.h (package-private).
//
// `Server` is made once by `New` before the listener starts and never replaced. Its plain fields
// are only read after `New` returns; everything that changes sits behind its own mutex or atomic
// pointer, as each field or state class says. Routes are registered once, inside `New`.
//
// Thread-safety: `ServeHTTP` and every handler may run concurrently on many worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/filetree.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/store/accounts.h"

namespace tp {
class LoopRunner;
}
namespace tp::store {
class Store;
struct Workspace;
struct Package;
}
namespace tp::perm {
class Rules;
struct Subject;
}

namespace tp::server {

using http::Request;
using http::ResponseWriter;

struct SecuritySettings;  // security.h
class signinState;        // signin.h
class notifyState;        // mail.h
struct groupRef;          // signin.h
struct ssoBrief;          // signin.h
struct tokenOut;          // admin.h
struct userRow;           // admin.h
class cmsState;           // cms.h
struct syncResult;        // cms.h
class permState;          // perms.h
struct wsState;           // workspaces.h
struct wsCtx;             // workspaces.h
struct fileScope;         // workspaces.h

// The start-up values that the entry point hands to `New` with the store.
struct ServerOptions {
  std::optional<FileTree> AdminFS;  // the front-end files, rooted at their "dist" folder
  bool Secure = false;              // cookies marked Secure, HSTS sent
  std::string Version;
  std::string BuildDate;
  Clock Now;                             // empty: the system clock
  std::function<void(Duration)> Sleep;   // waits of the sign-in gate; empty: the thread sleeps
  std::string DataDir;
  std::string EncryptionKey;  // raw TP_ENCRYPTION_KEY text, may be empty
  std::string SetupToken;
  std::string TrustedProxies;  // the raw list text
  // The password check and its dummy twin; empty: argon2id (tests count checks).
  std::function<bool(std::string_view hash, std::string_view password)> CheckPassword;
  std::function<void(std::string_view password)> DummyCheck;
};

// Route access levels of the request wrapper.
enum access : int { accessPublic = 0, accessUser = 1, accessAdmin = 2 };

// Route options of the request wrapper, as bit flags; a flag counts when any option given has it.
using routeOption = int;
inline constexpr routeOption allowWithout2FA = 2;          // the two-factor setup rule does not apply
inline constexpr routeOption allowWhileImpersonating = 4;  // writes allowed while viewing as another user
inline constexpr routeOption sessionOnly = 8;              // refused for API tokens

// One route registered through the request wrapper (for the route-table test).
struct routeEntry {
  std::string pattern;
  access level;
  int flags;
};

// The authenticated caller of one request.
struct principal {
  std::optional<store::User> User;        // the effective user (the viewed one while viewing)
  std::optional<store::User> Actor;       // the signed-in user (for an API token, its owner)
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

// A background loop (see base/loops.h): step runs once at start, once per period and once more
// after wake-ups, which coalesce (also over the settle time); it must return soon after its
// context ends. Tests call the step, or the subsystem method it wraps, directly.
struct Loop {
  std::string name;
  Duration every{};  // between two steps; zero: only on wake-up
  std::function<void(const Context&)> step;
  Duration settle{};  // a wake-up's step begins this long after it; zero: at once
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

  // The background loops, in the order in which StartLoops starts them.
  std::vector<Loop> Loops();
  // Starts every loop on its own thread; StopLoops cancels and joins them all (the entry point
  // calls it after the listener has stopped and before the store closes; the destructor too).
  void StartLoops();
  void StopLoops();
  // Asks the named loop for one more step soon; several requests before it begins count once.
  void wake(std::string_view loop);

  // The current time by the server's clock.
  Time now() const { return now_(); }
  // In-process events: sinks are called synchronously, in registration order.
  void OnEvent(EventSink sink);
  void emit(const Event& e);

  // Audit writers; a failed write is only logged.
  void audit(Request& r, std::string action, std::string objectType, std::string objectID, std::string label,
             boost::json::object details = {});
  void auditAs(Request* r, const store::User* actor, std::string action, std::string objectType,
               std::string objectID, std::string label, boost::json::object details = {});
  void auditSystem(std::string action, boost::json::object details = {});

  // The current security settings.
  std::shared_ptr<const SecuritySettings> securitySettings() const { return security_.load(); }

 private:
  friend std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);
  friend class serverTestPeer;
  Server(store::Store& st, ServerOptions& opts);

  using method = void (Server::*)(ResponseWriter&, Request&);
  void routes();
  // Registers pattern behind the request wrapper.
  void handle(std::string_view pattern, access level, method h, std::initializer_list<routeOption> opts = {});
  void wrap(ResponseWriter& w, Request& r, access level, int flags, method h);
  std::shared_ptr<principal> authenticate(Request& r);
  std::shared_ptr<principal> authenticateToken(Request& r);

  // ---- Sign-in and account (api_auth.cc, passkeys.cc, impersonate.cc, api_account.cc,
  //      stepup.cc, profile.cc; state and types in signin.h) ----
  void authStatus(ResponseWriter& w, Request& r);
  void authSetup(ResponseWriter& w, Request& r);
  void authLogin(ResponseWriter& w, Request& r);
  void postPasskeyLoginOptions(ResponseWriter& w, Request& r);
  void postPasskeyLogin(ResponseWriter& w, Request& r);
  void getPasskeys(ResponseWriter& w, Request& r);
  void postPasskeyOptions(ResponseWriter& w, Request& r);
  void postPasskey(ResponseWriter& w, Request& r);
  void putPasskey(ResponseWriter& w, Request& r);
  void deletePasskey(ResponseWriter& w, Request& r);
  void authLoginTOTP(ResponseWriter& w, Request& r);
  void authLogout(ResponseWriter& w, Request& r);
  void postImpersonate(ResponseWriter& w, Request& r);
  void deleteImpersonate(ResponseWriter& w, Request& r);
  void getAccount(ResponseWriter& w, Request& r);
  void putAccount(ResponseWriter& w, Request& r);
  void postPassword(ResponseWriter& w, Request& r);
  void postTOTPSetup(ResponseWriter& w, Request& r);
  void postTOTPEnable(ResponseWriter& w, Request& r);
  void postTOTPDisable(ResponseWriter& w, Request& r);
  void postRecoveryCodes(ResponseWriter& w, Request& r);
  // Helpers shared with administration (a refusal comes back as the error).
  Err checkPassword(std::string_view password) const;  // min_password_length to 256 bytes
  Err accountEnabled(Request& r, const store::User& u);  // audits "auth.loginBlocked" when disabled
  Err checkOwnPassword(Request& r, const store::User& u, std::string_view password);
  Err stepUp(Request& r, std::string_view password, std::string_view code);  // password and TOTP code
  Result<std::string> totpSecret(const store::User& u) const;
  // Opens a session and sets its cookie; the session row, the login stamp and the language hint
  // are one transaction, and u gets the new stamp (no second read).
  Err openSessionFull(ResponseWriter& w, Request& r, store::User& u, Duration lifetime, bool passkey,
                      const std::optional<store::SSOLogin>& sso);
  Err startSession(ResponseWriter& w, Request& r, store::User& u, bool passkey);  // for the set hours
  void endBrowserSession(Request& r);  // the tp_session cookie's session (failures ignored)
  Result<std::vector<groupRef>> userGroups(int64_t userID);
  void resolveImpersonation(Request& r, principal& p);
  void endImpersonation(Request* r, const store::User& admin, store::Session& session, std::string_view reason);
  void closeSessionStreams(std::string_view tokenHash);  // the live streams of one session
  // Every live stream of the user, except those of the session keepHash when it is not "".
  void closeUserStreams(int64_t userID, std::string_view keepHash = "");
  // Hooks that single sign-on and remote mode fill; until then they answer "not configured".
  std::optional<ssoBrief> ssoActive() const;
  bool ssoEnforced(const store::User& u) const;
  bool emailManaged(std::string_view oldEmail, std::string_view newEmail) const;
  std::string ssoLogoutURL(Request& r, std::string_view tokenHash);
  std::optional<boost::json::object> remoteInfo(Request& r, const principal& p);
  void setRemoteCookie(ResponseWriter& w, Request& r, int64_t id);
  // The common end of a failed passkey sign-in (user may be null, err empty): the refusal.
  Err passkeyLoginFailed(Request& r, const store::User* user, std::string_view reason, const Err& err);
  std::unique_ptr<signinState> signin_;
  // ---- end Sign-in and account ----

  // ---- Administration (api_users.cc, tokens.cc, audit.cc; types in admin.h) ----
  void listUsers(ResponseWriter& w, Request& r);
  void createUser(ResponseWriter& w, Request& r);
  void getUser(ResponseWriter& w, Request& r);
  void updateUser(ResponseWriter& w, Request& r);
  void deleteUser(ResponseWriter& w, Request& r);
  void disableUser(ResponseWriter& w, Request& r);
  void enableUser(ResponseWriter& w, Request& r);
  void resetPassword(ResponseWriter& w, Request& r);
  void resetTOTP(ResponseWriter& w, Request& r);
  void listGroups(ResponseWriter& w, Request& r);
  void createGroup(ResponseWriter& w, Request& r);
  void getGroup(ResponseWriter& w, Request& r);
  void updateGroup(ResponseWriter& w, Request& r);
  void deleteGroup(ResponseWriter& w, Request& r);
  void addMember(ResponseWriter& w, Request& r);
  void removeMember(ResponseWriter& w, Request& r);
  void listAPITokens(ResponseWriter& w, Request& r);
  void createAPIToken(ResponseWriter& w, Request& r);
  void deleteAPIToken(ResponseWriter& w, Request& r);
  void getSystem(ResponseWriter& w, Request& r);
  void getSecurity(ResponseWriter& w, Request& r);
  void putSecurity(ResponseWriter& w, Request& r);
  void listAudit(ResponseWriter& w, Request& r);
  // Helpers shared with sign-in and single sign-on.
  Result<userRow> setDisabled(Request& r, int64_t id, bool disabled);  // disables or enables, audited
  // Sets or clears the disabled state with its author ("admin" or "scim"); disabling also
  // revokes the user's API tokens and ends the user's sessions and live streams.
  Err disableAccount(int64_t userID, bool disabled, std::string_view author);
  userRow userRowOf(const store::User& u);
  std::vector<userRow> userRowsOf(std::vector<store::User> users);  // groups read in one query
  void endUserSessions(int64_t userID, std::string_view keepHash);   // "" ends all
  // Removes passkeys, revokes API tokens and ends the sessions (the caller's own stays); the
  // number of passkeys removed.
  int64_t stripCredentials(const principal& p, int64_t userID);
  tokenOut tokenView(const store::APIToken& t) const;
  void revokeUserTokens(int64_t userID);  // a store failure is ignored
  void ssoDropGroup(int64_t groupID);     // single-sign-on group mappings (none yet)
  std::atomic<std::shared_ptr<const SecuritySettings>> security_;  // replaced whole on save
  // ---- end Administration ----

  // ---- Notifications and mail (mail.cc, notify.cc; state and types in mail.h) ----
  void getMail(ResponseWriter& w, Request& r);
  void putMail(ResponseWriter& w, Request& r);
  void deleteMailSMTP(ResponseWriter& w, Request& r);
  void postMailTest(ResponseWriter& w, Request& r);
  void postMailRetry(ResponseWriter& w, Request& r);
  void postMailClear(ResponseWriter& w, Request& r);
  // Start-up: the SMTP box, the SMTP settings in memory and the notification service.
  void initNotify();
  void loadSMTP();  // reads the "smtp" document into memory
  std::unique_ptr<notifyState> notify_;
  // ---- end Notifications and mail ----
  // ---- Permissions (perms.cc; state in perms.h) ----
  // The permission snapshot of every right check: the cached one, else built from the store (a
  // store error is returned and nothing cached).
  Result<std::shared_ptr<const perm::Rules>> rules();
  // Discards the snapshot; writers of groups, grants, field and folder rules and of the mirrored
  // areas and fields call it right after their commit.
  void invalidatePerms();
  // The subject of a user (none: the empty subject); his groups are read on every call.
  Result<perm::Subject> subjectFor(const store::User* u);
  std::unique_ptr<permState> perms_;
  // ---- end Permissions ----

  // ---- CMS connection (cms_api.cc, cms_webhook.cc, cms_sync.cc, cms_inbox.cc; state and types in
  //      cms.h) ----
  void getCMS(ResponseWriter& w, Request& r);
  void putCMS(ResponseWriter& w, Request& r);
  void deleteCMS(ResponseWriter& w, Request& r);
  void postCMSTest(ResponseWriter& w, Request& r);
  void postCMSSync(ResponseWriter& w, Request& r);
  void postCMSWebhookCheck(ResponseWriter& w, Request& r);
  void postCMSState(ResponseWriter& w, Request& r);
  void getInbox(ResponseWriter& w, Request& r);
  void getInboxCount(ResponseWriter& w, Request& r);
  void postInboxResolve(ResponseWriter& w, Request& r);
  void cmsWebhook(ResponseWriter& w, Request& r);  // outside the request wrapper
  // The connection view of every CMS route.
  boost::json::object cmsPayload(Request& r);
  // Registers or repairs the webhook in the CMS and tests it; the outcome is kept in the settings.
  void setupWebhook(Request& r);
  // The schema synchronisation that follows a connect (a failure is only logged).
  void syncAfterConnect(Request& r);
  // One schema synchronisation (never two at once); force fetches without the known version.
  Result<syncResult> syncCMS(const Context& ctx, bool force);
  // One step of the watcher loop (a sync at once, every 300 s and 500 ms after a webhook's wake-up):
  // a sync of at most 60 s while a CMS is connected.
  void CMSWatcher(const Context& ctx);
  // Keeps the health fields of the status after each sync that reached out to the CMS.
  void notifyCMSHealth(bool ok);
  void notifyAdminsCMS(std::string_view kind);  // "cms_unreachable" or "cms_recovered"
  std::unique_ptr<cmsState> cms_;
  // ---- end CMS connection ----

  // ---- Workspaces and rights (workspaces.cc, workspaces_api.cc, perms_api.cc; state and types
  //      in workspaces.h) ----
  void listWorkspaces(ResponseWriter& w, Request& r);
  void createWorkspace(ResponseWriter& w, Request& r);
  void getWorkspaceOptions(ResponseWriter& w, Request& r);
  void getWorkspace(ResponseWriter& w, Request& r);
  void updateWorkspace(ResponseWriter& w, Request& r);
  void deleteWorkspace(ResponseWriter& w, Request& r);
  void putWorkspaceTeam(ResponseWriter& w, Request& r);
  void postWorkspaceFreeze(ResponseWriter& w, Request& r);
  void getCMSSchema(ResponseWriter& w, Request& r);
  void getGroupPermissions(ResponseWriter& w, Request& r);
  void putGroupPermissions(ResponseWriter& w, Request& r);
  void getGroupFileRules(ResponseWriter& w, Request& r);
  void putGroupFileRules(ResponseWriter& w, Request& r);
  void exportConfig(ResponseWriter& w, Request& r);  // config_transfer.cc
  void importConfig(ResponseWriter& w, Request& r);
  void getUserPermissions(ResponseWriter& w, Request& r);
  void getMyPermissions(ResponseWriter& w, Request& r);
  void getFolderTree(ResponseWriter& w, Request& r);
  // The user's access context in the workspace (and the package's chain copy, when given).
  Result<std::unique_ptr<wsCtx>> wsContext(const store::User& u, const store::Workspace& ws,
                                           const store::Package* pkg);
  // Loads the workspace and the caller's context; unknown and invisible both answer 404.
  std::unique_ptr<wsCtx> loadWorkspace(ResponseWriter& w, Request& r, int64_t id);
  // The user's rights in the media folders.
  Result<std::unique_ptr<fileScope>> newFileScope(const Context& ctx, const store::User& u);
  // The user's media-folder rows of the rights explanation.
  Result<boost::json::array> effectiveFiles(const Context& ctx, const store::User& u);
  // The view of the workspace, reloaded, with the given status.
  void respondWorkspaceView(ResponseWriter& w, Request& r, int64_t id, int status);
  std::unique_ptr<wsState> ws_;
  // ---- end Workspaces and rights ----

  // ---- Health and the front end (health.cc) ----
  void healthz(ResponseWriter& w, Request& r);
  http::Handler adminHandler();
  // ---- end Health and the front end ----

  Clock now_;
  http::Mux mux_;
  std::vector<routeEntry> routeList_;  // written only while New registers the routes
  std::string build_;                  // front-end build hash
  std::string commit_;                 // source revision of the build
  std::string csp_;                    // the content-security policy
  Time started_;
  std::mutex eventMu_;
  std::vector<EventSink> eventSinks_;  // guarded by eventMu_
  std::unique_ptr<LoopRunner> loops_;  // made by New; thread-safe
};

// Builds the server in its fixed order; cannot fail.
std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);

// The front-end build hash: 12 hex digits of the SHA-256 of "index.html", "dev" without one.
std::string adminBuild(const std::optional<FileTree>& fs);
// The source revision recorded at build time (12 characters, "-dirty" for a modified tree).
std::string vcsCommit();

}  // namespace tp::server
