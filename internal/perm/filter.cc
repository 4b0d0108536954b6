// Draft filtering and merging by field access.
//
// The read filter removes from a value map or block list everything the subject may not see; the
// write merge starts from the stored state (the base) and takes from the submitted version only
// what the subject may change, refusing every other difference, so that what he could not see or
// may not change keeps its base value. Blocks are matched with the base by id wherever they moved
// in the tree, so a moved block keeps its hidden and read-only parameters.
//
// What the subject may not see is never compared with what he sends: a hidden field, parameter,
// slot or override keeps its stored value and whatever was sent for it is ignored. A refusal that
// depended on a hidden value would tell him that value (a hidden flag, one guess at a time).
//
// Walk order: object members are walked in their stored order, and the slots of a block with the
// submitted slots first, then the base's other slots. The order only decides which refusal is
// reported when several apply and which of several base blocks sharing an id is matched (the one
// indexed last).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/perm/perm.h"

namespace tp::perm {
namespace {

namespace bj = boost::json;

const bj::array& emptyArray() {
  static const bj::array a;
  return a;
}

bool finiteNumbers(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_:
      return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& e : v.get_array()) {
        if (!finiteNumbers(e)) return false;
      }
      return true;
    case bj::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!finiteNumbers(kv.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

double asDouble(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The pairs of sameValue still to compare (iterative: drafts may nest deeply).
using pairStack = std::vector<std::pair<const bj::value*, const bj::value*>>;

bool pushLists(pairStack& todo, const bj::array& x, const bj::array& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
  return true;
}

bool pushObjects(pairStack& todo, const bj::object& x, const bj::object& y) {
  if (x.size() != y.size()) return false;
  for (const auto& kv : x) {
    const bj::value* other = y.if_contains(kv.key());
    if (!other) return false;
    todo.emplace_back(&kv.value(), other);
  }
  return true;
}

bool drain(pairStack& todo) {
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number() && y->is_number()) {
      double dx = asDouble(*x);
      double dy = asDouble(*y);
      if (dx != dy || std::signbit(dx) != std::signbit(dy)) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case bj::kind::null:
        break;
      case bj::kind::bool_:
        if (x->get_bool() != y->get_bool()) return false;
        break;
      case bj::kind::string:
        if (x->get_string() != y->get_string()) return false;
        break;
      case bj::kind::array:
        if (!pushLists(todo, x->get_array(), y->get_array())) return false;
        break;
      case bj::kind::object:
        if (!pushObjects(todo, x->get_object(), y->get_object())) return false;
        break;
      default:
        return false;  // numbers of differing kinds were handled above
    }
  }
  return true;
}

// The member as an object / list, or nullptr when missing or of another kind.
const bj::object* objectOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}
const bj::array* listOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}
// The member as text, empty when missing or not text.
std::string_view textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  const bj::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

// A value printed as text: a whole number without decimals, text as it is.
std::string printed(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      double d = v.get_double();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return json::FormatFloat(d);
    }
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::null:
      return "<nil>";
    default:
      return json::Marshal(v).value_or("?");
  }
}

// The signature of a list element for comparing two lists position by position.
struct Sig {
  bool ref = false;
  std::string_view id;
  std::string second;  // block type, or the reference's global printed
  bool operator==(const Sig&) const = default;
};

Sig blockSig(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (!o) return {};
  if (const bj::value* g = o->if_contains("global")) return {true, textOf(*o, "id"), printed(*g)};
  return {false, textOf(*o, "id"), std::string(textOf(*o, "type"))};
}

bool sameIDs(const bj::array& a, const bj::array& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(blockSig(a[i]) == blockSig(b[i]))) return false;
  }
  return true;
}

std::string paramKey(std::string_view scope, std::string_view name) { return FieldKey(scope, name); }

std::string slotKey(std::string_view scope, std::string_view slot) {
  std::string k;
  k.reserve(scope.size() + 6 + slot.size());
  k.append(scope).append("#slot.").append(slot);
  return k;
}

// A copy of the object without the named members.
bj::object copyWithout(const bj::object& o, std::string_view a, std::string_view b = {}) {
  bj::object out;
  out.reserve(o.size());
  for (const auto& kv : o) {
    if (kv.key() == a || (!b.empty() && kv.key() == b)) continue;
    out.emplace(kv.key(), kv.value());
  }
  return out;
}

