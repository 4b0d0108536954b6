// libFuzzer target for the draft merge (built by scripts/fuzz-perm.sh, not by CMake).
//
// The input chooses a snapshot (field access per field through one group's grant and rules, release
// states, defaults, a workspace limit, an administrator), a stored draft in the shape the CMS gives
// (unique block ids, blocks with params, slots, empty ones too, references to global blocks with
// overrides) and a submission: what the user sees of the draft, changed by a series of edits
// (values, moves, deletions, new, retyped and repeated blocks, re-pointed references, malformed
// elements).
//
// Checks, besides "no crash": a refusal is "perm.fieldNotEditable" or "perm.denied"; sending back
// what was seen changes nothing; after a merge no value the user may not change holds anything but
// a stored value or the schema default, hidden and read-only values of blocks that keep their id
// survive, hidden slots hold stored blocks only, a list the user may not edit keeps its shape; and
// the read filter shows nothing hidden, of the stored draft, the submission and the merged draft.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/apierr/apierr.h"
#include "internal/perm/perm.h"

namespace {

namespace bj = boost::json;
using namespace tp::perm;

// What the current run works on, printed when an invariant breaks.
std::string context;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, context.c_str());
    std::abort();
  }
}

// With FUZZ_STATS set, how many edited submissions were merged and refused, printed at exit.
struct Stats {
  long merged = 0, refused = 0;
  ~Stats() {
    if (std::getenv("FUZZ_STATS")) std::fprintf(stderr, "merged %ld, refused %ld\n", merged, refused);
  }
} stats;

std::string show(const bj::value& v) { return tp::json::Marshal(v).value_or("?"); }

const char* const kTypes[] = {"hero", "text", ""};
const char* const kParams[] = {"p0", "p1", "p2", "p3"};
const char* const kSlots[] = {"s0", "s1"};
const char* const kPageFields[] = {"f0", "f1", "f2", "blocks"};

bj::value pickValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return nullptr;
    case 1:
      return "";
    case 2:
      return "a";
    case 3:
      return "b";
    case 4:
      return 1;
    case 5:
      return 1.0;
    case 6:
      return 2.5;
    case 7:
      return true;
    case 8:
      return bj::array{};
    default:
      return bj::object{{"k", 1}};
  }
}

bj::value pickGlobal(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 1.0;
    case 3:
      return "1";
    default:
      return 3;
  }
}

struct World {
  Rules rules;
  Subject subject;
  bool globalsMode = false;  // the blocks of a global block instead of a page
  std::string area;
};

World makeWorld(FuzzedDataProvider& in) {
  World w;
  Rules& r = w.rules;
  r.Areas["site:1"] = Area{"site:1", "site", "S", in.ConsumeIntegralInRange<int>(0, 7) ? "released" : "new", true};
  r.Areas["globals"] = Area{"globals", "globals", "G", "released", true};
  auto addField = [&](std::string scope, std::string name, std::string type) {
    std::string key = FieldKey(scope, name);
    Field f{key, scope, name, type, in.ConsumeIntegralInRange<int>(0, 9) ? "released" : "new", nullptr, false};
    if (type != "blocks" && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
      f.HasDefault = true;
      f.Default = pickValue(in);
    }
    r.Fields[key] = std::move(f);
  };
  for (const char* n : kPageFields) addField("page", n, std::string(n) == "blocks" ? "blocks" : "text");
  for (const char* t : kTypes) {
    for (const char* p : kParams) {
      if (in.ConsumeIntegralInRange<int>(0, 7)) addField(BlockScope(t), p, "text");
    }
    for (const char* s : kSlots) {
      if (in.ConsumeIntegralInRange<int>(0, 7)) addField(BlockScope(t), SlotName(s), "blocks");
    }
  }
  const ActionSet grants[] = {bit("edit"), bit("read"), bit("create"), bit("publish"), 0};
  for (const char* area : {"site:1", "globals"}) {
    ActionSet g = grants[in.ConsumeIntegralInRange<int>(0, 4)];
    if (g) r.AreaRules[1][area] = g;
    for (const auto& [key, f] : r.Fields) {
      int rule = in.ConsumeIntegralInRange<int>(0, 3);
      if (rule < 3) r.FieldRules[1][area][key] = static_cast<Access>(rule);
    }
  }
  r.GlobalTypes = [](int64_t id) -> BlockTypes {
    if (id == 1) return {{"x", "hero"}, {"y", "text"}};
    if (id == 2) return {{"x", "text"}};
    return {};
  };
  w.subject.UserID = 1;
  w.subject.Admin = in.ConsumeIntegralInRange<int>(0, 5) == 0;
  if (!w.subject.Admin) w.subject.Groups = {1};
  int limit = in.ConsumeIntegralInRange<int>(0, 3);
  if (limit == 1) {
    w.subject.Limit = [](std::string_view, Action a) { return a == "read"; };
  } else if (limit == 2) {
    w.subject.Limit = [](std::string_view, Action a) { return a != "edit"; };
  }
  w.globalsMode = in.ConsumeBool();
  w.area = w.globalsMode ? "globals" : "site:1";
  return w;
}

