// Scheduled publishing against the fake CMS on the fake clock: the time window, the refusals that
// store nothing, who may take a schedule back, the passes (order, on whose behalf, as "system"),
// the end reasons of runs that cannot start, and schedules that stay when a read fails.
#include <functional>
#include <future>
#include <thread>

#include "internal/server/publish_testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;

constexpr int64_t kYear = 31'622'400;  // 366 days

struct Schedule : PublishFixture {
  int64_t now() { return Unix(live.clock.Now()); }
  Reply schedule(const caller& c, int64_t id, int64_t at, const std::string& hash = "") {
    bj::object body{{"at", at}};
    if (!hash.empty()) body["content_hash"] = hash;
    return live.request(c, "POST", path(id, "/schedule"), bj::serialize(body));
  }
  Reply unschedule(const caller& c, int64_t id) { return live.request(c, "DELETE", path(id, "/schedule")); }
  // A ready package that changes the entry's body.
  int64_t changed(const std::string& body = "Later") {
    store::PackageItem it = entryItem();
    it.Draft.at("data").as_object()["body"] = body;
    return package({it});
  }
  // A schedule set straight in the store (times in the past are due at once).
  void setDue(int64_t id, int64_t at, const store::User& by) {
    store::Package p = pkg(id);
    p.ScheduledAt = at;
    p.ScheduledByID = by.ID;
    p.ScheduledBy = by.Label();
    ASSERT_FALSE(live.st().SavePackage(p));
  }
  int pass() { return publisher(*live.srv).RunSchedules(Context::Background()); }
  std::vector<store::PackageEvent> entries(int64_t id) { return live.st().ListEvents(id).value(); }
  void clearEvents() {
    std::lock_guard g(eventsMu);
    events.clear();
  }
};

TEST_F(Schedule, TimeWindowAndReplacement) {
  int64_t id = changed();
  int64_t t = now();
  struct row {
    int64_t ahead;
    bool ok;
  } rows[] = {{59, false}, {60, true}, {kYear, true}, {kYear + 1, false}, {-3600, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ahead);
    Reply res = schedule(web, id, t + r.ahead);
    if (r.ok) {
      ASSERT_EQ(res.status, 200) << res.raw;
      EXPECT_EQ(res.at("package").at("scheduled_at"), t + r.ahead);
      EXPECT_EQ(res.at("package").at("scheduled_by"), "alice");
    } else {
      EXPECT_EQ(res.status, 400) << res.raw;
      EXPECT_EQ(res.code(), "schedule.timeInvalid");
      EXPECT_EQ(res.at("params"), (bj::value{{"min", t + 60}, {"max", t + kYear}}));
    }
  }
  store::Package p = pkg(id);
  EXPECT_EQ(p.ScheduledAt, t + kYear);

  // Again, by someone else: the new time and the new person.
  Reply res = schedule(owner, id, t + 3600, p.ContentHash);
  ASSERT_EQ(res.status, 200) << res.raw;
  p = pkg(id);
  EXPECT_EQ(p.ScheduledAt, t + 3600);
  EXPECT_EQ(p.ScheduledByID, olga.ID);
  EXPECT_EQ(p.ScheduledBy, "olga");
  auto log = entries(id);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back().Type, "scheduled");
  EXPECT_EQ(log.back().Username, "olga");
  EXPECT_EQ(log.back().Details.at("at"), t + 3600);
  auto audit = live.auditOf("package.scheduled");
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].Username, "olga");
  EXPECT_EQ(audit[0].Details.at("at"), t + 3600);
  EXPECT_EQ(batches(), 0u);
}

