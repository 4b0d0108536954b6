// Package items: adding CMS objects to a package, reading an item, saving its draft under the
// revision check, resetting it to its base, removing it, comparing it with the CMS, and the
// presence reports of the people who have it open.
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/editor.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// The body of "POST /api/v1/packages/{id}/items".
struct itemInput {
  std::string Kind;
  // Stays 0 when the body leaves it out. Creation ignores it; updates and deletions refuse
  // anything below 1.
  int64_t ID = 0;
  int64_t Collection = 0;
  std::string Op;
  int64_t ParentID = 0;
  // Absent and {} mean the same to addItem: the starting draft is kept as it is.
  std::optional<bj::object> Data;
  int64_t LayoutID = 0;
  static auto JSONFields() {
    return json::List{json::F("kind", &itemInput::Kind),
                      json::F("id", &itemInput::ID),
                      json::F("collection", &itemInput::Collection),
                      json::F("op", &itemInput::Op),
                      json::F("parent_id", &itemInput::ParentID),
                      json::F("data", &itemInput::Data),
                      json::F("layout_id", &itemInput::LayoutID)};
  }
};

// The body of "PUT /api/v1/packages/{id}/items/{item}".
struct draftInput {
  std::optional<bj::object> Data;
  int64_t Rev = 0;  // 0: no revision check
  // Absent keeps the stored layout. Sending the stored value again passes for any kind of item; a
  // different value is accepted only for a page still to be created.
  std::optional<int64_t> LayoutID;
  static auto JSONFields() {
    return json::List{json::F("data", &draftInput::Data), json::F("rev", &draftInput::Rev),
                      json::F("layout_id", &draftInput::LayoutID)};
  }
};

// The body of a presence report. Both flags default to false, so "{}" reports someone who has the
// item open without editing it.
struct presenceInput {
  bool Editing = false;
  bool Leave = false;
  static auto JSONFields() {
    return json::List{json::F("editing", &presenceInput::Editing), json::F("leave", &presenceInput::Leave)};
  }
};

// The initial draft of an object to be created.
bj::object newDraft(std::string_view kind) {
  // The last return serves every kind other than page and item, so callers must have checked the
  // kind first. Pages start unpublished, entries published.
  if (kind == "page") return {{"title", ""}, {"slug", ""}, {"published", false}, {"blocks", bj::array()}};
  if (kind == "item") return {{"data", bj::object()}, {"published", true}};
  return {{"name", ""}, {"blocks", bj::array()}};
}

// The path of a new page below parentPath: the parent's path without a trailing "/", then "/…".
std::string newPagePath(std::string_view parentPath) {
  while (!parentPath.empty() && parentPath.back() == '/') parentPath.remove_suffix(1);
  // "/about/" and "/about" both give "/about/…"; a root path "/" is stripped to nothing and gives
  // "/…".
  return std::string(parentPath) + "/\xE2\x80\xA6";
}

// A protocol entry's details about an item, with what it takes to show its label to each reader
// later, also once the item is gone (addLabelSource).
bj::object itemDetails(store::Store& st, const store::PackageItem& it, bool withOp) {
  // Adding and removing pass withOp, so their entries also tell the operation and the CMS object;
  // saving and resetting leave both out.
  bj::object d{{"item", it.ID}, {"kind", it.Kind}, {"label", it.Label}};
  if (withOp) {
    d["op"] = it.Op;
    d["cms_id"] = it.CMSID;
  }
  // Only entries have collection fields to look up; pages and global blocks hand over an empty
  // list.
  addLabelSource(d, it, it.Kind == "item" ? collectionFields(st, it.CollectionID) : std::vector<store::CMSField>{});
  return d;
}

// Unlike itemDetails, this keeps just the label text as it stands at the time, without a label
// source for later readers.
bj::object auditDetails(const store::PackageItem& it) {
  return {{"kind", it.Kind}, {"op", it.Op}, {"label", it.Label}, {"cms_id", it.CMSID}};
}

}  // namespace

// ---- Loading and answering ----

