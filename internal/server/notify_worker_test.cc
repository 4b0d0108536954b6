// Deadline reminders, escalation, the CMS health notices and the worker's housekeeping, on a fake
// clock.
#include <set>

#include "internal/server/notify.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

constexpr int64_t kDaySec = 86400;

// One package in review, entered at T, on which each test moves the fake clock and looks at who
// was notified. Times in the tests are offsets from T, so the expected windows can be read off
// directly.
struct Deadlines : ::testing::Test {
  LiveServer live;
  store::User root, alice, bob, carl, dave, erin;
  store::Workspace ws;
  store::Package pkg;
  int64_t T = 0;

  void SetUp() override {
    live.start();
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");  // author
    bob = live.makeUser("bob");      // reviewer
    carl = live.makeUser("carl");    // reviewer
    dave = live.makeUser("dave");    // deputy
    erin = live.makeUser("erin");    // deputy who is also an author
    ws.Name = "Newsroom";
    ws.Members = {{.UserID = alice.ID}, {.UserID = erin.ID}};
    store::Stage s;
    s.ID = "s1";
    s.Name = "Legal";
    s.Rule = "all";
    // Two days put the reminder window at T + 1 day and the due time at T + 2 days, the two limits
    // the tests probe.
    s.DeadlineDays = 2;
    s.Reviewers = {{.UserID = bob.ID}, {.UserID = carl.ID}};
    // dave is a plain deputy. erin is also an author of the package, so she must drop out of the
    // escalation.
    s.EscalateTo = {{.UserID = dave.ID}, {.UserID = erin.ID}};
    ws.Chain.Stages = {s};
    ASSERT_FALSE(live.st().CreateWorkspace(ws));
    T = Unix(live.clock.Now());
    pkg.WorkspaceID = ws.ID;
    pkg.Title = "Spring";
    pkg.CreatedBy = alice.ID;
    pkg.Authors = {alice.ID, erin.ID};
    // Created first so that the package has an ID, then saved again with its review state.
    ASSERT_FALSE(live.st().CreatePackage(pkg));
    pkg.State = "in_review";
    pkg.Round = 1;
    pkg.Stage = 0;
    pkg.StageSince = T;
    pkg.ContentHash = "hash-now";
    // The deadline check reads the chain held by the package, so a test can change pkg.Chain
    // without touching the workspace.
    pkg.Chain = ws.Chain;
    ASSERT_FALSE(live.st().SavePackage(pkg));
  }

  // Takes an absolute time and advances the clock by the difference, so a test should call it with
  // rising times.
  void at(int64_t t) { live.clock.Advance(std::chrono::seconds(t - Unix(live.clock.Now()))); }
  // What each user got since the last call, as "user:type".
  std::set<std::string> pass(Server& s) {
    serverTestPeer::checkDeadlines(s);
    return received();
  }
  // Drains the new notifications of all six users. IDs seen in an earlier call are skipped, so an
  // empty set means nothing was added since then. As the result is a set, two new notices of one
  // type for one user show up as one entry.
  std::set<std::string> received() {
    std::set<std::string> out;
    for (const store::User* u : {&root, &alice, &bob, &carl, &dave, &erin}) {
      auto list = live.st().ListNotifications(u->ID, false, 0, 100);
      for (const auto& n : list.value_or(std::vector<store::Notification>{})) {
        if (!seen_.insert(n.ID).second) continue;
        out.insert(u->Username + ":" + n.Type);
        // Keeps one notice per type for checks on its parameters. With several recipients, the
        // last one read wins.
        last_[n.Type] = n;
      }
    }
    return out;
  }
  std::set<int64_t> seen_;
  std::map<std::string, store::Notification> last_;
};

