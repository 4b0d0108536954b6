// Item previews: the types and helpers of rendering a draft through the CMS preview, the
// in-memory cache of preview documents served at "/preview/{token}", and the visual-editor script
// that every preview document loads.
//
// Nothing here renders HTML itself: `renderPreview` (a Server method, preview_render.cc) builds the
// CMS preview input from the package's drafts, with references to global blocks of the package
// replaced by their drafts (`substituteGlobals`, `applyOverrides`), and the CMS renders it with the
// site's templates. `publishDoc` stores the answer as a preview document for 15 minutes.
//
// Thread-safety: the free functions are stateless. `docCache` is shared by every request; its one
// mutex guards the documents and their byte count, held for a whole put (eviction included) or
// get. The visual-editor script's facts are computed once (`visualJS`) and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/content.h"

namespace tp::server {

struct pageTree;  // cms.h
class cmsState;
class Server;

// A page named in a preview answer. A page missing from the page tree is named "#<id>" with an
// empty path and no site. The page rendered at carries the title and path of the draft the
// document shows of it, where they come from a draft.
struct pageRef {
  int64_t id = 0;
  std::string title;
  std::string path;
  std::optional<std::string> site;         // the title of the page's root page
  std::optional<std::string> draft_title;  // the draft's title, when not blank
  std::optional<std::string> draft_path;   // the path the draft gives the page, when it changes it

