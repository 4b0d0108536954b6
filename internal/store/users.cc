// Users, the second factor, recovery codes and browser sessions.
#include <algorithm>

#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/store/accounts_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// ---- shared with the other account families ----

User scanUser(const Row& row) {
  User u;
  // Values are taken by position, so this list must keep the column order of TP_USER_COLS.
  row.Scan(u.ID, u.Username, u.Email, u.DisplayName, u.Locale, u.Role, u.AuthSource, u.PasswordHash, u.TOTPSecret,
           u.TOTPPending, u.TOTPLastStep, u.CreatedAt, u.UpdatedAt, u.LastLoginAt, u.LocaleHint, u.DisabledAt, u.SCIM,
           u.SCIMID, u.DisabledBy);
  // Derived from the active secret alone: a user with only a pending secret still counts as not
  // enabled.
  u.TOTPEnabled = !u.TOTPSecret.empty();
  return u;
}

namespace {
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, username, email, display_name, locale, role, auth_source, password_hash, "
    "created_at, updated_at, password_changed_at) VALUES (" TP_NEXT_USER_ID ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

// The hash comes in as its own argument and u.PasswordHash is not read. The one time value fills
// created_at, updated_at and password_changed_at. Errors go back unmapped, so a caller that wants
// the unique-constraint errors has to pass them through uniqueErr, as CreateUser does.
Result<int64_t> insertUser(const querier& q, const User& u, std::string_view passwordHash, int64_t now) {
  TP_ASSIGN_OR_RETURN(ExecResult res, q.Exec(kInsertUser, {u.Username, u.Email, u.DisplayName, u.Locale, u.Role,
                                                           u.AuthSource, passwordHash, now, now, now}));
  return res.LastInsertID;
}

namespace {

Result<std::vector<User>> scanUsers(Result<Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<User> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanUser(r));
  return out;
}

// Passes a failed lookup through notFound, so that callers such as SessionEnd can test for
// ErrNotFound instead of the driver's errNoRows.
Result<User> oneUser(Result<Row> row) {
  if (!row.ok()) return notFound(row.error());
  return scanUser(*row);
}

// No notFound mapping here: a COUNT query gives a row even when nothing matches, so an error is a
// real database failure.
Result<int64_t> count(Result<Row> row) {
  if (!row.ok()) return row.error();
  int64_t n = 0;
  row->Scan(n);
  return n;
}

constexpr std::string_view kUserCount = "SELECT COUNT(*) FROM users";
constexpr std::string_view kLocalAdminCount =
    "SELECT COUNT(*) FROM users WHERE role = 'admin' AND auth_source = 'local'";
constexpr std::string_view kGetUser = "SELECT " TP_USER_COLS " FROM users WHERE id = ?";
constexpr std::string_view kUserByUsername = "SELECT " TP_USER_COLS " FROM users WHERE username = ?";
// Candidates by user name (the column compares without regard to ASCII case) or non-empty
// e-mail; local accounts with a password first, then the user-name match.
constexpr std::string_view kUserByLogin =
    "SELECT " TP_USER_COLS
    " FROM users WHERE username = ? OR (email <> '' AND email = ? COLLATE "
    "NOCASE) ORDER BY (auth_source = 'local' AND password_hash <> '') DESC, (username = ?) DESC "
    "LIMIT 1";
constexpr std::string_view kListUsers = "SELECT " TP_USER_COLS " FROM users ORDER BY username COLLATE NOCASE";
constexpr std::string_view kUpdateUser =
    "UPDATE users SET username = ?, email = ?, display_name = ?, locale = ?, role = ?, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = ?";
constexpr std::string_view kSetPassword =
    "UPDATE users SET password_hash = ?, password_changed_at = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kSetRole = "UPDATE users SET role = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kTouchLogin = "UPDATE users SET last_login_at = ? WHERE id = ?";
// The last condition skips the write when the hint is already stored. Zero changed rows is
// therefore a normal outcome, and SetLocaleHint looks only at the statement's error.
constexpr std::string_view kSetLocaleHint = "UPDATE users SET locale_hint = ? WHERE id = ? AND locale_hint <> ?";

// Must test the same conditions as kLocalAdminCount, because UpdateUser and DeleteUser use this to
// decide whether the row at hand is one of those counted.
bool isLocalAdmin(const User& u) { return u.Role == "admin" && u.AuthSource == "local"; }

}  // namespace

// ---- users ----

