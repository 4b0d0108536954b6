// The availability table: who still gets an answer while the room is short. The built program
// (a child process on a fresh data folder, default settings but for the attack's own flags) is
// attacked from 127.0.0.1 in one of these ways, each kept up for a window of seconds (what the
// program closes is opened again a second later, as a flood that means it would):
//   body-4000    4,000 sign-ins with "Expect: 100-continue" announcing 100 bytes, never sent
//   body-18000   the same, 18,000
//   header-6000  6,000 connections holding 1 KB of an unfinished header
//   trickle      2 × 8,900 connections trickling a 4 KB header, a byte every 0.9 s
//   streams      150 accounts × 4 sessions × 8 live notification streams
//   order        at -max-connections 400: 350 connections trickling a header and 100 new idle
//                connections a second
//   pipelined    3,000 signed-in connections each pipelining 40 "GET /api/v1/docs/ADMIN?lang=en"
//                and reading nothing
// each once from one address that is not a trusted proxy ("one": -trusted-proxies names another
// address) and once through a trusted proxy with one claimed address per connection ("claimed":
// -trusted-proxies 127.0.0.1, X-Forwarded-For). Meanwhile another client, each request on a new
// connection from an address of its own (127.0.1.x), signs in every 0.5 s, saves 200 KiB as a
// signed-in person (PUT /api/v1/account) every 0.5 s, writes a SCIM account of 200 KB every
// second and asks for /healthz every 0.25 s; the table gives the share of each answered as
// expected within 1 s. Beside it: an honest 900 KB save sent at 64 KB/s with a pause of 1.5 s
// halfway (its status), a signed-in 3 MiB upload to the file gallery (through a fake CMS, its
// own process) against the same upload just before the attack, the program's peak resident
// memory, the most request memory it counted (request_memory_in_use, polled every 0.5 s) and how
// many of the attack's connections it held at the end of the window.
//
// With -runs R the whole is run R times and the table gives the median and the spread
// (least–most) of each figure, with the machine's load before each run. The program may be
// pinned to CPUs (-cpus, e.g. "0-3"); the bench itself is pinned by whoever starts it.
// Usage: room_table PROGRAM -fakecms PATH [-runs R] [-seconds S] [-attacks "body-4000 ..."]
//                   [-modes "one claimed"] [-cpus LIST]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/fakecms_process.h"
#include "bench/memory/program.h"
#include "internal/auth/auth.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/cms.h"
#include "internal/store/store.h"

