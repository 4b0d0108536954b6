/*
 * Starts a live server and checks over HTTP which callers its routes let in, which refusal wins
 * when several apply, and that the decision falls before a body is read. The fixture puts users,
 * sessions and an API token straight into the store, adds small routes under "/t/" that differ in
 * access and options, and only then starts listening. Most tests send whole requests; those about
 * body timing write raw bytes and hold part of the body back. Expiry is reached by advancing the
 * server's clock, so the order of creating sessions and moving time matters.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/http/socket_test.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

struct Pipeline : ::testing::Test {
  LiveServer live;
  // Only `admin` gets TOTP in SetUp. `user` is local and has none, and `sso` has none either but
  // comes from "oidc", so the two-factor rule meets all three situations.
  store::User admin, user, other, sso;
  std::string adminCookie, adminPasskeyCookie, userCookie, ssoCookie, viewCookie, expiredCookie, token;

  store::User makeUser(const std::string& name, const std::string& role, const std::string& source = "local") {
    store::User u;
    u.Username = name;
    u.Role = role;
    u.AuthSource = source;
    // The result converts to false on success. The sign-in at the end of
    // `UnfinishedBodiesLeaveRoomForASignIn` sends this same password, so the two must change
    // together.
    EXPECT_FALSE(live.st().CreateUser(u, "correct horse battery"));
    return u;
  }
  // The default of 12 hours outlives the 2 hours SetUp advances and the further hour of the
  // viewing test; a shorter default would turn those checks into tests of expired sessions.
  std::string session(const store::User& u, bool passkey = false, Duration life = 12h) {
    auto t = live.st().CreateSessionFull(u.ID, life, "127.0.0.1", "test", passkey, std::nullopt);
    EXPECT_TRUE(t.ok());
    return "tp_session=" + *t;
  }

  void SetUp() override {
    admin = makeUser("admin", "admin");
    user = makeUser("user", "user");
    other = makeUser("other", "user");
    sso = makeUser("sso", "user", "oidc");
    ASSERT_FALSE(live.st().EnableTOTP(Context::Background(), admin.ID, "v1:sealed", 1, {}));
    adminCookie = session(admin);
    adminPasskeyCookie = session(admin, true);
    userCookie = session(user);
    ssoCookie = session(sso);
    viewCookie = session(admin);
    expiredCookie = session(admin, false, 1h);
    token = "tp_" + auth::RandomToken();
    ASSERT_TRUE(live.st().CreateAPIToken(admin.ID, "script", token, token.substr(0, 10), std::nullopt).ok());
    // This has to come before SetImpersonation: viewing lasts an hour, so one set earlier would
    // already be over when the tests begin.
    live.clock.Advance(2h);  // the short session has expired now
    // The store finds the session by the hash of its token, so the 11 characters of "tp_session="
    // are cut off first.
    ASSERT_TRUE(live.st().SetImpersonation(auth::HashToken(viewCookie.substr(11)), user.ID).ok());

    auto& s = *live.srv;
    // These routes share one handler that answers 200, so any other status comes from the checks
    // in front of it.
    serverTestPeer::handle(s, "POST /t/public", accessPublic, serverTestPeer::ok());
    serverTestPeer::handle(s, "GET /t/user", accessUser, serverTestPeer::ok());
    serverTestPeer::handle(s, "POST /t/user", accessUser, serverTestPeer::ok());
    serverTestPeer::handle(s, "POST /t/user-viewing", accessUser, serverTestPeer::ok(), {allowWhileImpersonating});
    serverTestPeer::handle(s, "GET /t/admin", accessAdmin, serverTestPeer::ok());
    serverTestPeer::handle(s, "GET /t/session", accessUser, serverTestPeer::ok(), {sessionOnly | allowWithout2FA});
    serverTestPeer::handle(s, "GET /t/no2fa", accessUser, serverTestPeer::ok(), {allowWithout2FA});
    // With 16 MiB, 30 bodies of nearly 1 MiB cannot all be held; the counts in the flood test
    // depend on this figure.
    live.configureHTTP = [](http::ServerConfig& c) { c.RequestMemory = 16 << 20; };
    live.start();
  }
  // A raw connection that has sent a write's header and the start of a body of 1 MiB less a byte.
  std::unique_ptr<http::RawConn> unfinished(const std::string& path, const std::string& fields) {
    auto c = std::make_unique<http::RawConn>(live.http->Port());
    // The CSRF header is sent so that a refusal is about the caller. Each line in `fields` must
    // bring its own CRLF. The body begins with 13 bytes, so 1048575 - 13 = 1048562 are still owed,
    // which is the sum the tests repeat.
    c->Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\n" + fields +
            "Content-Type: application/json\r\nContent-Length: 1048575\r\n\r\n{\"username\":\"");
    return c;
  }
};

TEST_F(Pipeline, RefusalOrder) {
  // An empty `cookie` or `bearer` leaves that header out, and a null `code` skips the look into
  // the body.
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string cookie;
    std::string bearer;
    bool csrf;
    int status;
    const char* code;
  };
  // Some cases break two rules at once to show which is judged first: a POST to "/t/user" with
  // neither header nor caller gets 403 for CSRF, not 401. Likewise an expired cookie beats a valid
  // token, while an empty cookie lets the token decide.
  const Case cases[] = {
      {"public write without CSRF header", "POST", "/t/public", "", "", false, 403, "auth.csrfMissing"},
      {"CSRF before authentication", "POST", "/t/user", "", "", false, 403, "auth.csrfMissing"},
      {"public write with header", "POST", "/t/public", "", "", true, 200, nullptr},
      {"no caller", "GET", "/t/user", "", "", false, 401, "auth.required"},
      {"expired cookie and valid token", "GET", "/t/user", expiredCookie, token, false, 401, "auth.required"},
      {"empty cookie: token decides", "GET", "/t/user", "tp_session=", token, false, 200, nullptr},
      {"token alone", "GET", "/t/admin", "", token, false, 200, nullptr},
      {"token on session-only route", "GET", "/t/session", "", token, false, 403, "auth.tokenNotAllowed"},
      {"lower-case bearer is no token", "GET", "/t/user", "", "", false, 401, "auth.required"},
      {"user on admin route", "GET", "/t/admin", userCookie, "", false, 403, "auth.adminRequired"},
      {"viewing admin on admin route", "GET", "/t/admin", viewCookie, "", false, 403, "auth.adminRequired"},
      {"viewing admin reads user route", "GET", "/t/user", viewCookie, "", false, 200, nullptr},
      {"viewing admin writes", "POST", "/t/user", viewCookie, "", true, 403, "auth.impersonationReadOnly"},
      {"viewing admin writes public route", "POST", "/t/public", viewCookie, "", true, 403,
       "auth.impersonationReadOnly"},
      {"viewing admin writes allowed route", "POST", "/t/user-viewing", viewCookie, "", true, 200, nullptr},
      {"user without TOTP", "GET", "/t/user", userCookie, "", false, 403, "auth.totpSetupRequired"},
      {"user without TOTP, exempt route", "GET", "/t/no2fa", userCookie, "", false, 200, nullptr},
      {"single sign-on user", "GET", "/t/user", ssoCookie, "", false, 200, nullptr},
      {"admin with TOTP", "GET", "/t/admin", adminCookie, "", false, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    if (!c.cookie.empty()) h.Set("Cookie", c.cookie);
    if (!c.bearer.empty()) h.Set("Authorization", "Bearer " + c.bearer);
    // The case is picked by its name because `bearer` would go out with a capital B. If the name
    // changed only in the table, no header would be sent and the case would still get its 401,
    // proving nothing.
    if (std::string(c.name) == "lower-case bearer is no token") h.Set("Authorization", "bearer " + token);
    if (c.csrf) h.Set("X-TP-CSRF", "1");
    auto res = live.call(c.method, c.path, h);
    EXPECT_EQ(res.Status, c.status) << res.Body;
    EXPECT_EQ(res.Headers.Get("Cache-Control"), "no-store");
    EXPECT_FALSE(res.Headers.Get("X-TP-Build").empty());
    if (c.code) {
      auto body = json::Parse(res.Body);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->at("code").as_string(), c.code);
    }
    // The header names the viewed user, not the admin who owns the session.
    if (c.cookie == viewCookie && c.status == 200) {
      EXPECT_EQ(res.Headers.Get("X-TP-Impersonating"), std::to_string(user.ID));
    }
  }
}

// A write is judged from its header before its body is read: a refusal comes at once while most of
// the 1 MiB body it announces is unsent, and the connection then closes with the body unread. A
// write let in gets its body read, and the caller found from the header stands.
TEST_F(Pipeline, JudgedBeforeTheBody) {
  struct Case {
    const char* name;
    const char* path;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"no caller on an administrators' route", "/api/v1/users", "", 401},
      {"user on an administrators' route", "/api/v1/users", userCookie, 403},
      {"no caller on a users' route", "/t/user", "", 401},
      {"viewing admin writes", "/t/user", viewCookie, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = unfinished(c.path, c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n");
    // Getting an answer here is itself the proof: only 13 body bytes were sent, so a server
    // waiting for the rest would stay silent.
    std::string res = conn->ReadResponse();
    EXPECT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res;
    EXPECT_NE(res.find("\r\nX-TP-Build: "), std::string::npos) << res;
    // Closing matters because body bytes arriving later on a kept connection would be taken for
    // the next request.
    EXPECT_NE(res.find("\r\nConnection: close\r\n"), std::string::npos) << res;
    EXPECT_TRUE(conn->ReadClosed());
  }
  auto conn = unfinished("/t/user-viewing", "Cookie: " + viewCookie + "\r\n");
  // 1048576 - 1 - 13 = 1048562 spaces complete the announced length exactly. The JSON string stays
  // unclosed, which this route's handler does not mind.
  conn->Send(std::string((1 << 20) - 1 - 13, ' '));
  std::string res = conn->ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 200 ", 0), 0u) << res;
  EXPECT_NE(res.find("\r\nX-TP-Impersonating: " + std::to_string(user.ID) + "\r\n"), std::string::npos) << res;
}

// Many clients holding unfinished bodies of 1 MiB to a public route take no more than the request
// memory: the ones past it are answered 503 "common.busy" at once (or, chosen to make room for a
// newer one, closed without an answer), and another client's sign-in is served all the same.
TEST_F(Pipeline, UnfinishedBodiesLeaveRoomForASignIn) {
  std::vector<std::unique_ptr<http::RawConn>> flood;
  for (int i = 0; i < 30; ++i) {
    flood.push_back(unfinished("/api/v1/auth/login", "X-Forwarded-For: 10.9.0." + std::to_string(i) + "\r\n"));
    // The missing byte keeps every one of these requests incomplete, so none reaches the sign-in
    // handler and an admitted body keeps its memory.
    flood.back()->Send(std::string((1 << 20) - 1 - 13 - 1, ' '));  // all of the body but its last byte
  }
  // Half of 16 MiB, the part of anonymous clients, holds at most 8 of them.
  std::vector<size_t> answered;
  http::WaitUntil([&] {
    answered.clear();
    for (size_t i = 0; i < flood.size(); ++i) {
      pollfd p{flood[i]->fd(), POLLIN, 0};
      // A zero timeout only asks whether something can be read now. A closed connection counts as
      // readable too, so both outcomes are collected. With 8 held, 30 - 8 = 22 are due, and 18 are
      // enough to go on.
      if (::poll(&p, 1, 0) == 1) answered.push_back(i);
    }
    return answered.size() >= 18;
  });
  ASSERT_GE(answered.size(), 18u);
  // Only the readable connections are read; one whose body is still held has no answer yet, and
  // reading it would wait.
  for (size_t i : answered) {
    std::string res = flood[i]->ReadResponse();
    if (res.empty()) continue;  // closed to make room
    EXPECT_EQ(res.rfind("HTTP/1.1 503 ", 0), 0u) << res;
    EXPECT_NE(res.find("\r\nRetry-After: 5\r\n"), std::string::npos) << res;
    EXPECT_NE(res.find("\"code\":\"common.busy\""), std::string::npos) << res;
  }
  // `flood` is still in scope, so its connections stay open and the held bodies keep their memory
  // during this sign-in.
  auto signIn = live.request(caller{.ip = "10.8.0.1"}, "POST", "/api/v1/auth/login",
                             R"({"username":"user","password":"correct horse battery"})");
  EXPECT_EQ(signIn.status, 200) << signIn.raw;
}

TEST_F(Pipeline, TwoFactorRuleJudgesTheSignedInPerson) {
  // A passkey session of the admin passes without TOTP once TOTP is off.
  ASSERT_FALSE(live.st().DisableTOTP(Context::Background(), admin.ID));
  http::Header h;
  h.Set("Cookie", adminPasskeyCookie);
  EXPECT_EQ(live.call("GET", "/t/admin", h).Status, 200);
  // This session has the same owner and role as the one before; only the passkey flag differs, so
  // the 403 comes from the two-factor rule.
  h.Set("Cookie", adminCookie);
  EXPECT_EQ(live.call("GET", "/t/admin", h).Status, 403);
  // Viewing as a user: the viewed user's missing TOTP does not matter, the admin's does.
  h.Set("Cookie", viewCookie);
  EXPECT_EQ(live.call("GET", "/t/user", h).Status, 403);
  // Tokens are exempt.
  http::Header t;
  // A fresh header set leaves the cookie out, since a session cookie would decide before the
  // token.
  t.Set("Authorization", "Bearer " + token);
  EXPECT_EQ(live.call("GET", "/t/admin", t).Status, 200);
}

TEST_F(Pipeline, ViewingEndsAfterAnHourWithOneAuditEntry) {
  // SetUp began the viewing after its own advance, so this hour brings it just to its end, while
  // the session has used 3 of its 12 hours.
  live.clock.Advance(1h);
  http::Header h;
  h.Set("Cookie", viewCookie);
  auto res = live.call("GET", "/t/admin", h);
  EXPECT_EQ(res.Status, 200);  // the admin's own view again
  EXPECT_TRUE(res.Headers.Get("X-TP-Impersonating").empty());
  EXPECT_EQ(live.call("GET", "/t/admin", h).Status, 200);
  store::AuditFilter f;
  f.Action = "auth.impersonationEnded";
  auto entries = live.st().ListAudit(f);
  ASSERT_TRUE(entries.ok());
  // Two requests came after the end, so a single entry shows that the second one recorded nothing.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().Details.at("reason").as_string(), "expired");
  EXPECT_EQ(entries->front().Username, "admin");
}

TEST_F(Pipeline, BadTokensFromOneAddressAreBlocked) {
  http::Header bad;
  for (int i = 0; i < 10; ++i) {
    bad.Set("Authorization", "Bearer tp_wrong" + std::to_string(i));
    EXPECT_EQ(live.call("GET", "/t/admin", bad).Status, 401);
  }
  http::Header good;
  good.Set("Authorization", "Bearer " + token);
  // A blocked address gets the same 401 as a wrong token, so only a valid token can reveal the
  // block.
  EXPECT_EQ(live.call("GET", "/t/admin", good).Status, 401);
  live.clock.Advance(16min);
  EXPECT_EQ(live.call("GET", "/t/admin", good).Status, 200);
}

TEST_F(Pipeline, TokenOfDemotedOwnerAuthenticatesNothing) {
  ASSERT_FALSE(live.st().SetRole(admin.ID, "user"));
  http::Header good;
  good.Set("Authorization", "Bearer " + token);
  // The route is open to plain users, yet the answer is 401: the token does not fall back to its
  // owner's lower role but stops naming a caller.
  EXPECT_EQ(live.call("GET", "/t/user", good).Status, 401);
}

}  // namespace
}  // namespace tp::server
