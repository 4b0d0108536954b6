// Conflict resolution over HTTP against the fake CMS: draft or live per field, deletions, fields a
// collection no longer has, rights, refusals that store nothing, and a save that lands while the
// resolution is being computed.
#include <functional>
#include <thread>

#include "internal/server/notify.h"
#include "internal/server/publish_testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;

struct Resolve : PublishFixture {
  // The CMS changes the about page (title and, when given, slug) after the package took it.
  void editAbout(const std::string& title, const std::string& slug = "") {
    fake.Edit([&](cms::fake::State& st) {
      cms::fake::PageEntry& e = st.pages[about];
      e.page.Title = title;
      e.extra["title"] = title;
      if (!slug.empty()) {
        e.page.Slug = slug;
        e.extra["slug"] = slug;
      }
      e.page.UpdatedAt = ++st.now;
    });
  }
  void editEntry(const std::string& key, const std::string& value) {
    fake.Edit([&](cms::fake::State& st) {
      st.items[5][entry].Data[key] = value;
      st.items[5][entry].UpdatedAt = ++st.now;
    });
  }
  int64_t liveTime(int64_t id) {
    int64_t at = 0;
    fake.View([&](const cms::fake::State& st) {
      at = id == about ? st.pages.at(about).page.UpdatedAt : st.items.at(5).at(entry).UpdatedAt;
    });
    return at;
  }
  // A page update whose draft retitles the about page, in a package of the given state.
  int64_t titled(const std::string& state = "ready") {
    store::PackageItem it = pageItem(about);
    it.Draft["title"] = "About us";
    return package({it}, state);
  }
  store::PackageItem item(int64_t pkgID) { return live.st().ListItems(pkgID).value().at(0); }
  Reply resolve(const caller& c, int64_t pkgID, const std::string& choices, const std::string& more = "") {
    return live.request(c, "POST", path(pkgID, "/publish/resolve"),
                        R"({"item":)" + std::to_string(item(pkgID).ID) + R"(,"choices":)" + choices + more + "}");
  }
  bj::object lastEvent(int64_t pkgID, std::string_view type) {
    bj::object out;
    auto list = live.st().ListEvents(pkgID);
    for (const auto& e : list.value()) {
      if (e.Type == type) out = e.Details;
    }
    return out;
  }
  void discard(int64_t pkgID) {
    store::Package p = pkg(pkgID);
    p.State = "discarded";
    ASSERT_FALSE(live.st().SavePackage(p));
  }
};

// "live" takes the CMS's title into the draft (the package's content changes); "draft" keeps the
// draft's title on the new base (the content stays). Either way the package goes back to editing.
TEST_F(Resolve, PageTitleConflict) {
  struct row {
    std::string choice;
    bool takesLive;
    std::string reason;
  } rows[] = {{"live", true, "edited"}, {"draft", false, "conflict_resolved"}};
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.choice);
    int64_t id = titled();
    store::PackageItem before = item(id);
    std::string hash = pkg(id).ContentHash;
    std::string liveTitle = "Live " + std::to_string(++n);
    editAbout(liveTitle);
    ASSERT_EQ(check(web, id).at("items").at(0).at("conflicts").at(0).at("path"), "title");

    std::string choices = R"({"title":")" + r.choice + R"("})";
    Reply res = resolve(web, id, choices, R"(,"rev":)" + std::to_string(before.Rev));
    ASSERT_EQ(res.status, 200) << res.raw;
    EXPECT_EQ(res.at("package").at("state"), "editing");
    store::PackageItem after = item(id);
    EXPECT_EQ(after.Base.at("title"), bj::value(liveTitle));
    EXPECT_EQ(after.Draft.at("title"), bj::value(r.takesLive ? liveTitle : "About us"));
    EXPECT_EQ(after.BaseUpdatedAt, liveTime(about));
    EXPECT_EQ(after.Rev, before.Rev + 1);
    EXPECT_EQ(draftDelta(after.Base, after.Draft).contains("title"), !r.takesLive);
    store::Package p = pkg(id);
    EXPECT_EQ(p.ContentHash != hash, r.takesLive);
    EXPECT_EQ(p.Stage, 0);
    EXPECT_EQ(protocol(id), (std::vector<std::string>{"reopened", "conflict_resolved"}));
    EXPECT_EQ(lastEvent(id, "reopened"), (bj::object{{"reason", r.reason}, {"from", "ready"}}));
    EXPECT_EQ(lastEvent(id, "conflict_resolved"),
              (bj::object{{"item", after.ID}, {"label", after.Label}, {"choices", json::Parse(choices).value()}}));
    auto audit = live.auditOf("package.conflictResolved");
    ASSERT_EQ(audit.size(), size_t(n));
    EXPECT_EQ(audit.front().Details.at("from"), "ready");  // newest first
    EXPECT_EQ(audit.front().Details.at("label"), bj::value(after.Label));
    // The conflict is gone: the check finds none.
    EXPECT_EQ(check(web, id).at("items").at(0).at("conflicts"), bj::array());
    discard(id);
  }
}

