// The review of packages over HTTP: a three-stage chain walked through with approvals, rejections,
// withdrawal, reopening by an edit, the four-eyes rule, the override, discard with the clean-up of
// private files in the fake CMS, and submit racing an edit.
#include <mutex>
#include <set>
#include <thread>

#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/server/drafts.h"
#include "internal/server/notify.h"
#include "internal/server/packages.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

// Runs each test against its own live server, with one workspace whose chain takes one approval at
// Desk, all reviewers at Legal and two of three group members at Board. Tests act through post and
// live.request as different callers, then check the reply against what the store, the audit log
// and the collected events hold. Items are added and edited straight in the store, so edit calls
// touchContent itself to update hash, authors and state. SetUp must finish first, since package
// and setChain need ws; a usual test then runs package, edit and submit before any review step.
struct Review : ::testing::Test {
  LiveServer live;
  // Stays unconnected until a test calls live.connectCMS; of the tests here just the discard with
  // file clean-up does so.
  cms::fake::FakeCMS fake;
  store::User root, olga, alice, bob, mia, carol, dave, erin, frank;
  caller admin, owner, web, bobWeb, miaWeb, carolWeb, daveWeb, erinWeb, frankWeb;
  store::Group board;
  int64_t ws = 0;
  std::mutex mu;
  std::vector<Event> events;  // guarded by mu