namespace {

using namespace membench;

constexpr const char* kPassword = "a long bench password";
constexpr const char* kKey = "room-bench-key-0123456789abcdef-0123456789";
constexpr const char* kCMSToken = "room-bench-token";
constexpr size_t kConnectsInFlight = 256;
constexpr auto kInTime = 1s;
constexpr int kStreamAccounts = 150, kSessionsPerAccount = 4, kStreamsPerSession = 8;

// ---- the data folder ----

struct Seeded {
  int cmsPort = 0;
  int64_t folder = 0;                // the gallery's folder the upload goes to, once made
  std::string admin;                 // cookie of an administrator: the system figures, the upload
  std::string editor;                // cookie of the person who saves
  std::string intruder;              // cookie of another administrator: the pipelined reads
  std::string scim;                  // SCIM bearer token
  std::vector<std::string> streams;  // cookies of the streams' sessions
};

std::string session(tp::store::Store& st, const std::string& name, const std::string& role,
                    const std::string& password) {
  tp::store::User u;
  u.Username = name;
  u.Role = role;
  u.AuthSource = "local";
  if (tp::Err e = st.CreateUser(u, password)) die("user: " + e.Text());
  // Opened by passkey: it passes the two-factor rule.
  auto token = st.CreateSessionFull(u.ID, std::chrono::hours(12), "", "bench", true, std::nullopt);
  if (!token.ok()) die("session: " + token.error().Text());
  return "tp_session=" + *token;
}

Seeded seed(const std::string& dir, const std::string& cmsURL) {
  auto opened = tp::store::Store::Open(dir + "/publish.db");
  if (!opened.ok()) die("store: " + opened.error().Text());
  tp::store::Store& st = **opened;
  Seeded s;
  s.editor = session(st, "bench", "user", kPassword);
  s.admin = session(st, "root", "admin", "root bench password");
  s.intruder = session(st, "intruder", "admin", "intruder bench password");
  for (int a = 0; a < kStreamAccounts; ++a) {
    tp::store::User u;
    u.Username = "stream" + std::to_string(a);
    u.Role = "user";
    u.AuthSource = "local";
    if (tp::Err e = st.CreateUser(u, kPassword)) die("user: " + e.Text());
    for (int k = 0; k < kSessionsPerAccount; ++k) {
      auto token = st.CreateSessionFull(u.ID, std::chrono::hours(12), "", "bench", true, std::nullopt);
      if (!token.ok()) die("session: " + token.error().Text());
      s.streams.push_back("tp_session=" + *token);
    }
  }
  s.scim = "scim_" + tp::auth::RandomToken();
  std::string doc = R"({"enabled":true,"token_hash":")" + tp::auth::HashToken(s.scim) +
                    R"(","token_hint":"x","token_at":0,"token_by":"bench","last_used_at":0})";
  if (tp::Err e = st.SetSetting("scim", doc)) die("scim: " + e.Text());
  tp::secretbox::Box box = tp::secretbox::New(kKey, dir, std::string(tp::secretbox::labels::TOTP));
  tp::server::cmsConfig cfg;
  cfg.url = cmsURL;
  cfg.token_enc = box.With(tp::secretbox::labels::CMSToken).Encrypt(kCMSToken).value();
  if (tp::Err e = st.SetSetting("cms", tp::json::Marshal(cfg).value())) die("cms: " + e.Text());
  if (st.Close()) die("closing the store");
  return s;
}

// ---- the other client ----

// An address of 127.0.1.0/24 for each request in turn.
std::string nextSource() {
  static std::atomic<int> n{0};
  return "127.0.1." + std::to_string(1 + n++ % 250);
}

struct Answer {
  int status = 0;         // 0: none
  double ms = 0;          // until the answer ended
  double connectMs = -1;  // until the connection was established (-1: never)
  size_t sent = 0;
};

// A body sent in steps: `chunk` bytes every `every`, and once `pauseAt` bytes are sent a pause.
struct Pace {
  size_t chunk = 0;
  Steady::duration every{};
  size_t pauseAt = 0;
  Steady::duration pause{};
};

// One request ("Connection: close") on a new connection from the loopback address src: sends the
// header and body (paced when asked), stops sending once the program answers, and reads the
// answer to its end, for at most timeout; the answer's bytes go to *answer when given.
Answer exchange(int port, const std::string& src, const std::string& head, const std::string& body,
                Steady::duration timeout, const Pace* pace = nullptr, std::string* answer = nullptr) {
  Answer out;
  auto t0 = Steady::now(), deadline = t0 + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return out;
  }
  const std::string all = head + body;
  size_t allowed = pace ? head.size() : all.size();
  auto nextStep = t0;
  bool paused = false;
  std::string got;
  auto last = t0;
  for (;;) {
    auto now = Steady::now();
    if (now >= deadline) break;
    if (pace && out.sent >= allowed && allowed < all.size() && now >= nextStep) {
      if (!paused && allowed - head.size() >= pace->pauseAt) {
        paused = true;
        nextStep = now + pace->pause;
        continue;
      }
      allowed = std::min(all.size(), allowed + pace->chunk);
      nextStep = now + pace->every;
    }
    bool wantOut = got.empty() && out.sent < allowed;
    pollfd p{fd, short(POLLIN | (wantOut ? POLLOUT : 0)), 0};
    auto wait = deadline - now;
    if (pace && out.sent >= allowed && allowed < all.size()) wait = std::min(wait, nextStep - now);
    int ready =
        ::poll(&p, 1, int(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
    if (ready < 0) break;
    if ((p.revents & (POLLOUT | POLLIN)) && out.connectMs < 0) out.connectMs = ms(Steady::now() - t0);
    if (p.revents & POLLIN) {
      char buf[16 << 10];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, size_t(n));
        last = Steady::now();
        continue;
      }
      break;
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    if ((p.revents & POLLOUT) && wantOut) {
      ssize_t n = ::send(fd, all.data() + out.sent, allowed - out.sent, MSG_NOSIGNAL);
      if (n > 0)
        out.sent += size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        break;
    }
  }
  ::close(fd);
  out.sent = out.sent > head.size() ? out.sent - head.size() : 0;
  // An answer cut short still counts by its status: a refusal followed by a reset is a refusal.
  if (got.rfind("HTTP/1.1 ", 0) == 0 && got.find("\r\n\r\n") != std::string::npos) {
    out.status = std::atoi(got.c_str() + 9);
    out.ms = ms(last - t0);
  }
  if (answer) *answer = std::move(got);
  return out;
}

