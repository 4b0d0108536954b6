// The pre-publish check over HTTP against the fake CMS: state rules, content-hash guards, the
// checks of new and existing objects, author rights, redaction and files, and the item reads that
// run several at a time.
#include <atomic>
#include <cmath>
#include <thread>

#include "internal/apierr/apierr.h"
#include "internal/server/publish_testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;
using Check = PublishFixture;

// The status comes from package-level and item-level problems together. The last two rows put the
// blocker on one side and then on the other, so a finish() that read one list, or let a later
// warning lower the result, would fail here. Info problems leave the status at "ok".
TEST(PublishCheckParts, StatusFollowsTheWorstProblem) {
  struct row {
    std::vector<std::string> package, item;
    std::string want;
  } rows[] = {
      {{}, {}, "ok"},
      {{"info"}, {"info"}, "ok"},
      {{}, {"warning"}, "warnings"},
      {{"warning"}, {"blocker"}, "blocked"},
      {{"blocker"}, {"warning"}, "blocked"},
  };
  for (const auto& r : rows) {
    checkResult res;
    for (const auto& s : r.package) res.problems.push_back(problem(s, "x"));
    // The item is added even when the row lists no item problems, so finish() also meets an item
    // with an empty problem list.
    res.items.emplace_back();
    for (const auto& s : r.item) res.items.back().problems.push_back(problem(s, "y"));
    res.finish();
    EXPECT_EQ(res.status, r.want);
  }
}

TEST(PublishCheckParts, NumbersAndPaths) {
  std::set<int64_t> nums;
  // Numbers are gathered at any depth, from arrays and nested objects alike. 2.0 counts as 2,
  // while 2.5 and the string "9" are passed over. 9.3e18 lies just above the int64 limit of about
  // 9.22e18, so it probes the edge where 1e19 is far beyond it. The integer -3 is kept, but the
  // negative float -4.0 is not.
  collectNumbers(json::Parse(R"({"a":[7,2.0,2.5,"9",{"b":-3}],"c":1e19,"d":9.3e18,"e":-4.0,"f":12})").value(), nums);
  EXPECT_EQ(nums, (std::set<int64_t>{-3, 2, 7, 12}));  // whole floats beyond 64 bits are skipped
  // Keys inside "data" become "data."-prefixed paths and "data" itself is not listed; other
  // top-level keys stand as they are. The result is sorted, so "z" before "a" in the input comes
  // out as data.a, data.z.
  EXPECT_EQ(deltaPaths(bj::object{{"title", 1}, {"data", bj::object{{"z", 1}, {"a", 2}}}, {"blocks", 1}}),
            (std::vector<std::string>{"blocks", "data.a", "data.z", "title"}));
  // Empty means a missing value, a JSON null or a string of blanks. Zero and false are real values
  // a user can enter, so they must not count as missing; an empty object does not count as empty
  // either.
  bj::value sp("  \t"), zero(0), f(false), obj(bj::object{}), list(bj::array{1}), null;
  EXPECT_TRUE(isEmptyValue(nullptr));
  for (const bj::value* v : {&sp, &null}) EXPECT_TRUE(isEmptyValue(v));
  for (const bj::value* v : {&zero, &f, &obj, &list}) EXPECT_FALSE(isEmptyValue(v));
}

