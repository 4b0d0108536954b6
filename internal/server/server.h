// Package server: the one HTTP handler of the process and the holder of all shared state.
//
// This header is the registry: the start-up options, the caller of a request, events, loops, the route flags
// and the `Server` class: in public, the services that several subsystems share; in private, one line per
// handler, fenced by subsystem, each fence naming every file of its subsystem (the members' order is their
// order of destruction: fences move only with care). Each subsystem keeps its state in one class of its own
// private header, held here by one forward-declared member; helpers that one subsystem alone calls live there
// or in its topic files. The frame around them: server.cc (assembly, ServeHTTP, loops, events), routes.cc
// (the route table), reply.cc with internal.h and errors.h (replies and refusals, package-private); tests
// share testing.h. README.md in this folder is the map.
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
}
namespace tp::perm {
class Rules;
struct Subject;
}

namespace tp::server {

using http::Request;
using http::ResponseWriter;

// One line per header that declares them.
// clang-format off
struct SecuritySettings;  // security.h
class signinState; struct groupRef;  // signin.h
class notifyState;  // mail.h
class cmsState;  // cms.h
class permState;  // perms.h
struct wsState; struct wsCtx; struct fileScope; class directory;  // workspaces.h
struct rateLimits;  // ratelimit.h
class docCache;  // preview.h
class transState;  // translations.h
struct pkgLoad; struct pkgState;  // packages.h
class editorState; struct itemLoad;  // editor.h
class ssoState;  // sso.h
class scimState;  // scim.h
class remoteState; struct forwardTo;  // remote.h
class publishState;  // publish.h
// clang-format on

// The start-up values that the entry point hands to `New` with the store.
struct ServerOptions {
  std::optional<FileTree> AdminFS;  // the front-end files, rooted at their "dist" folder
  bool Secure = false;              // cookies marked Secure, HSTS sent
  std::string Version;
  std::string BuildDate;
  Clock Now;                            // empty: the system clock
  std::function<void(Duration)> Sleep;  // waits of the sign-in gate; empty: the thread sleeps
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
  void ConfigureHTTP(http::ServerConfig& cfg);    // its Handler, NonBlocking, Screen, ClientAddr, memory

  // The background loops, in the order in which StartLoops starts them.
  std::vector<Loop> Loops();
  // Starts every loop on its own thread; StopLoops cancels and joins them all (the entry point
  // calls it after the listener has stopped and before the store closes; the destructor too).
  void StartLoops();
  void StopLoops();
  // Asks the named loop for one more step soon; several requests before it begins count once.
  void wake(std::string_view loop);

  Time now() const { return now_(); }  // the current time by the server's clock
  // In-process events: sinks are called synchronously, in registration order.
  void OnEvent(EventSink sink);
  void emit(const Event& e);

  // Audit writers; a failed write is only logged.
  void audit(Request& r, std::string action, std::string objectType, std::string objectID, std::string label,
             boost::json::object details = {});
  void auditAs(Request* r, const store::User* actor, std::string action, std::string objectType, std::string objectID,
               std::string label, boost::json::object details = {});
  void auditSystem(std::string action, boost::json::object details = {});

  std::shared_ptr<const SecuritySettings> securitySettings() const { return security_.load(); }  // current ones

