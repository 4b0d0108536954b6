// Workspaces and the rights API: the caller's access context in a workspace (`wsCtx`), the
// per-request directory of user labels, group names and group members (`directory`), the display
// of chain principals, the approval-chain evaluation that workspace and package views show
// (`evalChain`, `canApprove`, `waitingFor`; chain.cc), the package summary, the validation of
// workspace input (`checkPrincipals`, `checkMounts`, `checkChain`) and the media-folder scope of a
// user.
//
// `wsState` holds the two readers of the CMS that the workspace code needs (the media folder list
// and the page tree); tests replace them through `ServerOptions`-free test hooks.
//
// Thread-safety: a `wsCtx`, a `directory` and a `fileScope` belong to one request and one thread.
// `wsState`'s readers are set once in `New` (or by a test before the first request) and only
// called afterwards; they must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/cms/types.h"
#include "internal/perm/perm.h"
#include "internal/server/cms.h"
#include "internal/store/accounts.h"
#include "internal/store/content.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// The CMS readers of the workspace code.
struct wsState {
  // The media folders of the CMS; a coded "cms." error when they cannot be had.
  std::function<Result<std::vector<cms::Folder>>(const Context&)> folders;
  // The page tree (shared, read only); a coded "cms." error when it cannot be had.
  std::function<Result<std::shared_ptr<const pageTree>>(const Context&)> pages;
};

// The refusal of both readers while no CMS is connected.
Err cmsNotConnected();

// The caller's access context in one workspace, for one request.
struct wsCtx {
  store::Workspace ws;
  store::User user;
  bool admin = false;
  std::string role;  // "owner", "member", "reviewer" or ""
  std::set<int64_t> groups;
  perm::Subject sub;  // with the workspace limit
  std::shared_ptr<const perm::Rules> rules;

  bool canSee() const { return admin || !role.empty(); }
  bool isTeam() const { return admin || role == "owner" || role == "member"; }
  bool isOwner() const { return admin || role == "owner"; }
  bool containsCollection(int64_t id) const;
  bool containsGlobals() const;
  // The page or one of its ancestors (at most 63, following parent links through the tree) is
  // the page of a page mount.
  bool containsPage(const pageTree& tree, int64_t pageID) const;
  // The subject without the workspace limit.
  perm::Subject globalSub() const {
    perm::Subject s = sub;
    s.Limit = nullptr;
    return s;
  }
};

// Whether a principal names the user (by id, else through one of the groups).
bool principalMatches(const store::Principal& p, int64_t userID, const std::set<int64_t>& groups);
// Whether a stage of the chain names the user as reviewer or escalation target.
bool chainHas(const store::Chain* chain, int64_t userID, const std::set<int64_t>& groups);
// The area keys that the workspace's mounts open.
std::set<std::string> mountAreas(const store::Workspace& ws);
// The role of the user in the workspace (and the package's chain copy, when given).
std::string roleIn(const store::Workspace& ws, const store::Package* pkg, int64_t userID,
                   const std::set<int64_t>& groups);
// Installs the workspace limit on c.sub.
void installLimit(wsCtx& c);
// "workspace.archived" or "workspace.frozen" for a workspace that refuses changes; else nothing.
Err writableErr(const store::Workspace& ws);

// ---- The directory (workspaces.cc) and the chain evaluation (chain.cc) ----

// A chain principal for display.
struct principalView {
  int64_t UserID = 0;
  int64_t GroupID = 0;
  std::string Label;
  bool Missing = false;
};
// A user in a list.
struct userRef {
  int64_t ID = 0;
  std::string Name;
};

// The resolver of user labels, group names and current group members for one request.
class directory {
 public:
  // One read of all user labels and one of all groups.
  static Result<directory> make(store::Store& st);

  std::map<int64_t, std::string> users;   // id → label
  std::map<int64_t, std::string> groups;  // id → name

