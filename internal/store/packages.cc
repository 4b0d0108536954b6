// Change packages and their items.
#include <algorithm>
#include <string>
#include <utility>

#include "internal/json/json.h"
#include "internal/store/content_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// ---- Records and helpers ----

namespace {
// Reads and writes change packages and the items in them, kept in the SQLite tables packages and
// package_items. Store methods run the SQL constants below, and scanPackage and scanItem turn rows
// into records by column position, so a query, its bound values and its scan must change together.
// Lists and nested records travel as JSON text, with an empty text standing for an absent optional
// record. Package saves overwrite nearly the whole row, while item writes touch a few columns
// each. Open compares with this array but the SQL filters use kOpenStatesSQL or lists of their
// own, so a new state has to be considered in all of them.
constexpr std::string_view kOpenStates[] = {"editing", "in_review", "ready", "publishing", "publish_failed"};

// Decodes a whole JSON text into a record; false when it does not decode.
template <class T>
bool decodeStrict(std::string_view text, T& out) {
  // The value is looked at only after a successful parse, and FromValue yields something true on
  // failure, hence the negation. Callers decode into a local and take it over only on true, so a
  // half-filled record never reaches a package or an item.
  Result<boost::json::value> v = json::ParseStrict(text);
  return v.ok() && !json::FromValue(*v, out);
}
}  // namespace

// A state missing from the list, "published" included, counts as closed.
bool Package::Open() const {
  return std::find(std::begin(kOpenStates), std::end(kOpenStates), State) != std::end(kOpenStates);
}

// Overlaps with Open: "ready", "publishing" and "publish_failed" are both open and past review.
// Only "published" is past review without being open.
bool Package::PastReview() const {
  return State == "ready" || State == "publishing" || State == "published" || State == "publish_failed";
}

bool Package::HasAuthor(int64_t userID) const {
  return std::find(Authors.begin(), Authors.end(), userID) != Authors.end();
}

