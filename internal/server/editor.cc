// Editor support: the editor metadata of an item, the block types with the user's rights, the
// preview mode, the readable collections, the cache of the CMS's collection descriptions, and the
// lookups of entries, pages and forms for reference fields.
#include "internal/server/editor.h"

#include <algorithm>
#include <charconv>

#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

// Builds what the item editor needs around an item's content: its metadata and the choices of its
// reference fields. For the metadata, accessFn fixes the subject's rights for one item as a
// function, blockTypesFor asks it for each parameter and slot, and editorMeta joins the result
// with the global blocks, preview mode and readable collections. Collection descriptions come
// through a shared cache, filled by a fetch function that runs only when the cache asks for it.
// The lookup handlers load the package first, so its refusals come before any CMS call.
accessFunc accessFn(std::shared_ptr<const perm::Rules> rules, perm::Subject s, const store::PackageItem& item) {
  bool writable = item.Op != "delete" && rules->Can(s, item.Area, opAction(item.Op));
  return [rules = std::move(rules), s = std::move(s), area = item.Area, writable](std::string_view key) {
    perm::Access a = rules->FieldAccess(s, area, key);
    if (a == perm::Access::Editable && !writable) a = perm::Access::ReadOnly;
    return a;
  };
}

std::vector<blockTypeOut> blockTypesFor(const std::vector<cms::BlockType>& types, const accessFunc& access) {
  std::vector<blockTypeOut> out;
  out.reserve(types.size());
  for (const auto& t : types) {
    blockTypeOut b{t.Name, t.Label, t.Description, t.Icon, t.Category, {}, {}};
    for (const auto& p : t.Params) {
      // Rights are keyed by block type and parameter name, so parameter "body" of type "text" is
      // looked up as "block:text#body".
      perm::Access a = access("block:" + t.Name + "#" + p.Name);
      if (a == perm::Access::Hidden) continue;
      b.params.push_back({p.Name, p.Label, p.Type, p.Required, p.Options, p.Collection, p.Default, p.Design,
                          std::string(perm::Word(a))});
    }
    for (const auto& sl : t.Slots) {
      // The "slot." part keeps a slot apart from a parameter of the same name:
      // "block:text#slot.items" is not "block:text#items".
      perm::Access a = access("block:" + t.Name + "#slot." + sl.Name);
      if (a == perm::Access::Hidden) continue;
      b.slots.push_back({sl.Name, sl.Label, sl.Allow, sl.Max, std::string(perm::Word(a))});
    }
    out.push_back(std::move(b));
  }
  return out;
}

bj::object previewInfo(const store::PackageItem& item, const std::optional<cms::Collection>& coll) {
  if (item.Kind == "page") return {{"mode", "page"}};
  if (item.Kind == "global") return {{"mode", "global"}};
  // A collection that could not be read arrives here as nullopt and ends in "choose", just like
  // one without a detail page.
  if (coll && coll->DetailPageID != 0) {
    return {{"mode", "detail"}, {"page_id", coll->DetailPageID}, {"detail_field", coll->DetailField}};
  }
  return {{"mode", "choose"}};
}

