// The workspaces API: list, create, read, change, delete, team, freeze and the editor's options;
// the caller's access context and the workspace views.
#include <algorithm>
#include <charconv>

#include "internal/auth/text.h"
#include "internal/server/internal.h"
#include "internal/server/workspaces.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// The body of create and update; an absent or null member leaves the value as it is.
struct workspaceInput {
  // An empty list is a value of its own here: "owners": [] goes through checkPrincipals and
  // replaces the stored owners, while leaving "owners" out keeps them.
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<bool> OwnersPublishOnly;
  std::optional<bool> Archived;
  std::optional<std::vector<store::Mount>> Mounts;
  std::optional<std::vector<store::Principal>> Owners;
  std::optional<std::vector<store::Principal>> Members;
  std::optional<store::Chain> Chain;
  static auto JSONFields() {
    return json::List{json::F("name", &workspaceInput::Name),
                      json::F("description", &workspaceInput::Description),
                      json::F("owners_publish_only", &workspaceInput::OwnersPublishOnly),
                      json::F("archived", &workspaceInput::Archived),
                      json::F("mounts", &workspaceInput::Mounts),
                      json::F("owners", &workspaceInput::Owners),
                      json::F("members", &workspaceInput::Members),
                      json::F("chain", &workspaceInput::Chain)};
  }
};

// Plain vectors instead of the optionals of workspaceInput: the handler cannot tell an omitted
// list from an empty one and stores both lists together, so a client has to send the whole team.
struct teamBody {
  std::vector<store::Principal> Owners;
  std::vector<store::Principal> Members;
  static auto JSONFields() {
    return json::List{json::F("owners", &teamBody::Owners), json::F("members", &teamBody::Members)};
  }
};

// Frozen is the wanted state, not a toggle, so repeating a request does no harm; false asks for
// unfreezing.
struct freezeBody {
  bool Frozen = false;
  static auto JSONFields() { return json::List{json::F("frozen", &freezeBody::Frozen)}; }
};

// Counted in decoded code points, not bytes, so an umlaut takes one of the 120. The refusal text
// in applyWorkspaceInput repeats the number and has to change with it.
constexpr int64_t kMaxWorkspaceName = 120;  // characters

// The states that countPackages asks the store for. A package in a state outside this list appears
// in none of its numbers, not even in "open".
const std::vector<std::string> kOpenStates = {"editing", "in_review", "ready", "publishing", "publish_failed"};

// Labels for the audit entry of a mount change; a globals mount without a stored label appears as
// "globals" instead of as an empty string.
std::vector<std::string> mountLabels(const std::vector<store::Mount>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Kind == "globals" && m.Label.empty() ? "globals" : m.Label);
  return out;
}

// One line per stage for the audit log. A stage "Legal" with rule "n", N = 2 and three reviewer
// entries gives "Legal (2 of n, 3)". The last number counts entries, so a group counts once
// however many members it has.
std::vector<std::string> chainSummary(const std::vector<store::Stage>& stages) {
  std::vector<std::string> out;
  for (const auto& s : stages) {
    std::string rule = s.Rule == "n" ? std::to_string(s.N) + " of n" : s.Rule;
    out.push_back(s.Name + " (" + rule + ", " + std::to_string(s.Reviewers.size()) + ")");
  }
  return out;
}

// Text form used to compare old and new values in updateWorkspace. The order of a list matters:
// the same owners in another order count as a change. A value that cannot be marshalled becomes
// the empty text.
std::string jsonText(const auto& v) {
  auto t = json::Marshal(v);
  return t.ok() ? *t : "";
}