// ---- The stored draft ----

int nextID = 0;

bj::object makeBlock(FuzzedDataProvider& in, int depth);

bj::array makeList(FuzzedDataProvider& in, int depth) {
  bj::array out;
  int n = in.ConsumeIntegralInRange<int>(depth == 0 ? 0 : 1, depth >= 2 ? 1 : 4);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) out.emplace_back(makeBlock(in, depth));
  return out;
}

bj::object makeBlock(FuzzedDataProvider& in, int depth) {
  bj::object b;
  b["id"] = "b" + std::to_string(++nextID);
  if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
    b["global"] = pickGlobal(in);
    bj::object ov;
    for (const char* id : {"x", "y", "z"}) {
      bj::object params;
      for (const char* p : kParams) {
        if (in.ConsumeBool()) params[p] = pickValue(in);
      }
      if (!params.empty()) ov[id] = std::move(params);
    }
    if (!ov.empty()) b["overrides"] = std::move(ov);
    return b;
  }
  b["type"] = kTypes[in.ConsumeIntegralInRange<int>(0, 2)];
  bj::object params;
  for (const char* p : kParams) {
    if (in.ConsumeBool()) params[p] = pickValue(in);
  }
  b["params"] = std::move(params);
  bj::object slots;
  if (depth < 2) {
    for (const char* s : kSlots) {
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1: {
          bj::array l = makeList(in, depth + 1);
          if (!l.empty()) slots[s] = std::move(l);
          break;
        }
        case 2:
          slots[s] = bj::array{};
          break;  // an empty slot kept by the CMS
        default:
          break;
      }
    }
  }
  // The CMS gives "slots" also to a block without any.
  if (!slots.empty() || in.ConsumeBool()) b["slots"] = std::move(slots);
  return b;
}

// ---- Edits of the submission ----

// Every block list of the tree (the top list first).
void lists(bj::array& top, std::vector<bj::array*>& out) {
  out.push_back(&top);
  for (auto& e : top) {
    bj::object* o = e.if_object();
    if (!o) continue;
    bj::value* slots = o->if_contains("slots");
    if (!slots || !slots->is_object()) continue;
    for (auto& kv : slots->get_object()) {
      if (kv.value().is_array()) lists(kv.value().get_array(), out);
    }
  }
}

