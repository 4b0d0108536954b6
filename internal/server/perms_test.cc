/*
 * Checks the permission snapshot at three levels: the permState cache alone, the build from store
 * rows, and a live server whose group endpoints have to discard the snapshot. The cache tests pass
 * in a build callback that counts its runs, and compare raw pointers to tell a reused snapshot
 * from a rebuilt one. The store tests set up their rows through permWorld, which pairs a temporary
 * store with a fake clock. The last test reads the server's snapshot through serverTestPeer after
 * each HTTP write.
 */
#include "internal/server/perms.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

TEST(PermState, CachesUntilInvalidated) {
  permState ps;
  int builds = 0;
  auto build = [&]() -> Result<perm::Rules> {
    ++builds;
    return perm::Rules{};
  };
  auto a = ps.rules(build);
  auto b = ps.rules(build);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(builds, 1);

  ps.invalidate();
  auto c = ps.rules(build);
  ASSERT_TRUE(c.ok());
  // Holding a keeps the first snapshot alive, so the new one cannot land at the same address and
  // make this check fail by chance.
  EXPECT_NE(c->get(), a->get());
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(a->get()->Areas.size(), 0u);  // the old snapshot stays usable by those holding it
}

TEST(PermState, BuildErrorIsReturnedAndNothingCached) {
  permState ps;
  int builds = 0;
  auto build = [&]() -> Result<perm::Rules> {
    // Only the first run fails; the counter is raised before the test, so later runs succeed.
    if (++builds == 1) return Error("database is locked");
    return perm::Rules{};
  };
  auto failed = ps.rules(build);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "database is locked");
  ASSERT_TRUE(ps.rules(build).ok());
  ASSERT_TRUE(ps.rules(build).ok());
  // Three calls, two builds: the first failed, the second built and cached, the third was served
  // from the cache.
  EXPECT_EQ(builds, 2);
}

TEST(PermState, BuildOvertakenByAnInvalidationIsNotCached) {
  permState ps;
  int builds = 0;
  auto build = [&]() -> Result<perm::Rules> {
    perm::Rules r;
    r.GroupNames[1] = "built " + std::to_string(++builds);
    // The callback calls back into ps, so rules must not hold a non-recursive lock that invalidate
    // also takes while it runs the build.
    if (builds == 1) ps.invalidate();  // a grant changes while the first build reads the store
    return r;
  };
  auto first = ps.rules(build);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->GroupNames.at(1), "built 1");  // returned to its caller
  auto second = ps.rules(build);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->GroupNames.at(1), "built 2");  // but never served from the cache
  auto third = ps.rules(build);
  EXPECT_EQ(third->get(), second->get());
  // No invalidation happens during the second build, so that one is kept and the third call does
  // not build.
  EXPECT_EQ(builds, 2);
}

struct permWorld {
  store::TempStore ts;
  FakeClock clock;
  // The store takes its time from the fake clock, so a test can place an expiry exactly before or
  // after the store's present.
  permWorld() { ts->SetClock(clock.AsClock()); }

  store::User user(const std::string& name, const std::string& role) {
    store::User u;
    u.Username = name;
    u.Role = role;
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value; the
    // exception fails the running test.
    if (Err e = ts->CreateUser(u, "")) throw std::runtime_error(e.Text());
    return u;
  }
  int64_t group(const std::string& name) {
    store::Group g;
    g.Name = name;
    if (Err e = ts->CreateGroup(g)) throw std::runtime_error(e.Text());
    // The ID is set by CreateGroup, so it is valid only after the insert has succeeded.
    return g.ID;
  }
};

