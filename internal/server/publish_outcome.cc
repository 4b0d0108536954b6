// The outcome of a send, recorded on the package (success, stale objects, failure), the live
// snapshots of published objects, protocol and audit entries with or without a request, and the
// start-up recovery of runs left "publishing".
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/publish.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// Batch operations say "global_block" where package items say "global"; other kinds pass through
// unchanged. publishSucceeded needs the item spelling to find an operation's item by its kind.
std::string itemKind(std::string_view batchKind) {
  if (batchKind == "global_block") return "global";
  return std::string(batchKind);
}

// The package's authors, then the others given, each once.
std::vector<int64_t> recipients(const store::Package& p, std::initializer_list<int64_t> more) {
  // AddID is given the authors first, then the extra IDs, so a creator who is also an author is
  // still notified once.
  std::vector<int64_t> out;
  for (int64_t id : p.Authors) out = store::AddID(std::move(out), id);
  for (int64_t id : more) out = store::AddID(std::move(out), id);
  return out;
}

}  // namespace

// True when the error leaves open whether the CMS applied the batch. An error without a code
// counts as uncertain, and so do the four listed codes: "cms.timeout" gives true, while a code
// outside the list gives false.
bool uncertainErr(const Err& err) {
  const apierr::Error* coded = apierr::As(err);
  if (coded == nullptr) return true;
  for (std::string_view c : {"cms.timeout", "cms.httpStatus", "cms.badResponse", "cms.unreachable"}) {
    if (coded->Code == c) return true;
  }
  return false;
}

// With a request the entry goes through logEvent; without one, as in recovery, it is built here
// under the name "system". Callers inside a transaction pass that transaction as st, so that the
// event is written along with the state change it describes.
Err publisher::logEventAs(store::Store& st, Request* r, const store::Package& p, std::string type, bj::object details) {
  if (r != nullptr) return logEvent(st, *r, p, std::move(type), -1, std::move(details));
  store::PackageEvent e;
  e.PackageID = p.ID;
  e.Type = std::move(type);
  e.Stage = -1;
  e.ContentHash = p.ContentHash;
  e.Details = std::move(details);
  e.Username = "system";
  return st.AddEvent(e);
}

// With a request the audit entry comes from pkgAudit. Without one the package and workspace fields
// are filled in here, and they replace entries of the same name in details.
void publisher::publishAudit(Request* r, std::string action, const store::Package& p, const store::Workspace& ws,
                             bj::object details) {
  if (r != nullptr) return s.pkgAudit(*r, std::move(action), p, ws, std::move(details));
  details["package"] = p.Title;
  details["package_id"] = p.ID;
  details["workspace"] = ws.Name;
  details["content_hash"] = shortHash(p.ContentHash);
  s.auditSystem(std::move(action), std::move(details));
}

// ---- Success ----

