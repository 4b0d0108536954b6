// Package items over HTTP with a fake CMS behind them: adding pages, entries and global blocks for
// creation, update and deletion; saving drafts under field rights and the revision check;
// resetting and removing items; the diff against the CMS; the editor metadata and lookups; and the
// presence board.
#include "internal/cms/cms.h"
#include "internal/server/packages_testing.h"

namespace tp::server {
namespace {

// Alice and Dave edit in the workspace "Site"; Bob has no role there.
struct Items : PackageWorld {};

TEST_F(Items, AddPagesEntriesAndGlobals) {
  // An existing page for update: base and draft are the CMS's state.
  Reply r = add(web, R"({"kind":"page","id":)" + std::to_string(about) + "}");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.str("op"), "update");
  EXPECT_EQ(r.str("label"), "About");
  EXPECT_EQ(r.str("area"), "site:" + std::to_string(siteRoot));
  EXPECT_EQ(r.at("parent_id"), siteRoot);
  EXPECT_EQ(r.at("rev"), 1);
  EXPECT_EQ(r.at("draft").at("title"), "About");
  EXPECT_EQ(r.at("base").at("blocks").as_array().size(), 0u);
  EXPECT_EQ(r.at("package").at("workspace_name"), "Site");
  EXPECT_EQ(r.at("editor").at("preview").at("mode"), "page");
  EXPECT_EQ(add(web, R"({"kind":"page","id":)" + std::to_string(about) + "}").code(), "package.itemExists");

  // A new page below it: a temporary key, the path from the parent and the slug.
  r = add(web, R"({"kind":"page","op":"create","parent_id":)" + std::to_string(about) +
                   R"(,"data":{"title":"News","slug":" news "}})");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_TRUE(r.str("temp_key").starts_with("new-page-")) << r.raw;
  EXPECT_EQ(r.str("path"), "/about/news");
  EXPECT_EQ(r.str("label"), "News");
  EXPECT_EQ(r.at("cms_id"), 0);
  EXPECT_TRUE(r.at("editor").at("layouts").is_array());
  int64_t second = addOK(R"({"kind":"page","op":"create","parent_id":)" + std::to_string(about) + "}");
  EXPECT_NE(second, 0);  // a second new page under the same parent is no duplicate

  // An entry for deletion and a new entry.
  r = add(web, R"({"kind":"item","collection":5,"id":)" + std::to_string(entry) + R"(,"op":"delete"})");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.str("label"), "Launch");  // from the entry as added: a deletion's draft is empty
  EXPECT_EQ(live.auditOf("package.itemAdded")[0].Details.at("label"), "Launch");  // stored from the CMS
  EXPECT_EQ(json::Marshal(r.at("draft")).value(), R"({"data":{}})");
  r = add(web, R"({"kind":"item","collection":5,"op":"create"})");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("draft")).value(), R"({"data":{},"published":true})");
  EXPECT_EQ(addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}") != 0, true);

  struct Case {
    std::string body, code;
    int status;
  };
  std::string s = std::to_string(siteRoot);
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"page","op":"move","id":1})", "package.opInvalid", 400},
           {R"({"kind":"folder","id":1})", "package.kindInvalid", 400},
           {R"({"kind":"page","op":"delete","id":)" + s + "}", "package.cannotDeleteSite", 400},
           {R"({"kind":"page","op":"create","parent_id":4242})", "package.parentRequired", 400},
           {R"({"kind":"page","op":"create","parent_id":)" + s + R"(,"layout_id":77})", "package.layoutUnknown", 400},
           {R"({"kind":"page","id":4242})", "package.objectUnknown", 400},
           {R"({"kind":"item","collection":6,"op":"create"})", "workspace.outsideMounts", 400},
           {R"({"kind":"item","collection":5,"id":9999})", "cms.notFound", 502},
           {R"({"kind":"item","collection":5,"id":0})", "package.objectUnknown", 400},
           {R"({"kind":"item","collection":5,"op":"create","data":{"data":{"body":"x"}}})", "perm.fieldNotEditable",
            403},
       }) {
    Reply bad = add(web, c.body);
    EXPECT_EQ(bad.status, c.status) << c.body << "\n" << bad.raw;
    EXPECT_EQ(bad.code(), c.code) << c.body;
  }
  EXPECT_EQ(add(bobWeb, R"({"kind":"global","id":)" + std::to_string(footer) + "}").status, 404);

  r = live.request(web, "GET", path());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("items").as_array().size(), 6u);
  EXPECT_EQ(live.auditOf("package.itemAdded").size(), 6u);
  EXPECT_EQ(events().back(), "item_added");

  // The list names the entry to delete by the fields the caller may read, and not at all when the
  // entry is hidden from the caller.
  auto deletionLabel = [&]() -> std::string {
    Reply view = live.request(web, "GET", path());
    for (const auto& it : view.at("items").as_array()) {
      if (it.at("kind") == "item" && it.at("op") == "delete") return std::string(it.at("label").as_string());
    }
    ADD_FAILURE() << view.raw;
    return "?";
  };
  EXPECT_EQ(deletionLabel(), "Launch");
  ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "collection:5", "collection:5#title", "hidden"));
  dropPermissions();
  EXPECT_EQ(deletionLabel(), "Soon");  // the body, the first text field left
  ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "collection:5", "collection:5#title", "editable"));
  ASSERT_FALSE(live.st().SetAreaActions(editors.ID, "collection:5", 0));
  dropPermissions();
  EXPECT_EQ(deletionLabel(), "");
}

