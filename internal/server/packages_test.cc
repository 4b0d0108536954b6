// Packages over HTTP with a fake CMS behind them: creation, the package view, renaming, lists and
// the edit gate.
#include "internal/server/packages.h"
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/server/drafts.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

// Drives the package API end to end: a live server answers requests from four signed-in people,
// and states that would take many steps to reach are written straight into its store. SetUp builds
// one workspace over two collections, with alice as member, carol as reviewer and bob outside. The
// tests create a package, shape it with addItem and edit, and read it back as a view, a list or a
// task count. The last three tests also call the edit gate, the content hash, the publish check
// and the live address builder directly, against the same fixture.
struct Packages : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  // The accounts stay in the fixture because their ids go into request bodies and expected values.
  // The callers below are sessions of the same people; web is alice's.
  store::User root, alice, bob, carol;
  caller admin, web, bobWeb, carolWeb;
  // Stays 0 until the last step of SetUp, so the helpers that build paths from it need a finished
  // SetUp.
  int64_t ws = 0;
  store::Group editors;

  void SetUp() override {
    live.start();
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");
    bob = live.makeUser("bob");
    carol = live.makeUser("carol");
    admin = live.browser(root);
    web = live.browser(alice);
    bobWeb = live.browser(bob);
    carolWeb = live.browser(carol);
    store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News", .State = "released"};
    // Store calls return an Err that is true when it holds an error, so ASSERT_FALSE means the
    // write succeeded. A failure here ends SetUp, and gtest then skips the test body.
    ASSERT_FALSE(live.st().PutCMSArea(area));
    ASSERT_FALSE(live.st().SetCMSAreaState(area.Key, "released"));
    store::CMSArea other{.Key = "collection:6", .Kind = "collection", .Ref = "6", .Label = "Jobs", .State = "released"};
    ASSERT_FALSE(live.st().PutCMSArea(other));
    ASSERT_FALSE(live.st().SetCMSAreaState(other.Key, "released"));
    for (std::string name : {"title", "body"}) {
      // The key joins scope and name with '#', so the first round stores "collection:5#title".
      // Collection 6 gets no fields.
      store::CMSField f{
          .Key = "collection:5#" + name, .Scope = "collection:5", .Name = name, .Label = name, .Type = "text"};
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    }
    // alice's group may read and edit the news and publish the jobs.
    editors.Name = "Editors";
    // The group has to exist first: its ID is used for the membership and in the path of the
    // permissions request.
    ASSERT_FALSE(live.st().CreateGroup(editors));
    ASSERT_FALSE(live.st().AddMember(editors.ID, alice.ID, store::OriginManual, std::nullopt));
    // The two areas differ in one point the tests rely on: alice can edit but not publish
    // collection 5, and can publish collection 6. Which items a package holds therefore decides
    // whether she may publish it.
    Reply g = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID),
                           R"({"areas":{"collection:5":["read","edit"],"collection:6":["read","publish"]}})");
    ASSERT_EQ(g.status, 200) << g.raw;
    // alice is a member, carol reviews the one stage; bob has no role.
    Reply r = live.request(
        admin, "POST", "/api/v1/workspaces",
        R"({"name":"Newsroom","mounts":[{"kind":"collection","ref":5},{"kind":"collection","ref":6}],"members":[{"user_id":)" +
            std::to_string(alice.ID) + R"(}],"chain":{"stages":[{"name":"Desk","rule":"one",
                               "reviewers":[{"user_id":)" +
            std::to_string(carol.ID) + "}]}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
  }

  // Adds an item to the package straight in the store.
  store::PackageItem addItem(int64_t pkg, int64_t collection, int64_t cmsID, const std::string& base,
                             const std::string& draft, const std::string& label = "") {
    // The item names alice as its author whoever made the package. The package's own author list
    // is not filled this way: in ContentChangesReopen it holds just bob after his touch.
    store::PackageItem it;
    it.PackageID = pkg;
    it.Kind = "item";
    it.CollectionID = collection;
    it.CMSID = cmsID;
    it.Op = "update";
    it.Area = "collection:" + std::to_string(collection);
    it.Label = label;
    // Both texts must hold a JSON object, such as {"data":{}}; an array or a bare value fails
    // here.
    it.Base = json::Parse(base).value().as_object();
    it.Draft = json::Parse(draft).value().as_object();
    it.Authors = {alice.ID};
    // A fatal ASSERT is not possible in a function that returns a value, so a failed write is
    // reported and the item is returned all the same.
    EXPECT_FALSE(live.st().AddItem(it));
    return it;
  }
  // Changes the stored package.
  void edit(int64_t id, const std::function<void(store::Package&)>& fn) {
    // Loads the row, lets fn change the copy and saves it whole, so fields fn leaves alone keep
    // their stored values. This goes past the handlers: any state can be set from any other, and
    // no event is added to the package. A failed ASSERT leaves this helper but not the calling
    // test.
    auto p = live.st().GetPackage(id);
    ASSERT_TRUE(p.ok());
    fn(*p);
    ASSERT_FALSE(live.st().SavePackage(*p));
  }
  // Returns a separate copy, so a test can freeze or archive what it gets without changing the
  // stored workspace.
  store::Workspace workspace() { return live.st().GetWorkspace(ws).value(); }

  std::string pkgPath(int64_t id, const std::string& tail = "") {
    return "/api/v1/packages/" + std::to_string(id) + tail;
  }
  // Creates a package as c; its id (0 on failure).
  int64_t create(const caller& c, const std::string& title) {
    // Marshalling the title keeps quotes and backslashes in it valid inside the body. If it fails,
    // the empty fallback leaves {"title":}, which is not JSON, and the status check below reports
    // it.
    Reply r = live.request(c, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages",
                           R"({"title":)" + json::Marshal(title).value_or("") + "}");
    EXPECT_EQ(r.status, 201) << r.raw;
    const auto& id = r.at("package").at("id");
    return id.is_int64() ? id.as_int64() : 0;
  }
};

