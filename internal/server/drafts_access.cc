// Drafts under field access: what a user may see of an item's objects (`filterDraft`), what he may
// change in its draft (`mergeDraft`) and the field list the editor shows him (`fieldsFor`).
#include "internal/apierr/apierr.h"
#include "internal/server/drafts.h"
#include "internal/server/errors.h"
#include "internal/server/preview.h"
#include "internal/store/store.h"

namespace tp::server {
namespace {

namespace bj = boost::json;

// Fallbacks for members that are missing or of the wrong type. Because they outlive every call, a
// conditional such as "is_object() ? get_object() : kEmptyObject" can yield a reference without
// copying the stored object.
const bj::object kEmptyObject;
const bj::array kEmptyList;

Err draftInvalid(std::string msg, std::string_view key) {
  return apierr::New("package.draftInvalid", std::move(msg), "key", key);
}

// Whether the subject may change a collection item's `published` flag: "edit" or "create" in the
// area on an item that is writable.
bool mayPublishFlag(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item, bool writable) {
  // Either right is enough, whatever the item's operation is; the caller decides through writable
  // whether the item can be changed at all.
  return writable && (rules.Can(s, item.Area, "edit") || rules.Can(s, item.Area, "create"));
}

// Refuses submitted block lists (top-level lists and those of a collection item's fields) that
// nest deeper than a preview may expand.
Err checkNesting(const bj::object& submitted) {
  // Looks at the direct members of one object and measures every array among them, whether or not
  // it is a block list. A depth equal to kMaxBlockDepth still passes; one level more is refused.
  auto tooDeep = [](const bj::object& o) {
    for (const auto& [k, v] : o) {
      if (v.is_array() && blockDepth(v.as_array(), kMaxBlockDepth) > kMaxBlockDepth) return true;
    }
    return false;
  };
  // A page or global block keeps its lists at the top level and a collection item keeps them under
  // "data", so both places are measured. A "data" that is no object is passed over here; mergeItem
  // refuses it later.
  const bj::value* data = submitted.if_contains("data");
  if (tooDeep(submitted) || (data && data->is_object() && tooDeep(data->as_object()))) return errBlocksTooDeep;
  return {};
}

// A deletion is not writable whatever rights the subject holds. Otherwise the right asked for is
// the one opAction names for the operation, the same one mergeDraft checks first, so the editor's
// field list agrees with what a submission may do.
bool writableFor(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item) {
  return item.Op != "delete" && rules.Can(s, item.Area, opAction(item.Op));
}

// Lowers Editable to ReadOnly on an item that cannot be written and leaves the other levels as
// they are. It does not drop hidden fields: fieldsFor skips those before calling it.
std::string_view accessWord(perm::Access a, bool writable) {
  if (a == perm::Access::Editable && !writable) a = perm::Access::ReadOnly;
  return perm::Word(a);
}

// Works on a copy of the stored draft, so a refusal halfway leaves nothing changed, and a key that
// was not submitted keeps its stored value. Unknown keys are refused before anything is merged.
Result<bj::object> mergeItem(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                             const bj::object& submitted) {
  bj::object out = clone(item.Draft);
  for (const auto& kv : submitted) {
    if (kv.key() != "data" && kv.key() != "published") {
      return draftInvalid("unknown key " + std::string(kv.key()), kv.key());
    }
  }
  if (const bj::value* data = submitted.if_contains("data")) {
    if (!data->is_object()) return draftInvalid("data must be an object", "data");
    const bj::value& stored = member(item.Draft, "data");
    TP_ASSIGN_OR_RETURN(bj::object merged,
                        rules.MergeFields(s, item.Area, stored.is_object() ? stored.get_object() : kEmptyObject,
                                          data->get_object(), perm::CollectionKeys(item.Area)));
    out["data"] = std::move(merged);
  }
  // Sending the flag back unchanged needs no right, so an editor may submit the whole draft. A
  // stored flag that is missing or not a boolean counts as false: submitting false then passes and
  // is written, while submitting true is a change and needs mayPublishFlag.
  if (const bj::value* published = submitted.if_contains("published")) {
    if (!published->is_bool()) return draftInvalid("published must be true or false", "published");
    const bj::value& current = member(out, "published");
    bool was = current.is_bool() && current.get_bool();
    // Step 1 of mergeDraft already holds the operation's right, so writable is "not a deletion".
    if (published->get_bool() != was && !mayPublishFlag(rules, s, item, item.Op != "delete")) {
      return perm::NotEditable("published");
    }
    out["published"] = published->get_bool();
  }
  return out;
}

// Like mergeItem, builds the result on a copy and returns at the first refusal. The name can be
// set while the block is being created; for other operations it may only be repeated. With a
// stored name "Footer", submitting "Footer" passes and "Header" is refused as global#name.
Result<bj::object> mergeGlobal(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                               const bj::object& submitted) {
  bj::object out = clone(item.Draft);
  for (const auto& kv : submitted) {
    if (kv.key() == "name") {
      if (item.Op == "create") {
        out["name"] = kv.value();
      } else if (!sameJSON(kv.value(), member(item.Draft, "name"))) {
        return perm::NotEditable("global#name");
      }
    } else if (kv.key() == "blocks") {
      if (!kv.value().is_array()) return draftInvalid("blocks must be a list", "blocks");
      const bj::value& stored = member(item.Draft, "blocks");
      const bj::value& storedList = stored.is_array() ? stored : bj::value();
      // An unchanged list skips MergeBlocks, so sending it back with another change does not
      // depend on the subject's rights to the blocks.
      if (sameJSON(kv.value(), storedList)) continue;
      TP_ASSIGN_OR_RETURN(bj::array merged,
                          rules.MergeBlocks(s, item.Area, "", stored.is_array() ? stored.get_array() : kEmptyList,
                                            kv.value().get_array()));
      out["blocks"] = std::move(merged);
    } else {
      return draftInvalid("unknown key " + std::string(kv.key()), kv.key());
    }
  }
  return out;
}

}  // namespace

// The result is built up from an empty object for items and global blocks, so a key not handled
// here is dropped, not leaked. An item's result has "data" even when the source has none; a global
// block without the read right gives an empty object, without "blocks". Another kind also gives an
// empty object.
bj::object filterDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                       const bj::object& obj) {
  if (item.Kind == "item") {
    const bj::value& data = member(obj, "data");
    bj::object out;
    out["data"] = rules.FilterFields(s, item.Area, data.is_object() ? data.get_object() : kEmptyObject,
                                     perm::CollectionKeys(item.Area));
    if (const bj::value* published = obj.if_contains("published")) {
      if (rules.Can(s, item.Area, "read")) out["published"] = *published;
    }
    return out;
  }
  if (item.Kind == "page") return rules.FilterFields(s, item.Area, obj, perm::PageKeys);
  if (item.Kind == "global") {
    bj::object out;
    if (!rules.Can(s, item.Area, "read")) return out;
    if (const bj::value* name = obj.if_contains("name")) out["name"] = *name;
    const bj::value& blocks = member(obj, "blocks");
    out["blocks"] = rules.FilterBlocks(s, item.Area, blocks.is_array() ? blocks.get_array() : kEmptyList);
    return out;
  }
  return {};
}