// What the other client asks, each kind in its own thread at its own pace.
struct Kind {
  const char* name;
  Steady::duration every;
  int expect;
  std::function<std::pair<std::string, std::string>(int n)> request;  // header and body of the n-th
};

struct Tally {
  int asked = 0, inTime = 0;
  std::map<int, int> statuses;
  std::vector<double> connects;  // ms until established, of those that were
  std::vector<double> answered;  // ms until the expected answer ended, of those that got it
  double share() const { return asked ? 100.0 * inTime / asked : 0; }
};

std::vector<Kind> kinds(const Seeded& s) {
  auto json = [](const std::string& method, const std::string& target, const std::string& extra,
                 const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
  };
  std::string login = std::string(R"({"username":"bench","password":")") + kPassword + "\"}";
  return {
      {"sign-in", 500ms, 200,
       [=](int) {
         return std::pair{json("POST", "/api/v1/auth/login", "", login), login};
       }},
      {"save", 500ms, 200,
       [=](int n) {
         std::string body = R"({"display_name":"Bench )" + std::to_string(n) + "\"}";
         body.resize(200 << 10, ' ');
         return std::pair{json("PUT", "/api/v1/account", "Cookie: " + s.editor + "\r\n", body), body};
       }},
      {"SCIM", 1s, 201,
       [=](int n) {
         static std::atomic<int> unique{0};
         std::string body = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"scim-)" +
                            std::to_string(getpid()) + "-" + std::to_string(unique++) + "-" + std::to_string(n) +
                            R"(","active":true})";
         body.resize(200000, ' ');
         return std::pair{json("POST", "/scim/v2/Users", "Authorization: Bearer " + s.scim + "\r\n", body), body};
       }},
      {"/healthz", 250ms, 200,
       [](int) {
         return std::pair{std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), std::string()};
       }},
  };
}

// The honest save of 900 KB, sent at 64 KB/s with a pause of 1.5 s halfway.
Answer honestSave(int port, const Seeded& s) {
  std::string body = R"({"display_name":"Honest"})";
  body.resize(900 * 1000, ' ');
  std::string head = "PUT /api/v1/account HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: " + s.editor +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  Pace pace{8 << 10, 125ms, 450 * 1000, 1500ms};
  return exchange(port, nextSource(), head, body, 45s, &pace);
}

// A folder in the fake CMS and a workspace that mounts it, so that the administrator may upload
// there; once for the data folder.
void makeGallery(int port, Seeded& s) {
  if (s.folder) return;
  std::string got, body = R"({"name":"Bench","parent_id":null})";
  Answer a = exchange(s.cmsPort, "127.0.0.1",
                      "POST /api/v1/folders HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kCMSToken) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n",
                      body, 5s, nullptr, &got);
  size_t at = got.find("\"id\":");
  if ((a.status != 200 && a.status != 201) || at == std::string::npos) die("the fake CMS made no folder: " + got);
  s.folder = std::atoll(got.c_str() + at + 5);
  body = R"({"name":"Bench","mounts":[{"kind":"folder","ref":)" + std::to_string(s.folder) + "}],\"members\":[]}";
  a = exchange(port, nextSource(),
               "POST /api/v1/workspaces HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: " + s.admin +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n",
               body, 5s, nullptr, &got);
  if (a.status != 201) die("no workspace for the upload: " + got);
}