// Works on its own copy, so the caller must use the returned list. Order is kept and a new id goes
// to the end: {3, 5} with 7 gives {3, 5, 7}, with 5 it stays {3, 5}.
std::vector<int64_t> AddID(std::vector<int64_t> ids, int64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

// Empty text and text that is no list of integers both give an empty list, so a caller cannot tell
// them apart.
std::vector<int64_t> jsonIDs(std::string_view text) {
  std::vector<int64_t> ids;
  if (text.empty() || !decodeStrict(text, ids)) return {};
  return ids;
}

std::string idsText(const std::vector<int64_t>& ids) {
  return json::Marshal(ids).value_or("[]");  // integers only: cannot fail
}

// Absent, malformed and non-object texts such as "[1]" all give nullopt, while "{}" gives an
// object that is present but empty. The move hands over the parsed object; without it the whole
// tree would be copied out of the result.
std::optional<boost::json::object> optionalMap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Result<boost::json::value> v = json::ParseStrict(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

namespace {
// Encodes a record for a JSON column; "" when it cannot be encoded (a NaN in a param).
template <class T>
std::string optionalText(const std::optional<T>& v) {
  // The counterpart of the empty checks in scanPackage: an unset field is written as "" and read
  // back as unset.
  if (!v) return "";
  return json::Marshal(*v).value_or("");
}
}  // namespace

// ---- Packages ----

Package scanPackage(const Row& row) {
  Package p;
  std::string chain, authors, override, publishError;
  // Values are assigned by position, so this list has to follow the columns of kPackageSelect
  // exactly. The JSON columns go into local strings first and are decoded below.
  row.Scan(p.ID, p.WorkspaceID, p.Title, p.Description, p.CreatedBy, p.CreatedByName, p.State, p.Stage, p.ResumeStage,
           p.StageSince, p.Round, chain, p.ContentHash, authors, p.ScheduledAt, p.SubmittedAt, p.ReadyAt, p.PublishedAt,
           p.CreatedAt, p.UpdatedAt, override, p.PublishKey, p.PublishBody, p.PublishAttempt, p.PublishStartedAt,
           p.PublishByID, p.PublishBy, publishError, p.PublishedByID, p.PublishedBy, p.PublishedHash, p.PublishResult,
           p.ScheduledByID, p.ScheduledBy, p.ItemCount);
  // Text that does not decode leaves the field unset instead of failing, so one unreadable column
  // does not make the package or a whole list unavailable. The override below is handled the same
  // way.
  if (!publishError.empty()) {
    store::PublishError e;
    if (decodeStrict(publishError, e)) p.PublishError = std::move(e);
  }
  if (!override.empty()) {
    ChainOverride o;
    if (decodeStrict(override, o)) p.Override = std::move(o);
  }
  // An empty column leaves Chain unset, which SavePackage writes back as empty text.
  if (!chain.empty()) p.Chain = ParseChain(chain);
  p.Authors = jsonIDs(authors);
  return p;
}

namespace {

// The id decides between packages with the same update time, so equal times still give a fixed
// order.
constexpr std::string_view kListOrder = " ORDER BY p.updated_at DESC, p.id DESC";
// The states filter takes the list as one JSON array argument.
constexpr std::string_view kStatesFilter = "p.state IN (SELECT value FROM json_each(?))";
const std::string kListAll = std::string(kPackageSelect) + std::string(kListOrder);
const std::string kListOfWorkspace =
    std::string(kPackageSelect) + " WHERE p.workspace_id = ?" + std::string(kListOrder);
const std::string kListInStates =
    std::string(kPackageSelect) + " WHERE " + std::string(kStatesFilter) + std::string(kListOrder);
// The workspace is bound first and the state list second, the order in which ListPackages passes
// them.
const std::string kListOfWorkspaceInStates = std::string(kPackageSelect) + " WHERE p.workspace_id = ? AND " +
                                             std::string(kStatesFilter) + std::string(kListOrder);
const std::string kGetPackage = std::string(kPackageSelect) + " WHERE p.id = ?";
constexpr std::string_view kCountPackages = "SELECT COUNT(*) FROM packages WHERE workspace_id = ?";
// Only the columns a new package starts with are given; the others take what the table sets for a
// new row.
constexpr std::string_view kInsertPackage =
    "INSERT INTO packages (workspace_id, title, description, created_by, created_by_name, state, "
    "content_hash, authors, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Overwrites every column a package carries except its workspace, creator and creation time. It
// compares neither the old state nor the update time, so the caller needs a complete and current
// record: a partly filled one would blank the rest of the row.
constexpr std::string_view kSavePackage =
    "UPDATE packages SET title = ?, description = ?, state = ?, stage = ?, resume_stage = ?, "
    "stage_since = ?, round = ?, chain = ?, content_hash = ?, authors = ?, scheduled_at = ?, "
    "submitted_at = ?, ready_at = ?, published_at = ?, chain_override = ?, publish_key = ?, "
    "publish_body = ?, publish_attempt = ?, publish_started_at = ?, publish_by_id = ?, "
    "publish_by = ?, publish_error = ?, published_by_id = ?, published_by = ?, "
    "published_hash = ?, publish_result = ?, scheduled_by_id = ?, scheduled_by = ?, "
    "updated_at = ? WHERE id = ?";

// Takes the result of Query as it is, so ListPackages can pass each query straight in and a failed
// one comes back as the same error.
Result<std::vector<Package>> scanPackages(Result<Rows> rows) {
  TP_RETURN_IF_ERROR(rows);
  std::vector<Package> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scanPackage(r));
  return out;
}

}  // namespace

// A workspaceID of 0 means all workspaces and an empty states list means no state filter, not an
// empty answer. The two choices give the four queries above.
Result<std::vector<Package>> Store::ListPackages(int64_t workspaceID, const std::vector<std::string>& states) {
  querier q = db();
  if (states.empty()) {
    if (workspaceID == 0) return scanPackages(q.Query(kListAll));
    return scanPackages(q.Query(kListOfWorkspace, {workspaceID}));
  }
  // The list is bound as one JSON text, for example ["editing","ready"], which json_each unfolds
  // in the database. The SQL thus stays the same for one state or five. The fallback "[]" would
  // match no package.
  std::string list = json::Marshal(states).value_or("[]");
  if (workspaceID == 0) return scanPackages(q.Query(kListInStates, {list}));
  return scanPackages(q.Query(kListOfWorkspaceInStates, {workspaceID, list}));
}

Result<Package> Store::GetPackage(int64_t id) {
  Result<Row> row = db().QueryRow(kGetPackage, {id});
  if (!row.ok()) return notFound(row.error());
  return scanPackage(*row);
}

// Counts packages in all states. Unlike in ListPackages, 0 is no wildcard here: it is compared
// with the column like any other id.
Result<int64_t> Store::CountPackages(int64_t workspaceID) {
  TP_ASSIGN_OR_RETURN(Row row, db().QueryRow(kCountPackages, {workspaceID}));
  int64_t n = 0;
  row.Scan(n);
  return n;
}

// State and both times in p are overwritten, whatever the caller put there. Fields the insert does
// not name, such as Chain or Override, stay in p only and reach the database with the next
// SavePackage. A creator id of 0 is passed through nullIfZero, and ID is set only once the insert
// has succeeded.
Err Store::CreatePackage(Package& p) {
  p.State = "editing";
  p.CreatedAt = p.UpdatedAt = unix();
  TP_ASSIGN_OR_RETURN(ExecResult res,
                      db().Exec(kInsertPackage,
                                {p.WorkspaceID, p.Title, p.Description, nullIfZero(p.CreatedBy), p.CreatedByName,
                                 p.State, p.ContentHash, idsText(p.Authors), p.CreatedAt, p.UpdatedAt}));
  p.ID = res.LastInsertID;
  return Err();
}

Err Store::SavePackage(Package& p) {
  p.UpdatedAt = unix();
  // Clears the schedule in the caller's record too, so p and the row agree afterwards. A scheduled
  // package that is saved as "publishing" loses its time and scheduler here, and moving it back to
  // "ready" does not restore them.
  if (p.State != "ready") {  // only ready packages hold a schedule
    p.ScheduledAt.reset();
    p.ScheduledByID = 0;
    p.ScheduledBy.clear();
  }
  std::string chain = p.Chain ? chainText(p.Chain->Stages, p.Chain->AfterReject) : "";
  // The values follow the placeholders of kSavePackage one by one, with the id last for the WHERE
  // clause. Many neighbours share a type, so a swapped pair would compile and land in the wrong
  // columns.
  return affected(db().Exec(kSavePackage, {p.Title,
                                           p.Description,
                                           p.State,
                                           p.Stage,
                                           p.ResumeStage,
                                           p.StageSince,
                                           p.Round,
                                           chain,
                                           p.ContentHash,
                                           idsText(p.Authors),
                                           p.ScheduledAt,
                                           p.SubmittedAt,
                                           p.ReadyAt,
                                           p.PublishedAt,
                                           optionalText(p.Override),
                                           p.PublishKey,
                                           p.PublishBody,
                                           p.PublishAttempt,
                                           p.PublishStartedAt,
                                           p.PublishByID,
                                           p.PublishBy,
                                           optionalText(p.PublishError),
                                           p.PublishedByID,
                                           p.PublishedBy,
                                           p.PublishedHash,
                                           p.PublishResult,
                                           p.ScheduledByID,
                                           p.ScheduledBy,
                                           p.UpdatedAt,
                                           p.ID}));
}

// ---- Items ----

namespace {

// Shared by the list and the single read; scanItem takes the columns in this order.
constexpr std::string_view kItemCols =
    "id, package_id, kind, collection_id, cms_id, temp_key, op, parent_id, area, label, path, "
    "base_updated_at, base, draft, authors, updated_by, rev, layout_id, created_at, updated_at, "
    "published_updated_at, live_snapshot, live_notice";
const std::string kListItems =
    "SELECT " + std::string(kItemCols) + " FROM package_items WHERE package_id = ? ORDER BY id";
// The package is part of the condition, so an item id that belongs to another package is not
// found.
const std::string kGetItem = "SELECT " + std::string(kItemCols) + " FROM package_items WHERE id = ? AND package_id = ?";
constexpr std::string_view kInsertItem =
    "INSERT INTO package_items (package_id, kind, collection_id, cms_id, temp_key, op, parent_id, "
    "area, label, path, base_updated_at, base, draft, authors, updated_by, layout_id, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The revision is counted up by the database, so a save from a stale record never lowers it.
constexpr std::string_view kSaveItem =
    "UPDATE package_items SET label = ?, path = ?, draft = ?, authors = ?, updated_by = ?, "
    "rev = rev + 1, layout_id = ?, updated_at = ? WHERE id = ? RETURNING rev";
// Base, its time and the draft change in one statement, so a draft is never stored against the
// wrong base. The notice goes with them, as it told of a live change the old base did not have.
// Path, layout and snapshot are left alone.
constexpr std::string_view kRebaseItem =
    "UPDATE package_items SET base = ?, base_updated_at = ?, draft = ?, label = ?, authors = ?, "
    "updated_by = ?, rev = rev + 1, live_notice = '', updated_at = ? WHERE id = ? RETURNING rev";
// Neither this statement nor the snapshot one below raises rev or updated_at, so they do not look
// like an edit of the draft.
constexpr std::string_view kSetItemPublished =
    "UPDATE package_items SET cms_id = ?, published_updated_at = ? WHERE id = ?";
constexpr std::string_view kSetItemSnapshot = "UPDATE package_items SET live_snapshot = ? WHERE id = ?";
constexpr std::string_view kDeleteItem = "DELETE FROM package_items WHERE id = ? AND package_id = ?";
constexpr std::string_view kDeleteItems = "DELETE FROM package_items WHERE package_id = ?";
// Packages in "publishing" are left alone: their publish is already under way.
constexpr std::string_view kLiveChangedPackages =
    "SELECT DISTINCT i.package_id FROM package_items i JOIN packages p ON p.id = i.package_id "
    "WHERE i.kind = ? AND i.collection_id = ? AND i.cms_id = ? AND i.package_id <> ? "
    "AND p.state IN ('editing', 'in_review', 'ready', 'publish_failed')";
constexpr std::string_view kSetLiveNotice =
    "UPDATE package_items SET live_notice = ? "
    "WHERE package_id = ? AND kind = ? AND collection_id = ? AND cms_id = ?";
// The inner select picks packages by item and the outer one lists packages, so a package appears
// once. The last placeholder excludes one package, normally the one the question is asked for.
const std::string kOpenPackagesWith =
    "SELECT p.id, p.title, p.state, p.workspace_id, w.name FROM packages p "
    "JOIN workspaces w ON w.id = p.workspace_id "
    "WHERE p.id IN (SELECT package_id FROM package_items WHERE kind = ? AND collection_id = ? "
    "AND cms_id = ?) AND p.id <> ? AND p.state IN " +
    std::string(kOpenStatesSQL) + " ORDER BY p.id";
// The same for every item of one package at once (a package holds an object at most once).
const std::string kOpenPackagesHolding =
    "SELECT i.id, p.id, p.title, p.state, p.workspace_id, w.name FROM package_items i "
    "JOIN package_items o ON o.kind = i.kind AND o.collection_id = i.collection_id "
    "AND o.cms_id = i.cms_id AND o.package_id <> i.package_id "
    "JOIN packages p ON p.id = o.package_id JOIN workspaces w ON w.id = p.workspace_id "
    "WHERE i.package_id = ? AND i.cms_id <> 0 AND p.state IN " +
    std::string(kOpenStatesSQL) + " ORDER BY i.id, p.id";

PackageItem scanItem(const Row& row) {
  PackageItem it;
  std::string base, draft, authors, snapshot, notice;
  // Follows kItemCols column by column; a column added there needs its target at the same place
  // here.
  row.Scan(it.ID, it.PackageID, it.Kind, it.CollectionID, it.CMSID, it.TempKey, it.Op, it.ParentID, it.Area, it.Label,
           it.Path, it.BaseUpdatedAt, base, draft, authors, it.UpdatedBy, it.Rev, it.LayoutID, it.CreatedAt,
           it.UpdatedAt, it.PublishedUpdatedAt, snapshot, notice);
  it.Base = jsonMap(base);
  it.Draft = jsonMap(draft);
  it.Authors = jsonIDs(authors);
  // An empty column leaves the snapshot at its default rather than decoding empty text as a map. A
  // notice that is empty or does not decode likewise counts as none.
  if (!snapshot.empty()) it.LiveSnapshot = jsonMap(snapshot);
  if (!notice.empty()) {
    store::LiveNotice n;
    if (decodeStrict(notice, n)) it.LiveNotice = std::move(n);
  }
  return it;
}

}  // namespace

Result<std::vector<PackageItem>> Store::ListItems(int64_t packageID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kListItems, {packageID}));
  std::vector<PackageItem> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanItem(r));
  return out;
}

