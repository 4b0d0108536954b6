// The permission model: action sets, field access, keys, refusals, rights and the effective view,
// and the snapshot built from the store's records.
#include "internal/perm/perm.h"

#include <algorithm>
#include <cmath>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"

namespace tp::perm {
namespace {

// Decides what a signed-in subject may do in each area and how far each field is open to them.
// Action words become bits in a small set. A group's area rule gives its set, and that set caps
// what the same group's field rules can grant. BuildRules turns store records into one Rules
// snapshot, and the const query methods then read it without changing it. Results from several
// groups are combined by taking the most generous one, after which the subject's optional Limit
// callback can only take rights away. Effective runs the same queries over the whole snapshot to
// build an explained listing.
constexpr std::string_view kRead = "read";
constexpr std::string_view kEdit = "edit";
constexpr std::string_view kCreate = "create";
constexpr std::string_view kAdmin = "admin";

// The rank of an area kind for sorting.
int kindOrder(std::string_view kind) {
  if (kind == "collection") return 1;
  if (kind == "globals") return 2;
  return 0;  // "site" and anything else
}

// substr clamps the length, so an s shorter than the prefix compares unequal rather than reading
// past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---- Actions ----

ActionSet bit(Action a) {
  // The position in AllActions is the bit number, so reordering that list changes the meaning of
  // stored sets. An unknown word gives 0, which callers use as the sign of an invalid action.
  for (size_t i = 0; i < AllActions.size(); ++i) {
    if (AllActions[i] == a) return static_cast<ActionSet>(1u << i);
  }
  return 0;
}

ActionSet SetOf(const std::vector<std::string>& actions) {
  ActionSet s = 0;
  // Unknown words add no bit and are dropped silently; ParseActions is the strict counterpart.
  for (const auto& a : actions) s |= bit(a);
  return s;
}

// All or nothing: one unknown word rejects the whole list. An empty list is valid and gives the
// empty set, so callers must tell nullopt from 0.
std::optional<ActionSet> ParseActions(const std::vector<std::string>& words) {
  ActionSet s = 0;
  for (const auto& w : words) {
    ActionSet b = bit(w);
    if (b == 0) return std::nullopt;
    s |= b;
  }
  return s;
}

ActionSet Normalize(ActionSet s) {
  if (s == 0) return 0;
  // Any granted action brings bit 0 with it, the bit Actions treats as read, and bits above the
  // fifth are cut off. For example 0b00100 becomes 0b00101, while an empty set stays empty.
  return static_cast<ActionSet>((s | 1u) & 0x1Fu);
}

bool Has(ActionSet s, Action a) {
  ActionSet b = bit(a);
  return b != 0 && (Normalize(s) & b) != 0;
}

std::vector<Action> List(ActionSet s) {
  std::vector<Action> out;
  for (size_t i = 0; i < AllActions.size(); ++i) {
    if (s & (1u << i)) out.push_back(AllActions[i]);
  }
  return out;
}

std::vector<std::string> Strings(ActionSet s) {
  std::vector<std::string> out;
  for (Action a : List(s)) out.emplace_back(a);
  return out;
}

// ---- Field access ----

std::string_view Word(Access a) {
  switch (a) {
    case Access::ReadOnly:
      return "readonly";
    case Access::Editable:
      return "editable";
    // Hidden shares the default branch, so an unexpected enum value is also reported as the most
    // restrictive word.
    default:
      return "hidden";
  }
}

std::optional<Access> ParseAccess(std::string_view word) {
  if (word == "hidden") return Access::Hidden;
  if (word == "readonly") return Access::ReadOnly;
  if (word == "editable") return Access::Editable;
  return std::nullopt;
}

Result<Access> AccessFromJSON(const boost::json::value& v) {
  std::string word;
  if (Err err = json::FromValue(v, word)) return err;
  std::optional<Access> a = ParseAccess(word);
  if (!a) return apierr::New("perm.accessInvalid", "unknown field access " + word, "value", word);
  return *a;
}

// ---- Keys ----

std::string FieldKey(std::string_view scope, std::string_view name) {
  std::string k;
  k.reserve(scope.size() + 1 + name.size());
  k.append(scope).append("#").append(name);
  return k;
}

// Splits at the last '#', so "page#title" gives "page" and "title", and a scope that itself
// contains '#' stays whole. Without a '#', the whole key is returned as the scope with an empty
// name. Both views point into the caller's key and must not outlive it.
std::pair<std::string_view, std::string_view> SplitFieldKey(std::string_view key) {
  size_t i = key.rfind('#');
  if (i == std::string_view::npos) return {key, std::string_view()};
  return {key.substr(0, i), key.substr(i + 1)};
}

std::string PageKeys(std::string_view name) { return FieldKey("page", name); }

KeyFunc CollectionKeys(std::string areaKey) {
  // The closure owns its copy of the area key, so it stays valid after the caller's string is
  // gone.
  return [areaKey = std::move(areaKey)](std::string_view name) { return FieldKey(areaKey, name); };
}

std::string BlockScope(std::string_view blockType) { return "block:" + std::string(blockType); }

std::string SlotName(std::string_view slot) { return "slot." + std::string(slot); }

// ---- Refusals ----

Err Denied(std::string_view areaKey, std::string_view action) {
  return apierr::New("perm.denied", "you may not " + std::string(action) + " in " + std::string(areaKey), "action",
                     std::string(action), "area", std::string(areaKey));
}

Err NotEditable(std::string_view fieldKey) {
  std::string name(SplitFieldKey(fieldKey).second);
  return apierr::New("perm.fieldNotEditable", "field " + json::Quote(name) + " may not be changed", "field", name,
                     "key", std::string(fieldKey));
}

// ---- Rights ----

bool Rules::areaUsable(const Subject& s, std::string_view area) const {
  auto it = Areas.find(area);
  // An area missing from the snapshot is unusable even for admins; one that is not Released is
  // open to admins only.
  return it != Areas.end() && (s.Admin || it->second.State == Released);
}

ActionSet Rules::groupActions(int64_t group, std::string_view area) const {
  auto g = AreaRules.find(group);
  if (g == AreaRules.end()) return 0;
  auto a = g->second.find(area);
  // Stored bits are normalized here, on reading, so callers can rely on read being present
  // whenever the set is not empty.
  return a == g->second.end() ? 0 : Normalize(a->second);
}

// Admins start from all five bits, others from the union of their groups' sets. The limit then
// filters that result and never adds to it.
ActionSet Rules::Actions(const Subject& s, std::string_view area) const {
  if (!areaUsable(s, area)) return 0;
  ActionSet set = 0;
  if (s.Admin) {
    set = 0x1F;
  } else {
    for (int64_t g : s.Groups) set |= groupActions(g, area);
  }
  if (!s.Limit || set == 0) return set;
  // Read is the base of every other action, so a limit that refuses it empties the set. The loop
  // below can therefore start at bit 1. With 0b00111 and a limit refusing only bit 1, the result
  // is 0b00101.
  if (!s.Limit(area, kRead)) return 0;
  for (size_t i = 1; i < AllActions.size(); ++i) {
    ActionSet b = static_cast<ActionSet>(1u << i);
    if ((set & b) && !s.Limit(area, AllActions[i])) set = static_cast<ActionSet>(set & ~b);
  }
  return set;
}

bool Rules::Can(const Subject& s, std::string_view area, Action action) const {
  ActionSet b = bit(action);
  // The test on b keeps an unknown action refused for everyone, admins included.
  return b != 0 && (Normalize(Actions(s, area)) & b) != 0;
}

Err Rules::Check(const Subject& s, std::string_view area, Action action) const {
  if (Can(s, area, action)) return {};
  return Denied(area, action);
}

// The highest field access a group's area actions allow. Create counts like edit, since either one
// means writing field values.
Access capFor(ActionSet s) {
  if (Has(s, kEdit) || Has(s, kCreate)) return Access::Editable;
  if (Has(s, kRead)) return Access::ReadOnly;
  return Access::Hidden;
}

// The bool tells whether an explicit field rule decided the result, which fieldAccessImpl needs to
// explain it. A group with no actions in the area returns false before its field rules are looked
// at, so such rules have no effect.
std::pair<Access, bool> Rules::groupField(int64_t group, std::string_view area, std::string_view fieldKey) const {
  Access cap = capFor(groupActions(group, area));
  if (cap == Access::Hidden) return {Access::Hidden, false};
  auto g = FieldRules.find(group);
  if (g != FieldRules.end()) {
    auto a = g->second.find(area);
    if (a != g->second.end()) {
      auto f = a->second.find(fieldKey);
      // A rule can lower access but not raise it above the cap: an editable rule in a group with
      // only read gives ReadOnly. This relies on Access being ordered Hidden, ReadOnly, Editable.
      if (f != a->second.end()) return {std::min(f->second, cap), true};
    }
  }
  return {cap, false};
}

namespace {
// Whether the field belongs to the area, both known.
bool applies(std::string_view key, const Area& a, const Field& f) {
  // Block fields belong to every area that has blocks, and page fields to every area of kind
  // "site". Any other scope must equal the area key.
  if (startsWith(f.Scope, "block:")) return a.Blocks;
  if (f.Scope == "page") return a.Kind == "site";
  return f.Scope == key;
}
}  // namespace

bool Rules::Applies(std::string_view area, std::string_view fieldKey) const {
  auto a = Areas.find(area);
  if (a == Areas.end()) return false;
  auto f = Fields.find(fieldKey);
  return f != Fields.end() && applies(area, a->second, f->second);
}

// The returned function shares ownership of the snapshot, so the rules live as long as the
// function does.
std::function<bool(std::string_view, std::string_view)> Rules::BoundApplies(std::shared_ptr<const Rules> rules) {
  return
      [rules = std::move(rules)](std::string_view area, std::string_view field) { return rules->Applies(area, field); };
}

// Shared core of fieldAccess and FieldAccess. With a null out only the access is computed;
// otherwise the reason and the deciding groups are filled in as well. Every return path must set
// all three members of out.
Access Rules::fieldAccessImpl(const Subject& s, std::string_view area, std::string_view fieldKey,
                              FieldDecision* out) const {
  auto decide = [out](Access a, std::string_view reason) {
    if (out) {
      out->access = a;
      out->groups.clear();
      out->reason = reason;
    }
    return a;
  };
  auto ar = Areas.find(area);
  auto fr = Fields.find(fieldKey);
  if (ar == Areas.end() || fr == Fields.end() || !applies(area, ar->second, fr->second)) {
    return decide(Access::Hidden, "none");
  }
  // Admins are handled before the release check, so they also reach unreleased areas and fields.
  // Only the limit can reduce their access.
  if (s.Admin) {
    if (s.Limit) {
      if (!s.Limit(area, kRead)) return decide(Access::Hidden, "limit");
      if (!s.Limit(area, kEdit) && !s.Limit(area, kCreate)) return decide(Access::ReadOnly, "limit");
    }
    return decide(Access::Editable, kAdmin);
  }
  if (ar->second.State != Released || fr->second.State != Released) {
    return decide(Access::Hidden, "unreleased");
  }
  Access best = Access::Hidden;
  std::string_view reason = "none";
  std::vector<int64_t> sources;
  std::vector<int64_t> hiders;
  // The most generous group wins. If group 3 gives ReadOnly by default, 5 gives Editable by rule
  // and 7 gives Editable by default, the result is Editable with sources 5 and 7 and reason
  // "rule".
  for (int64_t g : s.Groups) {
    auto [access, rule] = groupField(g, area, fieldKey);
    if (access == Access::Hidden) {
      if (rule) hiders.push_back(g);
    } else if (access > best) {
      best = access;
      reason = rule ? "rule" : "default";
      // A higher access replaces the earlier sources, because groups that gave less no longer
      // explain the result.
      if (out) sources.assign(1, g);
    } else if (access == best) {
      if (out) sources.push_back(g);
      if (rule) reason = "rule";
    }
  }
  // A hiding rule is named as the cause only when no group shows the field; otherwise the other
  // group's access stands.
  if (best == Access::Hidden && !hiders.empty()) {
    if (out) {
      out->access = Access::Hidden;
      out->groups = std::move(hiders);
      out->reason = "rule";
    }
    return Access::Hidden;
  }
  if (s.Limit && best > Access::Hidden) {
    if (!s.Limit(area, kRead)) return decide(Access::Hidden, "none");
    if (best == Access::Editable && !s.Limit(area, kEdit) && !s.Limit(area, kCreate)) {
      // The reason and sources found above are kept, so they still name the groups that granted
      // the access before it was lowered.
      best = Access::ReadOnly;
    }
  }
  if (out) {
    out->access = best;
    out->groups = std::move(sources);
    out->reason = reason;
  }
  return best;
}

FieldDecision Rules::fieldAccess(const Subject& s, std::string_view area, std::string_view fieldKey) const {
  FieldDecision d;
  fieldAccessImpl(s, area, fieldKey, &d);
  return d;
}

Access Rules::FieldAccess(const Subject& s, std::string_view area, std::string_view fieldKey) const {
  return fieldAccessImpl(s, area, fieldKey, nullptr);
}

std::vector<std::string> Rules::AreaFields(std::string_view area) const {
  std::vector<std::string> keys;
  for (const auto& [key, f] : Fields) {
    if (Applies(area, key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    bool ba = startsWith(a, "block:");
    bool bb = startsWith(b, "block:");
    // Block fields go after the area's own fields, so "page#title" precedes "block:hero#text"
    // despite the alphabet.
    if (ba != bb) return !ba;
    return a < b;
  });
  return keys;
}

bool areaLess(const Area& a, const Area& b) {
  int ra = kindOrder(a.Kind);
  int rb = kindOrder(b.Kind);
  if (ra != rb) return ra < rb;
  if (a.Label == b.Label) return a.Key < b.Key;
  return auth::ToLower(a.Label) < auth::ToLower(b.Label);
}

void SortAreas(std::vector<Area>& areas) { std::sort(areas.begin(), areas.end(), areaLess); }

// Without all, areas with no actions and hidden fields are left out. With all they are kept, so
// the reason for a hidden field can be shown.
std::vector<EffectiveArea> Rules::Effective(const Subject& s, bool all) const {
  std::vector<const Area*> order;
  order.reserve(Areas.size());
  // The pointers refer into Areas, which stays unchanged during this const call, so sorting them
  // avoids copying the areas.
  for (const auto& [key, a] : Areas) order.push_back(&a);
  std::sort(order.begin(), order.end(), [](const Area* a, const Area* b) { return areaLess(*a, *b); });

  auto groupName = [this](int64_t g) {
    auto it = GroupNames.find(g);
    return it == GroupNames.end() ? std::string() : it->second;
  };
  std::vector<EffectiveArea> out;
  for (const Area* a : order) {
    ActionSet set = Actions(s, a->Key);
    if (set == 0 && !all) continue;
    EffectiveArea e;
    e.Key = a->Key;
    e.Kind = a->Kind;
    e.Label = a->Label;
    e.State = a->State;
    e.Actions = Strings(set);
    for (Action act : List(set)) {
      std::vector<std::string>& names = e.Sources[std::string(act)];
      if (s.Admin) {
        names.emplace_back(kAdmin);
        continue;
      }
      for (int64_t g : s.Groups) {
        // Only actions that survived the limit are visited, and each lists the groups that grant
        // it. A group without a known name appears as an empty string.
        if (Has(groupActions(g, a->Key), act)) names.push_back(groupName(g));
      }
    }
    for (const std::string& key : AreaFields(a->Key)) {
      FieldDecision d = fieldAccess(s, a->Key, key);
      if (d.access == Access::Hidden && !all) continue;
      EffectiveField f;
      f.Key = key;
      f.Access = std::string(Word(d.access));
      f.Reason = std::string(d.reason);
      // For admins d.groups is empty, so "admin" is the only source listed.
      if (s.Admin) f.Sources.emplace_back(kAdmin);
      for (int64_t g : d.groups) f.Sources.push_back(groupName(g));
      e.Fields.push_back(std::move(f));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Building ----

Rules BuildRules(const std::vector<store::CMSArea>& areas, const std::vector<store::CMSField>& fields,
                 const std::vector<store::Group>& groups, const std::vector<store::AreaRule>& areaRules,
                 const std::vector<store::FieldRule>& fieldRules) {
  Rules r;
  for (const auto& a : areas) {
    // Assigning by key means a later record with the same key replaces the earlier one.
    r.Areas[a.Key] = Area{a.Key, a.Kind, a.Label, a.State, a.Blocks};
  }
  for (const auto& f : fields) {
    Field pf{f.Key, f.Scope, f.Name, f.Type, f.State, nullptr, f.HasDefault};
    // The default stays null unless the info object holds one; HasDefault is taken from the record
    // separately.
    if (const boost::json::value* d = f.Info.if_contains("default")) pf.Default = *d;
    r.Fields[f.Key] = std::move(pf);
  }
  for (const auto& g : groups) r.GroupNames[g.ID] = g.Name;
  for (const auto& ar : areaRules) {
    r.AreaRules[ar.GroupID][ar.Area] = static_cast<ActionSet>(ar.Actions);
  }
  for (const auto& fr : fieldRules) {
    std::optional<Access> a = ParseAccess(fr.Access);
    if (!a) continue;
    r.FieldRules[fr.GroupID][fr.Area][fr.Field] = *a;
  }
  return r;
}

}  // namespace tp::perm
