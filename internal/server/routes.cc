// The route table: every HTTP route of the process, registered once by New.
// Rows keep the order of the published route list; each row names its access level and options.
#include "internal/server/internal.h"
#include "internal/server/security.h"

namespace tp::server {

void Server::routes() {
  // Sign-in and account.
  handle("GET /api/v1/auth/status", accessPublic, &Server::authStatus);
  handle("POST /api/v1/auth/setup", accessPublic, &Server::authSetup);
  handle("POST /api/v1/auth/login", accessPublic, &Server::authLogin);
  handle("POST /api/v1/auth/passkey/options", accessPublic, &Server::postPasskeyLoginOptions);
  handle("POST /api/v1/auth/passkey/login", accessPublic, &Server::postPasskeyLogin);
  handle("GET /api/v1/account/passkeys", accessUser, &Server::getPasskeys, {allowWithout2FA});
  handle("POST /api/v1/account/passkeys/options", accessUser, &Server::postPasskeyOptions, {allowWithout2FA, sessionOnly});
  handle("POST /api/v1/account/passkeys", accessUser, &Server::postPasskey, {allowWithout2FA, sessionOnly});
  handle("PUT /api/v1/account/passkeys/{id}", accessUser, &Server::putPasskey, {sessionOnly});
  handle("DELETE /api/v1/account/passkeys/{id}", accessUser, &Server::deletePasskey, {sessionOnly});
  handle("POST /api/v1/auth/login/totp", accessPublic, &Server::authLoginTOTP);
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

  // Users, groups and security.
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

  // System, audit, API tokens, connections, viewing as another user.
  handle("GET /api/v1/api-tokens", accessAdmin, &Server::listAPITokens, {sessionOnly});
  handle("POST /api/v1/api-tokens", accessAdmin, &Server::createAPIToken, {sessionOnly});
  handle("DELETE /api/v1/api-tokens/{id}", accessAdmin, &Server::deleteAPIToken, {sessionOnly});
  handle("GET /api/v1/system", accessAdmin, &Server::getSystem);
  handle("GET /api/v1/settings/security", accessAdmin, &Server::getSecurity);
  handle("PUT /api/v1/settings/security", accessAdmin, &Server::putSecurity, {sessionOnly});
  handle("GET /api/v1/audit", accessAdmin, &Server::listAudit);

  // CMS connection.
  handle("GET /api/v1/cms", accessAdmin, &Server::getCMS);
  handle("PUT /api/v1/cms", accessAdmin, &Server::putCMS, {sessionOnly});
  handle("DELETE /api/v1/cms", accessAdmin, &Server::deleteCMS, {sessionOnly});
  handle("POST /api/v1/cms/test", accessAdmin, &Server::postCMSTest, {sessionOnly});
  handle("POST /api/v1/cms/sync", accessAdmin, &Server::postCMSSync);
  handle("POST /api/v1/cms/webhook/check", accessAdmin, &Server::postCMSWebhookCheck);
  handle("POST /api/v1/cms/state", accessAdmin, &Server::postCMSState);
  handle("GET /api/v1/cms/inbox", accessAdmin, &Server::getInbox);
  handle("GET /api/v1/cms/inbox/count", accessAdmin, &Server::getInboxCount);
  handle("POST /api/v1/cms/inbox/resolve", accessAdmin, &Server::postInboxResolve);
  mux_.Handle("POST /api/v1/cms/webhook", [this](ResponseWriter& w, Request& r) { cmsWebhook(w, r); });
  // Workspaces, permissions and the media-folder rules.
  handle("GET /api/v1/workspaces", accessUser, &Server::listWorkspaces);
  handle("POST /api/v1/workspaces", accessAdmin, &Server::createWorkspace);
  handle("GET /api/v1/workspaces/options", accessAdmin, &Server::getWorkspaceOptions);
  handle("GET /api/v1/workspaces/{id}", accessUser, &Server::getWorkspace);
  handle("PUT /api/v1/workspaces/{id}", accessAdmin, &Server::updateWorkspace);
  handle("DELETE /api/v1/workspaces/{id}", accessAdmin, &Server::deleteWorkspace);
  handle("PUT /api/v1/workspaces/{id}/team", accessUser, &Server::putWorkspaceTeam);
  handle("POST /api/v1/workspaces/{id}/freeze", accessUser, &Server::postWorkspaceFreeze);
  handle("GET /api/v1/cms/schema", accessAdmin, &Server::getCMSSchema);
  handle("GET /api/v1/permissions/groups/{id}", accessAdmin, &Server::getGroupPermissions);
  handle("PUT /api/v1/permissions/groups/{id}", accessAdmin, &Server::putGroupPermissions);
  handle("GET /api/v1/permissions/groups/{id}/files", accessAdmin, &Server::getGroupFileRules);
  handle("PUT /api/v1/permissions/groups/{id}/files", accessAdmin, &Server::putGroupFileRules);
  handle("GET /api/v1/config/export", accessAdmin, &Server::exportConfig);
  handle("POST /api/v1/config/import", accessAdmin, &Server::importConfig);
  handle("GET /api/v1/permissions/users/{id}", accessAdmin, &Server::getUserPermissions);
  handle("GET /api/v1/me/permissions", accessUser, &Server::getMyPermissions);
  handle("GET /api/v1/file-folders/tree", accessAdmin, &Server::getFolderTree);
  // Mail settings.
  handle("GET /api/v1/settings/mail", accessAdmin, &Server::getMail);
  handle("PUT /api/v1/settings/mail", accessAdmin, &Server::putMail, {sessionOnly});
  handle("DELETE /api/v1/settings/mail/smtp", accessAdmin, &Server::deleteMailSMTP, {sessionOnly});
  handle("POST /api/v1/settings/mail/test", accessAdmin, &Server::postMailTest, {sessionOnly});
  handle("POST /api/v1/settings/mail/retry", accessAdmin, &Server::postMailRetry);
  handle("POST /api/v1/settings/mail/clear", accessAdmin, &Server::postMailClear);

  // Manuals, health and the front end.
  mux_.Handle("GET /healthz", [this](ResponseWriter& w, Request& r) { healthz(w, r); });
  if (AdminFS) mux_.Handle("GET /", adminHandler());
}

}  // namespace tp::server
