// Remote mode: the address check, the probe, the version comparison, the connection routes, the
// choice of what is forwarded and the forwarding itself, against a small stand-in for the other
// installation on a loopback port.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/server/ratelimit.h"
#include "internal/server/remote.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGoodToken = "tp_remote-good-token";

// What the stand-in saw of one request.
struct seenRequest {
  std::string method, target, path, body;
  http::Header headers;
};

// The other installation: answers the probe for kGoodToken like this program does, everything else
// with {"from":"there"} unless a test sets its own answer.
struct otherSide {
  std::mutex mu;
  std::vector<seenRequest> seen;                          // guarded by mu
  std::function<void(ResponseWriter&, Request&)> answer;  // guarded by mu
  std::function<void(ResponseWriter&, Request&)> system;  // guarded by mu
  std::unique_ptr<http::TestPeer> peer;                   // made last, so it serves only once the rest exists
  std::string url;

  otherSide() {
    peer = std::make_unique<http::TestPeer>([this](ResponseWriter& w, Request& r) { serve(w, r); });
    url = peer->URL();
  }
  void serve(ResponseWriter& w, Request& r) {
    std::function<void(ResponseWriter&, Request&)> a, sys;
    {
      std::lock_guard lock(mu);
      seen.push_back({r.Method, r.Target, r.Path, r.ReadBody(16 << 20).value_or(""), r.Headers});
      a = answer;
      sys = system;
    }
    if (r.Path.ends_with("/api/v1/system")) {
      if (sys) return sys(w, r);
      if (r.Headers.Get("Authorization") != std::string("Bearer ") + kGoodToken) {
        return writeCode(w, 401, "auth.required", "authentication required");
      }
      boost::json::object o{{"version", "test"}, {"schema_version", store::SchemaVersion()}, {"user", "root"}};
      return writeJSON(w, 200, o);
    }
    if (a) return a(w, r);
    writeJSON(w, 200, boost::json::object{{"from", "there"}});
  }
  void setAnswer(std::function<void(ResponseWriter&, Request&)> f) {
    std::lock_guard lock(mu);
    answer = std::move(f);
  }
  void setSystem(std::function<void(ResponseWriter&, Request&)> f) {
    std::lock_guard lock(mu);
    system = std::move(f);
  }
  seenRequest last() {
    std::lock_guard lock(mu);
    return seen.empty() ? seenRequest{} : seen.back();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // The requests received whole with a body of n bytes.
  size_t whole(size_t n) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(), [&](const seenRequest& s) { return s.body.size() == n; });
  }
};

std::string connBody(std::string_view name, std::string_view url, std::string_view token) {
  return boost::json::serialize(boost::json::object{{"name", name}, {"url", url}, {"token", token}});
}

struct Remote : ::testing::Test {
  LiveServer live;
  otherSide there;
  store::User admin;
  caller web;

  void SetUp() override {
    live.start();
    admin = live.makeUser("alice", "admin");
    web = live.browser(admin);
  }
  // Links the other side (under base path) and returns the new connection's id.
  int64_t link(std::string_view path = "") {
    Reply r =
        live.request(web, "POST", "/api/v1/connections", connBody("there", there.url + std::string(path), kGoodToken));
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.at("id").is_int64() ? r.at("id").as_int64() : 0;
  }
  // c with the selection cookie of id.
  static caller selecting(caller c, int64_t id) {
    c.cookie += (c.cookie.empty() ? "" : "; ") + std::string("tp_remote=") + std::to_string(id);
    return c;
  }
  int64_t connections() { return static_cast<int64_t>(live.st().ListConnections().value_or({}).size()); }
  // The address with the grant that the other side's preview document "/preview/abc", forwarded
  // to the administrator with connection id, carries for it (quoted there); "" when it has none.
  std::string granted(int64_t id, const std::string& address) {
    Reply doc = live.request(selecting(web, id), "GET", "/preview/abc");
    size_t at = doc.raw.find(address);
    size_t quote = at == std::string::npos ? std::string::npos : doc.raw.rfind('"', at);
    EXPECT_NE(quote, std::string::npos) << doc.raw;
    return quote == std::string::npos ? "" : doc.raw.substr(quote + 1, at - quote - 1) + address;
  }
};

TEST(RemoteURL, Cleaning) {
  struct Case {
    const char* in;
    const char* want;  // "" refused
  };
  const Case cases[] = {
      {"  https://Example.org/base/path///  ", "https://Example.org/base/path"},
      {"HTTPS://example.org", "https://example.org"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://editor.localhost:1", "http://editor.localhost:1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.8.9.10", "http://127.8.9.10"},
      {"http://[::1]:7000/x/", "http://[::1]:7000/x"},
      {"https://example.org/a%20b", "https://example.org/a%20b"},
      {"http://example.org", ""},
      {"http://localhost.example.org", ""},
      {"http://xlocalhost", ""},
      {"http://10.0.0.1", ""},
      {"https://user:pw@example.org", ""},
      {"https://example.org/?q=1", ""},
      {"https://example.org/#top", ""},
      {"ftp://localhost", ""},
      {"example.org", ""},
      {"https://", ""},
      {"/relative", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = cleanRemoteURL(c.in);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.error(), errRemoteURLInvalid));
    }
  }
}