  void SetUp() override {
    live.start();
    // Registered before any user or package exists, so the list holds events from the start. The
    // lock covers handlers that run on another thread than the test reading through eventsOf.
    live.srv->OnEvent([this](const Event& e) {
      std::lock_guard g(mu);
      events.push_back(e);
    });
    root = live.makeUser("root", "admin");
    admin = live.browser(root);
    // The pointers let one loop fill the fixture's fields. Each user is stored before its browser
    // is made, because browser takes the finished user. mia gets no reviewer role, so she stands
    // for a plain member with no part in a review.
    for (auto [u, c, name] :
         std::vector<std::tuple<store::User*, caller*, std::string>>{{&olga, &owner, "olga"},
                                                                     {&alice, &web, "alice"},
                                                                     {&bob, &bobWeb, "bob"},
                                                                     {&mia, &miaWeb, "mia"},
                                                                     {&carol, &carolWeb, "carol"},
                                                                     {&dave, &daveWeb, "dave"},
                                                                     {&erin, &erinWeb, "erin"},
                                                                     {&frank, &frankWeb, "frank"}}) {
      *u = live.makeUser(name);
      *c = live.browser(*u);
    }
    board.Name = "Board";
    ASSERT_FALSE(live.st().CreateGroup(board));
    // carol also reviews Desk and dave also Legal, so both meet a package twice. frank comes in
    // through this group alone, which makes him a reviewer of the last stage only.
    for (auto* u : {&carol, &dave, &frank}) {
      ASSERT_FALSE(live.st().AddMember(board.ID, u->ID, store::OriginManual, std::nullopt));
    }
    store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News", .State = "released"};
    ASSERT_FALSE(live.st().PutCMSArea(area));
    ASSERT_FALSE(live.st().SetCMSAreaState(area.Key, "released"));
    // Builds the {"user_id":N} objects for the request below. The reviewers carol, dave and erin
    // are listed in stages but not as members of the workspace.
    auto u = [](const store::User& x) { return R"({"user_id":)" + std::to_string(x.ID) + "}"; };
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Newsroom","mounts":[{"kind":"collection","ref":5}],"owners":[)" + u(olga) +
                               R"(],"members":[)" + u(alice) + "," + u(bob) + "," + u(mia) +
                               R"(],"chain":{"after_reject":"restart","stages":[
            {"name":"Desk","rule":"one","reviewers":[)" +
                               u(carol) + R"(],"deadline_days":1,"escalate_to":[)" + u(erin) + R"(]},
            {"name":"Legal","rule":"all","reviewers":[)" +
                               u(dave) + "," + u(erin) + R"(]},
            {"name":"Board","rule":"n","n":2,"reviewers":[{"group_id":)" +
                               std::to_string(board.ID) + "}]}]}}");
    // A failed creation has to end the set-up here, since reading the id needs a successful reply
    // and later paths are built from it.
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
  }

  std::string path(int64_t id, const std::string& tail = "") { return "/api/v1/packages/" + std::to_string(id) + tail; }
  // The body may stay empty: approve accepts that, while reject answers it with
  // common.invalidJSON.
  Reply post(const caller& c, int64_t id, const std::string& action, const std::string& body = "") {
    return live.request(c, "POST", path(id, "/" + action), body);
  }
  // A package created by creator holding one item.
  int64_t package(const caller& creator) {
    Reply r = live.request(creator, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages",
                           R"({"title":"Spring"})");
    EXPECT_EQ(r.status, 201) << r.raw;
    int64_t id = r.at("package").at("id").as_int64();
    // AddItem bypasses touchContent, so adding the item does not make the creator an author. Tests
    // that need an author call edit with the user of their choice, who may differ from the
    // creator.
    store::PackageItem it;
    it.PackageID = id;
    it.Kind = "item";
    it.CollectionID = 5;
    it.CMSID = 7;
    it.Op = "update";
    it.Area = "collection:5";
    it.Base = boost::json::object{{"data", boost::json::object{{"title", "a"}}}};
    // Draft starts equal to Base, so the item carries no change until edit writes another title.
    it.Draft = it.Base;
    EXPECT_FALSE(live.st().AddItem(it));
    return id;
  }
  // A change of the package's item by user, as an item save makes it.
  bool edit(int64_t id, const store::User& user, const std::string& title) {
    reopening reopened;
    // The item and the package's hash, authors and state change in one transaction. Split in two,
    // a submit could slip between them and store a hash that does not match the items, which
    // SubmitRacingAnEdit would catch.
    Err e = live.st().WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, tx.ListItems(id));
      store::PackageItem it = items.at(0);
      it.Draft = boost::json::object{{"data", boost::json::object{{"title", title}}}};
      TP_RETURN_IF_ERROR(tx.SaveItem(it));
      http::Request req;
      // Only the id is filled in; touchContent gets no other package data from here.
      store::Package p;
      p.ID = id;
      TP_ASSIGN_OR_RETURN(reopened, touchContent(tx, req, p, user.ID));
      return {};
    });
    EXPECT_FALSE(e) << e.Text();
    // True when the save took the package out of its review or approval and back to editing, as
    // after "ready" in the first test.
    return reopened.reopened;
  }
  // Reads the row from the store and not from a reply, so a check on it proves that the step was
  // saved.
  store::Package stored(int64_t id) { return live.st().GetPackage(id).value(); }
  std::string hash(int64_t id) { return stored(id).ContentHash; }
  // Returns copies in order of arrival, so callers can index them without holding mu and back() is
  // the newest. Tests call it right after a reply and so rely on the event having been delivered
  // by then.
  std::vector<Event> eventsOf(const std::string& type) {
    std::lock_guard g(mu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // Keeps the order of the event, which several tests compare exactly.
  std::vector<int64_t> recipients(const Event& e) {
    std::vector<int64_t> out;
    for (const auto& v : e.Data.at("recipients").as_array()) out.push_back(v.as_int64());
    return out;
  }
  std::vector<std::string> protocol(int64_t id) {
    std::vector<std::string> out;
    std::vector<store::PackageEvent> log = live.st().ListEvents(id).value();
    for (const auto& e : log) out.push_back(e.Type);
    return out;
  }
  // Loads the whole workspace before changing its chain, so the other fields are written back as
  // they were. Packages under review keep their own copy of the chain and do not follow this
  // change.
  void setChain(const std::function<void(store::Chain&)>& fn) {
    store::Workspace w = live.st().GetWorkspace(ws).value();
    fn(w.Chain);
    ASSERT_FALSE(live.st().UpdateWorkspace(w));
  }
};

// Follows one package through all stages. Stages count from 0 and the stage number rises as each
// is completed, so the finished package stands at 3, one past the last index.
TEST_F(Review, ThreeStagesToReadyAndReopenedByAnEdit) {
  Reply empty =
      live.request(web, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages", R"({"title":"Empty"})");
  EXPECT_EQ(post(web, empty.at("package").at("id").as_int64(), "submit").code(), "package.empty");

  // Creator and author are kept apart on purpose: bob creates, alice edits. Later checks on
  // recipients can then tell which of the two roles an event is addressed to.
  int64_t id = package(bobWeb);
  edit(id, alice, "b");
  Reply r = post(web, id, "submit");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "in_review");
  EXPECT_EQ(r.at("package").at("stage"), 0);
  EXPECT_EQ(r.at("package").at("round"), 1);
  ASSERT_EQ(eventsOf("review.requested").size(), 1u);
  EXPECT_EQ(recipients(eventsOf("review.requested")[0]), std::vector<int64_t>{carol.ID});
  EXPECT_EQ(live.auditOf("package.submitted").at(0).Details.at("stage"), "Desk");
  // The reviewer's task names who submitted it and when the stage is due (Desk: one day).
  Reply tasks = live.request(carolWeb, "GET", "/api/v1/me/tasks");
  ASSERT_EQ(tasks.at("count"), 1) << tasks.raw;
  EXPECT_EQ(tasks.at("tasks").at(0).at("submitted_by"), "alice");
  EXPECT_EQ(tasks.at("tasks").at(0).at("due_at"), Unix(live.clock.Now()) + 86400);
  // A package already in review cannot be submitted again, and the refusal names the state that
  // stood in the way.
  r = post(web, id, "submit");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "package.stateInvalid");
  EXPECT_EQ(r.at("params").at("state"), "in_review");

  // An approval of content the reviewer did not see is refused and writes nothing.
  r = post(carolWeb, id, "approve", R"({"content_hash":"stale"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "review.contentChanged");
  EXPECT_TRUE(live.st().ListApprovals(id, -1)->empty());
  EXPECT_EQ(post(web, id, "approve").code(), "review.notReviewer");
  // Desk (one): carol's approval completes it.
  r = post(carolWeb, id, "approve", R"({"content_hash":")" + hash(id) + R"(","comment":" fine "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("stage"), 1);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("done"), true);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("approvals").at(0).at("comment"), "fine");
  EXPECT_EQ(recipients(eventsOf("review.requested").back()), (std::vector<int64_t>{dave.ID, erin.ID}));
  EXPECT_EQ(eventsOf("package.approved").back().Data.at("completed"), true);
  // carol reviews Desk and Board, but the package now stands at Legal; a reviewer of another stage
  // counts as none.
  EXPECT_EQ(post(carolWeb, id, "approve").code(), "review.notReviewer");
  // Legal (all): two approvals.
  ASSERT_EQ(post(daveWeb, id, "approve").status, 200);
  // One of two approvals leaves the stage open, so the event says completed=false and dave's
  // second attempt is a duplicate that must not count for erin.
  EXPECT_EQ(stored(id).Stage, 1);
  EXPECT_EQ(eventsOf("package.approved").back().Data.at("completed"), false);
  r = post(daveWeb, id, "approve");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "review.alreadyApproved");
  ASSERT_EQ(post(erinWeb, id, "approve").status, 200);
  EXPECT_EQ(stored(id).Stage, 2);
  // Board (2 of 3).
  ASSERT_EQ(post(carolWeb, id, "approve").status, 200);
  EXPECT_EQ(stored(id).State, "in_review");
  r = post(frankWeb, id, "approve");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "ready");
  EXPECT_EQ(r.at("package").at("stage"), 3);
  Event last = eventsOf("package.approved").back();
  EXPECT_EQ(last.Data.at("ready"), true);
  // Only the author alice is told, not bob, who created the package but never edited it.
  EXPECT_EQ(recipients(last), std::vector<int64_t>{alice.ID});
  ASSERT_EQ(eventsOf("package.ready").size(), 1u);
  EXPECT_EQ(live.auditOf("package.ready").size(), 1u);
  auto steps = protocol(id);
  // frank's single approval writes three entries in this order. Comparing just the tail leaves the
  // earlier entries of the protocol open.
  EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()),
            (std::vector<std::string>{"approved", "stage_completed", "ready"}));

  // An edit after approval reopens the review; the approvals belong to the old content.
  EXPECT_TRUE(edit(id, bob, "c"));
  EXPECT_EQ(stored(id).State, "editing");
  r = post(web, id, "submit");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The round counts submissions that went through, so it goes from 1 to 2. The approvals of round
  // 1 no longer count, which is why Desk starts again with 0.
  EXPECT_EQ(r.at("package").at("round"), 2);
  EXPECT_EQ(r.at("package").at("stage"), 0);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("have"), 0);
  EXPECT_EQ(r.at("package").at("waiting_for_me"), false);
}

