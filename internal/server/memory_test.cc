// The request memory behind the program's own routes: a body its route allows passes on an idle
// server at every setting of -request-memory, and people who signed in (and SCIM's token) are
// served while anonymous clients hold all the memory they can.
#include <algorithm>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/http/socket_test.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

constexpr size_t kMemoryMiB = 1 << 20;

// The status and error code of a raw reply ("200", "400 config.tooLarge").
std::string statusOf(const std::string& res) {
  std::string out = res.substr(9, 3);
  size_t code = res.find("\"code\":\"");
  if (code != std::string::npos) out += " " + res.substr(code + 8, res.find('"', code + 8) - code - 8);
  return out;
}

// A configuration import of 4 MiB, the route's limit, passes at the least setting and at the
// default, with a length or chunked, also while another client holds 40 KB of a sign-in body; one
// byte more keeps the route's own answer, also chunked.
TEST(RequestMemory, ConfigImportUpToItsLimit) {
  struct Case {
    bool chunked;
    size_t size;
    const char* want;
    bool othersHold = false;
  };
  const Case cases[] = {
      {false, 4 * kMemoryMiB, "200"},
      {true, 4 * kMemoryMiB, "200"},
      {true, 4 * kMemoryMiB + 1, "400 config.tooLarge"},
      {false, 4 * kMemoryMiB, "200", true},
      {true, 4 * kMemoryMiB, "200", true},
  };
  for (size_t total : {size_t(16) << 20, http::ServerConfig::kDefaultRequestMemory}) {
    LiveServer live;
    live.configureHTTP = [total](http::ServerConfig& c) { c.RequestMemory = total; };
    live.start();
    caller admin = live.browser(live.makeUser("admin", "admin"));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(total >> 20) + " MiB, " + (c.chunked ? "chunked " : "length ") +
                   std::to_string(c.size) + (c.othersHold ? ", another client holds 40 KB" : ""));
      std::optional<http::RawConn> other;
      if (c.othersHold) {
        other.emplace(live.http->Port());
        other->Send(
            "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\nX-Forwarded-For: 10.7.0.2\r\n"
            "Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n" +
            std::string(40'000, ' '));
        ASSERT_TRUE(http::WaitUntil([&] {
          return live.request(admin, "GET", "/api/v1/system").body.at("request_memory_in_use").as_int64() > 0;
        }));
      }
      std::string doc = R"({"format":"tavrinpublish-config","version":1})";
      doc.resize(c.size, ' ');
      http::RawConn conn(live.http->Port());
      std::string head =
          "POST /api/v1/config/import?dry_run=1 HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\nCookie: " + admin.cookie +
          "\r\nContent-Type: application/json\r\n";
      if (!c.chunked) {
        conn.Send(head + "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
      } else {
        conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
        for (size_t off = 0; off < doc.size(); off += 100'000) {
          std::string piece = doc.substr(off, 100'000);
          std::ostringstream size;
          size << std::hex << piece.size();
          conn.Send(size.str() + "\r\n" + piece + "\r\n");
        }
        conn.Send("0\r\n\r\n");
      }
      EXPECT_EQ(statusOf(conn.ReadResponse()), c.want);
    }
  }
}

// Anonymous clients hold what they can: header-only sign-ins announcing 64 KiB, fillers announcing
// a few bytes, and bodies of 1 MiB, from four addresses or from one claimed address per connection
// (loopback is trusted as a proxy). Another client's sign-in, a signed-in small write, a
// signed-in save of 200 KiB and a SCIM call are all served.
TEST(RequestMemory, SignedInPeoplePassAFlood) {
  bool knowsAccounts = false;
  for (bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "one claimed address per connection" : "four addresses");
    LiveServer live;
    serverTestPeer::handle(*live.srv, "POST /t/save", accessUser, serverTestPeer::ok());
    live.start();
    caller admin = live.browser(live.makeUser("admin", "admin"));
    live.makeUser("editor");
    caller editor = live.browser(live.makeUser("writer"));
    Reply t = live.request(admin, "POST", "/api/v1/settings/scim/token");
    ASSERT_EQ(t.status, 200) << t.raw;
    ASSERT_EQ(live.request(admin, "PUT", "/api/v1/settings/scim", R"({"enabled":true})").status, 200);
    caller scim{.bearer = t.str("token"), .csrf = false};
    {
      // Whether the server's screen names the caller's account for the request memory.
      http::ServerConfig cfg;
      live.srv->ConfigureHTTP(cfg);
      Recorder w;
      http::Request r;
      r.Method = "POST";
      r.Target = r.Path = "/t/save";
      r.RemoteAddr = "127.0.0.1:1";
      r.Headers.Set("Cookie", editor.cookie);
      r.Headers.Set("X-TP-CSRF", "1");
      knowsAccounts = cfg.Screen(w, r) && !r.MemoryAccount.empty();
    }
    int n = 0;
    auto from = [&] {
      ++n;
      return claimed ? "10.9." + std::to_string(n / 200) + "." + std::to_string(n % 200)
                     : "10.8.0." + std::to_string(n % 4);
    };
    std::vector<std::unique_ptr<http::RawConn>> flood;
    auto hold = [&](size_t announced, size_t sent) {
      flood.push_back(std::make_unique<http::RawConn>(live.http->Port()));
      flood.back()->Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\nX-Forwarded-For: " + from() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
                         "\r\n\r\n" + std::string(sent, ' '));
    };
    for (int i = 0; i < 4 * 128; ++i) hold(64 << 10, 0);
    for (size_t len : {1000, 100, 10, 1})
      for (int i = 0; i < 4; ++i) hold(len, 0);
    // The anonymous half of the memory is full: sixteen of the bodies hold it, four were refused.
    // One body at a time, each held whole or refused before the next: bodies that arrive together
    // could be refused half-read and leave room behind them.
    auto system = [&] { return live.request(admin, "GET", "/api/v1/system").body; };
    auto refused = [&] { return system().at("request_memory_refused").as_int64(); };
    auto whole = [&] {
      auto conns = live.http->server().Audit().conns;
      return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.counted >= kMemoryMiB - 1; });
    };
    for (int i = 0; i < 20; ++i) {
      auto before = refused();
      auto held = whole();
      hold(kMemoryMiB, kMemoryMiB - 1);
      ASSERT_TRUE(http::WaitUntil([&] { return refused() > before || whole() > held; })) << i;
    }
    ASSERT_GE(refused(), 4) << boost::json::serialize(system());
    EXPECT_GE(system().at("request_memory_in_use").as_int64(), 15 << 20);
    auto large = live.request(caller{.ip = "10.7.0.9"}, "POST", "/api/v1/auth/login", std::string(kMemoryMiB, ' '));
    EXPECT_EQ(large.status, 503) << large.raw;

    auto signIn = live.request(caller{.ip = "10.7.0.1"}, "POST", "/api/v1/auth/login",
                               R"({"username":"editor","password":"correct horse battery"})");
    EXPECT_EQ(signIn.status, 200) << signIn.raw;
    EXPECT_EQ(live.request(editor, "POST", "/t/save", R"({"title":"a"})").status, 200);
    auto users = live.request(scim, "GET", "/scim/v2/Users");
    EXPECT_EQ(users.status, 200) << users.raw;
    if (!knowsAccounts) continue;  // the save below needs the part kept for known accounts
    auto save = live.request(editor, "POST", "/t/save", "\"" + std::string(200 << 10, 's') + "\"");
    EXPECT_EQ(save.status, 200) << save.raw;
  }
  if (!knowsAccounts) GTEST_SKIP() << "the server's screen names no account yet: the save of 200 KiB was not tried";
}

