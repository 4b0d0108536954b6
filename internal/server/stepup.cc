// Re-checks of the acting user's own password (and TOTP code) before sensitive actions.
#include "internal/auth/auth.h"
#include "internal/server/internal.h"
#include "internal/server/secrets.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
std::string acctKey(int64_t userID) { return "acct:" + std::to_string(userID); }
}  // namespace

Result<std::string> signinState::totpSecret(const store::User& u) const { return totpBox.Decrypt(u.TOTPSecret); }

Err signinState::checkOwnPassword(Request& r, const store::User& u, std::string_view password) {
  std::string key = acctKey(u.ID);
  if (!acctLimiter.reserve(key)) return errTooManyAttempts;
  // An account without a password hash runs the dummy check and always fails.
  if (!hashes.checkHash(r.Ctx, u.PasswordHash, password)) return errWrongPassword;
  acctLimiter.release(key);
  return Err();
}

Err Server::stepUp(Request& r, std::string_view password, std::string_view code) {
  principal* p = principalFrom(r);
  if (!p || !p->Actor) return errAuthRequired;
  const store::User& u = *p->Actor;
  // Single-sign-on accounts have nothing to re-enter here; a local account without a password
  // is refused by the password check.
  if (u.AuthSource != "local") return Err();
  TP_RETURN_IF_ERROR(signin_->checkOwnPassword(r, u, password));
  if (!u.TOTPEnabled) return Err();

  std::string key = acctKey(u.ID);
  if (!signin_->acctLimiter.reserve(key)) return errTooManyAttempts;
  auto secret = signin_->totpSecret(u);
  if (!secret.ok()) return keyErr(secret.error());
  auth::TOTPResult res = auth::VerifyTOTP(*secret, code, now(), u.TOTPLastStep);
  if (res.valid) {
    auto claimed = Store.UseTOTPStep(u.ID, res.step);
    if (claimed.ok() && *claimed) {
      signin_->acctLimiter.release(key);
      return Err();
    }
  }
  return errTOTPInvalid;
}

}  // namespace tp::server