std::string shownLabel(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                       const std::vector<store::CMSField>& fields) {
  if (item.Kind == "item") {
    // A deletion's draft is empty: its label comes from the entry as it was added (the base, from
    // which the stored label was taken), read like the draft.
    bool deletion = item.Op == "delete";
    if (deletion && !rules.Can(s, item.Area, "read")) return "";
    // The label is worked out again from the filtered data, not taken from item.Label, because the
    // stored label may come from a field hidden from this subject.
    bj::object readable = filterDraft(rules, s, item, deletion ? item.Base : item.Draft);
    const bj::value& data = member(readable, "data");
    return data.is_object() ? itemLabel(data.get_object(), fields) : "";
  }
  if (item.Kind == "page") {
    // Read-only access is enough to see the title; only Hidden switches to the path.
    return rules.FieldAccess(s, item.Area, perm::PageKeys("title")) != perm::Access::Hidden ? item.Label : item.Path;
  }
  if (item.Kind == "global") return rules.Can(s, item.Area, "read") ? item.Label : "";
  return item.Label;
}

void addLabelSource(bj::object& details, const store::PackageItem& item, const std::vector<store::CMSField>& fields) {
  // Area and path are recorded for every kind, before the return for non-items, since
  // shownEntryLabel needs the area to decide and the path to replace a hidden page title. It also
  // reads "kind" and "label", which this function does not set.
  details["area"] = item.Area;
  details["path"] = item.Path;
  if (item.Kind != "item") return;
  const bj::value& data = member(item.Op == "delete" ? item.Base : item.Draft, "data");
  const bj::object& obj = data.is_object() ? data.get_object() : kEmptyObject;
  // A label kept from an earlier draft (the current one gives none) has no source to check.
  std::string field = itemLabelField(obj, fields);
  // The field counts as the source only if its value still equals the stored label. With the label
  // "Old" and a draft title now "New", label_field becomes empty and shownEntryLabel then gives ""
  // for the entry. The comparison relies on itemLabelField naming a member that holds a string.
  if (!field.empty() && member(obj, field).get_string() != item.Label) field.clear();
  details["label_field"] = std::move(field);
}

