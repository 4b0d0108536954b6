// The mirrored CMS structure (areas and fields with their release state), the schema inbox and the
// permission rules of groups.
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/cms_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// ---- Areas ----

namespace {

// Both area queries must list their columns in the order scanArea reads them.
constexpr std::string_view kListCMSAreas =
    "SELECT key, kind, ref, label, info, blocks, state, created_at, updated_at "
    "FROM cms_areas ORDER BY key";
constexpr std::string_view kGetCMSArea =
    "SELECT key, kind, ref, label, info, blocks, state, created_at, updated_at "
    "FROM cms_areas WHERE key = ?";

// The info column holds JSON text, so it is read into a local string first and then turned into
// the map.
CMSArea scanArea(const Row& r) {
  CMSArea a;
  std::string info;
  r.Scan(a.Key, a.Kind, a.Ref, a.Label, info, a.Blocks, a.State, a.CreatedAt, a.UpdatedAt);
  a.Info = jsonMap(info);
  return a;
}

}  // namespace

Result<std::vector<CMSArea>> Store::ListCMSAreas() { return scanAll(db().Query(kListCMSAreas), scanArea); }

Result<CMSArea> Store::GetCMSArea(std::string_view key) {
  return scanFirst(db().QueryRow(kGetCMSArea, {key}), scanArea);
}

namespace {
// The update part leaves out state and created_at, so storing a known area again refreshes its
// description but keeps its release state. Put at 100 and again at 200, a row has created_at 100
// and updated_at 200.
constexpr std::string_view kPutCMSArea =
    "INSERT INTO cms_areas (key, kind, ref, label, info, blocks, state, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, ref = excluded.ref, "
    "label = excluded.label, info = excluded.info, blocks = excluded.blocks, "
    "updated_at = excluded.updated_at";
}  // namespace

// The default state counts only for a new key. For an existing one a.State is not stored and may
// differ from the row afterwards; GetCMSArea reads the stored values.
Err Store::PutCMSArea(CMSArea& a) {
  if (a.State.empty()) a.State = "new";
  int64_t t = unix();
  return db().Exec(kPutCMSArea, {a.Key, a.Kind, a.Ref, a.Label, jsonText(a.Info), a.Blocks, a.State, t, t}).error();
}

namespace {
constexpr std::string_view kSetCMSAreaState = "UPDATE cms_areas SET state = ?, updated_at = ? WHERE key = ?";
constexpr std::string_view kDeleteCMSArea = "DELETE FROM cms_areas WHERE key = ?";
}  // namespace

// Changes the state of an existing area, which PutCMSArea leaves alone. The state text is written
// as given, without a check against a list.
Err Store::SetCMSAreaState(std::string_view key, std::string_view state) {
  return affected(db().Exec(kSetCMSAreaState, {state, unix(), key}));
}

// The statement names only cms_areas. Permission rules that refer to an area are removed through
// DeleteRulesForArea.
Err Store::DeleteCMSArea(std::string_view key) { return affected(db().Exec(kDeleteCMSArea, {key})); }

// ---- Fields ----

namespace {

// Fields are grouped by scope and follow their sort number; the name settles the order where two
// share a number.
constexpr std::string_view kListCMSFields =
    "SELECT key, scope, name, label, type, required, has_default, design, info, sort, state, "
    "created_at, updated_at FROM cms_fields ORDER BY scope, sort, name";
constexpr std::string_view kGetCMSField =
    "SELECT key, scope, name, label, type, required, has_default, design, info, sort, state, "
    "created_at, updated_at FROM cms_fields WHERE key = ?";

// Reads by position, with info between design and sort. A column added to the field queries has to
// be added at the same place here.
CMSField scanField(const Row& r) {
  CMSField f;
  std::string info;
  r.Scan(f.Key, f.Scope, f.Name, f.Label, f.Type, f.Required, f.HasDefault, f.Design, info, f.Sort, f.State,
         f.CreatedAt, f.UpdatedAt);
  f.Info = jsonMap(info);
  return f;
}

}  // namespace

Result<std::vector<CMSField>> Store::ListCMSFields() { return scanAll(db().Query(kListCMSFields), scanField); }

Result<CMSField> Store::GetCMSField(std::string_view key) {
  return scanFirst(db().QueryRow(kGetCMSField, {key}), scanField);
}