Result<itemLoad> Server::loadItem(Request& r) {
  itemLoad out;
  // Fills the package part of out in place. It runs before the item is looked up, so a caller who
  // cannot load the package gets that error whether or not the item exists.
  TP_ASSIGN_OR_RETURN(static_cast<pkgLoad&>(out), loadPackage(r));
  TP_ASSIGN_OR_RETURN(int64_t id, parsePathID(r, "item"));
  TP_ASSIGN_OR_RETURN(out.item, Store.GetItem(out.pkg.ID, id));
  return out;
}

// Re-reads the package (reloadPackage) and the item; writes the full item view, package's brief.
static void respondItem(Server& s, cmsState& cm, const pkgState& pk, ResponseWriter& w, Request& r, int64_t packageID,
                        int64_t itemID, int status) {
  // Handlers pass IDs rather than their own copies because a write changes the revision and may
  // reopen the package; the answer has to show the stored state.
  auto l = s.reloadPackage(r, packageID);
  if (!l.ok()) return replyErr(w, l.error());
  const store::Package& p = l->pkg;
  const wsCtx& c = *l->ctx;
  auto it = s.Store.GetItem(packageID, itemID);
  if (!it.ok()) return replyErr(w, it.error());
  auto dir = directory::make(s.Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  auto view = s.itemOut(c, *dir, p, *it, true);
  if (!view.ok()) return replyErr(w, view.error());
  (*view)["package"] = bj::object{{"id", p.ID},
                                  {"state", p.State},
                                  {"content_hash", p.ContentHash},
                                  {"title", p.Title},
                                  {"workspace_id", p.WorkspaceID},
                                  {"workspace_name", c.ws.Name}};
  (*view)["rev"] = it->Rev;
  (*view)["editor"] = editorMeta(s, cm, pk, r.Ctx, c, *it);
  writeJSON(w, status, bj::value(std::move(*view)));
}

// ---- Handlers ----

void Server::addItem(ResponseWriter& w, Request& r) {
  itemInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = checkEditable(c, l.pkg)) return replyErr(w, e);
  // Must come before the check below and before opAction, which both work on the final operation.
  if (in.Op.empty()) in.Op = "update";
  if (in.Op != "create" && in.Op != "update" && in.Op != "delete") return replyErr(w, errOpInvalid);
  // Loaded for pages only. For entries and global blocks it stays null, and loadLive is handed
  // that null pointer.
  std::shared_ptr<const pageTree> tree;
  if (in.Kind == "page") {
    auto t = cms_->tree(r.Ctx);
    if (!t.ok()) return replyErr(w, t.error());
    tree = std::move(*t);
  }
  // From here on, a kind that is neither page nor item must be a global block, which the plain
  // else branches and newDraft rely on.
  if (in.Kind != "page" && in.Kind != "item" && in.Kind != "global") return replyErr(w, errKindInvalid);

  const perm::Rules& rules = *c.rules;
  store::PackageItem it;
  it.PackageID = l.pkg.ID;
  it.Kind = in.Kind;
  it.Op = in.Op;
  // A collection sent along with a page or global block is dropped, so those items store 0.
  it.CollectionID = in.Kind == "item" ? in.Collection : 0;
  if (in.Op == "create") {
    if (in.Kind == "item") {
      if (!c.containsCollection(in.Collection)) return replyErr(w, errOutsideMounts);
      it.Area = collectionArea(in.Collection);
    } else if (in.Kind == "page") {
      auto parent = tree->nodes.find(in.ParentID);
      // Also guards the uses of the parent iterator below: past this line it points at a real node
      // of the tree.
      if (in.ParentID == 0 || parent == tree->nodes.end()) return replyErr(w, errParentRequired);
      if (!c.containsPage(*tree, in.ParentID)) return replyErr(w, errOutsideMounts);
      if (Err e = checkLayout(cms_->statusCopy(), in.LayoutID)) return replyErr(w, e);
      const pageNode* site = tree->site(in.ParentID);
      // The area is named after the site the parent belongs to, so a page created under a site
      // with ID 1 falls in "site:1". If the tree finds no site, the parent's root_id is used
      // instead.
      it.Area = "site:" + std::to_string(site != nullptr ? site->id : parent->second.root_id);
      it.ParentID = in.ParentID;
      it.LayoutID = in.LayoutID;
      it.Path = newPagePath(parent->second.path);
    } else {
      if (!c.containsGlobals()) return replyErr(w, errOutsideMounts);
      it.Area = "globals";
    }
    // Can only run once the branches above have set the area, since the right to create is checked
    // per area.
    if (Err e = rules.Check(c.sub, it.Area, "create")) return replyErr(w, e);
    // CMSID stays 0 for a new object, so this key is what identifies it. Two new pages under the
    // same parent are therefore no duplicates.
    it.TempKey = tempKey(in.Kind);
    it.Draft = newDraft(in.Kind);
    // The area and the starting draft must be set before this, because mergeDraft works on the
    // item it is given.
    if (in.Data && !in.Data->empty()) {
      auto merged = mergeDraft(rules, c.sub, it, *in.Data);
      if (!merged.ok()) return replyErr(w, merged.error());
      it.Draft = std::move(*merged);
    }
  } else {
    if (in.ID < 1) return replyErr(w, errObjectUnknown);
    if (in.Kind == "page" && in.Op == "delete") {
      auto node = tree->nodes.find(in.ID);
      // A node without a parent is a site root. A page missing from the tree passes here and is
      // left to loadLive to judge.
      if (node != tree->nodes.end() && node->second.parent_id == 0) return replyErr(w, errCannotDeleteSite);
    }
    auto client = cms_->client(cms_->config());
    if (!client.ok()) return replyErr(w, client.error());
    auto live = loadLive(r.Ctx, *client, c, tree.get(), Store, in.Kind, it.CollectionID, in.ID);
    if (!live.ok()) return replyErr(w, live.error());
    // The area comes from the live object, not from the request, so rights can only be checked
    // after loading it.
    if (Err e = rules.Check(c.sub, live->Area, opAction(in.Op))) return replyErr(w, e);
    it.CMSID = in.ID;
    it.ParentID = live->Parent;
    it.Area = live->Area;
    it.Label = live->Label;
    it.Path = live->Path;
    // Base and BaseUpdatedAt belong together: getItemDiff compares the timestamp with the CMS's to
    // tell whether the object changed since this copy was taken.
    it.Base = std::move(live->Base);
    it.BaseUpdatedAt = live->UpdatedAt;
    if (in.Op == "update") {
      // An update starts with its draft equal to its base, which resetItem later restores and
      // compares against. A deletion skips this and keeps an empty draft.
      it.Draft = clone(it.Base);
      if (in.Data && !in.Data->empty()) {
        auto merged = mergeDraft(rules, c.sub, it, *in.Data);
        if (!merged.ok()) return replyErr(w, merged.error());
        it.Draft = std::move(*merged);
      }
    }
  }
  // Has to follow the last change to the draft. A deletion keeps the label taken from the CMS
  // above.
  labelFromDraft(Store, it);
  const store::User& actor = actingUser(r);
  it.Authors = {actor.ID};
  it.UpdatedBy = actor.Label();

  store::Package p = l.pkg;
  reopening reopened;
  // One transaction, so that the item, the package's content change and the protocol entry are
  // stored together or not at all. AddItem also sets it.ID, which the entry and the answer need.
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.AddItem(it));
    TP_ASSIGN_OR_RETURN(reopened, touchContent(tx, r, p, actor.ID));
    return logEvent(tx, r, p, "item_added", -1, itemDetails(tx, it, true));
  });
  if (e) return replyErr(w, e);
  // Audit entry and reopening notice wait for the transaction to succeed; a failed one returns
  // above and leaves neither.
  pkgAudit(r, "package.itemAdded", p, c.ws, auditDetails(it));
  if (reopened) pkgReopened(r, p, c.ws, "edited", std::move(reopened.plan));
  respondItem(*this, *cms_, *pkg_, w, r, p.ID, it.ID, 201);
}

