// The editor's item preview over HTTP: stored drafts, unsaved content under the edit gate, the
// live state, and refusals that store no document.
#include <gtest/gtest.h>

#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

struct ItemPreview : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, carol;
  caller admin, carolWeb;
  int64_t home = 0, about = 0, deep = 0, pkg = 0, pageItem = 0, newItem = 0;

  int64_t addPage(const std::string& title, int64_t parent) {
    cms::Page p;
    p.Title = title;
    p.Path = "/" + title;
    p.ParentID = parent;
    p.RootID = home;
    p.Blocks.text = R"([{"id":"a","type":"text"}])";
    return fake.AddPage(p);
  }

  void SetUp() override {
    cms::Page p;
    p.Title = "Home";
    p.Path = "/";
    home = fake.AddPage(p);
    about = addPage("About", home);
    deep = addPage("Deep", about);
    live.start();
    live.connectCMS(fake.URL(), fake.Token());
    cmsState& cs = serverTestPeer::cms(*live.srv);
    cms::PageLayout layout;
    layout.ID = 4;
    layout.HTML = "<html><body>landing</body></html>";
    cs.updateStatus([&](cmsStatus& st) { st.layouts = {layout}; });

    root = live.makeUser("root", "admin");
    carol = live.makeUser("carol");
    admin = live.browser(root);
    carolWeb = live.browser(carol);
    const std::string site = "site:" + std::to_string(home);
    store::CMSArea area{.Key = site, .Kind = "site", .Ref = std::to_string(home), .Label = "Home", .State = "released"};
    ASSERT_FALSE(live.st().PutCMSArea(area));
    ASSERT_FALSE(live.st().SetCMSAreaState(site, "released"));
    // The mirrored page fields: a field the mirror does not know is hidden from everyone, so
    // unsaved values of it never reach the preview.
    for (const char* name : {"title", "slug", "blocks"}) {
      store::CMSField f{.Key = std::string("page#") + name,
                        .Scope = "page",
                        .Name = name,
                        .Label = name,
                        .Type = std::string(name) == "blocks" ? "blocks" : "text"};
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    }
    // Carol may read the site (through a group), and only reviews.
    store::Group readers{.Name = "readers"};
    ASSERT_FALSE(live.st().CreateGroup(readers));
    ASSERT_FALSE(live.st().AddMember(readers.ID, carol.ID, store::OriginManual, std::nullopt));
    // (A change of folder rules first drops rules built before the area and fields above.)
    Reply granted = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(readers.ID) + "/files",
                                 R"({"folders":{}})");
    ASSERT_EQ(granted.status, 200) << granted.raw;
    granted = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(readers.ID),
                           R"({"areas":{")" + site + R"(":["read"]}})");
    ASSERT_EQ(granted.status, 200) << granted.raw;
    // The page mount "About"; carol only reviews.
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Site","mounts":[{"kind":"page","ref":)" + std::to_string(about) +
                               R"(}],"chain":{"stages":[{"name":"Desk","rule":"one","reviewers":[{"user_id":)" +
                               std::to_string(carol.ID) + "}]}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    r = live.request(admin, "POST", "/api/v1/workspaces/" + std::to_string(r.at("id").as_int64()) + "/packages",
                     R"({"title":"Spring"})");
    ASSERT_EQ(r.status, 201) << r.raw;
    pkg = r.at("package").at("id").as_int64();
    pageItem = addItem(about, "update", R"({"title":"Stored","blocks":[{"id":"a","type":"text"}]})");
    newItem = addItem(0, "create", R"({"title":"Fresh","slug":"fresh"})", about);
  }

  int64_t addItem(int64_t cmsID, std::string op, std::string draft, int64_t parent = 0) {
    store::PackageItem it;
    it.PackageID = pkg;
    it.Kind = "page";
    it.CMSID = cmsID;
    it.Op = std::move(op);
    it.ParentID = parent;
    it.Area = "site:" + std::to_string(home);
    if (cmsID == 0) it.TempKey = "new-page-" + std::to_string(parent);
    it.Draft = json::Parse(draft).value().as_object();
    EXPECT_FALSE(live.st().AddItem(it));
    return it.ID;
  }
  Reply preview(const caller& c, int64_t item, std::string body = "") {
    fake.ClearRequests();
    return live.request(c, "POST",
                        "/api/v1/packages/" + std::to_string(pkg) + "/items/" + std::to_string(item) + "/preview",
                        body);
  }
  // The title the CMS was asked to render, "" when it was asked nothing.
  std::string sentTitle() {
    auto reqs = fake.RequestsTo("POST", "/api/v1/pages/");
    if (reqs.empty()) return "";
    auto v = json::Parse(reqs.back().Body).value().as_object();
    return v.contains("title") ? std::string(v.at("title").as_string()) : "<none>";
  }
};

