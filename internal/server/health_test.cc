#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "internal/server/internal.h"
#include "internal/server/server.h"
#include "internal/server/testing.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

const char kIndex[] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";
const char kBundle[] = "console.log('app');";

std::vector<std::pair<std::string_view, std::string_view>> distFiles() {
  return {{"dist/index.html", kIndex}, {"dist/assets/app-1a2b.js", kBundle}, {"other/x.txt", "x"}};
}

struct Fixture {
  store::TempStore ts;
  FakeClock clock;
  std::unique_ptr<Server> srv;

  explicit Fixture(std::optional<FileTree> fs, std::string version = "v1.2.3") {
    ServerOptions o;
    o.AdminFS = std::move(fs);
    o.Version = std::move(version);
    o.BuildDate = "2026-11-21";
    o.Now = clock.AsClock();
    o.DataDir = ts.dir.path().string();
    srv = New(*ts.store, std::move(o));
  }

  Recorder get(std::string path, std::string method = "GET") {
    Recorder rec;
    http::Request r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Target = r.Path;
    r.RemoteAddr = "127.0.0.1:5000";
    srv->ServeHTTP(rec, r);
    return rec;
  }
};

TEST(Health, ReportsBuildFactsAndDatabase) {
  Fixture f(FileTree(distFiles(), "dist/"));
  Recorder rec = f.get("/healthz");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Get("Cache-Control"), "no-store");
  std::string build = adminBuild(FileTree(distFiles(), "dist/"));
  EXPECT_EQ(build.size(), 12u);
  EXPECT_EQ(rec.headers.Get("X-TP-Build"), build);
  auto body = json::Parse(rec.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->at("status").as_string(), "ok");
  EXPECT_EQ(body->at("db").as_string(), "ok");
  EXPECT_EQ(body->at("version").as_string(), "v1.2.3");
  EXPECT_EQ(body->at("build_date").as_string(), "2026-11-21");
  EXPECT_EQ(body->at("uptime_s").as_int64(), 0);
  f.clock.Advance(90s + 900ms);
  body = json::Parse(f.get("/healthz").body);
  EXPECT_EQ(body->at("uptime_s").as_int64(), 90);
  // Security headers come on every answer.
  EXPECT_EQ(rec.headers.Get("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(f.get("/healthz", "HEAD").status, 200);
  Recorder post = f.get("/healthz", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.Get("Allow").find("GET"), std::string::npos);
  EXPECT_NE(post.headers.Get("Allow").find("HEAD"), std::string::npos);
}

TEST(Health, DatabaseHeldTooLongAnswers503) {
  Fixture f(std::nullopt);
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    (void)f.ts.store->WithTx(Context::Background(), [&](store::Store&) {
      inside = true;
      std::this_thread::sleep_for(2500ms);
      return Err();
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  Recorder rec = f.get("/healthz");
  holder.join();
  EXPECT_EQ(rec.status, 503);
  auto body = json::Parse(rec.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->at("status").as_string(), "error");
  EXPECT_EQ(body->at("db").as_string(), "error");
  EXPECT_EQ(f.get("/healthz").status, 200);
}

// On a network thread the check only takes a free connection: while a transaction holds it the
// handler gives up before writing anything (the request then goes to a worker, which waits).
TEST(Health, OnTheNetworkThreadOnlyAFreeConnectionIsUsed) {
  Fixture f(std::nullopt);
  auto atOnce = [&](Recorder& rec) {
    http::Request r;
    r.Method = "GET";
    r.Path = r.Target = "/healthz";
    r.NoWait = true;
    f.srv->ServeHTTP(rec, r);
  };
  Recorder free;
  atOnce(free);
  EXPECT_EQ(free.status, 200);
  EXPECT_EQ(json::Parse(free.body)->at("db").as_string(), "ok");

  std::atomic<bool> inside{false}, done{false};
  std::thread holder([&] {
    (void)f.ts.store->WithTx(Context::Background(), [&](store::Store&) {
      inside = true;
      while (!done) std::this_thread::sleep_for(1ms);
      return Err();
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  Recorder held;
  EXPECT_THROW(atOnce(held), http::WouldWait);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.body, "");
  done = true;
  holder.join();
  Recorder after;
  atOnce(after);
  EXPECT_EQ(after.status, 200);
}

TEST(FrontEnd, ServesPageAssetsAndFallbacks) {
  Fixture f(FileTree(distFiles(), "dist/"), "v<1>\"x\"");
  std::string build = adminBuild(FileTree(distFiles(), "dist/"));
  struct Case {
    std::string path;
    int status;
    enum { Page, Asset, JSON404 } kind;
  };
  const Case cases[] = {
      {"/", 200, Case::Page},
      {"/index.html", 200, Case::Page},
      {"/some/deep/path", 200, Case::Page},
      {"/api", 200, Case::Page},
      {"/assets", 200, Case::Page},
      {"/assets/", 200, Case::Page},
      {"/assets/missing.js", 404, Case::JSON404},  // a chunk of another build: no page for a script
      {"/assets/app-1a2b.js", 200, Case::Asset},
      {"/x/../assets/app-1a2b.js", 200, Case::Asset},
      {"/../../../etc/passwd", 200, Case::Page},
      {"/other/x.txt", 200, Case::Page},
      {"/api/v1/nope", 404, Case::JSON404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec = f.get(c.path);
    if (rec.status == 301) {  // the multiplexer may first redirect to the cleaned path
      rec = f.get(rec.headers.Get("Location"));
    }
    EXPECT_EQ(rec.status, c.status);
    switch (c.kind) {
      case Case::Page:
        EXPECT_EQ(rec.headers.Get("Cache-Control"), "no-cache");
        EXPECT_EQ(rec.headers.Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(rec.body, "<!doctype html><html><head>\n    <meta name=\"tp-build\" content=\"" + build +
                                "\" />\n    <meta name=\"tp-version\" content=\"v&lt;1&gt;&#34;x&#34;\" />"
                                "<meta charset=\"utf-8\"></head><body></body></html>");
        break;
      case Case::Asset:
        EXPECT_EQ(rec.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(rec.body, kBundle);
        EXPECT_EQ(rec.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
        break;
      case Case::JSON404:
        EXPECT_EQ(rec.body, "{\"code\":\"common.notFound\",\"error\":\"not found\"}\n");
        break;
    }
  }
  Recorder post = f.get("/api/v1/nope", "POST");
  EXPECT_EQ(post.status, 405);

  // Escaped dot segments are no dot segments for the router: the front end gets them decoded and
  // cleans them inside its own tree.
  for (auto [target, path, body] :
       {std::tuple{"/%2e%2e/%2E%2E/assets/app-1a2b.js", "/../../assets/app-1a2b.js", std::string(kBundle)},
        std::tuple{"/a/%2e%2e/%2e%2e/etc/passwd", "/a/../../etc/passwd", std::string("<!doctype html>")}}) {
    SCOPED_TRACE(target);
    Recorder rec;
    http::Request r;
    r.Method = "GET";
    r.Target = target;
    r.Path = path;
    r.RemoteAddr = "127.0.0.1:5000";
    f.srv->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.body.substr(0, body.size()), body);
  }
}

TEST(FrontEnd, RangesAndMissingPieces) {
  Fixture f(FileTree(distFiles(), "dist/"));
  Recorder rec;
  http::Request r;
  r.Method = "GET";
  r.Path = r.Target = "/assets/app-1a2b.js";
  r.Headers.Set("Range", "bytes=0-6");
  f.srv->ServeHTTP(rec, r);
  EXPECT_EQ(rec.status, 206);
  EXPECT_EQ(rec.body, "console");

  Fixture noIndex(FileTree(std::vector<std::pair<std::string_view, std::string_view>>{{"assets/a.js", "a"}}));
  Recorder page = noIndex.get("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  Fixture none(std::nullopt);
  EXPECT_EQ(none.get("/").status, 404);
  EXPECT_EQ(none.get("/p/abc").status, 404);
  EXPECT_EQ(adminBuild(std::nullopt), "dev");
}

// Only a well-formed single byte range is served in part; any other Range value is ignored (the
// whole file), and a range that starts past the end is not satisfiable.
TEST(FrontEnd, StrictRanges) {
  Fixture f(FileTree(distFiles(), "dist/"));
  const std::string whole = kBundle;  // 19 bytes
  struct Case {
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=0-6", 206, "console"},
      {"bytes=8-", 206, "log('app');"},
      {"bytes=-3", 206, "');"},
      {"bytes=-100", 206, whole},
      {"bytes=5-99999999999999999999999", 206, whole.substr(5)},
      {"bytes=0x10-20", 200, whole},
      {"bytes=-5-10", 200, whole},
      {"bytes=5-3", 200, whole},
      {"bytes=+1-2", 200, whole},
      {"bytes= 1-2", 200, whole},
      {"bytes=1-2 ", 200, whole},
      {"bytes=1--2", 200, whole},
      {"bytes=-", 200, whole},
      {"bytes=0-1,3-4", 200, whole},
      {"items=0-1", 200, whole},
      {"bytes=19-", 416, ""},
      {"bytes=99999999999999999999999-", 416, ""},
      {"bytes=-0", 416, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder rec;
    http::Request r;
    r.Method = "GET";
    r.Path = r.Target = "/assets/app-1a2b.js";
    r.Headers.Set("Range", c.range);
    f.srv->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(rec.body, c.body);
    }
    EXPECT_EQ(rec.headers.Get("Content-Range").empty(), c.status == 200);
  }
}

// HEAD announces the length a GET would send, for the page as for the files.
TEST(FrontEnd, HeadCarriesTheLengthOfGet) {
  Fixture f(FileTree(distFiles(), "dist/"));
  for (std::string path : {"/", "/some/deep/path", "/assets/app-1a2b.js"}) {
    SCOPED_TRACE(path);
    Recorder get = f.get(path);
    Recorder head = f.get(path, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(get.body.size()));
  }
}

// The hashed assets in three forms: brotli or gzip to a client that takes it (the higher weight,
// brotli when they weigh the same), plain to everyone else; each form with its own tag,
// conditional requests answered for the form the client would get, ranges from the plain form only.
TEST(FrontEnd, CompressedFormsAndValidators) {
  const std::string gz = "\x1f\x8b-compressed-bundle", br = "br-compressed";
  FileTree tree(distFiles(), "dist/");
  tree.AddGzipped({{"assets/app-1a2b.js", gz}, {"assets/none.js", "dropped: no such file"}});
  FileTree gzipOnly = tree;
  tree.AddBrotli({{"assets/app-1a2b.js", br}, {"assets/none.js", "dropped: no such file"}});
  Fixture f(std::move(tree));
  Fixture noBrotli(std::move(gzipOnly));
  Fixture single(FileTree(distFiles(), "dist/"));  // no compressed form
  auto get = [&](std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                 Fixture* from = nullptr) {
    Recorder rec;
    http::Request r;
    r.Method = std::move(method);
    r.Path = r.Target = "/assets/app-1a2b.js";
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    (from ? *from : f).srv->ServeHTTP(rec, r);
    return rec;
  };
  const std::string plainTag = get({}).headers.Get("ETag");
  const std::string gzTag = get({{"Accept-Encoding", "gzip"}}).headers.Get("ETag");
  const std::string brTag = get({{"Accept-Encoding", "br"}}).headers.Get("ETag");
  ASSERT_EQ(plainTag.size(), 26u) << plainTag;
  ASSERT_TRUE(plainTag.front() == '"' && gzTag.front() == '"' && brTag.front() == '"');
  ASSERT_TRUE(plainTag != gzTag && plainTag != brTag && gzTag != brTag);

  enum Form { Plain, Gzip, Brotli };
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    Form form;  // sent, or for a 304 the form whose tag comes back
    Fixture* from = nullptr;
  };
  const Case cases[] = {
      {"no Accept-Encoding", {}, 200, Plain},
      {"a browser's list", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, 200, Brotli},
      {"gzip alone", {{"Accept-Encoding", "gzip"}}, 200, Gzip},
      {"brotli alone", {{"Accept-Encoding", "br"}}, 200, Brotli},
      {"upper case", {{"Accept-Encoding", "GZIP"}}, 200, Gzip},
      {"upper case brotli", {{"Accept-Encoding", "BR"}}, 200, Brotli},
      {"x-gzip", {{"Accept-Encoding", "x-gzip"}}, 200, Gzip},
      {"any coding", {{"Accept-Encoding", "*"}}, 200, Brotli},
      {"any but brotli", {{"Accept-Encoding", "*, br;q=0"}}, 200, Gzip},
      {"any, refused", {{"Accept-Encoding", "*;q=0"}}, 200, Plain},
      {"gzip refused", {{"Accept-Encoding", "gzip;q=0, deflate"}}, 200, Plain},
      {"gzip refused, any other taken", {{"Accept-Encoding", "*, gzip; q=0.0"}}, 200, Brotli},
      {"brotli refused", {{"Accept-Encoding", "br;q=0, gzip"}}, 200, Gzip},
      {"both refused", {{"Accept-Encoding", "gzip;q=0, br;q=0.000"}}, 200, Plain},
      {"gzip weighted higher", {{"Accept-Encoding", "gzip;q=1, br;q=0.5"}}, 200, Gzip},
      {"brotli weighted higher", {{"Accept-Encoding", "gzip;q=0.5, br;q=0.8"}}, 200, Brotli},
      {"the same weight", {{"Accept-Encoding", "gzip;q=0.5, br;q=0.500"}}, 200, Brotli},
      {"a small weight still takes", {{"Accept-Encoding", "br;q=0.001"}}, 200, Brotli},
      {"a malformed weight takes", {{"Accept-Encoding", "br;q=high"}}, 200, Brotli},
      {"identity only", {{"Accept-Encoding", "identity"}}, 200, Plain},
      {"brotli client, file without brotli", {{"Accept-Encoding", "br"}}, 200, Plain, &noBrotli},
      {"both, file without brotli", {{"Accept-Encoding", "gzip, br"}}, 200, Gzip, &noBrotli},
      {"plain tag, plain client", {{"If-None-Match", plainTag}}, 304, Plain},
      {"gzip tag, gzip client", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzTag}}, 304, Gzip},
      {"brotli tag, brotli client", {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", brTag}}, 304, Brotli},
      {"gzip tag, brotli client", {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", gzTag}}, 200, Brotli},
      {"plain tag, gzip client", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plainTag}}, 200, Gzip},
      {"gzip tag, plain client", {{"If-None-Match", gzTag}}, 200, Plain},
      {"weak tag in a list", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"x\", W/" + gzTag}}, 304, Gzip},
      {"any tag", {{"If-None-Match", "*"}}, 304, Plain},
      {"other tag", {{"If-None-Match", "\"0123\""}}, 200, Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec = get(c.headers, "GET", c.from);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(rec.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(rec.headers.Get("ETag"), c.form == Gzip ? gzTag : c.form == Brotli ? brTag : plainTag);
    std::string coding = c.status == 304 || c.form == Plain ? "" : c.form == Gzip ? "gzip" : "br";
    EXPECT_EQ(rec.headers.Get("Content-Encoding"), coding);
    EXPECT_EQ(rec.body, c.status == 304 ? "" : c.form == Gzip ? gz : c.form == Brotli ? br : kBundle);
  }

  // HEAD announces the form a GET would get.
  for (auto [accept, body, coding] : {std::tuple{"gzip", gz, "gzip"}, std::tuple{"gzip, br", br, "br"}}) {
    Recorder head = get({{"Accept-Encoding", accept}}, "HEAD");
    EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(head.headers.Get("Content-Encoding"), coding);
    EXPECT_EQ(head.body, "");
  }
  // Ranges come from the plain bytes; an If-Range with another tag gets the whole file.
  Recorder part = get({{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-6"}, {"If-Range", plainTag}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(part.headers.Get("ETag"), plainTag);
  Recorder whole = get({{"Range", "bytes=0-6"}, {"If-Range", gzTag}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kBundle);
  // A file without a compressed form names no variants.
  Recorder rec = get({{"Accept-Encoding", "gzip, br"}}, "GET", &single);
  EXPECT_EQ(rec.body, kBundle);
  EXPECT_EQ(rec.headers.Get("Vary"), "");
}

// The index page carries the served sign-in page exactly when the front end will show sign-in:
// after the first setup, without a valid session, on any address but a public page's and the
// return from single sign-on to its second step. On the network thread it goes to a worker only
// when it must read the store.
TEST(FrontEnd, ServedSignInPageOnlyWhereSignInShows) {
  const char index[] = "<html><head></head><body><div id=\"app\"></div></body></html>";
  const char form[] = "<form id=\"signin-served\"></form>";
  Fixture f(FileTree({{"index.html", index}, {"signin-form.html", form}, {"assets/app-1a2b.js", kBundle}}));
  auto get = [&](const std::string& target, const std::string& cookie = "", bool noWait = false) {
    Recorder rec;
    http::Request r;
    r.Method = "GET";
    r.Target = target;
    r.Path = target.substr(0, target.find('?'));
    r.RawQuery = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    r.RemoteAddr = "127.0.0.1:5000";
    r.NoWait = noWait;
    if (!cookie.empty()) r.Headers.Set("Cookie", cookie);
    f.srv->ServeHTTP(rec, r);
    EXPECT_EQ(rec.status, 200) << target;
    EXPECT_NE(rec.body.find("<meta name=\"tp-build\""), std::string::npos) << target;
    return rec.body.find(std::string("<div id=\"app\">") + form + "</div>") != std::string::npos;
  };

  // First setup: never, and the network thread hands the request on until the setup is seen done.
  EXPECT_FALSE(get("/"));
  EXPECT_THROW(get("/", "", true), http::WouldWait);
  store::User u;
  u.Username = "ada";
  u.Role = "admin";
  ASSERT_FALSE(f.ts.store->CreateUser(u, "a long enough password"));
  auto token = f.ts.store->CreateSessionFull(u.ID, std::chrono::hours(1), "127.0.0.1", "test", false, std::nullopt);
  ASSERT_TRUE(token.ok());
  const std::string session = "tp_session=" + *token;

  struct Case {
    std::string target, cookie;
    bool served;
  } cases[] = {
      {"/", "", true},
      {"/index.html", "", true},
      {"/some/deep/path", "", true},
      {"/signin-form.html", "", true},  // a part of the page, answered with the page
      {"/?sso_error=sso.denied", "", true},
      {"/", "tp_session=", true},
      {"/", "tp_session=not-a-session", true},
      {"/", "theme=dark; " + session, false},
      {"/?sso_totp=1", "", false},
      {"/p/abc", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target, c.cookie), c.served) << c.target << " " << c.cookie;

  // Once the setup is seen done, only a session cookie sends the request to a worker.
  EXPECT_TRUE(get("/", "", true));
  EXPECT_THROW(get("/", session, true), http::WouldWait);
  EXPECT_EQ(f.get("/assets/app-1a2b.js").body, kBundle);
}

// Which requests the server answers on the network thread: the front end's files, the visual
// editor's script, "/healthz" (while the store is free) and the router's refusals; never a handler
// that may wait, nor a request another installation may take.
TEST(FrontEnd, OnlyRoutesThatNeverWaitAreAnsweredAtOnce) {
  Fixture f(FileTree(distFiles(), "dist/"));
  struct Case {
    std::string method, target, cookie;
    bool atOnce;
  };
  const Case cases[] = {
      {"GET", "/", "", true},
      {"GET", "/assets/app-1a2b.js", "", true},
      {"HEAD", "/some/deep/path", "", true},
      {"GET", "/preview-editor.js", "", true},
      {"DELETE", "/assets/app-1a2b.js", "", true},  // 405
      {"GET", "/healthz", "", true},                // tried at once; a worker takes it when the store is held
      {"GET", "/api/v1/users", "", false},
      {"POST", "/api/v1/auth/login", "", false},
      {"GET", "/media/img/a.png", "", false},
      {"GET", "/preview/abc", "", false},
      {"GET", "/p/abc", "", false},
      {"GET", "/preview-editor.js", "tp_remote=3", false},    // the selected installation's
      {"GET", "/remote-frame/grant/media/a.png", "", false},  // a forwarded document's media
  };
  for (const Case& c : cases) {
    http::Request r;
    r.Method = c.method;
    r.Path = r.Target = c.target;
    if (!c.cookie.empty()) r.Headers.Set("Cookie", c.cookie);
    EXPECT_EQ(f.srv->NonBlocking(r), c.atOnce) << c.method << " " << c.target << " " << c.cookie;
  }
}

// The built front end, when compiled in: its scripts, stylesheet and catalogues carry smaller gzip
// and brotli forms (a chunk of a few hundred bytes may not shrink and goes without), and the
// served sign-in page is there.
TEST(FrontEnd, BuiltAssetsAreCompressed) {
  std::optional<FileTree> fs = admin::FS();
  if (!fs) GTEST_SKIP() << "built without the front end";
  int assets = 0, catalogues = 0;
  for (const auto& [name, data] : fs->Files()) {
    EXPECT_FALSE(name.ends_with(".br")) << name;  // a compressed form, never a file of its own
    if (!name.starts_with("assets/") || !(name.ends_with(".js") || name.ends_with(".css") || name.ends_with(".json")))
      continue;
    ++assets;
    if (name.starts_with("assets/i18n-")) ++catalogues;
    auto gz = fs->OpenGzipped(name);
    auto br = fs->OpenBrotli(name);
    if (data.size() < 1024 && !gz && !br) continue;
    ASSERT_TRUE(gz && br) << name;
    EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b") << name;
    EXPECT_LT(gz->size(), data.size()) << name;
    EXPECT_LT(br->size(), data.size()) << name;
  }
  EXPECT_GE(assets, 2);
  EXPECT_EQ(catalogues, 5);
  auto served = fs->Open("signin-form.html");
  ASSERT_TRUE(served);
  EXPECT_NE(served->find("id=\"signin-served\""), std::string_view::npos);
  EXPECT_NE(served->find("name=\"login\""), std::string_view::npos);
}

}  // namespace
}  // namespace tp::server
