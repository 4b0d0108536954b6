// Publishing: the pre-publish check of a package against rights, state, content hash and the CMS's
// current state of every item; the publish run that stores one batch on the package and sends it
// to the CMS under an idempotency key; the recording of its outcome; and the start-up recovery of
// runs that a stopped process left behind.
//
// The steps are methods of `publisher`, a view on the `Server` made per use (it holds nothing of
// its own). The only mutable state is `publishState`: the life of the process's sends. A send
// works under the state's life context, not the request's, so a client that goes away does not
// stop it; when the server stops, the life context ends, the CMS call returns, and a send that was
// not yet recorded records nothing (the package stays "publishing" with its batch, and the next
// start's recovery sends it again under the same key). `stop` waits for sends that are recording.
//
// Thread-safety: `publisher` is stateless beyond its server reference; every step may run on any
// thread. `publishState` is thread-safe (mu_ guards active_ and the test hook; the life context is
// thread-safe); its schedMu is held by each pass of the publish scheduler, so passes never overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/cms/cms.h"
#include "internal/cms/types.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/server/drafts.h"
#include "internal/server/workspaces.h"
#include "internal/store/content.h"

namespace tp::store {
class Store;
}

namespace tp::server {

class Server;
struct pageTree;
using http::Request;

// ---- Results of the check ----

// One finding: "blocker", "warning" or "info", a code, named values.
struct checkProblem {
  std::string severity;
  std::string code;
  boost::json::object params;
  static auto JSONFields() {
    return json::List{json::F("severity", &checkProblem::severity), json::F("code", &checkProblem::code),
                      json::OmitEmpty("params", &checkProblem::params)};
  }
};
checkProblem problem(std::string_view severity, std::string_view code, boost::json::object params = {});

// One field conflict as the asking user may see it.
struct conflictOut {
  std::string path, field, key, label, type;
  std::optional<boost::json::value> base, live, draft;
  bool hidden = false;
  bool removed = false;
  std::vector<blockConflict> blocks;
  bool editable = false;
  // Why a block-list conflict the caller may otherwise change is not his to choose:
  // "publish.conflictHidden" (the sides differ in parts hidden from him) or
  // "publish.conflictReadOnly" (in parts he may only read); empty otherwise.
  std::string reason;
  static auto JSONFields() {
    using C = conflictOut;
    return json::List{json::F("path", &C::path),
                      json::F("field", &C::field),
                      json::F("key", &C::key),
                      json::F("label", &C::label),
                      json::F("type", &C::type),
                      json::OmitEmpty("base", &C::base),
                      json::OmitEmpty("live", &C::live),
                      json::OmitEmpty("draft", &C::draft),
                      json::OmitEmpty("hidden", &C::hidden),
                      json::OmitEmpty("removed", &C::removed),
                      json::OmitEmpty("blocks", &C::blocks),
                      json::F("editable", &C::editable),
                      json::OmitEmpty("reason", &C::reason)};
  }
};

// A private file that a publish makes public.
struct fileRef {
  int64_t id = 0;
  std::string name;
  static auto JSONFields() { return json::List{json::F("id", &fileRef::id), json::F("name", &fileRef::name)}; }
};

// The check of one package item.
struct checkItem {
  int64_t id = 0;
  std::string kind, op, path;
  int64_t cms_id = 0;
  std::string label, collection;
  std::string action;  // the op, "skip" or "unchanged"
  bool live_changed = false;
  int64_t live_updated_at = 0;
  std::string live_by;
  bool rebase = false;
  std::string layout;
  boost::json::object labels;
  bool new_page = false;
  std::vector<std::string> fields;
  std::vector<std::string> live_fields;
  std::vector<conflictOut> conflicts;
  std::vector<checkProblem> problems;

  // Not sent: what the publish run reads.
  store::PackageItem item;
  std::optional<liveObj> live;  // none for creates and objects that are gone
  std::optional<boost::json::object> newBase, newDraft;