// A change that sends a package back to editing, a resolution or an edit, tells every open stream
// of those who may see the package to read it again, the actor's own included; an account
// outside the workspace hears nothing, and neither does anyone when the package was in editing.
TEST_F(Resolve, ReopeningRefreshesOpenViews) {
  auto& hub = serverTestPeer::notify(*live.srv).svc->hub();
  auto ronSub = hub.Subscribe(ron.ID, "ron"), aliceSub = hub.Subscribe(alice.ID, "alice");
  auto goneSub = hub.Subscribe(gone.ID, "gone");
  auto refreshes = [](const std::shared_ptr<notify::Sub>& sub) {
    std::vector<std::string> out;
    while (auto m = sub->TryPop()) {
      if (m->Event == "package") out.push_back(*m->Data);
    }
    return out;
  };
  struct row {
    std::string name, state;
    std::function<Reply(int64_t)> change;
  } rows[] = {
      {"resolution", "ready", [&](int64_t id) { return resolve(web, id, R"({"title":"draft"})"); }},
      {"edit", "in_review",
       [&](int64_t id) {
         return live.request(web, "PUT", path(id, "/items/" + std::to_string(item(id).ID)),
                             R"({"data":{"title":"About us, again"}})");
       }},
      {"resolution in editing", "editing", [&](int64_t id) { return resolve(web, id, R"({"title":"draft"})"); }},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int64_t id = titled(r.state);
    editAbout("Live " + std::to_string(++n));
    Reply res = r.change(id);
    ASSERT_EQ(res.status, 200) << res.raw;
    ASSERT_EQ(pkg(id).State, "editing");
    std::vector<std::string> want;
    if (r.state != "editing") want.push_back(R"({"package_id":)" + std::to_string(id) + R"(,"state":"editing"})");
    EXPECT_EQ(refreshes(ronSub), want);
    EXPECT_EQ(refreshes(aliceSub), want);
    EXPECT_EQ(refreshes(goneSub), std::vector<std::string>());
    discard(id);
  }
  for (const auto& sub : {ronSub, aliceSub, goneSub}) hub.Unsubscribe(sub);
}

// A read-only field cannot take the CMS's value; a choice left out names the field still open.
// Neither stores anything.
TEST_F(Resolve, RightsAndIncompleteChoices) {
  store::PackageItem it = pageItem(about);
  it.Draft["title"] = "About us";
  it.Draft["slug"] = "about-us";
  int64_t id = package({it});
  editAbout("Live", "live-about");
  Reply set = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID),
                           R"({"fields":{")" + site + R"(":{"page#title":"readonly"}}})");
  ASSERT_EQ(set.status, 200) << set.raw;

  Reply r = resolve(web, id, R"({"title":"live","slug":"draft"})");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "perm.fieldNotEditable");
  EXPECT_EQ(r.at("params").at("key"), "page#title");
  r = resolve(web, id, R"({"title":"draft"})");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "publish.resolveIncomplete");
  EXPECT_EQ(r.at("params"), (bj::value{{"paths", "slug"}}));
  EXPECT_EQ(item(id).Rev, 1);
  EXPECT_EQ(pkg(id).State, "ready");
  EXPECT_EQ(protocol(id), std::vector<std::string>{});

  // Both chosen, the read-only one kept as drafted: stored.
  r = resolve(web, id, R"({"title":"draft","slug":"live"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(item(id).Draft.at("slug"), "live-about");
  EXPECT_EQ(item(id).Draft.at("title"), "About us");
}