// "published" and a pending "publish_failed" end before the CMS is asked, with empty lists.
TEST_F(Check, StateRules) {
  struct row {
    std::string state;
    bool body;
    std::vector<std::string> problems;
    // Whether the check is expected to send at least one request to the CMS.
    bool cmsAsked;
  } rows[] = {
      {"published", false, {"publish.notReady"}, false},
      {"publish_failed", true, {}, false},
      {"publishing", true, {"publish.inProgress"}, true},
      {"editing", false, {"publish.notReady"}, true},
      {"ready", false, {}, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    store::PackageItem it = entryItem();
    // Without this edit the draft would equal its base, and the item would be reported as
    // unchanged.
    it.Draft.at("data").as_object()["body"] = "Later " + std::to_string(n++);
    int64_t id = package({it}, r.state);
    if (r.body) {
      store::Package p = pkg(id);
      // A stored publish body alone does not make a package pending: the "publishing" row has one
      // too and still expects pending to be false. Only the body together with "publish_failed"
      // does.
      p.PublishBody = R"({"idempotency_key":"k","ops":[]})";
      ASSERT_FALSE(live.st().SavePackage(p));
    }
    // Clears what the set-up may have sent, so that the requests seen below come from the check
    // alone.
    fake.ClearRequests();
    Reply res = check(admin, id);
    ASSERT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(codes(res.at("problems")), r.problems);
    EXPECT_EQ(res.at("pending").as_bool(), r.body && r.state == "publish_failed");
    EXPECT_EQ(!fake.Requests().empty(), r.cmsAsked);
    if (!r.cmsAsked) {
      EXPECT_EQ(bj::serialize(res.at("items")), "[]");
      EXPECT_EQ(bj::serialize(res.at("counts")), "{}");
      EXPECT_EQ(bj::serialize(res.at("files")), "[]");
    } else {
      EXPECT_EQ(res.at("items").as_array().size(), 1u);
    }
    // The pending "publish_failed" row has no problems and therefore reads "ok", although its
    // items were not looked at.
    EXPECT_EQ(res.str("status"), r.problems.empty() ? "ok" : "blocked");
  }
}

TEST_F(Check, ContentHashGuardsAndRights) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  // An override given for other content blocks, though the items still give the stored hash.
  store::Package p = pkg(id);
  // Only the override's hash is made to differ. This shows that the hash kept with the override is
  // compared as well, not just the one given by the items.
  p.Override = store::ChainOverride{.ByID = root.ID, .By = "root", .ContentHash = "older"};
  ASSERT_FALSE(live.st().SavePackage(p));
  EXPECT_EQ(codes(check(admin, id).at("problems")), std::vector<std::string>{"publish.contentChanged"});

  // A reviewer may run the check but not publish; a workspace archived and frozen names only one.
  int64_t other = package({entryItem("delete")});
  store::Workspace w = live.st().GetWorkspace(ws).value();
  w.Archived = true;
  ASSERT_FALSE(live.st().UpdateWorkspace(w));
  // Freezing is stored by a call of its own, after the archived flag has been saved, so both
  // states hold at once when the check runs.
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  Reply res = check(ronWeb, other);
  ASSERT_EQ(res.status, 200) << res.raw;
  // Lacking the right to publish is reported inside a normal 200 answer, as can_publish and a
  // "publish.denied" problem, so the caller still gets the rest of the result.
  EXPECT_FALSE(res.at("can_publish").as_bool());
  EXPECT_EQ(codes(res.at("problems")), (std::vector<std::string>{"publish.denied", "workspace.archived"}));
  EXPECT_EQ(res.at("problems").at(0).at("params"), (bj::value{{"areas", ""}, {"owners_only", false}}));
}

