// The screen judges a request from its header and never admits it for good: once the body is there
// the caller is judged again, and one whose right ended meanwhile gets the answer it would have got
// at once, with nothing written. Requests that remote forwarding or SCIM may take are screened as
// those judge them, so no body is read for a caller refused anyway.
#include <mutex>

#include <gtest/gtest.h>

#include "internal/http/socket_test.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

struct Screen : ::testing::Test {
  LiveServer live;
  store::User boss;  // the administrator who ends the others' rights
  caller bossBrowser;
  std::mutex mu;
  std::vector<std::string> passed;  // "<path> <memory account>" of each request the screen let on; guarded by mu

  void SetUp() override {
    boss = live.makeUser("boss", "admin");
    bossBrowser = live.browser(boss);
    live.configureHTTP = [this](http::ServerConfig& c) {
      c.RequestMemory = 16 << 20;
      c.Screen = [this, inner = c.Screen](ResponseWriter& w, Request& r) {
        bool pass = inner(w, r);
        std::lock_guard lock(mu);
        if (pass) passed.push_back(r.Path + " " + r.MemoryAccount);
        return pass;
      };
    };
    live.start();
  }
  bool screenPassed(const std::string& entry) {
    return http::WaitUntil([&] {
      std::lock_guard lock(mu);
      return std::find(passed.begin(), passed.end(), entry) != passed.end();
    });
  }
  // A raw connection that has sent a write's header (with fields) and the first bytes of its body.
  std::unique_ptr<http::RawConn> begin(const std::string& target, const std::string& fields, size_t length,
                                       std::string_view first) {
    auto c = std::make_unique<http::RawConn>(live.http->Port());
    c->Send("POST " + target + " HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\nContent-Type: application/json\r\n" + fields +
            "Content-Length: " + std::to_string(length) + "\r\n\r\n");
    c->Send(first);
    return c;
  }
  // A remote link whose installation answers nothing; its token cannot be opened.
  int64_t deadLink() {
    store::RemoteConnection c;
    c.Name = "gone";
    c.URL = "http://127.0.0.1:1";
    c.TokenEnc = "v1:AAAA";
    EXPECT_FALSE(live.st().CreateConnection(c));
    return c.ID;
  }
  static std::string statusLine(const std::string& res) { return res.substr(0, res.find("\r\n")); }
};