// The state of one MergeBlocks run. With view set it builds what the subject may see rendered
// instead: what he may read comes from the submitted list, what is hidden from him from the base,
// and nothing is refused.
class blockMerger {
 public:
  blockMerger(const Rules& r, const Subject& s, std::string_view area, Access cap, bool view = false)
      : r_(r), s_(s), area_(area), cap_(cap), view_(view) {}

  // Indexes every object of the list with a non-empty text id under its id, then its slots.
  void indexBlocks(const bj::array& list) {
    for (const auto& e : list) {
      const bj::object* o = e.if_object();
      if (!o) continue;
      std::string_view id = textOf(*o, "id");
      if (!id.empty()) index_[id] = o;
      if (const bj::object* slots = objectOf(*o, "slots")) {
        for (const auto& kv : *slots) {
          if (const bj::array* l = kv.value().if_array()) indexBlocks(*l);
        }
      }
    }
  }

  // The lower of the subject's access to the field and the cap.
  Access access(std::string_view key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Access a = std::min(r_.FieldAccess(s_, area_, key), cap_);
    if (view_ && a == Access::ReadOnly) a = Access::Editable;
    cache_.emplace(std::string(key), a);
    return a;
  }

  Result<bj::array> list(const bj::array& submitted) {
    bj::array out;
    out.reserve(submitted.size());
    for (const auto& e : submitted) {
      const bj::object* o = e.if_object();
      if (!o) continue;
      TP_ASSIGN_OR_RETURN(bj::object b, block(*o));
      out.emplace_back(std::move(b));
    }
    return out;
  }

 private:
  const bj::object* indexed(std::string_view id) const {
    if (id.empty()) return nullptr;
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }

  // The fields of a block scope (built on first use).
  const std::vector<const Field*>& scopeFields(std::string_view scope) {
    if (!byScope_) {
      byScope_.emplace();
      for (const auto& [key, f] : r_.Fields) (*byScope_)[f.Scope].push_back(&f);
    }
    auto it = byScope_->find(scope);
    static const std::vector<const Field*> none;
    return it == byScope_->end() ? none : it->second;
  }

  Result<bj::object> block(const bj::object& sub) {
    if (sub.contains("global")) return globalRef(sub);
    std::string_view id = textOf(sub, "id");
    std::string scope = BlockScope(textOf(sub, "type"));

    const bj::object* base = indexed(id);
    if (base && (textOf(*base, "type") != textOf(sub, "type") || base->contains("global"))) {
      base = nullptr;  // a block whose type changed counts as new
    }
    if (!id.empty()) {
      if (!met_.insert(id).second) base = nullptr;  // a repeated id counts as new
    }

    bj::object out = copyWithout(sub, "params", "slots");

    // Parameters.
    const bj::object* baseParams = base ? objectOf(*base, "params") : nullptr;
    bj::object params = baseParams ? *baseParams : bj::object();
    if (const bj::object* subParams = objectOf(sub, "params")) {
      for (const auto& kv : *subParams) {
        std::string key = paramKey(scope, kv.key());
        Access a = access(key);
        if (a == Access::Editable) {
          params[kv.key()] = kv.value();
        } else if ((base || view_) && a == Access::Hidden) {
          continue;  // the stored value stays (a new block's: its default)
        } else if (base) {
          const bj::value* old = baseParams ? baseParams->if_contains(kv.key()) : nullptr;
          if (!equalJSON(kv.value(), old ? *old : bj::value())) return NotEditable(key);
        } else if (!isEmpty(kv.value())) {
          auto f = r_.Fields.find(key);
          if (f == r_.Fields.end() || !f->second.HasDefault || !equalJSON(kv.value(), f->second.Default)) {
            return NotEditable(key);
          }
        }
      }
    }
    if (!base) {
      for (const Field* f : scopeFields(scope)) {
        if (f->Name.rfind("slot.", 0) == 0 || access(f->Key) == Access::Editable) continue;
        if (f->HasDefault) {
          params[f->Name] = f->Default;
        } else {
          params.erase(f->Name);
        }
      }
    }
    if (!view_ || !params.empty() || sub.contains("params")) out["params"] = std::move(params);

    // Slots.
    const bj::object* baseSlots = base ? objectOf(*base, "slots") : nullptr;
    const bj::object* subSlots = objectOf(sub, "slots");
    bj::object slots;
    auto mergeSlot = [&](std::string_view name) -> Err {
      std::string key = slotKey(scope, name);
      Access a = access(key);
      const bj::array* baseList = baseSlots ? listOf(*baseSlots, name) : nullptr;
      if (!baseList) baseList = &emptyArray();
      const bj::array* subList = subSlots ? listOf(*subSlots, name) : nullptr;
      // A slot that ends up empty is written only where the base block holds it as an empty
      // list: the read filter shows that list, and an unchanged block must stay equal to its base.
      const bool keptEmpty = baseList->empty() && baseSlots && listOf(*baseSlots, name);
      if (a > Access::Hidden && (subList || a == Access::Editable)) {
        const bj::array& given = subList ? *subList : emptyArray();
        if (a < Access::Editable && !sameIDs(given, *baseList)) return NotEditable(key);
        TP_ASSIGN_OR_RETURN(bj::array merged, list(given));
        if (!merged.empty() || keptEmpty) slots[name] = std::move(merged);
        return {};
      }
      if (!baseList->empty() || keptEmpty) slots[name] = *baseList;
      return {};
    };
    if (subSlots) {
      for (const auto& kv : *subSlots) TP_RETURN_IF_ERROR(mergeSlot(kv.key()));
    }
    if (baseSlots) {
      for (const auto& kv : *baseSlots) {
        if (subSlots && subSlots->contains(kv.key())) continue;
        TP_RETURN_IF_ERROR(mergeSlot(kv.key()));
      }
    }
    // A base block carries its slots member even without slots ("slots": {}); the read filter
    // leaves such a member out, so the merge puts it back.
    if (!slots.empty() || baseSlots) out["slots"] = std::move(slots);
    return out;
  }