void edit(FuzzedDataProvider& in, bj::array& top) {
  std::vector<bj::array*> all;
  lists(top, all);
  bj::array& l = *all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
  auto pos = [&](size_t n) { return in.ConsumeIntegralInRange<size_t>(0, n); };
  if (l.empty()) {
    l.emplace_back(makeBlock(in, 2));
    return;
  }
  size_t i = pos(l.size() - 1);
  bj::object* b = l[i].if_object();
  switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0:  // parameters replaced by one
      if (b) b->operator[]("params").emplace_object()[kParams[pos(3)]] = pickValue(in);
      break;
    case 1:  // set one parameter
      if (b && b->contains("params") && (*b)["params"].is_object()) {
        (*b)["params"].get_object()[kParams[pos(3)]] = pickValue(in);
      }
      break;
    case 2:  // remove a parameter
      if (b && b->contains("params") && (*b)["params"].is_object()) {
        (*b)["params"].get_object().erase(kParams[pos(3)]);
      }
      break;
    case 3:  // retype
      if (b) (*b)["type"] = kTypes[pos(2)];
      break;
    case 4: {  // move to another list (copied first: the lists point into the tree)
      bj::value moved = l[i];
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
      all.clear();
      lists(top, all);
      bj::array& to = *all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
      to.insert(to.begin() + static_cast<std::ptrdiff_t>(pos(to.size())), std::move(moved));
      break;
    }
    case 5: {  // repeat a block
      bj::value copy = l[i];
      l.insert(l.begin() + static_cast<std::ptrdiff_t>(pos(l.size())), std::move(copy));
      break;
    }
    case 6:  // delete
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    case 7:  // a new block
      l.insert(l.begin() + static_cast<std::ptrdiff_t>(pos(l.size())), makeBlock(in, 2));
      break;
    case 8:  // another id (maybe one of the stored ones)
      if (b) (*b)["id"] = "b" + std::to_string(pos(nextID + 1));
      break;
    case 9:  // re-point a reference, or turn a block into one
      if (b) (*b)["global"] = pickGlobal(in);
      break;
    case 10: {  // an override
      if (!b) break;
      bj::value& ov = (*b)["overrides"];
      if (!ov.is_object()) ov.emplace_object();
      const char* ids[] = {"x", "y", "z"};
      bj::value& e = ov.get_object()[ids[pos(2)]];
      if (!e.is_object()) e.emplace_object();
      if (in.ConsumeBool()) {
        e.get_object()[kParams[pos(3)]] = pickValue(in);
      } else {
        e.get_object().erase(kParams[pos(3)]);
      }
      break;
    }
    case 11:  // a slot changed as a whole
      if (b) {
        bj::value& slots = (*b)["slots"];
        if (!slots.is_object()) slots.emplace_object();
        const char* s = kSlots[pos(1)];
        switch (pos(2)) {
          case 0:
            slots.get_object().erase(s);
            break;
          case 1:
            slots.get_object()[s] = bj::array{};
            break;
          default:
            slots.get_object()[s] = bj::array{makeBlock(in, 2)};
            break;
        }
      }
      break;
    case 12:  // a malformed element or member
      switch (pos(3)) {
        case 0:
          l.insert(l.begin() + static_cast<std::ptrdiff_t>(pos(l.size())), 5);
          break;
        case 1:
          if (b) (*b)["params"] = "p";
          break;
        case 2:
          if (b) (*b)["slots"] = bj::array{1};
          break;
        default:
          if (b) (*b)["overrides"] = 7;
          break;
      }
      break;
    default:  // swap two neighbours
      if (i + 1 < l.size()) std::swap(l[i], l[i + 1]);
      break;
  }
}

// ---- Invariants ----

using Visit = std::function<void(const bj::object& block)>;

// Calls visit for every object of the list and of the lists in the slots of its blocks. Members of
// a reference other than its overrides are no fields: the filter and the merge carry them along.
void walk(const bj::array& l, const Visit& visit) {
  for (const auto& e : l) {
    const bj::object* o = e.if_object();
    if (!o) continue;
    visit(*o);
    if (o->contains("global")) continue;  // a reference: no blocks of its own
    const bj::value* slots = o->if_contains("slots");
    if (!slots || !slots->is_object()) continue;
    for (const auto& kv : slots->get_object()) {
      if (kv.value().is_array()) walk(kv.value().get_array(), visit);
    }
  }
}

std::string textOf(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string printedGlobal(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_number()) {
    double d = v.to_number<double>();
    return d == static_cast<double>(static_cast<int64_t>(d)) ? std::to_string(static_cast<int64_t>(d))
                                                             : std::to_string(d);
  }
  return tp::json::Marshal(v).value_or("?");
}

// The same block or reference at one position of a list: equal ids, and equal types or equal
// global blocks.
bool sameShape(const bj::object& a, const bj::object& b) {
  bool ref = b.contains("global");
  return textOf(a, "id") == textOf(b, "id") && a.contains("global") == ref &&
         (ref ? printedGlobal(a.at("global")) == printedGlobal(b.at("global"))
              : textOf(a, "type") == textOf(b, "type"));
}

