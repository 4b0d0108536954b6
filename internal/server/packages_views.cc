// The package views (the item view, the full package view), the package lists and the personal
// task list, the other packages holding an object, and the publish rights and live addresses that
// the views show.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/apierr/apierr.h"
#include "internal/json/json.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/preview.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Builds the JSON that the package pages read and decides what each caller sees in it. Lists and
// tasks run packages through `wsContext` and `canSee`, then `packageSummary`; the full view loads
// a package's records once, evaluates its chain, renders each item with `itemOut` and derives the
// caller's `can` flags. `publishAllowed` is the one test behind the publish flag, the named
// publishers and the publish tasks, so a change there moves all three. Drafts are filtered by the
// caller's field rights before they are compared or sent. Per-call maps keep workspaces and
// visibility so that a long list does not load the same workspace again.
boost::json::array userRefs(const directory& dir, const std::vector<int64_t>& ids) {
  boost::json::array out;
  for (int64_t id : ids) {
    // An id missing from the directory keeps its place with an empty name, so the output has the
    // same length and order as `ids`.
    auto it = dir.users.find(id);
    out.push_back(boost::json::object{{"id", id}, {"name", it == dir.users.end() ? "" : it->second}});
  }
  return out;
}

// The shown chain of a package: its copy, except in "editing" with nothing to resume (and
// without a copy), where the workspace's current chain is shown.
// The workspace from the call's map, read from the store on its first use.
using workspaceMap = std::map<int64_t, store::Workspace>;
Result<workspaceMap::iterator> workspaceOnce(store::Store& st, workspaceMap& spaces, int64_t id) {
  auto ws = spaces.find(id);
  if (ws != spaces.end()) return ws;
  TP_ASSIGN_OR_RETURN(store::Workspace loaded, st.GetWorkspace(id));
  // `std::map` iterators survive later insertions, so a caller may hold this one while further
  // workspaces are added. A failed load returns before this line and leaves nothing in the map.
  return spaces.emplace(id, std::move(loaded)).first;
}

// The result refers into `p` or `ws`, so both must outlive it. With a copy present, "editing" and
// `ResumeStage` 0 gives the workspace's chain, "editing" and `ResumeStage` 2 gives the copy, and
// any other state gives the copy whatever the stage.
const store::Chain& shownChain(const store::Package& p, const store::Workspace& ws) {
  if (!p.Chain) return ws.Chain;
  if (p.State == "editing" && p.ResumeStage <= 0) return ws.Chain;
  return *p.Chain;
}

}  // namespace

// ---- Publish rights ----

std::pair<bool, std::vector<std::string>> publishAllowed(const wsCtx& c, const std::vector<store::PackageItem>& items) {
  // Administrators and owners pass before any area is looked at, so `OwnersPublishOnly` and area
  // rights do not limit them.
  if (c.admin || c.role == "owner") return {true, {}};
  // Refusal by role returns an empty area list. A false result with areas in the list therefore
  // means that a member lacks "publish" in those areas.
  if (c.role != "member" || c.ws.OwnersPublishOnly) return {false, {}};
  std::set<std::string> seen;
  std::vector<std::string> denied;
  for (const auto& it : items) {
    // Each area is asked once, and `denied` keeps the order of first appearance: items in areas A,
    // B, A with no right in either give A, B. A member with no items passes, so callers that need
    // content must test for it themselves, as `packageOut` does with `hasItems`.
    if (!seen.insert(it.Area).second) continue;
    if (!c.rules->Can(c.sub, it.Area, "publish")) denied.push_back(it.Area);
  }
  return {denied.empty(), std::move(denied)};
}

// Runs the same context and rights check for every account as for a caller, which makes the cost
// grow with the number of users. A user whose context fails is left out instead of failing the
// list; only the failure to list users is returned.
Result<std::vector<store::User>> Server::publishersOf(const store::Workspace& ws, const store::Package& p,
                                                      const std::vector<store::PackageItem>& items) {
  std::vector<store::User> out;
  TP_ASSIGN_OR_RETURN(std::vector<store::User> users, Store.ListUsers());
  for (auto& u : users) {
    if (u.Disabled()) continue;
    auto c = wsContext(u, ws, &p);
    if (c.ok() && (*c)->canSee() && publishAllowed(**c, items).first) out.push_back(std::move(u));
  }
  return out;
}

