// Groups and memberships.
#include "internal/store/accounts_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

// The order of these columns is a contract with scanGroup, which reads them by position. It is a
// macro so that the literal can be joined into the query strings at compile time.
#define TP_GROUP_COLS "id, name, description, scim_allowed, created_at, updated_at"

// A membership is in force while its expiry is none or after now (the second parameter).
constexpr std::string_view kListGroups =
    "SELECT g.id, g.name, g.description, g.scim_allowed, g.created_at, g.updated_at, "
    "(SELECT COUNT(DISTINCT m.user_id) FROM group_members m WHERE m.group_id = g.id AND "
    "(m.expires_at IS NULL OR m.expires_at > ?)) FROM user_groups g ORDER BY g.name COLLATE NOCASE";
constexpr std::string_view kGetGroup = "SELECT " TP_GROUP_COLS " FROM user_groups WHERE id = ?";
constexpr std::string_view kGroupByName = "SELECT " TP_GROUP_COLS " FROM user_groups WHERE name = ?";
// The id is chosen inside the insert, so no other statement can come between.
constexpr std::string_view kCreateGroup =
    "INSERT INTO user_groups (id, name, description, created_at, updated_at) VALUES "
    "(" TP_NEXT_GROUP_ID ", ?, ?, ?, ?)";
constexpr std::string_view kUpdateGroup =
    "UPDATE user_groups SET name = ?, description = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteGroup = "DELETE FROM user_groups WHERE id = ?";
// There is no expiry condition here, so lapsed memberships are listed too, although the count in
// kListGroups leaves them out. A user held under two origins yields two rows.
constexpr std::string_view kGroupMembers =
    "SELECT m.user_id, u.username, u.display_name, m.origin, m.expires_at, m.created_at FROM "
    "group_members m JOIN users u ON u.id = m.user_id WHERE m.group_id = ? ORDER BY u.username "
    "COLLATE NOCASE, m.origin";
constexpr std::string_view kAddMember =
    "INSERT INTO group_members (group_id, user_id, origin, expires_at, created_at) VALUES (?, ?, "
    "?, ?, ?)";
// The origin is part of the key, so removing a membership of one origin leaves the same user's
// memberships of other origins in place.
constexpr std::string_view kRemoveMember =
    "DELETE FROM group_members WHERE group_id = ? AND user_id = ? AND origin = ?";
// DISTINCT gives a group once even if several origins put the user in it. The comparison is
// strict: with now = 1000, a membership expiring at 1000 is already out and one expiring at 1001
// still counts.
constexpr std::string_view kUserGroupIDs =
    "SELECT DISTINCT group_id FROM group_members WHERE user_id = ? AND (expires_at IS NULL OR "
    "expires_at > ?) ORDER BY group_id";

// The first two parameters both take the user id, and 0 switches the user filter off: 7 selects
// only the rows of user 7, while 0 selects those of all users.
constexpr std::string_view kUserGroups =
    "SELECT DISTINCT m.user_id, g.id, g.name FROM group_members m JOIN user_groups g ON g.id = m.group_id "
    "WHERE (? = 0 OR m.user_id = ?) AND (m.expires_at IS NULL OR m.expires_at > ?) ORDER BY m.user_id, g.id";

#undef TP_GROUP_COLS

Group scanGroup(const Row& r) {
  Group g;
  r.Scan(g.ID, g.Name, g.Description, g.SCIMAllowed, g.CreatedAt, g.UpdatedAt);
  return g;
}

// Turns a uniqueness violation into the error callers can recognise by identity; other errors pass
// through unchanged.
Err groupNameErr(const Err& err) { return isUnique(err) ? ErrGroupNameTaken : err; }

}  // namespace

Result<std::vector<Group>> Store::ListGroups() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListGroups, {unix()}));
  std::vector<Group> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    Group g;
    // Scanned here rather than by scanGroup because kListGroups appends the member count as a
    // seventh column.
    r.Scan(g.ID, g.Name, g.Description, g.SCIMAllowed, g.CreatedAt, g.UpdatedAt, g.MemberCount);
    out.push_back(std::move(g));
  }
  return out;
}

Result<Group> Store::GetGroup(int64_t id) {
  auto row = db().QueryRow(kGetGroup, {id});
  if (!row.ok()) return notFound(row.error());
  return scanGroup(*row);
}

Result<Group> Store::GroupByName(std::string_view name) {
  auto row = db().QueryRow(kGroupByName, {name});
  if (!row.ok()) return notFound(row.error());
  return scanGroup(*row);
}

// Fills in the id and both timestamps of g only after the insert succeeded, so a failed call
// leaves g as it was.
Err Store::CreateGroup(Group& g) {
  int64_t now = unix();
  auto res = db().Exec(kCreateGroup, {g.Name, g.Description, now, now});
  if (!res.ok()) return groupNameErr(res.error());
  g.ID = res->LastInsertID;
  g.CreatedAt = now;
  g.UpdatedAt = now;
  return Err();
}

Err Store::UpdateGroup(Group& g) {
  // Set before the statement runs, so g carries the new time even if the update fails.
  g.UpdatedAt = unix();
  auto res = db().Exec(kUpdateGroup, {g.Name, g.Description, g.UpdatedAt, g.ID});
  if (!res.ok()) return groupNameErr(res.error());
  // An UPDATE that matches no row is not an SQL error, so the outcome is judged from the affected
  // rows.
  return affected(res);
}

Err Store::DeleteGroup(int64_t id) { return affected(db().Exec(kDeleteGroup, {id})); }

Result<std::vector<Member>> Store::GroupMembers(int64_t groupID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kGroupMembers, {groupID}));
  std::vector<Member> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Member& m = out[i];
    rows[i].Scan(m.UserID, m.Username, m.DisplayName, m.Origin, m.ExpiresAt, m.CreatedAt);
  }
  return out;
}

// An empty expiresAt is stored as NULL, which the queries treat as never lapsing. Uniqueness looks
// at stored rows, not at those in force, so a lapsed membership still in the table can also lead
// to ErrAlreadyMember.
Err Store::AddMember(int64_t groupID, int64_t userID, std::string_view origin, std::optional<int64_t> expiresAt) {
  auto res = db().Exec(kAddMember, {groupID, userID, origin, expiresAt, unix()});
  if (isUnique(res.error())) return ErrAlreadyMember;
  return res.error();
}

Err Store::RemoveMember(int64_t groupID, int64_t userID, std::string_view origin) {
  return affected(db().Exec(kRemoveMember, {groupID, userID, origin}));
}

Result<std::vector<int64_t>> Store::UserGroupIDs(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kUserGroupIDs, {userID, unix()}));
  std::vector<int64_t> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i]);
  return out;
}

// Passing 0 returns the memberships in force of all users in one query, ordered by user and then
// group, so each user's entries are adjacent.
Result<std::vector<UserGroup>> Store::UserGroups(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kUserGroups, {userID, userID, unix()}));
  std::vector<UserGroup> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i].UserID, out[i].GroupID, out[i].Name);
  return out;
}

}  // namespace tp::store