  static auto JSONFields() {
    using C = checkItem;
    return json::List{json::F("id", &C::id),
                      json::F("kind", &C::kind),
                      json::F("op", &C::op),
                      json::F("path", &C::path),
                      json::F("cms_id", &C::cms_id),
                      json::F("label", &C::label),
                      json::OmitEmpty("collection", &C::collection),
                      json::F("action", &C::action),
                      json::F("live_changed", &C::live_changed),
                      json::OmitEmpty("live_updated_at", &C::live_updated_at),
                      json::OmitEmpty("live_by", &C::live_by),
                      json::F("rebase", &C::rebase),
                      json::OmitEmpty("layout", &C::layout),
                      json::OmitEmpty("labels", &C::labels),
                      json::OmitEmpty("new_page", &C::new_page),
                      json::F("fields", &C::fields),
                      json::OmitEmpty("live_fields", &C::live_fields),
                      json::F("conflicts", &C::conflicts),
                      json::F("problems", &C::problems)};
  }
};

// The field lists of collections by collection id.
using fieldLists = std::map<int64_t, std::vector<store::CMSField>>;
// The fields of the item's collection in lists (none for other kinds or a collection not in it).
const std::vector<store::CMSField>& fieldsOf(const fieldLists& lists, const store::PackageItem& it);

// What one check reads once for all its items, before their reads start (then only read): the
// field lists of the items' collections, the other open packages the asking user may see by item
// id, and the CMS's page layouts.
struct checkShared {
  fieldLists fields;
  std::map<int64_t, std::vector<store::OtherPackage>> others;
  std::vector<cms::PageLayout> layouts;
};

// The result of one check.
struct checkResult {
  std::string status = "ok";  // "ok", "warnings" or "blocked"
  bool can_publish = false;
  std::string content_hash;
  bool pending = false;
  std::map<std::string, int64_t> counts;
  std::vector<checkProblem> problems;
  std::vector<checkItem> items;
  std::vector<fileRef> files;
  int64_t unused = 0;  // private files no draft references (not sent)
  fieldLists fields;   // the items' collections' fields as the check read them (not sent)

