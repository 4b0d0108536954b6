// The request memory over real sockets: what the budget of budget.h lets in and refuses, and that
// every byte is given back (each case ends with nothing held); a stopped server frees every
// connection. What each connection keeps is counted, and at the most connections a new client is
// answered.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/errors.h"
#include "internal/http/http.h"
#include "internal/http/socket_test.h"
#include "internal/http/wait_test.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBodyMiB = 1 << 20;

// A server with a request memory whose clients name their address in X-Client (as a proxy would)
// and whose screen knows the account named in X-Account. The handler reads the body (up to
// 4 MiB) and answers its length, or 400 when it is too large.
struct MemoryServer {
  std::shared_ptr<RequestMemoryStats> stats = std::make_shared<RequestMemoryStats>();
  std::unique_ptr<TestServer> ts;
  // What a request to /hold waits for after it read its body, before it answers.
  std::shared_future<void> gate;

  explicit MemoryServer(size_t total) {
    ServerConfig cfg;
    cfg.RequestMemory = total;
    cfg.MemoryStats = stats;
    cfg.ClientAddr = [](const Request& r) {
      std::string a = r.Headers.Get("X-Client");
      return a.empty() ? r.RemoteAddr.substr(0, r.RemoteAddr.rfind(':')) : a;
    };
    cfg.Screen = [](ResponseWriter&, Request& r) {
      r.MemoryAccount = r.Headers.Get("X-Account");
      return true;
    };
    cfg.Handler = [this](ResponseWriter& w, Request& r) {
      auto b = r.ReadBody(4 * kBodyMiB);
      if (!b.ok() && b.error() == ErrBodyTooLarge) return Error(w, "too large", 400);
      if (r.Path == "/hold") gate.wait();
      w.Write(b.ok() ? std::to_string(b->size()) : b.error().Text());
    };
    ts = std::make_unique<TestServer>(std::move(cfg));
  }
  ~MemoryServer() { EXPECT_TRUE(NothingHeld()) << stats->InUse; }
  bool NothingHeld() const {
    return WaitUntil([&] { return stats->InUse == 0; });
  }
  Result<SimpleResponse> Post(const std::string& client, const std::string& account, size_t bytes) {
    Header h;
    h.Set("X-Client", client);
    if (!account.empty()) h.Set("X-Account", account);
    return ts->Get("/", "POST", std::string(bytes, 'p'), h);
  }
};

std::string StatusOf(const Result<SimpleResponse>& res) {
  return res.ok() ? std::to_string(res->Status) + " " + res->Body.substr(0, 80) : res.error().Text();
}

// The way clients took the whole memory before: header-only sign-ins announcing 64 KiB, fillers
// announcing a few bytes, and bodies of 1 MiB, from four addresses or from one claimed address
// per connection. Only bytes that arrived count, and only beyond each connection's first read
// buffer: another client's small request, and a known account's save of 200 KiB, are served while
// the anonymous part is full; an anonymous body of 1 MiB is not.
TEST(RequestMemory, SmallAndKnownRequestsPassAFlood) {
  for (bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "one claimed address per connection" : "four addresses");
    MemoryServer m(16 * kBodyMiB);
    int n = 0;
    auto from = [&] {
      ++n;
      return claimed ? "10.9." + std::to_string(n / 200) + "." + std::to_string(n % 200)
                     : "10.8.0." + std::to_string(n % 4);
    };
    std::vector<std::unique_ptr<RawConn>> flood;
    auto hold = [&](size_t announced, size_t sent) {
      flood.push_back(std::make_unique<RawConn>(m.ts->port()));
      flood.back()->Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nX-Client: " + from() +
                         "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + std::string(sent, 'f'));
    };
    for (int i = 0; i < 4 * 64; ++i) hold(64 << 10, 0);
    for (size_t len : {1000, 100, 10, 1})
      for (int i = 0; i < 4; ++i) hold(len, 0);
    // The bodies fill what the connections' own bytes leave of the anonymous half; the others are
    // refused. One at a time, each held whole or refused before the next: bodies that arrive
    // together could be refused half-read and leave room behind them.
    auto whole = [&] {
      auto conns = m.ts->server().Audit().conns;
      return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.counted >= kBodyMiB - 1; });
    };
    for (int i = 0; i < 12; ++i) {
      size_t refused = m.stats->Refused;
      auto held = whole();
      hold(kBodyMiB, kBodyMiB - 1);
      ASSERT_TRUE(WaitUntil([&] { return m.stats->Refused > refused || whole() > held; })) << i;
    }
    auto held = whole();
    ASSERT_TRUE(held >= 4 && held < 8) << held << " " << m.stats->Refused << " " << m.stats->InUse;

    auto small = m.Post("10.7.0.1", "", 56);
    EXPECT_EQ(StatusOf(small), "200 56");
    EXPECT_EQ(StatusOf(m.Post("10.7.0.2", "editor", 40)), "200 40");
    EXPECT_EQ(StatusOf(m.Post("10.7.0.2", "editor", 200 << 10)), "200 204800");
    auto large = m.Post("10.7.0.3", "", kBodyMiB);
    ASSERT_TRUE(large.ok()) << large.error().Text();
    EXPECT_EQ(large->Status, 503);
    EXPECT_NE(large->Body.find("\"code\":\"common.busy\""), std::string::npos);
  }
}

