// The editor's views of a global block: where it is used, whether it can be changed in this
// package or in another workspace, and its block tree as this package would publish it. Both only
// read.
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

// Whether c lets its caller change global blocks in its workspace: team, a globals mount and
// "edit" in "globals" within the workspace's limit.
bool editsGlobals(const wsCtx& c) {
  return c.isTeam() && c.containsGlobals() && c.rules->Can(c.sub, "globals", "edit");
}

// The package's item of kind "global" for the global block, or none.
std::optional<store::PackageItem> globalItem(const std::vector<store::PackageItem>& items, int64_t gid) {
  for (const auto& it : items) {
    if (it.Kind == "global" && it.CMSID == gid) return it;
  }
  return std::nullopt;
}

}  // namespace

void Server::getGlobalInfo(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto gid = pathID(w, r, "gid");
  if (!gid) return;
  const perm::Subject plain = c.globalSub();
  if (!c.rules->Can(plain, "globals", "read")) {
    return replyErr(w, errDenied);
  }
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto global = client->GlobalBlock(r.Ctx, *gid);
  if (!global.ok()) return replyErr(w, global.error());

  // What cannot be read narrows the answer instead of failing it.
  auto uses = client->GlobalUsage(r.Ctx, *gid);
  auto tree = cms_->tree(r.Ctx);
  bj::array pages;
  if (uses.ok() && tree.ok()) {
    for (const auto& u : *uses) {
      if (u.Kind != "page") continue;
      auto node = (*tree)->nodes.find(u.ID);
      if (node == (*tree)->nodes.end()) continue;
      if (!c.rules->Can(plain, "site:" + std::to_string(node->second.root_id), "read")) continue;
      pages.push_back(bj::object{{"id", u.ID}, {"title", u.Title}, {"path", u.Path}});
    }
  }
  int64_t itemID = 0;
  if (auto items = Store.ListItems(l.pkg.ID); items.ok()) {
    if (auto it = globalItem(*items, *gid)) itemID = it->ID;
  }
  const bool here = isOpenState(l.pkg.State) && !writableErr(c.ws) && editsGlobals(c);
  bj::array others;
  if (auto all = Store.ListWorkspaces(); all.ok()) {
    for (const auto& ws : *all) {
      if (ws.ID == c.ws.ID || ws.Archived) continue;
      auto other = wsContext(c.user, ws, nullptr);
      if (other.ok() && editsGlobals(**other)) others.push_back(bj::object{{"id", ws.ID}, {"name", ws.Name}});
    }
  }
  bj::value usageCount;  // null when the uses could not be read
  if (uses.ok()) usageCount = int64_t(uses->size());
  const int64_t pageCount = int64_t(pages.size());
  writeJSON(w, 200,
            bj::value(bj::object{{"id", global->ID},
                                 {"name", global->Name},
                                 {"usage_count", std::move(usageCount)},
                                 {"page_count", pageCount},
                                 {"pages", std::move(pages)},
                                 {"here", here},
                                 {"item_id", itemID},
                                 {"workspaces", std::move(others)}}));
}

void Server::getGlobalBlocks(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  auto gid = pathID(w, r, "gid");
  if (!gid) return;
  const perm::Subject plain = c.globalSub();
  if (Err e = c.rules->Check(plain, "globals", "read")) return replyErr(w, e);
  auto items = Store.ListItems(l.pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  std::optional<store::PackageItem> item = globalItem(*items, *gid);
  if (item && item->Op == "delete") item.reset();
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto global = client->GlobalBlock(r.Ctx, *gid);
  if (!global.ok()) return replyErr(w, global.error());
  bj::array blocks;
  if (item) {
    if (const auto* v = item->Draft.if_contains("blocks"); v != nullptr && v->is_array()) blocks = v->get_array();
  } else if (auto live = json::Parse(global->Blocks.text); live.ok() && live->is_array()) {
    blocks = std::move(live->get_array());
  }
  writeJSON(w, 200,
            bj::value(bj::object{{"id", *gid},
                                 {"name", global->Name},
                                 {"blocks", c.rules->FilterBlocks(plain, "globals", blocks)}}));
}

}  // namespace tp::server
