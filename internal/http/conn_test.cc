// One connection's life over real sockets: what it does when it is chosen to make room while its
// request goes to its handler, when its client half-closes, when its client reads nothing, and
// between the requests of a kept-alive client.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/conn.h"
#include "internal/http/http.h"
#include "internal/http/socket_test.h"
#include "internal/http/wait_test.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

bool HasConnIn(Server& s, std::string_view state) {
  auto conns = s.Audit().conns;
  return std::any_of(conns.begin(), conns.end(), [&](const auto& c) { return c.state == state; });
}

// At three connections at most, A has sent the header of a write and its body is on its way; B
// and C run their handlers, so A alone can be closed when D comes. D's accept and A's body come
// together: B's route, tried first on the network thread, holds the thread that accepts until
// both are there (with one network thread they are then taken in turn on A's thread, D first;
// with four, on two threads at once). Whichever A's thread comes to first, the close or the body,
// a write that its handler made is answered: the close is refused once the handler has started.
TEST(Conn, ChosenForRoomKeepsTheAnswerOfWhatItCommitted) {
  const std::string body = "{\"name\":\"editors\"}";
  for (int threads : {1, 4}) {
    int committedRuns = 0;
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(std::to_string(threads) + " network threads, run " + std::to_string(run));
      std::atomic<bool> committed{false};
      std::string answer;
      {
        Event release, screened, ioHeld, ioRelease;
        std::atomic<int> holding{0}, tries{0};
        ServerConfig cfg;
        cfg.MaxConnections = 3;
        cfg.IOThreads = threads;
        cfg.NonBlocking = [](const Request& r) { return r.Path == "/spin"; };
        cfg.Screen = [&](ResponseWriter&, Request& r) {
          if (r.Path == "/groups") screened.Set();
          return true;
        };
        cfg.Handler = [&](ResponseWriter& w, Request& r) {
          if (r.NoWait) {
            if (tries++ == 0) {
              ioHeld.Set();
              EXPECT_TRUE(ioRelease.Wait());
            }
            throw WouldWait();
          }
          if (r.Path == "/hold" || r.Path == "/spin") {
            ++holding;
            EXPECT_TRUE(release.Wait());
            w.Write("held");
            return;
          }
          auto got = r.ReadBody(1 << 20);
          if (!got.ok() || *got != body) return Error(w, "bad body", 400);
          committed = true;
          w.WriteHeader(201);
          w.Write("{\"id\":\"g1\"}");
        };
        TestServer ts(std::move(cfg));
        // B first: with four network threads it shares the accepting thread.
        RawConn b(ts.port()), c(ts.port()), a(ts.port());
        c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(WaitUntil([&] { return holding == 1; }));
        a.Send("POST /groups HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        ASSERT_TRUE(screened.Wait());
        ASSERT_TRUE(WaitUntil([&] { return HasConnIn(ts.server(), "body"); }));
        b.Send("GET /spin HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(ioHeld.Wait());
        RawConn d;
        d.Connect(ts.port());
        if (threads == 1) a.Send(body);
        ioRelease.Set();
        if (threads != 1) a.Send(body);
        answer = a.ReadResponse();
        release.Set();
      }  // the server is gone: every handler has returned
      if (!committed) continue;
      ++committedRuns;
      EXPECT_EQ(answer.rfind("HTTP/1.1 201 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\n\r\n{\"id\":\"g1\"}"), std::string::npos) << answer;
    }
    RecordProperty("committed" + std::to_string(threads), committedRuns);
  }
}

// A client that ends its side after its request (shutdown for writing, or a close) while the
// handler runs still gets the whole answer, then the connection closes: never a success with an
// empty or short body in its place. The end is seen before the handler writes: a request on
// another connection of the same network thread is answered after it.
TEST(Conn, HalfClosedClientGetsTheWholeAnswer) {
  static const std::string kStatic(40 << 10, 's');
  const std::string big(1536 << 10, 'b');  // streamed: past what a reply keeps before it flushes
  struct Case {
    std::string_view name, request;
    int status;
    size_t bodySize;
  };
  const Case cases[] = {
      {"written", "GET /written HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, 374},
      {"static", "GET /static HTTP/1.1\r\nHost: x\r\n\r\n", 200, kStatic.size()},
      {"streamed", "GET /streamed HTTP/1.1\r\nHost: x\r\n\r\n", 200, big.size()},
      {"created", "POST /created HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 201, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event started, release;
    ServerConfig cfg;
    cfg.IOThreads = 1;
    cfg.Handler = [&](ResponseWriter& w, Request& r) {
      if (r.Path == "/probe") return void(w.Write("ok"));
      started.Set();
      EXPECT_TRUE(release.Wait());
      if (r.Path == "/written") w.Write(std::string(374, 'w'));
      if (r.Path == "/static") w.WriteStatic(kStatic);
      if (r.Path == "/streamed") {
        w.Headers().Set("Content-Length", std::to_string(big.size()));
        for (size_t at = 0; at < big.size(); at += 64 << 10) {
          if (!w.Write(std::string_view(big).substr(at, 64 << 10)) || !w.Flush()) return;
        }
      }
      if (r.Path == "/created") {
        EXPECT_EQ(r.ReadBody(100).value_or(""), "{}");
        w.WriteHeader(201);
        w.Write("{\"id\":\"g1\"}");
      }
    };
    TestServer ts(std::move(cfg));
    RawConn a(ts.port());
    a.Send(c.request);
    ASSERT_TRUE(started.Wait());
    ASSERT_EQ(::shutdown(a.fd(), SHUT_WR), 0);
    auto probe = ts.Get("/probe");
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    release.Set();
    std::string res = a.ReadResponse();
    EXPECT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res.substr(0, 200);
    size_t head = res.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << res;
    EXPECT_NE(res.find("Content-Length: " + std::to_string(c.bodySize) + "\r\n"), std::string::npos)
        << res.substr(0, head);
    EXPECT_EQ(res.size() - head - 4, c.bodySize);
    EXPECT_TRUE(a.ReadClosed());
  }
}

// Clients that pipeline requests for answers larger than a reply keeps before it goes out, and
// read nothing: each answer is handed to its connection and the handler returns, so more of them
// than there are workers hold none, and a probe is answered meanwhile. Each connection reads its
// next request only once the answer before it has left, and no answer is cut: once the clients
// read, every one of them comes whole.
TEST(Conn, UnreadPipelinedAnswersHoldNoWorker) {
  constexpr int kClients = 8, kPipelined = 3;
  const std::string page(1536 << 10, 'p');
  std::atomic<int> started{0}, returned{0};
  ServerConfig cfg;
  cfg.MaxWorkers = 4;
  cfg.WriteProgressTimeout = 60s;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/probe") return void(w.Write("ok"));
    ++started;
    w.Headers().Set("Content-Length", std::to_string(page.size()));
    w.Write(page);
    ++returned;
  };
  TestServer ts(std::move(cfg));
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>());
    int small = 4096;
    ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    clients.back()->Connect(ts.port());
    clients.back()->Send(requests);
  }
  ASSERT_TRUE(WaitUntil([&] { return returned == kClients; })) << returned << " of " << kClients << " returned";
  for (int i = 0; i < 3; ++i) {
    auto res = ts.Get("/probe");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Body, "ok");
  }
  EXPECT_EQ(started, kClients) << "a next request was read while the answer before it waited";
  for (auto& c : clients) {
    for (int i = 0; i < kPipelined; ++i) {
      std::string res = c->ReadResponse();
      ASSERT_EQ(res.rfind("HTTP/1.1 200 ", 0), 0u) << res.substr(0, 200);
      EXPECT_EQ(res.size() - res.find("\r\n\r\n") - 4, page.size());
    }
  }
  EXPECT_EQ(started, kClients * kPipelined);
}

