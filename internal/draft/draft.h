// Package draft: what every operation on a package item's draft shares and needs no server: the
// JSON helpers, the item shape, the content hash, the draft delta, the three-way merge and the
// field and block diff. It takes record values and never reaches the store, the CMS or a request.
//
// A package item holds two JSON objects of one shape per kind: `base` (the CMS's state when the
// object entered the package) and `draft` (what the editors build).
//  - JSON helpers (draft.cc): `sameJSON` (equality after normalisation, null, absent and "" being
//    equal), `clone`, the canonical encoding of the content hash, `toInt64`, `plainText`;
//  - the item shape (draft.cc): `pageFields`, `collectionArea`, `collectionFieldsOf`, `itemLabel`,
//    `itemLabelField`, `pickPage`, `opAction`, `labelFromDraft`;
//  - the content hash and the draft delta (hash.cc), with the block-list machinery (`blockIndex`,
//    `diffBlocks`, `blocksMode`) that the three-way merge shares;
//  - the three-way merge of base, live state and draft (merge.cc);
//  - the field and block diff that reviewers see (diff.cc).
// Values are generic decoded JSON values; integers and floating-point numbers are one kind of
// number to every function here (1 and 1.0 are equal; the hash writes both as 1).
//
// Thread-safety: stateless; every function may be called from any thread. Functions that take a
// `PackageItem` only read it, except `labelFromDraft`, which sets its label and path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/json/json.h"
#include "internal/store/cms_records.h"
#include "internal/store/content.h"

