// Workspaces with their mounts and team, the approval chain document, and the two directory
// queries the review code resolves principals with.
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/apierr/apierr.h"
#include "internal/json/json.h"
#include "internal/store/content_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// ---- The chain document ----

void Chain::Normalize() {
  if (AfterReject.empty()) AfterReject = "restart";
}

namespace {

// Assigns v to t the way a lenient reader of stored JSON does: a value of the wrong type is
// skipped and leaves t as it was, null empties a list and leaves anything else, records take the
// keys they know from an object, lists take every element (an unreadable one as its zero value).
template <class T>
void lenientFrom(const boost::json::value& v, T& t) {
  if constexpr (json::IsRecord<T>::value) {
    const auto* o = v.if_object();
    if (!o) return;
    auto field = [&](const auto& f) {
      if (const boost::json::value* m = o->if_contains(f.name)) lenientFrom(*m, t.*(f.member));
    };
    json::ForEachField<T>(field);
  } else if constexpr (requires { t.push_back(typename T::value_type{}); } && !std::is_same_v<T, std::string>) {
    if (v.is_null()) {
      t.clear();
      return;
    }
    const auto* a = v.if_array();
    if (!a) return;
    t.clear();
    for (const auto& e : *a) {
      typename T::value_type item{};
      lenientFrom(e, item);
      t.push_back(std::move(item));
    }
  } else {
    T tmp = t;
    if (!json::FromValue(v, tmp)) t = std::move(tmp);
  }
}

}  // namespace

Chain ParseChain(std::string_view text) {
  Chain c;
  if (!text.empty()) {
    Result<boost::json::value> v = json::ParseStrict(text);
    if (v.ok()) lenientFrom(*v, c);
  }
  c.Normalize();
  return c;
}

std::string chainText(const std::vector<Stage>& stages, std::string_view afterReject) {
  Chain c{stages, std::string(afterReject)};
  c.Normalize();
  // A chain holds no floating-point numbers, so encoding cannot fail.
  return json::Marshal(c).value_or("{\"stages\":[],\"after_reject\":\"restart\"}");
}

// ---- Reading ----

namespace {

constexpr std::string_view kWorkspaceCols =
    "id, name, description, owners_publish_only, frozen, frozen_at, frozen_by, archived, chain, "
    "created_at, updated_at";

const std::string kListWorkspaces =
    "SELECT " + std::string(kWorkspaceCols) + " FROM workspaces ORDER BY name COLLATE NOCASE";
const std::string kGetWorkspace = "SELECT " + std::string(kWorkspaceCols) + " FROM workspaces WHERE id = ?";

#define TP_MOUNT_ORDER                                                                            \
  " ORDER BY workspace_id, CASE kind WHEN 'page' THEN 0 WHEN 'collection' THEN 1 WHEN 'globals' " \
  "THEN 2 ELSE 3 END, ref"
constexpr std::string_view kAllMounts =
    "SELECT workspace_id, kind, ref, root, label FROM workspace_mounts" TP_MOUNT_ORDER;
constexpr std::string_view kMountsOf =
    "SELECT workspace_id, kind, ref, root, label FROM workspace_mounts WHERE workspace_id = "
    "?" TP_MOUNT_ORDER;
#undef TP_MOUNT_ORDER

// Groups before users, each by ascending id.
#define TP_TEAM_ORDER                                                                \
  " ORDER BY workspace_id, role, CASE WHEN group_id IS NOT NULL THEN 0 ELSE 1 END, " \
  "IFNULL(group_id, 0), IFNULL(user_id, 0)"
constexpr std::string_view kAllTeam =
    "SELECT workspace_id, role, IFNULL(user_id, 0), IFNULL(group_id, 0) FROM "
    "workspace_team" TP_TEAM_ORDER;
constexpr std::string_view kTeamOf =
    "SELECT workspace_id, role, IFNULL(user_id, 0), IFNULL(group_id, 0) FROM workspace_team "
    "WHERE workspace_id = ?" TP_TEAM_ORDER;
#undef TP_TEAM_ORDER

Workspace scanWorkspace(const Row& row) {
  Workspace w;
  std::string chain;
  row.Scan(w.ID, w.Name, w.Description, w.OwnersPublishOnly, w.Frozen, w.FrozenAt, w.FrozenBy, w.Archived, chain,
           w.CreatedAt, w.UpdatedAt);
  w.Chain = ParseChain(chain);
  return w;
}

// Fills mounts, owners and members of the workspaces in byID: of workspace id only, or of all
// when id is 0. Rows of workspaces not in the map are skipped.
Err loadWorkspaceParts(const querier& q, const std::unordered_map<int64_t, Workspace*>& byID, int64_t id) {
  Result<Rows> mounts = id != 0 ? q.Query(kMountsOf, {id}) : q.Query(kAllMounts);
  TP_RETURN_IF_ERROR(mounts);
  for (const Row& r : *mounts) {
    int64_t ws = 0;
    Mount m;
    r.Scan(ws, m.Kind, m.Ref, m.Root, m.Label);
    if (auto it = byID.find(ws); it != byID.end()) it->second->Mounts.push_back(std::move(m));
  }
  Result<Rows> team = id != 0 ? q.Query(kTeamOf, {id}) : q.Query(kAllTeam);
  TP_RETURN_IF_ERROR(team);
  for (const Row& r : *team) {
    int64_t ws = 0;
    std::string role;
    Principal p;
    r.Scan(ws, role, p.UserID, p.GroupID);
    auto it = byID.find(ws);
    if (it == byID.end()) continue;
    (role == "owner" ? it->second->Owners : it->second->Members).push_back(p);
  }
  return Err();
}

}  // namespace