// A deletion of an object the CMS changed goes ahead only with "draft" for "*".
TEST_F(Resolve, DeletionOfAChangedObject) {
  int64_t id = package({entryItem("delete")}, "in_review");
  editEntry("title", "Changed");
  for (std::string choices : {R"({"*":"live"})", "{}"}) {
    SCOPED_TRACE(choices);
    Reply r = resolve(web, id, choices);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), "publish.resolveIncomplete");
    EXPECT_EQ(r.at("params"), (bj::value{{"paths", "*"}}));
  }
  EXPECT_EQ(item(id).Rev, 1);
  Reply r = resolve(web, id, R"({"*":"draft"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  store::PackageItem after = item(id);
  EXPECT_EQ(after.Op, "delete");
  EXPECT_EQ(after.Base.at("data").at("title"), "Changed");
  EXPECT_EQ(after.BaseUpdatedAt, liveTime(entry));
  EXPECT_EQ(lastEvent(id, "reopened"), (bj::object{{"reason", "conflict_resolved"}, {"from", "in_review"}}));
  EXPECT_EQ(codes(check(web, id).at("items").at(0).at("problems")), std::vector<std::string>{});
}

// A new entry has no live state: "live" drops a field the collection no longer has; nothing else
// resolves anything; a field the collection has needs editable access.
TEST_F(Resolve, NewEntryDropsARemovedField) {
  int64_t id = package({newEntry({{"title", "N"}, {"gone", 1}, {"secret", "x"}})});
  struct row {
    std::string choices;
    int status;
    std::string code;
  } refused[] = {
      {R"({"data.gone":"draft"})", 400, "publish.nothingToResolve"},
      {R"({"data.absent":"live","title":"live"})", 400, "publish.nothingToResolve"},
      {R"({"data.gone":"live","data.secret":"live"})", 403, "perm.fieldNotEditable"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.choices);
    Reply res = resolve(web, id, r.choices);
    EXPECT_EQ(res.status, r.status) << res.raw;
    EXPECT_EQ(res.code(), r.code);
  }
  EXPECT_EQ(item(id).Rev, 1);
  Reply res = resolve(web, id, R"({"data.gone":"live"})");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(item(id).Draft.at("data"), (bj::object{{"title", "N"}, {"secret", "x"}}));
  EXPECT_EQ(item(id).Base, bj::object());
  EXPECT_EQ(item(id).Label, "N");
}

// Empty choices on an update without conflicts rebase it on the CMS's state and reopen the package.
TEST_F(Resolve, ManualRebase) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it}, "publish_failed");
  std::string hash = pkg(id).ContentHash;
  editEntry("title", "Renamed");
  Reply r = resolve(daveWeb, id, "{}");
  ASSERT_EQ(r.status, 200) << r.raw;
  store::PackageItem after = item(id);
  EXPECT_EQ(after.Base.at("data").at("title"), "Renamed");
  EXPECT_EQ(after.Draft.at("data").at("title"), "Renamed");
  EXPECT_EQ(after.Draft.at("data").at("body"), "Later");
  EXPECT_EQ(after.Authors, (std::vector<int64_t>{alice.ID, dave.ID}));
  EXPECT_EQ(after.UpdatedBy, "dave");
  store::Package p = pkg(id);
  EXPECT_EQ(p.State, "editing");
  EXPECT_EQ(p.ContentHash, hash);
  EXPECT_EQ(lastEvent(id, "reopened").at("reason"), "conflict_resolved");
}

// A conflict on a field the caller cannot see is named only by its place; its path chooses nothing.
TEST_F(Resolve, HiddenFieldConflict) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["secret"] = "mine";
  int64_t id = package({it});
  editEntry("secret", "theirs");
  Reply r = resolve(web, id, R"({"data.secret":"draft"})");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.at("params"), (bj::value{{"paths", "hidden-0"}}));
  r = resolve(admin, id, R"({"data.secret":"live"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(item(id).Draft.at("data").at("secret"), "theirs");
}

