// SCIM provisioning: disabling accounts, provisioned accounts, SCIM groups (created, taken over,
// given back) and memberships of origin "scim".
#include <algorithm>
#include <string>

#include "internal/store/accounts_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

// Lets an identity provider manage accounts, groups and memberships through SCIM, next to those
// managed locally. Accounts carry a scim flag, groups a mode (0 local, otherwise created or taken
// over through SCIM) and memberships an origin, and the statements use these marks to leave local
// data alone. Names and addresses are compared under case folding by queries that run before the
// write, in one transaction where accounts or group names change. The two list methods share
// scimList, which builds its filters from the tables below.
constexpr std::string_view kDisableUser =
    "UPDATE users SET disabled_at = ?, disabled_by = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kEnableUser =
    "UPDATE users SET disabled_at = 0, disabled_by = '', updated_at = ? WHERE id = ?";
// Role, sign-in source and the empty password hash are fixed in the SQL; CreateSCIMUser repeats
// role and source in the record.
constexpr std::string_view kCreateSCIMUser =
    "INSERT INTO users (id, username, email, display_name, locale, role, auth_source, password_hash, "
    "created_at, updated_at, password_changed_at, disabled_at, scim, scim_id, disabled_by) VALUES "
    "(" TP_NEXT_USER_ID ", ?, ?, ?, ?, 'user', 'oidc', '', ?, ?, ?, ?, 1, ?, ?)";
// Also sets the scim flag, so updating a local account turns it into a provisioned one.
constexpr std::string_view kUpdateSCIMUser =
    "UPDATE users SET username = ?, email = ?, display_name = ?, scim = 1, scim_id = ?, "
    "updated_at = ? WHERE id = ?";
// Only the flag goes: the account and its scim_id stay, and an account that is not provisioned is
// not touched.
constexpr std::string_view kDropSCIMUser = "UPDATE users SET scim = 0, updated_at = ? WHERE id = ? AND scim = 1";
// The second condition keeps an empty id from matching all accounts that have none. The scim flag
// is not checked, so an account released by DropSCIMUser can still be found by its old id.
constexpr std::string_view kUsersBySCIMID =
    "SELECT " TP_USER_COLS " FROM users WHERE scim_id = ? AND scim_id <> '' ORDER BY id LIMIT ?";
constexpr std::string_view kStoredLogin = "SELECT username, email FROM users WHERE id = ?";
// Another account whose user name (first column 1) or non-empty e-mail address (0) folds to the
// same text as the given ones.
constexpr std::string_view kFoldedClash =
    "SELECT casefold(username) = casefold(?) FROM users WHERE id <> ? AND (casefold(username) = "
    "casefold(?) OR (? <> '' AND email <> '' AND casefold(email) = casefold(?))) "
    "ORDER BY 1 DESC LIMIT 1";
// A match on the user name sorts before one on the address, because the comparison gives 1 or 0
// and the order is descending. If the login is one account's name and another's address, the first
// account is returned.
constexpr std::string_view kUserByFoldedLogin =
    "SELECT " TP_USER_COLS
    " FROM users WHERE casefold(username) = casefold(?) OR (email <> '' AND "
    "casefold(email) = casefold(?)) ORDER BY casefold(username) = casefold(?) DESC, id LIMIT 1";

// scanSCIMGroup reads this order. kSCIMGroupsOf spells the columns out with a table prefix and
// must be kept in step.
#define TP_SCIM_GROUP_COLS "id, name, scim_id, scim, created_at, updated_at"

// Mode 0 is left out, so a purely local group is not found by its id here.
constexpr std::string_view kSCIMGroupByID =
    "SELECT " TP_SCIM_GROUP_COLS " FROM user_groups WHERE id = ? AND scim IN (1, 2)";
constexpr std::string_view kSetGroupSCIMAllowed =
    "UPDATE user_groups SET scim_allowed = ?, updated_at = ? WHERE id = ?";
// The group of a name under simple case folding; of names that differ only beyond ASCII case,
// the one equal without regard to ASCII case first.
constexpr std::string_view kGroupForSCIM =
    "SELECT id, scim, scim_allowed FROM user_groups WHERE casefold(name) = casefold(?) "
    "ORDER BY name = ? DESC, id LIMIT 1";
