// What the benchmarks that run the server in a child process share: the open-file limit, the
// child's server, its resident memory and plain loopback connections to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace bench {

// Raises the open-file limit to at least need descriptors where the hard limit allows it (as
// root the hard limit itself is raised), else to the hard limit.
inline void raiseFileLimit(rlim_t need) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need) {
    rlimit more{need, need};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
  }
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// A figure of the process's /proc status in KB ("VmRSS:", "VmHWM:"); 0 when unknown.
inline long statusKB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}
// The resident memory of the process, and the most it ever had, in KB (0 when unknown).
inline long rssKB(pid_t pid) { return statusKB(pid, "VmRSS:"); }
inline long peakRssKB(pid_t pid) { return statusKB(pid, "VmHWM:"); }

// A connection to 127.0.0.1:port without Nagle's delay; -1 on failure.
inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a new connection to 127.0.0.1:port, which says "Connection: close": the status
// of its answer (0: none within timeout) and, when body is given, what follows the header.
inline int request(int port, const std::string& req, std::chrono::milliseconds timeout, std::string* body = nullptr) {
  int fd = dial(port);
  if (fd < 0) return 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return 0;
  if (body) *body = got.substr(end + 4);
  return std::atoi(got.c_str() + 9);
}

// The child's server on st, its data folder dir, as the program serves (request memory aside):
// listens on a free loopback port, writes the port and then extra as one line to out, and serves
// until it is killed.
[[noreturn]] inline void serve(tp::store::Store& st, const std::string& dir, int out, const std::string& extra,
                               size_t requestMemory = tp::http::ServerConfig::kDefaultRequestMemory) {
  tp::server::ServerOptions o;
  o.DataDir = dir;
  o.EncryptionKey = "0123456789abcdef0123456789abcdef-bench-key";
  auto srv = tp::server::New(st, std::move(o));
  srv->StartLoops();
  tp::http::ServerConfig cfg;
  cfg.Addr = "127.0.0.1:0";
  srv->ConfigureHTTP(cfg);
  cfg.RequestMemory = requestMemory;
  tp::http::Server h(std::move(cfg));
  if (auto e = h.Listen()) {
    std::fprintf(stderr, "listen: %s\n", e.Text().c_str());
    _exit(1);
  }
  std::string line = std::to_string(h.Port()) + extra + "\n";
  (void)::write(out, line.data(), line.size());
  (void)h.Serve();
  _exit(0);
}

}  // namespace bench