std::string shownEntryLabel(const perm::Rules& rules, const perm::Subject& s, const bj::object& details) {
  // A missing or non-string detail reads as "", so an incomplete entry falls into the restrictive
  // branches below instead of failing.
  const auto text = [&](std::string_view key) {
    const bj::value& v = member(details, key);
    return v.is_string() ? std::string(v.get_string()) : std::string();
  };
  const std::string area = text("area");
  const std::string kind = text("kind");
  std::string label = text("label");
  if (area.empty()) return s.Admin ? label : "";
  if (kind == "page") {
    return rules.FieldAccess(s, area, perm::PageKeys("title")) != perm::Access::Hidden ? label : text("path");
  }
  if (kind == "global") return rules.Can(s, area, "read") ? label : "";
  if (kind == "item") {
    const std::string field = text("label_field");
    if (field.empty() || !rules.Can(s, area, "read")) return "";
    // CollectionKeys(area) turns the recorded data key into the field key that access rules use,
    // the same mapping filterDraft passes to FilterFields.
    return rules.FieldAccess(s, area, perm::CollectionKeys(area)(field)) != perm::Access::Hidden ? label : "";
  }
  return "";
}

bj::object viewDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                     const bj::object& draft) {
  const bj::object& live = item.Base;
  if (item.Kind == "item") {
    // Starts from the whole draft, then replaces what is subject to access; "data" must be
    // overwritten here or hidden draft values would stay in the copy.
    bj::object out = clone(draft);
    const bj::value& data = member(draft, "data");
    const bj::value& liveData = member(live, "data");
    out["data"] =
        rules.ViewFields(s, item.Area, liveData.is_object() ? liveData.get_object() : kEmptyObject,
                         data.is_object() ? data.get_object() : kEmptyObject, perm::CollectionKeys(item.Area));
    if (!rules.Can(s, item.Area, "read")) {
      // The draft's flag is removed first, so when the base has none, as for a new object, the key
      // stays absent instead of showing the draft's value.
      out.erase("published");
      if (const bj::value* published = live.if_contains("published")) out["published"] = *published;
    }
    return out;
  }
  if (item.Kind == "page") return rules.ViewFields(s, item.Area, live, draft, perm::PageKeys);
  if (item.Kind == "global") {
    if (!rules.Can(s, item.Area, "read")) return clone(live);
    bj::object out = clone(draft);
    const bj::value& blocks = member(draft, "blocks");
    const bj::value& liveBlocks = member(live, "blocks");
    out["blocks"] = rules.ViewBlocks(s, item.Area, "", liveBlocks.is_array() ? liveBlocks.get_array() : kEmptyList,
                                     blocks.is_array() ? blocks.get_array() : kEmptyList);
    return out;
  }
  return clone(draft);
}

