// Routing of events to notifications over a small world: administrators (one disabled), a
// workspace with an owner, members and a two-stage chain, a package in review and an outsider.
#include <map>
#include <set>

#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/testing.h"

namespace tp::server {

// The test peer's steps of the notifications (testing.h).
void serverTestPeer::loadSMTP(Server& s) { s.notify_->loadSMTP(s.Store); }
// Each step builds a short-lived notifier over the server and its notify_ member. What has to last
// between steps is kept there, not in the notifier.
void serverTestPeer::notifyWorkerStep(Server& s, const Context& ctx) { notifier(s, *s.notify_).workerStep(ctx); }
void serverTestPeer::checkDeadlines(Server& s) { notifier(s, *s.notify_).checkDeadlines(); }
void serverTestPeer::streamBeat(Server& s) { notifier(s, *s.notify_).streamBeat(); }

namespace {

// What one user received: the notifications, newest first.
using inbox = std::vector<store::Notification>;

// Every user stands for one way of being reached or left out: root by role, carl as owner, alice
// as author and member, jurgen as plain member, bob and erin as reviewers, dave by nothing. The
// tests compare whole deliveries, so a change to one role here changes many expectations.
struct Routing : ::testing::Test {
  LiveServer live;
  store::User root, root2, alice, bob, carl, dave, erin, jurgen;
  store::Workspace ws;
  store::Package pkg;

  void SetUp() override {
    live.start();
    root = live.makeUser("root", "admin");
    root2 = live.makeUser("root2", "admin");
    ASSERT_FALSE(live.st().SetUserDisabled(root2.ID, true, "admin"));
    // Alice and bob get display names that differ from their usernames. That lets the rows show
    // that "by_name" prefers the display name ("Bob B") and falls back to the username ("erin").
    alice = makeNamed("alice", "Alice A");
    bob = makeNamed("bob", "Bob B");
    carl = live.makeUser("carl");
    dave = live.makeUser("dave");  // no role anywhere
    erin = live.makeUser("erin");
    // A name outside ASCII, needed for the mention tests.
    jurgen = live.makeUser("jürgen");

    ws.Name = "Newsroom";
    ws.Owners = {{.UserID = carl.ID}};
    ws.Members = {{.UserID = alice.ID}, {.UserID = jurgen.ID}};
    ws.Chain.Stages = {stage("Legal", bob), stage("Final", erin)};
    ASSERT_FALSE(live.st().CreateWorkspace(ws));
    // Comes last, as the package copies the workspace's ID and review chain.
    pkg = makePackage("Spring");
  }

  store::User makeNamed(const std::string& name, const std::string& display) {
    store::User u = live.makeUser(name);
    u.DisplayName = display;
    EXPECT_FALSE(live.st().UpdateUser(Context::Background(), u));
    return u;
  }
  // One reviewer and the rule "one". The ID is derived from the name, so stage names have to
  // differ within a chain.
  static store::Stage stage(const std::string& name, const store::User& reviewer) {
    store::Stage s;
    s.ID = "s" + name;
    s.Name = name;
    s.Rule = "one";
    s.Reviewers = {{.UserID = reviewer.ID}};
    return s;
  }
  // A package by alice, in review at the second stage.
  store::Package makePackage(const std::string& title) {
    store::Package p;
    p.WorkspaceID = ws.ID;
    p.Title = title;
    p.CreatedBy = alice.ID;
    p.Authors = {alice.ID};
    // Created first, then moved into review with a second save; the ID obtained here is what the
    // events refer to.
    EXPECT_FALSE(live.st().CreatePackage(p));
    p.State = "in_review";
    p.Round = 1;
    // Stages count from zero, so 1 is "Final" with erin as its reviewer, and bob's "Legal" stage
    // lies behind.
    p.Stage = 1;
    // The package carries its own copy of the chain.
    p.Chain = ws.Chain;
    EXPECT_FALSE(live.st().SavePackage(p));
    return p;
  }

