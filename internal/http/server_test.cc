// The server over real sockets: a server on port 0, plain sockets or Do as the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/port_testing.h"
#include "internal/base/sanitized.h"
#include "internal/http/http.h"
#include "internal/http/socket_test.h"
#include "internal/http/wait_test.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

TEST(Server, AnswersWithLengthAndKeepsConnectionsOpen) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Headers().Set("Content-Type", "text/plain");
    if (r.Path == "/crlf") {
      // A line break in a value never starts a field of its own.
      w.Headers().Set("X-A", "one\r\nX-Injected: yes");
      w.Headers().Set("X-B", "two\nX-Injected: also");
    }
    w.Write("hello " + r.Method + " " + r.Path + " " + r.Query("q"));
  });
  auto res = ts.Get("/a%20b?q=x+y", "GET");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello GET /a b x y");
  EXPECT_EQ(res->Headers.Get("Content-Length"), "18");
  EXPECT_FALSE(res->Headers.Get("Date").empty());

  auto head = ts.Get("/x", "HEAD");
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->Body, "");
  EXPECT_EQ(head->Headers.Get("Content-Length"), "14");  // "hello HEAD /x "

  // Two requests on one connection, the second sent in the same packet as the first.
  RawConn c(ts.port());
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("hello GET /1"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("hello GET /2"), std::string::npos);
  c.Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("hello GET /3"), std::string::npos);
  // The next request in two pieces with a pause between: after a read that emptied the socket the
  // server waits for the client's next bytes without looking first, and must still be woken by them.
  c.Send("GET /4 HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);
  c.Send("st: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("hello GET /4"), std::string::npos);
  c.Send("GET /crlf HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string crlf = c.ReadResponse();
  EXPECT_NE(crlf.find("\r\nX-A: one  X-Injected: yes\r\nX-B: two X-Injected: also\r\n"), std::string::npos) << crlf;
  EXPECT_EQ(crlf.find("\nX-Injected"), std::string::npos) << crlf;
  EXPECT_EQ(calls, 7);
}

// Static bytes are the whole body when they are all of it, and plain body bytes in their place
// otherwise: before or after other writes, then flushed, or under HEAD.
TEST(Server, StaticBodiesKeepTheirPlaceAmongWrites) {
  static const std::string kBig(300 << 10, 'b');  // larger than a socket takes at once
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string how = r.Query("how");
    if (how == "whole") w.WriteStatic(kBig);
    if (how == "after") {
      w.Write("<");
      w.WriteStatic("static");
    }
    if (how == "before") {
      w.WriteStatic("static");
      w.Write(">");
    }
    if (how == "flushed") {
      w.WriteStatic("static");
      w.Flush();
      w.Write("!");
    }
    if (how == "twice") {
      w.WriteStatic("one");
      w.WriteStatic("two");
    }
  });
  struct Case {
    std::string how, method, body, length;
  };
  for (const Case& c : std::vector<Case>{
           {"whole", "GET", kBig, std::to_string(kBig.size())},
           {"whole", "HEAD", "", std::to_string(kBig.size())},
           {"after", "GET", "<static", "7"},
           {"before", "GET", "static>", "7"},
           {"flushed", "GET", "static!", ""},  // chunked once flushed without a length
           {"twice", "GET", "onetwo", "6"},
       }) {
    SCOPED_TRACE(c.how + " " + c.method);
    auto res = ts.Get("/?how=" + c.how, c.method);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, c.body);
    EXPECT_EQ(res->Headers.Get("Content-Length"), c.length);
  }
  // Two whole static bodies on one kept connection, asked for in one packet.
  RawConn raw(ts.port());
  raw.Send("GET /?how=whole HTTP/1.1\r\nHost: x\r\n\r\nGET /?how=twice HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = raw.ReadResponse();
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + kBig));
  EXPECT_TRUE(raw.ReadResponse().ends_with("\r\n\r\nonetwo"));
}

TEST(Server, BlockedHandlerDoesNotDelayOthers) {
  Event slowStarted, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      slowStarted.Set();
      EXPECT_TRUE(release.Wait());
      w.Write("slow");
      return;
    }
    w.Write("fast");
  });
  auto slow = std::async(std::launch::async, [&] { return ts.Get("/slow"); });
  ASSERT_TRUE(slowStarted.Wait());
  // Many quick requests are answered while the slow one still holds its worker.
  for (int i = 0; i < 20; ++i) {
    auto fast = ts.Get("/fast");
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(fast->Body, "fast");
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  release.Set();
  auto res = slow.get();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Body, "slow");
}