TEST_F(Packages, CreateAndView) {
  Reply r = live.request(web, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages",
                         R"({"title":"  Spring issue ","description":" d "})");
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& pkg = r.at("package").as_object();
  // Title and description were sent with blanks around them and come back trimmed.
  EXPECT_EQ(pkg.at("title"), "Spring issue");
  EXPECT_EQ(pkg.at("description"), "d");
  EXPECT_EQ(pkg.at("state"), "editing");
  EXPECT_EQ(pkg.at("created_by"), alice.ID);
  EXPECT_EQ(pkg.at("created_by_name"), "alice");
  EXPECT_EQ(pkg.at("stage_count"), 1);
  // A package without items already has a hash of full length, so later comparisons never start
  // from an empty one.
  EXPECT_EQ(pkg.at("content_hash").as_string().size(), 64u);
  EXPECT_EQ(r.at("workspace").at("my_role"), "member");
  EXPECT_EQ(r.at("authors").as_array().size(), 0u);  // creating makes nobody an author
  EXPECT_EQ(r.at("items").as_array().size(), 0u);
  // Without a chain copy the workspace's chain is shown.
  EXPECT_EQ(r.at("chain").at("snapshot"), false);
  ASSERT_EQ(r.at("chain").at("stages").as_array().size(), 1u);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("name"), "Desk");
  EXPECT_EQ(r.at("events").at(0).at("type"), "created");
  EXPECT_EQ(r.at("events").at(0).at("user_id"), alice.ID);
  // Stages count from 0, so -1 marks an event that belongs to no stage.
  EXPECT_EQ(r.at("events").at(0).at("stage"), -1);
  // Without items nothing can be submitted, overridden or published.
  const auto& can = r.at("can");
  EXPECT_EQ(can.at("edit"), true);
  EXPECT_EQ(can.at("submit"), false);
  EXPECT_EQ(can.at("override"), false);
  EXPECT_EQ(can.at("publish"), false);
  EXPECT_EQ(can.at("discard"), true);
  EXPECT_TRUE(r.at("unsatisfiable").is_null());
  EXPECT_EQ(r.at("publish").at("pending"), false);
  EXPECT_TRUE(r.at("publish").at("error").is_null());
  // Apart from the package's own event, creation leaves exactly one entry in the audit log.
  auto audits = live.auditOf("package.created");
  ASSERT_EQ(audits.size(), 1u);
  // The id is copied out now because pkg refers into r, which the next request overwrites.
  int64_t id = pkg.at("id").as_int64();

  // The reviewer of the workspace's chain sees it but may not change it.
  r = live.request(carolWeb, "GET", pkgPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("workspace").at("my_role"), "reviewer");
  EXPECT_EQ(r.at("can").at("edit"), false);
  EXPECT_EQ(live.request(carolWeb, "PUT", pkgPath(id), R"({"title":"x"})").code(), "workspace.teamRequired");
  EXPECT_EQ(live.request(carolWeb, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages", R"({"title":"x"})")
                .status,
            403);

  // Someone without a role gets the answer of a package that does not exist.
  Reply hidden = live.request(bobWeb, "GET", pkgPath(id));
  Reply missing = live.request(bobWeb, "GET", pkgPath(id + 1000));
  EXPECT_EQ(hidden.status, 404);
  // The whole replies are compared, so neither status nor text may tell bob that the package
  // exists.
  EXPECT_EQ(hidden.raw, missing.raw);
  EXPECT_EQ(live.request(admin, "GET", pkgPath(id)).status, 200);
}

