// The content hash of a package's items and the draft delta of an update, with the block-list
// comparison that the three-way merge shares.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "internal/draft/draft.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;

// The sort key of an item's hash entry.
bool entryLess(const store::PackageItem* a, const store::PackageItem* b) {
  // These four fields together have to tell the items of a package apart. std::sort leaves the
  // order of equal elements open, so two items alike in all four could swap and change the hash.
  return std::tie(a->Kind, a->CollectionID, a->CMSID, a->TempKey) <
         std::tie(b->Kind, b->CollectionID, b->CMSID, b->TempKey);
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64, the minimum, takes 20 characters, so the conversion always fits and its
  // error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes the keys by hand in a fixed order, not sorted as in canonical objects. Any change to
// their order, names or spacing changes the hash of every non-empty package.
void appendEntry(std::string& out, const store::PackageItem& item) {
  auto text = [&](std::string_view name, std::string_view v) {
    out.append(name);
    appendCanonicalText(out, v);
  };
  auto number = [&](std::string_view name, int64_t v) {
    out.append(name);
    appendInt(out, v);
  };
  text("{\"k\":", item.Kind);
  number(",\"c\":", item.CollectionID);
  number(",\"i\":", item.CMSID);
  text(",\"t\":", item.TempKey);
  text(",\"o\":", item.Op);
  number(",\"p\":", item.ParentID);
  out.append(",\"d\":");
  // A delete carries no content, so differences in its draft leave the hash alone.
  if (item.Op == "delete") {
    out.append("{}");
  } else if (item.Op == "update") {
    appendCanonical(out, draftDelta(item.Base, item.Draft));
  } else {
    // Any other op, such as a create, has no base to compare with and enters with its full draft.
    appendCanonical(out, item.Draft);
  }
  if (item.LayoutID != 0) number(",\"l\":", item.LayoutID);
  out.push_back('}');
}

// Writes the canonical text of the items' entries in pieces: sink gets each piece (at least
// kPiece bytes but the last) and the buffer is reused.
template <class Sink>
void writeEntries(const std::vector<store::PackageItem>& items, std::string& buf, Sink&& sink) {
  constexpr size_t kPiece = 64 * 1024;
  std::vector<const store::PackageItem*> sorted;
  sorted.reserve(items.size());
  // Sorting pointers leaves the caller's vector untouched and copies no item.
  for (const auto& it : items) sorted.push_back(&it);
  std::sort(sorted.begin(), sorted.end(), entryLess);
  buf.push_back('[');
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) buf.push_back(',');
    appendEntry(buf, *sorted[i]);
    // The size is checked between entries, so a piece can exceed kPiece by up to one entry and an
    // entry is never split.
    if (buf.size() >= kPiece) {
      sink(buf);
      buf.clear();
    }
  }
  buf.push_back(']');
  // Never an empty piece, since it holds at least the closing bracket. With no items it is the
  // whole text, "[]".
  sink(buf);
}

}  // namespace

// Uses the same writer as contentHash, so this is byte for byte the text that gets digested.
std::string contentText(const std::vector<store::PackageItem>& items) {
  std::string out;
  std::string buf;
  writeEntries(items, buf, [&](const std::string& piece) { out.append(piece); });
  return out;
}

