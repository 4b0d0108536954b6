#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/server/drafts_testing.h"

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