TEST(RemoteVersions, Mismatch) {
  struct Case {
    const char* name;
    const char* version;
    const char* commit;
    int64_t schema;
    remoteSystem other;
    bool want;
  };
  const Case cases[] = {
      {"equal releases, other commits", "v1.2.0", "aaa", 18, {"v1.2.0", "", "bbb", 18, ""}, false},
      {"other release", "v1.2.0", "aaa", 18, {"v1.3.0", "", "aaa", 18, ""}, true},
      {"schema 18 against 17", "v1.2.0", "aaa", 18, {"v1.2.0", "", "aaa", 17, ""}, true},
      {"dev builds, only -dirty differs", "dev", "abc123", 18, {"dev", "", "abc123-dirty", 18, ""}, false},
      {"dev builds, other commits", "dev", "abc123", 18, {"dev", "", "def456", 18, ""}, true},
      {"dev builds, one commit unknown", "dev", "", 18, {"dev", "", "def456", 18, ""}, false},
      {"empty versions, other commits", "", "abc", 18, {"", "", "def", 18, ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionMismatch(c.version, c.commit, c.schema, c.other), c.want) << c.name;
  }
}

TEST(RemoteKind, Paths) {
  struct Case {
    const char* path;
    forwardKind want;
  };
  using K = forwardKind;
  const Case cases[] = {
      {"/api/v1/auth/status", K::local},
      {"/api/v1/account", K::local},
      {"/api/v1/account/passkeys", K::local},
      {"/api/v1/accountX", K::api},
      {"/api/v1/accounts", K::api},
      {"/api/v1/connections", K::local},
      {"/api/v1/connections/select", K::local},
      {"/api/v1/api-tokens/3", K::local},
      {"/api/v1/docs/admin", K::local},
      {"/api/v1/system", K::local},
      {"/api/v1/systemd", K::api},
      {"/api/v1/cms/webhook", K::local},
      {"/api/v1/cms/webhook/check", K::local},
      {"/api/v1/public/p/abc", K::local},
      {"/api/v1/auth", K::api},  // only "auth/" and what lies beneath it stay here
      {"/api/v1/cms", K::api},
      {"/api/v1/cms/sync", K::api},
      {"/api/v1/notifications/stream", K::api},
      {"/api/v1/users/1", K::api},
      {"/healthz", K::local},
      {"/p/token", K::local},
      {"/", K::local},
      {"/assets/app.js", K::local},
      {"/preview-editor.js", K::page},
      {"/preview/abc", K::page},
      {"/preview/", K::local},
      {"/preview/a/b", K::local},
      {"/media/12/file.png", K::page},
      {"/media/", K::local},
      // Shapes that could reach other paths of the other side stay here.
      {"/preview/../api/v1/users", K::local},
      {"/media/../api/v1/users", K::local},
      {"/api/v1/users/../auth/status", K::local},
      {"/api/v1/./users", K::local},
      {"/media/a\\..\\b", K::local},
      {"/api/v1/users\n", K::local},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteKind(c.path), c.want) << c.path;
}

// Probe failures answer 502 with their code and store nothing.
TEST_F(Remote, ProbeErrorsStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&, Request&)> system;
    std::string url;  // "" the stand-in
    const char* code;
  };
  auto status = [](int s, std::string body, std::string type) {
    return [s, body, type](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", type);
      if (s == 302) w.Headers().Set("Location", "/api/v1/system-moved");
      w.WriteHeader(s);
      w.Write(body);
    };
  };
  const Case cases[] = {
      {"redirect not followed", status(302, "", "text/plain"), "", "remote.notTavrinPublish"},
      {"empty object", status(200, "{}", "application/json"), "", "remote.notTavrinPublish"},
      {"web page", status(200, "<!doctype html><p>hello", "text/html"), "", "remote.notTavrinPublish"},
      {"forbidden", status(403, "{}", "application/json"), "", "remote.authFailed"},
      {"unauthorized", status(401, "{}", "application/json"), "", "remote.authFailed"},
      {"server error", status(500, "{}", "application/json"), "", "remote.notTavrinPublish"},
      {"guarded address", nullptr, "https://169.254.169.254", "remote.unreachable"},
      {"nobody listening", nullptr, "http://127.0.0.1:1", "remote.unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    there.setSystem(c.system);
    Reply r =
        live.request(web, "POST", "/api/v1/connections", connBody("x", c.url.empty() ? there.url : c.url, kGoodToken));
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(connections(), 0);
  }
  there.setSystem(nullptr);
  EXPECT_EQ(there.last().path, "/api/v1/system");  // the redirect target was never asked for
  EXPECT_TRUE(live.auditOf("remote.created").empty());
}

TEST_F(Remote, SaveChecksAndStores) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"name of spaces", connBody("   ", there.url, kGoodToken), 400, "remote.nameInvalid"},
      {"81 characters", connBody(std::string(81, 'n'), there.url, kGoodToken), 400, "remote.nameInvalid"},
      {"address", connBody("x", "http://example.org", kGoodToken), 400, "remote.urlInvalid"},
      {"no token", connBody("x", there.url, "  "), 400, "remote.tokenMissing"},
      {"not JSON", "{", 400, "common.invalidJSON"},
  };
  for (const auto& c : cases) {
    Reply r = live.request(web, "POST", "/api/v1/connections", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  EXPECT_EQ(there.count(), 0u);  // nothing was probed
  ASSERT_EQ(live.request(web, "POST", "/api/v1/connections", connBody("x", there.url, kGoodToken)).status, 201);

  // Created: 80 characters, trimmed address with its base path, token prefix, creator, check.
  std::string name(80, 'n');
  Reply r = live.request(web, "POST", "/api/v1/connections",
                         connBody(name, "  " + there.url + "/base//  ", std::string("  ") + kGoodToken));
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(there.last().path, "/base/api/v1/system");
  EXPECT_EQ(there.last().headers.Get("Authorization"), std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(r.str("url"), there.url + "/base");
  EXPECT_EQ(r.str("token_prefix"), std::string(kGoodToken).substr(0, 10));
  EXPECT_EQ(r.str("created_by"), "alice");
  EXPECT_EQ(r.at("last_check_ok"), boost::json::value(true));
  EXPECT_GT(r.at("last_check_at").as_int64(), 0);
  EXPECT_EQ(r.raw.find(kGoodToken), std::string::npos);  // never the token itself
  int64_t id = r.at("id").as_int64();
  auto stored = live.st().GetConnection(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->TokenEnc.rfind("v1:", 0), 0u);
  auto created = live.auditOf("remote.created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(boost::json::serialize(created[0].Details), R"({"url":")" + there.url + R"(/base"})");

  // Duplicate names without regard to case.
  EXPECT_EQ(live.request(web, "POST", "/api/v1/connections", connBody("X", there.url, kGoodToken)).status, 409);

  // An update without token keeps and re-probes the stored one while the address stays.
  std::string path = "/api/v1/connections/" + std::to_string(id);
  size_t probes = there.count();
  Reply same = live.request(web, "PUT", path, connBody("renamed", there.url + "/base", ""));
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.str("name"), "renamed");
  EXPECT_EQ(there.count(), probes + 1);
  EXPECT_EQ(there.last().headers.Get("Authorization"), std::string("Bearer ") + kGoodToken);
  Reply moved = live.request(web, "PUT", path, connBody("renamed", there.url, ""));
  EXPECT_EQ(moved.code(), "remote.tokenMissing");
  EXPECT_EQ(live.request(web, "PUT", "/api/v1/connections/999", connBody("y", there.url, kGoodToken)).status, 404);
  EXPECT_EQ(live.request(web, "PUT", "/api/v1/connections/abc", connBody("y", there.url, kGoodToken)).code(),
            "common.invalidParam");

  // A script may not manage connections.
  EXPECT_EQ(live.request(live.script(admin), "GET", "/api/v1/connections").code(), "auth.tokenNotAllowed");
}

TEST_F(Remote, SelectListDelete) {
  int64_t a = link();
  Reply second = live.request(web, "POST", "/api/v1/connections", connBody("Another", there.url, kGoodToken));
  int64_t b = second.at("id").as_int64();

  Reply sel = live.request(web, "POST", "/api/v1/connections/select", R"({"id":)" + std::to_string(a) + "}");
  EXPECT_EQ(sel.status, 204);
  EXPECT_EQ(sel.setCookie("tp_remote").rfind("tp_remote=" + std::to_string(a) + "; Path=/; HttpOnly; SameSite=Lax", 0),
            0u)
      << sel.setCookie("tp_remote");
  EXPECT_EQ(live.auditOf("remote.selected").size(), 1u);

  // The list: ordered by name without regard to case, the selected one marked.
  Reply list = live.request(selecting(web, a), "GET", "/api/v1/connections");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.at("active").as_int64(), a);
  auto& conns = list.at("connections").as_array();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].at("name").as_string(), "Another");
  EXPECT_EQ(conns[0].at("active").as_bool(), false);
  EXPECT_EQ(conns[1].at("active").as_bool(), true);

  // The sign-in status names the selection for the administrator's browser only.
  Reply status = live.request(selecting(web, a), "GET", "/api/v1/auth/status");
  EXPECT_EQ(boost::json::serialize(status.at("remote")),
            R"({"id":)" + std::to_string(a) + R"(,"name":"there","token_prefix":")" +
                std::string(kGoodToken).substr(0, 10) + R"(","url":")" + there.url + R"("})");
  Reply script = live.request(selecting(live.script(admin), a), "GET", "/api/v1/auth/status");
  EXPECT_TRUE(script.at("remote").is_null()) << script.raw;

  // An unknown id: 404, nothing changes.
  Reply missing = live.request(selecting(web, a), "POST", "/api/v1/connections/select", R"({"id":999})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.setCookie("tp_remote"), "");
  // Id 0 and deleting the selected connection clear the cookie; deleting another does not.
  for (const char* body : {R"({"id":0})", R"({"id":-4})"}) {
    Reply none = live.request(selecting(web, a), "POST", "/api/v1/connections/select", body);
    EXPECT_EQ(none.status, 204);
    EXPECT_NE(none.setCookie("tp_remote").find("Max-Age=0"), std::string::npos) << body;
  }
  Reply other = live.request(selecting(web, a), "DELETE", "/api/v1/connections/" + std::to_string(b));
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.setCookie("tp_remote"), "");
  Reply gone = live.request(selecting(web, a), "DELETE", "/api/v1/connections/" + std::to_string(a));
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.setCookie("tp_remote"), "tp_remote=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(live.auditOf("remote.removed").size(), 2u);

  // A cookie naming a deleted connection: the id is reported, nothing is marked, nothing forwarded.
  Reply stale = live.request(selecting(web, a), "GET", "/api/v1/connections");
  EXPECT_EQ(stale.at("active").as_int64(), a);
  EXPECT_TRUE(stale.at("connections").as_array().empty());
  EXPECT_EQ(live.request(selecting(web, a), "GET", "/api/v1/users").str("from"), "");
}