namespace tp::draft {

// ---- JSON values ----

// The member of o under key, or a null value when o has no such key.
const boost::json::value& member(const boost::json::object& o, std::string_view key);
// v's object, or an empty object when v is not an object (or is no value at all).
const boost::json::object& objectOr(const boost::json::value& v);
const boost::json::object& objectOr(const boost::json::value* v);
// v's list, or an empty list when v is not a list.
const boost::json::array& listOr(const boost::json::value& v);

// Whether two values are equal as JSON: null, an absent value (pass null) and "" are all equal at
// the top level; otherwise object key order does not matter and numbers compare by their 64-bit
// floating-point value (1 equals 1.0; 0 differs from -0 and from false).
bool sameJSON(const boost::json::value& a, const boost::json::value& b);
// The same for two objects or two lists (never empty by the rule above), without copying them.
bool sameJSON(const boost::json::object& a, const boost::json::object& b);
bool sameJSON(const boost::json::array& a, const boost::json::array& b);

// A deep copy that shares nothing with its source.
boost::json::object clone(const boost::json::object& o);

// Appends the canonical compact encoding of v: no white space, object keys sorted by their bytes,
// every number as a 64-bit float in its shortest form (1, 0.5, 1e+21, 1.5e-7, -0), texts escaped
// as the project serializer does except U+0008 and U+000C, which are written \b and \f.
void appendCanonical(std::string& out, const boost::json::value& v);
// A quoted text in the canonical encoding.
void appendCanonicalText(std::string& out, std::string_view s);

// An integer as it is (a value beyond int64 as the nearest limit); a floating-point value
// truncated toward zero (clamped to the int64 range); a decimal text parsed (0 when it is no
// decimal number, the nearest limit beyond the range); anything else, null included, 0.
int64_t toInt64(const boost::json::value& v);

// The plain text form of a value: a text as it is; a number in its shortest form, with an exponent
// from a decimal exponent of 6 upwards or below -4 (12, 1.5, 1e+06, 1.234567e+06, 1e-05); true,
// false; "<nil>" for null; lists as "[a b]" and objects as "map[k:v]" (keys sorted).
std::string plainText(const boost::json::value& v);

// ---- The item shape ----

// One fixed page field: name, type, whether the CMS requires it.
struct pageField {
  std::string_view name;
  std::string_view type;
  bool required;
};
inline constexpr std::array<pageField, 12> pageFields{{
    {"title", "text", true},
    {"slug", "text", true},
    {"meta_title", "text", false},
    {"description", "textarea", false},
    {"og_image_file_id", "image", false},
    {"lang", "text", false},
    {"blocks", "blocks", false},
    {"published", "boolean", false},
    {"hide_in_nav", "boolean", false},
    {"noindex", "boolean", false},
    {"nofollow", "boolean", false},
    {"sitemap_exclude", "boolean", false},
}};

// "collection:" + the id in decimal.
std::string collectionArea(int64_t collectionID);

// The mirrored fields of a collection (scope `collectionArea`) among all fields, by ascending sort
// number, equal ones by name.
std::vector<store::CMSField> collectionFieldsOf(std::vector<store::CMSField> all, int64_t collectionID);

// The label of a collection item: the first of the data keys "name", "titel", "title" holding a
// non-empty text; else the first field of type "text" (in the list's order) whose value in data is
// a non-empty text; else "". Values are taken untrimmed.
std::string itemLabel(const boost::json::object& data, const std::vector<store::CMSField>& fields);
// The name of the data key whose value `itemLabel` takes; "" when it takes none.
std::string itemLabelField(const boost::json::object& data, const std::vector<store::CMSField>& fields);

// A raw CMS page reduced to the page fields it has, in the item shape ("blocks" always present:
// an empty list when the CMS sent none).
boost::json::object pickPage(const boost::json::object& raw);

// The permission action of an item operation: "create", "delete", or "edit" for anything else.
std::string_view opAction(std::string_view op);

// Sets the item's label (and, for a page to be created, its path) from its draft; fields are the
// collection's fields for a collection item (ignored for other kinds).
void labelFromDraft(store::PackageItem& item, const std::vector<store::CMSField>& fields);

// ---- Content hash and draft delta (hash.cc) ----

// The canonical JSON text that the content hash digests: one entry per item, sorted by kind,
// collection, CMS id and temporary key; "[]" for no items.
std::string contentText(const std::vector<store::PackageItem>& items);
// SHA-256 of contentText, as 64 lower-case hexadecimal digits.
std::string contentHash(const std::vector<store::PackageItem>& items);

// What the draft changes against its base: only the changed keys ("data" compared key by key,
// block lists block by block as {set, del, seq} or {all}); an empty object when nothing changed.
boost::json::object draftDelta(const boost::json::object& base, const boost::json::object& draft);
// The delta of one key (null for absent): (delta value, changed).
std::pair<boost::json::value, bool> fieldDelta(const boost::json::value& a, const boost::json::value& b);
// The delta of two block lists: (delta object, changed).
std::pair<boost::json::object, bool> blockDelta(const boost::json::array& base, const boost::json::array& draft);

// Whether values (null for absent) are compared as block lists: each is null or a list, and at
// least one is a block list.
bool blocksMode(std::initializer_list<const boost::json::value*> values);
// A non-empty list whose every element is an object with a text `id` and a `type` or `global`.
bool isBlockList(const boost::json::value& v);
// null: an empty list; a list: itself; anything else: nullptr.
const boost::json::array* asList(const boost::json::value& v);

// Block id to block; the views point into the indexed list, which must outlive them.
using blockMap = std::unordered_map<std::string_view, const boost::json::object*>;

// A block list indexed by id, with its ids in list order.
struct blockList {
  blockMap idx;
  std::vector<std::string_view> order;
};
// Indexes a list whose every element is an object with a non-empty text `id`, no id twice;
// nullopt otherwise.
std::optional<blockList> blockIndex(const boost::json::array& list);

// A block list compared with a base list.
struct blockChanges {
  blockMap idx;                                  // the compared list's blocks
  std::vector<std::string_view> order;           // its ids in its order
  std::unordered_set<std::string_view> changed;  // in both, with other content
  std::unordered_set<std::string_view> removed;  // only in the base
  std::unordered_set<std::string_view> added;    // only in the compared list
  bool structural = false;                       // added, removed or reordered
};
// Compares list with an indexed base; nullopt when list cannot be indexed.
std::optional<blockChanges> diffBlocks(const blockMap& baseIdx, const std::vector<std::string_view>& baseOrder,
                                       const boost::json::array& list);
// Whether the ids that a and b share stand in the same order in both.
bool sameOrder(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, const blockMap& idxA,
               const blockMap& idxB);

// Every key of the objects once, sorted by bytes (views into the objects).
std::vector<std::string_view> unionKeys(std::initializer_list<const boost::json::object*> objects);

// ---- Three-way merge (merge.cc) ----

// One block both sides touched in conflicting ways; all four empty: both changed the list's
// structure.
struct blockConflict {
  std::string id;
  std::string type;   // the block type, "global" for a global-block reference, or empty
  std::string live;   // "changed", "removed", "added" or empty
  std::string draft;  // the same for the draft