// A block of the footer changed both here and in the CMS: who may settle it depends on where the
// two sides differ. The editors may not see the text blocks' body.
TEST_F(Resolve, BlockConflictOnAHiddenParameter) {
  store::CMSArea globals{.Key = "globals", .Kind = "globals", .Label = "Globals", .Blocks = true};
  ASSERT_FALSE(live.st().PutCMSArea(globals));
  ASSERT_FALSE(live.st().SetCMSAreaState("globals", "released"));
  for (const char* name : {"body", "style"}) {
    store::CMSField f{.Key = std::string("block:text#") + name, .Scope = "block:text", .Name = name, .Type = "text"};
    ASSERT_FALSE(live.st().PutCMSField(f));
    ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
  }
  // (A change of the group's folder rules drops the rules built before the new fields.)
  Reply set = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID) + "/files",
                           R"({"folders":{}})");
  ASSERT_EQ(set.status, 200) << set.raw;
  set = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID),
                     R"({"fields":{"globals":{"block:text#body":"hidden"}}})");
  ASSERT_EQ(set.status, 200) << set.raw;
  // The footer's block "a" holds {"body":"x"}; the draft and the CMS change it with params.
  auto conflicted = [&](const std::string& draftParams, const std::string& liveParams) {
    fake.Edit([&](cms::fake::State& st) {
      st.globals[footer].Blocks.text = R"([{"id":"a","type":"text","params":{"body":"x"}}])";
    });
    store::PackageItem it = globalItem(footer);
    it.Draft["blocks"] = json::Parse(R"([{"id":"a","type":"text","params":)" + draftParams + "}]").value();
    int64_t id = package({it});
    fake.Edit([&](cms::fake::State& st) {
      st.globals[footer].Blocks.text = R"([{"id":"a","type":"text","params":)" + liveParams + "}]";
      st.globals[footer].UpdatedAt = ++st.now;
    });
    return id;
  };

  // The sides differ in the hidden body: the editor is told neither the block nor the parameter,
  // and may choose neither side.
  int64_t id = conflicted(R"({"body":"mine"})", R"({"body":"theirs"})");
  Reply c = check(web, id);
  ASSERT_EQ(c.status, 200) << c.raw;
  const auto& seen = c.at("items").at(0).at("conflicts").at(0).as_object();
  EXPECT_EQ(seen.at("path"), "blocks");
  EXPECT_EQ(seen.at("editable"), false);
  EXPECT_EQ(seen.at("reason"), "publish.conflictHidden");
  EXPECT_FALSE(seen.contains("blocks")) << c.raw;
  EXPECT_EQ(c.raw.find("theirs"), std::string::npos);
  for (const char* choice : {R"({"blocks":"draft"})", R"({"blocks":"live"})"}) {
    Reply r = resolve(web, id, choice);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.code(), "perm.fieldNotEditable");
  }
  EXPECT_EQ(item(id).Rev, 1);
  // The administrator sees the block and settles it.
  Reply full = check(admin, id);
  EXPECT_EQ(full.at("items").at(0).at("conflicts").at(0).at("blocks").at(0).at("id"), "a");
  EXPECT_EQ(full.at("items").at(0).at("conflicts").at(0).at("editable"), true);
  ASSERT_EQ(resolve(admin, id, R"({"blocks":"live"})").status, 200);

  // The sides differ in a parameter the editor may edit: his to choose.
  id = conflicted(R"({"body":"x","style":"mine"})", R"({"body":"x","style":"theirs"})");
  c = check(web, id);
  EXPECT_EQ(c.at("items").at(0).at("conflicts").at(0).at("editable"), true) << c.raw;
  EXPECT_EQ(c.at("items").at(0).at("conflicts").at(0).at("blocks").at(0).at("id"), "a");
  Reply r = resolve(web, id, R"({"blocks":"draft"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(item(id).Draft.at("blocks").at(0).at("params").at("style"), "mine");
}

