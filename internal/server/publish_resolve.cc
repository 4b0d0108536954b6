// Conflict resolution: the conflicts of one package item with the CMS's current state settled
// field by field (the draft's value or the CMS's), the item rebased on that state, and the package
// sent back to editing so that the changed content passes its approval chain again.
#include <algorithm>

#include "internal/apierr/apierr.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/publish.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// The body of "POST /api/v1/packages/{id}/publish/resolve".
struct resolveBody {
  int64_t Item = 0;
  std::map<std::string, std::string> Choices;
  int64_t Rev = 0;  // 0: no revision check
  static auto JSONFields() {
    return json::List{json::F("item", &resolveBody::Item), json::F("choices", &resolveBody::Choices),
                      json::F("rev", &resolveBody::Rev)};
  }
};

Err incomplete(std::string_view msg, std::string paths) {
  return apierr::New("publish.resolveIncomplete", std::string(msg), "paths", std::move(paths));
}

// What a resolution needs of the item's object: the rights to check fields with and the
// collection's fields (empty for other kinds).
struct resolveCtx {
  publisher& pub;
  const wsCtx& c;
  std::vector<store::CMSField> fields;

  // Whether the path names a field that the collection no longer has (as the check decides it).
  bool removed(const store::PackageItem& it, std::string_view path) const {
    if (it.Kind != "item" || !path.starts_with("data.") || fields.empty()) return false;
    std::string_view name = path.substr(5);
    return std::none_of(fields.begin(), fields.end(), [&](const store::CMSField& f) { return f.Name == name; });
  }

  // Nothing, or "perm.fieldNotEditable" when the caller may not write the field at path. A field
  // the collection no longer has carries no field rule: the right to change the item (checked
  // before) lets the caller drop it.
  Err mayWrite(const store::PackageItem& it, std::string_view path) const {
    fieldDesc d = publisher::fieldInfo(fields, it, path);
    if (it.Kind == "global" || path == "published") {
      if (!c.rules->Can(c.sub, it.Area, "edit")) return perm::NotEditable(d.key);
      return {};
    }
    if (removed(it, path)) return {};
    if (c.rules->FieldAccess(c.sub, it.Area, d.key) != perm::Access::Editable) return perm::NotEditable(d.key);
    return {};
  }
};

// An object to be created has no live state: "live" for a data field that the draft holds drops
// it (a field the collection still has only with editable access); other choices are ignored.
Err resolveCreate(const resolveCtx& rc, store::PackageItem& it, const mergeResolutions& choices) {
  bj::value* data = it.Draft.if_contains("data");
  if (data == nullptr || !data->is_object()) data = nullptr;
  bool dropped = false;
  for (const auto& [path, choice] : choices) {
    if (choice != "live" || !path.starts_with("data.") || data == nullptr) continue;
    std::string_view name = std::string_view(path).substr(5);
    if (!data->get_object().contains(name)) continue;
    TP_RETURN_IF_ERROR(rc.mayWrite(it, path));
    data->get_object().erase(name);
    dropped = true;
  }
  if (!dropped) return apierr::New("publish.nothingToResolve", "there is no conflict to resolve for this object");
  return {};
}

// An existing object against its live state: a deletion goes ahead only with "draft" for "*"; an
// update is merged three ways with the choices, and "live" takes the CMS's value of each field
// named (dropping it where the CMS has none). Base, base time and draft of it are set.
Err resolveExisting(const resolveCtx& rc, store::PackageItem& it, const liveObj& live,
                    const mergeResolutions& choices) {
  if (it.Op == "delete") {
    auto all = choices.find("*");
    if (all == choices.end() || all->second != "draft") return incomplete("choose whether to delete anyway", "*");
    it.Base = live.Base;
    it.BaseUpdatedAt = live.UpdatedAt;
    return {};
  }
  // A conflict on a field the caller may not see is shown to the caller under "hidden-<n>" (its
  // place among the check's conflicts); it cannot be chosen by its path.
  mergeReport found;
  (void)mergeMaps("", it.Base, live.Base, it.Draft, nullptr, found);
  // A block list whose sides differ in parts the caller may not edit is not his to choose: either
  // side would overwrite what he may not change.
  std::map<std::string, size_t, std::less<>> hidden;
  for (size_t i = 0; i < found.conflicts.size(); ++i) {
    const fieldConflict& fc = found.conflicts[i];
    conflictOut view = rc.pub.conflictView(rc.c, rc.fields, it, rc.removed(it, fc.path), fc);
    if (view.hidden) {
      hidden.emplace(fc.path, i);
    } else if (!view.reason.empty() && choices.contains(fc.path)) {
      return perm::NotEditable(view.key);
    }
  }
  mergeResolutions usable;
  for (const auto& [path, choice] : choices) {
    if (!hidden.contains(path)) usable.emplace(path, choice);
  }
  mergeReport report;
  auto [base, draft] = mergeMaps("", it.Base, live.Base, it.Draft, &usable, report);
  if (!report.conflicts.empty()) {
    std::string paths;
    for (const auto& fc : report.conflicts) {
      if (!paths.empty()) paths += ", ";
      auto h = hidden.find(fc.path);
      paths += h == hidden.end() ? fc.path : "hidden-" + std::to_string(h->second);
    }
    return incomplete("choose draft or live for every conflicting field", std::move(paths));
  }
  for (const auto& [path, choice] : choices) {
    if (choice != "live" || path == "*") continue;
    TP_RETURN_IF_ERROR(rc.mayWrite(it, path));
    if (!path.starts_with("data.")) continue;
    std::string_view name = std::string_view(path).substr(5);
    bj::value& data = draft["data"];
    if (!data.is_object()) data = bj::object();
    if (const bj::value* v = valueAt(base, path)) {
      data.get_object()[name] = *v;
    } else {
      data.get_object().erase(name);
    }
  }
  it.Base = std::move(base);
  it.Draft = std::move(draft);
  it.BaseUpdatedAt = live.UpdatedAt;
  return {};
}

}  // namespace