constexpr std::string_view kGroupName = "SELECT name FROM user_groups WHERE id = ?";
constexpr std::string_view kFoldedGroupClash =
    "SELECT 1 FROM user_groups WHERE id <> ? AND casefold(name) = casefold(?) LIMIT 1";
// The group starts in mode 1 with scim_allowed set.
constexpr std::string_view kCreateSCIMGroup =
    "INSERT INTO user_groups (id, name, description, created_at, updated_at, scim, scim_id, "
    "scim_allowed) VALUES (" TP_NEXT_GROUP_ID ", ?, '', ?, ?, 1, ?, 1)";
constexpr std::string_view kSetGroupSCIMMode =
    "UPDATE user_groups SET scim = ?, scim_id = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kRenameSCIMGroup =
    "UPDATE user_groups SET name = ?, scim_id = ?, updated_at = ? WHERE id = ? AND scim IN (1, 2)";
constexpr std::string_view kDeleteGroupByID = "DELETE FROM user_groups WHERE id = ?";
constexpr std::string_view kDeleteSCIMMemberships = "DELETE FROM group_members WHERE group_id = ? AND origin = 'scim'";
// scim_allowed is not reset, so a released group can be taken over again by a later save under its
// name.
constexpr std::string_view kReleaseSCIMGroup = "UPDATE user_groups SET scim = 0, scim_id = '' WHERE id = ?";
constexpr std::string_view kSCIMMembers =
    "SELECT user_id FROM group_members WHERE group_id = ? AND origin = 'scim' ORDER BY user_id";
constexpr std::string_view kSCIMGroupsOf =
    "SELECT g.id, g.name, g.scim_id, g.scim, g.created_at, g.updated_at FROM user_groups g JOIN "
    "group_members m ON m.group_id = g.id WHERE m.user_id = ? AND m.origin = 'scim' ORDER BY g.id";
// An existing membership stays as it is; a missing group or user still fails on the foreign key.
constexpr std::string_view kAddSCIMMember =
    "INSERT INTO group_members (group_id, user_id, origin, created_at) VALUES (?, ?, 'scim', ?) "
    "ON CONFLICT (group_id, user_id, origin) DO NOTHING";
// Origin is part of the key, so a user can be in a group twice, once through SCIM and once
// otherwise. Removing the SCIM row leaves the other membership in force.
constexpr std::string_view kRemoveSCIMMember =
    "DELETE FROM group_members WHERE group_id = ? AND user_id = ? AND origin = 'scim'";

// The filters of the SCIM lists: field name and the condition it adds.
struct scimFilter {
  std::string_view field;
  // Appended directly to the base condition, so it must begin with " AND" and hold exactly one
  // placeholder, for which scimList binds value.
  std::string_view cond;
};
constexpr scimFilter kUserFilters[] = {
    {"email", " AND casefold(email) = casefold(?)"},
    {"username", " AND casefold(username) = casefold(?)"},
    {"external", " AND scim_id = ?"},
};
constexpr scimFilter kGroupFilters[] = {
    {"name", " AND casefold(name) = casefold(?)"},
    {"external", " AND scim_id = ?"},
};

SCIMGroup scanSCIMGroup(const Row& r) {
  SCIMGroup g;
  r.Scan(g.ID, g.Name, g.ExternalID, g.Mode, g.CreatedAt, g.UpdatedAt);
  return g;
}

