// Translation jobs: the settings, opening and closing after a publish against the fake CMS's
// language versions, who sees and may dismiss a job, the counter and the notifications.
#include <gtest/gtest.h>

#include "internal/perm/perm.h"
#include "internal/server/cms_testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;

// A live server connected to a fake CMS that holds one site in three languages. Root is the
// administrator; olga owns the workspace "English", mia is its member and rita only reviews in it.
// That workspace covers the English branch alone, so of the jobs opened for a German page just the
// English one falls to the team.
struct Translations : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, olga, mia, rita;
  caller admin, owner, member, reviewer;
  int64_t home = 0, en = 0, fr = 0, dePage = 0, enPage = 0, frPage = 0, lonely = 0, wsID = 0;

  // A parent of 0 leaves the page without one. The home page itself is made while home is still 0,
  // so its root id is 0 as well.
  int64_t page(const std::string& title, const std::string& path, int64_t parent) {
    cms::Page p;
    p.Title = title;
    p.Path = path;
    if (parent) p.ParentID = parent;
    p.RootID = home;
    return fake.AddPage(p);
  }
  // The collection is named by its slug, not its id, and stays empty for pages.
  static cms::Translation version(int64_t id, std::string lang, std::string title, bool current,
                                  std::string collection = "") {
    cms::Translation t;
    t.ID = id;
    t.Lang = std::move(lang);
    t.Title = std::move(title);
    t.Path = "/" + t.Title;
    t.Current = current;
    t.Collection = std::move(collection);
    return t;
  }

  void SetUp() override {
    // Parents come first, since the ids returned here are passed on to their children.
    home = page("Home", "/", 0);
    en = page("EN", "/en", home);
    fr = page("FR", "/fr", home);
    dePage = page("Ueber", "/ueber", home);
    enPage = page("About", "/en/about", en);
    frPage = page("Apropos", "/fr/apropos", fr);
    lonely = page("Allein", "/allein", home);
    fake.Edit([&](cms::fake::State& s) {
      // The source language written in capitals still counts as "de".
      auto versions = [&](int64_t current) {
        // All three pages list the same versions; only the mark of the current one differs.
        return std::vector<cms::Translation>{version(dePage, "DE", "Ueber", current == dePage),
                                             version(enPage, "en", "About", current == enPage),
                                             version(frPage, "fr", "Apropos", current == frPage)};
      };
      for (int64_t id : {dePage, enPage, frPage}) s.translations[{"page", id}] = versions(id);
      // Its only version is itself, so publishing it has nothing to open.
      s.translations[{"page", lonely}] = {version(lonely, "de", "Allein", true)};
      cms::Collection news, newsEN;
      news.ID = 5;
      news.Slug = "news";
      news.Lang = "de";
      newsEN.ID = 6;
      newsEN.Slug = "news-en";
      // Capitals and blanks are there to show that the language list cleans what the CMS delivers.
      newsEN.Lang = " EN ";
      s.schema.Collections = {news, newsEN};
      // Item 501 has one version in a known collection and one whose slug, "unknown", matches no
      // collection of the schema.
      s.translations[{"item", 501}] = {version(501, "de", "Meldung", true, "news"),
                                       version(601, "en", "Report", false, "news-en"),
                                       version(701, "it", "Notizia", false, "unknown")};
    });
    cms::Item news501;
    news501.ID = 501;
    fake.AddItem(5, news501);
    live.start();
    connectFake(live, fake.URL(), fake.Token());

    root = live.makeUser("root", "admin");
    olga = live.makeUser("olga");
    mia = live.makeUser("mia");
    rita = live.makeUser("rita");
    admin = live.browser(root);
    owner = live.browser(olga);
    member = live.browser(mia);
    reviewer = live.browser(rita);
    // Editors may edit the site; mia and rita are editors, only mia is in the team.
    const std::string site = releaseSite(live, home);
    store::Group editors;
    editors.Name = "editors";
    // These calls return an error that is true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(live.st().CreateGroup(editors));
    ASSERT_FALSE(live.st().SetAreaActions(editors.ID, site, perm::bit("read") | perm::bit("edit")));
    for (const auto& u : {olga, mia, rita}) ASSERT_FALSE(live.st().AddMember(editors.ID, u.ID, "manual", std::nullopt));
    auto one = [](const store::User& u) { return R"([{"user_id":)" + std::to_string(u.ID) + "}]"; };
    // Mounting only the English page puts "/en/about" inside the workspace and leaves the German
    // and French pages outside.
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"English","mounts":[{"kind":"page","ref":)" + std::to_string(en) +
                               R"(}],"owners":)" + one(olga) + R"(,"members":)" + one(mia) +
                               R"(,"chain":{"stages":[{"name":"Desk","rule":"one","reviewers":)" + one(rita) + "}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    wsID = r.at("id").as_int64();
    // Each test therefore starts with the feature on and German as the source.
    ASSERT_EQ(setSource("de").status, 200);
  }

  // Goes through the route, so the value is checked, stored and put into effect in the running
  // server, as a write to the store alone would not do.
  Reply setSource(const std::string& lang) {
    return live.request(admin, "PUT", "/api/v1/settings/translations",
                        bj::serialize(bj::object{{"source_lang", lang}}));
  }
  static store::PackageItem item(int64_t id, std::string kind, int64_t cmsID, std::string op = "update",
                                 int64_t collection = 0) {
    store::PackageItem it;
    it.ID = id;
    it.Kind = std::move(kind);
    it.CMSID = cmsID;
    it.Op = std::move(op);
    it.CollectionID = collection;
    return it;
  }
  // The work after a publish of package id by olga, every item written.
  void publish(int64_t id, const std::vector<store::PackageItem>& items) {
    // The package exists only in memory and is never stored. Olga is set as its publisher by name
    // and by id, so the tests can check who closed a job and that she gets no notice.
    store::Package p;
    p.ID = id;
    p.PublishedBy = "olga";
    p.PublishedByID = olga.ID;
    // Holds ids of package items, not CMS ids. Items missing from this set count as not written
    // and have no effect on jobs.
    std::set<int64_t> written;
    for (const auto& it : items) written.insert(it.ID);
    auto ws = live.st().GetWorkspace(wsID).value();
    transState& t = serverTestPeer::translations(*live.srv);
    jobsAfterPublish(Context::Background(), *t.env, *t.settings(), p, ws, items, written);
  }
  // Job states by target CMS id, every state.
  std::map<int64_t, store::TranslationJob> jobs() {
    std::map<int64_t, store::TranslationJob> out;
    auto all = live.st().ListJobs({}, 0);
    EXPECT_TRUE(all.ok());
    for (auto& j : all.value_or(std::vector<store::TranslationJob>{})) {
      // A target can have several jobs over time: an open one wins, otherwise the first listed is
      // kept.
      if (j.State == "open" || !out.contains(j.CMSID)) out[j.CMSID] = j;
    }
    return out;
  }
  // Grows by one for each job opened; a refresh adds nothing.
  size_t requestedAudits() { return live.auditOf("translation.requested").size(); }
  std::vector<std::string> noticeTypes(const store::User& u) {
    std::vector<std::string> out;
    auto list = live.st().ListNotifications(u.ID, false, 0, 200);
    EXPECT_TRUE(list.ok());
    for (const auto& n : list.value_or(std::vector<store::Notification>{})) out.push_back(n.Type);
    return out;
  }
  // Gives the CMS ids of the targets, in the order of the reply. The query is appended as it is
  // and must bring its own "?".
  std::vector<int64_t> listed(const caller& c, const std::string& query = "") {
    Reply r = live.request(c, "GET", "/api/v1/translations" + query);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<int64_t> out;
    // An error reply has no "jobs" to read, so the failure noted above is all that is reported.
    if (r.status != 200) return out;
    for (const auto& j : r.at("jobs").as_array()) out.push_back(j.at("cms_id").as_int64());
    return out;
  }
};