TEST_F(Packages, TitlesAndUpdates) {
  std::string base = "/api/v1/workspaces/" + std::to_string(ws) + "/packages";
  // One title exactly at the creation limit of 200 characters and one just past it.
  std::string t200(200, 'x'), t201(201, 'x');
  EXPECT_EQ(live.request(web, "POST", base, R"({"title":")" + t200 + R"("})").status, 201);
  Reply r = live.request(web, "POST", base, R"({"title":")" + t201 + R"("})");
  EXPECT_EQ(r.code(), "package.titleTooLong");
  EXPECT_EQ(r.at("params").at("max"), 200);
  // Blanks are trimmed before the check, so two spaces count as no title.
  EXPECT_EQ(live.request(web, "POST", base, R"({"title":"  "})").code(), "package.titleRequired");

  int64_t id = create(web, "Plan");
  // The stored title with blanks and no description writes nothing.
  r = live.request(web, "PUT", pkgPath(id), R"({"title":"  Plan "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The one event is the creation's: "  Plan " trims to the stored "Plan", so no "updated" entry
  // is added.
  EXPECT_EQ(r.at("events").as_array().size(), 1u);
  EXPECT_EQ(live.request(web, "PUT", pkgPath(id), R"({"title":" "})").code(), "package.titleRequired");
  // An update has no length limit and records what changed.
  r = live.request(web, "PUT", pkgPath(id), R"({"title":")" + t201 + R"(","description":"more"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("title").as_string(), t201);
  // Index 1 follows the creation's event, since neither the unchanged nor the refused update added
  // one. The details keep a from and a to for each changed field.
  const auto& ev = r.at("events").at(1);
  EXPECT_EQ(ev.at("type"), "updated");
  EXPECT_EQ(ev.at("details").at("title").at("from"), "Plan");
  EXPECT_EQ(ev.at("details").at("description").at("to"), "more");
}

// Takes one package through editing, review, approval, ready and back to editing. The states are
// written with edit rather than through the review endpoints, and after each step the view's flags
// and the task lists are checked for the people concerned.
TEST_F(Packages, ViewWithItemsChainAndTasks) {
  int64_t id = create(web, "Spring");
  // Only data.title differs between base and draft; body and published are equal, so the view must
  // list exactly one change. The stored labels "stale" and "Older label" must not show up in it.
  addItem(id, 5, 7, R"({"data":{"title":"Old","body":"b"},"published":true})",
          R"({"data":{"title":"New","body":"b"},"published":true})", "stale");
  addItem(id, 5, 8, R"({"data":{"title":"x"}})", R"({"data":{}})", "Older label");
  Reply r = live.request(web, "GET", pkgPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("item_count"), 2);
  const auto& items = r.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The label of a collection item comes from its draft, also when that has no text.
  EXPECT_EQ(items[0].at("label"), "New");
  EXPECT_EQ(items[1].at("label"), "");
  EXPECT_EQ(items[0].at("collection"), "News");
  EXPECT_EQ(items[0].at("readable"), true);
  EXPECT_EQ(items[0].at("can_edit"), true);
  EXPECT_EQ(items[0].at("authors").at(0).at("name"), "alice");
  ASSERT_EQ(items[0].at("changes").as_array().size(), 1u) << r.raw;
  EXPECT_EQ(items[0].at("changes").at(0).at("field"), "title");
  EXPECT_FALSE(items[0].as_object().contains("draft"));  // the list form
  EXPECT_EQ(r.at("can").at("submit"), true);
  EXPECT_EQ(r.at("can").at("publish"), false);  // no publish right in the news

  // In review with a chain copy: the reviewer is waiting, the author is not.
  edit(id, [&](store::Package& p) {
    p.State = "in_review";
    p.Round = 1;
    // This copy is what makes the view report snapshot as true. Stage is not set and stays 0, so
    // "Desk" is the current stage.
    p.Chain = workspace().Chain;
    p.StageSince = Unix(live.clock.Now());
    p.Authors = {alice.ID};
  });
  r = live.request(carolWeb, "GET", pkgPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("waiting_for_me"), true);
  EXPECT_EQ(r.at("package").at("stage_name"), "Desk");
  EXPECT_EQ(r.at("chain").at("snapshot"), true);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("current"), true);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("eligible").at(0).at("name"), "carol");
  EXPECT_EQ(r.at("can").at("approve"), true);
  EXPECT_EQ(r.at("can").at("reject"), true);
  r = live.request(web, "GET", pkgPath(id));
  EXPECT_EQ(r.at("can").at("approve"), false);
  // The reason given is that alice does not review this stage, not that she is an author of the
  // package.
  EXPECT_EQ(r.at("can").at("approve_reason"), "review.notReviewer");
  EXPECT_EQ(r.at("can").at("withdraw"), true);  // her own package
  r = live.request(carolWeb, "GET", "/api/v1/me/tasks");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("count"), 1);
  EXPECT_EQ(r.at("tasks").at(0).at("task"), "review");
  EXPECT_EQ(r.at("tasks").at(0).at("id"), id);
  EXPECT_EQ(live.request(web, "GET", "/api/v1/me/tasks").at("count"), 0);

  // Once approved with the current content she no longer waits; the stage shows the approval.
  store::Approval a;
  a.PackageID = id;
  a.Round = 1;
  a.UserID = carol.ID;
  a.Username = "carol";
  // Round 1 and the stored hash are the values the package holds at this moment, which ties the
  // approval to the round and the content under review.
  a.ContentHash = live.st().GetPackage(id)->ContentHash;
  ASSERT_FALSE(live.st().AddApproval(a));
  r = live.request(carolWeb, "GET", pkgPath(id));
  EXPECT_EQ(r.at("package").at("waiting_for_me"), false);
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("have"), 1);
  EXPECT_EQ(r.at("can").at("approve_reason"), "review.alreadyApproved");
  EXPECT_EQ(live.request(carolWeb, "GET", "/api/v1/me/tasks").at("count"), 0);

  // Ready: the administrator has a publish task; alice may not publish the news.
  edit(id, [&](store::Package& p) {
    p.State = "ready";
    // FromStage 0 says the chain was cut short at its first stage, which is why the view below
    // marks stage 0 as skipped.
    p.Override = store::ChainOverride{.ByID = root.ID, .By = "root", .Reason = "urgent", .FromStage = 0};
  });
  r = live.request(admin, "GET", "/api/v1/me/tasks");
  ASSERT_EQ(r.at("count"), 1) << r.raw;
  EXPECT_EQ(r.at("tasks").at(0).at("task"), "publish");
  EXPECT_EQ(live.request(web, "GET", "/api/v1/me/tasks").at("count"), 0);
  r = live.request(admin, "GET", pkgPath(id));
  EXPECT_EQ(r.at("package").at("chain_override").at("reason"), "urgent");
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("skipped"), true);
  EXPECT_EQ(r.at("can").at("publish"), true);
  EXPECT_EQ(r.at("can").at("schedule"), true);
  // Back in editing the override is not shown.
  edit(id, [&](store::Package& p) { p.State = "editing"; });
  // The stored row still has its Override, as only State was changed; the view leaves it out
  // because of the state.
  EXPECT_FALSE(live.request(admin, "GET", pkgPath(id)).at("package").as_object().contains("chain_override"));
}

