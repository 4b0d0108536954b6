// The pre-publish check: the package's rights, state, content hash and files, and every item
// against the CMS's current state (three-way merge, rebase, author rights), redacted for the
// asking user.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/publish.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// The separator depends on the text so far, not on the position: {"Title", "Body"} gives "Title,
// Body", while an empty first entry leaves no comma behind it. An empty list gives an empty text.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bj::array textList(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// "data.title" gives "title"; a path without the prefix, such as "published", comes back as it is.
// The result is a view into the caller's text and must not outlive it.
std::string_view fieldName(std::string_view path) {
  if (path.starts_with("data.")) path.remove_prefix(5);
  return path;
}

}  // namespace

// ---- Plain functions ----

checkProblem problem(std::string_view severity, std::string_view code, bj::object params) {
  return checkProblem{std::string(severity), std::string(code), std::move(params)};
}

// Starts again from "ok", so it may be called more than once, but it must run after the last
// problem was appended to the result or to one of its items. A warning only replaces "ok", so it
// cannot lower an earlier "blocked"; "info" changes nothing.
void checkResult::finish() {
  status = "ok";
  auto read = [&](const std::vector<checkProblem>& list) {
    for (const auto& pr : list) {
      if (pr.severity == "blocker") status = "blocked";
      if (pr.severity == "warning" && status == "ok") status = "warnings";
    }
  };
  read(problems);
  for (const auto& it : items) read(it.problems);
}

void collectNumbers(const bj::value& v, std::set<int64_t>& out) {
  switch (v.kind()) {
    case bj::kind::int64:
      out.insert(v.get_int64());
      break;
    case bj::kind::uint64:
      // A value above the signed maximum is dropped, because the cast would otherwise turn it into
      // a negative number.
      if (v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) out.insert(int64_t(v.get_uint64()));
      break;
    case bj::kind::double_: {
      // Whole values beyond the 64-bit range cannot be an id (and their cast is undefined).
      double d = v.get_double();
      // The bound is 2^63 itself and is excluded: the largest int64 has no exact double and would
      // round up to it. 12.0 is taken as 12, while 12.5, -3.0 and NaN are left out.
      if (d > 0 && d < 9223372036854775808.0 && std::trunc(d) == d) out.insert(int64_t(d));
      break;
    }
    case bj::kind::array:
      for (const auto& x : v.get_array()) collectNumbers(x, out);
      break;
    case bj::kind::object:
      for (const auto& [k, x] : v.get_object()) collectNumbers(x, out);
      break;
    default:
      break;
  }
}

// For {"name": .., "data": {"b": .., "a": ..}} the result is "data.a", "data.b", "name". A "data"
// that is no object stays the single path "data", and an empty "data" object adds no path.
std::vector<std::string> deltaPaths(const bj::object& delta) {
  std::vector<std::string> out;
  for (std::string_view key : unionKeys({&delta})) {
    const bj::value& v = member(delta, key);
    if (key == "data" && v.is_object()) {
      for (std::string_view k : unionKeys({&v.get_object()})) out.push_back("data." + std::string(k));
    } else {
      out.emplace_back(key);
    }
  }
  return out;
}

// Numbers, booleans and objects count as filled, so a required field holding 0 or false is not
// reported as missing.
bool isEmptyValue(const bj::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array()) return v->get_array().empty();
  if (v->is_string()) return auth::TrimSpace(std::string_view(v->get_string())).empty();
  return false;
}

// Only one level below "data" is resolved: "data.a.b" looks for a member named "a.b". The pointer
// leads into o and is valid only while o lives unchanged.
const bj::value* valueAt(const bj::object& o, std::string_view path) {
  if (path.starts_with("data.")) {
    const bj::value* data = o.if_contains("data");
    if (data == nullptr || !data->is_object()) return nullptr;
    return data->get_object().if_contains(path.substr(5));
  }
  return o.if_contains(path);
}