  Result<bj::object> globalRef(const bj::object& sub) {
    const bj::value& global = sub.at("global");
    const bj::object* base = indexed(textOf(sub, "id"));
    if (base) {
      const bj::value* g = base->if_contains("global");
      if (!g || printed(*g) != printed(global)) base = nullptr;
    }
    const bj::object* baseOv = base ? objectOf(*base, "overrides") : nullptr;
    const bj::object* subOv = objectOf(sub, "overrides");
    if ((!baseOv || baseOv->empty()) && (!subOv || subOv->empty())) return sub;

    BlockTypes types = r_.globalTypes(global);
    auto typeOf = [&](std::string_view blockID) -> const std::string* {
      auto it = types.find(blockID);
      return it == types.end() ? nullptr : &it->second;
    };

    bj::object merged;
    if (baseOv) {
      for (const auto& kv : *baseOv) {
        const bj::object* p = kv.value().if_object();
        merged[kv.key()] = p ? *p : bj::object();
      }
    }
    if (subOv) {
      for (const auto& entry : *subOv) {
        const bj::object* params = entry.value().if_object();
        if (!params) continue;
        const std::string* t = typeOf(entry.key());
        if (!t) continue;  // blocks of unknown type: their overrides are never shown
        for (const auto& kv : *params) {
          std::string key = paramKey(BlockScope(*t), kv.key());
          Access a = access(key);
          if (a == Access::Hidden) continue;  // the stored value stays
          if (a == Access::Editable) {
            bj::value& e = merged[entry.key()];
            if (!e.is_object()) e.emplace_object();
            e.get_object()[kv.key()] = kv.value();
            continue;
          }
          const bj::value* e = merged.if_contains(entry.key());
          const bj::value* old = e && e->is_object() ? e->get_object().if_contains(kv.key()) : nullptr;
          if (!old || !equalJSON(kv.value(), *old)) return NotEditable(key);
        }
      }
    }
    if (baseOv) {
      for (const auto& entry : *baseOv) {
        const bj::object* params = entry.value().if_object();
        if (!params) continue;
        const std::string* t = typeOf(entry.key());
        if (!t) continue;
        const bj::object* given = subOv ? objectOf(*subOv, entry.key()) : nullptr;
        for (const auto& kv : *params) {
          if (given && given->contains(kv.key())) continue;
          if (access(paramKey(BlockScope(*t), kv.key())) == Access::Editable) {
            merged[entry.key()].as_object().erase(kv.key());
          }
        }
      }
    }
    bj::object out = copyWithout(sub, "overrides");
    bj::object kept;
    for (auto& kv : merged) {
      if (!kv.value().get_object().empty()) kept.emplace(kv.key(), std::move(kv.value()));
    }
    if (!kept.empty()) out["overrides"] = std::move(kept);
    return out;
  }

