/*
 * Checks that the read filter hides what a subject may not see and that the write merge restores
 * it, using JSON fixtures kept as text. One rule set serves all tests: a case picks a subject,
 * parses its texts, calls a filter or merge method of Rules and compares the marshalled result, or
 * the field key named by the refusal. The block-list cases share one runner, which takes a table
 * of cases and looks at either the wanted list or the refusal. Two tests run the filter and feed
 * its output straight into the merge, which must give back the stored state.
 */
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/perm/perm.h"

namespace tp::perm {
namespace {

namespace bj = boost::json;

// A site with blocks and the global blocks. Group 1 (editors) may edit the site and read the
// globals; group 2 likewise but with the page's block list read-only, group 3 with it hidden. Both see the page's
// meta_title and the hero's secret parameter and "hidden" slot not at all; slug, the hero's tone
// (default "light"), note and "fixed" slot are read-only. Every hidden value in the fixtures holds
// the text "SECRET".
Rules draftRules() {
  Rules r;
  r.Areas["site:1"] = Area{"site:1", "site", "Main", "released", true};
  r.Areas["globals"] = Area{"globals", "globals", "Global blocks", "released", true};
  // Each entry starts without a default. FieldKey builds both the map key and the key inside the
  // Field, so the two agree, for example page and slug give page#slug.
  auto field = [&](std::string scope, std::string name, std::string type = "text") {
    std::string key = FieldKey(scope, name);
    r.Fields[key] = Field{key, scope, name, type, "released", nullptr, false};
  };
  for (const char* n : {"title", "slug", "meta_title"}) field("page", n);
  field("page", "blocks", "blocks");
  // A slot's access is looked up under its scope plus "#slot." and its name, so slots are
  // registered here as fields named "slot.items" and so on. When the merge fills in a new block's
  // parameters it skips names with that prefix; otherwise it would treat them as parameters.
  for (const char* n : {"title", "secret", "tone", "note", "slot.items", "slot.hidden", "slot.fixed"}) {
    field("block:hero", n);
  }
  // This has to follow the field() calls, because field() assigns the whole entry and would reset
  // the default. A new hero block gets tone "light" from here, while note, read-only without a
  // default, is dropped from a new block.
  r.Fields["block:hero#tone"].Default = "light";
  r.Fields["block:hero#tone"].HasDefault = true;
  field("block:text", "body");

  for (int64_t g : {1, 2, 3}) {
    // The groups get "edit" for the site but just "read" for the globals. Merge.GlobalBlockList
    // depends on that difference: without the edit right the list there is capped at read-only.
    r.AreaRules[g]["site:1"] = bit("edit");
    r.AreaRules[g]["globals"] = bit("read");
    auto& rules = r.FieldRules[g]["site:1"];
    rules["page#meta_title"] = Access::Hidden;
    rules["page#slug"] = Access::ReadOnly;
    rules["block:hero#secret"] = Access::Hidden;
    rules["block:hero#tone"] = Access::ReadOnly;
    rules["block:hero#note"] = Access::ReadOnly;
    rules["block:hero#slot.hidden"] = Access::Hidden;
    rules["block:hero#slot.fixed"] = Access::ReadOnly;
    // Field rules are stored per area, so the rule for site:1 above does not cover the same
    // parameter in the globals and it is hidden there separately.
    r.FieldRules[g]["globals"]["block:hero#secret"] = Access::Hidden;
  }
  // The list's access becomes the cap for everything in it. The body of a text block is editable
  // in itself, but for group 2 the lower of editable and read-only applies, so changing "B" to
  // "B2" is refused under block:text#body.
  r.FieldRules[2]["site:1"]["page#blocks"] = Access::ReadOnly;
  // With the list hidden, FilterFields leaves the member out and MergeFields ignores whatever is
  // sent for it.
  r.FieldRules[3]["site:1"]["page#blocks"] = Access::Hidden;
  // Global 7 knows g1 and g2, global 8 just g1, and other ids get an empty map. An override whose
  // block is not in the map is dropped when reading and kept from the base when merging, which the
  // fixtures test with g9.
  r.GlobalTypes = [](int64_t id) -> BlockTypes {
    if (id == 7) return {{"g1", "hero"}, {"g2", "text"}};
    if (id == 8) return {{"g1", "hero"}};
    return {};
  };
  return r;
}

// The first number is the user id printed by the traces, the inner braces hold the groups. The two
// do not always match: user 4 is in group 3, and user 3 is the administrator, who belongs to no
// group and gets his access from the flag alone.
const Subject kEditor{1, false, {1}, nullptr};
const Subject kLocked{2, false, {2}, nullptr};
const Subject kBlind{4, false, {3}, nullptr};  // the page's block list hidden
const Subject kAdmin{3, true, {}, nullptr};

// A text that does not parse is recorded as a failure and gives null. The callers then ask for an
// object or array, which throws on null, so a broken fixture ends its test.
bj::value parse(std::string_view text) {
  Result<bj::value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : bj::value();
}

// The expected strings compared directly with this output have their keys in alphabetical order,
// as Marshal writes them. Where the wanted text is itself passed through parse and text, its key
// order does not matter.
std::string text(const bj::value& v) { return json::Marshal(v).value(); }

// A hero block with one block in each of its three slots, a text block, a reference to global
// block 7 with overrides (one for a block the global block does not have) and a bare number.
constexpr std::string_view kPage = R"({"title":"Home","slug":"home","meta_title":"SECRET-meta",
  "blocks":[
    {"id":"a","type":"hero","params":{"title":"Hi","secret":"SECRET-a","tone":"dark","note":"n-a"},
     "slots":{"items":[{"id":"a1","type":"text","params":{"body":"x"}}],
              "hidden":[{"id":"h1","type":"text","params":{"body":"SECRET-slot"}}],
              "fixed":[{"id":"f1","type":"text","params":{"body":"f"}}]}},
    {"id":"b","type":"text","params":{"body":"B"}},
    {"id":"r","global":7,"overrides":{"g1":{"title":"T","secret":"SECRET-ov"},
                                      "g9":{"x":"SECRET-unknown"},"g2":{"body":"ov"}}},
    5]})";