TEST_F(Packages, ViewNamesWhoMayPublish) {
  int64_t id = create(web, "Jobs");
  // The single item lies in the jobs, where alice has the publish right.
  addItem(id, 6, 9, R"({"data":{"title":"Old"}})", R"({"data":{"title":"New"}})");
  auto publishers = [&](const caller& c) {
    Reply r = live.request(c, "GET", pkgPath(id));
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<int64_t> out;
    for (const auto& u : r.at("publishers").as_array()) {
      // The ids are collected in the order the server sends them, because the comparisons below
      // check the order too.
      EXPECT_FALSE(u.at("name").as_string().empty());
      out.push_back(u.at("id").as_int64());
    }
    return out;
  };
  // Named only while a publish is the next step.
  EXPECT_EQ(publishers(web), std::vector<int64_t>{});
  edit(id, [](store::Package& p) { p.State = "ready"; });
  // The administrator and alice (publish right in the jobs), in the store's user order; carol only
  // reviews, bob has no role.
  EXPECT_EQ(publishers(carolWeb), (std::vector<int64_t>{alice.ID, root.ID}));
  // A disabled account is nobody's hope.
  ASSERT_EQ(live.request(admin, "POST", "/api/v1/users/" + std::to_string(alice.ID) + "/disable").status, 200);
  EXPECT_EQ(publishers(carolWeb), std::vector<int64_t>{root.ID});
  // alice is enabled again so that the next check can lose her only through the added news item.
  ASSERT_EQ(live.request(admin, "POST", "/api/v1/users/" + std::to_string(alice.ID) + "/enable").status, 200);
  // Every area counts: she may not publish the news.
  addItem(id, 5, 7, R"({"data":{"title":"a"}})", R"({"data":{"title":"b"}})");
  EXPECT_EQ(publishers(carolWeb), std::vector<int64_t>{root.ID});
  // A failed publish still has publishing as its next step, so the names stay; once published, the
  // list is empty.
  edit(id, [](store::Package& p) { p.State = "publish_failed"; });
  EXPECT_EQ(publishers(carolWeb), std::vector<int64_t>{root.ID});
  edit(id, [](store::Package& p) { p.State = "published"; });
  EXPECT_EQ(publishers(carolWeb), std::vector<int64_t>{});
}

