// The publish run: the handler, the guards, the retry of a stored batch, the batch built from the
// check, the start transaction that stores it, and the send.
#include "internal/server/publish.h"

#include <fmt/format.h>

#include <thread>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// Any kind other than item or global is sent as a page.
std::string batchKind(std::string_view kind) {
  if (kind == "item") return "item";
  if (kind == "global") return "global_block";
  return "page";
}

// The null is static because a reference to it is returned and must outlive the call.
const bj::value& orNull(const bj::value* v) {
  static const bj::value null;
  return v ? *v : null;
}

// An empty content_hash makes publishRun skip its comparison with the package's hash.
struct publishInput {
  std::string content_hash;
  static auto JSONFields() { return json::List{json::F("content_hash", &publishInput::content_hash)}; }
};

}  // namespace

// ---- State ----

publishState::publishState() : life_(Context::Background().WithCancel()) {}

// Ends the life context: enter then refuses new work, and a send in progress leaves its package in
// the publishing state.
void publishState::cancel() { life_.Cancel(); }

// Cancelling comes before the wait. Work that entered earlier is already counted in active_, and
// later callers are refused, so the count can only fall to zero.
void publishState::stop() {
  cancel();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

// The test and the increment share one lock, so stop cannot miss work that was let in. Each true
// result must be paired with one leave.
bool publishState::enter() {
  std::lock_guard lk(mu_);
  if (life_.Done()) return false;
  ++active_;
  return true;
}

void publishState::leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

void publishState::afterwards(std::function<void()> fn) {
  // Entered on the calling thread, before the new one starts, so a stop that follows at once still
  // waits for fn. After cancel, fn is dropped without being run.
  if (!enter()) return;
  std::thread([this, fn = std::move(fn)] {
    try {
      // An exception that escaped a detached thread would end the process, so it is logged here
      // and leave still runs.
      fn();
    } catch (const std::exception& e) {
      Logf("publish: after-work failed: {}", e.what());
    }
    leave();
  }).detach();
}

// Unlike stop, this waits without cancelling, so new work may still enter and prolong the wait.
void publishState::settle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

void publishState::setAfterCheck(std::function<void(checkResult&)> f) {
  std::lock_guard lk(mu_);
  afterCheck_ = std::move(f);
}

void publishState::afterCheck(checkResult& res) {
  std::function<void(checkResult&)> f;
  {
    std::lock_guard lk(mu_);
    // The hook is copied under the lock and called outside it, so it may call setAfterCheck or
    // enter without deadlocking on mu_.
    f = afterCheck_;
  }
  if (f) f(res);
}

// ---- Keys ----

std::string publishKey(std::string_view instance, const store::Package& p) {
  // The same content of a package keeps its key on one instance, while changed content gets
  // another. Instance ab and package 7 give tp-ab-pkg7- followed by the first 32 characters of the
  // hash.
  return fmt::format("tp-{}-pkg{}-{}", instance, p.ID, p.ContentHash.substr(0, 32));
}

std::string publisher::instanceID() {
  // Read, else made and stored in the same transaction: two first publishes get one id.
  std::string id;
  Err err = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(std::string stored, tx.Setting("instance_id"));
    if (!stored.empty()) {
      id = stored;
      return {};
    }
    id = cms::RandomHex(4);
    (void)tx.SetSetting("instance_id", id);  // unstored, the id still serves this key
    return {};
  });
  // Reached when the transaction failed before an id was read or made. The replacement is not
  // stored, so the next call does not get it back.
  if (id.empty()) {
    Logf("publish: instance id: {}", err.Text());
    id = cms::RandomHex(4);
  }
  return id;
}

// ---- The batch ----

