/*
 * Checks how access rights shape a draft on its way in and out: what a person may save over it,
 * what they are sent of it, what a preview shows them and which fields their form lists. One rule
 * set and five subjects serve the tests, which are mostly tables whose rows differ in subject,
 * item and JSON. Drafts are compared as canonical text, so key order doesn't matter there, while
 * the field lists are compared exactly as they are written out. One test follows a single page
 * through filter, merge, delta, hash and rebase, each step using the result of an earlier one.
 */
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/draft/draft_testing.h"
#include "internal/server/drafts.h"

namespace tp::server {
namespace {

namespace bj = boost::json;
using namespace draft::draftstest;

// A collection, a site and the global blocks. Editors (group 1) may edit and delete in all three,
// with the entries' secret hidden, their price and the pages' slug read-only; readers (group 2)
// may read the collection and the globals; creators (group 3) may create in the collection and
// the globals.
perm::Rules accessRules() {
  perm::Rules r;
  for (auto [key, kind] : {std::pair{"collection:7", "collection"}, {"site:1", "site"}, {"globals", "globals"}}) {
    // Both loop values are plain char pointers, so the std::string on the right makes != compare
    // the text and not two addresses. The flag comes out false for collection:7 and true for
    // site:1 and globals.
    r.Areas[key] = perm::Area{key, kind, key, "released", kind != std::string("collection")};
  }
  auto field = [&](std::string scope, std::string name, std::string type) {
    // The key joins scope and name, as in collection:7#price. The field rules below spell such
    // keys out by hand, so they take effect only while they match what FieldKey builds.
    std::string key = perm::FieldKey(scope, name);
    r.Fields[key] = perm::Field{key, scope, name, type, "released", nullptr, false};
  };
  for (const char* n : {"title", "secret"}) field("collection:7", n, "text");
  field("collection:7", "price", "number");
  field("page", "title", "text");
  field("page", "slug", "text");
  field("page", "blocks", "blocks");
  field("block:text", "body", "text");
  for (const char* area : {"collection:7", "site:1", "globals"}) {
    // Group 1 gets neither a read nor a create bit. The filter and field list tests still expect
    // an editor to see an entry's fields, so these two bits have to be enough for reading.
    r.AreaRules[1][area] = perm::bit("edit") | perm::bit("delete");
  }
  r.FieldRules[1]["collection:7"]["collection:7#secret"] = perm::Access::Hidden;
  r.FieldRules[1]["collection:7"]["collection:7#price"] = perm::Access::ReadOnly;
  // Page fields are keyed by the scope page and not by the area they are used in, so this rule
  // sits under site:1 while its key is page#slug.
  r.FieldRules[1]["site:1"]["page#slug"] = perm::Access::ReadOnly;
  r.AreaRules[2]["collection:7"] = perm::bit("read");
  r.AreaRules[2]["globals"] = perm::bit("read");
  // Creators hold create without edit. The merge table leans on that: for a new object they may
  // set an entry's title or a global's name, but a changed block list of a global is refused.
  r.AreaRules[3]["collection:7"] = perm::bit("create");
  r.AreaRules[3]["globals"] = perm::bit("create");
  return r;
}

// The second value marks the administrator, the third lists the groups whose numbers are the first
// key of AreaRules and FieldRules. kNobody and kAdmin both have no group, so what kAdmin sees
// beyond kNobody comes from the flag alone.
const perm::Subject kEditor{1, false, {1}, nullptr};
const perm::Subject kReader{2, false, {2}, nullptr};
const perm::Subject kCreator{3, false, {3}, nullptr};
const perm::Subject kNobody{4, false, {}, nullptr};
const perm::Subject kAdmin{5, true, {}, nullptr};

// The item gets collection 7 whatever its kind, so entries must be given the area collection:7 to
// agree with it. Base and CMSID stay at their defaults; tests that compare with the live state set
// them afterwards.
store::PackageItem item(std::string kind, std::string op, std::string area, std::string_view draft) {
  store::PackageItem it;
  it.Kind = std::move(kind);
  it.Op = std::move(op);
  it.Area = std::move(area);
  it.CollectionID = 7;
  it.Draft = O(draft);
  return it;
}

// The secret is hidden from editors, so the rows in which one saves this entry don't submit it and
// expect SECRET to be carried over from the stored draft.
constexpr std::string_view kEntry = R"({"data":{"title":"T","price":5,"secret":"SECRET"},"published":false})";
constexpr std::string_view kPage = R"({"title":"Home","slug":"home","blocks":[]})";
constexpr std::string_view kGlobal = R"({"name":"Footer","blocks":[{"id":"a","type":"text","params":{"body":"x"}}]})";

// A block list nested depth levels deep: each block holds the next in its slot.
std::string nestedBlocks(int depth) {
  // A depth of 1 gives [{"id":"b","type":"box","slots":{"s":[]}}], so the innermost block holds an
  // empty list that doesn't count as a level. Both loops must run equally often or the brackets
  // don't balance. The merge table accepts 64 levels and expects package.blocksTooDeep for 65 and
  // 3000.
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"([{"id":"b","type":"box","slots":{"s":)";
  s += "[]";
  for (int i = 0; i < depth; ++i) s += "}}]";
  return s;
}

TEST(MergeDraft, Table) {
  // A row needs the first five values; msg and key then stay empty and aren't checked. A row that
  // checks the key but not the text passes an empty msg before it.
  struct Case {
    std::string name;
    perm::Subject who;
    // The op counts as well as the rights. For an entry to be deleted the editor may send
    // published back as false, its stored value, but true is refused, although the same change
    // passes when the op is update.
    store::PackageItem it;
    // Only the keys that are sent are merged; the others keep their stored value. A read-only
    // value may be sent as long as it equals the stored one: price 5 is accepted, price 6 gives
    // perm.fieldNotEditable.
    std::string submitted;
    std::string want;  // the new draft, or the error code
    std::string msg = "";
    std::string key = "";  // the refusal's param key
  } cases[] = {
      {"entry field", kEditor, item("item", "update", "collection:7", kEntry), R"({"data":{"title":"New","price":5}})",
       R"({"data":{"title":"New","price":5,"secret":"SECRET"},"published":false})"},
      {"entry read-only field", kEditor, item("item", "update", "collection:7", kEntry), R"({"data":{"price":6}})",
       "perm.fieldNotEditable", "", "collection:7#price"},
      {"entry unknown key", kEditor, item("item", "update", "collection:7", kEntry), R"({"data":{},"title":"x"})",
       "package.draftInvalid", "unknown key title", "title"},
      {"entry data no object", kEditor, item("item", "update", "collection:7", kEntry), R"({"data":[]})",
       "package.draftInvalid", "data must be an object", "data"},
      {"entry published no boolean", kEditor, item("item", "update", "collection:7", kEntry), R"({"published":"yes"})",
       "package.draftInvalid", "published must be true or false", "published"},
      {"entry published changed", kEditor, item("item", "update", "collection:7", kEntry), R"({"published":true})",
       R"({"data":{"title":"T","price":5,"secret":"SECRET"},"published":true})"},
      {"entry published by a creator", kCreator, item("item", "create", "collection:7", "{}"),
       R"({"published":true,"data":{"title":"N"}})", R"({"data":{"title":"N"},"published":true})"},
      {"entry to delete, published unchanged", kEditor, item("item", "delete", "collection:7", kEntry),
       R"({"published":false})", R"({"data":{"title":"T","price":5,"secret":"SECRET"},"published":false})"},
      {"entry to delete, published changed", kEditor, item("item", "delete", "collection:7", kEntry),
       R"({"published":true})", "perm.fieldNotEditable", "", "published"},
      {"entry without the right", kReader, item("item", "update", "collection:7", kEntry), R"({"published":false})",
       "perm.denied"},
      {"page", kEditor, item("page", "update", "site:1", kPage), R"({"title":"New"})",
       R"({"title":"New","slug":"home","blocks":[]})"},
      {"page read-only field", kEditor, item("page", "update", "site:1", kPage), R"({"slug":"other"})",
       "perm.fieldNotEditable", "", "page#slug"},
      {"global name kept", kEditor, item("global", "update", "globals", kGlobal), R"({"name":"Footer"})",
       std::string(kGlobal)},
      {"global name changed", kEditor, item("global", "update", "globals", kGlobal), R"({"name":"Other"})",
       "perm.fieldNotEditable", "", "global#name"},
      {"global named on creation", kCreator, item("global", "create", "globals", kGlobal), R"({"name":"Other"})",
       R"({"name":"Other","blocks":[{"id":"a","type":"text","params":{"body":"x"}}]})"},
      {"global blocks unchanged need no edit right", kCreator, item("global", "create", "globals", kGlobal),
       R"({"blocks":[{"id":"a","type":"text","params":{"body":"x"}}]})", std::string(kGlobal)},
      {"global blocks changed need the edit right", kCreator, item("global", "create", "globals", kGlobal),
       R"({"blocks":[]})", "perm.denied"},
      {"global blocks changed", kEditor, item("global", "update", "globals", kGlobal), R"({"blocks":[]})",
       R"({"name":"Footer","blocks":[]})"},
      {"global blocks no list", kEditor, item("global", "update", "globals", kGlobal), R"({"blocks":{}})",
       "package.draftInvalid", "blocks must be a list", "blocks"},
      {"global unknown key", kEditor, item("global", "update", "globals", kGlobal), R"({"title":"x"})",
       "package.draftInvalid", "unknown key title", "title"},
      {"entry field 64 deep", kEditor, item("item", "update", "collection:7", kEntry),
       R"({"data":{"title":)" + nestedBlocks(64) + "}}",
       R"({"data":{"title":)" + nestedBlocks(64) + R"(,"price":5,"secret":"SECRET"},"published":false})"},
      {"global blocks 65 deep", kEditor, item("global", "update", "globals", kGlobal),
       R"({"blocks":)" + nestedBlocks(65) + "}", "package.blocksTooDeep"},
      {"entry block field 3000 deep", kEditor, item("item", "update", "collection:7", kEntry),
       R"({"data":{"title":)" + nestedBlocks(3000) + "}}", "package.blocksTooDeep"},
      {"unknown kind", kAdmin, item("other", "update", "globals", "{}"), "{}", "package.kindInvalid",
       "kind must be page, item or global"},
  };
  const perm::Rules rules = accessRules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so that the check after it would notice a draft changed in place, in
    // the refused rows too.
    std::string before = canon(c.it.Draft);
    Result<bj::object> got = mergeDraft(rules, c.who, c.it, O(c.submitted));
    EXPECT_EQ(canon(c.it.Draft), before);  // the item is left alone
    // The error codes are dotted words, so a leading brace is enough to tell an expected draft
    // from an expected refusal.
    if (c.want.starts_with("{")) {
      // A failed ASSERT leaves the whole test function, so after an unexpected refusal the
      // remaining rows don't run. A failed EXPECT lets the loop go on.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(canon(*got), canon(O(c.want)));
      continue;
    }
    ASSERT_FALSE(got.ok());
    const apierr::Error* e = apierr::As(got.error());
    // The error may be one without a code, for which As gives null, so this has to stop the test
    // before e is read.
    ASSERT_NE(e, nullptr) << got.error().Text();
    EXPECT_EQ(e->Code, c.want);
    if (!c.msg.empty()) {
      EXPECT_EQ(e->Msg, c.msg);
    }
    if (!c.key.empty()) {
      // The param is a JSON value, and its marshalled text includes the quotation marks, so they
      // are put around the expected key as well.
      EXPECT_EQ(marshal(e->Params.at("key")), "\"" + c.key + "\"");
    }
  }
}

// A page as the CMS gives it: every block carries "slots", most of them without any slot.
constexpr std::string_view kCMSPage = R"({"title":"Home","slug":"home","blocks":[
  {"id":"a","type":"text","params":{"body":"A"},"slots":{}},
  {"id":"b","type":"text","params":{"body":"B"},"slots":{}},
  {"id":"c","type":"cols","params":{},"slots":{"main":[{"id":"c1","type":"text","params":{"body":"C"},"slots":{}}]}}]})";