TEST_F(Remote, Status) {
  int64_t id = link();
  std::string path = "/api/v1/connections/" + std::to_string(id) + "/status";
  Reply ok = live.request(web, "GET", path);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.at("reachable").as_bool(), true);
  EXPECT_EQ(ok.at("local_version").as_string(), "test");
  EXPECT_EQ(ok.at("local_schema").as_int64(), store::SchemaVersion());
  EXPECT_EQ(ok.at("remote").at("user").as_string(), "root");
  EXPECT_EQ(ok.at("remote").at("schema").as_int64(), store::SchemaVersion());
  EXPECT_EQ(ok.at("version_mismatch").as_bool(), false);

  // A failed probe is recorded and reported in a 200 answer.
  there.setSystem([](ResponseWriter& w, Request&) { writeJSON(w, 200, boost::json::object{}); });
  Reply failed = live.request(web, "GET", path);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.at("reachable").as_bool(), false);
  EXPECT_EQ(failed.str("error_code"), "remote.notTavrinPublish");
  EXPECT_EQ(failed.str("error"), "this address does not belong to an TavrinPublish instance");
  EXPECT_FALSE(live.st().GetConnection(id)->LastCheckOK);

  // A token that cannot be opened: no probe, no check recorded.
  store::RemoteConnection broken;
  broken.Name = "broken";
  broken.URL = there.url;
  broken.TokenEnc = "v1:AAAA";
  ASSERT_FALSE(live.st().CreateConnection(broken));
  size_t probes = there.count();
  Reply unreadable = live.request(web, "GET", "/api/v1/connections/" + std::to_string(broken.ID) + "/status");
  EXPECT_EQ(unreadable.str("error_code"), "remote.tokenUnreadable");
  EXPECT_EQ(unreadable.str("error"), "the stored token cannot be decrypted – enter it again");
  EXPECT_EQ(there.count(), probes);
  EXPECT_EQ(live.st().GetConnection(broken.ID)->LastCheckAt, 0);
  // Forwarding with it is refused by the forwarding step.
  Reply forwarded = live.request(selecting(web, broken.ID), "GET", "/api/v1/users");
  EXPECT_EQ(forwarded.status, 502);
  EXPECT_EQ(forwarded.code(), "remote.authFailed");
  EXPECT_EQ(forwarded.str("error"), "the stored token cannot be used – enter it again");
  EXPECT_EQ(live.request(web, "GET", "/api/v1/connections/77/status").status, 404);
}

TEST_F(Remote, WhoIsForwarded) {
  int64_t id = link();
  store::User editor = live.makeUser("editor");
  // An administrator viewing as the editor (started before the selection).
  caller viewing = live.browser(live.makeUser("root", "admin"));
  ASSERT_EQ(
      live.request(viewing, "POST", "/api/v1/impersonate", R"({"user_id":)" + std::to_string(editor.ID) + "}").status,
      200);
  struct Case {
    const char* name;
    caller who;
    bool forwarded;
  };
  const Case cases[] = {
      {"administrator", web, true},
      {"administrator viewing as another user", viewing, false},
      {"non-administrator", live.browser(editor), false},
      {"API token", live.script(admin), false},
      {"administrator without TOTP or passkey mark", live.browser(admin, false), false},
      {"nobody", caller{}, false},
      {"unknown session", caller{"tp_session=nope"}, false},
  };
  for (const auto& c : cases) {
    Reply r = live.request(selecting(c.who, id), "GET", "/api/v1/users");
    EXPECT_EQ(r.str("from") == "there", c.forwarded) << c.name << ": " << r.raw;
  }
  // With the two-factor rule off, the session without passkey mark is forwarded too.
  ASSERT_FALSE(serverTestPeer::setRequire2FA(*live.srv, false));
  EXPECT_EQ(live.request(selecting(live.browser(admin, false), id), "GET", "/api/v1/users").str("from"), "there");
  // Without a selection nothing is forwarded.
  EXPECT_EQ(live.request(web, "GET", "/api/v1/users").str("from"), "");
}