std::map<int64_t, siteInfo> siteInfos(store::Store& st) {
  std::map<int64_t, siteInfo> out;
  auto areas = st.ListCMSAreas();
  // A store failure yields an empty map, which makes `liveURL` fall back to the CMS address for
  // every site.
  if (!areas.ok()) return out;
  std::vector<store::CMSArea> list = std::move(*areas);
  // Sorting by key settles which area wins when two of them lead to the same id: the later key
  // overwrites the earlier one below. Keys compare as text, so "site:10" comes before "site:9".
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  for (const auto& a : list) {
    if (a.Kind != "site") continue;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(a.Ref.data(), a.Ref.data() + a.Ref.size(), id);
    // The whole reference must be a number. "12" gives 12, while "12x" parses 12 but stops early
    // and is set back to 0, as is an empty reference.
    if (ec != std::errc() || end != a.Ref.data() + a.Ref.size()) id = 0;
    siteInfo s;
    if (const auto* d = a.Info.if_contains("default"); d != nullptr && d->is_bool()) s.Default = d->as_bool();
    if (const auto* ds = a.Info.if_contains("domains"); ds != nullptr && ds->is_array()) {
      for (const auto& d : ds->as_array()) {
        if (d.is_string() && !d.as_string().empty()) s.Domains.emplace_back(d.as_string());
      }
    }
    out[id] = std::move(s);
  }
  return out;
}

