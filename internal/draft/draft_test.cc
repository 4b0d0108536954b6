/*
 * Pins down exact results of the draft code: canonical JSON text, content hashes, deltas between a
 * base and a draft, block-list checks, and the labels and paths shown for items. Cases sit mostly
 * in tables that one loop runs, with J and O parsing the JSON inputs and canon turning results
 * back into comparable text. The layers build on each other: the content text embeds canonical
 * text and, for updates, a delta, and the content hash digests that text. A failure in the
 * canonical cases can therefore carry on into the hash and delta tests. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/draft/draft_testing.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;
using namespace draftstest;

// Equality here is looser than equal text in one place and strict elsewhere. A top-level null and
// "" count as the same, and numbers compare by value, so 2 equals 2.0. Yet 0 differs from -0.0,
// list order matters, and a missing key is a difference.
TEST(DraftJSON, SameJSON) {
  struct Case {
    bj::value a, b;
    bool same;
  } cases[] = {
      {nullptr, "", true},
      {nullptr, J("[]"), false},
      {"", J("{}"), false},
      {J(R"({"a":1,"b":2})"), J(R"({"b":2.0,"a":1})"), true},
      {J("0"), J("false"), false},
      {J("0"), J("-0.0"), false},
      {J("9007199254740993"), J("9007199254740992.0"), true},  // equal as 64-bit floats
      {J(R"({"a":""})"), J(R"({"a":null})"), false},           // only a top-level "" is empty
      {J("[1,2]"), J("[2,1]"), false},
      {J(R"({"a":[1,{"b":null}]})"), J(R"({"a":[1.0,{"b":null}]})"), true},
      {J(R"({"a":1})"), J(R"({"a":1,"b":1})"), false},
      {"x", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(canon(c.a) + " vs " + canon(c.b));
    EXPECT_EQ(sameJSON(c.a, c.b), c.same);
    // The relation has to be symmetric, so each pair is also checked with its sides swapped.
    EXPECT_EQ(sameJSON(c.b, c.a), c.same);
  }
}

TEST(DraftJSON, CanonicalTextsAndNumbers) {
  struct Case {
    bj::value v;
    std::string_view want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\\u0008", R"("\\u0008")"},  // a written-out escape stays text
      {"\"q\"\\", R"("\"q\"\\")"},
      {"\xC3\xA9\x7F", "\"\xC3\xA9\x7F\""},  // é as its UTF-8 bytes, DEL as it is
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {bj::string("a\xFF", 2), R"("a\ufffd")"},
      {J("1"), "1"},
      {J("1.0"), "1"},
      {J("0.5"), "0.5"},
      {J("-0.0"), "-0"},
      {J("1e20"), "100000000000000000000"},
      {J("1e21"), "1e+21"},
      {J("1.5e-7"), "1.5e-7"},
      {J("0.000001"), "0.000001"},
      {J("9223372036854775807"), "9223372036854776000"},  // as a 64-bit float
      {J("18446744073709551615"), "18446744073709552000"},
      {J(R"({"b":1,"a":[true,null,{}],"":[]})"), R"({"":[],"a":[true,null,{}],"b":1})"},
      {J(R"({"\b":1})"), R"({"\b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canon(c.v), c.want);
  }
}

// Sets just the fields that most hash and label tests need. ParentID, LayoutID, Label and the rest
// keep their defaults until a test assigns them. Both base and draft must be JSON objects, or O
// reports a test failure.
store::PackageItem makeItem(std::string kind, std::string op, int64_t collection, int64_t cmsID, std::string temp,
                            std::string_view base, std::string_view draft) {
  store::PackageItem it;
  it.Kind = std::move(kind);
  it.Op = std::move(op);
  it.CollectionID = collection;
  it.CMSID = cmsID;
  it.TempKey = std::move(temp);
  it.Base = O(base);
  it.Draft = O(draft);
  return it;
}

// No items still gives a text, the two bytes "[]", so an empty package has a fixed digest of its
// own.
TEST(ContentHash, EmptyPackage) {
  EXPECT_EQ(contentText({}), "[]");
  EXPECT_EQ(contentHash({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(ContentHash, EntriesSortedAndCanonical) {
  store::PackageItem page = makeItem("page", "update", 0, 5, "", R"({"title":"A","blocks":[]})",
                                     "{\"blocks\":[],\"title\":\"A <b> \xC3\xA9\"}");
  page.ParentID = 2;
  page.LayoutID = 3;
  store::PackageItem entry =
      makeItem("item", "create", 7, 0, "t1", "{}", R"({"published":false,"data":{"title":"x"}})");
  store::PackageItem global = makeItem("global", "delete", 0, 9, "", R"({"blocks":[]})", R"({"blocks":[{"id":"a"}]})");
  std::vector<store::PackageItem> items{page, entry, global};

  // The entries come out as global, item, page, since the kind is compared first. The page's delta
  // holds only "title", because "blocks" is [] on both sides. The global's draft is ignored as its
  // op is a delete, and the created item carries its whole draft with sorted keys.
  const std::string want =
      R"([{"k":"global","c":0,"i":9,"t":"","o":"delete","p":0,"d":{}},)"
      R"({"k":"item","c":7,"i":0,"t":"t1","o":"create","p":0,"d":{"data":{"title":"x"},"published":false}},)"
      "{\"k\":\"page\",\"c\":0,\"i\":5,\"t\":\"\",\"o\":\"update\",\"p\":2,"
      "\"d\":{\"title\":\"A \\u003cb\\u003e \xC3\xA9\"},\"l\":3}]";
  EXPECT_EQ(contentText(items), want);
  const std::string hash = contentHash(items);
  EXPECT_EQ(hash, "57b10cc0bbc2e57ef58dc04bacdc66390d235ad475219ed7236f9f322e2c2d36");

  // Order, labels, paths, areas, revisions and authors do not enter it.
  std::vector<store::PackageItem> other{global, page, entry};
  // In this order index 1 is the page and index 2 the created item.
  other[1].Label = "Another title";
  other[1].Path = "/x";
  other[1].Rev = 9;
  other[1].Area = "site:1";
  other[2].Authors = {1, 2};
  other[2].UpdatedAt = 1234;
  EXPECT_EQ(contentHash(other), hash);

  // An update undone gives {} as its content; a layout of 0 leaves "l" out.
  other[1].Draft = other[1].Base;
  other[1].LayoutID = 0;
  // The parent is still 2, and the brace directly after "d":{} shows that no "l" was written.
  EXPECT_NE(contentText(other).find(R"("o":"update","p":2,"d":{}})"), std::string::npos);
  EXPECT_NE(contentHash(other), hash);
}

// A create writes its draft as it stands, so an empty one gives the same "d":{} as a delete; "o"
// still tells the two apart.
TEST(ContentHash, CreateWithoutDraft) {
  store::PackageItem page = makeItem("page", "create", 0, 0, "n1", "{}", "{}");
  EXPECT_EQ(contentText({page}), R"([{"k":"page","c":0,"i":0,"t":"n1","o":"create","p":0,"d":{}}])");
}

// Each row names one rule of the delta. Removed keys become null, unless the old value already
// equals null, as "" does. Block lists become "set" and "del", with "seq" only when blocks were
// added, removed or moved. Lists whose ids are empty or repeated are given whole under "all", and
// "data" is compared field by field.
TEST(DraftDelta, Table) {
  const std::string a = R"({"id":"a","type":"text","params":{"t":"A"}})";
  const std::string b = R"({"id":"b","type":"text","params":{"t":"B"}})";
  const std::string b2 = R"({"id":"b","type":"text","params":{"t":"B2"}})";
  struct Case {
    std::string name, base, draft, want;
  } cases[] = {
      {"unchanged", R"({"title":"x","n":2})", R"({"n":2.0,"title":"x"})", "{}"},
      {"plain value", R"({"title":"x"})", R"({"title":"y"})", R"({"title":"y"})"},
      {"false removed", R"({"f":false})", "{}", R"({"f":null})"},
      {"empty text removed", R"({"f":""})", "{}", "{}"},
      {"key added", "{}", R"({"f":[1]})", R"({"f":[1]})"},
      {"moved to front", "{\"blocks\":[" + a + "," + b + "]}", "{\"blocks\":[" + b + "," + a + "]}",
       R"({"blocks":{"del":[],"seq":["b","a"],"set":{}}})"},
      {"param changed", "{\"blocks\":[" + a + "," + b + "]}", "{\"blocks\":[" + a + "," + b2 + "]}",
       "{\"blocks\":{\"del\":[],\"set\":{\"b\":" + b2 + "}}}"},
      {"block deleted", "{\"blocks\":[" + a + "," + b + "]}", "{\"blocks\":[" + a + "]}",
       R"({"blocks":{"del":["b"],"seq":["a"],"set":{}}})"},
      {"blocks from nothing", "{}", "{\"blocks\":[" + a + "]}",
       "{\"blocks\":{\"del\":[],\"seq\":[\"a\"],\"set\":{\"a\":" + a + "}}}"},
      {"duplicate ids", "{\"blocks\":[" + a + "]}", "{\"blocks\":[" + a + "," + a + "]}",
       "{\"blocks\":{\"all\":[" + a + "," + a + "]}}"},
      {"duplicate ids unchanged", "{\"blocks\":[" + a + "," + a + "]}", "{\"blocks\":[" + a + "," + a + "]}", "{}"},
      {"block with an empty id", R"({"blocks":[{"id":"","type":"x"}]})", R"({"blocks":[{"id":"","type":"y"}]})",
       R"({"blocks":{"all":[{"id":"","type":"y"}]}})"},
      {"no block list without ids", R"({"blocks":[{"type":"x"}]})", R"({"blocks":[{"type":"y"}]})",
       R"({"blocks":[{"type":"y"}]})"},
      {"list of texts", R"({"tags":["x","y"]})", R"({"tags":["x"]})", R"({"tags":["x"]})"},
      {"data by field", R"({"data":{"a":1,"b":2},"published":true})", R"({"data":{"a":1,"b":3},"published":true})",
       R"({"data":{"b":3}})"},
      {"data unchanged", R"({"data":{"a":1}})", R"({"data":{"a":1}})", "{}"},
      {"data inside data", R"({"data":{"data":{"x":1,"y":1}}})", R"({"data":{"data":{"x":1,"y":2}}})",
       R"({"data":{"data":{"y":2}}})"},
      {"data only on one side", R"({"data":null})", R"({"data":{}})", "{}"},
      {"data no longer an object", R"({"data":{"a":1}})", R"({"data":5})", R"({"data":{"a":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is parsed and made canonical too, so a row may write its keys in any order
    // and its numbers in any spelling.
    EXPECT_EQ(canon(draftDelta(O(c.base), O(c.draft))), canon(J(c.want)));
  }
}

TEST(DraftDelta, DeepNesting) {
  // As deep as a request body may nest: hashing, comparing and diffing must not run out of stack.
  constexpr int kDepth = 4000;
  // Builds {"data":{"data":...1}} with 4000 objects inside each other. The key "data" matters: the
  // delta recurses into it, so hashing this update goes through draftDelta once per level as well
  // as through the canonical writer.
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += R"({"data":)";
  deep += "1";
  deep += std::string(kDepth, '}');
  store::PackageItem it = makeItem("item", "update", 1, 2, "", "{}", deep);
  EXPECT_EQ(contentHash({it}).size(), 64u);
  EXPECT_FALSE(sameJSON(J(deep), J("{}")));
  std::string tree = "[";
  // One block opens three levels: the block, its "slots" object and the "s" list. 4000 / 3 = 1333
  // blocks therefore nest about as deep as the text above.
  for (int i = 0; i < kDepth / 3; ++i) tree += R"({"id":"b)" + std::to_string(i) + R"(","type":"x","slots":{"s":[)";
  for (int i = 0; i < kDepth / 3; ++i) tree += "]}}";
  tree += "]";
  auto [changes, more] = treeChanges({}, J(tree).as_array());
  // Listed changes plus the count of further ones must add up to all 1333 added blocks, wherever
  // the list is cut off.
  EXPECT_EQ(changes.size() + more, static_cast<size_t>(kDepth / 3));
}

// Shows that looking like a block list and being indexable are separate tests. An empty id passes
// the first and fails the second, which is how a delta ends up under "all".
TEST(DraftDelta, BlockModeAndIndex) {
  bj::value blocks = J(R"([{"id":"","global":3}])");
  bj::value text = "a";
  bj::value null;
  bj::value empty = J("[]");
  EXPECT_TRUE(isBlockList(blocks));  // an empty id still makes a block list
  EXPECT_FALSE(isBlockList(empty));
  // A null beside a block list counts as an absent list and keeps block mode. At least one real
  // block list is needed, so null with [] fails, and a value that is neither null nor a list rules
  // the mode out.
  EXPECT_TRUE(blocksMode({&null, &blocks}));
  EXPECT_FALSE(blocksMode({&null, &empty}));
  EXPECT_FALSE(blocksMode({&text, &blocks}));
  EXPECT_FALSE(blockIndex(blocks.as_array()));  // but it cannot be indexed
  // Kept in a named value because the index holds views into the list's strings, which are read
  // again below.
  bj::value list = J(R"([{"id":"y"},{"id":"x"}])");
  auto idx = blockIndex(list.as_array());
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->order, (std::vector<std::string_view>{"y", "x"}));
  EXPECT_FALSE(blockIndex(J(R"([{"id":"x"},{"id":"x"}])").as_array()));
  EXPECT_FALSE(blockIndex(J(R"([{"id":"x"},"y"])").as_array()));
}

// The label comes from the first non-empty text found, the well-known keys going before the
// collection's own fields. "titel" wins over "title", and surrounding spaces are kept.
TEST(DraftShape, ItemLabel) {
  std::vector<store::CMSField> fields(3);
  fields[0].Name = "count";
  fields[0].Type = "number";
  fields[1].Name = "headline";
  fields[1].Type = "text";
  fields[2].Name = "teaser";
  fields[2].Type = "text";
  EXPECT_EQ(itemLabel(O(R"({"name":"","title":"Hello"})"), fields), "Hello");
  EXPECT_EQ(itemLabel(O(R"({"titel":" T ","title":"Hello"})"), fields), " T ");
  // "count" holds a text but its field type is number, so it is passed over. "headline" is empty,
  // which leaves "teaser".
  EXPECT_EQ(itemLabel(O(R"({"count":"7","headline":"","teaser":"Tease"})"), fields), "Tease");
  EXPECT_EQ(itemLabel(O(R"({"title":5})"), {}), "");
}

// The scope must match in full, so "collection:12" is not taken for collection 1. Fields sort by
// Sort and then by name: c has 1, while a and b share 2 and swap from their input order.
TEST(DraftShape, CollectionFields) {
  auto f = [](std::string scope, std::string name, int sort) {
    store::CMSField x;
    x.Scope = std::move(scope);
    x.Name = std::move(name);
    x.Sort = sort;
    return x;
  };
  auto got = collectionFieldsOf({f("collection:1", "b", 2), f("collection:12", "x", 0), f("collection:1", "c", 1),
                                 f("page", "title", 0), f("collection:1", "a", 2)},
                                1);
  std::vector<std::string> names;
  for (const auto& x : got) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
}

// A blank or missing title keeps the old label, whereas a good one is taken untrimmed. Only a page
// being created gets a new path: its trimmed slug replaces the last segment, so "/a/b" with " news
// " gives "/a/news". A blank slug, or one that is no text, shows as an ellipsis.
TEST(DraftShape, LabelFromDraft) {
  struct Case {
    std::string kind, op, path, draft, wantLabel, wantPath;
  } cases[] = {
      {"page", "update", "/a/b", R"({"title":"  New  ","slug":"x"})", "  New  ", "/a/b"},
      {"page", "update", "/a/b", R"({"title":"   "})", "old", "/a/b"},
      {"page", "create", "/a/b", R"({"title":"T","slug":" news "})", "T", "/a/news"},
      {"page", "create", "/a/b", R"({"slug":"  "})", "old", "/a/\xE2\x80\xA6"},
      {"page", "create", "nopath", R"({"slug":5})", "old", "\xE2\x80\xA6"},
      {"page", "create", "nopath", R"({"slug":"s"})", "old", "s"},
      {"item", "update", "", R"({"data":{"title":"Entry"}})", "Entry", ""},
      {"item", "update", "", R"({"data":{"title":""}})", "old", ""},
      {"global", "create", "", R"({"name":"Footer"})", "Footer", ""},
      {"global", "update", "", R"({"name":""})", "old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.draft);
    store::PackageItem it = makeItem(c.kind, c.op, 0, 0, "", "{}", c.draft);
    // Stands for the label the item had before, so a row expecting "old" proves that nothing was
    // overwritten.
    it.Label = "old";
    it.Path = c.path;
    labelFromDraft(it, {});
    EXPECT_EQ(it.Label, c.wantLabel);
    EXPECT_EQ(it.Path, c.wantPath);
  }
}

TEST(DraftShape, PickPageAndActions) {
  // Keys that are not page fields, such as "id", are dropped, and a missing block list is filled
  // in as [].
  EXPECT_EQ(canon(pickPage(O(R"({"title":"T","id":4,"noindex":true})"))),
            R"({"blocks":[],"noindex":true,"title":"T"})");
  EXPECT_EQ(canon(pickPage(O(R"({"blocks":[{"id":"a"}]})"))), R"({"blocks":[{"id":"a"}]})");
  EXPECT_EQ(opAction("create"), "create");
  EXPECT_EQ(opAction("delete"), "delete");
  EXPECT_EQ(opAction("update"), "edit");
  EXPECT_EQ(collectionArea(12), "collection:12");
}

// Integers truncate toward zero (-2.9 gives -2) and clamp to the int64 limits. A text counts only
// if all of it is a number, so "4x" gives 0. The plain text is not the canonical one: it switches
// to an exponent from 1000000 up, where canonical text does so from 1e21.
TEST(DraftJSON, ToInt64AndPlainText) {
  struct Case {
    bj::value v;
    int64_t n;
    std::string_view text;
  } cases[] = {
      {J("12"), 12, "12"},
      {J("-2.9"), -2, "-2.9"},
      {J("1.5"), 1, "1.5"},
      {J("1000000"), 1000000, "1e+06"},
      {J("1234567"), 1234567, "1.234567e+06"},
      {J("999999"), 999999, "999999"},
      {J("0.0001"), 0, "0.0001"},
      {J("0.00001"), 0, "1e-05"},
      {J("1e300"), INT64_MAX, "1e+300"},
      {J("-1e300"), INT64_MIN, "-1e+300"},
      {J("18446744073709551615"), INT64_MAX, "1.8446744073709552e+19"},
      {"42", 42, "42"},
      {"-7", -7, "-7"},
      {"99999999999999999999", INT64_MAX, "99999999999999999999"},
      {"4x", 0, "4x"},
      {"", 0, ""},
      {J("true"), 0, "true"},
      {nullptr, 0, "<nil>"},
      {J(R"(["a",1])"), 0, "[a 1]"},
      {J(R"({"b":1,"a":null})"), 0, "map[a:<nil> b:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(canon(c.v));
    EXPECT_EQ(toInt64(c.v), c.n);
    EXPECT_EQ(plainText(c.v), c.text);
  }
}

}  // namespace
}  // namespace tp::draft