// Walks one stage through its whole life: before the window, the reminder, a restart, the due
// time, long after it, and a new start of the stage.
TEST_F(Deadlines, SoonThenOverdueOnceAcrossARestart) {
  using S = std::set<std::string>;
  Server& s = *live.srv;
  // One second before the window opens nothing may go out. The next step lands exactly on the
  // limit, which already counts as inside.
  at(T + kDaySec - 1);
  EXPECT_EQ(pass(s), S{});
  at(T + kDaySec);
  EXPECT_EQ(pass(s), (S{"bob:deadline_soon", "carl:deadline_soon"}));
  EXPECT_EQ(last_["deadline_soon"].Params.at("due_at"), T + 2 * kDaySec);
  EXPECT_EQ(last_["deadline_soon"].Params.at("stage_name"), "Legal");
  // A second pass at the same time finds the ":soon" mark set and sends nothing.
  EXPECT_EQ(pass(s), S{});

  // A fresh server on the same database remembers what went out.
  ServerOptions o;
  // Clock and data directory are shared with the first server, as is the store, so only what the
  // first server held in memory is lost.
  o.Now = live.clock.AsClock();
  o.DataDir = live.ts.dir.path().string();
  o.EncryptionKey = "0123456789abcdef0123456789abcdef-test-key";
  auto restarted = New(live.st(), std::move(o));
  EXPECT_EQ(pass(*restarted), S{});

  // bob approves the current content; carl's approval is for an older hash and counts as none.
  store::Approval a{.PackageID = pkg.ID,
                    .Round = 1,
                    .Stage = 0,
                    .StageID = "s1",
                    .UserID = bob.ID,
                    .Username = "bob",
                    .ContentHash = "hash-now"};
  ASSERT_FALSE(live.st().AddApproval(a));
  store::Approval old{.PackageID = pkg.ID,
                      .Round = 1,
                      .Stage = 0,
                      .StageID = "s1",
                      .UserID = carl.ID,
                      .Username = "carl",
                      .ContentHash = "hash-before"};
  ASSERT_FALSE(live.st().AddApproval(old));
  // Exactly the due time, which already counts as overdue. bob has approved the current hash and
  // is left out.
  at(T + 2 * kDaySec);
  // Overdue: carl is reminded, the deputy dave escalated to; erin is an author and never a deputy.
  EXPECT_EQ(pass(*restarted), (S{"carl:deadline_overdue", "dave:escalation"}));
  EXPECT_EQ(last_["escalation"].Params.at("due_at"), T + 2 * kDaySec);
  // The first server sees the mark set by the restarted one, since both use the same store.
  EXPECT_EQ(pass(s), S{});
  at(T + 5 * kDaySec);
  EXPECT_EQ(pass(*restarted), S{});

  auto events = live.st().ListEvents(pkg.ID);
  ASSERT_TRUE(events.ok());
  int escalated = 0;
  for (const auto& e : *events) {
    if (e.Type != "escalated") continue;
    ++escalated;
    EXPECT_EQ(e.Username, "system");
    EXPECT_EQ(e.Stage, -1);
    // One, not two: erin is listed in EscalateTo but was dropped as an author.
    EXPECT_EQ(e.Details.at("deputies"), 1);
    EXPECT_EQ(e.Details.at("stage_name"), "Legal");
  }
  EXPECT_EQ(escalated, 1);
  auto audit = live.auditOf("package.escalated");
  // Asserted rather than expected, because the next lines index into the result.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Details.at("deputies"), 1);
  EXPECT_EQ(audit[0].Details.at("package_id"), pkg.ID);

  // A new start of the stage makes new reminders.
  pkg.StageSince = T + 5 * kDaySec;
  ASSERT_FALSE(live.st().SavePackage(pkg));
  at(T + 6 * kDaySec);
  // The new start makes the due time T + 7 days, so the reminder window opens at T + 6 days. bob's
  // approval has the same round and hash and still counts, so only carl is reminded.
  EXPECT_EQ(pass(s), (S{"carl:deadline_soon"}));
}

// The first pass comes a day after the due time. It marks the skipped reminder as sent along with
// the overdue notice, so the later pass has nothing left to send.
TEST_F(Deadlines, DownOverTheReminderSendsOnlyOverdue) {
  at(T + 3 * kDaySec);
  EXPECT_EQ(pass(*live.srv),
            (std::set<std::string>{"bob:deadline_overdue", "carl:deadline_overdue", "dave:escalation"}));
  at(T + 4 * kDaySec);
  EXPECT_EQ(pass(*live.srv), std::set<std::string>{});
}

// The clock stands a day past the due time, so the unchanged package would send overdue notices.
// The first two cases drop out through the state filter of ListPackages, the others in deadlineOf.
TEST_F(Deadlines, OnlyPackagesInReviewWithADeadline) {
  struct Case {
    std::string name;
    std::function<void(store::Package&)> change;
  };
  std::vector<Case> cases = {
      {"editing", [](store::Package& p) { p.State = "editing"; }},
      {"ready", [](store::Package& p) { p.State = "ready"; }},
      {"no deadline", [](store::Package& p) { p.Chain->Stages[0].DeadlineDays = 0; }},
      {"stage beyond the chain", [](store::Package& p) { p.Stage = 3; }},
      {"never entered", [](store::Package& p) { p.StageSince = 0; }},
      {"no chain", [](store::Package& p) { p.Chain.reset(); }},
  };
  at(T + 3 * kDaySec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so the cases do not add up.
    store::Package p = pkg;
    c.change(p);
    ASSERT_FALSE(live.st().SavePackage(p));
    EXPECT_EQ(pass(*live.srv), std::set<std::string>{});
  }
}