// An upload of 3 MiB to the gallery's folder by the administrator.
Answer upload(int port, const Seeded& s, std::string* answer = nullptr) {
  static const std::string file = [] {
    std::string b =
        "--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    b.append(3 << 20, 'b');
    return b + "\r\n--bench--\r\n";
  }();
  std::string body = "--bench\r\nContent-Disposition: form-data; name=\"folder_id\"\r\n\r\n" +
                     std::to_string(s.folder) + "\r\n" + file;
  std::string head =
      "POST /api/v1/files HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: " + s.admin +
      "\r\nContent-Type: multipart/form-data; boundary=bench\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  return exchange(port, nextSource(), head, body, 60s, nullptr, answer);
}

// ---- the attack ----

// What a connection of an attack sends: the request line, then (claimed) its own address line,
// then the rest; all of it `repeat` times (pipelined requests).
struct Part {
  std::string line, rest;
  size_t repeat = 1;
};

struct Plan {
  const char* name;
  const char* label;
  int count;                // connections kept
  std::vector<Part> parts;  // connection i sends parts[i % parts.size()] (none: nothing)
  double trickle = 0;       // seconds between bytes; 0: all at once
  bool reads = true;        // reads (and drops) what the program sends
  int idlePerSecond = 0;    // new connections that send nothing, each second, kept
  std::vector<std::string> flags;
};