// One page (by id) of the rows of table under base and the filter of field, and the count of
// all of them. Negative offsets and limits count as 0 (to SQLite a negative limit means none).
template <class T, size_t N>
Result<SCIMPage<T>> scimList(const querier& q, std::string_view cols, std::string_view table, std::string_view base,
                             const scimFilter (&filters)[N], std::string_view field, std::string_view value,
                             int64_t offset, int64_t limit, T (*scan)(const Row&)) {
  // A field the table does not list, such as an empty one, leaves filter null; value is then
  // ignored and the page covers all rows under base.
  const scimFilter* filter = nullptr;
  for (const scimFilter& f : filters) {
    if (f.field == field) filter = &f;
  }
  // Count and page share this text, so Total and Items follow the same condition. Only constants
  // of the code are joined into it, while value is bound as an argument.
  std::string where = " FROM " + std::string(table) + " WHERE " + std::string(base);
  if (filter) where += filter->cond;
  std::string countSQL = "SELECT COUNT(*)" + where;
  std::string pageSQL = "SELECT " + std::string(cols) + where + " ORDER BY id LIMIT ? OFFSET ?";
  // A limit of 0 still gives the total: offset -5 and limit -1 become 0 and 0, which returns no
  // items but the full count.
  limit = std::max<int64_t>(limit, 0);
  offset = std::max<int64_t>(offset, 0);

  SCIMPage<T> page;
  // The argument list must match the placeholder count, which depends on whether a filter was
  // added.
  TP_ASSIGN_OR_RETURN(Row row, filter ? q.QueryRow(countSQL, {value}) : q.QueryRow(countSQL));
  row.Scan(page.Total);
  TP_ASSIGN_OR_RETURN(Rows rows, filter ? q.Query(pageSQL, {value, limit, offset}) : q.Query(pageSQL, {limit, offset}));
  page.Items.reserve(rows.size());
  for (const Row& r : rows) page.Items.push_back(scan(r));
  return page;
}

// ErrUsernameTaken or ErrEmailTaken when another account than id holds the user name or the
// non-empty e-mail address under simple case folding; check names which of the two to look at.
Err foldedClash(const querier& q, int64_t id, std::string_view username, std::string_view email, bool checkName,
                bool checkEmail) {
  if (!checkName && !checkEmail) return Err();
  std::string_view name = checkName ? username : std::string_view("\x01");  // matches no user name
  // An empty address switches off the address half of the query, both when it is not to be checked
  // and when the account has none.
  std::string_view mail = checkEmail ? email : std::string_view();
  auto row = q.QueryRow(kFoldedClash, {name, id, name, mail, mail});
  // No row is the good outcome here: nobody else holds the name or the address.
  if (!row.ok()) return Is(row.error(), errNoRows) ? Err() : row.error();
  bool byName = false;
  row->Scan(byName);
  // The query sorts name matches first, so when one account holds the name and another the
  // address, the name is reported.
  return byName ? Err(ErrUsernameTaken) : Err(ErrEmailTaken);
}

}  // namespace

// ---- accounts ----

Err Store::SetUserDisabled(int64_t userID, bool disabled, std::string_view author) {
  // Disabling an account that is already disabled replaces the earlier time and author. Enabling
  // clears both.
  int64_t now = unix();
  if (disabled) return affected(db().Exec(kDisableUser, {now, author, now, userID}));
  return affected(db().Exec(kEnableUser, {now, userID}));
}

Err Store::CreateSCIMUser(User& u) {
  int64_t now = unix();
  // An account that arrives disabled is recorded as disabled by "scim"; for an active one the
  // author stays empty.
  std::string_view disabledBy = u.DisabledAt != 0 ? "scim" : "";
  int64_t id = 0;
  // Check and insert share one transaction, so no other account can take the name between them.
  // The id 0 passed to foldedClash stands for no existing account, so all of them are compared.
  TP_RETURN_IF_ERROR(WithTx(Context::Background(),
                            [&](Store& tx) -> Err {
                              TP_RETURN_IF_ERROR(foldedClash(tx.db(), 0, u.Username, u.Email, true, true));
                              auto res =
                                  tx.db().Exec(kCreateSCIMUser, {u.Username, u.Email, u.DisplayName, u.Locale, now, now,
                                                                 now, u.DisabledAt, u.SCIMID, disabledBy});
                              if (!res.ok()) return uniqueErr(res.error());
                              id = res->LastInsertID;
                              return Err();
                            }),
                     "");
  // Filled in only after the transaction has succeeded, so a failed call leaves u as it was. Role
  // and source repeat what the insert fixes.
  u.Role = "user";
  u.AuthSource = "oidc";
  u.SCIM = true;
  u.ID = id;
  u.CreatedAt = now;
  u.UpdatedAt = now;
  return Err();
}

