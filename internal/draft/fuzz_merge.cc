// libFuzzer target for the three-way merge, the draft delta and the content hash (built by
// scripts/fuzz-draft.sh, not by CMake).
//
// The input chooses an item's base in the item shape (page fields, collection data, block lists
// with ids, types, global references and parameters, malformed elements too) and derives the CMS's
// live state and the draft from it by a series of edits (values set, removed and added, blocks
// changed, moved, removed, added, given a repeated id or replaced by something that is no block).
//
// Checks, besides "no crash":
//  - a draft that changed nothing changes nothing after the merge, which reports no conflict;
//  - while the CMS changed nothing, the merge reports nothing adopted and no conflict, and the
//    draft's delta stays what it was;
//  - merging the merged base and draft against the same live state again finds no conflict and
//    adopts nothing, and with every conflict resolved (by the input's choice) none is reported;
//  - a block merge that succeeds gives lists with unique ids;
//  - the content hash is 64 hexadecimal digits and depends neither on the order of object keys
//    nor on the order of the items.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/draft/draft.h"
#include "internal/json/json.h"

namespace {

namespace bj = boost::json;
using namespace tp::draft;

std::string show(const bj::value& v) { return tp::json::Marshal(v).value_or("?"); }

// What the current run works on, printed when an invariant breaks: named objects of the run.
std::vector<std::pair<const char*, const bj::object*>> context;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    for (const auto& [name, o] : context) std::fprintf(stderr, "%s %s\n", name, show(*o).c_str());
    std::abort();
  }
}

// With FUZZ_STATS set, how many merges met conflicts, merged block lists and adopted, at exit.
struct Stats {
  long runs = 0, conflicts = 0, merged = 0, adopted = 0;
  ~Stats() {
    if (std::getenv("FUZZ_STATS"))
      std::fprintf(stderr, "runs %ld, with conflicts %ld, block lists merged %ld, adopting %ld\n", runs, conflicts,
                   merged, adopted);
  }
} stats;

std::string canon(const bj::value& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

const char* const kKeys[] = {"title", "slug", "blocks", "data", "published", "name", "noindex"};
const char* const kDataKeys[] = {"headline", "body", "items", "count"};
const char* const kIDs[] = {"a", "b", "c", "d", "e"};
const char* const kTypes[] = {"text", "hero", "gallery"};

bj::value pickScalar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return nullptr;
    case 1:
      return "";
    case 2:
      return "x";
    case 3:
      return "y";
    case 4:
      return 1;
    case 5:
      return 1.0;
    case 6:
      return -0.0;
    case 7:
      return true;
    case 8:
      return false;
    default: {
      std::string text = in.ConsumeRandomLengthString(8);
      return bj::value(bj::string_view(text.data(), text.size()));
    }
  }
}

bj::object pickBlock(FuzzedDataProvider& in) {
  bj::object b{{"id", kIDs[in.ConsumeIntegralInRange<int>(0, 4)]}};
  if (in.ConsumeBool()) {
    b["type"] = kTypes[in.ConsumeIntegralInRange<int>(0, 2)];
    int params = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < params; ++i) b["p" + std::to_string(i)] = pickScalar(in);
  } else {
    b["global"] = in.ConsumeIntegralInRange<int>(1, 3);
    if (in.ConsumeBool()) b["overrides"] = bj::object{{"a", bj::object{{"p0", pickScalar(in)}}}};
  }
  return b;
}

// A block list, usually with unique ids; sometimes a repeated id or an element that is no block.
bj::array pickBlocks(FuzzedDataProvider& in) {
  bj::array list;
  int n = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n; ++i) {
    bj::object b = pickBlock(in);
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) b["id"] = kIDs[i];
    list.push_back(std::move(b));
  }
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) list.push_back(pickScalar(in));
  return list;
}

bj::value pickValue(FuzzedDataProvider& in, std::string_view key) {
  if (key == "blocks" || key == "items") {
    if (in.ConsumeIntegralInRange<int>(0, 9) != 0) return pickBlocks(in);
    return pickScalar(in);
  }
  if (key == "data" && in.ConsumeIntegralInRange<int>(0, 9) != 0) {
    bj::object data;
    for (const char* k : kDataKeys) {
      if (in.ConsumeBool()) data[k] = pickValue(in, k);
    }
    return data;
  }
  return pickScalar(in);
}

void editBlocks(FuzzedDataProvider& in, bj::array& list) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      if (!list.empty()) list.erase(list.begin() + in.ConsumeIntegralInRange<size_t>(0, list.size() - 1));
      break;
    case 1:
      list.insert(list.begin() + in.ConsumeIntegralInRange<size_t>(0, list.size()), bj::value(pickBlock(in)));
      break;
    case 2:
      if (list.size() > 1) std::swap(list[0], list[in.ConsumeIntegralInRange<size_t>(1, list.size() - 1)]);
      break;
    case 3:  // a changed parameter of a block that keeps its id
      if (!list.empty()) {
        bj::value& e = list[in.ConsumeIntegralInRange<size_t>(0, list.size() - 1)];
        if (e.is_object()) e.get_object()["p0"] = pickScalar(in);
      }
      break;
    case 4:
      if (!list.empty()) list.back() = pickScalar(in);
      break;
    default:
      list = pickBlocks(in);
      break;
  }
}