// A kept-alive connection reads its next request whenever its bytes come: with the request before
// (in what the connection read already), behind a request that filled a whole read (in the socket,
// no new readiness to come), right after the answer, as the moment in which the connection keeps
// its buffer ends, and once it waits holding nothing. Both for a handler answered on the network
// thread and for one on a worker (whose connection watches its client meanwhile).
TEST(Conn, NextRequestIsReadWheneverItComes) {
  using internal::kKeepGrace;
  ServerConfig cfg;
  cfg.IOThreads = 1;
  cfg.Handler = [](ResponseWriter& w, Request& r) { w.Write("at " + r.Path + "?" + r.RawQuery); };
  cfg.NonBlocking = [](const Request& r) { return r.Path == "/at-once"; };
  TestServer ts(std::move(cfg));
  struct Case {
    const char* name;
    bool together;                    // both requests in one write
    size_t firstSize;                 // the first request padded to this size (0: as it is)
    std::chrono::milliseconds pause;  // between the first answer and the next request
    bool holdingNothing;              // the next request waits until the connection holds nothing
  };
  const Case cases[] = {
      {"in one write", true, 0, 0ms, false},
      {"behind a whole read", true, internal::kReadChunk, 0ms, false},
      {"right after the answer", false, 0, 0ms, false},
      {"just within the grace", false, 0, kKeepGrace - 2ms, false},
      {"as the grace ends", false, 0, kKeepGrace, false},
      {"just past the grace", false, 0, kKeepGrace + 2ms, false},
      {"holding nothing", false, 0, 0ms, true},
  };
  auto request = [](const std::string& path, const std::string& query, size_t size) {
    std::string head = "GET " + path + "?" + query + " HTTP/1.1\r\nHost: x\r\n";
    std::string end = "\r\n";
    if (size > head.size() + end.size()) {
      const std::string field = "X-Pad: \r\n";
      head += "X-Pad: " + std::string(size - head.size() - end.size() - field.size(), 'p') + "\r\n";
    }
    return head + end;
  };
  for (std::string path : {"/at-once", "/worker"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + ", " + c.name);
      RawConn conn(ts.port());
      std::string first = request(path, "1", c.firstSize), second = request(path, "2", 0);
      if (c.firstSize) {
        ASSERT_EQ(first.size(), c.firstSize);
      }
      if (c.together) {
        conn.Send(first + second);
      } else {
        conn.Send(first);
      }
      std::string res = conn.ReadResponse();
      EXPECT_NE(res.find("at " + path + "?1"), std::string::npos) << res;
      if (!c.together) {
        if (c.holdingNothing) {
          // Past its answer ("active") and the moment after it ("next").
          ASSERT_TRUE(WaitUntil([&] { return !HasConnIn(ts.server(), "active") && !HasConnIn(ts.server(), "next"); }));
        }
        std::this_thread::sleep_for(c.pause);
        conn.Send(second);
      }
      res = conn.ReadResponse();
      EXPECT_NE(res.find("at " + path + "?2"), std::string::npos) << res;
    }
  }
}