// Returns the public address of an item, or an empty string when it has none: no page tree, no CMS
// id, a deletion, a kind without a page, or a page missing from the tree. Callers treat the empty
// string as "show no link".
std::string liveURL(Server& s, std::string_view cmsURL, const Context& ctx, const pageTree* tree,
                    const std::map<int64_t, siteInfo>& sites, const store::PackageItem& it) {
  if (tree == nullptr || it.CMSID == 0 || it.Op == "delete") return "";
  int64_t pageID = 0;
  std::string suffix;
  if (it.Kind == "page") {
    pageID = it.CMSID;
  } else if (it.Kind == "item") {
    // An entry has no page of its own. Its address is the collection's detail page plus the text
    // of the detail field, so a collection lacking either one, or an entry with that field null or
    // empty, has no address.
    std::optional<cms::Collection> col = s.collectionInfo(ctx, it.CollectionID);
    if (!col || col->DetailPageID == 0 || col->DetailField.empty()) return "";
    // The field is read from the item's full stored draft, not from the filtered copy that
    // `itemOut` sends.
    const boost::json::value& data = member(it.Draft, "data");
    if (!data.is_object()) return "";
    const boost::json::value* v = data.as_object().if_contains(col->DetailField);
    if (v == nullptr || v->is_null()) return "";
    std::string text = detailText(*v);
    if (text.empty()) return "";
    pageID = col->DetailPageID;
    suffix = "/" + text;
  } else {
    return "";
  }
  auto node = tree->nodes.find(pageID);
  if (node == tree->nodes.end()) return "";
  std::string base(cmsURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Only a site that is not the default and has a domain leaves the CMS address; its first listed
  // domain is used, with HTTPS. A site missing from `sites` stays on the CMS address.
  if (auto s = sites.find(node->second.root_id); s != sites.end() && !s->second.Default && !s->second.Domains.empty()) {
    base = "https://" + s->second.Domains.front();
  }
  // Trailing slashes go before the suffix is added, so "/news/" with the detail text "spring"
  // gives "/news/spring". The home path "/" shrinks to nothing and is restored to "/" below.
  std::string path = node->second.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += suffix;
  if (path.empty()) path = "/";
  return base + path;
}

// ---- Other packages, lists and tasks ----

std::vector<store::OtherPackage> Server::otherPackagesFor(const store::User& u, std::string_view kind,
                                                          int64_t collectionID, int64_t cmsID, int64_t excludeID) {
  // An object without a CMS id cannot be matched with one in another package, so the store is not
  // asked. A failed lookup gives the same empty answer as finding nothing.
  if (cmsID == 0) return {};
  auto others = Store.OpenPackagesWith(kind, collectionID, cmsID, excludeID);
  if (!others.ok()) return {};
  std::map<int64_t, bool> visible;
  return seenPackages(u, std::move(*others), visible);
}

std::map<int64_t, std::vector<store::OtherPackage>> Server::otherPackagesOf(const store::User& u, int64_t packageID) {
  auto others = Store.OpenPackagesHolding(packageID);
  if (!others.ok()) return {};
  // Shared by all items of the package, so a workspace that appears under several items is checked
  // once.
  std::map<int64_t, bool> visible;
  std::map<int64_t, std::vector<store::OtherPackage>> out;
  for (auto& [itemID, list] : *others) {
    // Items whose other packages are all hidden from the user get no entry, so a missing key means
    // that there is nothing to show.
    if (auto seen = seenPackages(u, std::move(list), visible); !seen.empty()) out.emplace(itemID, std::move(seen));
  }
  return out;
}

// Keeps the packages whose workspace the user may see, in their given order. `visible` carries the
// answers between calls and is valid for one user only, because it is keyed by workspace alone.
std::vector<store::OtherPackage> Server::seenPackages(const store::User& u, std::vector<store::OtherPackage> others,
                                                      std::map<int64_t, bool>& visible) {
  std::vector<store::OtherPackage> out;
  for (auto& o : others) {
    auto seen = visible.find(o.WorkspaceID);
    if (seen == visible.end()) {
      // A workspace that cannot be loaded, or whose context fails, counts as not visible. That
      // answer is stored too, so the failing lookup is not repeated for the next package.
      bool ok = false;
      if (auto ws = Store.GetWorkspace(o.WorkspaceID); ws.ok()) {
        if (auto c = wsContext(u, *ws, nullptr); c.ok()) ok = (*c)->canSee();
      }
      seen = visible.emplace(o.WorkspaceID, ok).first;
    }
    if (seen->second) out.push_back(std::move(o));
  }
  return out;
}

// Summarises the packages the user may see, in input order; with `tasksOnly` it keeps those whose
// summary says they wait for him. In contrast to `seenPackages`, the first store or context error
// ends the whole call, so the caller answers with an error and not with a shortened list.
static Result<std::vector<boost::json::object>> visiblePackages(Server& s, directory& dir, const store::User& u,
                                                                const std::vector<store::Package>& pkgs,
                                                                bool tasksOnly) {
  workspaceMap spaces;
  std::vector<boost::json::object> out;
  // The time is taken once, so all summaries of one reply are judged at the same moment.
  int64_t at = Unix(s.now());
  for (const auto& p : pkgs) {
    TP_ASSIGN_OR_RETURN(auto ws, workspaceOnce(s.Store, spaces, p.WorkspaceID));
    // The package goes into the context along with the workspace, so the check is made per package
    // and cannot be reused for the next one in the same workspace.
    TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, s.wsContext(u, ws->second, &p));
    if (!c->canSee()) continue;
    TP_ASSIGN_OR_RETURN(boost::json::object sum, packageSummary(dir, ws->second, p, u.ID, at));
    if (tasksOnly && !sum.at("waiting_for_me").as_bool()) continue;
    out.push_back(std::move(sum));
  }
  return out;
}

// Finds the packages whose next step is a publish that this user may carry out. The tests run from
// cheap to costly: workspace flags, then the user's context, and the items are read only for
// packages he can see.
static Result<std::vector<boost::json::object>> publishTasks(Server& s, directory& dir, const store::User& u) {
  TP_ASSIGN_OR_RETURN(std::vector<store::Package> pkgs, s.Store.ListPackages(0, {"ready", "publish_failed"}));
  workspaceMap spaces;
  std::vector<boost::json::object> out;
  int64_t at = Unix(s.now());
  for (const auto& p : pkgs) {
    TP_ASSIGN_OR_RETURN(auto ws, workspaceOnce(s.Store, spaces, p.WorkspaceID));
    if (ws->second.Archived || ws->second.Frozen) continue;
    TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, s.wsContext(u, ws->second, &p));
    if (!c->canSee()) continue;
    TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, s.Store.ListItems(p.ID));
    if (!publishAllowed(*c, items).first) continue;
    TP_ASSIGN_OR_RETURN(boost::json::object sum, packageSummary(dir, ws->second, p, u.ID, at));
    sum["task"] = "publish";
    out.push_back(std::move(sum));
  }
  return out;
}