// A body the route's limit allows passes on an idle server at the least memory the program's
// option accepts and at its default, with a length or chunked: a chunked body grows up to the
// reader's limit, never past it. One over the limit keeps the route's own answer.
TEST(RequestMemory, BodyUpToTheLimitPasses) {
  struct Case {
    bool chunked;
    size_t size;
    const char* want;
  };
  const Case cases[] = {
      {false, 4 * kBodyMiB, "200 4194304"},
      {true, 4 * kBodyMiB, "200 4194304"},
      {true, 4'190'000, "200 4190000"},
      {true, 4 * kBodyMiB + 1, "400 too large\n"},
      {false, 4 * kBodyMiB + 1, "400 too large\n"},
  };
  for (size_t total : {16 * kBodyMiB, ServerConfig::kDefaultRequestMemory}) {
    MemoryServer m(total);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(total >> 20) + " MiB, " + (c.chunked ? "chunked " : "length ") +
                   std::to_string(c.size));
      RawConn conn(m.ts->port());
      std::string body(c.size, 'c');
      if (c.chunked) {
        conn.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (size_t off = 0; off < body.size(); off += 64 << 10) {
          std::string_view piece = std::string_view(body).substr(off, 64 << 10);
          std::ostringstream size;
          size << std::hex << piece.size();
          conn.Send(size.str() + "\r\n" + std::string(piece) + "\r\n");
        }
        conn.Send("0\r\n\r\n");
      } else {
        conn.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" + body);
      }
      std::string res = conn.ReadResponse();
      size_t status = res.find(' '), head = res.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos) << res;
      EXPECT_EQ(res.substr(status + 1, 4) + res.substr(head + 4), c.want) << res.substr(0, 300);
      conn.Close();
      EXPECT_TRUE(m.NothingHeld());
    }
  }
}

// Requests not yet answered hold at most the request memory: past an address's share a body is
// refused with 503 "common.busy" before it is read whole, and a header that grows past it ends its
// connection with the same answer; small requests of the same address are still served.
TEST(RequestMemory, RefusesWhatItCannotTake) {
  MemoryServer m(16 * kBodyMiB);  // an address may hold 2 MiB
  auto busy = [](const std::string& res) {
    return res.rfind("HTTP/1.1 503 ", 0) == 0 && res.find("\r\nRetry-After: 5\r\n") != std::string::npos &&
           res.find("\"code\":\"common.busy\"") != std::string::npos;
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (std::string req : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(999'999, 'b'),
                          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + std::string(1'500'000, 'b'),
                          std::string("POST / HTTP/1.1\r\nHost: x\r\nX-Big: ") + std::string(900 << 10, 'h')}) {
    SCOPED_TRACE(req.substr(0, 60));
    // Each request is held whole (900 KiB or more counted) or refused before the next is sent.
    auto holding = [&] {
      auto conns = m.ts->server().Audit().conns;
      return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.counted >= (900 << 10); });
    };
    int refused = 0;
    for (int i = 0; i < 4; ++i) {
      uint64_t before = m.stats->Refused;
      auto holders = holding();
      held.push_back(std::make_unique<RawConn>(m.ts->port()));
      held.back()->Send(req);
      ASSERT_TRUE(WaitUntil([&] { return m.stats->Refused > before || holding() > holders; })) << i;
      if (m.stats->Refused > before) {
        std::string res = held.back()->ReadResponse();
        EXPECT_TRUE(busy(res)) << res.substr(0, 200);
        ++refused;
      }
    }
    EXPECT_GE(refused, 2);
    EXPECT_EQ(StatusOf(m.Post("127.0.0.1", "", 5)), "200 5");
    held.clear();
    EXPECT_TRUE(m.NothingHeld());
  }
}