TEST_F(Remote, ForwardedWriteNeedsCSRF) {
  caller sel = selecting(web, link());
  size_t before = there.count();
  sel.csrf = false;
  Reply r = live.request(sel, "POST", "/api/v1/groups", R"({"name":"g"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "auth.csrfMissing");
  EXPECT_EQ(there.count(), before);
  sel.csrf = true;
  EXPECT_EQ(live.request(sel, "POST", "/api/v1/groups", R"({"name":"g"})").str("from"), "there");
  EXPECT_EQ(there.last().body, R"({"name":"g"})");
}

// A forwarded write whose body ends after its sender was signed out or demoted (here after "100
// Continue", during a 2 MiB body): the answer is the refusal the sender would get at once, and the
// other side receives no whole request.
TEST_F(Remote, SenderJudgedAgainWhenTheForwardedBodyEnds) {
  int64_t id = link();
  const std::string body = R"({"name":"g","pad":")" + std::string(2 << 20, ' ') + "\"}";
  http::Header json;
  json.Set("Content-Type", "application/json");
  struct Case {
    const char* name;
    std::function<void(const store::User&, const caller&)> meanwhile;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"signed out",
       [this](const store::User&, const caller& c) {
         ASSERT_EQ(live.request(c, "POST", "/api/v1/auth/logout").status, 200);
       },
       401, "auth.required"},
      {"demoted", [this](const store::User& u, const caller&) { ASSERT_FALSE(live.st().SetRole(u.ID, "user")); }, 403,
       "auth.adminRequired"},
      {"nothing changes", [](const store::User&, const caller&) {}, 200, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u = live.makeUser("sender" + std::to_string(++n), "admin");
    caller sel = selecting(live.browser(u), id);
    size_t before = there.whole(body.size());
    std::string res = live.lateWrite(sel, "/api/v1/groups", json, body, [&] { c.meanwhile(u, sel); });
    EXPECT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res.substr(0, 400);
    if (*c.code) {
      EXPECT_NE(res.find(std::string(R"("code":")") + c.code + "\""), std::string::npos) << res;
    }
    EXPECT_EQ(there.whole(body.size()), before + (c.status == 200 ? 1 : 0));
  }
}