  const Rules& r_;
  const Subject& s_;
  std::string_view area_;
  Access cap_;
  bool view_;
  std::unordered_map<std::string_view, const bj::object*> index_;  // ids point into the base
  std::unordered_set<std::string_view> met_;                       // ids point into the submitted list
  StringMap<Access> cache_;
  std::optional<StringMap<std::vector<const Field*>>> byScope_;
};

// The lowest access of a subject to the parts in which two block lists differ: their structure
// (blocks added, removed, moved or of another type), parameters, slots and the overrides of
// global-block references. A part inside a slot counts at most with the slot's access.
class blockDiffer {
 public:
  blockDiffer(const Rules& r, const Subject& s, std::string_view area) : r_(r), s_(s), area_(area) {}

  Access lowest = Access::Editable;

  void list(const bj::array& a, const bj::array& b, Access ceiling) {
    if (!sameIDs(a, b)) note(ceiling);
    // Blocks are paired by position when the structure is the same, else by id.
    std::unordered_map<std::string_view, const bj::object*> byID;
    if (!sameIDs(a, b)) {
      for (const auto& e : b) {
        const bj::object* o = e.if_object();
        if (o && !textOf(*o, "id").empty()) byID.emplace(textOf(*o, "id"), o);
      }
    }
    for (size_t i = 0; i < a.size(); ++i) {
      const bj::object* x = a[i].if_object();
      if (!x) continue;
      const bj::object* y = nullptr;
      if (byID.empty() && sameIDs(a, b)) {
        y = b[i].if_object();
      } else if (auto it = byID.find(textOf(*x, "id")); it != byID.end() && !textOf(*x, "id").empty()) {
        y = it->second;
      }
      if (y && blockSig(*x) == blockSig(*y)) block(*x, *y, ceiling);
    }
  }

 private:
  void note(Access a) { lowest = std::min(lowest, a); }

  Access access(const std::string& key, Access ceiling) { return std::min(r_.FieldAccess(s_, area_, key), ceiling); }

  // Parameter maps of one block scope compared key by key.
  void params(const bj::object* a, const bj::object* b, const std::string& scope, Access ceiling) {
    const bj::object none;
    const bj::object& pa = a ? *a : none;
    const bj::object& pb = b ? *b : none;
    auto check = [&](const bj::object& from, const bj::object& other) {
      for (const auto& kv : from) {
        const bj::value* o = other.if_contains(kv.key());
        if (!equalJSON(kv.value(), o ? *o : bj::value())) note(access(paramKey(scope, kv.key()), ceiling));
      }
    };
    check(pa, pb);
    check(pb, pa);
  }

  void block(const bj::object& x, const bj::object& y, Access ceiling) {
    if (const bj::value* global = x.if_contains("global")) {
      const bj::object none;
      const bj::object* ox = objectOf(x, "overrides");
      const bj::object* oy = objectOf(y, "overrides");
      BlockTypes types = r_.globalTypes(*global);
      for (std::string_view entry : entries(ox, oy)) {
        const bj::object* px = ox ? objectOf(*ox, entry) : nullptr;
        const bj::object* py = oy ? objectOf(*oy, entry) : nullptr;
        auto t = types.find(entry);
        if (t == types.end()) {  // overrides of unknown blocks are never shown
          if (!equalJSON(px ? bj::value(*px) : bj::value(), py ? bj::value(*py) : bj::value())) note(Access::Hidden);
          continue;
        }
        params(px, py, BlockScope(t->second), ceiling);
      }
      return;
    }
    std::string scope = BlockScope(textOf(x, "type"));
    params(objectOf(x, "params"), objectOf(y, "params"), scope, ceiling);
    const bj::object* sx = objectOf(x, "slots");
    const bj::object* sy = objectOf(y, "slots");
    for (std::string_view name : entries(sx, sy)) {
      const bj::array* lx = sx ? listOf(*sx, name) : nullptr;
      const bj::array* ly = sy ? listOf(*sy, name) : nullptr;
      list(lx ? *lx : emptyArray(), ly ? *ly : emptyArray(), access(slotKey(scope, name), ceiling));
    }
  }

  // The keys of both objects, each once.
  static std::vector<std::string_view> entries(const bj::object* a, const bj::object* b) {
    std::vector<std::string_view> out;
    for (const bj::object* o : {a, b}) {
      if (!o) continue;
      for (const auto& kv : *o) {
        if (std::find(out.begin(), out.end(), std::string_view(kv.key())) == out.end()) out.push_back(kv.key());
      }
    }
    return out;
  }