// A body past its account's share while the account's other request still holds its own waits a
// moment for that one to let go, rather than take a refusal: a client sending its next body as
// soon as it has an answer may meet the request before it not yet freed by its worker.
TEST(RequestMemory, BodyPastItsSharesWaitsForTheAccountsOtherRequest) {
  MemoryServer m(16 * kBodyMiB);  // an account may hold 2 MiB beside its other requests
  std::promise<void> go;
  m.gate = go.get_future().share();
  Header h;
  h.Set("X-Client", "10.7.0.1");
  h.Set("X-Account", "ed");
  auto first =
      std::async(std::launch::async, [&] { return m.ts->Get("/hold", "POST", std::string(3 * kBodyMiB, 'a'), h); });
  ASSERT_TRUE(WaitUntil([&] { return m.stats->InUse >= 3 * kBodyMiB; }));
  RawConn next(m.ts->port());
  auto sent = std::async(std::launch::async, [&] {
    next.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Client: 10.7.0.2\r\nX-Account: ed\r\nContent-Length: 3145728\r\n\r\n" +
              std::string(3 * kBodyMiB, 'b'));
  });
  // The second body is read as far as its connection's free bytes go, then kept waiting (or
  // refused).
  auto waiting = [&] {
    auto conns = m.ts->server().Audit().conns;
    return std::any_of(conns.begin(), conns.end(),
                       [](const auto& c) { return c.counted < kBodyMiB && c.state == "body"; });
  };
  ASSERT_TRUE(WaitUntil([&] { return m.stats->Refused > 0 || waiting(); }));
  go.set_value();
  std::string res = next.ReadResponse();
  EXPECT_EQ(res.substr(0, 12), "HTTP/1.1 200") << res.substr(0, 300);
  EXPECT_EQ(StatusOf(first.get()), "200 3145728");
  sent.wait();
  EXPECT_EQ(m.stats->Refused, 0u);
}

// Stopping a server ends and frees every connection, whatever it waits for: a header, a body, a
// client that takes its reply slowly, the linger after a refusal, and connections that arrive while
// the server stops. Nothing holds the server's state afterwards (its handler is freed with it).
TEST(RequestMemory, StoppedServerFreesEveryConnection) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto alive = std::make_shared<int>(0);
    auto stats = std::make_shared<RequestMemoryStats>();
    std::vector<int> late;
    {
      ServerConfig cfg;
      cfg.RequestMemory = 16 * kBodyMiB;
      cfg.MemoryStats = stats;
      cfg.Screen = [alive](ResponseWriter& w, Request& r) {
        if (!r.Headers.Has("X-Refuse")) return true;
        w.WriteHeader(403);
        return false;
      };
      cfg.Handler = [alive](ResponseWriter& w, Request& r) {
        if (r.Path == "/big") w.Write(std::string(8 * kBodyMiB, 'x'));
      };
      auto peer = std::make_unique<TestPeer>(std::move(cfg));
      int port = peer->Port();
      RawConn header(port), body(port), linger(port), idle(port);
      header.Send("GET / HTTP/1.1\r\nHost:");
      body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(300'000, 'b'));
      linger.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\nsome");
      EXPECT_EQ(linger.ReadResponse().rfind("HTTP/1.1 403 ", 0), 0u);
      idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(idle.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
      int slow = NonReadingClient(port, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(WaitUntil([&] { return stats->InUse > 0; }));
      // Connections that keep coming while the server stops, each with half a header.
      std::atomic<bool> stop{false};
      std::thread knocking([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
          late.push_back(fd);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      peer->Shutdown(100ms);
      stop = true;
      knocking.join();
      peer.reset();
      ::close(slow);
    }
    for (int fd : late) ::close(fd);
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(stats->InUse, 0u);
  }
}

// Connections held in each state a client can leave them in: the request memory counts at least
// what each keeps (the capacity of its buffers, read from the buffers themselves), a connection
// waiting for its first or next request keeps no read buffer or parser, and everything comes back
// once they close.
TEST(ConnectionMemory, CountsWhatEachConnectionKeeps) {
  MemoryServer m(ServerConfig::kDefaultRequestMemory);
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string send;
    bool answered;  // the request is complete: the connection waits for the next one
  };
  const Case cases[] = {
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"nothing sent", "", false},
      {"1 KB of a header", post + "X-Pad: " + std::string(1000, 'h'), false},
      {"15 KB of a header", post + "X-Pad: " + std::string(15000, 'h'), false},
      {"header, body announced", post + "Content-Length: 1000\r\n\r\n", false},
      {"60 KiB of a 64 KiB body", post + "Content-Length: 65536\r\n\r\n" + std::string(60 << 10, 'b'), false},
      {"11.5 KiB header, 1 MiB announced",
       post + "X-Pad: " + std::string(11500, 'h') + "\r\nContent-Length: 1048576\r\n\r\n", false},
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<RawConn>(m.ts->port()));
      if (!c.send.empty()) held.back()->Send(c.send);
      if (c.answered) {
        EXPECT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
      }
    }
  }
  size_t sent = 0;
  std::ptrdiff_t partial = 0;  // the connections that sent part of a request
  for (const auto& c : cases) {
    sent += 3 * c.send.size();
    if (!c.answered && !c.send.empty()) partial += 3;
  }
  // Everything sent has arrived and is held (each connection's bytes, less what was answered), and
  // each connection that sent part of a request keeps it (the memory in use counts the connections
  // themselves too, so its figure alone does not say that every byte has been read).
  ASSERT_TRUE(WaitUntil([&] { return m.stats->InUse >= sent - 3 * cases[0].send.size(); })) << m.stats->InUse;
  ASSERT_TRUE(WaitUntil([&] {
    auto conns = m.ts->server().Audit().conns;
    return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.parser; }) == partial;
  }));
  // And every connection waits on its client (the screen has let the bodies' requests go on), those
  // answered past the moment in which they keep their cycle for a next request.
  ServerMemoryAudit audit;
  ASSERT_TRUE(WaitUntil([&] {
    audit = m.ts->server().Audit();
    return std::none_of(audit.conns.begin(), audit.conns.end(),
                        [](auto& a) { return a.state == "active" || a.state == "next"; });
  }));
  ASSERT_EQ(audit.conns.size(), held.size());
  size_t kept = 0, waiting = 0;
  for (const auto& a : audit.conns) {
    SCOPED_TRACE(a.state + ", counted " + std::to_string(a.counted) + ", kept " + std::to_string(a.kept));
    EXPECT_GE(a.counted, a.kept);
    kept += a.kept;
    // Those that sent nothing wait in their header with nothing of it kept: counted as waiting, or
    // the count below falls short.
    if (a.state == "idle" || (a.state == "header" && !a.parser && a.readBuffer == 0)) {
      ++waiting;
      EXPECT_EQ(a.readBuffer, 0u);
      EXPECT_FALSE(a.parser);
      EXPECT_LE(a.counted, 2048u);
    }
  }
  EXPECT_EQ(waiting, 6u);  // the idle ones, and those that sent nothing
  EXPECT_GE(m.stats->InUse, kept);
  held.clear();
  EXPECT_TRUE(m.NothingHeld()) << m.stats->InUse;
}