  // ---- Services the subsystems share (each in its subsystem's topic file) ----
  // Sessions and accounts (sign-in, administration): the caller of a request; password rules and re-checks (a
  // refusal comes back as the error); a new session with its cookie (the session row, the login stamp and the
  // language hint are one transaction, and u gets the new stamp); the end of sessions, tokens and live streams;
  // the disabled state with its author ("admin" or "scim"), where disabling also ends tokens, sessions, streams.
  std::shared_ptr<principal> authenticate(Request& r);
  Err checkPassword(std::string_view password) const;                        // min_password_length to 256 bytes
  Err accountEnabled(Request& r, const store::User& u);                      // audits "auth.loginBlocked" when disabled
  Err stepUp(Request& r, std::string_view password, std::string_view code);  // password and TOTP code
  Err openSessionFull(ResponseWriter& w, Request& r, store::User& u, Duration lifetime, bool passkey,
                      const std::optional<store::SSOLogin>& sso);
  void endBrowserSession(Request& r);  // the tp_session cookie's session (failures ignored)
  Result<std::vector<groupRef>> userGroups(int64_t userID);
  void closeSessionStreams(std::string_view tokenHash);            // the live streams of one session
  void closeUserStreams(int64_t userID);                           // every live stream of the user
  Err endUserSessions(int64_t userID, std::string_view keepHash);  // all but keepHash ("": all)
  void revokeUserTokens(int64_t userID);                           // a store failure is ignored
  Err disableAccount(int64_t userID, bool disabled, std::string_view author);
  void ssoDropGroup(int64_t groupID);  // removes the group's single-sign-on mappings (sso.cc)
  // The public base address (no trailing "/"): the CMS connection's public address, else the
  // request's scheme and host; single sign-on and SCIM hand out addresses on it.
  std::string publicBase(Request& r);
  void notifyAdminsCMS(std::string_view kind);  // "cms_unreachable" or "cms_recovered"
  // Rules and subjects (perms.cc): the permission snapshot of every right check, cached, else
  // built from the store (a store error is returned and nothing cached); its discarding, which
  // writers of groups, grants, field and folder rules and of the mirrored areas and fields call
  // right after their commit; a user's subject (none: the empty subject; groups read every call).
  Result<std::shared_ptr<const perm::Rules>> rules();
  void invalidatePerms();
  Result<perm::Subject> subjectFor(const store::User* u);
  // The workspace context: the user's access in the workspace (and the package's chain copy, when given); the
  // caller's, with unknown and invisible workspaces both refused 404; the user's rights in the media folders.
  Result<std::unique_ptr<wsCtx>> wsContext(const store::User& u, const store::Workspace& ws, const store::Package* pkg);
  Result<std::unique_ptr<wsCtx>> loadWorkspace(Request& r, int64_t id);
  Result<std::unique_ptr<fileScope>> newFileScope(const Context& ctx, const store::User& u);
  // Packages: the path's package ("id") and item ("item") with the caller's context (invisible
  // and missing alike refused 404 "common.notFound"; an item of another package is not found);
  // the package re-read with its workspace and context (no visibility test); its views; its
  // audit entry (details get workspace and content_hash) and its event (base data, extra on top);
  // the other open packages holding an object whose workspace the user may see; the CMS's
  // description of a collection (a list read at most once a minute; none when unknown or unread).
  Result<pkgLoad> loadPackage(Request& r);
  Result<itemLoad> loadItem(Request& r);
  Result<pkgLoad> reloadPackage(Request& r, int64_t id);
  Result<boost::json::object> packageOut(const wsCtx& c, const store::Package& p);
  // The enabled users who may see the package and publish every one of its items (none for an
  // empty package), in the store's user order.
  Result<std::vector<store::User>> publishersOf(const store::Workspace& ws, const store::Package& p,
                                                const std::vector<store::PackageItem>& items);
  Result<boost::json::object> itemOut(const wsCtx& c, directory& dir, const store::Package& p,
                                      const store::PackageItem& it, bool full);
  void respondPackage(ResponseWriter& w, Request& r, int64_t id, int status);  // its view, re-read
  void pkgAudit(Request& r, std::string action, const store::Package& p, const store::Workspace& ws,
                boost::json::object details = {});
  void emitPackage(std::string type, const store::Workspace& ws, const store::Package& p,
                   boost::json::object extra = {});
  // After the commit of an item change that reopened the package: "package.reopened", the event for
  // its open views, and word to the planner of a planned publish that ended with it (plan).
  void pkgReopened(Request& r, const store::Package& p, const store::Workspace& ws, std::string_view reason,
                   boost::json::object plan = {});
  std::vector<store::OtherPackage> otherPackagesFor(const store::User& u, std::string_view kind, int64_t collectionID,
                                                    int64_t cmsID, int64_t excludeID);
  // otherPackagesFor every item of the package at once, by item id (items without any left out).
  std::map<int64_t, std::vector<store::OtherPackage>> otherPackagesOf(const store::User& u, int64_t packageID);
  // The packages of others whose workspace u may see; visible caches that per workspace id.
  std::vector<store::OtherPackage> seenPackages(const store::User& u, std::vector<store::OtherPackage> others,
                                                std::map<int64_t, bool>& visible);
  std::optional<cms::Collection> collectionInfo(const Context& ctx, int64_t collectionID);