// From kPage the editor loses meta_title, the secret parameter, the "hidden" slot, the secret
// override of g1, all of g9 and the bare number 5. The read-only slug, tone, note and "fixed" slot
// stay visible.
TEST(Filter, PageForAnEditor) {
  Rules r = draftRules();
  bj::object page = parse(kPage).as_object();
  bj::object seen = r.FilterFields(kEditor, "site:1", page, PageKeys);
  EXPECT_EQ(text(seen), R"({"blocks":[{"id":"a","params":{"note":"n-a","title":"Hi","tone":"dark"},)"
                        R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"
                        R"("items":[{"id":"a1","params":{"body":"x"},"type":"text"}]},"type":"hero"},)"
                        R"({"id":"b","params":{"body":"B"},"type":"text"},)"
                        R"({"global":7,"id":"r","overrides":{"g1":{"title":"T"},"g2":{"body":"ov"}}}],)"
                        R"("slug":"home","title":"Home"})");
  EXPECT_EQ(text(page), text(parse(kPage)));  // the input is not changed

  // The administrator sees everything but the number and the override of an unknown block.
  std::string all = text(r.FilterFields(kAdmin, "site:1", page, PageKeys));
  EXPECT_NE(all.find("SECRET-slot"), std::string::npos);
  // Global 7 has no type for g9, so the filter skips that entry before it asks for the access to
  // any parameter; being an administrator makes no difference.
  EXPECT_EQ(all.find("SECRET-unknown"), std::string::npos);
}

