// Test helpers of the sign-in and account tests: a LiveServer (testing.h) with counted password
// checks and recorded gate waits, JSON calls with a session and a client address, and TOTP codes
// computed by Debian's oathtool.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "internal/auth/auth.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"

namespace tp::server {

inline constexpr const char* kPassword = kTestPassword;

// The TOTP code of a base32 secret at t, as Debian's oathtool computes it.
inline std::string oathtool(const std::string& secret, Time t) {
  for (char c : secret) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) throw std::runtime_error("not base32: " + secret);
  }
  std::string cmd = "oathtool --totp -b --now @" + std::to_string(Unix(t)) + " " + secret;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("oathtool");
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() != 6) throw std::runtime_error("oathtool gave: " + out);
  return out;
}

struct SignIn : ::testing::Test {
  std::unique_ptr<LiveServer> live;
  std::mutex mu;
  std::vector<Duration> sleeps;  // guarded by mu
  std::atomic<int> checks{0}, dummies{0};

  void start(std::string setupToken = "") {
    live = std::make_unique<LiveServer>([&](ServerOptions& o) {
      o.SetupToken = setupToken;
      o.Sleep = [this](Duration d) {
        std::lock_guard lk(mu);
        sleeps.push_back(d);
      };
      o.CheckPassword = [this](std::string_view hash, std::string_view pw) {
        checks++;
        return auth::CheckPassword(hash, pw);
      };
      o.DummyCheck = [this](std::string_view pw) {
        dummies++;
        auth::DummyCheck(pw);
      };
    });
    live->start();
  }

  Reply call(std::string_view method, std::string_view path, const boost::json::object& body = {},
             const std::string& session = "", const std::string& ip = "", http::Header h = {}) {
    caller c{session.empty() ? "" : "tp_session=" + session, "", ip};
    return live->request(c, method, path, method == "GET" ? "" : boost::json::serialize(body), std::move(h));
  }
  Reply login(const std::string& name, const std::string& pw, const std::string& ip = "") {
    return call("POST", "/api/v1/auth/login", {{"login", name}, {"password", pw}}, "", ip);
  }
  Reply second(const std::string& challenge, const std::string& code, const std::string& ip = "") {
    return call("POST", "/api/v1/auth/login/totp", {{"challenge", challenge}, {"code", code}}, "", ip);
  }
  store::User makeUser(const std::string& name, const std::string& source = "local") {
    return live->makeUser(name, "user", source);
  }
  // A session of u opened straight in the store ("" on failure).
  std::string session(const store::User& u, bool passkey = false) { return live->sessionToken(u, passkey); }
  // Sets up and enables TOTP through the account routes; the secret and the recovery codes.
  std::pair<std::string, std::vector<std::string>> enableTOTP(const std::string& session) {
    Reply setup = call("POST", "/api/v1/account/2fa/setup", {}, session);
    std::string secret = setup.str("secret");
    Reply on = call("POST", "/api/v1/account/2fa/enable", {{"code", oathtool(secret, live->clock.Now())}}, session);
    EXPECT_EQ(on.status, 200) << boost::json::serialize(on.body);
    std::vector<std::string> codes;
    if (auto* list = on.body.if_contains("recovery_codes")) {
      for (const auto& c : list->as_array()) codes.emplace_back(c.as_string());
    }
    return {secret, codes};
  }
  int audits(const std::string& action) { return static_cast<int>(live->auditOf(action).size()); }
};

}  // namespace tp::server