// Uses three rounds: the first ends in a rejection with "restart", the second in one with
// "continue", the third resumes and is withdrawn.
TEST_F(Review, RejectRestartContinueAndWithdraw) {
  int64_t id = package(bobWeb);
  edit(id, alice, "b");
  ASSERT_EQ(post(web, id, "submit").status, 200);
  ASSERT_EQ(post(carolWeb, id, "approve").status, 200);
  // A comment of blanks counts as missing. This and the next two refusals leave the package in
  // review at Legal, so the valid rejection further down still finds it there.
  EXPECT_EQ(post(daveWeb, id, "reject", R"({"comment":"  "})").code(), "review.commentRequired");
  // 5001 characters is one more than the limit of 5000 that the reply reports.
  Reply r = post(daveWeb, id, "reject", R"({"comment":")" + std::string(5001, 'x') + R"("})");
  EXPECT_EQ(r.code(), "package.commentTooLong");
  EXPECT_EQ(r.at("params").at("max"), 5000);
  EXPECT_EQ(post(daveWeb, id, "reject").code(), "common.invalidJSON");
  r = post(daveWeb, id, "reject", R"({"comment":"fix the title"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "editing");
  EXPECT_EQ(stored(id).ResumeStage, 0);  // restart
  EXPECT_EQ(r.at("comments").at(0).at("kind"), "rejection");
  // The creator hears of it although he never edited.
  EXPECT_EQ(recipients(eventsOf("package.rejected").at(0)), (std::vector<int64_t>{alice.ID, bob.ID}));

  // With "continue" the next submission resumes at the rejected stage with the kept copy.
  setChain([](store::Chain& c) { c.AfterReject = "continue"; });
  // This submission still starts at Desk, because the first rejection stored 0 as the stage to
  // resume. It takes a fresh copy of the chain, now with "continue", so the next rejection stores
  // 1.
  ASSERT_EQ(post(web, id, "submit").status, 200);
  ASSERT_EQ(post(carolWeb, id, "approve").status, 200);
  ASSERT_EQ(post(daveWeb, id, "approve").status, 200);
  // dave may reject a stage he has approved as long as it is open; erin's approval is still
  // lacking, so Legal is not yet completed.
  ASSERT_EQ(post(daveWeb, id, "reject", R"({"comment":"no"})").status, 200);  // after approving
  EXPECT_EQ(stored(id).ResumeStage, 1);
  setChain([](store::Chain& c) { c.Stages.pop_back(); });  // the copy is kept
  r = post(web, id, "submit");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Resuming skips Desk, which shows as done from the round before. The three stages come from the
  // copy taken in round 2, although the workspace's chain has two by now.
  EXPECT_EQ(r.at("package").at("stage"), 1);
  EXPECT_EQ(r.at("package").at("round"), 3);
  EXPECT_EQ(r.at("chain").at("stages").as_array().size(), 3u);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("done"), true);
  auto log = live.st().ListEvents(id).value();
  EXPECT_EQ(log.back().Type, "submitted");
  EXPECT_EQ(log.back().Details.at("resumed"), true);
  EXPECT_EQ(log.back().Stage, 1);

  // Withdraw: not by a member who never worked on it, but by an owner; not while frozen.
  EXPECT_EQ(post(miaWeb, id, "withdraw").code(), "package.notAuthor");
  EXPECT_EQ(post(carolWeb, id, "withdraw").code(), "package.notAuthor");
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  EXPECT_EQ(post(owner, id, "withdraw").code(), "workspace.frozen");
  // dave approved Legal in round 2 already, yet his approval is taken again because round 3 counts
  // afresh. Without erin's the stage stays open, so the package can still be withdrawn below.
  EXPECT_EQ(post(daveWeb, id, "approve").status, 200);  // a frozen workspace still takes approvals
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, ""));
  r = post(owner, id, "withdraw");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "editing");
  // A withdrawal leaves no stage to resume, unlike the rejection before it, which stored 1.
  EXPECT_EQ(stored(id).ResumeStage, 0);
  EXPECT_EQ(post(owner, id, "withdraw").code(), "package.stateInvalid");
  // After the withdrawal the next submission starts over with the workspace's current chain.
  r = post(web, id, "submit");
  EXPECT_EQ(r.at("package").at("stage"), 0);
  EXPECT_EQ(r.at("chain").at("stages").as_array().size(), 2u);
}