TEST_F(Translations, SettingsCleanAndValidate) {
  // For a refused value the stored text is not looked at.
  struct Case {
    std::string sent;
    int status;
    std::string stored;
  };
  // Each refused value breaks a different rule: the separator, the length of the first part, and
  // an empty part after the hyphen.
  const Case cases[] = {{" DE-AT ", 200, "de-at"}, {"de_at", 400, ""}, {"deutsch", 400, ""},
                        {"en-", 400, ""},          {"", 200, ""},      {"fr", 200, "fr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Kept to show that a refused value leaves the running settings alone.
    std::string before = serverTestPeer::translations(*live.srv).sourceLang();
    Reply r = setSource(c.sent);
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 400) {
      EXPECT_EQ(r.code(), "translation.langInvalid");
      // The reply repeats the value exactly as sent.
      EXPECT_EQ(r.at("params").at("value"), bj::value(c.sent));
      EXPECT_EQ(serverTestPeer::translations(*live.srv).sourceLang(), before);
      continue;
    }
    EXPECT_EQ(r.str("source_lang"), c.stored);
    EXPECT_EQ(r.at("enabled"), !c.stored.empty());
    EXPECT_EQ(r.str("updated_by"), "root");
    // Entries pile up over the loop, so this relies on the newest coming first.
    EXPECT_EQ(live.auditOf("translation.settingsChanged").front().Details.at("source_lang").at("to"),
              bj::value(c.stored));
  }
  Reply r = live.request(admin, "GET", "/api/v1/settings/translations");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::set<std::string> langs;
  for (const auto& l : r.at("languages").as_array()) langs.insert(std::string(l.as_string()));
  // "en" comes from the collection whose language is written " EN ".
  EXPECT_EQ(langs, (std::set<std::string>{"de", "en"}));
  // No job exists yet, so states without jobs are counted too, with their own keys.
  EXPECT_EQ(r.at("counts").as_object().size(), 3u);
  // A body is required here, whereas dismissing a job works without one.
  EXPECT_EQ(live.request(admin, "PUT", "/api/v1/settings/translations").code(), "common.invalidJSON");
  // Owning a workspace is not enough; these settings belong to administrators.
  EXPECT_EQ(live.request(owner, "GET", "/api/v1/settings/translations").status, 403);

  // What a restart reads back: the stored document; malformed text leaves the feature off.
  EXPECT_EQ(loadTranslations(live.st())->SourceLang, "fr");
  // Written past the route, which would never store such text.
  ASSERT_FALSE(live.st().SetSetting("translations", "{broken"));
  EXPECT_FALSE(loadTranslations(live.st())->enabled());
}