// Every refusal leaves the package without a schedule and its protocol untouched.
TEST_F(Schedule, RefusalsStoreNothing) {
  int64_t t = now();
  std::string at = R"({"at":)" + std::to_string(t + 3600);
  auto none = [] {};
  struct row {
    std::string name;
    std::function<int64_t()> make;
    const caller* who;
    std::string body;
    int status;
    std::string code;
    std::function<void()> undo;
  } rows[] = {
      {"failed before", [&] { return package({entryItem()}, "publish_failed"); }, &web, at + "}", 409,
       "package.stateInvalid", none},
      {"batch stored",
       [&] {
         int64_t id = changed("b");
         store::Package p = pkg(id);
         p.PublishBody = R"({"idempotency_key":"k","ops":[]})";
         EXPECT_FALSE(live.st().SavePackage(p));
         return id;
       },
       &web, at + "}", 409, "package.stateInvalid", none},
      {"frozen",
       [&] {
         EXPECT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
         return changed("f");
       },
       &web, at + "}", 409, "workspace.frozen", [&] { EXPECT_FALSE(live.st().SetWorkspaceFrozen(ws, false, "")); }},
      {"stale hash", [&] { return changed("h"); }, &web, at + R"(,"content_hash":"0000"})", 409,
       "publish.contentChanged", none},
      {"no right", [&] { return changed("r"); }, &ronWeb, at + "}", 403, "publish.denied", none},
      {"bad body", [&] { return changed("j"); }, &web, "{", 400, "common.invalidJSON", none},
      {"blocked",
       [&] {
         return package({newEntry({{"body", "x"}, {"gone_field", 1}})});
       },
       &web, at + "}", 409, "publish.blocked", none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t id = r.make();
    Reply res = live.request(*r.who, "POST", path(id, "/schedule"), r.body);
    EXPECT_EQ(res.status, r.status) << res.raw;
    EXPECT_EQ(res.code(), r.code);
    if (r.code == "package.stateInvalid") {
      EXPECT_EQ(res.at("params").at("state"), bj::value(pkg(id).State));
    }
    if (r.code == "publish.blocked") {
      EXPECT_EQ(codes(res.at("check").at("items").at(0).at("problems")),
                (std::vector<std::string>{"publish.requiredMissing", "publish.fieldRemoved"}));
    }
    EXPECT_FALSE(pkg(id).ScheduledAt.has_value());
    for (const auto& e : entries(id)) EXPECT_NE(e.Type, "scheduled");
    r.undo();
  }
  EXPECT_TRUE(live.auditOf("package.scheduled").empty());
}

// The person who set the time may take it back without the publish right; owners and
// administrators may; a member without the right who did not set it may not.
TEST_F(Schedule, WhoMayRemoveASchedule) {
  int64_t id = changed();
  int64_t t = now();
  Reply res = unschedule(web, id);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.code(), "schedule.none");
  ASSERT_EQ(schedule(web, id, t + 3600).status, 200);
  // Neither alice nor dave may publish any more.
  for (const auto& u : {alice, dave}) {
    std::string member = "/api/v1/groups/" + std::to_string(editors.ID) + "/members/" + std::to_string(u.ID);
    ASSERT_EQ(live.request(admin, "DELETE", member).status, 200);
  }
  EXPECT_EQ(unschedule(daveWeb, id).code(), "publish.denied");
  EXPECT_EQ(unschedule(ronWeb, id).status, 403);
  res = unschedule(web, id);
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_FALSE(res.at("package").as_object().contains("scheduled_at"));
  EXPECT_FALSE(pkg(id).ScheduledAt.has_value());
  auto log = entries(id);
  EXPECT_EQ(log.back().Type, "schedule_cancelled");
  EXPECT_EQ(log.back().Username, "alice");
  EXPECT_EQ(log.back().Details.at("was"), t + 3600);
  ASSERT_EQ(live.auditOf("package.scheduleCancelled").size(), 1u);
  EXPECT_EQ(live.auditOf("package.scheduleCancelled")[0].Details.at("was"), t + 3600);

  for (const caller* who : {&owner, &admin}) {
    ASSERT_EQ(schedule(owner, id, t + 7200).status, 200);
    EXPECT_EQ(unschedule(*who, id).status, 200);
  }
  ASSERT_EQ(schedule(owner, id, t + 7200).status, 200);
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  res = unschedule(owner, id);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.code(), "workspace.frozen");
  EXPECT_EQ(pkg(id).ScheduledAt, t + 7200);

  // Found missing only inside the change's transaction, the same code is answered 400.
  Recorder rec;
  replyErr(rec, errScheduleGone);
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(std::string(apierr::As(errScheduleGone)->Code), "schedule.none");
}