// The package lists (all packages, and the workspace's) mark a package that a rejection sent back
// to editing with that rejection, until a submission or another way out of the review follows.
TEST_F(Review, ListsMarkARejectionUntilTheNextSubmission) {
  // Both packages end up in "editing", one by rejection and one by withdrawal, so the state alone
  // cannot explain a difference in their marks.
  int64_t rejected = package(bobWeb), withdrawn = package(bobWeb);
  for (int64_t id : {rejected, withdrawn}) {
    edit(id, alice, "b");
    ASSERT_EQ(post(web, id, "submit").status, 200);
  }
  ASSERT_EQ(post(carolWeb, rejected, "approve").status, 200);
  ASSERT_EQ(post(daveWeb, rejected, "reject", R"({"comment":"fix the title"})").status, 200);
  ASSERT_EQ(post(owner, withdrawn, "withdraw").status, 200);
  // The rejection of each package in both lists, null when it has none.
  auto marks = [&](int64_t id) {
    std::vector<boost::json::value> out;
    for (const std::string& list :
         std::vector<std::string>{"/api/v1/packages?state=open", "/api/v1/workspaces/" + std::to_string(ws)}) {
      Reply r = live.request(web, "GET", list);
      EXPECT_EQ(r.status, 200) << r.raw;
      // One of the lists is a bare array and the other an object with a "packages" member; both
      // shapes are read here.
      const boost::json::array& rows = r.json.is_array() ? r.json.as_array() : r.at("packages").as_array();
      // A text that no real mark equals, so a package lacking in the list fails the test and is
      // not taken for one without a rejection. A missing member and a null both give null.
      boost::json::value mark = "absent from the list";
      for (const auto& row : rows) {
        if (row.at("id") != id) continue;
        const boost::json::value* m = row.as_object().if_contains("rejection");
        mark = m != nullptr ? *m : boost::json::value(nullptr);
      }
      out.push_back(mark);
    }
    return out;
  };
  // stage counts from 0, so 1 is Legal.
  boost::json::object want{{"stage", 1}, {"stage_name", "Legal"}, {"by", "dave"}, {"by_id", dave.ID}};
  for (const boost::json::value& m : marks(rejected)) {
    ASSERT_TRUE(m.is_object()) << m;
    boost::json::object got = m.as_object();
    // The time is not known beforehand, so it is checked for being set and then removed. What is
    // left must match exactly, and an extra member would fail.
    EXPECT_GT(got.at("at").as_int64(), 0);
    got.erase("at");
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(marks(withdrawn), (std::vector<boost::json::value>{nullptr, nullptr}));
  // Edited after the rejection it is still marked; submitted again, no more.
  edit(rejected, alice, "c");
  EXPECT_TRUE(marks(rejected).at(0).is_object());
  ASSERT_EQ(post(web, rejected, "submit").status, 200);
  EXPECT_EQ(marks(rejected), (std::vector<boost::json::value>{nullptr, nullptr}));
}

// Every step of the review tells the open streams of all who may see the package where it now
// stands, also those it sends no notification (a member outside the review, a reviewer of a later
// stage, the actor): submit, approve, reject, withdraw and discard. An account without a role in
// the workspace hears nothing.
TEST_F(Review, OpenViewsFollowEveryStep) {
  store::User zed = live.makeUser("zed");
  // The subscriptions go straight to the hub and are opened before the package exists, so no
  // message about it can be missed.
  auto& hub = serverTestPeer::notify(*live.srv).svc->hub();
  struct listener {
    std::string name;
    std::shared_ptr<notify::Sub> sub;
    bool sees;
  };
  std::vector<listener> subs{{"member outside the review", hub.Subscribe(mia.ID, "mia"), true},
                             {"reviewer of a later stage", hub.Subscribe(frank.ID, "frank"), true},
                             {"owner who acts", hub.Subscribe(olga.ID, "olga"), true},
                             {"outsider", hub.Subscribe(zed.ID, "zed"), false}};
  int64_t id = package(bobWeb);
  edit(id, alice, "b");
  // The rows depend on their order, each needing the state the one before left: carol's approval
  // moves the package to Legal, where dave can reject it, and the rejection allows the second
  // submit.
  struct step {
    std::string name;
    std::function<Reply()> act;
    std::string state;
  } steps[] = {
      {"submit", [&] { return post(web, id, "submit"); }, "in_review"},
      {"approve", [&] { return post(carolWeb, id, "approve"); }, "in_review"},
      {"reject", [&] { return post(daveWeb, id, "reject", R"({"comment":"no"})"); }, "editing"},
      {"submit again", [&] { return post(web, id, "submit"); }, "in_review"},
      {"withdraw", [&] { return post(owner, id, "withdraw"); }, "editing"},
      {"discard", [&] { return post(owner, id, "discard"); }, "discarded"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    Reply r = st.act();
    ASSERT_EQ(r.status, 200) << r.raw;
    // Compared as text, so the order of the members matters as well as their values.
    std::string want = R"({"package_id":)" + std::to_string(id) + R"(,"state":")" + st.state + R"("})";
    for (auto& l : subs) {
      SCOPED_TRACE(l.name);
      // Popping until the queue is empty gives the next step a clean start. The set lets the same
      // message arrive more than once, while one with another state fails; messages of other kinds
      // are ignored.
      std::set<std::string> got;
      while (auto m = l.sub->TryPop()) {
        if (m->Event == "package") got.insert(*m->Data);
      }
      EXPECT_EQ(got, l.sees ? std::set<std::string>{want} : std::set<std::string>{});
    }
  }
  for (auto& l : subs) hub.Unsubscribe(l.sub);
}

TEST_F(Review, FourEyesUnsatisfiableStagesAndOverride) {
  // alice becomes a Desk reviewer so that her approval fails for her own changes and not for lack
  // of a role. carol stays beside her, so Desk can still be completed.
  setChain([&](store::Chain& c) { c.Stages[0].Reviewers.push_back({.UserID = alice.ID}); });
  int64_t id = package(web);
  edit(id, alice, "b");
  ASSERT_EQ(post(web, id, "submit").status, 200);
  EXPECT_EQ(post(web, id, "approve").code(), "review.ownChanges");
  EXPECT_EQ(post(web, id, "reject", R"({"comment":"x"})").code(), "review.ownChanges");
  // The admin role does not make root a reviewer of the stage.
  EXPECT_EQ(post(admin, id, "approve").code(), "review.notReviewer");

  // Legal cannot be completed when both its reviewers worked on the package.
  int64_t stuck = package(web);
  // Legal needs all its reviewers and loses both. Board still has carol and frank for its two
  // approvals, so Legal is the stage named in the refusal.
  edit(stuck, dave, "b");
  edit(stuck, erin, "c");
  Reply r = post(web, stuck, "submit");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "review.stageUnsatisfiable");
  EXPECT_EQ(r.at("params").at("stage"), "Legal");
  EXPECT_EQ(r.at("params").at("excluded"), 2);
  // The hint about overriding is given to an owner and left out for alice, who may not override.
  EXPECT_FALSE(r.at("params").as_object().contains("can_override"));
  r = post(owner, stuck, "submit");
  EXPECT_EQ(r.at("params").at("can_override"), true);
  EXPECT_EQ(stored(stuck).State, "editing");

  // The override: owners only, with a reason; the owner may be an author.
  EXPECT_EQ(post(web, stuck, "override", R"({"reason":"urgent"})").code(), "workspace.ownerRequired");
  EXPECT_EQ(post(owner, stuck, "override", R"({"reason":" "})").code(), "package.overrideReasonRequired");
  r = post(owner, stuck, "override", R"({"reason":")" + std::string(1001, 'x') + R"("})");
  EXPECT_EQ(r.code(), "package.overrideReasonTooLong");
  EXPECT_EQ(r.at("params").at("max"), 1000);
  // Makes olga an author before she overrides, to show that four-eyes does not bind the override.
  edit(stuck, olga, "d");
  r = post(owner, stuck, "override", R"({"reason":" urgent "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "ready");
  // The refused submissions used up no round; the override from editing opens round 1 itself.
  EXPECT_EQ(r.at("package").at("round"), 1);
  EXPECT_EQ(r.at("package").at("chain_override").at("from_state"), "editing");
  EXPECT_EQ(r.at("package").at("chain_override").at("reason"), "urgent");
  for (const auto& s : r.at("chain").at("stages").as_array()) EXPECT_EQ(s.at("skipped"), true);
  auto overridden = eventsOf("package.chain_overridden");
  ASSERT_EQ(overridden.size(), 1u);
  auto to = recipients(overridden[0]);
  std::set<int64_t> got(to.begin(), to.end());
  // alice is here as creator and Desk reviewer, dave, erin and olga as authors, carol and frank as
  // reviewers.
  EXPECT_EQ(got, (std::set<int64_t>{alice.ID, dave.ID, erin.ID, olga.ID, carol.ID, frank.ID}));
  // The authors come first, in the order in which they edited. The order of the others is left
  // open.
  EXPECT_EQ(std::vector<int64_t>(to.begin(), to.begin() + 3), (std::vector<int64_t>{dave.ID, erin.ID, olga.ID}));
  EXPECT_EQ(live.auditOf("package.chainOverridden").at(0).Details.at("stage"), "Desk");
  EXPECT_EQ(post(owner, stuck, "override", R"({"reason":"again"})").code(), "package.stateInvalid");

  // A stage that lost its reviewers takes no approval; the override from review skips it.
  int64_t late = package(bobWeb);
  edit(late, bob, "b");
  ASSERT_EQ(post(bobWeb, late, "submit").status, 200);
  ASSERT_EQ(post(carolWeb, late, "approve").status, 200);
  ASSERT_EQ(post(daveWeb, late, "approve").status, 200);
  ASSERT_EQ(post(erinWeb, late, "approve").status, 200);
  // Without dave and frank the group has just carol left: 1 eligible reviewer where 2 are needed.
  // It happens after submission, so the stage is judged by the group's present members and not
  // those at submit.
  ASSERT_FALSE(live.st().RemoveMember(board.ID, dave.ID, store::OriginManual));
  ASSERT_FALSE(live.st().RemoveMember(board.ID, frank.ID, store::OriginManual));
  // Counted before the refused attempt, to show that it stores no approval.
  size_t approvals = live.st().ListApprovals(late, -1)->size();
  r = post(carolWeb, late, "approve");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "review.stageUnsatisfiable");
  EXPECT_EQ(r.at("params").at("eligible"), 1);
  EXPECT_EQ(live.st().ListApprovals(late, -1)->size(), approvals);
  r = live.request(owner, "GET", path(late));
  EXPECT_EQ(r.at("unsatisfiable").at("code"), "review.stageUnsatisfiable");
  EXPECT_EQ(r.at("can").at("override"), true);
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));  // no obstacle to an override
  r = post(owner, late, "override", R"({"reason":"board is away"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("round"), 1);
  // Stages 0 and 1 were completed properly and stay done; the override skips just stage 2, where
  // it set in. The round stays 1, as the review was already running.
  EXPECT_EQ(r.at("package").at("chain_override").at("from_stage"), 2);
  const auto& stages = r.at("chain").at("stages").as_array();
  EXPECT_EQ(stages[1].at("done"), true);
  EXPECT_EQ(stages[2].at("skipped"), true);
  EXPECT_EQ(eventsOf("package.chain_overridden").back().Data.at("stage"), 2);
  // Index 0 is now the entry for this package, while the same lookup gave "Desk" for the earlier
  // one: the audit log lists the newest first.
  EXPECT_EQ(live.auditOf("package.chainOverridden").at(0).Details.at("stage"), "Board");
  // A content change takes the override away again.
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, ""));
  EXPECT_TRUE(edit(late, bob, "x"));
  EXPECT_FALSE(stored(late).Override);
}

