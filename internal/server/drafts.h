// Drafts of package items, included only by the files of package server (and the hash benchmark).
//
// A package item holds two JSON objects of one shape per kind: `base` (the CMS's state when the
// object entered the package) and `draft` (what the editors build). This header owns what every
// draft operation shares; none of it needs the server, and only `collectionFields` (with the
// functions that take a store) and `loadLive` reach out (to the store and the CMS they are given):
//  - JSON helpers: `sameJSON` (equality after normalisation, null, absent and "" being equal),
//    `clone`, the canonical encoding of the content hash, `toInt64`, `plainText`;
//  - the item shape: `pageFields`, `collectionArea`, `collectionFields`, `itemLabel`, `pickPage`,
//    `opAction`, `labelFromDraft` (only `collectionFields` reads, from the store it is given);
//  - the live state of an object, from the CMS or its records, and the mount check that goes
//    before it (drafts_live.cc);
//  - what a user may see and change of a draft, and the editor's field list (drafts_access.cc);
//  - the content hash and the draft delta (drafts_hash.cc), with the block-list machinery
//    (`blockIndex`, `diffBlocks`, `blocksMode`) that the three-way merge shares;
//  - the three-way merge of base, live state and draft (merge.cc);
//  - the field and block diff that reviewers see (blockdiff.cc).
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

#include "internal/base/errors.h"
#include "internal/cms/cms.h"
#include "internal/cms/types.h"
#include "internal/json/json.h"
#include "internal/perm/perm.h"
#include "internal/server/cms.h"
#include "internal/server/errors.h"
#include "internal/server/workspaces.h"
#include "internal/store/cms_records.h"
#include "internal/store/content.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// ---- JSON values ----

// The member of o under key, or a null value when o has no such key.
const boost::json::value& member(const boost::json::object& o, std::string_view key);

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
std::vector<store::CMSField> collectionFieldsOf(std::vector<store::CMSField> all,
                                                int64_t collectionID);
// The same read from the store's field registry on every call (no cache); a store failure gives
// an empty list.
std::vector<store::CMSField> collectionFields(store::Store& st, int64_t collectionID);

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
// The same with a collection item's fields read from the store.
void labelFromDraft(store::Store& st, store::PackageItem& item);

// ---- Live state (drafts_live.cc) ----

// The CMS's current state of one object.
struct liveObj {
  std::string Area;         // "site:<root id>", "collection:<id>" or "globals"
  boost::json::object Base;  // the state in the item shape
  int64_t UpdatedAt = 0;    // the CMS's change time
  std::string Label;        // page title, item label or global block name
  std::string Path;         // pages only
  int64_t Parent = 0;       // pages only: the parent page (0 for a root)
};

// A collection item: base {data, published}, labelled by `itemLabel` with the collection's fields.
liveObj liveItem(const cms::Item& item, int64_t collectionID,
                 const std::vector<store::CMSField>& fields);
// A page read singly: base `pickPage` of its raw record; siteRoot and parent from the page tree.
liveObj livePage(const cms::Page& page, int64_t siteRoot, int64_t parent);
// A global block: base {blocks} (an empty list when its block JSON is no list).
liveObj liveGlobal(const cms::GlobalBlock& global);

// The CMS's current state of one object ("item" of the collection, "page" or "global"), read
// through client with the call context ctx. A page missing from the tree (or without a tree) is
// errObjectUnknown, asked before the CMS; another kind is errKindInvalid; CMS errors come back
// unchanged. The item's label takes the collection's fields given, else reads them from st. No
// mount check.
Result<liveObj> loadLiveRaw(const cms::Ctx& ctx, const cms::Client& client, const pageTree* tree,
                            store::Store& st, std::string_view kind, int64_t collectionID,
                            int64_t cmsID, const std::vector<store::CMSField>* fields = nullptr);
// Whether the object lies inside the workspace's mounts: a collection item needs a mount of its
// collection, a global block the globals mount (else errOutsideMounts); a page must be in the
// tree (else errObjectUnknown) and lie under a page mount (else errOutsideMounts). Other kinds
// pass.
Err checkInMounts(const wsCtx& c, const pageTree* tree, std::string_view kind, int64_t collectionID,
                  int64_t cmsID);