// More connections than the server takes in one go, all waiting before it serves: each is answered.
TEST(Server, AcceptsABurstOfWaitingConnections) {
  constexpr int kConns = 300;
  ServerConfig cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.IOThreads = 1;
  cfg.Handler = [](ResponseWriter& w, Request& r) { w.Write("hello " + r.Path); };
  Server srv(std::move(cfg));
  Err err = srv.Listen();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv.Port()));
    conns.back()->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto served = std::async(std::launch::async, [&] { return srv.Serve(); });
  for (int i = 0; i < kConns; ++i) {
    std::string resp = conns[i]->ReadResponse();
    ASSERT_NE(resp.find("hello /" + std::to_string(i)), std::string::npos) << i << ": " << resp;
  }
  srv.Shutdown(2s);
  EXPECT_EQ(served.wait_for(kWait), std::future_status::ready);
}

// Reads fd until text appears; false on time-out or end.
bool ReadFdUntil(int fd, std::string_view text, std::string& got) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char b[512];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    got.append(b, n);
  }
  return true;
}

// Out of descriptors, a waiting connection cannot be taken: the server logs it, keeps trying and
// answers once a descriptor is free again (no new connection needed to wake it).
TEST(Server, WaitingConnectionIsTakenOnceDescriptorsAreFree) {
#ifdef TP_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own (a pipe for its checks)";
#endif
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawConn c;
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // a new descriptor takes the lowest free
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  ::dup2(logPipe[1], 2);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below it is taken
  bool lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  std::string log;
  bool refused = false;
  if (lowered) {
    c.Connect(ts.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    refused = ReadFdUntil(logPipe[0], "http: accept error: ", log);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(refused) << log;
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nok"), std::string::npos);
}

TEST(Server, BodyLimit) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(10);
    if (!body.ok()) {
      EXPECT_TRUE(Is(body.error(), ErrBodyTooLarge));
      Error(w, body.error().Text(), 413);
      return;
    }
    auto again = r.ReadBody(10);  // a second read gives the same bytes
    w.Write("got " + *body + "/" + again.value_or("?"));
  });
  struct Case {
    std::string name, request, want;
    bool closes;
  } cases[] = {
      {"within", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "got hello/hello", false},
      {"length over", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
       "http: request body too large", true},
      // A huge announced body is refused before any of it is read.
      {"huge", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nxx", "http: request body too large",
       true},
      {"chunked within",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "got abcde/abcde", false},
      {"chunked over",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcdefgh\r\n8\r\nabcdefgh\r\n0\r\n\r\n",
       "http: request body too large", true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(ts.port());
    c.Send(tc.request);
    std::string res = c.ReadResponse();
    EXPECT_NE(res.find(tc.want), std::string::npos) << res;
    EXPECT_EQ(res.find("Connection: close") != std::string::npos, tc.closes) << res;
    if (tc.closes) {
      EXPECT_TRUE(c.ReadClosed());
    }
  }
}

// A client that sends its whole oversized body before reading still gets the refusal: the server
// drops the body it did not read instead of resetting the connection under the client.
TEST(Server, RefusedBodyStillGetsItsReply) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(10);
    Error(w, body.ok() ? "read" : body.error().Text(), body.ok() ? 200 : 413);
  });
  RawConn c(ts.port());
  std::string body(4 << 20, 'x');
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string res = c.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 413", 0), 0u) << res.substr(0, 200);
  EXPECT_NE(res.find("http: request body too large"), std::string::npos);
  EXPECT_TRUE(c.ReadClosed());
}

// A large body streamed to the handler piece by piece: the limit counts every piece, and a body
// announced too large is refused before any of it is read.
TEST(Server, BodyInPieces) {
  constexpr size_t kLimit = 3 << 20;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    size_t total = 0, pieces = 0, largest = 0;
    for (;;) {
      auto p = r.ReadBodyPiece(kLimit);
      if (!p.ok()) {
        EXPECT_TRUE(Is(p.error(), ErrBodyTooLarge));
        Error(w, p.error().Text() + " after " + std::to_string(total), 413);
        return;
      }
      if (p->empty()) break;
      total += p->size();
      largest = std::max(largest, p->size());
      pieces++;
    }
    if (total > (1 << 20)) {
      EXPECT_FALSE(r.ReadBody(kLimit).ok());  // the pieces came from the network, not memory
    }
    w.Write("got " + std::to_string(total) + (pieces > 1 && largest <= (1 << 20) + (64 << 10) ? " in pieces" : ""));
  });
  std::string big(2 << 20, 'x');
  auto res = ts.Get("/", "POST", big);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Body, "got " + std::to_string(big.size()) + " in pieces");
  res = ts.Get("/", "POST", "small");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Body, "got 5");

  RawConn c(ts.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nxx");
  std::string out = c.ReadResponse();
  EXPECT_NE(out.find("http: request body too large after 0"), std::string::npos) << out;
  EXPECT_TRUE(c.ReadClosed());

  // Without a length the limit is found while reading.
  RawConn chunked(ts.port());
  std::string piece(1 << 20, 'y');
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; i++) req += "100000\r\n" + piece + "\r\n";
  req += "2\r\nzz\r\n0\r\n\r\n";  // two bytes beyond the limit
  chunked.Send(req);
  out = chunked.ReadResponse();
  EXPECT_NE(out.find("http: request body too large"), std::string::npos) << out.substr(0, 200);
}

