// Scheduled publishing: setting and removing a package's publish time, and the passes of the
// background loop that publish due packages on behalf of the people who scheduled them, or end
// their schedules with a reason when the publish cannot start.
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/publish.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// A schedule time lies between one minute and 366 days after the request.
constexpr int64_t kScheduleMinAhead = 60;
constexpr int64_t kScheduleMaxAhead = int64_t(366) * 24 * 3600;  // 31,622,400 s

struct scheduleInput {
  int64_t at = 0;
  std::string content_hash;
  static auto JSONFields() {
    return json::List{json::F("at", &scheduleInput::at), json::F("content_hash", &scheduleInput::content_hash)};
  }
};

void clearSchedule(store::Package& p) {
  p.ScheduledAt.reset();
  p.ScheduledByID = 0;
  p.ScheduledBy.clear();
}

}  // namespace

// ---- Handlers ----

void Server::postSchedule(ResponseWriter& w, Request& r) {
  scheduleInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (l.pkg.State != "ready" || l.pkg.Pending()) return replyErr(w, stateErr(l.pkg.State));
  if (Err e = writableErr(c.ws)) return replyErr(w, e);
  if (!in.content_hash.empty() && in.content_hash != l.pkg.ContentHash) return replyErr(w, errContentChanged);
  auto items = Store.ListItems(l.pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  if (!publishAllowed(c, *items).first) return replyErr(w, errPublishDenied);
  int64_t now = Unix(this->now());
  if (in.at < now + kScheduleMinAhead || in.at > now + kScheduleMaxAhead) {
    return replyErr(w, apierr::New("schedule.timeInvalid", "choose a time between one minute and one year from now",
                                   "min", now + kScheduleMinAhead, "max", now + kScheduleMaxAhead));
  }
  auto res = publisher(*this).publishCheck(r.Ctx, c, l.pkg);
  if (!res.ok()) return replyErr(w, res.error());
  if (res->status == "blocked") {
    bj::object body{{"error", "the pre-publish check found problems – nothing was scheduled"},
                    {"code", "publish.blocked"},
                    {"check", json::ToValue(*res)}};
    return writeJSON(w, 409, bj::value(std::move(body)));
  }

  const store::User& actor = actingUser(r);
  store::Package p;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    if (p.State != "ready" || p.Pending()) return stateErr(p.State);
    if (p.ContentHash != l.pkg.ContentHash) return errContentChanged;
    p.ScheduledAt = in.at;
    p.ScheduledByID = actor.ID;
    p.ScheduledBy = actor.Label();
    TP_RETURN_IF_ERROR(tx.SavePackage(p));
    return logEvent(tx, r, p, "scheduled", -1, {{"at", in.at}});
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.scheduled", p, c.ws, {{"at", in.at}});
  respondPackage(w, r, p.ID, 200);
}

void Server::deleteSchedule(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (l.pkg.State != "ready" || !l.pkg.ScheduledAt) return replyErr(w, errScheduleNone);
  auto items = Store.ListItems(l.pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  // Besides those who may publish, owners, administrators and the person who set the time may
  // take it back.
  const store::User& actor = actingUser(r);
  if (!c.isOwner() && actor.ID != l.pkg.ScheduledByID && !publishAllowed(c, *items).first) {
    return replyErr(w, errPublishDenied);
  }
  if (Err e = writableErr(c.ws)) return replyErr(w, e);

  int64_t was = 0;
  store::Package p;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    if (p.State != "ready" || !p.ScheduledAt) return errScheduleGone;
    was = *p.ScheduledAt;
    clearSchedule(p);
    TP_RETURN_IF_ERROR(tx.SavePackage(p));
    return logEvent(tx, r, p, "schedule_cancelled", -1, {{"was", was}});
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.scheduleCancelled", p, c.ws, {{"was", was}});
  respondPackage(w, r, p.ID, 200);
}

// ---- Passes ----

int publisher::RunSchedules(const Context& ctx) {
  std::lock_guard pass(s.pub_->schedMu);
  auto due = s.Store.DueSchedules(Unix(s.now()));
  if (!due.ok()) {
    Logf("schedule: {}", due.error().Text());
    return 0;
  }
  int handled = 0;
  for (const auto& p : *due) {
    if (ctx.Done()) break;  // stopping: the rest stay due for the next start
    runSchedule(ctx, p);
    ++handled;
  }
  return handled;
}

void publisher::runSchedule(const Context& ctx, const store::Package& due) {
  // The due list was read when the pass began, and the runs before this one may have taken
  // minutes: a schedule removed, replaced by a later one or ended since then is not run.
  auto fresh = s.Store.GetPackage(due.ID);
  if (!fresh.ok()) {
    Logf("schedule: package {}: {}", due.ID, fresh.error().Text());
    return;
  }
  const store::Package& p = *fresh;
  if (p.State != "ready" || !p.ScheduledAt || *p.ScheduledAt > Unix(s.now())) return;
  int64_t byID = p.ScheduledByID;

  auto ws = s.Store.GetWorkspace(p.WorkspaceID);
  if (!ws.ok()) {
    Logf("schedule: package {}: {}", p.ID, ws.error().Text());
    return;
  }
  auto user = s.Store.GetUser(byID);
  if (!user.ok() && !Is(user.error(), store::ErrNotFound)) {
    Logf("schedule: package {}: {}", p.ID, user.error().Text());  // not a verdict on the account
    return;
  }
  if (!user.ok() || user->Disabled()) return endSchedule(p, *ws, "user", {{"user", byID}});
  if (ws->Archived || ws->Frozen) {
    return endSchedule(p, *ws, "workspace", {{"frozen", ws->Frozen}, {"archived", ws->Archived}});
  }
  auto c = s.wsContext(*user, *ws, &p);
  if (!c.ok()) return endSchedule(p, *ws, "rights", {{"error", c.error().Text()}});
  auto items = s.Store.ListItems(p.ID);
  if (!items.ok()) {
    Logf("schedule: package {}: {}", p.ID, items.error().Text());
    return;
  }
  if (!publishAllowed(**c, *items).first) return endSchedule(p, *ws, "denied", {});

  runResult rr = publishRun(ctx, nullptr, p, **c, *user, "");
  if (rr.outcome) {
    // Recorded, audited and announced by the run; the schedule went when the batch was stored.
    publishAudit(nullptr, "package.scheduledRun", p, *ws,
                 {{"at", *p.ScheduledAt}, {"state", rr.outcome->state}, {"by", user->Label()}});
    return;
  }
  if (Is(rr.err, errScheduleChanged)) {
    // Taken back or replaced during the run's check: the schedule as it stands now is not this
    // run's to end (a replacement runs at its own time, for its own person).
    Logf("schedule: package {}: {}", p.ID, rr.err.Text());
    return;
  }
  if (!rr.blocked && (ctx.Done() || s.pub_->life().Done())) {
    // The server stops: the check or the batch was cut short, which says nothing about the
    // package; the schedule stays for the next start.
    Logf("schedule: package {}: {}", p.ID, rr.err.Text());
    return;
  }
  bj::object details;
  std::string reason = scheduleReason(rr, details);
  if (reason == "error") Logf("schedule: package {}: {}", p.ID, rr.err.Text());
  endSchedule(p, *ws, std::move(reason), std::move(details));
}

std::string publisher::scheduleReason(const runResult& rr, bj::object& details) {
  if (rr.blocked) {
    bj::array codes;
    for (const auto& pr : rr.blocked->problems) codes.emplace_back(pr.code);
    for (const auto& it : rr.blocked->items) {
      for (const auto& pr : it.problems) codes.emplace_back(pr.code);
    }
    details["problems"] = std::move(codes);
    return "blocked";
  }
  if (const apierr::Error* coded = apierr::As(rr.err)) return coded->Code;
  return "error";
}

void publisher::endSchedule(const store::Package& p, const store::Workspace& ws, std::string reason,
                            bj::object details) {
  int64_t byID = p.ScheduledByID;
  details["reason"] = reason;
  details["at"] = p.ScheduledAt.value_or(0);
  store::Package q;
  Err err = s.Store.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(q, tx.GetPackage(p.ID));
    if (q.State != "ready" || !q.ScheduledAt) return {};  // ended meanwhile
    clearSchedule(q);
    TP_RETURN_IF_ERROR(tx.SavePackage(q));
    return logEventAs(tx, nullptr, q, "schedule_failed", details);
  });
  if (err) {
    Logf("schedule: package {}: {}", p.ID, err.Text());
    return;
  }
  publishAudit(nullptr, "package.scheduleFailed", q, ws, details);
  std::vector<int64_t> to;
  for (int64_t id : q.Authors) to = store::AddID(std::move(to), id);
  to = store::AddID(std::move(to), q.CreatedBy);
  if (byID != 0) to = store::AddID(std::move(to), byID);
  s.emitPackage(
      "package.publish_failed", ws, q,
      {{"reason", "scheduled"}, {"schedule_reason", reason}, {"recipients", bj::value_from(to)}, {"by", byID}});
}

}  // namespace tp::server
