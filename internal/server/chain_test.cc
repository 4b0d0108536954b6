// The evaluation of approval chains: rules, the four-eyes rule, deadlines and escalation, stages
// that cannot be completed, and who may approve.
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/base/clock.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

constexpr int64_t kDay = 86400;

// Gives each test a fresh store with six users and a group of three, of whom ben and cat are the
// current members. The tests build packages and stages in memory, and only waitingFor needs them
// stored.
struct Chain : ::testing::Test {
  store::TempStore ts;
  FakeClock clock;
  std::map<std::string, int64_t> ids;
  int64_t desk = 0;
  int64_t now = 0;

  void SetUp() override {
    // Store and tests share one clock, so that now and the expiry below refer to the same time.
    ts->SetClock(clock.AsClock());
    now = Unix(clock.Now());
    for (std::string name : {"ann", "ben", "cat", "dan", "eve", "fay"}) {
      store::User u;
      u.Username = name;
      ASSERT_FALSE(ts->CreateUser(u, "a long enough password"));
      ids[name] = u.ID;
    }
    store::Group g;
    g.Name = "Desk";
    ASSERT_FALSE(ts->CreateGroup(g));
    desk = g.ID;
    ASSERT_FALSE(ts->AddMember(desk, ids["ben"], store::OriginManual, std::nullopt));
    ASSERT_FALSE(ts->AddMember(desk, ids["cat"], store::OriginManual, std::nullopt));
    // Ended ten seconds before now, so the group must resolve to ben and cat alone; no expected
    // line in the table lists fay.
    ASSERT_FALSE(ts->AddMember(desk, ids["fay"], store::OriginManual, now - 10));  // expired
  }

  // ids.at throws on an unknown name, so a typo fails the test instead of yielding user 0.
  store::Principal U(const std::string& name) { return {.UserID = ids.at(name)}; }
  store::Principal G() { return {.GroupID = desk}; }
  store::Stage stage(std::string rule, std::vector<store::Principal> reviewers, int64_t n = 0) {
    store::Stage s;
    // Stages with the same rule and n share an ID and a name. That does no harm here, because
    // evalChain tells stages apart by their index.
    s.ID = "s" + std::to_string(n) + rule;
    s.Name = "Stage " + rule;
    s.Rule = std::move(rule);
    s.N = n;
    s.Reviewers = std::move(reviewers);
    return s;
  }
  std::vector<int64_t> authors(std::initializer_list<const char*> names) {
    std::vector<int64_t> out;
    for (const char* n : names) out.push_back(ids.at(n));
    return out;
  }
  // PackageID stays unset, which is enough for evalChain and canApprove as they don't look at it;
  // an approval meant for the store needs it set.
  store::Approval approval(const std::string& who, int64_t round, int64_t stage, std::string hash) {
    store::Approval a;
    a.UserID = ids.at(who);
    a.Username = who;
    a.Round = round;
    a.Stage = stage;
    a.ContentHash = std::move(hash);
    return a;
  }
};

std::string names(const std::vector<userRef>& refs) {
  std::string out;
  for (const auto& r : refs) out += (out.empty() ? "" : ",") + r.Name;
  return out;
}

// One line per stage with what the tests look at.
std::string describe(const stageEval& e) {
  // Flags are added in this fixed order, so the expected strings must list them the same way, for
  // example " current escalated overdue".
  std::string flags;
  if (e.done) flags += " done";
  if (e.current) flags += " current";
  if (e.skipped) flags += " skipped";
  if (e.unsatisfiable) flags += " unsatisfiable";
  if (e.escalated) flags += " escalated";
  if (e.overdue) flags += " overdue";
  return "need=" + std::to_string(e.needed) + " have=" + std::to_string(e.approvals.size()) +
         " eligible=" + names(e.eligibleRefs) + " excluded=" + names(e.excludedRefs) +
         " deputies=" + names(e.deputyRefs) + flags;
}