TEST_F(Schedule, PassesRunInTimeThenIdOrderAsTheScheduler) {
  int64_t t = now();
  int64_t a = package({newEntry({{"title", "A"}})});
  int64_t b = package({newEntry({{"title", "B"}})});
  int64_t c = package({newEntry({{"title", "C"}})});
  int64_t later = package({newEntry({{"title", "D"}})});
  setDue(a, t - 10, dave);
  setDue(b, t - 20, olga);
  setDue(c, t - 10, dave);
  setDue(later, t + 100, dave);
  // An edit that reopens a scheduled package ends its schedule: it is not published.
  int64_t edited = changed();
  ASSERT_EQ(schedule(web, edited, t + 60).status, 200);
  int64_t item = live.st().ListItems(edited).value()[0].ID;
  Reply put =
      live.request(web, "PUT", path(edited, "/items/" + std::to_string(item)), R"({"data":{"data":{"body":"Again"}}})");
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_FALSE(pkg(edited).ScheduledAt.has_value());
  live.clock.Advance(std::chrono::seconds(60));

  EXPECT_EQ(pass(), 3);
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::pair<int64_t, std::string>> want = {{b, "olga"}, {a, "dave"}, {c, "dave"}};
  for (size_t i = 0; i < want.size(); ++i) {
    bj::object body = json::Parse(sent[i].Body).value().as_object();
    std::string key(body.at("idempotency_key").as_string());
    EXPECT_NE(key.find("-pkg" + std::to_string(want[i].first) + "-"), std::string::npos) << key;
    EXPECT_EQ(body.at("on_behalf_of"), bj::value(want[i].second));
  }
  store::Package p = pkg(a);
  EXPECT_EQ(p.State, "published");
  EXPECT_FALSE(p.ScheduledAt.has_value());
  EXPECT_EQ(p.PublishByID, dave.ID);
  EXPECT_EQ(p.PublishedBy, "dave");
  for (const auto& e : entries(a)) EXPECT_EQ(e.Username, "system") << e.Type;
  EXPECT_EQ(pkg(later).ScheduledAt, t + 100);
  EXPECT_EQ(pkg(edited).State, "editing");

  auto runs = live.auditOf("package.scheduledRun");
  ASSERT_EQ(runs.size(), 3u);
  const auto& first = runs.back();  // newest first
  EXPECT_EQ(first.Username, "system");
  EXPECT_EQ(first.Details.at("package_id"), b);
  EXPECT_EQ(first.Details.at("at"), t - 20);
  EXPECT_EQ(first.Details.at("state"), "published");
  EXPECT_EQ(first.Details.at("by"), "olga");
  auto published = eventsOf("package.published");
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].Data.at("by"), olga.ID);
  EXPECT_FALSE(published[0].Data.contains("actor"));
  EXPECT_TRUE(eventsOf("package.publish_failed").empty());
  EXPECT_EQ(pass(), 0);
}

