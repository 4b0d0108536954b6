// The media pass-through against the fake CMS: what passes both ways, the path rule, the limiter,
// and a client that leaves in the middle of a file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "internal/base/port_testing.h"
#include "internal/base/sanitized.h"
#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

struct Media : ::testing::Test {
  cms::fake::FakeCMS fake;
  LiveServer live;
  std::string content = "0123456789abcdefghij";

  void SetUp() override {
    live.start();
    live.connectCMS(fake.URL(), fake.Token());
    addFile("img/pic.png", content);
  }
  void addFile(std::string path, std::string bytes) {
    cms::FileInfo f;
    f.Name = "f";
    f.Path = std::move(path);
    f.Mime = "image/png";
    fake.AddFile(f, std::move(bytes));
  }
  http::SimpleResponse get(std::string_view target, http::Header h = {}, std::string_view method = "GET") {
    fake.ClearRequests();
    return live.call(method, target, std::move(h));
  }
};

TEST_F(Media, PassesFilesRangesAndValidators) {
  http::SimpleResponse r = get("/media/img/pic.png");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, content);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.Headers.Get("Content-Length"), "20");
  EXPECT_EQ(r.Headers.Values("Cross-Origin-Resource-Policy"), std::vector<std::string>{"cross-origin"});
  EXPECT_EQ(r.Headers.Values("Content-Security-Policy"),
            std::vector<std::string>{"default-src 'none'; style-src 'unsafe-inline'; sandbox"});
  EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY");  // the frame's other headers stay
  auto reqs = fake.RequestsTo("GET", "/media/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Headers.Get("User-Agent"), "TavrinPublish");
  EXPECT_FALSE(reqs[0].Headers.Has("Authorization"));
  const std::string etag = r.Headers.Get("ETag");
  ASSERT_FALSE(etag.empty());

  http::Header range;
  range.Set("Range", "bytes=2-5");
  r = get("/media/img/pic.png", range);
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, "2345");
  EXPECT_EQ(r.Headers.Get("Content-Range"), "bytes 2-5/20");
  EXPECT_EQ(r.Headers.Get("Accept-Ranges"), "bytes");

  http::Header match;
  match.Set("If-None-Match", etag);
  r = get("/media/img/pic.png", match);
  EXPECT_EQ(r.Status, 304);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Headers.Get("ETag"), etag);
  EXPECT_EQ(r.Headers.Values("Vary"), std::vector<std::string>{"Sec-Fetch-Site"});  // as its 200 would

  // HEAD: the headers only.
  r = get("/media/img/pic.png", {}, "HEAD");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Headers.Get("Content-Length"), "20");
}

