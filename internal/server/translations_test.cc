// Language versions of package items over HTTP against the fake CMS: the list with what the caller
// may view and add, the read-only view of a version and the preview of a page version.
#include "internal/server/packages_testing.h"

namespace tp::server {
namespace {

// About (English, in the mounted site) has a British version in the same site, a German one in a
// site the editors may only read, and a French one in a site they may not read. The news entry
// has a German version in collection 6 (readable, not mounted) and one in a collection the CMS
// does not list.
struct Versions : PackageWorld {
  store::User erin;
  caller erinWeb;
  int64_t siteDE = 0, siteFR = 0, aboutGB = 0, aboutDE = 0, aboutFR = 0, entryDE = 0, pageItem = 0, entryItem = 0;

  int64_t page(const std::string& title, const std::string& path, int64_t parent, int64_t root) {
    cms::Page p;
    p.Title = title;
    p.Path = path;
    p.ParentID = parent;
    p.RootID = root;
    int64_t id = fake.AddPage(p, boost::json::object{{"title", title}, {"slug", title}});
    if (root == 0) fake.Edit([&](cms::fake::State& s) { s.pages[id].page.RootID = id; });
    return id;
  }
  void area(const std::string& key, const std::string& kind) {
    store::CMSArea a{.Key = key, .Kind = kind, .Ref = "", .Label = key};
    ASSERT_FALSE(live.st().PutCMSArea(a));
    ASSERT_FALSE(live.st().SetCMSAreaState(key, "released"));
  }

  void SetUp() override {
    PackageWorld::SetUp();
    erin = live.makeUser("erin");  // a member without group rights
    erinWeb = live.browser(erin);
    changeWorkspace(ws, [&](store::Workspace& w) { w.Members.push_back(store::Principal{.UserID = erin.ID}); });

    aboutGB = page("About GB", "/en-gb/about", siteRoot, siteRoot);
    siteDE = page("Start", "/de", 0, 0);
    aboutDE = page("Über", "/de/ueber", siteDE, siteDE);
    siteFR = page("Accueil", "/fr", 0, 0);
    aboutFR = page("À propos", "/fr/a-propos", siteFR, siteFR);
    serverTestPeer::cms(*live.srv).invalidatePageTree();  // the workspace set-up read it before
    cms::Item it;
    it.Data = boost::json::object{{"title", "Start"}, {"body", "Bald"}};
    entryDE = fake.AddItem(6, it);
    fake.Edit([&](cms::fake::State& s) {
      s.schema.Collections = {cms::Collection{.ID = 5, .Slug = "news"}, cms::Collection{.ID = 6, .Slug = "news-de"}};
      auto tr = [](int64_t id, std::string lang, std::string title, bool current, std::string coll = "") {
        cms::Translation t;
        t.ID = id;
        t.Lang = std::move(lang);
        t.Title = std::move(title);
        t.Path = "/" + t.Title;
        t.Current = current;
        t.Published = !current;
        t.Collection = std::move(coll);
        return t;
      };
      s.translations[{"page", about}] = {tr(about, "EN", "About", true), tr(aboutGB, "en-GB", "About GB", false),
                                         tr(aboutDE, "de", "Über", false), tr(aboutFR, "fr", "À propos", false)};
      s.translations[{"item", entry}] = {tr(entry, "en", "Launch", true, "news"),
                                         tr(entryDE, "de", "Start", false, "news-de"),
                                         tr(777, "it", "Avvio", false, "gone")};
    });
    area("site:" + std::to_string(siteDE), "site");
    area("site:" + std::to_string(siteFR), "site");
    area("collection:6", "collection");
    store::CMSField title{.Key = "collection:6#title", .Scope = "collection:6", .Name = "title", .Type = "text"};
    ASSERT_FALSE(live.st().PutCMSField(title));
    ASSERT_FALSE(live.st().SetCMSFieldState(title.Key, "released"));
    dropPermissions();
    Reply r = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID),
                           R"({"areas":{"site:)" + std::to_string(siteDE) + R"(":["read"],"collection:6":["read"]}})");
    ASSERT_EQ(r.status, 200) << r.raw;
    pageItem = addOK(R"({"kind":"page","id":)" + std::to_string(about) + "}");
    entryItem = addOK(R"({"kind":"item","collection":5,"id":)" + std::to_string(entry) + "}");
  }

  // The list as c gives it, by reference.
  std::map<std::string, boost::json::object> list(const caller& c, int64_t item) {
    Reply r = live.request(c, "GET", itemPath(item, "/translations"));
    EXPECT_EQ(r.status, 200) << r.raw;
    std::map<std::string, boost::json::object> out;
    if (!r.at("translations").is_array()) return out;
    for (const auto& t : r.at("translations").as_array()) out[std::string(t.at("ref").as_string())] = t.as_object();
    return out;
  }
  std::string ref(int64_t id) { return std::to_string(id); }
};