TEST_F(Translations, PublishingOpensRefreshesAndCloses) {
  publish(1, {item(11, "page", dePage)});
  auto j = jobs();
  // One job for each other language version, English and French; the published German page gets
  // none.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[enPage].State, "open");
  EXPECT_EQ(j[enPage].Lang, "en");
  EXPECT_EQ(j[enPage].SourceLang, "de");
  EXPECT_EQ(j[enPage].SourceTitle, "Ueber");
  EXPECT_EQ(j[enPage].SourcePackageID, 1);
  EXPECT_EQ(j[frPage].State, "open");
  // One audit entry per job opened, not per publish.
  EXPECT_EQ(requestedAudits(), 2u);

  // Again: the same jobs, refreshed, nobody told anew.
  live.clock.Advance(std::chrono::minutes(5));
  publish(2, {item(21, "page", dePage)});
  auto again = jobs();
  ASSERT_EQ(again.size(), 2u);
  // The same id proves a refresh: the job now names package 2 and has a later time, but no second
  // job was made.
  EXPECT_EQ(again[enPage].ID, j[enPage].ID);
  EXPECT_EQ(again[enPage].SourcePackageID, 2);
  EXPECT_GT(again[enPage].UpdatedAt, j[enPage].UpdatedAt);
  EXPECT_EQ(requestedAudits(), 2u);

  // Publishing the English version closes its job and opens nothing.
  publish(3, {item(31, "page", enPage)});
  auto closed = jobs();
  // English is not the source language, so publishing that page counts as the translation being
  // done.
  EXPECT_EQ(closed[enPage].State, "done");
  EXPECT_EQ(closed[enPage].ClosedBy, "olga");
  EXPECT_EQ(closed[enPage].ClosedPackageID, 3);
  EXPECT_EQ(closed[frPage].State, "open");
  // Still the two jobs from the start: a published translation does not ask for others.
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(live.auditOf("translation.done").size(), 1u);
}