TEST(Server, UnreadBodyIsSkippedOnKeptConnection) {
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write(r.Path); });
  RawConn c(ts.port());
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\n/a"), std::string::npos);
  EXPECT_NE(c.ReadResponse().find("\r\n\r\n/b"), std::string::npos);
}

TEST(Server, Framing) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/declared") {  // announces 5 bytes and streams them
      w.Headers().Set("Content-Length", r.Query("n"));
      w.Write("hel");
      w.Flush();
      w.Write("lo");
      return;
    }
    if (r.Path == "/read") {
      w.Write("read " + r.ReadBody(100).value_or("?"));
      return;
    }
    w.Write("plain");
  });
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // in the response, in this order
    bool closes;
  } cases[] = {
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "Connection: close", "plain"}, true},
      {"http/1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive", "plain"},
       false},
      {"client asks close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Connection: close", "plain"},
       true},
      {"declared length kept",
       "GET /declared?n=5 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 5\r\n", "\r\n\r\nhello"},
       false},
      {"declared length short",
       "GET /declared?n=9 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 9\r\n", "\r\n\r\nhello"},
       true},
      {"declared length cut",
       "GET /declared?n=4 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"Content-Length: 4\r\n", "\r\n\r\nhell"},
       false},
      {"continue when read",
       "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "read hi"},
       false},
      {"continue not read",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {"Connection: close", "plain"},
       true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(ts.port());
    c.Send(tc.request);
    ASSERT_TRUE(c.ReadUntil(tc.want.back()));
    size_t at = 0;
    for (auto& part : tc.want) {
      at = c.buffered().find(part, at);
      EXPECT_NE(at, std::string::npos) << part << " in " << c.buffered();
    }
    if (tc.closes) {
      EXPECT_TRUE(c.ReadClosed());
    } else {  // the connection still serves
      c.buffered().clear();
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(c.ReadUntil("plain")) << c.buffered();
    }
  }
}

// The peak resident size of the process less its size before fn ran.
long PeakGrowthKiB(const std::function<void()>& fn) {
  auto status = [](std::string_view field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return 0L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the present size
  long before = status("VmRSS:");
  fn();
  return status("VmHWM:") - before;
}

// A chunk-size line with its extensions and the trailer section are held only up to a few KiB:
// 2 MiB of either is refused with 400 and the connection closed, without the server's memory
// growing by them; within the bound both are taken.
TEST(Server, OversizedChunkMetadataIsRefused) {
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("read " + r.ReadBody(100).value_or("?")); });
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string block(64 << 10, 'e');  // sent 32 times: 2 MiB
  struct Case {
    std::string name, before, after;
    int blocks;
    std::string want;
  } cases[] = {
      {"small extension and trailer", "2;a=", "\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", 0, "read hi"},
      {"2 MiB of extension", "2;a=", "\r\nhi\r\n0\r\n\r\n", 32, "HTTP/1.1 400 Bad Request"},
      {"2 MiB of extension on the last chunk", "2\r\nhi\r\n0;a=", "\r\n\r\n", 32, "HTTP/1.1 400 Bad Request"},
      {"2 MiB of trailer", "2\r\nhi\r\n0\r\nX-T: ", "\r\n\r\n", 32, "HTTP/1.1 400 Bad Request"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(ts.port());
    std::string res;
    long grown = PeakGrowthKiB([&] {
      c.Send(head + tc.before + (tc.blocks ? "" : "x"));
      for (int i = 0; i < tc.blocks; ++i) c.Send(block);
      c.Send(tc.after);
      res = c.ReadResponse();
    });
    EXPECT_NE(res.find(tc.want), std::string::npos) << res.substr(0, 200);
    if (tc.blocks > 0) {
      EXPECT_NE(res.find("Connection: close"), std::string::npos);
      EXPECT_TRUE(c.ReadClosed());
      EXPECT_LT(grown, 1024) << "KiB";
    }
  }
}

