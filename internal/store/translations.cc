// Translation jobs: a language version to bring up to date after its source was published; at
// most one open job per target object.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/store/cms_internal.h"
#include "internal/store/content_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {
namespace {

// These twenty columns are read by position in scanJob, so both lists have to change together.
#define TP_JOB_COLS                                                                         \
  "SELECT id, kind, collection_id, cms_id, lang, title, path, source_collection_id, "       \
  "source_cms_id, source_lang, source_title, source_package_id, source_changed_at, state, " \
  "created_at, updated_at, closed_at, closed_by, closed_package_id, note FROM translation_jobs "

constexpr std::string_view kGetJob = TP_JOB_COLS "WHERE id = ?";
// The id settles the order of jobs that were updated in the same second.
constexpr std::string_view kListJobsAll = TP_JOB_COLS "ORDER BY updated_at DESC, id DESC LIMIT ?";
// json_each turns one bound JSON array into rows, so a fixed statement serves any number of
// states: ["open","done"] matches jobs in either.
constexpr std::string_view kListJobs =
    TP_JOB_COLS "WHERE state IN (SELECT value FROM json_each(?)) ORDER BY updated_at DESC, id DESC LIMIT ?";
constexpr std::string_view kOpenJobFor =
    TP_JOB_COLS "WHERE kind = ? AND collection_id = ? AND cms_id = ? AND state = 'open'";

#undef TP_JOB_COLS

constexpr int kJobsDefaultList = 500;

TranslationJob scanJob(const Row& r) {
  TranslationJob j;
  r.Scan(j.ID, j.Kind, j.CollectionID, j.CMSID, j.Lang, j.Title, j.Path, j.SourceCollectionID, j.SourceCMSID,
         j.SourceLang, j.SourceTitle, j.SourcePackageID, j.SourceChangedAt, j.State, j.CreatedAt, j.UpdatedAt,
         j.ClosedAt, j.ClosedBy, j.ClosedPackageID, j.Note);
  return j;
}

// Touches only an open job and leaves its state and created_at alone. Note that lang is bound
// after source_changed_at here, unlike in kInsertJob.
constexpr std::string_view kRefreshJob =
    "UPDATE translation_jobs SET title = ?, path = ?, source_collection_id = ?, "
    "source_cms_id = ?, source_lang = ?, source_title = ?, source_package_id = ?, "
    "source_changed_at = ?, lang = ?, updated_at = ? "
    "WHERE kind = ? AND collection_id = ? AND cms_id = ? AND state = 'open'";
constexpr std::string_view kOpenJobID =
    "SELECT id FROM translation_jobs WHERE kind = ? AND collection_id = ? AND cms_id = ? "
    "AND state = 'open'";
constexpr std::string_view kInsertJob =
    "INSERT INTO translation_jobs (kind, collection_id, cms_id, lang, title, path, "
    "source_collection_id, source_cms_id, source_lang, source_title, source_package_id, "
    "source_changed_at, state, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', ?, ?)";
// Numbered parameters let ?2 fill both closed_at and updated_at, so six values serve seven places.
// Requiring state 'open' means a job that is already closed keeps its first closing data.
constexpr std::string_view kCloseJob =
    "UPDATE translation_jobs SET state = ?1, closed_at = ?2, closed_by = ?3, "
    "closed_package_id = ?4, note = ?5, updated_at = ?2 WHERE id = ?6 AND state = 'open'";
constexpr std::string_view kJobCounts = "SELECT state, COUNT(*) FROM translation_jobs GROUP BY state";

// The open package that holds the object (not for deletion), most recently updated first.
const std::string kOpenPackageFor =
    std::string(kPackageSelect) + " WHERE p.state IN " + std::string(kOpenStatesSQL) +
    " AND EXISTS (SELECT 1 FROM package_items i WHERE i.package_id = p.id AND i.kind = ? "
    "AND i.collection_id = ? AND i.cms_id = ? AND i.op <> 'delete') "
    "ORDER BY p.updated_at DESC LIMIT 1";

}  // namespace

Result<TranslationJob> Store::GetJob(int64_t id) { return scanFirst(db().QueryRow(kGetJob, {id}), scanJob); }

// An empty list of states means no filter rather than no result, and a limit of zero or less
// becomes 500.
Result<std::vector<TranslationJob>> Store::ListJobs(const std::vector<std::string>& states, int limit) {
  if (limit <= 0) limit = kJobsDefaultList;
  std::string list;
  if (!states.empty()) {
    TP_ASSIGN_OR_RETURN(list, json::Marshal(states));
  }
  return scanAll(states.empty() ? db().Query(kListJobsAll, {limit}) : db().Query(kListJobs, {list, limit}), scanJob);
}