  bool operator==(const blockConflict&) const = default;
  static auto JSONFields() {
    return json::List{json::F("id", &blockConflict::id), json::F("type", &blockConflict::type),
                      json::F("live", &blockConflict::live), json::F("draft", &blockConflict::draft)};
  }
};

// One key changed differently in the CMS and in the draft.
struct fieldConflict {
  std::string path;                   // "title", or "data." + the field inside a collection item
  std::string field;                  // the key without the path prefix
  boost::json::value base;            // null when absent
  boost::json::value live;            // null when absent
  boost::json::value draft;           // null when absent
  std::vector<blockConflict> blocks;  // a block list whose block merge failed

  static auto JSONFields() {
    return json::List{json::F("path", &fieldConflict::path),   json::F("field", &fieldConflict::field),
                      json::F("base", &fieldConflict::base),   json::F("live", &fieldConflict::live),
                      json::F("draft", &fieldConflict::draft), json::OmitEmpty("blocks", &fieldConflict::blocks)};
  }
};

// What a merge found, appended in key order.
struct mergeReport {
  std::vector<fieldConflict> conflicts;
  std::vector<std::string> adopted;  // paths changed only in the CMS
  std::vector<std::string> same;     // paths changed identically on both sides
  std::vector<std::string> merged;   // block lists merged block by block
};

// Path to the choice for a conflict: "live" takes the CMS's value, anything else the draft's.
using mergeResolutions = std::map<std::string, std::string, std::less<>>;

// Merges the draft's changes from base onto live: (new base, new draft). Never fails; conflicts
// not named in resolutions (may be nullptr) go into the report and keep base and draft values.
// The top-level call uses the empty prefix.
std::pair<boost::json::object, boost::json::object> mergeMaps(std::string_view prefix, const boost::json::object& base,
                                                              const boost::json::object& live,
                                                              const boost::json::object& draft,
                                                              const mergeResolutions* resolutions, mergeReport& report);

// The block-by-block merge of one block list.
struct blockMerge {
  bool ok = false;
  boost::json::array draft;              // the merged draft list (ok only)
  boost::json::array base;               // the merged base list (ok only)
  std::vector<blockConflict> conflicts;  // not empty when not ok
};
blockMerge mergeBlocks(const boost::json::array& base, const boost::json::array& live, const boost::json::array& draft);

// ---- Field and block diff (diff.cc) ----

struct paramChange {
  std::string name;
  boost::json::value from;  // null when absent
  boost::json::value to;

  static auto JSONFields() {
    return json::List{json::F("name", &paramChange::name), json::F("from", &paramChange::from),
                      json::F("to", &paramChange::to)};
  }
};

// What happened to one block of a tree.
struct treeChange {
  std::string op;  // "added", "removed", "changed" or "moved"
  std::string id;  // blockKey
  std::string type;
  int64_t global = 0;
  std::string parent;  // the block holding the slot; empty at the top level
  std::string slot;
  std::vector<paramChange> params;
  std::string toParent;  // "moved": the new container
  std::string toSlot;