Err Store::UpdateSCIMUser(User& u) {
  int64_t now = unix();
  TP_RETURN_IF_ERROR(
      WithTx(Context::Background(),
             [&](Store& tx) -> Err {
               // Only a changed name or address is checked, so that names which already
               // differed only beyond ASCII case do not block every later change.
               auto stored = tx.db().QueryRow(kStoredLogin, {u.ID});
               // With no account of this id the transaction ends without a write and without an
               // error.
               if (!stored.ok()) return Is(stored.error(), errNoRows) ? Err() : stored.error();
               std::string name, email;
               stored->Scan(name, email);
               // The comparison is exact, so a change from "Ann" to "ann" is checked too; it
               // passes because the account's own id is left out of the search.
               TP_RETURN_IF_ERROR(
                   foldedClash(tx.db(), u.ID, u.Username, u.Email, name != u.Username, email != u.Email));
               return uniqueErr(
                   tx.db().Exec(kUpdateSCIMUser, {u.Username, u.Email, u.DisplayName, u.SCIMID, now, u.ID}).error());
             }),
      "");
  u.UpdatedAt = now;
  u.SCIM = true;
  return Err();
}

Err Store::DropSCIMUser(int64_t id) { return affected(db().Exec(kDropSCIMUser, {unix(), id})); }

Result<std::vector<User>> Store::UsersBySCIMID(std::string_view externalID, int64_t limit) {
  // A negative limit would mean no limit to SQLite, so it is raised to 0.
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kUsersBySCIMID, {externalID, std::max<int64_t>(limit, 0)}));
  std::vector<User> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanUser(r));
  return out;
}

Result<User> Store::SCIMUserByLogin(std::string_view login) {
  // The login is bound three times: for the name, for the address and for the sort order. Accounts
  // are found whether provisioned or not, so a local one can be matched as well.
  auto row = db().QueryRow(kUserByFoldedLogin, {login, login, login});
  if (!row.ok()) return notFound(row.error());
  return scanUser(*row);
}

Result<SCIMPage<User>> Store::ListSCIMUsers(std::string_view field, std::string_view value, int64_t offset,
                                            int64_t limit) {
  return scimList<User>(db(), TP_USER_COLS, "users", "scim = 1", kUserFilters, field, value, offset, limit, &scanUser);
}

// ---- groups ----

Result<SCIMGroup> Store::SCIMGroupByID(int64_t id) {
  auto row = db().QueryRow(kSCIMGroupByID, {id});
  if (!row.ok()) return notFound(row.error());
  return scanSCIMGroup(*row);
}

Result<SCIMPage<SCIMGroup>> Store::ListSCIMGroups(std::string_view field, std::string_view value, int64_t offset,
                                                  int64_t limit) {
  // The base condition covers groups created through SCIM and groups taken over, the same set that
  // SCIMGroupByID accepts.
  return scimList<SCIMGroup>(db(), TP_SCIM_GROUP_COLS, "user_groups", "scim > 0", kGroupFilters, field, value, offset,
                             limit, &scanSCIMGroup);
}

// Decides only about future takeovers: SaveSCIMGroup looks at this flag just for a group in mode
// 0, so clearing it does not release a group SCIM already manages.
Err Store::SetGroupSCIMAllowed(int64_t id, bool allowed) {
  return affected(db().Exec(kSetGroupSCIMAllowed, {allowed, unix(), id}));
}