Result<PackageItem> Store::GetItem(int64_t packageID, int64_t itemID) {
  // The item id is bound first although the method takes the package first. Both are int64_t, so
  // the compiler would not notice a swap.
  Result<Row> row = db().QueryRow(kGetItem, {itemID, packageID});
  if (!row.ok()) return notFound(row.error());
  return scanItem(*row);
}

// Stores the item as first added. Publish time, snapshot and notice are not part of the insert, so
// values set in them beforehand are not saved.
Err Store::AddItem(PackageItem& it) {
  it.CreatedAt = it.UpdatedAt = unix();
  Result<ExecResult> res =
      db().Exec(kInsertItem, {it.PackageID, it.Kind, it.CollectionID, it.CMSID, it.TempKey, it.Op, it.ParentID, it.Area,
                              it.Label, it.Path, it.BaseUpdatedAt, jsonText(it.Base), jsonText(it.Draft),
                              idsText(it.Authors), it.UpdatedBy, it.LayoutID, it.CreatedAt, it.UpdatedAt});
  // A package holds an object at most once, so a unique violation is reported as ErrItemExists,
  // which callers can tell from a database failure.
  if (!res.ok()) return isUnique(res.error()) ? ErrItemExists : res.error();
  it.ID = res->LastInsertID;
  // The insert does not name rev, so this must match the value the table gives a new row.
  it.Rev = 1;
  return Err();
}

