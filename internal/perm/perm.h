// Package perm: who may do what where. The permission model decides what a user may do in a
// permission area (a CMS site's pages "site:<id>", a collection "collection:<id>", the global blocks
// "globals") and in the media folders ("folder:<id>"), and how far he may see and change each field
// there; the draft filter and merge apply that field access to draft values.
//
// Rights are only granted, never denied: a user's right is the most generous one any of his groups
// gives. A group's grant on an area is a set of actions; without a field rule it gives every field of
// the area a default access (editable with "edit" or "create", read-only with read alone); a field
// rule lowers a field's access within the group's grant, never above it. Areas and fields that are
// not "released" give users who are not administrators nothing.
//
// The package is pure: it reads one immutable snapshot (`Rules`, built from the store's record values
// with `BuildRules`) and the asking user (`Subject`), does no input or output and takes no lock.
// Files: perm.cc (actions, keys, refusals, rights, effective view, building), filter.cc (read filter
// and write merge of drafts), folders.cc (media-folder rights).
//
// Thread-safety: a `Rules` value is never changed once built and shared; any number of threads may
// call its const methods at once. The `Limit` and `GlobalTypes` callbacks are called synchronously
// from those methods and must be safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/accounts.h"
#include "internal/store/cms_records.h"

namespace tp::perm {

// ---- Actions ----

// An action word ("read", "edit", "create", "delete", "publish").
using Action = std::string_view;
// The actions in bit order: an action's bit in a set is its position here.
inline constexpr std::array<Action, 5> AllActions = {"read", "edit", "create", "delete", "publish"};
// A set of actions, bit i standing for AllActions[i]. Bits 5 to 7 never survive Normalize.
using ActionSet = uint8_t;
// The actions that exist on media folders: read, edit, create and delete.
inline constexpr ActionSet FileActionSet = 15;

// The action's bit; 0 for a word that is not an action.
ActionSet bit(Action a);
// The union of the actions' bits (words that are not actions add nothing).
ActionSet SetOf(const std::vector<std::string>& actions);
// The union of the words' bits; nullopt when any word is not an action. No words: the empty set.
std::optional<ActionSet> ParseActions(const std::vector<std::string>& words);
// An empty set stays empty; a non-empty one gets read; bits above the five actions are cleared.
ActionSet Normalize(ActionSet s);
// Whether the normalised set holds the action; false for a word that is not an action.
bool Has(ActionSet s, Action a);
// The actions of the set in AllActions order.
std::vector<Action> List(ActionSet s);
// The same as words.
std::vector<std::string> Strings(ActionSet s);

// ---- Field access ----

// A field access level, ordered.
enum class Access : int { Hidden = 0, ReadOnly = 1, Editable = 2 };
// "hidden", "readonly" or "editable" (every value out of range reads "hidden").
std::string_view Word(Access a);
// The access of "hidden", "readonly" or "editable" (exact); nullopt for any other word.
std::optional<Access> ParseAccess(std::string_view word);
// The JSON reader of an access: a JSON string with one of the three words. Another word fails
// with "perm.accessInvalid" ("unknown field access <word>", param value); a value that is not a
// string fails with the JSON decoder's error.
Result<Access> AccessFromJSON(const boost::json::value& v);
// The JSON form: the word as a JSON string.
inline boost::json::value AccessToJSON(Access a) { return boost::json::string(Word(a)); }

// The release state of an area or field ("new", "hidden", "released"); only "released" counts.
using State = std::string;
inline constexpr std::string_view Released = "released";

// ---- Keys ----

// scope + "#" + name.
std::string FieldKey(std::string_view scope, std::string_view name);
// Splits at the last "#" into scope and name; a key without "#" is all scope and an empty name.
std::pair<std::string_view, std::string_view> SplitFieldKey(std::string_view key);
// How the names of a draft's value map become field keys.
using KeyFunc = std::function<std::string(std::string_view name)>;
// The field key of a fixed page field ("page#" + name); usable as a KeyFunc.
std::string PageKeys(std::string_view name);
// The key function of a collection area: name → area key + "#" + name.
KeyFunc CollectionKeys(std::string areaKey);
// "block:" + block type.
std::string BlockScope(std::string_view blockType);
// "slot." + slot name.
std::string SlotName(std::string_view slot);

// Media-folder keys: "folder:" + the id in decimal (the media root is 0).
std::string FolderKey(int64_t folderID);
// Whether the key is longer than 7 characters and begins with "folder:".
bool IsFolderKey(std::string_view key);

// ---- Refusals ----

// "perm.denied": "you may not <action> in <area>", params action and area.
Err Denied(std::string_view areaKey, std::string_view action);
// "perm.fieldNotEditable": "field \"<name>\" may not be changed", params field (the name part of
// the key) and key (the whole key).
Err NotEditable(std::string_view fieldKey);

// ---- Snapshot records ----

// One permission area.
struct Area {
  std::string Key;
  std::string Kind;  // "site", "collection" or "globals"
  std::string Label;
  std::string State;    // a release state
  bool Blocks = false;  // block parameters apply in this area