// The fields of a chunked body's trailer section never become request headers: a trailer could
// otherwise add a cookie or a forwarding address that the handler takes for the client's own.
TEST(Server, TrailerFieldsAreNotRequestHeaders) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string body = r.ReadBody(100).value_or("?");
    w.Write(body + " cookie=" + r.Headers.Get("Cookie") + " a=" + r.Headers.Get("X-A"));
  });
  RawConn c(ts.port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\nCookie: tp_session=forged\r\nX-A: 2\r\n\r\n");
  std::string res = c.ReadResponse();
  EXPECT_NE(res.find("hi cookie= a=1"), std::string::npos) << res;
}

TEST(Server, HugeHeaderFieldGets431) {
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("ok"); });
  std::string big(64 << 10, 'a');
  for (std::string req : {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": 1\r\n\r\n"}) {
    RawConn c(ts.port());
    c.Send(req);
    EXPECT_TRUE(c.ReadClosed());
    EXPECT_EQ(c.buffered().rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << c.buffered();
  }
  // The server goes on serving.
  auto res = ts.Get("/");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->Body, "ok");
}

TEST(Server, RedirectTargetIsEncoded) {
  Mux mux;
  mux.Handle("GET /healthz", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestServer ts([&](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); });
  RawConn c(ts.port());
  c.Send("GET /./\\evil.com HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string res = c.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 301 ", 0), 0u) << res;
  EXPECT_NE(res.find("\r\nLocation: /%5Cevil.com\r\n"), std::string::npos) << res;
}

// Clients that send a header and then stall in their body hold no worker thread (small bodies) or
// at most the threads not kept for requests without a body (large, streamed bodies): "/healthz"
// is still answered, within the thread bound.
TEST(Server, StalledBodiesDoNotStopOtherRequests) {
  std::atomic<int> reading{0};
  ServerConfig cfg;
  cfg.MaxWorkers = 8;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/healthz") {
      w.Write("ok");
      return;
    }
    ++reading;
    auto b = r.ReadBody(8 << 20);
    w.Write(b.ok() ? "body" : b.error().Text());
  };
  TestServer ts(std::move(cfg));
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawConn>(ts.port()));
    stalled.back()->Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly this");
  }
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawConn>(ts.port()));
    stalled.back()->Send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nonly this");
  }
  // The large bodies go to handlers, at most MaxWorkers - MaxWorkers/4 of them at a time.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (reading < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reading, 6);
  for (int i = 0; i < 20; ++i) {
    auto res = ts.Get("/healthz");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Body, "ok");
  }
  EXPECT_LE(ts.server().WorkerThreads(), 8u);
  EXPECT_EQ(reading, 6);
}

// Clients that ask for a large streamed answer and never read it: a worker queues up to the send
// window and then waits only as one of the threads that may wait on a client (past those the reply
// is cut at once), so the other requests still find a worker; the pinned connections are closed
// once no byte was taken for the write deadline, and every handler's write fails.
TEST(Server, SlowReadersHoldNoWorkerForLong) {
#ifdef TP_SANITIZED_THREAD
  // Under ThreadSanitizer the 300 cut handlers ahead of the probe took longer than its wait; the
  // regular and the AddressSanitizer builds run it.
  GTEST_SKIP() << "timing of 300 streams under the thread checker";
#endif
#ifdef TP_SANITIZED
  // Under AddressSanitizer a cut reply costs many times its usual work, and the first probe waits
  // in the workers' queue behind every one of them, on a machine crowded by the parallel test runs
  // (8-12 s for 300): a third of the clients shows the same, well inside the probe's wait.
  constexpr int kClients = 100;
#else
  constexpr int kClients = 300;
#endif
  constexpr size_t kChunk = 64 << 10;
  std::atomic<int> started{0}, failed{0};
  ServerConfig cfg;
  cfg.MaxWorkers = 16;  // 12 may wait on a client
  cfg.WriteProgressTimeout = 1500ms;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/healthz") {
      w.Write("ok");
      return;
    }
    ++started;
    w.Headers().Set("Content-Length", std::to_string(256 * kChunk));
    std::string chunk(kChunk, 'm');
    for (int i = 0; i < 256; ++i) {
      if (!w.Write(chunk) || !w.Flush()) {
        ++failed;
        return;
      }
    }
  };
  TestServer ts(std::move(cfg));
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(NonReadingClient(ts.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return started >= 16; }));
  for (int i = 0; i < 20; ++i) {
    auto res = ts.Get("/healthz");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Body, "ok");
  }
  EXPECT_LE(ts.server().WorkerThreads(), 16u);
  // Every reply was cut: at once past the threads for slow clients, else after the deadline.
  EXPECT_TRUE(WaitUntil([&] { return failed == kClients; })) << failed << " of " << kClients;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[64 << 10];
    ssize_t n = 1;
    size_t total = 0;
    while (n > 0 && ::poll(&p, 1, int(kWait.count()) * 1000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      total += size_t(n);
    EXPECT_LE(n, 0) << "still open";
    EXPECT_LT(total, 256 * kChunk);
    ::close(fd);
  }
}