std::vector<Plan> plans(const Seeded& s) {
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\n";
  const std::string json = "Host: x\r\nX-TP-CSRF: 1\r\nContent-Type: application/json\r\n";
  auto pad = [](std::string head, size_t to) {
    head += "X-Pad: ";
    if (head.size() < to) head.append(to - head.size(), 'p');
    return head;
  };
  Part waiting{login, json + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"};
  Part header1k{login, pad(json, 1024 - login.size())};
  Part header4k{login, pad(json, 4096 - login.size())};
  std::vector<Part> streams;
  for (const std::string& c : s.streams)
    streams.push_back({"GET /api/v1/notifications/stream HTTP/1.1\r\n", "Host: x\r\nCookie: " + c + "\r\n\r\n"});
  Part pipelined{"GET /api/v1/docs/ADMIN?lang=en HTTP/1.1\r\n", "Host: x\r\nCookie: " + s.intruder + "\r\n\r\n", 40};
  return {
      {"body-4000", "waiting on its body, 4,000", 4000, {waiting}},
      {"body-18000", "waiting on its body, 18,000", 18000, {waiting}},
      {"header-6000", "1 KB unfinished header, 6,000", 6000, {header1k}},
      {"trickle", "4 KB header a byte/0.9 s, 2×8,900", 17800, {header4k}, 0.9},
      {"streams", "streams 150×4×8", kStreamAccounts * kSessionsPerAccount * kStreamsPerSession, streams},
      {"order", "max-conn 400: 350 trickle + 100 idle/s", 350, {header4k}, 0.9, true, 100, {"-max-connections", "400"}},
      {"pipelined", "3,000 × 40 unread answers", 3000, {pipelined}, 0, false},
  };
}

struct Link {
  int fd = -1;
  size_t part = 0;
  std::string addr;  // the claimed address line, or empty
  size_t sent = 0;
  Steady::time_point nextByte;
  bool connecting = false, idle = false, answered = false;
};

// The attack's connections on one epoll set, driven by Step from one thread.
class Attack {
 public:
  Attack(int port, const Plan& plan, bool claimed) : port_(port), plan_(plan) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    links_.resize(size_t(plan.count));
    auto now = Steady::now();
    for (size_t i = 0; i < links_.size(); ++i) {
      links_[i].part = plan.parts.empty() ? 0 : i % plan.parts.size();
      if (claimed) links_[i].addr = claimedLine(int(i));
      queue_.push_back({now, i});
    }
    started_ = now;
  }
  ~Attack() {
    for (Link& l : links_)
      if (l.fd >= 0) Reset(l);
    ::close(ep_);
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  // Steps until every connection was opened once (at most limit).
  void Ramp(Steady::duration limit) {
    auto end = Steady::now() + limit;
    while (Steady::now() < end && (opened_ < links_.size() || inFlight_ > 0)) Step(10);
  }

  // Opens what is due, sends, reads and handles events for at most waitMs.
  void Step(int waitMs) {
    auto now = Steady::now();
    if (plan_.idlePerSecond > 0) {
      size_t due = size_t(std::chrono::duration<double>(now - started_).count() * plan_.idlePerSecond);
      while (spawned_ < due) {
        ++spawned_;
        Link l;
        l.idle = true;
        links_.push_back(l);
        queue_.push_back({now, links_.size() - 1});
      }
    }
    while (!queue_.empty() && queue_.front().first <= now && inFlight_ < kConnectsInFlight) {
      size_t i = queue_.front().second;
      queue_.pop_front();
      Open(i);
    }
    if (plan_.trickle > 0) {
      for (size_t i = 0; i < links_.size(); ++i) {
        Link& l = links_[i];
        if (l.fd < 0 || l.connecting || l.idle || l.sent >= Total(l) || l.nextByte > now) continue;
        SendSome(i, 1);
        l.nextByte = now + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(plan_.trickle));
      }
    }
    epoll_event evs[1024];
    int n = epoll_wait(ep_, evs, 1024, waitMs);
    for (int k = 0; k < n; ++k) Event(size_t(evs[k].data.u64), evs[k].events);
  }

  // The attack's connections open now, those the program closed (or refused at connect) so far,
  // and the program's answers to them ("503×120 408×3").
  int Held() const {
    return int(std::count_if(links_.begin(), links_.end(), [](const Link& l) { return l.fd >= 0 && !l.connecting; }));
  }
  int Closed() const { return closed_; }
  std::string Answers() const {
    std::string out;
    for (auto [status, count] : answers_)
      out += (out.empty() ? "" : " ") + std::to_string(status) + "×" + std::to_string(count);
    return out;
  }

 private:
  static std::string claimedLine(int i) {
    return "X-Forwarded-For: 10." + std::to_string(1 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + "\r\n";
  }
  const Part* PartOf(const Link& l) const { return l.idle || plan_.parts.empty() ? nullptr : &plan_.parts[l.part]; }
  size_t Total(const Link& l) const {
    const Part* p = PartOf(l);
    return p ? p->repeat * (p->line.size() + l.addr.size() + p->rest.size()) : 0;
  }

  void Arm(size_t i, bool out) {
    Link& l = links_[i];
    epoll_event ev{};
    ev.events = EPOLLRDHUP | (plan_.reads ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_MOD, l.fd, &ev);
  }

  void Open(size_t i) {
    Link& l = links_[i];
    if (!l.idle) ++opened_;
    l.sent = 0;
    l.answered = false;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return Gone(i);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS) return Gone(i);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, l.fd, &ev);
    l.connecting = true;
    ++inFlight_;
  }

  // The program closed the connection or refused it: it is opened again a second later (idle
  // ones are not).
  void Gone(size_t i) {
    Link& l = links_[i];
    if (l.connecting) --inFlight_;
    l.connecting = false;
    if (l.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, l.fd, nullptr);
      ::close(l.fd);
      l.fd = -1;
    }
    ++closed_;
    if (!l.idle) queue_.push_back({Steady::now() + 1s, i});
  }

  void Reset(Link& l) {
    linger lg{1, 0};
    setsockopt(l.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(l.fd);
    l.fd = -1;
  }

  // Sends up to most bytes of what is left (all when most is 0).
  void SendSome(size_t i, size_t most) {
    Link& l = links_[i];
    const Part* p = PartOf(l);
    if (!p) return Arm(i, false);
    while (l.sent < Total(l)) {
      std::vector<iovec> iov;
      size_t skip = l.sent, room = most ? most : Total(l);
      for (size_t r = 0; r < p->repeat && room > 0; ++r) {
        for (const std::string* s : {&p->line, const_cast<const std::string*>(&l.addr), &p->rest}) {
          if (skip >= s->size()) {
            skip -= s->size();
            continue;
          }
          size_t len = std::min(s->size() - skip, room);
          if (len == 0) break;
          iov.push_back({const_cast<char*>(s->data() + skip), len});
          room -= len;
          skip = 0;
        }
      }
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = iov.size();
      ssize_t n = ::sendmsg(l.fd, &m, MSG_NOSIGNAL);
      if (n > 0) {
        l.sent += size_t(n);
        if (most) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arm(i, true);
      return Gone(i);
    }
    Arm(i, false);
  }

  void Event(size_t i, uint32_t events) {
    Link& l = links_[i];
    if (l.fd < 0) return;
    if (l.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Gone(i);
      l.connecting = false;
      --inFlight_;
      l.nextByte = Steady::now();
      if (plan_.trickle > 0 && !l.idle) {
        Arm(i, false);
      } else {
        SendSome(i, 0);
      }
      if (l.fd < 0) return;
    }
    if ((events & EPOLLIN) && plan_.reads) {
      char buf[16 << 10];
      for (;;) {
        ssize_t k = ::recv(l.fd, buf, sizeof buf, 0);
        if (k > 0) {
          Status(l, std::string_view(buf, size_t(k)));
          continue;
        }
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Gone(i);
        break;
      }
    }
    if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) return Gone(i);
    if ((events & EPOLLOUT) && l.sent < Total(l) && plan_.trickle == 0) SendSome(i, 0);
  }

  // Notes the first final status the program answered on the connection ("100 Continue" aside).
  void Status(Link& l, std::string_view got) {
    if (l.answered) return;
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (got.starts_with(kContinue)) got.remove_prefix(kContinue.size());
    if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return;
    l.answered = true;
    ++answers_[std::atoi(std::string(got.substr(9, 3)).c_str())];
  }

  int port_;
  const Plan& plan_;
  int ep_ = -1;
  std::vector<Link> links_;
  std::deque<std::pair<Steady::time_point, size_t>> queue_;  // due to be opened
  size_t opened_ = 0, inFlight_ = 0, spawned_ = 0;
  int closed_ = 0;
  std::map<int, int> answers_;
  Steady::time_point started_;
};

