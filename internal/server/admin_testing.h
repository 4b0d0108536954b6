// Test helpers of the administration tests: a LiveServer (testing.h) with one administrator
// signed in, and the calls of the administration routes.
#pragma once

#include <gtest/gtest.h>

#include "internal/server/testing.h"

namespace tp::server {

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
    return live.makeUser(name, role, source);
  }
  // A session opened with a passkey, so that the two-factor set-up rule does not stand in the way.
  caller session(const store::User& u, bool passkey = true) { return live.browser(u, passkey); }
  caller token(const store::User& u) { return live.script(u); }
  // A call with the CSRF header; body "" sends none.
  Reply call(const caller& c, std::string_view method, std::string_view target, std::string_view body = "") {
    return live.request(c, method, target, body);
  }
  static const boost::json::value& body(const Reply& res) { return res.json; }
  // The error code of a reply, or "" when it has none.
  static std::string code(const Reply& res) { return res.code(); }
  std::vector<store::AuditEntry> auditOf(const std::string& action) { return live.auditOf(action); }
  int64_t nowUnix() const { return Unix(live.clock.Now()); }
};

}  // namespace tp::server