// The people and groups offered for selection. The users are read from the store again because the
// directory keeps only their labels; if that read fails, the user list stays empty and the groups
// are still returned.
boost::json::object directoryOut(store::Store& st, directory& dir, bool roles) {
  boost::json::array users;
  if (auto us = st.ListUsers(); us.ok()) {
    // Sorted on lower-cased names, since a plain comparison would put "Zoe" before "anna".
    std::sort(us->begin(), us->end(),
              [](const auto& a, const auto& b) { return auth::ToLower(a.Username) < auth::ToLower(b.Username); });
    for (const auto& u : *us) {
      boost::json::object o{{"id", u.ID}, {"username", u.Username}, {"display_name", u.DisplayName}};
      if (roles) o["role"] = u.Role;
      users.push_back(std::move(o));
    }
  }
  // The map is ordered by id, so its pairs are copied into a vector that can be sorted by name.
  std::vector<std::pair<int64_t, std::string>> gs(dir.groups.begin(), dir.groups.end());
  std::sort(gs.begin(), gs.end(),
            [](const auto& a, const auto& b) { return auth::ToLower(a.second) < auth::ToLower(b.second); });
  boost::json::array groups;
  for (const auto& [id, name] : gs) {
    boost::json::object o{{"id", id}, {"name", name}};
    // With the roles (administrators), the current members, so that the chain editor counts the
    // people a stage names.
    if (roles) o["members"] = boost::json::value_from(dir.groupMembers(id));
    groups.push_back(std::move(o));
  }
  return boost::json::object{{"users", std::move(users)}, {"groups", std::move(groups)}};
}

// Both sources may be null. Without them a mount is still listed with its stored label, and no
// state is claimed: "missing" appears only when the tree or the rules were at hand and do not
// contain the target.
boost::json::array mountsOut(const store::Workspace& ws, const pageTree* tree, const perm::Rules* rules) {
  boost::json::array out;
  for (const auto& m : ws.Mounts) {
    boost::json::object o{{"kind", m.Kind}, {"ref", m.Ref}, {"root", m.Root}, {"label", m.Label}};
    // The stored label is the fallback title; a current title from the page tree or the rules
    // replaces it below.
    std::string title = m.Label, path, site, state;
    if (m.Kind == "page" && tree) {
      if (auto it = tree->nodes.find(m.Ref); it != tree->nodes.end()) {
        title = it->second.title;
        path = it->second.path;
        // When the tree yields no site for the page, "site" stays empty while title and path are
        // still filled.
        if (const pageNode* root = tree->site(m.Ref)) site = root->title;
      } else {
        state = "missing";
      }
    } else if (m.Kind == "collection" && rules != nullptr) {
      // Areas are keyed by kind and id, so a collection mount with Ref 12 is looked up as
      // "collection:12". getWorkspaceOptions takes the same form apart again.
      auto it = rules->Areas.find("collection:" + std::to_string(m.Ref));
      if (it != rules->Areas.end()) {
        title = it->second.Label;
        state = it->second.State;
      } else {
        state = "missing";
      }
    }
    // These three members are present even when empty, whereas "state" is left out when there is
    // nothing to report.
    o["title"] = title;
    o["path"] = path;
    o["site"] = site;
    if (!state.empty()) o["state"] = state;
    out.push_back(std::move(o));
  }
  return out;
}

// The workspace view shared by the list, the single read and the replies to changes. The caller's
// role and rights come from c, so the same workspace gives different "my_role" and "can" values
// per user. Without counts the "counts" member is absent, not zero.
boost::json::object workspaceOut(const wsCtx& c, directory& dir, const pageTree* tree,
                                 const std::optional<boost::json::object>& counts) {
  const store::Workspace& ws = c.ws;
  boost::json::object o{{"id", ws.ID},
                        {"name", ws.Name},
                        {"description", ws.Description},
                        {"owners_publish_only", ws.OwnersPublishOnly},
                        {"frozen", ws.Frozen},
                        {"frozen_at", ws.FrozenAt},
                        {"frozen_by", ws.FrozenBy},
                        {"archived", ws.Archived}};
  o["mounts"] = mountsOut(ws, tree, c.rules.get());
  o["owners"] = principalsJSON(dir.principals(ws.Owners));
  o["members"] = principalsJSON(dir.principals(ws.Members));
  boost::json::array stages;
  for (const auto& s : ws.Chain.Stages) {
    // Reviewers go out in three forms: labelled for display, as the number of distinct users they
    // resolve to, and as the stored principals under "raw_reviewers". Because resolve returns a
    // set, a user reached by two entries is counted once.
    stages.push_back(boost::json::object{{"id", s.ID},
                                         {"name", s.Name},
                                         {"rule", s.Rule},
                                         {"n", s.N},
                                         {"deadline_days", s.DeadlineDays},
                                         {"reviewers", principalsJSON(dir.principals(s.Reviewers))},
                                         {"escalate_to", principalsJSON(dir.principals(s.EscalateTo))},
                                         {"reviewer_count", int64_t(dir.resolve(s.Reviewers).size())},
                                         {"raw_reviewers", json::ToValue(s.Reviewers)},
                                         {"raw_escalate_to", json::ToValue(s.EscalateTo)}});
  }
  o["chain"] = boost::json::object{{"after_reject", ws.Chain.AfterReject}, {"stages", std::move(stages)}};
  o["my_role"] = c.role;
  o["created_at"] = ws.CreatedAt;
  o["updated_at"] = ws.UpdatedAt;
  // Hints for the client; the handlers check the rights themselves. "create_package" also depends
  // on the workspace: once it is archived or frozen, writableErr returns an error and even an
  // administrator gets false.
  o["can"] = boost::json::object{{"manage", c.admin},
                                 {"team", c.isOwner()},
                                 {"freeze", c.isOwner()},
                                 {"create_package", c.isTeam() && !writableErr(ws)}};
  if (counts) o["counts"] = *counts;
  return o;
}

