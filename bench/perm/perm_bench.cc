// Permission benchmark: the read filter and the write merge of a page draft of about 1 MB with
// 2,000 blocks (500 top-level blocks, most with three blocks in a slot, some with three more in a
// hidden slot, and references to global blocks with overrides), and 1 million field-access decisions, each next to a
// reference measured in the same run: parsing the draft's JSON text, and looking up the same field keys in a hash map.
//
// The subject is a user in five groups with grants and field rules on the site (some parameters and
// slots hidden, some read-only), as an editor of a busy installation would be.
//
// Usage: perm_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/perm/perm.h"

namespace {

using namespace tp;
using namespace tp::perm;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kTypes = 30;
constexpr int kParams = 8;
constexpr int kTopBlocks = 500;
constexpr int kPerSlot = 3;
constexpr int kRuns = 15;
constexpr int kDecisions = 1'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The median of kRuns timed runs after one warm-up, in milliseconds.
double timeIt(const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string typeName(int t) { return "type" + std::to_string(t); }
std::string paramName(int p) { return "param" + std::to_string(p); }

Rules makeRules() {
  Rules r;
  r.Areas["site:1"] = Area{"site:1", "site", "Main site", "released", true};
  auto field = [&](const std::string& scope, const std::string& name, const std::string& type) {
    std::string key = FieldKey(scope, name);
    r.Fields[key] = Field{key, scope, name, type, "released", nullptr, false};
  };
  for (const char* n : {"title", "slug", "meta_title", "description", "og_image_file_id", "lang", "published",
                        "hide_in_nav", "noindex", "nofollow", "sitemap_exclude"}) {
    field("page", n, "text");
  }
  field("page", "blocks", "blocks");
  for (int t = 0; t < kTypes; ++t) {
    std::string scope = BlockScope(typeName(t));
    for (int p = 0; p < kParams; ++p) field(scope, paramName(p), "text");
    field(scope, SlotName("items"), "blocks");
    field(scope, SlotName("aside"), "blocks");
    r.Fields[FieldKey(scope, paramName(7))].HasDefault = true;
    r.Fields[FieldKey(scope, paramName(7))].Default = "default";
  }
  for (int64_t g = 1; g <= 5; ++g) {
    r.GroupNames[g] = "group " + std::to_string(g);
    r.AreaRules[g]["site:1"] = g == 1 ? bit("edit") : bit("read");
    auto& rules = r.FieldRules[g]["site:1"];
    rules["page#meta_title"] = Access::Hidden;
    for (int t = 0; t < kTypes; ++t) {
      std::string scope = BlockScope(typeName(t));
      rules[FieldKey(scope, paramName(5))] = Access::Hidden;
      rules[FieldKey(scope, paramName(6))] = Access::ReadOnly;
      rules[FieldKey(scope, paramName(7))] = Access::ReadOnly;
      rules[FieldKey(scope, SlotName("aside"))] = Access::Hidden;
    }
  }
  r.GlobalTypes = [](int64_t) -> BlockTypes {
    BlockTypes m;
    for (int i = 0; i < 4; ++i) m["g" + std::to_string(i)] = typeName(i);
    return m;
  };
  return r;
}

bj::object makeBlock(int id, int type) {
  bj::object params;
  for (int p = 0; p < kParams; ++p) {
    params[paramName(p)] =
        "Text of parameter " + std::to_string(p) + " in block " + std::to_string(id) + ", long enough to look real.";
  }
  return bj::object{{"id", "blk-" + std::to_string(id)}, {"type", typeName(type)}, {"params", std::move(params)}};
}

bj::object makePage() {
  bj::array blocks;
  int id = 0;
  for (int i = 0; i < kTopBlocks; ++i) {
    if (i % 50 == 49) {  // every 50th a reference with overrides
      bj::object ov;
      for (int k = 0; k < 4; ++k) {
        ov["g" + std::to_string(k)] = bj::object{{paramName(0), "Override"}, {paramName(5), "Hidden"}};
      }
      blocks.push_back(bj::object{{"id", "ref-" + std::to_string(++id)}, {"global", 7}, {"overrides", ov}});
      for (int k = 0; k < kPerSlot; ++k) ++id;  // keep the count of ids steady
      continue;
    }
    bj::object b = makeBlock(++id, i % kTypes);
    bj::array items;
    for (int k = 0; k < kPerSlot; ++k) items.push_back(makeBlock(++id, (i + k + 1) % kTypes));
    bj::object slots{{"items", std::move(items)}};
    if (i % 50 == 0) {  // ten blocks with a hidden slot, so that there are 2,000 blocks
      bj::array aside;
      for (int k = 0; k < kPerSlot; ++k) aside.push_back(makeBlock(++id, k));
      slots["aside"] = std::move(aside);
    }
    b["slots"] = std::move(slots);
    blocks.push_back(std::move(b));
  }
  return bj::object{{"title", "Home"}, {"slug", "home"},    {"meta_title", "Hidden title"}, {"description", "About"},
                    {"lang", "en"},    {"published", true}, {"blocks", std::move(blocks)}};
}

size_t countBlocks(const bj::array& l) {
  size_t n = 0;
  for (const auto& e : l) {
    ++n;
    const bj::object& o = e.as_object();
    if (const bj::value* s = o.if_contains("slots")) {
      for (const auto& kv : s->as_object()) n += countBlocks(kv.value().as_array());
    }
  }
  return n;
}

}  // namespace

int main() {
  const Rules rules = makeRules();
  const Subject editor{42, false, {1, 2, 3, 4, 5}, nullptr};
  const bj::object page = makePage();
  const std::string text = json::Marshal(page).value();
  std::printf("draft: %zu bytes, %zu blocks; snapshot: %zu fields, subject in 5 groups\n\n", text.size(),
              countBlocks(page.at("blocks").as_array()), rules.Fields.size());

  // The submission: what the editor sees, with 200 parameters changed and 20 blocks moved.
  bj::object submitted = rules.FilterFields(editor, "site:1", page, PageKeys);
  bj::array& blocks = submitted["blocks"].as_array();
  for (size_t i = 0; i < blocks.size(); i += 5) {
    bj::object& b = blocks[i].as_object();
    if (b.contains("params")) b["params"].as_object()[paramName(1)] = "Changed";
  }
  for (size_t i = 0; i + 1 < 40; i += 2) std::swap(blocks[i], blocks[i + 1]);
  Result<bj::object> check = rules.MergeFields(editor, "site:1", page, submitted, PageKeys);
  if (!check.ok()) die("merge refused: " + check.error().Text());

  size_t sink = 0;
  const double parse = timeIt([&] { sink += json::Parse(text)->as_object().size(); });
  const double filter = timeIt([&] { sink += rules.FilterFields(editor, "site:1", page, PageKeys).size(); });
  const double merge = timeIt([&] { sink += rules.MergeFields(editor, "site:1", page, submitted, PageKeys)->size(); });

  // 1 million decisions over every field of the snapshot, and the same keys looked up in a map.
  std::vector<std::string> keys;
  for (const auto& [k, f] : rules.Fields) keys.push_back(k);
  std::unordered_map<std::string, int> plain;
  for (size_t i = 0; i < keys.size(); ++i) plain[keys[i]] = static_cast<int>(i);
  const double decisions = timeIt([&] {
    for (int i = 0; i < kDecisions; ++i) {
      sink += static_cast<size_t>(rules.FieldAccess(editor, "site:1", keys[i % keys.size()]));
    }
  });
  const double lookups = timeIt([&] {
    for (int i = 0; i < kDecisions; ++i) sink += plain.find(keys[i % keys.size()])->second;
  });
  Subject limited = editor;
  limited.Limit = [](std::string_view, Action a) { return a != "publish"; };
  const double limitedDecisions = timeIt([&] {
    for (int i = 0; i < kDecisions; ++i) {
      sink += static_cast<size_t>(rules.FieldAccess(limited, "site:1", keys[i % keys.size()]));
    }
  });

  std::printf("%-44s %10s %12s %8s\n", "operation", "ms", "reference ms", "ratio");
  std::printf("%-44s %10.2f %12.2f %7.1fx\n", "FilterFields of the draft (vs parsing it)", filter, parse,
              filter / parse);
  std::printf("%-44s %10.2f %12.2f %7.1fx\n", "MergeFields of the draft (vs parsing it)", merge, parse, merge / parse);
  std::printf("%-44s %10.2f %12.2f %7.1fx\n", "1M FieldAccess, 5 groups (vs map lookups)", decisions, lookups,
              decisions / lookups);
  std::printf("%-44s %10.2f %12.2f %7.1fx\n", "1M FieldAccess with a Limit (vs map lookups)", limitedDecisions, lookups,
              limitedDecisions / lookups);
  std::printf("\n(median of %d runs; checksum %zu)\n", kRuns, sink % 1000);
  return 0;
}