Result<bj::object> mergeDraft(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                              const bj::object& submitted) {
  // The operation's right comes first, so a subject without it is refused before the submitted
  // content is examined. The merge functions rely on this and on the nesting check; neither
  // repeats them.
  TP_RETURN_IF_ERROR(rules.Check(s, item.Area, opAction(item.Op)));
  TP_RETURN_IF_ERROR(checkNesting(submitted));
  if (item.Kind == "item") return mergeItem(rules, s, item, submitted);
  if (item.Kind == "page") {
    return rules.MergeFields(s, item.Area, item.Draft, submitted, perm::PageKeys);
  }
  if (item.Kind == "global") return mergeGlobal(rules, s, item, submitted);
  return errKindInvalid;
}

std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                 const std::vector<store::CMSField>& fields) {
  std::vector<fieldMeta> out;
  const bool writable = writableFor(rules, s, item);
  if (item.Kind == "item") {
    for (const auto& f : fields) {
      perm::Access a = rules.FieldAccess(s, item.Area, f.Key);
      if (a == perm::Access::Hidden) continue;
      fieldMeta m{f.Name, f.Key, f.Label, f.Type, f.Required, {}, 0, std::string(accessWord(a, writable))};
      // Options that are not a list leave the vector empty, and fieldMeta then omits the key from
      // its JSON.
      if (const bj::value* options = f.Info.if_contains("options"); options && options->is_array()) {
        for (const auto& o : options->get_array()) m.options.push_back(plainText(o));
      }
      m.collection = toInt64(member(f.Info, "collection"));
      out.push_back(std::move(m));
    }
    // The flag is no collection field and has no field access of its own: the area's read right
    // decides whether it is listed, and mayPublishFlag whether it is editable.
    if (rules.Can(s, item.Area, "read")) {
      bool editable = mayPublishFlag(rules, s, item, writable);
      out.push_back({"published", "published", "", "boolean", false, {}, 0, editable ? "editable" : "readonly"});
    }
  } else if (item.Kind == "page") {
    for (const auto& f : pageFields) {
      std::string key = "page#" + std::string(f.name);
      perm::Access a = rules.FieldAccess(s, item.Area, key);
      if (a == perm::Access::Hidden) continue;
      out.push_back({std::string(f.name),
                     std::move(key),
                     "",
                     std::string(f.type),
                     f.required,
                     {},
                     0,
                     std::string(accessWord(a, writable))});
    }
  } else if (item.Kind == "global" && rules.Can(s, item.Area, "read")) {
    // The name is listed just for a creation, the one operation in which mergeGlobal accepts a new
    // name.
    if (item.Op == "create") {
      out.push_back({"name", "name", "", "text", true, {}, 0, writable ? "editable" : "readonly"});
    }
    // Blocks go by the area's "edit" right even for a creation, while the name above follows
    // writable. A subject who may create but not edit therefore sees an editable name and
    // read-only blocks.
    bool blocksEditable = rules.Can(s, item.Area, "edit") && item.Op != "delete";
    out.push_back({"blocks", "blocks", "", "blocks", false, {}, 0, blocksEditable ? "editable" : "readonly"});
  }
  return out;
}

std::vector<fieldMeta> fieldsFor(const perm::Rules& rules, const perm::Subject& s, const store::PackageItem& item,
                                 store::Store& st) {
  // The store is read for collection items alone; other kinds ignore the fields and get an empty
  // list.
  return fieldsFor(rules, s, item,
                   item.Kind == "item" ? collectionFields(st, item.CollectionID) : std::vector<store::CMSField>{});
}

}  // namespace tp::server