// Counts the open packages by state. Only packages in review have their chain evaluated for the
// user, so "waiting" is a part of "in_review", not an addition to it. One failed evaluation fails
// the whole count.
Result<boost::json::object> countPackages(directory& dir, int64_t wsID, int64_t userID, int64_t now) {
  TP_ASSIGN_OR_RETURN(std::vector<store::Package> ps, dir.st->ListPackages(wsID, kOpenStates));
  int64_t editing = 0, inReview = 0, ready = 0, waiting = 0;
  for (const auto& p : ps) {
    if (p.State == "editing") editing++;
    // Publishing and failed packages are folded into "ready". One package each in editing,
    // in_review and publish_failed gives open 3, editing 1, in_review 1, ready 1.
    if (p.State == "ready" || p.State == "publishing" || p.State == "publish_failed") ready++;
    if (p.State == "in_review") {
      inReview++;
      TP_ASSIGN_OR_RETURN(auto wf, waitingFor(dir, p, userID, now));
      if (wf.first) waiting++;
    }
  }
  return boost::json::object{{"open", int64_t(ps.size())},
                             {"editing", editing},
                             {"in_review", inReview},
                             {"ready", ready},
                             {"waiting", waiting}};
}

// The page tree, or nullptr with the failure in *failed (when given).
std::shared_ptr<const pageTree> treeOf(const wsState& cms, const Context& ctx, Err* failed = nullptr) {
  // Calling an empty std::function would throw, so a reader that was not set is reported as a CMS
  // that is not connected.
  if (!cms.pages) {
    if (failed) *failed = cmsNotConnected();
    return nullptr;
  }
  auto t = cms.pages(ctx);
  if (!t.ok()) {
    if (failed) *failed = t.error();
    return nullptr;
  }
  return std::move(*t);
}

}  // namespace

// ---- Access context ----

Result<std::unique_ptr<wsCtx>> Server::wsContext(const store::User& u, const store::Workspace& ws,
                                                 const store::Package* pkg) {
  // Everything that can fail is loaded before the context is built, so callers get either a
  // complete context or an error. The rules snapshot is shared and stays the same for as long as
  // the context lives.
  TP_ASSIGN_OR_RETURN(std::shared_ptr<const perm::Rules> snap, rules());
  TP_ASSIGN_OR_RETURN(perm::Subject sub, subjectFor(&u));
  TP_ASSIGN_OR_RETURN(std::vector<int64_t> ids, Store.UserGroupIDs(u.ID));
  auto c = std::make_unique<wsCtx>();
  c->ws = ws;
  c->user = u;
  c->admin = u.Role == "admin";
  c->groups = std::set<int64_t>(ids.begin(), ids.end());
  // Needs c->groups from the line above, because a role may come through a group. With a package
  // given, its own chain copy is considered too.
  c->role = roleIn(ws, pkg, u.ID, c->groups);
  c->sub = std::move(sub);
  c->rules = std::move(snap);
  // Has to follow the assignment of c->sub: the limit is written into that subject, and a later
  // assignment would overwrite it.
  installLimit(*c);
  return c;
}