Result<cms::BatchRequest> publisher::buildBatch(const Context& ctx, const cms::Client& cl, const store::Package& p,
                                                const checkResult& res, std::string_view onBehalf) {
  cms::BatchRequest req;
  req.IdempotencyKey = publishKey(instanceID(), p);
  req.OnBehalfOf = std::string(onBehalf);
  // File operations go ahead of the item operations in the list; each sets private to false on a
  // file the check listed.
  for (const auto& f : res.files) {
    req.Ops.push_back(cms::BatchOp{.Op = "update", .Kind = "file", .ID = f.id, .Data = {{"private", false}}});
  }
  // Caches parents by id, so several new pages under one parent fetch it once.
  std::map<int64_t, cms::Page> parents;
  for (const auto& ci : res.items) {
    // These items need no operation. If all items are like this and there are no files, the batch
    // is empty, which sendPublish handles without a call.
    if (ci.action == "skip" || ci.action == "unchanged") continue;
    const store::PackageItem& it = ci.item;
    cms::BatchOp op;
    op.Op = it.Op;
    op.Kind = batchKind(it.Kind);
    if (it.Kind == "item") op.Collection = std::to_string(it.CollectionID);
    if (it.Op == "create") {
      // A new object has no CMS id yet, so its operation carries the temporary key, whereas the
      // other branch sends the id and a base time.
      op.Ref = it.TempKey;
      if (it.Kind == "item") {
        const bj::value& data = member(it.Draft, "data");
        if (data.is_object()) op.Data = clone(data.get_object());
        if (const bj::value& pub = member(it.Draft, "published"); pub.is_bool()) op.Published = pub.get_bool();
      } else if (it.Kind == "page") {
        op.Data = clone(it.Draft);
        op.Data["parent_id"] = it.ParentID;
        if (it.LayoutID != 0) {
          op.Data["layout_id"] = it.LayoutID;
        } else {
          // Without a layout of its own, a new page copies html, head and assets from its parent.
          // A failed fetch of the parent ends the whole build.
          auto known = parents.find(it.ParentID);
          if (known == parents.end()) {
            TP_ASSIGN_OR_RETURN(cms::Page parent, cl.Page(ctx, it.ParentID));
            known = parents.emplace(it.ParentID, std::move(parent)).first;
          }
          const bj::object& raw = known->second.Raw;
          op.Data["html"] = orNull(raw.if_contains("html"));
          op.Data["head"] = orNull(raw.if_contains("head"));
          if (const bj::value* assets = raw.if_contains("assets"); assets && assets->is_array()) {
            bj::array own;
            for (const auto& a : assets->get_array()) {
              if (!a.is_object()) continue;
              const bj::value& inherit = member(a.get_object(), "inherit");
              // Only the parent's own assets are copied. With asset 3 inherited and asset 5 not,
              // the new page lists just 5.
              if (inherit.is_bool() && inherit.get_bool()) continue;
              own.push_back(bj::object{{"asset_id", member(a.get_object(), "asset_id")}, {"inherit", false}});
            }
            if (!own.empty()) op.Data["assets"] = std::move(own);
          }
        }
      } else {
        const bj::value& blocks = member(it.Draft, "blocks");
        op.Data = bj::object{{"name", member(it.Draft, "name")},
                             {"blocks", blocks.is_array() ? blocks : bj::value(bj::array{})}};
      }
    } else {
      op.ID = it.CMSID;
      // The live time seen by the check is sent, not the one stored with the item, because the
      // merge below was made against that live version.
      op.BaseUpdatedAt = ci.live_updated_at;
      if (it.Op == "update" && ci.newBase && ci.newDraft) {
        const bj::object& nd = *ci.newDraft;
        // An update sends only the paths that differ between the merged base and the merged draft,
        // so other live fields are not part of the operation. A path missing from the draft is
        // sent as null.
        for (const auto& path : deltaPaths(draftDelta(*ci.newBase, nd))) {
          const bj::value* v = valueAt(nd, path);
          if (it.Kind == "item" && path == "published") {
            op.Published = v && v->is_bool() && v->get_bool();
          } else if (path.starts_with("data.")) {
            // Strips the five characters of the prefix: data.title becomes the key title.
            op.Data[path.substr(5)] = orNull(v);
          } else {
            op.Data[path] = orNull(v);
          }
        }
      }
    }
    req.Ops.push_back(std::move(op));
  }
  return req;
}