namespace {
// As with areas, state and created_at are missing from the update, so a repeated put cannot undo a
// state set through SetCMSFieldState.
constexpr std::string_view kPutCMSField =
    "INSERT INTO cms_fields (key, scope, name, label, type, required, has_default, design, info, "
    "sort, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET scope = excluded.scope, name = excluded.name, "
    "label = excluded.label, type = excluded.type, required = excluded.required, "
    "has_default = excluded.has_default, design = excluded.design, info = excluded.info, "
    "sort = excluded.sort, updated_at = excluded.updated_at";
}  // namespace

Err Store::PutCMSField(CMSField& f) {
  if (f.State.empty()) f.State = "new";
  // One clock reading serves both timestamps, so a freshly inserted field has equal created_at and
  // updated_at.
  int64_t t = unix();
  return db()
      .Exec(kPutCMSField, {f.Key, f.Scope, f.Name, f.Label, f.Type, f.Required, f.HasDefault, f.Design,
                           jsonText(f.Info), f.Sort, f.State, t, t})
      .error();
}

namespace {
constexpr std::string_view kSetCMSFieldState = "UPDATE cms_fields SET state = ?, updated_at = ? WHERE key = ?";
constexpr std::string_view kDeleteCMSField = "DELETE FROM cms_fields WHERE key = ?";
}  // namespace

Err Store::SetCMSFieldState(std::string_view key, std::string_view state) {
  return affected(db().Exec(kSetCMSFieldState, {state, unix(), key}));
}

Err Store::DeleteCMSField(std::string_view key) { return affected(db().Exec(kDeleteCMSField, {key})); }

// ---- Schema inbox ----

namespace {

// A macro rather than a constant, because only string literals can be joined at compile time with
// the differing endings. It keeps one column list, in the order of scanInbox, for all the inbox
// queries; the space at its end separates it from what follows.
#define TP_INBOX_COLS                                                                       \
  "SELECT id, at, target, key, change, label, origin, origin_label, type, details, state, " \
  "resolved_at, resolved_by FROM schema_inbox "

constexpr std::string_view kGetInbox = TP_INBOX_COLS "WHERE id = ?";
// Open entries oldest first; resolved ones by time of resolution (else detection), newest first.
constexpr std::string_view kListInboxOpen = TP_INBOX_COLS "WHERE state = 'open' ORDER BY id LIMIT ?";
// An entry detected at 100 and resolved at 900 comes before one detected at 500 and resolved at
// 600. Equal times fall back to the higher id.
constexpr std::string_view kListInboxDone =
    TP_INBOX_COLS "WHERE state <> 'open' ORDER BY COALESCE(resolved_at, at) DESC, id DESC LIMIT ?";
// Open and resolved entries are mixed here. One without a resolution time takes its place by
// detection time.
constexpr std::string_view kListInboxAll = TP_INBOX_COLS "ORDER BY COALESCE(resolved_at, at) DESC, id DESC LIMIT ?";

#undef TP_INBOX_COLS

constexpr int kInboxMaxList = 2000;

InboxEntry scanInbox(const Row& r) {
  InboxEntry e;
  std::string details;
  r.Scan(e.ID, e.At, e.Target, e.Key, e.Change, e.Label, e.Origin, e.OriginLabel, e.Type, details, e.State,
         e.ResolvedAt, e.ResolvedBy);
  e.Details = jsonMap(details);
  return e;
}

// The resolution columns are left out, so a new row starts with their column defaults;
// ResolveInbox and CloseOpenInbox fill them later.
constexpr std::string_view kAddInbox =
    "INSERT INTO schema_inbox (at, target, key, change, label, origin, origin_label, type, "
    "details, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// Fills At and State only where the caller left them unset, and writes the new row's id back into
// the entry after a successful insert.
Err Store::AddInbox(InboxEntry& e) {
  if (e.At == 0) e.At = unix();
  if (e.State.empty()) e.State = "open";
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kAddInbox, {e.At, e.Target, e.Key, e.Change, e.Label, e.Origin,
                                                            e.OriginLabel, e.Type, jsonText(e.Details), e.State}));
  e.ID = res.LastInsertID;
  return Err();
}