// Each case calls FilterBlocks directly, so the access to the list field itself plays no part,
// just that of parameters and slots.
TEST(Filter, NeverLeaksAHiddenValue) {
  Rules r = draftRules();
  struct Case {
    const char* name;
    const char* blocks;
    const char* want;
  };
  // Two cases turn on a failed lookup rather than on a rule. The global "7" is text, not a number,
  // so globalTypes asks for id 0, gets no types, and the overrides go. A block without a type has
  // a scope in which body is not registered, and an unregistered field counts as hidden.
  const Case cases[] = {
      {"block with only hidden parameters keeps id and type",
       R"([{"id":"a","type":"hero","params":{"secret":"SECRET"}}])", R"([{"id":"a","params":{},"type":"hero"}])"},
      {"block without params gets an empty object", R"([{"id":"a","type":"text"}])",
       R"([{"id":"a","params":{},"type":"text"}])"},
      {"blocks inside a hidden slot are not seen at all",
       R"([{"id":"a","type":"hero","slots":{"hidden":[{"id":"x","type":"text","params":{"body":"SECRET"}}]}}])",
       R"([{"id":"a","params":{},"type":"hero"}])"},
      {"hidden parameter nested in a visible slot",
       R"([{"id":"a","type":"hero","slots":{"items":[{"id":"b","type":"hero","params":{"secret":"SECRET","title":"t"}}]}}])",
       R"([{"id":"a","params":{},"slots":{"items":[{"id":"b","params":{"title":"t"},"type":"hero"}]},"type":"hero"}])"},
      {"slot that is not a list is dropped", R"([{"id":"a","type":"hero","slots":{"items":"SECRET"}}])",
       R"([{"id":"a","params":{},"type":"hero"}])"},
      {"override with only hidden parameters is left out",
       R"([{"id":"r","global":7,"overrides":{"g1":{"secret":"SECRET"}}}])", R"([{"global":7,"id":"r"}])"},
      {"override of a block without a known type is dropped",
       R"([{"id":"r","global":8,"overrides":{"g2":{"body":"SECRET"}}}])", R"([{"global":8,"id":"r"}])"},
      {"global block without types", R"([{"id":"r","global":"7","overrides":{"g1":{"title":"SECRET"}}}])",
       R"([{"global":"7","id":"r"}])"},
      {"bare numbers and texts are dropped", R"([5,"SECRET",null,{"id":"b","type":"text"}])",
       R"([{"id":"b","params":{},"type":"text"}])"},
      {"block without a type has the scope block:", R"([{"id":"a","params":{"body":"SECRET"}}])",
       R"([{"id":"a","params":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = text(r.FilterBlocks(kEditor, "site:1", parse(c.blocks).as_array()));
    EXPECT_EQ(got, c.want);
    // This does not rely on the wanted text: if a case's want itself contained a hidden value, the
    // comparison above would pass and this line would still fail.
    EXPECT_EQ(got.find("SECRET"), std::string::npos);
  }
}

TEST(Merge, Fields) {
  Rules r = draftRules();
  // A non-null refused selects the refusal checks and want is then not read, so a case sets one
  // and leaves the other nullptr.
  struct Case {
    const char* name;
    Subject s;
    const char* base;
    const char* submitted;
    const char* want;     // the merged map, or
    const char* refused;  // the field key of the refusal
  };
  // The merge starts from a copy of the base, so an accepted read-only value keeps its stored
  // form: "" sent for a stored null passes and null stays, 2.0 sent for 2 leaves 2. Equal block
  // lists skip the block merge altogether, which is why the bare 5 survives there though a merged
  // list would lose it. A value that is no list counts as an empty one: the editor thereby empties
  // the list, while for kLocked one block against none is a structural change and is refused.
  const Case cases[] = {
      {"hidden member left out keeps its value", kEditor, R"({"meta_title":"SECRET","title":"a"})", R"({"title":"b"})",
       R"({"meta_title":"SECRET","title":"b"})", nullptr},
      {"read-only sent back unchanged", kEditor, R"({"slug":"home"})", R"({"slug":"home"})", R"({"slug":"home"})",
       nullptr},
      {"empty text stands for a stored null", kEditor, R"({"slug":null})", R"({"slug":""})", R"({"slug":null})",
       nullptr},
      {"empty text for a missing member", kEditor, R"({})", R"({"slug":""})", R"({})", nullptr},
      {"numbers compare by value", kEditor, R"({"slug":{"n":1,"m":[2]}})", R"({"slug":{"m":[2.0],"n":1.0}})",
       R"({"slug":{"m":[2],"n":1}})", nullptr},
      {"read-only changed", kEditor, R"({"slug":"home"})", R"({"slug":"other"})", nullptr, "page#slug"},
      // What he sends for a hidden field is ignored: a refusal would confirm a guessed value.
      {"hidden sent changed", kEditor, R"({"meta_title":"SECRET"})", R"({"meta_title":""})",
       R"({"meta_title":"SECRET"})", nullptr},
      {"hidden sent where nothing is stored", kEditor, R"({})", R"({"meta_title":"x"})", R"({})", nullptr},
      {"an empty list is not null", kEditor, R"({"slug":null})", R"({"slug":[]})", nullptr, "page#slug"},
      {"unknown field cannot be set, also by administrators", kAdmin, R"({"nope":2})", R"({"nope":1})", R"({"nope":2})",
       nullptr},
      {"hidden block list", kBlind, R"({"blocks":[{"id":"a","type":"text"}]})", R"({"blocks":[],"title":"t"})",
       R"({"blocks":[{"id":"a","type":"text"}],"title":"t"})", nullptr},
      {"administrator changes everything known", kAdmin, R"({"meta_title":"SECRET"})",
       R"({"meta_title":"m","slug":"s"})", R"({"meta_title":"m","slug":"s"})", nullptr},
      {"equal block lists keep the base", kLocked, R"({"blocks":[5,{"id":"a","type":"text"}]})",
       R"({"blocks":[5,{"id":"a","type":"text"}]})", R"({"blocks":[5,{"id":"a","type":"text"}]})", nullptr},
      {"no list where the base has one", kEditor, R"({"blocks":[{"id":"a","type":"text"}]})", R"({"blocks":"none"})",
       R"({"blocks":[]})", nullptr},
      {"no list where the base has one, list read-only", kLocked, R"({"blocks":[{"id":"a","type":"text"}]})",
       R"({"blocks":null})", nullptr, "page#blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bj::object> got =
        r.MergeFields(c.s, "site:1", parse(c.base).as_object(), parse(c.submitted).as_object(), PageKeys);
    if (c.refused) {
      // The ASSERT forms return from the test, so nothing reads an error or a value that is not
      // there. The remaining cases are then not run; the trace names the one that failed.
      ASSERT_FALSE(got.ok());
      const apierr::Error* e = apierr::As(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, "perm.fieldNotEditable");
      EXPECT_EQ(e->Params.at("key").as_string(), c.refused);
      // The error carries the full key and the bare name, for page#slug the field is "slug".
      EXPECT_EQ(e->Params.at("field").as_string(), SplitFieldKey(c.refused).second);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(text(*got), text(parse(c.want)));
    }
  }
}

// For kLocked the seen list differs from the base because hidden values are gone, so it does go
// through the block merge. The ids and types still match position by position, each visible value
// equals its stored one, and the hidden ones come from the base copy. For kBlind the blocks member
// is absent from what he sends and the base keeps it.
TEST(Merge, SendingBackWhatWasSeenChangesNothing) {
  Rules r = draftRules();
  bj::object page = parse(kPage).as_object();
  // The filter drops the number, so with it the base would have four elements against three sent
  // back. The merge would then refuse kLocked for a changed structure, and the editor's merged
  // list would lack the number.
  page["blocks"].as_array().pop_back();  // without the bare number (see Merge.Blocks)
  for (const Subject& s : {kEditor, kLocked, kBlind, kAdmin}) {
    SCOPED_TRACE(s.UserID);
    // Even the administrator does not see the override of a block the global block does not
    // have; the merge keeps it because its type is unknown.
    bj::object seen = r.FilterFields(s, "site:1", page, PageKeys);
    Result<bj::object> merged = r.MergeFields(s, "site:1", page, seen, PageKeys);
    ASSERT_TRUE(merged.ok()) << merged.error().Text();
    EXPECT_EQ(text(*merged), text(page));
  }
}

// The base of the block-list cases: a hero block with one block in each slot, and a text block.
constexpr std::string_view kBlocks = R"([
  {"id":"a","type":"hero","params":{"title":"Hi","secret":"SECRET-a","tone":"dark","note":"n-a"},
   "slots":{"items":[{"id":"a1","type":"text","params":{"body":"x"}}],
            "hidden":[{"id":"h1","type":"text","params":{"body":"SECRET-h"}}],
            "fixed":[{"id":"f1","type":"text","params":{"body":"f"}}]}},
  {"id":"b","type":"text","params":{"body":"B"}}])";