// The blocks of kCMSPage carry empty slots objects, and a trip through the editor must not make
// such a block count as changed. The rebase at the end depends on it: the change the CMS made to
// block a gets in without a conflict because the draft has none of its own there.
TEST(MergeDraft, BlocksTheEditorLeavesAloneStayUnchanged) {
  perm::Rules rules = accessRules();
  // Block c is of type cols and holds c1 in its slot main. accessRules declares no such slot, so
  // it is added here, and rules can't be const in this test.
  rules.Fields["block:cols#slot.main"] =
      perm::Field{"block:cols#slot.main", "block:cols", "slot.main", "blocks", "released", nullptr, false};
  store::PackageItem it = item("page", "update", "site:1", kCMSPage);
  it.CMSID = 5;
  // With Base equal to Draft the item starts without changes, so each delta against Base shows
  // just what the save before it brought in.
  it.Base = it.Draft;
  const std::string hash = contentHash({it});

  // Read and saved back as it is: no delta, the same hash.
  bj::object seen = filterDraft(rules, kEditor, it, it.Draft);
  // What the editor saw includes slug, which is read-only for group 1. It comes back with its
  // stored value home, so the merge accepts it.
  Result<bj::object> saved = mergeDraft(rules, kEditor, it, seen);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(canon(draftDelta(it.Base, *saved)), "{}");
  // The copy differs from the first item in nothing but the saved draft, so a different hash could
  // only come from the merge.
  store::PackageItem after = it;
  after.Draft = *saved;
  EXPECT_EQ(contentHash({after}), hash);

  // A reorder changes the sequence only.
  std::swap(seen["blocks"].as_array()[0], seen["blocks"].as_array()[1]);
  Result<bj::object> reordered = mergeDraft(rules, kEditor, it, seen);
  ASSERT_TRUE(reordered.ok()) << reordered.error().Text();
  // seq lists the top-level blocks in their new order, which is why c1 isn't in it. No block was
  // removed and none has new content, so del and set stay empty.
  EXPECT_EQ(canon(draftDelta(it.Base, *reordered)), R"({"blocks":{"del":[],"seq":["b","a","c"],"set":{}}})");

  // Meanwhile the CMS changed a parameter of block a: the rebase takes it, without a conflict.
  bj::object live = it.Base;
  // live is a copy, so it.Base still has A. The merge below therefore sees three states: the base
  // with A, the live page with A2, and the draft with A but with b in front.
  live["blocks"].as_array()[0].as_object()["params"].as_object()["body"] = "A2";
  mergeReport report;
  auto [newBase, newDraft] = mergeMaps("", it.Base, live, *reordered, nullptr, report);
  EXPECT_TRUE(report.conflicts.empty()) << marshal(report.conflicts);
  // Both sides changed blocks, the draft its order and the CMS a parameter, so the key is reported
  // as merged and not as a conflict.
  EXPECT_EQ(report.merged, std::vector<std::string>{"blocks"});
  EXPECT_EQ(canon(newBase), canon(live));
  const bj::array& blocks = live["blocks"].as_array();
  // The expected draft takes its order from the editor and its content from the CMS: b, then a
  // with A2, then c. In live, block a is still at index 0.
  EXPECT_EQ(canon(newDraft["blocks"]), canon(bj::array{blocks[1], blocks[0], blocks[2]}));
}

