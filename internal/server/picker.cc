// The object picker of a workspace: an overview of the mounts with the caller's actions on each,
// and per kind the CMS objects under them (pages, the items of one mounted collection, global
// blocks), each with only what the caller may see. It only reads.
#include <charconv>

#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Shared by all kinds and the overview, so that "actions" has the same JSON form everywhere.
boost::json::value words(perm::ActionSet s) { return boost::json::value_from(perm::Strings(s)); }

// A decimal 64-bit integer, 0 for anything else.
int64_t queryID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing end with the end of the text rejects trailing characters: "12x" parses as 12 but
  // stops early, so it gives 0. Empty text and overflow set ec and give 0 too, while "-3" is
  // accepted as -3.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

// Answers one of four listings by the kind parameter; a missing or unknown kind is no error and
// falls through to the overview. The item and global listings check the mount first, then the
// caller's actions, and contact the CMS only after both, so a refused request costs no CMS call.
void Server::getWorkspaceObjects(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto loaded = loadWorkspace(r, *id);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  std::unique_ptr<wsCtx> c = std::move(loaded).value();
  // A reference into what c holds, and the lambda below captures c as well, so c must live as long
  // as either is used. Every check in this request goes through this one snapshot.
  const perm::Rules& rules = *c->rules;
  auto actions = [&](std::string_view area) { return rules.Actions(c->sub, area); };
  std::string kind = r.Query("kind");

  if (kind == "item") {
    // A missing or malformed number arrives as 0 and still has to pass the mount check.
    int64_t coll = queryID(r.Query("collection"));
    if (!c->containsCollection(coll)) return replyErr(w, errOutsideMounts);
    std::string area = collectionArea(coll);
    perm::ActionSet acts = actions(area);
    if (acts == 0) return replyErr(w, perm::Denied(area, "read"));
    auto client = cms_->client(cms_->config());
    if (!client.ok()) return replyErr(w, client.error());
    auto items = client->Items(r.Ctx, std::to_string(coll));
    if (!items.ok()) return replyErr(w, items.error());
    std::vector<store::CMSField> fields = collectionFields(Store, coll);
    perm::KeyFunc key = perm::CollectionKeys(area);
    boost::json::array objects;
    for (const auto& it : *items) {
      // The title below is made from the filtered data, not from it.Data; otherwise a field hidden
      // from the caller could show through the label.
      boost::json::object data = rules.FilterFields(c->sub, area, it.Data, key);
      objects.push_back(boost::json::object{{"id", it.ID},
                                            {"title", itemLabel(data, fields)},
                                            {"published", it.Published},
                                            {"updated_at", it.UpdatedAt}});
    }
    return writeJSON(w, 200,
                     boost::json::value(
                         boost::json::object{{"objects", std::move(objects)}, {"actions", words(acts)}}));
  }

  if (kind == "page") {
    // The page source may be unset, and must be tested before it is called.
    if (!ws_->pages) return replyErr(w, cmsNotConnected());
    auto tree = ws_->pages(r.Ctx);
    if (!tree.ok()) return replyErr(w, tree.error());
    // Refers into the tree that the result holds, so tree has to stay in scope for the whole loop.
    const pageTree& t = **tree;
    boost::json::array objects;
    for (int64_t pid : t.order) {
      // Every id in order must have a node, since at throws on a missing one; the site lookup
      // below uses find because a root may be absent, and then sends an empty site title.
      const pageNode& n = t.nodes.at(pid);
      if (!c->containsPage(t, pid)) continue;
      // Page rights are held per site: a page with root_id 1 is judged by the area "site:1". Pages
      // without any action are left out silently, so a caller with no rights gets an empty list
      // rather than a refusal.
      perm::ActionSet acts = actions("site:" + std::to_string(n.root_id));
      if (acts == 0) continue;
      auto site = t.nodes.find(n.root_id);
      objects.push_back(boost::json::object{{"id", n.id},
                                            {"title", n.title},
                                            {"path", n.path},
                                            {"depth", n.depth},
                                            {"root", n.root_id},
                                            {"parent_id", n.parent_id},
                                            {"site", site == t.nodes.end() ? "" : site->second.title},
                                            {"published", n.published},
                                            {"actions", words(acts)}});
    }
    return writeJSON(w, 200,
                     boost::json::value(
                         boost::json::object{{"objects", std::move(objects)},
                                             {"layouts", json::ToValue(layoutsOut(cms_->statusCopy()))}}));
  }

  if (kind == "global") {
    if (!c->containsGlobals()) return replyErr(w, errOutsideMounts);
    // All global blocks share one area, so a single check covers the list and the actions are sent
    // once beside it, not per object.
    perm::ActionSet acts = actions("globals");
    if (acts == 0) return replyErr(w, perm::Denied("globals", "read"));
    auto client = cms_->client(cms_->config());
    if (!client.ok()) return replyErr(w, client.error());
    auto globals = client->GlobalBlocks(r.Ctx);
    if (!globals.ok()) return replyErr(w, globals.error());
    boost::json::array objects;
    for (const auto& g : *globals) {
      objects.push_back(
          boost::json::object{{"id", g.ID}, {"title", g.Name}, {"folder", g.Folder}, {"updated_at", g.UpdatedAt}});
    }
    return writeJSON(w, 200,
                     boost::json::value(
                         boost::json::object{{"objects", std::move(objects)}, {"actions", words(acts)}}));
  }

  // The overview, from the stored workspace and the permission snapshot alone.
  boost::json::array collections;
  // "pages" and "globals" appear only when the caller has some action there, so a client must read
  // a missing key as no access; "collections" is present even when empty.
  boost::json::object out;
  for (const auto& m : c->ws.Mounts) {
    if (m.Kind == "collection") {
      std::string area = collectionArea(m.Ref);
      perm::ActionSet acts = actions(area);
      if (acts == 0) continue;
      auto known = rules.Areas.find(area);
      collections.push_back(boost::json::object{{"id", m.Ref},
                                                {"label", known == rules.Areas.end() ? m.Label : known->second.Label},
                                                {"actions", words(acts)}});
    } else if (m.Kind == "page") {
      // One accessible page mount is enough to set the flag, and further ones set it again without
      // harm. The actions themselves come with each page in the page listing, as they can differ
      // between sites.
      if (actions("site:" + std::to_string(m.Root)) != 0) out["pages"] = true;
    } else if (m.Kind == "globals") {
      if (perm::ActionSet acts = actions("globals"); acts != 0) out["globals"] = words(acts);
    }
  }
  out["collections"] = std::move(collections);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

}  // namespace tp::server