// checkInMounts, then loadLiveRaw.
Result<liveObj> loadLive(const cms::Ctx& ctx, const cms::Client& client, const wsCtx& c,
                         const pageTree* tree, store::Store& st, std::string_view kind,
                         int64_t collectionID, int64_t cmsID,
                         const std::vector<store::CMSField>* fields = nullptr);

// ---- Field access (drafts_access.cc) ----

// One field as the editor sees it.
struct fieldMeta {
  std::string name;
  std::string key;  // field key, or the bare name of the item and global pseudo-fields
  std::string label;
  std::string type;
  bool required = false;
  std::vector<std::string> options;
  int64_t collection = 0;  // a referenced collection
  std::string access;      // "readonly" or "editable"

  static auto JSONFields() {
    return json::List{json::F("name", &fieldMeta::name), json::F("key", &fieldMeta::key),
                      json::F("label", &fieldMeta::label), json::F("type", &fieldMeta::type),
                      json::F("required", &fieldMeta::required),
                      json::OmitEmpty("options", &fieldMeta::options),
                      json::OmitEmpty("collection", &fieldMeta::collection),
                      json::F("access", &fieldMeta::access)};
  }
};

// What the subject may see of one of the item's objects (its base, draft or live state): a new
// object; nothing fails.
boost::json::object filterDraft(const perm::Rules& rules, const perm::Subject& s,
                                const store::PackageItem& item, const boost::json::object& obj);
// The item's label as the subject may see it, from what he may read: a collection item's
// `itemLabel` of the readable part of its draft (of its base for a deletion, whose draft is empty;
// "" when nothing readable gives one); a page's stored label (its title) when he may read the title
// field, else its path; a global block's stored label (its name) when he may read the area, else
// "". fields are the collection's fields of a collection item.
std::string shownLabel(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                       const std::vector<store::CMSField>& fields);
// What a protocol entry about an item records so that its label can be shown later, when the item
// may be gone: "area", "path" and, for a collection item, "label_field" (the data key the label
// was taken from, `itemLabelField` of its draft, of its base for a deletion; "" when its label
// came from none).
void addLabelSource(boost::json::object& details, const store::PackageItem& item,
                    const std::vector<store::CMSField>& fields);
// The label of a protocol entry as the subject may see it, from what the entry recorded (see
// addLabelSource), by the rules of shownLabel: a page's label when he may read its title, else its
// path; a global block's when he may read the area; a collection item's when he may read the area
// and the field it was taken from; else "". An entry that recorded no area shows its label to
// administrators only.
std::string shownEntryLabel(const perm::Rules& rules, const perm::Subject& s, const boost::json::object& details);
// The content of one of the item's drafts as a preview may render it for the subject: what he may
// read from draft, what is hidden from him as the object is live (its base; for a new object,
// absent or a block parameter's default), so a rendered page shows him nothing he may not see.
boost::json::object viewDraft(const perm::Rules& rules, const perm::Subject& s,
                              const store::PackageItem& item, const boost::json::object& draft);
// The item's stored draft with the submitted changes that the subject may make, or the refusal
// ("perm.denied", "perm.fieldNotEditable", "package.draftInvalid", errKindInvalid,
// errBlocksTooDeep for block lists nested deeper than a preview may expand); the
// item is not changed.
Result<boost::json::object> mergeDraft(const perm::Rules& rules, const perm::Subject& s,
                                       const store::PackageItem& item,
                                       const boost::json::object& submitted);
// The fields the editor shows the subject for the item (never hidden ones); fields are the
// collection's fields for a collection item (ignored for other kinds).
std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s,
                                 const store::PackageItem& item,
                                 const std::vector<store::CMSField>& fields);
// The same with a collection item's fields read from the store.
std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s,
                                 const store::PackageItem& item, store::Store& st);

// ---- Content hash and draft delta (drafts_hash.cc) ----

// The canonical JSON text that the content hash digests: one entry per item, sorted by kind,
// collection, CMS id and temporary key; "[]" for no items.
std::string contentText(const std::vector<store::PackageItem>& items);
// SHA-256 of contentText, as 64 lower-case hexadecimal digits.
std::string contentHash(const std::vector<store::PackageItem>& items);