TEST_F(Remote, RequestRewriting) {
  caller sel = selecting(web, link("/base"));
  http::Header h;
  h.Set("X-Forwarded-For", "10.9.9.9");
  h.Set("X-Forwarded-Host", "evil.example");
  h.Set("Forwarded", "for=10.9.9.9");
  h.Set("Connection", "close, X-Hop");
  h.Set("X-Hop", "1");
  h.Set("X-Custom", "kept");
  h.Set("Authorization", "Bearer tp_someone-elses");
  Reply r = live.request(sel, "PUT", "/api/v1/users/7/a%20b?x=1&y=%2F", R"({"v":1})", h);
  EXPECT_EQ(r.str("from"), "there") << r.raw;
  seenRequest got = there.last();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/base/api/v1/users/7/a%20b?x=1&y=%2F");
  EXPECT_EQ(got.body, R"({"v":1})");
  EXPECT_EQ(got.headers.Get("Authorization"), std::string("Bearer ") + kGoodToken);
  EXPECT_EQ(got.headers.Get("X-TP-CSRF"), "1");
  EXPECT_EQ(got.headers.Get("Cookie"), "");
  EXPECT_EQ(got.headers.Values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(got.headers.Get("X-Forwarded-Host"), live.addr);
  EXPECT_EQ(got.headers.Get("X-Forwarded-Proto"), "http");
  EXPECT_FALSE(got.headers.Has("Forwarded"));
  EXPECT_FALSE(got.headers.Has("X-Hop"));
  EXPECT_EQ(got.headers.Get("X-Custom"), "kept");
  EXPECT_EQ(got.headers.Get("Host"), there.url.substr(7));

  // An encoded "/" is never forwarded: its decoded form would name another path over there.
  size_t before = there.count();
  EXPECT_EQ(live.request(sel, "GET", "/api/v1/users%2F..%2Fsystem").str("from"), "");
  EXPECT_EQ(there.count(), before);
}

TEST_F(Remote, AnswerChanges) {
  caller sel = selecting(web, link());
  int status = 200;
  there.setAnswer([&status](ResponseWriter& w, Request&) {
    w.Headers().Set("Set-Cookie", "tp_session=theirs; Path=/");
    w.Headers().Add("Set-Cookie", "other=1");
    w.Headers().Set("Content-Security-Policy", "default-src *");
    w.Headers().Set("X-Frame-Options", "ALLOWALL");
    w.Headers().Set("Cache-Control", "max-age=600");
    w.Headers().Set("X-TP-Build", "their-build");
    w.Headers().Set("X-Their", "yes");
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(R"({"code":"x"})");
  });
  http::SimpleResponse local = live.call("GET", "/healthz");
  for (int s : {200, 403, 404}) {
    status = s;
    Reply r = live.request(sel, "GET", "/api/v1/anything");
    EXPECT_EQ(r.status, s);
    EXPECT_EQ(r.raw, R"({"code":"x"})");
    EXPECT_TRUE(r.headers.Values("Set-Cookie").empty());
    EXPECT_EQ(r.headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(r.headers.Values("X-TP-Build"), std::vector<std::string>{local.Headers.Get("X-TP-Build")});
    EXPECT_EQ(r.headers.Values("Content-Security-Policy"), std::vector<std::string>{std::string(kDataPolicy)});
    EXPECT_EQ(r.headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(r.headers.Values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_FALSE(r.headers.Has("X-Their"));
  }
  // The other side's 401 means the stored token is no longer good.
  status = 401;
  Reply refused = live.request(sel, "GET", "/api/v1/anything");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.code(), "remote.authFailed");
  EXPECT_EQ(refused.str("error"), "the remote instance rejected the API token");
  EXPECT_TRUE(refused.headers.Values("Set-Cookie").empty());
}

// A forwarded API answer is data for the front end's scripts: whatever the other side calls it,
// only the types of this installation's own API answers pass, anything else leaves as a download,
// and none runs as a document of this origin, whoever asked for it.
TEST_F(Remote, ForwardedAnswersAreData) {
  caller sel = selecting(web, link());
  const std::string download = "application/octet-stream";
  struct Case {
    std::vector<std::string> types;  // the other side's Content-Type fields
    std::string disposition;         // and its Content-Disposition
    std::string type;                // what leaves here
    std::string leavesAs;            // the Content-Disposition that leaves here
  };
  const Case cases[] = {
      {{"text/html; charset=utf-8"}, "", download, "attachment"},
      {{"text/javascript"}, "", download, "attachment"},
      {{"text/html"}, "inline", download, "attachment"},
      {{"image/svg+xml"}, "", download, "attachment"},
      {{"text/plain"}, "", download, "attachment"},
      {{"application/json", "text/html"}, "", download, "attachment"},
      {{"application/json, text/html"}, "", download, "attachment"},
      {{"application/json x"}, "", download, "attachment"},
      {{}, "", download, "attachment"},
      {{"application/json; charset=utf-8"}, "", "application/json; charset=utf-8", ""},
      {{"Application/JSON"}, "", "Application/JSON", ""},
      // The configuration export: a download of JSON that keeps its name.
      {{"application/json; charset=utf-8"},
       "attachment; filename=\"tavrinpublish-konfiguration-2026-01-02.json\"",
       "application/json; charset=utf-8",
       "attachment; filename=\"tavrinpublish-konfiguration-2026-01-02.json\""},
      {{"text/event-stream"}, "", "text/event-stream", ""},
  };
  const Case* current = nullptr;
  there.setAnswer([&current](ResponseWriter& w, Request&) {
    for (const std::string& t : current->types) w.Headers().Add("Content-Type", t);
    if (!current->disposition.empty()) w.Headers().Set("Content-Disposition", current->disposition);
    w.WriteHeader(200);
    w.Write(R"(<script src="/api/v1/evil.js"></script>)");
  });
  for (const Case& c : cases) {
    current = &c;
    for (const char* site : {"same-origin", "cross-site", "none", ""}) {
      SCOPED_TRACE(::testing::PrintToString(c.types) + " to Sec-Fetch-Site " + site);
      http::Header h;
      if (*site) h.Set("Sec-Fetch-Site", site);
      Reply r = live.request(sel, "GET", "/api/v1/evil", "", h);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.raw, R"(<script src="/api/v1/evil.js"></script>)");
      EXPECT_EQ(r.headers.Values("Content-Type"), std::vector<std::string>{c.type});
      EXPECT_EQ(r.headers.Values("Content-Disposition"),
                c.leavesAs.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.leavesAs});
      EXPECT_EQ(r.headers.Values("Content-Security-Policy"), std::vector<std::string>{std::string(kDataPolicy)});
      EXPECT_EQ(r.headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});
      EXPECT_EQ(r.headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    }
  }
  // An answer without a body keeps having no type.
  there.setAnswer([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Reply none = live.request(sel, "DELETE", "/api/v1/groups/3");
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.headers.Has("Content-Type"));
  EXPECT_FALSE(none.headers.Has("Content-Disposition"));
  // This installation's own refusals about forwarding carry the policy too.
  sel.csrf = false;
  Reply refused = live.request(sel, "POST", "/api/v1/groups", "{}");
  EXPECT_EQ(refused.code(), "auth.csrfMissing");
  EXPECT_EQ(refused.headers.Values("Content-Security-Policy"), std::vector<std::string>{std::string(kDataPolicy)});
}

// Of the other side's answer fields only a list passes: length, ranges, validators, caching,
// variation, coding, a download's name, and on API answers what the front end and API callers
// read. Fields that act on this origin (signing out, clearing its storage, redirecting, granting
// other sites access, reporting, service workers) stay there, on API and media answers alike.
TEST_F(Remote, OnlyKnownAnswerFieldsPass) {
  int64_t id = link();
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"ETag", "\"v1\""},
      {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"},
      {"Accept-Ranges", "bytes"},
      {"Vary", "Accept-Encoding"},
  };
  const std::vector<std::pair<std::string, std::string>> apiOnly = {
      {"X-TP-Impersonating", "7"},
      {"Retry-After", "60"},
  };
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"Clear-Site-Data", "\"*\""},
      {"Refresh", "0; url=https://evil.example/"},
      {"Link", "<https://evil.example/x.js>; rel=preload; as=script"},
      {"Access-Control-Allow-Origin", "https://evil.example"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Service-Worker-Allowed", "/"},
      {"Report-To", R"({"group":"g","max_age":1,"endpoints":[{"url":"https://evil.example/r"}]})"},
      {"Reporting-Endpoints", "g=\"https://evil.example/r\""},
      {"NEL", R"({"report_to":"g","max_age":1})"},
      {"Origin-Agent-Cluster", "?0"},
      {"Location", "https://evil.example/"},
      {"Set-Cookie", "tp_session=theirs; Path=/"},
      {"Content-Security-Policy-Report-Only", "default-src *"},
      {"X-Their", "yes"},
  };
  there.setAnswer([&](ResponseWriter& w, Request& r) {
    if (r.Path.starts_with("/preview/")) {
      w.WriteHeader(200);
      return (void)w.Write(R"(<img src="/media/a.png">)");
    }
    for (const auto& list : {kept, apiOnly, dropped}) {
      for (const auto& [k, v] : list) w.Headers().Add(k, v);
    }
    w.Headers().Set("Content-Type", r.Path.starts_with("/media/") ? "image/png" : "application/json");
    w.WriteHeader(200);
    w.Write("{}");
  });
  const std::string media = granted(id, "/media/a.png");
  ASSERT_NE(media, "");

  for (bool api : {true, false}) {
    SCOPED_TRACE(api ? "API answer" : "media answer");
    http::Header h;
    h.Set("Sec-Fetch-Site", api ? "same-origin" : "cross-site");
    Reply r = api ? live.request(selecting(web, id), "GET", "/api/v1/things", "", h)
                  : live.request(caller{}, "GET", media, "", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.raw, "{}");
    EXPECT_EQ(r.headers.Get("Content-Length"), "2");
    for (const auto& [k, v] : kept) EXPECT_EQ(r.headers.Values(k).front(), v) << k;
    for (const auto& [k, v] : apiOnly) EXPECT_EQ(r.headers.Get(k), api ? v : "") << k;
    for (const auto& [k, v] : dropped) EXPECT_FALSE(r.headers.Has(k)) << k;
  }
}

// The other side's visual-editor script reaches only the preview frame (an opaque origin, whose
// requests are cross-site); to this origin's pages, and to requests without fetch metadata, it
// is a download, not a script.
TEST_F(Remote, TheirEditorScriptOnlyForTheFrame) {
  int64_t id = link();
  there.setAnswer([](ResponseWriter& w, Request& r) {
    if (r.Path.starts_with("/preview/")) {
      w.WriteHeader(200);
      return (void)w.Write(R"(<script src="/preview-editor.js?v=theirs"></script>)");
    }
    w.Headers().Set("Content-Type", "text/javascript; charset=utf-8");
    w.Headers().Set("Access-Control-Allow-Origin", "https://evil.example");
    w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
    w.WriteHeader(200);
    w.Write("their script");
  });
  const std::string script = granted(id, "/preview-editor.js?v=theirs");
  ASSERT_NE(script, "");

  struct {
    const char* site;  // "": no fetch metadata
    bool script;
  } cases[] = {{"cross-site", true}, {"same-origin", false}, {"same-site", false}, {"none", false}, {"", false}};
  for (const auto& c : cases) {
    http::Header h;
    if (*c.site) h.Set("Sec-Fetch-Site", c.site);
    // The frame's address with the grant, and the plain address that the administrator's own
    // pages would ask for with the selection.
    for (bool frame : {true, false}) {
      SCOPED_TRACE(std::string(frame ? "granted address" : "selected address") + " to Sec-Fetch-Site " + c.site);
      Reply r = frame ? live.request(caller{}, "GET", script, "", h)
                      : live.request(selecting(web, id), "GET", "/preview-editor.js?v=theirs", "", h);
      EXPECT_EQ(there.last().path, "/preview-editor.js");
      EXPECT_EQ(r.raw, "their script");
      EXPECT_EQ(r.headers.Values("Content-Type"),
                std::vector<std::string>{c.script ? "text/javascript; charset=utf-8" : "application/octet-stream"});
      EXPECT_EQ(r.headers.Get("Content-Disposition"), c.script ? "" : "attachment");
      EXPECT_EQ(r.headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});
      EXPECT_EQ(r.headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
      EXPECT_EQ(r.headers.Values("Content-Security-Policy"), std::vector<std::string>{std::string(kMediaPolicy)});
    }
  }
  // Without the selection and grant, every page gets this installation's own script.
  EXPECT_EQ(live.request(web, "GET", "/preview-editor.js").raw, visualJS().js);
}

TEST_F(Remote, Unreachable) {
  store::RemoteConnection c;
  c.Name = "gone";
  c.URL = "http://127.0.0.1:1";
  c.TokenEnc = live.srv->Store.GetConnection(link())->TokenEnc;  // a token sealed by this server
  ASSERT_FALSE(live.st().CreateConnection(c));
  Reply r = live.request(selecting(web, c.ID), "GET", "/api/v1/users");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "remote.unreachable");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
}