// What an editor sees of block a, as he sends it back.
#define SEEN_A                                                                     \
  R"({"id":"a","type":"hero","params":{"title":"Hi","tone":"dark","note":"n-a"},)" \
  R"("slots":{"items":[{"id":"a1","type":"text","params":{"body":"x"}}],)"         \
  R"("fixed":[{"id":"f1","type":"text","params":{"body":"f"}}]}})"
// Block a as stored.
#define BASE_A                                                                           \
  R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi","tone":"dark"},)" \
  R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"               \
  R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}],)"                \
  R"("items":[{"id":"a1","params":{"body":"x"},"type":"text"}]},"type":"hero"})"
// A text block has nothing hidden, so both forms of b hold the same values. They are macros so
// that adjacent string literals join into one list, as in "[" SEEN_A "," SEEN_B "]".
#define SEEN_B R"({"id":"b","type":"text","params":{"body":"B"}})"
#define BASE_B R"({"id":"b","params":{"body":"B"},"type":"text"})"

// The base of the reference cases: global block 7 with overrides, one of them for a block whose
// type is not known.
constexpr std::string_view kRefs = R"([{"id":"r","global":7,"overrides":{
  "g1":{"title":"T","secret":"SECRET-ov","tone":"dark"},"g9":{"x":"SECRET-unknown"}}}])";

