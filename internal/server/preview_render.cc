// Rendering one package item through the CMS preview: choosing the page to render at, building the
// preview input from the package's drafts, and the substitution of global blocks.
#include <cmath>
#include <cstdio>

#include "internal/auth/text.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/server/preview.h"
#include "internal/store/content.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// The id of a global-block reference: its number (toInt64); a text names no global block.
int64_t globalID(const boost::json::value& v) { return v.is_string() ? 0 : toInt64(v); }

namespace bj = boost::json;

const bj::array* listOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

const bj::object* objectOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

// A text value of the draft: none when the draft lacks the key, "" for a value that is no text.
std::optional<std::string> draftText(const bj::object& draft, std::string_view key) {
  const bj::value* v = draft.if_contains(key);
  if (!v) return std::nullopt;
  return v->is_string() ? std::string(v->as_string()) : std::string();
}

// The blocks of a page as the CMS stores them; an undecodable value counts as none.
bj::array decodeBlocks(const json::Raw& raw) {
  if (raw.text.empty()) return {};
  auto v = json::Parse(raw.text);
  if (!v.ok() || !v->is_array()) return {};
  return std::move(v->as_array());
}

// Writes an override's values into a block's parameters (null removes one).
void writeOverrides(bj::object& params, const bj::object& values) {
  for (const auto& [k, v] : values) {
    if (v.is_null()) {
      params.erase(k);
    } else {
      params[k] = v;
    }
  }
}

void overrideWalk(bj::array& list, const bj::object& overrides) {
  for (bj::value& el : list) {
    if (!el.is_object()) continue;
    bj::object& b = el.as_object();
    if (!b.contains("global")) {
      const bj::value* id = b.if_contains("id");
      if (id && id->is_string() && !id->as_string().empty()) {
        const bj::object* values = objectOf(overrides, id->as_string());
        if (values && !values->empty()) {
          bj::value& params = b["params"];
          if (!params.is_object()) params = bj::object();
          writeOverrides(params.as_object(), *values);
        }
      }
    }
    if (bj::value* slots = b.if_contains("slots"); slots && slots->is_object()) {
      for (auto& [name, slot] : slots->as_object()) {
        if (slot.is_array()) overrideWalk(slot.as_array(), overrides);
      }
    }
  }
}

}  // namespace

// ---- Substitution ----