// A kept-alive connection that brings no next request is closed once the idle time-out has passed
// since it began to wait, counted by the clock, never before: also when the network thread that
// turns the idle sweep was held (a busy machine does that), after which the sweep's late turns come
// at once. Connections begin to wait at different moments of the sweep's turns; each one's start is
// taken before its request is sent (or as the hold ends, when it was sent during the hold), so it
// is never later than the server's. The margin is for two threads' readings of the clock (one run
// in some hundreds at load saw a close 1 ms early by the client's reading, none by the server's).
TEST(Conn, IdleKeptConnectionClosedNoEarlierThanItsTimeOut) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = 300ms, kMargin = 5ms;
  constexpr int kConns = 6;
  Event held;
  std::atomic<Clock::rep> holdEnd{0};
  ServerConfig cfg;
  cfg.IOThreads = 1;
  cfg.IdleTimeout = kTimeout;
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/hold") {
      // Holds the network thread, and with it the idle sweep, for the time-out.
      held.Set();
      std::this_thread::sleep_for(kTimeout);
      holdEnd = Clock::now().time_since_epoch().count();
    }
    w.Write("ok");
  };
  cfg.NonBlocking = [](const Request& r) { return r.Path != "/worker"; };
  TestServer ts(std::move(cfg));
  struct Case {
    const char* name;
    std::string path;
    bool hold;  // the first request comes while another holds the network thread
  };
  const Case cases[] = {
      {"answered at once", "/at-once", false},
      {"answered by a worker", "/worker", false},
      {"after the network thread was held", "/at-once", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn holder(ts.port());
    if (c.hold) {
      holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(held.Wait());
    }
    std::vector<std::unique_ptr<RawConn>> conns;
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < kConns; ++i) {
      conns.push_back(std::make_unique<RawConn>(ts.port()));
      sent.push_back(Clock::now());
      conns.back()->Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(conns.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
      std::this_thread::sleep_for(kTimeout / 4 / kConns * 3);  // begins at another moment of a turn
    }
    for (int i = 0; i < kConns; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      pollfd p{conns[i]->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, int(std::chrono::milliseconds(kWait).count())), 1) << "not closed";
      auto idle = Clock::now() - std::max(sent[i], Clock::time_point(Clock::duration(holdEnd.load())));
      EXPECT_GE(idle, kTimeout - kMargin)
          << "closed after " << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() << " ms";
      EXPECT_TRUE(conns[i]->ReadClosed());
    }
  }
}

}  // namespace
}  // namespace tp::http