std::string contentHash(const std::vector<store::PackageItem>& items) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Failures here mean a broken crypto library: a bug, not a condition to report.
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) {
    throw std::runtime_error("drafts: SHA-256 unavailable");
  }
  std::string buf;
  // Digesting piece by piece gives the same result as digesting the joined text, without holding
  // all of it in memory.
  writeEntries(items, buf, [&](const std::string& piece) { EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0x4f becomes "4f", and the 32 bytes of SHA-256 become 64 digits.
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

// Goes over the keys of both sides, so a key that only the base has is seen too and appears as
// null. An empty result means the draft changes nothing.
bj::object draftDelta(const bj::object& base, const bj::object& draft) {
  bj::object out;
  for (std::string_view key : unionKeys({&base, &draft})) {
    const bj::value& b = member(base, key);
    const bj::value& d = member(draft, key);
    // One side being an object is enough; the other then counts as empty. With {"a":1,"b":2}
    // against {"a":1,"b":3} only {"b":3} is kept, and null against {} leaves no "data" at all.
    if (key == "data" && (b.is_object() || d.is_object())) {
      bj::object sub = draftDelta(objectOr(b), objectOr(d));
      if (!sub.empty()) out[key] = std::move(sub);
      continue;
    }
    auto [delta, changed] = fieldDelta(b, d);
    if (changed) out[key] = std::move(delta);
  }
  return out;
}

// The flag is needed because null is also a real delta, that of a removed value.
std::pair<bj::value, bool> fieldDelta(const bj::value& a, const bj::value& b) {
  if (!blocksMode({&a, &b})) {
    if (sameJSON(a, b)) return {nullptr, false};
    return {b, true};
  }
  auto [delta, changed] = blockDelta(*asList(a), *asList(b));
  return {std::move(delta), changed};
}

// Tries a comparison by id first and falls back to the whole list when either side cannot be
// indexed.
std::pair<bj::object, bool> blockDelta(const bj::array& base, const bj::array& draft) {
  std::optional<blockList> bi = blockIndex(base);
  std::optional<blockChanges> ch;
  if (bi) ch = diffBlocks(bi->idx, bi->order, draft);
  if (ch) {
    bj::object set;
    for (std::string_view id : ch->order) {
      if (ch->added.contains(id) || ch->changed.contains(id)) set[id] = *ch->idx.at(id);
    }
    // Without added, changed, removed or moved blocks there is nothing to report.
    if (set.empty() && !ch->structural) return {{}, false};
    std::vector<std::string_view> removed(ch->removed.begin(), ch->removed.end());
    // Sorted so that the delta, and with it the hash, does not depend on the order in which the
    // set yields its ids.
    std::sort(removed.begin(), removed.end());
    bj::object delta;
    delta["set"] = std::move(set);
    delta["del"] = bj::array(removed.begin(), removed.end());
    // The full order of the draft, given only when it can't be taken from the base; a changed
    // parameter alone leaves it out.
    if (ch->structural) delta["seq"] = bj::array(ch->order.begin(), ch->order.end());
    return {std::move(delta), true};
  }
  if (sameJSON(base, draft)) return {{}, false};
  return {bj::object{{"all", draft}}, true};
}

bool blocksMode(std::initializer_list<const bj::value*> values) {
  bool any = false;
  for (const bj::value* v : values) {
    if (!v->is_null() && !v->is_array()) return false;
    any = any || isBlockList(*v);
  }
  return any;
}

// Every element must be an object with a text id and a "type" or "global". An empty list is
// refused, as nothing in it shows what it holds.
bool isBlockList(const bj::value& v) {
  const bj::array* a = v.if_array();
  if (!a || a->empty()) return false;
  return std::all_of(a->begin(), a->end(), [](const bj::value& e) {
    const bj::object* o = e.if_object();
    if (!o) return false;
    const bj::value* id = o->if_contains("id");
    return id && id->is_string() && (o->contains("type") || o->contains("global"));
  });
}

// The list, an empty one for null, nothing for any other value.
const bj::array* asList(const bj::value& v) { return v.is_null() || v.is_array() ? &listOr(v) : nullptr; }

// The keys are views into the list's strings and the values point at its objects, so the list must
// outlive the index and stay unmodified.
std::optional<blockList> blockIndex(const bj::array& list) {
  blockList out;
  out.idx.reserve(list.size());
  out.order.reserve(list.size());
  for (const auto& e : list) {
    const bj::object* o = e.if_object();
    if (!o) return std::nullopt;
    const bj::value* id = o->if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) return std::nullopt;
    std::string_view key = id->get_string();
    // A repeated id fails the whole index, since matching by id would be ambiguous.
    if (!out.idx.emplace(key, o).second) return std::nullopt;
    out.order.push_back(key);
  }
  return out;
}

// The result's idx and order refer to list, and its removed ids to the base, so both must outlive
// it.
std::optional<blockChanges> diffBlocks(const blockMap& baseIdx, const std::vector<std::string_view>& baseOrder,
                                       const bj::array& list) {
  std::optional<blockList> li = blockIndex(list);
  if (!li) return std::nullopt;
  blockChanges ch;
  ch.idx = std::move(li->idx);
  ch.order = std::move(li->order);
  for (std::string_view id : ch.order) {
    auto it = baseIdx.find(id);
    if (it == baseIdx.end()) {
      ch.added.insert(id);
    } else if (!sameJSON(*it->second, *ch.idx.at(id))) {
      ch.changed.insert(id);
    }
  }
  for (std::string_view id : baseOrder) {
    if (!ch.idx.contains(id)) ch.removed.insert(id);
  }
  // sameOrder runs only when nothing was added or removed, so here it compares two orders of the
  // same ids.
  ch.structural = !ch.added.empty() || !ch.removed.empty() || !sameOrder(baseOrder, ch.order, baseIdx, ch.idx);
  return ch;
}

// Compares only the ids both sides have. For a, b, c against b, d, c it skips a and d, matches b
// and c, and returns true.
bool sameOrder(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, const blockMap& idxA,
               const blockMap& idxB) {
  size_t i = 0;
  size_t j = 0;
  while (true) {
    while (i < a.size() && !idxB.contains(a[i])) ++i;
    while (j < b.size() && !idxA.contains(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i] != b[j]) return false;
    ++i;
    ++j;
  }
}

}  // namespace tp::draft