// ---- The run ----

runResult publisher::publishRun(const Context& ctx, Request* r, const store::Package& p, const wsCtx& c,
                                const store::User& actor, std::string_view expectedHash) {
  // Each return fills one of err, blocked or outcome. The caller reads outcome only when the other
  // two are unset.
  runResult out;
  // An early answer from the caller's copy of the package. The transactions below read the row
  // again and repeat the state test, since it may have changed by then.
  if (p.State == "publishing") {
    out.err = publishLocked(p.State);
    return out;
  }
  if (!expectedHash.empty() && expectedHash != p.ContentHash) {
    out.err = errContentChanged;
    return out;
  }

  if (p.State == "publish_failed" && p.Pending()) {
    // A retry sends the stored text unchanged: no check, no merge, no new batch.
    auto items = s.Store.ListItems(p.ID);
    if (!items.ok()) {
      out.err = items.error();
      return out;
    }
    // publishCheck does not run on this path, so the right to publish is tested here.
    if (!publishAllowed(c, *items).first) {
      out.err = errPublishDenied;
      return out;
    }
    store::Package q;
    out.err = s.Store.WithTx(ctx, [&](store::Store& tx) -> Err {
      TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
      // Of two retries at once, the later one finds the state already changed and is refused
      // instead of sending again.
      if (q.State != "publish_failed" || !q.Pending()) return publishLocked(q.State);
      q.State = "publishing";
      // PublishByID and PublishBy stay as the first start set them, matching the OnBehalfOf in the
      // stored batch, even when someone else retries.
      q.PublishAttempt++;
      q.PublishStartedAt = Unix(s.now());
      TP_RETURN_IF_ERROR(tx.SavePackage(q));
      return logEventAs(tx, r, q, "publish_retried", {{"attempt", q.PublishAttempt}, {"key", q.PublishKey}});
    });
    if (out.err) return out;
    publishAudit(r, "package.publishRetried", q, c.ws, {{"attempt", q.PublishAttempt}});
    // Sent only after the transaction has succeeded, so the publishing state is on record before
    // the CMS is called.
    out.outcome = sendPublish(q, c.ws, r);
    return out;
  }

  auto res = publishCheck(ctx, c, p);
  if (!res.ok()) {
    out.err = res.error();
    return out;
  }
  if (res->status == "blocked") {
    // A blocked check is a result with its findings, not an error, and nothing has been written
    // yet.
    out.blocked = std::move(*res);
    return out;
  }
  s.pub_->afterCheck(*res);
  auto cl = s.cms_->client(s.cms_->config());
  if (!cl.ok()) {
    out.err = cl.error();
    return out;
  }
  // The batch is built and turned into text before the transaction opens, because building it may
  // call the CMS for parent pages.
  auto batch = buildBatch(ctx, *cl, p, *res, actor.Label());
  if (!batch.ok()) {
    out.err = batch.error();
    return out;
  }
  auto text = json::Marshal(*batch);
  if (!text.ok()) {
    out.err = text.error();
    return out;
  }

  // Field labels from the fields the check read.
  std::map<int64_t, std::string> rebasedFields;
  for (const auto& ci : res->items) {
    if (ci.rebase && ci.newBase && ci.newDraft) {
      rebasedFields[ci.id] = fieldNames(fieldsOf(res->fields, ci.item), ci.item, ci.live_fields);
    }
  }
  store::Package q;
  out.err = s.Store.WithTx(ctx, [&](store::Store& tx) -> Err {
    // The check worked on p, which may be out of date by now, so state, content hash and schedule
    // are compared on a fresh row.
    TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
    if (q.State == "publishing" || q.Pending()) return publishLocked(q.State);
    if (q.State != "ready" && q.State != "publish_failed") return stateErr(q.State);
    if (q.ContentHash != p.ContentHash) return errContentChanged;
    // A scheduled run acts for the person whose schedule the pass read: taken back or replaced
    // while the check ran, it does not publish.
    if (r == nullptr && (q.ScheduledAt != p.ScheduledAt || q.ScheduledByID != p.ScheduledByID)) {
      return errScheduleChanged;
    }
    for (const auto& ci : res->items) {
      if (!ci.rebase || !ci.newBase || !ci.newDraft) continue;
      TP_ASSIGN_OR_RETURN(store::PackageItem stored, tx.GetItem(p.ID, ci.id));
      // An earlier run may have stored this same merge. Skipping it avoids a second write and a
      // second rebased event.
      if (sameJSON(stored.Base, *ci.newBase) && sameJSON(stored.Draft, *ci.newDraft) &&
          stored.BaseUpdatedAt == ci.live_updated_at) {
        continue;
      }
      stored.Base = *ci.newBase;
      stored.Draft = *ci.newDraft;
      stored.BaseUpdatedAt = ci.live_updated_at;
      TP_RETURN_IF_ERROR(tx.RebaseItem(stored));
      TP_RETURN_IF_ERROR(
          logEventAs(tx, r, q, "rebased", {{"item", ci.id}, {"label", ci.label}, {"fields", rebasedFields[ci.id]}}));
    }
    TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, tx.ListItems(p.ID));
    // A rebase may move the base but not the content: the hash over the stored items must still
    // equal the package's. Otherwise the error ends the transaction before the start is recorded.
    if (contentHash(items) != q.ContentHash) {
      return apierr::New("publish.rebaseFailed", "the live version could not be merged without changing the package");
    }
    q.State = "publishing";
    // Key, text and state are saved together with the rebased items, so a later retry has the
    // exact batch that belongs to them.
    q.PublishKey = batch->IdempotencyKey;
    q.PublishBody = *text;
    q.PublishAttempt++;
    q.PublishStartedAt = Unix(s.now());
    q.PublishByID = actor.ID;
    q.PublishBy = actor.Label();
    q.PublishError.reset();
    TP_RETURN_IF_ERROR(tx.SavePackage(q));
    auto count = [&](const char* action) {
      // Looked up with find, so an action the check never counted is reported as 0.
      auto it = res->counts.find(action);
      return it == res->counts.end() ? int64_t(0) : it->second;
    };
    return logEventAs(tx, r, q, "publish_started",
                      {{"key", q.PublishKey},
                       {"attempt", q.PublishAttempt},
                       {"ops", int64_t(batch->Ops.size())},
                       {"create", count("create")},
                       {"update", count("update")},
                       {"delete", count("delete")},
                       {"files", int64_t(res->files.size())}});
  });
  if (out.err) return out;
  publishAudit(r, "package.publishStarted", q, c.ws,
               {{"attempt", q.PublishAttempt}, {"ops", int64_t(batch->Ops.size())}});
  out.outcome = sendPublish(q, c.ws, r);
  return out;
}

