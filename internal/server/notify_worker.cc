// Notices that time and the CMS's health cause: review deadline reminders and the escalation of
// overdue stages to their deputies, the administrators' CMS outage and recovery notices, the
// retention purge and the mail queue runs of the notification worker.
#include <set>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/notify/notify.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Measured from the start of one pass to the start of the next. With the last pass at second 1000,
// a step at 1599 only runs the mail and a step at 1600 keeps house again.
constexpr int64_t kHousekeepingSeconds = 600;
// The reminder window opens this many seconds before the due time. A two-day stage that began at T
// is due at T + 172800, so its reminder can go out from T + 86400 on.
constexpr int64_t kReminderLead = 86400;

// The deadline of the package's current stage: the stage and its due time, or none.
struct stageDeadline {
  const store::Stage* stage = nullptr;
  int64_t due = 0;
};

// Having no chain, a stage index outside it, a stage never entered or a deadline of zero days or
// less gives none. checkDeadlines relies on these checks when it dereferences the chain and
// indexes by stage. The returned stage points into p.Chain, so p must outlive the result and keep
// its chain unchanged.
std::optional<stageDeadline> deadlineOf(const store::Package& p) {
  if (!p.Chain || p.Stage < 0 || p.Stage >= int64_t(p.Chain->Stages.size()) || p.StageSince == 0) {
    return std::nullopt;
  }
  const store::Stage& s = p.Chain->Stages[size_t(p.Stage)];
  if (s.DeadlineDays <= 0) return std::nullopt;
  return stageDeadline{&s, p.StageSince + s.DeadlineDays * kDay};
}

}  // namespace

void notifier::workerStep(const Context& ctx) {
  int64_t now = Unix(s.now());
  int64_t last = ns.lastHousekeeping.load();
  // The first step only keeps house: the first mail run comes one period later.
  if (last == 0 || now - last >= kHousekeepingSeconds) {
    // Stored before the work, so a slow pass does not push back the next one.
    ns.lastHousekeeping.store(now);
    housekeeping();
    if (last == 0) return;
  }
  if (ctx.Done()) return;
  ns.svc->ProcessMail(ctx);
}

void notifier::housekeeping() {
  checkDeadlines();
  // A failed purge is only logged. The next housekeeping pass tries again.
  auto [removed, err] = ns.svc->Purge(int(retentionDays(s.Store)));
  if (err) {
    Logf("notify: purge: {}", err.Text());
  } else if (removed > 0) {
    Logf("notify: {} read notifications removed (retention)", removed);
  }
}

// What was already sent is kept as marks in the store, not in memory, so a restarted server does
// not repeat a notice.
void notifier::checkDeadlines() {
  auto pkgs = s.Store.ListPackages(0, {"in_review"});
  if (!pkgs.ok()) return;
  int64_t now = Unix(s.now());
  for (const store::Package& p : *pkgs) {
    std::optional<stageDeadline> dl = deadlineOf(p);
    if (!dl) continue;
    // The key holds round, stage and stage start, so re-entering a stage gives a new key and new
    // reminders. Package 7 in round 1, stage 0, started at 5000 gives "deadline:7:1:0:5000" plus
    // ":soon" or ":overdue".
    std::string base = "deadline:" + std::to_string(p.ID) + ":" + std::to_string(p.Round) + ":" +
                       std::to_string(p.Stage) + ":" + std::to_string(p.StageSince);
    std::string kind;
    if (now >= dl->due) {
      // Marked first, so that a reminder can never follow the overdue notice.
      (void)s.Store.MarkSent(base + ":soon");
      // Only the pass that sets the mark gets true and sends. A store error reads as false, so
      // nothing goes out on it.
      if (s.Store.MarkSent(base + ":overdue").value_or(false)) kind = "deadline_overdue";
    } else if (now >= dl->due - kReminderLead) {
      if (s.Store.MarkSent(base + ":soon").value_or(false)) kind = "deadline_soon";
    }
    if (kind.empty()) continue;

    auto ws = s.Store.GetWorkspace(p.WorkspaceID);
    if (!ws.ok()) continue;
    auto dir = directory::make(s.Store);
    if (!dir.ok()) continue;
    std::vector<store::Approval> approvals =
        s.Store.ListApprovals(p.ID, p.Round).value_or(std::vector<store::Approval>{});
    std::vector<stageEval> evals = evalChain(*dir, p, p.Chain->Stages, approvals, now);
    const stageEval& cur = evals[size_t(p.Stage)];
    std::set<int64_t> approved, deputies;
    for (const auto& a : cur.approvals) approved.insert(a.UserID);
    for (const auto& d : cur.deputyRefs) deputies.insert(d.ID);
    std::vector<int64_t> reviewers, deputyList;
    for (int64_t id : cur.eligible) {
      // Whoever has already approved has nothing left to do and is not reminded.
      if (approved.contains(id)) continue;
      (deputies.contains(id) ? deputyList : reviewers).push_back(id);
    }

    pkgNote n{*ws, p, 0, {}};
    boost::json::object params{{"stage_name", dl->stage->Name}, {"due_at", dl->due}};
    deliverPkg(n, kind, visibleUsers(n, reviewers), params);
    // A "deadline_soon" pass ends here. Only an overdue stage whose evaluation says it is
    // escalated reaches the deputies, the event and the audit entry.
    if (kind != "deadline_overdue" || !cur.escalated) continue;

    deliverPkg(n, "escalation", visibleUsers(n, deputyList), params);
    // Counts the stage's deputies, not the recipients: one who has approved or cannot see the
    // package is still included.
    auto count = int64_t(deputies.size());
    Err e = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      store::PackageEvent ev;
      ev.PackageID = p.ID;
      ev.Username = "system";
      ev.Type = "escalated";
      ev.Stage = -1;
      ev.ContentHash = p.ContentHash;
      ev.Details = {{"stage_name", dl->stage->Name}, {"due_at", dl->due}, {"deputies", count}};
      return tx.AddEvent(ev);
    });
    // A failed event is logged and does not stop the audit entry below.
    if (e) Logf("escalation: package {}: {}", p.ID, e.Text());
    s.auditSystem("package.escalated", {{"stage_name", dl->stage->Name},
                                        {"deputies", count},
                                        {"package", p.Title},
                                        {"package_id", p.ID},
                                        {"workspace", ws->Name},
                                        {"content_hash", p.ContentHash.substr(0, 12)}});
  }
}

// Outage and recovery notices differ only in kind and share the other arguments.
void Server::notifyAdminsCMS(std::string_view kind) {
  notify_->svc->Deliver(notifier(*this, *notify_).admins(), kind, {}, "admin/cms", 0, "cms", "cms", false);
}

}  // namespace tp::server