struct BlockCase {
  const char* name;
  Subject s;
  // This is a view, so the text behind it must outlive the run of the cases; a string built in a
  // test has to be kept in a variable.
  std::string_view base;
  const char* submitted;
  const char* want;     // the merged list, or
  const char* refused;  // the field key of a NotEditable refusal
  // The last two members have defaults, so most tables leave them out and merge the site's
  // page#blocks.
  std::string area = "site:1";
  std::string field = "page#blocks";
};

void runBlockCases(const std::vector<BlockCase>& cases) {
  Rules r = draftRules();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merger keeps pointers and string views into both parsed lists while it runs. The parsed
    // values live until the end of this statement, and the merged list holds its own copies.
    Result<bj::array> got =
        r.MergeBlocks(c.s, c.area, c.field, parse(c.base).as_array(), parse(c.submitted).as_array());
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      const apierr::Error* e = apierr::As(got.error());
      ASSERT_NE(e, nullptr);
      // The word "denied" stands in for a field key: with an empty field there is no key to name,
      // and the merge reports the area and the action "edit" instead.
      if (std::string_view(c.refused) == "denied") {
        EXPECT_EQ(e->Code, "perm.denied");
        EXPECT_EQ(text(e->Params), R"({"action":"edit","area":")" + c.area + "\"}");
      } else {
        EXPECT_EQ(e->Code, "perm.fieldNotEditable");
        EXPECT_EQ(e->Params.at("key").as_string(), c.refused);
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(text(*got), text(parse(c.want)));
    }
  }
}

