// The editor's item preview: "POST /api/v1/packages/{id}/items/{item}/preview" renders the item's
// stored draft, or the editor's unsaved content, or the object as the CMS has it now.
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/editor.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/preview.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// The optional body; an empty body counts as an empty object.
struct itemPreviewBody {
  boost::json::value data;          // unsaved content: used only when it is a non-empty object
  int64_t target = 0;               // the page to render at
  std::optional<std::string> rest;  // the path below the page's address; null: none
  std::optional<int64_t> layoutID;  // an unsaved layout of a new page; null: none
  std::string compare;              // "live": the object's current state in the CMS

  static auto JSONFields() {
    return json::List{json::F("data", &itemPreviewBody::data), json::F("target", &itemPreviewBody::target),
                      json::F("rest", &itemPreviewBody::rest), json::F("layout_id", &itemPreviewBody::layoutID),
                      json::F("compare", &itemPreviewBody::compare)};
  }
};

struct itemPreviewReply {
  std::string url;  // "" when nothing was rendered
  int status = 0;
  std::optional<pageRef> target;  // null when nothing was rendered
  std::vector<pageRef> candidates;
  std::string note;  // always present, "" for none

  static auto JSONFields() {
    return json::List{json::F("url", &itemPreviewReply::url), json::F("status", &itemPreviewReply::status),
                      json::F("target", &itemPreviewReply::target),
                      json::F("candidates", &itemPreviewReply::candidates), json::F("note", &itemPreviewReply::note)};
  }
};

}  // namespace

void Server::postItemPreview(ResponseWriter& w, Request& r) {
  itemPreviewBody body;
  if (!decodeOpt(w, r, body)) return;
  auto loaded = loadItem(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  itemLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  store::PackageItem item = l.item;  // a copy: an unsaved layout choice is never stored
  boost::json::object content = item.Draft;
  // Unsaved content and layout count only for callers who may change the package; a refusal of
  // the gate, the merge or the layout check renders what is stored.
  const bool editable = !checkEditable(c, l.pkg);
  if (editable && item.Op != "delete" && body.data.is_object() && !body.data.as_object().empty()) {
    auto merged = mergeDraft(*c.rules, c.sub, item, body.data.as_object());
    if (merged.ok()) content = std::move(merged).value();
  }
  if (editable && body.layoutID && item.Kind == "page" && item.Op == "create" &&
      !checkLayout(cms_->statusCopy(), *body.layoutID)) {
    item.LayoutID = *body.layoutID;
  }
  auto items = Store.ListItems(l.pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  // The caller sees the drafts rendered with what is hidden from him as the website shows it.
  for (store::PackageItem& it : *items) it.Draft = viewDraft(*c.rules, c.sub, it, it.Draft);
  content = viewDraft(*c.rules, c.sub, item, content);
  const std::vector<store::PackageItem>* pkgItems = &*items;
  if (body.compare == "live") {
    if (item.CMSID == 0 || item.Op == "create") return replyErr(w, errPreviewNoLive);
    auto tree = cms_->tree(r.Ctx);
    if (!tree.ok()) return replyErr(w, tree.error());
    auto client = cms_->client(cms_->config());
    if (!client.ok()) return replyErr(w, client.error());
    auto live = loadLive(cms::Ctx(r.Ctx), *client, c, tree->get(), Store, item.Kind, item.CollectionID, item.CMSID);
    if (!live.ok()) return replyErr(w, live.error());
    pkgItems = nullptr;
    content = std::move(live->Base);
  }
  std::vector<int64_t> mounted;
  for (const store::Mount& m : c.ws.Mounts) {
    if (m.Kind == "page") mounted.push_back(m.Ref);
  }
  auto res = renderPreview(*this, *cms_, r.Ctx, pkgItems, item, content, false, pageMountRule(std::move(mounted)),
                           body.target, body.rest);
  if (!res.ok()) return replyErr(w, res.error());
  itemPreviewReply out{docs_->publish(*res, now()), res->Status, res->Target, res->Candidates, res->Note};
  writeJSON(w, 200, out);
}

}  // namespace tp::server
