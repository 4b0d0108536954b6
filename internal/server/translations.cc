// Language versions of a package item as the CMS links them: the list with what the caller may
// view and add, a read-only view of one version in its live state (filtered by the caller's group
// rights, also outside the workspace's mounts), and the rendered preview of a page version. Adding
// a version goes through the ordinary item creation; nothing here writes.
#include "internal/auth/text.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/editor.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/preview.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// One language version of an object.
struct sibling {
  std::string Ref;
  std::string Kind;  // the kind of the package item asked about: "page" or "item"
  int64_t Collection = 0;
  int64_t ID = 0;
  std::string Lang;  // lower case
  std::string Title, Path;
  bool Current = false;
  bool Published = false;
  std::string Area;  // empty when it cannot be told
};

// A version's reference: "<collection>:<id>" for an item, "<id>" for a page.
std::string siblingRef(std::string_view kind, int64_t collection, int64_t id) {
  if (kind == "item") return std::to_string(collection) + ":" + std::to_string(id);
  return std::to_string(id);
}

// The versions and, for a page, the page tree they were placed in.
struct versions {
  std::vector<sibling> list;
  std::shared_ptr<const pageTree> tree;
};

// The language versions of the item, in the CMS's order. An item that is neither page nor
// collection item, or that does not exist in the CMS yet, has none. An item version in a
// collection that the collection list does not know is left out.
Result<versions> siblings(const Context& ctx, cmsState& cms, collectionCache& cols, const store::PackageItem& item) {
  versions out;
  if ((item.Kind != "page" && item.Kind != "item") || item.CMSID == 0) return out;
  TP_ASSIGN_OR_RETURN(cms::Client client, cms.client(cms.config()));
  std::vector<cms::Translation> recs;
  if (item.Kind == "page") {
    TP_ASSIGN_OR_RETURN(recs, client.PageTranslations(ctx, item.CMSID));
    TP_ASSIGN_OR_RETURN(out.tree, cms.tree(ctx));
  } else {
    TP_ASSIGN_OR_RETURN(recs, client.ItemTranslations(ctx, item.CollectionID, item.CMSID));
  }
  std::shared_ptr<const collectionCache::list> known;
  for (const auto& t : recs) {
    sibling s;
    s.Kind = item.Kind;
    s.ID = t.ID;
    s.Lang = auth::ToLower(t.Lang);
    s.Title = t.Title;
    s.Path = t.Path;
    s.Current = t.Current;
    s.Published = t.Published;
    if (item.Kind == "item") {
      if (t.Current) {
        s.Collection = item.CollectionID;
      } else {
        if (!known) known = cols.get(collectionsFrom(ctx, cms));
        s.Collection = collectionIDBySlug(known.get(), t.Collection);
        if (s.Collection == 0) continue;
      }
      s.Area = collectionArea(s.Collection);
    } else if (auto node = out.tree->nodes.find(t.ID); node != out.tree->nodes.end()) {
      s.Area = "site:" + std::to_string(node->second.root_id);
    }
    s.Ref = siblingRef(s.Kind, s.Collection, s.ID);
    out.list.push_back(std::move(s));
  }
  return out;
}

Err notReadable() { return apierr::New("translation.notReadable", "you may not read this language version"); }

// The item's version with the reference, when the caller's group rights (the workspace's limit
// does not apply to reading other versions) let him read it.
Result<sibling> siblingFor(const Context& ctx, cmsState& cms, collectionCache& cols, const wsCtx& c,
                           const store::PackageItem& item, std::string_view ref) {
  TP_ASSIGN_OR_RETURN(versions vs, siblings(ctx, cms, cols, item));
  for (const auto& s : vs.list) {
    if (s.Ref != ref) continue;
    if (s.Area.empty() || !c.rules->Can(c.globalSub(), s.Area, "read")) return notReadable();
    return s;
  }
  return apierr::New("translation.notLinked", "this is not a language version of the object");
}

// A package item, never stored, that holds the version's live state as base and draft.
Result<store::PackageItem> versionItem(const Context& ctx, cmsState& cms, store::Store& st, const sibling& s) {
  TP_ASSIGN_OR_RETURN(std::shared_ptr<const pageTree> tree, cms.tree(ctx));
  TP_ASSIGN_OR_RETURN(cms::Client client, cms.client(cms.config()));
  TP_ASSIGN_OR_RETURN(liveObj live, loadLiveRaw(cms::Ctx(ctx), client, tree.get(), st, s.Kind, s.Collection, s.ID));
  store::PackageItem it;
  it.Kind = s.Kind;
  it.CollectionID = s.Collection;
  it.CMSID = s.ID;
  it.Op = "update";
  it.Area = live.Area;
  it.Label = live.Label;
  it.Path = live.Path;
  it.BaseUpdatedAt = live.UpdatedAt;
  it.Draft = clone(live.Base);
  it.Base = std::move(live.Base);
  return it;
}

}  // namespace