// carl is already a reviewer and erin an author, which leaves no deputy. The reviewers still get
// their overdue notice, but there is no escalation and no audit entry.
TEST_F(Deadlines, NoEscalationWhenEveryDeputyIsReviewerOrAuthor) {
  pkg.Chain->Stages[0].EscalateTo = {{.UserID = carl.ID}, {.UserID = erin.ID}};
  ASSERT_FALSE(live.st().SavePackage(pkg));
  at(T + 2 * kDaySec);
  EXPECT_EQ(pass(*live.srv), (std::set<std::string>{"bob:deadline_overdue", "carl:deadline_overdue"}));
  EXPECT_TRUE(live.auditOf("package.escalated").empty());
}

TEST_F(Deadlines, CMSHealthNotices) {
  Server& s = *live.srv;
  // Reports one failed CMS check at T + t. The administrators hear of an outage only once failures
  // have lasted 600 seconds.
  auto fail = [&](int64_t t) {
    at(T + t);
    serverTestPeer::notifyCMSHealth(s, false);
  };
  fail(0);
  fail(300);
  serverTestPeer::notifyCMSHealth(s, true);  // recovered before 600 s: silent
  EXPECT_EQ(received(), std::set<std::string>{});
  EXPECT_EQ(serverTestPeer::cms(s).statusCopy().failing_since, 0);

  // A new outage starts counting here: 1300 is 300 seconds in and silent, 1600 reaches 600 and
  // sends the notice.
  fail(1000);
  fail(1300);
  EXPECT_EQ(received(), std::set<std::string>{});
  fail(1600);
  EXPECT_EQ(received(), (std::set<std::string>{"root:cms_unreachable"}));
  EXPECT_EQ(last_["cms_unreachable"].Link, "admin/cms");
  // The outage is still the same one, so root is not told twice.
  fail(1900);
  EXPECT_EQ(received(), std::set<std::string>{});
  serverTestPeer::notifyCMSHealth(s, true);
  auto list = live.st().ListNotifications(root.ID, false, 0, 10);
  ASSERT_EQ(list->size(), 1u);  // the recovery takes the place of the unread outage notice
  EXPECT_EQ((*list)[0].Type, "cms_recovered");
  EXPECT_EQ(serverTestPeer::cms(s).statusCopy().failing_since, 0);
  EXPECT_FALSE(serverTestPeer::cms(s).statusCopy().fail_notified);
}

// Drives the worker by single steps. The first step on a server only keeps house; the second comes
// three days later, far beyond the 600 seconds, so it keeps house too.
TEST_F(Deadlines, WorkerKeepsHouseFirstThenEveryTenMinutes) {
  // A read notification older than the retention goes at housekeeping.
  ASSERT_FALSE(live.st().SetSetting("notifications", R"({"retention_days":0})"));  // reads as 90
  store::Notification n{.UserID = bob.ID, .Type = "comment"};
  ASSERT_TRUE(live.st().AddNotification(n).ok());
  // The purge is for read notifications, so the comment has to be read before its age matters.
  ASSERT_TRUE(live.st().MarkRead(bob.ID, {}).ok());
  Context ctx = Context::Background();
  // At 89 days the comment is within the 90-day retention. The same pass adds bob's overdue
  // notice, hence two entries.
  at(T + 89 * kDaySec);
  serverTestPeer::notifyWorkerStep(*live.srv, ctx);
  EXPECT_EQ(live.st().ListNotifications(bob.ID, false, 0, 10)->size(), 2u);  // kept, plus the overdue notice
  at(T + 92 * kDaySec);
  serverTestPeer::notifyWorkerStep(*live.srv, ctx);  // housekeeping is due again
  auto left = live.st().ListNotifications(bob.ID, false, 0, 10);
  ASSERT_EQ(left->size(), 1u);
  // At 92 days the comment is past the retention and gone. The overdue notice is unread and only
  // three days old, so it stays.
  EXPECT_EQ((*left)[0].Type, "deadline_overdue");
}

}  // namespace
}  // namespace tp::server
