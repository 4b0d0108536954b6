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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
struct PackageItem;
struct OtherPackage;
struct PackageAsset;
}
namespace tp::cms {
struct Collection;
class Client;
}
namespace tp::perm {
class Rules;
struct Subject;
}

namespace tp::server {

using http::Request;
using http::ResponseWriter;

struct SecuritySettings;  // security.h
class signinState; struct groupRef; struct ssoBrief;  // signin.h
class notifyState;  // mail.h
struct pkgNote; struct liveStream;  // notify.h
struct tokenOut; struct userRow;  // admin.h
class cmsState; struct syncResult; struct pageTree;  // cms.h
class permState;  // perms.h
struct wsState; struct wsCtx; struct fileScope; class directory; struct stageEval;  // workspaces.h
struct rateLimits;  // ratelimit.h
class docCache; struct previewResult;  // preview.h
class transState;  // translations.h
struct pkgLoad; struct pkgState; struct siteInfo;  // packages.h
struct filesAccess; struct fileUse;  // files.h
class editorState; struct itemLoad;  // editor.h
class ssoState; struct ssoSettings;  // sso.h
class scimState; struct scimUserAttrs;  // scim.h
class remoteState;  // remote.h
class publishState;  // publish.h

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
  Duration StreamHeartbeat{};  // between pings of a live event stream; zero: 25 s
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
    return json::List{json::F("type", &Event::Type), json::F("at", &Event::At), json::F("data", &Event::Data)};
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