// A request refused for the request memory keeps nothing: its connection is closed after the
// answer instead of skipping the body, and what it held is given back at once.
TEST(ConnectionMemory, RefusalLetsGoAtOnce) {
  MemoryServer m(16 * kBodyMiB);  // an address may hold 2 MiB beyond each connection's first 16 KiB
  std::vector<std::unique_ptr<RawConn>> bodies;
  for (int i = 0; i < 2; ++i) {
    bodies.push_back(std::make_unique<RawConn>(m.ts->port()));
    bodies.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(999'999, 'b'));
  }
  // Both bodies whole in the server before the third request comes: the memory in use counts the
  // connections' buffers too, and passes 2,000,000 while the last bytes of a body are still coming.
  ASSERT_TRUE(WaitUntil([&] {
    auto conns = m.ts->server().Audit().conns;
    return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.counted >= 1'000'000; }) == 2;
  })) << m.stats->InUse;
  size_t before = m.stats->InUse;
  RawConn refused(m.ts->port());
  refused.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n" + std::string(300'000, 'r'));
  std::string res = refused.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 503 ", 0), 0u) << res.substr(0, 200);
  EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res.substr(0, 300);
  EXPECT_TRUE(WaitUntil([&] { return m.stats->InUse <= before; })) << m.stats->InUse << " " << before;
  EXPECT_TRUE(refused.ReadClosed());
  EXPECT_TRUE(WaitUntil([&] { return m.ts->server().Audit().conns.size() == 2; }));
  bodies.clear();
}

// However many descriptors the system allows, anonymous connections cannot hold more than the
// request memory's anonymous half for long: each counts itself from accept to close, and past the
// half as many are closed as hold the excess, by the rule of who gives way (here all of one
// address: a header without progress first, then the oldest idle ones). A new client is answered,
// and the newest idle ones still served.
TEST(ConnectionMemory, ConnectionsStayWithinTheTotal) {
  constexpr size_t kTotal = 64 << 10;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle after an answer" : "1 KB of a header");
    MemoryServer m(kTotal);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 40; ++i) {
      held.push_back(std::make_unique<RawConn>(m.ts->port()));
      if (!idle) {
        held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'h'));
        continue;
      }
      held.back()->Send(get);
      ASSERT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return m.stats->InUse <= kTotal / 2; })) << m.stats->InUse;
    EXPECT_LT(m.ts->server().Audit().conns.size(), held.size());
    EXPECT_TRUE(held.front()->ReadClosed());
    RawConn next(m.ts->port(), "127.0.0.3");  // another client: the address holding the most gives way
    next.Send(get);
    EXPECT_EQ(next.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
    if (idle) {
      held.back()->Send(get);
      EXPECT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
    }
  }
}