// Finds the group by folded name, then creates it, takes it over or refreshes its external id. The
// flag in the result is true only for a newly created group.
Result<SCIMGroupSaved> Store::SaveSCIMGroup(std::string_view name, std::string_view externalID) {
  auto found = db().QueryRow(kGroupForSCIM, {name, name});
  if (!found.ok() && !Is(found.error(), errNoRows)) return found.error();
  if (!found.ok()) {
    int64_t now = unix();
    auto res = db().Exec(kCreateSCIMGroup, {name, now, now, externalID});
    // The lookup and the insert are separate statements, so another writer may add the name in
    // between; the unique violation is then reported as a taken name.
    if (!res.ok()) return isUnique(res.error()) ? ErrGroupNameTaken : res.error();
    TP_ASSIGN_OR_RETURN(SCIMGroup g, SCIMGroupByID(res->LastInsertID));
    return SCIMGroupSaved{std::move(g), true};
  }
  int64_t id = 0;
  int mode = 0;
  bool allowed = false;
  found->Scan(id, mode, allowed);
  // A local group may be taken over only when it was released for SCIM; otherwise the save is
  // refused and nothing changes. A group that is already managed keeps its mode, so one that SCIM
  // created never turns into a taken over one.
  if (mode == SCIMModeNone) {
    if (!allowed) return ErrGroupNotReleased;
    mode = SCIMModeTakenOver;
  }
  // The name is not written: saving "sales" over a group called "Sales" keeps the stored spelling.
  // The group is then read again to return its current state.
  TP_RETURN_IF_ERROR(db().Exec(kSetGroupSCIMMode, {mode, externalID, unix(), id}));
  TP_ASSIGN_OR_RETURN(SCIMGroup g, SCIMGroupByID(id));
  return SCIMGroupSaved{std::move(g), false};
}

Err Store::RenameSCIMGroup(int64_t id, std::string_view name, std::string_view externalID) {
  return WithTx(Context::Background(), [&](Store& tx) -> Err {
    // A changed name must differ from every other group's also beyond ASCII case.
    auto stored = tx.db().QueryRow(kGroupName, {id});
    if (!stored.ok() && !Is(stored.error(), errNoRows)) return stored.error();
    std::string before;
    if (stored.ok()) stored->Scan(before);
    // An unchanged name skips the check, so a group whose name already clashed with another can
    // still get a new external id.
    if (before != name) {
      auto clash = tx.db().QueryRow(kFoldedGroupClash, {id, name});
      // A found row means a clash, so success of the query is the failing case here and only
      // errNoRows lets the rename go on.
      if (clash.ok()) return ErrGroupNameTaken;
      if (!Is(clash.error(), errNoRows)) return clash.error();
    }
    auto res = tx.db().Exec(kRenameSCIMGroup, {name, externalID, unix(), id});
    // Catches what the database's own unique rule rejects. An id that is missing or in mode 0
    // updates no row and is not an error.
    if (isUnique(res.error())) return ErrGroupNameTaken;
    return res.error();
  });
}

Err Store::DeleteSCIMGroup(int64_t id) {
  // One transaction, so a group is never left taken over without its memberships.
  return WithTx(Context::Background(), [&](Store& tx) -> Err {
    // Fails for a group SCIM does not manage, so a local group gets no further than this.
    TP_ASSIGN_OR_RETURN(SCIMGroup g, tx.SCIMGroupByID(id));
    // A group that SCIM created is deleted as a whole. One taken over existed before, so it only
    // loses its SCIM memberships and goes back to mode 0, while members of other origin stay.
    if (g.Mode == SCIMModeCreated) return affected(tx.db().Exec(kDeleteGroupByID, {id}));
    TP_RETURN_IF_ERROR(tx.db().Exec(kDeleteSCIMMemberships, {id}));
    return tx.db().Exec(kReleaseSCIMGroup, {id}).error();
  });
}

// ---- memberships ----

Result<std::vector<int64_t>> Store::SCIMMembers(int64_t groupID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kSCIMMembers, {groupID}));
  // Sized in advance, so each row scans straight into its own slot.
  std::vector<int64_t> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i]);
  return out;
}

Result<std::vector<SCIMGroup>> Store::SCIMGroupsOf(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kSCIMGroupsOf, {userID}));
  std::vector<SCIMGroup> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanSCIMGroup(r));
  return out;
}

// Both directions can be repeated: adding an existing member does nothing, and removing one who is
// not there deletes no row and succeeds.
Err Store::SetSCIMMember(int64_t groupID, int64_t userID, bool member) {
  if (member) return db().Exec(kAddSCIMMember, {groupID, userID, unix()}).error();
  return db().Exec(kRemoveSCIMMember, {groupID, userID}).error();
}

#undef TP_SCIM_GROUP_COLS

}  // namespace tp::store
