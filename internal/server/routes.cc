// The route table: every HTTP route of the process, registered once by New.
// Rows keep the order of the published route list; each row names its access level and options.
#include "internal/server/internal.h"
#include "internal/server/security.h"

namespace tp::server {

void Server::routes() {
  // Sign-in, passkeys, viewing as another user and the own account.
  handle("GET /api/v1/auth/status", accessPublic, &Server::authStatus);
  handle("POST /api/v1/auth/setup", accessPublic, &Server::authSetup);
  handle("POST /api/v1/auth/login", accessPublic, &Server::authLogin);
  handle("POST /api/v1/auth/passkey/options", accessPublic, &Server::postPasskeyLoginOptions);
  handle("POST /api/v1/auth/passkey/login", accessPublic, &Server::postPasskeyLogin);
  handle("GET /api/v1/account/passkeys", accessUser, &Server::getPasskeys, {allowWithout2FA});
  handle("POST /api/v1/account/passkeys/options", accessUser, &Server::postPasskeyOptions,
         {allowWithout2FA, sessionOnly});
  handle("POST /api/v1/account/passkeys", accessUser, &Server::postPasskey, {allowWithout2FA, sessionOnly});
  handle("PUT /api/v1/account/passkeys/{id}", accessUser, &Server::putPasskey, {sessionOnly});
  handle("DELETE /api/v1/account/passkeys/{id}", accessUser, &Server::deletePasskey, {sessionOnly});
  handle("POST /api/v1/auth/login/totp", accessPublic, &Server::authLoginTOTP);
  handle("GET /api/v1/auth/sso/login", accessPublic, &Server::ssoLogin);
  handle("GET /api/v1/auth/sso/callback", accessPublic, &Server::ssoCallback);
  mux_.Handle("POST /api/v1/auth/sso/backchannel", [this](ResponseWriter& w, Request& r) { ssoBackchannel(w, r); });
  handle("POST /api/v1/auth/logout", accessPublic, &Server::authLogout, {allowWhileImpersonating});
  handle("POST /api/v1/impersonate", accessAdmin, &Server::postImpersonate, {sessionOnly});
  handle("DELETE /api/v1/impersonate", accessUser, &Server::deleteImpersonate,
         {allowWithout2FA, allowWhileImpersonating, sessionOnly});
  handle("GET /api/v1/account", accessUser, &Server::getAccount, {allowWithout2FA, sessionOnly});
  handle("PUT /api/v1/account", accessUser, &Server::putAccount, {allowWithout2FA, sessionOnly});
  handle("POST /api/v1/account/password", accessUser, &Server::postPassword, {sessionOnly});
  handle("POST /api/v1/account/2fa/setup", accessUser, &Server::postTOTPSetup, {allowWithout2FA, sessionOnly});
  handle("POST /api/v1/account/2fa/enable", accessUser, &Server::postTOTPEnable, {allowWithout2FA, sessionOnly});
  handle("POST /api/v1/account/2fa/disable", accessUser, &Server::postTOTPDisable, {sessionOnly});
  handle("POST /api/v1/account/recovery-codes", accessUser, &Server::postRecoveryCodes, {sessionOnly});

  // Users and groups.
  handle("GET /api/v1/users", accessAdmin, &Server::listUsers);
  handle("POST /api/v1/users", accessAdmin, &Server::createUser);
  handle("GET /api/v1/users/{id}", accessAdmin, &Server::getUser);
  handle("PUT /api/v1/users/{id}", accessAdmin, &Server::updateUser);
  handle("DELETE /api/v1/users/{id}", accessAdmin, &Server::deleteUser);
  handle("POST /api/v1/users/{id}/disable", accessAdmin, &Server::disableUser, {sessionOnly});
  handle("POST /api/v1/users/{id}/enable", accessAdmin, &Server::enableUser, {sessionOnly});
  handle("PUT /api/v1/users/{id}/password", accessAdmin, &Server::resetPassword, {sessionOnly});
  handle("POST /api/v1/users/{id}/reset-2fa", accessAdmin, &Server::resetTOTP, {sessionOnly});
  handle("GET /api/v1/groups", accessAdmin, &Server::listGroups);
  handle("POST /api/v1/groups", accessAdmin, &Server::createGroup);
  handle("GET /api/v1/groups/{id}", accessAdmin, &Server::getGroup);
  handle("PUT /api/v1/groups/{id}", accessAdmin, &Server::updateGroup);
  handle("DELETE /api/v1/groups/{id}", accessAdmin, &Server::deleteGroup);
  handle("POST /api/v1/groups/{id}/members", accessAdmin, &Server::addMember);
  handle("DELETE /api/v1/groups/{id}/members/{user}", accessAdmin, &Server::removeMember);

  // The file gallery, its folders and the groups' folder rules.
  handle("GET /api/v1/files/folders", accessUser, &Server::getFileFolders);
  handle("GET /api/v1/files", accessUser, &Server::listGalleryFiles);
  handle("POST /api/v1/files", accessUser, &Server::uploadGalleryFile);
  handle("PUT /api/v1/files/{id}", accessUser, &Server::updateGalleryFile);
  handle("DELETE /api/v1/files/{id}", accessUser, &Server::deleteGalleryFile);
  handle("GET /api/v1/files/{id}/usage", accessUser, &Server::getGalleryUsage);
  handle("POST /api/v1/files/{id}/replace", accessUser, &Server::replaceGalleryFile);
  handle("POST /api/v1/file-folders", accessUser, &Server::createFileFolder);
  handle("PUT /api/v1/file-folders/{id}", accessUser, &Server::renameFileFolder);
  handle("DELETE /api/v1/file-folders/{id}", accessUser, &Server::deleteFileFolder);
  handle("GET /api/v1/file-folders/tree", accessAdmin, &Server::getFolderTree);
  handle("GET /api/v1/permissions/groups/{id}/files", accessAdmin, &Server::getGroupFileRules);
  handle("PUT /api/v1/permissions/groups/{id}/files", accessAdmin, &Server::putGroupFileRules);

  // Configuration transfer.
  handle("GET /api/v1/config/export", accessAdmin, &Server::exportConfig);
  handle("POST /api/v1/config/import", accessAdmin, &Server::importConfig);

  // Remote mode: the connections to other servers.
  handle("GET /api/v1/connections", accessAdmin, &Server::listConnections, {sessionOnly});
  handle("POST /api/v1/connections", accessAdmin, &Server::createConnection, {sessionOnly});
  handle("POST /api/v1/connections/select", accessAdmin, &Server::selectConnection, {sessionOnly});
  handle("PUT /api/v1/connections/{id}", accessAdmin, &Server::updateConnection, {sessionOnly});
  handle("DELETE /api/v1/connections/{id}", accessAdmin, &Server::deleteConnection, {sessionOnly});
  handle("GET /api/v1/connections/{id}/status", accessAdmin, &Server::connectionStatus, {sessionOnly});

  // API tokens, the system overview and the security settings.
  handle("GET /api/v1/api-tokens", accessAdmin, &Server::listAPITokens, {sessionOnly});
  handle("POST /api/v1/api-tokens", accessAdmin, &Server::createAPIToken, {sessionOnly});
  handle("DELETE /api/v1/api-tokens/{id}", accessAdmin, &Server::deleteAPIToken, {sessionOnly});
  handle("GET /api/v1/system", accessAdmin, &Server::getSystem);
  handle("GET /api/v1/settings/security", accessAdmin, &Server::getSecurity);
  handle("PUT /api/v1/settings/security", accessAdmin, &Server::putSecurity, {sessionOnly});

  // SCIM provisioning and its settings, single sign-on settings, translation settings, the audit
  // log.
  scimRoutes();
  handle("GET /api/v1/settings/scim", accessAdmin, &Server::getSCIM);
  handle("PUT /api/v1/settings/scim", accessAdmin, &Server::putSCIM, {sessionOnly});
  handle("POST /api/v1/settings/scim/token", accessAdmin, &Server::postSCIMToken, {sessionOnly});
  handle("DELETE /api/v1/settings/scim/token", accessAdmin, &Server::deleteSCIMToken, {sessionOnly});
  handle("GET /api/v1/settings/sso", accessAdmin, &Server::getSSO);
  handle("PUT /api/v1/settings/sso", accessAdmin, &Server::putSSO, {sessionOnly});
  handle("POST /api/v1/settings/sso/test", accessAdmin, &Server::postSSOTest, {sessionOnly});
  handle("GET /api/v1/settings/sso/manual-rights", accessAdmin, &Server::getSSOManualRights);
  handle("GET /api/v1/settings/translations", accessAdmin, &Server::getTranslationSettings);
  handle("PUT /api/v1/settings/translations", accessAdmin, &Server::putTranslationSettings);
  handle("GET /api/v1/audit", accessAdmin, &Server::listAudit);

  // CMS connection.
  handle("GET /api/v1/cms", accessAdmin, &Server::getCMS);
  handle("PUT /api/v1/cms", accessAdmin, &Server::putCMS, {sessionOnly});
  handle("DELETE /api/v1/cms", accessAdmin, &Server::deleteCMS, {sessionOnly});
  handle("POST /api/v1/cms/test", accessAdmin, &Server::postCMSTest, {sessionOnly});
  handle("POST /api/v1/cms/sync", accessAdmin, &Server::postCMSSync);
  handle("POST /api/v1/cms/webhook/check", accessAdmin, &Server::postCMSWebhookCheck);
  handle("GET /api/v1/cms/schema", accessAdmin, &Server::getCMSSchema);
  handle("POST /api/v1/cms/state", accessAdmin, &Server::postCMSState);
  handle("GET /api/v1/cms/inbox", accessAdmin, &Server::getInbox);
  handle("GET /api/v1/cms/inbox/count", accessAdmin, &Server::getInboxCount);
  handle("POST /api/v1/cms/inbox/resolve", accessAdmin, &Server::postInboxResolve);
  mux_.Handle("POST /api/v1/cms/webhook", [this](ResponseWriter& w, Request& r) { cmsWebhook(w, r); });

  // Notifications and mail settings.
  handle("GET /api/v1/notifications", accessUser, &Server::listNotifications);
  handle("GET /api/v1/notifications/unread", accessUser, &Server::getUnread);
  handle("POST /api/v1/notifications/read", accessUser, &Server::postRead);
  handle("GET /api/v1/notifications/stream", accessUser, &Server::notificationStream);
  handle("GET /api/v1/account/notifications", accessUser, &Server::getNotifyPrefs);
  handle("PUT /api/v1/account/notifications", accessUser, &Server::putNotifyPrefs);
  handle("GET /api/v1/settings/mail", accessAdmin, &Server::getMail);
  handle("PUT /api/v1/settings/mail", accessAdmin, &Server::putMail, {sessionOnly});
  handle("DELETE /api/v1/settings/mail/smtp", accessAdmin, &Server::deleteMailSMTP, {sessionOnly});
  handle("POST /api/v1/settings/mail/test", accessAdmin, &Server::postMailTest, {sessionOnly});
  handle("POST /api/v1/settings/mail/retry", accessAdmin, &Server::postMailRetry);
  handle("POST /api/v1/settings/mail/clear", accessAdmin, &Server::postMailClear);

  // Rights of groups and users.
  handle("GET /api/v1/permissions/groups/{id}", accessAdmin, &Server::getGroupPermissions);
  handle("PUT /api/v1/permissions/groups/{id}", accessAdmin, &Server::putGroupPermissions);
  handle("GET /api/v1/permissions/users/{id}", accessAdmin, &Server::getUserPermissions);
  handle("GET /api/v1/me/permissions", accessUser, &Server::getMyPermissions);

  // Workspaces, the objects they show and the packages made in them.
  handle("GET /api/v1/workspaces", accessUser, &Server::listWorkspaces);
  handle("POST /api/v1/workspaces", accessAdmin, &Server::createWorkspace);
  handle("GET /api/v1/workspaces/options", accessAdmin, &Server::getWorkspaceOptions);
  handle("GET /api/v1/workspaces/{id}", accessUser, &Server::getWorkspace);
  handle("PUT /api/v1/workspaces/{id}", accessAdmin, &Server::updateWorkspace);
  handle("DELETE /api/v1/workspaces/{id}", accessAdmin, &Server::deleteWorkspace);
  handle("PUT /api/v1/workspaces/{id}/team", accessUser, &Server::putWorkspaceTeam);
  handle("POST /api/v1/workspaces/{id}/freeze", accessUser, &Server::postWorkspaceFreeze);
  handle("GET /api/v1/workspaces/{id}/objects", accessUser, &Server::getWorkspaceObjects);
  handle("POST /api/v1/workspaces/{id}/packages", accessUser, &Server::createPackage);

  // Translation jobs.
  handle("GET /api/v1/translations", accessUser, &Server::listTranslations);
  handle("GET /api/v1/translations/count", accessUser, &Server::countTranslations);
  handle("POST /api/v1/translations/{id}/dismiss", accessUser, &Server::dismissTranslation);

  // Packages: items, review, publishing, comments, assets, previews, translations and the
  // editor's look-ups.
  handle("GET /api/v1/packages", accessUser, &Server::listPackages);
  handle("GET /api/v1/me/tasks", accessUser, &Server::getMyTasks);
  handle("GET /api/v1/packages/{id}", accessUser, &Server::getPackage);
  handle("PUT /api/v1/packages/{id}", accessUser, &Server::updatePackage);
  handle("POST /api/v1/packages/{id}/items", accessUser, &Server::addItem);
  handle("GET /api/v1/packages/{id}/items/{item}", accessUser, &Server::getItem);
  handle("PUT /api/v1/packages/{id}/items/{item}", accessUser, &Server::putItem);
  handle("DELETE /api/v1/packages/{id}/items/{item}", accessUser, &Server::deleteItem);
  handle("POST /api/v1/packages/{id}/items/{item}/reset", accessUser, &Server::resetItem);
  handle("POST /api/v1/packages/{id}/items/{item}/presence", accessUser, &Server::postPresence,
         {allowWhileImpersonating});
  handle("GET /api/v1/packages/{id}/items/{item}/diff", accessUser, &Server::getItemDiff);
  handle("POST /api/v1/packages/{id}/submit", accessUser, &Server::submitPackage);
  handle("POST /api/v1/packages/{id}/approve", accessUser, &Server::approvePackage);
  handle("POST /api/v1/packages/{id}/reject", accessUser, &Server::rejectPackage);
  handle("POST /api/v1/packages/{id}/withdraw", accessUser, &Server::withdrawPackage);
  handle("POST /api/v1/packages/{id}/override", accessUser, &Server::overridePackage);
  handle("POST /api/v1/packages/{id}/discard", accessUser, &Server::discardPackage);
  handle("POST /api/v1/packages/{id}/publish/check", accessUser, &Server::postPublishCheck);
  handle("POST /api/v1/packages/{id}/publish", accessUser, &Server::postPublish);
  handle("POST /api/v1/packages/{id}/publish/resolve", accessUser, &Server::postPublishResolve);
  handle("POST /api/v1/packages/{id}/schedule", accessUser, &Server::postSchedule);
  handle("DELETE /api/v1/packages/{id}/schedule", accessUser, &Server::deleteSchedule);
  handle("POST /api/v1/packages/{id}/comments", accessUser, &Server::postComment);
  handle("GET /api/v1/packages/{id}/mentions", accessUser, &Server::getMentionCandidates);
  handle("POST /api/v1/packages/{id}/assets", accessUser, &Server::postAsset);
  handle("DELETE /api/v1/packages/{id}/assets/{file}", accessUser, &Server::deleteAsset);
  handle("POST /api/v1/packages/{id}/items/{item}/preview", accessUser, &Server::postItemPreview,
         {allowWhileImpersonating});
  handle("GET /api/v1/packages/{id}/items/{item}/translations", accessUser, &Server::getItemTranslations);
  handle("GET /api/v1/packages/{id}/items/{item}/translations/{ref}", accessUser, &Server::getTranslationView);
  handle("POST /api/v1/packages/{id}/items/{item}/translations/{ref}/preview", accessUser,
         &Server::postTranslationPreview, {allowWhileImpersonating});
  handle("GET /api/v1/packages/{id}/lookup/items", accessUser, &Server::getLookupItems);
  handle("GET /api/v1/packages/{id}/lookup/pages", accessUser, &Server::getLookupPages);
  handle("GET /api/v1/packages/{id}/lookup/forms", accessUser, &Server::getLookupForms);
  handle("GET /api/v1/packages/{id}/media", accessUser, &Server::getMedia);
  handle("GET /api/v1/packages/{id}/media/{file}", accessUser, &Server::getMediaFile);
  handle("GET /api/v1/packages/{id}/globals/{gid}", accessUser, &Server::getGlobalInfo);
  handle("GET /api/v1/packages/{id}/globals/{gid}/blocks", accessUser, &Server::getGlobalBlocks);

  // Preview links and the public API behind them.
  handle("GET /api/v1/packages/{id}/links", accessUser, &Server::listLinks);
  handle("POST /api/v1/packages/{id}/links", accessUser, &Server::createLink);
  handle("DELETE /api/v1/packages/{id}/links/{link}", accessUser, &Server::deleteLink);
  handle("POST /api/v1/packages/{id}/links/{link}/copy", accessUser, &Server::copyLink);
  handle("GET /api/v1/public/p/{token}", accessPublic, &Server::getPublicLink);
  handle("POST /api/v1/public/p/{token}/items/{item}/preview", accessPublic, &Server::postPublicPreview);
  handle("POST /api/v1/public/p/{token}/comments", accessPublic, &Server::postPublicComment);

  // Preview documents, the visual-editor script, the media pass-through and public pages (public,
  // without the request wrapper).
  mux_.Handle("GET /preview/{token}", [this](ResponseWriter& w, Request& r) { servePreviewDoc(w, r); });
  mux_.HandleNonBlocking("GET /preview-editor.js", [this](ResponseWriter& w, Request& r) { serveVisualJS(w, r); });
  mux_.Handle("GET /media/{path...}", [this](ResponseWriter& w, Request& r) { serveMedia(w, r); });
  if (AdminFS) mux_.Handle("GET /p/{token}", [this](ResponseWriter& w, Request& r) { servePublicPage(w, r); });

  // Manuals, health and the front end. Routes registered non-blocking answer from memory, on the
  // network thread that read the request (the index page goes to a worker when it must ask the
  // store whether sign-in will show: Server::showsSignIn).
  handle("GET /api/v1/docs", accessUser, &Server::listDocs);
  handle("GET /api/v1/docs/{name}", accessUser, &Server::getDoc);
  // "GET /healthz" is the monitors' probe, asked many times a second; the benchmark bench/http
  // (rounds "healthz" and "bare") measures it. Its speed rests on every layer it passes:
  //  - the transport (internal/http/transport.cc): the network thread that read the request runs
  //    the handler itself, with Request::NoWait, because ServerConfig::NonBlocking names the
  //    route; no worker and no hand-over between threads on the common path. A handler that
  //    throws http::WouldWait tries again after that thread served what else was ready, and then
  //    goes to a worker. The reply head is written by wire::AppendHead (internal/http/wire.cc);
  //  - the router: the route is registered non-blocking here (http::Mux::HandleNonBlocking), and
  //    Server::NonBlocking (remote_proxy.cc) keeps it local in remote mode;
  //  - ServeHTTP (server.cc): the security headers and the remote-mode check, from memory;
  //  - the handler (Server::healthz, health.cc): the reply is joined from parts encoded once at
  //    start, only the state and the uptime written per request; on a worker it waits for the
  //    store's connection at most kHealthDBLimit;
  //  - the store (Store::PingNow, store.cc): "SELECT 1" on the one connection, only while it is
  //    free, sharing the outcome of another such check under way for up to about 20 µs; else the
  //    handler throws WouldWait.
  // Nothing on this path may wait for a lock that a request holds while it works, read the store
  // otherwise or write the log per request (a failed check is logged).
  mux_.HandleNonBlocking("GET /healthz", [this](ResponseWriter& w, Request& r) { healthz(w, r); });
  if (AdminFS) mux_.HandleNonBlocking("GET /", adminHandler());
}

}  // namespace tp::server