TEST_F(Media, PathsAndQueries) {
  addFile("dir/a b%\xc3\xbc.txt", "odd");
  std::string longest = "l/" + std::string(1022, 'x');
  addFile(longest, "long");
  struct {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::string cmsPath;  // the decoded path the CMS saw; "" when it was not asked
  } cases[] = {
      {"a blank, a percent sign and a non-ASCII letter", "/media/dir/a%20b%25%C3%BC.txt", 200, "odd",
       "/media/dir/a b%\xc3\xbc.txt"},
      {"1,024 bytes", "/media/" + longest, 200, "long", "/media/" + longest},
      {"1,025 bytes", "/media/" + longest + "x", 404, "404 page not found\n", ""},
      {"an encoded backslash", "/media/img%5cpic.png", 404, "404 page not found\n", ""},
      // Encoded dot segments are no dot segments for the router: they reach the media route,
      // which refuses them.
      {"encoded parent segments", "/media/a/%2e%2e/%2E%2e/secret", 404, "404 page not found\n", ""},
      {"a parent segment behind encoded slashes", "/media/img%2F..%2Fsecret", 404, "404 page not found\n", ""},
      {"an encoded current segment", "/media/img/%2e/pic.png", 404, "404 page not found\n", ""},
      {"unknown to the CMS", "/media/nothing.png", 404, "", "/media/nothing.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::SimpleResponse r = get(c.target);
    EXPECT_EQ(r.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body, c.body);
    }
    if (c.cmsPath.empty()) {
      EXPECT_EQ(r.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    auto reqs = fake.RequestsTo("", "/media/");
    if (c.cmsPath.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Path, c.cmsPath);
    }
  }

  // The router cleans a literal parent segment before any route sees it (a redirect to the clean
  // address); the media route itself refuses one that reaches it, without asking the CMS.
  http::SimpleResponse moved = get("/media/img/../secret");
  EXPECT_EQ(moved.Status, 301);
  EXPECT_EQ(moved.Headers.Get("Location"), "/media/secret");
  EXPECT_TRUE(fake.RequestsTo("", "/media/").empty());
  for (const char* path : {"img/../secret", "img/./pic.png", "..", "/img/pic.png", ""}) {
    Recorder rec;
    http::Request req;
    req.Method = "GET";
    req.SetPathValue("path", path);
    serverTestPeer::serveMedia(*live.srv, rec, req);
    EXPECT_EQ(rec.status, 404) << path;
    EXPECT_EQ(rec.body, "404 page not found\n") << path;
  }
  EXPECT_TRUE(fake.RequestsTo("", "/media/").empty());

  // The query reaches the CMS unchanged.
  get("/media/img/pic.png?sig=a%2Fb+c&exp=1&sig=2");
  auto reqs = fake.RequestsTo("GET", "/media/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RawQuery, "sig=a%2Fb+c&exp=1&sig=2");
}

TEST_F(Media, OnlyTheListedHeadersPass) {
  cms::fake::Fault f;
  f.Method = "GET";
  f.PathPrefix = "/media/moved";
  f.Status = 302;
  f.Body = "elsewhere";
  f.Headers = {{"Location", "https://evil.example/"},
               {"Set-Cookie", "cms=1"},
               {"Content-Type", "text/plain"},
               {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
               {"X-Other", "1"},
               {"Cache-Control", ""}};
  fake.AddFault(f);
  http::SimpleResponse r = get("/media/moved");
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(r.Body, "elsewhere");
  EXPECT_FALSE(r.Headers.Has("Location"));
  EXPECT_FALSE(r.Headers.Has("Set-Cookie"));
  EXPECT_FALSE(r.Headers.Has("X-Other"));
  EXPECT_FALSE(r.Headers.Has("Cache-Control"));
  EXPECT_EQ(r.Headers.Get("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/plain");
}

// A script of the media library runs only in documents of other sites (the preview frame's opaque
// origin among them); to this origin's own pages and to requests without fetch metadata it comes
// as a download. Either form is kept out of caches, which might hand it to the other kind.
TEST_F(Media, ScriptsRunOnlyInOtherSitesDocuments) {
  struct {
    const char* mime;
    bool script;
  } types[] = {{"text/javascript", true},
               {"application/javascript; charset=utf-8", true},
               {"Text/JavaScript ; goal=module", true},
               {"text/ecmascript", true},
               {"application/x-javascript", true},
               {"text/jscript", true},
               {"application/wasm", true},
               {"image/png", false},
               {"text/plain", false},
               {"application/json", false},
               {"text/javascript-notes", false}};
  struct {
    std::vector<std::string> site;  // the Sec-Fetch-Site values sent
    bool runs;
  } sites[] = {{{"cross-site"}, true},
               {{}, false},
               {{"same-origin"}, false},
               {{"same-site"}, false},
               {{"none"}, false},
               {{"Cross-Site"}, false},
               {{"cross-site", "same-origin"}, false},
               {{"cross-site, same-origin"}, false}};
  int i = 0;
  for (const auto& t : types) {
    cms::FileInfo f;
    f.Name = "app.js";
    f.Path = "js/" + std::to_string(i++) + "/app.js";
    f.Mime = t.mime;
    fake.AddFile(f, "alert(document.domain)");
    for (const auto& s : sites) {
      SCOPED_TRACE(std::string(t.mime) + " to Sec-Fetch-Site " + ::testing::PrintToString(s.site));
      http::Header h;
      for (const std::string& v : s.site) h.Add("Sec-Fetch-Site", v);
      http::SimpleResponse r = get("/media/" + f.Path, h);
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Body, "alert(document.domain)");
      EXPECT_EQ(r.Headers.Values("Vary"), std::vector<std::string>{"Sec-Fetch-Site"});
      if (!t.script || s.runs) {
        EXPECT_EQ(r.Headers.Get("Content-Type"), t.mime);
        EXPECT_FALSE(r.Headers.Has("Content-Disposition"));
      } else {
        EXPECT_EQ(r.Headers.Values("Content-Type"), std::vector<std::string>{"application/octet-stream"});
        EXPECT_EQ(r.Headers.Values("Content-Disposition"), std::vector<std::string>{"attachment"});
      }
      EXPECT_EQ(r.Headers.Get("Cache-Control"), t.script ? "no-store" : "");
    }
  }

  // The CMS's own caching of a script gives way; that of other files passes.
  for (const char* mime : {"text/javascript", "text/css"}) {
    cms::fake::Fault f;
    f.Method = "GET";
    f.PathPrefix = std::string("/media/cached/") + mime;
    f.Status = 200;
    f.Body = "x";
    f.Headers = {{"Content-Type", mime}, {"Cache-Control", "public, max-age=31536000"}};
    fake.AddFault(f);
    for (const char* site : {"cross-site", "same-origin"}) {
      http::Header h;
      h.Set("Sec-Fetch-Site", site);
      http::SimpleResponse r = get(std::string("/media/cached/") + mime, h);
      EXPECT_EQ(r.Headers.Values("Cache-Control"),
                std::vector<std::string>{std::string_view(mime) == "text/javascript" ? "no-store"
                                                                                     : "public, max-age=31536000"})
          << mime << " to " << site;
    }
  }
}

// What a browser would make of the CMS's type decides, not its spelling: a type passes only as one
// field of one well-formed type, a script type only to documents of other sites; a list, trailing
// text, a parenthesis, no type or two fields come as a download to every kind of request.
TEST_F(Media, OnlyOneWellFormedTypePasses) {
  const std::string download = "application/octet-stream";
  struct {
    std::vector<std::string> fields;  // the CMS's Content-Type fields
    std::string crossSite;            // the type a cross-site request gets
    std::string own;                  // the type requests of this origin and without a site get
  } cases[] = {
      {{"image/png"}, "image/png", "image/png"},
      {{"image/svg+xml; charset=\"utf-8\""}, "image/svg+xml; charset=\"utf-8\"", "image/svg+xml; charset=\"utf-8\""},
      {{"text/javascript"}, "text/javascript", download},
      {{"image/png; name=\"\xc3\x9c"
        "bersicht.png\""},
       "image/png; name=\"\xc3\x9c"
       "bersicht.png\"",
       "image/png; name=\"\xc3\x9c"
       "bersicht.png\""},
      {{"text/plain, text/javascript"}, download, download},
      {{"text/javascript x"}, download, download},
      {{"text/javascript(x)"}, download, download},
      {{"text/javascript (x)"}, download, download},
      {{"application/octet-stream, text/javascript"}, download, download},
      {{"text/javascript,"}, download, download},
      {{"text/javascript, */*"}, download, download},
      {{"foo/bar, text/javascript; charset=utf-8"}, download, download},
      {{"image/png; x=\"a,text/javascript\""}, download, download},
      {{"text/plain", "text/javascript"}, download, download},
      {{"image/png", "image/png"}, download, download},
      {{""}, download, download},
      {{}, download, download},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = "/media/types/" + std::to_string(i++) + "/f";
    cms::fake::Fault f;
    f.Method = "GET";
    f.PathPrefix = path;
    f.Status = 200;
    f.Body = c.fields.empty() ? "" : "alert(document.domain)";  // a body without a type gets one
    f.Headers = {{"Cache-Control", "public, max-age=86400"}};
    for (const std::string& v : c.fields) f.Headers.emplace_back("Content-Type", v);
    fake.AddFault(f);
    for (const char* site : {"cross-site", "same-origin", "none"}) {
      SCOPED_TRACE(::testing::PrintToString(c.fields) + " to Sec-Fetch-Site " + site);
      http::Header h;
      h.Set("Sec-Fetch-Site", site);
      http::SimpleResponse r = get(path, h);
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Body, f.Body);
      const std::string& want = std::string_view(site) == "cross-site" ? c.crossSite : c.own;
      EXPECT_EQ(r.Headers.Values("Content-Type"), std::vector<std::string>{want});
      if (want == download) {
        EXPECT_EQ(r.Headers.Values("Content-Disposition"), std::vector<std::string>{"attachment"});
      } else {
        EXPECT_FALSE(r.Headers.Has("Content-Disposition"));
      }
      const bool plain = want != download && want != "text/javascript";
      EXPECT_EQ(r.Headers.Values("Cache-Control"),
                std::vector<std::string>{plain ? "public, max-age=86400" : "no-store"});
      EXPECT_EQ(r.Headers.Values("Vary"), std::vector<std::string>{"Sec-Fetch-Site"});
    }
  }
}

// A 304 refreshes the stored file's fields: a script's, known by its type or else by its name,
// is no more storable than its 200, and no 304 brings a type that would not pass or a download
// form, which would replace those of the stored file.
TEST_F(Media, NotModifiedAnswers) {
  struct {
    const char* path;
    std::vector<std::string> fields;  // the CMS's Content-Type fields on its 304
    const char* site;
    std::string type;  // "" for none
    bool noStore;
  } cases[] = {
      {"/media/nm/a/app.js", {}, "same-origin", "", true},
      {"/media/nm/b/app.MJS", {}, "cross-site", "", true},
      {"/media/nm/c/mod.wasm", {}, "none", "", true},
      {"/media/nm/d/pic.png", {}, "same-origin", "", false},
      {"/media/nm/e/pic.png", {"image/png"}, "same-origin", "image/png", false},
      {"/media/nm/f/pic.png", {"text/javascript"}, "same-origin", "", true},
      {"/media/nm/g/pic.png", {"text/javascript"}, "cross-site", "text/javascript", true},
      {"/media/nm/h/pic.png", {"text/plain, text/javascript"}, "cross-site", "", true},
      {"/media/nm/i/pic.png", {"image/png", "text/javascript"}, "same-origin", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " to Sec-Fetch-Site " + c.site);
    cms::fake::Fault f;
    f.Method = "GET";
    f.PathPrefix = c.path;
    f.Status = 304;
    f.Headers = {{"ETag", "\"1\""}, {"Cache-Control", "public, max-age=86400"}};
    for (const std::string& v : c.fields) f.Headers.emplace_back("Content-Type", v);
    fake.AddFault(f);
    http::Header h;
    h.Set("Sec-Fetch-Site", c.site);
    h.Set("If-None-Match", "\"1\"");
    http::SimpleResponse r = get(c.path, h);
    EXPECT_EQ(r.Status, 304);
    EXPECT_EQ(r.Headers.Values("Content-Type"),
              c.type.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.type});
    EXPECT_FALSE(r.Headers.Has("Content-Disposition"));
    EXPECT_EQ(r.Headers.Values("Cache-Control"),
              std::vector<std::string>{c.noStore ? "no-store" : "public, max-age=86400"});
  }
}

TEST_F(Media, AnUnreachableCMS) {
  // A CMS address on which nothing listens.
  live.connectCMS("http://127.0.0.1:" + std::to_string(tp::ports::FreePort()), "t");
  http::SimpleResponse r = get("/media/img/pic.png");
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "media unavailable\n");
}