// In the first case block a is sent second but found by its id, so its parameters start from the
// stored ones and just the title becomes "Hi2". The items slot is editable and was not sent, so it
// ends empty and is left out. The fixed slot has the same ids, so f1 is merged and keeps body "f".
// The hidden slot is copied from the base.
TEST(Merge, Blocks) {
  // A repeated id, a changed type or an unknown id leaves a block without a base, and then a sent
  // value for a parameter that is not editable must be empty or the default. So "light" passes for
  // tone and "dark" is refused, and a hidden secret is refused too, where a block with a base
  // ignores it. A read-only slot fixes which blocks it holds, not their parameters: body "f2"
  // inside fixed is accepted, unlike inside a read-only list.
  runBlockCases({
      {"moved block keeps its hidden and read-only parameters and slots", kEditor, kBlocks,
       "["
       R"({"id":"b","type":"text","params":{"body":"B2"}},)"
       R"({"id":"a","type":"hero","params":{"title":"Hi2"},"slots":{"fixed":[{"id":"f1","type":"text","params":{}}]}}])",
       "["
       R"({"id":"b","params":{"body":"B2"},"type":"text"},)"
       R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi2","tone":"dark"},)"
       R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"
       R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}]},"type":"hero"}])",
       nullptr},
      {"moving with a read-only list", kLocked, kBlocks, "[" SEEN_B "," SEEN_A "]", nullptr, "page#blocks"},
      {"read-only list sent back unchanged", kLocked, kBlocks, "[" SEEN_A "," SEEN_B "]", "[" BASE_A "," BASE_B "]",
       nullptr},
      {"nothing inside a read-only list is editable", kLocked, kBlocks,
       "[" SEEN_A R"(,{"id":"b","type":"text","params":{"body":"B2"}}])", nullptr, "block:text#body"},
      {"repeated id is a new block with defaults", kEditor, kBlocks,
       "[" SEEN_A "," SEEN_B R"(,{"id":"a","type":"hero","params":{"title":"Copy","tone":"light","note":""}}])",
       "[" BASE_A "," BASE_B R"(,{"id":"a","params":{"title":"Copy","tone":"light"},"type":"hero"}])", nullptr},
      {"repeated id with a read-only value other than the default", kEditor, kBlocks,
       "[" SEEN_A "," SEEN_B R"(,{"id":"a","type":"hero","params":{"tone":"dark"}}])", nullptr, "block:hero#tone"},
      {"removed block and a repeated editable block", kEditor, kBlocks, "[" SEEN_B "," SEEN_B "]",
       "[" BASE_B "," BASE_B "]", nullptr},
      {"new block gets the default it may not edit", kEditor, kBlocks,
       "[" SEEN_A "," SEEN_B R"(,{"id":"n","type":"hero","params":{"title":"New"}}])",
       "[" BASE_A "," BASE_B R"(,{"id":"n","params":{"title":"New","tone":"light"},"type":"hero"}])", nullptr},
      {"new block with a hidden value", kEditor, kBlocks,
       "[" SEEN_A "," SEEN_B R"(,{"id":"n","type":"hero","params":{"secret":"s"}}])", nullptr, "block:hero#secret"},
      {"new block without id", kEditor, "[]", R"([{"type":"hero","params":{"note":null}}])",
       R"([{"params":{"tone":"light"},"type":"hero"}])", nullptr},
      {"retyped block is new", kEditor, kBlocks, "[" SEEN_A R"(,{"id":"b","type":"hero","params":{"title":"T"}}])",
       "[" BASE_A R"(,{"id":"b","params":{"title":"T","tone":"light"},"type":"hero"}])", nullptr},
      {"retyping needs the list editable", kLocked, kBlocks, "[" SEEN_A R"(,{"id":"b","type":"hero","params":{}}])",
       nullptr, "page#blocks"},
      {"slots left out: editable emptied, read-only and hidden kept", kEditor, kBlocks,
       R"([{"id":"a","type":"hero","params":{}},)" SEEN_B "]",
       "["
       R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi","tone":"dark"},)"
       R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"
       R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}]},"type":"hero"},)" BASE_B "]",
       nullptr},
      {"hidden slot and parameter sent changed are ignored", kEditor, kBlocks,
       R"([{"id":"a","type":"hero","params":{"secret":"mine"},"slots":{"hidden":[]}},)" SEEN_B "]",
       "["
       R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi","tone":"dark"},)"
       R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"
       R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}]},"type":"hero"},)" BASE_B "]",
       nullptr},
      {"read-only slot gets a block", kEditor, kBlocks,
       R"([{"id":"a","type":"hero","slots":{"fixed":[{"id":"f1","type":"text"},{"id":"f2","type":"text"}]}},)" SEEN_B
       "]",
       nullptr, "block:hero#slot.fixed"},
      {"editable parameter inside a read-only slot", kEditor, kBlocks,
       R"([{"id":"a","type":"hero","slots":{"fixed":[{"id":"f1","type":"text","params":{"body":"f2"}}]}},)" SEEN_B "]",
       "["
       R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi","tone":"dark"},)"
       R"("slots":{"fixed":[{"id":"f1","params":{"body":"f2"},"type":"text"}],)"
       R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}]},"type":"hero"},)" BASE_B "]",
       nullptr},
      {"block moved out of a slot keeps its values", kEditor, kBlocks,
       R"([{"id":"a","type":"hero","slots":{"items":[]}},{"id":"a1","type":"text"},)" SEEN_B "]",
       "["
       R"({"id":"a","params":{"note":"n-a","secret":"SECRET-a","title":"Hi","tone":"dark"},)"
       R"("slots":{"fixed":[{"id":"f1","params":{"body":"f"},"type":"text"}],)"
       R"("hidden":[{"id":"h1","params":{"body":"SECRET-h"},"type":"text"}]},"type":"hero"},)"
       R"({"id":"a1","params":{"body":"x"},"type":"text"},)" BASE_B "]",
       nullptr},
      {"bare numbers are dropped", kEditor, kBlocks, "[5," SEEN_A ",\"x\"," SEEN_B "]", "[" BASE_A "," BASE_B "]",
       nullptr},
  });
}