// ---- one row ----

struct Row {
  std::vector<Tally> tallies;  // per kind
  Answer honest, quietUpload, attackedUpload;
  double peakMB = 0, mostInUseMB = -1;
  int held = 0, closed = 0, threads = 0;
  std::string answers;
};

Row runRow(const std::string& program, const std::string& dir, Seeded& seeded, const Plan& plan, bool claimed,
           int seconds, const std::string& cpus) {
  Start how;
  how.key = kKey;
  how.cpus = cpus;
  how.flags = {"-trusted-proxies", claimed ? "127.0.0.1" : "127.0.0.254"};
  how.flags.insert(how.flags.end(), plan.flags.begin(), plan.flags.end());
  Program p(program, dir, how);
  for (int i = 0; i < 5; ++i) (void)bench::request(p.Port(), kHealthz, 3s);
  Row row;
  makeGallery(p.Port(), seeded);
  std::string got;
  row.quietUpload = upload(p.Port(), seeded, &got);
  if (row.quietUpload.status != 201) std::fprintf(stderr, "the upload without an attack: %s\n", got.c_str());

  Attack attack(p.Port(), plan, claimed);
  attack.Ramp(8s);
  std::vector<Kind> ks = kinds(seeded);
  row.tallies.resize(ks.size());
  std::atomic<bool> stop{false};
  std::atomic<long> mostInUse{-1};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < ks.size(); ++k) {
    threads.emplace_back([&, k] {
      Tally& t = row.tallies[k];
      auto next = Steady::now();
      for (int n = 0; !stop; ++n) {
        auto [head, body] = ks[k].request(n);
        Answer a = exchange(p.Port(), nextSource(), head, body, 3s);
        ++t.asked;
        ++t.statuses[a.status];
        if (a.connectMs >= 0) t.connects.push_back(a.connectMs);
        if (a.status == ks[k].expect) t.answered.push_back(a.ms);
        if (a.status == ks[k].expect && a.ms <= ms(kInTime)) ++t.inTime;
        next = std::max(next + ks[k].every, Steady::now());
        while (!stop && Steady::now() < next) std::this_thread::sleep_for(10ms);
      }
    });
  }
  threads.emplace_back([&] { row.honest = honestSave(p.Port(), seeded); });
  threads.emplace_back([&] {
    std::this_thread::sleep_for(2s);
    row.attackedUpload = upload(p.Port(), seeded);
  });
  std::thread poller([&] {
    const std::string ask =
        "GET /api/v1/system HTTP/1.1\r\nHost: x\r\nCookie: " + seeded.admin + "\r\nConnection: close\r\n\r\n";
    while (!stop) {
      std::string got;
      long used = inUseIn(exchange(p.Port(), nextSource(), ask, "", 3s, nullptr, &got).status, got);
      long was = mostInUse;
      while (used > was && !mostInUse.compare_exchange_weak(was, used)) {
      }
      std::this_thread::sleep_for(500ms);
    }
  });

  // The attack goes on for the window and until the honest save and the upload are over.
  auto end = Steady::now() + std::chrono::seconds(seconds);
  std::atomic<int> done{0};
  std::thread waiter([&] {
    threads[ks.size()].join();
    threads[ks.size() + 1].join();
    done = 1;
  });
  while (Steady::now() < end || !done) {
    attack.Step(10);
    if (Steady::now() >= end && !stop) {
      stop = true;
      row.held = attack.Held();
      row.threads = p.Threads();
    }
  }
  stop = true;
  waiter.join();
  for (size_t k = 0; k < ks.size(); ++k) threads[k].join();
  poller.join();
  row.closed = attack.Closed();
  row.answers = attack.Answers();
  row.peakMB = double(p.PeakKB()) / 1000;
  row.mostInUseMB = mostInUse >= 0 ? double(mostInUse) / 1e6 : -1;
  return row;
}

