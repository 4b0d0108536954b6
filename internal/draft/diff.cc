// The field and block diff of an item: each changed field with its old and new value, block lists
// summarised as the blocks added, removed, changed and moved.
#include <unordered_set>

#include "internal/draft/draft.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;

// Depth first, each block before the blocks in its slots; visit keeps that order for the report.
// Entries that are not objects are skipped and take no position.
void walk(const bj::array& list, const std::string& parent, const std::string& slot, flatTree& tree) {
  auto order = std::make_shared<std::vector<std::string>>();
  std::vector<const bj::object*> blocks;
  for (const auto& e : list) {
    if (const bj::object* o = e.if_object()) {
      blocks.push_back(o);
      order->push_back(blockKey(*o));
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string& key = (*order)[i];
    // Stores a pointer into the list, so the JSON must outlive the tree. A repeated key replaces
    // the earlier position in idx but appears again in visit. The siblings share one order vector,
    // whose address later identifies the list.
    tree.idx.insert_or_assign(key, blockPos{blocks[i], parent, slot, order});
    tree.visit.push_back(key);
    const bj::value& slots = member(*blocks[i], "slots");
    if (!slots.is_object()) continue;
    for (std::string_view name : unionKeys({&slots.get_object()})) {
      walk(listOr(slots.get_object().at(name)), key, std::string(name), tree);
    }
  }
}

// Positions of keys among the shared siblings of their list, computed once per list.
class siblingPositions {
 public:
  siblingPositions(const flatTree& oldTree, const flatTree& newTree) : old_(oldTree.idx), new_(newTree.idx) {}

  // Counts only siblings that sit under the same parent and slot in both trees. With [A,B]
  // becoming [N,A,B], A and B keep positions 0 and 1, so an insertion does not make its neighbours
  // look moved. Returns -1 for a key that is not shared.
  int64_t of(std::string_view key, const std::vector<std::string>& order) {
    // Keyed by the address of the order vector, which stays valid because the trees hold it; both
    // trees must outlive this object.
    auto [it, fresh] = cache_.try_emplace(&order);
    if (fresh) {
      std::vector<std::string> shared = common(order, old_, new_);
      for (size_t i = 0; i < shared.size(); ++i) {
        it->second.try_emplace(shared[i], static_cast<int64_t>(i));
      }
    }
    auto pos = it->second.find(std::string(key));
    return pos == it->second.end() ? -1 : pos->second;
  }

 private:
  const std::unordered_map<std::string, blockPos>& old_;
  const std::unordered_map<std::string, blockPos>& new_;
  std::unordered_map<const std::vector<std::string>*, std::unordered_map<std::string, int64_t>> cache_;
};

}  // namespace

// Compares by item.Kind: "item" goes through its data fields and then "published", "page" through
// pageFields, "global" through name and blocks. Another kind gives an empty result. Order follows
// the field lists, with unknown keys after the known ones.
std::vector<change> diffDraft(const store::PackageItem& item, const std::vector<store::CMSField>& fields,
                              const bj::object& from, const bj::object& to) {
  std::vector<change> out;
  auto add = [&](std::string_view name, std::string key, std::string_view type, std::string_view label,
                 const bj::value& a, const bj::value& b) {
    if (sameJSON(a, b)) return;
    change c{std::string(name), std::move(key), std::string(type), std::string(label), nullptr, nullptr, std::nullopt};
    // Block lists leave c.from and c.to null and report counts of top-level entries plus the tree
    // changes. A value that is no list counts as empty: "x" against [] is unequal JSON, so it is
    // reported with 0 and 0 and no changes.
    if (type == "blocks") {
      const bj::array& oldList = listOr(a);
      const bj::array& newList = listOr(b);
      blockDiff bd;
      bd.from = static_cast<int64_t>(oldList.size());
      bd.to = static_cast<int64_t>(newList.size());
      std::tie(bd.changes, bd.more) = treeChanges(oldList, newList);
      c.blocks = std::move(bd);
    } else {
      c.from = a;
      c.to = b;
    }
    out.push_back(std::move(c));
  };
  auto either = [&](std::string_view key) { return from.contains(key) || to.contains(key); };

  if (item.Kind == "item") {
    const bj::object& fromData = objectOr(member(from, "data"));
    const bj::object& toData = objectOr(member(to, "data"));
    // Holds views of the names in fields, which must not change while the set is in use.
    std::unordered_set<std::string_view> known;
    for (const auto& f : fields) {
      known.insert(f.Name);
      if (fromData.contains(f.Name) || toData.contains(f.Name)) {
        add(f.Name, f.Key, f.Type, f.Label, member(fromData, f.Name), member(toData, f.Name));
      }
    }
    // Walks the new data only, so an unknown key found just in the old data is not reported. A new
    // key holding null equals the missing old one and is skipped as well.
    for (std::string_view key : unionKeys({&toData})) {
      if (known.contains(key)) continue;
      add(key, item.Area + "#" + std::string(key), "", key, member(fromData, key), member(toData, key));
    }
    if (either("published")) {
      add("published", "published", "boolean", "", member(from, "published"), member(to, "published"));
    }
  } else if (item.Kind == "page") {
    for (const auto& f : pageFields) {
      if (either(f.name)) {
        add(f.name, "page#" + std::string(f.name), f.type, "", member(from, f.name), member(to, f.name));
      }
    }
  } else if (item.Kind == "global") {
    if (to.contains("name")) add("name", "name", "text", "", member(from, "name"), member(to, "name"));
    if (either("blocks")) {
      add("blocks", "blocks", "blocks", "", member(from, "blocks"), member(to, "blocks"));
    }
  }
  return out;
}

