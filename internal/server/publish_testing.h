// The fixture of the publishing tests: a live server connected to a fake CMS with one site (a home
// page, an about page), collection 5 ("News": title required, body, price, secret), one global
// block; a workspace mounting all three with an owner (olga), two members (alice, dave), a
// reviewer (ron) and a former member (gone, who authored changes before he left); editors may do
// everything in the three areas but not see the entries' "secret".
//
// Packages are made straight in the store in a given state with items whose base is the CMS's
// state, so each test starts where the review left off.
//
// Thread-safety: driven by one test thread; the event list is guarded by eventsMu.
#pragma once

#include <mutex>

#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/server/drafts.h"
#include "internal/server/publish.h"
#include "internal/server/testing.h"

namespace tp::server {

struct PublishFixture : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, olga, alice, dave, ron, gone;
  caller admin, owner, web, daveWeb, ronWeb;
  store::Group editors;
  int64_t ws = 0, home = 0, about = 0, entry = 0, footer = 0;
  std::string site;
  std::mutex eventsMu;
  std::vector<Event> events;  // guarded by eventsMu

  void SetUp() override {
    live.connectCMS(fake.URL(), fake.Token());
    live.start();
    live.srv->OnEvent([this](const Event& e) {
      std::lock_guard g(eventsMu);
      events.push_back(e);
    });
    root = live.makeUser("root", "admin");
    olga = live.makeUser("olga");
    alice = live.makeUser("alice");
    dave = live.makeUser("dave");
    ron = live.makeUser("ron");
    gone = live.makeUser("gone");
    admin = live.browser(root);
    owner = live.browser(olga);
    web = live.browser(alice);
    daveWeb = live.browser(dave);
    ronWeb = live.browser(ron);

    cms::Page h;
    h.Title = "Home";
    h.Path = "/";
    home = fake.AddPage(h, {{"html", "<main></main>"},
                            {"head", "<title/>"},
                            {"assets", boost::json::array{boost::json::object{{"asset_id", 5}, {"inherit", true}},
                                                          boost::json::object{{"asset_id", 6}}}}});
    cms::Page a;
    a.Title = "About";
    a.Slug = "about";
    a.Path = "/about";
    a.ParentID = home;
    a.RootID = home;
    about = fake.AddPage(a, {{"title", "About"}, {"slug", "about"}});
    cms::Item it;
    it.Data = {{"title", "Launch"}, {"body", "Soon"}, {"price", 5}, {"secret", "s"}};
    it.Published = true;
    entry = fake.AddItem(5, it);
    cms::GlobalBlock g;
    g.Name = "Footer";
    g.Blocks.text = R"([{"id":"a","type":"text","params":{"body":"x"}}])";
    footer = fake.AddGlobal(g);

    site = "site:" + std::to_string(home);
    for (auto [key, kind, label] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {site, "site", "Main"}, {"collection:5", "collection", "News"}, {"globals", "globals", "Globals"}}) {
      store::CMSArea ar{.Key = key, .Kind = kind, .Ref = "", .Label = label};
      ASSERT_FALSE(live.st().PutCMSArea(ar));
      ASSERT_FALSE(live.st().SetCMSAreaState(key, "released"));
    }
    auto field = [&](std::string scope, std::string name, std::string label, std::string type, int sort, bool req) {
      store::CMSField f{.Key = scope + "#" + name, .Scope = scope, .Name = name, .Label = label, .Type = type};
      f.Sort = sort;
      f.Required = req;
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    };
    for (const char* name : {"title", "slug", "published", "og_image_file_id"})
      field("page", name, "", "text", 0, false);
    field("page", "blocks", "", "blocks", 0, false);
    field("collection:5", "title", "Title", "text", 1, true);
    field("collection:5", "body", "Body", "text", 2, false);
    field("collection:5", "price", "Price", "number", 3, false);
    field("collection:5", "secret", "Secret", "text", 4, false);
    editors.Name = "Editors";
    ASSERT_FALSE(live.st().CreateGroup(editors));
    for (const auto& u : {alice, dave}) {
      ASSERT_FALSE(live.st().AddMember(editors.ID, u.ID, store::OriginManual, std::nullopt));
    }
    for (const std::string& area : {site, std::string("collection:5"), std::string("globals")}) {
      ASSERT_FALSE(live.st().SetAreaActions(editors.ID, area, 31));
    }
    ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "collection:5", "collection:5#secret", "hidden"));

    auto u = [](const store::User& x) { return R"({"user_id":)" + std::to_string(x.ID) + "}"; };
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Site","mounts":[{"kind":"page","ref":)" + std::to_string(home) +
                               R"(},{"kind":"collection","ref":5},{"kind":"globals"}],"owners":[)" + u(olga) +
                               R"(],"members":[)" + u(alice) + "," + u(dave) +
                               R"(],"chain":{"stages":[{"name":"Desk","rule":"one","reviewers":[)" + u(ron) + "]}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
  }

  // ---- Items ----

  // An update or delete of the entry as the CMS holds it now, authored by alice.
  store::PackageItem entryItem(std::string op = "update") {
    store::PackageItem it;
    it.Kind = "item";
    it.CollectionID = 5;
    it.CMSID = entry;
    it.Op = std::move(op);
    it.Area = "collection:5";
    fake.View([&](const cms::fake::State& st) {
      const cms::Item& x = st.items.at(5).at(entry);
      it.Base = boost::json::object{{"data", x.Data}, {"published", x.Published}};
      it.BaseUpdatedAt = x.UpdatedAt;
    });
    it.Draft = it.Base;
    it.Authors = {alice.ID};
    return it;
  }
  // An update or delete of a page as the CMS holds it now.
  store::PackageItem pageItem(int64_t id, std::string op = "update") {
    store::PackageItem it;
    it.Kind = "page";
    it.CMSID = id;
    it.Op = std::move(op);
    it.Area = site;
    auto page = cms::New(fake.URL(), fake.Token()).Page({}, id);
    EXPECT_TRUE(page.ok());
    it.Base = pickPage(page->Raw);
    it.BaseUpdatedAt = page->UpdatedAt;
    it.Draft = it.Base;
    it.Authors = {alice.ID};
    return it;
  }
  // An update of a global block as the CMS holds it now.
  store::PackageItem globalItem(int64_t id) {
    store::PackageItem it;
    it.Kind = "global";
    it.CMSID = id;
    it.Op = "update";
    it.Area = "globals";
    fake.View([&](const cms::fake::State& st) {
      const cms::GlobalBlock& g = st.globals.at(id);
      it.Base = boost::json::object{{"blocks", json::Parse(g.Blocks.text).value()}};
      it.BaseUpdatedAt = g.UpdatedAt;
    });
    it.Draft = it.Base;
    it.Authors = {alice.ID};
    return it;
  }
  store::PackageItem newPage(int64_t parent, boost::json::object draft, int64_t layout = 0) {
    store::PackageItem it;
    it.Kind = "page";
    it.Op = "create";
    it.TempKey = "new-page-" + std::to_string(parent) + "-" + std::to_string(draft.size());
    it.ParentID = parent;
    it.Area = site;
    it.LayoutID = layout;
    it.Draft = std::move(draft);
    it.Authors = {alice.ID};
    return it;
  }
  store::PackageItem newEntry(boost::json::object data) {
    store::PackageItem it;
    it.Kind = "item";
    it.CollectionID = 5;
    it.Op = "create";
    it.TempKey = "new-item-" + std::to_string(data.size());
    it.Area = "collection:5";
    it.Draft = boost::json::object{{"data", std::move(data)}, {"published", true}};
    it.Authors = {alice.ID};
    return it;
  }

  // A package in state with the items (created by alice), its content hash set; its id.
  int64_t package(std::vector<store::PackageItem> items, std::string state = "ready") {
    store::Package p;
    p.WorkspaceID = ws;
    p.Title = "Spring";
    p.CreatedBy = alice.ID;
    p.CreatedByName = "alice";
    EXPECT_FALSE(live.st().CreatePackage(p));
    for (auto& it : items) {
      it.PackageID = p.ID;
      EXPECT_FALSE(live.st().AddItem(it));
      for (int64_t a : it.Authors) p.Authors = store::AddID(p.Authors, a);
    }
    auto stored = live.st().ListItems(p.ID);
    p.ContentHash = contentHash(stored.value());
    p.State = std::move(state);
    EXPECT_FALSE(live.st().SavePackage(p));
    return p.ID;
  }
  store::Package pkg(int64_t id) { return live.st().GetPackage(id).value(); }

  std::string path(int64_t id, const std::string& tail) { return "/api/v1/packages/" + std::to_string(id) + tail; }
  Reply check(const caller& c, int64_t id) { return live.request(c, "POST", path(id, "/publish/check")); }
  Reply publish(const caller& c, int64_t id, const std::string& body = "") {
    return live.request(c, "POST", path(id, "/publish"), body);
  }
  size_t batches() { return fake.RequestsTo("POST", "/api/v1/batch").size(); }
  std::vector<std::string> protocol(int64_t id) {
    std::vector<std::string> out;
    auto list = live.st().ListEvents(id);
    for (const auto& e : list.value()) out.push_back(e.Type);
    return out;
  }
  std::vector<Event> eventsOf(std::string_view type) {
    std::lock_guard g(eventsMu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // The codes of the problems of a check body (package level) or of its item i.
  static std::vector<std::string> codes(const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& p : list.as_array()) out.emplace_back(p.at("code").as_string());
    return out;
  }
};

}  // namespace tp::server
