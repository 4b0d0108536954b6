// Single sign-on: identities of a provider tied to accounts, accounts made for them, the provider
// data of sessions, back-channel logout and the memberships the provider grants (origin "idp").
#include <set>
#include <string>

#include "internal/store/accounts_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

// FreeUsername tries the base and the base with "-2" up to "-998" behind it.
constexpr int kLastUsernameSuffix = 998;

// For an unknown pair the subquery gives NULL, and id = NULL matches no row, so the lookup ends
// without a row instead of an SQL error. scanUser has to read the columns in the order of
// TP_USER_COLS.
constexpr std::string_view kUserByIdentity = "SELECT " TP_USER_COLS
                                             " FROM users WHERE id = (SELECT user_id FROM oidc_identities WHERE "
                                             "issuer = ? AND subject = ?)";
constexpr std::string_view kLinkIdentity =
    "INSERT INTO oidc_identities (issuer, subject, user_id, created_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kTouchIdentity =
    "UPDATE oidc_identities SET last_login_at = ? WHERE issuer = ? AND subject = ?";
constexpr std::string_view kHasIdentity = "SELECT EXISTS (SELECT 1 FROM oidc_identities WHERE user_id = ?)";
// The last condition skips the write when the name is already the same, so updated_at moves only
// on a real change. That is why the name is bound twice.
constexpr std::string_view kSetDisplayName =
    "UPDATE users SET display_name = ?, updated_at = ? WHERE id = ? AND display_name <> ?";
// The column compares byte-wise, so a change of letter case alone is written.
constexpr std::string_view kSetEmail = "UPDATE users SET email = ?, updated_at = ? WHERE id = ? AND email <> ?";
// Limited to accounts with auth_source 'oidc' and memberships with origin 'manual'. NOCASE ignores
// case for ASCII letters only, so names with other letters sort by their bytes.
constexpr std::string_view kManualRights =
    "SELECT m.user_id, u.username, u.display_name, m.group_id, g.name, m.expires_at, m.created_at "
    "FROM group_members m JOIN users u ON u.id = m.user_id JOIN user_groups g ON g.id = "
    "m.group_id WHERE m.origin = 'manual' AND u.auth_source = 'oidc' ORDER BY u.username COLLATE "
    "NOCASE, g.name COLLATE NOCASE";
constexpr std::string_view kUsernameCount = "SELECT COUNT(*) FROM users WHERE username = ?";
constexpr std::string_view kSessionSSO =
    "SELECT sso_issuer, sso_subject, sso_sid, sso_id_token FROM sessions WHERE token_hash = ? AND "
    "sso_issuer <> ''";
constexpr std::string_view kForgetLogoutTokens = "DELETE FROM sso_logout_tokens WHERE until < ?";
constexpr std::string_view kRememberLogoutToken =
    "INSERT INTO sso_logout_tokens (issuer, jti, until) VALUES (?, ?, ?) ON CONFLICT (issuer, jti) DO NOTHING";
constexpr std::string_view kIdpGroups =
    "SELECT group_id FROM group_members WHERE user_id = ? AND origin = 'idp' ORDER BY group_id";

// Back-channel logout: sessions of the issuer, narrowed by sid and subject where given. Sessions
// without single-sign-on data never match.
constexpr std::string_view kEndedBySIDAndSubject =
    "FROM sessions WHERE sso_issuer = ? AND sso_issuer <> '' AND sso_sid = ? AND sso_subject = ?";
constexpr std::string_view kEndedBySID = "FROM sessions WHERE sso_issuer = ? AND sso_issuer <> '' AND sso_sid = ?";
constexpr std::string_view kEndedBySubject =
    "FROM sessions WHERE sso_issuer = ? AND sso_issuer <> '' AND sso_subject = ?";
constexpr std::string_view kEndedByIssuer = "FROM sessions WHERE sso_issuer = ? AND sso_issuer <> ''";

}  // namespace

// Issuer and subject count together: the same subject at another issuer is another identity. A
// missing row becomes ErrNotFound, while other database errors pass through unchanged.
Result<User> Store::UserByIdentity(std::string_view issuer, std::string_view subject) {
  auto row = db().QueryRow(kUserByIdentity, {issuer, subject});
  if (!row.ok()) return notFound(row.error());
  return scanUser(*row);
}