// Refusals before anything is stored.
TEST_F(Resolve, RefusalsStoreNothing) {
  struct row {
    std::string name;
    std::string state;
    std::function<std::string(const store::PackageItem&)> body;
    int status;
    std::string code;
    bj::value params;
  };
  auto body = [](std::string rest) {
    return [rest](const store::PackageItem& it) { return R"({"item":)" + std::to_string(it.ID) + rest; };
  };
  std::vector<row> rows = {
      {"non-text choice", "ready", body(R"(,"choices":{"title":1}})"), 400, "common.invalidJSON", nullptr},
      {"unknown choice", "ready", body(R"(,"choices":{"slug":"draft","title":"theirs"}})"), 400,
       "publish.choiceInvalid", bj::value{{"path", "title"}}},
      {"stale revision", "ready", body(R"(,"choices":{"title":"live"},"rev":7})"), 409, "package.itemConflict",
       nullptr},
      {"unknown item", "ready",
       [](const store::PackageItem& it) { return R"({"item":)" + std::to_string(it.ID + 99) + "}"; }, 404,
       "common.notFound", nullptr},
      {"publishing", "publishing", body(R"(,"choices":{"title":"live"}})"), 409, "publish.inProgress",
       bj::value{{"state", "publishing"}}},
      {"discarded", "discarded", body(R"(,"choices":{"title":"live"}})"), 409, "package.stateInvalid",
       bj::value{{"state", "discarded"}}},
  };
  editAbout("Live");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    store::PackageItem it = pageItem(about);
    it.Draft["title"] = "About us";
    int64_t id = package({it}, r.state);
    store::PackageItem stored = item(id);
    Reply res = live.request(web, "POST", path(id, "/publish/resolve"), r.body(stored));
    EXPECT_EQ(res.status, r.status) << res.raw;
    EXPECT_EQ(res.code(), r.code);
    if (!r.params.is_null()) {
      EXPECT_EQ(res.at("params"), r.params);
    }
    if (r.code == "package.itemConflict") {
      EXPECT_EQ(res.at("params").at("rev"), 1);
    }
    EXPECT_EQ(item(id).Rev, stored.Rev);
    EXPECT_EQ(pkg(id).State, r.state);
    EXPECT_EQ(protocol(id), std::vector<std::string>{});
    if (r.state != "discarded") discard(id);
  }
  // An object the CMS no longer has cannot be resolved.
  store::PackageItem gone = entryItem();
  gone.CMSID = 88888;
  Reply res = resolve(web, package({gone}), "{}");
  EXPECT_EQ(res.status, 409) << res.raw;
  EXPECT_EQ(res.code(), "publish.targetDeleted");
  EXPECT_TRUE(live.auditOf("package.conflictResolved").empty());
}

// What happens between the reading of the item and the transaction is not overwritten: the CMS's
// answer is held back while the item is saved or a publish starts, and the resolution (sent
// without "rev") is refused with the stored state.
TEST_F(Resolve, ChangesDuringTheResolutionWin) {
  struct row {
    std::string name;
    std::function<void(int64_t)> meanwhile;
    std::string code;
    bj::value params;
    int64_t rev;
    std::string state;
  };
  std::vector<row> rows = {
      {"item saved",
       [&](int64_t id) {
         store::PackageItem saved = item(id);
         saved.Draft.at("data").as_object()["body"] = "Saved meanwhile";
         EXPECT_FALSE(live.st().SaveItem(saved));
       },
       "package.itemConflict", nullptr, 2, "ready"},
      {"publish started",
       [&](int64_t id) {
         store::Package p = pkg(id);
         p.State = "publishing";
         p.PublishBody = R"({"idempotency_key":"k","ops":[]})";
         EXPECT_FALSE(live.st().SavePackage(p));
       },
       "publish.inProgress", bj::value{{"state", "publishing"}}, 1, "publishing"},
  };
  std::string itemPath = "/api/v1/collections/5/items/" + std::to_string(entry);
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    store::PackageItem it = entryItem();
    it.Draft.at("data").as_object()["body"] = "Later";
    int64_t id = package({it});
    editEntry("title", "Renamed " + std::to_string(++n));
    fake.ClearRequests();
    fake.AddFault({.Method = "GET", .PathPrefix = itemPath, .Times = 1, .Delay = std::chrono::milliseconds(1500)});
    Reply res;
    std::thread t([&] { res = resolve(web, id, "{}"); });
    for (int i = 0; i < 500 && fake.RequestsTo("GET", itemPath).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool asked = !fake.RequestsTo("GET", itemPath).empty();
    if (asked) r.meanwhile(id);
    t.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(res.status, 409) << res.raw;
    EXPECT_EQ(res.code(), r.code);
    if (!r.params.is_null()) {
      EXPECT_EQ(res.at("params"), r.params);
    }
    store::PackageItem after = item(id);
    EXPECT_EQ(after.Rev, r.rev);
    EXPECT_EQ(after.Draft.at("data").at("body"), r.rev == 2 ? "Saved meanwhile" : "Later");
    EXPECT_EQ(after.Base.at("data").at("title"), n == 1 ? "Launch" : "Renamed 1");
    if (r.code == "package.itemConflict") {
      EXPECT_EQ(res.at("params").at("rev"), 2);
    }
    EXPECT_EQ(pkg(id).State, r.state);
    EXPECT_EQ(protocol(id), std::vector<std::string>{});
    discard(id);
  }
}

}  // namespace
}  // namespace tp::server