// What the draft changes against its base: only the changed keys ("data" compared key by key,
// block lists block by block as {set, del, seq} or {all}); an empty object when nothing changed.
boost::json::object draftDelta(const boost::json::object& base, const boost::json::object& draft);
// The delta of one key (null for absent): (delta value, changed).
std::pair<boost::json::value, bool> fieldDelta(const boost::json::value& a,
                                                const boost::json::value& b);
// The delta of two block lists: (delta object, changed).
std::pair<boost::json::object, bool> blockDelta(const boost::json::array& base,
                                                 const boost::json::array& draft);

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
std::optional<blockChanges> diffBlocks(const blockMap& baseIdx,
                                       const std::vector<std::string_view>& baseOrder,
                                       const boost::json::array& list);
// Whether the ids that a and b share stand in the same order in both.
bool sameOrder(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
               const blockMap& idxA, const blockMap& idxB);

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
                      json::F("live", &blockConflict::live),
                      json::F("draft", &blockConflict::draft)};
  }
};

// One key changed differently in the CMS and in the draft.
struct fieldConflict {
  std::string path;           // "title", or "data." + the field inside a collection item
  std::string field;          // the key without the path prefix
  boost::json::value base;    // null when absent
  boost::json::value live;    // null when absent
  boost::json::value draft;   // null when absent
  std::vector<blockConflict> blocks;  // a block list whose block merge failed

  static auto JSONFields() {
    return json::List{json::F("path", &fieldConflict::path), json::F("field", &fieldConflict::field),
                      json::F("base", &fieldConflict::base), json::F("live", &fieldConflict::live),
                      json::F("draft", &fieldConflict::draft),
                      json::OmitEmpty("blocks", &fieldConflict::blocks)};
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
std::pair<boost::json::object, boost::json::object> mergeMaps(std::string_view prefix,
                                                              const boost::json::object& base,
                                                              const boost::json::object& live,
                                                              const boost::json::object& draft,
                                                              const mergeResolutions* resolutions,
                                                              mergeReport& report);

// The block-by-block merge of one block list.
struct blockMerge {
  bool ok = false;
  boost::json::array draft;  // the merged draft list (ok only)
  boost::json::array base;   // the merged base list (ok only)
  std::vector<blockConflict> conflicts;  // not empty when not ok
};
blockMerge mergeBlocks(const boost::json::array& base, const boost::json::array& live,
                       const boost::json::array& draft);

// ---- Field and block diff (blockdiff.cc) ----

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
    return json::List{json::F("op", &treeChange::op), json::F("id", &treeChange::id),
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
  int64_t from = 0;  // elements of the old list
  int64_t to = 0;    // elements of the new list
  std::vector<treeChange> changes;  // at most kMaxTreeChanges
  int64_t more = 0;                 // changes beyond them

  static auto JSONFields() {
    return json::List{json::F("from", &blockDiff::from), json::F("to", &blockDiff::to),
                      json::OmitEmpty("changes", &blockDiff::changes),
                      json::OmitEmpty("more", &blockDiff::more)};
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
    return json::List{json::F("field", &change::field), json::F("key", &change::key),
                      json::F("type", &change::type), json::F("label", &change::label),
                      json::F("from", &change::from), json::F("to", &change::to),
                      json::OmitEmpty("blocks", &change::blocks)};
  }
};

// The changed fields from one version of the item's object to another (an empty list when none);
// fields are the collection's fields for a collection item (ignored for other kinds).
std::vector<change> diffDraft(const store::PackageItem& item,
                              const std::vector<store::CMSField>& fields,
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
std::vector<paramChange> paramDiff(const boost::json::object& oldBlock,
                                   const boost::json::object& newBlock);
// Overrides {block id: {param: value}} as {"<block id>.<param>": value}.
boost::json::object flattenOverrides(const boost::json::value& overrides);
// The sibling keys that stand in both trees under the same parent and slot.
std::vector<std::string> common(const std::vector<std::string>& siblings,
                                const std::unordered_map<std::string, blockPos>& oldIdx,
                                const std::unordered_map<std::string, blockPos>& newIdx);

}  // namespace tp::server