TEST(PermSnapshot, BuiltFromTheStore) {
  permWorld w;
  store::Store& st = *w.ts;
  store::CMSArea site;
  site.Key = "site:1";
  site.Kind = "site";
  site.Label = "Main";
  site.Blocks = true;
  site.State = "released";
  ASSERT_TRUE(st.PutCMSArea(site).ok());
  store::CMSField tone;
  tone.Key = "block:hero#tone";
  tone.Scope = "block:hero";
  tone.Name = "tone";
  tone.Type = "select";
  tone.HasDefault = true;
  tone.Info["default"] = "light";
  ASSERT_TRUE(st.PutCMSField(tone).ok());
  int64_t editors = w.group("Editors");
  ASSERT_TRUE(st.SetAreaActions(editors, "site:1", 2).ok());
  // No area row exists for folder:0, and no field row for page#title below; their rules are still
  // expected in the snapshot.
  ASSERT_TRUE(st.SetAreaActions(editors, "folder:0", 1).ok());
  ASSERT_TRUE(st.SetFieldAccess(editors, "site:1", "block:hero#tone", "readonly").ok());
  ASSERT_TRUE(st.SetFieldAccess(editors, "site:1", "page#title", "hidden").ok());

  int calls = 0;
  auto r = buildRules(st, [&](int64_t) {
    ++calls;
    return perm::BlockTypes{{"b1", "hero"}};
  });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Areas.at("site:1").Label, "Main");
  EXPECT_TRUE(r->Areas.at("site:1").Blocks);
  EXPECT_EQ(r->Fields.at("block:hero#tone").Default, boost::json::value("light"));
  // The test never sets tone.State, so this value comes from a default.
  EXPECT_EQ(r->Fields.at("block:hero#tone").State, "new");
  EXPECT_EQ(r->GroupNames.at(editors), "Editors");
  EXPECT_EQ(r->AreaRules.at(editors).at("folder:0"), 1);
  EXPECT_EQ(r->FieldRules.at(editors).at("site:1").at("block:hero#tone"), perm::Access::ReadOnly);
  EXPECT_EQ(r->FieldRules.at(editors).at("site:1").at("page#title"), perm::Access::Hidden);
  EXPECT_EQ(r->globalTypes(boost::json::value(5)).at("b1"), "hero");
  // Counted after the globalTypes lookup, so building and looking up together ran the callback
  // once.
  EXPECT_EQ(calls, 1);
}

TEST(PermSnapshot, SubjectOfAUser) {
  permWorld w;
  store::Store& st = *w.ts;
  store::User admin = w.user("root", "admin");
  store::User editor = w.user("ed", "user");
  store::User former = w.user("old", "user");
  int64_t g1 = w.group("One");
  int64_t g2 = w.group("Two");
  int64_t now = Unix(w.clock.Now());
  // The editor joins g2 before g1, so the expected {g1, g2} is not simply the order of insertion.
  ASSERT_TRUE(st.AddMember(g2, editor.ID, "manual", std::nullopt).ok());
  ASSERT_TRUE(st.AddMember(g1, editor.ID, "manual", now + 60).ok());
  // One second in the past counts as expired, while the editor's now + 60 above is still valid.
  ASSERT_TRUE(st.AddMember(g1, former.ID, "manual", now - 1).ok());
  // The administrator does have a membership, yet the expected group list is empty.
  ASSERT_TRUE(st.AddMember(g1, admin.ID, "manual", std::nullopt).ok());

  struct Case {
    const char* name;
    const store::User* u;
    int64_t id;
    bool admin;
    std::vector<int64_t> groups;
  };
  const Case cases[] = {
      {"no user", nullptr, 0, false, {}},
      {"administrator: no groups", &admin, admin.ID, true, {}},
      {"groups ascending", &editor, editor.ID, false, {g1, g2}},
      {"expired membership", &former, former.ID, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = subjectOf(st, c.u);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->UserID, c.id);
    EXPECT_EQ(s->Admin, c.admin);
    EXPECT_EQ(s->Groups, c.groups);
    EXPECT_FALSE(s->Limit);
  }
}

TEST(PermSnapshot, GroupWritesDiscardIt) {
  LiveServer live;
  live.start();
  caller admin = live.script(live.makeUser("root", "admin"));
  auto snapshot = [&] {
    auto r = serverTestPeer::rules(*live.srv);
    EXPECT_TRUE(r.ok());
    // A failed build yields a null pointer after the EXPECT has recorded it, as ASSERT cannot be
    // used in this value-returning lambda.
    return r.ok() ? *r : nullptr;
  };
  auto first = snapshot();
  EXPECT_EQ(snapshot().get(), first.get());  // no write in between: the same snapshot

  Reply created = live.request(admin, "POST", "/api/v1/groups", R"({"name":"Editors"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string id = std::to_string(created.at("id").to_number<int64_t>());
  auto afterCreate = snapshot();
  EXPECT_NE(afterCreate.get(), first.get());
  EXPECT_EQ(afterCreate->GroupNames.size(), 1u);

  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/groups/" + id, R"({"name":"Writers"})").status, 200);
  auto afterUpdate = snapshot();
  // A stale snapshot would still say Editors here, so the name alone proves the rebuild.
  EXPECT_EQ(afterUpdate->GroupNames.begin()->second, "Writers");

  ASSERT_EQ(live.request(admin, "DELETE", "/api/v1/groups/" + id).status, 204);
  EXPECT_TRUE(snapshot()->GroupNames.empty());
}

}  // namespace
}  // namespace tp::server