// Nothing the filter shows is hidden.
void checkFiltered(const World& w, const bj::array& blocks) {
  const Rules& r = w.rules;
  for (const auto& e : blocks) check(e.is_object(), "filter: only objects");
  walk(blocks, [&](const bj::object& b) {
    if (const bj::value* g = b.if_contains("global")) {
      const bj::value* ov = b.if_contains("overrides");
      if (!ov || !ov->is_object()) return;
      BlockTypes types = r.globalTypes(*g);
      for (const auto& entry : ov->get_object()) {
        auto t = types.find(entry.key());
        check(t != types.end(), "filter: override of an unknown block");
        check(entry.value().is_object() && !entry.value().get_object().empty(), "filter: empty override");
        for (const auto& kv : entry.value().get_object()) {
          check(r.FieldAccess(w.subject, w.area, FieldKey(BlockScope(t->second), kv.key())) > Access::Hidden,
                "filter: hidden override");
        }
      }
      return;
    }
    std::string scope = BlockScope(textOf(b, "type"));
    check(b.contains("params") && b.at("params").is_object(), "filter: params written");
    for (const auto& kv : b.at("params").get_object()) {
      check(r.FieldAccess(w.subject, w.area, FieldKey(scope, kv.key())) > Access::Hidden, "filter: hidden parameter");
    }
    if (const bj::value* slots = b.if_contains("slots")) {
      for (const auto& kv : slots->get_object()) {
        check(r.FieldAccess(w.subject, w.area, FieldKey(scope, SlotName(kv.key()))) > Access::Hidden,
              "filter: hidden slot");
      }
    }
  });
}

// The stored values of the blocks by (id, type, parameter) and of the overrides of references by
// (id, global, block id, parameter); the stored blocks by (id, type).
struct Stored {
  std::map<std::string, std::vector<bj::value>> values;
  std::map<std::string, std::vector<const bj::object*>> blocks;
  std::map<std::string, int> count;  // occurrences of an id in the tree

  explicit Stored(const bj::array& base) {
    walk(base, [&](const bj::object& b) {
      std::string id = textOf(b, "id");
      count[id]++;
      if (const bj::value* g = b.if_contains("global")) {
        const bj::value* ov = b.if_contains("overrides");
        if (!ov || !ov->is_object()) return;
        for (const auto& entry : ov->get_object()) {
          if (!entry.value().is_object()) continue;
          for (const auto& kv : entry.value().get_object()) {
            values[id + "|@" + printedGlobal(*g) + "|" + std::string(entry.key()) + "|" + std::string(kv.key())]
                .push_back(kv.value());
          }
        }
        return;
      }
      std::string key = id + "|" + textOf(b, "type");
      blocks[key].push_back(&b);
      const bj::value* params = b.if_contains("params");
      if (!params || !params->is_object()) return;
      for (const auto& kv : params->get_object()) {
        values[key + "|" + std::string(kv.key())].push_back(kv.value());
      }
    });
  }

  bool holds(const std::string& key, const bj::value& v) const {
    auto it = values.find(key);
    if (it == values.end()) return false;
    for (const auto& s : it->second) {
      if (equalJSON(s, v)) return true;
    }
    return false;
  }
};