// While clients that read nothing hold every place for waiting on a slow client, a client that
// reads its large download at once still gets all of it: the connection that made no progress for
// longest gives up its place.
TEST(Server, FastDownloadCompletesWhileSlowClientsHoldEveryPlace) {
  constexpr size_t kChunk = 64 << 10;
  constexpr int kChunks = 256;  // 16 MiB
  constexpr int kSlow = 24;
  std::atomic<int> started{0};
  ServerConfig cfg;
  cfg.MaxWorkers = 16;  // 12 may wait on a client
  cfg.WriteProgressTimeout = 60s;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    ++started;
    w.Headers().Set("Content-Length", std::to_string(kChunks * kChunk));
    std::string chunk(kChunk, 'm');
    for (int i = 0; i < kChunks; ++i)
      if (!w.Write(chunk) || !w.Flush()) return;
  };
  TestServer ts(std::move(cfg));
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) fds.push_back(NonReadingClient(ts.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Each slow client's turn comes when an earlier one gives up its place; with the other test
  // programs beside it under the thread checker that takes longer than the usual limit.
  ASSERT_TRUE(WaitUntil([&] { return started == kSlow; }, 4 * kWait)) << started << " of " << kSlow << " started";
  std::this_thread::sleep_for(200ms);  // every place is taken by now
  for (int i = 0; i < 2; ++i) {
    auto res = ts.Get("/big");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body.size(), kChunks * kChunk);
  }
  for (int fd : fds) ::close(fd);
}

// Requests that the configuration names non-blocking are answered on the network thread: the
// script comes back, and so do the router's refusals, while every worker is held.
TEST(Server, NonBlockingRoutesAnswerWhileEveryWorkerIsHeld) {
  Event release;
  std::atomic<int> held{0};
  Mux mux;
  mux.Handle("POST /login", [&](ResponseWriter& w, Request& r) {
    ++held;
    EXPECT_TRUE(release.Wait());
    w.Write("signed in");
  });
  mux.Handle("GET /healthz", [&](ResponseWriter& w, Request& r) { w.Write("ok"); });
  mux.HandleNonBlocking("GET /assets/{name}", [&](ResponseWriter& w, Request& r) {
    std::string big(2 << 20, 's');  // more than is kept before a reply streams
    w.Write("script " + r.PathValue("name") + " ");
    w.Write(big);
  });
  ServerConfig cfg;
  cfg.MaxWorkers = 8;
  cfg.Handler = [&](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); };
  cfg.NonBlocking = [&](const Request& r) { return mux.NonBlocking(r); };
  TestServer ts(std::move(cfg));
  std::vector<std::future<Result<SimpleResponse>>> logins;
  for (int i = 0; i < 8; ++i)
    logins.push_back(std::async(std::launch::async, [&] { return ts.Get("/login", "POST", "{}"); }));
  ASSERT_TRUE(WaitUntil([&] { return held == 8; }));
  auto queued = std::async(std::launch::async, [&] { return ts.Get("/healthz"); });

  auto script = ts.Get("/assets/app.js");
  ASSERT_TRUE(script.ok()) << script.error().Text();
  EXPECT_EQ(script->Status, 200);
  EXPECT_EQ(script->Body.size(), std::string("script app.js ").size() + (2 << 20));
  EXPECT_EQ(script->Body.substr(0, 14), "script app.js ");
  struct Case {
    std::string_view method, target;
    int status;
  };
  for (const Case& c : {Case{"GET", "/nothing", 404}, Case{"DELETE", "/login", 405}, Case{"GET", "/assets/./x", 301},
                        Case{"HEAD", "/assets/app.js", 200}}) {
    auto res = ts.Get(c.target, c.method);
    ASSERT_TRUE(res.ok()) << c.target << ": " << res.error().Text();
    EXPECT_EQ(res->Status, c.status) << c.method << " " << c.target;
  }
  // A request that may block still waits for a worker.
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);
  release.Set();
  ASSERT_EQ(queued.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(queued.get()->Body, "ok");
  for (auto& l : logins) EXPECT_EQ(l.get()->Body, "signed in");
}

