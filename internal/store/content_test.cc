// Tests of the content families: workspaces, packages and items, package records. Every
// parametrized test runs its store calls once directly and once inside WithTx.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/apierr/apierr.h"
#include "internal/base/clock.h"
#include "internal/json/json.h"
#include "internal/store/content_internal.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::store {
namespace {

using boost::json::object;

// Unix seconds from which the expected times are worked out. It has to equal the start of the fake
// clock: a row written before any Advance must read back exactly this value, and one written after
// Advance(10 s) must read kStart + 10.
constexpr int64_t kStart = 1'700'000'000;

// Fixture for the parametrized tests. SetUp puts users and groups in place by SQL, run() carries
// the store calls under test, and raw(), rawRow(), rawInt() and rawText() plant or inspect rows
// behind the store's back. A test that needs both splits its store calls into several run() blocks
// and passes ids between them through locals declared outside the lambdas.
class ContentTest : public RootOrTxTest {
 protected:
  // The ids are fixed because teams, packages and approvals refer to users by foreign key. Tests
  // rely on what is absent too: user 99 and group 77 stand for unknown principals. Bob's empty
  // display name is there for the fallback to the username in DirectoryQueries.
  void SetUp() override {
    raw("INSERT INTO users (id, username, display_name, created_at, updated_at) VALUES "
        "(1, 'alice', 'Alice A', 1, 1), (2, 'bob', '', 1, 1), (3, 'carol', 'Carol', 1, 1)");
    raw("INSERT INTO user_groups (id, name, created_at, updated_at) VALUES "
        "(10, 'editors', 1, 1), (11, 'reviewers', 1, 1)");
  }

  // Runs body on the root store, or on the child store of a transaction.
  void run(const std::function<void(Store&)>& body) { Run(body); }