namespace {

// The parameters of block b with the values of overrides written in (null removes one). A
// parameter that an override replaces or removes is not copied.
bj::value overriddenParams(const bj::object& b, const bj::object& values) {
  const bj::value* params = b.if_contains("params");
  bj::object p;
  if (params && params->is_object()) {
    for (const auto& [k, v] : params->as_object()) {
      if (!values.contains(k)) p[k] = v;
    }
  }
  writeOverrides(p, values);
  return p;
}

// The length of v in the JSON form the CMS is sent.
size_t encodedSize(const bj::value& v) {
  auto text = json::Marshal(v);
  return text.ok() ? text->size() : 0;
}

// Counts n more bytes of the input; false once the budget is spent.
bool spend(expandBudget& budget, size_t n) {
  budget.bytes += n;
  if (budget.bytes > kMaxPreviewInput) budget.exceeded = budget.tooManyBytes = true;
  return !budget.exceeded;
}

// The bytes of an object member's key around its value: the quoted key, the colon and a comma.
size_t memberSize(std::string_view key) { return key.size() + 4; }

// One level of substitution: list at nesting depth (top level 1), with the overrides of the
// global being expanded (none outside one). Blocks are built anew key by key, so nothing below
// a block is copied more than once; every block produced and every expansion counts against
// the budget, the bytes of each part before it is copied, and the walk stops once it is spent.
bj::array substituteLevel(const bj::array& list, const globalIndex& idx, std::set<int64_t>& expanding,
                          const bj::object* overrides, size_t depth, expandBudget& budget) {
  bj::array out;
  if (budget.exceeded || !spend(budget, 2)) return out;
  out.reserve(list.size());
  for (const bj::value& el : list) {
    if (!el.is_object()) continue;
    if (depth > kMaxBlockDepth || ++budget.blocks > kMaxPreviewBlocks) {
      budget.exceeded = true;
      return out;
    }
    const bj::object& b = el.as_object();
    if (const bj::value* g = b.if_contains("global")) {
      int64_t id = globalID(*g);
      auto it = idx.find(id);
      if (it == idx.end() || expanding.count(id)) {
        if (!spend(budget, encodedSize(el) + 1)) return out;
        out.push_back(el);
        continue;
      }
      const bj::object* own = objectOf(b, "overrides");
      expanding.insert(id);
      bj::array expanded =
          substituteLevel(it->second, idx, expanding, own && !own->empty() ? own : nullptr, depth, budget);
      expanding.erase(id);
      if (budget.exceeded) return out;
      for (bj::value& e : expanded) out.push_back(std::move(e));
      continue;
    }
    const bj::object* values = nullptr;
    if (overrides) {
      const bj::value* id = b.if_contains("id");
      if (id && id->is_string() && !id->as_string().empty()) values = objectOf(*overrides, id->as_string());
      if (values && values->empty()) values = nullptr;
    }
    const bj::object* slots = objectOf(b, "slots");
    if (!slots && !values) {
      if (!spend(budget, encodedSize(el) + 1)) return out;
      out.push_back(el);
      continue;
    }
    if (!spend(budget, 3)) return out;  // the braces and the comma
    bj::object copy;
    copy.reserve(b.size() + 1);
    for (const auto& [k, v] : b) {
      if (!spend(budget, memberSize(k))) return out;
      if (k == "params" && values) {
        bj::value p = overriddenParams(b, *values);
        if (!spend(budget, encodedSize(p))) return out;
        copy[k] = std::move(p);
      } else if (k == "slots" && slots) {
        if (!spend(budget, 2)) return out;
        bj::object newSlots;
        for (const auto& [name, slot] : *slots) {
          if (!slot.is_array()) continue;
          if (!spend(budget, memberSize(name))) return out;
          newSlots[name] = substituteLevel(slot.as_array(), idx, expanding, overrides, depth + 1, budget);
          if (budget.exceeded) return out;
        }
        copy[k] = std::move(newSlots);
      } else {
        if (!spend(budget, encodedSize(v))) return out;
        copy[k] = v;
      }
    }
    if (values && !copy.contains("params")) {
      bj::value p = overriddenParams(b, *values);
      if (!spend(budget, memberSize("params") + encodedSize(p))) return out;
      copy["params"] = std::move(p);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

bj::array substituteGlobals(const bj::array& list, const globalIndex& idx, std::set<int64_t>& expanding,
                            expandBudget* budget) {
  expandBudget local;
  return substituteLevel(list, idx, expanding, nullptr, 1, budget ? *budget : local);
}

size_t blockDepth(const bj::array& list, size_t limit) {
  // Iterative, so that a list nested far deeper than any limit costs no stack.
  struct level {
    const bj::array* list;
    size_t depth;
  };
  std::vector<level> todo{{&list, 1}};
  size_t deepest = list.empty() ? 0 : 1;
  while (!todo.empty()) {
    level cur = todo.back();
    todo.pop_back();
    for (const bj::value& el : *cur.list) {
      if (!el.is_object()) continue;
      deepest = std::max(deepest, cur.depth);
      if (deepest > limit) return deepest;
      const bj::object* slots = objectOf(el.as_object(), "slots");
      if (!slots) continue;
      for (const auto& [name, slot] : *slots) {
        if (slot.is_array()) todo.push_back({&slot.as_array(), cur.depth + 1});
      }
    }
  }
  return deepest;
}

bj::array applyOverrides(const bj::array& list, const bj::object* overrides) {
  if (!overrides || overrides->empty()) return list;
  bj::array copy = list;  // a deep copy
  overrideWalk(copy, *overrides);
  return copy;
}

bool usesGlobal(const bj::array& list, int64_t id) {
  for (const bj::value& el : list) {
    if (!el.is_object()) continue;
    const bj::object& b = el.as_object();
    if (const bj::value* g = b.if_contains("global"); g && globalID(*g) == id) return true;
    if (const bj::object* slots = objectOf(b, "slots")) {
      for (const auto& [name, slot] : *slots) {
        if (slot.is_array() && usesGlobal(slot.as_array(), id)) return true;
      }
    }
  }
  return false;
}

std::string detailText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.as_string());
    case bj::kind::int64:
      return std::to_string(v.as_int64());
    case bj::kind::uint64:
      return std::to_string(v.as_uint64());
    case bj::kind::double_: {
      double d = v.as_double();
      if (!std::isfinite(d)) return "";
      if (d == std::trunc(d)) {
        char buf[400];  // the largest double has 309 digits
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
      }
      return json::FormatFloat(d);
    }
    case bj::kind::bool_:
      return v.as_bool() ? "true" : "false";
    default:
      return "";
  }
}

pageRef pageRefOf(const pageTree& tree, int64_t id) {
  pageRef ref;
  ref.id = id;
  auto it = tree.nodes.find(id);
  if (it == tree.nodes.end()) {
    ref.title = "#" + std::to_string(id);
    return ref;
  }
  ref.title = it->second.title;
  ref.path = it->second.path;
  // A page whose site root is missing from an inconsistent tree gets no site.
  if (const pageNode* root = tree.site(id)) ref.site = root->title;
  return ref;
}

previewAllow pageMountRule(std::vector<int64_t> mountedPages) {
  return [mounts = std::move(mountedPages)](const pageTree& tree, int64_t id) {
    for (int64_t m : mounts) {
      if (tree.contains(m, id)) return true;
    }
    return false;
  };
}

// ---- Rendering ----

namespace {

// What one rendering collects: the drafts of the package by CMS id, and the CMS input.
struct renderJob {
  cms::Ctx ctx;
  const cms::Client& client;
  std::unordered_map<int64_t, const bj::object*> pages;  // page CMS id → its draft
  globalIndex globals;                                   // global CMS id → its blocks
  cms::PreviewInput in;
  expandBudget budget;  // shared by every list of this one preview