std::vector<int64_t> readableCollections(const wsCtx& c) {
  constexpr std::string_view prefix = "collection:";
  // The group rights count here, not the workspace's limit: c.sub could refuse areas that this
  // list must contain.
  perm::Subject sub = c.globalSub();
  std::vector<int64_t> out;
  for (const auto& [key, area] : c.rules->Areas) {
    std::string_view rest(key);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    int64_t id = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The whole rest must be a number: "collection:12" gives 12, while "collection:x",
    // "collection:12a" and an id too large for int64_t are skipped.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) continue;
    if (c.rules->Can(sub, key, "read")) out.push_back(id);
  }
  // Key order is not id order: as text "collection:12" comes before "collection:7", yet the result
  // must be 7, 12.
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const collectionCache::list> collectionCache::get(const fetchFunc& fetch) {
  return cache_.get(0, [&]() -> decltype(cache_)::Fetched {
    auto read = fetch();
    // A null list with zero lifetime marks the failure as not to be kept, so the next call asks
    // the CMS again.
    if (!read.ok()) return {nullptr, Duration::zero()};
    auto fresh = std::make_shared<list>();
    for (auto& c : *read) {
      // The id is copied out before c is moved into the map. Should an id come twice, the later
      // description wins.
      int64_t id = c.ID;
      fresh->insert_or_assign(id, std::move(c));
    }
    return {std::move(fresh), kFresh};
  });
}

collectionCache::fetchFunc collectionsFrom(const Context& ctx, const cmsState& cms) {
  // Context and CMS state are captured by reference, so the function must not outlive them. The
  // client is made inside it, so a cache hit needs no connection.
  return [&ctx, &cms]() -> Result<std::vector<cms::Collection>> {
    TP_ASSIGN_OR_RETURN(cms::Client c, cms.client(cms.config()));
    return c.Collections(ctx);
  };
}

int64_t collectionIDBySlug(const collectionCache::list* l, std::string_view slug) {
  if (l == nullptr) return 0;
  // The map runs by ascending id, so if two collections share a slug, the lower id is returned.
  for (const auto& [id, c] : *l) {
    if (c.Slug == slug) return id;
  }
  return 0;
}

// ---- Server ----

std::optional<cms::Collection> Server::collectionInfo(const Context& ctx, int64_t collectionID) {
  auto cached = editor_->collections.get(collectionsFrom(ctx, *cms_));
  if (!cached) return std::nullopt;
  auto it = cached->find(collectionID);
  if (it == cached->end()) return std::nullopt;
  // Returns a copy, since the local shared pointer may be the last owner of a list the cache has
  // since replaced.
  return it->second;
}

bj::object editorMeta(Server& s, cmsState& cm, const pkgState& pk, const Context& ctx, const wsCtx& c,
                      const store::PackageItem& item) {
  // Both lists start empty, so a reply cut short by an error still carries them as arrays.
  bj::object o{{"block_types", bj::array()}, {"globals", bj::array()}};
  if (pk.jobForItem) {
    if (auto job = pk.jobForItem(item)) o["translation"] = std::move(*job);
  }
  // Ends the metadata early but keeps what is already in o: if the global blocks fail, the block
  // types stay, while preview, layouts and readable collections are left out.
  auto failed = [&](const Err& e) {
    o["error"] = json::ToValue(toErrInfo(e).value_or(errInfo{}));
    return o;
  };
  auto client = cm.client(cm.config());
  if (!client.ok()) return failed(client.error());
  bool needTypes = item.Kind == "page" || item.Kind == "global";
  if (item.Kind == "item") {
    auto area = c.rules->Areas.find(item.Area);
    // An entry needs block types only if its area allows blocks; an area unknown to the rules
    // counts as one without.
    needTypes = area != c.rules->Areas.end() && area->second.Blocks;
  }
  if (needTypes) {
    auto types = client->BlockTypes(ctx);
    if (!types.ok()) return failed(types.error());
    o["block_types"] = json::ToValue(blockTypesFor(*types, accessFn(c.rules, c.sub, item)));
    // The list of global blocks depends on the group rights, whereas the block types above are
    // judged with c.sub, the subject within the workspace.
    if (c.rules->Can(c.globalSub(), "globals", "read")) {
      auto globals = client->GlobalBlocks(ctx);
      if (!globals.ok()) return failed(globals.error());
      bj::array list;
      for (const auto& g : *globals) {
        list.push_back(
            bj::object{{"id", g.ID}, {"name", g.Name}, {"folder", g.Folder}, {"description", g.Description}});
      }
      o["globals"] = std::move(list);
    }
  }
  o["preview"] = previewInfo(item, item.Kind == "item" ? s.collectionInfo(ctx, item.CollectionID) : std::nullopt);
  if (item.Kind == "page" && item.Op == "create") o["layouts"] = json::ToValue(layoutsOut(cm.statusCopy()));
  o["readable_collections"] = json::ToValue(readableCollections(c));
  return o;
}

// ---- Lookups of the editor's reference fields ----

void Server::getLookupItems(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  int64_t id = 0;
  if (auto vs = r.QueryValues("collection"); !vs.empty()) {
    std::string_view v = vs[0];
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    // A partly numeric value such as "5x" counts like a missing one: id stays 0, and the rights
    // check below is made for that area.
    if (ec != std::errc() || end != v.data() + v.size()) id = 0;
  }
  std::string area = collectionArea(id);
  perm::Subject sub = c.globalSub();
  if (!c.rules->Can(sub, area, "read")) return replyErr(w, perm::Denied(area, "read"));
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto items = client->Items(r.Ctx, std::to_string(id));
  if (!items.ok()) return replyErr(w, items.error());
  std::vector<store::CMSField> fields = collectionFields(Store, id);
  perm::KeyFunc keys = perm::CollectionKeys(area);
  bj::array options;
  for (const auto& it : *items) {
    // Fields are filtered before the label is built, so a hidden field cannot show up in it. If
    // nothing is left, entry 12 appears as "#12".
    std::string label = itemLabel(c.rules->FilterFields(sub, area, it.Data, keys), fields);
    if (label.empty()) label = "#" + std::to_string(it.ID);
    options.push_back(bj::object{{"id", it.ID}, {"label", std::move(label)}, {"draft", !it.Published}});
  }
  auto a = c.rules->Areas.find(area);
  bj::object coll{{"id", id}, {"name", a == c.rules->Areas.end() ? std::string() : a->second.Label}};
  writeJSON(w, 200, bj::value(bj::object{{"collection", std::move(coll)}, {"options", std::move(options)}}));
}

void Server::getLookupPages(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto tree = cms_->tree(r.Ctx);
  if (!tree.ok()) return replyErr(w, tree.error());
  perm::Subject sub = c.globalSub();
  bj::array pages;
  for (int64_t id : (*tree)->order) {
    // Each id in order must have a node, as at() throws otherwise.
    const pageNode& n = (*tree)->nodes.at(id);
    // Read rights belong to the site, so a page is judged by its root's id and not its own.
    if (!c.rules->Can(sub, "site:" + std::to_string(n.root_id), "read")) continue;
    const pageNode* site = (*tree)->site(id);
    pages.push_back(bj::object{{"id", n.id},
                               {"title", n.title},
                               {"path", n.path},
                               {"depth", n.depth},
                               {"site", site != nullptr ? site->title : std::string()},
                               {"published", n.published},
                               {"in_mounts", c.containsPage(**tree, id)}});
  }
  writeJSON(w, 200, bj::value(bj::object{{"pages", std::move(pages)}}));
}

void Server::getLookupForms(ResponseWriter& w, Request& r) {
  // The package is loaded only for the checks that come with it; nothing of it is used afterwards.
  if (auto loaded = loadPackage(r); !loaded.ok()) return replyErr(w, loaded.error());
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto forms = client->Forms(r.Ctx);
  if (!forms.ok()) {
    // The cause goes to the log only, and the caller gets one fixed error whatever went wrong.
    Logf("forms lookup: {}", forms.error().Text());
    return replyErr(w, errFormsUnavailable);
  }
  bj::array out;
  for (const auto& f : *forms) out.push_back(bj::object{{"key", f.Key}, {"name", f.Name}});
  writeJSON(w, 200, bj::value(std::move(out)));
}

}  // namespace tp::server
