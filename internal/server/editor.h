// The item editor's side of change packages: the editor metadata that goes with every item reply
// (block types with parameter and slot rights, global blocks, preview mode, page layouts, readable
// collections), the cache of the CMS's collection descriptions, and the presence board that tells
// editors of one item about each other. The item handlers and the editor's lookups are `Server`
// methods (packages_items.cc, editor.cc, presence.cc).
//
// Thread-safety: the free functions are stateless. `collectionCache` and `presenceBoard` are
// shared by every request: `collectionCache` is a FreshCache (its lock is never held during the
// CMS call), `presenceBoard::mu_` guards the board for a whole report, purge included. Neither
// lock nests with any other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fresh_cache.h"
#include "internal/cms/types.h"
#include "internal/json/json.h"
#include "internal/perm/perm.h"
#include "internal/server/packages.h"
#include "internal/store/content.h"

namespace tp::server {

class cmsState;  // cms.h
class Server;

// The editor metadata of an item reply: block types and global blocks, preview mode, layouts of
// a new page, readable collections, the item's translation job; a CMS failure becomes its "error"
// entry.
boost::json::object editorMeta(Server& s, cmsState& cm, const pkgState& pk, const Context& ctx, const wsCtx& c,
                               const store::PackageItem& item);

// A package loaded for a request with one of its items.
struct itemLoad : pkgLoad {
  store::PackageItem item;
};

// ---- Block types as the editor offers them ----

struct paramOut {
  std::string name, label, type;
  bool required = false;
  std::vector<std::string> options;
  int64_t collection = 0;
  boost::json::value def;  // null: absent
  bool design = false;
  std::string access;  // "readonly" or "editable"

  static auto JSONFields() {
    return json::List{json::F("name", &paramOut::name),
                      json::F("label", &paramOut::label),
                      json::F("type", &paramOut::type),
                      json::OmitEmpty("required", &paramOut::required),
                      json::OmitEmpty("options", &paramOut::options),
                      json::OmitEmpty("collection", &paramOut::collection),
                      json::OmitEmpty("default", &paramOut::def),
                      json::OmitEmpty("design", &paramOut::design),
                      json::F("access", &paramOut::access)};
  }
};

struct slotOut {
  std::string name, label;
  std::vector<std::string> allow;
  int64_t max = 0;
  std::string access;

  static auto JSONFields() {
    return json::List{json::F("name", &slotOut::name), json::F("label", &slotOut::label),
                      json::OmitEmpty("allow", &slotOut::allow), json::OmitEmpty("max", &slotOut::max),
                      json::F("access", &slotOut::access)};
  }
};

struct blockTypeOut {
  std::string name, label, description, icon, category;
  std::vector<paramOut> params;
  std::vector<slotOut> slots;

  static auto JSONFields() {
    return json::List{json::F("name", &blockTypeOut::name),
                      json::F("label", &blockTypeOut::label),
                      json::F("description", &blockTypeOut::description),
                      json::F("icon", &blockTypeOut::icon),
                      json::F("category", &blockTypeOut::category),
                      json::F("params", &blockTypeOut::params),
                      json::F("slots", &blockTypeOut::slots)};
  }
};

// A field key's access for one item.
using accessFunc = std::function<perm::Access(std::string_view fieldKey)>;

// The subject's access to the fields of the item's area, "editable" lowered to "readonly" unless
// the subject holds the item's action there and the item is no deletion.
accessFunc accessFn(std::shared_ptr<const perm::Rules> rules, perm::Subject s, const store::PackageItem& item);

// The CMS's block types in its order, each parameter ("block:<type>#<param>") and slot
// ("block:<type>#slot.<slot>") with its access; hidden ones left out (the type stays listed).
std::vector<blockTypeOut> blockTypesFor(const std::vector<cms::BlockType>& types, const accessFunc& access);

// How the editor previews the item: {"mode": "page"} for pages, "global" for global blocks,
// "detail" with page_id and detail_field for an entry of a collection (coll) that has a detail
// page, else "choose".
boost::json::object previewInfo(const store::PackageItem& item, const std::optional<cms::Collection>& coll);

// The ids of the collections whose area the user may read by his group rights, ascending.
std::vector<int64_t> readableCollections(const wsCtx& c);

// ---- The CMS's collection descriptions ----

// The collection list of the CMS by id, read again when older than 60 s. Ages by the clock given
// at construction (the real clock in the server).
class collectionCache {
 public:
  using list = std::map<int64_t, cms::Collection>;
  using fetchFunc = std::function<Result<std::vector<cms::Collection>>()>;

  explicit collectionCache(Clock clock) : cache_(std::move(clock)) {}

  // The cached list when it is fresh; else the list read through fetch, which replaces it. A
  // failed read leaves the cache as it was and gives nullptr. (A FreshCache: see its policy.)
  std::shared_ptr<const list> get(const fetchFunc& fetch);

 private:
  static constexpr std::chrono::seconds kFresh{60};
  FreshCache<int, std::shared_ptr<const list>> cache_;  // one key (0)
};

// The read of the CMS's collection list through the stored connection, for collectionCache::get.
collectionCache::fetchFunc collectionsFrom(const Context& ctx, const cmsState& cms);
// The id of the listed collection with that slug; 0 when there is none (or no list).
int64_t collectionIDBySlug(const collectionCache::list* l, std::string_view slug);

// ---- The presence board ----

// Another person who has the item open.
struct presenceOut {
  int64_t user_id = 0;
  std::string name;
  bool editing = false;

  static auto JSONFields() {
    return json::List{json::F("user_id", &presenceOut::user_id), json::F("name", &presenceOut::name),
                      json::F("editing", &presenceOut::editing)};
  }
};

// Who has which item open, in memory only.
class presenceBoard {
 public:
  static constexpr std::chrono::seconds kGone{45};     // reports older than this are dropped
  static constexpr std::chrono::seconds kEditing{90};  // an editing report counts this long

  // Records a report (or, with leave, removes the reporter's entry) after dropping stale entries of
  // the whole board, and gives the others on the item by ascending user id.
  std::vector<presenceOut> touch(Time now, int64_t packageID, int64_t itemID, int64_t userID, std::string_view name,
                                 bool editing, bool leave);

 private:
  struct entry {
    std::string name;
    Time seen;
    std::optional<Time> editing;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, int64_t>, std::map<int64_t, entry>> items_;  // guarded by mu_
};

// The state of the item editor on the server.
class editorState {
 public:
  explicit editorState(Clock wall) : collections(std::move(wall)) {}
  collectionCache collections;
  presenceBoard presence;
};

}  // namespace tp::server
