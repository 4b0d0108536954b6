// The signed-in person's own account: profile, password, TOTP set-up and recovery codes.
#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/server/internal.h"
#include "internal/server/secrets.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Used for both the URI and the issuer field of the set-up reply, so someone who types the values
// by hand gets the same issuer as someone who scans the picture.
constexpr std::string_view kTOTPIssuer = "TavrinPublish";
constexpr int kRecoveryCodes = 10;

// A failed count of the recovery codes shows as 0, while failed groups show as null. An account
// that is in no group gets an empty list instead, so a client can tell the two apart.
struct accountReply {
  store::User user;
  int64_t recoveryCodesLeft = 0;
  std::optional<std::vector<groupRef>> groups;  // null when the groups could not be read
  static auto JSONFields() {
    return json::List{json::F("user", &accountReply::user),
                      json::F("recovery_codes_left", &accountReply::recoveryCodesLeft),
                      json::F("groups", &accountReply::groups)};
  }
};

struct userReply {
  store::User user;
  static auto JSONFields() { return json::List{json::F("user", &userReply::user)}; }
};

struct codesReply {
  std::vector<std::string> codes;
  static auto JSONFields() { return json::List{json::F("recovery_codes", &codesReply::codes)}; }
};

// The secret goes out in plain text because the authenticator app needs it; the store is given the
// sealed form.
struct setupReply {
  std::string secret, uri, qrSVG, issuer, account;
  static auto JSONFields() {
    return json::List{json::F("secret", &setupReply::secret), json::F("uri", &setupReply::uri),
                      json::F("qr_svg", &setupReply::qrSVG), json::F("issuer", &setupReply::issuer),
                      json::F("account", &setupReply::account)};
  }
};

struct passwordRequest {
  std::string Current;
  std::string New;
  static auto JSONFields() {
    return json::List{json::F("current", &passwordRequest::Current), json::F("new", &passwordRequest::New)};
  }
};

// Shared by postTOTPDisable and postRecoveryCodes, which both ask for the password again within an
// open session.
struct ownPasswordRequest {
  std::string Password;
  static auto JSONFields() { return json::List{json::F("password", &ownPasswordRequest::Password)}; }
};

// An empty Secret asks the server to generate one. postTOTPSetup reads this body with decodeOpt,
// so a call without a body does the same.
struct secretRequest {
  std::string Secret;
  static auto JSONFields() { return json::List{json::F("secret", &secretRequest::Secret)}; }
};

struct codeRequest {
  std::string Code;
  static auto JSONFields() { return json::List{json::F("code", &codeRequest::Code)}; }
};

}  // namespace

// Returns the plain codes first and their hashes second, in the same order. Callers store the
// hashes and put the plain codes in their reply; the hashes cannot give the codes back later.
std::pair<std::vector<std::string>, std::vector<std::string>> newRecoveryCodes() {
  std::vector<std::string> codes = auth::GenerateRecoveryCodes(kRecoveryCodes);
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const auto& c : codes) hashes.push_back(auth::HashRecoveryCode(c));
  return {std::move(codes), std::move(hashes)};
}

// The loop filters nothing: leaving out memberships that have run out is up to Store.UserGroups.
// No groups gives an empty vector, not an error.
Result<std::vector<groupRef>> Server::userGroups(int64_t userID) {
  TP_ASSIGN_OR_RETURN(std::vector<store::UserGroup> groups, Store.UserGroups(userID), "user groups");
  std::vector<groupRef> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back(groupRef{g.GroupID, std::move(g.Name)});
  return out;
}

// The two extra reads are best effort. When one fails, its field keeps the default and the profile
// still goes out with 200.
void Server::getAccount(ResponseWriter& w, Request& r) {
  // Neither the principal nor its User is checked before use, here and in the handlers below, so
  // these routes need a signed-in person in front of them.
  const store::User& u = *principalFrom(r)->User;
  accountReply out;
  out.user = u;
  if (auto left = Store.RecoveryCodesLeft(u.ID); left.ok()) out.recoveryCodesLeft = *left;
  if (auto groups = userGroups(u.ID); groups.ok()) out.groups = std::move(groups).value();
  writeJSON(w, 200, out);
}

void Server::putAccount(ResponseWriter& w, Request& r) {
  profile req;
  if (!decode(w, r, req)) return;
  // A name or role that was sent is dropped without an error, so a client may send back the whole
  // profile it has read.
  req.Username.reset();  // name and role change only through user administration
  req.Role.reset();
  // apply writes field by field and stops at the first failure, so it works on the copy u. The
  // untouched copy serves the e-mail comparison and the audit entry.
  const store::User before = *principalFrom(r)->User;
  store::User u = before;
  if (Err e = req.apply(u)) return replyErr(w, e);
  if (!u.IsAdmin() && auth::ToLower(u.Email) != auth::ToLower(before.Email) &&
      sso_->emailManaged(before.Email, u.Email)) {
    return replyErr(w, errEmailManaged);
  }
  if (Err e = Store.UpdateUser(r.Ctx, u)) return replyErr(w, e);
  // A request that changes nothing is still stored and answered with 200, but leaves no audit
  // entry.
  if (auto diff = changes(before, u); !diff.empty()) {
    audit(r, "account.updated", "user", std::to_string(u.ID), u.Username, std::move(diff));
  }
  writeJSON(w, 200, userReply{std::move(u)});
}