// Bytes of every value, in a pattern that repeats only every 251 bytes.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// HEAD passes as HEAD: the other side's status and length, no body, and the connection stays
// usable for the next request.
TEST_F(Remote, HeadForwarded) {
  caller sel = selecting(web, link());
  there.setAnswer([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.Write(R"({"from":"there"})");
  });
  for (const char* path : {"/api/v1/anything", "/api/v1/users"}) {
    Reply head = live.request(sel, "HEAD", path);
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.raw, "") << path;
    EXPECT_EQ(head.headers.Get("Content-Length"), "16") << path;
    EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store") << path;
    EXPECT_EQ(there.last().method, "HEAD");
  }
  EXPECT_EQ(live.request(sel, "GET", "/api/v1/anything").str("from"), "there");
}

// Bodies over the 1 MiB that is read before a handler runs pass whole, both ways, with and
// without a length.
TEST_F(Remote, LargeBodiesForwardedExactly) {
  caller sel = selecting(web, link());
  const std::string big = pattern((3 << 20) + 12345);
  std::atomic<bool> withLength = true;
  there.setAnswer([&](ResponseWriter& w, Request& r) {
    if (r.Method != "GET")
      return writeJSON(w, 200, boost::json::object{{"got", r.ReadBody(16 << 20).value_or("").size()}});
    w.Headers().Set("Content-Type", "application/octet-stream");
    if (withLength) w.Headers().Set("Content-Length", std::to_string(big.size()));
    for (size_t off = 0; off < big.size(); off += 100000) w.Write(std::string_view(big).substr(off, 100000));
  });
  for (bool length : {true, false}) {
    withLength = length;
    Reply down = live.request(sel, "GET", "/api/v1/files/1/content");
    EXPECT_EQ(down.status, 200);
    EXPECT_TRUE(down.raw == big) << "with length " << length << ": " << down.raw.size() << " bytes";
  }

  // Upload with a length: what the other side read is the body sent.
  http::Header h;
  h.Set("Content-Type", "application/octet-stream");
  Reply up = live.request(sel, "POST", "/api/v1/files", big, h);
  EXPECT_EQ(up.status, 200) << up.raw;
  EXPECT_TRUE(there.last().body == big) << there.last().body.size() << " bytes";

  // Upload in chunks (no length).
  http::Client client;
  http::ClientRequest req;
  req.Method = "PUT";
  req.URL = "http://" + live.addr + "/api/v1/files/1";
  req.Headers.Set("Cookie", sel.cookie);
  req.Headers.Set("X-TP-CSRF", "1");
  size_t off = 0;
  req.Reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, big.size() - off, size_t{70000}});
    std::memcpy(buf, big.data() + off, k);
    off += k;
    return k;
  };
  auto chunked = client.Do(req);
  ASSERT_TRUE(chunked.ok()) << chunked.error().Text();
  EXPECT_EQ(chunked->Status, 200) << chunked->Body;
  EXPECT_TRUE(there.last().body == big) << there.last().body.size() << " bytes";
  EXPECT_EQ(there.last().headers.Get("Content-Length"), "");
}

// An answer of the other side that breaks off breaks ours: the client sees a failed transfer, not
// a shorter body.
TEST_F(Remote, BrokenAnswerBreaksOurs) {
  caller sel = selecting(web, link());
  std::atomic<bool> withLength = false;
  there.setAnswer([&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    if (withLength) w.Headers().Set("Content-Length", "1000");
    w.Write("the first part");
    w.Flush();
    w.Abort();
  });
  http::Header h;
  h.Set("Cookie", sel.cookie);
  for (bool length : {false, true}) {
    withLength = length;
    auto res = http::Do("GET", live.addr, "/api/v1/anything", h, "", 10s);
    EXPECT_FALSE(res.ok()) << "with length " << length << ": " << (res.ok() ? res->Body : "");
  }
  // The server stays fine.
  EXPECT_EQ(live.request(web, "GET", "/healthz").status, 200);
}