  // Plain SQL on the root store; only between runs (no transaction open).
  void raw(const std::string& sql, Args args = {}) {
    // Goes to the database beneath the store, so values that the store would normalize or refuse
    // can be planted as they are.
    auto res = storeTestPeer::db(*store_).Exec(sql, args);
    // ASSERT leaves this helper, not the test that called it: after a failed statement the test
    // goes on, with the failure and its SQL recorded.
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().Text();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed query is
  // recorded as a failure and the caller gets an empty row.
  Row rawRow(const std::string& sql) {
    auto row = storeTestPeer::db(*store_).QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() ? *row : Row();
  }
  // For queries with a single integer column, such as a COUNT(*). Used after a run has ended, it
  // sees what that run left in the tables.
  int64_t rawInt(const std::string& sql) {
    int64_t v = 0;
    rawRow(sql).Scan(v);
    return v;
  }
  std::string rawText(const std::string& sql) {
    std::string v;
    rawRow(sql).Scan(v);
    return v;
  }

  // A reference to the base fixture's owning pointer, not a second owner. Binding it here works
  // because base class members are constructed before those of the derived class.
  std::unique_ptr<Store>& store_ = ts_.store;  // on a fake clock at kT0
};

// Makes two tests out of each TEST_P, with the suffixes Direct (false) and InTx (true). The plain
// TEST cases below take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Binding, ContentTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTx" : "Direct"; });

// Sets just the name and writes nothing; the test fills in mounts, team or chain and then calls
// CreateWorkspace itself.
Workspace newWorkspace(std::string name) {
  Workspace w;
  w.Name = std::move(name);
  return w;
}

// Writes the package at once and returns the record as CreatePackage left it, with its id and
// times filled in. The creator is user 1, so the row from SetUp must exist. The state is not set
// here; the tests expect a new package to be "editing".
Package newPackage(Store& s, int64_t workspaceID, std::string title) {
  Package p;
  p.WorkspaceID = workspaceID;
  p.Title = std::move(title);
  p.CreatedBy = 1;
  p.CreatedByName = "Alice A";
  Err err = s.CreatePackage(p);
  // EXPECT rather than ASSERT, because the function has to return a package even after a failure.
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// Builds an item without saving it, so a test can still change fields such as CollectionID before
// AddItem. A CMS id of 0 means an object that does not exist there yet: newItem(p, "page", 0,
// "new-1") gives Op "create" and label "item 0", while id 42 gives "update" and "item 42".
PackageItem newItem(int64_t packageID, std::string kind, int64_t cmsID, std::string tempKey = "") {
  PackageItem it;
  it.PackageID = packageID;
  it.Kind = std::move(kind);
  it.CMSID = cmsID;
  it.TempKey = std::move(tempKey);
  it.Op = cmsID == 0 ? "create" : "update";
  it.Area = "pages";
  it.Label = "item " + std::to_string(cmsID);
  it.Draft = object{{"title", "draft"}};
  return it;
}

// Moves a package to a state the way the review code does: change the record and save it.
void setState(Store& s, Package& p, std::string state) {
  // Takes the package by reference because SavePackage also changes the record it is given, for
  // example by dropping a schedule; the caller's copy then stays in step with the row. No order of
  // states is enforced here, so tests jump straight from "editing" to "published".
  p.State = std::move(state);
  Err err = s.SavePackage(p);
  EXPECT_FALSE(err) << err.Text();
}

// ---- The chain document ----

TEST(Chain, ParseIsLenient) {
  // Two levels of leniency. Text that is not one whole JSON object counts as empty, so the
  // trailing text in the fifth case also loses its "continue". Inside an object each key is judged
  // alone: stages of the wrong type leave after_reject in force, and an after_reject of 5 falls
  // back to "restart" while the stages stay.
  struct Case {
    std::string text;
    size_t stages;
    std::string afterReject;
  } cases[] = {
      {"", 0, "restart"},
      {"{}", 0, "restart"},
      {"not json", 0, "restart"},
      {"[1,2]", 0, "restart"},
      {R"({"after_reject":"continue"} trailing)", 0, "restart"},
      {R"({"stages":"x","after_reject":"continue"})", 0, "continue"},
      {R"({"stages":[{"id":"a"},7],"after_reject":5,"extra":true})", 2, "restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Chain ch = ParseChain(c.text);
    // An array element that is not an object still counts as a stage: [{"id":"a"},7] gives 2, so
    // later stages keep their index.
    EXPECT_EQ(ch.Stages.size(), c.stages);
    EXPECT_EQ(ch.AfterReject, c.afterReject);
  }
  // A value of the wrong type inside a stage is skipped; the other keys are taken.
  Chain ch = ParseChain(R"({"stages":[{"id":"s1","n":"two","rule":"n","deadline_days":3,)"
                        R"("reviewers":[{"user_id":1},{"group_id":"x"}],"escalate_to":null}]})");
  // Must stop the test on failure, since the lines below index the first stage.
  ASSERT_EQ(ch.Stages.size(), 1u);
  EXPECT_EQ(ch.Stages[0].ID, "s1");
  EXPECT_EQ(ch.Stages[0].N, 0);
  EXPECT_EQ(ch.Stages[0].Rule, "n");
  EXPECT_EQ(ch.Stages[0].DeadlineDays, 3);
  // The group id "x" is not a number and reads as 0, but the reviewer stays in the list as an
  // empty principal instead of being dropped.
  EXPECT_EQ(ch.Stages[0].Reviewers, (std::vector<Principal>{{1, 0}, {0, 0}}));
  EXPECT_TRUE(ch.Stages[0].EscalateTo.empty());
}

// Checks the stored text itself and then the reading of damaged text. The first run creates the
// workspace, plain SQL inspects and overwrites the column, and later runs read it back through the
// store.
TEST_P(ContentTest, ChainDocumentStoredNormalized) {
  Stage st;
  st.ID = "s1";
  st.Name = "Legal <&> review";
  st.Rule = "one";
  // One user, one group and one principal with neither id. The last shows in the stored text as
  // {}, because an id of 0 is left out.
  st.Reviewers = {{1, 0}, {0, 10}, {0, 0}};
  int64_t id = 0;
  run([&](Store& s) {
    Workspace w = newWorkspace("Docs");
    w.Chain.Stages = {st};
    // An Err is true when it holds an error, so ASSERT_FALSE means the call succeeded. Within
    // run() a failing ASSERT ends the lambda, not the whole test.
    ASSERT_FALSE(s.CreateWorkspace(w));
    id = w.ID;
  });
  EXPECT_EQ(rawText("SELECT chain FROM workspaces WHERE id = " + std::to_string(id)),
            R"({"stages":[{"id":"s1","name":"Legal \u003c\u0026\u003e review",)"
            R"("reviewers":[{"user_id":1},{"group_id":10},{}],"rule":"one","deadline_days":0,)"
            R"("escalate_to":[]}],"after_reject":"restart"})");

  // Stored chains that are empty, the column default or damaged read as the empty chain.
  for (std::string text : {"", "{}", "{{{"}) {
    SCOPED_TRACE(text);
    // Written by plain SQL so that the damaged text reaches the column unchanged; going through
    // UpdateWorkspace would serialize a Chain instead.
    raw("UPDATE workspaces SET chain = ? WHERE id = ?", {text, id});
    run([&](Store& s) {
      auto w = s.GetWorkspace(id);
      ASSERT_TRUE(w.ok());
      EXPECT_TRUE(w->Chain.Stages.empty());
      EXPECT_EQ(w->Chain.AfterReject, "restart");
    });
  }
}

// ---- Workspaces ----

TEST_P(ContentTest, WorkspaceWriteAndRead) {
  run([&](Store& s) {
    Workspace w = newWorkspace("beta");
    w.Description = "second";
    w.OwnersPublishOnly = true;
    w.Frozen = true;  // not written by create
    // Six mounts go in and four come out. The second page 5 repeats a kind and id already given
    // and is dropped although its other fields differ, so the first entry wins. The kind "site" is
    // dropped without an error.
    w.Mounts = {{"page", 5, 1, "/a"},      {"collection", 7, 0, "News"}, {"page", 5, 9, "/dup"},
                {"site", 1, 0, "dropped"}, {"globals", 0, 0, "Globals"}, {"page", 2, 1, "/b"}};
    // Six entries become four: group 11 is given twice and kept once, {0, 0} names nobody and
    // disappears, and {2, 10} is stored as user 2 alone.
    w.Owners = {{3, 0}, {0, 11}, {2, 10}, {0, 0}, {0, 11}, {0, 10}};
    w.Members = {{1, 0}, {3, 0}};
    ASSERT_FALSE(s.CreateWorkspace(w));
    EXPECT_GT(w.ID, 0);
    // CreateWorkspace fills the id and both times into the caller's record, so w can be used
    // afterwards without reading it again.
    EXPECT_EQ(w.CreatedAt, kStart);
    EXPECT_EQ(w.UpdatedAt, kStart);
    Workspace a = newWorkspace("Alpha");
    ASSERT_FALSE(s.CreateWorkspace(a));

    auto got = s.GetWorkspace(w.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Name, "beta");
    EXPECT_TRUE(got->OwnersPublishOnly);
    EXPECT_FALSE(got->Frozen);
    // The expected order is page, collection, globals, with ids ascending inside a kind: page 2
    // comes before page 5 although it was given last.
    EXPECT_EQ(got->Mounts, (std::vector<Mount>{{"page", 2, 1, "/b"},
                                               {"page", 5, 1, "/a"},
                                               {"collection", 7, 0, "News"},
                                               {"globals", 0, 0, "Globals"}}));
    // Groups first, then users, each ascending; both ids set counts as the user.
    EXPECT_EQ(got->Owners, (std::vector<Principal>{{0, 10}, {0, 11}, {2, 0}, {3, 0}}));
    EXPECT_EQ(got->Members, (std::vector<Principal>{{1, 0}, {3, 0}}));

    auto list = s.ListWorkspaces();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // Alpha was created second but is listed first, so the list does not follow creation order.
    EXPECT_EQ((*list)[0].Name, "Alpha");
    EXPECT_TRUE((*list)[0].Mounts.empty());
    EXPECT_TRUE((*list)[0].Owners.empty());
    // The list has to attach to each workspace its own team and mounts: Alpha stays empty while
    // beta matches the single read field for field.
    EXPECT_EQ((*list)[1].Owners, got->Owners);
    EXPECT_EQ((*list)[1].Mounts, got->Mounts);

    // Names are unique without regard to case, on create and on rename.
    Workspace dup = newWorkspace("ALPHA");
    EXPECT_TRUE(Is(s.CreateWorkspace(dup), ErrWorkspaceNameTaken));
    // This record is the workspace "beta", so the clash is with the other row. The refused name
    // stays in this local copy, which is why the update below starts from a fresh read.
    got->Name = "alpha";
    EXPECT_TRUE(Is(s.UpdateWorkspace(*got), ErrWorkspaceNameTaken));

    // Moves the clock so that a changed UpdatedAt can be told apart from CreatedAt, which must
    // stay at kStart.
    clock_.Advance(std::chrono::seconds(10));
    Workspace up = *s.GetWorkspace(w.ID);
    up.Name = "Gamma";
    // An update replaces the mounts and team as whole lists. Nothing is merged with the old ones,
    // and the empty Members below removes both earlier members.
    up.Mounts = {{"folder", 0, 0, "/"}};
    up.Owners = {{1, 0}};
    up.Members = {};
    ASSERT_FALSE(s.UpdateWorkspace(up));
    auto again = s.GetWorkspace(w.ID);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Name, "Gamma");
    EXPECT_EQ(again->UpdatedAt, kStart + 10);
    EXPECT_EQ(again->CreatedAt, kStart);
    EXPECT_EQ(again->Mounts, (std::vector<Mount>{{"folder", 0, 0, "/"}}));
    EXPECT_EQ(again->Owners, (std::vector<Principal>{{1, 0}}));
    EXPECT_TRUE(again->Members.empty());

    // Replaces both lists again without touching name or mounts. User 2 is given twice as a member
    // and must be stored once.
    ASSERT_FALSE(s.SetWorkspaceTeam(w.ID, {{0, 10}}, {{2, 0}, {2, 0}}));
    again = s.GetWorkspace(w.ID);
    EXPECT_EQ(again->Owners, (std::vector<Principal>{{0, 10}}));
    EXPECT_EQ(again->Members, (std::vector<Principal>{{2, 0}}));

    // The freeze time comes from the clock, hence kStart + 10, and the name is stored as given.
    // Lifting the freeze resets both, and the name passed with that call is not kept.
    ASSERT_FALSE(s.SetWorkspaceFrozen(w.ID, true, "Alice A"));
    again = s.GetWorkspace(w.ID);
    EXPECT_TRUE(again->Frozen);
    EXPECT_EQ(again->FrozenAt, kStart + 10);
    EXPECT_EQ(again->FrozenBy, "Alice A");
    ASSERT_FALSE(s.SetWorkspaceFrozen(w.ID, false, "ignored"));
    again = s.GetWorkspace(w.ID);
    EXPECT_FALSE(again->Frozen);
    EXPECT_EQ(again->FrozenAt, 0);
    EXPECT_EQ(again->FrozenBy, "");
  });
}

TEST_P(ContentTest, WorkspaceMissingOrUnknownPrincipal) {
  int64_t id = 0;
  run([&](Store& s) {
    Workspace w = newWorkspace("Team");
    w.Mounts = {{"page", 1, 1, "/"}};
    // The mounts are valid and just the owner is unknown, so the call fails on the team and its
    // other writes must be undone with it.
    w.Owners = {{99, 0}};  // no such user
    Err err = s.CreateWorkspace(w);
    EXPECT_TRUE(apierr::HasCode(err, "workspace.principalUnknown")) << err.Text();
    EXPECT_EQ(err.Text(), "unknown user or group in the team");
    // In the InTx variant this shows that a failed call undoes its own writes while the
    // surrounding transaction stays usable. A leftover row would also make the next create fail,
    // since it uses the same name "Team".
    EXPECT_TRUE(s.ListWorkspaces()->empty());

    Workspace ok = newWorkspace("Team");
    ok.Mounts = {{"page", 1, 1, "/"}};
    ok.Owners = {{1, 0}};
    ASSERT_FALSE(s.CreateWorkspace(ok));
    id = ok.ID;
    // A failing update leaves nothing of itself behind.
    Workspace bad = ok;
    bad.Name = "Renamed";
    bad.Mounts = {};
    bad.Members = {{0, 77}};
    EXPECT_TRUE(apierr::HasCode(s.UpdateWorkspace(bad), "workspace.principalUnknown"));
    // The owner list is empty here. If the old team were removed and that removal kept when group
    // 77 fails, owner 1 would be lost; the read below proves he is still there.
    EXPECT_TRUE(apierr::HasCode(s.SetWorkspaceTeam(id, {}, {{0, 77}}), "workspace.principalUnknown"));
    auto got = s.GetWorkspace(id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Name, "Team");
    EXPECT_EQ(got->Mounts.size(), 1u);
    EXPECT_EQ(got->Owners, (std::vector<Principal>{{1, 0}}));

    // A copy with a valid team and an unused name, so that the missing id is what the update
    // reports and not a name clash.
    Workspace ghost = ok;
    ghost.ID = id + 100;
    ghost.Name = "Ghost";
    EXPECT_TRUE(Is(s.UpdateWorkspace(ghost), ErrNotFound));
    EXPECT_TRUE(Is(s.GetWorkspace(id + 100).error(), ErrNotFound));
    EXPECT_TRUE(Is(s.SetWorkspaceTeam(id + 100, {{1, 0}}, {}), ErrNotFound));
    EXPECT_TRUE(Is(s.SetWorkspaceFrozen(id + 100, true, "x"), ErrNotFound));
    EXPECT_TRUE(Is(s.DeleteWorkspace(id + 100), ErrNotFound));
  });
  // Counts the tables after the run has finished. One row in each means that none of the failed
  // calls left a mount or team row behind, even one that belongs to no workspace.
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM workspaces"), 1);
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM workspace_mounts"), 1);
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM workspace_team"), 1);
}

TEST_P(ContentTest, DeleteWorkspaceRemovesEverythingBelow) {
  run([&](Store& s) {
    // Puts at least one row into each of the six tables checked below, so a count of 0 afterwards
    // means something was really deleted.
    Workspace w = newWorkspace("Gone");
    w.Mounts = {{"globals", 0, 0, ""}};
    w.Owners = {{1, 0}};
    ASSERT_FALSE(s.CreateWorkspace(w));
    Package p = newPackage(s, w.ID, "P");
    PackageItem it = newItem(p.ID, "page", 4);
    ASSERT_FALSE(s.AddItem(it));
    PackageEvent e;
    e.PackageID = p.ID;
    e.Type = "created";
    ASSERT_FALSE(s.AddEvent(e));
    ASSERT_FALSE(s.DeleteWorkspace(w.ID));
  });
  // Counts by plain SQL, where rows orphaned by the delete would still show. The table name is
  // joined into the text because a placeholder can stand for a value but not for a table.
  for (const char* table :
       {"workspaces", "workspace_mounts", "workspace_team", "packages", "package_items", "package_events"}) {
    EXPECT_EQ(rawInt(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_P(ContentTest, DirectoryQueries) {
  // User 3 is in group 10 twice, from two origins, and must be returned once. A NULL expiry does
  // not run out. User 2 expires at kStart and user 1 one second later, so at kStart group 10 has
  // users 1 and 3.
  raw("INSERT INTO group_members (group_id, user_id, origin, expires_at, created_at) VALUES "
      "(10, 3, 'manual', NULL, 1), (10, 3, 'idp', NULL, 1), "
      "(10, 2, 'scim', " +
      std::to_string(kStart) +
      ", 1), "
      "(10, 1, 'idp', " +
      std::to_string(kStart + 1) + ", 1), (11, 2, 'manual', NULL, 1)");
  run([&](Store& s) {
    // The membership that expires exactly now no longer counts.
    EXPECT_EQ(*s.GroupMemberIDs(10), (std::vector<int64_t>{1, 3}));
    // A group that does not exist gives an empty list, not an error.
    EXPECT_TRUE(s.GroupMemberIDs(12)->empty());
    EXPECT_EQ(*s.UserNames(), (std::map<int64_t, std::string>{{1, "Alice A"}, {2, "bob"}, {3, "Carol"}}));
  });
}

// ---- Packages ----

TEST(PackageRecord, Predicates) {
  // The state alone does not decide: "ready" is editable until a publish body is present, and the
  // same holds for "publish_failed". "publishing" is not editable even without a body. PastReview
  // holds from "ready" on, but not for "discarded".
  struct Case {
    std::string state;
    bool pending;
    bool open, editable, pastReview;
  } cases[] = {
      {"editing", false, true, true, false},       {"in_review", false, true, true, false},
      {"ready", false, true, true, true},          {"ready", true, true, false, true},
      {"publishing", false, true, false, true},    {"publish_failed", true, true, false, true},
      {"publish_failed", false, true, true, true}, {"published", false, false, false, true},
      {"discarded", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.pending ? " pending" : ""));
    Package p;
    p.State = c.state;
    // A publish body that is not empty is what makes a package pending; the flag is not stored as
    // a field of its own.
    if (c.pending) p.PublishBody = "{}";
    EXPECT_EQ(p.Open(), c.open);
    EXPECT_EQ(p.Pending(), c.pending);
    EXPECT_EQ(p.Editable(), c.editable);
    EXPECT_EQ(p.PastReview(), c.pastReview);
  }
  // From the inside out: {3}, then {3, 0}, then no change because 3 is already there, then {3, 0,
  // 1}. The list keeps the order of adding, and 0 is treated like any other id.
  EXPECT_EQ(AddID(AddID(AddID(AddID({}, 3), 0), 3), 1), (std::vector<int64_t>{3, 0, 1}));
  Package p;
  p.Authors = {4, 2};
  EXPECT_TRUE(p.HasAuthor(2));
  EXPECT_FALSE(p.HasAuthor(3));
}

TEST(PackageRecord, JSONKeys) {
  Package p;
  p.ID = 7;
  p.State = "editing";
  // Both fields are filled so that their absence from the JSON shows they are left out on purpose,
  // not for being empty.
  p.PublishBody = "secret batch";
  p.PublishResult = "cms answer";
  std::string text = json::Marshal(p).value();
  EXPECT_EQ(text.find("publish_body"), std::string::npos);
  EXPECT_EQ(text.find("publish_result"), std::string::npos);
  // Optional fields without a value appear as null and an empty list as [], so readers can count
  // on the keys being there. The comma in the searched text makes sure that null is the whole
  // value.
  EXPECT_NE(text.find(R"("chain":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("authors":[],"scheduled_at":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("chain_override":null,)"), std::string::npos);

  PackageEvent e;
  e.Type = "created";
  // Pins the full text of an otherwise empty event. Stage -1 stands for no stage, because 0 is the
  // index of the first one, and an unset user is null rather than 0.
  EXPECT_EQ(json::Marshal(e).value(), R"({"id":0,"package_id":0,"at":0,"user_id":null,"username":"","type":"created",)"
                                      R"("stage":-1,"content_hash":"","details":{}})");
  PackageItem it;
  it.LiveSnapshot = object{{"a", 1}};
  text = json::Marshal(it).value();
  EXPECT_EQ(text.find("live_snapshot"), std::string::npos);
  // The closing brace in the searched text pins live_notice as the last key, with nothing after
  // it.
  EXPECT_NE(text.find(R"("live_notice":null})"), std::string::npos);
}

TEST_P(ContentTest, PackageStatesAndSchedule) {
  // Declared outside the lambdas because the package is created in the first run, loses its
  // creator by SQL, and is read again in the second.
  int64_t creatorless = 0;
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    Package p = newPackage(s, w.ID, "First");
    EXPECT_EQ(p.State, "editing");
    EXPECT_EQ(p.CreatedAt, kStart);
    auto got = s.GetPackage(p.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->State, "editing");
    EXPECT_EQ(got->CreatedBy, 1);
    // No chain copy and a copy without stages are two different things. A new package has none;
    // further down an empty Chain is saved and must come back as present.
    EXPECT_FALSE(got->Chain.has_value());
    EXPECT_TRUE(got->Authors.empty());
    EXPECT_EQ(got->ItemCount, 0);

    // Ready keeps its schedule; any other state loses it.
    got->State = "ready";
    // Time, user id and name form one schedule. They are saved together here and must vanish
    // together once the package leaves "ready".
    got->ScheduledAt = kStart + 3600;
    got->ScheduledByID = 1;
    got->ScheduledBy = "Alice A";
    got->Chain = Chain{};  // a copy with no stages
    got->Authors = {2, 1};
    got->Override = ChainOverride{1, "Alice A", kStart, "urgent", "h1", "in_review", 1};
    got->PublishError = PublishError{"cms.down", "CMS not reachable", object{{"status", 502}}, true, kStart};
    ASSERT_FALSE(s.SavePackage(*got));
    auto ready = s.GetPackage(p.ID);
    ASSERT_TRUE(ready.ok());
    EXPECT_EQ(ready->ScheduledAt, kStart + 3600);
    EXPECT_EQ(ready->ScheduledBy, "Alice A");
    ASSERT_TRUE(ready->Chain.has_value());
    EXPECT_TRUE(ready->Chain->Stages.empty());
    EXPECT_EQ(ready->Chain->AfterReject, "restart");
    EXPECT_EQ(ready->Authors, (std::vector<int64_t>{2, 1}));
    // The nested records are compared as a whole with what was saved, which covers their optional
    // and nested values in one step.
    EXPECT_EQ(ready->Override, got->Override);
    EXPECT_EQ(ready->PublishError, got->PublishError);

    ready->State = "editing";
    ASSERT_FALSE(s.SavePackage(*ready));
    // SavePackage clears the schedule in the record it was given as well as in the row; otherwise
    // the caller would go on working with a time that is no longer stored.
    EXPECT_FALSE(ready->ScheduledAt.has_value());
    auto edited = s.GetPackage(p.ID);
    EXPECT_FALSE(edited->ScheduledAt.has_value());
    EXPECT_EQ(edited->ScheduledByID, 0);
    EXPECT_EQ(edited->ScheduledBy, "");

    // A state outside the seven is refused by the database.
    edited->State = "archived";
    Err bad = s.SavePackage(*edited);
    // Excluding ErrNotFound tells a refused write apart from an update that matched no row.
    EXPECT_TRUE(bad && !Is(bad, ErrNotFound));
    Package ghost;
    ghost.ID = p.ID + 100;
    // The state is a valid one, so the missing id is what makes this save fail.
    ghost.State = "editing";
    EXPECT_TRUE(Is(s.SavePackage(ghost), ErrNotFound));
    EXPECT_TRUE(Is(s.GetPackage(p.ID + 100).error(), ErrNotFound));

    Package missing;
    missing.WorkspaceID = w.ID + 100;
    missing.Title = "x";
    EXPECT_TRUE(s.CreatePackage(missing));  // foreign key

    Package byCarol = newPackage(s, w.ID, "Carol's");
    byCarol.CreatedBy = 3;
    creatorless = byCarol.ID;
  });
  // Hands the package to user 3 and then deletes that user. The package must survive with
  // CreatedBy 0. Its creator name still reads "Alice A", since the name is a stored text of its
  // own and is not looked up from the users table.
  raw("UPDATE packages SET created_by = 3 WHERE id = " + std::to_string(creatorless));
  raw("DELETE FROM users WHERE id = 3");
  run([&](Store& s) {
    auto p = s.GetPackage(creatorless);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->CreatedBy, 0);
    EXPECT_EQ(p->CreatedByName, "Alice A");
  });
}

TEST_P(ContentTest, ListAndCountPackages) {
  run([&](Store& s) {
    Workspace w1 = newWorkspace("One"), w2 = newWorkspace("Two");
    ASSERT_FALSE(s.CreateWorkspace(w1));
    ASSERT_FALSE(s.CreateWorkspace(w2));
    Package a = newPackage(s, w1.ID, "a");
    Package b = newPackage(s, w1.ID, "b");  // same time as a: ordered by id descending
    clock_.Advance(std::chrono::seconds(5));
    Package c = newPackage(s, w2.ID, "c");
    clock_.Advance(std::chrono::seconds(5));
    // The last changes are now b at kStart, c at kStart + 5 and a at kStart + 10, which gives the
    // order a, c, b, newest first.
    setState(s, a, "in_review");  // a changed last
    // Items are added to b at kStart + 10 as well. If that moved the package's change time, b
    // would tie with a and come first by its higher id, so the expected order also shows that
    // adding an item leaves the time alone.
    PackageItem it = newItem(b.ID, "page", 1);
    ASSERT_FALSE(s.AddItem(it));
    PackageItem it2 = newItem(b.ID, "page", 2);
    ASSERT_FALSE(s.AddItem(it2));

    auto ids = [](const Result<std::vector<Package>>& r) {
      std::vector<int64_t> out;
      for (const Package& p : *r) out.push_back(p.ID);
      return out;
    };
    // Workspace 0 means every workspace, and an empty state list means every state; the two
    // filters combine.
    EXPECT_EQ(ids(s.ListPackages(0, {})), (std::vector<int64_t>{a.ID, c.ID, b.ID}));
    EXPECT_EQ(ids(s.ListPackages(w1.ID, {})), (std::vector<int64_t>{a.ID, b.ID}));
    EXPECT_EQ(ids(s.ListPackages(0, {"editing"})), (std::vector<int64_t>{c.ID, b.ID}));
    EXPECT_EQ(ids(s.ListPackages(w1.ID, {"editing", "ready"})), (std::vector<int64_t>{b.ID}));
    EXPECT_TRUE(s.ListPackages(w2.ID, {"published"})->empty());
    // Every list gives each package its own item count, as the read of one package does.
    PackageItem it3 = newItem(c.ID, "page", 3);
    ASSERT_FALSE(s.AddItem(it3));
    // Goes through lists with and without each filter, because the item count has to stay right
    // whatever WHERE clause follows the select.
    for (const auto& [ws, states] : std::vector<std::pair<int64_t, std::vector<std::string>>>{
             {0, {}}, {w1.ID, {}}, {0, {"editing"}}, {w1.ID, {"editing", "in_review"}}}) {
      auto list = s.ListPackages(ws, states);
      ASSERT_TRUE(list.ok());
      for (const Package& p : *list) {
        // Package b holds two items, c one and a none. A count taken over the whole list or the
        // whole table would give the same number for several of them.
        EXPECT_EQ(p.ItemCount, p.ID == b.ID ? 2 : p.ID == c.ID ? 1 : 0) << "package " << p.ID << " in " << ws;
        EXPECT_EQ(p.ItemCount, s.GetPackage(p.ID)->ItemCount);
      }
    }
    EXPECT_EQ(*s.CountPackages(w1.ID), 2);
    // A workspace that does not exist counts 0 packages and is not an error.
    EXPECT_EQ(*s.CountPackages(w2.ID + 10), 0);
  });
}

// A list reads the item counts of its own packages through the index on package_id, never with a
// pass over the whole items table (which grows with every package ever made).
TEST(PackageList, CountsOnlyTheListedPackagesItems) {
  // Needs the schema and its index but no rows, because the query is planned and not run. It
  // therefore uses a store of its own instead of the fixture.
  TempStore ts;
  // kPackageSelect ends after its FROM clause, so the WHERE can be appended just as the callers
  // do.
  auto plan = storeTestPeer::db(*ts.store).Query("EXPLAIN QUERY PLAN " + std::string(kPackageSelect) +
                                                     " WHERE p.workspace_id = ?",
                                                 {int64_t{1}});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  std::string steps;
  for (const Row& r : *plan) {
    // SQLite returns four columns for each step of a plan; the last one is the readable text that
    // is searched below.
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    r.Scan(id, parent, unused, detail);
    steps += detail + "\n";
  }
  // A covering index answers the count without reading the table rows. The text is SQLite's own
  // wording, so a change of that wording or of the index name fails this test too.
  EXPECT_NE(steps.find("USING COVERING INDEX package_items_package (package_id=?)"), std::string::npos) << steps;
  // A plan may name a table by its own name or by its alias, so a scan is ruled out under both.
  EXPECT_EQ(steps.find("SCAN package_items"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("SCAN i"), std::string::npos) << steps;
}

TEST_P(ContentTest, StoredJSONReadsLeniently) {
  int64_t pkg = 0, item = 0;
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    pkg = newPackage(s, w.ID, "P").ID;
    PackageItem it = newItem(pkg, "page", 9);
    ASSERT_FALSE(s.AddItem(it));
    item = it.ID;
    PackageEvent e;
    e.PackageID = pkg;
    e.Type = "created";
    ASSERT_FALSE(s.AddEvent(e));
  });
  // No WHERE is needed, as the table holds one package. The override is valid JSON with a value of
  // the wrong type, and the author list is cut off in the middle; both must read as absent or
  // empty.
  raw("UPDATE packages SET publish_error = 'oops', chain_override = '{\"by_id\":\"x\"}', "
      "authors = '[1,', chain = '[]'");
  // Covers three kinds of damage: valid JSON of the wrong shape (an array for base, an object for
  // authors), an empty text, and text that is no JSON.
  raw("UPDATE package_items SET base = '[1]', draft = '', authors = '{}', live_notice = 'nope', "
      "live_snapshot = 'bad'");
  raw("UPDATE package_events SET details = 'null'");
  run([&](Store& s) {
    // The read itself must succeed: one damaged column may cost its own value but not make the
    // package unreadable.
    auto p = s.GetPackage(pkg);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->PublishError.has_value());
    EXPECT_FALSE(p->Override.has_value());
    EXPECT_TRUE(p->Authors.empty());
    ASSERT_TRUE(p->Chain.has_value());  // a stored text, even a damaged one, is a copy
    EXPECT_TRUE(p->Chain->Stages.empty());
    auto it = s.GetItem(pkg, item);
    ASSERT_TRUE(it.ok());
    EXPECT_TRUE(it->Base.empty());
    EXPECT_TRUE(it->Draft.empty());
    EXPECT_TRUE(it->Authors.empty());
    EXPECT_FALSE(it->LiveNotice.has_value());
    // Unlike the live notice, a damaged snapshot still counts as present and reads as an empty
    // object, so the fact that one was stored is not lost.
    ASSERT_TRUE(it->LiveSnapshot.has_value());
    EXPECT_TRUE(it->LiveSnapshot->empty());
    auto ev = s.ListEvents(pkg);
    ASSERT_EQ(ev->size(), 1u);
    EXPECT_TRUE((*ev)[0].Details.empty());
  });
}

// ---- Items ----

TEST_P(ContentTest, ItemsUniquenessAndRevisions) {
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    Package p = newPackage(s, w.ID, "P");
    Package other = newPackage(s, w.ID, "Other");

    PackageItem page = newItem(p.ID, "page", 42);
    page.Base = object{{"title", "live"}};
    page.Authors = {1};
    ASSERT_FALSE(s.AddItem(page));
    EXPECT_EQ(page.Rev, 1);
    PackageItem again = newItem(p.ID, "page", 42);
    // An object can be in a package once. The same page 42 is accepted in another package just
    // below.
    EXPECT_TRUE(Is(s.AddItem(again), ErrItemExists));
    PackageItem elsewhere = newItem(other.ID, "page", 42);  // another package may hold it
    EXPECT_FALSE(s.AddItem(elsewhere));
    // New objects share the CMS id 0, so that id must not count as a duplicate; the two are told
    // apart by their temp keys.
    PackageItem n1 = newItem(p.ID, "page", 0, "new-1"), n2 = newItem(p.ID, "page", 0, "new-2");
    EXPECT_FALSE(s.AddItem(n1));
    EXPECT_FALSE(s.AddItem(n2));

    auto items = s.ListItems(p.ID);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].ID, page.ID);
    EXPECT_EQ((*items)[0].Base, (object{{"title", "live"}}));
    EXPECT_EQ((*items)[0].Draft, (object{{"title", "draft"}}));
    EXPECT_EQ((*items)[0].Authors, (std::vector<int64_t>{1}));
    EXPECT_EQ((*items)[2].TempKey, "new-2");
    EXPECT_EQ(s.GetPackage(p.ID)->ItemCount, 3);
    // The item exists but belongs to another package. Both ids have to match, so an item cannot be
    // reached through the wrong package.
    EXPECT_TRUE(Is(s.GetItem(other.ID, page.ID).error(), ErrNotFound));

    // The revision is counted in the database: a stale record never lowers it.
    PackageItem stale = *s.GetItem(p.ID, page.ID);
    clock_.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(s.SaveItem(page));
    EXPECT_EQ(page.Rev, 5);
    stale.Label = "stale save";
    ASSERT_FALSE(s.SaveItem(stale));
    EXPECT_EQ(stale.Rev, 6);
    auto saved = s.GetItem(p.ID, page.ID);
    EXPECT_EQ(saved->Rev, 6);
    EXPECT_EQ(saved->Label, "stale save");
    EXPECT_EQ(saved->UpdatedAt, kStart + 1);
    EXPECT_EQ(saved->CreatedAt, kStart);

    // Live notices: kept by a save, cleared by a rebase.
    auto flagged = s.MarkLiveChanged("page", 0, 42, other.ID, "Other", "Bob", kStart + 5);
    ASSERT_TRUE(flagged.ok());
    EXPECT_EQ(*flagged, (std::vector<int64_t>{p.ID}));
    PackageItem noticed = *s.GetItem(p.ID, page.ID);
    EXPECT_EQ(noticed.LiveNotice, (LiveNotice{other.ID, "Other", "Bob", kStart + 5}));
    EXPECT_EQ(noticed.Rev, 6);
    ASSERT_FALSE(s.SaveItem(noticed));
    EXPECT_TRUE(s.GetItem(p.ID, page.ID)->LiveNotice.has_value());
    // The save above made the revision 7 and the rebase makes it 8. The rebase also removes the
    // notice from the caller's record, not just from the row.
    noticed.Base = object{{"title", "new live"}};
    ASSERT_FALSE(s.RebaseItem(noticed));
    EXPECT_FALSE(noticed.LiveNotice.has_value());
    EXPECT_EQ(noticed.Rev, 8);
    auto rebased = s.GetItem(p.ID, page.ID);
    EXPECT_FALSE(rebased->LiveNotice.has_value());
    EXPECT_EQ(rebased->Base, (object{{"title", "new live"}}));
    EXPECT_EQ(rebased->Rev, 8);

    // Publishing writes the CMS id and time only.
    clock_.Advance(std::chrono::seconds(1));
    // The label is changed in memory to prove it is not written: the row keeps "item 0" from
    // newItem. Revision 1 and the old UpdatedAt show that this write does not count as an edit,
    // although the clock has moved on by two seconds.
    n1.CMSID = 77;
    n1.PublishedUpdatedAt = 123;
    n1.Label = "not written";
    ASSERT_FALSE(s.SetItemPublished(n1));
    auto pub = s.GetItem(p.ID, n1.ID);
    EXPECT_EQ(pub->CMSID, 77);
    EXPECT_EQ(pub->PublishedUpdatedAt, 123);
    EXPECT_EQ(pub->Label, "item 0");
    EXPECT_EQ(pub->Rev, 1);
    EXPECT_EQ(pub->UpdatedAt, kStart);
    ASSERT_FALSE(s.SetItemSnapshot(n1.ID, object{{"title", "published"}}));
    EXPECT_EQ(s.GetItem(p.ID, n1.ID)->LiveSnapshot, (object{{"title", "published"}}));

    PackageItem ghost = page;
    ghost.ID = page.ID + 100;
    EXPECT_TRUE(Is(s.SaveItem(ghost), ErrNotFound));
    EXPECT_TRUE(Is(s.RebaseItem(ghost), ErrNotFound));
    EXPECT_TRUE(Is(s.SetItemPublished(ghost), ErrNotFound));
    EXPECT_TRUE(Is(s.SetItemSnapshot(ghost.ID, {}), ErrNotFound));
    // Naming the wrong package deletes nothing, which the successful delete on the next line
    // confirms.
    EXPECT_TRUE(Is(s.DeleteItem(other.ID, page.ID), ErrNotFound));
    ASSERT_FALSE(s.DeleteItem(p.ID, page.ID));
    EXPECT_EQ(s.ListItems(p.ID)->size(), 2u);
    // Called twice on purpose: emptying a package without items succeeds, whereas DeleteItem
    // reports ErrNotFound for a missing item.
    ASSERT_FALSE(s.DeleteItems(p.ID));
    ASSERT_FALSE(s.DeleteItems(p.ID));
    EXPECT_TRUE(s.ListItems(p.ID)->empty());
    EXPECT_EQ(s.ListItems(other.ID)->size(), 1u);
  });
}

