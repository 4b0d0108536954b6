// The item editor's pieces that need no server: block types under field rights, preview modes,
// readable collections, the collection cache and the presence board.
#include <gtest/gtest.h>

#include "internal/draft/draft_testing.h"
#include "internal/server/drafts.h"
#include "internal/server/editor.h"
#include "internal/server/workspaces.h"

namespace tp::server {
namespace {

using namespace draft::draftstest;

// Editors (group 1) may edit and delete global blocks, with the text block's "secret" hidden;
// readers (group 2) may read them.
std::shared_ptr<const perm::Rules> blockRules() {
  auto r = std::make_shared<perm::Rules>();
  r->Areas["globals"] = perm::Area{"globals", "globals", "globals", "released", true};
  for (const char* name : {"body", "secret", "slot.items"}) {
    std::string key = perm::FieldKey("block:text", name);
    r->Fields[key] = perm::Field{key, "block:text", name, "text", "released", nullptr, false};
  }
  r->AreaRules[1]["globals"] = perm::bit("edit") | perm::bit("delete");
  r->AreaRules[2]["globals"] = perm::bit("read");
  r->FieldRules[1]["globals"]["block:text#secret"] = perm::Access::Hidden;
  return r;
}

std::vector<cms::BlockType> blockTypes() {
  cms::BlockType text{"text", "Text", "Running text", "T", "basic", {}, {}};
  text.Params.push_back({"body", "Body", "richtext", true, {}, 0, J(R"("Hello")"), false});
  text.Params.push_back({"secret", "Secret", "text", false, {"a", "b"}, 0, nullptr, true});
  text.Slots.push_back({"items", "Items", {"text"}, 3});
  return {text, cms::BlockType{"quote", "Quote", "", "", "", {}, {}}};
}

TEST(Editor, BlockTypesCarryTheFieldRights) {
  auto rules = blockRules();
  store::PackageItem it;
  it.Kind = "global";
  it.Area = "globals";
  it.Op = "update";
  const perm::Subject editor{1, false, {1}, nullptr}, reader{2, false, {2}, nullptr};

  EXPECT_EQ(marshal(blockTypesFor(blockTypes(), accessFn(rules, editor, it))),
            R"([{"name":"text","label":"Text","description":"Running text","icon":"T","category":"basic",)"
            R"("params":[{"name":"body","label":"Body","type":"richtext","required":true,"default":"Hello",)"
            R"("access":"editable"}],"slots":[{"name":"items","label":"Items","allow":["text"],"max":3,)"
            R"("access":"editable"}]},)"
            R"({"name":"quote","label":"Quote","description":"","icon":"","category":"","params":[],"slots":[]}])");

  struct Case {
    std::string name;
    perm::Subject who;
    std::string op;
    std::string want;  // the access of "body"
  } cases[] = {
      {"a deletion is read only", editor, "delete", "readonly"},
      {"creating needs create", editor, "create", "readonly"},
      {"reading only", reader, "update", "readonly"},
      {"an administrator", perm::Subject{9, true, {}, nullptr}, "update", "editable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    it.Op = c.op;
    auto out = blockTypesFor(blockTypes(), accessFn(rules, c.who, it));
    ASSERT_EQ(out.size(), 2u);
    ASSERT_FALSE(out[0].params.empty());
    EXPECT_EQ(out[0].params[0].access, c.want);
  }
  // The reader sees the secret parameter (no rule hides it from him), read only.
  it.Op = "update";
  EXPECT_EQ(blockTypesFor(blockTypes(), accessFn(rules, reader, it))[0].params.size(), 2u);
}

TEST(Editor, PreviewModes) {
  store::PackageItem it;
  it.Kind = "page";
  EXPECT_EQ(marshal(previewInfo(it, std::nullopt)), R"({"mode":"page"})");
  it.Kind = "global";
  EXPECT_EQ(marshal(previewInfo(it, std::nullopt)), R"({"mode":"global"})");
  it.Kind = "item";
  EXPECT_EQ(marshal(previewInfo(it, std::nullopt)), R"({"mode":"choose"})");
  cms::Collection coll;
  EXPECT_EQ(marshal(previewInfo(it, coll)), R"({"mode":"choose"})");
  coll.DetailPageID = 12;
  coll.DetailField = "slug";
  EXPECT_EQ(marshal(previewInfo(it, coll)), R"({"detail_field":"slug","mode":"detail","page_id":12})");
}

TEST(Editor, ReadableCollectionsFollowTheGroupRights) {
  auto r = std::make_shared<perm::Rules>();
  for (const char* key : {"collection:12", "collection:7", "collection:x", "collection:8", "site:1"}) {
    r->Areas[key] = perm::Area{key, "collection", key, "released", false};
    r->AreaRules[1][key] = perm::bit("read");
  }
  r->AreaRules[1].erase("collection:8");
  wsCtx c;
  c.rules = r;
  c.sub = perm::Subject{1, false, {1}, [](std::string_view, perm::Action) { return false; }};
  EXPECT_EQ(readableCollections(c), (std::vector<int64_t>{7, 12}));  // the workspace limit does not apply
}

TEST(Editor, CollectionCacheReadsOnceAMinute) {
  FakeClock clock;
  collectionCache cache(clock.AsClock());
  int reads = 0;
  bool failing = false;
  auto fetch = [&]() -> Result<std::vector<cms::Collection>> {
    reads++;
    if (failing) return Error("unreachable");
    cms::Collection c;
    c.ID = reads;  // each read knows another collection
    return std::vector<cms::Collection>{c};
  };
  ASSERT_NE(cache.get(fetch), nullptr);
  clock.Advance(std::chrono::seconds(59));
  auto hit = cache.get(fetch);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(hit->contains(1));
  EXPECT_FALSE(hit->contains(2));  // not asked for again within the minute
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(cache.get(fetch)->contains(2));
  EXPECT_EQ(reads, 2);
  clock.Advance(std::chrono::seconds(60));
  failing = true;
  EXPECT_EQ(cache.get(fetch), nullptr);
  EXPECT_EQ(cache.get(fetch), nullptr);  // a failure is not cached: the CMS is asked again
  EXPECT_EQ(reads, 4);
  failing = false;
  EXPECT_TRUE(cache.get(fetch)->contains(5));
}

TEST(Presence, Board) {
  presenceBoard b;
  const Time t0 = FromUnix(1'000'000);
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  auto names = [](const std::vector<presenceOut>& others) {
    std::string out;
    for (const auto& o : others) out += o.name + (o.editing ? "*" : "") + " ";
    return out;
  };
  EXPECT_EQ(names(b.touch(at(0), 1, 10, 2, "ann", true, false)), "");
  EXPECT_EQ(names(b.touch(at(10), 1, 10, 3, "bob", false, false)), "ann* ");
  EXPECT_EQ(names(b.touch(at(10), 1, 11, 4, "cy", false, false)), "");  // another item of the package
  EXPECT_EQ(names(b.touch(at(40), 1, 10, 3, "bob", false, false)), "ann* ");
  EXPECT_EQ(names(b.touch(at(44), 1, 10, 2, "ann", false, false)), "bob ");
  EXPECT_EQ(names(b.touch(at(80), 1, 10, 3, "bob", false, false)), "ann* ");
  EXPECT_EQ(names(b.touch(at(85), 1, 10, 2, "ann", false, false)), "bob ");
  EXPECT_EQ(names(b.touch(at(90), 1, 10, 3, "bob", false, false)), "ann* ");  // editing 90 s ago
  EXPECT_EQ(names(b.touch(at(91), 1, 10, 3, "bob", false, false)), "ann ");   // 91 s: present only
  EXPECT_EQ(names(b.touch(at(130), 1, 10, 3, "bob", false, false)), "ann ");  // seen 45 s ago
  EXPECT_EQ(names(b.touch(at(131), 1, 10, 3, "bob", false, false)), "");      // 46 s ago: gone
  // Both flags: the entry goes and no editing is recorded.
  EXPECT_EQ(names(b.touch(at(131), 1, 10, 2, "ann", false, false)), "bob ");
  EXPECT_EQ(names(b.touch(at(132), 1, 10, 3, "bob", true, true)), "ann ");
  EXPECT_EQ(names(b.touch(at(133), 1, 10, 2, "ann", false, false)), "");
  // Someone who only looks (user 0, leaving) sees everyone and is seen by nobody.
  b.touch(at(133), 1, 10, 3, "bob", true, false);
  EXPECT_EQ(names(b.touch(at(134), 1, 10, 0, "", false, true)), "ann bob* ");
  EXPECT_EQ(names(b.touch(at(134), 1, 10, 2, "ann", false, false)), "bob* ");
}

}  // namespace
}  // namespace tp::server
