// Test helpers of the sign-in and account tests: a LiveServer with counted password checks and
// recorded gate waits, JSON calls with a session cookie and a client address, and TOTP codes
// computed by Debian's oathtool.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "internal/auth/auth.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"

namespace tp::server {

inline constexpr const char* kPassword = "correct horse battery";

// One answer of the server, its body parsed.
struct Reply {
  int status = 0;
  boost::json::object body;
  http::Header headers;

  // The tp_session value this answer sets, "" when it sets none (or deletes it).
  std::string session() const {
    for (const auto& c : headers.Values("Set-Cookie")) {
      if (c.rfind("tp_session=", 0) == 0) return c.substr(11, c.find(';') - 11);
    }
    return "";
  }
  std::string setCookie(std::string_view name) const {
    for (const auto& c : headers.Values("Set-Cookie")) {
      if (c.rfind(std::string(name) + "=", 0) == 0) return c;
    }
    return "";
  }
  std::string code() const { return str("code"); }
  std::string str(std::string_view key) const {
    auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  const boost::json::value& at(std::string_view key) const {
    static const boost::json::value none;
    auto* v = body.if_contains(key);
    return v ? *v : none;
  }
  std::string user() const {
    auto* u = body.if_contains("user");
    if (!u || !u->is_object()) return "";
    return std::string(u->as_object().at("username").as_string());
  }
};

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
    live = std::make_unique<LiveServer>([&](ServerOptions& o) { o.SetupToken = setupToken; });
    serverTestPeer::setSleep(*live->srv, [this](Duration d) {
      std::lock_guard lk(mu);
      sleeps.push_back(d);
    });
    serverTestPeer::setHashCheck(
        *live->srv,
        [this](std::string_view hash, std::string_view pw) {
          checks++;
          return auth::CheckPassword(hash, pw);
        },
        [this](std::string_view pw) {
          dummies++;
          auth::DummyCheck(pw);
        });
    live->start();
  }

  Reply call(std::string_view method, std::string_view path, const boost::json::object& body = {},
             const std::string& session = "", const std::string& ip = "", http::Header h = {}) {
    h.Set("X-TP-CSRF", "1");
    h.Set("Content-Type", "application/json");
    if (!session.empty()) h.Set("Cookie", "tp_session=" + session);
    if (!ip.empty()) h.Set("X-Forwarded-For", ip);
    auto res = live->call(method, path, h, method == "GET" ? "" : boost::json::serialize(body));
    Reply r;
    r.status = res.Status;
    r.headers = res.Headers;
    auto v = json::Parse(res.Body);
    if (v.ok() && v->is_object()) r.body = v->as_object();
    return r;
  }
  Reply login(const std::string& name, const std::string& pw, const std::string& ip = "") {
    return call("POST", "/api/v1/auth/login", {{"login", name}, {"password", pw}}, "", ip);
  }
  Reply second(const std::string& challenge, const std::string& code, const std::string& ip = "") {
    return call("POST", "/api/v1/auth/login/totp", {{"challenge", challenge}, {"code", code}}, "", ip);
  }
  store::User makeUser(const std::string& name, const std::string& source = "local") {
    store::User u;
    u.Username = name;
    u.AuthSource = source;
    EXPECT_FALSE(live->st().CreateUser(u, kPassword));
    return u;
  }
  // A session of u opened straight in the store ("" on failure).
  std::string session(const store::User& u, bool passkey = false) {
    auto t = live->st().CreateSessionFull(u.ID, std::chrono::hours(12), "127.0.0.1", "test", passkey, std::nullopt);
    EXPECT_TRUE(t.ok());
    return t.value_or("");
  }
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
  int audits(const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    f.Limit = 500;
    auto e = live->st().ListAudit(f);
    return e.ok() ? static_cast<int>(e->size()) : -1;
  }
};

}  // namespace tp::server
