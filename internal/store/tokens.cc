// API tokens and the saved connections to other installations.
#include "internal/auth/auth.h"
#include "internal/store/accounts.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// ---- API tokens ----

namespace {

// A use within this many seconds of the recorded one is not recorded again.
constexpr int64_t kTouchInterval = 60;

// A macro, so that it joins with the literals below at compile time; the space at its end
// separates it from the clause that follows. Its column order must match scanToken. The inner join
// leaves out tokens that have no user row.
#define TP_TOKEN_SELECT                                                                  \
  "SELECT t.id, t.user_id, u.username, t.name, t.prefix, t.created_at, t.last_used_at, " \
  "t.last_ip, t.expires_at, t.revoked_at FROM api_tokens t JOIN users u ON u.id = t.user_id "

constexpr std::string_view kCreateAPIToken =
    "INSERT INTO api_tokens (user_id, name, prefix, token_hash, created_at, expires_at) VALUES "
    "(?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetAPIToken = TP_TOKEN_SELECT "WHERE t.id = ?";
// One lookup on the unique token_hash index; the value itself never reaches the database.
constexpr std::string_view kAPITokenByHash =
    TP_TOKEN_SELECT "WHERE t.token_hash = ? AND t.revoked_at = 0 AND (t.expires_at IS NULL OR t.expires_at > ?)";
// Has no condition, so revoked and expired tokens are listed too, highest id first.
constexpr std::string_view kListAPITokens = TP_TOKEN_SELECT "ORDER BY t.id DESC";
// The time condition sits in the update: no read precedes it.
constexpr std::string_view kTouchAPIToken =
    "UPDATE api_tokens SET last_used_at = ?, last_ip = ? WHERE id = ? AND last_used_at < ?";
// A revoked_at of 0 marks a token that is not revoked. The condition preserves the first
// revocation time, because a second attempt matches no row.
constexpr std::string_view kRevokeAPIToken = "UPDATE api_tokens SET revoked_at = ? WHERE id = ? AND revoked_at = 0";
constexpr std::string_view kRevokeUserAPITokens =
    "UPDATE api_tokens SET revoked_at = ? WHERE user_id = ? AND revoked_at = 0";
constexpr std::string_view kDeleteAPIToken = "DELETE FROM api_tokens WHERE id = ?";

#undef TP_TOKEN_SELECT

// Scan fills its targets by position, so a column added to TP_TOKEN_SELECT needs its field at the
// same place here.
APIToken scanToken(const Row& r) {
  APIToken t;
  r.Scan(t.ID, t.UserID, t.Username, t.Name, t.Prefix, t.CreatedAt, t.LastUsedAt, t.LastIP, t.ExpiresAt, t.RevokedAt);
  return t;
}

Result<APIToken> oneToken(Result<Row> row) {
  if (!row.ok()) return notFound(row.error());
  return scanToken(*row);
}

}  // namespace

// Stores the hash and the prefix, never the token itself, and the returned record does not contain
// it either: the caller's copy is the only one. An empty expiresAt is stored as NULL, which means
// no expiry.
Result<APIToken> Store::CreateAPIToken(int64_t userID, std::string_view name, std::string_view token,
                                       std::string_view prefix, std::optional<int64_t> expiresAt) {
  TP_ASSIGN_OR_RETURN(ExecResult res,
                      db().Exec(kCreateAPIToken, {userID, name, prefix, auth::HashToken(token), unix(), expiresAt}));
  // Read back rather than built from the arguments, because the username comes from the join.
  return GetAPIToken(res.LastInsertID);
}

Result<APIToken> Store::GetAPIToken(int64_t id) { return oneToken(db().QueryRow(kGetAPIToken, {id})); }

// Expiry must lie strictly after the current second: a token with expires_at 1000 is found at 999
// but not at 1000. Unknown, revoked and expired tokens all end in ErrNotFound, so the caller
// cannot tell them apart.
Result<APIToken> Store::APITokenByValue(std::string_view token) {
  return oneToken(db().QueryRow(kAPITokenByHash, {auth::HashToken(token), unix()}));
}

Result<std::vector<APIToken>> Store::ListAPITokens() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListAPITokens));
  std::vector<APIToken> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanToken(r));
  return out;
}