void Server::getItem(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  respondItem(*this, *cms_, *pkg_, w, r, l.pkg.ID, l.item.ID, 200);
}

void Server::putItem(ResponseWriter& w, Request& r) {
  draftInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = checkEditable(c, l.pkg)) return replyErr(w, e);
  // An early refusal for a client that sent an outdated revision. It does not replace the check
  // inside the transaction, which covers saves landing after loadItem.
  if (in.Rev != 0 && in.Rev != l.item.Rev) return replyErr(w, itemConflict(l.item));
  if (l.item.Op == "delete") return replyErr(w, errDeleteNoDraft);
  // Missing data is merged as an empty object, so a request can change the layout alone.
  auto merged = mergeDraft(*c.rules, c.sub, l.item, in.Data.value_or(bj::object()));
  if (!merged.ok()) return replyErr(w, merged.error());
  int64_t layout = l.item.LayoutID;
  if (in.LayoutID && *in.LayoutID != l.item.LayoutID) {
    if (l.item.Kind != "page" || l.item.Op != "create") return replyErr(w, errLayoutFixed);
    if (Err e = checkLayout(cms_->statusCopy(), *in.LayoutID)) return replyErr(w, e);
    layout = *in.LayoutID;
  }
  // Without a real change there is no write: the revision stays, no protocol entry appears, the
  // package is not reopened and the caller does not become an author.
  if (layout == l.item.LayoutID && sameJSON(*merged, l.item.Draft)) {
    return respondItem(*this, *cms_, *pkg_, w, r, l.pkg.ID, l.item.ID, 200);
  }
  const store::User& actor = actingUser(r);
  store::PackageItem it = l.item;
  it.Draft = std::move(*merged);
  it.LayoutID = layout;
  it.Authors = store::AddID(std::move(it.Authors), actor.ID);
  it.UpdatedBy = actor.Label();
  labelFromDraft(Store, it);

  store::Package p = l.pkg;
  reopening reopened;
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(store::PackageItem cur, tx.GetItem(p.ID, it.ID));
    // Compares with the loaded revision, not in.Rev, so it holds even when the client sent none.
    // The merged draft was built on revision 2, say; if another save has made it 3 meanwhile,
    // storing it would undo that save, so a conflict is returned.
    if (cur.Rev != l.item.Rev) return itemConflict(cur);
    TP_RETURN_IF_ERROR(tx.SaveItem(it));
    TP_ASSIGN_OR_RETURN(reopened, touchContent(tx, r, p, actor.ID));
    return logEvent(tx, r, p, "item_saved", -1, itemDetails(tx, it, false));
  });
  if (e) return replyErr(w, e);
  if (reopened) pkgReopened(r, p, c.ws, "edited", std::move(reopened.plan));
  respondItem(*this, *cms_, *pkg_, w, r, p.ID, it.ID, 200);
}