TEST_F(Review, DiscardRemovesItemsLinksAndFiles) {
  live.connectCMS(fake.URL(), fake.Token());
  int64_t id = package(web);
  edit(id, alice, "b");
  cms::FileInfo f;
  f.Name = "a.png";
  f.Private = true;
  int64_t file = fake.AddFile(f, "png");
  for (int64_t fileID : {file, int64_t(999)}) {  // 999: already gone from the CMS
    store::PackageAsset a{.PackageID = id, .FileID = fileID, .Name = "a.png"};
    ASSERT_FALSE(live.st().AddAsset(a));
  }
  // Valid for another day, so the reason found on it afterwards comes from the discard and not
  // from its expiry.
  store::PreviewLink link;
  link.PackageID = id;
  link.TokenHash = "h";
  link.ExpiresAt = Unix(live.clock.Now()) + 86400;
  ASSERT_FALSE(live.st().CreateLink(link));

  edit(id, alice, "c");
  // The state is set directly in the store. The same copy is saved again below, which is harmless
  // only because the refused discards in between change nothing in the row.
  auto p = stored(id);
  p.State = "publish_failed";
  p.PublishBody = "[]";
  ASSERT_FALSE(live.st().SavePackage(p));
  Reply r = post(web, id, "discard");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "publish.inProgress");
  // mia is refused for not being an author even while the publish body blocks the discard, so that
  // check comes first.
  EXPECT_EQ(post(miaWeb, id, "discard").code(), "package.notAuthor");
  // With the body empty, publish_failed no longer stands in the way of a discard.
  p.PublishBody.clear();
  ASSERT_FALSE(live.st().SavePackage(p));
  r = post(web, id, "discard");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "discarded");
  EXPECT_EQ(r.at("items").as_array().size(), 0u);
  EXPECT_TRUE(live.st().ListAssets(id)->empty());
  bool gone = false;
  // Edit serves here to read the fake's state; the answer is carried out through gone.
  fake.Edit([&](cms::fake::State& s) { gone = !s.files.contains(file); });
  EXPECT_TRUE(gone);
  // The link's row is kept and marked as revoked, whereas the items and asset rows are gone.
  EXPECT_EQ(live.st().ListLinks(id)->at(0).RevokeReason, "discarded");
  // Both assets count, including 999, which the CMS did not have: a file already missing there is
  // no failure.
  EXPECT_EQ(live.auditOf("package.discarded").at(0).Details.at("assets"), 2);
  EXPECT_EQ(protocol(id).back(), "discarded");
  EXPECT_EQ(post(web, id, "discard").code(), "package.stateInvalid");
}

