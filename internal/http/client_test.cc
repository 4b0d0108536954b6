// The outbound client against the project's server on port 0.
#include <dlfcn.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/port_testing.h"
#include "internal/http/client.h"
#include "internal/http/curl_lazy.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/http/wait_test.h"
#include "internal/netguard/netguard.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

ClientRequest get(std::string url) {
  ClientRequest r;
  r.URL = std::move(url);
  r.Timeout = kWait;
  return r;
}

TEST(Client, GuardRefusesLinkLocalAndProxies) {
  Client c;
  auto r = c.Do(get("http://169.254.169.254/latest/meta-data"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), netguard::ErrBlocked)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("refused by policy"), std::string::npos) << r.error().Text();

  // A proxy from the environment is dialled through the same guard.
  setenv("HTTP_PROXY", "http://169.254.10.10:3128", 1);
  Client proxied;
  unsetenv("HTTP_PROXY");
  auto viaProxy = proxied.Do(get("http://cms.example.test/api"));
  ASSERT_FALSE(viaProxy.ok());
  EXPECT_TRUE(Is(viaProxy.error(), netguard::ErrBlocked)) << viaProxy.error().Text();

  auto ftp = c.Do(get("ftp://127.0.0.1/x"));
  EXPECT_FALSE(ftp.ok());
}

TEST(Client, RedirectsAreHandedBack) {
  TestPeer p([](ResponseWriter& w, Request& r) {
    if (r.Path == "/r") {
      w.Headers().Set("Location", "/ok");
      w.WriteHeader(302);
      return;
    }
    w.Write("ok auth=" + r.Headers.Get("Authorization"));
  });
  Client c;
  auto req = get(p.URL("/r"));
  req.Headers.Set("Authorization", "Bearer secret");
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Headers.Get("Location"), "/ok");

  req.FollowRedirects = true;
  auto followed = c.Do(req);
  ASSERT_TRUE(followed.ok()) << followed.error().Text();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "ok auth=Bearer secret");  // same host: the header stays
}

TEST(Client, HeaderWaitAndOverallTimeout) {
  std::promise<bool> headerAborted, bodyAborted;
  TestPeer p([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/silent") {
      headerAborted.set_value(r.Ctx.WaitFor(kWait));
      return;
    }
    w.Write("part");
    w.Flush();
    bodyAborted.set_value(r.Ctx.WaitFor(kWait));
  });
  ClientOptions o;
  o.HeaderTimeout = 100ms;
  Client c(o);
  auto r = c.Do(get(p.URL("/silent")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("timeout awaiting response headers"), std::string::npos);
  auto f1 = headerAborted.get_future();
  ASSERT_EQ(f1.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f1.get());  // the connection was dropped

  // The headers came in time, the body did not: the overall time-out ends the request.
  auto req = get(p.URL("/slowbody"));
  req.Timeout = 200ms;
  auto slow = c.Do(req);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(Is(slow.error(), ErrTimeout)) << slow.error().Text();
  auto f2 = bodyAborted.get_future();
  ASSERT_EQ(f2.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f2.get());
}

TEST(Client, ContextCancelsAndDeadlines) {
  Event started;
  TestPeer p([&](ResponseWriter& w, Request& r) {
    started.Set();
    r.Ctx.WaitFor(kWait);
  });
  Client c;
  auto ctx = Context::Background().WithCancel();
  auto req = get(p.URL("/wait"));
  req.Ctx = ctx;
  auto fut = std::async(std::launch::async, [&] { return c.Do(req); });
  ASSERT_TRUE(started.Wait());
  ctx.Cancel();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();

  auto dl = get(p.URL("/wait"));
  dl.Ctx = Context::Background().WithTimeout(100ms);
  auto d = c.Do(dl);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded)) << d.error().Text();
}

TEST(Client, StreamsAnswersPieceByPiece) {
  Event more;
  TestPeer p([&](ResponseWriter& w, Request& r) {
    w.Write("first");
    w.Flush();
    more.Wait();
    w.Write("second");
  });
  ClientOptions o;
  o.Timeout = 0ms;  // a stream lives as long as its context
  Client c(o);
  ClientRequest req;
  req.URL = p.URL("/stream");
  auto body = c.Open(req);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ((*body)->Status(), 200);
  std::string got;
  char buf[64];
  while (got.size() < 5) {
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first");  // arrived while the server still holds the rest
  more.Set();
  for (;;) {
    auto n = (*body)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "firstsecond");
}

// A streamed answer whose connection breaks ends in an error after the bytes that came, never in
// a clean end, even when the break arrives together with the last bytes.
TEST(Client, StreamedAnswerThatBreaksFails) {
  TestPeer p([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/length") w.Headers().Set("Content-Length", "100");
    w.Write("first");
    w.Flush();
    w.Abort();
  });
  Client c;
  for (const char* path : {"/chunked", "/length"}) {
    ClientRequest req = get(p.URL(path));  // outlives the stream
    auto body = c.Open(req);
    ASSERT_TRUE(body.ok()) << body.error().Text();
    std::string got;
    char buf[64];
    Result<size_t> n = size_t{0};
    for (int i = 0; i < 100; ++i) {
      n = (*body)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_FALSE(n.ok()) << path << ": the answer ended cleanly";
    EXPECT_EQ(got, "first") << path;
  }
}

TEST(Client, StreamsRequestBodies) {
  TestPeer p([](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(64 << 20);
    w.Write(r.Headers.Get("Transfer-Encoding") + " " + std::to_string(b.ok() ? b->size() : 0) + " " +
            (b.ok() && !b->empty() ? std::string(1, b->back()) : ""));
  });
  Client c;
  constexpr size_t kTotal = 3 << 20;
  size_t produced = 0;
  auto req = get(p.URL("/up"));
  req.Method = "PUT";
  req.Reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, kTotal - produced);
    std::memset(buf, 'z', k);
    produced += k;
    return k;
  };
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Body, "chunked 3145728 z");

  // A failing reader fails the request with its error.
  static const Err broken = tp::Error("disk gone");
  produced = 0;
  req.Reader = [&](char* buf, size_t n) -> Result<size_t> {
    if (produced > 100'000) return broken;
    produced += n;
    std::memset(buf, 'y', n);
    return n;
  };
  auto failed = c.Do(req);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), broken)) << failed.error().Text();
}

