// The editor's global-block views over HTTP against the fake CMS: where a global block is used,
// where it can be changed, and its block tree as the package would publish it.
#include "internal/server/packages_testing.h"

namespace tp::server {
namespace {

// Footer is used on About and on a page of a French site the editors may not read. Erin edits
// globals by her group rights but only reviews in "Site".
struct Globals : PackageWorld {
  store::User erin;
  caller erinWeb;
  int64_t siteFR = 0, pageFR = 0;

  void SetUp() override {
    PackageWorld::SetUp();
    erin = live.makeUser("erin");
    erinWeb = live.browser(erin);
    ASSERT_FALSE(live.st().AddMember(editors.ID, erin.ID, store::OriginManual, std::nullopt));
    cms::Page p;
    p.Title = "Accueil";
    p.Path = "/fr";
    siteFR = fake.AddPage(p);
    p.Title = "Contact";
    p.Path = "/fr/contact";
    p.ParentID = siteFR;
    p.RootID = siteFR;
    pageFR = fake.AddPage(p);
    fake.Edit([&](cms::fake::State& s) {
      s.pages[siteFR].page.RootID = siteFR;
      s.globalUsage[footer] = {cms::Usage{.Kind = "page", .ID = about, .Title = "About", .Path = "/about"},
                               cms::Usage{.Kind = "page", .ID = pageFR, .Title = "Contact", .Path = "/fr/contact"},
                               cms::Usage{.Kind = "item", .ID = entry, .Title = "Launch", .Collection = "news"}};
    });
    serverTestPeer::cms(*live.srv).invalidatePageTree();
    changeWorkspace(ws, [&](store::Workspace& w) { w.Chain = reviewedBy(erin); });
    // The editors may not see the body of text blocks in global blocks.
    store::CMSArea globals{
        .Key = "globals", .Kind = "globals", .Label = "globals", .Blocks = true, .State = "released"};
    ASSERT_FALSE(live.st().PutCMSArea(globals));
    for (const char* name : {"body", "style"}) {
      store::CMSField f{.Key = std::string("block:text#") + name, .Scope = "block:text", .Name = name, .Type = "text"};
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    }
    dropPermissions();
    Reply r = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID),
                           R"({"fields":{"globals":{"block:text#body":"hidden"}}})");
    ASSERT_EQ(r.status, 200) << r.raw;
  }

  // A workspace made by the administrator with alice as member.
  int64_t workspace(const std::string& name, const std::string& mounts) {
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":")" + name + R"(","mounts":)" + mounts + R"(,"members":[{"user_id":)" +
                               std::to_string(alice.ID) + "}]}");
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.at("id").is_int64() ? r.at("id").as_int64() : 0;
  }
  Reply info(const caller& c) { return live.request(c, "GET", path("/globals/" + std::to_string(footer))); }
  Reply blocks(const caller& c) {
    return live.request(c, "GET", path("/globals/" + std::to_string(footer) + "/blocks"));
  }
};