publishOutcome publisher::publishSucceeded(const store::Package& p, const store::Workspace& ws, Request* r,
                                           const cms::BatchResponse& resp, const cms::BatchRequest& sent) {
  // The items are read before anything is written. If that fails the stored package stays as it
  // was and the outcome is still "publishing", because the CMS has already accepted the batch.
  auto read = s.Store.ListItems(p.ID);
  if (!read.ok()) {
    Logf("package {}: published, but items cannot be read: {}", p.ID, read.error().Text());
    return publishOutcome{.state = "publishing"};
  }
  std::vector<store::PackageItem> items = std::move(*read);
  // Holds the IDs of package items, not of CMS objects.
  std::set<int64_t> published;
  // The items by temporary key (creates) and by object (updates and deletes).
  std::map<std::string, store::PackageItem*, std::less<>> byRef;
  // Both maps point into items, so that vector must not grow or be reordered while they are in
  // use. The pointers let the loop over the results update the items in place.
  std::map<std::tuple<std::string, int64_t, int64_t>, store::PackageItem*> byObject;
  for (auto& it : items) {
    if (!it.TempKey.empty()) byRef.emplace(it.TempKey, &it);
    byObject.emplace(std::tuple{it.Kind, it.CollectionID, it.CMSID}, &it);
  }
  for (const auto& res : resp.Results) {
    // A result names its operation by position in the sent batch. With three operations the valid
    // indexes are 0 to 2; a result with index 3 or -1 is skipped.
    if (res.Index < 0 || size_t(res.Index) >= sent.Ops.size()) continue;
    const cms::BatchOp& op = sent.Ops[size_t(res.Index)];
    // File operations match no package item; they are used further down, when the assets are
    // sorted.
    if (op.Kind == "file") continue;
    store::PackageItem* found = nullptr;
    if (op.Op == "create") {
      if (auto f = byRef.find(op.Ref); !op.Ref.empty() && f != byRef.end()) found = f->second;
    } else {
      // An update of a "global_block" with ID 7 is looked up as kind "global" and CMSID 7,
      // together with its collection.
      auto f = byObject.find(std::tuple{itemKind(op.Kind), toInt64(bj::value(op.Collection)), op.ID.value_or(0)});
      if (f != byObject.end()) found = f->second;
    }
    if (found == nullptr) continue;
    // A created object gets its CMS ID here. It must be set before the items are stored and copied
    // for the snapshots, which skip items whose CMSID is 0.
    if (op.Op == "create") found->CMSID = res.ID;
    found->PublishedUpdatedAt = res.UpdatedAt;
    published.insert(found->ID);
  }
  int64_t at = Unix(s.now());
  bool already = false;
  int64_t revoked = 0;
  std::set<int64_t> changed;
  store::Package q;
  Err err = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    // The package is read again inside the transaction, since p may be older than the stored
    // state. Finding "published" here ends the transaction's work before items, links or events
    // are written a second time.
    TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
    if (q.State == "published") {
      already = true;  // another send recorded this success before
      return {};
    }
    for (const auto& it : items) {
      if (published.contains(it.ID)) TP_RETURN_IF_ERROR(tx.SetItemPublished(it));
    }
    q.State = "published";
    q.PublishedAt = at;
    q.PublishedByID = q.PublishByID;
    q.PublishedBy = q.PublishBy;
    q.PublishedHash = q.ContentHash;
    // A response that cannot be marshalled is stored as an empty string and does not stop the
    // success from being recorded.
    q.PublishResult = json::Marshal(resp).value_or("");
    // The stored body is dropped together with any earlier error, as nothing remains to be sent.
    q.PublishBody.clear();
    q.PublishError.reset();
    TP_RETURN_IF_ERROR(tx.SavePackage(q));
    TP_ASSIGN_OR_RETURN(revoked, tx.RevokeLinks(q.ID, "published"));
    for (const auto& it : items) {
      // The test on Op is needed besides the one on CMSID: creates were given an ID above, so the
      // ID alone would no longer leave them out.
      if (it.Op == "create" || it.CMSID == 0) continue;
      TP_ASSIGN_OR_RETURN(std::vector<int64_t> ids,
                          tx.MarkLiveChanged(it.Kind, it.CollectionID, it.CMSID, q.ID, q.Title, q.PublishBy, at));
      // The set merges packages reached through several items: the ID lists 4, 9 and 9 become 4,
      // 9.
      changed.insert(ids.begin(), ids.end());
    }
    return logEventAs(tx, r, q, "published",
                      {{"key", sent.IdempotencyKey},
                       {"replay", resp.Replay},
                       {"objects", int64_t(published.size())},
                       {"links_revoked", revoked},
                       {"by", q.PublishBy},
                       {"applied_at", resp.AppliedAt}});
  });
  // The CMS holds the changes even though the record failed, so this is not reported as a failed
  // publish. The audit entry, the event and the asset cleanup are skipped.
  if (err) {
    Logf("package {}: published in the CMS, but the result could not be stored: {}", p.ID, err.Text());
    return publishOutcome{.state = "publishing"};
  }
  s.cms_->invalidatePageTree();
  publishAudit(r, "package.published", q, ws,
               {{"key", sent.IdempotencyKey}, {"objects", int64_t(published.size())}, {"replay", resp.Replay}});
  std::vector<int64_t> live(changed.begin(), changed.end());
  s.emitPackage("package.published", ws, q,
                actorData(r, {{"by", q.PublishedByID},
                              {"recipients", idList(recipients(q, {q.CreatedBy, q.PublishedByID}))},
                              {"objects", int64_t(published.size())},
                              {"live_changed_packages", idList(live)}}));
  // The live snapshots read every written object again; nothing reads them before a later view,
  // so they are stored after the answer (the server's stop waits for them).
  s.pub_->afterwards([&srv = s, items] { publisher(srv).storeSnapshots(srv.pub_->life(), items); });
  // Skipped when another send had already recorded the success, so that the follow-up for
  // translations is not started twice.
  if (!already) translationsAfterPublish(s.pub_->life(), q, ws, items, published);
  if (auto assets = s.Store.ListAssets(p.ID); assets.ok()) {
    std::set<int64_t> madePublic;
    for (const auto& op : sent.Ops) {
      if (op.Kind == "file") madePublic.insert(op.ID.value_or(0));
    }
    std::vector<store::PackageAsset> drop;
    for (const auto& a : *assets) {
      // Assets whose file had no operation in the batch go to cleanup. With assets for files 5 and
      // 6 and a file operation for 5 only, the asset of file 6 is dropped.
      if (!madePublic.contains(a.FileID)) drop.push_back(a);
    }
    s.cleanupAssets(s.pub_->life(), p.ID, drop);
  }
  return publishOutcome{.state = "published", .replay = resp.Replay};
}

