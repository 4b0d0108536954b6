/*
 * Runs the audit writers and the event delivery directly on a live server's object and reads the
 * entries back through the HTTP list API. The fixture creates an admin and a session before the
 * server starts, and its list helper sends that session's cookie with each request. The tests then
 * cover what the writers record, the order in which sinks are called, filters and paging, and date
 * bounds under a clock they set themselves.
 */
#include <gtest/gtest.h>

#include "internal/server/testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

struct Audit : ::testing::Test {
  LiveServer live;
  store::User admin;
  http::Header h;

  void SetUp() override {
    admin.Username = "root";
    admin.Role = "admin";
    ASSERT_FALSE(live.st().CreateUser(admin, "correct horse battery"));
    ASSERT_FALSE(live.st().EnableTOTP(Context::Background(), admin.ID, "v1:sealed", 1, {}));
    auto t = live.st().CreateSessionFull(admin.ID, 720h, "127.0.0.1", "test", false, std::nullopt);
    ASSERT_TRUE(t.ok());
    h.Set("Cookie", "tp_session=" + *t);
    live.start();
  }
  boost::json::value list(const std::string& query, int want = 200) {
    auto res = live.call("GET", "/api/v1/audit" + query, h);
    EXPECT_EQ(res.Status, want) << res.Body;
    auto v = json::Parse(res.Body);
    EXPECT_TRUE(v.ok());
    // After a parse failure a null value is returned, so the caller's at() throws instead of
    // reading a result that holds none.
    return v.ok() ? *v : boost::json::value();
  }
};

TEST_F(Audit, WritersAndEvents) {
  Server& s = *live.srv;
  http::Request anon;
  anon.RemoteAddr = "203.0.113.9:4000";
  s.audit(anon, "thing.done", "thing", "7", "Seven");
  s.auditSystem("system.ran");

  auto body = list("");
  const auto& entries = body.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  const auto& sys = entries[0].as_object();  // newest first
  EXPECT_EQ(sys.at("username").as_string(), "system");
  EXPECT_TRUE(sys.at("user_id").is_null());
  EXPECT_EQ(sys.at("ip").as_string(), "");
  EXPECT_TRUE(sys.at("details").is_object());
  const auto& anonEntry = entries[1].as_object();
  EXPECT_EQ(anonEntry.at("username").as_string(), "");
  EXPECT_EQ(anonEntry.at("ip").as_string(), "203.0.113.9");
  EXPECT_EQ(body.at("actions").as_array().size(), 2u);
  EXPECT_EQ(body.at("actions").as_array()[0].as_string(), "system.ran");

  std::vector<std::string> seen;
  s.OnEvent([&](const Event& e) {
    seen.push_back("a:" + e.Type);
    // The condition on the type ends the recursion: the nested event reaches this sink too, but
    // does not emit again.
    if (e.Type == "x.first") s.emit(Event{"x.nested", 0, {}});  // no deadlock
  });
  s.OnEvent([&](const Event& e) { seen.push_back("b:" + e.Type); });
  s.emit(Event{"x.first", 1, {}});
  // The nested emit runs to its end inside the first sink, so both sinks see x.nested before b
  // sees x.first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:x.first", "a:x.nested", "b:x.nested", "b:x.first"}));
}

TEST_F(Audit, FiltersPagingAndLimits) {
  Server& s = *live.srv;
  // Odd numbers create and even ones rename, giving 60 entries of each action; the two below bring
  // the total to 122.
  for (int i = 0; i < 120; ++i) s.auditSystem(i % 2 ? "workspace.created" : "workspace.renamed");
  s.auditSystem("workspaces.listed");
  s.auditSystem("package.created");

  struct Case {
    std::string query;
    size_t count;
  };
  // A limit of 501 falls back to 100 entries instead of being cut to 500. An action ending in a
  // dot or a star matches as a prefix, so "workspace*" also finds workspaces.listed, while the
  // underscore matches only itself.
  const Case cases[] = {
      {"", 100},
      {"?limit=0", 100},
      {"?limit=-5", 100},
      {"?limit=501", 100},
      {"?limit=abc", 100},
      {"?limit=500", 122},
      {"?action=workspace.created&limit=500", 60},
      {"?action=workspace.&limit=500", 120},
      {"?action=workspace*&limit=500", 121},
      {"?action=workspace_created&limit=500", 0},
      {"?before=abc&limit=3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(list(c.query).at("entries").as_array().size(), c.count);
  }

  auto first = list("?limit=50").at("entries").as_array();
  int64_t smallest = first.back().at("id").as_int64();
  auto second = list("?limit=50&before=" + std::to_string(smallest)).at("entries").as_array();
  ASSERT_EQ(second.size(), 50u);
  // The before bound is exclusive: the second page starts at the very next lower id, with no
  // overlap or gap.
  EXPECT_EQ(second.front().at("id").as_int64(), smallest - 1);
}

TEST_F(Audit, Dates) {
  Server& s = *live.srv;
  live.clock.Set(FromUnix(1700006400));  // 2023-11-15 00:00:00 UTC
  s.auditSystem("day.start");
  // Moves to the last second of the day, 23:59:59; the one-second step after the next entry lands
  // exactly on midnight.
  live.clock.Advance(24h - 1s);
  s.auditSystem("day.end");
  live.clock.Advance(1s);
  s.auditSystem("next.day");
  EXPECT_EQ(list("?from=2023-11-15&to=2023-11-15").at("entries").as_array().size(), 2u);
  EXPECT_EQ(list("?from=2023-11-16").at("entries").as_array().size(), 1u);

  auto bad = list("?from=2023-11-15&to=2023-13-01", 400);
  EXPECT_EQ(bad.at("code").as_string(), "common.invalidParam");
  EXPECT_EQ(bad.at("error").as_string(), "invalid to");
  EXPECT_EQ(bad.at("params").at("name").as_string(), "to");
  EXPECT_EQ(list("?from=x&to=y", 400).at("error").as_string(), "invalid from");
  EXPECT_EQ(list("?from=2023-02-29", 400).at("error").as_string(), "invalid from");
}

}  // namespace
}  // namespace tp::server
