/*
 * Checks the draft diff by turning its result into JSON and comparing the whole text, so the order
 * of entries and the leaving out of empty members are tested along with the values. One table runs
 * diffDraft for each kind of item, a second runs treeChanges on block lists directly, and a last
 * test covers the limit on listed changes. The tables share a few small blocks whose ids show up
 * again in the expected text, which makes it possible to follow a block from input to result.
 */
#include <gtest/gtest.h>

#include "internal/draft/draft_testing.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;
using namespace draftstest;

const std::string kHeroA = R"({"id":"A","type":"hero","params":{"t":"a"}})";
// Same id as kHeroA, so the two match as one block: "t" differs and "n" exists on this side only,
// which gives two parameter entries, "n" before "t".
const std::string kHeroA2 = R"({"id":"A","type":"hero","params":{"t":"a2","n":1}})";
const std::string kTextB = R"({"id":"B","type":"text","params":{}})";
// Has no "params" at all, unlike kTextB with an empty object; both read as a block without
// parameters.
const std::string kTextN = R"({"id":"N","type":"text"})";

store::CMSField field(std::string name, std::string type, std::string label) {
  store::CMSField f;
  // Built before the name is moved into f.Name below; after the move the name could no longer be
  // relied on.
  f.Key = "collection:7#" + name;
  f.Scope = "collection:7";
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Label = std::move(label);
  return f;
}