// A handler answered on the network thread that finds it would wait gives up there; the request
// runs again on a worker, body and all, and nothing the first try set reaches the client.
TEST(Server, HandlerThatWouldWaitTriesAgainThenRunsOnAWorker) {
  std::atomic<int> tries{0};
  std::atomic<int> waits{0};  // how many more tries on the network thread give up
  Mux mux;
  mux.HandleNonBlocking("POST /check", [&](ResponseWriter& w, Request& r) {
    ++tries;
    w.Headers().Set(r.NoWait ? "X-First" : "X-Second", "1");
    if (r.NoWait && waits > 0) {
      --waits;
      w.Write("lost");
      throw WouldWait();
    }
    auto body = r.ReadBody(100);
    w.Write((r.NoWait ? "at once " : "worker ") + (body.ok() ? *body : body.error().Text()));
  });
  ServerConfig cfg;
  cfg.Handler = [&](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); };
  cfg.NonBlocking = [&](const Request& r) { return mux.NonBlocking(r); };
  TestServer ts(std::move(cfg));
  struct Case {
    int waits;
    std::string body, want;
    int tries;
  };
  for (const Case& c : std::vector<Case>{
           {1000, "the body", "worker the body", 4},  // three tries on the network thread, then a worker
           {1, "a moment", "at once a moment", 2},    // busy for a moment: the second try answers
           {0, "free", "at once free", 1},
       }) {
    SCOPED_TRACE(c.body);
    waits = c.waits;
    tries = 0;
    auto res = ts.Get("/check", "POST", c.body);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, c.want);  // the body survives every try; nothing of a given-up try leaks
    EXPECT_EQ(res->Headers.Has("X-Second"), c.want.starts_with("worker"));
    EXPECT_EQ(res->Headers.Has("X-First"), !c.want.starts_with("worker"));
    EXPECT_EQ(tries, c.tries);
  }
}

TEST(Server, BodyWithoutProgressEndsTheRequest) {
  Event failed;
  std::string readErr;
  std::atomic<int> calls{0};
  ServerConfig cfg;
  cfg.BodyProgressTimeout = 100ms;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    ++calls;
    auto b = r.ReadBody(8 << 20);
    if (!b.ok()) {
      readErr = b.error().Text();
      failed.Set();
    }
  };
  TestServer ts(std::move(cfg));
  RawConn large(ts.port());
  large.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nsome");
  ASSERT_TRUE(failed.Wait());
  EXPECT_EQ(readErr, "http: no request body data within the time-out");
  EXPECT_TRUE(large.ReadClosed());
  // A small body that stalls is cut before any handler runs.
  RawConn small(ts.port());
  small.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nsome");
  EXPECT_TRUE(small.ReadClosed());
  EXPECT_EQ(small.buffered(), "");
  EXPECT_EQ(calls, 1);
}

// A body that brings a byte now and then makes no progress: it is cut like one that brings none.
TEST(Server, DrippingBodyIsCut) {
  std::atomic<int> calls{0};
  ServerConfig cfg;
  cfg.BodyProgressTimeout = 300ms;
  cfg.Handler = [&](ResponseWriter& w, Request& r) { ++calls; };
  TestServer ts(std::move(cfg));
  RawConn c(ts.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  // 60 bytes in 3 s, a byte every 50 ms: far less than the progress a deadline asks for.
  bool cut = false;
  for (int i = 0; i < 60 && !cut; ++i) {
    std::this_thread::sleep_for(50ms);
    pollfd p{c.fd(), POLLIN, 0};
    cut = ::send(c.fd(), "x", 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, 0) == 1;
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(c.ReadClosed());
  EXPECT_EQ(calls, 0);
}

// The screen judges a request from its header while its body is still to come: a refusal is sent
// at once, without the body (a large one is not waited for: the connection closes); a request it
// lets go on gets its body read and its handler run.
TEST(Server, ScreenJudgesBeforeTheBody) {
  ServerConfig cfg;
  cfg.Screen = [](ResponseWriter& w, Request& r) {
    if (r.Headers.Get("X-Let-In") == "yes") return true;
    w.WriteHeader(401);
    return false;
  };
  cfg.Handler = [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(2 << 20);
    w.Write(b.ok() ? std::to_string(b->size()) : b.error().Text());
  };
  TestServer ts(std::move(cfg));
  std::string body(1 << 20, 'b');
  RawConn refused(ts.port());
  refused.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n");
  std::string res = refused.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 401 ", 0), 0u) << res;
  EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
  EXPECT_TRUE(refused.ReadClosed());
  // A small unread body is skipped and the connection kept.
  RawConn small(ts.port());
  small.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  res = small.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 401 ", 0), 0u) << res;
  small.Send("hello");
  small.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Let-In: yes\r\nContent-Length: 3\r\n\r\n");
  std::this_thread::sleep_for(20ms);
  small.Send("abc");
  res = small.ReadResponse();
  EXPECT_NE(res.find("\r\n\r\n3"), std::string::npos) << res;
  RawConn let(ts.port());
  let.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Let-In: yes\r\nContent-Length: 1048576\r\n\r\n");
  let.Send(body);
  res = let.ReadResponse();
  EXPECT_NE(res.find("\r\n\r\n1048576"), std::string::npos) << res;
}

// Also for a request that a network-thread route gave up on and handed to a worker: only there
// does it get a context that can end.
TEST(Server, ClientGoneCancelsContext) {
  for (bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over" : "worker");
    Event started, cancelled;
    Mux mux;
    auto wait = [&](ResponseWriter&, Request& r) {
      if (r.NoWait) throw WouldWait();
      started.Set();
      if (r.Ctx.WaitFor(kWait)) cancelled.Set();
    };
    if (handedOver) {
      mux.HandleNonBlocking("GET /", wait);
    } else {
      mux.Handle("GET /", wait);
    }
    ServerConfig cfg;
    cfg.Handler = [&](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); };
    cfg.NonBlocking = [&](const Request& r) { return mux.NonBlocking(r); };
    TestServer ts(std::move(cfg));
    RawConn c(ts.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started.Wait());
    c.Close();
    EXPECT_TRUE(cancelled.Wait());
  }
}

TEST(Server, FlushStreamsChunks) {
  Event firstRead, done;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    w.Write("first;");
    EXPECT_TRUE(w.Flush());
    EXPECT_TRUE(firstRead.Wait());
    w.Write("second");
  });
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("first;"));
  EXPECT_NE(c.buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.buffered().find("Content-Length"), std::string::npos);
  firstRead.Set();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  EXPECT_NE(c.buffered().find("6\r\nsecond\r\n0\r\n\r\n"), std::string::npos);
}