// The expected strings here are canonical text written by hand, so their keys must be in sorted
// order, price before title.
TEST(FilterDraft, ByKind) {
  const perm::Rules rules = accessRules();
  // The item's own draft is empty and the object to filter is passed separately, so the values in
  // the results come from that argument.
  auto entry = item("item", "update", "collection:7", "{}");
  EXPECT_EQ(canon(filterDraft(rules, kEditor, entry, O(kEntry))),
            R"({"data":{"price":5,"title":"T"},"published":false})");
  // Without any right published disappears, but data stays as an empty object. A global is treated
  // differently: the same subject gets {} for it further down.
  EXPECT_EQ(canon(filterDraft(rules, kNobody, entry, O(kEntry))), R"({"data":{}})");
  EXPECT_EQ(canon(filterDraft(rules, kEditor, entry, O(R"({"data":5})"))), R"({"data":{}})");
  auto page = item("page", "update", "site:1", "{}");
  // x is no page field and is dropped. The missing blocks isn't filled in.
  EXPECT_EQ(canon(filterDraft(rules, kEditor, page, O(R"({"title":"a","slug":"b","x":1})"))),
            R"({"slug":"b","title":"a"})");
  auto global = item("global", "update", "globals", "{}");
  // Where blocks is present but no list, an empty list takes its place, so whoever reads the
  // result still finds a list there.
  EXPECT_EQ(canon(filterDraft(rules, kReader, global, O(R"({"name":"F","blocks":5})"))), R"({"blocks":[],"name":"F"})");
  EXPECT_EQ(canon(filterDraft(rules, kNobody, global, O(kGlobal))), "{}");
  // An unknown kind gives an empty object even for the administrator, whom the rights alone would
  // not hold back.
  EXPECT_EQ(canon(filterDraft(rules, kAdmin, item("other", "update", "x", "{}"), O(kGlobal))), "{}");
}