// ---- The send ----

publishOutcome publisher::sendPublish(const store::Package& p, const store::Workspace& ws, Request* r) {
  publishState& st = *s.pub_;
  if (!st.enter()) return publishOutcome{.state = "publishing"};  // stopping: recovery sends it later
  // Calls leave on every return below; a missed one would keep stop and settle waiting forever.
  struct leaver {
    publishState& st;
    ~leaver() { st.leave(); }
  } guard{st};

  cms::BatchRequest req;
  if (json::Decode(p.PublishBody, req)) {
    return publishFailed(p, ws, r, apierr::New("publish.bodyInvalid", "the stored batch cannot be read"), false);
  }
  // With nothing to send, the CMS is not called. A response is made here from the key and the
  // current time, so the package takes the normal success path.
  if (req.Ops.empty()) {
    cms::BatchResponse none;
    none.IdempotencyKey = req.IdempotencyKey;
    none.AppliedAt = Unix(s.now());
    return publishSucceeded(p, ws, r, none, req);
  }
  auto cl = s.cms_->client(s.cms_->config());
  if (!cl.ok()) return publishFailed(p, ws, r, cl.error(), true);
  cms::Client slow = cl->WithTimeout(std::chrono::milliseconds(st.batchTimeoutMs.load()));
  // The call runs under the life of the publish state, not the request's context, so it ends with
  // cancel and not with the request that started it.
  cms::Ctx cctx = cms::WithOnBehalf(cms::Ctx(st.life()), req.OnBehalfOf);
  std::vector<cms::BatchConflict> conflicts;
  auto answer = slow.Batch(cctx, req.IdempotencyKey, req.OnBehalfOf, req.Ops, &conflicts);
  // After cancel the answer is not evaluated, even a good one, and the package keeps the
  // publishing state.
  if (st.life().Done()) return publishOutcome{.state = "publishing"};
  if (answer.ok()) return publishSucceeded(p, ws, r, *answer, req);
  const Err& err = answer.error();
  if (Is(err, cms::ErrConflict())) return publishConflict(p, ws, r, conflicts);
  const apierr::Error* coded = apierr::As(err);
  if (coded && coded->Code == "cms.conflict") {
    const bj::value* code = coded->Params.if_contains("cms_code");
    if (code && code->is_string() && code->get_string() == "batch.keyReused") {
      // The CMS knows the key: applied before (a replay), or another batch under it.
      auto known = slow.BatchStatus(cctx, req.IdempotencyKey);
      if (st.life().Done()) return publishOutcome{.state = "publishing"};
      // A batch found under the key counts as success with its recorded response. If the lookup
      // fails or finds nothing, the original error is reported, not that of the lookup.
      if (known.ok() && known->has_value()) return publishSucceeded(p, ws, r, **known, req);
      return publishFailed(p, ws, r, err, false);
    }
  }
  return publishFailed(p, ws, r, err, uncertainErr(err));
}

