// The entry point of the one server process: options, one-shot modes, the data folder, the
// store, the Server, the background loops, serving and the orderly shutdown on a signal.
#include "cmd/tavrinpublish/main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "admin/admin.h"
#include "cmd/tavrinpublish/flags.h"
#include "internal/base/buildinfo.h"
#include "internal/base/log.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/admin.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::cli {

namespace {

constexpr size_t kMinKeyLen = 32;
constexpr std::chrono::milliseconds kShutdownDeadline{10'000};
constexpr std::chrono::milliseconds kHealthTimeout{5'000};

// Uses _Exit, which runs no destructors or exit handlers, so the serving thread can call it while
// other threads are still at work.
[[noreturn]] void fatal(const std::string& line) {
  Log(line);
  std::_Exit(1);
}

// Raises the soft limit on open files to the hard limit, as servers do: every kept-alive client
// holds a descriptor, and the common default of 1,024 is soon used up.
void raiseOpenFileLimit() {
  rlimit rl{};
  // Nothing to do when the soft limit already equals the hard one. A failed raise below is logged
  // and the server goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) Logf("cannot raise the open-file limit: {}", std::strerror(errno));
}

}  // namespace

// from_chars skips no leading space and takes no sign for an unsigned number, so " 32" and "-32"
// fail. It stops at the first character that is no digit, so the check of end refuses "32MiB"; a
// number too large for size_t comes back as an error in ec.
std::optional<size_t> requestMemoryMiB(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < kMinRequestMiB || n > kMaxRequestMiB) {
    return std::nullopt;
  }
  return n;
}

// Parses as requestMemoryMiB does, but 0 is a valid result here: callers must test the optional
// itself, not the number in it.
std::optional<size_t> maxConnections(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > kMaxConnections) return std::nullopt;
  return n;
}

bool healthTarget(const std::string& addr, std::string& target, std::string& err) {
  auto hp = http::SplitHostPort(addr);
  if (!hp.ok()) {
    err = hp.error().Text();
    return false;
  }
  auto [host, port] = *hp;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // A colon inside the host marks an IPv6 address, which needs its brackets back before the port
  // is appended: host "::1" and port "8090" give "[::1]:8090".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  target = host + ":" + port;
  return true;
}

int checkHealth(const std::string& addr) {
  std::string target, err;
  if (!healthTarget(addr, target, err)) {
    std::cerr << "healthcheck: " << err << std::endl;
    return 1;
  }
  auto res = http::Do("GET", target, "/healthz", http::Header{}, "", kHealthTimeout);
  if (!res.ok()) {
    std::cerr << "healthcheck: " << res.error().Text() << std::endl;
    return 1;
  }
  if (res->Status != 200) {
    std::cerr << "healthcheck: status " << res->Status << std::endl;
    return 1;
  }
  return 0;
}