// A refused insert returns the SQLite error as it is; it is not mapped by uniqueErr, whose results
// speak of usernames and emails.
Err Store::LinkIdentity(int64_t userID, std::string_view issuer, std::string_view subject) {
  return db().Exec(kLinkIdentity, {issuer, subject, userID, unix()}).error();
}

// An unknown identity is no error here: the UPDATE then changes zero rows and the number of rows
// is not looked at.
Err Store::TouchIdentity(std::string_view issuer, std::string_view subject) {
  return db().Exec(kTouchIdentity, {unix(), issuer, subject}).error();
}

// EXISTS yields one row with 0 or 1 in either case. A failed query also gives false, so a caller
// cannot tell it from an account without identities.
bool Store::HasIdentity(int64_t userID) {
  auto row = db().QueryRow(kHasIdentity, {userID});
  if (!row.ok()) return false;
  bool has = false;
  row->Scan(has);
  return has;
}

// Overwrites Role and AuthSource whatever the caller put there, even when the insert then fails.
// ID and both timestamps are filled in only after success, from the same clock reading that was
// passed to insertUser.
Err Store::CreateSSOUser(User& u) {
  u.Role = "user";
  u.AuthSource = "oidc";
  int64_t now = unix();
  auto id = insertUser(db(), u, "", now);
  if (!id.ok()) return uniqueErr(id.error());
  u.ID = *id;
  u.CreatedAt = now;
  u.UpdatedAt = now;
  return Err();
}

// An empty value means the provider sent nothing to store, and the column keeps its content. The
// name is written first, so a later error from the email statement does not by itself take the new
// name back.
Err Store::UpdateSSOProfile(int64_t userID, std::string_view email, std::string_view displayName) {
  if (!displayName.empty()) {
    TP_RETURN_IF_ERROR(db().Exec(kSetDisplayName, {displayName, unix(), userID, displayName}));
  }
  if (!email.empty()) {
    auto res = db().Exec(kSetEmail, {email, unix(), userID, email});
    // Another account holds the address: the account keeps its own.
    if (!res.ok() && !isUnique(res.error())) return res.error();
  }
  return Err();
}

// The order of the Scan arguments has to follow the column order of kManualRights, since values
// are matched by position. No matching membership gives an empty list.
Result<std::vector<ManualRight>> Store::ManualRightsOfSSOUsers() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kManualRights));
  std::vector<ManualRight> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ManualRight& m = out[i];
    rows[i].Scan(m.UserID, m.Username, m.DisplayName, m.GroupID, m.GroupName, m.ExpiresAt, m.CreatedAt);
  }
  return out;
}

// Asks for one candidate after another: for "ann", with "ann" and "ann-2" taken, the third round
// returns "ann-3". The name is not reserved, so another insert can still take it before the
// account is made; CreateSSOUser then reports the unique violation.
Result<std::string> Store::FreeUsername(std::string_view base) {
  std::string candidate(base);
  for (int n = 1; n <= kLastUsernameSuffix; ++n) {
    if (n > 1) candidate = std::string(base) + "-" + std::to_string(n);
    TP_ASSIGN_OR_RETURN(Row row, db().QueryRow(kUsernameCount, {candidate}));
    int64_t taken = 0;
    row.Scan(taken);
    if (taken == 0) return candidate;
  }
  // Reached once the base and the suffixes 2 to 998 are all in use.
  return ErrUsernameTaken;
}

// A session that exists but has an empty sso_issuer is filtered out by the query, so it gives
// ErrNotFound just like an unknown token hash.
Result<SSOLogin> Store::SessionSSO(std::string_view tokenHash) {
  auto row = db().QueryRow(kSessionSSO, {tokenHash});
  if (!row.ok()) return notFound(row.error());
  SSOLogin l;
  row->Scan(l.Issuer, l.Subject, l.SID, l.IDTokenEnc);
  return l;
}