void Server::deleteItem(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = checkEditable(c, l.pkg)) return replyErr(w, e);
  // Removing an item takes the same right as its own operation: dropping a planned deletion needs
  // the right that adding it needed.
  if (Err e = c.rules->Check(c.sub, l.item.Area, opAction(l.item.Op))) return replyErr(w, e);
  const store::User& actor = actingUser(r);
  store::Package p = l.pkg;
  reopening reopened;
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.DeleteItem(p.ID, l.item.ID));
    TP_ASSIGN_OR_RETURN(reopened, touchContent(tx, r, p, actor.ID));
    // The row is gone by now, so the details come from the copy loaded before the transaction.
    return logEvent(tx, r, p, "item_removed", -1, itemDetails(tx, l.item, true));
  });
  if (e) return replyErr(w, e);
  pkgAudit(r, "package.itemRemoved", p, c.ws, auditDetails(l.item));
  if (reopened) pkgReopened(r, p, c.ws, "edited", std::move(reopened.plan));
  respondPackage(w, r, p.ID, 200);
}

void Server::resetItem(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = checkEditable(c, l.pkg)) return replyErr(w, e);
  if (Err e = c.rules->Check(c.sub, l.item.Area, opAction(l.item.Op))) return replyErr(w, e);
  // Only an update has both a base and a draft. A created item's base is empty, so resetting it
  // would wipe its content.
  if (l.item.Op != "update") return replyErr(w, errResetOnlyUpdate);
  if (sameJSON(l.item.Draft, l.item.Base)) return respondItem(*this, *cms_, *pkg_, w, r, l.pkg.ID, l.item.ID, 200);
  const store::User& actor = actingUser(r);
  store::Package p = l.pkg;
  reopening reopened;
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    // The item as it is now: a save that landed since it was loaded is reset as well, and the
    // store counts the revision up from the stored one.
    TP_ASSIGN_OR_RETURN(store::PackageItem it, tx.GetItem(p.ID, l.item.ID));
    // Success without a write: someone else may have reset the item since the check above.
    // reopened then stays unset, so no notice goes out.
    if (sameJSON(it.Draft, it.Base)) return Err();
    it.Draft = clone(it.Base);
    it.UpdatedBy = actor.Label();
    labelFromDraft(tx, it);
    TP_RETURN_IF_ERROR(tx.SaveItem(it));
    TP_ASSIGN_OR_RETURN(reopened, touchContent(tx, r, p, actor.ID));
    return logEvent(tx, r, p, "item_reset", -1, itemDetails(tx, it, false));
  });
  if (e) return replyErr(w, e);
  if (reopened) pkgReopened(r, p, c.ws, "edited", std::move(reopened.plan));
  respondItem(*this, *cms_, *pkg_, w, r, p.ID, l.item.ID, 200);
}