TEST_F(Packages, ListsByState) {
  int64_t open = create(web, "Open");
  int64_t done = create(web, "Done");
  edit(done, [](store::Package& p) { p.State = "published"; });
  auto ids = [&](const caller& c, const std::string& query) {
    Reply r = live.request(c, "GET", "/api/v1/packages" + query);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<int64_t> out;
    for (const auto& p : r.json.as_array()) out.push_back(p.at("id").as_int64());
    return out;
  };
  // Without a state parameter the list is the same as with state=open: the published package is
  // left out.
  EXPECT_EQ(ids(web, ""), std::vector<int64_t>{open});
  EXPECT_EQ(ids(web, "?state=open&workspace=" + std::to_string(ws)), std::vector<int64_t>{open});
  // done comes before open. It was both created and changed later, so this result does not show
  // which of the two decides the order.
  EXPECT_EQ(ids(web, "?state=all"), (std::vector<int64_t>{done, open}));
  EXPECT_EQ(ids(web, "?state=published"), std::vector<int64_t>{done});
  // An unknown state gives status 200 and an empty list, not an error.
  EXPECT_EQ(ids(web, "?state=nonsense"), std::vector<int64_t>{});
  // A number that names no workspace of hers filters everything out, whereas text that is not a
  // number drops the filter.
  EXPECT_EQ(ids(web, "?state=all&workspace=" + std::to_string(ws + 1)), std::vector<int64_t>{});
  EXPECT_EQ(ids(web, "?state=all&workspace=x"), (std::vector<int64_t>{done, open}));  // not a number: all
  EXPECT_EQ(ids(bobWeb, "?state=all"), std::vector<int64_t>{});
  EXPECT_EQ(ids(admin, "?state=all"), (std::vector<int64_t>{done, open}));
}

TEST_F(Packages, PublishFlagsOfAFailedPublish) {
  int64_t id = create(web, "Jobs");
  addItem(id, 6, 9, R"({"data":{}})", R"({"data":{"title":"t"}})");
  edit(id, [](store::Package& p) {
    p.State = "publish_failed";
    // A PublishBody that is not empty counts as a stored batch, so "[]" is enough here; clearing
    // it below takes the batch away.
    p.PublishBody = "[]";
    p.PublishError = store::PublishError{.Code = "cms.unreachable", .Message = "down", .Uncertain = true};
  });
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  // With a stored batch the retry stays possible in a frozen workspace; editing does not.
  Reply r = live.request(web, "GET", pkgPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("can").at("publish"), true);  // alice may publish the jobs
  // Two things stop editing here: the frozen workspace, and the stored batch, which locks a
  // package by itself as EditGate shows.
  EXPECT_EQ(r.at("can").at("edit"), false);
  EXPECT_EQ(r.at("can").at("discard"), false);
  EXPECT_EQ(r.at("can").at("resolve"), false);
  EXPECT_EQ(r.at("publish").at("pending"), true);
  EXPECT_EQ(r.at("publish").at("error").at("code"), "cms.unreachable");
  EXPECT_EQ(r.at("package").at("publish_error").at("uncertain"), true);
  // Without a batch a frozen workspace stops the publish too.
  edit(id, [](store::Package& p) { p.PublishBody.clear(); });
  EXPECT_EQ(live.request(web, "GET", pkgPath(id)).at("can").at("publish"), false);
}