  Result<bj::array> substitute(const bj::array& list) {
    std::set<int64_t> expanding;
    bj::array out = substituteGlobals(list, globals, expanding, &budget);
    if (budget.tooManyBytes) return Err(errPreviewInputTooLarge);
    if (budget.exceeded) return Err(errPreviewTooLarge);
    return out;
  }
  Err setBlocks(const bj::array& list) {
    TP_ASSIGN_OR_RETURN(bj::array b, substitute(list));
    if (b.empty()) {
      in.Blocks.reset();
    } else {
      in.Blocks = std::move(b);
    }
    return {};
  }
  void takeTexts(const bj::object& draft) {
    if (auto t = draftText(draft, "title")) in.Title = std::move(t);
    if (auto t = draftText(draft, "description")) in.Description = std::move(t);
  }
  // The content of page id: its draft when the package holds one; else, while global blocks of the
  // package may appear in it, its current blocks from the CMS; else the CMS renders it as stored.
  Err loadPage(int64_t id) {
    if (auto it = pages.find(id); it != pages.end()) {
      takeTexts(*it->second);
      const bj::array* blocks = listOf(*it->second, "blocks");
      return setBlocks(blocks ? *blocks : bj::array());
    }
    if (globals.empty()) return {};
    auto page = client.Page(ctx, id);
    if (!page.ok()) return page.error();
    return setBlocks(decodeBlocks(page->Blocks));
  }
};

// The title and path a draft gives the page rendered at: the title when not blank; for a new page
// its path as the package has it; for a page below a site's root page, its path with the draft's
// slug as the last part where that differs.
void nameByDraft(pageRef& ref, const bj::object& draft, const store::PackageItem* created, bool root) {
  store::PackageItem it;
  it.Kind = "page";
  it.Op = created ? "create" : "update";
  it.Path = created ? created->Path : ref.path;
  it.Draft = draft;
  labelFromDraft(it, {});
  if (!it.Label.empty()) ref.draft_title = std::move(it.Label);
  if (created) {
    ref.draft_path = std::move(it.Path);
    return;
  }
  const bj::value* slug = draft.if_contains("slug");
  const std::string_view s = slug && slug->is_string() ? auth::TrimSpace(slug->get_string()) : "";
  const size_t slash = ref.path.rfind('/');
  if (root || s.empty() || slash == std::string::npos || std::string_view(ref.path).substr(slash + 1) == s) return;
  ref.draft_path = ref.path.substr(0, slash + 1) + std::string(s);
}

// The page the caller chose, when a candidate or the allow rule admits it; 0 for none.
Result<int64_t> chooseTarget(int64_t target, const std::vector<pageRef>& candidates, const previewAllow& allow,
                             const pageTree& tree) {
  if (target == 0) return int64_t(0);
  for (const pageRef& c : candidates) {
    if (c.id == target) return target;
  }
  if (allow && allow(tree, target)) return target;
  return Err(errPreviewTargetNotAllowed);
}

// A rest text as path segments: "/" trimmed at both ends, split at "/"; none when nothing is left.
std::optional<std::vector<std::string>> restSegments(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (;;) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Result<previewResult> renderPreview(Server& s, cmsState& cm, const Context& ctx,
                                    const std::vector<store::PackageItem>* items, const store::PackageItem& item,
                                    const bj::object& data, bool isPublic, const previewAllow& allow, int64_t target,
                                    const std::optional<std::string>& rest) {
  TP_ASSIGN_OR_RETURN(cms::Client client, cm.client(cm.config()));
  TP_ASSIGN_OR_RETURN(std::shared_ptr<const pageTree> tree, cm.tree(ctx));

  renderJob job{cms::Ctx(ctx), client, {}, {}, {}};
  // The drafts of the package's objects that exist in the CMS and stay there; the rendered
  // item's own content is data.
  if (items) {
    for (const store::PackageItem& it : *items) {
      if (it.CMSID == 0 || it.Op == "delete") continue;
      const bj::object& content = it.ID == item.ID ? data : it.Draft;
      if (it.Kind == "page") {
        job.pages[it.CMSID] = &content;
      } else if (it.Kind == "global") {
        const bj::array* blocks = listOf(content, "blocks");
        job.globals[it.CMSID] = blocks ? *blocks : bj::array();
      }
    }
  }

  previewResult res;
  std::optional<std::string> restText = rest;
  if (isPublic) {
    target = 0;
    restText.reset();
  }
  if (restText && restText->size() > kMaxPreviewRest) return Err(errPreviewTargetNotAllowed);

  int64_t page = 0;  // the page to render at
  if (item.Kind == "item") {
    std::optional<cms::Collection> col = s.collectionInfo(ctx, item.CollectionID);
    if (!col) return Err(errPreviewCollectionUnknown);
    if (col->DetailPageID != 0) res.Candidates.push_back(pageRefOf(*tree, col->DetailPageID));
    TP_ASSIGN_OR_RETURN(page, chooseTarget(target, res.Candidates, allow, *tree));
    if (page == 0) page = col->DetailPageID;
    if (page == 0) {
      res.Note = "preview.choosePage";
      return res;
    }
    TP_RETURN_IF_ERROR(job.loadPage(page));
    const bj::object* fieldsIn = objectOf(data, "data");
    bj::object values = fieldsIn ? clone(*fieldsIn) : bj::object();
    for (const store::CMSField& f : collectionFields(s.Store, item.CollectionID)) {
      if (f.Type != "blocks") continue;
      if (bj::value* v = values.if_contains(f.Name); v && v->is_array()) {
        TP_ASSIGN_OR_RETURN(*v, job.substitute(v->as_array()));
      }
    }
    if (restText) {
      job.in.Rest = restSegments(*restText);
    } else if (page == col->DetailPageID && !col->DetailField.empty()) {
      const bj::value* v = values.if_contains(col->DetailField);
      std::string text = v ? detailText(*v) : "";
      if (!text.empty()) job.in.Rest = std::vector<std::string>{std::move(text)};
    }
    if (item.Op == "delete") {
      res.Note = "preview.willDelete";
    } else {
      job.in.Item = cms::PreviewItem{col->Slug, item.CMSID, std::move(values)};
    }
  } else if (item.Kind == "page" && item.Op == "create") {
    res.Candidates.push_back(pageRefOf(*tree, item.ParentID));
    TP_ASSIGN_OR_RETURN(int64_t chosen, chooseTarget(target, res.Candidates, allow, *tree));
    res.Note = "preview.newPage";
    cmsStatus status = cm.statusCopy();
    for (const cms::PageLayout& l : status.layouts) {
      if (l.ID != item.LayoutID) continue;
      job.in.HTML = l.HTML;
      job.in.Head = "";
      res.Note = "preview.newPageLayout";
      break;
    }
    job.takeTexts(data);
    const bj::array* blocks = listOf(data, "blocks");
    TP_RETURN_IF_ERROR(job.setBlocks(blocks ? *blocks : bj::array()));
    page = chosen != 0 ? chosen : item.ParentID;
  } else if (item.Kind == "page" && item.Op == "delete") {
    page = item.CMSID;
    res.Note = "preview.willDelete";
  } else if (item.Kind == "page") {
    page = item.CMSID;
    TP_RETURN_IF_ERROR(job.loadPage(page));
  } else if (item.Kind == "global") {
    const bj::array* own = listOf(data, "blocks");
    const bj::array ownBlocks = own ? *own : bj::array();
    if (item.CMSID != 0) {
      auto uses = client.GlobalUsage(job.ctx, item.CMSID);
      if (uses.ok()) {
        for (const cms::Usage& u : *uses) {
          if (u.Kind == "page" && tree->nodes.count(u.ID)) res.Candidates.push_back(pageRefOf(*tree, u.ID));
        }
      }
      job.globals[item.CMSID] = ownBlocks;
    }
    TP_ASSIGN_OR_RETURN(page, chooseTarget(target, res.Candidates, allow, *tree));
    if (page == 0 && !res.Candidates.empty()) page = res.Candidates.front().id;
    if (page == 0) {
      res.Note = "preview.choosePage";
      return res;
    }
    bj::array pageBlocks;
    if (auto it = job.pages.find(page); it != job.pages.end()) {
      job.takeTexts(*it->second);
      const bj::array* b = listOf(*it->second, "blocks");
      if (b) pageBlocks = *b;
    } else {
      auto p = client.Page(job.ctx, page);
      if (!p.ok()) return p.error();
      pageBlocks = decodeBlocks(p->Blocks);
    }
    if (item.CMSID == 0 || !usesGlobal(pageBlocks, item.CMSID)) {
      pageBlocks = ownBlocks;
      res.Note = "preview.globalStandalone";
    }
    TP_RETURN_IF_ERROR(job.setBlocks(pageBlocks));
  }

  if (page == 0 || !tree->nodes.count(page)) return Err(errPreviewPageUnknown);
  res.Target = pageRefOf(*tree, page);
  // A new page is rendered in place of another; a page of the package with its draft.
  if (item.Kind == "page" && item.Op == "create") {
    nameByDraft(*res.Target, data, &item, false);
  } else if (auto d = job.pages.find(page); d != job.pages.end()) {
    nameByDraft(*res.Target, *d->second, nullptr, tree->nodes.at(page).parent_id == 0);
  }
  TP_ASSIGN_OR_RETURN(cms::Preview out, client.Preview(job.ctx, page, job.in));
  res.HTML = std::move(out.HTML);
  res.Status = out.Status;
  return res;
}

}  // namespace tp::server
