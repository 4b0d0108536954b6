// What the drafts read from the store and the CMS: a collection's fields, the labels they give, and
// the live state of an object in the item shape.
#include "internal/server/drafts.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

// Lists the fields of all collections and keeps those of the one asked for. On a store error the
// result is empty, the same as for a collection without fields.
std::vector<store::CMSField> collectionFields(store::Store& st, int64_t collectionID) {
  auto all = st.ListCMSFields();
  if (!all.ok()) return {};
  return collectionFieldsOf(std::move(*all), collectionID);
}

// Only an entry's label depends on collection fields, so for other kinds the store isn't read and
// the overload gets an empty list.
void labelFromDraft(store::Store& st, store::PackageItem& item) {
  labelFromDraft(item, item.Kind == "item" ? collectionFields(st, item.CollectionID) : std::vector<store::CMSField>{});
}

liveObj liveItem(const cms::Item& it, int64_t collectionID, const std::vector<store::CMSField>& fields) {
  liveObj live;
  live.Area = collectionArea(collectionID);
  live.Base = bj::object{{"data", it.Data}, {"published", it.Published}};
  live.UpdatedAt = it.UpdatedAt;
  live.Label = itemLabel(it.Data, fields);
  return live;
}

liveObj livePage(const cms::Page& p, int64_t siteRoot, int64_t parent) {
  liveObj live;
  live.Area = "site:" + std::to_string(siteRoot);
  live.Base = pickPage(p.Raw);
  live.UpdatedAt = p.UpdatedAt;
  live.Label = p.Title;
  live.Path = p.Path;
  live.Parent = parent;
  return live;
}

liveObj liveGlobal(const cms::GlobalBlock& g) {
  liveObj live;
  live.Area = "globals";
  bj::array blocks;
  // The blocks arrive as JSON text. If it doesn't parse or isn't a list, as with null or [1, the
  // list stays empty, so Base has a list under blocks either way.
  if (auto parsed = json::Parse(g.Blocks.text); parsed.ok() && parsed->is_array()) {
    blocks = std::move(parsed->get_array());
  }
  live.Base = bj::object{{"blocks", std::move(blocks)}};
  live.UpdatedAt = g.UpdatedAt;
  // The name goes into the label only; Base doesn't contain it.
  live.Label = g.Name;
  return live;
}

// Doesn't check the mounts; loadLive does that first. A null fields means the collection's fields
// are read from the store.
Result<liveObj> loadLiveRaw(const cms::Ctx& ctx, const cms::Client& client, const pageTree* tree, store::Store& st,
                            std::string_view kind, int64_t collectionID, int64_t cmsID,
                            const std::vector<store::CMSField>* fields) {
  if (kind == "item") {
    TP_ASSIGN_OR_RETURN(cms::Item it, client.Item(ctx, std::to_string(collectionID), cmsID));
    if (fields != nullptr) return liveItem(it, collectionID, *fields);
    return liveItem(it, collectionID, collectionFields(st, collectionID));
  }
  if (kind == "page") {
    const pageNode* node = nullptr;
    if (tree != nullptr) {
      if (auto it = tree->nodes.find(cmsID); it != tree->nodes.end()) node = &it->second;
    }
    // A page needs its tree node for the site root and the parent, so without a tree or a node the
    // call ends before the CMS is asked.
    if (node == nullptr) return errObjectUnknown;
    TP_ASSIGN_OR_RETURN(cms::Page page, client.Page(ctx, cmsID));
    return livePage(page, node->root_id, node->parent_id);
  }
  if (kind == "global") {
    TP_ASSIGN_OR_RETURN(cms::GlobalBlock global, client.GlobalBlock(ctx, cmsID));
    return liveGlobal(global);
  }
  return errKindInvalid;
}

// An unknown kind passes here and is refused by loadLiveRaw with errKindInvalid.
Err checkInMounts(const wsCtx& c, const pageTree* tree, std::string_view kind, int64_t collectionID, int64_t cmsID) {
  if (kind == "item" && !c.containsCollection(collectionID)) return errOutsideMounts;
  if (kind == "page") {
    // Has to come before containsPage, which is given the tree by dereferencing the pointer.
    if (tree == nullptr || !tree->nodes.contains(cmsID)) return errObjectUnknown;
    if (!c.containsPage(*tree, cmsID)) return errOutsideMounts;
  }
  if (kind == "global" && !c.containsGlobals()) return errOutsideMounts;
  return {};
}

Result<liveObj> loadLive(const cms::Ctx& ctx, const cms::Client& client, const wsCtx& c, const pageTree* tree,
                         store::Store& st, std::string_view kind, int64_t collectionID, int64_t cmsID,
                         const std::vector<store::CMSField>* fields) {
  TP_RETURN_IF_ERROR(checkInMounts(c, tree, kind, collectionID, cmsID));
  return loadLiveRaw(ctx, client, tree, st, kind, collectionID, cmsID, fields);
}

}  // namespace tp::server