Result<std::vector<InboxEntry>> Store::ListInbox(std::string_view filter, int limit) {
  // The maximum doubles as the default: 0, -1 and 2001 all become 2000.
  if (limit <= 0 || limit > kInboxMaxList) limit = kInboxMaxList;
  // Any filter other than "open" or "done", the empty one included, lists everything.
  std::string_view sql = filter == "open" ? kListInboxOpen : filter == "done" ? kListInboxDone : kListInboxAll;
  return scanAll(db().Query(sql, {limit}), scanInbox);
}

Result<InboxEntry> Store::GetInbox(int64_t id) { return scanFirst(db().QueryRow(kGetInbox, {id}), scanInbox); }

namespace {
// The condition on state lets an entry be resolved only while it is open. A second attempt matches
// no row, so the first resolver and time are kept.
constexpr std::string_view kResolveInbox =
    "UPDATE schema_inbox SET state = ?, resolved_at = ?, resolved_by = ? "
    "WHERE id = ? AND state = 'open'";
// Matches by key instead of id, so one call can close several open entries, all with the same
// state, time and name.
constexpr std::string_view kCloseOpenInbox =
    "UPDATE schema_inbox SET state = ?, resolved_at = ?, resolved_by = ? "
    "WHERE key = ? AND state = 'open'";
constexpr std::string_view kOpenInboxCount = "SELECT COUNT(*) FROM schema_inbox WHERE state = 'open'";
}  // namespace

// An unknown id and an entry already resolved look alike here: both change zero rows, and that
// result is what affected() receives.
Err Store::ResolveInbox(int64_t id, std::string_view state, std::string_view by) {
  return affected(db().Exec(kResolveInbox, {state, unix(), by, id}));
}

// Returns how many entries were closed. Zero is a normal result and means that nothing was open
// for the key.
Result<int64_t> Store::CloseOpenInbox(std::string_view key, std::string_view state, std::string_view by) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kCloseOpenInbox, {state, unix(), by, key}));
  return res.RowsAffected;
}

Result<int64_t> Store::OpenInboxCount() {
  // COUNT without grouping yields exactly one row even for an empty table, so having no open
  // entries reads as 0.
  TP_ASSIGN_OR_RETURN(Row row, db().QueryRow(kOpenInboxCount));
  int64_t n = 0;
  row.Scan(n);
  return n;
}

// ---- Permission rules ----

namespace {

constexpr std::string_view kListAreaRulesAll = "SELECT group_id, area, actions FROM perm_areas ORDER BY group_id, area";
constexpr std::string_view kListAreaRulesGroup =
    "SELECT group_id, area, actions FROM perm_areas WHERE group_id = ? ORDER BY group_id, area";
constexpr std::string_view kListFieldRulesAll =
    "SELECT group_id, area, field, access FROM perm_fields ORDER BY group_id, area, field";
constexpr std::string_view kListFieldRulesGroup =
    "SELECT group_id, area, field, access FROM perm_fields WHERE group_id = ? "
    "ORDER BY group_id, area, field";

// The conflict target needs a unique index or primary key over exactly these two columns,
// otherwise SQLite rejects the statement. The field rule below needs the same over its three
// columns.
constexpr std::string_view kPutAreaRule =
    "INSERT INTO perm_areas (group_id, area, actions) VALUES (?, ?, ?) "
    "ON CONFLICT(group_id, area) DO UPDATE SET actions = excluded.actions";
constexpr std::string_view kDeleteAreaRule = "DELETE FROM perm_areas WHERE group_id = ? AND area = ?";
constexpr std::string_view kPutFieldRule =
    "INSERT INTO perm_fields (group_id, area, field, access) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(group_id, area, field) DO UPDATE SET access = excluded.access";
constexpr std::string_view kDeleteFieldRule = "DELETE FROM perm_fields WHERE group_id = ? AND area = ? AND field = ?";

constexpr std::string_view kDeleteAreaRulesOfArea = "DELETE FROM perm_areas WHERE area = ?";
constexpr std::string_view kDeleteFieldRulesOfArea = "DELETE FROM perm_fields WHERE area = ?";
constexpr std::string_view kDeleteFieldRulesOfField = "DELETE FROM perm_fields WHERE field = ?";

}  // namespace

// Group 0 stands for all groups, so rules stored under a group id of 0 cannot be listed on their
// own.
Result<std::vector<AreaRule>> Store::ListAreaRules(int64_t groupID) {
  auto rows = groupID == 0 ? db().Query(kListAreaRulesAll) : db().Query(kListAreaRulesGroup, {groupID});
  return scanAll(std::move(rows), [](const Row& r) {
    AreaRule a;
    r.Scan(a.GroupID, a.Area, a.Actions);
    return a;
  });
}