// A change that moves a scheduled package out of "ready" ends the plan: the protocol says so with
// the time, the planner and the change, and the event of the change names the planner for the
// notice. An edit by another member and a discard by the owner; a reopen without a plan says
// nothing of one.
TEST_F(Schedule, AChangeThatEndsThePlanSaysSoAndNamesThePlanner) {
  int64_t t = now();
  auto lastEntry = [&](int64_t id, const std::string& type) {
    for (const auto& e : entries(id)) {
      if (e.Type == type) return e;
    }
    return store::PackageEvent{};
  };
  // An edit by a member who did not plan it.
  int64_t edited = changed();
  ASSERT_EQ(schedule(owner, edited, t + 600).status, 200);
  int64_t item = live.st().ListItems(edited).value()[0].ID;
  clearEvents();
  Reply put =
      live.request(web, "PUT", path(edited, "/items/" + std::to_string(item)), R"({"data":{"data":{"body":"Again"}}})");
  ASSERT_EQ(put.status, 200) << put.raw;
  store::PackageEvent ended = lastEntry(edited, "schedule_ended");
  EXPECT_EQ(ended.Username, "alice");
  EXPECT_EQ(ended.Details, (bj::object{{"at", t + 600}, {"by", "olga"}, {"by_id", olga.ID}, {"reason", "edited"}}));
  auto reopened = eventsOf("package.reopened");
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].Data.at("schedule_by"), olga.ID);
  EXPECT_EQ(reopened[0].Data.at("schedule_at"), t + 600);
  EXPECT_EQ(reopened[0].Data.at("actor"), alice.ID);
  EXPECT_FALSE(live.request(web, "GET", path(edited, "")).body.at("package").as_object().contains("scheduled_at"));

  // Edited again, now in editing: no plan to end, nothing said of one.
  clearEvents();
  put =
      live.request(web, "PUT", path(edited, "/items/" + std::to_string(item)), R"({"data":{"data":{"body":"More"}}})");
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_TRUE(eventsOf("package.reopened").empty());

  // A discard by the owner of a package the owner planned: said in the protocol; the planner
  // is the one who acted, so the event names the plan and the notice goes to nobody.
  int64_t dropped = changed("Dropped");
  ASSERT_EQ(schedule(owner, dropped, t + 900).status, 200);
  clearEvents();
  Reply discard = live.request(owner, "POST", path(dropped, "/discard"));
  ASSERT_EQ(discard.status, 200) << discard.raw;
  EXPECT_EQ(lastEntry(dropped, "schedule_ended").Details.at("reason"), "discarded");
  auto discarded = eventsOf("package.discarded");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].Data.at("schedule_by"), olga.ID);
}

// Stale objects at the time: the run went out, so its end is the conflict of any publish.
TEST_F(Schedule, ConflictAtTheTimeIsNoScheduleFailure) {
  int64_t id = changed();
  setDue(id, now(), dave);
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Status = 409,
                 .Body = R"({"error":"stale","code":"batch.conflict","params":{"conflicts":[
                   {"index":0,"kind":"item","id":1,"updated_at":5}]}})"});
  EXPECT_EQ(pass(), 1);
  store::Package p = pkg(id);
  EXPECT_EQ(p.State, "ready");
  EXPECT_FALSE(p.ScheduledAt.has_value());
  auto failed = eventsOf("package.publish_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Data.at("reason"), "conflict");
  EXPECT_TRUE(live.auditOf("package.scheduleFailed").empty());
  ASSERT_EQ(live.auditOf("package.scheduledRun").size(), 1u);
  EXPECT_EQ(live.auditOf("package.scheduledRun")[0].Details.at("state"), "ready");
}

