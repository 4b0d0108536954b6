// Sessions and the sign-in door: opening and ending sessions, the sign-in status, the first
// setup, password sign-in, the second step (TOTP or recovery code) and sign-out.
#include <openssl/crypto.h>

#include "internal/apierr/apierr.h"
#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/notify/notify.h"
#include "internal/server/internal.h"
#include "internal/server/remote.h"
#include "internal/server/secrets.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// The session cookie with value for maxAge seconds; maxAge < 0 deletes it.
void setSessionCookie(ResponseWriter& w, bool secure, std::string value, int maxAge) {
  http::SetCookieSpec c;
  c.Name = std::string(kSessionCookie);
  c.Value = std::move(value);
  // A browser replaces or deletes a cookie only if name and path agree with the stored one.
  // Setting and deleting both go through this function, so they cannot drift apart.
  c.Path = "/";
  c.MaxAge = maxAge;
  // Keeps the token out of reach of scripts in the page.
  c.HttpOnly = true;
  c.Secure = secure;
  // Lax lets the cookie come along when someone follows a link from another site, but not with a
  // form posted from there.
  c.Same = http::SetCookieSpec::SameSite::Lax;
  http::SetCookie(w, c);
}

// Equal texts, compared in constant time for equal lengths; different lengths never match.
bool sameSecret(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads the same number of bytes from both
  // texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether u still owes the two-factor set-up in a session opened as s.
bool owesTOTP(const store::User* u, const store::Session* s, bool require2FA) {
  // Accounts from single sign-on are exempt, and so is a session opened with a passkey. A null
  // session counts as one without a passkey.
  return u && !u->TOTPEnabled && u->AuthSource != "oidc" && require2FA && !(s && s->Passkey);
}

// The fields of a statusObject hold finished JSON text, so booleans are written as words and a
// missing user as kNull.
json::Raw rawBool(bool v) { return json::Raw{v ? "true" : "false"}; }
const json::Raw kNull{"null"};

// Login takes precedence; authLogin looks at Username only when Login is blank after trimming.
struct loginRequest {
  std::string Login;
  std::string Username;
  std::string Password;
  static auto JSONFields() {
    return json::List{json::F("login", &loginRequest::Login), json::F("username", &loginRequest::Username),
                      json::F("password", &loginRequest::Password)};
  }
};

// Challenge may be empty after single sign-on, in which case authLoginTOTP takes the token from a
// cookie.
struct totpRequest {
  std::string Challenge;
  std::string Code;
  static auto JSONFields() {
    return json::List{json::F("challenge", &totpRequest::Challenge), json::F("code", &totpRequest::Code)};
  }
};

}  // namespace

// ---- Pending second steps ----

std::string challengeStore::createWith(int64_t userID, std::optional<ssoPending> sso) {
  // The map is keyed by the hash of the token; the plain token exists only in the return value.
  std::string token = auth::RandomToken();
  std::lock_guard lk(mu_);
  Time now = now_();
  // Expired entries are cleared whenever a new one is added, so abandoned sign-ins do not pile up
  // and no timer is needed.
  std::erase_if(m_, [&](const auto& kv) { return now > kv.second.expires; });
  m_[auth::HashToken(token)] = challenge{userID, now + kChallengeLife, 0, std::move(sso)};
  return token;
}

// Returns a copy that stays usable after the lock is released, even when attempt erases the entry.
// Looking does not count as a try.
std::optional<challenge> challengeStore::get(std::string_view token) {
  std::lock_guard lk(mu_);
  auto it = m_.find(auth::HashToken(token));
  if (it == m_.end() || now_() > it->second.expires) return std::nullopt;
  return it->second;
}