TEST_F(Translations, WhatOpensNothing) {
  // A source published with its English version in one package: only French is opened.
  publish(1, {item(11, "page", dePage), item(12, "page", enPage)});
  auto j = jobs();
  // The English page was written in the same package and so is taken as up to date.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(j.contains(frPage));

  // Deletions, versions that have no siblings, other kinds and objects the batch did not write.
  publish(2, {item(21, "page", frPage, "delete"), item(22, "page", lonely), item(23, "global", dePage)});
  store::Package p;
  p.ID = 3;
  transState& t = serverTestPeer::translations(*live.srv);
  // Called directly because publish would mark each item as written. With the empty set, neither
  // the German page refreshes the job nor the French one closes it.
  jobsAfterPublish(Context::Background(), *t.env, *t.settings(), p, live.st().GetWorkspace(wsID).value(),
                   {item(31, "page", dePage), item(32, "page", frPage)}, {});
  j = jobs();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[frPage].State, "open");
  // Still package 1, so nothing since has touched the job: neither deleting the French page nor
  // the unwritten batch.
  EXPECT_EQ(j[frPage].SourcePackageID, 1);

  // Switched off: neither opening nor closing.
  ASSERT_EQ(setSource("").status, 200);
  publish(4, {item(41, "page", frPage), item(42, "page", dePage)});
  // With the feature on, package 4 would have closed this job and opened an English one.
  EXPECT_EQ(jobs()[frPage].State, "open");
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(Translations, ItemVersionsFindTheirCollectionBySlug) {
  publish(1, {item(11, "item", 501, "update", 5)});
  auto j = jobs();
  ASSERT_EQ(j.size(), 1u);  // the version in the unknown collection gets none
  EXPECT_EQ(j[601].Kind, "item");
  // The version carries only the slug "news-en"; the id 6 was looked up from it.
  EXPECT_EQ(j[601].CollectionID, 6);
  EXPECT_EQ(j[601].SourceCollectionID, 5);
  EXPECT_EQ(j[601].SourceCMSID, 501);
}

TEST_F(Translations, VisibilityCountAndNotifications) {
  publish(1, {item(11, "page", dePage)});
  // A job of a page the CMS no longer has.
  store::TranslationJob gone;
  // Put straight into the store, since a publish opens jobs only for versions the CMS reports.
  // Page 99999 was never added to the fake.
  gone.Kind = "page";
  gone.CMSID = 99999;
  gone.Lang = "en";
  gone.SourceCMSID = dePage;
  gone.SourceLang = "de";
  ASSERT_TRUE(live.st().UpsertJob(Context::Background(), gone).ok());

  EXPECT_EQ(listed(member), std::vector<int64_t>{enPage});
  // Rita may edit the site through her group, but a reviewer is not part of the workspace's team.
  EXPECT_EQ(listed(reviewer), std::vector<int64_t>{});
  std::vector<int64_t> all = listed(admin);
  // Compared as a set, because the order does not matter here.
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()), (std::set<int64_t>{enPage, frPage, 99999}));

  Reply r = live.request(admin, "GET", "/api/v1/translations");
  for (const auto& v : r.at("jobs").as_array()) {
    int64_t id = v.at("cms_id").as_int64();
    SCOPED_TRACE(id);
    // Seeing a job and acting on it are separate: the administrator is shown all three, but only
    // the English one lies in a workspace.
    EXPECT_EQ(v.at("can_act"), id == enPage);
    EXPECT_EQ(v.at("gone"), id == 99999);
    EXPECT_EQ(v.at("workspaces").as_array().size(), id == enPage ? 1u : 0u);
    // The publishes of these tests store no package, so none can be open for a target.
    EXPECT_TRUE(v.at("package").is_null());
  }
  EXPECT_EQ(r.at("enabled"), true);
  EXPECT_EQ(r.str("source_lang"), "de");
  EXPECT_EQ(r.at("counts").at("open"), 3);

  EXPECT_EQ(live.request(member, "GET", "/api/v1/translations/count").at("count"), 1);
  EXPECT_EQ(live.request(reviewer, "GET", "/api/v1/translations/count").at("count"), 0);
  // The administrator's count includes the job whose page is gone, just as his list does.
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/translations/count").at("count"), 3);

  // The publisher is never told; mia once, for the job she can act on; rita never.
  EXPECT_EQ(noticeTypes(olga), std::vector<std::string>{});
  EXPECT_EQ(noticeTypes(mia), std::vector<std::string>{"translation_requested"});
  EXPECT_EQ(noticeTypes(rita), std::vector<std::string>{});
  // Two jobs were opened by one publish, yet root gets a single notice.
  EXPECT_EQ(noticeTypes(root), std::vector<std::string>{"translation_requested"});

  // Off: the counter answers at once, the list still works.
  ASSERT_EQ(setSource("").status, 200);
  r = live.request(member, "GET", "/api/v1/translations/count");
  EXPECT_EQ(r.at("count"), 0);
  EXPECT_EQ(r.at("enabled"), false);
  // Switching off stops the counter but leaves open jobs as they are.
  EXPECT_EQ(listed(member), std::vector<int64_t>{enPage});
}

