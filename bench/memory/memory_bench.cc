// Memory of requests not yet answered. A child process runs the whole server on a fresh database
// (one user with a password and a signed-in session); the parent reads the child's resident
// memory when idle and times the requests of other clients (a sign-in, "GET /healthz", a read and
// a write of the signed-in person, each on a new connection from an address of its own). Then, for
// each N given, it opens N anonymous connections that send a sign-in's header announcing a body of
// 1 MiB less a byte and then all of that body but its last byte (a connection the server answers
// stops sending), reads the child's resident memory while they hold on, times the other clients
// again, and closes them. Prints per N the memory against the idle figure, how many connections
// were answered (503) and how many still hold, and the other clients' answer times against the
// idle ones. Everything runs against 127.0.0.1 and each phase is bounded in time.
//
// With -mix the flood is the one that once locked everyone out: of every eight connections four
// send a sign-in's header announcing 64 KiB and no body, one a header announcing 1,000, 100, 10 or
// 1 bytes and nothing more, three the 1 MiB body but its last byte. The other clients then also
// save 200 KiB as the signed-in person, and the figures include the process's peak resident
// memory (VmHWM) since its start. -addresses K spreads the flooding connections over K addresses
// (X-Forwarded-For) instead of one claimed address per connection.
// Usage: memory_bench [-memory MiB] [-one-address | -addresses K] [-mix] N...
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBody = (1 << 20) - 1;
constexpr const char* kPassword = "a long bench password";

using bench::dial;
using bench::peakRssKB;
using bench::raiseFileLimit;
using bench::rssKB;

// One request on a new connection; the status of its answer (0 on failure, at most 10 s).
int once(int port, const std::string& req) { return bench::request(port, req, std::chrono::seconds(10)); }