TEST_F(Check, NewObjects) {
  // A chain of pages below home: chain[i] lies i+1 levels below the mounted page.
  std::vector<int64_t> chain;
  int64_t parent = home;
  // Each page becomes the parent of the next, so chain[0] is a child of home and chain[62] needs
  // 63 parent steps to reach home. chain[63] needs 64. The two items below use these pages to pin
  // the exact limit on how far up the mount is searched for.
  for (int i = 0; i < 64; ++i) {
    cms::Page pg;
    pg.Title = "L" + std::to_string(i);
    pg.Slug = "l" + std::to_string(i);
    pg.ParentID = parent;
    pg.RootID = home;
    parent = fake.AddPage(pg);
    chain.push_back(parent);
  }
  bj::object full{{"title", "T"}, {"slug", "t"}, {"published", true}};
  std::vector<store::PackageItem> items = {
      newEntry({{"body", "x"}, {"gone_field", 1}}),  // title required, gone_field removed
      newPage(chain[62], full),                      // 63 levels below: inside
      newPage(chain[63], bj::object{{"title", "T"}, {"slug", "u"}, {"published", true}}),  // 64: outside
      newPage(home, bj::object{{"title", "T"}, {"slug", " "}}, 7),  // empty slug, a draft, no layout 7
      newPage(999999, bj::object{{"title", "T"}, {"slug", "v"}, {"published", true}, {"x", 1}}),  // parent gone
  };
  int64_t id = package(items);
  Reply res = check(admin, id);
  ASSERT_EQ(res.status, 200) << res.raw;
  const auto& out = res.at("items").as_array();
  // Problems with single items do not fail the request, and the results come in the order the
  // items were put in, so out[i] belongs to items[i].
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(codes(out[0].at("problems")),
            (std::vector<std::string>{"publish.requiredMissing", "publish.fieldRemoved"}));
  // Entry fields are named to the user by their label, "Title", not by the key "title". The page
  // slug further down is named by its plain key.
  EXPECT_EQ(out[0].at("problems").at(0).at("params").at("fields"), "Title");
  const auto& removed = out[0].at("conflicts").at(0).as_object();
  EXPECT_EQ(removed.at("path"), "data.gone_field");
  EXPECT_EQ(removed.at("draft"), 1);
  // A new object has neither a base nor a live state, so the conflict must leave these keys out
  // instead of sending them as null.
  EXPECT_FALSE(removed.contains("base") || removed.contains("live"));
  EXPECT_TRUE(removed.at("removed").as_bool());
  EXPECT_EQ(codes(out[1].at("problems")), std::vector<std::string>{});
  EXPECT_TRUE(out[1].at("new_page").as_bool());
  // The field names come sorted, not in the order of the draft, which gave title, slug, published.
  EXPECT_EQ(out[1].at("fields"), (bj::value{"published", "slug", "title"}));
  EXPECT_EQ(codes(out[2].at("problems")), std::vector<std::string>{"workspace.outsideMounts"});
  EXPECT_EQ(codes(out[3].at("problems")),
            (std::vector<std::string>{"publish.layoutUnavailable", "publish.newPageDraft", "publish.requiredMissing"}));
  // The slug " " holds just a blank and counts as missing, in line with isEmptyValue.
  EXPECT_EQ(out[3].at("problems").at(2).at("params").at("fields"), "slug");
  // With the parent gone, this is the one problem expected, although the draft also carries the
  // odd field "x".
  EXPECT_EQ(codes(out[4].at("problems")), std::vector<std::string>{"publish.parentDeleted"});
  // Counts go by action and not by outcome: items with problems are still counted as "create".
  EXPECT_EQ(res.at("counts"), (bj::value{{"create", 5}}));
}