TEST(Server, StreamDeliversAndNoticesClose) {
  std::promise<std::shared_ptr<Stream>> got;
  Event closed;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/event-stream");
    auto s = w.StartStream(200);
    ASSERT_TRUE(s);
    s->OnClose([&] { closed.Set(); });
    s->Send("data: hello\n\n");
    got.set_value(s);  // the handler returns; the stream lives on
  });
  RawConn c(ts.port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto s = fut.get();
  ASSERT_TRUE(c.ReadUntil("data: hello\n\n"));
  EXPECT_NE(c.buffered().find("text/event-stream"), std::string::npos);
  // Sent from another thread after the handler returned.
  std::thread([s] { EXPECT_TRUE(s->Send("data: later\n\n")); }).join();
  ASSERT_TRUE(c.ReadUntil("data: later\n\n"));
  c.Close();
  ASSERT_TRUE(closed.Wait());
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(s->Send("data: gone\n\n"));
}

TEST(Server, StreamCloseEndsResponse) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto s = w.StartStream(200);
    s->Send("one");
    s->Close();
  });
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadClosed());
  EXPECT_NE(c.buffered().find("3\r\none\r\n0\r\n\r\n"), std::string::npos) << c.buffered();
}

// An aborted reply ends the connection where it stands: the client sees a broken transfer, never
// a complete body, whatever the framing, and later writes fail.
TEST(Server, AbortCutsTheConnection) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/fine") {
      w.Write("fine");
      return;
    }
    if (r.Path == "/length") w.Headers().Set("Content-Length", "100");
    if (r.Path != "/nothing") {
      w.Write("part;");
      EXPECT_TRUE(w.Flush());
    }
    w.Abort();
    EXPECT_FALSE(w.Write("more"));
    EXPECT_FALSE(w.Flush());
  });
  struct Case {
    const char* path;
    const char* sent;  // the last bytes the client receives before the connection closes
  };
  const Case cases[] = {
      {"/chunked", "5\r\npart;\r\n"},
      {"/length", "\r\n\r\npart;"},
      {"/nothing", ""},
  };
  for (const auto& c : cases) {
    RawConn raw(ts.port());
    raw.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(raw.ReadClosed()) << c.path;
    std::string got = raw.buffered();
    EXPECT_TRUE(got.ends_with(c.sent)) << c.path << ": " << got;
    if (*c.sent == '\0') {
      EXPECT_EQ(got, "");
    }
    auto res = ts.Get(c.path);
    EXPECT_FALSE(res.ok()) << c.path << ": " << (res.ok() ? res->Body : "");
  }
  // The server goes on serving.
  auto fine = ts.Get("/fine");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->Body, "fine");
}

TEST(Server, SlowHeaderIsCut) {
  Event called;
  TestServer ts([&](ResponseWriter& w, Request& r) { called.Set(); }, 300ms);
  RawConn c(ts.port());
  c.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(c.ReadClosed());
  EXPECT_EQ(c.buffered(), "");
  EXPECT_FALSE(called.Wait(0s));
  // An idle kept-alive connection is not cut: the time-out covers a header being read.
  RawConn idle(ts.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadResponse().find("200 OK"), std::string::npos);
}