TEST(MediaAlone, WithoutCMSAndPerAddressLimit) {
  LiveServer live;
  live.start();
  http::Header from;
  from.Set("X-Forwarded-For", "10.1.2.3");
  for (int i = 0; i < 1800; ++i) {
    http::SimpleResponse r = live.call("GET", "/media/a.png", from);
    ASSERT_EQ(r.Status, 404) << i;
    ASSERT_EQ(r.Body, "404 page not found\n");
  }
  http::SimpleResponse r = live.call("GET", "/media/a.png", from);
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Body, "too many requests\n");
  EXPECT_EQ(live.call("GET", "/media/a.png").Status, 404);  // another address
}

// Hundreds of clients that ask for a large file and never read: the server still answers its
// health probe and a sign-in at once, and closes every pinned connection after the write deadline.
TEST(MediaAlone, ClientsThatNeverReadPinNothing) {
#ifdef TP_SANITIZED
  // Under a sanitizer's slowness streams begin seconds apart and the deadlines cannot be told from
  // the start-up; the transport's own slow-reader test checks every connection there.
  GTEST_SKIP() << "timing of 300 streams under a sanitizer";
#endif
  constexpr int kClients = 300;
  const size_t kSize = 8 << 20;
  cms::fake::FakeCMS fake;
  LiveServer live;
  live.configureHTTP = [](http::ServerConfig& c) { c.WriteProgressTimeout = std::chrono::milliseconds(1500); };
  live.start();
  live.connectCMS(fake.URL(), fake.Token());
  cms::FileInfo f;
  f.Name = "f";
  f.Path = "big.bin";
  f.Mime = "application/octet-stream";
  fake.AddFile(f, std::string(kSize, 'b'));
  live.makeUser("paula");

  std::vector<int> fds;
  const std::string req = "GET /media/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(live.http->Port()));
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(s, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    fds.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach their handlers
  EXPECT_EQ(live.call("GET", "/healthz").Status, 200);
  http::Header h;
  h.Set("X-TP-CSRF", "1");
  h.Set("Content-Type", "application/json");
  http::SimpleResponse in = live.call("POST", "/api/v1/auth/login", h,
                                      R"({"login":"paula","password":")" + std::string(kTestPassword) + R"("})");
  EXPECT_EQ(in.Status, 200) << in.Body;

  // Past the deadline every stream is refused at once (one address holds only so many) or was cut
  // once its client took nothing for the deadline: its connection ends short of the file. The wait
  // is several deadlines long: on a crowded machine a stream may begin late.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  int refused = 0, cut = 0, whole = 0, failed = 0, hanging = 0;
  std::string hangs;
  for (int s : fds) {
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    size_t total = 0;
    char buf[64 << 10];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) {
      if (head.size() < 64) head.append(buf, std::min<size_t>(size_t(n), 64));
      total += size_t(n);
      // Any answer but the file is short and whole; its connection is kept open.
      if (head.size() >= 12 && head.starts_with("HTTP/1.1 ") && !head.starts_with("HTTP/1.1 200")) break;
      if (total > kSize) break;  // the whole file: not cut
    }
    if (head.starts_with("HTTP/1.1 429")) {
      ++refused;
    } else if (head.size() >= 12 && head.starts_with("HTTP/1.1 ") && !head.starts_with("HTTP/1.1 200")) {
      ++failed;  // the CMS fetch failed (a crowded machine): answered all the same
    } else if (head.starts_with("HTTP/1.1 200") && total > kSize) {
      ++whole;
    } else if (head.starts_with("HTTP/1.1 200") && n == 0) {
      ++cut;
    } else if (n < 0 && errno == ECONNRESET) {
      ++cut;  // ended by a reset: it ends all the same
    } else {
      ++hanging;
      int e = n < 0 ? errno : 0;
      std::string shown;
      for (char ch : head.substr(0, 16)) shown += (ch >= 32 && ch < 127) ? ch : '.';
      hangs += " [" + shown + "] " + std::to_string(total) + " bytes, errno " + std::to_string(e) + ";";
    }
    ::close(s);
  }
  // Most are refused (one address holds only so many streams) and some admitted ones were cut. On a
  // crowded machine an admitted stream may begin so late that it has not stalled for a whole
  // deadline when the reads begin; it then delivers the whole file. What never happens: a
  // connection that neither ends nor delivers.
  EXPECT_GT(refused, 200);
  EXPECT_GT(cut, 0);
  EXPECT_EQ(hanging, 0) << refused << " refused, " << cut << " cut, " << whole << " whole, " << failed << " failed;"
                        << hangs;
}

TEST(MediaAlone, AClientThatLeavesEndsTheFetch) {
  // A CMS that sends the first part of a file, then waits for the rest of the time or until its
  // client goes away.
  std::promise<bool> clientLeft;
  auto left = clientLeft.get_future();
  http::TestPeer cmsSrv([&clientLeft](http::ResponseWriter& w, http::Request& r) {
    w.Headers().Set("Content-Length", "1000000");
    w.WriteHeader(200);
    w.Write(std::string(1000, 'x'));
    w.Flush();
    clientLeft.set_value(r.Ctx.WaitFor(std::chrono::seconds(20)));
  });

  LiveServer live;
  live.start();
  live.connectCMS(cmsSrv.URL(), "t");
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(live.http->Port()));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /media/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(s, req.data(), req.size(), 0), ssize_t(req.size()));
  // Read until the first bytes of the file arrived, then leave.
  std::string got;
  char buf[4096];
  while (got.find("xxxx") == std::string::npos) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  ::close(s);
  ASSERT_EQ(left.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(left.get()) << "the CMS fetch went on after the client had left";
  cmsSrv.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace tp::server