// ---- Storing ----

Err publisher::applyResolution(Request& r, const store::Package& pkg, const wsCtx& c, store::PackageItem it,
                               const bj::object& choices) {
  labelFromDraft(s.Store, it);
  const store::User& actor = actingUser(r);
  it.Authors = store::AddID(std::move(it.Authors), actor.ID);
  it.UpdatedBy = actor.Label();
  const int64_t readRev = it.Rev;
  store::Package p = pkg;
  std::string from;
  bj::object plan;
  Err e = s.Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(pkg.ID));
    if (!isOpenState(p.State) || p.State == "publishing" || p.Pending()) return publishLocked(p.State);
    from = p.State;
    // A save since the item was read would be overwritten by a resolution computed from the
    // older draft.
    TP_ASSIGN_OR_RETURN(store::PackageItem cur, tx.GetItem(p.ID, it.ID));
    if (cur.Rev != readRev) return itemConflict(cur);
    TP_RETURN_IF_ERROR(tx.RebaseItem(it));
    TP_ASSIGN_OR_RETURN(reopening reopened, touchContent(tx, r, p, actor.ID));
    plan = std::move(reopened.plan);
    if (!reopened && (p.State == "ready" || p.State == "in_review" || p.State == "publish_failed")) {
      TP_ASSIGN_OR_RETURN(plan, reopenPackage(tx, r, p, "conflict_resolved"));
      TP_RETURN_IF_ERROR(tx.SavePackage(p));
    }
    return logEvent(tx, r, p, "conflict_resolved", -1, {{"item", it.ID}, {"label", it.Label}, {"choices", choices}});
  });
  if (e) return e;
  s.pkgAudit(r, "package.conflictResolved", p, c.ws, {{"label", it.Label}, {"choices", choices}, {"from", from}});
  if (p.State != from) {
    plan["actor"] = actingUser(r).ID;
    s.emitPackage("package.reopened", c.ws, p, std::move(plan));
  }
  return Err();
}

// ---- Handler ----

void Server::postPublishResolve(ResponseWriter& w, Request& r) {
  resolveBody in;
  if (!decode(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = checkEditable(c, l.pkg)) return replyErr(w, e);
  auto got = Store.GetItem(l.pkg.ID, in.Item);
  if (!got.ok()) return replyErr(w, got.error());
  store::PackageItem it = std::move(*got);
  if (Err e = c.rules->Check(c.sub, it.Area, opAction(it.Op))) return replyErr(w, e);
  if (in.Rev != 0 && in.Rev != it.Rev) return replyErr(w, itemConflict(it));
  mergeResolutions choices;
  bj::object sent;
  for (const auto& [path, choice] : in.Choices) {
    if (choice != "draft" && choice != "live") {
      return replyErr(w, apierr::New("publish.choiceInvalid", "choices must be draft or live", "path", path));
    }
    choices.emplace(path, choice);
    sent[path] = choice;
  }
  std::shared_ptr<const pageTree> tree;
  if (it.Kind == "page") {
    cms_->invalidatePageTree();
    auto t = cms_->tree(r.Ctx);
    if (!t.ok()) return replyErr(w, t.error());
    tree = std::move(*t);
  }
  publisher pub(*this);
  resolveCtx rc{pub, c, it.Kind == "item" ? collectionFields(Store, it.CollectionID) : std::vector<store::CMSField>{}};
  if (it.Op == "create") {
    if (Err e = resolveCreate(rc, it, choices)) return replyErr(w, e);
    if (Err e = pub.applyResolution(r, l.pkg, c, std::move(it), sent)) return replyErr(w, e);
    return respondPackage(w, r, l.pkg.ID, 200);
  }
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto live = loadLive(r.Ctx, *client, c, tree.get(), Store, it.Kind, it.CollectionID, it.CMSID);
  if (!live.ok()) {
    if (apierr::HasCode(live.error(), "cms.notFound") || apierr::HasCode(live.error(), "package.objectUnknown")) {
      return replyErr(w, apierr::New("publish.targetDeleted",
                                     "the object no longer exists in the CMS – remove it from the package"));
    }
    return replyErr(w, live.error());
  }
  if (Err e = resolveExisting(rc, it, *live, choices)) return replyErr(w, e);
  if (Err e = pub.applyResolution(r, l.pkg, c, std::move(it), sent)) return replyErr(w, e);
  respondPackage(w, r, l.pkg.ID, 200);
}

}  // namespace tp::server
