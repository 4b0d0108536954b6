// The fixed refusals of package server, in one list: each a coded error with the status that
// `replyErr` answers it with. Helpers return these; handlers hand them to `replyErr`.
// A refusal declared without a status takes the status of its code from replyErr's code table
// (reply.cc), so no status is written twice; one with a status answers with it even where its
// code answers otherwise elsewhere (the sign-in's "auth.totpInvalid" is 401, the re-check's 403).
// Refusals whose params change per request are made with apierr::New where they arise (at the
// status of their code), or from a fixed refusal here with apierr::WithParams (at its status).
// reply_test.cc holds every refusal of this list with its status.
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::server {

// ---- The request wrapper ----
inline constexpr Fixed errCSRFMissing{"auth.csrfMissing", "missing X-TP-CSRF header", 403, "header", "X-TP-CSRF"};
inline constexpr Fixed errAuthRequired{"auth.required", "authentication required", 401};
// The refusal of a session cookie whose session ended with its account: only the holder of the
// cookie learns why.
inline constexpr Fixed errSessionAccountDeleted{"session.accountDeleted",
                                                "the account of this session no longer exists", 401};
inline constexpr Fixed errSessionAccountDisabled{"session.accountDisabled", "the account of this session is disabled",
                                                 401};
inline constexpr Fixed errTokenNotAllowed{"auth.tokenNotAllowed",
                                          "this action needs a browser session – it is not available with an API token",
                                          403};
inline constexpr Fixed errAdminRequired{"auth.adminRequired", "administrator rights required", 403};
inline constexpr Fixed errTOTPSetupRequired{"auth.totpSetupRequired", "two-factor authentication must be set up first",
                                            403};
inline constexpr Fixed errImpersonationReadOnly{
    "auth.impersonationReadOnly",
    "read-only while viewing as another user – return to your own account to make changes", 403};

// ---- Sign-in ----
inline constexpr Fixed errTooManyStreams{"notification.tooManyStreams",
                                         "too many live streams are open for this session – poll instead", 429, "max",
                                         8};
inline constexpr Fixed errTooManyUserStreams{"notification.tooManyStreams",
                                             "too many live streams are open for this account – poll instead", 429,
                                             "max", 32};
inline constexpr Fixed errStreamsFull{"notification.tooManyStreams",
                                      "too many live streams are open on this server – poll instead", 429};
inline constexpr Fixed errTooManyAttempts{"auth.tooManyAttempts", "too many failed logins, try again later", 429};
// The identity provider's back-channel logouts from one address beyond their rate.
inline constexpr Fixed errBackchannelRateLimited{"auth.tooManyAttempts", "too many requests, try again later", 429};
inline constexpr Fixed errInvalidCredentials{"auth.invalidCredentials", "invalid username or password", 401};
inline constexpr Fixed errChallengeExpired{"auth.challengeExpired", "the login has expired – please sign in again",
                                           401};
inline constexpr Fixed errAccountDisabled{"auth.accountDisabled",
                                          "this account is disabled – please contact your administrator", 403};
inline constexpr Fixed errSSORequired{"auth.ssoRequired",
                                      "your organization requires single sign-on – use the SSO button", 403};
inline constexpr Fixed errSetupTokenInvalid{"auth.setupTokenInvalid", "the setup token is missing or wrong", 403};
inline constexpr Fixed errSetupDone{"auth.setupDone", "setup already done", 409};
inline constexpr Fixed errRecoveryCodeInvalid{"auth.recoveryCodeInvalid", "invalid or already used recovery code", 401};
inline constexpr Fixed errTOTPReused{"auth.totpReused", "this code has already been used – wait for the next one", 401};
inline constexpr Fixed errTOTPWrong{"auth.totpInvalid", "invalid code", 401};  // the second sign-in step

// ---- Re-checks of one's own password and code ----
inline constexpr Fixed errWrongPassword{"auth.wrongPassword", "current password is wrong", 403};
inline constexpr Fixed errTOTPInvalid{"auth.totpInvalid", "invalid code", 403};
inline constexpr Fixed errTOTPUnavailable{"auth.totpUnavailable",
                                          "two-factor authentication cannot be checked – the encryption key is "
                                          "missing or was changed; contact your administrator",
                                          503};

// ---- Own account ----
inline constexpr Fixed errTOTPNotEnabled{"auth.totpNotEnabled", "two-factor authentication is not set up", 400};
inline constexpr Fixed errTOTPAlreadyEnabled{"auth.totpAlreadyEnabled", "two-factor authentication is already set up",
                                             409};
inline constexpr Fixed errTOTPSecretInvalid{"auth.totpSecretInvalid", "invalid secret (Base32, at least 128 bits)",
                                            400};
inline constexpr Fixed errNoPendingSetup{"auth.noPendingSetup", "start the setup first", 400};
inline constexpr Fixed errTOTPEnableInvalid{"auth.totpInvalid", "invalid code", 400};  // confirming a new setup
inline constexpr Fixed errTOTPRequired{"auth.totpRequired", "two-factor authentication is required for all accounts",
                                       403};
inline constexpr Fixed errPasswordNotLocal{"user.passwordNotLocal",
                                           "this account signs in through single sign-on and has no password", 400};
inline constexpr Fixed errEmailManaged{
    "user.emailManaged", "the e-mail address of this account is managed by single sign-on – ask your administrator",
    403};

// ---- Passkeys ----
inline constexpr Fixed errPasskeyNeedsDomain{
    "passkey.needsDomain",
    "passkeys need a domain name – open TavrinPublish through its domain name, not an IP address", 400};
inline constexpr Fixed errPasskeyNeedsHTTPS{"passkey.needsHTTPS", "passkeys need a secure connection (HTTPS)", 400};
inline constexpr Fixed errPasskeyLimit{"passkey.limit", "the maximum number of passkeys is reached", 400, "max", 10};
inline constexpr Fixed errPasskeyNameTooLong{"passkey.nameTooLong", "the name may have at most 60 characters", 400,
                                             "max", 60};
inline constexpr Fixed errPasskeyChallengeExpired{"passkey.challengeExpired",
                                                  "the passkey request has expired – please try again", 400};
inline constexpr Fixed errPasskeyNotLocal{"passkey.notLocal",
                                          "this account signs in through single sign-on – passkeys are not available",
                                          400};
inline constexpr Fixed errPasskeyInvalid{"passkey.invalid", "the passkey could not be verified", 400};
inline constexpr Fixed errPasskeyExists{"passkey.exists", "this passkey is already registered", 409};
inline constexpr Fixed errPasskeyFailed{"auth.passkeyFailed", "the passkey sign-in failed", 401};

// ---- Administration ----
inline constexpr Fixed errImpersonationSelf{"auth.impersonationSelf", "you cannot view as your own account", 400};
inline constexpr Fixed errImpersonationAdmin{"auth.impersonationAdmin",
                                             "administrators cannot be viewed as – they already see everything", 400};
inline constexpr Fixed errDeleteSelf{"user.deleteSelf", "you cannot delete your own account", 400};
inline constexpr Fixed errDisableSelf{"user.disableSelf", "you cannot disable your own account", 400};
inline constexpr Fixed errExpiryInPast{"group.expiryInPast", "the expiry date must be in the future", 400};
inline constexpr Fixed errTokenNameInvalid{"token.nameInvalid", "enter a name (up to 80 characters)", 400, "max", 80};
inline constexpr Fixed errTokenExpiryInvalid{"token.expiryInvalid",
                                             "the validity must be between 1 and 3650 days (0 = no expiry)", 400, "max",
                                             3650};

// ---- Single sign-on settings ----
// With the issuer as param "url": saving settings whose provider cannot be discovered is the
// administrator's input (400); the test of an issuer reports the provider failing (502).
inline constexpr Fixed errSSODiscoveryFailed{
    "sso.discoveryFailed", "the identity provider could not be reached or does not publish an OpenID configuration",
    400};
inline constexpr Fixed errSSOProbeFailed{
    "sso.discoveryFailed", "the identity provider could not be reached or does not publish an OpenID configuration",
    502};

// ---- Workspaces ----
inline constexpr Fixed errOwnerRequired{"workspace.ownerRequired", "only owners and administrators may change this",
                                        403};

// ---- Rights ----
// A refusal by the rights without a named area or action (status of "perm.denied").
inline constexpr Fixed errDenied{"perm.denied", "you are not allowed to do this"};

// ---- Drafts ----
inline constexpr Fixed errOutsideMounts{"workspace.outsideMounts", "this object is not part of the workspace (mounts)",
                                        400};
inline constexpr Fixed errObjectUnknown{"package.objectUnknown", "the object does not exist in the CMS", 400};
inline constexpr Fixed errKindInvalid{"package.kindInvalid", "kind must be page, item or global", 400};
inline constexpr Fixed errBlocksTooDeep{"package.blocksTooDeep", "blocks are nested too deeply", 400, "max", 64};

// ---- Previews ----
inline constexpr Fixed errPreviewTargetNotAllowed{"preview.targetNotAllowed",
                                                  "this page cannot be used for the preview", 400};
inline constexpr Fixed errPreviewCollectionUnknown{"preview.collectionUnknown", "the collection is unknown to the CMS",
                                                   400};
inline constexpr Fixed errPreviewPageUnknown{"preview.pageUnknown",
                                             "the page for the preview does not exist in the CMS", 400};
inline constexpr Fixed errPreviewNoLive{"preview.noLive", "this object does not exist live yet", 400};
inline constexpr Fixed errPreviewTooLarge{"preview.tooLarge",
                                          "the preview would hold too many blocks or blocks nested too deeply", 400,
                                          "max", 20000};
inline constexpr Fixed errPreviewInputTooLarge{"preview.tooLarge", "the preview would hold more than 8 MiB of blocks",
                                               400, "max_mb", 8};
// ---- Package items and the editor ----
inline constexpr Fixed errOpInvalid{"package.opInvalid", "op must be create, update or delete", 400};
inline constexpr Fixed errParentRequired{"package.parentRequired",
                                         "a new page needs an existing parent page inside the workspace", 400};
inline constexpr Fixed errCannotDeleteSite{"package.cannotDeleteSite",
                                           "a whole website cannot be deleted through a package", 400};
inline constexpr Fixed errDeleteNoDraft{"package.deleteNoDraft", "an object marked for deletion has no draft", 400};
inline constexpr Fixed errLayoutFixed{"package.layoutFixed", "the layout can only be chosen for new pages", 400};
inline constexpr Fixed errResetOnlyUpdate{"package.resetOnlyUpdate",
                                          "only changes to existing objects can be reset – remove the object instead",
                                          400};
inline constexpr Fixed errFormsUnavailable{
    "cms.formsUnavailable",
    "the forms of TavrinForms cannot be loaded – the administration has to connect TavrinForms in the CMS", 502};

// ---- Media folders and the file gallery ----
// The refusal of a file or folder action the caller's folder scope does not allow (filesDenied).
inline constexpr Fixed errFilesDenied{"perm.denied", "you are not allowed to do this with files in this folder"};
inline constexpr Fixed errFileTooLarge{"file.tooLarge", "the file is too large", 413, "max_mb", 256};

// ---- Preview links and their public pages ----
inline constexpr Fixed errLinkLabelTooLong{"link.labelTooLong", "the label is too long", 400, "max", 100};
inline constexpr Fixed errLinkInactive{"link.inactive", "the link has expired or was revoked", 409};
inline constexpr Fixed errLinkNotCopyable{
    "link.notCopyable", "the link was created before links could be copied again – please create a new one", 409};
inline constexpr Fixed errLinkKeyChanged{
    "link.notCopyable", "the link cannot be decrypted (encryption key changed) – please create a new one", 409};
inline constexpr Fixed errLinkInvalid{"link.invalid", "this preview link is invalid, has expired or was revoked", 404};
inline constexpr Fixed errLinkRateLimited{"link.rateLimited", "too many requests – please try again in a minute", 429};
inline constexpr Fixed errLinkCommentsDisabled{"link.commentsDisabled", "comments are not allowed for this link", 403};
inline constexpr Fixed errLinkPreviewUnavailable{"link.previewUnavailable", "the preview is currently not available",
                                                 502};
inline constexpr Fixed errLinkNameRequired{"link.nameRequired", "please enter your name", 400};
inline constexpr Fixed errLinkNameTooLong{"link.nameTooLong", "the name is too long", 400, "max", 80};

// ---- Publishing and its schedule ----
inline constexpr Fixed errPublishDenied{"publish.denied", "you may not publish this package"};
inline constexpr Fixed errContentChanged{"publish.contentChanged",
                                         "the package was changed in the meantime – check again", 409};
// Answered 409 before the change; found inside its transaction (taken away meanwhile), 400.
inline constexpr Fixed errScheduleNone{"schedule.none", "this package has no schedule", 409};
inline constexpr Fixed errScheduleGone{"schedule.none", "this package has no schedule", 400};
// A scheduled run whose schedule was taken back or replaced while its check ran.
inline constexpr Fixed errScheduleChanged{"schedule.changed", "the schedule was changed in the meantime", 409};

// ---- Common ----
inline constexpr Fixed errNotFound{"common.notFound", "not found"};
inline constexpr Fixed errInternal{"common.internalError", "internal error", 500};

// ---- CMS connection ----
inline constexpr Fixed errCMSNotConnected{"cms.notConnected", "no CMS is connected"};
inline constexpr Fixed errWebhookRateLimited{"cms.webhookRateLimited", "too many webhook requests", 429};
inline constexpr Fixed errWebhookNotConfigured{"cms.notConnected", "no CMS webhook is configured", 404};
inline constexpr Fixed errWebhookTooLarge{"cms.webhookTooLarge", "webhook body too large", 413};
inline constexpr Fixed errWebhookSecretUnavailable{"cms.webhookSecretUnavailable",
                                                   "the webhook secret cannot be decrypted", 503};
inline constexpr Fixed errWebhookSignatureInvalid{"cms.webhookSignatureInvalid", "invalid webhook signature", 401};
inline constexpr Fixed errWebhookBodyInvalid{"common.invalidJSON", "invalid webhook body", 400};

// ---- Notifications, translation tasks and the configuration file ----
inline constexpr Fixed errNothingSelected{"notify.nothingSelected", "no notifications selected", 400};
inline constexpr Fixed errJobClosed{"translation.jobClosed", "this translation task is already closed", 409};
inline constexpr Fixed errConfigTooLarge{"config.tooLarge", "the configuration file is too large", 400};

// ---- Links to other installations and forwarding ----
inline constexpr Fixed errRemoteNameInvalid{"remote.nameInvalid", "enter a name (up to 80 characters)", 400, "max", 80};
inline constexpr Fixed errRemoteURLInvalid{
    "remote.urlInvalid", "enter the address of the remote instance (https://…; http only for localhost)", 400};
inline constexpr Fixed errRemoteTokenMissing{"remote.tokenMissing", "enter the API token of the remote instance", 400};
inline constexpr Fixed errRemoteUnreachable{"remote.unreachable", "the remote instance cannot be reached", 502};
// Forwarded media refused by the media limiter or the cap on answers in progress: answered 429
// with the plain text "too many requests", as this installation's media are.
inline constexpr Fixed errRemoteMediaBusy{"too many requests"};
inline constexpr Fixed errRemoteAuthFailed{"remote.authFailed", "the remote instance rejected the API token", 502};
inline constexpr Fixed errRemoteNotTavrin{"remote.notTavrinPublish",
                                          "this address does not belong to an TavrinPublish instance", 502};
inline constexpr Fixed errRemoteTokenUnusable{"remote.authFailed", "the stored token cannot be used – enter it again",
                                              502};
inline constexpr Fixed errRemoteTokenUnreadable{"remote.tokenUnreadable",
                                                "the stored token cannot be decrypted – enter it again", 200};

}  // namespace tp::server