  // Sets status from the problems: any blocker "blocked", else any warning "warnings".
  void finish();
  static auto JSONFields() {
    using C = checkResult;
    return json::List{json::F("status", &C::status),
                      json::F("can_publish", &C::can_publish),
                      json::F("content_hash", &C::content_hash),
                      json::F("pending", &C::pending),
                      json::F("counts", &C::counts),
                      json::F("problems", &C::problems),
                      json::F("items", &C::items),
                      json::F("files", &C::files)};
  }
};

// The description of a field path: permission key, label, type.
struct fieldDesc {
  std::string key, label, type;
};

// The counting authors of a package: user id → subject (with the workspace limit).
using authorMap = std::map<int64_t, perm::Subject>;

// ---- Results of a run ----

// The result of one send.
struct publishOutcome {
  std::string state;  // "published", "ready", "publish_failed" or "publishing"
  bool conflict = false;
  bool replay = false;
  std::optional<store::PublishError> err;
  std::vector<cms::BatchConflict> conflicts;
};

// What a publish run ended with: an outcome (a batch was stored and sent), a blocked check, or an
// error (nothing stored).
struct runResult {
  std::optional<publishOutcome> outcome;
  std::optional<checkResult> blocked;
  Err err;
};

// ---- Plain functions ----

// Every integer, and every positive whole floating-point number within the 64-bit range, anywhere
// in v (list elements and member values, recursively); numbers inside texts are not found.
void collectNumbers(const boost::json::value& v, std::set<int64_t>& out);
// The field paths a delta changes: its keys sorted, "data" replaced by "data." + each of its keys.
std::vector<std::string> deltaPaths(const boost::json::object& delta);
// Absent, null, an empty list, or a text that is blank after trimming.
bool isEmptyValue(const boost::json::value* v);
// The value at a field path of an item's object (nullptr when absent).
const boost::json::value* valueAt(const boost::json::object& o, std::string_view path);
// "tp-" + instance + "-pkg" + id + "-" + the first 32 characters of the content hash.
std::string publishKey(std::string_view instance, const store::Package& p);
// Whether the CMS may have applied a batch that failed with err.
bool uncertainErr(const Err& err);
// Some counting author of the item holds the op's action on its area.
bool someAuthorCan(const wsCtx& c, const authorMap& authors, const store::PackageItem& it);
// Some counting author holds the op's action and may still write this one field.
bool fieldStillAllowed(const perm::Rules& rules, const authorMap& authors, const store::PackageItem& it,
                       std::string_view path, const boost::json::object& base, const boost::json::object& draft);
// Appends "publish.fieldLocked": a warning for administrators and owners, else a blocker.
void lockedProblem(checkItem& ci, const wsCtx& c, std::string fields, std::vector<std::string> paths);

// How many CMS reads of one check (or of the snapshots after a publish) run at once on the one
// client: the API transport keeps 8 idle connections per host, so 8 reads reuse their connections
// from one item to the next; more reads at once open connections that are closed again after use.
inline constexpr size_t kCMSReadsAtOnce = 8;

// Runs fn(0) .. fn(n-1), at most width at a time (the calling thread is one of them), as if one
// after another: an index starts only while ctx has not ended and no lower index has failed, and
// the error returned is that of the lowest index that failed (an index that could not start
// because ctx ended fails with ctx's error). An exception of fn is thrown here again once every
// started call has returned.
Err forEachBounded(const Context& ctx, size_t n, size_t width, const std::function<Err(size_t)>& fn);

// ---- State ----

class publishState {
 public:
  publishState();
  // Ends the life context: sends still waiting for the CMS return and record nothing.
  void cancel();
  // cancel, then waits until no send is recording.
  void stop();
  // The context of sends: ends when the server stops.
  const Context& life() const { return life_; }
  // Marks a send as recording; false once the server stops (the send then records nothing).
  bool enter();
  void leave();
  // Runs fn on a thread of its own as work of the sends (stop waits for it); nothing once the
  // server stops. For what follows a recorded outcome and need not delay the answer.
  void afterwards(std::function<void()> fn);
  // Waits until no send is recording and no after-work runs (tests and benchmarks).
  void settle();
  // The time limit of a batch send (tests shorten it).
  std::atomic<int64_t> batchTimeoutMs{120'000};
  // Held by a pass of the publish scheduler from its start to its end: passes never overlap.
  std::mutex schedMu;
  // Tests: a change made to a new run's check result before its start transaction (to stand for
  // a merge whose rebase would change the package).
  void setAfterCheck(std::function<void(checkResult&)> f);
  void afterCheck(checkResult& res);

 private:
  Context life_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;                                // guarded by mu_
  std::function<void(checkResult&)> afterCheck_;  // guarded by mu_
};

// ---- The steps ----

class publisher {
 public:
  explicit publisher(Server& s) : s(s) {}

  // The check (writes nothing); an error only when the check cannot be carried out.
  Result<checkResult> publishCheck(const Context& ctx, const wsCtx& c, const store::Package& p);
  // The check of one item, which it moves into the result.
  Result<checkItem> checkOne(const Context& ctx, const wsCtx& c, const cms::Client& cl, const pageTree& tree,
                             const store::Package& p, store::PackageItem it, const authorMap& authors,
                             const checkShared& shared);
  authorMap authorSubjects(const wsCtx& c, const store::Package& p, const std::vector<store::PackageItem>& items);
  // fields: those of the item's collection (as in the rest of these).
  conflictOut conflictView(const wsCtx& c, const std::vector<store::CMSField>& fields, const store::PackageItem& it,
                           bool removed, const fieldConflict& fc);
  void liveAuthor(const Context& ctx, const cms::Client& cl, const store::PackageItem& it, checkItem& ci);
  void redactCheck(const wsCtx& c, const std::vector<store::CMSField>& fields, checkItem& ci);
  bool fieldVisible(const wsCtx& c, const store::PackageItem& it, std::string_view path);
  static fieldDesc fieldInfo(const std::vector<store::CMSField>& fields, const store::PackageItem& it,
                             std::string_view path);
  static std::string fieldNames(const std::vector<store::CMSField>& fields, const store::PackageItem& it,
                                const std::vector<std::string>& paths);