Result<int64_t> Store::UserCount() { return count(db().QueryRow(kUserCount)); }

Result<int64_t> Store::LocalAdminCount() { return count(db().QueryRow(kLocalAdminCount)); }

// Hashes first, so a hashing failure leaves u untouched. The defaults for role and source are
// written into u before the insert and stay there if it fails; the id, times and hash are set only
// after it succeeds.
Err Store::CreateUser(User& u, std::string_view password) {
  TP_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(password));
  if (u.Role.empty()) u.Role = "user";
  if (u.AuthSource.empty()) u.AuthSource = "local";
  int64_t now = unix();
  auto id = insertUser(db(), u, hash, now);
  if (!id.ok()) return uniqueErr(id.error());
  u.ID = *id;
  u.CreatedAt = now;
  u.UpdatedAt = now;
  u.PasswordHash = std::move(hash);
  return Err();
}

Result<User> Store::GetUser(int64_t id) { return oneUser(db().QueryRow(kGetUser, {id})); }

Result<User> Store::UserByUsername(std::string_view name) { return oneUser(db().QueryRow(kUserByUsername, {name})); }

Result<User> Store::UserByLogin(std::string_view login) {
  std::string_view l = auth::TrimSpace(login);
  if (l.empty()) return ErrNotFound;
  // The login is bound three times: user name, e-mail and the sort key. A local account with a
  // password that matches by e-mail sorts as (1, 0) and so comes before an account without a local
  // password that matches by user name, (0, 1).
  return oneUser(db().QueryRow(kUserByLogin, {l, l, l}));
}

Result<std::vector<User>> Store::ListUsers() { return scanUsers(db().Query(kListUsers)); }

// Lookup, count and update share one transaction, so the admin count still holds when the row is
// written. The statement does not write auth_source, which leaves the role as the only field here
// that can end local admin status. u.UpdatedAt is changed before the update runs and keeps the new
// value if that fails.
Err Store::UpdateUser(const Context& ctx, User& u) {
  return WithTx(ctx, [&](Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(User stored, tx.GetUser(u.ID));
    // Tests the stored row, since u already carries the requested role.
    if (isLocalAdmin(stored) && u.Role != "admin") {
      TP_ASSIGN_OR_RETURN(int64_t admins, tx.LocalAdminCount());
      // The count includes this user. With 1 the change would leave no local admin and is refused;
      // with 2 one remains and it goes through.
      if (admins <= 1) return ErrLastAdmin;
    }
    u.UpdatedAt = tx.unix();
    return uniqueErr(
        affected(tx.db().Exec(kUpdateUser, {u.Username, u.Email, u.DisplayName, u.Locale, u.Role, u.UpdatedAt, u.ID})));
  });
}

// Applies the same rule as UpdateUser. Returning ErrLastAdmin from the function makes WithTx roll
// the level back before handing the error on.
Err Store::DeleteUser(const Context& ctx, int64_t id) {
  return WithTx(ctx, [&](Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(User stored, tx.GetUser(id));
    if (isLocalAdmin(stored)) {
      TP_ASSIGN_OR_RETURN(int64_t admins, tx.LocalAdminCount());
      if (admins <= 1) return ErrLastAdmin;
    }
    return affected(tx.db().Exec(kDeleteUser, {id}));
  });
}

Err Store::SetPassword(int64_t id, std::string_view password) {
  TP_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(password));
  // One clock reading serves both columns, so password_changed_at and updated_at are equal after a
  // password change.
  int64_t now = unix();
  return affected(db().Exec(kSetPassword, {hash, now, now, id}));
}

Err Store::SetRole(int64_t id, std::string_view role) { return affected(db().Exec(kSetRole, {role, unix(), id})); }

// Leaves updated_at alone, since a login is not an edit of the account. An id that matches no row
// gives no error.
Err Store::TouchLogin(int64_t id) { return db().Exec(kTouchLogin, {unix(), id}).error(); }

Err Store::SetLocaleHint(int64_t id, std::string_view hint) {
  return db().Exec(kSetLocaleHint, {hint, id, hint}).error();
}

// ---- second factor ----

