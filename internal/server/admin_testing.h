// Test helpers of the administration tests: accounts, sessions and API calls on a LiveServer.
#pragma once

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/server/testing.h"

namespace tp::server {

inline constexpr const char* kTestPassword = "correct horse battery";

// One caller: a session cookie or an API token (or neither).
struct caller {
  std::string cookie;  // "tp_session=..."
  std::string bearer;  // the token text
};

// A running server with one local administrator ("admin", no TOTP) signed in by passkey.
struct AdminFixture : ::testing::Test {
  LiveServer live;
  store::User admin;
  caller browser;

  void SetUp() override {
    live.start();
    admin = makeUser("admin", "admin");
    browser = session(admin);
  }

  store::User makeUser(const std::string& name, const std::string& role, const std::string& source = "local") {
    store::User u;
    u.Username = name;
    u.Role = role;
    u.AuthSource = source;
    EXPECT_FALSE(live.st().CreateUser(u, kTestPassword)) << name;
    return u;
  }
  // A session opened with a passkey, so that the two-factor set-up rule does not stand in the way.
  caller session(const store::User& u, bool passkey = true) {
    auto t = live.st().CreateSessionFull(u.ID, std::chrono::hours(12), "127.0.0.1", "test", passkey, std::nullopt);
    EXPECT_TRUE(t.ok());
    return caller{"tp_session=" + t.value_or(""), ""};
  }
  caller token(const store::User& u) {
    std::string t = "tp_" + auth::RandomToken();
    EXPECT_TRUE(live.st().CreateAPIToken(u.ID, "script", t, t.substr(0, 10), std::nullopt).ok());
    return caller{"", t};
  }
  // A call with the CSRF header; body "" sends none.
  http::SimpleResponse call(const caller& c, std::string_view method, std::string_view target,
                            std::string_view body = "") {
    http::Header h;
    if (!c.cookie.empty()) h.Set("Cookie", c.cookie);
    if (!c.bearer.empty()) h.Set("Authorization", "Bearer " + c.bearer);
    h.Set("X-TP-CSRF", "1");
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return live.call(method, target, h, body);
  }
  static boost::json::value body(const http::SimpleResponse& res) {
    auto v = json::Parse(res.Body);
    return v.ok() ? *v : boost::json::value();
  }
  // The error code of a reply, or "" when it has none.
  static std::string code(const http::SimpleResponse& res) {
    auto v = body(res);
    if (!v.is_object() || !v.as_object().contains("code")) return "";
    return std::string(v.at("code").as_string());
  }
  std::vector<store::AuditEntry> auditOf(const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    auto entries = live.st().ListAudit(f);
    EXPECT_TRUE(entries.ok());
    return entries.value_or(std::vector<store::AuditEntry>{});
  }
  int64_t nowUnix() const { return Unix(live.clock.Now()); }
};

}  // namespace tp::server
