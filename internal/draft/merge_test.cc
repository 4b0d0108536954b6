/*
 * Runs mergeMaps, and through it mergeBlocks, over a table of base, live and draft objects written
 * as JSON text. cases() builds the rows, and both tests walk them. The first merges each row with
 * its own resolutions and compares the new base, the new draft and the whole report. The second
 * takes the rows that expect conflicts, answers each reported path with one side, and checks that
 * no conflict is left and that merging the result once more finds nothing new from the CMS.
 */
#include <gtest/gtest.h>

#include "internal/draft/draft_testing.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;
using namespace draftstest;

// Blocks: the base version, the CMS's (L) and the draft's (D) change of each.
const std::string A = R"({"id":"A","type":"hero","params":{"t":"a"}})";
// The L and D versions of a block differ in params.t alone. A row that uses both for one block
// therefore tests a clash, while the same constant on both sides tests an identical change.
const std::string AL = R"({"id":"A","type":"hero","params":{"t":"aL"}})";
const std::string AD = R"({"id":"A","type":"hero","params":{"t":"aD"}})";
const std::string B = R"({"id":"B","type":"text","params":{"t":"b"}})";
const std::string BL = R"({"id":"B","type":"text","params":{"t":"bL"}})";
const std::string BD = R"({"id":"B","type":"text","params":{"t":"bD"}})";
// This block has a global key and no type. The rows use it only as an added block, so it never
// stands in a base.
const std::string C = R"({"id":"C","global":4,"overrides":{}})";

// Joins the block texts as they are, without parsing them, into an object with the single key
// "blocks"; the tests parse the result with O.
std::string blocks(std::initializer_list<std::string> list) {
  std::string out = R"({"blocks":[)";
  bool first = true;
  for (const auto& b : list) {
    if (!first) out += ",";
    first = false;
    out += b;
  }
  return out + "]}";
}

// The rows fill these fields by position. adopted, same and merged have one type, so swapping two
// of them in a row still compiles and shows only as a failed comparison.
struct Case {
  std::string name;
  std::string base, live, draft;
  // Maps a full path, such as data.title, to "live" or "draft"; an empty map resolves nothing.
  mergeResolutions resolutions;
  std::string wantBase, wantDraft;
  std::string conflicts;  // JSON of the report's conflicts
  std::vector<std::string> adopted, same, merged;
};

// The values b, l and d must already be JSON, so text carries its own quotes and an absent value
// is written null. path and field go between quotes unescaped. The result is compared as text, so
// the order of the keys here must match the marshalled report exactly.
std::string conflictJSON(const std::string& path, const std::string& field, const std::string& b, const std::string& l,
                         const std::string& d, const std::string& blocks = "") {
  std::string out =
      R"({"path":")" + path + R"(","field":")" + field + R"(","base":)" + b + R"(,"live":)" + l + R"(,"draft":)" + d;
  // A conflict outside block lists has no blocks key at all, rather than an empty list.
  if (!blocks.empty()) out += R"(,"blocks":)" + blocks;
  return out + "}";
}

// The entry mergeBlocks adds when both sides made a structural change: it names no block, so all
// four texts are empty.
const std::string kStructure = R"({"id":"","type":"","live":"","draft":""})";