  // The group's current members (cached; a failed read counts as empty).
  const std::vector<int64_t>& groupMembers(int64_t groupID);
  std::set<int64_t> resolve(const std::vector<store::Principal>& ps);
  principalView principalOut(const store::Principal& p) const;
  std::vector<principalView> principals(const std::vector<store::Principal>& ps) const;
  // Ordered by name.
  std::vector<userRef> refs(const std::set<int64_t>& ids) const;
  std::string label(const store::Principal& p) const { return principalOut(p).Label; }

  store::Store* st = nullptr;  // the store member queries run on (a transaction's, for its span)

 private:
  std::map<int64_t, std::vector<int64_t>> members_;
};

// The evaluation of one stage.
struct stageEval {
  int64_t index = 0;
  store::Stage stage;
  int64_t dueAt = 0;
  bool overdue = false;
  std::vector<principalView> reviewers, escalateTo;
  std::vector<userRef> eligibleRefs, excludedRefs, deputyRefs;
  std::vector<store::Approval> approvals;
  int64_t needed = 0;
  bool done = false, current = false, unsatisfiable = false, skipped = false, escalated = false;
  std::set<int64_t> eligible, members;  // never serialised
};

std::vector<stageEval> evalChain(directory& dir, const store::Package& p, const std::vector<store::Stage>& stages,
                                 const std::vector<store::Approval>& approvals, int64_t now);
// Nothing when the user may approve (or, without checkApproved, reject) now.
Err canApprove(const store::Package& p, const std::vector<stageEval>& evals, int64_t userID,
               const std::vector<store::Approval>& approvals, bool checkApproved);
// "review.stageUnsatisfiable" for the first stage from `from` on that cannot be completed.
Err unsatisfiable(const std::vector<stageEval>& evals, size_t from);
// Whether the package waits for the user's approval now, with the evaluations.
Result<std::pair<bool, std::vector<stageEval>>> waitingFor(directory& dir, const store::Package& p, int64_t userID,
                                                           int64_t now);

boost::json::object principalJSON(const principalView& p);
boost::json::array principalsJSON(const std::vector<principalView>& ps);
boost::json::object stageEvalJSON(const stageEval& e);

// The package summary for lists, for the given user.
Result<boost::json::object> packageSummary(directory& dir, const store::Workspace& ws, const store::Package& p,
                                           int64_t userID, int64_t now);
// Adds "rejection" ({stage, stage_name, by, by_id, at}) to the summary of a package that a
// rejection sent back to editing (one of Store::OpenRejections).
void addRejection(boost::json::object& summary, const std::map<int64_t, store::PackageEvent>& rejections);

// ---- Validation of workspace input ----

// Drops repeated entries; every entry must be exactly a user or a group that exists.
Result<std::vector<store::Principal>> checkPrincipals(store::Store& st, const std::vector<store::Principal>& ps);
// The normalised chain, or the first refusal.
Result<store::Chain> checkChain(store::Store& st, store::Chain chain);
// Mounts checked and labelled; CMS readers are asked only when a page or folder mount needs them.
Result<std::vector<store::Mount>> checkMounts(const Context& ctx, const wsState& cms, const perm::Rules& rules,
                                              const std::vector<store::Mount>& mounts);
// "s" and 8 lower-case hexadecimal digits.
std::string newStageID();

// ---- Media folders ----

// A user's rights in the media folders, for one request.
struct fileScope {
  std::vector<cms::Folder> list;
  perm::FolderTree tree;
  std::vector<perm::FolderMount> mounts;
  std::vector<std::string> names;
  std::shared_ptr<const perm::Rules> rules;
  perm::Subject sub;

  perm::ActionSet acts(int64_t folder) const { return rules->FolderActions(sub, tree, folder, mounts); }
  bool can(int64_t folder, std::string_view action) const;
};

// The reply of a failed file operation: the CMS's "cms.notFound" 404 and "cms.conflict" 409 (the
// file or folder itself is missing or in conflict, where elsewhere they are the CMS failing, 502),
// everything else as replyErr.
void filesFail(http::ResponseWriter& w, const Err& err);

}  // namespace tp::server