// A kept connection whose next request comes in one segment with the client's end of stream: the
// request is answered and the connection closed. (On a worker the end counts as the client gone,
// which ends the request's context: only the closing is certain there.)
TEST(Server, NextRequestWithTheEndIsAnsweredAndClosed) {
  ServerConfig cfg;
  cfg.Handler = [](ResponseWriter& w, Request& r) { w.Write("at " + r.Path); };
  cfg.NonBlocking = [](const Request& r) { return r.Path == "/at-once"; };
  TestServer ts(std::move(cfg));
  for (std::string path : {"/at-once", "/worker"}) {
    SCOPED_TRACE(path);
    for (int i = 0; i < 5; ++i) {
      RawConn c(ts.port());
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
      c.Send(req);
      EXPECT_NE(c.ReadResponse().find("at " + path), std::string::npos);
      std::this_thread::sleep_for(5ms);  // the server waits for the next request
      c.SendLast(req);
      std::string res = c.ReadResponse();
      if (path == "/at-once") {
        EXPECT_NE(res.find("at " + path), std::string::npos) << res;
      }
      EXPECT_TRUE(c.ReadClosed());
    }
  }
}

// A kept connection that brings no next request is closed once the idle time-out passes, and not
// before; one that goes on asking meanwhile is not. The time-out is ten times the busy client's
// pace: a loaded machine may hold the client back for a few hundred milliseconds.
TEST(Server, IdleKeptConnectionIsClosed) {
  ServerConfig cfg;
  cfg.IdleTimeout = 1s;
  cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  cfg.NonBlocking = [](const Request& r) { return r.Path == "/at-once"; };
  TestServer ts(std::move(cfg));
  for (std::string path : {"/at-once", "/worker"}) {
    SCOPED_TRACE(path);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    RawConn idle(ts.port()), busy(ts.port());
    idle.Send(req);
    EXPECT_NE(idle.ReadResponse().find("200 OK"), std::string::npos);
    pollfd p{idle.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 600), 0) << "closed before its time";
    for (int i = 0; i < 8; ++i) {
      busy.Send(req);
      EXPECT_NE(busy.ReadResponse().find("200 OK"), std::string::npos);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(idle.ReadClosed());
  }
}

TEST(Server, ExceptionAnswers500) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/html");
    w.Headers().Set("X-Kept", "1");
    w.Write("partial");
    if (r.Path == "/other") throw 42;
    throw std::runtime_error("boom");
  });
  for (auto path : {"/", "/other"}) {
    auto res = ts.Get(path);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Status, 500);
    EXPECT_EQ(res->Body, "{\"code\":\"common.internalError\",\"error\":\"internal error\"}\n");
    EXPECT_EQ(res->Headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->Headers.Get("X-Kept"), "1");
  }
}

TEST(Server, GracefulShutdown) {
  Event started, release;
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      started.Set();
      EXPECT_TRUE(release.Wait());
      EXPECT_FALSE(r.Ctx.Done());
    }
    w.Write("done " + r.Path);
  });
  RawConn idle(ts->port());
  idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadResponse().find("done /idle"), std::string::npos);

  RawConn busy(ts->port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());

  auto shut = std::async(std::launch::async, [&] { ts->server().Shutdown(kWait); });
  EXPECT_TRUE(idle.ReadClosed());                             // the idle connection goes at once
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout);  // the running request holds it
  release.Set();
  std::string res = busy.ReadResponse();
  EXPECT_NE(res.find("done /slow"), std::string::npos) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(busy.ReadClosed());
  ASSERT_EQ(shut.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(ts->served().wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(ts->served().get());
  // New connections are refused.
  auto after = Do("GET", ts->addr(), "/", {}, "", kWait);
  EXPECT_FALSE(after.ok());
}

TEST(Server, ShutdownDeadlineCancelsStuckRequests) {
  Event started;
  std::promise<bool> sawCancel;
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    started.Set();
    sawCancel.set_value(r.Ctx.WaitFor(kWait));
  });
  RawConn c(ts->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  ts->server().Shutdown(50ms);
  auto f = sawCancel.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(c.ReadClosed());
}

TEST(Client, ErrorsAndBody) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(1 << 20);
    w.Headers().Set("X-Got", r.Headers.Get("X-Send"));
    w.WriteHeader(201);
    w.Write(b.value_or("?"));
  });
  Header h;
  h.Set("X-Send", "v");
  auto res = ts.Get("/", "PUT", "payload", h);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Body, "payload");
  EXPECT_EQ(res->Headers.Get("X-Got"), "v");

  auto refused = Do("GET", "127.0.0.1:" + std::to_string(tp::ports::FreePort()), "/", {}, "", kWait);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
  auto noPort = Do("GET", "127.0.0.1", "/", {}, "", kWait);
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().Text(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace tp::http