// Loads a workspace for the signed-in caller. A caller without any role gets errNotFound instead
// of a permission error, so the reply does not reveal that the workspace exists.
Result<std::unique_ptr<wsCtx>> Server::loadWorkspace(Request& r, int64_t id) {
  TP_ASSIGN_OR_RETURN(store::Workspace ws, Store.GetWorkspace(id));
  principal* p = principalFrom(r);
  if (p == nullptr || !p->User) return errAuthRequired;
  TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, wsContext(*p->User, ws, nullptr));
  if (!c->canSee()) return errNotFound;
  return c;
}

// ---- Handlers ----

namespace {

// Applies the input onto ws in the fixed order; the first refusal ends it.
Err applyWorkspaceInput(store::Store& st, const Context& ctx, const wsState& cms, const perm::Rules& rules,
                        store::Workspace& ws, workspaceInput& in) {
  // Fields are written to ws as they pass, so a refusal further down leaves ws half changed.
  // Callers therefore pass a local object and store it only after success.
  if (in.Name) ws.Name = auth::CleanName(*in.Name);
  // Checked even when the input has no name: on creation ws.Name starts out empty, so an omitted
  // name is refused here, while an update without a name passes with the stored one. A name that
  // CleanName reduces to nothing is refused as well.
  if (ws.Name.empty()) return apierr::New("workspace.nameRequired", "the workspace needs a name");
  if (int64_t(auth::DecodeUTF8(ws.Name).size()) > kMaxWorkspaceName) {
    return apierr::New("workspace.nameTooLong", "the name is too long (max. 120 characters)", "max", kMaxWorkspaceName);
  }
  if (in.Description) ws.Description = std::string(auth::TrimSpace(*in.Description));
  if (in.OwnersPublishOnly) ws.OwnersPublishOnly = *in.OwnersPublishOnly;
  if (in.Archived) ws.Archived = *in.Archived;
  // Mounts are checked only when they are sent. A plain rename thus neither depends on the CMS nor
  // trips over a stored mount whose target has since disappeared.
  if (in.Mounts) {
    TP_ASSIGN_OR_RETURN(ws.Mounts, checkMounts(ctx, cms, rules, *in.Mounts));
  }
  if (in.Owners) {
    TP_ASSIGN_OR_RETURN(ws.Owners, checkPrincipals(st, *in.Owners));
  }
  if (in.Members) {
    TP_ASSIGN_OR_RETURN(ws.Members, checkPrincipals(st, *in.Members));
  }
  // The checked chain replaces the old one as a whole, including AfterReject; stages are not
  // merged with the stored ones.
  if (in.Chain) {
    TP_ASSIGN_OR_RETURN(ws.Chain, checkChain(st, *in.Chain));
  }
  return {};
}

}  // namespace