// Lists the matching sessions and deletes them in one transaction, so the returned list names the
// rows that the DELETE removes. With both subject and sid empty, all sessions of the issuer end;
// an empty issuer matches none.
Result<std::vector<EndedSession>> Store::EndSSOSessions(std::string_view issuer, std::string_view subject,
                                                        std::string_view sid) {
  std::string_view cond;
  if (!sid.empty() && !subject.empty()) {
    cond = kEndedBySIDAndSubject;
  } else if (!sid.empty()) {
    cond = kEndedBySID;
  } else if (!subject.empty()) {
    cond = kEndedBySubject;
  } else {
    cond = kEndedByIssuer;
  }
  // Both statements are built from the same condition, so they select the same rows. Only four
  // conditions exist, which keeps the number of distinct texts in the statement cache small.
  std::string select = "SELECT token_hash, user_id " + std::string(cond);
  std::string del = "DELETE " + std::string(cond);
  // Runs call with the arguments of the chosen condition, in its order.
  auto bound = [&](auto&& call) {
    // These branches must mirror the choice of cond above. A wrong number of arguments is refused
    // by conn::exec, but sid and subject in swapped order would go unnoticed and match the wrong
    // sessions.
    if (!sid.empty() && !subject.empty()) return call(Args{issuer, sid, subject});
    if (!sid.empty()) return call(Args{issuer, sid});
    if (!subject.empty()) return call(Args{issuer, subject});
    return call(Args{issuer});
  };

  std::vector<EndedSession> ended;
  // Not bound to any request: a client that goes away does not cancel the logout.
  Err err = WithTx(Context::Background(), [&](Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(Rows rows, bound([&](Args a) { return tx.db().Query(select, a); }), "");
    ended.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(ended[i].TokenHash, ended[i].UserID);
    return bound([&](Args a) { return tx.db().Exec(del, a); }).error();
  });
  if (err) return err;
  return ended;
}

// Returns true the first time a pair of issuer and jti is seen and false while it is still
// remembered. Cleanup and insert share one transaction.
Result<bool> Store::RememberLogoutToken(std::string_view issuer, std::string_view jti, int64_t until) {
  bool fresh = false;
  // Not bound to any request, like the logout it guards.
  Err err = WithTx(Context::Background(), [&](Store& tx) -> Err {
    // Expired entries go first, so the table does not grow without end. An entry with until 1000
    // still counts at time 1000 and is dropped from 1001 on.
    TP_RETURN_IF_ERROR(tx.db().Exec(kForgetLogoutTokens, {Unix(now())}).error());
    TP_ASSIGN_OR_RETURN(ExecResult res, tx.db().Exec(kRememberLogoutToken, {issuer, jti, until}));
    // On a repeated pair DO NOTHING leaves the row alone and zero rows are changed, which is how a
    // replay shows without an error.
    fresh = res.RowsAffected == 1;
    return Err();
  });
  if (err) return err;
  return fresh;
}

// Brings the "idp" memberships of the user in line with groupIDs. With groups 1 and 2 held and 2
// and 3 wanted, 3 is added, 2 is left alone and 1 is removed. An empty list removes every
// membership of that origin.
Result<IdpSync> Store::SyncIdpMembers(const Context& ctx, int64_t userID, const std::vector<int64_t>& groupIDs) {
  IdpSync out;
  Err err = WithTx(ctx, [&](Store& tx) -> Err {
    // Starts the callback with empty lists, so the result describes this run alone.
    out = IdpSync{};
    // Only memberships of origin "idp" are read, so a group held solely by a manual grant never
    // becomes a candidate for removal below.
    TP_ASSIGN_OR_RETURN(Rows rows, tx.db().Query(kIdpGroups, {userID}));
    std::set<int64_t> held;
    for (const Row& r : rows) {
      int64_t id = 0;
      r.Scan(id);
      held.insert(id);
    }
    std::set<int64_t> wanted;
    for (int64_t g : groupIDs) {
      wanted.insert(g);
      if (held.count(g)) continue;
      Err e = tx.AddMember(g, userID, OriginIdp, std::nullopt);
      // An existing membership must not stop the sync; any other error ends the callback and no
      // lists are returned.
      if (e && !Is(e, ErrAlreadyMember)) return e;
      out.Added.push_back(g);
    }
    for (int64_t g : held) {
      if (wanted.count(g)) continue;
      TP_RETURN_IF_ERROR(tx.RemoveMember(g, userID, OriginIdp));
      out.Removed.push_back(g);
    }
    return Err();
  });
  if (err) return err;
  return out;
}

}  // namespace tp::store