// A run that cannot start ends the schedule once, with its reason in protocol, audit and event.
TEST_F(Schedule, EndReasons) {
  auto none = [] {};
  struct row {
    std::string reason;
    const store::User* by;
    std::function<void()> arrange, undo;
    bj::object details;  // besides reason and at
    bool blocked;
  } rows[] = {
      {"user",
       &dave,
       [&] { ASSERT_FALSE(live.st().SetUserDisabled(dave.ID, true, "admin")); },
       [&] { ASSERT_FALSE(live.st().SetUserDisabled(dave.ID, false, "admin")); },
       {{"user", dave.ID}},
       false},
      {"workspace",
       &dave,
       [&] { ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root")); },
       [&] { ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, "")); },
       {{"frozen", true}, {"archived", false}},
       false},
      {"denied", &ron, none, none, {}, false},
      {"blocked",
       &dave,
       none,
       none,
       {{"problems", bj::array{"publish.requiredMissing", "publish.fieldRemoved"}}},
       true},
      {"cms.notConnected",
       &dave,
       [&] { ASSERT_FALSE(serverTestPeer::cms(*live.srv).saveConfig(cmsConfig{})); },
       [&] { live.connectCMS(fake.URL(), fake.Token()); },
       {},
       false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    int64_t id = r.blocked ? package({newEntry({{"body", "x"}, {"gone_field", 1}})}) : changed(std::to_string(n++));
    int64_t at = now() - 5;
    setDue(id, at, *r.by);
    clearEvents();
    r.arrange();
    EXPECT_EQ(pass(), 1);
    r.undo();

    store::Package p = pkg(id);
    EXPECT_EQ(p.State, "ready");
    EXPECT_FALSE(p.ScheduledAt.has_value());
    bj::object details = r.details;
    details["reason"] = r.reason;
    details["at"] = at;
    auto log = entries(id);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Type, "schedule_failed");
    EXPECT_EQ(log.back().Username, "system");
    EXPECT_EQ(log.back().Details, details);
    auto audit = live.auditOf("package.scheduleFailed");
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0].Username, "system");
    EXPECT_EQ(audit[0].Details.at("package_id"), id);
    EXPECT_EQ(audit[0].Details.at("reason"), bj::value(r.reason));
    auto failed = eventsOf("package.publish_failed");
    ASSERT_EQ(failed.size(), 1u);
    const bj::object& d = failed[0].Data;
    EXPECT_EQ(d.at("reason"), "scheduled");
    EXPECT_EQ(d.at("schedule_reason"), bj::value(r.reason));
    EXPECT_EQ(d.at("recipients"), (bj::value{alice.ID, r.by->ID}));  // authors, creator, scheduler
    EXPECT_EQ(d.at("by"), r.by->ID);
    EXPECT_FALSE(d.contains("actor"));
    EXPECT_EQ(pass(), 0);  // ended once
  }
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(live.auditOf("package.scheduleFailed").size(), std::size(rows));
}

TEST_F(Schedule, ReasonOfARunThatDidNotSend) {
  checkResult blocked;
  blocked.problems = {problem("warning", "pkg.one")};
  blocked.items.resize(2);
  blocked.items[0].problems = {problem("blocker", "item.a"), problem("info", "item.b")};
  blocked.items[1].problems = {problem("warning", "item.c")};
  struct row {
    runResult rr;
    std::string reason;
    bj::object details;
  } rows[] = {
      {runResult{.blocked = blocked}, "blocked", {{"problems", bj::array{"pkg.one", "item.a", "item.b", "item.c"}}}},
      {runResult{.err = publishLocked("publishing")}, "publish.inProgress", {}},
      {runResult{.err = Error("disk I/O error")}, "error", {}},
  };
  for (const auto& r : rows) {
    bj::object details;
    EXPECT_EQ(publisher::scheduleReason(r.rr, details), r.reason);
    EXPECT_EQ(details, r.details) << r.reason;
  }
}

// A workspace that cannot be read says nothing about the schedule: it stays for the next pass.
TEST_F(Schedule, ReadFailureKeepsTheSchedule) {
  int64_t id = changed();
  int64_t at = now() - 1;
  setDue(id, at, dave);
  auto db = store::storeTestPeer::db(live.st());
  ASSERT_TRUE(db.Exec("ALTER TABLE workspace_mounts RENAME TO mounts_away").ok());
  EXPECT_EQ(pass(), 1);
  ASSERT_TRUE(db.Exec("ALTER TABLE mounts_away RENAME TO workspace_mounts").ok());
  EXPECT_EQ(pkg(id).ScheduledAt, at);
  EXPECT_TRUE(eventsOf("package.publish_failed").empty());
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(pkg(id).State, "published");
}

// The due list is read when a pass begins: a schedule taken back while earlier runs of the pass
// went on is not run, and a run cut short by the server's stop keeps its schedule.
TEST_F(Schedule, RunsHonourChangesAndStops) {
  int64_t t = now();
  int64_t id = changed();
  ASSERT_EQ(schedule(web, id, t + 60).status, 200);
  live.clock.Advance(std::chrono::seconds(60));
  store::Package listed = pkg(id);
  ASSERT_EQ(unschedule(web, id).status, 200);
  publisher pub(*live.srv);
  pub.runSchedule(Context::Background(), listed);
  EXPECT_EQ(pkg(id).State, "ready");

  ASSERT_EQ(schedule(web, id, t + 120).status, 200);
  live.clock.Advance(std::chrono::seconds(60));
  Context stopped = Context::Background().WithCancel();
  stopped.Cancel();
  pub.runSchedule(stopped, pkg(id));
  EXPECT_EQ(pkg(id).ScheduledAt, t + 120);
  EXPECT_EQ(pub.RunSchedules(stopped), 0);

  EXPECT_EQ(batches(), 0u);
  EXPECT_TRUE(eventsOf("package.publish_failed").empty());
  EXPECT_TRUE(live.auditOf("package.scheduleFailed").empty());
}