TEST_F(Check, ExistingObjects) {
  // Edits the entry in the fake CMS as another user would. The new UpdatedAt is what marks the
  // entry as changed since the item was taken: the row with the empty edit expects a rebase from
  // the time alone.
  auto bumpEntry = [&](std::function<void(cms::Item&)> fn) {
    fake.Edit([&](cms::fake::State& st) {
      cms::Item& x = st.items[5][entry];
      fn(x);
      x.UpdatedAt = ++st.now;
    });
  };
  struct row {
    std::string name;
    std::function<store::PackageItem()> item;
    // Runs between packaging the item and the check. The rows share one entry and these edits are
    // not undone, so later rows start from what earlier ones left in the CMS.
    std::function<void()> after;  // changes in the CMS after the item was taken
    caller who;
    std::string action;
    std::vector<std::string> problems;
    bool rebase;
  };
  ASSERT_FALSE(live.st().AddMember(editors.ID, olga.ID, store::OriginManual, std::nullopt));  // sees the fields
  int k = 0;  // every row's draft changes the body to a text of its own
  // The counter lets a row's "after" step repeat the draft's own text. In "same change on both
  // sides" this is the fourth call, so the draft says "v4"; "after" then reads k, still 4, and
  // writes "v4" to the CMS. It works because item() runs before after().
  auto changed = [&](std::string op = "update") {
    store::PackageItem it = entryItem(std::move(op));
    it.Draft.at("data").as_object()["body"] = "v" + std::to_string(++k);
    return it;
  };
  std::vector<row> rows = {
      {"delete of a gone object",
       [&] {
         auto it = entryItem("delete");
         // An id the fake CMS does not hold. Deleting such an object has nothing left to do and is
         // skipped, whereas updating it keeps the action "update" and reports the lost target.
         it.CMSID = 88888;
         return it;
       },
       {},
       web,
       "skip",
       {"publish.alreadyDeleted"},
       false},
      {"update of a gone object",
       [&] {
         auto it = changed();
         it.CMSID = 88888;
         return it;
       },
       {},
       web,
       "update",
       {"publish.targetDeleted"},
       false},
      {"time-only change", changed, [&] { bumpEntry([](cms::Item&) {}); }, web, "update", {}, true},
      {"title changed in the CMS",
       changed,
       [&] { bumpEntry([](cms::Item& x) { x.Data["title"] = "Live"; }); },
       web,
       "update",
       {"publish.rebased"},
       true},
      {"same change on both sides",
       changed,
       [&] { bumpEntry([&](cms::Item& x) { x.Data["body"] = "v" + std::to_string(k); }); },
       web,
       "update",
       {"publish.sameChange"},
       true},
      {"nothing to change", [&] { return entryItem(); }, {}, web, "unchanged", {"publish.unchanged"}, false},
      {"delete of a changed object",
       [&] { return entryItem("delete"); },
       [&] { bumpEntry([](cms::Item& x) { x.Data["title"] = "Other"; }); },
       web,
       "delete",
       {"publish.deleteChanged"},
       false},
      {"only author left, member checks",
       [&] {
         auto it = changed();
         // Replaces the item's authors, so the right to change the field has to come from this one
         // user. The caller's own rights do not stand in for it: the problem shows up for member
         // and owner alike, differing just in severity.
         it.Authors = {gone.ID};
         return it;
       },
       {},
       web,
       "update",
       {"publish.fieldLocked"},
       false},
      {"only author left, owner checks",
       [&] {
         auto it = changed();
         it.Authors = {gone.ID};
         return it;
       },
       {},
       owner,
       "update",
       {"publish.fieldLocked"},
       false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The order matters: the item records its base first, then the CMS changes, then the check
    // compares the two.
    int64_t id = package({r.item()});
    if (r.after) r.after();
    Reply res = check(r.who, id);
    ASSERT_EQ(res.status, 200) << res.raw;
    const auto& ci = res.at("items").at(0);
    EXPECT_EQ(ci.at("action").as_string(), r.action);
    EXPECT_EQ(codes(ci.at("problems")), r.problems);
    EXPECT_EQ(ci.at("rebase").as_bool(), r.rebase);
    EXPECT_EQ(codes(res.at("problems")), std::vector<std::string>{});  // a rebase keeps the content hash
    if (r.name == "title changed in the CMS") {
      // Only what changed in the CMS is listed as live, not the body changed by the draft. The
      // problem gives the same field twice, as a label for display and as a path.
      EXPECT_EQ(ci.at("live_fields"), (bj::value{"data.title"}));
      EXPECT_EQ(ci.at("problems").at(0).at("params"), (bj::value{{"fields", "Title"}, {"paths", {"data.title"}}}));
    }
    if (r.name == "delete of a changed object") {
      // A delete has no fields to compare, so a change in the CMS since then is shown as one
      // conflict for the whole object, with "*" as path and field.
      EXPECT_EQ(ci.at("conflicts"),
                (bj::value{
                    {{"path", "*"}, {"field", "*"}, {"key", ""}, {"label", ""}, {"type", ""}, {"editable", true}}}));
    }
    if (r.problems == std::vector<std::string>{"publish.fieldLocked"}) {
      // The same problem stops a member but only warns an owner. Callers are told apart by their
      // cookie.
      EXPECT_EQ(ci.at("problems").at(0).at("severity"), r.who.cookie == owner.cookie ? "warning" : "blocker");
      EXPECT_EQ(ci.at("problems").at(0).at("params"), (bj::value{{"fields", "Body"}, {"paths", {"data.body"}}}));
    }
    // The package is withdrawn from the other rows' way (they hold the same object).
    store::Package p = pkg(id);
    p.State = "discarded";
    ASSERT_FALSE(live.st().SavePackage(p));
  }
}

// The items' reads run several at a time, yet the check reads as if one after another: items in
// ascending item id whatever order the answers come in, the error of the lowest failing item, and
// a cancelled request starts no further reads.
TEST_F(Check, ConcurrentReadsAsIfOneAfterAnother) {
  // Three times the limit, so that reads must wait for a free place. With no more entries than the
  // limit, the cancelled row could not tell whether further reads were held back. The rows below
  // use entries up to index 5, so the limit has to be at least 2.
  constexpr int kEntries = 3 * int(kCMSReadsAtOnce);
  std::vector<int64_t> cmsIDs;
  std::vector<store::PackageItem> items;
  for (int i = 0; i < kEntries; ++i) {
    cms::Item x;
    x.Data = {{"title", "Entry " + std::to_string(i)}, {"body", "old"}};
    int64_t id = fake.AddItem(5, x);
    cmsIDs.push_back(id);
    store::PackageItem it = entryItem();
    it.CMSID = id;
    // Base and time are copied from the stored entry, so the check finds no change in the CMS and
    // an undisturbed item ends without problems.
    fake.View([&](const cms::fake::State& st) {
      const cms::Item& y = st.items.at(5).at(id);
      it.Base = bj::object{{"data", y.Data}, {"published", y.Published}};
      it.BaseUpdatedAt = y.UpdatedAt;
    });
    it.Draft = it.Base;
    it.Draft.at("data").as_object()["body"] = "new";
    items.push_back(std::move(it));
  }
  auto readOf = [&](int i) { return "/api/v1/collections/5/items/" + std::to_string(cmsIDs[i]); };
  auto slow = std::chrono::milliseconds(300);
  struct row {
    std::string name;
    std::vector<cms::fake::Fault> faults;
    int gone = -1;            // an entry deleted in the CMS
    bool cancel = false;      // the context ends once the first reads are under way
    std::string code;         // the check's error; none: a result
    // Zero means the number is not checked: after a failure it depends on timing how many other
    // reads had already begun.
    size_t reads = kEntries;  // item reads the CMS saw
  } rows[] = {
      {"an item gone, the first answer last",
       {{.Method = "GET", .PathPrefix = readOf(0), .Times = 1, .Delay = slow}},
       5},
      {"one read failing: the lowest failure wins over a faster later one",
       {{.Method = "GET", .PathPrefix = readOf(2), .Times = 1, .Status = 429, .Body = "{}", .Delay = slow},
        {.Method = "GET", .PathPrefix = readOf(4), .Times = 1, .Status = 500, .Body = "{}"}},
       -1,
       false,
       "cms.rateLimited",
       0},
      {"context cancelled midway",
       {{.Method = "GET", .PathPrefix = "/api/v1/collections/5/items/", .Delay = std::chrono::seconds(20)}},
       -1,
       true,
       "",
       kCMSReadsAtOnce},
  };
  store::Workspace wsRec = live.st().GetWorkspace(ws).value();
  // The check is called directly, not over HTTP, so that the test holds the context and can cancel
  // it midway.
  auto ctxOf = serverTestPeer::context(*live.srv, alice, wsRec);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t id = package(items);
    // The entry stays deleted for the following rows. They end in an error and do not notice, but
    // a later row that expects "ok" would find entry 5 missing.
    if (r.gone >= 0) fake.Edit([&](cms::fake::State& st) { st.items[5].erase(cmsIDs[r.gone]); });
    fake.ClearRequests();
    // The faults are added after packaging, so that requests of the set-up cannot use up one that
    // works a single time.
    for (const auto& f : r.faults) fake.AddFault(f);
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> checked{false};
    std::thread canceller;
    if (r.cancel) {
      canceller = std::thread([&] {
        // Waits until as many reads are open as may run at once. The "checked" flag ends the loop
        // if the check returns early; otherwise the thread would wait forever and join() would
        // hang.
        while (!checked && fake.RequestsTo("GET", "/api/v1/collections/5/items/").size() < kCMSReadsAtOnce) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ctx.Cancel();
      });
    }
    auto res = publisher(*live.srv).publishCheck(ctx, *ctxOf, pkg(id));
    checked = true;
    // The thread uses ctx and checked by reference, and destroying a std::thread that is still
    // joinable ends the program. It is therefore joined here, before the first ASSERT that could
    // leave the test.
    if (canceller.joinable()) canceller.join();
    // Drops faults that were not used up, such as the 20-second delay, before the next row.
    fake.ClearFaults();
    if (r.reads > 0) {
      EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/collections/5/items/").size(), r.reads);
    }
    if (r.cancel) {
      EXPECT_FALSE(res.ok());
    } else if (!r.code.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_TRUE(apierr::HasCode(res.error(), r.code)) << res.error().Text();
    } else {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      ASSERT_EQ(res->items.size(), items.size());
      for (size_t i = 0; i < res->items.size(); ++i) {
        const checkItem& ci = res->items[i];
        if (i > 0) {
          EXPECT_LT(res->items[i - 1].id, ci.id);
        }
        EXPECT_EQ(ci.cms_id, cmsIDs[i]);
        std::vector<std::string> want;
        if (int(i) == r.gone) want = {"publish.targetDeleted"};
        std::vector<std::string> got;
        for (const auto& pr : ci.problems) got.push_back(pr.code);
        EXPECT_EQ(got, want) << i;
      }
      EXPECT_EQ(res->status, r.gone >= 0 ? "blocked" : "ok");
    }
    store::Package p = pkg(id);
    // A package left open on the same entries would add "publish.otherPackages" to the items of
    // later rows.
    p.State = "discarded";
    ASSERT_FALSE(live.st().SavePackage(p));
  }
}