void Server::listPackages(ResponseWriter& w, Request& r) {
  int64_t workspace = 0;
  std::string wsText = r.Query("workspace");
  // The number must fill the whole text. For "12abc" the parser has already stored 12, so the
  // value is reset to 0 below; an empty query also ends as 0, the value the task lists pass when
  // they name no workspace.
  if (auto [end, ec] = std::from_chars(wsText.data(), wsText.data() + wsText.size(), workspace);
      ec != std::errc() || end != wsText.data() + wsText.size()) {
    workspace = 0;
  }
  std::string state = r.Query("state");
  std::vector<std::string> states;
  // No state and "open" both select `openStates`, "all" leaves the list of states empty, and any
  // other text is passed on unchecked as the one state wanted.
  if (state.empty() || state == "open") {
    states.assign(openStates.begin(), openStates.end());
  } else if (state != "all") {
    states.push_back(state);
  }
  auto pkgs = Store.ListPackages(workspace, states);
  if (!pkgs.ok()) return replyErr(w, pkgs.error());
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  auto out = visiblePackages(*this, *dir, *principalFrom(r)->User, *pkgs, false);
  if (!out.ok()) return replyErr(w, out.error());
  // Read once for the whole list and then matched to each summary by `addRejection`, which avoids
  // a store call per package.
  auto rejections = Store.OpenRejections(workspace);
  if (!rejections.ok()) return replyErr(w, rejections.error());
  boost::json::array list;
  for (auto& s : *out) {
    addRejection(s, *rejections);
    list.push_back(std::move(s));
  }
  writeJSON(w, 200, boost::json::value(std::move(list)));
}

// Joins two lists, reviews first and publish tasks after them. Each entry is a package summary
// with a "task" field that tells the page which kind it is.
void Server::getMyTasks(ResponseWriter& w, Request& r) {
  const store::User& u = *principalFrom(r)->User;
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  auto inReview = Store.ListPackages(0, {"in_review"});
  if (!inReview.ok()) return replyErr(w, inReview.error());
  auto review = visiblePackages(*this, *dir, u, *inReview, true);
  if (!review.ok()) return replyErr(w, review.error());
  auto publish = publishTasks(*this, *dir, u);
  if (!publish.ok()) return replyErr(w, publish.error());
  boost::json::array tasks;
  for (auto& s : *review) {
    s["task"] = "review";
    // Who sent it into this review: the person of the latest submission.
    auto events = Store.ListEvents(s.at("id").as_int64());
    if (!events.ok()) return replyErr(w, events.error());
    // Walks back from the end of the protocol and stops at the first "submitted", so a package
    // sent in twice names the second sender. Without such an entry the field is left out.
    for (auto e = events->rbegin(); e != events->rend(); ++e) {
      if (e->Type == "submitted") {
        s["submitted_by"] = e->Username;
        break;
      }
    }
    tasks.push_back(std::move(s));
  }
  for (auto& s : *publish) tasks.push_back(std::move(s));
  // Counted before `tasks` is moved into the reply; taken inside the initialiser, the size could
  // be read from an array already emptied.
  auto count = int64_t(tasks.size());
  writeJSON(w, 200, boost::json::value(boost::json::object{{"tasks", std::move(tasks)}, {"count", count}}));
}

// ---- Views ----