namespace {
constexpr std::string_view kDeleteRecoveryCodes = "DELETE FROM recovery_codes WHERE user_id = ?";
constexpr std::string_view kInsertRecoveryCode = "INSERT INTO recovery_codes (user_id, code_hash) VALUES (?, ?)";
// The used_at test sits in the UPDATE itself, so a code can be claimed once even when two requests
// race. The row stays, marked as used, until the set is replaced or the factor is disabled.
constexpr std::string_view kUseRecoveryCode =
    "UPDATE recovery_codes SET used_at = ? WHERE user_id = ? AND code_hash = ? AND used_at IS "
    "NULL";
constexpr std::string_view kRecoveryCodesLeft =
    "SELECT COUNT(*) FROM recovery_codes WHERE user_id = ? AND used_at IS NULL";
}  // namespace

namespace {
constexpr std::string_view kSetTOTPPending = "UPDATE users SET totp_pending = ? WHERE id = ?";
// Activates the secret, clears the pending one and stores the given step as already used, so
// UseTOTPStep refuses that same step afterwards.
constexpr std::string_view kEnableTOTP =
    "UPDATE users SET totp_secret = ?, totp_pending = '', totp_last_step = ?, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kDisableTOTP =
    "UPDATE users SET totp_secret = '', totp_pending = '', totp_last_step = 0, updated_at = ? "
    "WHERE id = ?";
// The update itself decides, so of two racing uses of one step exactly one wins.
constexpr std::string_view kUseTOTPStep = "UPDATE users SET totp_last_step = ? WHERE id = ? AND totp_last_step < ?";
constexpr std::string_view kListTOTPRaw =
    "SELECT id, totp_secret, totp_pending FROM users WHERE totp_secret <> '' OR totp_pending <> "
    "'' ORDER BY id";
constexpr std::string_view kSetTOTPRaw = "UPDATE users SET totp_secret = ?, totp_pending = ? WHERE id = ?";
}  // namespace

// Writes only the pending column, so a factor that is already active keeps its secret until
// EnableTOTP replaces it.
Err Store::SetTOTPPending(int64_t id, std::string_view sealedSecret) {
  return affected(db().Exec(kSetTOTPPending, {sealedSecret, id}));
}

// ReplaceRecoveryCodes is called on tx, so its own WithTx becomes a savepoint inside this
// transaction. If storing a code fails, the new secret is rolled back too, and the user is not
// left with a factor whose codes are missing.
Err Store::EnableTOTP(const Context& ctx, int64_t id, std::string_view sealedSecret, int64_t step,
                      const std::vector<std::string>& codeHashes) {
  return WithTx(ctx, [&](Store& tx) -> Err {
    TP_RETURN_IF_ERROR(affected(tx.db().Exec(kEnableTOTP, {sealedSecret, step, tx.unix(), id})));
    return tx.ReplaceRecoveryCodes(id, codeHashes);
  });
}

Err Store::DisableTOTP(const Context& ctx, int64_t id) {
  return WithTx(ctx, [&](Store& tx) -> Err {
    TP_RETURN_IF_ERROR(affected(tx.db().Exec(kDisableTOTP, {tx.unix(), id})));
    // Only the statement's error counts here: a user with no recovery codes left can still disable
    // the factor.
    return tx.db().Exec(kDeleteRecoveryCodes, {id}).error();
  });
}

// Accepts a step only if it is greater than the last one stored. With 100 stored, 100 and 99
// change no row and give false, while 101 is stored and gives true. An unknown id also gives
// false.
Result<bool> Store::UseTOTPStep(int64_t id, int64_t step) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kUseTOTPStep, {step, id, step}));
  return res.RowsAffected == 1;
}

Result<std::vector<TOTPRaw>> Store::ListTOTPRaw() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListTOTPRaw));
  std::vector<TOTPRaw> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i].UserID, out[i].Secret, out[i].Pending);
  return out;
}

// Overwrites both columns, so a caller changing one must pass the current value of the other, for
// example from ListTOTPRaw. The last used step and updated_at stay as they are.
Err Store::SetTOTPRaw(int64_t id, std::string_view secret, std::string_view pending) {
  return affected(db().Exec(kSetTOTPRaw, {secret, pending, id}));
}

// ---- recovery codes ----

Err Store::ReplaceRecoveryCodes(int64_t userID, const std::vector<std::string>& codeHashes) {
  // The background context does not cut this off from an outer transaction: when nested, beginCtx
  // still checks the context that transaction was started with.
  return WithTx(Context::Background(), [&](Store& tx) -> Err {
    // Removes used and unused codes alike, so an empty list leaves the user with none.
    TP_RETURN_IF_ERROR(tx.db().Exec(kDeleteRecoveryCodes, {userID}));
    for (const std::string& h : codeHashes) {
      TP_RETURN_IF_ERROR(tx.db().Exec(kInsertRecoveryCode, {userID, h}));
    }
    return Err();
  });
}