TEST_F(Globals, WhereUsedAndWhereEditable) {
  int64_t other = workspace("Another", R"([{"kind":"globals"}])");
  int64_t archived = workspace("Old", R"([{"kind":"globals"}])");
  changeWorkspace(archived, [](store::Workspace& w) { w.Archived = true; });
  int64_t frozen = workspace("Cold", R"([{"kind":"globals"}])");
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(frozen, true, "root"));
  workspace("Pages", R"([{"kind":"collection","ref":5}])");

  Reply r = info(web);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("id"), footer);
  EXPECT_EQ(r.str("name"), "Footer");
  EXPECT_EQ(r.at("usage_count"), 3);
  EXPECT_EQ(r.at("page_count"), 1);
  ASSERT_EQ(r.at("pages").as_array().size(), 1u);
  EXPECT_EQ(r.at("pages").at(0).at("id"), about);
  EXPECT_EQ(r.at("pages").at(0).at("path"), "/about");
  EXPECT_EQ(r.at("here"), true);
  EXPECT_EQ(r.at("item_id"), 0);
  // By name: "Another", "Cold" (frozen counts); archived and mount-less ones do not.
  auto names = [&](const Reply& x) {
    std::vector<std::string> out;
    for (const auto& w : x.at("workspaces").as_array()) out.emplace_back(w.at("name").as_string());
    return out;
  };
  EXPECT_EQ(names(r), (std::vector<std::string>{"Another", "Cold"}));
  EXPECT_EQ(r.at("workspaces").at(0).at("id"), other);

  int64_t item = addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  EXPECT_EQ(info(web).at("item_id"), item);

  // A reviewer outside the team cannot change it here; a frozen workspace nobody can.
  EXPECT_EQ(info(erinWeb).at("here"), false);
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  EXPECT_EQ(info(web).at("here"), false);
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, ""));
  changeWorkspace(ws, [](store::Workspace& w) {
    std::erase_if(w.Mounts, [](const store::Mount& m) { return m.Kind == "globals"; });
  });
  EXPECT_EQ(info(web).at("here"), false);

  // Uses that cannot be read count as unknown; without read in "globals": refused.
  fake.AddFault(
      cms::fake::Fault{.PathPrefix = "/api/v1/global-blocks/" + std::to_string(footer) + "/usage", .Status = 500});
  r = info(web);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.at("usage_count").is_null());
  EXPECT_EQ(r.at("page_count"), 0);
  fake.ClearFaults();
  changeWorkspace(ws, [&](store::Workspace& w) { w.Members.push_back(store::Principal{.UserID = bob.ID}); });
  r = info(bobWeb);
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "perm.denied");
  EXPECT_FALSE(r.body.contains("params"));
  EXPECT_EQ(live.request(bobWeb, "GET", path("/globals/x")).code(), "common.invalidParam");
}

TEST_F(Globals, BlocksAsThePackageWouldPublish) {
  // Live blocks, the hidden parameter left out.
  Reply r = blocks(web);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("name"), "Footer");
  EXPECT_EQ(json::Marshal(r.at("blocks")).value(), R"([{"id":"a","params":{},"type":"text"}])");

  // The package changes it: its draft counts.
  int64_t item = addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  auto stored = live.st().GetItem(pkg, item);
  ASSERT_TRUE(stored.ok());
  stored->Draft["blocks"] =
      boost::json::array{boost::json::object{{"id", "b"},
                                             {"type", "text"},
                                             {"params", boost::json::object{{"body", "y"}, {"style", "x"}}}}};
  ASSERT_FALSE(live.st().SaveItem(*stored));
  r = blocks(web);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("blocks")).value(), R"([{"id":"b","params":{"style":"x"},"type":"text"}])");

  // Marked for deletion: the live blocks again.
  ASSERT_EQ(live.request(web, "DELETE", itemPath(item)).status, 200);
  int64_t deletion = addOK(R"({"kind":"global","op":"delete","id":)" + std::to_string(footer) + "}");
  EXPECT_EQ(json::Marshal(blocks(web).at("blocks")).value(), R"([{"id":"a","params":{},"type":"text"}])");

  // Undecodable live blocks give an empty list; a missing global block is the CMS's error.
  fake.Edit([&](cms::fake::State& s) { s.globals[footer].Blocks.text = R"({"not":"a list"})"; });
  ASSERT_EQ(live.request(web, "DELETE", itemPath(deletion)).status, 200);
  EXPECT_EQ(json::Marshal(blocks(web).at("blocks")).value(), "[]");
  EXPECT_EQ(live.request(web, "GET", path("/globals/987654/blocks")).code(), "cms.notFound");
  EXPECT_EQ(live.request(bobWeb, "GET", path("/globals/" + std::to_string(footer) + "/blocks")).status, 404);
}

}  // namespace
}  // namespace tp::server