TEST_F(Packages, EditGate) {
  store::Workspace w = workspace();
  // ctxOf reads w by reference when it is called, so a context must be built after w has been
  // changed for the case.
  auto ctxOf = [&](const store::User& u) { return serverTestPeer::context(*live.srv, u, w); };
  auto code = [](const Err& e) {
    // Turns an error into "code" or "code:state", for example "publish.inProgress:publishing".
    // Where there is no API error the text is empty, which is what the allowed cases expect.
    const apierr::Error* c = apierr::As(e);
    return c == nullptr
               ? std::string()
               : c->Code + (c->Params.contains("state") ? ":" + std::string(c->Params.at("state").as_string()) : "");
  };
  store::Package p;
  p.State = "editing";
  // setup changes this case's package and workspace, who points at a user of the fixture, and an
  // empty want means editing is allowed.
  struct Case {
    std::string name;
    std::function<void(store::Package&, store::Workspace&)> setup;
    const store::User* who;
    std::string want;
  };
  // Two cases put several obstacles in the way at once to pin the order of the checks: the role
  // comes before frozen, and archived comes before frozen. The "published" case uses root to show
  // that an administrator is refused as well.
  std::vector<Case> cases = {
      {"member, editing", [](auto&, auto&) {}, &alice, ""},
      {"reviewer of a frozen workspace", [](auto&, auto& w) { w.Frozen = true; }, &carol, "workspace.teamRequired"},
      {"archived before frozen", [](auto&, auto& w) { w.Frozen = w.Archived = true; }, &alice, "workspace.archived"},
      {"publishing", [](auto& p, auto&) { p.State = "publishing"; }, &alice, "publish.inProgress:publishing"},
      {"failed with a stored batch",
       [](auto& p, auto&) {
         // The batch makes the difference: with one, a failed publish is locked like a running
         // one; without one, as in the next case, the package can be edited.
         p.State = "publish_failed";
         p.PublishBody = "[]";
       },
       &alice, "publish.inProgress:publish_failed"},
      {"failed without a batch", [](auto& p, auto&) { p.State = "publish_failed"; }, &alice, ""},
      {"published", [](auto& p, auto&) { p.State = "published"; }, &root, "package.stateInvalid:published"},
      {"discarded", [](auto& p, auto&) { p.State = "discarded"; }, &alice, "package.stateInvalid:discarded"},
  };
  for (const auto& c : cases) {
    store::Package pk = p;
    // w lives outside the loop, so it is loaded again each time; otherwise Frozen or Archived from
    // one case would carry over into the next.
    w = workspace();
    c.setup(pk, w);
    auto ctx = ctxOf(*c.who);
    EXPECT_EQ(code(checkEditable(*ctx, pk)), c.want) << c.name;
  }
  // The status of the refusals.
  auto status = [](const Err& e) {
    Recorder rec;
    replyErr(rec, e);
    return rec.status;
  };
  EXPECT_EQ(status(teamErr()), 403);
  EXPECT_EQ(status(publishLocked("publishing")), 409);
  // A code made up for this test gets 409 too, so the status does not depend on the code being a
  // known one.
  EXPECT_EQ(status(apierr::New("publish.somethingElse", "x")), 409);
  EXPECT_EQ(status(apierr::New("cms.unreachable", "x")), 502);
  // Two cms codes, two answers: a CMS that cannot be reached gives 502, one that is not connected
  // gives 400.
  EXPECT_EQ(status(apierr::New("cms.notConnected", "x")), 400);
  EXPECT_EQ(status(apierr::New("package.titleRequired", "x")), 400);
  EXPECT_EQ(status(Error("plain")), 500);

  std::string k1 = tempKey("item"), k2 = tempKey("item");
  // The prefix "new-item-" takes 9 characters, and 19 in all leaves 10 random ones.
  EXPECT_EQ(k1.substr(0, 9), "new-item-");
  EXPECT_EQ(k1.size(), 19u);
  EXPECT_NE(k1, k2);
  // The search starts at position 9 because the prefix has letters such as n and w that are not
  // hex digits.
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

TEST_F(Packages, ContentChangesReopen) {
  int64_t id = create(web, "Hash");
  store::PackageItem it = addItem(id, 5, 7, R"({"data":{"title":"a"}})", R"({"data":{"title":"a"}})");
  http::Request req;  // no signed-in person: protocol entries without a user
  auto touch = [&](int64_t user) {
    // p carries nothing but its id. The stored state, schedule and authors still take effect
    // below, so touchContent has to read the row itself.
    store::Package p;
    p.ID = id;
    // The transaction callback can return just an Err, so the result leaves through this variable,
    // while its error, if any, is passed on to WithTx.
    Result<reopening> reopened = reopening{};
    Err e = live.st().WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      reopened = touchContent(tx, req, p, user);
      return reopened.ok() ? Err() : reopened.error();
    });
    EXPECT_FALSE(e) << e.Text();
    return reopened.value_or(reopening{});
  };
  // In editing the person becomes an author, the hash follows the items, nothing reopens.
  EXPECT_FALSE(touch(bob.ID));
  auto p = live.st().GetPackage(id).value();
  // bob has no role in the workspace and is still recorded: touchContent takes the user it is
  // given, and permission has to be checked before the call.
  EXPECT_EQ(p.Authors, std::vector<int64_t>{bob.ID});
  EXPECT_EQ(p.ContentHash, contentHash({it}));
  EXPECT_EQ(live.st().ListEvents(id)->size(), 1u);

  // A scheduled, overridden "ready" package goes back to editing on a content change.
  edit(id, [&](store::Package& p) {
    // The fields get values other than the ones expected after the reset, so each check below can
    // tell whether its field was cleared. Round is the exception: it must still be 2 afterwards.
    p.State = "ready";
    p.Stage = 1;
    p.ResumeStage = 1;
    p.StageSince = 5;
    p.ReadyAt = 6;
    p.Round = 2;
    p.ScheduledAt = Unix(live.clock.Now()) + 3600;
    p.ScheduledByID = root.ID;
    p.ScheduledBy = "Root";
    p.Override = store::ChainOverride{.ByID = root.ID, .Reason = "r"};
    p.PublishError = store::PublishError{.Code = "x"};
  });
  EXPECT_FALSE(touch(alice.ID));  // same items, same hash: no reopening
  // The title goes from "a" to "b", which changes the hash; this, and not the touch as such,
  // reopens the package.
  it.Draft = json::Parse(R"({"data":{"title":"b"}})").value().as_object();
  ASSERT_FALSE(live.st().SaveItem(it));
  // The time is copied out first, since reopening clears ScheduledAt.
  int64_t planned = *live.st().GetPackage(id)->ScheduledAt;
  reopening reopened = touch(alice.ID);
  EXPECT_TRUE(reopened);
  // The planned publish ends with it: the planner is told through the event's data.
  EXPECT_EQ(reopened.plan, (boost::json::object{{"schedule_at", planned}, {"schedule_by", root.ID}}));
  p = live.st().GetPackage(id).value();
  EXPECT_EQ(p.State, "editing");
  EXPECT_EQ(p.Stage, 0);
  EXPECT_EQ(p.ResumeStage, 0);
  EXPECT_EQ(p.ReadyAt, 0);
  EXPECT_EQ(p.Round, 2);
  EXPECT_FALSE(p.Override);
  EXPECT_FALSE(p.PublishError);
  EXPECT_FALSE(p.ScheduledAt);
  // New authors are appended in order and not repeated: alice touched the package twice and
  // appears once.
  EXPECT_EQ(p.Authors, (std::vector<int64_t>{bob.ID, alice.ID}));
  auto events = live.st().ListEvents(id).value();
  // The three are the creation, the end of the schedule and the reopening, in this order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].Type, "schedule_ended");
  // The name comes from the stored ScheduledBy, "Root", and not from the account's login name,
  // "root".
  EXPECT_EQ(events[1].Details,
            (boost::json::object{{"at", planned}, {"by", "Root"}, {"by_id", root.ID}, {"reason", "edited"}}));
  EXPECT_EQ(events[2].Type, "reopened");
  EXPECT_EQ(events[2].Details.at("from"), "ready");
  EXPECT_EQ(events[2].Details.at("reason"), "edited");
  // touch was given alice's id, yet the event names nobody: the event's person comes from the
  // request, which has no signed-in user, while the argument feeds the author list.
  EXPECT_FALSE(events[2].UserID);
}