  const Rules& r_;
  const Subject& s_;
  std::string_view area_;
};

}  // namespace

bool isEmpty(const boost::json::value& v) {
  if (v.is_null()) return true;
  const bj::string* s = v.if_string();
  return s && s->empty();
}

bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  pairStack todo{{&a, &b}};
  return drain(todo);
}

bool sameValue(const boost::json::object& a, const boost::json::object& b) {
  pairStack todo;
  return pushObjects(todo, a, b) && drain(todo);
}

bool sameValue(const boost::json::array& a, const boost::json::array& b) {
  pairStack todo;
  return pushLists(todo, a, b) && drain(todo);
}

bool equalJSON(const boost::json::value& a, const boost::json::value& b) {
  if (isEmpty(a) && isEmpty(b)) return true;
  if (!finiteNumbers(a) || !finiteNumbers(b)) return false;
  return sameValue(a, b);
}

BlockTypes Rules::globalTypes(const boost::json::value& global) const {
  if (!GlobalTypes) return {};
  int64_t id = 0;
  if (global.is_int64()) {
    id = global.get_int64();
  } else if (global.is_uint64()) {
    id = global.get_uint64() > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(global.get_uint64());
  } else if (global.is_double()) {
    double d = global.get_double();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) id = static_cast<int64_t>(d);
  }
  return GlobalTypes(id);
}

// ---- Read side ----

namespace {

// The members of values the subject may see, each block list (member name, field key, list) as
// blocks makes it.
template <class BlocksFn>
bj::object visibleMembers(const Rules& r, const Subject& s, std::string_view area, const bj::object& values,
                          const KeyFunc& key, BlocksFn blocks) {
  bj::object out;
  out.reserve(values.size());
  for (const auto& kv : values) {
    std::string k = key(kv.key());
    if (r.FieldAccess(s, area, k) == Access::Hidden) continue;
    auto f = r.Fields.find(k);
    const bj::array* list = kv.value().if_array();
    if (f != r.Fields.end() && f->second.Type == "blocks" && list) {
      out.emplace(kv.key(), blocks(kv.key(), k, *list));
    } else {
      out.emplace(kv.key(), kv.value());
    }
  }
  return out;
}

}  // namespace

boost::json::object Rules::FilterFields(const Subject& s, std::string_view area, const boost::json::object& values,
                                        const KeyFunc& key) const {
  return visibleMembers(*this, s, area, values, key, [&](std::string_view, const std::string&, const bj::array& l) {
    return FilterBlocks(s, area, l);
  });
}

boost::json::array Rules::FilterBlocks(const Subject& s, std::string_view area,
                                       const boost::json::array& blocks) const {
  bj::array out;
  out.reserve(blocks.size());
  for (const auto& e : blocks) {
    const bj::object* o = e.if_object();
    if (!o) continue;
    if (const bj::value* global = o->if_contains("global")) {
      // A reference: only the override parameters the subject may see.
      const bj::object* ov = objectOf(*o, "overrides");
      if (!ov || ov->empty()) {
        out.emplace_back(*o);
        continue;
      }
      BlockTypes types = globalTypes(*global);
      bj::object kept;
      for (const auto& entry : *ov) {
        auto t = types.find(entry.key());
        if (t == types.end()) continue;
        const bj::object* params = entry.value().if_object();
        if (!params) continue;
        std::string scope = BlockScope(t->second);
        bj::object p;
        for (const auto& kv : *params) {
          if (FieldAccess(s, area, paramKey(scope, kv.key())) > Access::Hidden) {
            p.emplace(kv.key(), kv.value());
          }
        }
        if (!p.empty()) kept.emplace(entry.key(), std::move(p));
      }
      bj::object ref = copyWithout(*o, "overrides");
      if (!kept.empty()) ref["overrides"] = std::move(kept);
      out.emplace_back(std::move(ref));
      continue;
    }
    std::string scope = BlockScope(textOf(*o, "type"));
    bj::object b = copyWithout(*o, "params", "slots");
    bj::object params;
    if (const bj::object* p = objectOf(*o, "params")) {
      for (const auto& kv : *p) {
        if (FieldAccess(s, area, paramKey(scope, kv.key())) > Access::Hidden) {
          params.emplace(kv.key(), kv.value());
        }
      }
    }
    b["params"] = std::move(params);
    if (const bj::object* slots = objectOf(*o, "slots")) {
      bj::object kept;
      for (const auto& kv : *slots) {
        const bj::array* list = kv.value().if_array();
        if (!list || FieldAccess(s, area, slotKey(scope, kv.key())) == Access::Hidden) continue;
        kept.emplace(kv.key(), FilterBlocks(s, area, *list));
      }
      if (!kept.empty()) b["slots"] = std::move(kept);
    }
    out.emplace_back(std::move(b));
  }
  return out;
}