Result<std::vector<FieldRule>> Store::ListFieldRules(int64_t groupID) {
  auto rows = groupID == 0 ? db().Query(kListFieldRulesAll) : db().Query(kListFieldRulesGroup, {groupID});
  return scanAll(std::move(rows), [](const Row& r) {
    FieldRule f;
    r.Scan(f.GroupID, f.Area, f.Field, f.Access);
    return f;
  });
}

// No permitted actions means no row, so 0 deletes the rule instead of storing a zero. Any other
// value replaces the stored number as a whole; it is not merged with it. Clearing a rule that does
// not exist succeeds, since only the statement's error is returned.
Err Store::SetAreaActions(int64_t groupID, std::string_view area, int actions) {
  if (actions == 0) return db().Exec(kDeleteAreaRule, {groupID, area}).error();
  return db().Exec(kPutAreaRule, {groupID, area, actions}).error();
}

Err Store::SetFieldAccess(int64_t groupID, std::string_view area, std::string_view field, std::string_view access) {
  // Empty access follows the same pattern: the rule is removed, so no row with an empty access is
  // written here.
  if (access.empty()) return db().Exec(kDeleteFieldRule, {groupID, area, field}).error();
  return db().Exec(kPutFieldRule, {groupID, area, field, access}).error();
}

// Clears both rule tables for one area across all groups. The optional count is kept up to date
// step by step: with 3 area rules and 5 field rules it ends at 8, and if the second delete fails
// it still reports the 3 already gone.
Err Store::DeleteRulesForArea(std::string_view area, int64_t* count) {
  int64_t n = 0;
  if (count) *count = 0;
  TP_ASSIGN_OR_RETURN(ExecResult a, db().Exec(kDeleteAreaRulesOfArea, {area}));
  n = a.RowsAffected;
  if (count) *count = n;
  TP_ASSIGN_OR_RETURN(ExecResult f, db().Exec(kDeleteFieldRulesOfArea, {area}));
  if (count) *count = n + f.RowsAffected;
  return Err();
}

// Matches the field name alone, so its rules go in every group and every area.
Result<int64_t> Store::DeleteRulesForField(std::string_view field) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kDeleteFieldRulesOfField, {field}));
  return res.RowsAffected;
}

// Removes each field rule, of any group, for which keep returns false. The first failing delete
// ends the loop; earlier deletes are not undone here, and count then holds how many went through.
Err Store::DeleteFieldRulesOutside(const std::function<bool(std::string_view area, std::string_view field)>& keep,
                                   int64_t* count) {
  if (count) *count = 0;
  // The whole list is read before anything is deleted.
  TP_ASSIGN_OR_RETURN(std::vector<FieldRule> rules, ListFieldRules(0));
  // Working from a finished list means no SELECT is still stepping through the table while its
  // rows are deleted, a case where SQLite does not define which rows the reader sees.
  for (const FieldRule& r : rules) {
    if (keep(r.Area, r.Field)) continue;
    TP_RETURN_IF_ERROR(db().Exec(kDeleteFieldRule, {r.GroupID, r.Area, r.Field}));
    if (count) ++*count;
  }
  return Err();
}

// ---- Helpers of the CMS-side families ----

Result<std::map<std::string, int64_t>> countStates(Result<Rows> rows, std::initializer_list<std::string_view> states) {
  // The query result comes in unchecked, so its error has to be returned before the rows are
  // dereferenced below.
  TP_RETURN_IF_ERROR(rows);
  std::map<std::string, int64_t> out;
  // Listed states start at 0 because a grouped query returns no row for an absent one. With states
  // "new" and "open" and a single row ("open", 4), the result is new 0, open 4.
  for (std::string_view s : states) out.emplace(s, 0);
  for (const Row& r : *rows) {
    std::string state;
    int64_t n = 0;
    r.Scan(state, n);
    // A state outside the list is added as well. The count is assigned, not summed, so the query
    // must return one row per state.
    out[state] = n;
  }
  return out;
}

// Builds a JSON array of numbers: 3 and 7 give "[3,7]", and an empty vector gives "[]".
std::string idList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace tp::store