TEST_P(ContentTest, OpenStateQueries) {
  run([&](Store& s) {
    Workspace w = newWorkspace("Site");
    ASSERT_FALSE(s.CreateWorkspace(w));
    // In spite of its title this package stays in state "editing". It is left out of the results
    // below because its id is passed as the one to exclude, not because of its state.
    Package published = newPackage(s, w.ID, "Just published");
    std::map<std::string, Package> by;
    for (std::string state : {"editing", "ready", "publish_failed", "publishing", "published", "discarded"}) {
      Package p = newPackage(s, w.ID, state);
      // The same object, kind "item" with collection 3 and id 8, goes into a package of every
      // listed state, so differences in the results come from the state.
      PackageItem it = newItem(p.ID, "item", 8);
      it.CollectionID = 3;
      ASSERT_FALSE(s.AddItem(it));
      // The item is added first and the state set afterwards. The record goes into the map after
      // the save, so the map holds its final form.
      if (state != "editing") setState(s, p, state);
      by[state] = p;
    }
    PackageItem mine = newItem(published.ID, "item", 8);
    mine.CollectionID = 3;
    ASSERT_FALSE(s.AddItem(mine));
    // Same CMS id in another collection: a different object.
    PackageItem otherColl = newItem(by["editing"].ID, "item", 8);
    otherColl.CollectionID = 4;
    ASSERT_FALSE(s.AddItem(otherColl));

    auto flagged = s.MarkLiveChanged("item", 3, 8, published.ID, "Just published", "Bob", kStart);
    ASSERT_TRUE(flagged.ok());
    // Sorted first, so the test does not depend on the order in which the ids are returned. The
    // expected ids ascend because the packages were created in that order.
    std::sort(flagged->begin(), flagged->end());
    EXPECT_EQ(*flagged, (std::vector<int64_t>{by["editing"].ID, by["ready"].ID, by["publish_failed"].ID}));
    for (const auto& [state, p] : by) {
      SCOPED_TRACE(state);
      // A package in "publishing" is open yet gets no notice, while OpenPackagesWith below does
      // report it. The two queries use different sets of states.
      bool want = state == "editing" || state == "ready" || state == "publish_failed";
      bool marked = false;
      auto items = s.ListItems(p.ID);
      ASSERT_TRUE(items.ok());
      for (const PackageItem& it : *items) {
        if (it.CollectionID == 3) marked = it.LiveNotice.has_value();
        if (it.CollectionID == 4) {
          EXPECT_FALSE(it.LiveNotice.has_value());
        }
      }
      EXPECT_EQ(marked, want);
    }
    EXPECT_FALSE(s.ListItems(published.ID)->front().LiveNotice.has_value());
    EXPECT_TRUE(s.MarkLiveChanged("item", 3, 9, published.ID, "", "", 0)->empty());

    auto others = s.OpenPackagesWith("item", 3, 8, published.ID);
    ASSERT_TRUE(others.ok());
    std::vector<OtherPackage> want;
    for (std::string state : {"editing", "ready", "publish_failed", "publishing"}) {
      // State appears twice because each package was titled with its state. The list follows the
      // order in which the packages were created.
      want.push_back({by[state].ID, state, state, w.ID, "Site"});
    }
    EXPECT_EQ(*others, want);
    // A CMS id of 0 matches nothing, because new objects in different packages are not the same
    // object. The 0 at the end excludes no package.
    EXPECT_TRUE(s.OpenPackagesWith("item", 3, 0, 0)->empty());
    EXPECT_TRUE(s.OpenPackagesWith("page", 3, 8, 0)->empty());

    // Every item of a package at once: the same lists by item id. An object no other open package
    // holds is left out, and so are new objects (no CMS id), even of the same kind elsewhere.
    PackageItem lone = newItem(published.ID, "page", 8);
    ASSERT_FALSE(s.AddItem(lone));
    // Both packages get a new page with the same kind and temp key, so a comparison by those
    // values alone would wrongly pair them.
    for (int64_t pkg : {published.ID, by["editing"].ID}) {
      PackageItem fresh = newItem(pkg, "page", 0, "new");
      ASSERT_FALSE(s.AddItem(fresh));
    }
    auto held = s.OpenPackagesHolding(published.ID);
    ASSERT_TRUE(held.ok());
    // The key is the id of the item in the asked package, not of its counterparts. Neither lone
    // nor the new page has an entry, not even an empty one.
    EXPECT_EQ(*held, (std::map<int64_t, std::vector<OtherPackage>>{{mine.ID, want}}));
    // Asked from the other side, the list leaves out "ready" and contains the package titled "Just
    // published" instead, so it is compared with a fresh single query.
    auto fromReady = s.OpenPackagesHolding(by["ready"].ID);
    ASSERT_TRUE(fromReady.ok());
    ASSERT_EQ(fromReady->size(), 1u);
    EXPECT_EQ(fromReady->begin()->second, *s.OpenPackagesWith("item", 3, 8, by["ready"].ID));
  });
}