TEST_F(Chain, EvaluationTable) {
  // The three targets take the three paths of the escalation loop: eve becomes a deputy, ann is
  // skipped as an existing reviewer, and dan is excluded in the case that makes him an author.
  store::Stage escalating = stage("all", {U("ann"), U("ben")});
  escalating.DeadlineDays = 2;
  escalating.EscalateTo = {U("eve"), U("ann"), U("dan")};
  struct Case {
    std::string name;
    std::vector<store::Stage> stages;
    // Changes the package the loop prepares, which starts in editing with content hash "h" and
    // round and stage at their defaults.
    std::function<void(store::Package&)> pkg;
    std::vector<store::Approval> approvals;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"one: any eligible reviewer",
       {stage("one", {U("ann"), G()})},
       [](store::Package&) {},
       {},
       {"need=1 have=0 eligible=ann,ben,cat excluded= deputies="}},
      {"all: authors are excluded and not needed",
       {stage("all", {U("ann"), U("ben"), U("cat"), U("dan")})},
       [&](store::Package& p) { p.Authors = authors({"dan"}); },
       {},
       {"need=3 have=0 eligible=ann,ben,cat excluded=dan deputies="}},
      {"n: three of three",
       {stage("n", {U("ann"), G()}, 3)},
       [](store::Package&) {},
       {},
       {"need=3 have=0 eligible=ann,ben,cat excluded= deputies="}},
      {"n: an author leaves two of three",
       {stage("n", {U("ann"), G()}, 3)},
       [&](store::Package& p) { p.Authors = authors({"ann"}); },
       {},
       {"need=0 have=0 eligible=ben,cat excluded=ann deputies= unsatisfiable"}},
      {"every reviewer an author",
       {stage("one", {U("ann"), U("ben")})},
       [&](store::Package& p) {
         // Named in reverse on purpose: the expected "ann,ben" shows that the order of the authors
         // does not reach the output.
         p.Authors = authors({"ben", "ann"});
       },
       {},
       {"need=0 have=0 eligible= excluded=ann,ben deputies= unsatisfiable"}},
      {"deleted user and group count nobody",
       {stage("one", {{.UserID = 999}, {.GroupID = 888}})},
       [](store::Package&) {},
       {},
       {"need=0 have=0 eligible= excluded= deputies= unsatisfiable"}},
      {"after the deadline a deputy stands in; the author stays out",
       {escalating},
       [&](store::Package& p) {
         // The two-day deadline passed a day ago. Two approvals are still needed, from ann, ben or
         // eve, and only eve's counts, since ben approved the hash "old".
         p.State = "in_review";
         p.StageSince = now - 3 * kDay;
         p.Authors = authors({"dan"});
       },
       {approval("eve", 0, 0, "h"), approval("ben", 0, 0, "old")},
       {"need=2 have=1 eligible=ann,ben,eve excluded=dan deputies=eve current escalated overdue"}},
      {"before the deadline nobody stands in",
       {escalating},
       [&](store::Package& p) {
         // One of two days has passed, so eve is not eligible yet and her approval is ignored,
         // although round, stage and hash match.
         p.State = "in_review";
         p.StageSince = now - kDay;
       },
       {approval("eve", 0, 0, "h")},
       {"need=2 have=0 eligible=ann,ben excluded= deputies= current"}},
      {"no stage start: no escalation, no due time",
       {escalating},
       [&](store::Package& p) { p.State = "in_review"; },
       {},
       {"need=2 have=0 eligible=ann,ben excluded= deputies= current"}},
      {"in review: earlier stages done, approvals of another round do not count",
       {stage("one", {U("ann")}), stage("one", {U("ben")})},
       [&](store::Package& p) {
         // Stage 0 is done and shows only its latest round, so ann's two approvals give have=1.
         // Stage 1 is current in round 2, where ben's approval from round 1 does not count.
         p.State = "in_review";
         p.Stage = 1;
         p.Round = 2;
       },
       {approval("ann", 1, 0, "h"), approval("ann", 2, 0, "h"), approval("ben", 1, 1, "h")},
       {"need=1 have=1 eligible=ann excluded= deputies= done",
        "need=1 have=0 eligible=ben excluded= deputies= current"}},
      {"editing after a rejection that continues: stages before the resume stage are done",
       {stage("one", {U("ann")}), stage("one", {U("ben")})},
       [&](store::Package& p) {
         // The state stays editing, so stage 0 is done through the resume stage and stage 1 is
         // neither done nor current.
         p.Round = 1;
         p.ResumeStage = 1;
       },
       {},
       {"need=1 have=0 eligible=ann excluded= deputies= done", "need=1 have=0 eligible=ben excluded= deputies="}},
      {"ready by an override from stage 2 of 4",
       {stage("one", {U("ann")}), stage("one", {U("ann")}), stage("one", {U("ann")}), stage("one", {U("ann")})},
       [&](store::Package& p) {
         // FromStage counts from 0, so the first two stages remain done and the last two are
         // skipped.
         p.State = "ready";
         p.Override = store::ChainOverride{.FromStage = 2};
       },
       {},
       {"need=1 have=0 eligible=ann excluded= deputies= done", "need=1 have=0 eligible=ann excluded= deputies= done",
        "need=1 have=0 eligible=ann excluded= deputies= skipped",
        "need=1 have=0 eligible=ann excluded= deputies= skipped"}},
      {"discarded: nothing done, current or skipped",
       {stage("one", {U("ann")})},
       [&](store::Package& p) {
         // Round and resume stage have the values that finish a stage in editing; here they must
         // have no effect, as they are read only in that state.
         p.State = "discarded";
         p.Round = 1;
         p.ResumeStage = 1;
       },
       {},
       {"need=1 have=0 eligible=ann excluded= deputies="}},
      {"empty chain", {}, [](store::Package&) {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no case depends on what an earlier one looked up.
    auto dir = directory::make(*ts);
    ASSERT_TRUE(dir.ok());
    store::Package p;
    p.State = "editing";
    p.ContentHash = "h";
    c.pkg(p);
    std::vector<std::string> got;
    // Passes the same now from which the cases computed StageSince, so the deadlines come out
    // exact.
    for (const auto& e : evalChain(*dir, p, c.stages, c.approvals, now)) got.push_back(describe(e));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Chain, DisplayOfMissingPrincipalsAndDueTime) {
  auto dir = directory::make(*ts);
  ASSERT_TRUE(dir.ok());
  // Neither 999 nor 888 exists in the store. Such principals must still be shown, by their number,
  // although they resolve to nobody.
  store::Stage s = stage("one", {{.UserID = 999}, {.GroupID = 888}, G()});
  s.DeadlineDays = 2;
  store::Package p;
  p.State = "in_review";
  // One day into a two-day deadline: the due time is already reported, but the stage is not
  // overdue.
  p.StageSince = now - kDay;
  auto evals = evalChain(*dir, p, {s}, {}, now);
  ASSERT_EQ(evals.size(), 1u);
  boost::json::object o = stageEvalJSON(evals[0]);
  EXPECT_EQ(o.at("reviewers").at(0).at("label"), "#999");
  EXPECT_EQ(o.at("reviewers").at(0).at("missing"), true);
  EXPECT_EQ(o.at("reviewers").at(1).at("label"), "#888");
  EXPECT_EQ(o.at("reviewers").at(2).at("label"), "Desk");
  EXPECT_FALSE(o.at("reviewers").at(2).as_object().contains("missing"));
  EXPECT_EQ(o.at("due_at"), p.StageSince + 2 * kDay);
  EXPECT_EQ(o.at("overdue"), false);
  EXPECT_EQ(o.at("escalate_to").as_array().size(), 0u);
  EXPECT_EQ(o.at("deputies").as_array().size(), 0u);  // lists are never null
}

TEST_F(Chain, WhoMayApprove) {
  store::Stage s = stage("all", {U("ann"), U("ben"), U("cat")});
  // The stage began an hour ago, so now lies before this one-day deadline; the later evaluation at
  // now + kDay, 25 hours after the start, lies past it.
  s.DeadlineDays = 1;
  s.EscalateTo = {U("eve")};
  store::Package p;
  p.State = "in_review";
  p.ContentHash = "h";
  p.Round = 1;
  p.StageSince = now - 3600;
  p.Authors = authors({"cat"});
  // Ann approved the current content and ben an older one, so only ann counts as having approved.
  std::vector<store::Approval> approvals = {approval("ann", 1, 0, "h"), approval("ben", 1, 0, "old")};
  auto dir = directory::make(*ts);
  ASSERT_TRUE(dir.ok());
  auto evals = evalChain(*dir, p, {s}, approvals, now);
  auto code = [&](const std::string& who, bool checkApproved) {
    Err e = canApprove(p, evals, ids.at(who), approvals, checkApproved);
    // An empty Err holds no apierr::Error, so the lambda returns "" when the user may approve.
    const apierr::Error* c = apierr::As(e);
    return c == nullptr ? std::string() : c->Code;
  };
  EXPECT_EQ(code("ann", true), "review.alreadyApproved");
  EXPECT_EQ(code("ann", false), "");  // may still reject
  EXPECT_EQ(code("ben", true), "");   // approved another content
  EXPECT_EQ(code("cat", true), "review.ownChanges");
  EXPECT_EQ(code("eve", true), "review.notReviewer");  // before the deadline
  EXPECT_EQ(code("dan", true), "review.notReviewer");

  // Past the deadline the escalation target is a member.
  auto late = evalChain(*dir, p, {s}, approvals, now + kDay);
  // The approvals hold none by eve, so the check for an earlier approval lets her through as well.
  EXPECT_FALSE(canApprove(p, late, ids.at("eve"), approvals, true));

  // waitingFor reads the approvals of the current round from the store.
  store::Workspace w;
  w.Name = "W";
  ASSERT_FALSE(ts->CreateWorkspace(w));
  store::Package stored;
  stored.WorkspaceID = w.ID;
  stored.Title = "t";
  stored.ContentHash = "h";
  ASSERT_FALSE(ts->CreatePackage(stored));
  // StageSince is left unset, so the stored package has no running deadline and eve plays no part
  // in what follows.
  stored.State = "in_review";
  stored.Round = 1;
  stored.Chain = store::Chain{.Stages = {s}, .AfterReject = "restart"};
  stored.Authors = authors({"cat"});
  ASSERT_FALSE(ts->SavePackage(stored));
  store::Approval a = approval("ann", 1, 0, "h");
  // Ties the approval to the stored package; waitingFor looks approvals up by package ID and
  // round.
  a.PackageID = stored.ID;
  ASSERT_FALSE(ts->AddApproval(a));
  // Ann has already approved, ben has not, and cat is an author, so the package waits for ben
  // alone.
  for (auto [who, want] : std::vector<std::pair<std::string, bool>>{{"ann", false}, {"ben", true}, {"cat", false}}) {
    auto wf = waitingFor(*dir, stored, ids.at(who), now);
    ASSERT_TRUE(wf.ok());
    EXPECT_EQ(wf->first, want) << who;
  }

  // An empty chain: nobody may approve, even in review.
  EXPECT_EQ(apierr::As(canApprove(p, {}, ids.at("ann"), {}, true))->Code, "package.stateInvalid");
}

TEST_F(Chain, FirstUnsatisfiableStage) {
  auto dir = directory::make(*ts);
  ASSERT_TRUE(dir.ok());
  store::Package p;
  // Leaves cat as the only possible reviewer: stage 0 can be completed, while stages 1 and 2 have
  // nobody eligible.
  p.Authors = authors({"ann", "ben"});
  std::vector<store::Stage> stages = {stage("one", {U("cat")}), stage("all", {U("ann"), U("ben")}),
                                      stage("one", {U("ann")})};
  // The quotes in the name show that the message escapes them, while the stage parameter carries
  // the name unchanged.
  stages[1].Name = R"(Legal "A")";
  auto evals = evalChain(*dir, p, stages, {}, now);
  // Starting at 0, the search passes the first stage and stops at the second, with no eligible and
  // two excluded users. Starting at 2, it reports the third stage, which has one excluded user.
  Err e = unsatisfiable(evals, 0);
  const apierr::Error* c = apierr::As(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "review.stageUnsatisfiable");
  EXPECT_EQ(c->Msg, R"(stage "Legal \"A\"" cannot be completed: not enough reviewers who did not work on the package)");
  EXPECT_EQ(c->Params.at("stage"), R"(Legal "A")");
  EXPECT_EQ(c->Params.at("eligible"), 0);
  EXPECT_EQ(c->Params.at("excluded"), 2);
  EXPECT_EQ(apierr::As(unsatisfiable(evals, 2))->Params.at("excluded"), 1);
  // The chain has three stages, so 3 is just past the end and 7 well beyond it; the loop runs for
  // neither.
  EXPECT_FALSE(unsatisfiable(evals, 3));
  EXPECT_FALSE(unsatisfiable(evals, 7));
}

}  // namespace
}  // namespace tp::server