// The directory and the page tree are read once and shared by all workspaces of the list; context
// and counts are worked out per workspace. An unavailable page tree does not fail the list, it
// only leaves page mounts with their stored labels.
void Server::listWorkspaces(ResponseWriter& w, Request& r) {
  principal* p = principalFrom(r);
  auto all = Store.ListWorkspaces();
  if (!all.ok()) return replyErr(w, all.error());
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  auto tree = treeOf(*ws_, r.Ctx);
  // Only "archived=1" has an effect, and it adds the archived workspaces to the active ones rather
  // than listing them alone.
  bool archived = r.QueryValues("archived").size() > 0 && r.QueryValues("archived")[0] == "1";
  boost::json::array out;
  for (const auto& ws : *all) {
    if (ws.Archived && !archived) continue;
    auto c = wsContext(*p->User, ws, nullptr);
    if (!c.ok()) return replyErr(w, c.error());
    // Skipped before counting, so workspaces hidden from the caller cost no package reads or chain
    // evaluations.
    if (!(*c)->canSee()) continue;
    auto counts = countPackages(*dir, ws.ID, p->User->ID, Unix(now()));
    if (!counts.ok()) return replyErr(w, counts.error());
    out.push_back(workspaceOut(**c, *dir, tree.get(), *counts));
  }
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

// The reply after a change. The workspace is read again so that the client sees what was stored,
// and the role is worked out anew from it. It uses wsContext rather than loadWorkspace, so owners
// who have just removed themselves from the team still get their reply.
static void respondWorkspaceView(Server& s, wsState& wss, ResponseWriter& w, Request& r, int64_t id, int status) {
  auto ws = s.Store.GetWorkspace(id);
  if (!ws.ok()) return replyErr(w, ws.error());
  auto c = s.wsContext(*principalFrom(r)->User, *ws, nullptr);
  if (!c.ok()) return replyErr(w, c.error());
  auto dir = directory::make(s.Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  // The temporary shared_ptr from treeOf lives until the end of this full expression, which keeps
  // the raw pointer valid while workspaceOut runs. Storing the result of get() in a variable first
  // would leave it without that hold.
  writeJSON(w, status, boost::json::value(workspaceOut(**c, *dir, treeOf(wss, r.Ctx).get(), std::nullopt)));
}

void Server::createWorkspace(ResponseWriter& w, Request& r) {
  workspaceInput in;
  if (!decode(w, r, in)) return;
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  store::Workspace ws;
  // The default for a workspace created without a chain; a chain in the input replaces it.
  ws.Chain.AfterReject = "restart";
  if (Err e = applyWorkspaceInput(Store, r.Ctx, *ws_, **snap, ws, in)) return replyErr(w, e);
  // The id is read from ws after this call, both for the audit entry and for the reply, so both
  // must stay behind it.
  if (Err e = Store.CreateWorkspace(ws)) return replyErr(w, e);
  audit(r, "workspace.created", "workspace", std::to_string(ws.ID), ws.Name,
        boost::json::object{{"mounts", int64_t(ws.Mounts.size())},
                            {"stages", int64_t(ws.Chain.Stages.size())},
                            {"owners", int64_t(ws.Owners.size())},
                            {"members", int64_t(ws.Members.size())}});
  respondWorkspaceView(*this, *ws_, w, r, ws.ID, 201);
}

void Server::getWorkspaceOptions(ResponseWriter& w, Request& r) {
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  // Pointers into the areas of the snapshot; they stay valid because snap is held until the
  // handler returns.
  std::vector<const perm::Area*> cols;
  for (const auto& [key, a] : (*snap)->Areas) {
    if (a.Kind == "collection") cols.push_back(&a);
  }
  std::sort(cols.begin(), cols.end(),
            [](const auto* a, const auto* b) { return auth::ToLower(a->Label) < auth::ToLower(b->Label); });
  boost::json::array collections;
  for (const auto* a : cols) {
    // The numeric part of the key becomes the mount's ref: "collection:12" leaves "12" and gives
    // 12. If no number can be read, ref stays 0.
    int64_t ref = 0;
    std::string_view rest = std::string_view(a->Key).substr(std::string_view("collection:").size());
    std::from_chars(rest.data(), rest.data() + rest.size(), ref);
    collections.push_back(boost::json::object{{"ref", ref}, {"key", a->Key}, {"label", a->Label}, {"state", a->State}});
  }
  boost::json::object o{{"directory", directoryOut(Store, *dir, true)}, {"collections", std::move(collections)}};
  // A failing CMS does not fail the request: the editor still gets the directory and the
  // collections, with an empty "sites" and the reason in "tree_error".
  Err treeErr;
  auto tree = treeOf(*ws_, r.Ctx, &treeErr);
  boost::json::array sites;
  if (tree) {
    // Groups the flat page order by site. This relies on each root coming before its descendants:
    // with the order 1 (root), 4, 2 (root), 7, site 1 gets the pages 1 and 4 and site 2 gets 2 and
    // 7. A root is thus also the first page of its own site.
    boost::json::object* site = nullptr;
    for (int64_t id : tree->order) {
      const pageNode& n = tree->nodes.at(id);
      if (n.parent_id == 0) {
        auto it = (*snap)->Areas.find("site:" + std::to_string(n.id));
        sites.push_back(boost::json::object{{"id", n.id},
                                            {"title", n.title},
                                            {"state", it == (*snap)->Areas.end() ? "" : it->second.State},
                                            {"pages", boost::json::array()}});
        // push_back may move the array's elements, so the pointer is taken anew after each added
        // site and the old one is not used again.
        site = &sites.back().as_object();
      }
      if (site != nullptr) (*site)["pages"].as_array().push_back(json::ToValue(n));
    }
  } else {
    o["tree_error"] = json::ToValue(toErrInfo(treeErr).value_or(errInfo{}));
  }
  o["sites"] = std::move(sites);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void Server::getWorkspace(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto loaded = loadWorkspace(r, *id);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  std::unique_ptr<wsCtx> c = std::move(loaded).value();
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  Err treeErr;
  auto tree = treeOf(*ws_, r.Ctx, &treeErr);
  // One point in time for the counts and all package summaries, so that a deadline cannot pass
  // between the two within one reply.
  int64_t nowUnix = Unix(now());
  auto counts = countPackages(*dir, *id, c->user.ID, nowUnix);
  if (!counts.ok()) return replyErr(w, counts.error());
  boost::json::object o = workspaceOut(*c, *dir, tree.get(), *counts);
  if (!tree) o["tree_error"] = json::ToValue(toErrInfo(treeErr).value_or(errInfo{}));
  // No state filter here, unlike in countPackages, so the package list can be longer than the
  // "open" count.
  auto ps = Store.ListPackages(*id, {});
  if (!ps.ok()) return replyErr(w, ps.error());
  // Read once for the whole workspace; addRejection then picks the entry for each package from the
  // map.
  auto rejections = Store.OpenRejections(*id);
  if (!rejections.ok()) return replyErr(w, rejections.error());
  boost::json::array packages;
  for (const auto& p : *ps) {
    auto s = packageSummary(*dir, c->ws, p, c->user.ID, nowUnix);
    if (!s.ok()) return replyErr(w, s.error());
    addRejection(*s, *rejections);
    packages.push_back(std::move(*s));
  }
  o["packages"] = std::move(packages);
  // Owners need the names to edit the team. User roles and group members are added only for
  // administrators.
  if (c->isOwner()) o["directory"] = directoryOut(Store, *dir, c->admin);
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void Server::updateWorkspace(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  workspaceInput in;
  if (!decode(w, r, in)) return;
  auto old = Store.GetWorkspace(*id);
  if (!old.ok()) return replyErr(w, old.error());
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  // The input is applied to a copy; old stays untouched as the base for the audit comparison
  // below.
  store::Workspace ws = *old;
  if (Err e = applyWorkspaceInput(Store, r.Ctx, *ws_, **snap, ws, in)) return replyErr(w, e);
  if (Err e = Store.UpdateWorkspace(ws)) return replyErr(w, e);

  // Collects only what really changed, as old and new value. A request that repeats the stored
  // values leaves this empty and writes no "workspace.updated" entry.
  boost::json::object details;
  if (ws.Name != old->Name) details["name"] = fromTo(old->Name, ws.Name);
  if (ws.Description != old->Description) details["description"] = fromTo(old->Description, ws.Description);
  if (ws.OwnersPublishOnly != old->OwnersPublishOnly) {
    details["owners_publish_only"] = fromTo(old->OwnersPublishOnly, ws.OwnersPublishOnly);
  }
  if (ws.Archived != old->Archived) details["archived"] = fromTo(old->Archived, ws.Archived);
  // Compared as a whole but logged by label, so a change in another mount field can show the same
  // labels on both sides.
  if (in.Mounts && jsonText(old->Mounts) != jsonText(ws.Mounts)) {
    details["mounts"] = fromTo(mountLabels(old->Mounts), mountLabels(ws.Mounts));
  }
  bool ownersChanged = in.Owners && jsonText(old->Owners) != jsonText(ws.Owners);
  bool membersChanged = in.Members && jsonText(old->Members) != jsonText(ws.Members);
  if (ownersChanged || membersChanged) {
    details["team"] =
        boost::json::object{{"owners", int64_t(ws.Owners.size())}, {"members", int64_t(ws.Members.size())}};
  }
  if (!details.empty()) audit(r, "workspace.updated", "workspace", std::to_string(ws.ID), ws.Name, details);
  // A chain change gets its own audit entry, so one request can write two.
  if (in.Chain && jsonText(old->Chain) != jsonText(ws.Chain)) {
    audit(r, "workspace.chainChanged", "workspace", std::to_string(ws.ID), ws.Name,
          boost::json::object{{"stages", fromTo(chainSummary(old->Chain.Stages), chainSummary(ws.Chain.Stages))},
                              {"after_reject", ws.Chain.AfterReject}});
  }
  respondWorkspaceView(*this, *ws_, w, r, ws.ID, 200);
}

void Server::deleteWorkspace(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto ws = Store.GetWorkspace(*id);
  if (!ws.ok()) return replyErr(w, ws.error());
  // Counting and deleting in one transaction: a package created in between is never deleted
  // silently with the workspace.
  int64_t count = 0;
  // The refusal is not raised inside the transaction: with packages present the function returns
  // no error, nothing is deleted, and count carries the reason out to the check below.
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(count, tx.CountPackages(*id));
    if (count > 0) return {};
    return tx.DeleteWorkspace(*id);
  });
  if (e) return replyErr(w, e);
  if (count > 0) {
    return replyErr(w, apierr::New("workspace.hasPackages", "the workspace has packages – archive it instead", "count",
                                   count));
  }
  // The name comes from the copy read before the deletion, since the row no longer exists at this
  // point.
  audit(r, "workspace.deleted", "workspace", std::to_string(*id), ws->Name);
  w.WriteHeader(204);
}

void Server::putWorkspaceTeam(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  teamBody body;
  if (!decode(w, r, body)) return;
  auto loaded = loadWorkspace(r, *id);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  std::unique_ptr<wsCtx> c = std::move(loaded).value();
  // Comes after loadWorkspace, so outsiders get "not found" and only those who can see the
  // workspace learn that an owner is required.
  if (!c->isOwner()) return replyErr(w, errOwnerRequired);
  // Both lists are checked before either is stored, so an invalid member leaves the owners
  // unchanged too.
  auto owners = checkPrincipals(Store, body.Owners);
  if (!owners.ok()) return replyErr(w, owners.error());
  auto members = checkPrincipals(Store, body.Members);
  if (!members.ok()) return replyErr(w, members.error());
  if (Err e = Store.SetWorkspaceTeam(*id, *owners, *members)) return replyErr(w, e);
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  // Turns principals into display names for the audit entry. c->ws was loaded before the write and
  // still holds the previous team, which supplies the "from" side.
  auto labels = [&](const std::vector<store::Principal>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(dir->label(p));
    return out;
  };
  audit(r, "workspace.teamChanged", "workspace", std::to_string(*id), c->ws.Name,
        boost::json::object{{"owners", fromTo(labels(c->ws.Owners), labels(*owners))},
                            {"members", fromTo(labels(c->ws.Members), labels(*members))}});
  respondWorkspaceView(*this, *ws_, w, r, *id, 200);
}

void Server::postWorkspaceFreeze(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  freezeBody body;
  if (!decode(w, r, body)) return;
  auto loaded = loadWorkspace(r, *id);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  std::unique_ptr<wsCtx> c = std::move(loaded).value();
  if (!c->isOwner()) return replyErr(w, errOwnerRequired);
  // Acts only on a real change: freezing a frozen workspace again keeps the name of whoever froze
  // it first and adds no audit entry, but is still answered with the view and 200.
  if (body.Frozen != c->ws.Frozen) {
    // Unfreezing passes an empty name, because nobody holds the freeze any more.
    std::string by = body.Frozen ? actingUser(r).Label() : "";
    if (Err e = Store.SetWorkspaceFrozen(*id, body.Frozen, by)) return replyErr(w, e);
    audit(r, body.Frozen ? "workspace.frozen" : "workspace.unfrozen", "workspace", std::to_string(*id), c->ws.Name);
  }
  respondWorkspaceView(*this, *ws_, w, r, *id, 200);
}

}  // namespace tp::server