  static auto JSONFields() {
    return json::List{json::F("key", &Area::Key), json::F("kind", &Area::Kind), json::F("label", &Area::Label),
                      json::F("state", &Area::State), json::F("blocks", &Area::Blocks)};
  }
};

// One field known to permissions.
struct Field {
  std::string Key;  // Scope + "#" + Name
  std::string Scope;
  std::string Name;
  std::string Type;            // the CMS field type; "blocks" marks a block list
  std::string State;           // a release state
  boost::json::value Default;  // schema default of a block parameter (not in JSON)
  bool HasDefault = false;     // (not in JSON)

  static auto JSONFields() {
    return json::List{json::F("key", &Field::Key), json::F("scope", &Field::Scope), json::F("name", &Field::Name),
                      json::F("type", &Field::Type), json::F("state", &Field::State)};
  }
};

// Whether an action is allowed in an area (false refuses it). Set by the workspace access context.
using LimitFunc = std::function<bool(std::string_view areaKey, Action action)>;

// The asking user. Lives for one request.
struct Subject {
  int64_t UserID = 0;
  bool Admin = false;
  std::vector<int64_t> Groups;  // ascending; empty for administrators
  LimitFunc Limit;              // unset outside a workspace
};

// Block id inside a global block → block type.
using BlockTypes = std::map<std::string, std::string, std::less<>>;
// The block types inside the global block with this CMS id; empty when none can be had.
using GlobalTypesFunc = std::function<BlockTypes(int64_t globalID)>;

// The effective rights of a subject on one field (permission API).
struct EffectiveField {
  std::string Key;
  std::string Access;                // the word
  std::vector<std::string> Sources;  // group names, ["admin"] for administrators
  std::string Reason;                // "admin", "rule", "default", "none", "limit" or "unreleased"

  static auto JSONFields() {
    return json::List{json::F("key", &EffectiveField::Key), json::F("access", &EffectiveField::Access),
                      json::F("sources", &EffectiveField::Sources), json::F("reason", &EffectiveField::Reason)};
  }
};

// The effective rights of a subject in one area (permission API).
struct EffectiveArea {
  std::string Key;
  std::string Kind;
  std::string Label;
  std::string State;  // a release state
  std::vector<std::string> Actions;
  std::map<std::string, std::vector<std::string>> Sources;  // action word → group names
  std::vector<EffectiveField> Fields;

  static auto JSONFields() {
    return json::List{json::F("key", &EffectiveArea::Key),
                      json::F("kind", &EffectiveArea::Kind),
                      json::F("label", &EffectiveArea::Label),
                      json::F("state", &EffectiveArea::State),
                      json::F("actions", &EffectiveArea::Actions),
                      json::F("sources", &EffectiveArea::Sources),
                      json::OmitEmpty("fields", &EffectiveArea::Fields)};
  }
};

// A field access with the groups that decided it and why (fieldAccess).
struct FieldDecision {
  Access access = Access::Hidden;
  std::vector<int64_t> groups;
  std::string_view reason;  // "admin", "rule", "default", "none", "limit" or "unreleased"
};

// ---- Media folders ----

// The folder hierarchy: folder id → parent id (0 for a folder directly under the media root). The
// root 0 has no entry.
struct FolderTree {
  std::unordered_map<int64_t, int64_t> Parent;

  // True for 0 and every id in Parent.
  bool Has(int64_t id) const;
  // The folder and its ancestors, nearest first, ending with 0. When the parent map has a cycle the
  // walk stops at the first repeated id (which then stands twice and 0 is never reached).
  std::vector<int64_t> Chain(int64_t id) const;
  // Whether the folder is root or lies below it (false for a folder the tree does not have).
  bool Within(int64_t id, int64_t root) const;
};

// A mounted folder: the actions Caps allowed at Root (0: the whole library) and below.
struct FolderMount {
  int64_t Root = 0;
  ActionSet Caps = 0;
};

// ---- The snapshot ----

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The permission snapshot: immutable once built, shared by all requests.
class Rules {
 public:
  StringMap<Area> Areas;
  StringMap<Field> Fields;
  std::unordered_map<int64_t, std::string> GroupNames;
  // group id → area key (folder keys included) → granted actions, as stored.
  std::unordered_map<int64_t, StringMap<ActionSet>> AreaRules;
  // group id → area key → field key → explicit field access.
  std::unordered_map<int64_t, StringMap<StringMap<Access>>> FieldRules;
  GlobalTypesFunc GlobalTypes;  // may be unset

  // -- Rights --

  // The actions the subject has in the area.
  ActionSet Actions(const Subject& s, std::string_view area) const;
  // Whether the subject may take the action in the area; false for a word that is not an action.
  bool Can(const Subject& s, std::string_view area, Action action) const;
  // Empty when Can, else Denied(area, action).
  Err Check(const Subject& s, std::string_view area, Action action) const;
  // Whether the field belongs to the area.
  bool Applies(std::string_view area, std::string_view fieldKey) const;
  // Applies bound to a snapshot (kept alive by the function).
  static std::function<bool(std::string_view, std::string_view)> BoundApplies(std::shared_ptr<const Rules> rules);
  // The field's access with the deciding groups and the reason.
  FieldDecision fieldAccess(const Subject& s, std::string_view area, std::string_view fieldKey) const;
  // The field's access.
  Access FieldAccess(const Subject& s, std::string_view area, std::string_view fieldKey) const;
  // The sorted keys of the fields that apply to the area: keys not beginning with "block:" first.
  std::vector<std::string> AreaFields(std::string_view area) const;
  // The effective rights of the subject in every area where he has any (every area when all),
  // sorted by areaLess.
  std::vector<EffectiveArea> Effective(const Subject& s, bool all) const;

