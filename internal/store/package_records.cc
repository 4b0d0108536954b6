// What hangs on a package besides its items: approvals, the event log, comments and assets; and
// two queries across packages: the due schedules and the drafts of all open packages.
#include <map>
#include <string>
#include <utility>

#include "internal/store/content_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

constexpr std::string_view kInsertApproval =
    "INSERT INTO package_approvals (package_id, round, stage, stage_id, user_id, username, "
    "content_hash, comment, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
#define TP_APPROVAL_SELECT                                                                      \
  "SELECT id, package_id, round, stage, stage_id, IFNULL(user_id, 0), username, content_hash, " \
  "comment, at FROM package_approvals WHERE package_id = ?"
constexpr std::string_view kListApprovals = TP_APPROVAL_SELECT " ORDER BY id";
// The round placeholder comes after the package id from the shared select, so the arguments must
// be bound in that order.
constexpr std::string_view kListApprovalsOfRound = TP_APPROVAL_SELECT " AND round = ? ORDER BY id";
#undef TP_APPROVAL_SELECT

constexpr std::string_view kInsertEvent =
    "INSERT INTO package_events (package_id, at, user_id, username, type, stage, content_hash, "
    "details) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kListEvents =
    "SELECT id, package_id, at, user_id, username, type, stage, content_hash, details "
    "FROM package_events WHERE package_id = ? ORDER BY id";

// For each package in "editing" (of one workspace when the first argument is not 0), the last
// event that decided where it stands towards review, kept when it is a rejection.
constexpr std::string_view kOpenRejections =
    "SELECT e.id, e.package_id, e.at, e.user_id, e.username, e.type, e.stage, e.content_hash, e.details "
    "FROM packages p JOIN package_events e ON e.id = (SELECT x.id FROM package_events x WHERE x.package_id = p.id "
    "AND x.type IN ('rejected', 'reopened', 'submitted', 'withdrawn', 'chain_overridden', 'ready') "
    "ORDER BY x.id DESC LIMIT 1) "
    "WHERE p.state = 'editing' AND (? = 0 OR p.workspace_id = ?) AND e.type = 'rejected'";

constexpr std::string_view kInsertComment =
    "INSERT INTO package_comments (package_id, user_id, username, kind, body, at, external, "
    "link_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Comments without a user are stored with NULL, which is read back as 0 to fit the integer field;
// AddComment does the reverse.
constexpr std::string_view kListComments =
    "SELECT id, package_id, IFNULL(user_id, 0), username, kind, body, at, external, link_label "
    "FROM package_comments WHERE package_id = ? ORDER BY id";

// A second upload of the same file replaces the row.
constexpr std::string_view kUpsertAsset =
    "INSERT INTO package_assets (package_id, file_id, name, mime, size, uploaded_by, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(package_id, file_id) DO UPDATE SET "
    "name = excluded.name, mime = excluded.mime, size = excluded.size, "
    "uploaded_by = excluded.uploaded_by, created_at = excluded.created_at";
// A repeated upload renews created_at, so the replaced asset moves to the end of the list. The
// file id gives a fixed order to assets added at the same time.
constexpr std::string_view kListAssets =
    "SELECT package_id, file_id, name, mime, size, uploaded_by, created_at FROM package_assets "
    "WHERE package_id = ? ORDER BY created_at, file_id";
constexpr std::string_view kDeleteAsset = "DELETE FROM package_assets WHERE package_id = ? AND file_id = ?";

// Through the partial index of scheduled packages ("+" keeps the planner off the state index,
// which would visit every ready package).
const std::string kDueSchedules = std::string(kPackageSelect) +
                                  " WHERE +p.state = 'ready' AND p.scheduled_at IS NOT NULL AND p.scheduled_at <= ? "
                                  "ORDER BY p.scheduled_at, p.id";
// Items that delete something are left out. Each row repeats its package's columns, and the order
// keeps the items of one package together.
const std::string kListOpenDrafts =
    "SELECT p.id, p.workspace_id, p.title, i.id, i.kind, i.collection_id, i.op, i.area, i.label, i.path, i.draft "
    "FROM package_items i "
    "JOIN packages p ON p.id = i.package_id WHERE i.op <> 'delete' AND p.state IN " +
    std::string(kOpenStatesSQL) + " ORDER BY p.id, i.id";

// Reads every row of a query with scan.
template <class T, class Scan>
Result<std::vector<T>> scanAll(Result<Rows> rows, Scan scan) {
  // Callers hand over the query result unchecked, and a failed query returns its error from here.
  // A query without rows gives an empty vector, not an error.
  TP_RETURN_IF_ERROR(rows);
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scan(r));
  return out;
}

}  // namespace

// ---- Approvals ----

Err Store::AddApproval(Approval& a) {
  // The time is set here and written back to the caller's object; a value the caller put there is
  // overwritten.
  a.At = unix();
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kInsertApproval, {a.PackageID, a.Round, a.Stage, a.StageID, a.UserID,
                                                                  a.Username, a.ContentHash, a.Comment, a.At}));
  a.ID = res.LastInsertID;
  return Err();
}