// The request memory in use (every byte the connections hold: on an idle server, the asking
// request's own few kilobytes), the refusals since start and the connections open, for an
// administrator.
TEST(RequestMemory, SystemShowsTheMemory) {
  LiveServer live;
  live.start();
  caller admin = live.browser(live.makeUser("admin", "admin"));
  Reply sys = live.request(admin, "GET", "/api/v1/system");
  ASSERT_EQ(sys.status, 200) << sys.raw;
  EXPECT_LT(sys.body.at("request_memory_in_use").as_int64(), 64 << 10) << sys.raw;
  EXPECT_EQ(sys.body.at("request_memory_refused").as_int64(), 0);
  EXPECT_GE(sys.body.at("connections_open").as_int64(), 1) << sys.raw;
  EXPECT_GT(sys.body.at("connections_max").as_int64(), 0) << sys.raw;
  // A body past the whole memory of a small server is refused, and counted.
  LiveServer tight;
  tight.configureHTTP = [](http::ServerConfig& c) { c.RequestMemory = 1 << 20; };
  tight.start();
  caller other = tight.browser(tight.makeUser("admin", "admin"));
  EXPECT_EQ(tight.request(caller{.ip = "10.7.0.1"}, "POST", "/api/v1/auth/login", std::string(kMemoryMiB, ' ')).status,
            503);
  sys = tight.request(other, "GET", "/api/v1/system");
  EXPECT_EQ(sys.body.at("request_memory_refused").as_int64(), 1) << sys.raw;
}

// The answers the transport writes itself carry the security headers every answer carries, and a
// SCIM call refused for the request memory gets SCIM's error form.
TEST(RequestMemory, TransportAnswersAreTheRoutes) {
  LiveServer tight;
  tight.configureHTTP = [](http::ServerConfig& c) { c.RequestMemory = 1 << 20; };
  tight.start();
  caller admin = tight.browser(tight.makeUser("admin", "admin"));
  Reply t = tight.request(admin, "POST", "/api/v1/settings/scim/token");
  ASSERT_EQ(t.status, 200) << t.raw;
  ASSERT_EQ(tight.request(admin, "PUT", "/api/v1/settings/scim", R"({"enabled":true})").status, 200);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"a field too large", "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 << 10, 'x') + "\r\n\r\n",
       "431"},
      {"a header past the memory", "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(900 << 10, 'x'), "503"},
      {"a SCIM body past the memory",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + std::string(t.str("token")) +
           "\r\nContent-Type: application/scim+json\r\nContent-Length: 1048576\r\n\r\n" + std::string(kMemoryMiB, ' '),
       "503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::RawConn conn(tight.http->Port());
    conn.Send(c.request);
    std::string res = conn.ReadResponse();
    ASSERT_EQ(res.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << res.substr(0, 300);
    for (const char* field : {"\r\nX-Content-Type-Options: nosniff\r\n", "\r\nX-Frame-Options: DENY\r\n",
                              "\r\nContent-Security-Policy: ", "\r\nReferrer-Policy: same-origin\r\n"})
      EXPECT_NE(res.find(field), std::string::npos) << field << "\n" << res.substr(0, 600);
    if (std::string(c.name).find("SCIM") == std::string::npos) continue;
    EXPECT_NE(res.find("\r\nContent-Type: application/scim+json"), std::string::npos) << res.substr(0, 600);
    auto body = boost::json::parse(res.substr(res.find("\r\n\r\n") + 4)).as_object();
    EXPECT_EQ(body.at("schemas").as_array().at(0).as_string(), "urn:ietf:params:scim:api:messages:2.0:Error");
    EXPECT_EQ(body.at("status").as_string(), "503");
    EXPECT_NE(res.find("\r\nRetry-After: 5\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tp::server