  static auto JSONFields() {
    return json::List{json::F("id", &pageRef::id),
                      json::F("title", &pageRef::title),
                      json::F("path", &pageRef::path),
                      json::OmitEmpty("site", &pageRef::site),
                      json::OmitEmpty("draft_title", &pageRef::draft_title),
                      json::OmitEmpty("draft_path", &pageRef::draft_path)};
  }
};
// The reference of page id in tree.
pageRef pageRefOf(const pageTree& tree, int64_t id);

// The outcome of rendering one item.
struct previewResult {
  std::string HTML;                 // the CMS's answer; empty when nothing was rendered
  int Status = 0;                   // the CMS's status (below 300, or 422); 0 when nothing was rendered
  std::optional<pageRef> Target;    // the page rendered at
  std::vector<pageRef> Candidates;  // pages that suit the item
  std::string Note;                 // one "preview." note code, or empty
};

// Admits a target page that is not among the candidates (page tree, page id).
using previewAllow = std::function<bool(const pageTree&, int64_t)>;

// The workspace rule of item previews: a target page lies in one of the mounted pages' subtrees,
// at most 63 levels below the mounted page.
previewAllow pageMountRule(std::vector<int64_t> mountedPages);

// The longest rest (path below a page's address) a preview accepts, in bytes.
inline constexpr size_t kMaxPreviewRest = 300;

// Renders one item through the CMS preview: items are the package's items whose drafts are
// substituted (none: no drafts), data takes the place of item's draft; a public preview ignores
// target and rest; allow admits target pages beyond the candidates. Refusals are "preview."
// codes; CMS errors pass through.
Result<previewResult> renderPreview(Server& s, cmsState& cm, const Context& ctx,
                                    const std::vector<store::PackageItem>* items, const store::PackageItem& item,
                                    const boost::json::object& data, bool isPublic, const previewAllow& allow,
                                    int64_t target, const std::optional<std::string>& rest);

// ---- Block substitution ----

// Global block CMS id → the block list that stands in for it.
using globalIndex = std::unordered_map<int64_t, boost::json::array>;

// What one preview may produce: at most this many blocks (global references expanded included),
// nested at most this deep (a top-level block lies at depth 1), and at most this many bytes of
// blocks in the JSON form sent to the CMS. Drafts nested deeper are not stored either. The byte
// limit is that of a rendered preview document: an input larger than that renders a page too large
// to be kept (blocks put their parameters into the page).
inline constexpr size_t kMaxPreviewBlocks = 20000;
inline constexpr size_t kMaxBlockDepth = 64;
inline constexpr size_t kMaxPreviewInput = size_t(8) << 20;

// The share of the limits one preview has used; exceeded once a limit was passed, and tooManyBytes
// when that limit was the byte limit.
struct expandBudget {
  size_t blocks = 0;
  size_t bytes = 0;
  bool exceeded = false;
  bool tooManyBytes = false;
};

// The list with every reference to a global block of the index replaced by that block's list
// (overrides applied, substituted in turn), at any slot depth. Elements that are not objects are
// dropped; references outside the index, and a reference met again inside its own expansion,
// stay references. expanding holds the globals on the current expansion path (start empty).
// The work is bounded by budget (a fresh one when null): the bytes of every block are counted
// before it is copied, and once the budget is exceeded the walk stops and the list returned is
// incomplete.
boost::json::array substituteGlobals(const boost::json::array& list, const globalIndex& idx,
                                     std::set<int64_t>& expanding, expandBudget* budget = nullptr);
// The nesting depth of a block list (0 for a list without blocks); the walk stops as soon as it
// passes limit and then answers a depth above limit.
size_t blockDepth(const boost::json::array& list, size_t limit);
// A copy of list with the overrides (block id → parameter values; null removes one) written into
// the blocks' params at any slot depth; the list itself when overrides is null or empty.
boost::json::array applyOverrides(const boost::json::array& list, const boost::json::object* overrides);
// Whether the list references global block id at any slot depth.
bool usesGlobal(const boost::json::array& list, int64_t id);

// The text form of an item's detail value in its address: a text unchanged, an integral number as
// plain digits (1000000, never an exponent), another number in its shortest decimal form, true or
// false; "" for null, lists and objects.
std::string detailText(const boost::json::value& v);

// ---- Preview documents ----

// How many documents and bytes the cache holds at most, the largest page it stores, and how long
// a document lives.
inline constexpr size_t kMaxPreviewDocs = 1000;
inline constexpr size_t kMaxPreviewBytes = size_t(128) << 20;
inline constexpr size_t kMaxPreviewPage = size_t(8) << 20;
inline constexpr Duration kPreviewTTL = std::chrono::minutes(15);

// The page stored in place of one that is too large, and the answer for an unknown token.
inline constexpr std::string_view kPreviewTooLargePage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:14px sans-serif;color:#888;display:grid;"
    "place-items:center;height:90vh\">Preview too large</body>";
inline constexpr std::string_view kPreviewGonePage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:14px sans-serif;color:#888;display:grid;"
    "place-items:center;height:90vh\">\u27f3</body>";

class docCache {
 public:
  // Stores page until now + 15 minutes and gives its token; "" when the page is larger than 8 MiB.
  // Expired documents go first; at 1,000 documents or 128 MiB, the earliest to expire.
  std::string put(std::string page, Time now);
  // The page of token, unless it is unknown or expired.
  std::optional<std::string> get(std::string_view token, Time now);
  // Stores the rendered page (with the visual-editor script) as a preview document: its address
  // "/preview/<token>", or "" when nothing was rendered.
  std::string publish(const previewResult& res, Time now);

  size_t sizeForTesting();
  size_t bytesForTesting();

 private:
  struct doc {
    std::string html;
    Time exp;
  };
  // Makes room for an incoming page of n bytes; mu_ held.
  void evict(Time now, size_t n);

  std::mutex mu_;
  std::unordered_map<std::string, doc> m_;  // guarded by mu_
  size_t bytes_ = 0;                        // guarded by mu_: the sum of the stored pages' lengths
};

// ---- The visual-editor script ----

// The script and what is derived from it once at start.
struct visualScript {
  std::string_view js;    // the bytes served at "/preview-editor.js"
  std::string hash;       // 12 lower-case hex digits of its SHA-256
  std::string integrity;  // "sha384-" + standard base64 of its SHA-384
  std::string tag;        // the script element inserted into preview documents
};
// The compiled-in script (a small stand-in that only announces itself when the program was
// built without it), computed on first use.
const visualScript& visualJS();
// page with the script tag inserted before its last "</body>" (any letter case), or appended.
std::string withVisual(std::string_view page);

}  // namespace tp::server