// A schedule taken back or replaced while the run's check was under way: the start transaction
// finds it changed, so nothing goes out in the name of the person the pass read, and the schedule
// as it stands now is left alone (a replacement runs at its own time, for its own person).
TEST_F(Schedule, ScheduleChangedDuringTheCheckDoesNotPublish) {
  struct row {
    std::string name;
    std::function<void(int64_t id)> change;
    std::vector<std::string> protocol;
  } rows[] = {
      {"taken back",
       [&](int64_t id) { ASSERT_EQ(unschedule(web, id).status, 200); },
       {"scheduled", "schedule_cancelled"}},
      {"replaced by olga's",
       [&](int64_t id) { ASSERT_EQ(schedule(owner, id, now() + 120).status, 200); },
       {"scheduled", "scheduled"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t id = changed(r.name);
    ASSERT_EQ(schedule(web, id, now() + 60).status, 200);
    live.clock.Advance(std::chrono::seconds(60));
    clearEvents();
    int checks = 0;
    serverTestPeer::publishing(*live.srv).setAfterCheck([&](checkResult&) {
      if (checks++ == 0) r.change(id);
    });
    EXPECT_EQ(pass(), 1);
    serverTestPeer::publishing(*live.srv).setAfterCheck(nullptr);
    EXPECT_EQ(checks, 1);

    store::Package p = pkg(id);
    EXPECT_EQ(p.State, "ready");
    EXPECT_FALSE(p.Pending());
    EXPECT_EQ(p.PublishAttempt, 0);
    EXPECT_EQ(batches(), 0u);
    EXPECT_EQ(protocol(id), r.protocol);
    EXPECT_TRUE(eventsOf("package.publish_failed").empty());
    EXPECT_TRUE(live.auditOf("package.scheduleFailed").empty());
    EXPECT_TRUE(live.auditOf("package.scheduledRun").empty());
    if (r.protocol.back() == "schedule_cancelled") {
      EXPECT_FALSE(p.ScheduledAt.has_value());
      EXPECT_EQ(p.ScheduledByID, 0);
      continue;
    }
    // The replacement stays and, at its time, runs on behalf of its own person.
    ASSERT_TRUE(p.ScheduledAt.has_value());
    EXPECT_EQ(p.ScheduledByID, olga.ID);
    live.clock.Advance(std::chrono::seconds(120));
    EXPECT_EQ(pass(), 1);
    auto sent = fake.RequestsTo("POST", "/api/v1/batch");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::Parse(sent[0].Body).value().at("on_behalf_of"), bj::value("olga"));
    EXPECT_EQ(pkg(id).State, "published");
    EXPECT_EQ(pkg(id).PublishByID, olga.ID);
  }
}

// The server's stop does not wait for the batch time-out of a scheduled run whose CMS holds its
// answer: the send ends, records nothing, and the package keeps its batch for the next start.
TEST_F(Schedule, StopEndsAScheduledSendWaitingForTheCMS) {
  int64_t id = changed();
  setDue(id, now() - 10, dave);
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Delay = std::chrono::seconds(60),
                 .AfterApply = true});
  live.srv->StartLoops();
  for (int i = 0; i < 2000 && batches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(batches(), 1u);
  auto stopped = std::async(std::launch::async, [&] { live.srv->StopLoops(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  store::Package p = pkg(id);
  EXPECT_EQ(p.State, "publishing");
  EXPECT_FALSE(p.PublishBody.empty());
  EXPECT_TRUE(eventsOf("package.publish_failed").empty());
}

}  // namespace
}  // namespace tp::server
