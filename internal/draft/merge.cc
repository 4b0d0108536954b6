// The three-way merge of an item's base, the CMS's live state and the draft: a new base and a new
// draft, with a report of adopted, identical, block-merged and conflicting keys.
#include <algorithm>
#include <unordered_set>

#include "internal/draft/draft.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;

// What one side did to a block.
std::string_view changeWord(const blockChanges& c, std::string_view id) {
  if (c.changed.contains(id)) return "changed";
  if (c.removed.contains(id)) return "removed";
  if (c.added.contains(id)) return "added";
  return "";
}

const bj::object* blockOf(const blockMap& idx, std::string_view id) {
  auto it = idx.find(id);
  return it == idx.end() ? nullptr : it->second;
}

// The type named in a conflict: of the first of the blocks (draft, live, base) that has a text
// type or references a global block.
std::string conflictType(std::initializer_list<const bj::object*> blocks) {
  for (const bj::object* b : blocks) {
    if (!b) continue;
    const bj::value& t = member(*b, "type");
    if (t.is_string()) return std::string(t.get_string());
    if (b->contains("global")) return "global";
  }
  return "";
}

std::vector<std::string_view> unionIDs(std::initializer_list<const blockMap*> maps) {
  std::vector<std::string_view> ids;
  for (const blockMap* m : maps) {
    for (const auto& kv : *m) ids.push_back(kv.first);
  }
  // unique drops only neighbouring duplicates, so the sort must come first: A, B and A become A,
  // A, B, then A, B.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Returns the new base first and the new draft second, and only appends to the report. Each key is
// settled by the first branch that fits, so their order matters. resolutions may be null.
std::pair<bj::object, bj::object> mergeMaps(std::string_view prefix, const bj::object& base, const bj::object& live,
                                            const bj::object& draft, const mergeResolutions* resolutions,
                                            mergeReport& report) {
  bj::object newBase;
  bj::object newDraft;
  for (std::string_view key : unionKeys({&base, &live, &draft})) {
    std::string path = std::string(prefix) + std::string(key);
    const bj::value* pb = base.if_contains(key);
    const bj::value* pl = live.if_contains(key);
    const bj::value* pd = draft.if_contains(key);
    const bj::value& b = member(base, key);
    const bj::value& l = member(live, key);
    const bj::value& d = member(draft, key);

    // The nested call has a non-empty prefix, so the recursion goes one level deep and a data key
    // inside data is merged as one value.
    if (prefix.empty() && key == "data" && (b.is_object() || l.is_object() || d.is_object())) {
      auto [mb, md] = mergeMaps("data.", objectOr(pb), objectOr(pl), objectOr(pd), resolutions, report);
      newBase[key] = std::move(mb);
      newDraft[key] = std::move(md);
      continue;
    }
    if (sameJSON(b, d)) {  // the draft left it alone: take the CMS's value
      // Presence is tested, not null: a key the CMS removed leaves both results instead of being
      // written as null.
      if (pl) {
        newBase[key] = l;
        newDraft[key] = l;
      }
      if (!sameJSON(b, l)) report.adopted.push_back(path);
      continue;
    }
    if (sameJSON(b, l)) {  // only the draft changed it
      if (pl) newBase[key] = l;
      if (pd) newDraft[key] = d;
      continue;
    }
    if (sameJSON(l, d)) {  // both made the same change; it stays in the draft's delta
      // The old base is kept: base a, live c, draft c gives base a and draft c, so a later merge
      // still sees the draft's change.
      if (pb) newBase[key] = b;
      if (pd) newDraft[key] = d;
      report.same.push_back(path);
      continue;
    }
    // A resolution is looked up before the block merge and settles the whole field. The new base
    // takes the CMS's value for either choice, so the next merge sees at most a draft change. Any
    // word but "live" keeps the draft.
    if (resolutions) {
      if (auto it = resolutions->find(path); it != resolutions->end()) {
        if (pl) newBase[key] = l;
        if (it->second == "live") {
          if (pl) newDraft[key] = l;
        } else if (pd) {
          newDraft[key] = d;
        }
        continue;
      }
    }
    fieldConflict conflict{path, std::string(key), b, l, d, {}};
    if (blocksMode({&b, &l, &d})) {
      blockMerge m = mergeBlocks(*asList(b), *asList(l), *asList(d));
      if (m.ok) {
        newBase[key] = std::move(m.base);
        newDraft[key] = std::move(m.draft);
        report.merged.push_back(path);
        continue;
      }
      conflict.blocks = std::move(m.conflicts);
    }
    report.conflicts.push_back(std::move(conflict));
    // An open conflict keeps the old base and draft, so the next merge finds it again instead of
    // losing the CMS's change.
    if (pb) newBase[key] = b;
    if (pd) newDraft[key] = d;
  }
  return {std::move(newBase), std::move(newDraft)};
}

blockMerge mergeBlocks(const bj::array& base, const bj::array& live, const bj::array& draft) {
  blockMerge out;
  std::optional<blockList> bi = blockIndex(base);
  std::optional<blockChanges> L;
  std::optional<blockChanges> D;
  if (bi) {
    L = diffBlocks(bi->idx, bi->order, live);
    D = diffBlocks(bi->idx, bi->order, draft);
  }
  // Without an index, as for a list with a repeated id, blocks can't be matched one by one, so a
  // single conflict with no id stands for the whole list.
  if (!bi || !L || !D) {
    out.conflicts.push_back({"", "", "changed", "changed"});
    return out;
  }

  std::unordered_set<std::string_view> same;  // changed identically on both sides
  for (std::string_view id : unionIDs({&D->idx, &L->idx, &bi->idx})) {
    std::string_view lw = changeWord(*L, id);
    std::string_view dw = changeWord(*D, id);
    if (lw.empty() || dw.empty()) continue;
    // Removed is kept out of this test because idx.at would throw for a block that its list no
    // longer holds.
    if (lw == dw && lw != "removed" && sameJSON(*D->idx.at(id), *L->idx.at(id))) {
      same.insert(id);
      continue;
    }
    if (lw == "removed" && dw == "removed") continue;
    std::string type = conflictType({blockOf(D->idx, id), blockOf(L->idx, id), blockOf(bi->idx, id)});
    out.conflicts.push_back({std::string(id), type, std::string(lw), std::string(dw)});
  }
  // Two structural changes clash even when they are equal: if both sides remove A, the loop above
  // reports nothing for it, but this empty entry still blocks the merge.
  if (D->structural && L->structural) out.conflicts.push_back({});
  if (!out.conflicts.empty()) return out;

  out.ok = true;
  for (std::string_view id : L->order) {
    // A change made on both sides keeps its old block in the new base, so it stays in the draft's
    // delta: A with AD on both sides gives base A, draft AD.
    const bj::object* kept = same.contains(id) ? blockOf(bi->idx, id) : nullptr;
    out.base.push_back(kept ? *kept : *L->idx.at(id));
  }
  // At most one side is structural here, so that side's order is used and the other side's changed
  // blocks are put into it: draft B, A with live AL, B gives B, AL.
  if (D->structural) {
    for (std::string_view id : D->order) {
      bool fromLive = L->changed.contains(id) && !same.contains(id);
      out.draft.push_back(fromLive ? *L->idx.at(id) : *D->idx.at(id));
    }
  } else {
    for (std::string_view id : L->order) {
      out.draft.push_back(D->changed.contains(id) ? *D->idx.at(id) : *L->idx.at(id));
    }
  }
  return out;
}

}  // namespace tp::draft