// The child: the server on a fresh database with one user and a session; writes "port token\n".
[[noreturn]] void serve(int out, size_t memoryMiB) {
  auto dir = std::filesystem::temp_directory_path() / ("tp-memory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto st = tp::store::Store::Open((dir / "publish.db").string());
  if (!st.ok()) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    _exit(1);
  }
  tp::store::User u;
  u.Username = "bench";
  u.Role = "user";
  u.AuthSource = "local";
  (void)(*st)->CreateUser(u, kPassword);
  // A passkey session: it passes the two-factor rule without a second factor.
  auto token = (*st)->CreateSessionFull(u.ID, std::chrono::hours(12), "127.0.0.1", "bench", true, std::nullopt);
  if (!token.ok()) _exit(1);
  bench::serve(**st, dir.string(), out, " " + *token, memoryMiB << 20);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Times {
  std::vector<double> v;
  int failed = 0;
  std::string text() {
    if (v.empty()) return "none answered";
    std::sort(v.begin(), v.end());
    char b[128];
    std::snprintf(b, sizeof b, "median %.1f ms, max %.1f ms%s", v[v.size() / 2], v.back(),
                  failed ? (", " + std::to_string(failed) + " not 200").c_str() : "");
    return b;
  }
};

// The other clients: each request on a new connection from an address of its own.
struct Others {
  int port;
  std::string cookie;
  int next = 0;
  std::string from() { return "X-Forwarded-For: 10.200." + std::to_string(++next % 250) + ".7\r\n"; }
  void time(Times& t, const std::string& req) {
    auto t0 = Clock::now();
    int status = once(port, req);
    if (status == 200) {
      t.v.push_back(ms(Clock::now() - t0));
    } else {
      ++t.failed;
    }
  }
  bool saves = false;  // also a save of 200 KiB per turn
  // Sign-ins, health checks, reads and writes (and saves), in turn.
  void run(Times& signIn, Times& health, Times& read, Times& write, Times& save) {
    std::string login = std::string("{\"username\":\"bench\",\"password\":\"") + kPassword + "\"}";
    for (int i = 0; i < 20; ++i) {
      if (i % 4 == 0) {
        time(signIn, "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\n" + from() +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(login.size()) +
                         "\r\nConnection: close\r\n\r\n" + login);
      }
      time(health, "GET /healthz HTTP/1.1\r\nHost: x\r\n" + from() + "Connection: close\r\n\r\n");
      time(read, "GET /api/v1/account HTTP/1.1\r\nHost: x\r\nCookie: tp_session=" + cookie + "\r\n" + from() +
                     "Connection: close\r\n\r\n");
      std::string body = "{\"display_name\":\"Bench " + std::to_string(i) + "\"}";
      time(write, "PUT /api/v1/account HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: tp_session=" + cookie + "\r\n" +
                      from() + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
      if (saves && i % 4 == 0) {
        body.resize(200 << 10, ' ');  // the same change, 200 KiB in all
        time(save, "PUT /api/v1/account HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: tp_session=" + cookie + "\r\n" +
                       from() + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
      }
    }
  }
  void report(const char* label) {
    Times signIn, health, read, write, save;
    run(signIn, health, read, write, save);
    std::printf("  %s: sign-in %s; /healthz %s; read %s; write %s%s%s\n", label, signIn.text().c_str(),
                health.text().c_str(), read.text().c_str(), write.text().c_str(), saves ? "; save of 200 KiB " : "",
                saves ? save.text().c_str() : "");
  }
};

// One flooding connection.
struct Flood {
  int fd = -1;
  size_t body = kBody;  // what it sends of its body: all but a byte of kBody, or nothing
  size_t sent = 0;
  bool answered = false;
  bool gone = false;
};

}  // namespace

int main(int argc, char** argv) {
  size_t memoryMiB = 32;
  bool oneAddress = false, mix = false;
  int addresses = 0;  // 0: one claimed address per connection
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-memory" && i + 1 < argc) {
      memoryMiB = size_t(std::atol(argv[++i]));
    } else if (a == "-one-address") {
      oneAddress = true;
    } else if (a == "-addresses" && i + 1 < argc) {
      addresses = std::atoi(argv[++i]);
    } else if (a == "-mix") {
      mix = true;
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {100, 800, 3000};
  int most = *std::max_element(counts.begin(), counts.end());
  raiseFileLimit(rlim_t(most + 1000));
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    ::close(pipefd[0]);
    raiseFileLimit(rlim_t(most + 1000));
    serve(pipefd[1], memoryMiB);
  }
  ::close(pipefd[1]);
  std::string line;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
  std::istringstream words(line);
  Others others;
  words >> others.port >> others.cookie;
  if (others.port == 0) return 1;
  others.saves = mix;

  std::this_thread::sleep_for(std::chrono::seconds(2));
  others.report("idle, other clients");  // warms the server up as well
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long idle = rssKB(child);
  std::string spread = oneAddress      ? "all from 127.0.0.1"
                       : addresses > 0 ? "from " + std::to_string(addresses) + " addresses (X-Forwarded-For)"
                                       : "each from an address of its own (X-Forwarded-For)";
  std::printf("request memory %zu MiB, %s, flooding connections %s; idle resident memory %ld KB\n", memoryMiB,
              mix ? "header-only 64 KiB sign-ins, fillers and 1 MiB bodies" : "1 MiB bodies", spread.c_str(), idle);

  const std::string chunk(64 << 10, ' ');
  for (int n : counts) {
    long before = rssKB(child);  // the other clients' sign-ins leave memory of their own behind
    std::vector<Flood> flood(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Flood& f = flood[size_t(i)];
      f.fd = dial(others.port);
      if (f.fd < 0) {
        f.gone = true;
        continue;
      }
      fcntl(f.fd, F_SETFL, O_NONBLOCK);
      std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\n";
      if (addresses > 0) {
        head += "X-Forwarded-For: 10.100.0." + std::to_string(1 + i % addresses) + "\r\n";
      } else if (!oneAddress) {
        head += "X-Forwarded-For: 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1\r\n";
      }
      size_t announced = kBody;
      if (mix && i % 8 < 4) announced = 64 << 10;
      if (mix && i % 8 == 4) announced = std::array<size_t, 4>{1000, 100, 10, 1}[size_t(i / 8) % 4];
      if (announced != kBody) f.body = 0;
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
      if (::send(f.fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) f.gone = true;
    }
    // Push the bodies (all but the last byte) until every connection has sent them or was
    // answered, for at most 30 s; a phase without progress for 3 s ends it too.
    auto end = Clock::now() + std::chrono::seconds(30);
    auto lastProgress = Clock::now();
    for (;;) {
      bool progress = false, pending = false;
      for (Flood& f : flood) {
        if (f.gone || f.answered) continue;
        pollfd p{f.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          char buf[512];
          f.answered = ::recv(f.fd, buf, sizeof buf, 0) > 0;
          f.gone = !f.answered;
          progress = true;
          continue;
        }
        if (f.sent + 1 >= f.body) continue;
        pending = true;
        size_t want = std::min(chunk.size(), f.body - 1 - f.sent);
        ssize_t k = ::send(f.fd, chunk.data(), want, MSG_NOSIGNAL);
        if (k > 0) {
          f.sent += size_t(k);
          progress = true;
        } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          f.gone = true;
        }
      }
      if (progress) lastProgress = Clock::now();
      if (!pending || Clock::now() > end || Clock::now() - lastProgress > std::chrono::seconds(3)) break;
      if (!progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long held = rssKB(child);
    int answered = 0, holding = 0, sentWhole = 0;
    for (Flood& f : flood) {
      if (f.answered) ++answered;
      if (!f.answered && !f.gone) ++holding;
      if (f.body > 0 && f.sent + 1 >= f.body) ++sentWhole;
    }
    std::printf(
        "N %d: resident memory %ld KB (%+ld KB against idle, %+ld KB against just before); %d answered at once, "
        "%d holding on (%d of them sent the whole body but a byte)\n",
        n, held, held - idle, held - before, answered, holding, sentWhole);
    others.report("other clients meanwhile");
    long after = rssKB(child);
    std::printf("  resident memory after the other clients %ld KB, peak since start %ld KB\n", after, peakRssKB(child));
    for (Flood& f : flood)
      if (f.fd >= 0) ::close(f.fd);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