void Server::postPresence(ResponseWriter& w, Request& r) {
  presenceInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  principal* who = principalFrom(r);
  std::vector<presenceOut> others;
  if (who->impersonating()) {
    // Someone viewing as another user only looks: nothing is recorded, everyone is listed.
    others = editor_->presence.touch(now(), l.pkg.ID, l.item.ID, 0, "", false, true);
  } else {
    others = editor_->presence.touch(now(), l.pkg.ID, l.item.ID, who->User->ID, actingUser(*who).Label(), in.Editing,
                                     in.Leave);
  }
  // The list is answered to a leaving user too. Reports expire, so a client must repeat its own to
  // stay listed; the tests find one gone after 46 seconds.
  writeJSON(w, 200, bj::value(bj::object{{"others", json::ToValue(others)}}));
}

void Server::getItemDiff(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  const store::PackageItem& it = l.item;
  bj::object out{{"item", it.ID}, {"op", it.Op}, {"base_updated_at", it.BaseUpdatedAt}};
  // The live state below goes through the same filter with the same rules, so the comparison
  // covers what this reader may see on both sides.
  bj::object draft = filterDraft(*c.rules, c.sub, it, it.Draft);
  std::vector<store::CMSField> fields;
  if (it.Kind == "item") fields = collectionFields(Store, it.CollectionID);
  if (it.CMSID != 0) {
    std::shared_ptr<const pageTree> tree;
    if (it.Kind == "page") {
      auto t = cms_->tree(r.Ctx);
      if (!t.ok()) return replyErr(w, t.error());
      tree = std::move(*t);
    }
    auto client = cms_->client(cms_->config());
    if (!client.ok()) return replyErr(w, client.error());
    auto live = loadLive(r.Ctx, *client, c, tree.get(), Store, it.Kind, it.CollectionID, it.CMSID);
    if (!live.ok()) return replyErr(w, live.error());
    bj::object shown = filterDraft(*c.rules, c.sub, it, live->Base);
    out["live_updated_at"] = live->UpdatedAt;
    // Any difference counts, not just a later time: a base of 100 against a live 105 gives true.
    out["live_changed"] = live->UpdatedAt != it.BaseUpdatedAt;
    // A deletion's draft is empty, so a comparison would list the whole object as changed; it
    // reports no changes instead. This must run before shown is moved away below.
    out["changes"] = it.Op == "delete" ? bj::value(bj::array()) : json::ToValue(diffDraft(it, fields, shown, draft));
    out["live"] = std::move(shown);
  } else {
    out["live_updated_at"] = 0;
    out["live_changed"] = false;
    // An object not yet in the CMS is compared with nothing, so what its draft holds appears as
    // changes. The "live" key is left out here.
    out["changes"] = json::ToValue(diffDraft(it, fields, bj::object(), draft));
  }
  writeJSON(w, 200, bj::value(std::move(out)));
}

}  // namespace tp::server