  // The actions the subject has in a media folder: the grants on the folder, its ancestors and the
  // root (everything for administrators), within FileActionSet and the caps of the mounts that
  // cover the folder. The subject's Limit is not used; the mounts take its place.
  ActionSet FolderActions(const Subject& s, const FolderTree& tree, int64_t folder,
                          const std::vector<FolderMount>& mounts) const;

  // -- Drafts (filter.cc) --

  // The value map without the members the subject may not see; block lists filtered.
  boost::json::object FilterFields(const Subject& s, std::string_view area, const boost::json::object& values,
                                   const KeyFunc& key) const;
  // The block list without what the subject may not see (blocks are kept, their hidden
  // parameters, slots and overrides are not).
  boost::json::array FilterBlocks(const Subject& s, std::string_view area, const boost::json::array& blocks) const;
  // The draft as the subject may see it rendered: the values he may read (hidden parameters,
  // slots and overrides of blocks included) from draft, those hidden from him from live (the
  // object's current state; absent there, absent here or a block parameter's default).
  boost::json::object ViewFields(const Subject& s, std::string_view area, const boost::json::object& live,
                                 const boost::json::object& draft, const KeyFunc& key) const;
  // The same for the block list of the field fieldKey ("" for the blocks of a global block).
  boost::json::array ViewBlocks(const Subject& s, std::string_view area, std::string_view fieldKey,
                                const boost::json::array& live, const boost::json::array& draft) const;
  // The lowest access the subject has to the parts in which the block lists a and b of the field
  // fieldKey ("" for the blocks of a global block) differ; Editable when they differ only where he
  // may edit (or not at all). Choosing one list over the other is his to make only then.
  Access ChangeAccess(const Subject& s, std::string_view area, std::string_view fieldKey, const boost::json::array& a,
                      const boost::json::array& b) const;
  // The base map with what the subject may change taken from submitted; any other difference in
  // what he may see is refused with NotEditable (or Denied for a block list without a field), and
  // what he sends for anything hidden from him is ignored (the stored value stays).
  Result<boost::json::object> MergeFields(const Subject& s, std::string_view area, const boost::json::object& base,
                                          const boost::json::object& submitted, const KeyFunc& key) const;
  // The merged block list of the block-list field fieldKey ("" for a list that is not a field: the
  // blocks of a global block).
  Result<boost::json::array> MergeBlocks(const Subject& s, std::string_view area, std::string_view fieldKey,
                                         const boost::json::array& base, const boost::json::array& submitted) const;
  // The block types inside the global block a reference's `global` names (empty without a
  // GlobalTypes callback).
  BlockTypes globalTypes(const boost::json::value& global) const;

  // -- Inner steps --

  bool areaUsable(const Subject& s, std::string_view area) const;
  ActionSet groupActions(int64_t group, std::string_view area) const;
  // (access, decided by an explicit rule)
  std::pair<Access, bool> groupField(int64_t group, std::string_view area, std::string_view fieldKey) const;

 private:
  Access fieldAccessImpl(const Subject& s, std::string_view area, std::string_view fieldKey, FieldDecision* out) const;
};

// The highest field access a grant allows.
Access capFor(ActionSet s);
// The area order: kind rank (site, collection, globals), then lower-cased label, then key.
bool areaLess(const Area& a, const Area& b);
void SortAreas(std::vector<Area>& areas);

// A snapshot from the store's records (GlobalTypes left unset). Field rules with an unknown
// access word are left out.
Rules BuildRules(const std::vector<store::CMSArea>& areas, const std::vector<store::CMSField>& fields,
                 const std::vector<store::Group>& groups, const std::vector<store::AreaRule>& areaRules,
                 const std::vector<store::FieldRule>& fieldRules);

// ---- JSON helpers shared with the draft code ----

// Equality of two JSON values as their canonical encodings compare: object members regardless of
// order, numbers by their double value (1 equals 1.0; 0 differs from -0 and from false). Iterative,
// so any depth will do; the object and list forms compare without copying.
bool sameValue(const boost::json::value& a, const boost::json::value& b);
bool sameValue(const boost::json::object& a, const boost::json::object& b);
bool sameValue(const boost::json::array& a, const boost::json::array& b);
// Equality of two JSON values: null and "" are equal; otherwise sameValue. NaN or infinite
// numbers make the pair unequal; an empty list is not null.
bool equalJSON(const boost::json::value& a, const boost::json::value& b);
// null or the empty text.
bool isEmpty(const boost::json::value& v);

}  // namespace tp::perm
