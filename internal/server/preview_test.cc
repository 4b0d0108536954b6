// Item previews: block substitution, the rendering of items through the fake CMS's preview, the
// preview-document cache and its public route, and the visual-editor script route.
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;

// V, Arr, O and enc take fixed test texts, so they unwrap results without checking them. Arr and O
// also expect the text to hold an array or an object respectively.
bj::value V(std::string_view text) { return json::Parse(text).value(); }
bj::array Arr(std::string_view text) { return V(text).as_array(); }
bj::object O(std::string_view text) { return V(text).as_object(); }
// Both sides of a comparison pass through this function, so expected texts may list their keys in
// any order and use any spacing.
std::string enc(const bj::value& v) { return json::Marshal(v).value(); }
// The canonical text of a JSON text (keys sorted), for comparisons.
std::string canon(std::string_view text) { return enc(V(text)); }

// An error that carries no API code comes back with its text inside the marker, so a failed
// comparison shows what went wrong.
std::string codeOf(const Err& e) {
  const apierr::Error* c = apierr::As(e);
  return c ? c->Code : "<uncoded: " + e.Text() + ">";
}

// ---- Substitution ----

TEST(PreviewBlocks, SubstituteGlobals) {
  // While global 7 is being expanded its id stays in the expanding set. The reference to 7 inside
  // its own list therefore finds the id there and is copied as a reference, which ends the
  // recursion.
  globalIndex idx;
  idx[7] = Arr(R"([{"id":"g1","type":"text","params":{"a":1,"b":2}},{"global":7}])");  // contains itself
  idx[8] = Arr(R"([{"id":"h","type":"hero"}])");
  // Two cases rest on how an id is read. The number 8.9 is cut to 8 and expands, while the text
  // "8" counts as id 0, finds nothing in the index and stays as it was. "Side by side twice" shows
  // that an id blocks only its own nested expansion: it is erased once its list is done, so the
  // next sibling expands again.
  struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"self reference expanded once", R"([{"global":7}])",
       R"([{"id":"g1","type":"text","params":{"a":1,"b":2}},{"global":7}])"},
      {"overrides: null removes, a value sets", R"([{"global":7,"overrides":{"g1":{"a":null,"c":3}}}])",
       R"([{"id":"g1","type":"text","params":{"b":2,"c":3}},{"global":7}])"},
      {"an empty overrides object leaves the global untouched", R"([{"global":7,"overrides":{}}])",
       R"([{"id":"g1","type":"text","params":{"a":1,"b":2}},{"global":7}])"},
      {"a global outside the index stays a reference", R"([{"global":9,"overrides":{"x":{}}}])",
       R"([{"global":9,"overrides":{"x":{}}}])"},
      {"a global id written as text names no global", R"([{"global":"8"}])", R"([{"global":"8"}])"},
      {"non-objects dropped, slots substituted, non-list slots dropped",
       R"([1,"x",{"id":"c","type":"cols","slots":{"left":[{"global":8}],"bad":{"x":1}}}])",
       R"([{"id":"c","type":"cols","slots":{"left":[{"id":"h","type":"hero"}]}}])"},
      {"side by side twice", R"([{"global":8},{"global":8.9}])",
       R"([{"id":"h","type":"hero"},{"id":"h","type":"hero"}])"},
  };
  for (const auto& c : cases) {
    std::set<int64_t> expanding;
    bj::array in = Arr(c.in);
    // Without a budget argument the call counts against a fresh local one, so the cases do not add
    // up.
    bj::array out = substituteGlobals(in, idx, expanding);
    EXPECT_EQ(enc(out), enc(V(c.want))) << c.name;
    // Each id inserted for an expansion must be erased again. One left behind would keep later
    // references to that global from expanding when the caller reuses the set.
    EXPECT_TRUE(expanding.empty()) << c.name;
    EXPECT_EQ(enc(in), enc(V(c.in))) << c.name << ": the input list is not changed";
  }
}