Result<TranslationJob> Store::OpenJobFor(std::string_view kind, int64_t collectionID, int64_t cmsID) {
  return scanFirst(db().QueryRow(kOpenJobFor, {kind, collectionID, cmsID}), scanJob);
}

// Refreshes the open job for the object or, if there is none, inserts one; the result is true only
// for an insert. One transaction covers both steps, so no other writer can add a job in between.
// After a refresh only job.ID is filled in; State, CreatedAt and UpdatedAt keep the caller's
// values.
Result<bool> Store::UpsertJob(const Context& ctx, TranslationJob& job) {
  bool created = false;
  Err err = WithTx(ctx, [&](Store& tx) -> Err {
    // Everything in this callback has to go through tx: the same call on the outer object would
    // use the root store inside its own transaction, which is refused.
    int64_t now = tx.unix();
    TP_ASSIGN_OR_RETURN(ExecResult res, tx.db().Exec(kRefreshJob, {job.Title, job.Path, job.SourceCollectionID,
                                                                   job.SourceCMSID, job.SourceLang, job.SourceTitle,
                                                                   job.SourcePackageID, job.SourceChangedAt, job.Lang,
                                                                   now, job.Kind, job.CollectionID, job.CMSID}));
    // Matched rows count even if no value changed, so zero reliably means that no open job exists.
    if (res.RowsAffected > 0) {
      // The update does not tell which row it matched, so the id is looked up by the same key.
      TP_ASSIGN_OR_RETURN(Row row, tx.db().QueryRow(kOpenJobID, {job.Kind, job.CollectionID, job.CMSID}));
      row.Scan(job.ID);
      return Err();
    }
    TP_ASSIGN_OR_RETURN(ExecResult ins, tx.db().Exec(kInsertJob, {job.Kind, job.CollectionID, job.CMSID, job.Lang,
                                                                  job.Title, job.Path, job.SourceCollectionID,
                                                                  job.SourceCMSID, job.SourceLang, job.SourceTitle,
                                                                  job.SourcePackageID, job.SourceChangedAt, now, now}));
    // Set before the commit. If that fails, the error is returned and these fields describe a job
    // that was not stored.
    job.ID = ins.LastInsertID;
    job.State = "open";
    job.CreatedAt = now;
    job.UpdatedAt = now;
    created = true;
    return Err();
  });
  if (err) return err;
  return created;
}

// Updates first and asks for the reason only when no row matched: GetJob returns ErrNotFound for
// an unknown id, and a job that exists but is closed gives ErrJobNotOpen.
Err Store::CloseJob(int64_t id, std::string_view state, std::string_view by, int64_t packageID, std::string_view note) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kCloseJob, {state, unix(), by, packageID, note, id}));
  if (res.RowsAffected > 0) return Err();
  TP_RETURN_IF_ERROR(GetJob(id));
  return ErrJobNotOpen;
}

// Closes the object's open job as "done". Having none is a normal outcome and yields an empty
// optional, not an error.
Result<std::optional<TranslationJob>> Store::CloseJobForObject(std::string_view kind, int64_t collectionID,
                                                               int64_t cmsID, std::string_view by, int64_t packageID) {
  auto job = OpenJobFor(kind, collectionID, cmsID);
  if (!job.ok()) {
    if (Is(job.error(), ErrNotFound)) return std::optional<TranslationJob>();
    return job.error();
  }
  Err err = CloseJob(job->ID, "done", by, packageID, "");
  // Lookup and update are separate statements, so the job may have been closed in between; that is
  // not treated as a failure.
  if (err && !Is(err, ErrJobNotOpen)) return err;
  // The copy from the lookup is adjusted in memory, not read again, so its UpdatedAt is still the
  // one from before the close.
  job->State = "done";
  job->ClosedBy = std::string(by);
  job->ClosedPackageID = packageID;
  job->ClosedAt = unix();
  return std::optional<TranslationJob>(std::move(*job));
}

Result<std::map<std::string, int64_t>> Store::JobCounts() {
  // Grouping gives no row for a state without jobs, so the states are also passed by name.
  return countStates(db().Query(kJobCounts), {"open", "done", "dismissed"});
}

Result<std::optional<Package>> Store::OpenPackageFor(std::string_view kind, int64_t collectionID, int64_t cmsID) {
  // Query is used because finding no package is an ordinary answer here; the LIMIT leaves at most
  // one row.
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kOpenPackageFor, {kind, collectionID, cmsID}));
  if (rows.empty()) return std::optional<Package>();
  return std::optional<Package>(scanPackage(rows.front()));
}

}  // namespace tp::store