void Server::getItemTranslations(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto vs = siblings(r.Ctx, *cms_, editor_->collections, l.item);
  if (!vs.ok()) return replyErr(w, vs.error());
  // Which versions the package holds already; a failed read makes every one look absent.
  std::map<std::string, int64_t> held;
  if (auto items = Store.ListItems(l.pkg.ID); items.ok()) {
    for (const auto& it : *items) {
      if ((it.Kind == "page" || it.Kind == "item") && it.CMSID != 0) {
        held[siblingRef(it.Kind, it.CollectionID, it.CMSID)] = it.ID;
      }
    }
  }
  const bool admits = c.isTeam() && isOpenState(l.pkg.State) && !writableErr(c.ws);
  const perm::Subject plain = c.globalSub();
  bj::array out;
  for (const auto& s : vs->list) {
    bool viewable = false, addable = false;
    auto h = held.find(s.Ref);
    int64_t itemID = h == held.end() ? 0 : h->second;
    if (!s.Area.empty()) {
      viewable = c.rules->Can(plain, s.Area, "read");
      bool inMounts =
          s.Kind == "page" ? vs->tree && c.containsPage(*vs->tree, s.ID) : c.containsCollection(s.Collection);
      addable = admits && inMounts && c.rules->Can(c.sub, s.Area, "edit") && itemID == 0;
    }
    if (!viewable && !s.Current) continue;
    out.push_back(bj::object{{"id", s.ID},
                             {"ref", s.Ref},
                             {"kind", s.Kind},
                             {"collection_id", s.Collection},
                             {"lang", s.Lang},
                             {"title", s.Title},
                             {"path", s.Path},
                             {"current", s.Current},
                             {"published", s.Published},
                             {"item_id", itemID},
                             {"addable", addable},
                             {"viewable", viewable}});
  }
  std::string source = pkg_->sourceLang ? pkg_->sourceLang() : std::string();
  writeJSON(w, 200, bj::value(bj::object{{"translations", std::move(out)}, {"source_lang", std::move(source)}}));
}

void Server::getTranslationView(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto s = siblingFor(r.Ctx, *cms_, editor_->collections, c, l.item, r.PathValue("ref"));
  if (!s.ok()) return replyErr(w, s.error());
  auto it = versionItem(r.Ctx, *cms_, Store, *s);
  if (!it.ok()) return replyErr(w, it.error());
  const perm::Subject plain = c.globalSub();
  bj::value blockTypes = bj::array();
  bool blocks = it->Kind == "page";
  if (it->Kind == "item") {
    auto area = c.rules->Areas.find(it->Area);
    blocks = area != c.rules->Areas.end() && area->second.Blocks;
  }
  if (blocks) {
    // Without the block types the view still shows the content.
    auto client = cms_->client(cms_->config());
    if (client.ok()) {
      if (auto types = client->BlockTypes(r.Ctx); types.ok()) {
        blockTypes = json::ToValue(blockTypesFor(*types, accessFn(c.rules, plain, *it)));
      }
    }
  }
  writeJSON(w, 200,
            bj::value(bj::object{{"ref", s->Ref},
                                 {"kind", s->Kind},
                                 {"cms_id", s->ID},
                                 {"collection_id", s->Collection},
                                 {"lang", s->Lang},
                                 {"title", s->Title},
                                 {"path", s->Path},
                                 {"published", s->Published},
                                 {"updated_at", it->BaseUpdatedAt},
                                 {"data", filterDraft(*c.rules, plain, *it, it->Base)},
                                 {"fields", json::ToValue(fieldsFor(*c.rules, plain, *it, Store))},
                                 {"block_types", std::move(blockTypes)}}));
}

void Server::postTranslationPreview(ResponseWriter& w, Request& r) {
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto s = siblingFor(r.Ctx, *cms_, editor_->collections, c, l.item, r.PathValue("ref"));
  if (!s.ok()) return replyErr(w, s.error());
  if (s->Kind != "page") {
    return replyErr(w, apierr::New("translation.previewPagesOnly", "only pages can be previewed"));
  }
  auto it = versionItem(r.Ctx, *cms_, Store, *s);
  if (!it.ok()) return replyErr(w, it.error());
  auto anyPage = [](const pageTree&, int64_t) { return true; };
  auto res = renderPreview(*this, *cms_, r.Ctx, nullptr, *it, it->Draft, false, anyPage, 0, std::nullopt);
  if (!res.ok()) return replyErr(w, res.error());
  writeJSON(w, 200,
            bj::value(bj::object{{"url", docs_->publish(*res, now())},
                                 {"status", res->Status},
                                 {"target", json::ToValue(res->Target)},
                                 {"candidates", json::ToValue(res->Candidates)},
                                 {"note", res->Note}}));
}

}  // namespace tp::server