// Applies a few edits to o, as an editor or the CMS would; half of them to the block list, so that
// both sides often touch the same key.
void edit(FuzzedDataProvider& in, bj::object& o, bool inData, int edits) {
  for (int i = 0; i < edits && in.remaining_bytes() > 0; ++i) {
    std::string_view key = inData             ? kDataKeys[in.ConsumeIntegralInRange<int>(0, 3)]
                           : in.ConsumeBool() ? "blocks"
                                              : kKeys[in.ConsumeIntegralInRange<int>(0, 6)];
    bj::value* v = o.if_contains(key);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        o.erase(key);
        break;
      case 1:
        o[key] = pickValue(in, key);
        break;
      default:
        if (v && v->is_array()) {
          editBlocks(in, v->get_array());
        } else if (v && v->is_object() && !inData) {
          edit(in, v->get_object(), true, in.ConsumeIntegralInRange<int>(1, 3));
        } else {
          o[key] = pickValue(in, key);
        }
    }
  }
}

// The same value with the keys of every object in reverse order.
bj::value reversedKeys(const bj::value& v) {
  if (v.is_array()) {
    bj::array a;
    for (const auto& e : v.get_array()) a.push_back(reversedKeys(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const bj::key_value_pair*> kvs;
  for (const auto& kv : v.get_object()) kvs.push_back(&kv);
  bj::object o;
  for (auto it = kvs.rbegin(); it != kvs.rend(); ++it) o[(*it)->key()] = reversedKeys((*it)->value());
  return o;
}

// Every conflict's path chosen "live" or "draft" by the input.
mergeResolutions resolveAll(FuzzedDataProvider& in, const mergeReport& r) {
  mergeResolutions out;
  for (const auto& c : r.conflicts) out[c.path] = in.ConsumeBool() ? "live" : "draft";
  return out;
}

void checkBlockMerges(const bj::object& base, const bj::object& live, const bj::object& draft) {
  for (const char* key : {"blocks"}) {
    const bj::value& b = member(base, key);
    const bj::value& l = member(live, key);
    const bj::value& d = member(draft, key);
    if (!blocksMode({&b, &l, &d})) continue;
    blockMerge m = mergeBlocks(*asList(b), *asList(l), *asList(d));
    check(m.ok == m.conflicts.empty(), "a block merge is ok exactly when it has no conflict");
    if (!m.ok) continue;
    check(blockIndex(m.base).has_value(), "merged base list without unique ids");
    check(blockIndex(m.draft).has_value(), "merged draft list without unique ids");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // How many edits each side makes is read first, so that short inputs edit too.
  int liveEdits = in.ConsumeIntegralInRange<int>(0, 4);
  int draftEdits = in.ConsumeIntegralInRange<int>(0, 4);
  bj::object base;
  for (const char* k : kKeys) {
    if (in.ConsumeBool()) base[k] = pickValue(in, k);
  }
  bj::object live = clone(base);
  edit(in, live, false, liveEdits);
  bj::object draft = clone(base);
  edit(in, draft, false, draftEdits);
  context = {{"base", &base}, {"live", &live}, {"draft", &draft}};

  // A draft that changed nothing.
  {
    mergeReport r;
    auto [nb, nd] = mergeMaps("", base, live, clone(base), nullptr, r);
    check(r.conflicts.empty(), "an untouched draft met a conflict");
    check(draftDelta(nb, nd).empty(), "an untouched draft changes something after the merge");
  }
  // The CMS changed nothing.
  {
    mergeReport r;
    auto [nb, nd] = mergeMaps("", base, clone(base), draft, nullptr, r);
    check(r.conflicts.empty() && r.adopted.empty(), "an unchanged CMS state conflicts or is adopted");
    check(canon(draftDelta(nb, nd)) == canon(draftDelta(base, draft)), "the delta changed with the CMS unchanged");
  }
  // The merge itself, again on its own result, and with every conflict resolved.
  mergeReport r;
  auto [nb, nd] = mergeMaps("", base, live, draft, nullptr, r);
  context.push_back({"merged base", &nb});
  context.push_back({"merged draft", &nd});
  stats.runs++;
  stats.conflicts += !r.conflicts.empty();
  stats.merged += !r.merged.empty();
  stats.adopted += !r.adopted.empty();
  mergeReport again;
  mergeMaps("", nb, live, nd, nullptr, again);
  check(again.adopted.empty(), "a merge again on its own result adopts");
  if (r.conflicts.empty()) check(again.conflicts.empty(), "a merge again on its own result conflicts");
  mergeResolutions chosen = resolveAll(in, r);
  mergeReport resolved;
  auto [rb, rd] = mergeMaps("", base, live, draft, &chosen, resolved);
  check(resolved.conflicts.empty(), "a resolved conflict is reported");
  mergeReport settled;
  mergeMaps("", rb, live, rd, nullptr, settled);
  check(settled.conflicts.empty() && settled.adopted.empty(), "a resolved merge conflicts or adopts again");
  checkBlockMerges(base, live, draft);

  // The content hash.
  tp::store::PackageItem page;
  page.Kind = "page";
  page.Op = "update";
  page.CMSID = 5;
  page.Base = base;
  page.Draft = draft;
  tp::store::PackageItem entry;
  entry.Kind = "item";
  entry.Op = "create";
  entry.CollectionID = 2;
  entry.TempKey = "t1";
  entry.Draft = live;
  std::string hash = contentHash({page, entry});
  check(hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos,
        "the content hash is no SHA-256 in hexadecimal");
  check(contentHash({entry, page}) == hash, "the content hash depends on the order of the items");
  page.Base = reversedKeys(base).get_object();
  page.Draft = reversedKeys(draft).get_object();
  entry.Draft = reversedKeys(live).get_object();
  check(contentHash({page, entry}) == hash, "the content hash depends on the order of object keys");
  return 0;
}