Result<boost::json::object> Server::itemOut(const wsCtx& c, directory& dir, const store::Package& p,
                                            const store::PackageItem& it, bool full) {
  const perm::Rules& rules = *c.rules;
  std::vector<store::CMSField> fields;
  // Only collection entries have fields of their own to load. For other kinds the list stays
  // empty, and the helpers below receive it that way.
  if (it.Kind == "item") fields = collectionFields(Store, it.CollectionID);
  // Base and draft are both filtered before anything is derived from them. `diffDraft` works on
  // these copies, so "changes" cannot carry a value from a field that the filter removed;
  // comparing `it.Base` with `it.Draft` directly would break that.
  boost::json::object base = filterDraft(rules, c.sub, it, it.Base);
  boost::json::object draft = filterDraft(rules, c.sub, it, it.Draft);
  boost::json::object o{{"id", it.ID},
                        {"kind", it.Kind},
                        {"collection_id", it.CollectionID},
                        {"cms_id", it.CMSID},
                        {"temp_key", it.TempKey},
                        {"op", it.Op},
                        {"parent_id", it.ParentID},
                        {"area", it.Area},
                        {"path", it.Path},
                        {"base_updated_at", it.BaseUpdatedAt},
                        {"updated_by", it.UpdatedBy},
                        {"created_at", it.CreatedAt},
                        {"updated_at", it.UpdatedAt}};
  std::string collection;
  if (it.Kind == "item") {
    if (auto a = rules.Areas.find(it.Area); a != rules.Areas.end()) collection = a->second.Label;
  }
  o["collection"] = collection;
  o["label"] = shownLabel(rules, c.sub, it, fields);
  o["authors"] = userRefs(dir, it.Authors);
  o["readable"] = rules.Can(c.sub, it.Area, "read");
  // All four conditions must hold: a team role, a package still open to edits, a writable
  // workspace, and the area right that belongs to the item's operation. The right asked for thus
  // depends on `Op` and need not be the same for two items in one area.
  o["can_edit"] = c.isTeam() && p.Editable() && !writableErr(c.ws) && rules.Can(c.sub, it.Area, opAction(it.Op));
  o["changes"] = json::ToValue(diffDraft(it, fields, base, draft));
  if (it.LiveNotice && p.Open()) o["live_notice"] = json::ToValue(*it.LiveNotice);
  if (p.State == "published") o["published_updated_at"] = it.PublishedUpdatedAt;
  // A layout is reported only for a page that the package creates. The id is sent even if the CMS
  // status lists no such layout; the "layout" object is then absent, so the page must cope with an
  // id alone.
  if (it.Kind == "page" && it.Op == "create") {
    o["layout_id"] = it.LayoutID;
    if (it.LayoutID != 0) {
      for (const auto& l : layoutsOut(cms_->statusCopy())) {
        if (l.id == it.LayoutID) o["layout"] = json::ToValue(l);
      }
    }
  }
  // The full form is for a single item. `packageOut` asks for the short one, which spares a search
  // for other packages per item. The drafts are moved out here, so whatever reads them must stay
  // above.
  if (full) {
    o["fields"] = json::ToValue(fieldsFor(rules, c.sub, it, fields));
    o["other_packages"] = json::ToValue(otherPackagesFor(c.user, it.Kind, it.CollectionID, it.CMSID, p.ID));
    o["base"] = std::move(base);
    o["draft"] = std::move(draft);
  }
  return o;
}

