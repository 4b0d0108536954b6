// Drafts of package items as the server handles them, included only by the files of package server.
// The draft logic that needs no server (JSON helpers, item shape, content hash, delta, three-way
// merge, diff) is package draft (internal/draft/draft.h); the server's files name it unqualified
// through the declarations below. This header adds what reaches out, to the store and the CMS
// it is given:
//  - the collection fields and item labels read from the store, and the live state of an object,
//    from the CMS or its records, with the mount check that goes before it (drafts_live.cc);
//  - what a user may see and change of a draft, and the editor's field list (drafts_access.cc).
//
// Thread-safety: stateless; every function may be called from any thread. Functions that take a
// `PackageItem` only read it, except `labelFromDraft`, which sets its label and path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/errors.h"
#include "internal/cms/cms.h"
#include "internal/cms/types.h"
#include "internal/draft/draft.h"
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

// ---- Package draft, as the server's files name it ----

using draft::asList;
using draft::blockConflict;
using draft::blockList;
using draft::blockMerge;
using draft::change;
using draft::clone;
using draft::collectionArea;
using draft::collectionFieldsOf;
using draft::contentHash;
using draft::diffDraft;
using draft::draftDelta;
using draft::fieldConflict;
using draft::itemLabel;
using draft::itemLabelField;
using draft::labelFromDraft;
using draft::member;
using draft::mergeBlocks;
using draft::mergeMaps;
using draft::mergeReport;
using draft::mergeResolutions;
using draft::opAction;
using draft::pageField;
using draft::pageFields;
using draft::pickPage;
using draft::plainText;
using draft::sameJSON;
using draft::toInt64;
using draft::unionKeys;

// ---- Read from the store (drafts_live.cc) ----

// The mirrored fields of a collection (draft::collectionFieldsOf), read from the store's field
// registry on every call (no cache); a store failure gives an empty list.
std::vector<store::CMSField> collectionFields(store::Store& st, int64_t collectionID);
// draft::labelFromDraft with a collection item's fields read from the store.
void labelFromDraft(store::Store& st, store::PackageItem& item);

// ---- Live state (drafts_live.cc) ----

// The CMS's current state of one object.
struct liveObj {
  std::string Area;          // "site:<root id>", "collection:<id>" or "globals"
  boost::json::object Base;  // the state in the item shape
  int64_t UpdatedAt = 0;     // the CMS's change time
  std::string Label;         // page title, item label or global block name
  std::string Path;          // pages only
  int64_t Parent = 0;        // pages only: the parent page (0 for a root)
};

// A collection item: base {data, published}, labelled by `itemLabel` with the collection's fields.
liveObj liveItem(const cms::Item& item, int64_t collectionID, const std::vector<store::CMSField>& fields);
// A page read singly: base `pickPage` of its raw record; siteRoot and parent from the page tree.
liveObj livePage(const cms::Page& page, int64_t siteRoot, int64_t parent);
// A global block: base {blocks} (an empty list when its block JSON is no list).
liveObj liveGlobal(const cms::GlobalBlock& global);

// The CMS's current state of one object ("item" of the collection, "page" or "global"), read
// through client with the call context ctx. A page missing from the tree (or without a tree) is
// errObjectUnknown, asked before the CMS; another kind is errKindInvalid; CMS errors come back
// unchanged. The item's label takes the collection's fields given, else reads them from st. No
// mount check.
Result<liveObj> loadLiveRaw(const cms::Ctx& ctx, const cms::Client& client, const pageTree* tree, store::Store& st,
                            std::string_view kind, int64_t collectionID, int64_t cmsID,
                            const std::vector<store::CMSField>* fields = nullptr);
// Whether the object lies inside the workspace's mounts: a collection item needs a mount of its
// collection, a global block the globals mount (else errOutsideMounts); a page must be in the
// tree (else errObjectUnknown) and lie under a page mount (else errOutsideMounts). Other kinds
// pass.
Err checkInMounts(const wsCtx& c, const pageTree* tree, std::string_view kind, int64_t collectionID, int64_t cmsID);
// checkInMounts, then loadLiveRaw.
Result<liveObj> loadLive(const cms::Ctx& ctx, const cms::Client& client, const wsCtx& c, const pageTree* tree,
                         store::Store& st, std::string_view kind, int64_t collectionID, int64_t cmsID,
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
    return json::List{json::F("name", &fieldMeta::name),
                      json::F("key", &fieldMeta::key),
                      json::F("label", &fieldMeta::label),
                      json::F("type", &fieldMeta::type),
                      json::F("required", &fieldMeta::required),
                      json::OmitEmpty("options", &fieldMeta::options),
                      json::OmitEmpty("collection", &fieldMeta::collection),
                      json::F("access", &fieldMeta::access)};
  }
};

// What the subject may see of one of the item's objects (its base, draft or live state): a new
// object; nothing fails.
boost::json::object filterDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                const boost::json::object& obj);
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
boost::json::object viewDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                              const boost::json::object& draft);
// The item's stored draft with the submitted changes that the subject may make, or the refusal
// ("perm.denied", "perm.fieldNotEditable", "package.draftInvalid", errKindInvalid,
// errBlocksTooDeep for block lists nested deeper than a preview may expand); the
// item is not changed.
Result<boost::json::object> mergeDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                       const boost::json::object& submitted);
// The fields the editor shows the subject for the item (never hidden ones); fields are the
// collection's fields for a collection item (ignored for other kinds).
std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                 const std::vector<store::CMSField>& fields);
// The same with a collection item's fields read from the store.
std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                 store::Store& st);

}  // namespace tp::server