// What a preview renders for a subject: hidden fields and block parameters as the object is live.
TEST(ViewDraft, HiddenValuesComeFromTheLiveState) {
  perm::Rules rules = accessRules();
  // Field rules are looked up by area first, so the same block parameter has to be hidden once for
  // site:1 and once for globals.
  rules.FieldRules[1]["site:1"]["block:text#body"] = perm::Access::Hidden;
  rules.FieldRules[1]["globals"]["block:text#body"] = perm::Access::Hidden;
  // The page draft below nests block d in slot x of a cols block, a slot accessRules doesn't
  // declare.
  const std::string slot = perm::FieldKey("block:cols", "slot.x");
  rules.Fields[slot] = perm::Field{slot, "block:cols", "slot.x", "slot", "released", nullptr, false};
  // The item is taken by value, so the lambda changes its own copy and returns that. The new
  // entry's row skips it and has no live state, so its hidden field is left out instead of being
  // filled in.
  auto withBase = [](store::PackageItem it, std::string_view base) {
    it.Base = O(base);
    return it;
  };
  // Blocks are matched with the live page by id and not by place. Block a stands at the top of
  // both. Block d sits in a slot here but at the top of the live page, and still gets live deep.
  // Block n has no live counterpart, so its params come out empty.
  const std::string pageDraft =
      R"({"title":"Draft","slug":"s2","blocks":[{"id":"a","type":"text","params":{"body":"draft secret"}},)"
      R"({"id":"n","type":"text","params":{"body":"new secret"}},{"id":"c","type":"cols","slots":{"x":[)"
      R"({"id":"d","type":"text","params":{"body":"deep secret"}}]}}]})";
  const std::string pageLive =
      R"({"title":"Live","slug":"s1","blocks":[{"id":"a","type":"text","params":{"body":"live"}},)"
      R"({"id":"d","type":"text","params":{"body":"live deep"}}]})";
  struct Case {
    std::string name;
    perm::Subject who;
    store::PackageItem it;
    // Handed to viewDraft on its own. The items carry {} as their draft, so a value in want comes
    // either from this text or from Base.
    std::string draft;
    std::string want;
  } cases[] = {
      {"entry: the hidden field as live", kEditor,
       withBase(item("item", "update", "collection:7", "{}"), R"({"data":{"secret":"LIVE"},"published":true})"),
       std::string(kEntry), R"({"data":{"title":"T","price":5,"secret":"LIVE"},"published":false})"},
      {"new entry: the hidden field absent", kEditor, item("item", "create", "collection:7", "{}"), std::string(kEntry),
       R"({"data":{"title":"T","price":5},"published":false})"},
      {"entry without any right: the live state", kNobody,
       withBase(item("item", "update", "collection:7", "{}"), R"({"data":{"title":"Live"},"published":true})"),
       std::string(kEntry), R"({"data":{"title":"Live"},"published":true})"},
      {"page: hidden block parameters as live, at any depth; read-only fields as drafted", kEditor,
       withBase(item("page", "update", "site:1", "{}"), pageLive), pageDraft,
       R"({"title":"Draft","slug":"s2","blocks":[{"id":"a","type":"text","params":{"body":"live"}},)"
       R"({"id":"n","type":"text","params":{}},{"id":"c","type":"cols","slots":{"x":[)"
       R"({"id":"d","type":"text","params":{"body":"live deep"}}]}}]})"},
      {"page for an administrator: the draft", kAdmin, withBase(item("page", "update", "site:1", "{}"), pageLive),
       pageDraft, pageDraft},
      {"global: a hidden parameter as live", kEditor, withBase(item("global", "update", "globals", "{}"), kGlobal),
       R"({"name":"Footer","blocks":[{"id":"a","type":"text","params":{"body":"draft"}}]})", std::string(kGlobal)},
      {"global nobody may read: the live state", kNobody, withBase(item("global", "update", "globals", "{}"), kGlobal),
       R"({"name":"X","blocks":[]})", std::string(kGlobal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canon(viewDraft(rules, c.who, c.it, O(c.draft))), canon(O(c.want)));
  }
}

// Results are compared through marshal and not canon, so the order of the fields, and of the keys
// within each, is part of the check.
TEST(FieldsFor, ByKindAndRight) {
  const perm::Rules rules = accessRules();
  // The same three collection fields go into every row. Pages and globals are expected to ignore
  // them and list their own fields, with empty labels.
  std::vector<store::CMSField> fields(3);
  const char* names[] = {"title", "price", "secret"};
  for (int i = 0; i < 3; ++i) {
    fields[i].Scope = "collection:7";
    fields[i].Name = names[i];
    fields[i].Key = perm::FieldKey("collection:7", names[i]);
    fields[i].Type = i == 1 ? "number" : "text";
    fields[i].Label = std::string("L-") + names[i];
  }
  fields[0].Required = true;
  // Options are expected as text, so 1000000 becomes 1e+06 and 2.5 stays 2.5, while the collection
  // number is cut to a whole one, 12.9 to 12.
  fields[0].Info = O(R"({"options":["a",1000000,2.5],"collection":12.9})");
  struct Case {
    std::string name;
    perm::Subject who;
    store::PackageItem it;
    // secret is missing from an editor's list, and published follows the stored fields. With op
    // delete, what was editable turns readonly. A creator may edit the name of a new global but
    // not its blocks, and a reader's list for an existing global has no name at all.
    std::string want;
  } cases[] = {
      {"entry for an editor", kEditor, item("item", "update", "collection:7", "{}"),
       R"([{"name":"title","key":"collection:7#title","label":"L-title","type":"text","required":true,"options":["a","1e+06","2.5"],"collection":12,"access":"editable"},)"
       R"({"name":"price","key":"collection:7#price","label":"L-price","type":"number","required":false,"access":"readonly"},)"
       R"({"name":"published","key":"published","label":"","type":"boolean","required":false,"access":"editable"}])"},
      {"entry to delete", kEditor, item("item", "delete", "collection:7", "{}"),
       R"([{"name":"title","key":"collection:7#title","label":"L-title","type":"text","required":true,"options":["a","1e+06","2.5"],"collection":12,"access":"readonly"},)"
       R"({"name":"price","key":"collection:7#price","label":"L-price","type":"number","required":false,"access":"readonly"},)"
       R"({"name":"published","key":"published","label":"","type":"boolean","required":false,"access":"readonly"}])"},
      {"entry for nobody", kNobody, item("item", "update", "collection:7", "{}"), "[]"},
      {"page for an editor", kEditor, item("page", "update", "site:1", "{}"),
       R"([{"name":"title","key":"page#title","label":"","type":"text","required":true,"access":"editable"},)"
       R"({"name":"slug","key":"page#slug","label":"","type":"text","required":true,"access":"readonly"},)"
       R"({"name":"blocks","key":"page#blocks","label":"","type":"blocks","required":false,"access":"editable"}])"},
      {"global to create", kCreator, item("global", "create", "globals", "{}"),
       R"([{"name":"name","key":"name","label":"","type":"text","required":true,"access":"editable"},)"
       R"({"name":"blocks","key":"blocks","label":"","type":"blocks","required":false,"access":"readonly"}])"},
      {"global for a reader", kReader, item("global", "update", "globals", "{}"),
       R"([{"name":"blocks","key":"blocks","label":"","type":"blocks","required":false,"access":"readonly"}])"},
      {"global for nobody", kNobody, item("global", "update", "globals", "{}"), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marshal(fieldsFor(rules, c.who, c.it, fields)), c.want);
  }
}

}  // namespace
}  // namespace tp::server
