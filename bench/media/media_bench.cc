// Media pass-through benchmark. Starts the fake CMS program (its own process) with one public file
// of `mib` MiB and the server inside this process, connected to it, then measures in the same run:
//  1. the file downloaded directly from the fake CMS by curl (the reference);
//  2. the same file downloaded by curl through the server's "/media/..." pass-through.
// Prints both rates (MiB/s), the ratio pass-through / direct, and this process's resident memory
// (the server): before the downloads and its peak while it passed the file on, which stays far
// below the file size because the body is streamed. Each side runs three times; the best counts.
// Usage: media_bench [-mib n] (default 100).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/fakecms_process.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/cms.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using namespace tp;
using Steady = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr const char* kKey = "media-bench-key-0123456789abcdef-0123456789";

// The fake CMS program with one generated file, ended when its standard input closes.
struct Fake {
  bench::FakeProcess proc;
  std::string url, media;

  bool Start(long long bytes) {
    std::vector<std::string> lines;
    if (!proc.Start(FAKECMS_PATH, {"-token", kToken, "-media", "bench.bin:" + std::to_string(bytes)}, 2, lines)) {
      return false;
    }
    url = bench::addressIn(lines[0]);
    media = bench::addressIn(lines[1]);
    return !url.empty() && !media.empty();
  }
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Downloads url with curl (answer discarded): the seconds taken, or a negative number on failure.
double download(const std::string& url, long long want) {
  int out[2];
  if (::pipe(out)) return -1;
  auto start = Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text != "200 " + std::to_string(want)) {
    std::fprintf(stderr, "download of %s failed: %s\n", url.c_str(), text.c_str());
    return -1;
  }
  return secs;
}

double best(const std::string& url, long long bytes) {
  double b = 1e18;
  for (int run = 0; run < 3; ++run) {
    double s = download(url, bytes);
    if (s < 0) return -1;
    b = std::min(b, s);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-mib") mib = std::atoll(argv[i + 1]);
  }
  const long long bytes = mib << 20;
  Fake fk;
  if (!fk.Start(bytes)) {
    std::fprintf(stderr, "cannot start %s\n", FAKECMS_PATH);
    return 1;
  }

  // A fresh data folder whose store already holds the CMS connection.
  char tmpl[] = "/tmp/media_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto opened = store::Store::Open(dir + "/publish.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "store: %s\n", opened.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(opened).value();
  secretbox::Box box = secretbox::New(kKey, dir, std::string(secretbox::labels::TOTP));
  server::cmsConfig cfg;
  cfg.url = fk.url;
  cfg.token_enc = box.With(secretbox::labels::CMSToken).Encrypt(kToken).value();
  if (Err e = st->SetSetting("cms", json::Marshal(cfg).value())) {
    std::fprintf(stderr, "settings: %s\n", e.Text().c_str());
    return 1;
  }
  server::ServerOptions opts;
  opts.Version = "bench";
  opts.DataDir = dir;
  opts.EncryptionKey = kKey;
  std::unique_ptr<server::Server> srv = server::New(*st, std::move(opts));
  http::TestPeer hs(srv->Handler());
  const std::string through = hs.URL(fk.media.substr(fk.url.size()));

  double direct = best(fk.media, bytes);
  // The peak from here on is what passing the file on costs (Linux: "5" resets the peak).
  long before = statusKiB("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  double passed = best(through, bytes);
  long peak = statusKiB("VmHWM");

  hs.Shutdown();
  srv.reset();
  st.reset();
  std::filesystem::remove_all(dir);
  if (direct < 0 || passed < 0) return 1;

  std::printf("one file of %lld MiB, best of 3 downloads by curl\n", mib);
  std::printf("direct from the fake CMS   %8.1f MiB/s\n", double(mib) / direct);
  std::printf("through /media/            %8.1f MiB/s\n", double(mib) / passed);
  std::printf("ratio through/direct (rate): %.2f\n", direct / passed);
  std::printf("server resident memory: %.1f MiB before, peak %.1f MiB while passing the file (file %lld MiB)\n",
              before / 1024.0, peak / 1024.0, mib);
  return 0;
}