TEST_F(Review, DiscardWithoutTheCMSKeepsTheFileRows) {
  // Nobody edits this package, so alice may discard it as its creator without being an author.
  int64_t id = package(web);
  store::PackageAsset a{.PackageID = id, .FileID = 5, .Name = "a.png"};
  ASSERT_FALSE(live.st().AddAsset(a));
  Reply r = post(web, id, "discard");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("state"), "discarded");
  EXPECT_EQ(r.at("assets").as_array().size(), 1u);  // still listed, a later removal tries again
}

// An item saved while the package is submitted: the stored hash always matches the items, and
// the new author is always kept (and so kept out of approving).
TEST_F(Review, SubmitRacingAnEdit) {
  // Repeated because the order of save and submit differs from run to run; the checks have to hold
  // for either.
  for (int round = 0; round < 6; round++) {
    int64_t id = package(web);
    edit(id, alice, "b");
    // The thread borrows id and round by reference, so it is joined before the iteration ends. No
    // ASSERT stands between start and join, as an early return would destroy a running thread and
    // end the process.
    std::thread saver([&] { edit(id, dave, "race " + std::to_string(round)); });
    Reply r = post(web, id, "submit");
    saver.join();
    EXPECT_EQ(r.status, 200) << r.raw;
    store::Package p = stored(id);
    auto items = live.st().ListItems(id).value();
    // Recomputed from the items as stored, so a hash left over from before dave's save would show.
    EXPECT_EQ(p.ContentHash, contentHash(items)) << round;
    EXPECT_TRUE(p.HasAuthor(dave.ID)) << round;
    // Holds when the save came before the submit; otherwise the edit can have sent the package
    // back to editing and there is nothing to approve. carol has to complete Desk first, so that
    // dave is a reviewer of the current stage and is refused for his own change. erin keeps Legal
    // satisfiable.
    if (p.State == "in_review") {
      ASSERT_EQ(post(carolWeb, id, "approve").status, 200);
      EXPECT_EQ(post(daveWeb, id, "approve").code(), "review.ownChanges");
    }
  }
}

}  // namespace
}  // namespace tp::server