// Assembles the full view from one read of each record list. An error in any of these reads fails
// the view, whereas a page tree that cannot be fetched only costs the live addresses.
Result<boost::json::object> Server::packageOut(const wsCtx& c, const store::Package& p) {
  TP_ASSIGN_OR_RETURN(directory dir, directory::make(Store));
  TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, Store.ListItems(p.ID));
  TP_ASSIGN_OR_RETURN(std::vector<store::Approval> approvals, Store.ListApprovals(p.ID, -1));
  TP_ASSIGN_OR_RETURN(std::vector<store::PackageEvent> events, Store.ListEvents(p.ID));
  TP_ASSIGN_OR_RETURN(std::vector<store::Comment> comments, Store.ListComments(p.ID));
  TP_ASSIGN_OR_RETURN(std::vector<store::PackageAsset> assets, Store.ListAssets(p.ID));
  int64_t at = Unix(now());
  const int64_t uid = c.user.ID;
  const store::Workspace& ws = c.ws;

  // Everything about stages below rests on this one choice: the evaluation, the approval rights
  // and the check for stages that cannot be met. Mixing in `p.Chain` or `ws.Chain` directly could
  // describe different chains in one reply.
  const store::Chain& chain = shownChain(p, ws);
  std::vector<stageEval> evals = evalChain(dir, p, chain.Stages, approvals, at);
  boost::json::array stages;
  for (const auto& e : evals) stages.push_back(stageEvalJSON(e));

  std::shared_ptr<const pageTree> tree;
  std::map<int64_t, siteInfo> sites;
  // Live addresses exist for published packages only, so the page tree is fetched in that state
  // alone; otherwise `tree` stays null and the item loop skips its address part.
  if (p.State == "published") {
    // The tree serves every item of the view; its fetch does not end with the request.
    if (auto t = cms_->tree(Context::Background()); t.ok()) tree = *t;
    sites = siteInfos(Store);
  }
  boost::json::array itemViews;
  std::map<int64_t, std::string> relabelled;  // item id → the label shown, when not the stored one
  for (const auto& it : items) {
    TP_ASSIGN_OR_RETURN(boost::json::object v, itemOut(c, dir, p, it, false));
    // A differing label is remembered by item id, because the protocol entries further down must
    // show the same replacement.
    if (const boost::json::value& shown = v.at("label"); shown.as_string() != it.Label) {
      relabelled[it.ID] = std::string(shown.as_string());
    }
    if (tree) {
      std::string url = liveURL(*this, cms_->config().url, Context::Background(), tree.get(), sites, it);
      if (!url.empty()) v["live_url"] = url;
      if (it.Kind == "page" && it.Op != "delete") {
        // The tree's current path replaces the one stored with the item, which may be out of date
        // if the page has been moved. A page missing from the tree keeps the stored path.
        if (auto n = tree->nodes.find(it.CMSID); n != tree->nodes.end()) v["path"] = n->second.path;
      }
    }
    itemViews.push_back(std::move(v));
  }

  bool writable = !writableErr(ws);
  // An id of 0 stands for no known creator, so it is excluded before comparing. Authors of single
  // changes count as owners of the package too, which lets them withdraw or discard it.
  bool mine = (p.CreatedBy != 0 && p.CreatedBy == uid) || p.HasAuthor(uid);
  // These calls return an error when the step is refused, so an empty error means that it is
  // allowed. The last argument selects approving (true) or rejecting (false).
  Err approveErr = canApprove(p, evals, uid, approvals, true);
  Err rejectErr = canApprove(p, evals, uid, approvals, false);
  bool hasItems = !items.empty();
  bool team = c.isTeam();
  bool edit = team && p.Editable() && writable;
  auto [allowed, denied] = publishAllowed(c, items);
  // A package that is ready needs an unfrozen workspace. After a failure, a publish still pending
  // may go on even in a frozen workspace, while one with nothing pending needs it unfrozen again.
  // An archived workspace or an empty package rules out all three cases.
  bool publish = allowed && !ws.Archived && hasItems &&
                 ((p.State == "ready" && !ws.Frozen) || (p.State == "publish_failed" && p.Pending()) ||
                  (p.State == "publish_failed" && !p.Pending() && !ws.Frozen));
  // The flags build on the values above, so "resolve" follows "edit", and "schedule" holds only
  // where "publish" does, in "ready" with nothing pending. Unscheduling is wider than publishing:
  // owners and the person who set the date may do it without the publish right.
  boost::json::object can{
      {"edit", edit},
      {"submit", team && p.State == "editing" && writable && hasItems},
      {"approve", !ws.Archived && !approveErr},
      {"reject", !ws.Archived && !rejectErr},
      {"withdraw", p.State == "in_review" && writable && (mine || c.isOwner())},
      {"discard", p.Editable() && writable && (mine || c.isOwner())},
      {"comment", !ws.Archived},
      {"override", c.isOwner() && !ws.Archived && (p.State == "editing" || p.State == "in_review") && hasItems},
      {"publish", publish},
      {"resolve", edit},
      {"schedule", publish && p.State == "ready" && !p.Pending()},
      {"unschedule", p.State == "ready" && p.ScheduledAt.has_value() && !ws.Archived && !ws.Frozen &&
                         (allowed || c.isOwner() || (p.ScheduledByID != 0 && p.ScheduledByID == uid))},
  };
  // The reason is given only during a review, when the page would otherwise offer the button; in
  // other states the refusal needs no explanation.
  if (p.State == "in_review" && approveErr) {
    if (const apierr::Error* e = apierr::As(approveErr)) can["approve_reason"] = e->Code;
  }

  boost::json::object publishInfo{{"key", p.PublishKey},
                                  {"attempt", p.PublishAttempt},
                                  {"started_at", p.PublishStartedAt},
                                  {"by", p.PublishBy},
                                  {"error", p.PublishError ? json::ToValue(*p.PublishError) : boost::json::value()},
                                  {"pending", p.Pending()},
                                  {"published_at", p.PublishedAt},
                                  {"published_by", p.PublishedBy},
                                  {"published_hash", p.PublishedHash}};

  boost::json::value unsat;
  if (p.State == "editing" || p.State == "in_review") {
    // The search starts at the stage still ahead. In review at stage 2 it starts at 2; in editing
    // it starts at the resume stage of the copy, or at 0 without a copy. A negative stage is
    // raised to 0 because the cast to `size_t` would turn it into a huge index.
    int64_t from = p.State == "in_review" ? p.Stage : (p.Chain ? p.ResumeStage : 0);
    if (Err e = unsatisfiable(evals, size_t(std::max<int64_t>(from, 0)))) {
      // The code and parameters are read straight from the result, so `unsatisfiable` has to
      // return coded errors.
      const apierr::Error* coded = apierr::As(e);
      unsat = boost::json::object{{"code", coded->Code}, {"params", coded->Params}};
    }
  }

  // Who may publish, in the states in which a publish is the next step: named so that the page
  // can say whom an approved package waits for.
  boost::json::array publishers;
  if (p.State == "ready" || p.State == "publish_failed") {
    // This checks every user, so it is kept to the two states in which the names are shown.
    TP_ASSIGN_OR_RETURN(std::vector<store::User> pubs, publishersOf(ws, p, items));
    std::vector<int64_t> ids;
    for (const auto& u : pubs) ids.push_back(u.ID);
    publishers = userRefs(dir, ids);
  }

  TP_ASSIGN_OR_RETURN(boost::json::object summary, packageSummary(dir, ws, p, uid, at));
  boost::json::object out;
  out["package"] = std::move(summary);
  out["workspace"] = boost::json::object{
      {"id", ws.ID}, {"name", ws.Name}, {"frozen", ws.Frozen}, {"archived", ws.Archived}, {"my_role", c.role}};
  out["authors"] = userRefs(dir, p.Authors);
  out["chain"] = boost::json::object{{"after_reject", chain.AfterReject},
                                     {"stages", std::move(stages)},
                                     {"snapshot", p.Chain.has_value()}};
  out["items"] = std::move(itemViews);
  // The protocol names an item by its label when the entry was written; for an item whose stored
  // label the caller may not read, by the label shown to him instead; for an item no longer in
  // the package, by what the entry recorded of it, as he may see it.
  std::set<int64_t> present;
  for (const auto& it : items) present.insert(it.ID);
  // The entries are changed in place, so this loop must finish before `events` is turned into JSON
  // below. Entries lacking a label or an item id are left as they are.
  for (store::PackageEvent& e : events) {
    boost::json::value* label = e.Details.if_contains("label");
    const boost::json::value* id = e.Details.if_contains("item");
    if (!label || !id) continue;
    const int64_t item = toInt64(*id);
    if (!present.contains(item)) {
      *label = shownEntryLabel(*c.rules, c.sub, e.Details);
    } else if (auto r = relabelled.find(item); r != relabelled.end()) {
      *label = r->second;
    }
  }
  out["events"] = json::ToValue(events);
  out["comments"] = json::ToValue(comments);
  out["assets"] = json::ToValue(assets);
  out["can"] = std::move(can);
  out["unsatisfiable"] = std::move(unsat);
  out["publish"] = std::move(publishInfo);
  out["publishers"] = std::move(publishers);
  return out;
}

}  // namespace tp::server