// Preview documents, the script and media follow the last remote call for 900 s, with the
// preview policy as their one policy.
TEST(RemoteGrant, Addresses) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(<img src="/media/a.png">)", R"(<img src="/G/media/a.png">)"},
      {"<img src='/media/a.png' srcset=\"/media/b.png 1x,/media/c.png 2x\">",
       "<img src='/G/media/a.png' srcset=\"/G/media/b.png 1x,/G/media/c.png 2x\">"},
      {"<div style=\"background:url(/media/d.png)\"></div><p style=\"x:url(&quot;/media/e&quot;)\">",
       "<div style=\"background:url(/G/media/d.png)\"></div><p style=\"x:url(&quot;/G/media/e&quot;)\">"},
      {R"(<script src="/preview-editor.js?v=1"></script>)", R"(<script src="/G/preview-editor.js?v=1"></script>)"},
      {"/media/at-the-start", "/G/media/at-the-start"},
      // Other hosts' media, other paths and look-alikes stay as they are.
      {R"(<a href="https://cdn.example/media/x">/mediax /medias/ a/media/b</a>)",
       R"(<a href="https://cdn.example/media/x">/mediax /medias/ a/media/b</a>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(grantAddresses(c.in, "/G"), c.want) << c.in;
}

TEST_F(Remote, PagesForwardOnlyForTheSelectingAdministrator) {
  int64_t id = link();
  const std::string page = R"(<img src="/media/5/a.png"><script src="/preview-editor.js?v=old"></script>)";
  there.setAnswer([&page](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Security-Policy", "default-src *");
    w.Headers().Set("Set-Cookie", "a=b");
    if (r.Path.starts_with("/media/")) w.Headers().Set("Cache-Control", "max-age=60");
    w.Headers().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    w.Write(r.Path.starts_with("/preview/") ? page : "there:" + r.Path);
  });
  store::User editor = live.makeUser("editor");
  // The administrator works remotely, so the other side is the last one he called.
  ASSERT_EQ(live.request(web, "POST", "/api/v1/connections/select", R"({"id":)" + std::to_string(id) + "}").status,
            204);
  ASSERT_EQ(live.request(selecting(web, id), "GET", "/api/v1/users").raw, "there:/api/v1/users");
  const size_t before = there.count();

  // Visitors, with or without a self-set selection, and other users get this installation's
  // media and previews.
  for (const caller& who : {caller{}, selecting(caller{}, id), selecting(live.browser(editor), id)}) {
    // (No CMS is connected here: this installation's media answer 404.)
    EXPECT_EQ(live.request(who, "GET", "/media/5/a.png").raw, "404 page not found\n");
    EXPECT_EQ(live.request(who, "GET", "/preview/abc").status, 404);
    EXPECT_EQ(live.request(who, "GET", "/preview-editor.js?v=old").raw, visualJS().js);
  }
  EXPECT_EQ(there.count(), before);

  // The administrator's preview document comes from the other side, its addresses granted.
  Reply doc = live.request(selecting(web, id), "GET", "/preview/abc");
  EXPECT_EQ(there.last().path, "/preview/abc");
  EXPECT_EQ(there.last().headers.Get("Authorization"), "");
  EXPECT_EQ(doc.headers.Values("Content-Security-Policy"), std::vector<std::string>{std::string(kPreviewPolicy)});
  EXPECT_EQ(doc.headers.Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_EQ(doc.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(doc.headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(doc.headers.Values("Set-Cookie").empty());
  const size_t at = doc.raw.find("/media/5/a.png");
  ASSERT_NE(at, std::string::npos) << doc.raw;
  const std::string prefix = doc.raw.substr(10, at - 10);  // after <img src="
  ASSERT_EQ(prefix.rfind(kRemoteFramePrefix, 0), 0u) << doc.raw;
  EXPECT_EQ(doc.raw, R"(<img src=")" + prefix + R"(/media/5/a.png"><script src=")" + prefix +
                         R"(/preview-editor.js?v=old"></script>)");

  // The frame's requests carry no cookie: the grant takes them to the other side.
  Reply media = live.request(caller{}, "GET", prefix + "/media/5/a.png?sig=1");
  EXPECT_EQ(media.raw, "there:/media/5/a.png");
  EXPECT_EQ(there.last().target, "/media/5/a.png?sig=1");
  EXPECT_EQ(media.headers.Values("Content-Security-Policy"),
            std::vector<std::string>{"default-src 'none'; style-src 'unsafe-inline'; sandbox"});
  EXPECT_EQ(media.headers.Get("Cache-Control"), "max-age=60");
  EXPECT_EQ(media.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(live.request(caller{}, "GET", prefix + "/preview-editor.js?v=old").raw, "there:/preview-editor.js");

  // A grant that was altered, or names anything but media and the script, forwards nothing.
  const size_t granted = there.count();
  std::string altered = prefix;
  altered.back() = altered.back() == '0' ? '1' : '0';
  for (const std::string& target : {altered + "/media/5/a.png", prefix + "/preview/abc", prefix + "/api/v1/users"}) {
    EXPECT_NE(live.request(caller{}, "GET", target).status, 200) << target;
  }
  EXPECT_EQ(there.count(), granted);

  // This installation's own documents stay here, also for the administrator.
  std::string mine = serverTestPeer::docs(*live.srv).put("<p>mine</p>", live.clock.Now());
  EXPECT_NE(live.request(selecting(web, id), "GET", "/preview/" + mine).raw.find("mine"), std::string::npos);

  // A grant ends after 15 minutes.
  live.clock.Advance(std::chrono::seconds(kRemoteGrantSeconds));
  EXPECT_EQ(live.request(caller{}, "GET", prefix + "/media/5/a.png").raw, "there:/media/5/a.png");
  live.clock.Advance(1s);
  EXPECT_NE(live.request(caller{}, "GET", prefix + "/media/5/a.png").status, 200);
  EXPECT_EQ(there.count(), granted + 1);
}

// A grant holds only while the administrator's session does, only for the connection it was
// made for (not a new one under the same id), only as written, and its media meet the limiter.
TEST_F(Remote, GrantsEndWithTheSessionAndTheConnection) {
  int64_t id = link();
  there.setAnswer([](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    w.Write(r.Path.starts_with("/preview/") ? std::string(R"(<img src="/media/a.png">)") : "there:" + r.Path);
  });
  // The grant of a preview document forwarded to c (the path prefix before "/media/").
  auto grantOf = [&](const caller& c, int64_t conn) {
    Reply doc = live.request(selecting(c, conn), "GET", "/preview/abc");
    size_t at = doc.raw.find("/media/a.png");
    EXPECT_NE(at, std::string::npos) << doc.raw;
    return at == std::string::npos ? std::string() : doc.raw.substr(10, at - 10);  // after <img src="
  };
  // Whether the frame's media request with the prefix reached the other side.
  auto forwarded = [&](const std::string& prefix, const caller& from = caller{}) {
    size_t before = there.count();
    Reply r = live.request(from, "GET", prefix + "/media/a.png");
    return r.raw == "there:/media/a.png" && there.count() == before + 1;
  };

  const std::string kept = grantOf(web, id);
  ASSERT_TRUE(forwarded(kept));

  // Only the grant's own writing holds: no leading zeros, no sign, lower-case hex.
  const std::string text = kept.substr(kRemoteFramePrefix.size());
  const size_t dot1 = text.find('.'), dot2 = text.find('.', dot1 + 1), sig = text.rfind('.');
  std::string upper = text;
  for (size_t i = sig + 1; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  for (const std::string& bad :
       {"0" + text, "+" + text, text.substr(0, dot1 + 1) + "0" + text.substr(dot1 + 1),
        text.substr(0, dot2 + 1) + "0" + text.substr(dot2 + 1), upper, text + "0", text.substr(0, text.size() - 1)}) {
    EXPECT_FALSE(forwarded(std::string(kRemoteFramePrefix) + bad)) << bad;
  }

  // Signing out ends the grants of that session; those of his other sessions go on.
  caller second = live.browser(admin);
  const std::string ended = grantOf(second, id);
  ASSERT_TRUE(forwarded(ended));
  ASSERT_EQ(live.request(second, "POST", "/api/v1/auth/logout").status, 200);
  EXPECT_FALSE(forwarded(ended));
  EXPECT_TRUE(forwarded(kept));

  // A connection deleted and made anew under the same id does not honour the old grants.
  ASSERT_EQ(live.request(web, "DELETE", "/api/v1/connections/" + std::to_string(id)).status, 204);
  EXPECT_FALSE(forwarded(kept));
  ASSERT_EQ(link(), id);  // the id is used again
  EXPECT_FALSE(forwarded(kept));
  const std::string fresh = grantOf(web, id);
  EXPECT_TRUE(forwarded(fresh));

  // Forwarded media meet the media limiter and the cap on answers in progress of an address.
  rateLimits& limits = serverTestPeer::limits(*live.srv);
  while (limits.mediaLimiter.allow("10.9.9.9")) {
  }
  const size_t before = there.count();
  Reply busy = live.request(caller{.ip = "10.9.9.9"}, "GET", fresh + "/media/a.png");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.raw, "too many requests\n");
  std::vector<std::shared_ptr<void>> held;
  for (auto p = limits.mediaStreams.acquire("10.9.9.8"); p; p = limits.mediaStreams.acquire("10.9.9.8")) {
    held.push_back(std::move(p));
  }
  EXPECT_EQ(live.request(caller{.ip = "10.9.9.8"}, "GET", fresh + "/media/a.png").status, 429);
  EXPECT_EQ(there.count(), before);
  held.clear();
  EXPECT_TRUE(forwarded(fresh, caller{.ip = "10.9.9.8"}));
}

// Forwarded media follow the rule of this installation's own: a script runs only in documents of
// other sites, such as the preview frame, and comes to this origin's pages as a download.
TEST_F(Remote, ForwardedScriptsRunOnlyInOtherSitesDocuments) {
  int64_t id = link();
  there.setAnswer([](ResponseWriter& w, Request& r) {
    if (r.Path.starts_with("/preview/")) {
      w.WriteHeader(200);
      return (void)w.Write(R"(<script src="/media/site.js"></script>)");
    }
    if (r.Path.ends_with("/two.js")) {
      // Two fields make a list to a browser, which takes the script type.
      w.Headers().Add("Content-Type", "image/png");
      w.Headers().Add("Content-Type", "text/javascript");
    } else {
      w.Headers().Set("Content-Type", r.Path.ends_with(".js") ? "text/javascript" : "image/png");
    }
    w.Headers().Set("Cache-Control", "public, max-age=600");
    w.Headers().Set("Vary", "Accept-Encoding");
    w.WriteHeader(200);
    w.Write("there:" + r.Path);
  });
  const std::string script = granted(id, "/media/site.js");
  ASSERT_NE(script, "");
  const std::string prefix = script.substr(0, script.size() - 14);

  struct {
    const char* site;  // nullptr: no fetch metadata
    bool runs;
  } cases[] = {{"cross-site", true}, {"same-origin", false}, {"same-site", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site ? c.site : "no Sec-Fetch-Site");
    http::Header h;
    if (c.site) h.Set("Sec-Fetch-Site", c.site);
    Reply js = live.request(caller{}, "GET", script, "", h);
    EXPECT_EQ(js.raw, "there:/media/site.js");
    EXPECT_EQ(js.headers.Get("Content-Type"), c.runs ? "text/javascript" : "application/octet-stream");
    EXPECT_EQ(js.headers.Get("Content-Disposition"), c.runs ? "" : "attachment");
    EXPECT_EQ(js.headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(js.headers.Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Sec-Fetch-Site"}));

    // Passed on as sent, two fields would reach the browser; the rule lets one type out at most.
    Reply two = live.request(caller{}, "GET", prefix + "/media/two.js", "", h);
    EXPECT_EQ(two.raw, "there:/media/two.js");
    EXPECT_EQ(two.headers.Values("Content-Type"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(two.headers.Values("Content-Disposition"), std::vector<std::string>{"attachment"});
    EXPECT_EQ(two.headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});

    Reply img = live.request(caller{}, "GET", prefix + "/media/a.png", "", h);
    EXPECT_EQ(img.headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(img.headers.Get("Cache-Control"), "public, max-age=600");
    EXPECT_EQ(img.headers.Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Sec-Fetch-Site"}));
  }
}

// A response writer whose client leaves after the first piece of the body.
struct leavingClient : Recorder {
  Context ctx = Context::Background().WithCancel();
  int writes = 0;
  bool Write(std::string_view data) override {
    if (++writes > 1) return false;
    Recorder::Write(data);
    ctx.Cancel();
    return true;
  }
};

TEST_F(Remote, StreamFlushedAndLeftQuietly) {
  int64_t id = link();
  // Shared with the other side's handler, which may still run when the test ends.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;  // guarded by mu
  };
  auto g = std::make_shared<gate>();
  there.setAnswer([g](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("data: one\n\n");
    w.Flush();
    std::unique_lock lock(g->mu);
    g->cv.wait_for(lock, 10s, [&] { return g->released; });
    w.Write("data: two\n\n");
  });
  // The first event reaches the client before the second exists.
  std::string first;
  {
    http::Request r;
    r.Method = "GET";
    r.Target = r.Path = "/api/v1/notifications/stream";
    r.Headers.Set("Cookie", web.cookie + "; tp_remote=" + std::to_string(id));
    r.RemoteAddr = "127.0.0.1:5000";
    leavingClient w;
    r.Ctx = w.ctx;
    std::thread server([&] { live.srv->ServeHTTP(w, r); });
    server.join();  // the client left after the first event: the forwarding ends without the second
    first = w.body;
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.writes, 1);
  }
  EXPECT_EQ(first, "data: one\n\n");
  {
    std::lock_guard lock(g->mu);
    g->released = true;
  }
  g->cv.notify_all();
}

}  // namespace
}  // namespace tp::server