void checkMerged(const World& w, Access cap, const bj::array& base, const bj::array& sub, const bj::array& merged) {
  const Rules& r = w.rules;
  auto access = [&](const std::string& key) { return std::min(r.FieldAccess(w.subject, w.area, key), cap); };
  Stored stored(base);
  Stored submitted(sub);
  Stored result(merged);
  for (const auto& e : merged) check(e.is_object(), "merge: only objects");

  if (cap != Access::Editable) {
    check(merged.size() == base.size(), "merge: read-only list changed its length");
    for (size_t i = 0; i < merged.size(); ++i) {
      check(sameShape(merged[i].as_object(), base[i].as_object()), "merge: read-only list changed");
    }
  }

  walk(merged, [&](const bj::object& b) {
    std::string id = textOf(b, "id");
    bool unique = !id.empty() && stored.count[id] == 1 && submitted.count[id] == 1 && result.count[id] == 1;
    if (const bj::value* g = b.if_contains("global")) {
      BlockTypes types = r.globalTypes(*g);
      std::string prefix = id + "|@" + printedGlobal(*g) + "|";
      const bj::value* ov = b.if_contains("overrides");
      if (ov && ov->is_object()) {
        for (const auto& entry : ov->get_object()) {
          if (!entry.value().is_object()) continue;
          auto t = types.find(entry.key());
          for (const auto& kv : entry.value().get_object()) {
            bool editable = t != types.end() && access(FieldKey(BlockScope(t->second), kv.key())) == Access::Editable;
            if (!editable) {
              check(stored.holds(prefix + std::string(entry.key()) + "|" + std::string(kv.key()), kv.value()),
                    "merge: override not from the stored draft");
            }
          }
        }
      }
      if (unique) {  // every stored override the user may not change survives
        for (const auto& [key, values] : stored.values) {
          if (key.rfind(prefix, 0) != 0 || values.size() != 1) continue;
          std::string rest = key.substr(prefix.size());
          std::string blockID = rest.substr(0, rest.find('|'));
          std::string param = rest.substr(rest.find('|') + 1);
          auto t = types.find(blockID);
          if (t != types.end() && access(FieldKey(BlockScope(t->second), param)) == Access::Editable) {
            continue;
          }
          const bj::value* e = ov && ov->is_object() ? ov->get_object().if_contains(blockID) : nullptr;
          const bj::value* v = e && e->is_object() ? e->get_object().if_contains(param) : nullptr;
          check(v && equalJSON(*v, values[0]), "merge: stored override lost");
        }
      }
      return;
    }
    std::string type = textOf(b, "type");
    std::string scope = BlockScope(type);
    std::string key = id + "|" + type;
    const bj::value* params = b.if_contains("params");
    check(params && params->is_object(), "merge: params written");
    for (const auto& kv : params->get_object()) {
      std::string fk = FieldKey(scope, kv.key());
      if (access(fk) == Access::Editable) continue;
      auto f = r.Fields.find(fk);
      bool isDefault = f != r.Fields.end() && f->second.HasDefault && equalJSON(kv.value(), f->second.Default);
      check(isDefault || stored.holds(key + "|" + std::string(kv.key()), kv.value()),
            "merge: parameter not from the stored draft");
    }
    auto sb = stored.blocks.find(key);
    const bj::object* base1 = sb != stored.blocks.end() && sb->second.size() == 1 ? sb->second[0] : nullptr;
    if (unique && base1) {  // a block that kept its id keeps what the user may not change
      const bj::value* bp = base1->if_contains("params");
      for (const auto& kv : bp->get_object()) {
        if (access(FieldKey(scope, kv.key())) == Access::Editable) continue;
        const bj::value* v = params->get_object().if_contains(kv.key());
        check(v && equalJSON(*v, kv.value()), "merge: stored parameter lost");
      }
    }
    const bj::value* slots = b.if_contains("slots");
    for (const char* s : kSlots) {
      Access a = access(FieldKey(scope, SlotName(s)));
      if (a == Access::Editable) continue;
      const bj::value* got = slots ? slots->get_object().if_contains(s) : nullptr;
      bool fromStore = false;
      std::vector<const bj::object*> candidates;
      if (sb != stored.blocks.end()) candidates = sb->second;
      if (!got) continue;  // a new block, or a stored empty slot
      for (const bj::object* c : candidates) {
        const bj::value* cs = c->if_contains("slots");
        const bj::value* cl = cs ? cs->get_object().if_contains(s) : nullptr;
        if (!cl) continue;
        if (a == Access::Hidden) {
          fromStore = fromStore || equalJSON(*cl, *got);
        } else {
          const bj::array& x = cl->get_array();
          const bj::array& y = got->get_array();
          bool same = x.size() == y.size();
          for (size_t i = 0; same && i < x.size(); ++i) {
            same = sameShape(x[i].as_object(), y[i].as_object());
          }
          fromStore = fromStore || same;
        }
      }
      check(fromStore, "merge: slot the user may not change holds other blocks");
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  nextID = 0;
  World w = makeWorld(in);
  const Rules& r = w.rules;
  const Subject& s = w.subject;

  bj::object basePage;
  for (const char* f : {"f0", "f1", "f2"}) {
    if (in.ConsumeBool()) basePage[f] = pickValue(in);
  }
  bj::array baseBlocks = makeList(in, 0);
  basePage["blocks"] = baseBlocks;

  Access cap = w.globalsMode ? (r.Can(s, w.area, "edit") ? Access::Editable : Access::ReadOnly)
                             : r.FieldAccess(s, w.area, "page#blocks");
  auto merge = [&](const bj::array& subBlocks, const bj::object& subPage) -> tp::Result<bj::array> {
    if (w.globalsMode) return r.MergeBlocks(s, w.area, "", baseBlocks, subBlocks);
    tp::Result<bj::object> m = r.MergeFields(s, w.area, basePage, subPage, PageKeys);
    if (!m.ok()) return m.error();
    // Top-level fields the user may not change keep their stored value.
    for (const char* f : {"f0", "f1", "f2"}) {
      if (r.FieldAccess(s, w.area, PageKeys(f)) == Access::Editable) continue;
      const bj::value* before = basePage.if_contains(f);
      const bj::value* after = m->if_contains(f);
      check((!before && !after) || (before && after && *before == *after), "merge: field changed");
    }
    const bj::value* l = m->if_contains("blocks");
    check(l && l->is_array(), "merge: block list lost");
    return l->get_array();
  };

  // What the user sees, sent back unchanged, changes nothing.
  bj::array seenBlocks = r.FilterBlocks(s, w.area, baseBlocks);
  checkFiltered(w, seenBlocks);
  bj::object seenPage = r.FilterFields(s, w.area, basePage, PageKeys);
  for (const auto& kv : seenPage) {
    check(r.FieldAccess(s, w.area, PageKeys(kv.key())) > Access::Hidden, "filter: hidden field");
  }
  const bj::value* seenList = seenPage.if_contains("blocks");
  context = "round trip, mode " + w.area + ", cap " + std::string(Word(cap)) + "\nbase " + show(basePage) + "\nseen " +
            show(seenPage) + "\nseen list " + show(seenBlocks);
  tp::Result<bj::array> same = merge(seenList ? seenList->get_array() : seenBlocks, seenPage);
  check(same.ok(), "round trip refused");
  check(tp::perm::equalJSON(*same, baseBlocks), "round trip changed the draft");

  // The edited submission.
  bj::array subBlocks = seenList && !w.globalsMode ? seenList->get_array() : seenBlocks;
  int edits = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < edits && in.remaining_bytes() > 0; ++i) edit(in, subBlocks);
  bj::object subPage = seenPage;
  for (const char* f : {"f0", "f1", "f2"}) {
    int op = in.ConsumeIntegralInRange<int>(0, 3);
    if (op == 1) subPage[f] = pickValue(in);
    if (op == 2) subPage.erase(f);
  }
  if (in.ConsumeIntegralInRange<int>(0, 7)) {
    subPage["blocks"] = subBlocks;
  } else {
    subPage.erase("blocks");
  }
  checkFiltered(w, r.FilterBlocks(s, w.area, subBlocks));

  context = "mode " + w.area + ", cap " + std::string(Word(cap)) + (s.Admin ? ", admin" : "") +
            (s.Limit ? ", limit" : "") + "\nbase " + show(basePage) + "\nsubmitted " + show(subPage) +
            "\nsubmitted list " + show(subBlocks);
  tp::Result<bj::array> merged = merge(subBlocks, subPage);
  if (merged.ok()) context += "\nmerged " + show(*merged);
  if (!merged.ok()) {
    const tp::apierr::Error* e = tp::apierr::As(merged.error());
    check(e && (e->Code == "perm.fieldNotEditable" || e->Code == "perm.denied"),
          "refusal is not a coded permission error");
    stats.refused++;
    return 0;
  }
  const bj::array& effective = !w.globalsMode && !subPage.contains("blocks") ? baseBlocks : subBlocks;
  stats.merged++;
  checkMerged(w, cap, baseBlocks, effective, *merged);
  checkFiltered(w, r.FilterBlocks(s, w.area, *merged));
  return 0;
}
