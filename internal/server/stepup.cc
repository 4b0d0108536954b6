// Re-checks of the acting user's own password (and TOTP code) before sensitive actions.
#include "internal/auth/auth.h"
#include "internal/server/secrets.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

std::string acctKey(int64_t userID) { return "acct:" + std::to_string(userID); }

void tooManyAttempts(ResponseWriter& w) {
  writeCode(w, 429, "auth.tooManyAttempts", "too many failed logins, try again later");
}

}  // namespace

Result<std::string> Server::totpSecret(const store::User& u) const { return box_.Decrypt(u.TOTPSecret); }

bool Server::checkOwnPassword(ResponseWriter& w, Request& r, const store::User& u, std::string_view password) {
  std::string key = acctKey(u.ID);
  if (!acctLimiter_.reserve(key)) {
    tooManyAttempts(w);
    return false;
  }
  // An account without a password hash runs the dummy check and always fails.
  if (!hashSem_.checkHash(r.Ctx, u.PasswordHash, password)) {
    writeCode(w, 403, "auth.wrongPassword", "current password is wrong");
    return false;
  }
  acctLimiter_.release(key);
  return true;
}

bool Server::stepUp(ResponseWriter& w, Request& r, std::string_view password, std::string_view code) {
  principal* p = principalFrom(r);
  if (!p || !p->Actor) {
    writeCode(w, 401, "auth.required", "authentication required");
    return false;
  }
  const store::User& u = *p->Actor;
  // Single-sign-on accounts have nothing to re-enter here; a local account without a password
  // is refused by the password check.
  if (u.AuthSource != "local") return true;
  if (!checkOwnPassword(w, r, u, password)) return false;
  if (!u.TOTPEnabled) return true;

  std::string key = acctKey(u.ID);
  if (!acctLimiter_.reserve(key)) {
    tooManyAttempts(w);
    return false;
  }
  auto secret = totpSecret(u);
  if (!secret.ok()) {
    writeKeyError(w, secret.error());
    return false;
  }
  auth::TOTPResult res = auth::VerifyTOTP(*secret, code, now(), u.TOTPLastStep);
  if (res.valid) {
    auto claimed = Store.UseTOTPStep(u.ID, res.step);
    if (claimed.ok() && *claimed) {
      acctLimiter_.release(key);
      return true;
    }
  }
  writeCode(w, 403, "auth.totpInvalid", "invalid code");
  return false;
}

}  // namespace tp::server
