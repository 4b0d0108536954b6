// The workspace access context, the directory, the package summary, the validation of workspace
// input and the media-folder helpers. The chain evaluation is in chain.cc.
#include "internal/server/workspaces.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/json/json.h"
#include "internal/store/store.h"

namespace tp::server {

Err cmsNotConnected() { return apierr::New("cms.notConnected", "no CMS is connected"); }

// ---- Access context ----

bool principalMatches(const store::Principal& p, int64_t userID, const std::set<int64_t>& groups) {
  // An id of 0 means the field is unset. Without the test a group principal, whose UserID is 0,
  // would match a caller with user id 0.
  if (p.UserID != 0 && p.UserID == userID) return true;
  return p.GroupID != 0 && groups.contains(p.GroupID);
}

namespace {
bool anyMatches(const std::vector<store::Principal>& ps, int64_t userID, const std::set<int64_t>& groups) {
  return std::any_of(ps.begin(), ps.end(), [&](const auto& p) { return principalMatches(p, userID, groups); });
}
}  // namespace

// Looks at every stage, not just the current one, and counts escalation targets like reviewers.
bool chainHas(const store::Chain* chain, int64_t userID, const std::set<int64_t>& groups) {
  if (chain == nullptr) return false;
  for (const auto& s : chain->Stages) {
    if (anyMatches(s.Reviewers, userID, groups) || anyMatches(s.EscalateTo, userID, groups)) return true;
  }
  return false;
}

// A page mount yields the area of its whole site: page 42 under root 7 gives "site:7". The
// narrower question whether a page lies below the mounted one is left to containsPage. Folder
// mounts add no area.
std::set<std::string> mountAreas(const store::Workspace& ws) {
  std::set<std::string> out;
  for (const auto& m : ws.Mounts) {
    if (m.Kind == "page") out.insert("site:" + std::to_string(m.Root));
    if (m.Kind == "collection") out.insert("collection:" + std::to_string(m.Ref));
    if (m.Kind == "globals") out.insert("globals");
  }
  return out;
}

// The first match wins, so an owner who is also listed as member or reviewer is "owner". An empty
// string means no role.
std::string roleIn(const store::Workspace& ws, const store::Package* pkg, int64_t userID,
                   const std::set<int64_t>& groups) {
  if (anyMatches(ws.Owners, userID, groups)) return "owner";
  if (anyMatches(ws.Members, userID, groups)) return "member";
  if (chainHas(&ws.Chain, userID, groups)) return "reviewer";
  // A package may hold a chain of its own, so its reviewers keep their access even when the
  // workspace's chain does not name them.
  if (pkg != nullptr && pkg->Chain && chainHas(&*pkg->Chain, userID, groups)) return "reviewer";
  return "";
}

// The limit captures copies of the role flags and mounts, not the context itself. Call it once the
// workspace, role and admin flag are set; later changes to them do not reach the installed
// function.
void installLimit(wsCtx& c) {
  auto areas = std::make_shared<const std::set<std::string>>(mountAreas(c.ws));
  bool admin = c.admin, team = c.isTeam(), owner = c.isOwner(), ownersOnly = c.ws.OwnersPublishOnly;
  bool anyRole = !c.role.empty();
  c.sub.Limit = [=](std::string_view area, perm::Action action) {
    // Areas outside the mounts are refused for everyone, admins included.
    if (!areas->contains(std::string(area))) return false;
    if (action == "read") return admin || anyRole;
    // With OwnersPublishOnly set, being on the team is not enough to publish. Actions other than
    // read and publish need only the team, and read needs just some role.
    if (action == "publish") return team && (!ownersOnly || owner);
    return team;
  };
}

bool wsCtx::containsCollection(int64_t id) const {
  return std::any_of(ws.Mounts.begin(), ws.Mounts.end(),
                     [&](const auto& m) { return m.Kind == "collection" && m.Ref == id; });
}

bool wsCtx::containsGlobals() const {
  return std::any_of(ws.Mounts.begin(), ws.Mounts.end(), [](const auto& m) { return m.Kind == "globals"; });
}

// Walks from the page up through its parents and succeeds at the first mounted one, so a mount
// covers its whole subtree. With page 3 mounted and the path 9 → 5 → 3, page 9 is contained.
bool wsCtx::containsPage(const pageTree& tree, int64_t pageID) const {
  std::set<int64_t> refs;
  for (const auto& m : ws.Mounts) {
    if (m.Kind == "page") refs.insert(m.Ref);
  }
  int64_t id = pageID;
  // The bound ends the walk even if the parent links form a loop; it checks the page and up to 63
  // ancestors. A parent id of 0 marks the top.
  for (int i = 0; i < 64 && id != 0; i++) {
    if (refs.contains(id)) return true;
    auto it = tree.nodes.find(id);
    if (it == tree.nodes.end()) return false;
    id = it->second.parent_id;
  }
  return false;
}

// Archived is tested before frozen, so a workspace that is both reports archived. An empty error
// means that packages may be changed.
Err writableErr(const store::Workspace& ws) {
  if (ws.Archived) return apierr::New("workspace.archived", "the workspace is archived – packages can only be read");
  if (ws.Frozen) {
    return apierr::New("workspace.frozen", "the workspace is frozen – packages cannot be changed until it is unfrozen");
  }
  return {};
}

// ---- Directory ----

Result<directory> directory::make(store::Store& st) {
  directory d;
  // Only a pointer is kept, because group members are loaded later on demand; the store must
  // outlive the directory.
  d.st = &st;
  TP_ASSIGN_OR_RETURN(d.users, st.UserNames());
  TP_ASSIGN_OR_RETURN(std::vector<store::Group> gs, st.ListGroups());
  for (const auto& g : gs) d.groups[g.ID] = g.Name;
  return d;
}

// Loads a group's members on first use and keeps them for the life of the directory. A failed
// lookup counts as a group without members, and that result is kept too.
const std::vector<int64_t>& directory::groupMembers(int64_t groupID) {
  auto it = members_.find(groupID);
  if (it != members_.end()) return it->second;
  std::vector<int64_t> ids;
  if (st != nullptr) {
    if (auto r = st->GroupMemberIDs(groupID); r.ok()) ids = std::move(*r);
  }
  return members_[groupID] = std::move(ids);
}

// Flattens users and groups into one set, so somebody named directly and through a group counts
// once. Directly named users missing from the directory are dropped.
std::set<int64_t> directory::resolve(const std::vector<store::Principal>& ps) {
  std::set<int64_t> out;
  for (const auto& p : ps) {
    if (p.UserID != 0) {
      if (users.contains(p.UserID)) out.insert(p.UserID);
    } else if (p.GroupID != 0) {
      for (int64_t id : groupMembers(p.GroupID)) out.insert(id);
    }
  }
  return out;
}

principalView directory::principalOut(const store::Principal& p) const {
  principalView v{.UserID = p.UserID, .GroupID = p.GroupID};
  int64_t id = p.UserID != 0 ? p.UserID : p.GroupID;
  const auto& names = p.UserID != 0 ? users : groups;
  if (auto it = names.find(id); it != names.end()) {
    v.Label = it->second;
  } else {
    // A principal whose user or group no longer has a name stays visible, for example as "#17",
    // and is flagged as missing.
    v.Label = "#" + std::to_string(id);
    v.Missing = true;
  }
  return v;
}

std::vector<principalView> directory::principals(const std::vector<store::Principal>& ps) const {
  std::vector<principalView> out;
  for (const auto& p : ps) out.push_back(principalOut(p));
  return out;
}

std::vector<userRef> directory::refs(const std::set<int64_t>& ids) const {
  std::vector<userRef> out;
  for (int64_t id : ids) {
    auto it = users.find(id);
    out.push_back({id, it == users.end() ? "" : it->second});
  }
  // The set delivers ids in ascending order and the sort is stable, so users with equal names stay
  // ordered by id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

// ---- Package summary ----

Result<boost::json::object> packageSummary(directory& dir, const store::Workspace& ws, const store::Package& p,
                                           int64_t userID, int64_t now) {
  boost::json::object o{{"id", p.ID},
                        {"workspace_id", p.WorkspaceID},
                        {"workspace_name", ws.Name},
                        {"title", p.Title},
                        {"description", p.Description},
                        {"state", p.State},
                        {"stage", p.Stage},
                        {"round", p.Round},
                        {"item_count", p.ItemCount},
                        {"created_by", p.CreatedBy},
                        {"created_by_name", p.CreatedByName},
                        {"created_at", p.CreatedAt},
                        {"updated_at", p.UpdatedAt},
                        {"content_hash", p.ContentHash}};
  // The package's own chain takes precedence over the workspace's; without one, the count shows
  // the stages the workspace has now.
  o["stage_count"] = int64_t(p.Chain ? p.Chain->Stages.size() : ws.Chain.Stages.size());
  std::string stageName;
  bool waiting = false, overdue = false;
  // Outside a review the stage name stays empty and both flags false, but the keys are still
  // present in the summary.
  if (p.State == "in_review" && p.Chain) {
    TP_ASSIGN_OR_RETURN(auto wf, waitingFor(dir, p, userID, now));
    waiting = wf.first;
    // The stage number indexes the list from waitingFor, so it is checked against both ends first.
    if (p.Stage >= 0 && p.Stage < int64_t(wf.second.size())) {
      stageName = wf.second[size_t(p.Stage)].stage.Name;
      overdue = wf.second[size_t(p.Stage)].overdue;
      // A due time of 0 means there is none, and the key is left out.
      if (int64_t due = wf.second[size_t(p.Stage)].dueAt; due != 0) o["due_at"] = due;
    }
  }
  o["stage_name"] = stageName;
  o["waiting_for_me"] = waiting;
  o["overdue"] = overdue;
  if (p.Override && p.PastReview()) o["chain_override"] = json::ToValue(*p.Override);
  if (p.State == "ready" && p.ScheduledAt) {
    o["scheduled_at"] = *p.ScheduledAt;
    o["scheduled_by"] = p.ScheduledBy;
    o["scheduled_by_id"] = p.ScheduledByID;
  }
  if (p.State == "published") {
    o["published_at"] = p.PublishedAt;
    o["published_by"] = p.PublishedBy;
  }
  // A stored error is shown in these two states only; in any other it stays out of the summary.
  if (p.PublishError && (p.State == "publish_failed" || p.State == "ready")) {
    o["publish_error"] = json::ToValue(*p.PublishError);
  }
  return o;
}

// Expects a summary that already has its "id", as packageSummary builds it; the map is keyed by
// package id. A package without an entry is left unchanged.
void addRejection(boost::json::object& summary, const std::map<int64_t, store::PackageEvent>& rejections) {
  auto it = rejections.find(summary.at("id").to_number<int64_t>());
  if (it == rejections.end()) return;
  const store::PackageEvent& e = it->second;
  // The stage name comes from the event's details, not from the current chain; if it is absent or
  // no string, an empty one is given.
  const boost::json::value* name = e.Details.if_contains("stage_name");
  summary["rejection"] =
      boost::json::object{{"stage", e.Stage},
                          {"stage_name",
                           name != nullptr && name->is_string() ? name->as_string() : boost::json::string()},
                          {"by", e.Username},
                          {"by_id", e.UserID.value_or(0)},
                          {"at", e.At}};
}

// ---- Validation ----

Result<std::vector<store::Principal>> checkPrincipals(store::Store& st, const std::vector<store::Principal>& ps) {
  Err unknown = apierr::New("workspace.principalUnknown", "each entry must be a user or a group");
  std::vector<store::Principal> out;
  for (const auto& p : ps) {
    // Exactly one of the two ids must be set: {user 3, group 0} passes, while {0, 0} and {3, 5}
    // make both sides equal and are refused.
    if ((p.UserID != 0) == (p.GroupID != 0)) return unknown;
    // Duplicates are dropped silently; the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    bool exists = p.UserID != 0 ? st.GetUser(p.UserID).ok() : st.GetGroup(p.GroupID).ok();
    if (!exists) return unknown;
    out.push_back(p);
  }
  return out;
}

// Four random bytes become "s" and eight hex digits, nine characters that validStageID accepts.
// Uniqueness within a chain is up to the caller.
std::string newStageID() {
  unsigned char b[4];
  if (RAND_bytes(b, 4) != 1) throw std::runtime_error("random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "s";
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

namespace {
bool validStageID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}
}  // namespace

// Works on its own copy and returns it normalised: default filled in, names cleaned, ids
// completed, duplicate principals removed. Callers must go on with the returned chain. The first
// error ends the check, and a chain without stages is valid.
Result<store::Chain> checkChain(store::Store& st, store::Chain chain) {
  if (chain.AfterReject.empty()) chain.AfterReject = "restart";
  if (chain.AfterReject != "restart" && chain.AfterReject != "continue") {
    return apierr::New("review.afterRejectInvalid", "after_reject must be restart or continue");
  }
  if (chain.Stages.size() > 10) return apierr::New("review.tooManyStages", "at most 10 stages", "max", 10);
  std::set<std::string> ids;
  for (size_t i = 0; i < chain.Stages.size(); i++) {
    store::Stage& s = chain.Stages[i];
    s.Name = auth::CleanName(s.Name);
    if (s.Name.empty()) {
      // The reported index counts from 1.
      return apierr::New("review.stageNameRequired", "each stage needs a name", "index", int64_t(i + 1));
    }
    // A valid id is kept so that a stage can be recognised after an edit. Of two stages with the
    // id "a", the first keeps it and the second gets a new one.
    if (!validStageID(s.ID) || ids.contains(s.ID)) {
      do {
        s.ID = newStageID();
      } while (ids.contains(s.ID));
    }
    ids.insert(s.ID);
    TP_ASSIGN_OR_RETURN(s.Reviewers, checkPrincipals(st, s.Reviewers));
    // Checked after the principals are resolved. The escalation list, by contrast, may be empty.
    if (s.Reviewers.empty()) {
      return apierr::New("review.reviewersRequired", "stage " + json::Quote(s.Name) + " needs at least one reviewer",
                         "stage", s.Name);
    }
    TP_ASSIGN_OR_RETURN(s.EscalateTo, checkPrincipals(st, s.EscalateTo));
    if (s.Rule == "n") {
      if (s.N < 1 || s.N > 50) {
        return apierr::New("review.nInvalid", "stage " + json::Quote(s.Name) + ": n must be at least 1", "stage",
                           s.Name);
      }
    } else if (s.Rule == "one" || s.Rule == "all") {
      // The count has a meaning only under rule "n"; a leftover value is reset.
      s.N = 0;
    } else {
      return apierr::New("review.ruleInvalid", "rule must be one, all or n", "stage", s.Name);
    }
    if (s.DeadlineDays < 0 || s.DeadlineDays > 365) {
      return apierr::New("review.deadlineInvalid", "the deadline must be between 0 and 365 days", "stage", s.Name);
    }
  }
  return chain;
}

// Root and label are filled in here from the page tree, the rules or the folder list, so values
// sent along are overwritten. Tree and folders are fetched at most once, at the first mount that
// needs them; a list of only collections and globals works without a CMS.
Result<std::vector<store::Mount>> checkMounts(const Context& ctx, const wsState& cms, const perm::Rules& rules,
                                              const std::vector<store::Mount>& mounts) {
  std::shared_ptr<const pageTree> tree;
  std::optional<std::vector<cms::Folder>> folders;
  std::vector<store::Mount> out;
  std::set<std::string> seen;
  for (store::Mount m : mounts) {
    auto unknown = [&](std::string msg) {
      return apierr::New("workspace.mountUnknown", msg, "kind", m.Kind, "ref", m.Ref);
    };
    if (m.Kind == "page") {
      if (!tree) {
        if (!cms.pages) return cmsNotConnected();
        TP_ASSIGN_OR_RETURN(tree, cms.pages(ctx));
      }
      auto it = tree->nodes.find(m.Ref);
      if (it == tree->nodes.end()) return unknown("the page does not exist in the CMS");
      const pageNode& page = it->second;
      // mountAreas later builds the "site:" area from this root.
      m.Root = page.root_id;
      const pageNode* root = tree->site(page.id);
      m.Label = root != nullptr ? root->title + " " + page.path : page.path;
    } else if (m.Kind == "collection") {
      // Collections are looked up among the areas of the permission rules, not in the CMS.
      auto it = rules.Areas.find("collection:" + std::to_string(m.Ref));
      if (it == rules.Areas.end()) return unknown("the collection does not exist");
      m.Root = 0;
      m.Label = it->second.Label;
    } else if (m.Kind == "globals") {
      // A fixed reference makes repeated globals mounts share the key "globals:0", so just one
      // remains.
      m.Ref = 0;
      m.Root = 0;
      m.Label = "";
    } else if (m.Kind == "folder") {
      if (!folders) {
        if (!cms.folders) return cmsNotConnected();
        TP_ASSIGN_OR_RETURN(folders, cms.folders(ctx));
      }
      // Reference 0 is accepted without being in the folder list; negative ones are refused below.
      bool found = m.Ref == 0 ||
                   std::any_of(folders->begin(), folders->end(), [&](const cms::Folder& f) { return f.ID == m.Ref; });
      if (m.Ref < 0 || !found) return unknown("the folder does not exist in the CMS");
      m.Root = 0;
      m.Label = folderPath(*folders, m.Ref);
    } else {
      return apierr::New("workspace.mountInvalid", "unknown mount kind", "kind", m.Kind);
    }
    // The kind is part of the key because page 5 and collection 5 are different mounts. The first
    // of several equal mounts is kept, and the key is built before the mount is moved.
    if (seen.insert(m.Kind + ":" + std::to_string(m.Ref)).second) out.push_back(std::move(m));
  }
  return out;
}

// ---- Media folders ----

bool fileScope::can(int64_t folder, std::string_view action) const {
  // Publishing is refused for media folders whatever rights acts returns; other actions depend on
  // the rights for that folder.
  if (action == "publish") return false;
  return perm::Has(acts(folder), action);
}

}  // namespace tp::server
