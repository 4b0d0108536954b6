// The operator's table of the memory connections hold: the built program (a child process on a
// fresh data folder, default settings) gets N connections that all stop in one state, and the
// table gives its resident memory (VmRSS) against where it started, at each N, and the slope of a
// linear fit over the Ns (KB per connection). The states:
//   idle       kept alive after the answer to "GET /healthz"
//   nothing    connected, nothing sent
//   header-1k  1 KB of a header, unfinished
//   header-15k 15 KB of a header, unfinished
//   announced  a sign-in's complete header announcing a body of 64 KiB, no body
//   body-60k   60 KiB of that 64 KiB body
//   big        a complete header of about 11.5 KiB announcing 1 MiB, no body
// each from one address (127.0.0.1, nothing claimed) and from one claimed address per connection
// (X-Forwarded-For, which the program believes of a loopback peer unless -trusted-proxies says
// otherwise), the program started afresh for each row. Beside each N: how many connections the
// program closed, the answers they got and the request memory it counted (request_memory_in_use
// of "GET /api/v1/system"). One row (body-60k, claimed) also waits 30 s after its largest flood
// and gives the resident memory then against its start.
//
// Then the descriptor limit: the program runs with an open-file limit of 1,024 (soft and hard),
// idle kept-alive connections take what they can, and a new client's "GET /healthz" and sign-in
// are timed (at most 10 s each).
//
// Every connection goes to 127.0.0.1 from this one process (non-blocking sockets on epoll, a few
// hundred connects in flight; closed with a reset, so no port waits in TIME_WAIT), each phase is
// bounded in time, and the program is stopped at the end of each row. With -runs R the whole is
// run R times and the table gives the median and the spread (least–most) of each figure, with the
// machine's load (/proc/loadavg) before each run.
// Usage: memory_table PROGRAM [-runs R] [-counts "1000 3000 10000"] [-after SECONDS] [-fd-limit N]
//                     [-states "idle nothing ..."]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory/program.h"
#include "bench/process.h"
#include "internal/store/store.h"