void Server::postPassword(ResponseWriter& w, Request& r) {
  passwordRequest req;
  if (!decode(w, r, req)) return;
  principal& p = *principalFrom(r);
  const store::User& u = *p.User;
  // Comes before the password check, so an account without a local password costs no hash
  // computation.
  if (u.AuthSource != "local") return replyErr(w, errPasswordNotLocal);
  // The current password is checked before the rules for the new one, so when both are bad the
  // reply names the current one.
  if (Err e = signin_->checkOwnPassword(r, u, req.Current)) return replyErr(w, e);
  if (Err e = checkPassword(req.New)) return replyErr(w, e);
  // Sessions end only after the new password is stored; a failed write therefore signs nobody out.
  if (Err e = Store.SetPassword(u.ID, req.New)) return replyErr(w, e);
  // Every other session ends; this one stays signed in.
  if (Err e = endUserSessions(u.ID, p.Session ? p.Session->TokenHash : "")) return replyErr(w, e);
  audit(r, "account.passwordChanged", "user", std::to_string(u.ID), u.Username);
  writeJSON(w, 200, okReply{});
}

// Does not turn TOTP on. The secret is kept as pending until postTOTPEnable sees a code made from
// it, and a repeated call replaces the pending secret, so only the latest set-up can be confirmed.
void Server::postTOTPSetup(ResponseWriter& w, Request& r) {
  secretRequest req;
  if (!decodeOpt(w, r, req)) return;
  const store::User& u = *principalFrom(r)->User;
  if (u.TOTPEnabled) return replyErr(w, errTOTPAlreadyEnabled);
  std::string secret;
  // A secret brought along is cleaned first: "jbsw y3dp-ehpk 3pxp" becomes "JBFHX9CSUMMI2IFV". The
  // cleaned form is what gets sealed, encoded in the URI and returned.
  if (!req.Secret.empty()) {
    auto [cleaned, ok] = auth::NormalizeSecret(req.Secret);
    if (!ok) return replyErr(w, errTOTPSecretInvalid);
    secret = std::move(cleaned);
  } else {
    secret = auth::GenerateSecret();
  }
  auto sealed = signin_->totpBox.Encrypt(secret);
  if (!sealed.ok()) return replyErr(w, keyErr(sealed.error()));
  if (Err e = Store.SetTOTPPending(u.ID, *sealed)) return replyErr(w, e);
  std::string uri = auth::TOTPURI(kTOTPIssuer, u.Username, secret);
  auto svg = auth::QRSVG(uri);
  if (!svg.ok()) return replyErr(w, svg.error());
  writeJSON(w, 200, setupReply{secret, uri, std::move(*svg), std::string(kTOTPIssuer), u.Username});
}

// Demands a code before switching TOTP on, which proves that the person's app holds the pending
// secret; otherwise a failed scan could lock the account out.
void Server::postTOTPEnable(ResponseWriter& w, Request& r) {
  codeRequest req;
  if (!decode(w, r, req)) return;
  const store::User& u = *principalFrom(r)->User;
  if (u.TOTPEnabled) return replyErr(w, errTOTPAlreadyEnabled);
  if (u.TOTPPending.empty()) return replyErr(w, errNoPendingSetup);
  auto secret = signin_->totpBox.Decrypt(u.TOTPPending);
  if (!secret.ok()) return replyErr(w, keyErr(secret.error()));
  // The 0 stands where sign-in passes the account's last used step: a new secret has none yet, so
  // no step counts as reused.
  auth::TOTPResult res = auth::VerifyTOTP(*secret, req.Code, now(), 0);
  if (!res.valid) return replyErr(w, errTOTPEnableInvalid);
  auto [codes, hashes] = newRecoveryCodes();
  // Passes on the very sealed value the code was checked against, together with the step that
  // matched and the hashes of the new codes.
  if (Err e = Store.EnableTOTP(r.Ctx, u.ID, u.TOTPPending, res.step, hashes)) return replyErr(w, e);
  audit(r, "2fa.enabled", "user", std::to_string(u.ID), u.Username);
  // The plain codes leave only after their hashes are stored, so nobody is handed codes that the
  // server does not know.
  writeJSON(w, 200, codesReply{std::move(codes)});
}

void Server::postTOTPDisable(ResponseWriter& w, Request& r) {
  ownPasswordRequest req;
  if (!decode(w, r, req)) return;
  const store::User& u = *principalFrom(r)->User;
  if (!u.TOTPEnabled) return replyErr(w, errTOTPNotEnabled);
  // Comes before the password check, so the rule holds even for someone who gives the right
  // password.
  if (securitySettings()->Require2FA) return replyErr(w, errTOTPRequired);
  if (Err e = signin_->checkOwnPassword(r, u, req.Password)) return replyErr(w, e);
  if (Err e = Store.DisableTOTP(r.Ctx, u.ID)) return replyErr(w, e);
  audit(r, "2fa.disabled", "user", std::to_string(u.ID), u.Username);
  writeJSON(w, 200, okReply{});
}

// The new set replaces the old one, so codes written down earlier stop working even if they were
// never used. The password is asked for again because a recovery code can stand in for the second
// factor.
void Server::postRecoveryCodes(ResponseWriter& w, Request& r) {
  ownPasswordRequest req;
  if (!decode(w, r, req)) return;
  const store::User& u = *principalFrom(r)->User;
  if (!u.TOTPEnabled) return replyErr(w, errTOTPNotEnabled);
  if (Err e = signin_->checkOwnPassword(r, u, req.Password)) return replyErr(w, e);
  auto [codes, hashes] = newRecoveryCodes();
  if (Err e = Store.ReplaceRecoveryCodes(u.ID, hashes)) return replyErr(w, e);
  audit(r, "2fa.recoveryRegenerated", "user", std::to_string(u.ID), u.Username);
  writeJSON(w, 200, codesReply{std::move(codes)});
}

}  // namespace tp::server