TEST_F(Check, CountsAndFiles) {
  int64_t file = fake.AddFile(cms::FileInfo{.Name = "a.png", .Private = true}, "png");
  int64_t lone = fake.AddFile(cms::FileInfo{.Name = "b.png", .Private = true}, "png");
  store::PackageItem upd = entryItem();
  upd.Draft.at("data").as_object()["body"] = "Later";
  store::PackageItem same = pageItem(about);
  store::PackageItem gonePage = pageItem(about, "delete");
  gonePage.CMSID = 77777;                     // not in the page tree
  gonePage.Draft["og_image_file_id"] = lone;  // a deleted object's draft uses no file
  // The file id is stored as a double, as numbers from JSON may be. It must still be matched to
  // the asset's whole-number id for the file to count as used.
  store::PackageItem created =
      newPage(home, bj::object{{"title", "N"}, {"slug", "n"}, {"published", true}, {"og_image_file_id", double(file)}});
  int64_t id = package({upd, same, gonePage, created});
  for (int64_t f : {file, lone}) {
    // Both files are attached to the package, but only a.png is used by an item that will be
    // written. That leaves b.png as the one counted under "publish.unusedFiles".
    store::PackageAsset a{.PackageID = id, .FileID = f, .Name = f == file ? "a.png" : "b.png"};
    ASSERT_FALSE(live.st().AddAsset(a));
  }
  Reply res = check(web, id);
  ASSERT_EQ(res.status, 200) << res.raw;
  // One item for each action: the new page, the delete of a page already gone, the page left as it
  // was, and the changed entry.
  EXPECT_EQ(res.at("counts"), (bj::value{{"create", 1}, {"skip", 1}, {"unchanged", 1}, {"update", 1}}));
  EXPECT_EQ(res.at("files"), (bj::value{{{"id", file}, {"name", "a.png"}}}));
  EXPECT_EQ(res.at("problems"),
            (bj::value{{{"severity", "info"}, {"code", "publish.unusedFiles"}, {"params", {{"count", 1}}}}}));
  // Unused files are an info problem, and info does not raise the status.
  EXPECT_EQ(res.str("status"), "ok");
}