  static auto JSONFields() {
    return json::List{json::F("op", &treeChange::op),
                      json::F("id", &treeChange::id),
                      json::F("type", &treeChange::type),
                      json::OmitEmpty("global", &treeChange::global),
                      json::OmitEmpty("parent", &treeChange::parent),
                      json::OmitEmpty("slot", &treeChange::slot),
                      json::OmitEmpty("params", &treeChange::params),
                      json::OmitEmpty("to_parent", &treeChange::toParent),
                      json::OmitEmpty("to_slot", &treeChange::toSlot)};
  }
};

// A block list's change in summary.
struct blockDiff {
  int64_t from = 0;                 // elements of the old list
  int64_t to = 0;                   // elements of the new list
  std::vector<treeChange> changes;  // at most kMaxTreeChanges
  int64_t more = 0;                 // changes beyond them

  static auto JSONFields() {
    return json::List{json::F("from", &blockDiff::from), json::F("to", &blockDiff::to),
                      json::OmitEmpty("changes", &blockDiff::changes), json::OmitEmpty("more", &blockDiff::more)};
  }
};
inline constexpr size_t kMaxTreeChanges = 60;

// One changed field of an item.
struct change {
  std::string field;
  std::string key;
  std::string type;
  std::string label;
  boost::json::value from;  // null when absent; both null for block lists
  boost::json::value to;
  std::optional<blockDiff> blocks;  // fields of type "blocks" only

  static auto JSONFields() {
    return json::List{
        json::F("field", &change::field),          json::F("key", &change::key),   json::F("type", &change::type),
        json::F("label", &change::label),          json::F("from", &change::from), json::F("to", &change::to),
        json::OmitEmpty("blocks", &change::blocks)};
  }
};

// The changed fields from one version of the item's object to another (an empty list when none);
// fields are the collection's fields for a collection item (ignored for other kinds).
std::vector<change> diffDraft(const store::PackageItem& item, const std::vector<store::CMSField>& fields,
                              const boost::json::object& from, const boost::json::object& to);

// The place of one block in a flattened tree.
struct blockPos {
  const boost::json::object* b = nullptr;
  std::string parent;  // key of the enclosing block; empty at the top level
  std::string slot;
  std::shared_ptr<const std::vector<std::string>> order;  // keys of the list it stands in
};
// A tree flattened depth-first: key to place, and keys in visit order.
struct flatTree {
  std::unordered_map<std::string, blockPos> idx;
  std::vector<std::string> visit;
};
flatTree flattenBlocks(const boost::json::array& list);

// The block's `id` when it is a non-empty text; else "global:" + its `global`; else "anon:" + its
// `type` ("<nil>" when it has none), each in plain text form.
std::string blockKey(const boost::json::object& block);
// ("global", referenced id) for a global-block reference; (type, 0) for a text type; else ("", 0).
std::pair<std::string, int64_t> blockType(const boost::json::object& block);

// The changes from one block tree to another, at most kMaxTreeChanges: (changes, further count).
std::pair<std::vector<treeChange>, int64_t> treeChanges(const boost::json::array& oldList,
                                                        const boost::json::array& newList);
// The parameters (overrides of a global-block reference) that differ, by name in byte order.
std::vector<paramChange> paramDiff(const boost::json::object& oldBlock, const boost::json::object& newBlock);
// Overrides {block id: {param: value}} as {"<block id>.<param>": value}.
boost::json::object flattenOverrides(const boost::json::value& overrides);
// The sibling keys that stand in both trees under the same parent and slot.
std::vector<std::string> common(const std::vector<std::string>& siblings,
                                const std::unordered_map<std::string, blockPos>& oldIdx,
                                const std::unordered_map<std::string, blockPos>& newIdx);

}  // namespace tp::draft