TEST(PreviewBlocks, OverridesReachEveryDepthAndUsesGlobalFindsNestedReferences) {
  // The parameters of block "b" are a text on purpose: overrideWalk puts an empty object in their
  // place before it writes the value. The empty override for "a" must not give that block a
  // "params" key.
  bj::array list = Arr(R"([{"id":"a","type":"cols","slots":{"s":[{"id":"b","type":"text","params":"x"}]}}])");
  bj::object ov = O(R"({"b":{"t":"new"},"a":{}})");
  EXPECT_EQ(enc(applyOverrides(list, &ov)),
            canon(R"([{"id":"a","type":"cols","slots":{"s":[{"id":"b","type":"text","params":{"t":"new"}}]}}])"));
  EXPECT_EQ(enc(applyOverrides(list, nullptr)), enc(list));

  // The reference sits two slots down, so it is found only if the search recurses through each
  // level of slots.
  bj::array nested = Arr(R"([{"id":"a","slots":{"s":[{"id":"b","slots":{"t":[{"global":42}]}}]}}])");
  EXPECT_TRUE(usesGlobal(nested, 42));
  EXPECT_FALSE(usesGlobal(nested, 4));
  // A text id reads as 0, so it does not match 42 even though the digits are the same.
  EXPECT_FALSE(usesGlobal(Arr(R"([{"global":"42"}])"), 42));
  // Only a block's own "global" key and its slots are searched. A parameter that happens to be
  // called "global" is plain data.
  EXPECT_FALSE(usesGlobal(Arr(R"([{"id":"x","params":{"global":42}}])"), 42));
}