TEST_F(Items, SaveUnderFieldRightsAndRevisions) {
  int64_t id = addOK(R"({"kind":"item","collection":5,"id":)" + std::to_string(entry) + "}");
  // A read-only field changed is refused; the same value passes.
  Reply r = live.request(web, "PUT", itemPath(id), R"({"data":{"data":{"body":"Now"}}})");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "perm.fieldNotEditable");
  r = live.request(web, "PUT", itemPath(id), R"({"rev":1,"data":{"data":{"body":"Soon","title":"Go"}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("rev"), 2);
  EXPECT_EQ(r.str("label"), "Go");
  EXPECT_EQ(r.at("changes").as_array().size(), 1u) << r.raw;
  // A stale revision is refused with the stored one.
  r = live.request(web, "PUT", itemPath(id), R"({"rev":1,"data":{"data":{"title":"Stale"}}})");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.code(), "package.itemConflict");
  EXPECT_EQ(r.at("params").at("rev"), 2);
  EXPECT_EQ(r.at("params").at("by"), "alice");
  // Nothing changed: no write, no protocol entry.
  size_t before = events().size();
  r = live.request(daveWeb, "PUT", itemPath(id), R"({"rev":2,"data":{"data":{"title":"Go"}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("rev"), 2);
  EXPECT_EQ(events().size(), before);
  // Without rev the last writer wins; dave becomes an author.
  r = live.request(daveWeb, "PUT", itemPath(id), R"({"data":{"published":false}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("rev"), 3);
  EXPECT_EQ(r.at("authors").as_array().size(), 2u);
  EXPECT_EQ(events().back(), "item_saved");
  EXPECT_EQ(live.request(bobWeb, "PUT", itemPath(id), R"({"data":{}})").status, 404);

  int64_t gone = addOK(R"({"kind":"global","op":"delete","id":)" + std::to_string(footer) + "}");
  EXPECT_EQ(live.request(web, "PUT", itemPath(gone), R"({"data":{}})").code(), "package.deleteNoDraft");
  int64_t page = addOK(R"({"kind":"page","id":)" + std::to_string(about) + "}");
  r = live.request(web, "PUT", itemPath(page), R"({"layout_id":3,"data":{"title":"X"}})");
  EXPECT_EQ(r.code(), "package.layoutFixed") << r.raw;
  // A key that is no page field does not enter the draft.
  r = live.request(web, "PUT", itemPath(page), R"({"data":{"title":"Über uns","nonsense":1}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("label"), "Über uns");
  auto stored = live.st().GetItem(pkg, page);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->Draft.contains("nonsense"));
}

TEST_F(Items, ResetRemoveAndDiff) {
  int64_t id = addOK(R"({"kind":"page","id":)" + std::to_string(about) + R"(,"data":{"title":"About us"}})");
  int64_t fresh = addOK(R"({"kind":"item","collection":5,"op":"create","data":{"data":{"title":"New"}}})");

  // The diff against the CMS, which changed the page in the meantime.
  fake.Edit([&](cms::fake::State& s) {
    s.pages[about].extra["noindex"] = true;
    s.pages[about].page.UpdatedAt += 5;
  });
  Reply r = live.request(web, "GET", itemPath(id, "/diff"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("live_changed"), true);
  EXPECT_EQ(r.at("live").at("noindex"), true);
  EXPECT_GE(r.at("changes").as_array().size(), 1u) << r.raw;
  r = live.request(web, "GET", itemPath(fresh, "/diff"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body.contains("live"));
  EXPECT_EQ(r.at("live_updated_at"), 0);
  EXPECT_GE(r.at("changes").as_array().size(), 1u) << r.raw;

  // Reset: the draft becomes the base again and the revision counts up once.
  r = live.request(web, "POST", itemPath(id, "/reset"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("rev"), 2);
  EXPECT_EQ(r.at("draft").at("title"), "About");
  EXPECT_EQ(r.at("changes").as_array().size(), 0u);
  EXPECT_EQ(events().back(), "item_reset");
  r = live.request(web, "POST", itemPath(id, "/reset"));
  EXPECT_EQ(r.at("rev"), 2);  // unchanged: nothing written
  EXPECT_EQ(live.request(web, "POST", itemPath(fresh, "/reset")).code(), "package.resetOnlyUpdate");

  // Removal answers the package view.
  r = live.request(web, "DELETE", itemPath(fresh));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("items").as_array().size(), 1u);
  EXPECT_EQ(events().back(), "item_removed");
  EXPECT_EQ(live.auditOf("package.itemRemoved").size(), 1u);
  EXPECT_EQ(live.request(web, "DELETE", itemPath(fresh)).status, 404);
  EXPECT_EQ(live.request(web, "GET", itemPath(fresh)).status, 404);
}

// An author whose account was deleted stays the author it was: the account made next (through the
// users API) gets an id of its own and is named by nothing the deleted one did.
TEST_F(Items, ADeletedAuthorNamesNoOneElse) {
  Reply r = add(daveWeb, R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  ASSERT_EQ(r.status, 201) << r.raw;
  int64_t item = r.at("id").as_int64();
  ASSERT_EQ(live.request(admin, "DELETE", "/api/v1/users/" + std::to_string(dave.ID)).status, 204);
  r = live.request(admin, "POST", "/api/v1/users",
                   boost::json::serialize(boost::json::object{{"username", "erin"},
                                                              {"password", kTestPassword},
                                                              {"display_name", "Erin"}}));
  ASSERT_EQ(r.status, 201) << r.raw;
  int64_t erin = r.at("id").as_int64();
  EXPECT_GT(erin, dave.ID);

  // Dave is named by his id, without a name (he reads as a deleted account), in the item and the
  // package alike; Erin is no author.
  for (const std::string& view : {itemPath(item), path()}) {
    r = live.request(web, "GET", view);
    ASSERT_EQ(r.status, 200) << r.raw;
    bool named = false;
    for (const auto& a : r.at("authors").as_array()) {
      EXPECT_NE(a.as_object().at("id"), erin) << view;
      if (a.as_object().at("id") == dave.ID) named = a.as_object().at("name") == "";
    }
    EXPECT_TRUE(named) << view << r.raw;
  }
}

TEST_F(Items, PresenceOfTwoUsers) {
  int64_t id = addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  int64_t other = addOK(R"({"kind":"page","id":)" + std::to_string(about) + "}");
  Reply r = live.request(web, "POST", itemPath(id, "/presence"), R"({"editing":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("others").as_array().size(), 0u);
  r = live.request(daveWeb, "POST", itemPath(id, "/presence"), "{}");
  ASSERT_EQ(r.at("others").as_array().size(), 1u) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("others").at(0)).value(),
            R"({"editing":true,"name":"alice","user_id":)" + std::to_string(alice.ID) + "}");
  r = live.request(web, "POST", itemPath(id, "/presence"), "{}");
  EXPECT_EQ(r.at("others").at(0).at("name"), "dave");
  EXPECT_EQ(live.request(admin, "POST", itemPath(other, "/presence"), "{}").at("others").as_array().size(), 0u);
  live.clock.Advance(std::chrono::seconds(46));
  r = live.request(web, "POST", itemPath(id, "/presence"), R"({"leave":true})");
  EXPECT_EQ(r.at("others").as_array().size(), 0u);  // dave's report is too old
  EXPECT_EQ(live.request(bobWeb, "POST", itemPath(id, "/presence"), "{}").status, 404);
}

TEST_F(Items, PublishedViewGivesLiveAddressesFromThePageTree) {
  // The entries of collection 5 are shown on the About page by their title.
  cms::Collection news;
  news.ID = 5;
  news.Slug = "news";
  news.Name = "News";
  news.DetailPageID = about;
  news.DetailField = "title";
  fake.Edit([&](cms::fake::State& s) { s.schema.Collections = {news}; });
  int64_t page = addOK(R"({"kind":"page","id":)" + std::to_string(about) + "}");
  int64_t item = addOK(R"({"kind":"item","collection":5,"id":)" + std::to_string(entry) + "}");
  int64_t fresh = addOK(R"({"kind":"page","op":"create","parent_id":)" + std::to_string(about) +
                        R"(,"data":{"title":"New","slug":"new"}})");
  int64_t global = addOK(R"({"kind":"global","id":)" + std::to_string(footer) + "}");
  auto views = [&] {
    Reply r = live.request(web, "GET", path());
    EXPECT_EQ(r.status, 200) << r.raw;
    std::map<int64_t, boost::json::object> out;
    if (r.status != 200) return out;
    for (const auto& v : r.at("items").as_array()) out[v.at("id").as_int64()] = v.as_object();
    return out;
  };
  for (const auto& [id, v] : views()) EXPECT_FALSE(v.contains("live_url")) << id;  // not published yet

  // The page moved in the CMS since it was added: the view follows the CMS's tree.
  fake.Edit([&](cms::fake::State& s) { s.pages[about].page.Path = "/about-us/"; });
  serverTestPeer::cms(*live.srv).invalidatePageTree();
  changePackage([](store::Package& p) { p.State = "published"; });
  std::string base = fake.URL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto v = views();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[page]["live_url"], boost::json::value(base + "/about-us"));
  EXPECT_EQ(v[page]["path"], "/about-us/");
  EXPECT_EQ(v[item]["live_url"], boost::json::value(base + "/about-us/Launch"));
  EXPECT_FALSE(v[fresh].contains("live_url"));  // never reached the CMS
  EXPECT_FALSE(v[global].contains("live_url"));
}

TEST_F(Items, EditorLookups) {
  Reply r = live.request(web, "GET", path("/lookup/items?collection=5"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("collection").at("name"), "News");
  ASSERT_EQ(r.at("options").as_array().size(), 1u);
  EXPECT_EQ(json::Marshal(r.at("options").at(0)).value(),
            R"({"draft":false,"id":)" + std::to_string(entry) + R"(,"label":"Launch"})");
  EXPECT_EQ(live.request(web, "GET", path("/lookup/items")).code(), "perm.denied");

  r = live.request(web, "GET", path("/lookup/pages"));
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("pages").as_array().size(), 2u);
  EXPECT_EQ(r.at("pages").at(1).at("site"), "Home");
  EXPECT_EQ(r.at("pages").at(1).at("in_mounts"), true);

  fake.Edit([](cms::fake::State& s) { s.forms = {{"contact", "Contact", 2}}; });
  r = live.request(web, "GET", path("/lookup/forms"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.json).value(), R"([{"key":"contact","name":"Contact"}])");
  fake.Edit([](cms::fake::State& s) { s.formsAddon = false; });
  r = live.request(web, "GET", path("/lookup/forms"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "cms.formsUnavailable");
  EXPECT_EQ(live.request(bobWeb, "GET", path("/lookup/pages")).status, 404);

  // The editor metadata: global blocks for a user with the group right, preview of entries.
  int64_t id = addOK(R"({"kind":"item","collection":5,"id":)" + std::to_string(entry) + "}");
  r = live.request(web, "GET", itemPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& ed = r.at("editor");
  EXPECT_EQ(ed.at("block_types").as_array().size(), 0u);  // the collection has no block fields
  EXPECT_EQ(ed.at("preview").at("mode"), "choose");
  EXPECT_EQ(json::Marshal(ed.at("readable_collections")).value(), "[5]");
  ASSERT_EQ(r.at("fields").as_array().size(), 3u) << r.raw;  // title, body, published
  EXPECT_EQ(r.at("fields").at(1).at("access"), "readonly");

  // Without a CMS connection the item still answers, its editor data holding the failure.
  ASSERT_FALSE(serverTestPeer::cms(*live.srv).saveConfig(cmsConfig{}));
  r = live.request(web, "GET", itemPath(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("editor")).value(),
            R"({"block_types":[],"error":{"code":"cms.notConnected","error":"no CMS is connected"},"globals":[]})");
}

}  // namespace
}  // namespace tp::server