TEST_F(Translations, Dismiss) {
  publish(1, {item(11, "page", dePage)});
  auto j = jobs();
  const std::string enPath = "/api/v1/translations/" + std::to_string(j[enPage].ID) + "/dismiss";
  const std::string frPath = "/api/v1/translations/" + std::to_string(j[frPage].ID) + "/dismiss";

  // One character over the limit, and refused before the job is looked up.
  Reply r = live.request(member, "POST", enPath, R"({"note":")" + std::string(501, 'n') + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "translation.noteTooLong");
  EXPECT_EQ(live.request(member, "POST", frPath).status, 404);    // no workspace of hers serves it
  EXPECT_EQ(live.request(reviewer, "POST", enPath).status, 404);  // reviewers do not act
  // An unknown id gets the same status as the jobs out of reach above.
  EXPECT_EQ(live.request(member, "POST", "/api/v1/translations/777/dismiss").status, 404);

  r = live.request(member, "POST", enPath, R"({"note":"  still fine  "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("state"), "dismissed");
  EXPECT_EQ(r.str("closed_by"), "mia");
  EXPECT_EQ(r.str("note"), "still fine");
  // 0 tells a dismissal from a job closed by a publish, which records its package.
  EXPECT_EQ(r.at("closed_package_id"), 0);
  r = live.request(member, "POST", enPath);
  // Mia still reaches the job, so she learns that it is closed instead of getting a 404.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "translation.jobClosed");
  EXPECT_EQ(live.request(admin, "POST", frPath).status, 200);  // administrators act on any job
  // Only the two dismissals that succeeded are audited, none of the refused ones.
  EXPECT_EQ(live.auditOf("translation.dismissed").size(), 2u);
  EXPECT_EQ(listed(admin, "?state=closed").size(), 2u);
  EXPECT_EQ(listed(admin).size(), 0u);
}

TEST_F(Translations, CountStopsAtFiveHundred) {
  // 600 lies above both limits, the 500 of the counter and the 300 of the list.
  for (int i = 0; i < 600; ++i) {
    store::TranslationJob j;
    j.Kind = "page";
    // Each job needs a target of its own, or the upsert would refresh an existing one. These pages
    // are not in the tree, which does not matter to an administrator's count.
    j.CMSID = 100000 + i;
    j.Lang = "en";
    j.SourceCMSID = dePage;
    j.SourceLang = "de";
    ASSERT_TRUE(live.st().UpsertJob(Context::Background(), j).ok());
  }
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/translations/count").at("count"), 500);
  EXPECT_EQ(listed(admin).size(), 300u);
}

TEST_F(Translations, EditorShowsTheOpenJobOfAnItem) {
  publish(1, {item(11, "page", dePage)});
  transState& t = serverTestPeer::translations(*live.srv);
  // The job is found by kind and CMS id; the item's own id, 5, plays no part.
  auto job = jobForItem(t, live.st(), item(5, "page", enPage));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->at("source_lang"), "de");
  EXPECT_EQ(job->at("source_cms_id"), dePage);
  EXPECT_EQ(job->size(), 6u);
  // The German page is the source and has no job itself.
  EXPECT_FALSE(jobForItem(t, live.st(), item(5, "page", dePage)).has_value());
  EXPECT_FALSE(jobForItem(t, live.st(), item(5, "global", enPage)).has_value());
  ASSERT_EQ(setSource("").status, 200);
  // The job is still open in the store, but the editor no longer shows it once the feature is off.
  EXPECT_FALSE(jobForItem(t, live.st(), item(5, "page", enPage)).has_value());
}

}  // namespace
}  // namespace tp::server
