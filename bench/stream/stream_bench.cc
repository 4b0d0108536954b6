// Memory of idle live event streams. A child process runs the whole server on a fresh database
// with as many users and sessions as the streams need (a session holds at most
// kMaxStreamsPerOwner streams, a user kMaxStreamsPerUser, the server kMaxStreams); the parent
// opens N idle keep-alive connections (each has answered one "GET /healthz"; fewer
// where the file limit cannot hold both sets) and reads the child's resident memory, then opens N
// live streams (each has received "hello") beside them and reads it again, so neither set is
// counted in memory the other one freed. It then closes the keep-alive connections and times
// "GET /healthz" while the streams stay open. Prints the memory per idle connection and per idle
// stream, their ratio and the health check's latencies.
// Usage: stream_bench [-n 10000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "internal/http/http.h"
#include "internal/server/notify.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::dial;
using bench::raiseFileLimit;
using bench::rssKB;

// Sends req and reads until the text appears (at most 10 s); false on failure.
bool exchange(int fd, const std::string& req, const std::string& until) {
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
  std::string got;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (got.find(until) == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return true;
}

// The child: the server on a fresh database with the users and sessions; writes "port tokens\n".
[[noreturn]] void serve(int out, int n) {
  raiseFileLimit(rlim_t(2 * n + 1000));
  auto dir = std::filesystem::temp_directory_path() / ("tp-stream-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto st = tp::store::Store::Open((dir / "publish.db").string());
  if (!st.ok()) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    _exit(1);
  }
  // One session holds at most kMaxStreamsPerOwner streams and one user kMaxStreamsPerUser: as
  // many sessions as the streams need, each user's in a row (stream i takes session i / per owner).
  const int perOwner = int(tp::server::kMaxStreamsPerOwner);
  const int sessionsPerUser = int(tp::server::kMaxStreamsPerUser) / perOwner;
  std::string tokens;
  tp::store::User u;
  for (int i = 0; i < (n + perOwner - 1) / perOwner; ++i) {
    if (i % sessionsPerUser == 0) {
      u = tp::store::User{};
      u.Username = "bench" + std::to_string(i / sessionsPerUser);
      u.Role = "user";
      u.AuthSource = "local";
      (void)(*st)->CreateUser(u, "a long bench password");
    }
    auto token = (*st)->CreateSessionFull(u.ID, std::chrono::hours(12), "127.0.0.1", "bench", true, std::nullopt);
    if (!token.ok()) {
      std::fprintf(stderr, "session: %s\n", token.error().Text().c_str());
      _exit(1);
    }
    tokens += " " + *token;
  }
  bench::serve(**st, dir.string(), out, tokens);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-n") n = std::atoi(argv[i + 1]);
  }
  if (n > int(tp::server::kMaxStreams)) {
    std::printf("the server holds at most %zu streams: -n %d measures that many\n", tp::server::kMaxStreams, n);
    n = int(tp::server::kMaxStreams);
  }
  // Both sets of connections are open at once, in this process and in the server's. Where the
  // hard limit is lower, fewer keep-alive connections are opened (their memory is an average per
  // connection), never fewer streams.
  raiseFileLimit(rlim_t(2 * n + 1000));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  int idleCount = n;
  if (lim.rlim_cur != RLIM_INFINITY && rlim_t(2 * n + 1000) > lim.rlim_cur) {
    idleCount = std::max(0, int(lim.rlim_cur) - n - 1000);
    std::printf("file limit %ld: %d keep-alive connections beside %d streams\n", long(lim.rlim_cur), idleCount, n);
  }
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    ::close(pipefd[0]);
    serve(pipefd[1], n);
  }
  ::close(pipefd[1]);
  std::string line;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
  std::istringstream words(line);
  int port = 0;
  words >> port;
  if (port == 0) return 1;
  std::vector<std::string> cookies;
  for (std::string w; words >> w;) cookies.push_back(w);

  const std::string health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The i-th stream goes to session i / kMaxStreamsPerOwner.
  auto stream = [&](int i) {
    return "GET /api/v1/notifications/stream HTTP/1.1\r\nHost: x\r\nCookie: tp_session=" +
           cookies.at(size_t(i) / tp::server::kMaxStreamsPerOwner) + "\r\n\r\n";
  };
  auto open = [&](const std::function<std::string(int)>& req, const std::string& until, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = dial(port);
      if (fd < 0 || !exchange(fd, req(i), until)) {
        std::fprintf(stderr, "connection %d failed\n", i);
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  };
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::seconds(2)); };

  settle();
  long base = rssKB(child);
  std::vector<int> idle = open([&](int) { return health; }, "\"ok\"", idleCount);
  settle();
  long withIdle = rssKB(child);
  // The streams come on top of the open connections: memory that closed connections handed back
  // to the allocator would otherwise be counted again for the streams.
  std::vector<int> streams = open(stream, "event: hello", n);
  settle();
  long withStreams = rssKB(child);
  for (int fd : idle) ::close(fd);
  settle();

  std::vector<double> lat;
  for (int i = 0; i < 1000; ++i) {  // enough for a p99 of its own
    int fd = dial(port);
    auto t0 = Clock::now();
    bool ok = fd >= 0 && exchange(fd, health, "\"ok\"");
    lat.push_back(ok ? ms(Clock::now() - t0) : 1e9);
    if (fd >= 0) ::close(fd);
  }
  std::sort(lat.begin(), lat.end());
  for (int fd : streams) ::close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  double perIdle = double(withIdle - base) * 1024 / double(std::max<size_t>(idle.size(), 1));
  double perStream = double(withStreams - withIdle) * 1024 / double(std::max<size_t>(streams.size(), 1));
  std::printf("connections %zu, streams %zu\n", idle.size(), streams.size());
  std::printf("resident memory: base %ld KB, with idle connections %ld KB, with the streams beside them %ld KB\n", base,
              withIdle, withStreams);
  std::printf("per idle keep-alive connection %.0f bytes, per idle stream %.0f bytes, ratio %.2f\n", perIdle, perStream,
              perStream / std::max(perIdle, 1.0));
  std::printf(
      "GET /healthz with the streams open (%zu requests, each on a new connection): median %.2f ms, "
      "p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      lat.size(), lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100], lat.back());
  return 0;
}