TEST(Merge, EmptySlotsTheFilterLeftOutComeBack) {
  // Blocks as the CMS stores them: "slots" present without any slot, and empty slot lists, one of
  // them hidden. The filter leaves "slots": {} out; sent back, every block equals its base.
  Rules r = draftRules();
  // In block b the filter drops the hidden empty list, and the merge restores it because the base
  // holds that slot as a list. Block c repeats the empty slots member one level down, in c1.
  const bj::value base = parse(R"([
    {"id":"a","type":"hero","params":{"title":"Hi","secret":"SECRET"},"slots":{}},
    {"id":"b","type":"hero","params":{},"slots":{"items":[],"hidden":[],"fixed":[]}},
    {"id":"c","type":"hero","params":{},"slots":{"items":[{"id":"c1","type":"text","params":{},"slots":{}}]}},
    {"id":"d","type":"text","params":{"body":"D"},"slots":{}}])");
  // kBlind is left out because MergeBlocks returns the base at once for a hidden list, before any
  // slot is merged.
  for (const Subject& s : {kEditor, kLocked, kAdmin}) {
    SCOPED_TRACE(s.UserID);
    bj::array seen = r.FilterBlocks(s, "site:1", base.as_array());
    Result<bj::array> merged = r.MergeBlocks(s, "site:1", "page#blocks", base.as_array(), seen);
    ASSERT_TRUE(merged.ok()) << merged.error().Text();
    EXPECT_EQ(text(*merged), text(base));
  }
  // The cases below hold views of this text, so it has to stay alive until they have run.
  const std::string stored = text(base);
  // An empty list is written just where the base already had one. Block b keeps "items":[] for
  // that reason, while c, whose items held c1, loses the slot and keeps "slots":{}. A new block
  // has no base, so its own empty slots member is not carried over.
  runBlockCases({
      {"reordered: each block keeps its empty slots", kEditor, stored,
       R"([{"id":"d","type":"text","params":{"body":"D"}},{"id":"c","type":"hero",)"
       R"("slots":{"items":[{"id":"c1","type":"text"}]}},{"id":"b","type":"hero","slots":{"items":[],"fixed":[]}},)"
       R"({"id":"a","type":"hero","params":{"title":"Hi"}}])",
       R"([{"id":"d","type":"text","params":{"body":"D"},"slots":{}},)"
       R"({"id":"c","type":"hero","params":{},"slots":{"items":[{"id":"c1","type":"text","params":{},"slots":{}}]}},)"
       R"({"id":"b","type":"hero","params":{},"slots":{"items":[],"fixed":[],"hidden":[]}},)"
       R"({"id":"a","type":"hero","params":{"title":"Hi","secret":"SECRET"},"slots":{}}])",
       nullptr},
      {"a slot emptied by the editor is left out, the slots member stays", kEditor, stored,
       R"([{"id":"c","type":"hero","slots":{"items":[]}}])", R"([{"id":"c","type":"hero","params":{},"slots":{}}])",
       nullptr},
      {"a new block gets no slots member", kEditor, "[]", R"([{"id":"n","type":"text","slots":{}}])",
       R"([{"id":"n","type":"text","params":{}}])", nullptr},
  });
}

