// The test world of package handlers: a live server whose CMS connection points at a fake CMS
// with one site (Home, About), a news entry in collection 5 and the global block "Footer"; the
// mirrored areas released; the group "Editors" (Alice, Dave) with every action in the three areas
// and the entries' body read only; the workspace "Site" mounting all three with Alice and Dave as
// members; and Alice's package "Spring". Bob is a user without a role there, root an
// administrator.
//
// Thread-safety: driven by one test thread.
#pragma once

#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {

struct PackageWorld : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, alice, bob, dave;
  caller admin, web, bobWeb, daveWeb;
  store::Group editors;
  int64_t ws = 0, pkg = 0, siteRoot = 0, about = 0, entry = 0, footer = 0;

  void SetUp() override {
    // The server's CMS connection points at the fake.
    live.connectCMS(fake.URL(), fake.Token());
    live.start();
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");
    bob = live.makeUser("bob");
    dave = live.makeUser("dave");
    admin = live.browser(root);
    web = live.browser(alice);
    bobWeb = live.browser(bob);
    daveWeb = live.browser(dave);

    cms::Page home;
    home.Title = "Home";
    home.Path = "/";
    siteRoot = fake.AddPage(home);
    cms::Page sub;
    sub.Title = "About";
    sub.Slug = "about";
    sub.Path = "/about";
    sub.ParentID = siteRoot;
    sub.RootID = siteRoot;
    about = fake.AddPage(sub, boost::json::object{{"title", "About"}, {"slug", "about"}, {"noindex", false}});
    fake.Edit([&](cms::fake::State& s) { s.pages[siteRoot].page.RootID = siteRoot; });
    cms::Item it;
    it.Data = boost::json::object{{"title", "Launch"}, {"body", "Soon"}};
    it.Published = true;
    entry = fake.AddItem(5, it);
    cms::GlobalBlock g;
    g.Name = "Footer";
    g.Blocks.text = R"([{"id":"a","type":"text","params":{"body":"x"}}])";
    footer = fake.AddGlobal(g);

    // The mirrored schema: the site, collection 5 with title and body, the global blocks.
    std::string site = "site:" + std::to_string(siteRoot);
    for (auto [key, kind] :
         {std::pair{site, std::string("site")}, {"collection:5", "collection"}, {"globals", "globals"}}) {
      store::CMSArea a{.Key = key, .Kind = kind, .Ref = "", .Label = kind == "collection" ? "News" : key};
      ASSERT_FALSE(live.st().PutCMSArea(a));
      ASSERT_FALSE(live.st().SetCMSAreaState(key, "released"));
    }
    auto field = [&](std::string scope, std::string name, std::string type, int sort) {
      store::CMSField f{.Key = scope + "#" + name, .Scope = scope, .Name = name, .Label = name, .Type = type};
      f.Sort = sort;
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    };
    for (const char* name : {"title", "slug", "published", "noindex"}) field("page", name, "text", 0);
    field("page", "blocks", "blocks", 0);
    field("collection:5", "title", "text", 1);
    field("collection:5", "body", "text", 2);
    // Editors (alice, dave) may do everything in the three areas, the entries' body read only.
    editors.Name = "Editors";
    ASSERT_FALSE(live.st().CreateGroup(editors));
    for (const auto& u : {alice, dave}) {
      ASSERT_FALSE(live.st().AddMember(editors.ID, u.ID, store::OriginManual, std::nullopt));
    }
    for (const std::string& area : {site, std::string("collection:5"), std::string("globals")}) {
      ASSERT_FALSE(live.st().SetAreaActions(editors.ID, area, perm::FileActionSet));
    }
    ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "collection:5", "collection:5#body", "readonly"));

    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Site","mounts":[{"kind":"page","ref":)" + std::to_string(siteRoot) +
                               R"(},{"kind":"collection","ref":5},{"kind":"globals"}],"members":[{"user_id":)" +
                               std::to_string(alice.ID) + R"(},{"user_id":)" + std::to_string(dave.ID) + "}]}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
    r = live.request(web, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages", R"({"title":"Spring"})");
    ASSERT_EQ(r.status, 201) << r.raw;
    pkg = r.at("package").at("id").as_int64();
  }

  std::string path(const std::string& tail = "") { return "/api/v1/packages/" + std::to_string(pkg) + tail; }
  std::string itemPath(int64_t item, const std::string& tail = "") {
    return path("/items/" + std::to_string(item) + tail);
  }
  // Adds an object as c; the reply.
  Reply add(const caller& c, const std::string& body) { return live.request(c, "POST", path("/items"), body); }
  int64_t addOK(const std::string& body) {
    Reply r = add(web, body);
    EXPECT_EQ(r.status, 201) << body << "\n" << r.raw;
    return r.at("id").is_int64() ? r.at("id").as_int64() : 0;
  }
  void changeWorkspace(int64_t id, const std::function<void(store::Workspace&)>& fn) {
    auto w = live.st().GetWorkspace(id);
    ASSERT_TRUE(w.ok());
    fn(*w);
    ASSERT_FALSE(live.st().UpdateWorkspace(*w));
  }
  void changePackage(const std::function<void(store::Package&)>& fn) {
    auto p = live.st().GetPackage(pkg);
    ASSERT_TRUE(p.ok());
    fn(*p);
    ASSERT_FALSE(live.st().SavePackage(*p));
  }
  // Drops the permission snapshot (through a write of the editors' folder rules), so that areas
  // and fields mirrored since count.
  void dropPermissions() {
    Reply r = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID) + "/files",
                           R"({"folders":{}})");
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // A one-stage chain with the user as its reviewer.
  static store::Chain reviewedBy(const store::User& u) {
    store::Stage s;
    s.ID = "s1";
    s.Name = "Desk";
    s.Rule = "one";
    s.Reviewers = {store::Principal{.UserID = u.ID}};
    return store::Chain{.Stages = {s}, .AfterReject = "restart"};
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto list = live.st().ListEvents(pkg);
    EXPECT_TRUE(list.ok());
    for (const auto& e : list.value_or(std::vector<store::PackageEvent>{})) out.push_back(e.Type);
    return out;
  }
};

}  // namespace tp::server