std::vector<Case> cases() {
  // The base list of A and B as a marshalled conflict shows it, with keys in alphabetical order
  // (id, params, type) unlike in A and B themselves. Conflicts are compared as text, so the order
  // counts here.
  const std::string blockListA =
      R"([{"id":"A","params":{"t":"a"},"type":"hero"},{"id":"B","params":{"t":"b"},"type":"text"}])";
  // Some rows need tracing. In "changed only in the draft", x takes the CMS's 1.0, which counts as
  // equal to 1 and so is not adopted. In "same block change beside a CMS change", both sides have
  // AD, so the new base keeps A, while BL is the CMS's alone and enters both results. In "both
  // removed the same block", the draft's BD would merge by itself; the shared removal of A is what
  // makes the conflict.
  return {
      {"changed only in the CMS",
       R"({"t":"a"})",
       R"({"t":"b"})",
       R"({"t":"a"})",
       {},
       R"({"t":"b"})",
       R"({"t":"b"})",
       "[]",
       {"t"},
       {},
       {}},
      {"changed only in the draft",
       R"({"t":"a","x":1})",
       R"({"t":"a","x":1.0})",
       R"({"t":"c","x":1})",
       {},
       R"({"t":"a","x":1})",
       R"({"t":"c","x":1})",
       "[]",
       {},
       {},
       {}},
      {"same change on both sides",
       R"({"t":"a"})",
       R"({"t":"c"})",
       R"({"t":"c"})",
       {},
       R"({"t":"a"})",
       R"({"t":"c"})",
       "[]",
       {},
       {"t"},
       {}},
      {"removed in the CMS, draft untouched",
       R"({"t":"a","u":1})",
       R"({"u":1})",
       R"({"t":"a","u":1})",
       {},
       R"({"u":1})",
       R"({"u":1})",
       "[]",
       {"t"},
       {},
       {}},
      {"removed in the CMS, changed in the draft",
       R"({"t":"a"})",
       "{}",
       R"({"t":"c"})",
       {},
       R"({"t":"a"})",
       R"({"t":"c"})",
       "[" + conflictJSON("t", "t", R"("a")", "null", R"("c")") + "]",
       {},
       {},
       {}},
      {"removed in the CMS, resolved for live",
       R"({"t":"a"})",
       "{}",
       R"({"t":"c"})",
       {{"t", "live"}},
       "{}",
       "{}",
       "[]",
       {},
       {},
       {}},
      {"removed in the CMS, resolved for the draft",
       R"({"t":"a"})",
       "{}",
       R"({"t":"c"})",
       {{"t", "draft"}},
       "{}",
       R"({"t":"c"})",
       "[]",
       {},
       {},
       {}},
      {"empty text equals absent", R"({"t":""})", "{}", R"({"t":null})", {}, "{}", "{}", "[]", {}, {}, {}},
      {"collection item",
       R"({"data":{"title":"a","n":1},"published":false})",
       R"({"data":{"title":"L","n":1},"published":true})",
       R"({"data":{"title":"D","n":1},"published":false})",
       {},
       R"({"data":{"title":"a","n":1},"published":true})",
       R"({"data":{"title":"D","n":1},"published":true})",
       "[" + conflictJSON("data.title", "title", R"("a")", R"("L")", R"("D")") + "]",
       {"published"},
       {},
       {}},
      {"collection item resolved",
       R"({"data":{"title":"a"}})",
       R"({"data":{"title":"L"}})",
       R"({"data":{"title":"D"}})",
       {{"data.title", "live"}},
       R"({"data":{"title":"L"}})",
       R"({"data":{"title":"L"}})",
       "[]",
       {},
       {},
       {}},
      {"data inside data is a value",
       R"({"data":{"data":{"x":1}}})",
       R"({"data":{"data":{"x":2}}})",
       R"({"data":{"data":{"x":3}}})",
       {},
       R"({"data":{"data":{"x":1}}})",
       R"({"data":{"data":{"x":3}}})",
       "[" + conflictJSON("data.data", "data", R"({"x":1})", R"({"x":2})", R"({"x":3})") + "]",
       {},
       {},
       {}},
      {"different blocks changed",
       blocks({A, B}),
       blocks({AL, B}),
       blocks({A, BD}),
       {},
       blocks({AL, B}),
       blocks({AL, BD}),
       "[]",
       {},
       {},
       {"blocks"}},
      {"CMS added a block, draft changed one",
       blocks({A, B}),
       blocks({A, B, C}),
       blocks({A, BD}),
       {},
       blocks({A, B, C}),
       blocks({A, BD, C}),
       "[]",
       {},
       {},
       {"blocks"}},
      {"draft reordered, CMS changed a block",
       blocks({A, B}),
       blocks({AL, B}),
       blocks({B, A}),
       {},
       blocks({AL, B}),
       blocks({B, AL}),
       "[]",
       {},
       {},
       {"blocks"}},
      {"same block change beside a CMS change",
       blocks({A, B}),
       blocks({AD, BL}),
       blocks({AD, B}),
       {},
       blocks({A, BL}),
       blocks({AD, BL}),
       "[]",
       {},
       {},
       {"blocks"}},
      {"one block changed differently",
       blocks({A, B}),
       blocks({AL, B}),
       blocks({AD, B}),
       {},
       blocks({A, B}),
       blocks({AD, B}),
       "[" +
           conflictJSON("blocks", "blocks", blockListA,
                        R"([{"id":"A","params":{"t":"aL"},"type":"hero"},{"id":"B","params":{"t":"b"},"type":"text"}])",
                        R"([{"id":"A","params":{"t":"aD"},"type":"hero"},{"id":"B","params":{"t":"b"},"type":"text"}])",
                        R"([{"id":"A","type":"hero","live":"changed","draft":"changed"}])") +
           "]",
       {},
       {},
       {}},
      {"one block changed differently, resolved for the draft",
       blocks({A, B}),
       blocks({AL, B}),
       blocks({AD, B}),
       {{"blocks", "draft"}},
       blocks({AL, B}),
       blocks({AD, B}),
       "[]",
       {},
       {},
       {}},
      {"block removed in the CMS, changed in the draft",
       blocks({A, B}),
       blocks({B}),
       blocks({AD, B}),
       {},
       blocks({A, B}),
       blocks({AD, B}),
       "[" +
           conflictJSON("blocks", "blocks", blockListA, R"([{"id":"B","params":{"t":"b"},"type":"text"}])",
                        R"([{"id":"A","params":{"t":"aD"},"type":"hero"},{"id":"B","params":{"t":"b"},"type":"text"}])",
                        R"([{"id":"A","type":"hero","live":"removed","draft":"changed"}])") +
           "]",
       {},
       {},
       {}},
      {"both removed the same block",
       blocks({A, B}),
       blocks({B}),
       blocks({BD}),
       {},
       blocks({A, B}),
       blocks({BD}),
       "[" +
           conflictJSON("blocks", "blocks", blockListA, R"([{"id":"B","params":{"t":"b"},"type":"text"}])",
                        R"([{"id":"B","params":{"t":"bD"},"type":"text"}])", "[" + kStructure + "]") +
           "]",
       {},
       {},
       {}},
      {"draft added while the CMS reordered",
       blocks({A, B}),
       blocks({B, A}),
       blocks({A, B, C}),
       {},
       blocks({A, B}),
       blocks({A, B, C}),
       "[" +
           conflictJSON(
               "blocks", "blocks", blockListA,
               R"([{"id":"B","params":{"t":"b"},"type":"text"},{"id":"A","params":{"t":"a"},"type":"hero"}])",
               R"([{"id":"A","params":{"t":"a"},"type":"hero"},{"id":"B","params":{"t":"b"},"type":"text"},{"global":4,"id":"C","overrides":{}}])",
               "[" + kStructure + "]") +
           "]",
       {},
       {},
       {}},
      {"both added the same block",
       blocks({A}),
       blocks({A, C}),
       blocks({AD, C}),
       {},
       blocks({A}),
       blocks({AD, C}),
       "[" +
           conflictJSON("blocks", "blocks", R"([{"id":"A","params":{"t":"a"},"type":"hero"}])",
                        R"([{"id":"A","params":{"t":"a"},"type":"hero"},{"global":4,"id":"C","overrides":{}}])",
                        R"([{"id":"A","params":{"t":"aD"},"type":"hero"},{"global":4,"id":"C","overrides":{}}])",
                        "[" + kStructure + "]") +
           "]",
       {},
       {},
       {}},
      {"a repeated id",
       blocks({A, B}),
       blocks({AL, AL}),
       blocks({A, BD}),
       {},
       blocks({A, B}),
       blocks({A, BD}),
       "[" +
           conflictJSON(
               "blocks", "blocks", blockListA,
               R"([{"id":"A","params":{"t":"aL"},"type":"hero"},{"id":"A","params":{"t":"aL"},"type":"hero"}])",
               R"([{"id":"A","params":{"t":"a"},"type":"hero"},{"id":"B","params":{"t":"bD"},"type":"text"}])",
               R"([{"id":"","type":"","live":"changed","draft":"changed"}])") +
           "]",
       {},
       {},
       {}},
  };
}