// A negative round lists the approvals of all rounds. Round 0 is not a wildcard: it selects just
// the rows stored with 0.
Result<std::vector<Approval>> Store::ListApprovals(int64_t packageID, int64_t round) {
  Result<Rows> rows =
      round < 0 ? db().Query(kListApprovals, {packageID}) : db().Query(kListApprovalsOfRound, {packageID, round});
  return scanAll<Approval>(std::move(rows), [](const Row& r) {
    Approval a;
    r.Scan(a.ID, a.PackageID, a.Round, a.Stage, a.StageID, a.UserID, a.Username, a.ContentHash, a.Comment, a.At);
    return a;
  });
}

// ---- Events ----

Err Store::AddEvent(PackageEvent& e) {
  // As with approvals, the caller's time is replaced, and the object carries the stored time and
  // id afterwards.
  e.At = unix();
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kInsertEvent, {e.PackageID, e.At, e.UserID, e.Username, e.Type, e.Stage,
                                                               e.ContentHash, jsonText(e.Details)}));
  e.ID = res.LastInsertID;
  return Err();
}

namespace {

// Shared by ListEvents and OpenRejections, so both selects must keep the same nine columns in this
// order.
PackageEvent scanEvent(const Row& r) {
  PackageEvent e;
  std::string details;
  r.Scan(e.ID, e.PackageID, e.At, e.UserID, e.Username, e.Type, e.Stage, e.ContentHash, details);
  e.Details = jsonMap(details);
  return e;
}

}  // namespace

Result<std::vector<PackageEvent>> Store::ListEvents(int64_t packageID) {
  return scanAll<PackageEvent>(db().Query(kListEvents, {packageID}), scanEvent);
}

// Maps package id to the rejection that still stands. If a package has event 7 'rejected' and then
// event 9 'reopened', the query picks 9, which is no rejection, and the package is absent. Events
// of types outside the query's list do not change the outcome. Pass 0 for all workspaces.
Result<std::map<int64_t, PackageEvent>> Store::OpenRejections(int64_t workspaceID) {
  // The workspace id is bound twice because the statement tests it twice, once for 0 and once for
  // a match.
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kOpenRejections, {workspaceID, workspaceID}));
  std::map<int64_t, PackageEvent> out;
  for (const Row& r : rows) {
    PackageEvent e = scanEvent(r);
    // The subquery settles on one event for each package, so no key comes up twice and emplace
    // drops nothing.
    out.emplace(e.PackageID, std::move(e));
  }
  return out;
}

// ---- Comments ----

Err Store::AddComment(Comment& c) {
  c.At = unix();
  // The default kind is set on the caller's object too, so it matches the stored row.
  if (c.Kind.empty()) c.Kind = "comment";
  // User id 0 stands for no user and is stored as NULL.
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kInsertComment, {c.PackageID, nullIfZero(c.UserID), c.Username, c.Kind,
                                                                 c.Body, c.At, c.External, c.LinkLabel}));
  c.ID = res.LastInsertID;
  return Err();
}

Result<std::vector<Comment>> Store::ListComments(int64_t packageID) {
  return scanAll<Comment>(db().Query(kListComments, {packageID}), [](const Row& r) {
    Comment c;
    r.Scan(c.ID, c.PackageID, c.UserID, c.Username, c.Kind, c.Body, c.At, c.External, c.LinkLabel);
    return c;
  });
}

// ---- Assets ----

Err Store::AddAsset(PackageAsset& a) {
  // A repeated upload also gets the current time, since the upsert overwrites created_at. No id is
  // read back: package and file id together identify the row.
  a.CreatedAt = unix();
  return db().Exec(kUpsertAsset, {a.PackageID, a.FileID, a.Name, a.Mime, a.Size, a.UploadedBy, a.CreatedAt}).error();
}

Result<std::vector<PackageAsset>> Store::ListAssets(int64_t packageID) {
  return scanAll<PackageAsset>(db().Query(kListAssets, {packageID}), [](const Row& r) {
    PackageAsset a;
    r.Scan(a.PackageID, a.FileID, a.Name, a.Mime, a.Size, a.UploadedBy, a.CreatedAt);
    return a;
  });
}

// Only the row tying the file to this package is deleted; the same file's rows under other
// packages stay.
Err Store::DeleteAsset(int64_t packageID, int64_t fileID) {
  return affected(db().Exec(kDeleteAsset, {packageID, fileID}));
}

// ---- Across packages ----

Result<std::vector<Package>> Store::DueSchedules(int64_t at) {
  // The time bound is inclusive: with at 1000, a ready package scheduled for exactly 1000 is
  // returned. The query changes nothing, so a package comes back on each call until its state or
  // schedule is changed elsewhere.
  return scanAll<Package>(db().Query(kDueSchedules, {at}), scanPackage);
}

// Returns one entry for each item, not for each package, so a package with three matching items
// appears three times in a row, and one without such items not at all.
Result<std::vector<OpenDraftItem>> Store::ListOpenDrafts() {
  return scanAll<OpenDraftItem>(db().Query(kListOpenDrafts), [](const Row& r) {
    OpenDraftItem d;
    std::string draft;
    // The order must follow the columns of kListOpenDrafts, where the package's three come before
    // the item's. The draft is read as text first and decoded afterwards.
    r.Scan(d.PackageID, d.WorkspaceID, d.PackageTitle, d.ItemID, d.Kind, d.CollectionID, d.Op, d.Area, d.Label, d.Path,
           draft);
    d.Draft = optionalMap(draft);
    return d;
  });
}

}  // namespace tp::store