TEST(PreviewBlocks, DetailText) {
  // The result becomes a path segment, so whole floats are written out as digits: 12.0 gives "12"
  // and 1e21 gives 22 digits instead of an exponent. The last number, 2^64-1, does not fit a
  // signed 64-bit integer and takes the unsigned branch. Null, lists and objects give "", which
  // callers treat as no segment.
  struct {
    const char* in;
    const char* want;
  } cases[] = {{R"("a b")", "a b"},
               {"12", "12"},
               {"12.0", "12"},
               {"1000000.0", "1000000"},
               {"1e21", "1000000000000000000000"},
               {"-0.5", "-0.5"},
               {"true", "true"},
               {"null", ""},
               {"[1]", ""},
               {"{}", ""},
               {"18446744073709551615", "18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(detailText(V(c.in)), c.want) << c.in;
}

// ---- Rendering against the fake CMS ----

store::PackageItem makeItem(int64_t id, std::string kind, int64_t cmsID, std::string op, bj::object draft = {}) {
  // The item is handed straight to the renderer and is not stored. Collection, parent, layout and
  // path keep their defaults, so a test that needs one sets it afterwards.
  store::PackageItem it;
  it.ID = id;
  it.PackageID = 1;
  it.Kind = std::move(kind);
  it.CMSID = cmsID;
  it.Op = std::move(op);
  it.Draft = std::move(draft);
  return it;
}

// Renders items directly through the server's preview function, without HTTP, and checks what the
// fake CMS was asked to render. The site is a root page with two children. One collection has a
// detail page and a detail field; the other has neither, so its items have no page of their own to
// be rendered at.
struct Previews : ::testing::Test {
  cms::fake::FakeCMS fake;
  LiveServer live;
  int64_t home = 0, about = 0, detail = 0;

  void SetUp() override {
    cms::Page root;
    root.Title = "Home";
    root.Path = "/";
    // The root page has to be added first, because addPage writes home into every page as its root
    // id.
    home = fake.AddPage(root);
    about = addPage("About", home);
    detail = addPage("News", home);
    cms::Collection news;
    news.ID = 5;
    news.Slug = "news";
    news.DetailPageID = detail;
    news.DetailField = "slug";
    cms::Collection plain;
    plain.ID = 6;
    plain.Slug = "plain";
    fake.Edit([&](cms::fake::State& st) { st.schema.Collections = {news, plain}; });
    live.start();
    live.connectCMS(fake.URL(), fake.Token());
  }

  // The path is built from the title alone, whatever the parent is, so titles must differ within a
  // test for the paths to differ. Parentage comes from ParentID, not from the path.
  int64_t addPage(std::string title, int64_t parent, json::Raw blocks = {}) {
    cms::Page p;
    p.Title = title;
    p.Slug = title;
    p.Path = "/" + title;
    p.ParentID = parent;
    p.RootID = home;
    p.Blocks = std::move(blocks);
    return fake.AddPage(p);
  }

  // With items left null the renderer sees no drafts of the package, only the item and the data
  // given here. The request log is cleared first so that sent() reports on this call alone. The
  // public flag is false because a public rendering drops target and rest.
  Result<previewResult> render(const store::PackageItem& item, const bj::object& data, int64_t target = 0,
                               std::optional<std::string> rest = std::nullopt, const previewAllow& allow = {},
                               const std::vector<store::PackageItem>* items = nullptr) {
    fake.ClearRequests();
    return serverTestPeer::renderPreview(*live.srv, items, item, data, false, allow, target, rest);
  }
  // The input of the last preview the fake rendered, with the page it was sent for.
  std::pair<std::string, bj::object> sent() {
    // An empty path means that no preview was requested, which is how the tests check that a
    // refusal came before the CMS was asked to render.
    auto reqs = fake.RequestsTo("POST", "/api/v1/pages/");
    if (reqs.empty()) return {"", {}};
    return {reqs.back().Path, O(reqs.back().Body)};
  }
};

TEST_F(Previews, CollectionItemRestAndDetailSegment) {
  // Collection 5 has the detail page "News" and the detail field "slug", so without a target the
  // item is rendered there and its slug supplies the default rest.
  store::PackageItem item = makeItem(1, "item", 31, "update");
  item.CollectionID = 5;
  // A rest that is present but empty differs from an absent one. The absent one falls back to the
  // detail field, while "" skips that fallback and yields no segments, so no "rest" is sent. In
  // "/a/b/" the outer slashes are trimmed before the split, which leaves "a" and "b".
  struct {
    const char* name;
    const char* data;
    std::optional<std::string> rest;
    const char* wantRest;  // the "rest" sent, "" for none
  } cases[] = {
      {"the detail value 12", R"({"data":{"slug":12,"title":"T"}})", std::nullopt, R"(["12"])"},
      {"a whole-number float as digits", R"({"data":{"slug":1000000.0}})", std::nullopt, R"(["1000000"])"},
      {"a null detail value sends none", R"({"data":{"slug":null}})", std::nullopt, ""},
      {"an empty rest suppresses the default", R"({"data":{"slug":"x"}})", "", ""},
      {"slashes around and between", R"({"data":{"slug":"x"}})", "/a/b/", R"(["a","b"])"},
      {"exactly 300 bytes", R"({"data":{}})", std::string(300, 'r'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = render(item, O(c.data), 0, c.rest);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Target->id, detail);
    ASSERT_EQ(res->Candidates.size(), 1u);
    EXPECT_EQ(res->Candidates[0].title, "News");
    EXPECT_EQ(res->Candidates[0].site, "Home");
    auto [path, in] = sent();
    EXPECT_EQ(path, "/api/v1/pages/" + std::to_string(detail) + "/preview");
    // A null wantRest stands for the 300-byte case: its text has no slash, so it must arrive whole
    // as a single segment.
    if (c.wantRest == nullptr) {
      EXPECT_EQ(enc(in.at("rest")), enc(bj::array{bj::string(*c.rest)}));
    } else if (*c.wantRest == '\0') {
      EXPECT_FALSE(in.contains("rest")) << enc(in);
    } else {
      EXPECT_EQ(enc(in.at("rest")), canon(c.wantRest));
    }
    // The item's values are sent in full. Taking the slug for the rest does not remove it from
    // them.
    EXPECT_EQ(enc(in.at("item")), canon(R"({"collection":"news","id":31,"data":)" + enc(O(c.data).at("data")) + "}"));
  }
  // 301 bytes are refused before the CMS renders anything.
  auto res = render(item, O(R"({"data":{}})"), 0, std::string(301, 'r'));
  // The length is checked in bytes before the collection is looked up, so 300 passes and 301 is
  // refused.
  EXPECT_EQ(codeOf(res.error()), "preview.targetNotAllowed");
  EXPECT_TRUE(sent().first.empty());
}

TEST_F(Previews, ChoosingThePage) {
  // A chain of 64 pages below "About": depth[n] lies n levels below it.
  std::vector<int64_t> depth{about};
  // Each new page hangs below the last one added, and depth[0] is "About" itself, so the index
  // equals the distance from the mount.
  for (int i = 1; i <= 64; ++i) depth.push_back(addPage("d" + std::to_string(i), depth.back()));
  // Collection 6 has no detail page, which leaves the candidates empty. Whether a target is
  // admitted then depends on the mount rule alone.
  store::PackageItem plain = makeItem(1, "item", 0, "create");
  plain.CollectionID = 6;
  previewAllow mounts = pageMountRule({about});

  // No detail page and no target: nothing is rendered.
  auto res = render(plain, {});
  // A missing page is an answer and not an error: the result carries a note, status 0 and no
  // target, and publishing it yields an empty address.
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.choosePage");
  EXPECT_EQ(res->Status, 0);
  EXPECT_FALSE(res->Target);
  EXPECT_TRUE(res->Candidates.empty());
  EXPECT_EQ(serverTestPeer::publishDoc(*live.srv, *res), "");
  EXPECT_TRUE(sent().first.empty());

  // The rule admits a target that the page tree finds below the mount, and that search has a depth
  // limit: 63 levels down is still found, 64 is not. Without a rule only candidates are admitted,
  // and there are none here.
  struct {
    const char* name;
    int64_t target;
    bool withMounts;
    const char* code;  // "" when admitted
  } cases[] = {
      {"outside the candidates, no rule", depth[1], false, "preview.targetNotAllowed"},
      {"63 levels below the mount", depth[63], true, ""},
      {"64 levels below the mount", depth[64], true, "preview.targetNotAllowed"},
      {"outside every mount", detail, true, "preview.targetNotAllowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render(plain, {}, c.target, std::nullopt, c.withMounts ? mounts : previewAllow{});
    if (*c.code) {
      EXPECT_EQ(codeOf(r.error()), c.code);
      EXPECT_TRUE(sent().first.empty());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Target->id, c.target);
      EXPECT_EQ(sent().first, "/api/v1/pages/" + std::to_string(c.target) + "/preview");
    }
  }

  // An existing page ignores the target; a new root page without a target has no page to render.
  res = render(makeItem(1, "page", about, "update"), {}, depth[64]);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Target->id, about);
  // With parent 0 and no target the page id stays 0, which the check after the branches refuses.
  // The "folder" item ends there as well, because no branch handles its kind.
  EXPECT_EQ(codeOf(render(makeItem(1, "page", 0, "create"), {}).error()), "preview.pageUnknown");
  EXPECT_EQ(codeOf(render(makeItem(1, "item", 1, "update"), {}).error()), "preview.collectionUnknown");
  EXPECT_EQ(codeOf(render(makeItem(1, "folder", 1, "update"), {}).error()), "preview.pageUnknown");
}

TEST_F(Previews, PagesAndGlobalBlocksFromTheDrafts) {
  cms::GlobalBlock footer;
  footer.Name = "Footer";
  footer.Blocks.text = R"([{"id":"f","type":"text"}])";
  const int64_t gid = fake.AddGlobal(footer);
  const int64_t withFooter =
      addPage("Contact", home, json::Raw{R"([{"id":"p","type":"hero"},{"global":)" + std::to_string(gid) + "}]"});
  // The footer is reported as used by a page and by a collection item. Only usages of kind "page"
  // that the page tree knows become candidates, hence the single candidate below.
  fake.Edit([&](cms::fake::State& st) {
    st.globalUsage[gid] = {cms::Usage{"page", withFooter, "Contact", "/Contact", ""},
                           cms::Usage{"item", 3, "", "", "x"}};
  });
  const bj::object footerDraft = O(R"({"blocks":[{"id":"f","type":"text","params":{"t":"draft"}}]})");
  std::vector<store::PackageItem> items = {makeItem(1, "global", gid, "update", footerDraft),
                                           makeItem(2, "page", about, "update", O(R"({"title":"Old","blocks":[]})"))};

  // The page's stored blocks with the footer's draft in place of its reference.
  auto res = render(items[0], footerDraft, 0, std::nullopt, {}, &items);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "");
  ASSERT_EQ(res->Candidates.size(), 1u);
  EXPECT_EQ(res->Target->id, withFooter);
  EXPECT_EQ(enc(sent().second.at("blocks")),
            canon(R"([{"id":"p","type":"hero"},{"id":"f","type":"text","params":{"t":"draft"}}])"));

  // A page that does not use the footer renders it alone.
  res = render(items[0], footerDraft, about, std::nullopt, pageMountRule({home}), &items);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.globalStandalone");
  EXPECT_EQ(enc(sent().second), canon(R"({"title":"Old","blocks":[{"id":"f","type":"text","params":{"t":"draft"}}]})"));

  // A page item with an empty block list sends no "blocks"; data stands in for its stored draft.
  res = render(items[1], O(R"({"title":"New","description":7,"blocks":[]})"), 0, std::nullopt, {}, &items);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(enc(sent().second), canon(R"({"title":"New","description":""})"));

  // A new global block has no pages yet.
  res = render(makeItem(3, "global", 0, "create"), footerDraft);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.choosePage");
}

TEST_F(Previews, TheRenderedPageIsNamedAsItsDraftHasIt) {
  const int64_t sub = addPage("Team", about);  // path "/Team"
  // The slug is trimmed and compared with the last part of the CMS path. For "/Team", " crew "
  // gives "/crew", while "Team" equals the last part and sets nothing. A draft title is reported
  // even when it equals the CMS title, but not when it is blank.
  struct {
    const char* name;
    int64_t page;
    const char* data;
    bool drafts;        // rendered with the package's drafts (not the live state)
    const char* title;  // "" for none
    const char* path;   // "" for none
  } cases[] = {
      {"the draft's title, the path unchanged", sub, R"({"title":"Our team","slug":"Team"})", true, "Our team", ""},
      {"a new slug becomes the last part", sub, R"({"title":"Team","slug":" crew "})", true, "Team", "/crew"},
      {"a blank title and no slug leave the CMS's", sub, R"({"title":"  "})", true, "", ""},
      {"the live state has no draft", sub, R"({"title":"Our team","slug":"crew"})", false, "", ""},
      {"a site's root page keeps its path", home, R"({"title":"Front","slug":"start"})", true, "Front", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::PackageItem> items = {makeItem(1, "page", c.page, "update", O(c.data))};
    // Without the package's items the renderer finds no draft for the page, and so adds no draft
    // names to the target.
    auto res = render(items[0], O(c.data), 0, std::nullopt, {}, c.drafts ? &items : nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    ASSERT_TRUE(res->Target);
    // The CMS's own title stays in place; the draft's names travel in separate fields beside it.
    EXPECT_EQ(res->Target->title, c.page == home ? "Home" : "Team");
    EXPECT_EQ(res->Target->draft_title.value_or(""), c.title);
    EXPECT_EQ(res->Target->draft_path.value_or(""), c.path);
  }

  // A new page is rendered in place of its parent, named as the package has it.
  store::PackageItem created = makeItem(2, "page", 0, "create");
  created.ParentID = about;
  // The new path starts from the item's own path, not from the parent's: "/About/old-slug" with
  // the slug "fresh" becomes "/About/fresh".
  created.Path = "/About/old-slug";
  auto res = render(created, O(R"({"title":"Fresh","slug":"fresh"})"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Target->id, about);
  EXPECT_EQ(res->Target->draft_title.value_or(""), "Fresh");
  EXPECT_EQ(res->Target->draft_path.value_or(""), "/About/fresh");
  // The candidates carry no draft's names.
  ASSERT_EQ(res->Candidates.size(), 1u);
  // The keys must be missing from the JSON altogether, not present with a null or empty value.
  const bj::object candidate = json::ToValue(res->Candidates[0]).as_object();
  EXPECT_FALSE(candidate.contains("draft_title") || candidate.contains("draft_path")) << enc(candidate);
}

TEST_F(Previews, NewPagesDeletionsAndTheCMSAnswer) {
  cms::PageLayout layout;
  layout.ID = 4;
  layout.Name = "landing";
  layout.HTML = "<html><body>frame</body></html>";
  // The layouts are written into the server's CMS status, which is where the renderer looks up an
  // item's layout id.
  serverTestPeer::cms(*live.srv).updateStatus([&](cmsStatus& st) { st.layouts = {layout}; });

  store::PackageItem newPage = makeItem(1, "page", 0, "create");
  newPage.ParentID = about;
  // No layout matches the item yet, so the draft is rendered inside its parent page and neither
  // "html" nor "head" is sent.
  auto res = render(newPage, O(R"({"title":"Fresh","blocks":[{"id":"a","type":"text"}]})"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.newPage");
  EXPECT_EQ(res->Target->id, about);
  EXPECT_EQ(enc(sent().second), canon(R"({"title":"Fresh","blocks":[{"id":"a","type":"text"}]})"));

  // A matching layout sends its HTML together with an empty head. The draft has no blocks this
  // time, so the "blocks" key is left out.
  newPage.LayoutID = 4;
  res = render(newPage, O(R"({"title":"Fresh"})"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.newPageLayout");
  EXPECT_EQ(enc(sent().second), canon(R"({"html":"<html><body>frame</body></html>","head":"","title":"Fresh"})"));
  EXPECT_EQ(res->HTML, layout.HTML);

  // For a deletion the draft is ignored and the CMS gets an empty input, so it renders the page as
  // it stands.
  res = render(makeItem(1, "page", about, "delete"), O(R"({"title":"Gone"})"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Note, "preview.willDelete");
  EXPECT_EQ(enc(sent().second), "{}");

  // A template failure is an answer with the CMS's status; a CMS failure is an error.
  fake.Edit([](cms::fake::State& st) { st.previewStatus = 422; });
  res = render(makeItem(1, "page", about, "update"), {});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Status, 422);
  EXPECT_FALSE(res->HTML.empty());
  fake.Edit([](cms::fake::State& st) { st.previewStatus = 500; });
  // Only the prefix is compared, so the test does not depend on which CMS error code is used.
  EXPECT_EQ(codeOf(render(makeItem(1, "page", about, "update"), {}).error()).rfind("cms.", 0), 0u);
}

TEST_F(Previews, ExpansionIsBounded) {
  // Blocks nested depth levels deep, and a list of n copies of one block.
  auto deep = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"([{"id":"b","type":"box","slots":{"s":)";
    s += "[]";
    for (int i = 0; i < depth; ++i) s += "}}]";
    return s;
  };
  // Repeats the given JSON text as the elements of a list, with commas between them.
  auto repeat = [](int n, const std::string& block) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + block;
    return s + "]";
  };
  // A global whose one block holds a parameter of the given size.
  auto large = [](int64_t id, int64_t cmsID, size_t bytes) {
    return makeItem(id, "global", cmsID, "update",
                    O(R"({"blocks":[{"id":"g","type":"text","params":{"big":")" + std::string(bytes, 'x') +
                      R"(","small":1}}]})"));
  };
  const std::string text = R"({"id":"t","type":"text"})";
  // 11 KB of drafts: 100 references to a global of 100 references to a global of 100 blocks
  // would expand to a million blocks.
  std::vector<store::PackageItem> items = {
      makeItem(2, "global", 901, "update", O(R"({"blocks":)" + repeat(100, text) + "}")),
      makeItem(3, "global", 902, "update", O(R"({"blocks":)" + repeat(100, R"({"global":901})") + "}")),
      makeItem(4, "global", 903, "update", O(R"({"blocks":)" + repeat(100, R"({"global":902})") + "}")),
      large(5, 904, 200000),
      large(6, 905, 1 << 20),
      large(7, 906, 10),
      makeItem(1, "page", about, "update")};
  // The removed parameter is 1 MiB. It is skipped before anything is copied or counted, so 500
  // references stay within the budget.
  const std::string dropBig = R"({"global":905,"overrides":{"g":{"big":null}}})";
  // The override's 200,000-byte value is written into each expansion, so 50 references come to
  // about 10 MB and pass the 8 MiB budget.
  const std::string setSmall = R"({"global":906,"overrides":{"g":{"small":")" + std::string(200000, 'y') + R"("}}})";
  // Both refusals share the code "preview.tooLarge", so the test tells them apart by the error
  // value.
  enum { accepted, tooManyBlocks, tooManyBytes };
  // References count as blocks too: one reference to 902 is 1 + 100 + 100 * 100 = 10,101. For
  // bytes, one expansion of 904 costs a little over 200,000, so 40 of them stay just below 8 MiB
  // (8,388,608) and 500 do not. A slot shares the budget of the list around it.
  struct {
    const char* name;
    std::string blocks;
    int want;
  } cases[] = {
      {"repeated references", repeat(100, R"({"global":903})"), tooManyBlocks},
      {"nested 3000 deep", deep(3000), tooManyBlocks},
      {"nested 65 deep", deep(65), tooManyBlocks},
      {"nested 64 deep", deep(64), accepted},
      {"20,000 blocks", repeat(20000, text), accepted},
      {"20,001 blocks", repeat(20001, text), tooManyBlocks},
      {"10,101 blocks and references expanded", R"([{"global":902}])", accepted},
      // A few kilobytes that put a large parameter in again and again.
      {"a 200 KB parameter 500 times", repeat(500, R"({"global":904})"), tooManyBytes},
      {"a 200 KB parameter 40 times", repeat(40, R"({"global":904})"), accepted},
      {"the same inside a slot", R"([{"id":"c","type":"cols","slots":{"s":)" + repeat(500, R"({"global":904})") + "}}]",
       tooManyBytes},
      {"a parameter an override removes is not counted", repeat(500, dropBig), accepted},
      {"an override's value counts with each reference", repeat(50, setSmall), tooManyBytes},
      {"8 MiB of the page's own blocks",
       R"([{"id":"p","type":"text","params":{"t":")" + std::string(kMaxPreviewInput, 'p') + R"("}}])", tooManyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object draft = O(R"({"blocks":)" + c.blocks + "}");
    // The page must remain the last entry, because each case swaps its draft here.
    items.back().Draft = draft;
    auto res = render(items.back(), draft, 0, std::nullopt, {}, &items);
    if (c.want == accepted) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      auto reqs = fake.RequestsTo("POST", "/api/v1/pages/");
      ASSERT_EQ(reqs.size(), 1u);
      // The budget covers the blocks only; the extra kilobyte leaves room for the rest of the
      // request body.
      EXPECT_LE(reqs[0].BodySize, kMaxPreviewInput + 1024);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(codeOf(res.error()), "preview.tooLarge");
      EXPECT_TRUE(Is(res.error(), c.want == tooManyBytes ? errPreviewInputTooLarge : errPreviewTooLarge))
          << res.error().Text();
      EXPECT_TRUE(sent().first.empty());
    }
  }
}

// ---- Preview documents ----

TEST(PreviewDocs, CacheLimitsAndExpiry) {
  using std::chrono::milliseconds;
  FakeClock clock;
  const Time t0 = clock.Now();
  docCache docs;
  // A page above the size limit is not stored at all, and the empty token tells the caller so.
  EXPECT_EQ(docs.put(std::string(kMaxPreviewPage + 1, 'x'), t0), "");
  EXPECT_EQ(docs.sizeForTesting(), 0u);
  std::string big = docs.put(std::string(kMaxPreviewPage, 'x'), t0);
  EXPECT_EQ(big.size(), 22u);
  ASSERT_TRUE(docs.get(big, t0));

  // At 1,000 documents the one that expires first goes.
  std::vector<std::string> tokens{big};
  // The documents are put one millisecond apart, so they expire in the order of the tokens list
  // and each eviction below has one predictable victim.
  for (int i = 1; i < 1000; ++i) tokens.push_back(docs.put("p" + std::to_string(i), t0 + milliseconds(i)));
  EXPECT_EQ(docs.sizeForTesting(), 1000u);
  const Time t1 = t0 + milliseconds(1000);
  // All 1,000 documents are still live here, so room is made by dropping the large one put at t0.
  // Its bytes must leave the total with it.
  std::string next = docs.put("next", t1);
  EXPECT_EQ(docs.sizeForTesting(), 1000u);
  EXPECT_FALSE(docs.get(tokens[0], t1));
  EXPECT_TRUE(docs.get(tokens[1], t1));
  EXPECT_TRUE(docs.get(next, t1));
  // "p1".."p9", "p10".."p99", "p100".."p999" and "next".
  EXPECT_EQ(docs.bytesForTesting(), 9u * 2 + 90 * 3 + 900 * 4 + 4);

  // Expired documents go before any live one, and only they.
  const Time later = t0 + kPreviewTTL + milliseconds(2) + std::chrono::nanoseconds(1);
  // Only the documents put at 1 ms and 2 ms have expired by now, the second by one nanosecond.
  // Removing both and adding "late" gives 1000 - 2 + 1 = 999.
  docs.put("late", later);
  EXPECT_EQ(docs.sizeForTesting(), 999u);
  EXPECT_FALSE(docs.get(tokens[1], later));
  EXPECT_FALSE(docs.get(tokens[2], later));
  EXPECT_TRUE(docs.get(tokens[3], later));
  // Exactly at its expiry a document is still served; one nanosecond later it is not.
  EXPECT_TRUE(docs.get(tokens[3], t0 + milliseconds(3) + kPreviewTTL));
  EXPECT_FALSE(docs.get(tokens[3], t0 + milliseconds(3) + kPreviewTTL + std::chrono::nanoseconds(1)));
}

TEST(PreviewDocs, EvictsForBytes) {
  FakeClock clock;
  const Time t0 = clock.Now();
  docCache docs;
  std::vector<std::string> tokens;
  for (int i = 0; i < 16; ++i)
    tokens.push_back(docs.put(std::string(kMaxPreviewPage, 'x'), t0 + std::chrono::seconds(i)));
  // Sixteen pages of the largest size fill the byte limit exactly, and being exactly full evicts
  // nothing.
  EXPECT_EQ(docs.bytesForTesting(), kMaxPreviewBytes);
  // A single byte more pushes out the oldest page and no other, leaving fifteen full pages plus
  // this byte.
  docs.put("y", t0 + std::chrono::seconds(20));
  EXPECT_EQ(docs.sizeForTesting(), 16u);
  EXPECT_EQ(docs.bytesForTesting(), kMaxPreviewBytes - kMaxPreviewPage + 1);
  EXPECT_FALSE(docs.get(tokens[0], t0 + std::chrono::seconds(20)));
  EXPECT_TRUE(docs.get(tokens[1], t0 + std::chrono::seconds(20)));
}

// Publishes HTML straight into the document cache and fetches it over the public routes, so no CMS
// connection is needed.
struct PreviewRoutes : ::testing::Test {
  LiveServer live;
  void SetUp() override { live.start(); }
  std::string publish(std::string html) {
    previewResult res;
    res.HTML = std::move(html);
    res.Status = 200;
    return serverTestPeer::publishDoc(*live.srv, res);
  }
};

TEST_F(PreviewRoutes, DocumentAnswers) {
  const std::string& tag = visualJS().tag;
  std::string url = publish("<html><BODY>x</BODY></html>");
  ASSERT_EQ(url.rfind("/preview/", 0), 0u);
  http::SimpleResponse r = live.call("GET", url);
  EXPECT_EQ(r.Status, 200);
  // The script tag goes in front of the closing body tag, whose upper case is matched and kept.
  EXPECT_EQ(r.Body, "<html><BODY>x" + tag + "</BODY></html>");
  const std::pair<const char*, std::string> want[] = {
      {"Cache-Control", "private, no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Robots-Tag", "noindex, nofollow"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Content-Security-Policy", std::string(kPreviewPolicy)},
      {"Content-Type", "text/html; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},  // the frame's other headers stay
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  // Comparing the full list of values also catches a header that is sent twice, for instance by
  // the general frame and by this route.
  for (const auto& [name, value] : want) EXPECT_EQ(r.Headers.Values(name), std::vector<std::string>{value}) << name;
  EXPECT_FALSE(r.Headers.Has("X-TP-Build"));

  // A page of 8 MiB with the tag is stored; one byte more stores the fixed page instead.
  std::string filler = "<p>" + std::string(kMaxPreviewPage - tag.size() - 3, 'x');
  // The filler has no closing body tag, so the tag is appended: 3 bytes of "<p>", the x's and the
  // tag add up to the limit exactly. The size is thus judged with the tag included.
  EXPECT_EQ(live.call("GET", publish(filler)).Body.size(), kMaxPreviewPage);
  r = live.call("GET", publish(filler + "y"));
  // The replacement is stored as a document of its own, so its address answers 200 like any other.
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, kPreviewTooLargePage);
  EXPECT_EQ(kPreviewTooLargePage.size(), 151u);

  // 15 minutes and one second later: gone.
  live.clock.Advance(kPreviewTTL + std::chrono::seconds(1));
  r = live.call("GET", url);
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, kPreviewGonePage);
  EXPECT_EQ(kPreviewGonePage.size(), 137u);
  EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), kPreviewPolicy);
  EXPECT_EQ(live.call("GET", "/preview/unknown").Status, 404);
}

TEST_F(PreviewRoutes, DocumentRequestsPerAddressAreLimited) {
  std::string url = publish("<p>x</p>");
  http::Header from;
  from.Set("X-Forwarded-For", "10.9.8.7");
  // The clock is not advanced between these requests, so all 600 and the one after them count
  // against the same address.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(live.call("GET", url, from).Status, 200) << i;
  http::SimpleResponse r = live.call("GET", url, from);
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Body, "too many requests\n");
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The refusal carries the headers of an ordinary answer, not those of a preview document, which
  // would allow framing by the same origin.
  EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY");
  EXPECT_FALSE(r.Headers.Has("X-Robots-Tag"));
  EXPECT_NE(r.Headers.Get("Content-Security-Policy"), kPreviewPolicy);
  // Another address still gets its documents.
  EXPECT_EQ(live.call("GET", url).Status, 200);
}