  // Conflict resolution (publish_resolve.cc): stores the resolved item it (base, base time and
  // draft already set) as the request's person, refusing with "package.itemConflict" when the
  // item was saved since it was read; reopens a package past editing; audits. The handler then
  // answers with the package.
  Err applyResolution(Request& r, const store::Package& p, const wsCtx& c, store::PackageItem it,
                      const boost::json::object& choices);

  // The run: guards, retry or check and batch, the start transaction, the send. A run without a
  // request is the scheduler's: its start transaction also requires the schedule (time and
  // person) of p, and fails with "schedule.changed" when it was taken back or replaced.
  runResult publishRun(const Context& ctx, Request* r, const store::Package& p, const wsCtx& c,
                       const store::User& actor, std::string_view expectedHash);
  Result<cms::BatchRequest> buildBatch(const Context& ctx, const cms::Client& cl, const store::Package& p,
                                       const checkResult& res, std::string_view onBehalf);
  // Sends the stored batch and records the outcome; never fails.
  publishOutcome sendPublish(const store::Package& p, const store::Workspace& ws, Request* r);
  std::string instanceID();

  // The recorders.
  publishOutcome publishSucceeded(const store::Package& p, const store::Workspace& ws, Request* r,
                                  const cms::BatchResponse& resp, const cms::BatchRequest& sent);
  publishOutcome publishConflict(const store::Package& p, const store::Workspace& ws, Request* r,
                                 const std::vector<cms::BatchConflict>& conflicts);
  publishOutcome publishFailed(const store::Package& p, const store::Workspace& ws, Request* r, const Err& err,
                               bool uncertain);
  void storeSnapshots(const Context& ctx, const std::vector<store::PackageItem>& items);
  // A protocol entry as the request's person, or as "system" without a request.
  Err logEventAs(store::Store& st, Request* r, const store::Package& p, std::string type, boost::json::object details);
  // The package audit entry, or a system entry naming the package without a request.
  void publishAudit(Request* r, std::string action, const store::Package& p, const store::Workspace& ws,
                    boost::json::object details);
  // Sends again every package left "publishing" with a batch that started at or before cutoff;
  // the number sent.
  int recoverPublishing(int64_t cutoff);
  // recoverPublishing with the process's start time.
  void RecoverPublishing();

  // Scheduled publishing (publish_schedule.cc). One pass under schedMu: publishes the due
  // packages in the order of their times, then ids; the number handled (0 when the due list
  // cannot be read).
  int RunSchedules(const Context& ctx);
  // Publishes one due package as the person who scheduled it, or ends its schedule with a reason;
  // a package that no longer holds a due schedule is left alone.
  void runSchedule(const Context& ctx, const store::Package& due);
  // Clears the schedule of a package still "ready" with one (protocol "schedule_failed" as
  // "system"), then writes the system audit entry and raises "package.publish_failed".
  void endSchedule(const store::Package& p, const store::Workspace& ws, std::string reason,
                   boost::json::object details);
  // The end reason of a scheduled run that did not send (a blocked check, a coded error, any
  // other error), with its details.
  static std::string scheduleReason(const runResult& rr, boost::json::object& details);
  // After a recorded success (once per package): opens and closes translation jobs
  // (translations_hook.cc); published holds the ids of the items the CMS reported as written.
  void translationsAfterPublish(const Context& ctx, const store::Package& p, const store::Workspace& ws,
                                const std::vector<store::PackageItem>& items, const std::set<int64_t>& published);

 private:
  Server& s;
};

}  // namespace tp::server