// Counts the try before the code is examined, so parallel guesses cannot share one. The last
// permitted try still returns true but erases the entry: with a limit of 3, say, three calls
// return true and the fourth returns false.
bool challengeStore::attempt(std::string_view token) {
  std::lock_guard lk(mu_);
  auto it = m_.find(auth::HashToken(token));
  if (it == m_.end() || now_() > it->second.expires) return false;
  if (++it->second.attempts >= kChallengeTries) m_.erase(it);
  return true;
}

void challengeStore::drop(std::string_view token) {
  std::lock_guard lk(mu_);
  m_.erase(auth::HashToken(token));
}

// May include expired entries, because get and attempt ignore them without removing them.
size_t challengeStore::size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// ---- Rules shared with other account routes ----

Err Server::checkPassword(std::string_view password) const {
  // The minimum counts characters and the maximum counts bytes: ten times "ü" is 10 for the first
  // check and 20 for the second.
  int64_t min = securitySettings()->MinPasswordLength;
  if (static_cast<int64_t>(auth::DecodeUTF8(password).size()) < min) {
    return apierr::New("auth.passwordTooShort", "password too short", "min", min);
  }
  // A password of exactly kMaxPasswordBytes is still accepted.
  if (password.size() > kMaxPasswordBytes) {
    return apierr::New("auth.passwordTooLong", "password too long", "max", static_cast<int>(kMaxPasswordBytes));
  }
  return {};
}

// An empty Err means that the account may go on. A refusal writes its own audit entry, so callers
// must not add a second one.
Err Server::accountEnabled(Request& r, const store::User& u) {
  if (!u.Disabled()) return Err();
  auditAs(&r, &u, "auth.loginBlocked", "user", std::to_string(u.ID), u.Username, details("reason", "account_disabled"));
  return errAccountDisabled;
}

// Stays silent when a token is set, when an account exists and also when the accounts cannot be
// counted.
void warnOpenSetup(store::Store& st, std::string_view setupToken) {
  if (!setupToken.empty()) return;
  auto users = st.UserCount();
  if (!users.ok() || *users > 0) return;
  Logf(
      "WARNING: no account exists and no setup token is set – the first visitor to open the "
      "server becomes administrator; set TP_SETUP_TOKEN (or -setup-token) to require a token for "
      "the first setup");
}

// ---- Sessions ----

Err Server::openSessionFull(ResponseWriter& w, Request& r, store::User& u, Duration lifetime, bool passkey,
                            const std::optional<store::SSOLogin>& sso) {
  std::string lang = notify::MatchAcceptLanguage(r.Headers.Get("Accept-Language"));
  TP_ASSIGN_OR_RETURN(store::OpenedSession opened, Store.OpenSession(r.Ctx, u.ID, lifetime, clientAddr(r),
                                                                     r.Headers.Get("User-Agent"), passkey, sso, lang));
  // The caller's user is brought up to date, so the reply shows this sign-in without another read.
  u.LastLoginAt = opened.LoginAt;
  // A request without a recognised language keeps the hint from earlier sign-ins.
  if (!lang.empty()) u.LocaleHint = lang;
  // The cookie gets the same lifetime as the stored session; 12 hours, for example, become 43200
  // seconds.
  int maxAge = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  // Set only once the session exists. Being a header, it has to be in place before the caller
  // writes the reply body.
  setSessionCookie(w, Secure, std::move(opened.Token), maxAge);
  return Err();
}

Err startSession(Server& s, ResponseWriter& w, Request& r, store::User& u, bool passkey) {
  Duration lifetime = std::chrono::hours(requestSettings(s, r).SessionHours);
  return s.openSessionFull(w, r, u, lifetime, passkey, std::nullopt);
}

// A blank session with just its Passkey flag set is enough, because statusFor reads nothing else
// from it.
statusObject signedInStatus(const Server& s, Request& r, const store::User& u, bool passkey) {
  store::Session sess;
  sess.Passkey = passkey;
  return statusFor(s, requestSettings(s, r), u, sess);
}