  // Stamped with the test clock. The tests read the store directly after this call without
  // waiting, so they depend on the notifications being written before it returns.
  void emit(const std::string& type, boost::json::object data) {
    live.srv->emit(Event{type, Unix(live.clock.Now()), std::move(data)});
  }
  // Every user's notifications since the last call, by user name.
  std::map<std::string, inbox> received() {
    // Users with nothing new get no entry, so an empty map means that nobody was told anything.
    // root2 is included although disabled, to catch a delivery that should not happen.
    std::map<std::string, inbox> out;
    for (const store::User* u : {&root, &root2, &alice, &bob, &carl, &dave, &erin, &jurgen}) {
      auto list = live.st().ListNotifications(u->ID, false, 0, 100);
      EXPECT_TRUE(list.ok());
      for (auto& n : list.value_or(inbox{})) {
        // seen_ lasts across calls, so each call gives just the difference. A row updated in place
        // keeps its ID and is not reported again.
        if (!seen_.insert(n.ID).second) continue;
        out[u->Username].push_back(n);
      }
    }
    return out;
  }
  // The received notifications as "user:type" in user order, for comparing whole deliveries.
  std::set<std::string> who(const std::map<std::string, inbox>& got) {
    // Being a set, this hides a second notification of the same type to the same user. Where that
    // matters a test also has to check the size of the inbox.
    std::set<std::string> out;
    for (const auto& [name, list] : got) {
      for (const auto& n : list) out.insert(name + ":" + n.Type);
    }
    return out;
  }
  // The parameters common to the notifications about a package; the expected rows add their own to
  // these.
  boost::json::object base(const store::Package& p) {
    return {{"title", p.Title}, {"workspace", ws.Name}, {"package_id", p.ID}, {"workspace_id", ws.ID}};
  }
  boost::json::object with(const store::Package& p, boost::json::object extra) {
    boost::json::object o = base(p);
    // A key present in both takes the extra value.
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  }
  std::string link(const store::Package& p) { return "packages/" + std::to_string(p.ID); }