// The "item" case covers several rules at once: "body" is empty on one side and missing on the
// other yet gives no entry in the expected text, while "old" is left out as an unknown key of the
// old data and "zeta" because its null equals absence.
TEST(DiffDraft, Table) {
  const std::vector<store::CMSField> fields{field("title", "text", "Title"), field("body", "richtext", "Body"),
                                            field("sections", "blocks", "Sections")};
  struct Case {
    // The want text is compared literally, so a new member in the written form of a change has to
    // be added to each expected entry.
    std::string name, kind, from, to, want;
  } cases[] = {
      {"unchanged item", "item", R"({"data":{"title":"a"},"published":true})",
       R"({"published":true,"data":{"title":"a"}})", "[]"},
      {"item", "item", R"({"data":{"title":"a","body":"","old":1},"published":false})",
       R"({"data":{"title":"b","extra":"x","zeta":null},"published":true})",
       R"([{"field":"title","key":"collection:7#title","type":"text","label":"Title","from":"a","to":"b"},)"
       R"({"field":"extra","key":"collection:7#extra","type":"","label":"extra","from":null,"to":"x"},)"
       R"({"field":"published","key":"published","type":"boolean","label":"","from":false,"to":true}])"},
      {"collection block field", "item", "{\"data\":{\"sections\":[" + kHeroA + "]}}", R"({"data":{}})",
       R"([{"field":"sections","key":"collection:7#sections","type":"blocks","label":"Sections","from":null,"to":null,)"
       R"("blocks":{"from":1,"to":0,"changes":[{"op":"removed","id":"A","type":"hero"}]}}])"},
      {"page", "page", "{\"title\":\"a\",\"blocks\":[" + kHeroA + "," + kTextB + "]}",
       "{\"title\":\"a\",\"slug\":\"\",\"noindex\":true,\"blocks\":[" + kTextB + "," + kHeroA + "]}",
       R"([{"field":"blocks","key":"page#blocks","type":"blocks","label":"","from":null,"to":null,)"
       R"("blocks":{"from":2,"to":2,"changes":[{"op":"moved","id":"B","type":"text"},{"op":"moved","id":"A","type":"hero"}]}},)"
       R"({"field":"noindex","key":"page#noindex","type":"boolean","label":"","from":null,"to":true}])"},
      {"page blocks no list", "page", R"({"blocks":"x"})", R"({"blocks":[]})",
       R"([{"field":"blocks","key":"page#blocks","type":"blocks","label":"","from":null,"to":null,"blocks":{"from":0,"to":0}}])"},
      {"global", "global", R"({"name":"old","blocks":[]})", "{\"name\":\"N\",\"blocks\":[" + kTextN + "]}",
       R"([{"field":"name","key":"name","type":"text","label":"","from":"old","to":"N"},)"
       R"({"field":"blocks","key":"blocks","type":"blocks","label":"","from":null,"to":null,)"
       R"("blocks":{"from":0,"to":1,"changes":[{"op":"added","id":"N","type":"text"}]}}])"},
      {"global name only in the old object", "global", R"({"name":"old"})", "{}", "[]"},
      {"other kind", "other", R"({"a":1})", R"({"a":2})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::PackageItem item;
    item.Kind = c.kind;
    // Prefix for keys that no field names: "extra" is expected under "collection:7#extra". It
    // matches the scope used by field(), so known and unknown keys look alike.
    item.Area = "collection:7";
    // The fields are passed for every kind, but only the "item" cases make use of them.
    auto changes = diffDraft(item, fields, J(c.from).as_object(), J(c.to).as_object());
    EXPECT_EQ(marshal(changes), c.want);
  }
}

// Joins block texts into a JSON array. The size is 1 while only the bracket is there, so the comma
// starts with the second block; no blocks give "[]".
std::string list(std::initializer_list<std::string> blocks) {
  std::string out = "[";
  for (const auto& b : blocks) out += (out.size() > 1 ? "," : "") + b;
  return out + "]";
}

// A swap reports both blocks, while an insertion at the front or a removal reports just the one
// block, because positions are counted among the shared siblings. The case without ids pins the
// keys: the number 1000000 reads "1e+06" in the key but stays 1000000 in "global", and a missing
// type reads "<nil>", written with escaped angle brackets.
TEST(TreeChanges, Table) {
  // P and PA are the same container with an empty and a filled slot. Moving A in or out gives an
  // entry for A alone, since slots are no part of the container's parameters.
  const std::string P = R"({"id":"P","type":"columns","slots":{"main":[]}})";
  const std::string PA = "{\"id\":\"P\",\"type\":\"columns\",\"slots\":{\"main\":[" + kHeroA + "]}}";
  struct Case {
    std::string name, from, to, want;
  } cases[] = {
      {"swapped", list({kHeroA, kTextB}), list({kTextB, kHeroA}),
       R"([{"op":"moved","id":"B","type":"text"},{"op":"moved","id":"A","type":"hero"}])"},
      {"inserted at the front", list({kHeroA, kTextB}), list({kTextN, kHeroA, kTextB}),
       R"([{"op":"added","id":"N","type":"text"}])"},
      {"removed beside others", list({kTextN, kHeroA, kTextB}), list({kHeroA, kTextB}),
       R"([{"op":"removed","id":"N","type":"text"}])"},
      {"into a slot", list({kHeroA, P}), list({PA}),
       R"([{"op":"moved","id":"A","type":"hero","to_parent":"P","to_slot":"main"}])"},
      {"out of a slot", list({PA}), list({kHeroA, P}),
       R"([{"op":"moved","id":"A","type":"hero","parent":"P","slot":"main"}])"},
      {"changed and moved", list({kHeroA, kTextB}), list({kTextB, kHeroA2}),
       R"([{"op":"moved","id":"B","type":"text"},)"
       R"({"op":"changed","id":"A","type":"hero","params":[{"name":"n","from":null,"to":1},{"name":"t","from":"a","to":"a2"}]},)"
       R"({"op":"moved","id":"A","type":"hero"}])"},
      {"changed inside a slot", list({PA}),
       "[{\"id\":\"P\",\"type\":\"columns\",\"slots\":{\"main\":[" + kHeroA2 + "]}}]",
       R"([{"op":"changed","id":"A","type":"hero","parent":"P","slot":"main","params":[{"name":"n","from":null,"to":1},{"name":"t","from":"a","to":"a2"}]}])"},
      {"override of a global block", R"([{"id":"G","global":12,"overrides":{"b1":{"title":"x"},"b2":5}}])",
       R"([{"id":"G","global":12,"overrides":{"b1":{"title":"y"}}}])",
       R"([{"op":"changed","id":"G","type":"global","global":12,"params":[{"name":"b1.title","from":"x","to":"y"}]}])"},
      {"keys without ids", R"([{"type":"hero"},{"global":12},{"global":1000000},{}])", "[]",
       R"([{"op":"removed","id":"anon:hero","type":"hero"},{"op":"removed","id":"global:12","type":"global","global":12},)"
       R"({"op":"removed","id":"global:1e+06","type":"global","global":1000000},{"op":"removed","id":"anon:\u003cnil\u003e","type":""}])"},
      {"removals last, in the old order", list({PA, kTextB}), list({kTextN}),
       R"([{"op":"added","id":"N","type":"text"},{"op":"removed","id":"P","type":"columns"},)"
       R"({"op":"removed","id":"A","type":"hero","parent":"P","slot":"main"},{"op":"removed","id":"B","type":"text"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [changes, more] = treeChanges(J(c.from).as_array(), J(c.to).as_array());
    EXPECT_EQ(marshal(changes), c.want);
    // No case comes near the limit, so a count here would mean that entries were lost from the
    // list.
    EXPECT_EQ(more, 0);
  }
}

// 70 new blocks against an empty list give 70 additions: b0 to b59 are listed and the other 10 are
// counted.
TEST(TreeChanges, AtMostSixtyListed) {
  bj::array many;
  // Each block gets its own id, since blocks without one would share the key "anon:text".
  for (int i = 0; i < 70; ++i) many.push_back(bj::object{{"id", "b" + std::to_string(i)}, {"type", "text"}});
  auto [changes, more] = treeChanges({}, many);
  EXPECT_EQ(changes.size(), kMaxTreeChanges);
  EXPECT_EQ(more, 10);
  // The last entry kept is the sixtieth block, which shows that the cut falls at the end of the
  // list and the order is preserved.
  EXPECT_EQ(changes[59].id, "b59");
  // The closing brace in the searched text also pins "more" as the last member written.
  blockDiff diff{0, 70, changes, more};
  EXPECT_NE(marshal(diff).find(R"("more":10})"), std::string::npos);
}

}  // namespace
}  // namespace tp::draft