// With as many connections open as the server takes, each waiting in its header, for its body or
// for its next request, a new client is answered: the one that held memory longest without
// progress makes room, else the one that waited longest for a request.
TEST(ConnectionMemory, NewClientAnsweredAtTheMaximum) {
  for (bool holding : {true, false}) {
    SCOPED_TRACE(holding ? "connections holding memory" : "idle connections");
    ServerConfig cfg;
    cfg.RequestMemory = ServerConfig::kDefaultRequestMemory;
    cfg.MaxConnections = 8;
    cfg.Handler = [](ResponseWriter& w, Request& r) { w.Write("ok"); };
    TestServer ts(std::move(cfg));
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<RawConn>(ts.port()));
      if (holding) {
        held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'h'));
        // Each holds its bytes before the next sends: which held them longest is then sure, whatever
        // order the network threads take them in.
        ASSERT_TRUE(WaitUntil([&] {
          auto conns = ts.server().Audit().conns;
          return std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.parser; }) == i + 1;
        }));
        continue;
      }
      {
        held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return ts.server().Audit().conns.size() == 8; }));
    for (int i = 0; i < 3; ++i) {
      auto res = ts.Get("/healthz");
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->Body, "ok");
    }
    // The oldest ones made room; the newest are still served.
    EXPECT_TRUE(held.front()->ReadClosed());
    held.back()->Send(holding ? "\r\n\r\n" : "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
  }
}

// Behind a trusted proxy every connection comes from the proxy's address, and counts under the
// address its request names once its header is read: at the most connections, the named address
// holding the most gives way, not the proxy's other clients, though they are older.
TEST(ConnectionMemory, ProxiedConnectionsCountUnderTheAddressTheyName) {
  ServerConfig cfg;
  cfg.MaxConnections = 12;
  cfg.ClientAddr = [](const Request& r) { return r.Headers.Get("X-Client"); };
  cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer ts(std::move(cfg));
  auto get = [](const std::string& client) { return "GET / HTTP/1.1\r\nHost: x\r\nX-Client: " + client + "\r\n\r\n"; };
  std::vector<std::unique_ptr<RawConn>> honest, flood;
  for (int i = 0; i < 12; ++i) {
    auto& to = i < 4 ? honest : flood;
    std::string client = i < 4 ? "10.1.0." + std::to_string(i) : "10.2.0.1";
    to.push_back(std::make_unique<RawConn>(ts.port()));
    to.back()->Send(get(client));
    ASSERT_EQ(to.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return ts.server().Audit().conns.size() == 12; }));
  for (int i = 0; i < 3; ++i) {
    auto res = ts.Get("/healthz");
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->Body, "ok");
  }
  for (size_t i = 0; i < honest.size(); ++i) {
    honest[i]->Send(get("10.1.0." + std::to_string(i)));
    EXPECT_EQ(honest[i]->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  EXPECT_TRUE(flood.front()->ReadClosed());
}

// Lowers the soft limit on open descriptors of the whole process for a scope; the limit it had
// comes back however the scope ends.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t most) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    low.rlim_cur = std::min(most, old_.rlim_cur);
    set_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~DescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

// Out of descriptors, a new client is answered: the server's accept fails, the connection that
// waited longest for its next request is closed to make room (it alone), and the next accept
// takes the client. The process's limit is lowered and every descriptor left under it taken but
// the one the new client's socket takes; the server's own are open before (the held connections,
// and each network thread's loop). The kernel says when none is left: the sanitizers' runtimes
// hold descriptors of their own, and the process may hold some above the new limit.
TEST(ConnectionMemory, NewClientAnsweredOutOfDescriptors) {
  ServerConfig cfg;
  cfg.MaxConnections = 1000;  // far off: only the descriptors run out
  cfg.IOThreads = 8;          // more loops than connections: their own descriptors are open from the start
  cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  TestServer ts(std::move(cfg));
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(ts.port()));
    held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(held.back()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto conns = ts.server().Audit().conns;
    return conns.size() == 4 && std::all_of(conns.begin(), conns.end(), [](auto& c) { return c.state == "idle"; });
  }));

  auto opened = static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  DescriptorLimit limit(opened + 64);
  ASSERT_TRUE(limit.set());
  struct Filler {
    std::vector<int> fds;
    ~Filler() {
      for (int fd : fds) ::close(fd);
    }
  } fill;
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  fill.fds.push_back(null);
  for (size_t i = 0; i <= opened + 64; ++i) {
    int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ASSERT_EQ(errno, EMFILE);
      break;
    }
    fill.fds.push_back(fd);
  }
  ASSERT_EQ(::fcntl(null, F_DUPFD_CLOEXEC, 0), -1);
  ::close(fill.fds.back());
  fill.fds.pop_back();

  RawConn client;  // the last free descriptor: none is left for the server's accept
  ASSERT_GE(client.fd(), 0);
  client.Connect(ts.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string res = client.ReadResponse();
  EXPECT_TRUE(res.rfind("HTTP/1.1 200 ", 0) == 0 && res.ends_with("\r\n\r\nok")) << res;
  // The oldest made room, and only it: the accept that fails again once the client is taken finds
  // nobody waiting and closes nothing.
  EXPECT_TRUE(held.front()->ReadClosed());
  for (size_t i = 1; i < held.size(); ++i) {
    held[i]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(held[i]->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  // The server goes on taking connections: the next client takes the descriptor the first one
  // leaves (a loop that had none of its own yet would have stopped the accepting for good).
  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return ts.server().Audit().conns.size() == held.size() - 1; }));
  RawConn next(ts.port());
  next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
}

