/*
 * Drives the viewing routes over HTTP calls with an administrator's browser session and checks
 * replies, effective user and audit entries. The fixture adds an ordinary user to view, and the
 * tests advance the fixture's clock or change accounts directly in the store. A view that has to
 * end does so during the next request, so the tests send a status request before they look for the
 * audit entry.
 */
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/admin_testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

struct Viewing : AdminFixture {
  store::User user;

  void SetUp() override {
    AdminFixture::SetUp();
    user = makeUser("user", "user");
  }
  // Returns the reply unchecked, so that tests can use it for refusals as well as for successful
  // starts.
  Reply start(int64_t id) {
    return call(browser, "POST", "/api/v1/impersonate", R"({"user_id":)" + std::to_string(id) + "}");
  }
  // The user name the status reply names as the effective user.
  std::string effectiveUser() {
    // This request is itself what makes the server notice that a view is over, so calling it can
    // end the view and write the audit entry.
    auto res = call(browser, "GET", "/api/v1/auth/status");
    EXPECT_EQ(res.status, 200);
    return std::string(body(res).at("user").at("username").as_string());
  }
};

TEST_F(Viewing, Lifecycle) {
  int64_t since = nowUnix();
  auto res = start(user.ID);
  ASSERT_EQ(res.status, 200) << res.raw;
  auto status = body(res);
  EXPECT_EQ(status.at("user").at("username").as_string(), "user");
  EXPECT_EQ(status.at("impersonating").at("by").at("username").as_string(), "admin");
  EXPECT_EQ(status.at("impersonating").at("since").as_int64(), since);
  EXPECT_EQ(status.at("impersonating").at("expires_at").as_int64(), since + 3600);
  auto started = auditOf("auth.impersonationStarted");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Username, "admin");
  EXPECT_EQ(started[0].ObjectLabel, "user");
  EXPECT_EQ(boost::json::serialize(started[0].Details),
            R"({"display_name":"user","expires_at":)" + std::to_string(since + 3600) + "}");

  // Reads act as the viewed user; writes are refused, a second start included.
  auto account = call(browser, "GET", "/api/v1/account");
  EXPECT_EQ(account.status, 200) << account.raw;
  EXPECT_EQ(account.headers.Get("X-TP-Impersonating"), std::to_string(user.ID));
  EXPECT_EQ(body(account).at("user").at("username").as_string(), "user");
  EXPECT_EQ(code(call(browser, "PUT", "/api/v1/account", R"({"display_name":"x"})")), "auth.impersonationReadOnly");
  // The refusal is the read-only one, which shows that the request is stopped as a write before
  // the handler looks at the user id.
  EXPECT_EQ(code(start(user.ID)), "auth.impersonationReadOnly");
  // The viewed user's role counts here, so the administrator loses the user list while viewing.
  EXPECT_EQ(code(call(browser, "GET", "/api/v1/users")), "auth.adminRequired");

  res = call(browser, "DELETE", "/api/v1/impersonate");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(body(res).at("user").at("username").as_string(), "admin");
  EXPECT_FALSE(body(res).as_object().contains("impersonating"));
  // Without a view nothing changes and nothing is written.
  EXPECT_EQ(call(browser, "DELETE", "/api/v1/impersonate").status, 200);
  // Two DELETE requests went out, but only the first had a view to end, hence one entry.
  auto ended = auditOf("auth.impersonationEnded");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Details.at("reason").as_string(), "manual");
}

TEST_F(Viewing, Refusals) {
  store::User other = makeUser("other", "admin");
  store::User off = makeUser("off", "user");
  // An Err is true when it holds an error, so ASSERT_FALSE means the store call succeeded.
  ASSERT_FALSE(live.st().SetUserDisabled(off.ID, true, "admin"));
  EXPECT_EQ(code(start(admin.ID)), "auth.impersonationSelf");
  EXPECT_EQ(code(start(other.ID)), "auth.impersonationAdmin");
  EXPECT_EQ(code(start(999)), "common.notFound");
  EXPECT_TRUE(auditOf("auth.impersonation").empty());
  EXPECT_EQ(start(off.ID).status, 200);  // a disabled account can be viewed
}

TEST_F(Viewing, EndsAfterAnHourAndWhenTheViewedBecomesAdmin) {
  ASSERT_EQ(start(user.ID).status, 200);
  // Tests both sides of the limit: 3599 seconds in, the view still holds; one more second makes
  // 3600 and ends it.
  live.clock.Advance(3599s);
  EXPECT_EQ(effectiveUser(), "user");
  live.clock.Advance(1s);
  EXPECT_EQ(effectiveUser(), "admin");

  ASSERT_EQ(start(user.ID).status, 200);
  // The role changes in the store behind the running view, so only the check on the next request
  // can notice it.
  ASSERT_FALSE(live.st().SetRole(user.ID, "admin"));
  EXPECT_EQ(effectiveUser(), "admin");
  auto ended = auditOf("auth.impersonationEnded");
  ASSERT_EQ(ended.size(), 2u);  // newest first
  EXPECT_EQ(ended[0].Details.at("reason").as_string(), "target_admin");
  EXPECT_EQ(ended[1].Details.at("reason").as_string(), "expired");
}

// Eight requests race to end the same view. All must answer 200, since ending a view that is
// already gone is no error, but only the one that clears it may write the audit entry.
TEST_F(Viewing, ConcurrentEndsAuditOnce) {
  ASSERT_EQ(start(user.ID).status, 200);
  std::vector<std::thread> threads;
  // Atomic because all threads add to it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (call(browser, "DELETE", "/api/v1/impersonate").status == 200) ++ok;
    });
  }
  // The counts below are final only after every thread has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(auditOf("auth.impersonationEnded").size(), 1u);
  EXPECT_EQ(effectiveUser(), "admin");
}

}  // namespace
}  // namespace tp::server