// Other open packages holding an item's object are named as far as the caller may see their
// workspace; closed packages and new objects are not.
TEST_F(Check, OtherOpenPackagesAsTheCallerSeesThem) {
  store::Workspace elsewhere;
  elsewhere.Name = "Elsewhere";  // no team: only administrators see it
  ASSERT_FALSE(live.st().CreateWorkspace(elsewhere));
  // Stores a package directly, with its items first and its state last. CreatePackage fills in
  // p.ID, which the items need. A failed ASSERT leaves just this lambda and not the test around
  // it.
  auto holding = [&](int64_t wsID, std::string title, std::string state, std::vector<store::PackageItem> items) {
    store::Package p;
    p.WorkspaceID = wsID;
    p.Title = std::move(title);
    p.CreatedBy = alice.ID;
    ASSERT_FALSE(live.st().CreatePackage(p));
    for (auto& it : items) {
      it.PackageID = p.ID;
      ASSERT_FALSE(live.st().AddItem(it));
    }
    p.State = std::move(state);
    ASSERT_FALSE(live.st().SavePackage(p));
  };
  store::PackageItem upd = entryItem();
  upd.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({upd, pageItem(about), newEntry({{"title", "New"}})});
  // "Summer" also holds a new entry. New objects have no CMS object in common, so it must not be
  // matched with the new entry of the checked package.
  holding(ws, "Summer", "editing", {entryItem(), newEntry({{"title", "Other"}})});
  holding(elsewhere.ID, "Hidden", "in_review", {entryItem()});
  // Holds the entry and the page, but is closed. If it were counted, the entry's count would go up
  // by one and the page would get a problem beyond "publish.unchanged".
  holding(ws, "Done", "published", {entryItem(), pageItem(about)});

  struct row {
    const caller* who;
    bj::value others;  // the entry's "publish.otherPackages" params
  } rows[] = {
      {&web, {{"count", 1}, {"titles", "Summer"}}},
      {&admin, {{"count", 2}, {"titles", "Summer, Hidden"}}},
  };
  for (const auto& r : rows) {
    Reply res = check(*r.who, id);
    ASSERT_EQ(res.status, 200) << res.raw;
    const auto& items = res.at("items").as_array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(codes(items[0].at("problems")), std::vector<std::string>{"publish.otherPackages"});
    EXPECT_EQ(items[0].at("problems").at(0).at("params"), r.others);
    EXPECT_EQ(codes(items[1].at("problems")), std::vector<std::string>{"publish.unchanged"});
    EXPECT_EQ(codes(items[2].at("problems")), std::vector<std::string>{});
  }
}