// ---- Approvals, events, comments, assets ----

TEST_P(ContentTest, ApprovalsEventsComments) {
  int64_t pkg = 0;
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    pkg = newPackage(s, w.ID, "P").ID;
    // Rounds are mixed on purpose. The full list must return users 2, 1, 3, 2 in the order of
    // adding, and round 2 alone gives 1, 2. User 2 approves the same stage in both rounds, which
    // has to be allowed.
    for (auto [round, user] : {std::pair{1, 2}, std::pair{2, 1}, std::pair{1, 3}, std::pair{2, 2}}) {
      Approval a;
      a.PackageID = pkg;
      a.Round = round;
      a.Stage = 0;
      a.StageID = "s1";
      a.UserID = user;
      a.Username = "user " + std::to_string(user);
      a.ContentHash = "h";
      a.At = 5;  // replaced by now
      ASSERT_FALSE(s.AddApproval(a));
      EXPECT_EQ(a.At, kStart);
      EXPECT_GT(a.ID, 0);
    }
    Approval noUser;
    noUser.PackageID = pkg;
    noUser.ContentHash = "h";
    EXPECT_TRUE(s.AddApproval(noUser));  // user 0 names no user: foreign key
    Approval noPackage;
    noPackage.PackageID = pkg + 100;
    noPackage.UserID = 1;
    EXPECT_TRUE(s.AddApproval(noPackage));

    auto users = [](const Result<std::vector<Approval>>& r) {
      std::vector<int64_t> out;
      for (const Approval& a : *r) out.push_back(a.UserID);
      return out;
    };
    // Round -1 asks for all rounds; a round without approvals gives an empty list.
    EXPECT_EQ(users(s.ListApprovals(pkg, -1)), (std::vector<int64_t>{2, 1, 3, 2}));
    EXPECT_EQ(users(s.ListApprovals(pkg, 2)), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(s.ListApprovals(pkg, 3)->empty());

    PackageEvent e;
    e.PackageID = pkg;
    e.At = 99;
    e.Type = "created";
    e.Username = "system";
    ASSERT_FALSE(s.AddEvent(e));
    // The time set by the caller is overwritten with the store's clock, both in the record and in
    // the row, so events cannot be dated by hand.
    EXPECT_EQ(e.At, kStart);
    PackageEvent e2;
    e2.PackageID = pkg;
    e2.UserID = 1;
    e2.Type = "approved";
    // Stage 0 is a real stage and must come back as 0, distinct from the -1 of the event that has
    // none.
    e2.Stage = 0;
    // The comparison below is between objects, where key order does not count; the "<" must come
    // back as the same character however it is stored.
    e2.Details = object{{"b", 1}, {"a", "x<y"}};
    ASSERT_FALSE(s.AddEvent(e2));
    auto events = s.ListEvents(pkg);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_FALSE((*events)[0].UserID.has_value());
    EXPECT_EQ((*events)[0].Stage, -1);
    EXPECT_EQ((*events)[1].UserID, 1);
    EXPECT_EQ((*events)[1].Details, e2.Details);

    // No user and no kind are set. The kind becomes "comment", and the missing user is stored as
    // NULL and read as 0, which the count after this run confirms.
    Comment c;
    c.PackageID = pkg;
    c.Username = "Visitor";
    c.Body = "Looks good";
    c.External = true;
    c.LinkLabel = "Client";
    ASSERT_FALSE(s.AddComment(c));
    EXPECT_EQ(c.Kind, "comment");
    Comment r;
    r.PackageID = pkg;
    r.UserID = 2;
    r.Kind = "rejection";
    r.Body = "No";
    ASSERT_FALSE(s.AddComment(r));
    Comment bad;
    bad.PackageID = pkg;
    // A kind that is not accepted must leave no row, so the list below has two comments.
    bad.Kind = "praise";
    EXPECT_TRUE(s.AddComment(bad));
    auto comments = s.ListComments(pkg);
    ASSERT_EQ(comments->size(), 2u);
    EXPECT_EQ((*comments)[0].UserID, 0);
    EXPECT_TRUE((*comments)[0].External);
    EXPECT_EQ((*comments)[0].LinkLabel, "Client");
    EXPECT_EQ((*comments)[0].At, kStart);
    EXPECT_EQ((*comments)[1].Kind, "rejection");
    EXPECT_FALSE((*comments)[1].External);
  });
  // Empty details are stored as an object, not as an empty text or null.
  EXPECT_EQ(rawText("SELECT details FROM package_events ORDER BY id LIMIT 1"), "{}");
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM package_comments WHERE user_id IS NULL"), 1);
  // Approvals outlive the user who gave them: all four rows remain, those of user 2 read as user
  // 0, and the stored username still tells who approved.
  raw("DELETE FROM users WHERE id = 2");
  run([&](Store& s) {
    auto all = s.ListApprovals(pkg, -1);
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[0].UserID, 0);
    EXPECT_EQ((*all)[0].Username, "user 2");
    EXPECT_EQ((*all)[1].UserID, 1);
  });
}