  std::set<int64_t> seen_;
};

boost::json::array ids(std::initializer_list<int64_t> v) {
  boost::json::array a;
  for (int64_t id : v) a.push_back(id);
  return a;
}

// Sends each event to the same world and compares all recipients, then the content of one type of
// notification. The rows leave the package unchanged, so the expectations of one do not depend on
// those before it.
TEST_F(Routing, EveryEventRow) {
  const int64_t P = pkg.ID;
  const std::string L = link(pkg);
  // Comment events link to the single comment, by its "comment_id", instead of to the package
  // alone.
  const std::string commentLink = L + "/comment/77";
  // An empty set of recipients means that nobody may be told; params and link are then not looked
  // at.
  struct Row {
    std::string name, type;
    boost::json::object data;
    std::set<std::string> recipients;  // "user:type"
    boost::json::object params;        // of every notification of the row's first type
    std::string link;
  };
  // Recipients named in an event are candidates, not a final list. In the first row alice is the
  // actor, dave cannot see the package and 0.0 is nobody, which leaves erin. In the ready row
  // root, carl, alice and jürgen may publish, and alice, though an author, gets one notification
  // instead of two. In the rejected row erin is the actor and dave has no access, so of the four
  // names mentioned just bob gets a mention, alice having been told of the rejection.
  std::vector<Row> rows = {
      {"review requested: outsider and actor left out, doubles read as ids",
       "review.requested",
       {{"package_id", P},
        {"actor", alice.ID},
        {"stage_name", "Final"},
        {"recipients", boost::json::array{double(erin.ID), double(dave.ID), double(alice.ID), 0.0}}},
       {"erin:review_requested"},
       with(pkg, {{"stage_name", "Final"}}),
       L},
      {"stage approved, not ready",
       "package.approved",
       {{"package_id", P}, {"actor", bob.ID}, {"by", bob.ID}, {"stage_name", "Legal"}, {"completed", true}},
       {"alice:stage_approved"},
       with(pkg, {{"stage_name", "Legal"}, {"by_name", "Bob B"}}),
       L},
      {"approval that makes the package ready says nothing",
       "package.approved",
       {{"package_id", P}, {"actor", bob.ID}, {"completed", true}, {"ready", true}},
       {},
       {},
       ""},
      {"approval of a stage not completed says nothing",
       "package.approved",
       {{"package_id", P}, {"actor", bob.ID}, {"completed", 1}},
       {},
       {},
       ""},
      {"ready: an author who may publish hears only that",
       "package.ready",
       {{"package_id", P}, {"actor", erin.ID}, {"recipients", ids({dave.ID})}},
       {"root:ready_to_publish", "carl:ready_to_publish", "alice:ready_to_publish", "jürgen:ready_to_publish"},
       base(pkg),
       L},
      {"rejected: recipients, then mentions outside the authors",
       "package.rejected",
       {{"package_id", P},
        {"actor", erin.ID},
        {"by", erin.ID},
        {"stage_name", "Final"},
        {"comment", "ask @bob, not @alice. or @erin or @dave"},
        {"recipients", ids({alice.ID})}},
       {"alice:package_rejected", "bob:mention"},
       with(pkg,
            {{"stage_name", "Final"}, {"by_name", "erin"}, {"comment", "ask @bob, not @alice. or @erin or @dave"}}),
       L},
      {"comment: mentions first, participants after",
       "comment.added",
       {{"package_id", P},
        {"actor", alice.ID},
        {"by", alice.ID},
        {"comment_id", 77},
        {"body", "@CARL. please check (@bob"},
        {"recipients", ids({dave.ID})}},
       {"bob:mention", "carl:mention", "erin:comment"},
       with(pkg, {{"by_name", "Alice A"}, {"body", "@CARL. please check (@bob"}}),
       commentLink},
      {"external comment without a label",
       "comment.external",
       {{"package_id", P}, {"comment_id", 77}, {"name", "Visitor"}, {"link_label", 5}, {"body", "hi @bob"}},
       {"alice:comment", "bob:comment", "carl:comment", "erin:comment"},
       with(pkg, {{"name", "Visitor"}, {"body", "hi @bob"}, {"variant", "externalNoLabel"}}),
       commentLink},
      {"published",
       "package.published",
       {{"package_id", P}, {"actor", carl.ID}, {"by", carl.ID}, {"recipients", ids({alice.ID, carl.ID, dave.ID})}},
       {"alice:package_published"},
       with(pkg, {{"by_name", "carl"}}),
       L},
      {"publish failed: a conflict wins over uncertain; enabled administrators appended",
       "package.publish_failed",
       {{"package_id", P}, {"reason", "conflict"}, {"uncertain", true}, {"recipients", ids({alice.ID})}},
       {"alice:publish_failed", "root:publish_failed"},
       with(pkg, {{"variant", "conflict"}}),
       L},
      {"publish failed: scheduled",
       "package.publish_failed",
       {{"package_id", P},
        {"actor", root.ID},
        {"reason", "scheduled"},
        {"uncertain", true},
        {"recipients", ids({alice.ID})}},
       {"alice:publish_failed"},
       with(pkg, {{"variant", "scheduled"}}),
       L},
      {"publish failed: uncertain",
       "package.publish_failed",
       {{"package_id", P}, {"uncertain", true}, {"recipients", ids({})}},
       {"root:publish_failed"},
       with(pkg, {{"variant", "uncertain"}}),
       L},
      {"publish failed: no variant",
       "package.publish_failed",
       {{"package_id", P}, {"uncertain", false}, {"by", carl.ID}},
       {"root:publish_failed"},
       with(pkg, {{"by_name", "carl"}}),
       L},
      {"reopened with a planned publish: its planner is told who ended it",
       "package.reopened",
       {{"package_id", P}, {"actor", carl.ID}, {"schedule_at", 1000}, {"schedule_by", bob.ID}},
       {"bob:publish_failed"},
       with(pkg, {{"variant", "schedule_ended"}, {"by_name", "carl"}}),
       L},
      {"discarded with a planned publish",
       "package.discarded",
       {{"package_id", P}, {"actor", carl.ID}, {"schedule_at", 1000}, {"schedule_by", bob.ID}},
       {"bob:publish_failed"},
       with(pkg, {{"variant", "schedule_discarded"}, {"by_name", "carl"}}),
       L},
      {"the planner ended the plan: nobody to tell",
       "package.reopened",
       {{"package_id", P}, {"actor", bob.ID}, {"schedule_at", 1000}, {"schedule_by", bob.ID}},
       {},
       {},
       ""},
      {"reopened without a planned publish", "package.reopened", {{"package_id", P}, {"actor", carl.ID}}, {}, {}, ""},
      {"chain overridden",
       "package.chain_overridden",
       {{"package_id", P},
        {"actor", root.ID},
        {"by", root.ID},
        {"reason", "urgent"},
        {"recipients", ids({alice.ID, bob.ID, root.ID})}},
       {"alice:chain_overridden", "bob:chain_overridden"},
       with(pkg, {{"by_name", "root"}, {"reason", "urgent"}}),
       L},
      {"unknown package", "package.published", {{"package_id", P + 100}, {"recipients", ids({alice.ID})}}, {}, {}, ""},
      {"no package id", "package.published", {{"recipients", ids({alice.ID})}}, {}, {}, ""},
      {"unknown type", "package.weird", {{"package_id", P}, {"recipients", ids({alice.ID})}}, {}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emit(row.type, row.data);
    // Called for rows without recipients too, since it also marks what was delivered as seen.
    auto got = received();
    EXPECT_EQ(who(got), row.recipients);
    // Nothing was delivered, so there is no content to compare.
    if (row.recipients.empty()) continue;
    // The set is sorted, so the first entry decides which type is checked:
    // "alice:package_rejected" gives "package_rejected". In the comment row it is "bob:mention",
    // so the mentions of bob and carl are compared and erin's comment is passed over.
    std::string first = row.recipients.begin()->substr(row.recipients.begin()->find(':') + 1);
    for (const auto& [user, list] : got) {
      for (const auto& n : list) {
        // Other types in the same row may carry different parameters, so they are checked for
        // their recipients alone.
        if (n.Type != first) continue;
        EXPECT_EQ(n.Params, row.params) << user << " " << json::Marshal(n.Params).value_or("");
        EXPECT_EQ(n.Link, row.link) << user;
        EXPECT_EQ(n.PackageID, P);
      }
    }
  }
}

// Who may publish decides between two types. Members lose that right here, so alice falls back to
// what an author gets and jürgen, a member but no author, gets nothing.
TEST_F(Routing, ReadyWhereOnlyOwnersPublish) {
  ws.OwnersPublishOnly = true;
  ASSERT_FALSE(live.st().UpdateWorkspace(ws));
  emit("package.ready", {{"package_id", pkg.ID}});
  // The administrator and the owner keep the right to publish; the event names no recipients, so
  // all three are found from the package and its workspace.
  EXPECT_EQ(who(received()),
            (std::set<std::string>{"root:ready_to_publish", "carl:ready_to_publish", "alice:package_ready"}));
  // Archived: nobody may publish, the authors still hear that the package is ready.
  ws.Archived = true;
  ASSERT_FALSE(live.st().UpdateWorkspace(ws));
  emit("package.ready", {{"package_id", pkg.ID}});
  // Not even the administrator or the owner is asked to publish in an archived workspace.
  EXPECT_EQ(who(received()), (std::set<std::string>{"alice:package_ready"}));
}

// Repeats a whole string, which the string constructor cannot do for letters of more than one byte
// such as "ü".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Checks first which names are read from a text, then which of them lead to a notification.
TEST_F(Routing, MentionPattern) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // An @ does not count directly after a letter, a dot, a dash, an underscore or another @. Dots,
  // dashes and underscores at the end of a name are dropped. Length is counted in characters, not
  // bytes: 70 times "ü" is cut to 64, which is 128 bytes. The 63 "é" followed by "._" are cut to
  // 64 characters first, and then the remaining dot is dropped, leaving 63.
  std::vector<Case> cases = {
      {"a@b.c", {}},
      {"mail me: x@bob.com", {}},
      {"(@bob", {"bob"}},
      {"@b only", {}},
      {"@Alice.", {"Alice"}},
      {"@jürgen-_. hi", {"jürgen"}},
      {"@bob @bob,@bob", {"bob", "bob", "bob"}},
      {"-@bob _@bob .@bob @@bob", {}},
      {"@" + std::string(70, 'x'), {std::string(64, 'x')}},
      {"@" + repeat("ü", 70) + " @" + repeat("é", 63) + "._", {repeat("ü", 64), repeat("é", 63)}},
      {"@.bob", {}},
  };
  // The names come back as written, repeats included; case and duplicates are dealt with later,
  // when accounts are looked up.
  for (const auto& c : cases) EXPECT_EQ(mentionNames(c.text), c.names) << c.text;

  // Found without regard to case, each account once, only those who may see the package.
  emit("comment.added",
       {{"package_id", pkg.ID}, {"actor", bob.ID}, {"body", "@Alice. @ALICE @jürgen @dave @root2 @nobody @bob"}});
  auto got = received();
  // Bob is the actor, dave has no access, root2 is disabled and "nobody" has no account. Carl and
  // erin are not mentioned and hear of the comment as participants.
  EXPECT_EQ(who(got), (std::set<std::string>{"alice:mention", "jürgen:mention", "carl:comment", "erin:comment"}));
  // who() would merge two mentions of alice into one entry, so the count is checked here.
  EXPECT_EQ(got["alice"].size(), 1u);
}

// Two differences from the package events: the actor and the disabled administrator are both
// notified.
TEST_F(Routing, SchemaInboxReachesEveryAdministratorAndMergesWithoutMail) {
  ASSERT_FALSE(live.st().SetSetting("smtp", R"({"host":"127.0.0.1","port":2525,"from_addr":"tp@example.org"})"));
  // Settings written straight to the store have to be loaded into the running server before the
  // event, or the mail would be decided without them.
  serverTestPeer::loadSMTP(*live.srv);
  for (store::User* u : {&root, &root2}) {
    // Each administrator needs an address for a mail to be queued.
    u->Email = u->Username + "@example.org";
    ASSERT_FALSE(live.st().UpdateUser(Context::Background(), *u));
  }
  emit("schema.inbox", {{"open", 3}, {"new", 2}, {"actor", root.ID}});
  auto got = received();
  EXPECT_EQ(who(got), (std::set<std::string>{"root:schema_inbox", "root2:schema_inbox"}));
  // The event's "open" is stored under the name "count".
  EXPECT_EQ(got["root"][0].Params, (boost::json::object{{"count", 3}, {"new", 2}}));
  EXPECT_EQ(got["root"][0].Link, "admin/cms/inbox");
  // The earlier notification is still unread, and this one is merged into it: root keeps a single
  // row whose count is now 4. The list is read from the store directly because received() would
  // skip the known ID.
  emit("schema.inbox", {{"open", 4}, {"new", 1}});
  auto list = live.st().ListNotifications(root.ID, false, 0, 10);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Params.at("count"), 4);
  // Asks for what is due 100000 seconds ahead, so that mails held back for later are included.
  auto mails = live.st().DueMails(Unix(live.clock.Now()) + 100000);
  ASSERT_TRUE(mails.ok());
  std::map<int64_t, size_t> items;  // per user
  // A mail can hold several items, so items are added up per user instead of counting mails. Two
  // events yield one item each for root and root2, as the merged one adds none.
  for (const auto& m : *mails) items[m.UserID] += m.Items.size();
  EXPECT_EQ(items, (std::map<int64_t, size_t>{{root.ID, 1}, {root2.ID, 1}}));
}

// Event data is loosely typed JSON; these conversions turn whatever is there into an ID, with 0
// for anything unusable.
TEST(RoutingData, IDs) {
  // The JSON library keeps signed, unsigned and floating numbers as separate kinds, so each has a
  // key here.
  boost::json::object d{{"i", 7},        {"u", boost::json::value(uint64_t(8))},
                        {"f", 9.9},      {"neg", -2.5},
                        {"s", "5"},      {"b", true},
                        {"huge", 1e300}, {"list", boost::json::array{1, 2.7, "x", nullptr, -3}},
                        {"notlist", 4}};
  EXPECT_EQ(toID(d, "i"), 7);
  EXPECT_EQ(toID(d, "u"), 8);
  // Fractions are cut toward zero: 9.9 gives 9 and -2.5 gives -2.
  EXPECT_EQ(toID(d, "f"), 9);
  EXPECT_EQ(toID(d, "neg"), -2);
  // Text is not parsed, even when it holds digits, and a boolean is not taken as 1.
  EXPECT_EQ(toID(d, "s"), 0);
  EXPECT_EQ(toID(d, "b"), 0);
  // Far beyond the range of a 64-bit integer; converting such a double directly would be undefined
  // in C++, so the range has to be tested first.
  EXPECT_EQ(toID(d, "huge"), 0);
  EXPECT_EQ(toID(d, "missing"), 0);
  // Unusable elements become 0 and keep their place, so the result is as long as the input.
  // Callers have to skip the zeros.
  EXPECT_EQ(toIDs(d, "list"), (std::vector<int64_t>{1, 2, 0, 0, -3}));
  // A value that is not a list gives an empty result, not a list of one.
  EXPECT_TRUE(toIDs(d, "notlist").empty());
}

TEST(RoutingGuard, FaultIsLoggedAndSwallowed) {
  // Capturing has to start before the guarded call, as the message goes to standard error.
  testing::internal::CaptureStderr();
  // An exception that escaped the guard would fail the test here. The event type passed in
  // reappears in the log line, which tells which event went wrong.
  guardEvent("package.ready", [] { throw std::runtime_error("boom"); });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("notify package.ready: panic: boom"), std::string::npos) << log;
}

}  // namespace
}  // namespace tp::server