void Server::endBrowserSession(Request& r) {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie || cookie->empty()) return;
  (void)Store.DeleteSession(*cookie);
  // Open streams are found by the hash of the token. They are closed separately, as deleting the
  // stored session does not reach them here.
  closeSessionStreams(auth::HashToken(*cookie));
}

statusObject statusFor(const Server& srv, const SecuritySettings& sec, const std::optional<store::User>& u,
                       const std::optional<store::Session>& s) {
  statusObject o;
  // Anyone whose status is built here has an account or comes from a route that found one, so the
  // first setup is over.
  o["setup_required"] = rawBool(false);
  o["user"] = u ? rawJSON(*u) : kNull;
  o["totp_setup_required"] = rawBool(owesTOTP(u ? &*u : nullptr, s ? &*s : nullptr, sec.Require2FA));
  o["require_2fa"] = rawBool(sec.Require2FA);
  o["min_password_length"] = rawJSON(sec.MinPasswordLength);
  o["version"] = rawJSON(srv.Version);
  return o;
}

statusObject statusForPrincipal(const Server& s, const SecuritySettings& sec, const principal& p) {
  statusObject o = statusFor(s, sec, p.User, p.Session);
  auto view = impersonationInfo(p);
  if (!view) return o;
  o["impersonating"] = rawJSON(*view);
  // During impersonation, user is the person being viewed, but the two-factor set-up is owed by
  // the one who really signed in. The value from statusFor is therefore overwritten with one for
  // Actor.
  o["totp_setup_required"] = rawBool(owesTOTP(&*p.Actor, p.Session ? &*p.Session : nullptr, sec.Require2FA));
  return o;
}

void Server::authStatus(ResponseWriter& w, Request& r) {
  if (principal* p = principalFrom(r)) {
    statusObject o = statusForPrincipal(*this, requestSettings(*this, r), *p);
    if (auto remote = remoteInfo(Store, r, *p)) o["remote"] = rawJSON(*remote);
    writeJSON(w, 200, o);
    return;
  }
  auto users = Store.UserCount();
  if (!users.ok()) return replyErr(w, users.error());
  statusObject o;
  o["user"] = kNull;
  o["setup_required"] = rawBool(*users == 0);
  // Tells the page to ask for the token, without giving it away, and only as long as no account
  // exists.
  o["setup_token"] = rawBool(*users == 0 && !signin_->setupToken.empty());
  o["min_password_length"] = rawJSON(requestSettings(*this, r).MinPasswordLength);
  if (auto sso = sso_->active()) {
    statusObject s;
    s["enabled"] = rawBool(true);
    s["name"] = rawJSON(sso->Name);
    o["sso"] = rawJSON(s);
  }
  o["passkeys"] = rawBool(true);
  // The holder of a session that ended with its account learns why (only the cookie tells).
  if (const Fixed& ended = endedRefusal(r); &ended != &errAuthRequired) o["ended"] = rawJSON(std::string(ended.code()));
  writeJSON(w, 200, o);
}

// ---- First setup ----