TEST_F(ItemPreview, StoredDraftUnsavedContentAndLive) {
  Reply r = preview(admin, pageItem);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(sentTitle(), "Stored");
  EXPECT_EQ(r.str("note"), "");
  EXPECT_TRUE(r.body.contains("note"));
  EXPECT_EQ(r.at("status"), 200);
  EXPECT_EQ(r.at("target").at("id"), about);
  EXPECT_EQ(r.at("candidates").as_array().size(), 0u);
  const std::string url = r.str("url");
  ASSERT_EQ(url.rfind("/preview/", 0), 0u);
  http::SimpleResponse doc = live.call("GET", url);
  EXPECT_EQ(doc.Status, 200);
  EXPECT_NE(doc.Body.find(visualJS().tag), std::string::npos);

  // A reviewer's unsaved content is ignored without an error.
  r = preview(carolWeb, pageItem, R"({"data":{"title":"Reviewer"}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(sentTitle(), "Stored");
  EXPECT_NE(r.str("url"), url);  // every preview is a new document

  // The live state: the CMS renders its own stored page, without any draft.
  r = preview(admin, pageItem, R"({"compare":"live","data":{"title":"Unsaved"}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(sentTitle(), "<none>");
}

// The editor's unsaved content takes the place of the stored draft; it is ignored for an item to
// be deleted (the CMS renders the page as it stands) and for fields the mirror does not know.
TEST_F(ItemPreview, UnsavedContentOfTheEditor) {
  const int64_t gone = addItem(deep, "delete", R"({"title":"Deep"})");
  struct {
    const char* name;
    int64_t item;
    const char* body;
    const char* title;
    const char* note;
  } cases[] = {
      {"unsaved title", pageItem, R"({"data":{"title":"Unsaved"}})", "Unsaved", ""},
      {"empty data", pageItem, R"({"data":{}})", "Stored", ""},
      {"data that is no object", pageItem, R"({"data":["Unsaved"]})", "Stored", ""},
      {"a field the mirror does not know", pageItem, R"({"data":{"meta_title":"M"},"rest":""})", "Stored", ""},
      {"an item to be deleted", gone, R"({"data":{"title":"Unsaved"}})", "<none>", "preview.willDelete"},
  };
  for (const auto& c : cases) {
    Reply r = preview(admin, c.item, c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.raw;
    EXPECT_EQ(sentTitle(), c.title) << c.name;
    EXPECT_EQ(r.str("note"), c.note) << c.name;
  }
  // Nothing of the unsaved content is stored.
  EXPECT_EQ(live.st().GetItem(pkg, pageItem).value().Draft.at("title"), "Stored");
}

TEST_F(ItemPreview, NewPagesAndRefusals) {
  Reply r = preview(admin, newItem);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("note"), "preview.newPage");
  EXPECT_EQ(r.at("candidates").at(0).at("id"), about);
  r = preview(admin, newItem, R"({"layout_id":4,"target":)" + std::to_string(deep) + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("note"), "preview.newPageLayout");
  EXPECT_EQ(r.at("target").at("id"), deep);
  // An unknown layout renders the stored one.
  r = preview(admin, newItem, R"({"layout_id":99,"rest":null})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("note"), "preview.newPage");

  const size_t stored = serverTestPeer::docs(*live.srv).sizeForTesting();
  struct {
    const char* name;
    int64_t item;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"compare live of a new page", newItem, R"({"compare":"live"})", 400, "preview.noLive"},
      {"a rest of 301 bytes", pageItem, R"({"rest":")" + std::string(301, 'r') + "\"}", 400,
       "preview.targetNotAllowed"},
      {"a target outside the mounts", newItem, R"({"target":)" + std::to_string(home) + "}", 400,
       "preview.targetNotAllowed"},
      {"invalid JSON", pageItem, "{", 400, "common.invalidJSON"},
      {"an unknown item", pageItem + 100, "", 404, "common.notFound"},
  };
  for (const auto& c : cases) {
    r = preview(admin, c.item, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  EXPECT_EQ(serverTestPeer::docs(*live.srv).sizeForTesting(), stored);
  EXPECT_TRUE(fake.RequestsTo("POST", "/api/v1/pages/").empty());

  // Without a connected CMS the connection's refusal comes back with its status.
  ASSERT_FALSE(serverTestPeer::cms(*live.srv).saveConfig(cmsConfig{}));
  r = preview(admin, pageItem);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "cms.notConnected");
}

}  // namespace
}  // namespace tp::server