TEST_F(Versions, PageVersionsListed) {
  Reply r = live.request(web, "GET", itemPath(pageItem, "/translations"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("source_lang"), "");
  auto& rows = r.at("translations").as_array();
  ASSERT_EQ(rows.size(), 3u) << r.raw;  // French left out: not readable
  EXPECT_EQ(std::string(rows[0].at("ref").as_string()), ref(about));
  EXPECT_EQ(rows[0].at("lang"), "en");
  EXPECT_EQ(rows[0].at("current"), true);
  EXPECT_EQ(rows[0].at("item_id"), pageItem);
  EXPECT_EQ(rows[0].at("addable"), false);  // already in the package
  EXPECT_EQ(std::string(rows[1].at("ref").as_string()), ref(aboutGB));
  EXPECT_EQ(rows[1].at("lang"), "en-gb");
  EXPECT_EQ(rows[1].at("addable"), true);
  EXPECT_EQ(rows[1].at("viewable"), true);
  EXPECT_EQ(rows[1].at("item_id"), 0);
  EXPECT_EQ(std::string(rows[2].at("ref").as_string()), ref(aboutDE));
  EXPECT_EQ(rows[2].at("viewable"), true);
  EXPECT_EQ(rows[2].at("addable"), false);  // outside the mounts
  EXPECT_EQ(rows[2].at("kind"), "page");
  EXPECT_EQ(rows[2].at("collection_id"), 0);

  // The hook of translation jobs gives the source language.
  serverTestPeer::packages(*live.srv).sourceLang = [] { return std::string("en"); };
  EXPECT_EQ(live.request(web, "GET", itemPath(pageItem, "/translations")).str("source_lang"), "en");

  // Once the British version is in the package it carries its item id.
  int64_t gb = addOK(R"({"kind":"page","id":)" + std::to_string(aboutGB) + "}");
  auto rowsByRef = list(web, pageItem);
  EXPECT_EQ(rowsByRef[ref(aboutGB)].at("item_id"), gb);
  EXPECT_EQ(rowsByRef[ref(aboutGB)].at("addable"), false);
}

TEST_F(Versions, WhoMayAdd) {
  // A member without group rights still sees the current version, nothing else.
  auto rows = list(erinWeb, pageItem);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[ref(about)].at("viewable"), false);

  // A reviewer, a frozen or archived workspace and a closed package admit no additions.
  auto addable = [&](const caller& c) { return list(c, pageItem)[ref(aboutGB)].at("addable").as_bool(); };
  EXPECT_TRUE(addable(web));
  changeWorkspace(ws, [&](store::Workspace& w) {
    w.Members = {store::Principal{.UserID = dave.ID}};
    w.Chain = reviewedBy(alice);
  });
  EXPECT_FALSE(addable(web));
  EXPECT_TRUE(addable(daveWeb));
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  EXPECT_FALSE(addable(daveWeb));
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, ""));
  changePackage([](store::Package& p) { p.State = "discarded"; });
  EXPECT_FALSE(addable(daveWeb));
  EXPECT_FALSE(addable(admin));
}

TEST_F(Versions, EntryVersionsAndObjectsWithout) {
  auto rows = list(web, entryItem);
  ASSERT_EQ(rows.size(), 2u);  // the version in an unknown collection is missing
  ASSERT_TRUE(rows.contains("5:" + std::to_string(entry)));
  const auto& de = rows["6:" + std::to_string(entryDE)];
  EXPECT_EQ(de.at("collection_id"), 6);
  EXPECT_EQ(de.at("viewable"), true);
  EXPECT_EQ(de.at("addable"), false);  // collection 6 is not mounted

  // New objects and global blocks have no versions, and the CMS is not asked.
  int64_t fresh = addOK(R"({"kind":"page","op":"create","parent_id":)" + std::to_string(siteRoot) +
                        R"(,"data":{"title":"New","slug":"new"}})");
  int64_t global = addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  fake.ClearRequests();
  for (int64_t id : {fresh, global}) {
    Reply r = live.request(web, "GET", itemPath(id, "/translations"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.at("translations").as_array().size(), 0u);
  }
  EXPECT_TRUE(fake.RequestsTo("GET", "/api/v1/pages").empty());

  // The CMS failing ends the request with its status mapping; strangers see nothing.
  fake.AddFault(cms::fake::Fault{.PathPrefix = "/api/v1/pages/" + std::to_string(about), .Status = 500});
  EXPECT_EQ(live.request(web, "GET", itemPath(pageItem, "/translations")).status, 502);
  fake.ClearFaults();
  EXPECT_EQ(live.request(bobWeb, "GET", itemPath(pageItem, "/translations")).status, 404);
}

TEST_F(Versions, ReadOnlyViewAndPreview) {
  // Outside the mounts, readable by the group rights.
  Reply r = live.request(web, "GET", itemPath(pageItem, "/translations/" + ref(aboutDE)));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("lang"), "de");
  EXPECT_EQ(r.at("cms_id"), aboutDE);
  EXPECT_EQ(r.at("data").at("title"), "Über");
  EXPECT_TRUE(r.at("fields").is_array());
  EXPECT_TRUE(r.at("block_types").is_array());
  EXPECT_GT(r.at("updated_at").as_int64(), 0);

  struct {
    std::string ref;
    const char* code;
  } refused[] = {{ref(aboutFR), "translation.notReadable"},
                 {"424242", "translation.notLinked"},
                 {"x", "translation.notLinked"}};
  for (const auto& c : refused) {
    r = live.request(web, "GET", itemPath(pageItem, "/translations/" + c.ref));
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), c.code);
  }

  // An entry version's view holds its data by the read rights: the body is no field of collection 6.
  r = live.request(web, "GET", itemPath(entryItem, "/translations/6:" + std::to_string(entryDE)));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("data").at("data")).value(), R"({"title":"Start"})");
  EXPECT_EQ(r.at("kind"), "item");

  // The preview of a page version is stored as a document; entries cannot be previewed.
  r = live.request(web, "POST", itemPath(pageItem, "/translations/" + ref(aboutDE) + "/preview"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.str("url").starts_with("/preview/")) << r.raw;
  EXPECT_EQ(r.at("status"), 200);
  auto doc = live.call("GET", r.str("url"));
  EXPECT_NE(doc.Body.find("Über"), std::string::npos);
  r = live.request(web, "POST", itemPath(entryItem, "/translations/6:" + std::to_string(entryDE) + "/preview"));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "translation.previewPagesOnly");
}

}  // namespace
}  // namespace tp::server