void Server::authSetup(ResponseWriter& w, Request& r) {
  setupRequest req;
  if (!decode(w, r, req)) return;
  // apply skips a field that is unset, so a missing name would slip past the rule for names. As an
  // empty text it is checked.
  if (!req.Username) req.Username = "";
  signinState& in = *signin_;
  if (!in.setupToken.empty()) {
    std::string ip = clientAddr(r);
    // Charged before the comparison and given back on a match, so wrong tokens add up for the
    // address.
    if (!in.limiter.reserve(ip)) return replyErr(w, errTooManyAttempts);
    if (!sameSecret(req.SetupToken, in.setupToken)) return replyErr(w, errSetupTokenInvalid);
    in.limiter.release(ip);
  }
  req.Role.reset();  // the first account is always an administrator
  store::User u;
  u.Role = "admin";
  if (Err e = req.prof().apply(u)) return replyErr(w, e);
  if (Err e = checkPassword(req.Password)) return replyErr(w, e);

  // Held from the count to the creation. Without it, two requests could both count zero accounts
  // and both create an administrator. The input is checked before, so bad requests do not hold up
  // others.
  std::lock_guard lk(in.setupMu);
  auto users = Store.UserCount();
  if (!users.ok()) return replyErr(w, users.error());
  if (*users > 0) return replyErr(w, errSetupDone);
  if (Err e = Store.CreateUser(u, req.Password)) return replyErr(w, e);
  auto sec = securitySettings();
  // Leaving the choice out keeps the present setting. Settings are saved only when the value
  // differs, and the other two are written back as they were.
  bool require2FA = req.Require2FA.value_or(sec->Require2FA);
  if (require2FA != sec->Require2FA) {
    if (Err e = saveSecurity(Store, security_, require2FA, sec->MinPasswordLength, sec->SessionHours)) {
      return replyErr(w, e);
    }
  }
  auditAs(&r, &u, "auth.setup", "user", std::to_string(u.ID), u.Username, details("require_2fa", require2FA));
  if (Err e = startSession(*this, w, r, u, false)) return replyErr(w, e);
  // The session was opened without a passkey, so with two factors required this reply reports the
  // set-up as still owed.
  writeJSON(w, 200, signedInStatus(*this, r, u, false));
}

// ---- Password sign-in ----

void Server::authLogin(ResponseWriter& w, Request& r) {
  loginRequest req;
  if (!decode(w, r, req)) return;
  std::string login(auth::TrimSpace(req.Login));
  if (login.empty()) login = std::string(auth::TrimSpace(req.Username));

  signinState& in = *signin_;
  std::string ip = clientAddr(r);
  // Both counters, this one by address and the gate by account, are charged before the password is
  // checked and given back on success. Charging only after a failure would let many parallel
  // guesses through before the first was counted.
  if (!in.limiter.reserve(ip)) return replyErr(w, errTooManyAttempts);
  std::optional<store::User> found;
  if (auto got = Store.UserByLogin(login); got.ok()) {
    found = std::move(got).value();
  } else if (!Is(got.error(), store::ErrNotFound)) {
    // A store failure says nothing about the caller's password, so the charge is returned.
    in.limiter.release(ip);
    return replyErr(w, got.error());
  }
  // An unknown login gets a key as well, with 0 as its ID, and so passes through the same gate as
  // a real account.
  std::string key = loginKey(found ? found->ID : 0, login);
  auto [wait, admitted] = in.gate.reserve(key);
  if (!admitted) {
    in.limiter.release(ip);
    return replyErr(w, errTooManyAttempts);
  }
  if (wait > Duration::zero()) in.sleep(wait);

  // An unknown login, an account from single sign-on and one without a password get the same reply
  // as a wrong password, so the caller cannot tell which logins exist. The difference shows only
  // in the audit entry.
  if (!found || found->AuthSource != "local" || found->PasswordHash.empty()) {
    // As costly as a real check, and always a failure; both charges stay.
    in.hashes.checkHash(r.Ctx, "", req.Password);
    auditAs(&r, nullptr, "auth.loginFailed", "user", "", shortName(login), details("reason", "unknown_user"));
    return replyErr(w, errInvalidCredentials);
  }
  store::User& u = *found;
  if (!in.hashes.checkHash(r.Ctx, u.PasswordHash, req.Password)) {
    auditAs(&r, &u, "auth.loginFailed", "user", std::to_string(u.ID), u.Username, details("reason", "password"));
    return replyErr(w, errInvalidCredentials);
  }
  in.limiter.release(ip);
  in.gate.release(key);
  // Asked only after the password has matched, so a wrong guess does not reveal that an account is
  // disabled.
  if (Err e = accountEnabled(r, u)) return replyErr(w, e);
  if (sso_->enforced(u)) {
    auditAs(&r, &u, "auth.loginBlocked", "user", std::to_string(u.ID), u.Username, details("reason", "sso_required"));
    return replyErr(w, errSSORequired);
  }
  // No session is opened yet and no sign-in is logged. The challenge ties the second request to
  // this password check, and authLoginTOTP does both once the code is right.
  if (u.TOTPEnabled) {
    boost::json::object out;
    out["totp_required"] = true;
    out["challenge"] = in.challenges.createWith(u.ID, std::nullopt);
    writeJSON(w, 200, out);
    return;
  }
  (void)Store.PurgeSessions();
  auditAs(&r, &u, "auth.login", "user", std::to_string(u.ID), u.Username, details("method", "password"));
  if (Err e = startSession(*this, w, r, u, false)) return replyErr(w, e);
  writeJSON(w, 200, signedInStatus(*this, r, u, false));
}