// False covers both an unknown code and one already used; the changed-row count does not tell them
// apart.
Result<bool> Store::UseRecoveryCode(int64_t userID, std::string_view codeHash) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kUseRecoveryCode, {unix(), userID, codeHash}));
  return res.RowsAffected > 0;
}

Result<int64_t> Store::RecoveryCodesLeft(int64_t userID) { return count(db().QueryRow(kRecoveryCodesLeft, {userID})); }

// ---- sessions ----

namespace {
constexpr size_t kMaxUserAgent = 300;  // bytes

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (token_hash, user_id, created_at, expires_at, ip, user_agent, passkey, "
    "sso_issuer, sso_subject, sso_sid, sso_id_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Expiry is checked on read, so a session stops working on time even if PurgeSessions has not run
// yet. With expires_at 1000 it is found at 999 but not at 1000, the first second at which the
// purge may delete it.
constexpr std::string_view kSessionByHash =
    "SELECT token_hash, user_id, created_at, expires_at, impersonating_user_id, "
    "impersonating_since, passkey FROM sessions WHERE token_hash = ? AND expires_at > ?";
constexpr std::string_view kSetImpersonation =
    "UPDATE sessions SET impersonating_user_id = ?, impersonating_since = ? WHERE token_hash = ?";
// The IS NOT NULL test makes the changed-row count meaningful: ClearImpersonation returns true
// only if an impersonation was actually ended.
constexpr std::string_view kClearImpersonation =
    "UPDATE sessions SET impersonating_user_id = NULL, impersonating_since = 0 WHERE token_hash = "
    "? AND impersonating_user_id IS NOT NULL";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?";
// RETURNING hands back the hashes of the deleted rows, which is why DeleteUserSessions runs this
// through Query rather than Exec.
constexpr std::string_view kDeleteUserSessions =
    "DELETE FROM sessions WHERE user_id = ? AND token_hash <> ? RETURNING token_hash";
constexpr std::string_view kPurgeSessions = "DELETE FROM sessions WHERE expires_at <= ?";
constexpr std::string_view kPurgeEndedSessions = "DELETE FROM ended_sessions WHERE expires_at <= ?";
// The numbered parameters let both halves share two bound values. A token is resolved to its owner
// whether its row is in sessions or in ended_sessions.
constexpr std::string_view kSessionOwner =
    "SELECT user_id FROM sessions WHERE token_hash = ?1 AND expires_at > ?2 UNION ALL "
    "SELECT user_id FROM ended_sessions WHERE token_hash = ?1 AND expires_at > ?2 LIMIT 1";
constexpr std::string_view kOwnSessionHashes =
    "SELECT token_hash FROM sessions WHERE user_id = ? AND expires_at > ? AND impersonating_user_id IS NULL";
}  // namespace

// Runs OpenSession without a caller context or locale hint and passes on just the token, dropping
// the login time.
Result<std::string> Store::CreateSessionFull(int64_t userID, Duration lifetime, std::string_view ip,
                                             std::string_view userAgent, bool passkey,
                                             const std::optional<SSOLogin>& sso) {
  TP_ASSIGN_OR_RETURN(OpenedSession s,
                      OpenSession(Context::Background(), userID, lifetime, ip, userAgent, passkey, sso, ""));
  return std::move(s.Token);
}

Result<OpenedSession> Store::OpenSession(const Context& ctx, int64_t userID, Duration lifetime, std::string_view ip,
                                         std::string_view userAgent, bool passkey, const std::optional<SSOLogin>& sso,
                                         std::string_view localeHint) {
  OpenedSession out;
  // The plain token exists only in the returned value. The table gets its hash, so a lost token
  // cannot be read back, and lookups hash the presented token first.
  out.Token = auth::RandomToken();
  // Read once, so created_at, last_login_at and the returned LoginAt agree, and the expiry is
  // exactly one lifetime later.
  Time t = now();
  out.LoginAt = Unix(t);
  // Without a single sign-on login the sso columns are filled from a default SSOLogin, so one
  // INSERT serves both cases.
  SSOLogin s = sso.value_or(SSOLogin{});
  // The row, the stamp and the hint land together or not at all.
  TP_RETURN_IF_ERROR(WithTx(ctx,
                            [&](Store& tx) -> Err {
                              TP_RETURN_IF_ERROR(
                                  tx.db().Exec(kInsertSession,
                                               {auth::HashToken(out.Token), userID, Unix(t),
                                                Unix(t + std::chrono::duration_cast<Time::duration>(lifetime)), ip,
                                                userAgent.substr(0, kMaxUserAgent), passkey, s.Issuer, s.Subject, s.SID,
                                                s.IDTokenEnc}));
                              // Runs the statement directly because TouchLogin would read the
                              // clock again and could store a time different from LoginAt.
                              TP_RETURN_IF_ERROR(tx.db().Exec(kTouchLogin, {out.LoginAt, userID}));
                              // Only a hint for mails: a failure changes nothing else.
                              if (!localeHint.empty()) (void)tx.SetLocaleHint(userID, localeHint);
                              return Err();
                            }),
                     "");
  return out;
}

// Returns the session's owner, not the user being impersonated; that id is only carried in the
// Session. An unknown or expired token and a missing or disabled owner all give ErrNotFound, and
// SessionEnd is the call that tells the reasons apart.
Result<std::pair<User, Session>> Store::SessionUser(std::string_view token) {
  auto row = db().QueryRow(kSessionByHash, {auth::HashToken(token), unix()});
  if (!row.ok()) return notFound(row.error());
  Session s;
  row->Scan(s.TokenHash, s.UserID, s.CreatedAt, s.ExpiresAt, s.ImpersonatingUserID, s.ImpersonatingSince, s.Passkey);
  TP_ASSIGN_OR_RETURN(User u, GetUser(s.UserID));
  if (u.Disabled()) return ErrNotFound;
  return std::pair{std::move(u), std::move(s)};
}

// Explains why a token no longer works: "deleted" if its owner is gone, "disabled" if the owner is
// disabled. An empty string means there is no such reason, either because neither table has an
// unexpired row or because the owner is active.
Result<std::string> Store::SessionEnd(std::string_view token) {
  auto row = db().QueryRow(kSessionOwner, {auth::HashToken(token), unix()});
  if (!row.ok()) {
    // The row comes straight from QueryRow, so the test is for errNoRows; GetUser below has
    // already mapped its error to ErrNotFound.
    if (Is(row.error(), errNoRows)) return std::string();
    return row.error();
  }
  int64_t userID = 0;
  row->Scan(userID);
  auto u = GetUser(userID);
  if (!u.ok()) {
    if (Is(u.error(), ErrNotFound)) return std::string("deleted");
    return u.error();
  }
  return std::string(u->Disabled() ? "disabled" : "");
}

Result<std::vector<std::string>> Store::OwnSessionHashes(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kOwnSessionHashes, {userID, unix()}));
  std::vector<std::string> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i]);
  return out;
}