TEST_P(ContentTest, Assets) {
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    int64_t pkg = newPackage(s, w.ID, "P").ID;
    PackageAsset a{pkg, 12, "logo.png", "image/png", 100, "Alice A", 0};
    ASSERT_FALSE(s.AddAsset(a));
    clock_.Advance(std::chrono::seconds(1));
    // Added after file 12 but listed before it, because assets are ordered by file id.
    PackageAsset b{pkg, 5, "doc.pdf", "application/pdf", 7, "Bob", 0};
    ASSERT_FALSE(s.AddAsset(b));
    clock_.Advance(std::chrono::seconds(1));
    // Adding the same file id again replaces the entry instead of failing or adding a second one.
    // Name, type, size, uploader and time are all taken from the new call, hence kStart + 2.
    PackageAsset again{pkg, 12, "logo-2.png", "image/webp", 80, "Carol", 0};
    ASSERT_FALSE(s.AddAsset(again));
    auto list = s.ListAssets(pkg);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].FileID, 5);
    EXPECT_EQ((*list)[1].FileID, 12);
    EXPECT_EQ((*list)[1].Name, "logo-2.png");
    EXPECT_EQ((*list)[1].Mime, "image/webp");
    EXPECT_EQ((*list)[1].Size, 80);
    EXPECT_EQ((*list)[1].UploadedBy, "Carol");
    EXPECT_EQ((*list)[1].CreatedAt, kStart + 2);
    ASSERT_FALSE(s.DeleteAsset(pkg, 5));
    // A second delete finds nothing and says so.
    EXPECT_TRUE(Is(s.DeleteAsset(pkg, 5), ErrNotFound));
    EXPECT_EQ(s.ListAssets(pkg)->size(), 1u);
  });
}

