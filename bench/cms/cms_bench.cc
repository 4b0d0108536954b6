// CMS client benchmark. Starts the fake CMS program (its own process, so that both sides are
// outside the server's process) with 50 entries and measures, in the same run:
//  1. `reads` item reads ("GET /api/v1/collections/1/items/{id}") through one cms::Client, one
//     after another (connections reused, answers decoded into records);
//  2. the same reads by one `curl` process given every address at once (keep-alive, answers
//     discarded), the reference.
// Prints both times, the connections each side opened, and the ratio client / curl (lower is
// better; 1.0 means as fast as curl). Each side runs three times; the best run counts.
// Usage: cms_bench [-reads n] (default 2000).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/fakecms_process.h"
#include "internal/cms/cms.h"
#include "internal/http/http.h"
#include "internal/json/json.h"

namespace {

using namespace tp;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fake CMS program, ended when its standard input closes.
struct Fake {
  bench::FakeProcess proc;
  std::string url;

  bool Start() {
    std::vector<std::string> lines;
    if (!proc.Start(FAKECMS_PATH, {"-items", "50", "-token", "bench-token"}, 1, lines)) return false;
    url = bench::addressIn(lines[0]);
    return !url.empty();
  }

  std::string HostPort() const { return url.substr(7); }
  void Reset() const { (void)http::Do("POST", HostPort(), "/_fake/reset", {}, "", std::chrono::seconds(10)); }
  int64_t Connections() const {
    auto r = http::Do("GET", HostPort(), "/_fake/stats", {}, "", std::chrono::seconds(10));
    if (!r.ok()) return -1;
    auto v = json::Parse(r->Body);
    return v.ok() && v->is_object() ? v->as_object().at("connections").to_number<int64_t>() : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reads = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-reads") reads = std::atoi(argv[i + 1]);
  }
  Fake fk;
  if (!fk.Start()) {
    std::fprintf(stderr, "cannot start %s\n", FAKECMS_PATH);
    return 1;
  }
  cms::Client c = cms::New(fk.url, "bench-token");
  std::vector<int64_t> ids;
  auto items = c.Items({}, "1");
  if (!items.ok() || items->empty()) {
    std::fprintf(stderr, "no items: %s\n", items.ok() ? "empty" : items.error().Text().c_str());
    return 1;
  }
  for (const auto& it : *items) ids.push_back(it.ID);

  // Warm-up, then the client side.
  for (int i = 0; i < 50; ++i) (void)c.Item({}, "1", ids[i % ids.size()]);
  double best = 1e18;
  int64_t clientConns = 0;
  for (int run = 0; run < 3; ++run) {
    fk.Reset();
    auto start = Steady::now();
    for (int i = 0; i < reads; ++i) {
      auto r = c.Item({}, "1", ids[i % ids.size()]);
      if (!r.ok()) {
        std::fprintf(stderr, "read failed: %s\n", r.error().Text().c_str());
        return 1;
      }
    }
    best = std::min(best, ms(Steady::now() - start));
    clientConns = fk.Connections();
  }

  // The reference: one curl process, every address in a config file, keep-alive.
  std::string cfg = "/tmp/cms_bench_curl_" + std::to_string(::getpid()) + ".cfg";
  {
    std::ofstream out(cfg);
    out << "header = \"Authorization: Bearer "
        << "bench-token"
        << "\"\n";
    out << "header = \"Accept: application/json\"\n";
    for (int i = 0; i < reads; ++i) {
      out << "url = \"" << fk.url << "/api/v1/collections/1/items/" << ids[i % ids.size()] << "\"\n";
      out << "output = \"/dev/null\"\n";
    }
  }
  double bestCurl = 1e18;
  int64_t curlConns = 0;
  for (int run = 0; run < 3; ++run) {
    fk.Reset();
    auto start = Steady::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("curl", "curl", "-s", "-K", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "curl failed (status %d)\n", status);
      ::unlink(cfg.c_str());
      return 1;
    }
    bestCurl = std::min(bestCurl, ms(Steady::now() - start));
    curlConns = fk.Connections();
  }
  ::unlink(cfg.c_str());

  std::printf("item reads: %d per side, best of 3 runs\n", reads);
  std::printf("cms::Client  %8.1f ms  %6.1f us/read  %lld connection(s)\n", best, best * 1000 / reads,
              (long long)clientConns);
  std::printf("curl -K      %8.1f ms  %6.1f us/read  %lld connection(s)\n", bestCurl, bestCurl * 1000 / reads,
              (long long)curlConns);
  std::printf("ratio client/curl: %.2f\n", best / bestCurl);
  return 0;
}