std::string statuses(const Tally& t) {
  std::string out;
  for (auto [s, n] : t.statuses) out += (out.empty() ? "" : " ") + std::to_string(s) + "×" + std::to_string(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: room_table PROGRAM -fakecms PATH [-runs R] [-seconds S] [-attacks ...] [-modes ...] [-cpus LIST]");
  std::string program = argv[1], fakecms, cpus;
  int runs = 1, seconds = 20;
  std::vector<std::string> only, modes = {"one", "claimed"};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    std::istringstream words(v);
    if (a == "-runs") {
      runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "-seconds") {
      seconds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "-attacks") {
      for (std::string s; words >> s;) only.push_back(s);
    } else if (a == "-modes") {
      modes.clear();
      for (std::string s; words >> s;) modes.push_back(s);
    } else if (a == "-fakecms") {
      fakecms = v;
    } else if (a == "-cpus") {
      cpus = v;
    } else {
      die("unknown option " + a);
    }
  }
  if (fakecms.empty()) die("-fakecms PATH is needed (the upload goes through it)");
  bench::raiseFileLimit(20000);
  signal(SIGPIPE, SIG_IGN);

  tp::bench::FakeProcess cms;
  std::vector<std::string> lines;
  if (!cms.Start(fakecms.c_str(), {"-token", kCMSToken}, 1, lines)) die("cannot start " + fakecms);
  std::string dir = (std::filesystem::temp_directory_path() / ("tp-room-table-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string cmsURL = tp::bench::addressIn(lines[0]);
  Seeded seeded = seed(dir, cmsURL);
  seeded.cmsPort = std::atoi(cmsURL.c_str() + cmsURL.rfind(':') + 1);

  struct Key {
    size_t plan;
    bool claimed;
  };
  std::vector<Plan> all = plans(seeded);
  std::vector<Key> rows;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!only.empty() && std::find(only.begin(), only.end(), all[i].name) == only.end()) continue;
    for (const std::string& m : modes) rows.push_back({i, m == "claimed"});
  }
  std::vector<std::string> names;
  for (const Kind& k : kinds(seeded)) names.push_back(k.name);

  std::vector<std::vector<Row>> results(rows.size());
  std::vector<std::string> loads;
  auto t0 = Steady::now();
  for (int r = 0; r < runs; ++r) {
    loads.push_back(loadavg());
    std::fprintf(stderr, "run %d of %d, load %s\n", r + 1, runs, loads.back().c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Plan& plan = all[rows[i].plan];
      Row row = runRow(program, dir, seeded, plan, rows[i].claimed, seconds, cpus);
      std::fprintf(stderr, "  %-11s %-7s", plan.name, rows[i].claimed ? "claimed" : "one");
      for (size_t k = 0; k < names.size(); ++k)
        std::fprintf(stderr, " %s %d/%d [%s, connected in %s ms, answered in %s ms];", names[k].c_str(),
                     row.tallies[k].inTime, row.tallies[k].asked, statuses(row.tallies[k]).c_str(),
                     spread(row.tallies[k].connects, 0).c_str(), spread(row.tallies[k].answered, 0).c_str());
      std::fprintf(stderr,
                   " honest %d (%zu B sent, %.0f ms); upload %d %.0f ms (quiet %d %.0f ms); peak %.1f MB; in use %.1f "
                   "MB; held %d, closed %d, threads %d; answers %s\n",
                   row.honest.status, row.honest.sent, row.honest.ms, row.attackedUpload.status, row.attackedUpload.ms,
                   row.quietUpload.status, row.quietUpload.ms, row.peakMB, row.mostInUseMB, row.held, row.closed,
                   row.threads, row.answers.c_str());
      results[i].push_back(std::move(row));
    }
  }

  std::string load;
  for (auto& l : loads) load += (load.empty() ? "" : " | ") + l;
  std::printf("Availability under attack (%d run%s of %d s each, median (least–most); load before each run: %s)\n",
              runs, runs > 1 ? "s" : "", seconds, load.c_str());
  std::printf(
      "%%: share of another client's requests answered as expected within 1 s; honest: the 900 KB save with a "
      "1.5 s pause (statuses of the runs); upload: a 3 MiB upload under the attack against just before it; peak: "
      "resident memory (MB); in use: most request memory counted (MB); held: attack's connections open at the "
      "window's end\n\n");
  std::printf("%-40s %-7s", "attack", "from");
  for (const std::string& n : names) std::printf(" %16s", (n + " %").c_str());
  std::printf(" %-12s %16s %16s %16s %20s\n", "honest", "upload ×quiet", "peak MB", "in use MB", "held");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Plan& plan = all[rows[i].plan];
    std::printf("%-40s %-7s", plan.label, rows[i].claimed ? "claimed" : "one");
    for (size_t k = 0; k < names.size(); ++k) {
      std::vector<double> v;
      for (const Row& r : results[i]) v.push_back(r.tallies[k].share());
      std::printf(" %16s", spread(v, 0).c_str());
    }
    std::string honest;
    std::vector<double> ratio, peak, used, held;
    for (const Row& r : results[i]) {
      honest += (honest.empty() ? "" : ",") + std::to_string(r.honest.status);
      if (r.attackedUpload.status == 201 && r.quietUpload.status == 201 && r.quietUpload.ms > 0)
        ratio.push_back(r.attackedUpload.ms / r.quietUpload.ms);
      peak.push_back(r.peakMB);
      if (r.mostInUseMB >= 0) used.push_back(r.mostInUseMB);
      held.push_back(r.held);
    }
    std::printf(" %-12s %16s %16s %16s %20s\n", honest.c_str(), spread(ratio, 1).c_str(), spread(peak, 0).c_str(),
                spread(used, 1).c_str(), spread(held, 0).c_str());
  }
  std::printf("\ntook %.0f s\n", std::chrono::duration<double>(Steady::now() - t0).count());
  std::filesystem::remove_all(dir);
  return 0;
}