TEST_P(ContentTest, DueSchedules) {
  // The moment asked about. The rows lie at T - 50, T and T + 1, which tests both sides of the
  // limit.
  const int64_t T = kStart + 1000;
  std::map<std::string, int64_t> ids;
  run([&](Store& s) {
    Workspace w = newWorkspace("W");
    ASSERT_FALSE(s.CreateWorkspace(w));
    struct {
      const char* name;
      const char* state;
      std::optional<int64_t> at;
    } rows[] = {{"at T", "ready", T},
                {"early", "ready", T - 50},
                {"later", "ready", T + 1},
                {"unscheduled", "ready", std::nullopt},
                {"same time", "ready", T - 50}};
    for (const auto& r : rows) {
      Package p = newPackage(s, w.ID, r.name);
      p.State = r.state;
      // Saved together with "ready", the state in which SavePackage keeps a schedule.
      p.ScheduledAt = r.at;
      ASSERT_FALSE(s.SavePackage(p));
      ids[r.name] = p.ID;
    }
    ids["failed"] = newPackage(s, w.ID, "failed").ID;
    ids["editing"] = newPackage(s, w.ID, "editing").ID;
  });
  // Only the store clears schedules of saved packages; rows with stale schedules may still exist.
  raw("UPDATE packages SET state = 'publish_failed', scheduled_at = " + std::to_string(T - 10) +
      " WHERE id = " + std::to_string(ids["failed"]));
  // Both planted times lie before T, so by time alone these packages would be due; their state is
  // what must keep them out.
  raw("UPDATE packages SET scheduled_at = " + std::to_string(T - 10) + " WHERE id = " + std::to_string(ids["editing"]));
  run([&](Store& s) {
    auto due = s.DueSchedules(T);
    ASSERT_TRUE(due.ok());
    std::vector<std::string> titles;
    for (const Package& p : *due) titles.push_back(p.Title);
    // Due means at or before T, so "at T" is included and "later" is not. The earliest comes
    // first, and the two at T - 50 follow the order of their creation.
    EXPECT_EQ(titles, (std::vector<std::string>{"early", "same time", "at T"}));
    // One second before the earliest schedule nothing is due.
    EXPECT_TRUE(s.DueSchedules(T - 51)->empty());
  });
}

