// The CMS's live state of an object in the item shape, and the refusals of loading it.
#include "internal/apierr/apierr.h"
#include "internal/server/drafts.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

Err outsideMounts() {
  return apierr::New("workspace.outsideMounts", "this object is not part of the workspace (mounts)");
}

Err objectUnknown() {
  return apierr::New("package.objectUnknown", "the object does not exist in the CMS");
}

Err kindInvalid() { return apierr::New("package.kindInvalid", "kind must be page, item or global"); }

liveObj liveItem(const cms::Item& it, int64_t collectionID,
                 const std::vector<store::CMSField>& fields) {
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
  if (auto parsed = json::Parse(g.Blocks.text); parsed.ok() && parsed->is_array()) {
    blocks = std::move(parsed->get_array());
  }
  live.Base = bj::object{{"blocks", std::move(blocks)}};
  live.UpdatedAt = g.UpdatedAt;
  live.Label = g.Name;
  return live;
}

Result<liveObj> loadLiveRaw(const cms::Ctx& ctx, const cms::Client& client, const pageLookup& tree,
                            store::Store& st, std::string_view kind, int64_t collectionID,
                            int64_t cmsID) {
  if (kind == "item") {
    TP_ASSIGN_OR_RETURN(cms::Item it, client.Item(ctx, std::to_string(collectionID), cmsID), "");
    return liveItem(it, collectionID, collectionFields(st, collectionID));
  }
  if (kind == "page") {
    std::optional<pagePlace> place = tree ? tree(cmsID) : std::nullopt;
    if (!place) return objectUnknown();
    TP_ASSIGN_OR_RETURN(cms::Page page, client.Page(ctx, cmsID), "");
    return livePage(page, place->root, place->parent);
  }
  if (kind == "global") {
    TP_ASSIGN_OR_RETURN(cms::GlobalBlock global, client.GlobalBlock(ctx, cmsID), "");
    return liveGlobal(global);
  }
  return kindInvalid();
}

}  // namespace tp::server