// Saves only label, path, draft, authors, editor and layout; changes to Base or the ids in the
// record are not written. Rev is taken from the database, not counted up here: a record at 3 over
// a row at 5 ends with 6 in both.
Err Store::SaveItem(PackageItem& it) {
  it.UpdatedAt = unix();
  Result<Row> row = db().QueryRow(kSaveItem, {it.Label, it.Path, jsonText(it.Draft), idsText(it.Authors), it.UpdatedBy,
                                              it.LayoutID, it.UpdatedAt, it.ID});
  // RETURNING gives no row when the id does not exist, so a deleted item shows up as a failed read
  // and not as a silent success.
  if (!row.ok()) return notFound(row.error());
  row->Scan(it.Rev);
  return Err();
}

Err Store::RebaseItem(PackageItem& it) {
  it.UpdatedAt = unix();
  // Mirrors the cleared live_notice column, so the record does not go on showing a notice the row
  // no longer has.
  it.LiveNotice.reset();
  Result<Row> row = db().QueryRow(kRebaseItem, {jsonText(it.Base), it.BaseUpdatedAt, jsonText(it.Draft), it.Label,
                                                idsText(it.Authors), it.UpdatedBy, it.UpdatedAt, it.ID});
  if (!row.ok()) return notFound(row.error());
  row->Scan(it.Rev);
  return Err();
}