// ---- What a subject may see rendered ----

boost::json::object Rules::ViewFields(const Subject& s, std::string_view area, const boost::json::object& live,
                                      const boost::json::object& draft, const KeyFunc& key) const {
  bj::object out =
      visibleMembers(*this, s, area, draft, key, [&](std::string_view name, const std::string& k, const bj::array& l) {
        const bj::value* old = live.if_contains(name);
        return ViewBlocks(s, area, k, old && old->is_array() ? old->get_array() : emptyArray(), l);
      });
  for (const auto& kv : live) {
    if (FieldAccess(s, area, key(kv.key())) == Access::Hidden) out[kv.key()] = kv.value();
  }
  return out;
}

boost::json::array Rules::ViewBlocks(const Subject& s, std::string_view area, std::string_view fieldKey,
                                     const boost::json::array& live, const boost::json::array& draft) const {
  if (!fieldKey.empty() && FieldAccess(s, area, fieldKey) == Access::Hidden) return live;
  blockMerger m(*this, s, area, Access::Editable, true);
  m.indexBlocks(live);
  Result<bj::array> seen = m.list(draft);
  return seen.ok() ? std::move(seen).value() : live;  // (the view refuses nothing)
}

Access Rules::ChangeAccess(const Subject& s, std::string_view area, std::string_view fieldKey,
                           const boost::json::array& a, const boost::json::array& b) const {
  Access cap;
  if (!fieldKey.empty()) {
    cap = FieldAccess(s, area, fieldKey);
  } else {
    cap = Can(s, area, "read") ? (Can(s, area, "edit") ? Access::Editable : Access::ReadOnly) : Access::Hidden;
  }
  blockDiffer d(*this, s, area);
  d.list(a, b, cap);
  return d.lowest;
}

// ---- Write side ----

Result<boost::json::object> Rules::MergeFields(const Subject& s, std::string_view area, const boost::json::object& base,
                                               const boost::json::object& submitted, const KeyFunc& key) const {
  bj::object out = base;
  for (const auto& kv : submitted) {
    std::string k = key(kv.key());
    const bj::value* old = base.if_contains(kv.key());
    auto f = Fields.find(k);
    Access access = FieldAccess(s, area, k);
    if (access == Access::Hidden) continue;  // the stored value stays
    if (f != Fields.end() && f->second.Type == "blocks") {
      const bj::array* subList = kv.value().if_array();
      const bj::array* baseList = old ? old->if_array() : nullptr;
      bool same = subList && baseList ? equalJSON(*subList, *baseList) : (!subList && !baseList);
      if (!same) {
        TP_ASSIGN_OR_RETURN(bj::array merged, MergeBlocks(s, area, k, baseList ? *baseList : emptyArray(),
                                                          subList ? *subList : emptyArray()));
        out[kv.key()] = std::move(merged);
      }
      continue;
    }
    if (access == Access::Editable) {
      out[kv.key()] = kv.value();
    } else if (!equalJSON(kv.value(), old ? *old : bj::value())) {
      return NotEditable(k);
    }
  }
  return out;
}

Result<boost::json::array> Rules::MergeBlocks(const Subject& s, std::string_view area, std::string_view fieldKey,
                                              const boost::json::array& base,
                                              const boost::json::array& submitted) const {
  Access cap;
  if (!fieldKey.empty()) {
    cap = FieldAccess(s, area, fieldKey);
  } else {
    cap = Can(s, area, "edit") ? Access::Editable : Access::ReadOnly;
  }
  if (cap == Access::Hidden) return base;  // a list he cannot see stays as stored
  blockMerger m(*this, s, area, cap);
  m.indexBlocks(base);
  if (cap != Access::Editable && !sameIDs(base, submitted)) {
    if (fieldKey.empty()) return Denied(area, "edit");
    return NotEditable(fieldKey);
  }
  return m.list(submitted);
}

}  // namespace tp::perm