// What the caller may not see never leaves the server.
TEST_F(Check, HiddenFieldsAreRedacted) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["secret"] = "mine";
  store::PackageItem adopted = entryItem();
  int64_t a = package({it});
  fake.Edit([&](cms::fake::State& st) {
    // Draft and CMS now both differ from the base in "secret", which makes a real conflict on a
    // field this caller may not see.
    st.items[5][entry].Data["secret"] = "theirs";
    st.items[5][entry].UpdatedAt = ++st.now;
  });
  Reply res = check(web, a);
  ASSERT_EQ(res.status, 200) << res.raw;
  const auto& conflict = res.at("items").at(0).at("conflicts").at(0).as_object();
  EXPECT_EQ(conflict, (bj::object{{"path", "hidden-0"},
                                  {"field", ""},
                                  {"key", ""},
                                  {"label", ""},
                                  {"type", "text"},
                                  {"hidden", true},
                                  {"editable", false}}));
  Reply full = check(admin, a);
  // The same package checked by an administrator shows the real path and the live value, so the
  // redaction depends on the caller and not on the stored data.
  EXPECT_EQ(full.at("items").at(0).at("conflicts").at(0).at("path"), "data.secret");
  EXPECT_EQ(full.at("items").at(0).at("conflicts").at(0).at("live"), "theirs");

  // A rebase that only takes over a hidden field: the warning keeps no path and no name.
  store::Package p = pkg(a);
  // Closes the first package, which holds the same entry; left open, it would be reported as
  // another open package in the next check.
  p.State = "discarded";
  ASSERT_FALSE(live.st().SavePackage(p));
  // Taken again after the CMS edit, so its base already holds "theirs". The next edit is then the
  // sole difference, and the draft itself touches only the body.
  adopted = entryItem();
  adopted.Draft.at("data").as_object()["body"] = "Later";
  int64_t b = package({adopted});
  fake.Edit([&](cms::fake::State& st) {
    st.items[5][entry].Data["secret"] = "newer";
    st.items[5][entry].UpdatedAt = ++st.now;
  });
  res = check(web, b);
  const auto& ci = res.at("items").at(0);
  EXPECT_EQ(ci.at("problems").at(0).at("params"), (bj::value{{"fields", ""}, {"paths", bj::array{}}}));
  // The key is left out altogether, since even an empty list or a count could hint at a hidden
  // change. The labels are held to the same rule.
  EXPECT_FALSE(ci.as_object().contains("live_fields"));
  EXPECT_FALSE(ci.at("labels").as_object().contains("data.secret"));
  // The caller still learns that something was taken over: the warning stays and sets the status,
  // just without saying what changed.
  EXPECT_EQ(res.str("status"), "warnings");
}

}  // namespace
}  // namespace tp::server