// An administrator's new account (and a script's) sent slowly: between the header and the rest of
// the body the caller's right ends. The late answer is the one the caller would get at once, and no
// account is made. The last rows wait for "100 Continue", so the body arrives only after the
// wrapper's check before the handler (as a large body does, streamed to the handler).
TEST_F(Screen, RightEndedWhileTheBodyArrived) {
  enum class kind { browser, script };
  struct Case {
    const char* name;
    kind by;
    bool expect100;
    std::function<void(const store::User& u, const caller& c)> end;
    int status;
    const char* code;
    bool import = false;  // a configuration import in place of the new account
  };
  auto byBoss = [this](const char* method, const char* suffix, std::string body = "") {
    return [=, this](const store::User& u, const caller&) {
      Reply r = live.request(bossBrowser, method, "/api/v1/users/" + std::to_string(u.ID) + suffix, body);
      ASSERT_LT(r.status, 300) << r.raw;
    };
  };
  auto signOut = [this](const store::User&, const caller& c) {
    ASSERT_EQ(live.request(c, "POST", "/api/v1/auth/logout").status, 200);
  };
  auto demote = [this](const store::User& u, const caller&) { ASSERT_FALSE(live.st().SetRole(u.ID, "user")); };
  auto revokeTokens = [this](const store::User& u, const caller&) {
    ASSERT_FALSE(live.st().RevokeUserAPITokens(u.ID));
  };
  const Case cases[] = {
      {"signed out", kind::browser, false, signOut, 401, "auth.required"},
      {"demoted", kind::browser, false, demote, 403, "auth.adminRequired"},
      {"disabled", kind::browser, false, byBoss("POST", "/disable"), 401, "session.accountDisabled"},
      {"deleted", kind::browser, false, byBoss("DELETE", ""), 401, "session.accountDeleted"},
      {"new password by another administrator", kind::browser, false,
       byBoss("PUT", "/password", R"({"password":"another long passphrase"})"), 401, "auth.required"},
      {"token revoked", kind::script, false, revokeTokens, 401, "auth.required"},
      {"token owner demoted", kind::script, false, demote, 401, "auth.required"},
      {"demoted, body after 100 Continue", kind::browser, true, demote, 403, "auth.adminRequired"},
      {"token revoked, body after 100 Continue", kind::script, true, revokeTokens, 401, "auth.required"},
      {"demoted, import after 100 Continue", kind::browser, true, demote, 403, "auth.adminRequired", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u = live.makeUser("admin" + std::to_string(++n), "admin");
    caller as = c.by == kind::browser ? live.browser(u) : live.script(u);
    std::string fields =
        as.cookie.empty() ? "Authorization: Bearer " + as.bearer + "\r\n" : "Cookie: " + as.cookie + "\r\n";
    if (c.expect100) fields += "Expect: 100-continue\r\n";
    std::string made = "made" + std::to_string(n);
    std::string body = c.import ? R"({"format":"tavrinpublish-config","version":1})"
                                : R"({"username":")" + made + R"(","password":"a password of my choice"})";
    std::string padded = body + std::string(2000, ' ');
    std::string first = c.expect100 ? "" : padded.substr(0, 100);
    auto conn = begin(c.import ? "/api/v1/config/import" : "/api/v1/users", fields, padded.size(), first);
    if (c.expect100) {
      ASSERT_TRUE(conn->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
      conn->buffered().clear();
    } else {
      ASSERT_TRUE(screenPassed("/api/v1/users " + accountKey(u.ID)));
    }
    c.end(u, as);
    conn->Send(std::string_view(padded).substr(first.size()));
    std::string res = conn->ReadResponse();
    EXPECT_EQ(statusLine(res).rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res;
    EXPECT_NE(res.find("\"code\":\"" + std::string(c.code) + "\""), std::string::npos) << res;
    EXPECT_FALSE(live.st().UserByUsername(made).ok());
    EXPECT_TRUE(live.auditOf("user.created").empty());
    EXPECT_TRUE(live.auditOf("config.imported").empty());
  }
  // Unchanged, the same slow write makes the account.
  store::User u = live.makeUser("steady", "admin");
  caller as = live.browser(u);
  std::string body = R"({"username":"kept","password":"a password of my choice"})";
  auto conn = begin("/api/v1/users", "Cookie: " + as.cookie + "\r\n", body.size(), body.substr(0, 10));
  ASSERT_TRUE(screenPassed("/api/v1/users " + accountKey(u.ID)));
  conn->Send(body.substr(10));
  EXPECT_EQ(statusLine(conn->ReadResponse()), "HTTP/1.1 201 Created");
  EXPECT_TRUE(live.st().UserByUsername("kept").ok());
}

// A selection cookie, a preview frame's address or a SCIM call does not get a body read for a
// caller that forwarding or the SCIM token refuses: the answer comes while the 1 MiB body the header
// announces is still unsent.
TEST_F(Screen, ForwardingAndSCIMJudgedBeforeTheBody) {
  int64_t link = deadLink();
  std::string selected = "tp_remote=" + std::to_string(link);
  caller user = live.browser(live.makeUser("user"));
  std::string grant = "1.1.9999999999." + std::string(64, 'a');
  struct Case {
    const char* name;
    std::string target;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"self-set selection, no session", "/api/v1/users", "Cookie: tp_remote=1\r\n", 401},
      {"selection of a link, no session", "/api/v1/users", "Cookie: " + selected + "\r\n", 401},
      {"a user's selection of a link", "/api/v1/users", "Cookie: " + selected + "; " + user.cookie + "\r\n", 403},
      {"an administrator's call through a link whose token cannot be opened", "/api/v1/anything",
       "Cookie: " + selected + "; " + bossBrowser.cookie + "\r\n", 502},
      {"frame address without a grant", "/remote-frame/x/media/a.png", "", 404},
      {"frame address with a forged grant", "/remote-frame/" + grant + "/media/a.png",
       "Cookie: " + bossBrowser.cookie + "\r\n", 404},
      {"SCIM without a token", "/scim/v2/Users", "", 401},
      {"SCIM with a wrong token", "/scim/v2/Users", "Authorization: Bearer scim_wrong\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = begin(c.target, c.fields, (1 << 20) - 1, "{");
    std::string res = conn->ReadResponse();
    EXPECT_EQ(statusLine(res).rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res;
    EXPECT_TRUE(conn->ReadClosed());
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(passed.empty());
}

// Callers let on from the header are known to the request memory by their account: an
// administrator whose write is forwarded, and the SCIM client.
TEST_F(Screen, KnownCallersNameTheirAccount) {
  int64_t link = deadLink();
  Reply t = live.request(bossBrowser, "POST", "/api/v1/settings/scim/token");
  ASSERT_EQ(t.status, 200) << t.raw;
  ASSERT_EQ(live.request(bossBrowser, "PUT", "/api/v1/settings/scim", R"({"enabled":true})").status, 200);
  struct Case {
    const char* name;
    std::string target;
    std::string fields;
    std::string body;
    std::string account;
    const char* status;
  };
  const Case cases[] = {
      {"forwarded media of a selected link", "/media/a.png",
       "Cookie: tp_remote=" + std::to_string(link) + "; " + bossBrowser.cookie + "\r\n", "{}", accountKey(boss.ID),
       "HTTP/1.1 502 Bad Gateway"},
      {"SCIM with its token", "/scim/v2/Users", "Authorization: Bearer " + t.str("token") + "\r\n",
       R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"prov"})", "scim",
       "HTTP/1.1 201 Created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = begin(c.target, c.fields, c.body.size(), c.body.substr(0, 1));
    ASSERT_TRUE(screenPassed(c.target + " " + c.account));
    conn->Send(c.body.substr(1));
    EXPECT_EQ(statusLine(conn->ReadResponse()), c.status);
  }
}

}  // namespace
}  // namespace tp::server