// A reference matches its base when the id agrees and both globals print alike, so 7.0 matches 7,
// and the result takes the number as sent. Leaving out an editable override such as title removes
// it; the read-only tone, the hidden secret and g9 stay. With global 8 there is no base, so any
// tone is refused, even the default: unlike a new block's parameters, overrides are not compared
// with defaults.
TEST(Merge, References) {
  runBlockCases({
      {"sent back as seen", kEditor, kRefs, R"([{"id":"r","global":7,"overrides":{"g1":{"title":"T","tone":"dark"}}}])",
       R"([{"global":7,"id":"r","overrides":{"g1":{"secret":"SECRET-ov","title":"T","tone":"dark"},"g9":{"x":"SECRET-unknown"}}}])",
       nullptr},
      {"same global written as a decimal number", kEditor, kRefs,
       R"([{"id":"r","global":7.0,"overrides":{"g1":{"title":"T2"}}}])",
       R"([{"global":7.0,"id":"r","overrides":{"g1":{"secret":"SECRET-ov","title":"T2","tone":"dark"},"g9":{"x":"SECRET-unknown"}}}])",
       nullptr},
      {"editable override left out is removed, others stay", kEditor, kRefs,
       R"([{"id":"r","global":7,"overrides":{}}])",
       R"([{"global":7,"id":"r","overrides":{"g1":{"secret":"SECRET-ov","tone":"dark"},"g9":{"x":"SECRET-unknown"}}}])",
       nullptr},
      {"read-only override changed", kEditor, kRefs, R"([{"id":"r","global":7,"overrides":{"g1":{"tone":"light"}}}])",
       nullptr, "block:hero#tone"},
      {"hidden overrides sent changed are ignored", kEditor, kRefs,
       R"([{"id":"r","global":7,"overrides":{"g9":{"x":"mine"},"g1":{"secret":"mine","title":"T"}}}])",
       R"([{"global":7,"id":"r","overrides":{"g1":{"secret":"SECRET-ov","title":"T","tone":"dark"},"g9":{"x":"SECRET-unknown"}}}])",
       nullptr},
      {"another global block with the same id loses the base overrides", kEditor, kRefs,
       R"([{"id":"r","global":8,"overrides":{"g1":{"title":"New"}}}])",
       R"([{"global":8,"id":"r","overrides":{"g1":{"title":"New"}}}])", nullptr},
      {"another global block: new overrides must be editable", kEditor, kRefs,
       R"([{"id":"r","global":8,"overrides":{"g1":{"tone":"dark"}}}])", nullptr, "block:hero#tone"},
      {"another global block without overrides", kEditor, kRefs, R"([{"id":"r","global":8}])",
       R"([{"global":8,"id":"r"}])", nullptr},
      {"pointing at another global block needs the list editable", kLocked, kRefs, R"([{"id":"r","global":8}])",
       nullptr, "page#blocks"},
  });
}

TEST(Merge, GlobalBlockList) {
  // The blocks of a global block: no field, the "edit" right in the globals decides.
  const char* base =
      R"([{"id":"x","type":"hero","params":{"title":"T","secret":"SECRET"}},{"id":"y","type":"text","params":{"body":"B"}}])";
  const char* same =
      R"([{"id":"x","type":"hero","params":{"title":"T"}},{"id":"y","type":"text","params":{"body":"B"}}])";
  // Reordering changes the structure and is denied for the area. Changing a title leaves ids and
  // types alone, so it passes that check and is refused later under its own parameter key. The
  // administrator sends y and x without parameters and still gets both blocks' stored values back.
  std::vector<BlockCase> cases = {
      {"unchanged", kEditor, base, same,
       R"([{"id":"x","params":{"secret":"SECRET","title":"T"},"type":"hero"},{"id":"y","params":{"body":"B"},"type":"text"}])",
       nullptr},
      {"reordered without edit", kEditor, base, R"([{"id":"y","type":"text"},{"id":"x","type":"hero"}])", nullptr,
       "denied"},
      {"parameter changed without edit", kEditor, base,
       R"([{"id":"x","type":"hero","params":{"title":"T2"}},{"id":"y","type":"text"}])", nullptr, "block:hero#title"},
      {"administrator reorders", kAdmin, base, R"([{"id":"y","type":"text"},{"id":"x","type":"hero"}])",
       R"([{"id":"y","params":{"body":"B"},"type":"text"},{"id":"x","params":{"secret":"SECRET","title":"T"},"type":"hero"}])",
       nullptr},
  };
  // This replaces the default area and field before the run. The empty field makes MergeBlocks
  // take its cap from the edit right instead of a field's access.
  for (auto& c : cases) {
    c.area = "globals";
    c.field = "";
  }
  runBlockCases(cases);
}

TEST(Merge, EqualJSON) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Null and "" are equal just as whole values; inside an object the kinds are compared, so
  // {"a":null} and {"a":""} differ. Numbers compare as doubles including the sign, so 1 equals 1.0
  // but 0 differs from -0.0. Object members match by key in any order, list elements by position.
  const Case cases[] = {
      {"null", R"("")", true},
      {"[]", "null", false},
      {"1", "1.0", true},
      {"0", "-0.0", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":null})", R"({"a":""})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(equalJSON(parse(c.a), parse(c.b)), c.equal);
  }
  // JSON text has no infinity, so the value is built directly. A number that is not finite makes
  // the comparison fail even against itself.
  EXPECT_FALSE(equalJSON(bj::value(INFINITY), bj::value(INFINITY)));
}

}  // namespace
}  // namespace tp::perm