// The states each connection is in now ("idle", "header", "body", "active", "stream").
std::vector<std::string> States(TestServer& ts) {
  std::vector<std::string> out;
  for (auto& c : ts.server().Audit().conns) out.push_back(c.state);
  return out;
}

// At the most connections, one address (127.0.0.2) opens new connections that send nothing while
// another's body pauses 1.5 s in its middle: the flood's own connections give way, and the body is
// answered in full.
TEST(RoomOrder, FloodGivesWayBeforeAPausedBody) {
  ServerConfig cfg;
  cfg.RequestMemory = ServerConfig::kDefaultRequestMemory;
  cfg.MaxConnections = 8;
  cfg.Handler = [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(kBodyMiB);
    w.Write(b.ok() ? std::to_string(b->size()) : b.error().Text());
  };
  TestServer ts(std::move(cfg));
  RawConn honest(ts.port(), "127.0.0.3");
  honest.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'b'));
  ASSERT_TRUE(WaitUntil([&] { return States(ts) == std::vector<std::string>{"body"}; }));
  std::this_thread::sleep_for(1500ms);  // the client's pause
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 12; ++i) flood.push_back(std::make_unique<RawConn>(ts.port(), "127.0.0.2"));
  ASSERT_TRUE(flood.front()->ReadClosed());  // the flood made room for itself
  honest.Send(std::string(100000, 'b'));
  std::string res = honest.ReadResponse();
  EXPECT_TRUE(res.rfind("HTTP/1.1 200 ", 0) == 0 && res.ends_with("\r\n\r\n200000")) << res;
}

// One address opens more connections than the server takes, each announcing a small body after
// "100 Continue" and never sending it: each waits on its client, held under its address rather than
// running, so the flood gives way to another client's request.
TEST(RoomOrder, RequestsWaitingOnTheirBodyGiveWay) {
  ServerConfig cfg;
  cfg.RequestMemory = ServerConfig::kDefaultRequestMemory;
  cfg.MaxConnections = 24;
  cfg.Screen = [](ResponseWriter&, Request&) { return true; };
  cfg.Handler = [](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(4096);
    w.Write(b.ok() ? *b : b.error().Text());
  };
  TestServer ts(std::move(cfg));
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 24; ++i) {
    flood.push_back(std::make_unique<RawConn>(ts.port(), "127.0.0.2"));
    flood.back()->Send(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
    ASSERT_TRUE(flood.back()->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) << i;
  }
  for (int i = 0; i < 3; ++i) {
    RawConn other(ts.port(), "127.0.0.3");
    other.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    std::string res = other.ReadResponse();
    EXPECT_TRUE(res.rfind("HTTP/1.1 200 ", 0) == 0 && res.ends_with("\r\n\r\nhello")) << i << ": " << res;
  }
  EXPECT_TRUE(flood.front()->ReadClosed());
}