 private:
  friend std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);
  friend class serverTestPeer;
  Server(store::Store& st, ServerOptions& opts);

  using method = void (Server::*)(ResponseWriter&, Request&);
  void routes();
  // Registers pattern behind the request wrapper; admit: its checks, false on a refusal (server.cc).
  void handle(std::string_view pattern, access level, method h, std::initializer_list<routeOption> opts = {});
  bool admit(ResponseWriter& w, Request& r, access level, int flags, bool keepCaller = false);
  const Fixed* refusalFor(Request& r, const principal* p, access level, int flags);  // admit's, but CSRF
  // The 401 without a valid session: "session.accountDeleted"/"…Disabled" when it ended with its account.
  const Fixed& endedRefusal(Request& r);
  // r's caller as the current judgement found it: looked up once per judgement (fresh: anew).
  std::shared_ptr<principal> caller(Request& r, bool fresh);
  std::shared_ptr<principal> authenticateToken(Request& r);

  // ---- Sign-in and account (api_auth.cc, passkeys.cc, impersonate.cc, api_account.cc,
  //      stepup.cc, profile.cc, gate.cc, secrets.cc; state and types in signin.h, gate.h,
  //      secrets.h; tests: signin_testing.h) ----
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
  void resolveImpersonation(Request& r, principal& p);  // the request wrapper's view of another user
  std::unique_ptr<signinState> signin_;
  // ---- end Sign-in and account ----
  // ---- Administration (api_users.cc, tokens.cc, audit.cc, security.cc, cli.cc; types in
  //      admin.h, security.h; tests: admin_testing.h) ----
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
  std::atomic<std::shared_ptr<const SecuritySettings>> security_;  // replaced whole on save
  // ---- end Administration ----
  // ---- Notifications and mail (mail.cc, notify.cc, notify_api.cc, notify_worker.cc; state and
  //      types in notify.h, the settings documents in mail.h) ----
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
  // streams (pinged every heartbeat; zero: 25 s) and the event sink (notify.h's notifier).
  void initNotify(Duration heartbeat);
  std::unique_ptr<notifyState> notify_;
  // ---- end Notifications and mail ----
  std::unique_ptr<permState> perms_;  // the permission snapshot (perms.cc, perms.h)
  // ---- CMS connection (cms_api.cc, cms_webhook.cc, cms_sync.cc, cms_inbox.cc, cms_state.cc;
  //      state and types in cms.h; tests: cms_testing.h) ----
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
  std::unique_ptr<cmsState> cms_;  // the sync, the watcher and the webhook set-up: cms.h's cmsConnection
  // ---- end CMS connection ----
  // ---- Workspaces and rights (workspaces.cc, chain.cc, workspaces_api.cc, perms_api.cc,
  //      config_transfer.cc; state and types in workspaces.h) ----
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
  void getWorkspaceObjects(ResponseWriter& w, Request& r);
  // ---- end File gallery ----
  // ---- Previews, media, preview links and translation jobs (preview.cc, preview_item.cc,
  //      preview_render.cc, media.cc, visual.cc, links.cc, links_public.cc, translations.cc,
  //      translation_jobs.cc, translations_hook.cc, translations_publish.cc; types in preview.h,
  //      links.h, translations.h, ratelimit.h; tests: links_testing.h) ----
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
  // The fixed-window limiters of the public and machine-facing routes.
  std::unique_ptr<rateLimits> limits_;
  std::unique_ptr<docCache> docs_;     // the preview documents
  std::unique_ptr<transState> trans_;  // translation settings and the hooks of job access
  // ---- end Previews ----
  // ---- Packages (packages.cc, packages_views.cc, packages_files.cc, review.cc; state and types
  //      in packages.h; tests: packages_testing.h) ----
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
  // Removes the package's private files from the CMS media library and their rows (failures logged).
  void cleanupAssets(const Context& ctx, int64_t packageID, const std::vector<store::PackageAsset>& assets);
  std::unique_ptr<pkgState> pkg_;
  // ---- end Packages ----
  // ---- Package items, editor support and presence (packages_items.cc, editor.cc,
  //      editor_globals.cc, presence.cc, drafts_live.cc, drafts_access.cc; state and types in
  //      editor.h, drafts.h; the draft logic without I/O is package draft) ----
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
  std::unique_ptr<editorState> editor_;
  // ---- end Package items, editor support and presence ----
  // ---- Publishing (publish.cc, publish_check.cc, publish_resolve.cc, publish_outcome.cc,
  //      publish_schedule.cc; state and types in publish.h; tests: publish_testing.h) ----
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
  bool scimAdmit(ResponseWriter& w, Request& r);  // its checks from the header; false: answered
  std::unique_ptr<scimState> scim_;
  // ---- end SCIM provisioning ----
  // ---- Remote mode (remote.cc, remote_proxy.cc; state and types in remote.h) ----
  void listConnections(ResponseWriter& w, Request& r);
  void createConnection(ResponseWriter& w, Request& r);
  void updateConnection(ResponseWriter& w, Request& r);
  void deleteConnection(ResponseWriter& w, Request& r);
  void selectConnection(ResponseWriter& w, Request& r);
  void connectionStatus(ResponseWriter& w, Request& r);
  // The one route decision from r's header (the screen's and ServeHTTP's): false when r is refused
  // (answered); else to forwards it (take: media take a place, not in the screen) or stays empty.
  bool routeOf(ResponseWriter& w, Request& r, bool take, std::optional<forwardTo>& to);
  Result<std::optional<forwardTo>> forwardRoute(Request& r);  // nullopt (local), a target or a refusal
  Result<std::optional<forwardTo>> takePlace(Request& r, forwardTo to);
  // The administrator a request is forwarded for, as admit judges him for an administrator's
  // route taking no token (and not viewing as another user); and that judgement at the body's end.
  std::shared_ptr<principal> forwardCaller(Request& r);
  bool judgeForwarded(ResponseWriter& w, Request& r, const forwardTo& to);
  std::unique_ptr<remoteState> remote_;
  // ---- end Remote mode ----
  // ---- Manuals (api_docs.cc) ----
  void listDocs(ResponseWriter& w, Request& r);
  void getDoc(ResponseWriter& w, Request& r);
  // ---- Health and the front end (health.cc) ----
  void healthz(ResponseWriter& w, Request& r);
  void encodeHealthParts();  // once build_ and commit_ are known
  std::string healthHead_;   // the reply up to the state of the store
  std::string healthTail_;   // the reply after the uptime
  http::Handler adminHandler();
  // The index page of the front end; with the served sign-in page in it (dist/signin-form.html)
  // when signIn is set and showsSignIn.
  void serveIndex(ResponseWriter& w, Request& r, bool signIn);
  // Whether the front end will show sign-in for this request of the index page (see health.cc).
  bool showsSignIn(Request& r);
  std::atomic<bool> setupDone_{false};  // the first account exists (there is no way back to none)
  // ---- end Health and the front end ----
  Clock now_;
  http::Mux mux_;
  std::vector<routeEntry> routeList_;  // written only while New registers the routes
  std::string build_;                  // front-end build hash
  std::string commit_;                 // source revision of the build
  std::string csp_;                    // the content-security policy
  const std::shared_ptr<http::RequestMemoryStats> requestMemory_ = std::make_shared<http::RequestMemoryStats>();
  Time started_;
  std::mutex eventMu_;
  std::vector<EventSink> eventSinks_;  // guarded by eventMu_
  std::unique_ptr<LoopRunner> loops_;  // made by New; thread-safe
};

// Builds the server in its fixed order; cannot fail.
std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);

}  // namespace tp::server