Err forEachBounded(const Context& ctx, size_t n, size_t width, const std::function<Err(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  size_t failedAt = n;  // guarded by mu, as are first and thrown
  Err first;
  std::exception_ptr thrown;
  // Error and exception are replaced together, so only the outcome of the lowest index survives:
  // after failures at 5, then 2, then 4, the one at 2 is kept and an exception from 5 is
  // forgotten.
  auto fail = [&](size_t i, Err e, std::exception_ptr x) {
    std::lock_guard lk(mu);
    if (i >= failedAt) return;
    failedAt = i;
    first = std::move(e);
    thrown = std::move(x);
  };
  // Indices are taken in ascending order, so every index below a failed one has started and is
  // seen to its end: the lowest failure is the one a run one after another would have met.
  auto work = [&] {
    for (;;) {
      // Hands each index to exactly one worker. The counter runs past n by one for each worker
      // that finds nothing left, which does no harm.
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      {
        std::lock_guard lk(mu);
        // failedAt is n until something fails, so this never stops a run without failures. Indices
        // below the failure still run, as one of them may fail too and take its place; this
        // worker's next index could only be higher, so it can end here.
        if (i > failedAt) return;
      }
      // An ended context is recorded as a failure of this index. Returning without it would report
      // success although some indices never ran.
      if (ctx.Done()) return fail(i, ctx.Error(), nullptr);
      try {
        if (Err e = fn(i)) fail(i, std::move(e), nullptr);
      } catch (...) {
        // An exception that left a thread's function would terminate the process, so it is carried
        // to the calling thread instead.
        fail(i, {}, std::current_exception());
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread works too: width 8 with 3 indices starts 2
  // helpers. With n or width at 0 or 1 there are none, and the calling thread does everything.
  for (size_t k = 1; k < std::min(width, n); ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer at once
    }
  }
  work();
  // The helpers use this function's local variables by reference, so it must not return or throw
  // before all of them have ended. After the joins, thrown and first can be read without the
  // mutex.
  for (auto& t : helpers) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return first;
}

// Authors who are not in the map give no right, and an item without authors yields false. Deletes
// use this check because they have no single fields to test.
bool someAuthorCan(const wsCtx& c, const authorMap& authors, const store::PackageItem& it) {
  for (int64_t id : it.Authors) {
    auto a = authors.find(id);
    if (a != authors.end() && c.rules->Can(a->second, it.Area, opAction(it.Op))) return true;
  }
  return false;
}

// One and the same author must hold both the action and the field; the rights of two authors are
// not added up. The field is tested by a trial merge of the draft's value into the base under that
// author's rights, whose result is thrown away. Without a counting author the answer is false.
bool fieldStillAllowed(const perm::Rules& rules, const authorMap& authors, const store::PackageItem& it,
                       std::string_view path, const bj::object& base, const bj::object& draft) {
  static const bj::value null;
  for (int64_t id : it.Authors) {
    auto a = authors.find(id);
    if (a == authors.end() || !rules.Can(a->second, it.Area, opAction(it.Op))) continue;
    const perm::Subject& sub = a->second;
    if (it.Kind == "page") {
      // A field the draft no longer has is tried as a write of null, so removing a value needs the
      // same right as changing it.
      const bj::value* v = valueAt(draft, path);
      bj::object in{{path, v ? *v : null}};
      if (rules.MergeFields(sub, it.Area, base, in, perm::PageKeys).ok()) return true;
    } else if (it.Kind == "item") {
      // "published" lies beside "data", not in it, and has no field rule here: the action right
      // checked above is enough.
      if (path == "published") return true;
      std::string_view name = fieldName(path);
      const bj::value* bd = base.if_contains("data");
      // The trial merge works on the inside of "data", so the base is cut down to that object and
      // the path to the bare name. A missing or malformed "data" counts as empty.
      bj::object baseData = bd && bd->is_object() ? bd->get_object() : bj::object{};
      const bj::value* v = valueAt(draft, path);
      bj::object in{{name, v ? *v : null}};
      if (rules.MergeFields(sub, it.Area, baseData, in, perm::CollectionKeys(it.Area)).ok()) return true;
    } else if (it.Kind == "global" && path == "blocks") {
      // Blocks are tested as a whole list. If either side is no list, this author does not count
      // and the next one is tried. Other paths of a global need only the action right.
      const bj::array* b = asList(member(base, "blocks"));
      const bj::array* d = asList(member(draft, "blocks"));
      if (b && d && rules.MergeBlocks(sub, it.Area, "", *b, *d).ok()) return true;
    } else {
      return true;
    }
  }
  return false;
}

void lockedProblem(checkItem& ci, const wsCtx& c, std::string fields, std::vector<std::string> paths) {
  // The paths travel with the names so that redactCheck can drop the hidden ones and build the
  // names again from the rest.
  ci.problems.push_back(problem(c.isOwner() ? "warning" : "blocker", "publish.fieldLocked",
                                {{"fields", std::move(fields)}, {"paths", textList(paths)}}));
}

// ---- Field descriptions and visibility ----

const std::vector<store::CMSField>& fieldsOf(const fieldLists& lists, const store::PackageItem& it) {
  // The function returns a reference, so the empty list must be static. A found list is a
  // reference into lists, which therefore has to stay in place as long as the result is used.
  static const std::vector<store::CMSField> none;
  if (it.Kind != "item") return none;
  auto found = lists.find(it.CollectionID);
  return found != lists.end() ? found->second : none;
}

fieldDesc publisher::fieldInfo(const std::vector<store::CMSField>& fields, const store::PackageItem& it,
                               std::string_view path) {
  if (it.Kind == "item") {
    if (path == "published") return {"published", "", "boolean"};
    std::string_view name = fieldName(path);
    for (const auto& f : fields) {
      if (f.Name == name) return {f.Key, f.Label, f.Type};
    }
    // A field the collection does not list can still be shown: its name serves as label, its key
    // is built from area and name, and its type stays empty.
    return {it.Area + "#" + std::string(name), std::string(name), ""};
  }
  if (it.Kind == "page") {
    std::string type;
    for (const auto& f : pageFields) {
      if (f.name == path) type = f.type;
    }
    return {"page#" + std::string(path), "", type};
  }
  if (path == "blocks") return {"blocks", "", "blocks"};
  return {std::string(path), "", "text"};
}

// Paths without a label fall back to the bare name: "data.title" labelled "Title" together with
// "published" gives "Title, published".
std::string publisher::fieldNames(const std::vector<store::CMSField>& fields, const store::PackageItem& it,
                                  const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    fieldDesc d = fieldInfo(fields, it, p);
    names.push_back(!d.label.empty() ? d.label : std::string(fieldName(p)));
  }
  return joined(names);
}

// Globals and "published" carry no field rule, so reading the area decides. For other fields the
// comparison relies on Hidden being the lowest access value: read-only and editable fields are
// both visible.
bool publisher::fieldVisible(const wsCtx& c, const store::PackageItem& it, std::string_view path) {
  if (it.Kind == "global" || path == "published") return c.rules->Can(c.sub, it.Area, "read");
  if (it.Kind == "page") {
    return c.rules->FieldAccess(c.sub, it.Area, "page#" + std::string(path)) > perm::Access::Hidden;
  }
  return c.rules->FieldAccess(c.sub, it.Area, it.Area + "#" + std::string(fieldName(path))) > perm::Access::Hidden;
}

void publisher::redactCheck(const wsCtx& c, const std::vector<store::CMSField>& fields, checkItem& ci) {
  auto visible = [&](std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (auto& p : paths) {
      if (fieldVisible(c, ci.item, p)) kept.push_back(std::move(p));
    }
    paths = std::move(kept);
  };
  visible(ci.fields);
  visible(ci.live_fields);
  for (auto it = ci.labels.begin(); it != ci.labels.end();) {
    if (fieldVisible(c, ci.item, it->key())) {
      ++it;
    } else {
      // erase returns the position to go on from; advancing as well would skip an entry.
      it = ci.labels.erase(it);
    }
  }
  for (auto& pr : ci.problems) {
    bj::value* paths = pr.params.if_contains("paths");
    if (paths == nullptr || !paths->is_array()) continue;
    std::vector<std::string> list;
    for (const auto& p : paths->get_array()) {
      if (p.is_string()) list.emplace_back(p.get_string());
    }
    visible(list);
    // The names are built anew from the paths that are left, since a joined text of labels cannot
    // be filtered. If no path is left, the problem itself stays with empty names, so the status
    // does not depend on who asks.
    pr.params["fields"] = fieldNames(fields, ci.item, list);
    pr.params["paths"] = textList(list);
  }
  for (size_t i = 0; i < ci.conflicts.size(); ++i) {
    conflictOut& co = ci.conflicts[i];
    if (!co.hidden) continue;
    // The position keeps several hidden conflicts apart without telling their fields. It counts
    // all conflicts, so a hidden one in third place becomes "hidden-2" even if the first two are
    // visible.
    co.path = "hidden-" + std::to_string(i);
    co.field.clear();
    co.label.clear();
    co.key.clear();
    co.editable = false;
  }
}

conflictOut publisher::conflictView(const wsCtx& c, const std::vector<store::CMSField>& fields,
                                    const store::PackageItem& it, bool removed, const fieldConflict& fc) {
  conflictOut out;
  fieldDesc d = fieldInfo(fields, it, fc.path);
  out.path = fc.path;
  out.field = fc.field;
  out.key = d.key;
  out.label = d.label;
  out.type = d.type;
  out.removed = removed;
  out.blocks = fc.blocks;
  // The right to the op's action caps the field access: without it an editable field is shown as
  // read-only.
  bool mayAct = c.rules->Can(c.sub, it.Area, opAction(it.Op));
  perm::Access access;
  // A field the collection no longer has carries no field rule: the area's rights decide.
  if (it.Kind == "global" || fc.path == "published" || removed) {
    if (!c.rules->Can(c.sub, it.Area, "read")) {
      access = perm::Access::Hidden;
    } else {
      access = mayAct ? perm::Access::Editable : perm::Access::ReadOnly;
    }
  } else {
    access = c.rules->FieldAccess(c.sub, it.Area, d.key);
    if (access == perm::Access::Editable && !mayAct) access = perm::Access::ReadOnly;
  }
  out.editable = access == perm::Access::Editable;
  const bj::array* liveList = fc.live.if_array();
  const bj::array* draftList = fc.draft.if_array();
  // Treated as a block list only if the merge reported block conflicts and both live and draft are
  // lists; a missing base is allowed and counts as empty.
  const bool blockList = !out.blocks.empty() && liveList && draftList;
  if (access != perm::Access::Hidden && blockList) {
    // A block list: the blocks' conflicts as the caller sees them (what is hidden from him stays
    // masked), and a side is his to choose only where the sides differ in what he may edit.
    const bj::array none;
    const bj::array* baseList = fc.base.if_array();
    // Merging again on the filtered lists gives conflicts that consist only of what the caller may
    // see. This second merge can succeed although the full one did not; the block conflicts are
    // then empty, while the field itself remains in conflict.
    blockMerge seen = mergeBlocks(c.rules->FilterBlocks(c.sub, it.Area, baseList ? *baseList : none),
                                  c.rules->FilterBlocks(c.sub, it.Area, *liveList),
                                  c.rules->FilterBlocks(c.sub, it.Area, *draftList));
    out.blocks = seen.ok ? std::vector<blockConflict>{} : std::move(seen.conflicts);
    // Asked with the unfiltered lists on purpose: choosing a side replaces the whole list,
    // including differences the caller does not see.
    perm::Access change =
        c.rules->ChangeAccess(c.sub, it.Area, it.Kind == "global" ? "" : d.key, *liveList, *draftList);
    if (out.editable && change != perm::Access::Editable) {
      out.editable = false;
      out.reason = change == perm::Access::Hidden ? "publish.conflictHidden" : "publish.conflictReadOnly";
    }
  }
  if (access == perm::Access::Hidden) {
    out.hidden = true;
    out.blocks.clear();
  } else if (!blockList && out.type != "blocks") {
    if (!fc.base.is_null()) out.base = fc.base;
    if (!fc.live.is_null()) out.live = fc.live;
    if (!fc.draft.is_null()) out.draft = fc.draft;
  }
  return out;
}

// ---- Authors ----

authorMap publisher::authorSubjects(const wsCtx& c, const store::Package& p,
                                    const std::vector<store::PackageItem>& items) {
  authorMap out;
  std::set<int64_t> seen;
  for (const auto& it : items) {
    for (int64_t id : it.Authors) {
      // Each author is looked up once, even if the lookup fails. An author whose user or workspace
      // context cannot be loaded is left out, which takes rights away instead of failing the
      // check.
      if (!seen.insert(id).second) continue;
      auto u = s.Store.GetUser(id);
      if (!u.ok()) continue;
      auto ac = s.wsContext(*u, c.ws, &p);
      if (!ac.ok()) continue;
      // Rights are those the author has now, not those held when the item was edited: someone
      // without one of these roles no longer counts.
      if ((*ac)->admin || (*ac)->role == "owner" || (*ac)->role == "member") out[id] = (*ac)->sub;
    }
  }
  return out;
}

void publisher::liveAuthor(const Context& ctx, const cms::Client& cl, const store::PackageItem& it, checkItem& ci) {
  // Only pages and globals have a revision kind here; for collection items live_by stays empty.
  std::string kind = it.Kind == "page" ? "page" : it.Kind == "global" ? "globalblock" : "";
  if (kind.empty()) return;
  auto revs = cl.Revisions(ctx, kind, it.CMSID);
  // A revision older than the base cannot explain the change: with a base time of 100, a first
  // revision from 90 names nobody. A failed call also leaves the name empty, as it is only extra
  // information.
  if (revs.ok() && !revs->empty() && revs->front().CreatedAt >= it.BaseUpdatedAt) ci.live_by = revs->front().Author;
}

// ---- One item ----

Result<checkItem> publisher::checkOne(const Context& ctx, const wsCtx& c, const cms::Client& cl, const pageTree& tree,
                                      const store::Package& p, store::PackageItem item, const authorMap& authors,
                                      const checkShared& shared) {
  checkItem ci;
  ci.item = std::move(item);
  // The parameter has been moved from, so everything below must read the item through this
  // reference.
  const store::PackageItem& it = ci.item;
  ci.id = it.ID;
  ci.kind = it.Kind;
  ci.op = it.Op;
  ci.path = it.Path;
  ci.cms_id = it.CMSID;
  ci.action = it.Op;
  const perm::Rules& rules = *c.rules;

  const std::vector<store::CMSField>& fields = fieldsOf(shared.fields, it);
  ci.label = shownLabel(rules, c.sub, it, fields);
  if (it.Kind == "item") {
    if (auto a = rules.Areas.find(it.Area); a != rules.Areas.end()) ci.collection = a->second.Label;
    for (const auto& f : fields) {
      if (!f.Label.empty()) ci.labels["data." + f.Name] = f.Label;
    }
  }
  // Tells whether the collection still has the field. Everything except the "data." paths of items
  // counts as known, and so does every path when the field list is empty; otherwise an empty list
  // would make the whole draft look removed.
  auto known = [&](std::string_view path) {
    if (it.Kind != "item" || !path.starts_with("data.") || fields.empty()) return true;
    std::string_view name = fieldName(path);
    return std::any_of(fields.begin(), fields.end(), [&](const store::CMSField& f) { return f.Name == name; });
  };

  // A create has no live object to merge with, so this branch compares the draft with the
  // collection, the page tree and the layouts only, and returns before the object is loaded.
  if (it.Op == "create") {
    std::vector<std::string> missing;
    if (it.Kind == "item") {
      if (!rules.Areas.contains(it.Area)) ci.problems.push_back(problem("blocker", "publish.collectionDeleted"));
      for (const auto& f : fields) {
        if (f.Required && isEmptyValue(valueAt(it.Draft, "data." + f.Name))) {
          missing.push_back(f.Label.empty() ? f.Name : f.Label);
        }
      }
      const bj::value& data = member(it.Draft, "data");
      if (data.is_object()) {
        for (std::string_view key : unionKeys({&data.get_object()})) {
          std::string path = "data." + std::string(key);
          if (known(path)) continue;
          // Base and live are null because the object does not exist yet; the conflict shows the
          // draft value that has no field to go to.
          fieldConflict fc{path, std::string(key), nullptr, nullptr, data.get_object().at(key), {}};
          ci.conflicts.push_back(conflictView(c, fields, it, true, fc));
        }
      }
    } else if (it.Kind == "page") {
      // Existence comes first, so that a deleted parent and a parent outside the workspace get
      // different codes.
      if (!tree.nodes.contains(it.ParentID)) {
        ci.problems.push_back(problem("blocker", "publish.parentDeleted"));
      } else if (!c.containsPage(tree, it.ParentID)) {
        ci.problems.push_back(problem("blocker", "workspace.outsideMounts"));
      }
      ci.new_page = true;
      const auto& layouts = shared.layouts;
      auto layout =
          std::find_if(layouts.begin(), layouts.end(), [&](const cms::PageLayout& l) { return l.ID == it.LayoutID; });
      if (layout != layouts.end()) {
        ci.layout = layout->Label;
      } else if (it.LayoutID != 0) {
        // An id of 0 that matches no layout raises nothing; any other id must be among the layouts
        // read for this check.
        ci.problems.push_back(problem("blocker", "publish.layoutUnavailable", {{"id", it.LayoutID}}));
      }
      for (const auto& f : pageFields) {
        if (f.required && isEmptyValue(valueAt(it.Draft, f.name))) missing.emplace_back(f.name);
      }
      const bj::value& pub = member(it.Draft, "published");
      // A missing or non-boolean "published" counts as not published.
      if (!(pub.is_bool() && pub.get_bool())) ci.problems.push_back(problem("info", "publish.newPageDraft"));
    } else if (it.Kind == "global") {
      if (isEmptyValue(valueAt(it.Draft, "name"))) missing.emplace_back("name");
    }
    if (!missing.empty()) {
      ci.problems.push_back(problem("blocker", "publish.requiredMissing", {{"fields", joined(missing)}}));
    }
    if (!ci.conflicts.empty()) ci.problems.push_back(problem("blocker", "publish.fieldRemoved"));
    // Compared with an empty object, the delta names everything in the draft; blank values are
    // then dropped, so the list shows only what the new object is filled with.
    for (auto& path : deltaPaths(draftDelta({}, it.Draft))) {
      if (!isEmptyValue(valueAt(it.Draft, path))) ci.fields.push_back(std::move(path));
    }
    return ci;
  }

  // Updates and deletes: the object as the CMS holds it now.
  auto loaded = loadLive(cms::Ctx(ctx), cl, c, &tree, s.Store, it.Kind, it.CollectionID, it.CMSID, &fields);
  if (!loaded.ok()) {
    // Both codes mean that the object is gone. A delete has then reached its goal and is skipped;
    // an update has nothing left to write to. ci.live stays unset in both cases.
    if (apierr::HasCode(loaded.error(), "cms.notFound") || apierr::HasCode(loaded.error(), "package.objectUnknown")) {
      if (it.Op == "delete") {
        ci.action = "skip";
        ci.problems.push_back(problem("info", "publish.alreadyDeleted"));
      } else {
        ci.problems.push_back(problem("blocker", "publish.targetDeleted"));
      }
      return ci;
    }
    if (apierr::HasCode(loaded.error(), "workspace.outsideMounts")) {
      ci.problems.push_back(problem("blocker", "workspace.outsideMounts"));
      return ci;
    }
    // Any other load error is no finding about the item: it ends the whole check through
    // forEachBounded.
    return loaded.error();
  }
  ci.live = std::move(*loaded);
  const liveObj* live = &*ci.live;
  ci.live_updated_at = live->UpdatedAt;
  if (auto others = shared.others.find(it.ID); others != shared.others.end()) {
    std::vector<std::string> titles;
    for (const auto& o : others->second) titles.push_back(o.Title);
    ci.problems.push_back(problem("info", "publish.otherPackages",
                                  {{"count", int64_t(others->second.size())}, {"titles", joined(titles)}}));
  }

  if (it.Op == "delete") {
    // A newer time alone does not stop a delete. With base time 100 and live time 120, equal
    // content only marks a rebase with base and draft unchanged, while different content is a
    // conflict.
    bool moved = live->UpdatedAt != it.BaseUpdatedAt;
    if (moved && !sameJSON(live->Base, it.Base)) {
      ci.live_changed = true;
      // A delete has no single field to choose, so "*" stands for the whole object.
      conflictOut all;
      all.path = "*";
      all.field = "*";
      all.editable = true;
      ci.conflicts.push_back(std::move(all));
      ci.problems.push_back(problem("blocker", "publish.deleteChanged"));
      liveAuthor(ctx, cl, it, ci);
    } else if (moved) {
      ci.rebase = true;
      ci.newBase = it.Base;
      ci.newDraft = it.Draft;
    }
    if (it.Kind == "global") {
      auto usage = cl.GlobalUsage(cms::Ctx(ctx), it.CMSID);
      if (usage.ok() && !usage->empty()) {
        ci.problems.push_back(problem("blocker", "publish.globalInUse", {{"count", int64_t(usage->size())}}));
      }
    }
    if (!someAuthorCan(c, authors, it)) lockedProblem(ci, c, "", {});
    return ci;
  }

  mergeReport report;
  auto [nb, nd] = mergeMaps("", it.Base, live->Base, it.Draft, nullptr, report);
  std::set<std::string> conflictPaths;
  for (const auto& fc : report.conflicts) {
    ci.conflicts.push_back(conflictView(c, fields, it, !known(fc.path), fc));
    conflictPaths.insert(fc.path);
  }
  bool anyRemoved =
      std::any_of(ci.conflicts.begin(), ci.conflicts.end(), [](const conflictOut& x) { return x.removed; });
  // The merge knows nothing of the collection's fields, so a draft change to a removed field can
  // pass it without a conflict. It is added here as one; conflictPaths keeps a field the merge
  // already reported from appearing twice.
  for (const auto& path : deltaPaths(draftDelta(it.Base, it.Draft))) {
    if (known(path) || conflictPaths.contains(path)) continue;
    static const bj::value null;
    auto at = [&](const bj::object& o) {
      const bj::value* v = valueAt(o, path);
      return v ? *v : null;
    };
    fieldConflict fc{path, std::string(fieldName(path)), at(it.Base), at(live->Base), at(it.Draft), {}};
    ci.conflicts.push_back(conflictView(c, fields, it, true, fc));
    anyRemoved = true;
  }
  // The time alone is enough: an object saved again without a relevant difference still leads to a
  // rebase, only without the warning, as live_fields is then empty.
  ci.live_changed = !report.conflicts.empty() || !report.adopted.empty() || !report.same.empty() ||
                    !report.merged.empty() || live->UpdatedAt != it.BaseUpdatedAt;
  ci.live_fields = report.adopted;
  ci.live_fields.insert(ci.live_fields.end(), report.merged.begin(), report.merged.end());

  if (!ci.conflicts.empty()) {
    if (anyRemoved) ci.problems.push_back(problem("blocker", "publish.fieldRemoved"));
    if (!report.conflicts.empty()) {
      // Counts the merge's conflicts only. With two of them and one removed field added above,
      // ci.conflicts holds three entries and the count is 2.
      ci.problems.push_back(problem("blocker", "publish.conflict", {{"count", int64_t(report.conflicts.size())}}));
    }
    liveAuthor(ctx, cl, it, ci);
    // With open conflicts there is no usable merge result: the fields are taken from the item as
    // stored, and newBase and newDraft stay unset, which keeps publishCheck from treating the item
    // as rebased.
    ci.fields = deltaPaths(draftDelta(it.Base, it.Draft));
    return ci;
  }
  if (ci.live_changed) {
    ci.rebase = true;
    ci.newBase = std::move(nb);
    ci.newDraft = std::move(nd);
    if (!ci.live_fields.empty()) {
      ci.problems.push_back(
          problem("warning", "publish.rebased",
                  {{"fields", fieldNames(fields, it, ci.live_fields)}, {"paths", textList(ci.live_fields)}}));
    }
    if (!report.same.empty()) {
      ci.problems.push_back(
          problem("info", "publish.sameChange",
                  {{"fields", fieldNames(fields, it, report.same)}, {"paths", textList(report.same)}}));
    }
  } else {
    ci.newBase = it.Base;
    ci.newDraft = it.Draft;
  }
  // Must follow the rebase: a draft change that no longer differs from the new base drops out, and
  // if nothing is left the item becomes "unchanged".
  ci.fields = deltaPaths(draftDelta(*ci.newBase, *ci.newDraft));
  if (ci.fields.empty()) {
    ci.action = "unchanged";
    ci.problems.push_back(problem("info", "publish.unchanged"));
    return ci;
  }
  // The locked fields are gathered first, so that one problem names them all.
  std::vector<std::string> locked;
  for (const auto& path : ci.fields) {
    if (!fieldStillAllowed(rules, authors, it, path, it.Base, it.Draft)) locked.push_back(path);
  }
  if (!locked.empty()) lockedProblem(ci, c, fieldNames(fields, it, locked), locked);
  return ci;
}

// ---- The package ----

Result<checkResult> publisher::publishCheck(const Context& ctx, const wsCtx& c, const store::Package& p) {
  // Findings are collected instead of stopping at the first, so the asking user sees them
  // together. Only a failure to read what the check needs is returned as an error.
  TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, s.Store.ListItems(p.ID));
  checkResult res;
  res.content_hash = p.ContentHash;
  auto [allowed, denied] = publishAllowed(c, items);
  res.can_publish = allowed;
  if (!allowed) {
    std::vector<std::string> labels;
    for (const auto& key : denied) {
      auto a = c.rules->Areas.find(key);
      labels.push_back(a != c.rules->Areas.end() && !a->second.Label.empty() ? a->second.Label : key);
    }
    res.problems.push_back(
        problem("blocker", "publish.denied", {{"areas", joined(labels)}, {"owners_only", c.ws.OwnersPublishOnly}}));
  }
  if (p.State == "publishing") {
    res.problems.push_back(problem("blocker", "publish.inProgress"));
  } else if (p.State == "publish_failed" && p.Pending()) {
    // A failed publish with its batch still stored is a retry. Pending makes the check end early
    // below, before the CMS is asked about any item.
    res.pending = true;
  } else if (p.State != "ready" && p.State != "publish_failed") {
    res.problems.push_back(problem("blocker", "publish.notReady", {{"state", p.State}}));
  }
  if (c.ws.Archived) {
    res.problems.push_back(problem("blocker", "workspace.archived"));
  } else if (c.ws.Frozen) {
    res.problems.push_back(problem("blocker", "workspace.frozen"));
  }
  if (items.empty()) res.problems.push_back(problem("blocker", "package.empty"));
  const std::string itemsHash = contentHash(items);
  // Two separate mismatches: the stored items no longer give the package's hash, or an override
  // was granted for other content than the package has now.
  if (itemsHash != p.ContentHash || (p.Override && p.Override->ContentHash != p.ContentHash)) {
    res.problems.push_back(problem("blocker", "publish.contentChanged"));
  }
  if (res.pending || p.State == "published" || p.State == "discarded") {
    res.finish();
    return res;
  }

  TP_ASSIGN_OR_RETURN(cms::Client cl, s.cms_->client(s.cms_->config()));
  // Drops the cached tree first, so that the parent and mount checks of the items see the pages as
  // they are now.
  s.cms_->invalidatePageTree();
  TP_ASSIGN_OR_RETURN(std::shared_ptr<const pageTree> tree, s.cms_->tree(ctx));
  authorMap authors = authorSubjects(c, p, items);
  // What every item needs from the store and the settings is read once, before the items' reads
  // start: the items' work then shares nothing but the CMS client.
  checkShared shared;
  shared.others = s.otherPackagesOf(c.user, p.ID);
  bool newPages = false;
  for (const auto& it : items) {
    // Several items of one collection share a single read of its fields.
    if (it.Kind == "item" && !shared.fields.contains(it.CollectionID)) {
      shared.fields.emplace(it.CollectionID, collectionFields(s.Store, it.CollectionID));
    }
    newPages = newPages || (it.Kind == "page" && it.Op == "create");
  }
  if (newPages) shared.layouts = s.cms_->statusCopy().layouts;
  // The items' CMS reads run a few at a time; the result keeps the item order.
  std::vector<checkItem> checked(items.size());
  // Each call moves its own items[i] and writes its own slot of the presized checked, so no lock
  // is needed and the order of completion does not matter. Redaction belongs to the same call and
  // follows checkOne. If several items fail, the error of the lowest one is returned.
  TP_RETURN_IF_ERROR(forEachBounded(ctx, items.size(), kCMSReadsAtOnce,
                                    [&](size_t i) -> Err {
                                      TP_ASSIGN_OR_RETURN(checked[i], checkOne(ctx, c, cl, *tree, p,
                                                                               std::move(items[i]), authors, shared));
                                      redactCheck(c, fieldsOf(shared.fields, checked[i].item), checked[i]);
                                      return {};
                                    }),
                     "");
  items.clear();  // each moved into its check
  res.items = std::move(checked);
  for (const auto& ci : res.items) res.counts[ci.action]++;
  // Only now may the lists be moved out: until the last call has returned, the item checks hold
  // references into them.
  res.fields = std::move(shared.fields);

  // A rebase changes base and draft alike, so the content hash stays; anything else is refused.
  // Without a rebase the items are as read.
  auto rebased = [](const checkItem& ci) { return ci.rebase && ci.conflicts.empty() && ci.newBase && ci.newDraft; };
  std::string checkedHash = itemsHash;
  if (std::any_of(res.items.begin(), res.items.end(), rebased)) {
    std::vector<store::PackageItem> copies;
    copies.reserve(res.items.size());
    for (const auto& ci : res.items) {
      // The rebase is tried on copies, so res.items keeps the items as read next to their newBase
      // and newDraft. Items with conflicts enter the hash unchanged.
      store::PackageItem copy = ci.item;
      if (rebased(ci)) {
        copy.Base = *ci.newBase;
        copy.Draft = *ci.newDraft;
      }
      copies.push_back(std::move(copy));
    }
    checkedHash = contentHash(copies);
  }
  if (checkedHash != p.ContentHash) res.problems.push_back(problem("blocker", "publish.rebaseFailed"));

  TP_ASSIGN_OR_RETURN(std::vector<store::PackageAsset> assets, s.Store.ListAssets(p.ID));
  std::set<int64_t> used;
  for (const auto& ci : res.items) {
    // A delete sends no content, so numbers in its draft do not count as use of a file.
    if (ci.item.Op == "delete") continue;
    for (const auto& [key, v] : ci.item.Draft) collectNumbers(v, used);
  }
  for (const auto& a : assets) {
    // Use is decided by number alone: if the drafts contain 7 and 12 and the package has the files
    // 12 and 30, file 12 is listed and unused becomes 1. Any number that equals a file's id
    // counts, whatever field it stands in.
    if (used.contains(a.FileID)) {
      res.files.push_back(fileRef{a.FileID, a.Name});
    } else {
      res.unused++;
    }
  }
  if (res.unused > 0) res.problems.push_back(problem("info", "publish.unusedFiles", {{"count", res.unused}}));
  res.finish();
  return res;
}

// ---- Handler ----

void Server::postPublishCheck(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  auto res = publisher(*this).publishCheck(r.Ctx, *l.ctx, l.pkg);
  if (!res.ok()) return replyErr(w, res.error());
  // A blocked check is still a successful answer with status 200; its blockers are in the body.
  // Error replies are for a package that could not be loaded or a check that could not be carried
  // out.
  writeJSON(w, 200, *res);
}

}  // namespace tp::server