// Handlers that stream a body still on the network hold at most a quarter of the worker places
// that may wait on a client per key: one address's stalled uploads past them are answered 503 with
// Retry-After at once, another address's upload still gets a worker, and the held ones finish.
TEST(RoomOrder, StreamedBodiesHoldBoundedWorkerPlacesPerKey) {
  constexpr size_t kLen = 2 * kBodyMiB;  // past what is read before the handler runs
  constexpr int kPerKey = 3;             // of 16 workers: 4 reserved, a quarter of the other 12
  ServerConfig cfg;
  cfg.RequestMemory = ServerConfig::kDefaultRequestMemory;
  cfg.MaxWorkers = 16;
  auto reading = std::make_shared<std::atomic<int>>(0);
  cfg.Handler = [reading](ResponseWriter& w, Request& r) {
    ++*reading;
    size_t n = 0;
    for (;;) {
      auto p = r.ReadBodyPiece(4 * kBodyMiB);
      if (!p.ok()) {
        w.Write(p.error().Text());
        return;
      }
      if (p->empty()) break;
      n += p->size();
    }
    w.Write(std::to_string(n));
  };
  TestServer ts(std::move(cfg));
  const std::string head = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLen) + "\r\n\r\n";
  const std::string first(1000, 'u'), rest(kLen - first.size(), 'u');
  auto upload = [&](const char* from) {
    auto c = std::make_unique<RawConn>(ts.port(), from);
    c->Send(head + first);
    return c;
  };
  auto finish = [&](RawConn& c) {
    c.Send(rest);
    std::string res = c.ReadResponse();
    return res.rfind("HTTP/1.1 200 ", 0) == 0 && res.ends_with("\r\n\r\n" + std::to_string(kLen));
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kPerKey; ++i) held.push_back(upload("127.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return *reading == kPerKey; }));
  auto over = upload("127.0.0.2");
  std::string res = over->ReadResponse();
  EXPECT_TRUE(res.rfind("HTTP/1.1 503 ", 0) == 0 && res.find("\r\nRetry-After: ") != std::string::npos) << res;
  auto other = upload("127.0.0.3");
  ASSERT_TRUE(WaitUntil([&] { return *reading == kPerKey + 1; }));
  EXPECT_TRUE(finish(*other));
  for (auto& c : held) EXPECT_TRUE(finish(*c));
  EXPECT_EQ(*reading, kPerKey + 1);
}

// Connections of one address holding 1 KB of an unfinished header each take no more than the
// anonymous half, however many: a known account's save of 100 KiB and another client's small
// request are answered while they hold it.
TEST(RequestMemory, AnonymousConnectionsKeepToTheirHalf) {
  constexpr size_t kTotal = 256 << 10;
  MemoryServer m(kTotal);
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 80; ++i) {
    flood.push_back(std::make_unique<RawConn>(m.ts->port(), "127.0.0.2"));
    flood.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'h'));
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto conns = m.ts->server().Audit().conns;
    return std::none_of(conns.begin(), conns.end(), [](auto& c) { return c.readBuffer == 0; });
  }));
  EXPECT_TRUE(WaitUntil([&] { return m.stats->InUse <= kTotal / 2; })) << m.stats->InUse;
  EXPECT_EQ(StatusOf(m.Post("10.7.0.2", "editor", 100 << 10)), "200 102400");
  EXPECT_EQ(StatusOf(m.Post("10.7.0.1", "", 56)), "200 56");
  EXPECT_TRUE(flood.front()->ReadClosed());
}

