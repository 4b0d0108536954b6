// The request memory over real sockets: what the budget of budget.h lets in and refuses, and that
// every byte is given back (each case ends with nothing held); a stopped server frees every
// connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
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
    cfg.Handler = [](ResponseWriter& w, Request& r) {
      auto b = r.ReadBody(4 * kBodyMiB);
      if (!b.ok() && b.error() == ErrBodyTooLarge) return Error(w, "too large", 400);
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
    for (int i = 0; i < 12; ++i) hold(kBodyMiB, kBodyMiB - 1);
    // Eight of the bodies fill the anonymous half; the others are refused.
    ASSERT_TRUE(WaitUntil([&] { return m.stats->Refused >= 4 && m.stats->InUse >= 7 * kBodyMiB; }))
        << m.stats->Refused << " " << m.stats->InUse;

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
    int refused = 0;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<RawConn>(m.ts->port()));
      held.back()->Send(req);
      pollfd p{held.back()->fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) == 1) {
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

}  // namespace
}  // namespace tp::http