TEST(MergeMaps, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // mergeMaps only appends to its report, so each row needs a fresh one.
    mergeReport report;
    bj::object base = O(c.base);
    bj::object live = O(c.live);
    bj::object draft = O(c.draft);
    auto [newBase, newDraft] = mergeMaps("", base, live, draft, &c.resolutions, report);
    // Both sides go through canon, so a row may write 1 where the merge returns 1.0.
    EXPECT_EQ(canon(newBase), canon(O(c.wantBase)));
    EXPECT_EQ(canon(newDraft), canon(O(c.wantDraft)));
    auto conflicts = json::Marshal(report.conflicts);
    // Must come before the dereference below; a failure here ends the whole test, not just this
    // row.
    ASSERT_TRUE(conflicts.ok());
    EXPECT_EQ(*conflicts, c.conflicts);
    EXPECT_EQ(report.adopted, c.adopted);
    EXPECT_EQ(report.same, c.same);
    EXPECT_EQ(report.merged, c.merged);
    // The inputs are left as they were.
    EXPECT_EQ(canon(base), canon(O(c.base)));
    EXPECT_EQ(canon(draft), canon(O(c.draft)));
  }
}

TEST(MergeMaps, ResolvingEveryConflictLeavesNone) {
  for (const Case& c : cases()) {
    // Rows with resolutions of their own expect no conflicts, so they are skipped too.
    if (c.conflicts == "[]") continue;
    for (std::string choice : {"live", "draft"}) {
      SCOPED_TRACE(c.name + " / " + choice);
      mergeReport first;
      mergeMaps("", O(c.base), O(c.live), O(c.draft), nullptr, first);
      mergeResolutions res;
      // Keyed by path, not field: mergeMaps looks up data.title, and a bare title would resolve
      // nothing.
      for (const auto& f : first.conflicts) res[f.path] = choice;
      mergeReport second;
      auto [newBase, newDraft] = mergeMaps("", O(c.base), O(c.live), O(c.draft), &res, second);
      EXPECT_TRUE(second.conflicts.empty());
      // The new base is the CMS's state wherever a conflict was resolved.
      mergeReport again;
      // Merges the result against the same CMS state. With base a, live absent and draft c
      // resolved for the draft, the new base is empty and the new draft holds c, so this pass sees
      // a change by the draft alone.
      mergeMaps("", newBase, O(c.live), newDraft, nullptr, again);
      EXPECT_TRUE(again.conflicts.empty());
      // The first merge already moved the CMS's values into the new base, so none is left to
      // adopt.
      EXPECT_TRUE(again.adopted.empty());
    }
  }
}

}  // namespace
}  // namespace tp::draft