TEST_P(ContentTest, OpenDrafts) {
  // Uses SQL with fixed ids, since the test needs drafts that are not objects and an item order
  // that disagrees with the package order.
  raw("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES (1, 'W', 1, 1)");
  raw("INSERT INTO packages (id, workspace_id, title, state, created_at, updated_at) VALUES "
      "(1, 1, 'Open', 'in_review', 1, 1), (2, 1, 'Done', 'published', 1, 1), "
      "(3, 1, 'Dropped', 'discarded', 1, 1), (4, 1, 'Failing', 'publish_failed', 1, 1)");
  // Of the seven items three must be missing: "gone" deletes its object, and the packages of
  // "published" and "discarded" are closed.
  raw("INSERT INTO package_items (id, package_id, kind, cms_id, op, area, label, draft, "
      "created_at, updated_at) VALUES "
      "(1, 4, 'page', 1, 'update', 'a', 'p4', '{\"x\":1}', 1, 1), "
      "(2, 1, 'page', 2, 'delete', 'a', 'gone', '{}', 1, 1), "
      "(3, 1, 'page', 3, 'update', 'a', 'empty', '', 1, 1), "
      "(4, 1, 'page', 0, 'create', 'a', 'broken', '[1]', 1, 1), "
      "(5, 2, 'page', 5, 'update', 'a', 'published', '{}', 1, 1), "
      "(6, 3, 'page', 6, 'update', 'a', 'discarded', '{}', 1, 1), "
      "(7, 1, 'global', 7, 'update', 'a', 'g', '{\"y\":2}', 1, 1)");
  run([&](Store& s) {
    auto drafts = s.ListOpenDrafts();
    ASSERT_TRUE(drafts.ok());
    ASSERT_EQ(drafts->size(), 4u);
    std::vector<std::string> labels;
    for (const OpenDraftItem& d : *drafts) labels.push_back(d.Label);
    // The order is by package first and item second: "p4" has the lowest item id but belongs to
    // package 4 and comes last.
    EXPECT_EQ(labels, (std::vector<std::string>{"empty", "broken", "g", "p4"}));
    EXPECT_EQ((*drafts)[0].PackageTitle, "Open");
    // A draft that is empty or not an object reads as none, but its item stays in the list.
    EXPECT_FALSE((*drafts)[0].Draft.has_value());
    EXPECT_FALSE((*drafts)[1].Draft.has_value());
    EXPECT_EQ((*drafts)[2].Draft, (object{{"y", 2}}));
    EXPECT_EQ((*drafts)[3].PackageID, 4);
  });
}

}  // namespace
}  // namespace tp::store