// ---- Second step ----

void Server::authLoginTOTP(ResponseWriter& w, Request& r) {
  totpRequest req;
  if (!decode(w, r, req)) return;
  std::string token = req.Challenge;
  if (token.empty()) token = r.Cookie(kSSOTOTPCookie).value_or("");

  signinState& in = *signin_;
  std::string ip = clientAddr(r);
  if (!in.limiter.reserve(ip)) return replyErr(w, errTooManyAttempts);
  // Copied before attempt runs, because the last permitted try erases the entry while its data is
  // still needed below.
  std::optional<challenge> ch = in.challenges.get(token);
  if (!ch || !in.challenges.attempt(token)) {
    // An expired or unknown challenge is not a wrong code, so the address is not charged for it.
    in.limiter.release(ip);
    return replyErr(w, errChallengeExpired);
  }
  // Counted by account and not by challenge, so signing in again with the password does not give a
  // fresh supply of guesses.
  std::string key = "t:" + std::to_string(ch->userID);
  auto [wait, admitted] = in.gate.reserve(key);
  if (!admitted) {
    in.limiter.release(ip);
    return replyErr(w, errTooManyAttempts);
  }
  if (wait > Duration::zero()) in.sleep(wait);

  // The account is read again, since it may have been disabled, deleted or relieved of TOTP after
  // the first step.
  auto got = Store.GetUser(ch->userID);
  if (!got.ok() && !Is(got.error(), store::ErrNotFound)) return replyErr(w, got.error());
  if (got.ok() && got->Disabled()) {
    in.challenges.drop(token);
    return replyErr(w, accountEnabled(r, *got));
  }
  bool live = got.ok() && got->TOTPEnabled;
  // A sign-in that began with single sign-on may finish only while a provider with the same issuer
  // is active.
  if (live && ch->sso) {
    auto sso = sso_->active();
    live = sso && sso->Issuer == ch->sso->login.Issuer;
  }
  if (!live) {
    in.challenges.drop(token);
    return replyErr(w, errChallengeExpired);
  }
  store::User u = *got;
  std::string id = std::to_string(u.ID);
  // Leaves both charges standing and does not drop the challenge, so the person can try again
  // until attempt uses it up.
  auto refuse = [&](const Fixed& err, const char* reason) {
    auditAs(&r, &u, "auth.loginFailed", "user", id, u.Username, details("reason", reason));
    replyErr(w, err);
  };

  std::string method;
  // The form of the code decides the path, so one input field serves both kinds.
  if (auth::LooksLikeRecoveryCode(req.Code)) {
    // Checks and spends the code in one call, so there is no gap in which a second request could
    // use it too.
    auto spent = Store.UseRecoveryCode(u.ID, auth::HashRecoveryCode(req.Code));
    if (!spent.ok()) return replyErr(w, spent.error());
    if (!*spent) return refuse(errRecoveryCodeInvalid, "recovery_code");
    auto left = Store.RecoveryCodesLeft(u.ID);
    auditAs(&r, &u, "2fa.recoveryUsed", "user", id, u.Username, details("left", left.ok() ? *left : 0));
    method = "recovery_code";
  } else {
    auto secret = signin_->totpSecret(u);
    if (!secret.ok()) {
      auditAs(&r, &u, "auth.loginFailed", "user", id, u.Username, details("reason", "encryption_key"));
      return replyErr(w, keyErr(secret.error()));
    }
    // Given the last step used, this recognises a code that has already served, even though its
    // time has not run out.
    auth::TOTPResult res = auth::VerifyTOTP(*secret, req.Code, now(), u.TOTPLastStep);
    bool reused = res.reused;
    if (res.valid) {
      auto claimed = Store.UseTOTPStep(u.ID, res.step);
      reused = !claimed.ok() || !*claimed;  // another request took the step first, or the write failed
    }
    // Comes before the check of valid, so a code that is both reused and not valid is reported as
    // reused.
    if (reused) return refuse(errTOTPReused, "totp_reused");
    if (!res.valid) return refuse(errTOTPWrong, "totp");
    method = "totp";
  }

  in.limiter.release(ip);
  in.gate.release(key);
  // A challenge serves for one sign-in; left in place, it could be used for another until it
  // expired.
  in.challenges.drop(token);
  (void)Store.PurgeSessions();
  if (ch->sso) {
    http::SetCookieSpec c;
    c.Name = std::string(kSSOTOTPCookie);
    // Has to equal the path the cookie was set with, or the browser keeps the old one.
    c.Path = "/api/v1/auth/";
    c.MaxAge = -1;
    c.HttpOnly = true;
    c.Secure = Secure;
    c.Same = http::SetCookieSpec::SameSite::Strict;
    http::SetCookie(w, c);
    boost::json::object d;
    d["method"] = "sso";
    d["second_factor"] = method;
    auditAs(&r, &u, "auth.login", "user", id, u.Username, std::move(d));
    // The browser's earlier session ends before its cookie is overwritten; otherwise it would stay
    // valid in the store with nobody to sign it out.
    endBrowserSession(r);
    if (Err e = openSessionFull(w, r, u, ch->sso->ttl, false, ch->sso->login)) return replyErr(w, e);
    // No session is needed here: TOTP is on for everyone who gets this far, so owesTOTP is false
    // in any case.
    writeJSON(w, 200, statusFor(*this, requestSettings(*this, r), u, std::nullopt));
    return;
  }
  auditAs(&r, &u, "auth.login", "user", id, u.Username, details("method", boost::json::value(method)));
  if (Err e = startSession(*this, w, r, u, false)) return replyErr(w, e);
  writeJSON(w, 200, signedInStatus(*this, r, u, false));
}