void tightenPerms(const std::string& dir, const std::vector<std::string>& files) {
  struct stat st {};
  // Tests the three bits for others and leaves the group's alone: 0755 becomes 0750, while 0700 is
  // not touched.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07)) {
    ::chmod(dir.c_str(), st.st_mode & 0770);
  }
  if (!files.empty() && ::stat(files[0].c_str(), &st) != 0) {
    // Creating the database file here, before the store opens it, settles its mode as 0600 at
    // most. O_EXCL makes the call fail if the file has appeared since the stat, and the loop below
    // then tightens that file instead.
    int fd = ::open(files[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const auto& f : files) {
    if (::stat(f.c_str(), &st) == 0 && (st.st_mode & 07)) {
      ::chmod(f.c_str(), st.st_mode & 0770);
    }
  }
}

// The one-shot modes return early and in a fixed order: version first, then the health check, then
// the admin reset once the store is open. Moving work above one of these returns makes that mode
// do it too; the version mode, for instance, must leave the disk untouched.
int Main(const std::vector<std::string>& args) {
  FlagSet flags("tavrinpublish");
  bool& showVersion = flags.Bool("version", false, "print version and exit");
  bool& healthcheck =
      flags.Bool("healthcheck", false, "check /healthz of the running server (for Docker HEALTHCHECK) and exit 0/1");
  std::string& addr = flags.String("addr", envOr("TP_ADDR", ":8090"), "listen address");
  std::string& dataDir = flags.String("data", envOr("TP_DATA", "./data"), "data directory (database)");
  // Only the exact text "1" in the variable switches this on; "true" there leaves it off, although
  // the option itself accepts "-secure-cookies=true".
  bool& secure = flags.Bool("secure-cookies", envOr("TP_SECURE_COOKIES", "") == "1",
                            "set Secure flag on session cookies and send HSTS (use behind HTTPS)");
  std::string& setupToken =
      flags.String("setup-token", envOr("TP_SETUP_TOKEN", ""),
                   "optional secret required for the initial setup (prefer the environment variable TP_SETUP_TOKEN – "
                   "flags are visible in the process list)");
  std::string& trustedProxies = flags.String(
      "trusted-proxies", envOr("TP_TRUSTED_PROXIES", ""),
      "optional comma-separated IPs/CIDRs of reverse proxies whose X-Forwarded-For/X-Real-IP/X-Forwarded-Proto "
      "are trusted (default: loopback and private addresses)");
  // The default is kept in bytes, so it is shifted down to MiB for the option's text; the parsed
  // value is shifted back up when cfg is filled.
  std::string& requestMemory =
      flags.String("request-memory",
                   envOr("TP_REQUEST_MEMORY", std::to_string(http::ServerConfig::kDefaultRequestMemory >> 20)),
                   "MiB that requests still arriving may hold in headers and bodies together; beyond it the server "
                   "answers 503 (16 to 65536)");
  std::string& maxConns =
      flags.String("max-connections", envOr("TP_MAX_CONNECTIONS", "0"),
                   "most connections open at once; past it the one that has held memory longest without progress, "
                   "or else waited longest for a request, is closed for the new one (0: the open-file limit less an "
                   "eighth kept for the database, the CMS, mail and the log)");
  std::string& resetAdmin =
      flags.String("reset-admin", "",
                   "emergency access: make this local account an admin with a new random password, reset its 2FA and "
                   "sessions (creates it if missing), print the password and exit");

  std::string msg;
  switch (flags.Parse(args, msg)) {
    case FlagSet::Outcome::Help:
      std::cerr << msg;
      return 0;
    case FlagSet::Outcome::Error:
      std::cerr << msg;
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }

  if (showVersion) {
    std::cout << kProduct << " " << kVersion << " " << buildinfo::kBuildDate << std::endl;
    return 0;
  }
  // Comes before the checks of the other options and never opens the store, so a probe can run
  // beside the server that uses the same data folder.
  if (healthcheck) return checkHealth(addr);
  auto requestMiB = requestMemoryMiB(requestMemory);
  if (!requestMiB) {
    fatal("invalid -request-memory " + json::Quote(requestMemory) + ": want a whole number of MiB from " +
          std::to_string(kMinRequestMiB) + " to " + std::to_string(kMaxRequestMiB));
  }

  auto connLimit = maxConnections(maxConns);
  if (!connLimit) {
    fatal("invalid -max-connections " + json::Quote(maxConns) + ": want a whole number from 0 to " +
          std::to_string(kMaxConnections));
  }

  std::error_code ec;
  std::filesystem::path dir(dataDir);
  if (!std::filesystem::exists(dir, ec)) {
    // Missing parents too, each made with mode 0700.
    std::filesystem::path made;
    // Walks the path from its root and makes one level at a time: "./data" tries "." and then
    // "./data". EEXIST is expected for the levels already there.
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        fatal("mkdir " + made.string() + ": " + std::strerror(errno));
      }
    }
  }
  const std::string dbPath = (dir / "publish.db").string();
  tightenPerms(dataDir, {dbPath});
  auto opened = store::Store::Open(dbPath);
  if (!opened.ok()) fatal(opened.error().Text());
  std::unique_ptr<store::Store> st = std::move(opened).value();
  // The second pass covers the "-wal" and "-shm" files, which may exist only once the store has
  // been opened; names that do not exist are skipped.
  tightenPerms(dataDir, {dbPath, dbPath + "-wal", dbPath + "-shm"});

  // Runs before the encryption key is looked at, so an emergency reset works without the key or
  // with a bad one.
  if (!resetAdmin.empty()) {
    auto reset = server::ResetAdmin(*st, resetAdmin);
    if (!reset.ok()) fatal(reset.error().Text());
    std::cout << "Admin account " << json::Quote(resetAdmin) << " " << (reset->Created ? "created" : "reset")
              << ". Two-factor authentication and all sessions were reset.\nNew password (shown only once): "
              << reset->Password << "\n";
    std::cout.flush();
    st->Close();
    return 0;
  }

  const char* rawKey = std::getenv("TP_ENCRYPTION_KEY");
  std::string key = rawKey ? rawKey : "";
  if (!key.empty()) {
    // size() counts bytes, not characters: 11 characters of three bytes each make 33 and pass. An
    // empty or unset key skips both checks.
    if (key.size() < kMinKeyLen) {
      fatal("TP_ENCRYPTION_KEY is too short (at least " + std::to_string(kMinKeyLen) +
            " characters, e.g. openssl rand -hex 32)");
    }
    if (secretbox::LowEntropy(key)) {
      Log("WARNING: TP_ENCRYPTION_KEY looks guessable (few distinct characters) – use random data, e.g. "
          "openssl rand -hex 32");
    }
  }

  raiseOpenFileLimit();

  server::ServerOptions opts;
  opts.AdminFS = admin::FS();
  opts.Secure = secure;
  opts.Version = kVersion;
  opts.BuildDate = buildinfo::kBuildDate;
  opts.DataDir = dataDir;
  opts.EncryptionKey = key;
  opts.SetupToken = setupToken;
  opts.TrustedProxies = trustedProxies;

  // Signals are blocked in every thread and taken by the main thread alone, so one that arrives
  // before the wait begins stays pending.
  sigset_t sigs;
  // A new thread inherits the signal mask of the thread that creates it, so the blocking has to
  // come before the loops and the serving thread are started.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::unique_ptr<server::Server> srv = server::New(*st, std::move(opts));

  http::ServerConfig cfg;
  cfg.Addr = addr;
  // Called before the next three fields are set, so the values chosen here replace anything it put
  // in them.
  srv->ConfigureHTTP(cfg);
  cfg.ReadHeaderTimeout = std::chrono::seconds(10);
  cfg.RequestMemory = *requestMiB << 20;
  cfg.MaxConnections = *connLimit;  // 0: from the open-file limit, raised above
  http::Server httpServer(std::move(cfg));

  srv->StartLoops();

  // The listener is bound before the line that says the server runs.
  if (Err err = httpServer.Listen()) fatal(err.Text());
  Logf("{} {} running on {}", kProduct, srv->Version, addr);
  // Serve gets a thread of its own because the main thread waits in sigwait below. An error from
  // Serve ends the process with status 1.
  std::thread serving([&] {
    if (Err err = httpServer.Serve()) fatal(err.Text());
  });

  int sig = 0;
  sigwait(&sigs, &sig);

  // The order matters: Shutdown makes Serve return, the join waits for that, and the loops and the
  // store are stopped only after requests have had up to ten seconds to finish.
  httpServer.Shutdown(kShutdownDeadline);
  serving.join();
  srv->StopLoops();  // every loop has ended before the store closes
  st->Close();
  return 0;
}

}  // namespace tp::cli
