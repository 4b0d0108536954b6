// Pieces shared by the account families of the store (users.cc, groups.cc, sso.cc, scim.cc):
// the user column list and its reader, the user insert, and the id rules of groups and users. Included only
// by the files of package store.
//
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/store/accounts.h"
#include "internal/store/internal.h"

namespace tp::store {

// The columns every user query selects, in the order scanUser reads them.
#define TP_USER_COLS                                                                           \
  "id, username, email, display_name, locale, role, auth_source, password_hash, totp_secret, " \
  "totp_pending, totp_last_step, created_at, updated_at, last_login_at, locale_hint, "         \
  "disabled_at, scim, scim_id, disabled_by"

// The id of a new group: one more than the larger of the highest group id present and the
// highest id ever retired (id_floor), so that no group id is ever given twice.
#define TP_NEXT_GROUP_ID                                  \
  "(MAX(COALESCE((SELECT MAX(id) FROM user_groups), 0), " \
  "COALESCE((SELECT seq FROM id_floor WHERE name = 'user_groups'), 0)) + 1)"

// The id of a new account, by the same rule: one more than the larger of the highest account id
// present and the highest id ever retired or named by a record of a deleted account, so that
// what names an account by id (authors, approvals, the audit log) never comes to name another.
#define TP_NEXT_USER_ID                             \
  "(MAX(COALESCE((SELECT MAX(id) FROM users), 0), " \
  "COALESCE((SELECT seq FROM id_floor WHERE name = 'users'), 0)) + 1)"

// Reads a user from a row of TP_USER_COLS.
User scanUser(const Row& row);

// Inserts the profile of u (user name, e-mail, display name, locale, role, auth source) with the
// given password hash and created_at = updated_at = password_changed_at = now; returns the new id.
// Unique failures come back raw (callers pass them through uniqueErr).
Result<int64_t> insertUser(const querier& q, const User& u, std::string_view passwordHash, int64_t now);

}  // namespace tp::store