// ---- Handler ----

void Server::postPublish(ResponseWriter& w, Request& r) {
  publishInput in;
  if (!decodeOpt(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const store::User& actor = actingUser(r);
  // Passing the request marks this as a run by hand; a null one is held to the schedule test
  // inside the transaction.
  runResult rr = publisher(*this).publishRun(r.Ctx, &r, l.pkg, *l.ctx, actor, in.content_hash);
  if (rr.blocked) {
    bj::object body{{"error", "the pre-publish check found problems – nothing was published"},
                    {"code", "publish.blocked"},
                    {"check", json::ToValue(*rr.blocked)}};
    // Nothing was sent, so the reply carries the check's findings for the caller to show.
    return writeJSON(w, 409, bj::value(std::move(body)));
  }
  if (rr.err) return replyErr(w, rr.err);
  // The run changed the stored package, so it is read again; the copy loaded above still has the
  // old state.
  auto p = Store.GetPackage(l.pkg.ID);
  if (!p.ok()) return replyErr(w, p.error());
  auto ws = Store.GetWorkspace(p->WorkspaceID);
  if (!ws.ok()) return replyErr(w, ws.error());
  // The view is built for the signed-in principal, while the publish itself ran as actingUser.
  auto c = wsContext(*principalFrom(r)->User, *ws, &*p);
  if (!c.ok()) return replyErr(w, c.error());
  auto view = packageOut(**c, *p);
  if (!view.ok()) return replyErr(w, view.error());
  // Set here, because blocked and err were both ruled out above. The reply is 200 even when the
  // send failed or met a conflict, so clients must read publish_outcome.
  const publishOutcome& o = *rr.outcome;
  (*view)["publish_outcome"] = bj::object{{"state", o.state},
                                          {"conflict", o.conflict},
                                          {"replay", o.replay},
                                          {"error", o.err ? json::ToValue(*o.err) : bj::value()}};
  writeJSON(w, 200, bj::value(std::move(*view)));
}

}  // namespace tp::server