// Works on a best-effort basis: without a client, or for an object that cannot be read, nothing is
// written and the publish result stays unaffected.
void publisher::storeSnapshots(const Context& ctx, const std::vector<store::PackageItem>& items) {
  auto cl = s.cms_->client(s.cms_->config());
  if (!cl.ok()) return;
  // Each written object is read by itself, a few at a time: a whole collection is never listed,
  // however many of its entries the package holds, so the reads grow with the package only. The
  // CMS is read first, outside any transaction; the snapshots are then written in one.
  std::vector<const store::PackageItem*> wanted;
  for (const auto& it : items) {
    // A deleted object has nothing left to read, and an item with CMSID 0 names no object.
    if (it.Op != "delete" && it.CMSID != 0) wanted.push_back(&it);
  }
  // One slot per wanted item, under the same index. Each read writes only its own slot, so the
  // reads need no lock, and an empty slot marks a failed read.
  std::vector<std::optional<bj::object>> snaps(wanted.size());
  (void)forEachBounded(ctx, wanted.size(), kCMSReadsAtOnce, [&](size_t i) -> Err {
    const store::PackageItem& it = *wanted[i];
    if (it.Kind == "page") {
      auto page = cl->Page(ctx, it.CMSID);
      if (!page.ok()) return {};  // a failed read skips its item
      bj::object snap;
      for (const auto& f : pageFields) {
        // A field the page does not carry stays absent from the snapshot and is not stored as
        // null.
        if (const bj::value* v = page->Raw.if_contains(f.name)) snap[f.name] = *v;
      }
      const bj::value& blocks = member(page->Raw, "blocks");
      // Anything but an array becomes an empty array, so "blocks" in a snapshot is always an
      // array.
      snap["blocks"] = blocks.is_array() ? blocks : bj::value(bj::array{});
      snap["updated_at"] = page->UpdatedAt;
      snaps[i] = std::move(snap);
    } else if (it.Kind == "item") {
      auto x = cl->Item(ctx, std::to_string(it.CollectionID), it.CMSID);
      if (!x.ok()) return {};
      snaps[i] = bj::object{{"data", x->Data}, {"published", x->Published}, {"updated_at", x->UpdatedAt}};
    } else if (it.Kind == "global") {
      auto g = cl->GlobalBlock(ctx, it.CMSID);
      if (!g.ok()) return {};
      // The blocks of a global arrive as text and are parsed first; text that does not parse to an
      // array gives an empty one.
      auto blocks = json::Parse(g->Blocks.text);
      snaps[i] = bj::object{{"name", g->Name},
                            {"blocks", blocks.ok() && blocks->is_array() ? *blocks : bj::value(bj::array{})},
                            {"updated_at", g->UpdatedAt}};
    }
    return {};
  });
  if (std::none_of(snaps.begin(), snaps.end(), [](const auto& x) { return x.has_value(); })) return;
  (void)s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (snaps[i]) (void)tx.SetItemSnapshot(wanted[i]->ID, *snaps[i]);  // one failed write skips its item
    }
    return {};
  });
}

// ---- Stale objects and failures ----

