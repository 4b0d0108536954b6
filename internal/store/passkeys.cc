// Passkey credentials, the WebAuthn user handle of an account and the passkey mark of sessions.
#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/store/accounts.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

// Keeps passkeys, the random handle that names an account towards authenticators, and the mark on
// sessions that used a passkey. Reads share this column list, which scanPasskey follows by
// position. Credential ids and public keys are bound as Blob, while the handle is stored as
// base64url text and decoded when it is returned. Changes a user makes to a passkey name both the
// passkey and its owner.
#define TP_PASSKEY_SELECT                                                                \
  "SELECT id, user_id, name, created_at, last_used_at, credential_id, public_key, alg, " \
  "sign_count FROM passkeys "

constexpr std::string_view kListPasskeys = TP_PASSKEY_SELECT "WHERE user_id = ? ORDER BY id";
// Has no user condition: the credential itself leads to the account, through the user id in the
// row.
constexpr std::string_view kPasskeyByCredential = TP_PASSKEY_SELECT "WHERE credential_id = ?";
constexpr std::string_view kAddPasskey =
    "INSERT INTO passkeys (user_id, credential_id, public_key, alg, sign_count, name, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kTouchPasskey = "UPDATE passkeys SET sign_count = ?, last_used_at = ? WHERE id = ?";
constexpr std::string_view kRenamePasskey = "UPDATE passkeys SET name = ? WHERE id = ? AND user_id = ?";
constexpr std::string_view kDeletePasskey = "DELETE FROM passkeys WHERE id = ? AND user_id = ?";
constexpr std::string_view kDeleteUserPasskeys = "DELETE FROM passkeys WHERE user_id = ?";
constexpr std::string_view kGetHandle = "SELECT passkey_handle FROM users WHERE id = ?";
// Applies only while no handle is stored: of two first uses the first one wins.
constexpr std::string_view kSetHandle = "UPDATE users SET passkey_handle = ? WHERE id = ? AND passkey_handle = ''";
constexpr std::string_view kMarkSessionPasskey = "UPDATE sessions SET passkey = 1 WHERE token_hash = ?";

#undef TP_PASSKEY_SELECT

Passkey scanPasskey(const Row& r) {
  Passkey p;
  // The counter is an unsigned 32-bit number, up to 4294967295, so it passes through a signed
  // 64-bit integer in both directions.
  int64_t signCount = 0;
  r.Scan(p.ID, p.UserID, p.Name, p.CreatedAt, p.LastUsedAt, p.CredentialID, p.PublicKey, p.Alg, signCount);
  p.SignCount = static_cast<uint32_t>(signCount);
  return p;
}

}  // namespace

Result<std::vector<Passkey>> Store::ListPasskeys(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListPasskeys, {userID}));
  std::vector<Passkey> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanPasskey(r));
  return out;
}

Result<Passkey> Store::PasskeyByCredential(std::string_view credentialID) {
  // SQLite never treats a blob and a text as equal, so the lookup must bind the same type
  // AddPasskey stores; as text it would find nothing.
  Blob id{std::string(credentialID)};
  auto row = db().QueryRow(kPasskeyByCredential, {id});
  if (!row.ok()) return notFound(row.error());
  return scanPasskey(*row);
}

Err Store::AddPasskey(Passkey& p) {
  p.CreatedAt = unix();
  Blob cred{p.CredentialID};
  Blob key{p.PublicKey};
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kAddPasskey, {p.UserID, cred, key, p.Alg,
                                                              static_cast<int64_t>(p.SignCount), p.Name, p.CreatedAt}));
  p.ID = res.LastInsertID;
  return Err();
}

// Overwrites the stored count with the given one, so any comparison with the earlier count has to
// come before this call.
Err Store::TouchPasskey(int64_t id, uint32_t signCount) {
  return affected(db().Exec(kTouchPasskey, {static_cast<int64_t>(signCount), unix(), id}));
}

Err Store::RenamePasskey(int64_t userID, int64_t id, std::string_view name) {
  // The owner is part of the condition, so an id belonging to another account changes nothing;
  // DeletePasskey works the same way.
  return affected(db().Exec(kRenamePasskey, {name, id, userID}));
}

Err Store::DeletePasskey(int64_t userID, int64_t id) { return affected(db().Exec(kDeletePasskey, {id, userID})); }

// Returns how many were removed; an account without passkeys gives 0, not an error.
Result<int64_t> Store::DeleteUserPasskeys(int64_t userID) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kDeleteUserPasskeys, {userID}));
  return res.RowsAffected;
}

// Creates the handle on first use and returns the same one from then on. Callers get the raw
// bytes, 32 of them from 43 stored characters.
Result<std::string> Store::PasskeyHandle(int64_t userID) {
  auto row = db().QueryRow(kGetHandle, {userID});
  if (!row.ok()) return notFound(row.error());
  std::string handle;
  row->Scan(handle);
  if (handle.empty()) {
    // 32 random bytes, unpadded base64url.
    TP_RETURN_IF_ERROR(db().Exec(kSetHandle, {auth::RandomToken(), userID}));
    // Reads the handle back instead of using the new token, because a parallel first use may have
    // stored its own before this update. Both calls then return the stored one.
    auto again = db().QueryRow(kGetHandle, {userID});
    if (!again.ok()) return notFound(again.error());
    again->Scan(handle);
  }
  // A stored handle that does not decode is an error and is not replaced, since existing passkeys
  // are tied to the old one.
  auto raw = auth::Base64Decode(auth::TrimSpace(handle), auth::B64::URLRaw);
  if (!raw) return tp::Error("passkey handle: illegal base64 data");
  return std::move(*raw);
}

// A hash that matches no session is not an error; only a failing statement is.
Err Store::MarkSessionPasskey(std::string_view tokenHash) {
  return db().Exec(kMarkSessionPasskey, {tokenHash}).error();
}

}  // namespace tp::store