TEST_F(Packages, PublishRightsAndLiveAddresses) {
  store::Workspace w = workspace();
  auto item = [](std::string area) {
    store::PackageItem it;
    it.Area = std::move(area);
    return it;
  };
  // Five items in two areas; alice may publish only the jobs.
  std::vector<store::PackageItem> items = {item("collection:5"), item("collection:6"), item("collection:5"),
                                           item("collection:6"), item("collection:5")};
  auto member = serverTestPeer::context(*live.srv, alice, w);
  auto [ok, denied] = publishAllowed(*member, items);
  EXPECT_FALSE(ok);
  // Three news items are refused but their area is named once.
  EXPECT_EQ(denied, std::vector<std::string>{"collection:5"});
  // An empty list passes, as no area stands against it. The view's publish flag is still false
  // without items, see CreateAndView.
  EXPECT_TRUE(publishAllowed(*member, {}).first);
  auto reviewer = serverTestPeer::context(*live.srv, carol, w);
  // carol fails because of her role, so no area is named: false with an empty list means that area
  // rights were not the reason.
  EXPECT_EQ(publishAllowed(*reviewer, items), (std::pair<bool, std::vector<std::string>>{false, {}}));
  EXPECT_TRUE(publishAllowed(*serverTestPeer::context(*live.srv, root, w), items).first);
  w.OwnersPublishOnly = true;
  auto onlyOwners = serverTestPeer::context(*live.srv, alice, w);
  EXPECT_EQ(publishAllowed(*onlyOwners, {item("collection:6")}),
            (std::pair<bool, std::vector<std::string>>{false, {}}));
  // alice turns from member into owner while OwnersPublishOnly is still on. As owner she may
  // publish the news as well, where her group has no publish right.
  w.Members.clear();
  w.Owners = {{.UserID = alice.ID}};
  EXPECT_TRUE(publishAllowed(*serverTestPeer::context(*live.srv, alice, w), items).first);

  // Live addresses: collection 5 shows its items on page 2 by their "slug".
  cms::Collection news;
  news.ID = 5;
  news.Slug = "news";
  // Page 2 is the "/news/" node of the tree below, so an item's address is that page's path
  // followed by its slug.
  news.DetailPageID = 2;
  news.DetailField = "slug";
  fake.Edit([&](cms::fake::State& st) { st.schema.Collections = {news}; });
  live.connectCMS(fake.URL(), fake.Token());
  // Slashes at the end are cut off because the expected addresses add paths that begin with one.
  std::string base = fake.URL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The first domain is empty and has to be passed over: the pages of this site are expected under
  // a.example.
  store::CMSArea site{.Key = "site:10",
                      .Kind = "site",
                      .Ref = "10",
                      .Label = "Shop",
                      .Info = {{"default", false}, {"domains", boost::json::array{"", "a.example", "b.example"}}}};
  ASSERT_FALSE(live.st().PutCMSArea(site));
  // This is the default site, and its pages are expected under the CMS's own address, not under
  // main.example.
  store::CMSArea main{.Key = "site:1",
                      .Kind = "site",
                      .Ref = "1",
                      .Label = "Main",
                      .Info = {{"default", true}, {"domains", boost::json::array{"main.example"}}}};
  ASSERT_FALSE(live.st().PutCMSArea(main));
  pageTree tree;
  // root_id matches the Ref of the site a page belongs to, 1 or 10. The paths differ in their
  // slashes so that tidying shows: "/news/" becomes "/news", and the empty path of page 10 becomes
  // "/".
  tree.nodes[1] = pageNode{.id = 1, .root_id = 1, .path = "/"};
  tree.nodes[2] = pageNode{.id = 2, .parent_id = 1, .root_id = 1, .path = "/news/"};
  tree.nodes[10] = pageNode{.id = 10, .root_id = 10, .path = ""};
  tree.nodes[11] = pageNode{.id = 11, .parent_id = 10, .root_id = 10, .path = "/jobs"};
  // This has to come after both sites are stored, or their domains would be missing from it.
  auto sites = serverTestPeer::siteInfos(*live.srv);
  // Builds a throwaway item and returns its live address, or an empty text where it has none.
  // Pages are found in the tree by cmsID; items use collection 5 and the slug in their draft.
  auto url = [&](std::string kind, int64_t cmsID, std::string op = "update", std::string draft = "{}",
                 const pageTree* t = nullptr) {
    store::PackageItem it;
    it.Kind = std::move(kind);
    it.CMSID = cmsID;
    it.CollectionID = 5;
    it.Op = std::move(op);
    it.Draft = json::Parse(draft).value().as_object();
    return serverTestPeer::liveURL(*live.srv, t, sites, it);
  };
  EXPECT_EQ(url("page", 1, "update", "{}", &tree), base + "/");
  EXPECT_EQ(url("page", 2, "create", "{}", &tree), base + "/news");
  EXPECT_EQ(url("page", 10, "update", "{}", &tree), "https://a.example/");
  EXPECT_EQ(url("page", 11, "update", "{}", &tree), "https://a.example/jobs");
  // The slug is the number 7 and ends up as text behind the page's path; the item's own id, 4,
  // does not appear.
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":7}})", &tree), base + "/news/7");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":"x"}})", &tree), base + "/news/x");
  // Numbers as plain digits (never an exponent), booleans as words, lists and objects give none.
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":1000000}})", &tree), base + "/news/1000000");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":2.5}})", &tree), base + "/news/2.5");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":true}})", &tree), base + "/news/true");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":["a"]}})", &tree), "");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":{"a":1}}})", &tree), "");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":null}})", &tree), "");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{"slug":""}})", &tree), "");
  EXPECT_EQ(url("item", 4, "update", R"({"data":{}})", &tree), "");
  EXPECT_EQ(url("page", 2, "delete", "{}", &tree), "");
  // Id 0 stands for a page the CMS does not have yet. The create with id 2 above does get an
  // address, so the id decides here and not the op.
  EXPECT_EQ(url("page", 0, "create", "{}", &tree), "");
  EXPECT_EQ(url("global", 3, "update", "{}", &tree), "");
  EXPECT_EQ(url("page", 99, "update", "{}", &tree), "");
  EXPECT_EQ(url("page", 2, "update", "{}", nullptr), "");
}

}  // namespace
}  // namespace tp::server