publishOutcome publisher::publishConflict(const store::Package& p, const store::Workspace& ws, Request* r,
                                          const std::vector<cms::BatchConflict>& conflicts) {
  int64_t n = int64_t(conflicts.size());
  store::PublishError pe;
  pe.Code = "publish.conflict";
  pe.Message = fmt::format("{} object(s) changed in the CMS since they were loaded", n);
  pe.Params = {{"count", n}};
  pe.At = Unix(s.now());
  // Starts as a copy of p, so the audit entry and the event below still have a package to describe
  // if the stored one cannot be read.
  store::Package q = p;
  Err err = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
    // The package returns to "ready" without its body, which was built from objects that have
    // since changed.
    q.State = "ready";
    q.PublishBody.clear();
    q.PublishError = pe;
    TP_RETURN_IF_ERROR(tx.SavePackage(q));
    return logEventAs(tx, r, q, "publish_conflict", {{"count", n}, {"key", q.PublishKey}});
  });
  if (err) Logf("package {}: conflict could not be stored: {}", p.ID, err.Text());
  publishAudit(r, "package.publishConflict", q, ws, {{"count", n}});
  s.emitPackage("package.publish_failed", ws, q,
                actorData(r, {{"by", q.PublishByID},
                              {"reason", "conflict"},
                              {"recipients", idList(recipients(q, {q.PublishByID}))}}));
  return publishOutcome{.state = "ready", .conflict = true, .err = pe, .conflicts = conflicts};
}

publishOutcome publisher::publishFailed(const store::Package& p, const store::Workspace& ws, Request* r, const Err& e,
                                        bool uncertain) {
  store::PublishError pe;
  pe.Code = uncertain ? "publish.uncertain" : "publish.failed";
  pe.Uncertain = uncertain;
  pe.At = Unix(s.now());
  // Stays null in the event and the audit entry when the error carries no code.
  bj::value cause;
  if (const apierr::Error* coded = apierr::As(e)) {
    pe.Message = coded->Msg;
    pe.Params["cause"] = coded->Code;
    for (const auto& [k, v] : coded->Params) pe.Params[k] = v;
    cause = bj::value(coded->Code);
  } else {
    pe.Message = e.Text();
  }
  store::Package q = p;
  Err err = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
    q.State = "publish_failed";
    q.PublishError = pe;
    // After an uncertain failure the body is kept, because the CMS may or may not have applied it;
    // a certain failure clears it.
    if (!uncertain) q.PublishBody.clear();
    TP_RETURN_IF_ERROR(tx.SavePackage(q));
    return logEventAs(
        tx, r, q, "publish_failed",
        {{"code", pe.Code}, {"cause", cause}, {"error", pe.Message}, {"uncertain", uncertain}, {"key", q.PublishKey}});
  });
  if (err) Logf("package {}: failure could not be stored: {}", p.ID, err.Text());
  publishAudit(r, "package.publishFailed", q, ws, {{"code", pe.Code}, {"cause", cause}, {"uncertain", uncertain}});
  s.emitPackage("package.publish_failed", ws, q,
                actorData(r, {{"by", q.PublishByID},
                              {"reason", pe.Code},
                              {"uncertain", uncertain},
                              {"recipients", idList(recipients(q, {q.PublishByID}))}}));
  return publishOutcome{.state = "publish_failed", .err = pe};
}

// ---- Recovery ----

int publisher::recoverPublishing(int64_t cutoff) {
  auto list = s.Store.ListPackages(0, {"publishing"});
  if (!list.ok()) {
    Logf("publish recovery: {}", list.error().Text());
    return 0;
  }
  int sent = 0;
  for (const auto& p : *list) {
    // With a cutoff of 1000, a run started at 1000 is still taken up and one started at 1001 is
    // left alone.
    if (p.PublishStartedAt > cutoff || !p.Pending()) continue;  // this process's own, or nothing to send
    auto ws = s.Store.GetWorkspace(p.WorkspaceID);
    if (!ws.ok()) continue;
    (void)s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      // The event is written before the resend, and its result is ignored so that a failed log
      // entry does not hold up the recovery.
      return logEventAs(tx, nullptr, p, "publish_recovered", {{"key", p.PublishKey}, {"attempt", p.PublishAttempt}});
    });
    publishOutcome o = sendPublish(p, *ws, nullptr);
    Logf("publish recovery: package {} → {}", p.ID, o.state);
    // Counts the packages handed to sendPublish, whatever state they end in.
    ++sent;
  }
  return sent;
}

// The server's start time is the cutoff, which separates runs left by an earlier process from
// those begun since.
void publisher::RecoverPublishing() { recoverPublishing(Unix(s.started_)); }

}  // namespace tp::server