Result<std::vector<Workspace>> Store::ListWorkspaces() {
  querier q = db();
  TP_ASSIGN_OR_RETURN(Rows rows, q.Query(kListWorkspaces));
  std::vector<Workspace> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanWorkspace(r));
  std::unordered_map<int64_t, Workspace*> byID;
  for (Workspace& w : out) byID[w.ID] = &w;
  TP_RETURN_IF_ERROR(loadWorkspaceParts(q, byID, 0));
  return out;
}

Result<Workspace> Store::GetWorkspace(int64_t id) {
  querier q = db();
  Result<Row> row = q.QueryRow(kGetWorkspace, {id});
  if (!row.ok()) return notFound(row.error());
  Workspace w = scanWorkspace(*row);
  TP_RETURN_IF_ERROR(loadWorkspaceParts(q, {{w.ID, &w}}, w.ID));
  return w;
}

// ---- Writing ----

namespace {

constexpr std::string_view kInsertWorkspace =
    "INSERT INTO workspaces (name, description, owners_publish_only, archived, chain, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateWorkspace =
    "UPDATE workspaces SET name = ?, description = ?, owners_publish_only = ?, archived = ?, "
    "chain = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kTouchWorkspace = "UPDATE workspaces SET updated_at = ? WHERE id = ?";
constexpr std::string_view kSetFrozen =
    "UPDATE workspaces SET frozen = ?, frozen_at = ?, frozen_by = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteWorkspace = "DELETE FROM workspaces WHERE id = ?";
constexpr std::string_view kDeleteMounts = "DELETE FROM workspace_mounts WHERE workspace_id = ?";
constexpr std::string_view kDeleteTeam = "DELETE FROM workspace_team WHERE workspace_id = ?";
// Rows that break a constraint (a repeated kind and ref, an unknown kind) are skipped.
constexpr std::string_view kInsertMount =
    "INSERT OR IGNORE INTO workspace_mounts (workspace_id, kind, ref, root, label) "
    "VALUES (?, ?, ?, ?, ?)";
// A repeated principal is skipped; an unknown user or group still fails (foreign key).
constexpr std::string_view kInsertTeam =
    "INSERT OR IGNORE INTO workspace_team (workspace_id, role, user_id, group_id) "
    "VALUES (?, ?, ?, ?)";

Err workspaceNameErr(const Err& err) { return isUnique(err) ? ErrWorkspaceNameTaken : err; }

// Writes the mounts in list order; the first database error ends the loop.
Err writeMounts(const querier& q, int64_t workspaceID, const std::vector<Mount>& mounts) {
  for (const Mount& m : mounts) {
    TP_RETURN_IF_ERROR(q.Exec(kInsertMount, {workspaceID, m.Kind, m.Ref, m.Root, m.Label}));
  }
  return Err();
}

// Writes owners and members; a principal naming no user or group is skipped, one naming a user
// or group that does not exist gives "workspace.principalUnknown".
Err writeTeam(const querier& q, int64_t workspaceID, const std::vector<Principal>& owners,
              const std::vector<Principal>& members) {
  for (const auto& [role, list] : {std::pair{"owner", &owners}, std::pair{"member", &members}}) {
    for (const Principal& p : *list) {
      std::optional<int64_t> user, group;
      if (p.UserID != 0) {
        user = p.UserID;
      } else if (p.GroupID != 0) {
        group = p.GroupID;
      } else {
        continue;
      }
      Result<ExecResult> res = q.Exec(kInsertTeam, {workspaceID, role, user, group});
      if (!res.ok()) {
        if (res.error().Text().find("FOREIGN KEY") != std::string::npos) {
          return errPrincipalUnknown;
        }
        return res.error();
      }
    }
  }
  return Err();
}

}  // namespace

