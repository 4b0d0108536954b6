// What the memory tables share (table.cc, room.cc): the built program as a child process on a
// data folder, the request memory it counts, and the figures' median and spread over runs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"

namespace membench {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

inline double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "memory bench: %s\n", what.c_str());
  std::exit(1);
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The CPUs of a list like "0-3" or "0,2,4-5" (empty: no list).
inline cpu_set_t cpuList(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    std::string part = list.substr(i, end - i);
    size_t dash = part.find('-');
    int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    i = end + 1;
  }
  return set;
}

// How the program is started: its open-file limit (0: the hard limit), further flags, the CPUs
// it may run on (empty: any) and an encryption key (empty: none).
struct Start {
  rlim_t fileLimit = 0;
  std::vector<std::string> flags;
  std::string cpus;
  std::string key;
};

// The program, started on the data folder dir and serving; stopped when this ends.
class Program {
 public:
  Program(const std::string& path, const std::string& dir, const Start& how) : port_(freePort()) {
    std::string log = dir + "/program-" + std::to_string(port_) + ".log";
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {path, "-addr", addr, "-data", dir};
    args.insert(args.end(), how.flags.begin(), how.flags.end());
    pid_ = fork();
    if (pid_ == 0) {
      rlimit r{};
      getrlimit(RLIMIT_NOFILE, &r);
      if (how.fileLimit > 0) r.rlim_max = std::min(r.rlim_max, how.fileLimit);
      r.rlim_cur = r.rlim_max;
      setrlimit(RLIMIT_NOFILE, &r);
      if (!how.cpus.empty()) {
        cpu_set_t set = cpuList(how.cpus);
        sched_setaffinity(0, sizeof set, &set);
      }
      if (!how.key.empty()) setenv("TP_ENCRYPTION_KEY", how.key.c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    auto deadline = Steady::now() + 30s;
    while (bench::request(port_, kHealthz, 1s) != 200) {
      if (Steady::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) die("the program does not serve");
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Program() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int Port() const { return port_; }
  long RssKB() const { return bench::rssKB(pid_); }
  long PeakKB() const { return bench::peakRssKB(pid_); }
  int Threads() const { return int(bench::statusKB(pid_, "Threads:")); }

 private:
  int port_;
  pid_t pid_;
};

// The request memory the program counts now (request_memory_in_use of "GET /api/v1/system" with
// an administrator's cookie); -1 when it does not say.
// The request memory an answer of "GET /api/v1/system" gives; -1 when it does not say.
inline long inUseIn(int status, const std::string& answer) {
  size_t at = answer.find("\"request_memory_in_use\":");
  if (status != 200 || at == std::string::npos) return -1;
  return std::atol(answer.c_str() + at + 24);
}
inline long inUse(int port, const std::string& cookie) {
  std::string body;
  int status =
      bench::request(port,
                     "GET /api/v1/system HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n",
                     3s, &body);
  return inUseIn(status, body);
}

// The median and the spread of a figure over the runs ("12.3 (11.9–13.0)").
inline std::string spread(std::vector<double> v, int decimals) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  auto text = [&](double x) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, x);
    return std::string(b);
  };
  std::string out = text(v[v.size() / 2]);
  if (v.size() > 1) out += " (" + text(v.front()) + "–" + text(v.back()) + ")";
  return out;
}

inline std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace membench