Err Store::SetItemPublished(const PackageItem& it) {
  return affected(db().Exec(kSetItemPublished, {it.CMSID, it.PublishedUpdatedAt, it.ID}));
}

Err Store::SetItemSnapshot(int64_t itemID, const boost::json::object& snapshot) {
  return affected(db().Exec(kSetItemSnapshot, {jsonText(snapshot), itemID}));
}

// Tells other packages that an object they hold has changed live. It first collects the packages
// to warn, leaving out packageID, then marks their items one package at a time and returns the
// marked ids. An error on the way returns no ids, though earlier packages are already marked
// unless the caller's transaction is rolled back.
Result<std::vector<int64_t>> Store::MarkLiveChanged(std::string_view kind, int64_t collectionID, int64_t cmsID,
                                                    int64_t packageID, std::string_view title, std::string_view by,
                                                    int64_t at) {
  std::string notice =
      json::Marshal(store::LiveNotice{packageID, std::string(title), std::string(by), at}).value_or("");
  querier q = db();
  TP_ASSIGN_OR_RETURN(Rows rows, q.Query(kLiveChangedPackages, {kind, collectionID, cmsID, packageID}));
  std::vector<int64_t> flagged;
  flagged.reserve(rows.size());
  for (const Row& r : rows) {
    int64_t id = 0;
    r.Scan(id);
    // The item is addressed by package and object, since the first query returns only package ids.
    // An older notice is replaced, so the latest change is the one shown.
    TP_RETURN_IF_ERROR(q.Exec(kSetLiveNotice, {notice, id, kind, collectionID, cmsID}));
    flagged.push_back(id);
  }
  return flagged;
}

