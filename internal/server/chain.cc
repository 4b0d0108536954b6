// The evaluation of approval chains (declared in workspaces.h): each stage's reviewers, approvals,
// deadline and escalation, whether it is done, current, skipped or cannot be completed; who may
// approve now; their views in replies.
#include <algorithm>

#include "internal/apierr/apierr.h"
#include "internal/json/json.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
// In these states the review is over, so evalChain reports the stages as done, or as skipped from
// an override's stage on.
bool pastReviewState(std::string_view s) {
  return s == "ready" || s == "published" || s == "publishing" || s == "publish_failed";
}
}  // namespace

// Returns one entry per stage, in chain order, so that callers can index the result with p.Stage.
// The time now is in Unix seconds; deadlines are measured from p.StageSince.
std::vector<stageEval> evalChain(directory& dir, const store::Package& p, const std::vector<store::Stage>& stages,
                                 const std::vector<store::Approval>& approvals, int64_t now) {
  std::vector<stageEval> out;
  for (size_t j = 0; j < stages.size(); j++) {
    const store::Stage& s = stages[j];
    stageEval e;
    e.index = int64_t(j);
    e.stage = s;
    std::set<int64_t> excluded, deputies;
    e.members = dir.resolve(s.Reviewers);
    // Authors stay in members but go to excluded instead of eligible. This lets canApprove tell an
    // author among the reviewers from someone who is no reviewer at all.
    for (int64_t u : e.members) (p.HasAuthor(u) ? excluded : e.eligible).insert(u);
    // Counted before deputies join, because rule "all" needs as many approvals as there were
    // eligible reviewers. With ann and ben as reviewers and eve as deputy, two approvals of the
    // three possible are enough.
    auto base = int64_t(e.eligible.size());
    bool atStage = p.State == "in_review" && int64_t(j) == p.Stage;
    // Only the current stage can escalate. A StageSince of 0 means no known start; without that
    // check the deadline would fall in 1970 and count as passed at once.
    if (atStage && s.DeadlineDays > 0 && p.StageSince > 0 && !s.EscalateTo.empty() &&
        now >= p.StageSince + s.DeadlineDays * 86400) {
      for (int64_t u : dir.resolve(s.EscalateTo)) {
        // An escalation target who already reviews this stage is not a deputy and must not be
        // listed as one.
        if (e.members.contains(u)) continue;
        e.members.insert(u);
        if (p.HasAuthor(u)) {
          excluded.insert(u);
        } else {
          e.eligible.insert(u);
          deputies.insert(u);
        }
      }
    }
    e.reviewers = dir.principals(s.Reviewers);
    e.escalateTo = dir.principals(s.EscalateTo);
    e.eligibleRefs = dir.refs(e.eligible);
    e.excludedRefs = dir.refs(excluded);
    e.deputyRefs = dir.refs(deputies);
    // Stays false when the escalation brought in only authors or existing members, as nobody new
    // can approve then.
    e.escalated = !deputies.empty();
    auto n = int64_t(e.eligible.size());
    if (s.Rule == "all") {
      e.needed = base;
    } else if (s.Rule == "n") {
      // Deputies count towards n here, so an escalation can make the stage possible again. With N
      // = 3 and two eligible users the result is 0, which marks the stage as unsatisfiable below.
      e.needed = n >= s.N ? s.N : 0;
    } else {
      e.needed = n > 0 ? 1 : 0;
    }
    e.unsatisfiable = e.needed == 0;
    if (pastReviewState(p.State)) {
      e.done = true;
    } else if (p.State == "in_review") {
      e.done = int64_t(j) < p.Stage;
    } else if (p.State == "editing") {
      // Back in editing after a rejection, the stages before the resume stage keep their result.
      // In round 0 no stage is done.
      e.done = p.Round >= 1 && int64_t(j) < p.ResumeStage;
    }
    // Has to follow the block above, which marked all stages done. With FromStage 2 in a chain of
    // four, stages 0 and 1 stay done while 2 and 3 become skipped.
    if (p.Override && pastReviewState(p.State) && int64_t(j) >= p.Override->FromStage) {
      e.done = false;
      e.skipped = true;
    }
    e.current = atStage;
    if (e.current) {
      for (const auto& a : approvals) {
        // An approval counts only for this round and this exact content, and only while its user
        // is eligible. A changed content hash therefore voids the earlier approvals.
        if (a.Round == p.Round && a.Stage == int64_t(j) && a.ContentHash == p.ContentHash &&
            e.eligible.contains(a.UserID)) {
          e.approvals.push_back(a);
        }
      }
      if (s.DeadlineDays > 0 && p.StageSince > 0) {
        e.dueAt = p.StageSince + s.DeadlineDays * 86400;
        e.overdue = now >= e.dueAt;
      }
    } else if (e.done) {
      // A finished stage may have been approved in an earlier round than the current one, so the
      // latest round with an approval for it is shown. Hash and eligibility are not checked again
      // here.
      std::optional<int64_t> round;
      for (const auto& a : approvals) {
        if (a.Stage == int64_t(j) && (!round || a.Round > *round)) round = a.Round;
      }
      for (const auto& a : approvals) {
        if (round && a.Stage == int64_t(j) && a.Round == *round) e.approvals.push_back(a);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// An empty Err means that the user may approve. The evals must come from evalChain for the same
// package, since p.Stage indexes them.
Err canApprove(const store::Package& p, const std::vector<stageEval>& evals, int64_t userID,
               const std::vector<store::Approval>& approvals, bool checkApproved) {
  if (p.State != "in_review" || p.Stage < 0 || p.Stage >= int64_t(evals.size())) {
    return apierr::New("package.stateInvalid", "the package is not in review", "state", p.State);
  }
  const stageEval& e = evals[size_t(p.Stage)];
  const std::string& name = e.stage.Name;
  // Checked before authorship, so an author who is not a reviewer of this stage gets
  // review.notReviewer.
  if (!e.members.contains(userID)) {
    return apierr::New("review.notReviewer", "you are not a reviewer of the current stage", "stage", name);
  }
  if (p.HasAuthor(userID)) {
    return apierr::New("review.ownChanges", "you worked on this package and may not review it (four-eyes principle)",
                       "stage", name);
  }
  // Callers pass false for decisions that an earlier approval does not rule out, such as a
  // rejection.
  if (checkApproved) {
    for (const auto& a : approvals) {
      if (a.Round == p.Round && a.Stage == p.Stage && a.UserID == userID && a.ContentHash == p.ContentHash) {
        return apierr::New("review.alreadyApproved", "you already approved this stage", "stage", name);
      }
    }
  }
  return {};
}

// Reports the first blocked stage at or after from; a from past the end gives no error.
Err unsatisfiable(const std::vector<stageEval>& evals, size_t from) {
  for (size_t i = from; i < evals.size(); i++) {
    const stageEval& e = evals[i];
    if (!e.unsatisfiable) continue;
    return apierr::New("review.stageUnsatisfiable",
                       "stage " + json::Quote(e.stage.Name) +
                           " cannot be completed: not enough reviewers who did not work on the package",
                       "stage", e.stage.Name, "eligible", int64_t(e.eligibleRefs.size()), "excluded",
                       int64_t(e.excludedRefs.size()));
  }
  return {};
}

Result<std::pair<bool, std::vector<stageEval>>> waitingFor(directory& dir, const store::Package& p, int64_t userID,
                                                           int64_t now) {
  if (p.State != "in_review" || !p.Chain) return std::pair<bool, std::vector<stageEval>>{false, {}};
  TP_ASSIGN_OR_RETURN(std::vector<store::Approval> approvals, dir.st->ListApprovals(p.ID, p.Round));
  std::vector<stageEval> evals = evalChain(dir, p, p.Chain->Stages, approvals, now);
  // Must be computed before evals is moved into the result.
  bool ok = !canApprove(p, evals, userID, approvals, true);
  return std::pair<bool, std::vector<stageEval>>{ok, std::move(evals)};
}

boost::json::object principalJSON(const principalView& p) {
  boost::json::object o;
  // An id of 0 means that this kind of principal is not set, so its key is left out.
  if (p.UserID != 0) o["user_id"] = p.UserID;
  if (p.GroupID != 0) o["group_id"] = p.GroupID;
  o["label"] = p.Label;
  if (p.Missing) o["missing"] = true;
  return o;
}

boost::json::array principalsJSON(const std::vector<principalView>& ps) {
  boost::json::array a;
  for (const auto& p : ps) a.push_back(principalJSON(p));
  return a;
}

namespace {
boost::json::array refsJSON(const std::vector<userRef>& rs) {
  boost::json::array a;
  for (const auto& r : rs) a.push_back(boost::json::object{{"id", r.ID}, {"name", r.Name}});
  return a;
}
}  // namespace

// The keys n, due_at and an approval's comment appear only when set; the lists are present even
// when empty.
boost::json::object stageEvalJSON(const stageEval& e) {
  boost::json::object o{{"index", e.index}, {"id", e.stage.ID}, {"name", e.stage.Name}, {"rule", e.stage.Rule}};
  if (e.stage.N != 0) o["n"] = e.stage.N;
  o["deadline_days"] = e.stage.DeadlineDays;
  if (e.dueAt != 0) o["due_at"] = e.dueAt;
  o["overdue"] = e.overdue;
  o["reviewers"] = principalsJSON(e.reviewers);
  o["escalate_to"] = principalsJSON(e.escalateTo);
  o["eligible"] = refsJSON(e.eligibleRefs);
  o["excluded"] = refsJSON(e.excludedRefs);
  boost::json::array approvals;
  for (const auto& a : e.approvals) {
    boost::json::object ao{{"user_id", a.UserID},
                           {"username", a.Username},
                           {"at", a.At},
                           {"content_hash", a.ContentHash}};
    if (!a.Comment.empty()) ao["comment"] = a.Comment;
    ao["round"] = a.Round;
    approvals.push_back(std::move(ao));
  }
  o["approvals"] = std::move(approvals);
  o["needed"] = e.needed;
  o["have"] = int64_t(e.approvals.size());
  o["done"] = e.done;
  o["current"] = e.current;
  o["unsatisfiable"] = e.unsatisfiable;
  o["skipped"] = e.skipped;
  o["escalated"] = e.escalated;
  o["deputies"] = refsJSON(e.deputyRefs);
  return o;
}

}  // namespace tp::server