  void ServeHTTP(ResponseWriter& w, Request& r);  // the entry of every request
  http::Handler Handler();                        // ServeHTTP as a handler for the HTTP server
  bool NonBlocking(const Request& r) const;       // http::ServerConfig::NonBlocking (remote_proxy.cc)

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
  void closeUserStreams(int64_t userID);  // every live stream of the user
  // Hooks of single sign-on (sso_login.cc, sso_logout.cc) and of remote mode (remote.cc).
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
  // Ends the user's sessions but keepHash ("" ends all) and closes their live streams.
  Err endUserSessions(int64_t userID, std::string_view keepHash);
  // Removes passkeys, revokes API tokens and ends the sessions (the caller's own stays); the
  // number of passkeys removed.
  int64_t stripCredentials(const principal& p, int64_t userID);
  tokenOut tokenView(const store::APIToken& t) const;
  void revokeUserTokens(int64_t userID);  // a store failure is ignored
  void ssoDropGroup(int64_t groupID);     // removes the group's single-sign-on mappings (sso.cc)
  std::atomic<std::shared_ptr<const SecuritySettings>> security_;  // replaced whole on save
  // ---- end Administration ----
  // ---- Notifications and mail (mail.cc, notify.cc, notify_api.cc, notify_worker.cc; state and
  //      types in mail.h and notify.h) ----
  void getMail(ResponseWriter& w, Request& r);
  void putMail(ResponseWriter& w, Request& r);
  void deleteMailSMTP(ResponseWriter& w, Request& r);
  void postMailTest(ResponseWriter& w, Request& r);
  void postMailRetry(ResponseWriter& w, Request& r);
  void postMailClear(ResponseWriter& w, Request& r);
  void listNotifications(ResponseWriter& w, Request& r);
  void getUnread(ResponseWriter& w, Request& r);
  void postRead(ResponseWriter& w, Request& r);
  void notificationStream(ResponseWriter& w, Request& r);
  void getNotifyPrefs(ResponseWriter& w, Request& r);
  void putNotifyPrefs(ResponseWriter& w, Request& r);
  void getMentionCandidates(ResponseWriter& w, Request& r);
  // Start-up: the SMTP box, the SMTP settings in memory, the notification service, the live
  // streams (pinged every heartbeat; zero: 25 s) and the event sink.
  void initNotify(Duration heartbeat);
  void loadSMTP();  // reads the "smtp" document into memory
  // The event sink: routes one event to its recipients; a fault is logged, never passed on.
  void onEvent(const Event& e);
  void routeEvent(const Event& e);
  // Recipients: every administrator (disabled ones too); the accounts of ids that exist, are
  // enabled, may see the package and are not its actor nor in skip; who may publish it; the
  // visible accounts mentioned in a text.
  std::vector<store::User> admins();
  std::vector<store::User> visibleUsers(const pkgNote& n, const std::vector<int64_t>& ids,
                                        const std::set<int64_t>& skip = {});
  std::vector<int64_t> publishers(const pkgNote& n);
  std::vector<store::User> mentionedUsers(const pkgNote& n, std::string_view text);
  // One package notification to the accounts (link "" for the package).
  void deliverPkg(const pkgNote& n, std::string_view type, const std::vector<store::User>& to,
                  const boost::json::object& extra = {}, std::string_view link = "");
  // The worker: housekeeping at its first step and every 600 s, the mail queue at the others.
  void notifyWorkerStep(const Context& ctx);
  void notifyHousekeeping();  // deadlines, then the retention purge
  void CheckDeadlines();
  // Live streams: why the stream's caller may go on no more ("" when he may); one heartbeat pass.
  std::string streamEnded(const liveStream& s);
  void streamBeat();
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
  // ---- File gallery and the object picker (files.cc, files_upload.cc, picker.cc; types in
  //      files.h) ----
  void getFileFolders(ResponseWriter& w, Request& r);
  void listGalleryFiles(ResponseWriter& w, Request& r);
  void uploadGalleryFile(ResponseWriter& w, Request& r);
  void updateGalleryFile(ResponseWriter& w, Request& r);
  void deleteGalleryFile(ResponseWriter& w, Request& r);
  void getGalleryUsage(ResponseWriter& w, Request& r);
  void replaceGalleryFile(ResponseWriter& w, Request& r);
  void createFileFolder(ResponseWriter& w, Request& r);
  void renameFileFolder(ResponseWriter& w, Request& r);
  void deleteFileFolder(ResponseWriter& w, Request& r);
  // The CMS client and the caller's folder scope; nullptr once a failure has been answered.
  std::unique_ptr<filesAccess> filesClient(ResponseWriter& w, Request& r);
  // The CMS's places of a file and every open package whose draft holds its id (title and label
  // only of packages the viewer may see).
  Result<fileUse> fileInUse(const Context& ctx, const store::User& viewer, const cms::Client& c, int64_t fileID);
  void getWorkspaceObjects(ResponseWriter& w, Request& r);
  // ---- end File gallery ----
  // ---- Previews, media, preview links and translation jobs (preview*.cc, media.cc, visual.cc,
  //      links*.cc, translations*.cc; types in preview.h, links.h, translations.h, ratelimit.h) ----
  void getTranslationSettings(ResponseWriter& w, Request& r);
  void putTranslationSettings(ResponseWriter& w, Request& r);
  void listTranslations(ResponseWriter& w, Request& r);
  void countTranslations(ResponseWriter& w, Request& r);
  void dismissTranslation(ResponseWriter& w, Request& r);
  void listLinks(ResponseWriter& w, Request& r);
  void createLink(ResponseWriter& w, Request& r);
  void deleteLink(ResponseWriter& w, Request& r);
  void copyLink(ResponseWriter& w, Request& r);
  void getPublicLink(ResponseWriter& w, Request& r);
  void postPublicPreview(ResponseWriter& w, Request& r);
  void postPublicComment(ResponseWriter& w, Request& r);
  void servePreviewDoc(ResponseWriter& w, Request& r);  // outside the request wrapper
  void serveVisualJS(ResponseWriter& w, Request& r);    // outside the request wrapper
  void serveMedia(ResponseWriter& w, Request& r);       // outside the request wrapper
  void servePublicPage(ResponseWriter& w, Request& r);  // outside the request wrapper
  void postItemPreview(ResponseWriter& w, Request& r);
  // Renders one item through the CMS preview: items are the package's items whose drafts are
  // substituted (none: no drafts), data takes the place of item's draft; a public preview ignores
  // target and rest; allow admits target pages beyond the candidates. Refusals are "preview."
  // codes; CMS errors pass through.
  Result<previewResult> renderPreview(const Context& ctx, const std::vector<store::PackageItem>* items,
                                      const store::PackageItem& item, const boost::json::object& data,
                                      bool isPublic, const std::function<bool(const pageTree&, int64_t)>& allow,
                                      int64_t target, const std::optional<std::string>& rest);
  // Stores the rendered page as a preview document: its address "/preview/<token>", or "" when
  // nothing was rendered.
  std::string publishDoc(const previewResult& res);
  // The fixed-window limiters of the public and machine-facing routes.
  std::unique_ptr<rateLimits> limits_;
  std::unique_ptr<docCache> docs_;  // the preview documents
  std::unique_ptr<transState> trans_;  // translation settings and the hooks of job access
  // ---- end Previews ----
  // ---- Packages (packages.cc, packages_views.cc, review.cc; state and types in packages.h) ----
  void createPackage(ResponseWriter& w, Request& r);
  void listPackages(ResponseWriter& w, Request& r);
  void getMyTasks(ResponseWriter& w, Request& r);
  void getPackage(ResponseWriter& w, Request& r);
  void updatePackage(ResponseWriter& w, Request& r);
  void submitPackage(ResponseWriter& w, Request& r);
  void approvePackage(ResponseWriter& w, Request& r);
  void rejectPackage(ResponseWriter& w, Request& r);
  void withdrawPackage(ResponseWriter& w, Request& r);
  void overridePackage(ResponseWriter& w, Request& r);
  void discardPackage(ResponseWriter& w, Request& r);
  void postComment(ResponseWriter& w, Request& r);  // packages_files.cc
  void postAsset(ResponseWriter& w, Request& r);
  void deleteAsset(ResponseWriter& w, Request& r);
  // Loads the package of the path value "id" with the caller's context into out; false when the
  // answer has been written (invisible and missing packages alike: 404 "common.notFound").
  bool loadPackage(ResponseWriter& w, Request& r, pkgLoad& out);
  // The full package view for the context's user.
  Result<boost::json::object> packageOut(const wsCtx& c, const store::Package& p);
  // An item view, in list form or full form (base, draft, fields, other packages).
  Result<boost::json::object> itemOut(const wsCtx& c, directory& dir, const store::Package& p,
                                      const store::PackageItem& it, bool full);
  // Re-reads the package, its workspace and the caller's context there (no visibility test).
  Result<pkgLoad> reloadPackage(Request& r, int64_t id);
  void respondPackage(ResponseWriter& w, Request& r, int64_t id, int status);  // its view, re-read
  // The audit entry of a package change (details get workspace and content_hash).
  void pkgAudit(Request& r, std::string action, const store::Package& p, const store::Workspace& ws,
                boost::json::object details = {});
  // Raises a package event with the package's base data and extra on top.
  void emitPackage(std::string type, const store::Workspace& ws, const store::Package& p,
                   boost::json::object extra = {});
  // The other open packages holding the object whose workspace the user may see.
  std::vector<store::OtherPackage> otherPackagesFor(const store::User& u, std::string_view kind,
                                                    int64_t collectionID, int64_t cmsID, int64_t excludeID);
  // The summaries of the packages the user may see (only those waiting for him with tasksOnly).
  Result<std::vector<boost::json::object>> visiblePackages(directory& dir, const store::User& u,
                                                           const std::vector<store::Package>& pkgs,
                                                           bool tasksOnly);
  // The "ready" and "publish_failed" packages the user may publish, each with task "publish".
  Result<std::vector<boost::json::object>> publishTasks(directory& dir, const store::User& u);
  // Per site root page id: default flag and domains, from the mirrored site areas.
  std::map<int64_t, siteInfo> siteInfos();
  // The public address of a published item, or "".
  std::string liveURL(const Context& ctx, const pageTree* tree, const std::map<int64_t, siteInfo>& sites,
                      const store::PackageItem& it);
  // "review.requested" to the eligible users of the stage now current.
  void requestReview(const store::Workspace& ws, const store::Package& p, int64_t actorID, const stageEval& current);
  // The audit entry "package.ready" and the event "package.ready" to the authors.
  void packageReady(Request& r, const store::Workspace& ws, const store::Package& p);
  // Removes the package's private files from the CMS media library and their rows (failures logged).
  void cleanupAssets(const Context& ctx, int64_t packageID, const std::vector<store::PackageAsset>& assets);
  std::unique_ptr<pkgState> pkg_;
  // ---- end Packages ----
  // ---- Package items, editor support and presence (packages_items.cc, editor.cc, presence.cc;
  //      state and types in editor.h) ----
  void addItem(ResponseWriter& w, Request& r);
  void getItem(ResponseWriter& w, Request& r);
  void putItem(ResponseWriter& w, Request& r);
  void deleteItem(ResponseWriter& w, Request& r);
  void resetItem(ResponseWriter& w, Request& r);
  void postPresence(ResponseWriter& w, Request& r);
  void getItemDiff(ResponseWriter& w, Request& r);
  void getLookupItems(ResponseWriter& w, Request& r);
  void getLookupPages(ResponseWriter& w, Request& r);
  void getItemTranslations(ResponseWriter& w, Request& r);  // translations.cc
  void getTranslationView(ResponseWriter& w, Request& r);
  void postTranslationPreview(ResponseWriter& w, Request& r);
  void getLookupForms(ResponseWriter& w, Request& r);
  void getMedia(ResponseWriter& w, Request& r);  // packages_files.cc
  void getMediaFile(ResponseWriter& w, Request& r);
  void getGlobalInfo(ResponseWriter& w, Request& r);  // editor_globals.cc
  void getGlobalBlocks(ResponseWriter& w, Request& r);
  // Loads the package (as loadPackage does) and its item of the path value "item" into out; false
  // when the answer has been written (an item of another package is not found).
  bool loadItem(ResponseWriter& w, Request& r, itemLoad& out);
  // Re-reads the package (reloadPackage) and the item; writes the full item view, package's brief.
  void respondItem(ResponseWriter& w, Request& r, int64_t packageID, int64_t itemID, int status);
  // The editor metadata of an item reply: block types and global blocks, preview mode, layouts of
  // a new page, readable collections; a CMS failure becomes its "error" entry.
  boost::json::object editorMeta(const Context& ctx, const wsCtx& c, const store::PackageItem& item);
  // The CMS's description of a collection, from a list read at most once a minute; none when the
  // CMS does not know it or cannot be read.
  std::optional<cms::Collection> collectionInfo(const Context& ctx, int64_t collectionID);
  std::unique_ptr<editorState> editor_;
  // ---- end Package items, editor support and presence ----
  // ---- Publishing (publish*.cc; state and types in publish.h) ----
  void postPublishCheck(ResponseWriter& w, Request& r);
  void postPublish(ResponseWriter& w, Request& r);
  void postPublishResolve(ResponseWriter& w, Request& r);  // publish_resolve.cc
  void postSchedule(ResponseWriter& w, Request& r);
  void deleteSchedule(ResponseWriter& w, Request& r);
  friend class publisher;
  std::unique_ptr<publishState> pub_;
  // ---- end Publishing ----
  // ---- Single sign-on (sso.cc, sso_login.cc, sso_logout.cc; state and types in sso.h) ----
  void ssoLogin(ResponseWriter& w, Request& r);
  void ssoCallback(ResponseWriter& w, Request& r);
  void ssoBackchannel(ResponseWriter& w, Request& r);  // outside the request wrapper
  void getSSO(ResponseWriter& w, Request& r);
  void putSSO(ResponseWriter& w, Request& r);
  void postSSOTest(ResponseWriter& w, Request& r);
  void getSSOManualRights(ResponseWriter& w, Request& r);
  // Start-up: the boxes, the outbound client, the back-channel limiter and the settings.
  void initSSO();
  // The public base address of this installation (no trailing "/"): the CMS connection's public
  // address, else the request's scheme and host; single sign-on and SCIM hand out addresses on it.
  std::string publicBase(Request& r);
  // The account of a provider identity (linked, SCIM, linked by e-mail or new) and whether this
  // sign-in created it; a coded error ends the sign-in with its code.
  Result<std::pair<store::User, bool>> ssoResolveUser(Request& r, const ssoSettings& s,
                                                      const boost::json::object& claims);
  std::unique_ptr<ssoState> sso_;
  // ---- end Single sign-on ----
  // ---- SCIM provisioning (scim.cc, scim_users.cc, scim_groups.cc; state and types in scim.h) ----
  void scimServiceProviderConfig(ResponseWriter& w, Request& r);
  void scimResourceTypes(ResponseWriter& w, Request& r);
  void scimSchemas(ResponseWriter& w, Request& r);
  void scimListUsers(ResponseWriter& w, Request& r);
  void scimCreateUser(ResponseWriter& w, Request& r);
  void scimGetUser(ResponseWriter& w, Request& r);
  void scimReplaceUser(ResponseWriter& w, Request& r);
  void scimPatchUser(ResponseWriter& w, Request& r);
  void scimDeleteUser(ResponseWriter& w, Request& r);
  void scimListGroups(ResponseWriter& w, Request& r);
  void scimCreateGroup(ResponseWriter& w, Request& r);
  void scimGetGroup(ResponseWriter& w, Request& r);
  void scimReplaceGroup(ResponseWriter& w, Request& r);
  void scimPatchGroup(ResponseWriter& w, Request& r);
  void scimDeleteGroup(ResponseWriter& w, Request& r);
  void getSCIM(ResponseWriter& w, Request& r);
  void putSCIM(ResponseWriter& w, Request& r);
  void postSCIMToken(ResponseWriter& w, Request& r);
  void deleteSCIMToken(ResponseWriter& w, Request& r);
  // Registers the SCIM routes, each behind scimRoute: the bad-token throttle, the bearer token,
  // the switch, the overall limit and the last-use stamp, then the handler.
  void scimRoutes();
  void scimRoute(ResponseWriter& w, Request& r, method h);
  std::string scimBase(Request& r);  // publicBase + "/scim/v2"
  // The SCIM account of the path's id (404 "user not found" written when none) and group.
  std::optional<store::User> scimUser(ResponseWriter& w, Request& r);
  std::optional<store::SCIMGroup> scimGroup(ResponseWriter& w, Request& r);
  Err scimSetActive(const store::User& u, bool active);
  // Applies collected attributes to u, stores them and audits; false after an error answer.
  bool scimApplyUser(ResponseWriter& w, Request& r, store::User u, const scimUserAttrs& attrs);
  std::unique_ptr<scimState> scim_;
  // ---- end SCIM provisioning ----
  // ---- Remote mode (remote.cc, remote_proxy.cc; state and types in remote.h) ----
  void listConnections(ResponseWriter& w, Request& r);
  void createConnection(ResponseWriter& w, Request& r);
  void updateConnection(ResponseWriter& w, Request& r);
  void deleteConnection(ResponseWriter& w, Request& r);
  void selectConnection(ResponseWriter& w, Request& r);
  void connectionStatus(ResponseWriter& w, Request& r);
  bool maybeProxy(ResponseWriter& w, Request& r);  // true when it has answered (forwarded or refused)
  std::unique_ptr<remoteState> remote_;
  // ---- end Remote mode ----
  // ---- Manuals (api_docs.cc) ----
  void listDocs(ResponseWriter& w, Request& r);
  void getDoc(ResponseWriter& w, Request& r);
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