Err Store::DeleteItem(int64_t packageID, int64_t itemID) {
  return affected(db().Exec(kDeleteItem, {itemID, packageID}));
}

// Looks only at the error, so emptying a package that has no items succeeds.
Err Store::DeleteItems(int64_t packageID) { return db().Exec(kDeleteItems, {packageID}).error(); }

Result<std::vector<OtherPackage>> Store::OpenPackagesWith(std::string_view kind, int64_t collectionID, int64_t cmsID,
                                                          int64_t excludeID) {
  std::vector<OtherPackage> out;
  // An object with id 0 has no identity to compare yet. Without this check, unrelated new objects
  // of the same kind and collection would be taken for one another; kOpenPackagesHolding skips
  // them with its own condition.
  if (cmsID == 0) return out;
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kOpenPackagesWith, {kind, collectionID, cmsID, excludeID}));
  out.reserve(rows.size());
  for (const Row& r : rows) {
    OtherPackage o;
    r.Scan(o.ID, o.Title, o.State, o.WorkspaceID, o.WorkspaceName);
    out.push_back(std::move(o));
  }
  return out;
}

// Answers for a whole package with one query instead of one per item. Items held by no other open
// package have no key in the map, so callers must look them up with that in mind.
Result<std::map<int64_t, std::vector<OtherPackage>>> Store::OpenPackagesHolding(int64_t packageID) {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kOpenPackagesHolding, {packageID}));
  std::map<int64_t, std::vector<OtherPackage>> out;
  for (const Row& r : rows) {
    int64_t itemID = 0;
    OtherPackage o;
    r.Scan(itemID, o.ID, o.Title, o.State, o.WorkspaceID, o.WorkspaceName);
    // Creates the list at the first row of an item. The rows (4, 9), (4, 12) and (6, 9) become 4
    // with packages 9 and 12, and 6 with package 9, in order of package id.
    out[itemID].push_back(std::move(o));
  }
  return out;
}

}  // namespace tp::store