// With now at 1000 the limit is 940: a last use at 939 is updated, one at 940 is left alone. A new
// ip within that interval is not recorded either. The result is dropped, so callers never learn of
// a failure.
void Store::TouchAPIToken(int64_t id, std::string_view ip) {
  int64_t now = unix();
  (void)db().Exec(kTouchAPIToken, {now, ip, id, now - kTouchInterval});
}

// An unknown id and a token that is already revoked both match no row, so both give ErrNotFound.
Err Store::RevokeAPIToken(int64_t id) { return affected(db().Exec(kRevokeAPIToken, {unix(), id})); }

// Does not go through affected: a user with nothing left to revoke is a success.
Err Store::RevokeUserAPITokens(int64_t userID) { return db().Exec(kRevokeUserAPITokens, {unix(), userID}).error(); }

Err Store::DeleteAPIToken(int64_t id) { return affected(db().Exec(kDeleteAPIToken, {id})); }

// ---- connections to other installations ----

namespace {

// The column order must match scanConn.
#define TP_CONN_SELECT                                                                     \
  "SELECT id, name, url, token_enc, token_prefix, created_at, created_by, last_check_at, " \
  "last_check_ok FROM remote_connections "

constexpr std::string_view kListConnections = TP_CONN_SELECT "ORDER BY name COLLATE NOCASE";
constexpr std::string_view kGetConnection = TP_CONN_SELECT "WHERE id = ?";
constexpr std::string_view kCreateConnection =
    "INSERT INTO remote_connections (name, url, token_enc, token_prefix, created_at, created_by) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Leaves created_at, created_by and the result of the last check as they were.
constexpr std::string_view kUpdateConnection =
    "UPDATE remote_connections SET name = ?, url = ?, token_enc = ?, token_prefix = ? WHERE id = "
    "?";
constexpr std::string_view kDeleteConnection = "DELETE FROM remote_connections WHERE id = ?";
constexpr std::string_view kSetConnectionCheck =
    "UPDATE remote_connections SET last_check_at = ?, last_check_ok = ? WHERE id = ?";

#undef TP_CONN_SELECT

RemoteConnection scanConn(const Row& r) {
  RemoteConnection c;
  r.Scan(c.ID, c.Name, c.URL, c.TokenEnc, c.TokenPrefix, c.CreatedAt, c.CreatedBy, c.LastCheckAt, c.LastCheckOK);
  return c;
}

// A name clash becomes ErrRemoteNameTaken; everything else passes unchanged.
Err connErr(const Err& err) {
  // SQLite's message for a unique violation lists the columns concerned, which is why the text is
  // searched.
  if (isUnique(err) && err.Text().find("name") != std::string::npos) return ErrRemoteNameTaken;
  return err;
}

}  // namespace

Result<std::vector<RemoteConnection>> Store::ListConnections() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListConnections));
  std::vector<RemoteConnection> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanConn(r));
  return out;
}

Result<RemoteConnection> Store::GetConnection(int64_t id) {
  auto row = db().QueryRow(kGetConnection, {id});
  if (!row.ok()) return notFound(row.error());
  return scanConn(*row);
}

// Fills in CreatedAt and ID on the caller's object. CreatedAt is set before the insert and so
// changes even if that fails; ID is set only on success.
Err Store::CreateConnection(RemoteConnection& c) {
  c.CreatedAt = unix();
  auto res = db().Exec(kCreateConnection, {c.Name, c.URL, c.TokenEnc, c.TokenPrefix, c.CreatedAt, c.CreatedBy});
  if (!res.ok()) return connErr(res.error());
  c.ID = res->LastInsertID;
  return Err();
}

Err Store::UpdateConnection(const RemoteConnection& c) {
  // affected runs first, so an unknown id becomes ErrNotFound, which connErr then passes on.
  return connErr(affected(db().Exec(kUpdateConnection, {c.Name, c.URL, c.TokenEnc, c.TokenPrefix, c.ID})));
}

Err Store::DeleteConnection(int64_t id) { return affected(db().Exec(kDeleteConnection, {id})); }

// Records the time and the outcome together. An unknown id or a failed write goes unreported.
void Store::SetConnectionCheck(int64_t id, bool reachable) {
  (void)db().Exec(kSetConnectionCheck, {unix(), reachable, id});
}

}  // namespace tp::store
