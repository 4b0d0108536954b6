// Packages over HTTP with a fake CMS behind them: creation, the package view, renaming, lists and
// the edit gate.
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/server/packages.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

struct Packages : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, alice, bob, carol;
  caller admin, web, bobWeb, carolWeb;
  int64_t ws = 0;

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
    ASSERT_FALSE(live.st().PutCMSArea(area));
    ASSERT_FALSE(live.st().SetCMSAreaState(area.Key, "released"));
    // alice is a member, carol reviews the one stage; bob has no role.
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Newsroom","mounts":[{"kind":"collection","ref":5}],"members":[{"user_id":)" +
                               std::to_string(alice.ID) + R"(}],"chain":{"stages":[{"name":"Desk","rule":"one",
                               "reviewers":[{"user_id":)" + std::to_string(carol.ID) + "}]}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
  }

  std::string pkgPath(int64_t id, const std::string& tail = "") {
    return "/api/v1/packages/" + std::to_string(id) + tail;
  }
  // Creates a package as c; its id (0 on failure).
  int64_t create(const caller& c, const std::string& title) {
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
  EXPECT_EQ(pkg.at("title"), "Spring issue");
  EXPECT_EQ(pkg.at("description"), "d");
  EXPECT_EQ(pkg.at("state"), "editing");
  EXPECT_EQ(pkg.at("created_by"), alice.ID);
  EXPECT_EQ(pkg.at("created_by_name"), "alice");
  EXPECT_EQ(pkg.at("stage_count"), 1);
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
  auto audits = live.auditOf("package.created");
  ASSERT_EQ(audits.size(), 1u);
  int64_t id = pkg.at("id").as_int64();

  // The reviewer of the workspace's chain sees it but may not change it.
  r = live.request(carolWeb, "GET", pkgPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("workspace").at("my_role"), "reviewer");
  EXPECT_EQ(r.at("can").at("edit"), false);
  EXPECT_EQ(live.request(carolWeb, "PUT", pkgPath(id), R"({"title":"x"})").code(), "workspace.teamRequired");
  EXPECT_EQ(live.request(carolWeb, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages",
                         R"({"title":"x"})").status, 403);

  // Someone without a role gets the answer of a package that does not exist.
  Reply hidden = live.request(bobWeb, "GET", pkgPath(id));
  Reply missing = live.request(bobWeb, "GET", pkgPath(id + 1000));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.raw, missing.raw);
  EXPECT_EQ(live.request(admin, "GET", pkgPath(id)).status, 200);
}

TEST_F(Packages, TitlesAndUpdates) {
  std::string base = "/api/v1/workspaces/" + std::to_string(ws) + "/packages";
  std::string t200(200, 'x'), t201(201, 'x');
  EXPECT_EQ(live.request(web, "POST", base, R"({"title":")" + t200 + R"("})").status, 201);
  Reply r = live.request(web, "POST", base, R"({"title":")" + t201 + R"("})");
  EXPECT_EQ(r.code(), "package.titleTooLong");
  EXPECT_EQ(r.at("params").at("max"), 200);
  EXPECT_EQ(live.request(web, "POST", base, R"({"title":"  "})").code(), "package.titleRequired");

  int64_t id = create(web, "Plan");
  // The stored title with blanks and no description writes nothing.
  r = live.request(web, "PUT", pkgPath(id), R"({"title":"  Plan "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("events").as_array().size(), 1u);
  EXPECT_EQ(live.request(web, "PUT", pkgPath(id), R"({"title":" "})").code(), "package.titleRequired");
  // An update has no length limit and records what changed.
  r = live.request(web, "PUT", pkgPath(id), R"({"title":")" + t201 + R"(","description":"more"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("package").at("title").as_string(), t201);
  const auto& ev = r.at("events").at(1);
  EXPECT_EQ(ev.at("type"), "updated");
  EXPECT_EQ(ev.at("details").at("title").at("from"), "Plan");
  EXPECT_EQ(ev.at("details").at("description").at("to"), "more");
}

}  // namespace
}  // namespace tp::server