// Takes the token's hash, not the token as DeleteSession does. Returns the stored start time so
// the caller need not read the row again.
Result<int64_t> Store::SetImpersonation(std::string_view tokenHash, int64_t viewedID) {
  int64_t now = unix();
  TP_RETURN_IF_ERROR(affected(db().Exec(kSetImpersonation, {viewedID, now, tokenHash})));
  return now;
}

Result<bool> Store::ClearImpersonation(std::string_view tokenHash) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kClearImpersonation, {tokenHash}));
  return res.RowsAffected == 1;
}

// Hashes the plain token itself. Deleting a session that is already gone is not an error, so a
// repeated logout succeeds.
Err Store::DeleteSession(std::string_view token) { return db().Exec(kDeleteSession, {auth::HashToken(token)}).error(); }

// Deletes the user's sessions except the one with keepHash and returns the hashes of those
// removed. Expired rows not yet purged are included, since the statement does not look at
// expires_at.
Result<std::vector<std::string>> Store::DeleteUserSessions(int64_t userID, std::string_view keepHash) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kDeleteUserSessions, {userID, keepHash}));
  std::vector<std::string> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i]);
  return out;
}

// Both tables are purged against the same time. The deletes are separate statements, so if the
// second fails the first may stand, and a later run removes what remains.
Err Store::PurgeSessions() {
  int64_t now = unix();
  TP_RETURN_IF_ERROR(db().Exec(kPurgeSessions, {now}));
  return db().Exec(kPurgeEndedSessions, {now}).error();
}

}  // namespace tp::store