TEST_F(PreviewRoutes, VisualScript) {
  const visualScript& v = visualJS();
  EXPECT_EQ(v.hash.size(), 12u);
  // The integrity value ties the tag to the script's exact content. With crossorigin set, a page
  // of another origin needs the "*" answer checked below before the browser will run the script.
  EXPECT_EQ(v.tag, "<script src=\"/preview-editor.js?v=" + v.hash + "\" integrity=\"" + v.integrity +
                       "\" crossorigin=\"anonymous\"></script>");
  // Only an address with the current hash may be cached for a year, since different content would
  // have a different address. A wrong or missing version still gets the current script, but has to
  // be revalidated.
  struct {
    std::string target;
    const char* cache;
  } cases[] = {{"/preview-editor.js?v=" + v.hash, "public, max-age=31536000, immutable"},
               {"/preview-editor.js?v=000000000000", "no-cache"},
               {"/preview-editor.js", "no-cache"}};
  for (const auto& c : cases) {
    http::SimpleResponse r = live.call("GET", c.target);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, v.js);
    EXPECT_EQ(r.Headers.Get("Cache-Control"), c.cache) << c.target;
    EXPECT_EQ(r.Headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Headers.Values("Cross-Origin-Resource-Policy"), std::vector<std::string>{"cross-origin"});
    EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY");
  }
}

TEST(PreviewVisual, TagPlacement) {
  const std::string& tag = visualJS().tag;
  // The tag goes before the last closing body tag, matched in any letter case. A page without one,
  // or with an incomplete "</body", gets it at the end.
  struct {
    const char* page;
    std::string want;
  } cases[] = {
      {"<p>no end</p>", std::string("<p>no end</p>") + tag},
      {"", tag},
      {"<body>a</body><body>b</BoDy>!", "<body>a</body><body>b" + tag + "</BoDy>!"},
      {"</body", std::string("</body") + tag},
  };
  for (const auto& c : cases) EXPECT_EQ(withVisual(c.page), c.want) << c.page;
}

}  // namespace
}  // namespace tp::server