// ---- Sign-out ----

void Server::authLogout(ResponseWriter& w, Request& r) {
  // Works without a valid session too: the principal may be null, and the cookies are cleared
  // regardless.
  principal* p = principalFrom(r);
  if (p && p->impersonating() && p->Session) {
    endImpersonation(*this, &r, *p->Actor, *p->Session, "logout");
    // From here on the request belongs to the person who really signed in, so the audit entry
    // below is not written in the name of the one being viewed.
    p->User = p->Actor;
  }
  std::string logoutURL;
  if (auto cookie = r.Cookie(kSessionCookie); cookie && !cookie->empty()) {
    std::string hash = auth::HashToken(*cookie);
    // Must come before the session is deleted, because the address for signing out at the provider
    // is looked up by the session's hash.
    logoutURL = sso_->logoutURL(*this, r, hash);
    (void)Store.DeleteSession(*cookie);
    closeSessionStreams(hash);
  }
  if (p && p->Actor) audit(r, "auth.logout", "user", std::to_string(p->Actor->ID), p->Actor->Username);
  setSessionCookie(w, Secure, "", -1);
  setRemoteCookie(Secure, w, r, 0);
  boost::json::object out;
  out["ok"] = true;
  if (!logoutURL.empty()) out["logout_url"] = logoutURL;
  writeJSON(w, 200, out);
}

}  // namespace tp::server