// At the most connections, an address holding more than its share of them has its new
// connections turned away at accept, before they cost anything: its older ones keep their places
// (a flood's reconnects do not close its own for each other), and another address's client is
// answered. A proxy's connections are not judged by its own address: there the newest takes the
// place of the oldest.
TEST(RoomOrder, OverShareAddressTurnedAwayAtAccept) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "a proxy" : "an address");
    ServerConfig cfg;
    cfg.RequestMemory = ServerConfig::kDefaultRequestMemory;
    cfg.MaxConnections = 40;
    if (proxy) cfg.ProxyPeer = [](const std::string& peer) { return peer == "127.0.0.2"; };
    cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
    TestServer ts(std::move(cfg));
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<RawConn>(ts.port(), "127.0.0.2"));
    ASSERT_TRUE(WaitUntil([&] { return ts.server().Audit().conns.size() == 40; }));
    RawConn late(ts.port(), "127.0.0.2");
    if (proxy) {
      late.Send(get);
      EXPECT_EQ(late.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
      EXPECT_TRUE(flood.front()->ReadClosed());
      continue;
    }
    EXPECT_TRUE(late.ReadClosed());
    EXPECT_EQ(late.buffered(), "");
    flood.front()->Send(get);
    EXPECT_EQ(flood.front()->ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
    RawConn other(ts.port(), "127.0.0.3");
    other.Send(get);
    EXPECT_EQ(other.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
  }
}

// Short of the anonymous half, the room that an address holding more makes for another client's
// request is the client's at once: it is answered while the connections chosen for it cannot close
// yet (their network thread is held), where it used to wait for them and be refused.
TEST(RequestMemory, RoomMadeForARequestIsLentAtOnce) {
  constexpr size_t kTotal = 128 << 10;
  Event held, release;
  auto stats = std::make_shared<RequestMemoryStats>();
  ServerConfig cfg;
  cfg.RequestMemory = kTotal;
  cfg.MemoryStats = stats;
  cfg.IOThreads = 2;
  cfg.NonBlocking = [](const Request& r) { return r.Path == "/hold"; };
  cfg.Handler = [&](ResponseWriter& w, Request& r) {
    if (r.NoWait) {
      held.Set();
      EXPECT_TRUE(release.Wait());
      throw WouldWait();
    }
    w.Write("ok");
  };
  TestServer ts(std::move(cfg));
  struct Released {
    Event& e;
    ~Released() { e.Set(); }
  } released{release};
  // Connections go to the two network threads in turn as they are accepted: the flood's (even) to
  // the first, which also accepts, and one of each other address (odd) to the second. They send
  // nothing, and fill the anonymous half: the flood holds the most.
  std::vector<std::unique_ptr<RawConn>> flood, others;
  for (int i = 0; i < 24; ++i) {
    flood.push_back(std::make_unique<RawConn>(ts.port(), "127.0.0.2"));
    others.push_back(std::make_unique<RawConn>(ts.port(), ("127.0.1." + std::to_string(i + 1)).c_str()));
  }
  RawConn holder(ts.port(), "127.0.0.5");  // the first thread's
  ASSERT_TRUE(WaitUntil([&] { return stats->Connections > 0 && stats->InUse <= kTotal / 2; })) << stats->InUse;
  RawConn& honest = *others.back();  // the second thread's
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held.Wait());
  honest.Send(get);
  std::string res = honest.ReadResponse();
  release.Set();
  EXPECT_EQ(res.rfind("HTTP/1.1 200 ", 0), 0u) << res;
  EXPECT_EQ(holder.ReadResponse().rfind("HTTP/1.1 200 ", 0), 0u);
}

// Live streams that hold more than the request memory's total: the account holding the most
// streams gives way, the other account keeps its streams, and another client is answered.
TEST(RequestMemory, StreamsOfTheLargestAccountGiveWay) {
  constexpr size_t kTotal = 256 << 10;
  struct Streams {
    std::mutex mu;
    std::vector<std::shared_ptr<Stream>> open;
  };
  auto streams = std::make_shared<Streams>();
  auto stats = std::make_shared<RequestMemoryStats>();
  ServerConfig cfg;
  cfg.RequestMemory = kTotal;
  cfg.MemoryStats = stats;
  cfg.Handler = [streams](ResponseWriter& w, Request& r) {
    if (r.Path != "/stream") {
      w.Write("ok");
      return;
    }
    r.MemoryAccount = r.Headers.Get("X-Account");
    auto s = w.StartStream(200);
    s->Send("hello\n");
    std::lock_guard lk(streams->mu);
    streams->open.push_back(std::move(s));
  };
  TestServer ts(std::move(cfg));
  auto open = [&](const char* account) {
    auto c = std::make_unique<RawConn>(ts.port());
    c->Send(std::string("GET /stream HTTP/1.1\r\nHost: x\r\nX-Account: ") + account + "\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> small, large;
  for (int i = 0; i < 3; ++i) {
    small.push_back(open("small"));
    ASSERT_TRUE(small.back()->ReadUntil("hello\n"));
  }
  for (int i = 0; i < 60; ++i) {
    large.push_back(open("large"));
    large.back()->ReadUntil("hello\n");  // its stream began, or it made room before
  }
  EXPECT_TRUE(WaitUntil([&] { return stats->InUse <= kTotal; })) << stats->InUse;
  // Another address: the streams' own holds more than its share of the connections, and its new
  // ones are closed at accept while the anonymous half is short.
  RawConn other(ts.port(), "127.0.0.3");
  other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string res = other.ReadResponse();
  EXPECT_TRUE(res.rfind("HTTP/1.1 200 ", 0) == 0 && res.ends_with("\r\n\r\nok")) << res;
  {
    std::lock_guard lk(streams->mu);
    for (auto& s : streams->open) s->Send("ping\n");
  }
  for (auto& c : small) EXPECT_TRUE(c->ReadUntil("ping\n"));
  EXPECT_TRUE(std::any_of(large.begin(), large.end(), [](auto& c) { return !c->ReadUntil("ping\n"); }));
}

}  // namespace
}  // namespace tp::http
