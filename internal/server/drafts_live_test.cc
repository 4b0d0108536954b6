/*
 * Checks how entries, pages and globals from the CMS become live objects, first from records built
 * by hand, then through a client talking to a fake CMS with a temporary store beside it. The order
 * of checks matters as much as the values: a page missing from the tree and an object outside the
 * workspace's mounts must be refused without a request. To show that, the tests look at the list
 * of requests the fake has recorded.
 */
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/fakecms.h"
#include "internal/draft/draft_testing.h"
#include "internal/server/drafts.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

using namespace draft::draftstest;

TEST(LiveState, FromRecords) {
  cms::Item entry;
  entry.Data = O(R"({"name":"","title":"Hello","n":1})");
  entry.Published = true;
  entry.UpdatedAt = 100;
  // No fields are given, so the label has to be found in the data itself: name is empty and is
  // passed over, and title supplies Hello.
  liveObj item = liveItem(entry, 7, {});
  EXPECT_EQ(item.Area, "collection:7");
  EXPECT_EQ(canon(item.Base), R"({"data":{"n":1,"name":"","title":"Hello"},"published":true})");
  EXPECT_EQ(item.Label, "Hello");
  EXPECT_EQ(item.UpdatedAt, 100);
  EXPECT_EQ(canon(liveItem(cms::Item{}, 7, {}).Base), R"({"data":{},"published":false})");

  cms::Page page;
  page.Title = "Home";
  page.Path = "/en/home";
  page.UpdatedAt = 200;
  // id and path are in the raw record but must not reach Base, while the missing blocks is
  // expected there as an empty list. Area and parent come from the two numbers passed to livePage.
  page.Raw = O(R"({"id":4,"title":"Home","slug":"home","path":"/en/home","noindex":false})");
  liveObj p = livePage(page, 1, 3);
  EXPECT_EQ(p.Area, "site:1");
  EXPECT_EQ(canon(p.Base), R"({"blocks":[],"noindex":false,"slug":"home","title":"Home"})");
  EXPECT_EQ(p.Label, "Home");
  EXPECT_EQ(p.Path, "/en/home");
  EXPECT_EQ(p.Parent, 3);

  // Only the first text is a list and comes through as it is. null, an object and cut-off JSON
  // must each give an empty list, not an error.
  for (auto [blocks, want] : {std::pair{R"([{"id":"a","type":"text"}])", R"([{"id":"a","type":"text"}])"},
                              {"null", "[]"},
                              {"{\"a\":1}", "[]"},
                              {"[1,", "[]"},
                              {"", "[]"}}) {
    SCOPED_TRACE(blocks);
    cms::GlobalBlock g;
    g.Name = "Footer";
    g.Blocks.text = blocks;
    liveObj live = liveGlobal(g);
    EXPECT_EQ(live.Area, "globals");
    EXPECT_EQ(live.Label, "Footer");
    EXPECT_EQ(canon(live.Base), std::string(R"({"blocks":)") + want + "}");
  }
}

// The collection fields and the item labels read from the store: only the item's own collection
// counts.
TEST(LiveState, LabelFromDraftReadsTheCollectionFields) {
  store::TempStore ts;
  store::CMSField f{.Key = "collection:3#headline", .Scope = "collection:3", .Name = "headline", .Type = "text"};
  // An Err is true when it holds an error, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(ts.store->PutCMSField(f));
  EXPECT_EQ(collectionFields(*ts.store, 3).size(), 1u);
  EXPECT_TRUE(collectionFields(*ts.store, 4).empty());
  store::PackageItem it;
  it.Kind = "item";
  it.Op = "update";
  it.CollectionID = 3;
  it.Draft = O(R"({"data":{"headline":"Big news"}})");
  labelFromDraft(*ts.store, it);
  EXPECT_EQ(it.Label, "Big news");
  it.CollectionID = 4;  // another collection: the field is none of its own
  it.Label = "old";
  // Without the field, nothing marks headline as a label, and the label the item already had is
  // kept instead of being cleared.
  labelFromDraft(*ts.store, it);
  EXPECT_EQ(it.Label, "old");
}

// Gives an error's code for comparing. An error without one comes back as its text in a marked
// form, so a failing check shows what arrived instead.
std::string code(const Err& e) {
  const apierr::Error* c = apierr::As(e);
  return c ? c->Code : "<uncoded: " + e.Text() + ">";
}