Err Store::CreateWorkspace(Workspace& w) {
  TP_ASSIGN_OR_RETURN(std::unique_ptr<txn> t, begin());
  querier q = t->db();
  int64_t now = unix();
  Result<ExecResult> res = q.Exec(kInsertWorkspace, {w.Name, w.Description, w.OwnersPublishOnly, w.Archived,
                                                     chainText(w.Chain.Stages, w.Chain.AfterReject), now, now});
  if (!res.ok()) return workspaceNameErr(res.error());  // the level rolls back when it goes
  int64_t id = res->LastInsertID;
  TP_RETURN_IF_ERROR(writeMounts(q, id, w.Mounts));
  TP_RETURN_IF_ERROR(writeTeam(q, id, w.Owners, w.Members));
  TP_RETURN_IF_ERROR(t->Commit());
  w.ID = id;
  w.CreatedAt = now;
  w.UpdatedAt = now;
  return Err();
}

Err Store::UpdateWorkspace(Workspace& w) {
  w.UpdatedAt = unix();
  TP_ASSIGN_OR_RETURN(std::unique_ptr<txn> t, begin());
  querier q = t->db();
  Result<ExecResult> res =
      q.Exec(kUpdateWorkspace, {w.Name, w.Description, w.OwnersPublishOnly, w.Archived,
                                chainText(w.Chain.Stages, w.Chain.AfterReject), w.UpdatedAt, w.ID});
  if (!res.ok()) return workspaceNameErr(res.error());
  TP_RETURN_IF_ERROR(affected(res));
  TP_RETURN_IF_ERROR(q.Exec(kDeleteMounts, {w.ID}));
  TP_RETURN_IF_ERROR(writeMounts(q, w.ID, w.Mounts));
  TP_RETURN_IF_ERROR(q.Exec(kDeleteTeam, {w.ID}));
  TP_RETURN_IF_ERROR(writeTeam(q, w.ID, w.Owners, w.Members));
  return t->Commit();
}

Err Store::SetWorkspaceTeam(int64_t id, const std::vector<Principal>& owners, const std::vector<Principal>& members) {
  TP_ASSIGN_OR_RETURN(std::unique_ptr<txn> t, begin());
  querier q = t->db();
  TP_RETURN_IF_ERROR(affected(q.Exec(kTouchWorkspace, {unix(), id})));
  TP_RETURN_IF_ERROR(q.Exec(kDeleteTeam, {id}));
  TP_RETURN_IF_ERROR(writeTeam(q, id, owners, members));
  return t->Commit();
}

Err Store::SetWorkspaceFrozen(int64_t id, bool frozen, std::string_view by) {
  int64_t now = unix();
  if (frozen) return affected(db().Exec(kSetFrozen, {true, now, by, now, id}));
  return affected(db().Exec(kSetFrozen, {false, 0, "", now, id}));
}

Err Store::DeleteWorkspace(int64_t id) { return affected(db().Exec(kDeleteWorkspace, {id})); }

// ---- Directory queries ----

namespace {
// A membership counts while it has no expiry or expires after now.
constexpr std::string_view kGroupMemberIDs =
    "SELECT DISTINCT user_id FROM group_members WHERE group_id = ? "
    "AND (expires_at IS NULL OR expires_at > ?) ORDER BY user_id";
constexpr std::string_view kUserNames = "SELECT id, display_name, username FROM users";
}  // namespace

Result<std::vector<int64_t>> Store::GroupMemberIDs(int64_t groupID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kGroupMemberIDs, {groupID, unix()}));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) {
    int64_t id = 0;
    r.Scan(id);
    ids.push_back(id);
  }
  return ids;
}

Result<std::map<int64_t, std::string>> Store::UserNames() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kUserNames));
  std::map<int64_t, std::string> names;
  for (const Row& r : rows) {
    int64_t id = 0;
    std::string display, username;
    r.Scan(id, display, username);
    names[id] = display.empty() ? std::move(username) : std::move(display);
  }
  return names;
}

}  // namespace tp::store