namespace {

using namespace membench;

constexpr const char* kPassword = "a long bench password";
constexpr size_t kConnectsInFlight = 256;

// ---- the program under test ----

// A data folder with a user who signs in with kPassword and an administrator's session (opened by
// passkey, so it passes the two-factor rule) for "GET /api/v1/system"; the session's cookie.
std::string seed(const std::string& dir) {
  auto st = tp::store::Store::Open(dir + "/publish.db");
  if (!st.ok()) die("store: " + st.error().Text());
  tp::store::User u;
  u.Username = "bench";
  u.Role = "user";
  u.AuthSource = "local";
  if (tp::Err e = (*st)->CreateUser(u, kPassword)) die("user: " + e.Text());
  tp::store::User admin;
  admin.Username = "root";
  admin.Role = "admin";
  admin.AuthSource = "local";
  if (tp::Err e = (*st)->CreateUser(admin, "root bench password")) die("admin: " + e.Text());
  auto token = (*st)->CreateSessionFull(admin.ID, std::chrono::hours(12), "", "bench", true, std::nullopt);
  if (!token.ok()) die("session: " + token.error().Text());
  if ((*st)->Close()) die("closing the store");
  return "tp_session=" + *token;
}

using bench::request;

std::string from(int i) {
  return "X-Forwarded-For: 10." + std::to_string(1 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255) + "\r\n";
}

// A sign-in of the bench user, each from an address of its own (no sign-in waits for another's).
std::string signIn() {
  static int next = 0;
  ++next;
  std::string login = std::string("{\"username\":\"bench\",\"password\":\"") + kPassword + "\"}";
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nX-Forwarded-For: 10.250." +
         std::to_string(next / 250) + "." + std::to_string(1 + next % 250) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(login.size()) +
         "\r\nConnection: close\r\n\r\n" + login;
}

// ---- the flood ----

// What each connection of a state sends: the request line, its own address line (claimed), the
// rest of the header, and a body; idle waits for the answer.
struct State {
  const char* name;
  const char* label;
  std::string line, rest, body;
  bool waitAnswer = false;
  bool claimable = true;
};

std::string pad(std::string head, size_t to) {
  head += "X-Pad: ";
  if (head.size() < to) head.append(to - head.size(), 'p');
  return head;
}

std::vector<State> states() {
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\n";
  const std::string json = "Host: x\r\nX-TP-CSRF: 1\r\nContent-Type: application/json\r\n";
  // The claimed address line is about 30 bytes; the padded headers count it in.
  std::string big = pad(json, 11 * 1024 + 512 - 64 - login.size()) + "\r\nContent-Length: 1048576\r\n\r\n";
  return {
      {"idle", "idle keep-alive after an answer", "GET /healthz HTTP/1.1\r\n", "Host: x\r\n\r\n", "", true},
      {"nothing", "connected, nothing sent", "", "", "", false, false},
      {"header-1k", "1 KB of a header", login, pad(json, 1024 - 30 - login.size()), ""},
      {"header-15k", "15 KB of a header", login, pad(json, 15 * 1024 - 30 - login.size()), ""},
      {"announced", "complete header, 64 KiB announced", login, json + "Content-Length: 65536\r\n\r\n", ""},
      {"body-60k", "60 KiB of a 64 KiB sign-in body", login, json + "Content-Length: 65536\r\n\r\n",
       std::string(60 << 10, ' ')},
      {"big", "~11.5 KiB header, 1 MiB announced", login, big, ""},
  };
}

struct Link {
  int fd = -1;
  std::string addr;  // the claimed address line, or empty
  size_t sent = 0;
  bool connecting = true, answered = false, closed = false;
  int status = 0;
};

// N connections in one state on one epoll set.
class Flood {
 public:
  Flood(int port, const State& s, int n, bool claimed) : port_(port), s_(s), links_(size_t(n)) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i)
      if (claimed) links_[size_t(i)].addr = from(i);
  }
  ~Flood() {
    CloseAll();
    ::close(ep_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connects and sends until every connection has sent its part (and, for idle, got its answer),
  // for at most limit; 3 s without progress ends it too.
  void Run(Steady::duration limit) {
    auto end = Steady::now() + limit, lastProgress = Steady::now();
    while (Steady::now() < end && Steady::now() - lastProgress < 3s && !Settled()) {
      if (Step(10)) lastProgress = Steady::now();
    }
  }
  // Keeps serving events for d (to see what the program answers or closes).
  void Watch(Steady::duration d) {
    auto end = Steady::now() + d;
    while (Steady::now() < end) Step(10);
  }
  // Closes every connection with a reset.
  void CloseAll() {
    for (Link& l : links_) {
      if (l.fd < 0) continue;
      linger lg{1, 0};
      setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(l.fd);
      l.fd = -1;
    }
  }

  int Closed() const {
    return int(std::count_if(links_.begin(), links_.end(), [](auto& l) { return l.closed; }));
  }
  int Open() const {
    return int(std::count_if(links_.begin(), links_.end(), [](auto& l) { return l.fd >= 0; }));
  }
  // The answers other than idle's own ("503×2915"); empty when none.
  std::string Answers() const {
    std::map<int, int> by;
    for (const Link& l : links_)
      if (l.answered && !s_.waitAnswer) ++by[l.status];
    std::string out;
    for (auto [status, count] : by)
      out += (out.empty() ? "" : " ") + std::to_string(status) + "×" + std::to_string(count);
    return out;
  }
  // Connections answered and still open.
  int Held() const {
    return int(std::count_if(links_.begin(), links_.end(), [](auto& l) { return l.answered && l.fd >= 0; }));
  }
  // Connections that have not sent all of their part.
  int Unsent() const {
    return int(std::count_if(links_.begin(), links_.end(), [&](auto& l) { return !l.closed && l.sent < Total(l); }));
  }
  // Resets the connections that got no answer (waiting in the program's queue of connections).
  void CloseUnanswered() {
    for (Link& l : links_) {
      if (l.fd < 0 || l.answered) continue;
      linger lg{1, 0};
      setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      epoll_ctl(ep_, EPOLL_CTL_DEL, l.fd, nullptr);
      ::close(l.fd);
      l.fd = -1;
    }
  }

 private:
  size_t Total(const Link& l) const { return s_.line.size() + l.addr.size() + s_.rest.size() + s_.body.size(); }
  bool Settled() const {
    if (next_ < links_.size() || inFlight_ > 0) return false;
    return std::all_of(links_.begin(), links_.end(), [&](const Link& l) {
      return l.closed || (l.sent == Total(l) && (!s_.waitAnswer || l.answered));
    });
  }

  void Arm(Link& l, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &l;
    epoll_ctl(ep_, EPOLL_CTL_MOD, l.fd, &ev);
  }

  void Gone(Link& l) {
    if (l.connecting) --inFlight_;
    l.connecting = false;
    l.closed = true;
    epoll_ctl(ep_, EPOLL_CTL_DEL, l.fd, nullptr);
    ::close(l.fd);
    l.fd = -1;
  }

  // Sends what is left of l's part; false when the connection is gone.
  bool Send(Link& l) {
    while (l.sent < Total(l)) {
      const std::string* parts[] = {&s_.line, &l.addr, &s_.rest, &s_.body};
      iovec iov[4];
      int k = 0;
      size_t skip = l.sent;
      for (const std::string* p : parts) {
        if (skip >= p->size()) {
          skip -= p->size();
          continue;
        }
        iov[k++] = {const_cast<char*>(p->data() + skip), p->size() - skip};
        skip = 0;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = size_t(k);
      ssize_t n = ::sendmsg(l.fd, &m, MSG_NOSIGNAL);
      if (n > 0) {
        l.sent += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Arm(l, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
        return true;
      }
      Gone(l);
      return false;
    }
    Arm(l, EPOLLIN | EPOLLRDHUP);
    return true;
  }

  void Connected(Link& l) {
    l.connecting = false;
    --inFlight_;
    Send(l);
  }

  // Opens connections while fewer than kConnectsInFlight are under way; handles events for at
  // most waitMs. Whether anything happened.
  bool Step(int waitMs) {
    bool progress = false;
    while (next_ < links_.size() && inFlight_ < kConnectsInFlight) {
      Link& l = links_[next_++];
      progress = true;
      l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (l.fd < 0) {
        l.closed = true;
        l.connecting = false;
        continue;
      }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = ::connect(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &l;
      epoll_ctl(ep_, EPOLL_CTL_ADD, l.fd, &ev);
      ++inFlight_;
      if (rc == 0) {
        Connected(l);
      } else if (errno != EINPROGRESS) {
        Gone(l);
      }
    }
    epoll_event evs[1024];
    int n = epoll_wait(ep_, evs, 1024, waitMs);
    for (int i = 0; i < n; ++i) {
      progress = true;
      Link& l = *static_cast<Link*>(evs[i].data.ptr);
      if (l.fd < 0) continue;
      if (l.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Gone(l);
          continue;
        }
        Connected(l);
        if (l.fd < 0) continue;
      }
      if (evs[i].events & EPOLLIN) {
        char buf[16 << 10];
        for (;;) {
          ssize_t k = ::recv(l.fd, buf, sizeof buf, 0);
          if (k > 0) {
            if (!l.answered && k >= 12 && std::memcmp(buf, "HTTP/1.1 ", 9) == 0) l.status = std::atoi(buf + 9);
            l.answered = true;
            continue;
          }
          if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Gone(l);
          break;
        }
        if (l.fd < 0) continue;
      }
      if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
        Gone(l);
        continue;
      }
      if ((evs[i].events & EPOLLOUT) && l.sent < Total(l)) Send(l);
    }
    return progress;
  }

  int port_;
  const State& s_;
  std::vector<Link> links_;
  int ep_ = -1;
  size_t next_ = 0;
  size_t inFlight_ = 0;
};

// ---- one row, the descriptor limit, and the figures ----

struct Phase {
  long rssKB = 0;  // against the start
  int closed = 0;
  std::string answers;
  long inUse = -1;
  int unsent = 0;
};

struct Row {
  long startKB = 0;
  std::vector<Phase> phases;    // per count
  std::optional<long> afterKB;  // 30 s after the largest flood, against the start
};

Row runRow(const std::string& program, const std::string& dir, const std::string& cookie, const State& s, bool claimed,
           const std::vector<int>& counts, int afterSeconds) {
  Program p(program, dir, Start{});
  // Warm up with a few reads (a sign-in's hash would leave memory that comes and goes), then let the
  // program settle.
  for (int i = 0; i < 5; ++i) (void)request(p.Port(), kHealthz, 3s);
  (void)inUse(p.Port(), cookie);
  std::this_thread::sleep_for(1s);
  Row row;
  row.startKB = p.RssKB();
  for (int n : counts) {
    Flood f(p.Port(), s, n, claimed);
    f.Run(8s);  // within the program's 10 s for a header
    f.Watch(1s);
    Phase ph;
    ph.rssKB = p.RssKB() - row.startKB;
    ph.inUse = inUse(p.Port(), cookie);
    ph.closed = f.Closed();
    ph.answers = f.Answers();
    ph.unsent = f.Unsent();
    row.phases.push_back(ph);
    f.CloseAll();
    std::this_thread::sleep_for(1s);
  }
  if (afterSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
    row.afterKB = p.RssKB() - row.startKB;
  }
  return row;
}

struct Limit {
  int held = 0;    // idle kept-alive connections the program took
  int closed = 0;  // of them closed by the program while the others were timed
  int healthStatus = 0;
  double healthMs = 0;
  int signInStatus = 0;
  double signInMs = 0;
};

Limit runLimit(const std::string& program, const std::string& dir, rlim_t fileLimit) {
  Program p(program, dir, Start{.fileLimit = fileLimit});
  State idle = states()[0];
  Flood f(p.Port(), idle, int(fileLimit) + 100, false);
  f.Run(10s);
  f.CloseUnanswered();
  Limit out;
  out.held = f.Held();
  std::this_thread::sleep_for(1s);
  auto t0 = Steady::now();
  out.healthStatus = request(p.Port(), kHealthz, 10s);
  out.healthMs = ms(Steady::now() - t0);
  t0 = Steady::now();
  out.signInStatus = request(p.Port(), signIn(), 10s);
  out.signInMs = ms(Steady::now() - t0);
  f.Watch(200ms);
  out.closed = out.held - f.Held();
  return out;
}

// KB per connection: the slope of the least-squares line through (count, resident KB).
double slope(const std::vector<int>& counts, const std::vector<Phase>& phases) {
  double mx = 0, my = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    mx += counts[i];
    my += double(phases[i].rssKB);
  }
  mx /= double(counts.size());
  my /= double(counts.size());
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    sxy += (counts[i] - mx) * (double(phases[i].rssKB) - my);
    sxx += (counts[i] - mx) * (counts[i] - mx);
  }
  return sxx > 0 ? sxy / sxx : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: memory_table PROGRAM [-runs R] [-counts \"1000 3000 10000\"] [-after S] [-fd-limit N]");
  std::string program = argv[1];
  int runs = 1, afterSeconds = 30;
  rlim_t fdLimit = 1024;
  std::vector<int> counts = {1000, 3000, 10000};
  std::vector<std::string> only;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    std::istringstream words(v);
    if (a == "-runs") {
      runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "-counts") {
      counts.clear();
      for (int n; words >> n;) counts.push_back(n);
    } else if (a == "-after") {
      afterSeconds = std::atoi(v.c_str());
    } else if (a == "-fd-limit") {
      fdLimit = rlim_t(std::atol(v.c_str()));
    } else if (a == "-states") {
      for (std::string s; words >> s;) only.push_back(s);
    } else {
      die("unknown option " + a);
    }
  }
  if (counts.empty()) die("no counts");
  int most = *std::max_element(counts.begin(), counts.end());
  bench::raiseFileLimit(rlim_t(most) + 2000);
  signal(SIGPIPE, SIG_IGN);

  std::string dir = (std::filesystem::temp_directory_path() / ("tp-memory-table-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string cookie = seed(dir);

  struct Key {
    size_t state;
    bool claimed;
  };
  std::vector<State> all = states();
  std::vector<Key> rows;
  for (size_t s = 0; s < all.size(); ++s) {
    if (!only.empty() && std::find(only.begin(), only.end(), all[s].name) == only.end()) continue;
    rows.push_back({s, false});
    if (all[s].claimable) rows.push_back({s, true});
  }
  auto afterRow = [&](const Key& k) { return std::string(all[k.state].name) == "body-60k" && k.claimed; };

  std::vector<std::vector<Row>> results(rows.size());
  std::vector<Limit> limits;
  std::vector<std::string> loads;
  auto t0 = Steady::now();
  for (int r = 0; r < runs; ++r) {
    loads.push_back(loadavg());
    std::fprintf(stderr, "run %d of %d, load %s\n", r + 1, runs, loads.back().c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
      const State& s = all[rows[i].state];
      Row row = runRow(program, dir, cookie, s, rows[i].claimed, counts, afterRow(rows[i]) ? afterSeconds : 0);
      std::fprintf(stderr, "  %-10s %-7s start %ld KB;", s.name, rows[i].claimed ? "claimed" : "one", row.startKB);
      for (size_t c = 0; c < counts.size(); ++c) {
        const Phase& ph = row.phases[c];
        std::fprintf(stderr, " %d: %+ld KB, closed %d%s%s, unsent %d, in use %ld;", counts[c], ph.rssKB, ph.closed,
                     ph.answers.empty() ? "" : ", answered ", ph.answers.c_str(), ph.unsent, ph.inUse);
      }
      if (row.afterKB) std::fprintf(stderr, " %d s after: %+ld KB", afterSeconds, *row.afterKB);
      std::fprintf(stderr, "\n");
      results[i].push_back(std::move(row));
    }
    if (fdLimit > 0) {
      limits.push_back(runLimit(program, dir, fdLimit));
      const Limit& l = limits.back();
      std::fprintf(stderr, "  limit %lu: %d held, %d closed; /healthz %d in %.0f ms, sign-in %d in %.0f ms\n",
                   static_cast<unsigned long>(fdLimit), l.held, l.closed, l.healthStatus, l.healthMs, l.signInStatus,
                   l.signInMs);
    }
  }

  std::printf(
      "Resident memory of the program per connection held (%d run%s, median (least–most); load before each "
      "run: %s)\n",
      runs, runs > 1 ? "s" : "",
      [&] {
        std::string s;
        for (auto& l : loads) s += (s.empty() ? "" : " | ") + l;
        return s;
      }()
          .c_str());
  std::printf(
      "MB: resident memory against the program's start; KB/conn: slope over the counts; closed: connections "
      "the program closed; in use: request_memory_in_use (KB; -: not answered) at %d\n\n",
      most);
  std::printf("%-36s %-8s", "state", "from");
  for (int n : counts) std::printf(" %22s", ("MB at " + std::to_string(n)).c_str());
  std::printf(" %22s %14s %14s  %s\n", "KB/conn", "closed", "in use", "answers (first run)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const State& s = all[rows[i].state];
    std::printf("%-36s %-8s", s.label, rows[i].claimed ? "claimed" : "one");
    for (size_t c = 0; c < counts.size(); ++c) {
      std::vector<double> v;
      for (const Row& r : results[i]) v.push_back(double(r.phases[c].rssKB) / 1000);
      std::printf(" %22s", spread(v, 1).c_str());
    }
    std::vector<double> k, closed, used;
    for (const Row& r : results[i]) {
      k.push_back(slope(counts, r.phases));
      closed.push_back(r.phases.back().closed);
      if (r.phases.back().inUse >= 0) used.push_back(double(r.phases.back().inUse) / 1000);  // else unanswered
    }
    std::printf(" %22s %14s %14s  %s\n", spread(k, 1).c_str(), spread(closed, 0).c_str(), spread(used, 0).c_str(),
                results[i][0].phases.back().answers.c_str());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!afterRow(rows[i])) continue;
    std::vector<double> start, after;
    for (const Row& r : results[i]) {
      start.push_back(double(r.startKB) / 1000);
      after.push_back(double(r.afterKB.value_or(0)) / 1000);
    }
    std::printf("\n%d s after the flood of %d (%s, claimed): %s MB more than at the start (%s MB then)\n", afterSeconds,
                most, all[rows[i].state].label, spread(after, 1).c_str(), spread(start, 1).c_str());
  }
  if (!limits.empty()) {
    std::vector<double> held, closed, hms, sms;
    int healthOK = 0, signInOK = 0;
    for (const Limit& l : limits) {
      held.push_back(l.held);
      closed.push_back(l.closed);
      hms.push_back(l.healthMs);
      sms.push_back(l.signInMs);
      healthOK += l.healthStatus == 200;
      signInOK += l.signInStatus == 200;
    }
    std::printf(
        "\nOpen-file limit %lu: %s idle keep-alive connections held, %s of them closed by the program; a new "
        "/healthz answered 200 in %d of %zu runs (%s ms), a sign-in in %d of %zu (%s ms); at most 10 s each\n",
        static_cast<unsigned long>(fdLimit), spread(held, 0).c_str(), spread(closed, 0).c_str(), healthOK,
        limits.size(), spread(hms, 0).c_str(), signInOK, limits.size(), spread(sms, 0).c_str());
  }
  std::printf("\ntook %.0f s\n", std::chrono::duration<double>(Steady::now() - t0).count());
  std::filesystem::remove_all(dir);
  return 0;
}