TEST(Client, ReusesConnectionsAndCapsBodies) {
  TestPeer p([](ResponseWriter& w, Request& r) { w.Write(r.Path == "/big" ? std::string(100, 'b') : r.RemoteAddr); });
  Client c;
  auto a = c.Do(get(p.URL("/who")));
  auto b = c.Do(get(p.URL("/who")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Body, b->Body);  // the same client port: one connection

  auto req = get(p.URL("/big"));
  req.BodyLimit = 10;
  auto cut = c.Do(req);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Body, std::string(10, 'b'));
}

// A keep-alive peer that answers the first request of each connection and drops the connection
// silently when a second request arrives on it, as servers do when they close idle connections.
class DroppingPeer {
 public:
  DroppingPeer() {
    auto l = ports::ListenLoopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~DroppingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int answered() const { return answered_; }

 private:
  // Reads one request (headers and a Content-Length body); false when the peer closed.
  static bool readRequest(int c) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return false;
      in.append(buf, size_t(k));
    }
    size_t len = 0;
    if (auto p = in.find("Content-Length: "); p != std::string::npos) len = std::stoul(in.substr(p + 16));
    while (in.size() < end + 4 + len) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return false;
      in.append(buf, size_t(k));
    }
    return true;
  }
  void serve(int c) {
    if (readRequest(c)) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ++answered_;  // counted before the client can see the answer
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      readRequest(c);  // a second request on this connection is dropped unanswered
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread loop_;
  std::vector<std::thread> conns_;  // touched only by loop_ and the destructor after joining it
};

TEST(Client, ResendsInMemoryBodiesAfterAStaleConnection) {
  DroppingPeer p;
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto req = get(p.URL());
    req.Method = "POST";
    req.Body = "grant_type=authorization_code&i=" + std::to_string(i);
    auto res = c.Do(req);
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().Text();
    EXPECT_EQ(res->Body, "ok");
  }
  EXPECT_EQ(p.answered(), 3);
}

TEST(Client, ProxyFromEnvironmentRules) {
  struct Case {
    const char* url;
    const char* noProxy;
    const char* want;
  };
  const Case cases[] = {
      {"http://cms.example.com/a", "", "http://p:1"},
      {"https://cms.example.com/a", "", "http://s:2"},
      {"http://127.0.0.1:8080/a", "", ""},
      {"http://localhost/a", "", ""},
      {"http://[::1]:9/a", "", ""},
      {"http://cms.example.com/a", "example.com", ""},
      {"http://cms.example.com/a", ".example.com", ""},
      {"http://cms.example.com/a", "other.com, *", ""},
      {"http://badexample.com/a", "example.com", "http://p:1"},
      {"http://10.1.2.3/a", "10.0.0.0/8", ""},
      {"http://cms.example.com:8443/a", "cms.example.com:9000", "http://p:1"},
      {"http://cms.example.com:9000/a", "cms.example.com:9000", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ProxyFor(tc.url, "http://p:1", "http://s:2", tc.noProxy), tc.want) << tc.url << " " << tc.noProxy;
  }
}

// libcurl and its library chain stay out of a process until its first outbound request. Checked
// in a fresh copy of this test program (this process may have made requests already): there, a
// client that made no request leaves libcurl unmapped, and the first use maps it.
TEST(Client, LibcurlLoadsOnFirstUse) {
  auto mapped = [] { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
  if (std::getenv("TP_CURL_FRESH_PROBE")) {
    Client c;
    EXPECT_FALSE(mapped()) << "libcurl was loaded before any request";
    CURL* e = curlapi().easy_init();
    EXPECT_NE(e, nullptr);
    curlapi().easy_cleanup(e);
    EXPECT_TRUE(mapped());
    return;
  }
  char filter[] = "--gtest_filter=Client.LibcurlLoadsOnFirstUse";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  std::vector<std::string> env{"TP_CURL_FRESH_PROBE=1"};
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh process failed (status " << status << ")";
}

}  // namespace
}  // namespace tp::http