flatTree flattenBlocks(const bj::array& list) {
  flatTree tree;
  walk(list, "", "", tree);
  return tree;
}

// The identity that matches a block across both trees: its id if that is a non-empty text, else
// "global:" with the reference, else "anon:" with the type. Blocks without ids and of one type
// therefore share a key.
std::string blockKey(const bj::object& block) {
  const bj::value& id = member(block, "id");
  if (id.is_string() && !id.get_string().empty()) return std::string(id.get_string());
  if (const bj::value* g = block.if_contains("global")) return "global:" + plainText(*g);
  return "anon:" + plainText(member(block, "type"));  // a missing type reads "<nil>"
}

// A "global" key wins over "type"; the number is the referenced id, and 0 for an ordinary block.
std::pair<std::string, int64_t> blockType(const bj::object& block) {
  if (const bj::value* g = block.if_contains("global")) return {"global", toInt64(*g)};
  const bj::value& t = member(block, "type");
  if (t.is_string()) return {std::string(t.get_string()), 0};
  return {"", 0};
}

// Matches blocks by key and reports additions, changes and moves in the new order, then removals
// in the old order. One block can give both a "changed" and a "moved" entry. Past kMaxTreeChanges
// entries are only counted, and that count is the second result.
std::pair<std::vector<treeChange>, int64_t> treeChanges(const bj::array& oldList, const bj::array& newList) {
  flatTree oldTree = flattenBlocks(oldList);
  flatTree newTree = flattenBlocks(newList);
  std::vector<treeChange> out;
  int64_t more = 0;
  auto add = [&](treeChange c) {
    if (out.size() < kMaxTreeChanges) {
      out.push_back(std::move(c));
    } else {
      ++more;
    }
  };
  siblingPositions oldPos(oldTree, newTree);
  siblingPositions newPos(oldTree, newTree);

  for (const std::string& key : newTree.visit) {
    const blockPos& np = newTree.idx.at(key);
    auto [type, global] = blockType(*np.b);
    auto found = oldTree.idx.find(key);
    if (found == oldTree.idx.end()) {
      add({"added", key, type, global, np.parent, np.slot, {}, "", ""});
      continue;
    }
    const blockPos& op = found->second;
    if (auto params = paramDiff(*op.b, *np.b); !params.empty()) {
      add({"changed", key, type, global, np.parent, np.slot, std::move(params), "", ""});
    }
    // A different parent or slot: the entry names the old place first and the new one last.
    // Parents are compared by key, so the children of a container that moves do not count as
    // moved.
    if (op.parent != np.parent || op.slot != np.slot) {
      // Same list, so positions decide. When [A,B] becomes [B,A], B goes from 1 to 0 and A from 0
      // to 1, and both are reported.
      add({"moved", key, type, global, op.parent, op.slot, {}, np.parent, np.slot});
    } else if (oldPos.of(key, *op.order) != newPos.of(key, *np.order)) {
      add({"moved", key, type, global, np.parent, np.slot, {}, np.parent, np.slot});
    }
  }
  // The blocks inside a removed container are listed one by one, except those that live on
  // elsewhere in the new tree.
  for (const std::string& key : oldTree.visit) {
    if (newTree.idx.contains(key)) continue;
    const blockPos& op = oldTree.idx.at(key);
    auto [type, global] = blockType(*op.b);
    add({"removed", key, type, global, op.parent, op.slot, {}, "", ""});
  }
  return {std::move(out), more};
}

// A global block is compared by its flattened overrides, another one by its params. A parameter
// missing on one side reads as null, so adding one with the value null is no change.
std::vector<paramChange> paramDiff(const bj::object& oldBlock, const bj::object& newBlock) {
  auto paramsOf = [](const bj::object& b) {
    if (b.contains("global")) return flattenOverrides(member(b, "overrides"));
    return clone(objectOr(member(b, "params")));
  };
  bj::object a = paramsOf(oldBlock);
  bj::object b = paramsOf(newBlock);
  std::vector<paramChange> out;
  for (std::string_view name : unionKeys({&a, &b})) {
    const bj::value& x = member(a, name);
    const bj::value& y = member(b, name);
    if (!sameJSON(x, y)) out.push_back({std::string(name), x, y});
  }
  return out;
}

// Joins the two levels into one key: {"b1":{"title":"x"}} becomes "b1.title". Entries that are not
// objects, such as "b2":5, are dropped.
bj::object flattenOverrides(const bj::value& overrides) {
  bj::object out;
  for (const auto& block : objectOr(overrides)) {
    if (!block.value().is_object()) continue;
    for (const auto& param : block.value().get_object()) {
      out[std::string(block.key()) + "." + std::string(param.key())] = param.value();
    }
  }
  return out;
}

// Keeps the order of siblings, so calling it with the old and the new order of one list gives
// comparable positions.
std::vector<std::string> common(const std::vector<std::string>& siblings,
                                const std::unordered_map<std::string, blockPos>& oldIdx,
                                const std::unordered_map<std::string, blockPos>& newIdx) {
  std::vector<std::string> shared;
  for (const std::string& key : siblings) {
    auto o = oldIdx.find(key);
    auto n = newIdx.find(key);
    if (o == oldIdx.end() || n == newIdx.end()) continue;
    if (o->second.parent == n->second.parent && o->second.slot == n->second.slot) {
      shared.push_back(key);
    }
  }
  return shared;
}

}  // namespace tp::draft
