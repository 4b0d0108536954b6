#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/fakecms.h"
#include "internal/server/drafts_testing.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

using namespace draftstest;

TEST(LiveState, FromRecords) {
  cms::Item entry;
  entry.Data = O(R"({"name":"","title":"Hello","n":1})");
  entry.Published = true;
  entry.UpdatedAt = 100;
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
  page.Raw = O(R"({"id":4,"title":"Home","slug":"home","path":"/en/home","noindex":false})");
  liveObj p = livePage(page, 1, 3);
  EXPECT_EQ(p.Area, "site:1");
  EXPECT_EQ(canon(p.Base), R"({"blocks":[],"noindex":false,"slug":"home","title":"Home"})");
  EXPECT_EQ(p.Label, "Home");
  EXPECT_EQ(p.Path, "/en/home");
  EXPECT_EQ(p.Parent, 3);

  for (auto [blocks, want] : {std::pair{R"([{"id":"a","type":"text"}])", R"([{"id":"a","type":"text"}])"},
                             {"null", "[]"}, {"{\"a\":1}", "[]"}, {"[1,", "[]"}, {"", "[]"}}) {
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
  pageLookup tree = [&](int64_t id) -> std::optional<pagePlace> {
    if (id == pageID) return pagePlace{1, 0};
    return std::nullopt;
  };

  auto item = loadLiveRaw({}, client, tree, *ts.store, "item", 3, itemID);
  ASSERT_TRUE(item.ok()) << item.error().Text();
  EXPECT_EQ(item->Area, "collection:3");
  EXPECT_EQ(item->Label, "Big news");
  EXPECT_EQ(canon(item->Base), R"({"data":{"headline":"Big news"},"published":true})");

  auto p = loadLiveRaw({}, client, tree, *ts.store, "page", 0, pageID);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Area, "site:1");
  EXPECT_EQ(p->Label, "Home");
  EXPECT_EQ(p->Path, "/home");
  EXPECT_EQ(canon(p->Base.at("blocks")), "[]");
  EXPECT_EQ(canon(p->Base.at("slug")), R"("home")");
  EXPECT_FALSE(p->Base.contains("path"));  // not a page field

  auto g = loadLiveRaw({}, client, tree, *ts.store, "global", 0, globalID);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  EXPECT_EQ(canon(g->Base), R"({"blocks":[{"id":"a","type":"text"}]})");

  fk.ClearRequests();
  EXPECT_EQ(code(loadLiveRaw({}, client, tree, *ts.store, "page", 0, pageID + 1).error()),
            "package.objectUnknown");
  EXPECT_TRUE(fk.Requests().empty());  // the tree answers before the CMS is asked
  EXPECT_EQ(code(loadLiveRaw({}, client, {}, *ts.store, "page", 0, pageID).error()),
            "package.objectUnknown");
  EXPECT_EQ(code(loadLiveRaw({}, client, tree, *ts.store, "item", 3, itemID + 99).error()),
            "cms.notFound");
  EXPECT_EQ(code(loadLiveRaw({}, client, tree, *ts.store, "folder", 0, 1).error()),
            "package.kindInvalid");
}

TEST(LiveState, Refusals) {
  struct Case {
    Err err;
    std::string_view code, msg;
  } cases[] = {
      {outsideMounts(), "workspace.outsideMounts", "this object is not part of the workspace (mounts)"},
      {objectUnknown(), "package.objectUnknown", "the object does not exist in the CMS"},
      {kindInvalid(), "package.kindInvalid", "kind must be page, item or global"},
  };
  for (const auto& c : cases) {
    const apierr::Error* e = apierr::As(c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Msg, c.msg);
    EXPECT_TRUE(e->Params.empty());
  }
}

}  // namespace
}  // namespace tp::server