TEST(LiveState, LoadFromTheCMS) {
  cms::fake::FakeCMS fk;
  cms::Client client = cms::New(fk.URL(), fk.Token());
  store::TempStore ts;
  store::CMSField headline;
  headline.Key = "collection:3#headline";
  headline.Scope = "collection:3";
  headline.Name = "headline";
  headline.Type = "text";
  ASSERT_FALSE(ts.store->PutCMSField(headline));

  cms::Item entry;
  entry.Data = O(R"({"headline":"Big news"})");
  entry.Published = true;
  const int64_t itemID = fk.AddItem(3, entry);
  cms::Page page;
  page.Title = "Home";
  page.Slug = "home";
  page.Path = "/home";
  const int64_t pageID = fk.AddPage(page);
  cms::GlobalBlock global;
  global.Name = "Footer";
  global.Blocks.text = R"([{"id":"a","type":"text"}])";
  const int64_t globalID = fk.AddGlobal(global);
  pageTree tree;
  // The CMS record says nothing of the site here; root_id 1 is what makes the page's area site:1
  // below.
  tree.nodes[pageID] = pageNode{.id = pageID, .parent_id = 0, .root_id = 1};

  // No field list is passed, so loadLiveRaw reads it from the store. The label Big news depends on
  // the headline field stored above.
  auto item = loadLiveRaw({}, client, &tree, *ts.store, "item", 3, itemID);
  ASSERT_TRUE(item.ok()) << item.error().Text();
  EXPECT_EQ(item->Area, "collection:3");
  EXPECT_EQ(item->Label, "Big news");
  EXPECT_EQ(canon(item->Base), R"({"data":{"headline":"Big news"},"published":true})");

  auto p = loadLiveRaw({}, client, &tree, *ts.store, "page", 0, pageID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Area, "site:1");
  EXPECT_EQ(p->Label, "Home");
  EXPECT_EQ(p->Path, "/home");
  EXPECT_EQ(canon(p->Base.at("blocks")), "[]");
  EXPECT_EQ(canon(p->Base.at("slug")), R"("home")");
  EXPECT_FALSE(p->Base.contains("path"));  // not a page field

  auto g = loadLiveRaw({}, client, &tree, *ts.store, "global", 0, globalID);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  EXPECT_EQ(canon(g->Base), R"({"blocks":[{"id":"a","type":"text"}]})");

  // Drops the requests made by the loads above, so the empty list checked below speaks for the
  // unknown page alone.
  fk.ClearRequests();
  EXPECT_EQ(code(loadLiveRaw({}, client, &tree, *ts.store, "page", 0, pageID + 1).error()), "package.objectUnknown");
  EXPECT_TRUE(fk.Requests().empty());  // the tree answers before the CMS is asked
  EXPECT_EQ(code(loadLiveRaw({}, client, nullptr, *ts.store, "page", 0, pageID).error()), "package.objectUnknown");
  // Entries aren't looked up in the tree, so this one is asked for, and the CMS's own error comes
  // back unchanged.
  EXPECT_EQ(code(loadLiveRaw({}, client, &tree, *ts.store, "item", 3, itemID + 99).error()), "cms.notFound");
  EXPECT_EQ(code(loadLiveRaw({}, client, &tree, *ts.store, "folder", 0, 1).error()), "package.kindInvalid");
}

TEST(LiveState, MountCheckComesFirst) {
  // A chain of pages 0 ← 1 ← ... ← 70 (page i+1 below page i), the workspace mounting page 1.
  pageTree tree;
  for (int64_t id = 1; id <= 70; id++) tree.nodes[id] = pageNode{.id = id, .parent_id = id - 1, .root_id = 1};
  tree.nodes[1].parent_id = 0;
  wsCtx c;
  // Globals are left unmounted at first, so the table can expect a refusal for them.
  c.ws.Mounts = {{.Kind = "page", .Ref = 1}, {.Kind = "collection", .Ref = 3}};
  struct tc {
    std::string kind;
    int64_t collection, id;
    std::string want;  // the refusal, or "" for passing the check
  };
  // Page 99 isn't in the tree, so it is unknown and not merely outside. The kind folder passes,
  // because this check leaves unknown kinds to the loading step.
  for (const tc& t : std::vector<tc>{{"page", 0, 1, ""},
                                     {"page", 0, 64, ""},                         // 63 levels below the mounted page
                                     {"page", 0, 65, "workspace.outsideMounts"},  // 64 levels below
                                     {"page", 0, 99, "package.objectUnknown"},
                                     {"item", 3, 5, ""},
                                     {"item", 4, 5, "workspace.outsideMounts"},
                                     {"global", 0, 5, "workspace.outsideMounts"},
                                     {"folder", 0, 5, ""}}) {
    SCOPED_TRACE(t.kind + " " + std::to_string(t.id));
    Err e = checkInMounts(c, &tree, t.kind, t.collection, t.id);
    EXPECT_EQ(e ? code(e) : "", t.want);
  }
  EXPECT_EQ(code(checkInMounts(c, nullptr, "page", 0, 1)), "package.objectUnknown");
  // The same global was refused in the table; the added mount is all that changes the answer.
  c.ws.Mounts.push_back({.Kind = "globals"});
  EXPECT_FALSE(checkInMounts(c, &tree, "global", 0, 5));

  // The refusal comes before the CMS is asked.
  cms::fake::FakeCMS fk;
  store::TempStore ts;
  // Collection 4 isn't mounted. The fake holds no entries either, so had the CMS been asked first,
  // the error would be a different one and a request would be on record.
  auto r = loadLive({}, cms::New(fk.URL(), fk.Token()), c, &tree, *ts.store, "item", 4, 5);
  EXPECT_EQ(code(r.error()), "workspace.outsideMounts");
  EXPECT_TRUE(fk.Requests().empty());
}

}  // namespace
}  // namespace tp::server
