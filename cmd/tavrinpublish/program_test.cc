// Runs the built program as a separate process.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/base/pattern_testing.h"
#include "internal/base/port_testing.h"
#include "internal/base/sanitized.h"
#include "internal/http/http.h"
#include "internal/store/store.h"

namespace {

using namespace std::chrono_literals;

// A started child and the file its standard error goes to, which tests read to follow its log.
struct Proc {
  pid_t pid = -1;
  std::string errFile;
};

// Starts the program with args and extra environment; standard error goes to a file.
Proc start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errFile,
           const std::string& outFile = "/dev/null") {
  Proc p;
  p.errFile = errFile;
  p.pid = fork();
  if (p.pid == 0) {
    // Owns the texts that argv points into, so it must stay unchanged from here to execv. The
    // program's path comes first as argv[0], and a null pointer has to end the list.
    std::vector<std::string> all = {TP_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Settings inherited from the shell that runs the tests would change addresses, folders or
    // keys, so these three are cleared before the test's own entries are added.
    unsetenv("TP_ENCRYPTION_KEY");
    unsetenv("TP_ADDR");
    unsetenv("TP_DATA");
    // putenv keeps the pointer it is given rather than a copy, hence the strdup; the memory lasts
    // until execv replaces the process.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    // Done in the child after the fork, so the test's own streams are not redirected. Mode "w"
    // empties a file left by an earlier start with the same name.
    freopen(errFile.c_str(), "w", stderr);
    freopen(outFile.c_str(), "w", stdout);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit avoids running the exit handlers and flushing the
    // buffers that the child copied from the test process.
    _exit(127);
  }
  return p;
}

// Returns the exit status, -1 when the child outlived the limit and was killed, or -2 when a
// signal ended it. Exit statuses are never negative, so the three cases cannot be confused. The
// default of 20 s leaves room for the server's own shutdown deadline of 10 s.
int wait(const Proc& p, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(p.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(p.pid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A file that does not exist yet reads as "", so loops can poll a log before the child has created
// it.
std::string slurp(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test an empty folder named after the process and the test, so tests running side by
// side do not share databases or logs. SetUp also clears the folder first, in case an earlier run
// with the same process number left one behind.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tp-prog-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// The standard output of a shell command.
std::string output(const std::string& command) {
  // The command's exit status is not reported: one that cannot run or prints nothing gives "",
  // which callers have to check for.
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// Asks for three one-shot modes at once. Version must win, and the data folder must still be
// missing afterwards, which shows that the program returned before it created folders or opened a
// store.
TEST_F(Program, VersionWinsAndTouchesNothing) {
  auto data = path("data");
  Proc p = start({"-healthcheck", "-version", "-data", data, "-reset-admin", "x"}, {}, path("err"), path("out"));
  EXPECT_EQ(wait(p), 0);
  // The build date is the day of the commit built (a tree without commit: the day of the build).
  std::string day = output("TZ=UTC git -C '" TP_SOURCE_DIR "' show -s --format=%cd --date=format-local:%Y-%m-%d HEAD");
  // A day and its line break make 11 characters, such as "2001-02-04\n", and the break matches the
  // one the program prints. Any other length means git gave no date, so only the form of the line
  // is checked.
  if (day.size() == 11) {
    EXPECT_EQ(slurp(path("out")), "TavrinPublish v0.6.1 " + day);
  } else {
    EXPECT_TRUE(tp::pattern::Full(slurp(path("out")), "TavrinPublish v0\\.6\\.1 \\d{4}-\\d{2}-\\d{2}\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(data));
}

// The build facts written at build time: a commit's UTC day (the same for every rebuild of it),
// else SOURCE_DATE_EPOCH's day.
TEST_F(Program, BuildInfoTakesTheCommitsDay) {
  // Runs the build script on the folder src and returns the source text it generated. The old
  // output is removed first so that a run that writes nothing cannot pass with the previous
  // result. GIT_CEILING_DIRECTORIES stops git from searching upwards out of the test's folder and
  // finding some other repository.
  auto facts = [&](const std::string& src, const std::string& env) {
    std::string out = path("buildinfo.cc");
    std::filesystem::remove(out);
    std::string cmd = "GIT_CEILING_DIRECTORIES='" + dir_.string() + "' " + env + " '" TP_CMAKE "' -DSRC='" + src +
                      "' -DOUT='" + out + "' -P '" TP_SOURCE_DIR "/cmake/buildinfo.cmake'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(out);
  };
  std::string repo = path("repo");
  std::filesystem::create_directories(repo);
  std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@example.test ";
  // Only the second commit gets the fixed date, so the day found later must be that of HEAD. The
  // name and address given by -c spare the test a git configuration.
  ASSERT_EQ(std::system((git + "init -q && " + git + "commit -q --allow-empty -m one && " +
                         "GIT_COMMITTER_DATE='2001-02-03T23:30:00-0500' " + git + "commit -q --allow-empty -m two")
                            .c_str()),
            0);
  std::string rev = output("git -C '" + repo + "' rev-parse HEAD");
  ASSERT_FALSE(rev.empty());
  // Drops the line break that git prints; with it the search for the quoted revision would never
  // match.
  rev.pop_back();

  // 23:30 at UTC-5 is the next day in UTC; the environment's epoch does not override a commit.
  std::string built = facts(repo, "SOURCE_DATE_EPOCH=0");
  EXPECT_NE(built.find("kBuildDate[] = \"2001-02-04\""), std::string::npos) << built;
  EXPECT_NE(built.find("kRevision[] = \"" + rev + "\""), std::string::npos) << built;

  std::string plain = path("plain");
  std::filesystem::create_directories(plain);
  built = facts(plain, "SOURCE_DATE_EPOCH=981173400");  // 2001-02-03 04:10 UTC
  // This folder has no commit, so the day comes from the epoch variable and the revision must be
  // empty.
  EXPECT_NE(built.find("kBuildDate[] = \"2001-02-03\""), std::string::npos) << built;
  EXPECT_NE(built.find("kRevision[] = \"\""), std::string::npos) << built;
}

// Status 2 marks a bad command line, apart from the 1 of a fatal error; the usage text goes to
// standard error.
TEST_F(Program, BadCommandLineExitsTwo) {
  Proc p = start({"-no-such-option"}, {}, path("err"));
  EXPECT_EQ(wait(p), 2);
  EXPECT_NE(slurp(path("err")).find("Usage"), std::string::npos);
}

// Follows one server through its life: start, health, log lines, file limit, a direct request, an
// orderly stop, and a probe that must fail once it is gone. The program itself serves as the
// probe, so its -healthcheck mode is tested with both results.
TEST_F(Program, ServesHealthAndStopsOnSignal) {
  int port = tp::ports::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Proc srv = start({"-addr", addr, "-data", path("data")}, {"TP_ENCRYPTION_KEY="}, path("srv.err"));

  bool healthy = false;
  // The 600 pauses of 50 ms allow at least 30 s for a slow start. Each probe is waited for before
  // the next, so no two write to probe.err together.
  for (int i = 0; i < 600 && !healthy; ++i) {
    Proc probe = start({"-healthcheck", "-addr", addr}, {}, path("probe.err"));
    healthy = wait(probe) == 0;
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(healthy) << slurp(path("srv.err"));
  EXPECT_NE(slurp(path("srv.err")).find("TavrinPublish v0.6.1 running on " + addr), std::string::npos);
  // Without a trusted-proxy list, one warning names the option.
  std::string log = slurp(path("srv.err"));
  size_t warn = log.find("WARNING: no trusted proxies are set");
  EXPECT_NE(warn, std::string::npos) << log;
  // The search starts at the warning, so an earlier mention of the option would not satisfy it.
  EXPECT_NE(log.find("-trusted-proxies", warn), std::string::npos) << log;
  // The soft open-file limit was raised to the hard one.
  std::ifstream limits("/proc/" + std::to_string(srv.pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label itself contains spaces, so it is cut off before the fields are split; the first
    // two fields left are the soft and the hard limit.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
  }

  auto res = tp::http::Do("GET", addr, "/healthz", {}, "", 5000ms);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(res->Body.find(R"("status":"ok")"), std::string::npos);

  kill(srv.pid, SIGTERM);
  // 0 shows that the signal was taken by the program's own wait and the shutdown ran to its end; a
  // process killed by SIGTERM would give -2 here.
  EXPECT_EQ(wait(srv), 0);

  Proc probe = start({"-healthcheck", "-addr", addr}, {}, path("probe.err"));
  EXPECT_EQ(wait(probe), 1);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the word.
  EXPECT_EQ(slurp(path("probe.err")).rfind("healthcheck:", 0), 0u);
}

TEST_F(Program, ListenErrorIsFatalAndNotAnnounced) {
  // A port already taken: the listen error ends the process before any "running on" line.
  auto l = tp::ports::ListenLoopback(1);
  // The descriptor has to stay open until the child has exited, since the port must still be taken
  // when the child tries to bind it.
  ASSERT_GE(l.fd, 0);
  const int fd = l.fd;
  std::string addr = "127.0.0.1:" + std::to_string(l.port);
  Proc srv = start({"-addr", addr, "-data", path("data")}, {"TP_ENCRYPTION_KEY="}, path("srv.err"));
  EXPECT_EQ(wait(srv), 1);
  close(fd);
  std::string log = slurp(path("srv.err"));
  EXPECT_NE(log.find("listen tcp " + addr + ": bind: address already in use"), std::string::npos) << log;
  // Guards the order in Main, where the line is logged only after Listen has succeeded.
  EXPECT_EQ(log.find("running on"), std::string::npos) << log;
}

// Resident memory of a process in bytes, from /proc; 0 when unknown.
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the label of six characters; stoull then passes over the blanks and stops before the
    // unit. "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A flood of wrong sign-ins: each password check needs 19 MiB, but at most four run at once in
// memory made once, and once the flood is over the process is back under 64 MB.
TEST_F(Program, SignInFloodLeavesNoMemoryBehind) {
#ifdef TP_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory (shadow, quarantine) hides the server's";
#endif
  int port = tp::ports::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // Loopback is named as a trusted proxy so that the X-Forwarded-For header of each client below
  // counts as its address; otherwise the 64 clients would share one.
  Proc srv = start({"-addr", addr, "-data", path("data"), "-trusted-proxies", "127.0.0.1"}, {"TP_ENCRYPTION_KEY="},
                   path("srv.err"));
  // Waits up to about 30 s (1200 times 25 ms) for the log line that follows a successful Listen.
  for (int i = 0; i < 1200 && slurp(path("srv.err")).find("running on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(slurp(path("srv.err")).find("no trusted proxies"), std::string::npos);  // a list is set
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  // With 19 MiB for each check, 64 at once would need 1216 MiB, far above the 64 MiB allowed at
  // the end.
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      tp::http::Header h;
      h.Set("X-TP-CSRF", "1");
      h.Set("Content-Type", "application/json");
      h.Set("X-Forwarded-For", "10.77.0." + std::to_string(i + 1));  // one address each: no limiter
      auto res = tp::http::Do("POST", addr, "/api/v1/auth/login", h,
                              R"({"login":"nobody)" + std::to_string(i) + R"(","password":"wrong"})", 60000ms);
      // Counts just the answer 401, so a time-out or a refusal by a limiter makes the total fall
      // short of 64. The counter is atomic because the client threads share it.
      if (res.ok() && res->Status == 401) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 64);
  size_t rss = residentBytes(srv.pid);
  // Memory may be handed back some time after the last answer, so the reading is repeated for up
  // to 20 s (400 times 50 ms) before it is judged.
  for (int i = 0; i < 400 && rss >= (64u << 20); ++i) {
    std::this_thread::sleep_for(50ms);
    rss = residentBytes(srv.pid);
  }
  // residentBytes returns 0 when it cannot tell, which would otherwise pass the upper bound.
  EXPECT_GT(rss, 0u);
  EXPECT_LT(rss, 64u << 20) << "resident bytes after the flood";
  kill(srv.pid, SIGTERM);
  EXPECT_EQ(wait(srv), 0);
}

TEST_F(Program, ServerKeyChecks) {
  struct Case {
    const char* name;
    std::string key;
    int exit;  // -1: still serving (killed by the test)
    const char* log;
  };
  // The least length is counted in bytes: 31 stops the start, 32 is enough, and 11 characters of
  // three bytes make 33. The last key has 11 different characters, so it must not draw the warning
  // about guessable keys either.
  const Case cases[] = {
      {"31 bytes is fatal", std::string(31, 'k'), 1, "TP_ENCRYPTION_KEY is too short (at least 32 characters"},
      {"32 equal characters warn", std::string(32, 'k'), -1, "WARNING: TP_ENCRYPTION_KEY looks guessable"},
      {"11 three-byte characters pass the length test", "あいうえおかきくけこさ", -1, "running on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = path("data");
    // The folder and the log are shared by the rows. An old database would satisfy the last check
    // of this row, and an old "running on" would end the wait before the new server is up.
    std::filesystem::remove_all(data);
    std::filesystem::remove(path("err"));
    int port = tp::ports::FreePort();
    Proc p = start({"-addr", "127.0.0.1:" + std::to_string(port), "-data", data}, {"TP_ENCRYPTION_KEY=" + c.key},
                   path("err"));
    if (c.exit == 1) {
      EXPECT_EQ(wait(p), 1);
    } else {
      // The key is checked before the server announces itself, so once this line appears a warning
      // about the key is already in the log.
      for (int i = 0; i < 1200 && slurp(path("err")).find("running on") == std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
      }
      kill(p.pid, SIGTERM);
      EXPECT_EQ(wait(p), 0);
    }
    EXPECT_NE(slurp(path("err")).find(c.log), std::string::npos) << slurp(path("err"));
    if (std::string(c.log) == "running on") {
      EXPECT_EQ(slurp(path("err")).find("looks guessable"), std::string::npos);
    }
    // The database is opened and migrated before the key is checked.
    EXPECT_TRUE(std::filesystem::exists(data + "/publish.db"));
  }
}

// Fills a database with everything a reset has to clear, runs the program's reset on it, reads the
// database again, and then signs in through a served program with the printed password. The store
// is opened and closed in blocks of its own, so the test does not hold it open while the program
// uses it.
TEST_F(Program, ResetAdmin) {
  auto data = path("data");
  std::filesystem::create_directories(data);
  std::string session, token;
  {
    auto opened = tp::store::Store::Open(data + "/publish.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    auto& st = **opened;
    tp::store::User admin;
    admin.Username = "admin";
    admin.Role = "admin";
    // An error object converts to true when something failed, so ASSERT_FALSE here means that the
    // call must succeed.
    ASSERT_FALSE(st.CreateUser(admin, "the old password"));
    ASSERT_FALSE(st.EnableTOTP(tp::Context::Background(), admin.ID, "v1:sealed", 1, {"code-hash"}));
    for (const char* cred : {"cred-1", "cred-2"}) {
      // Two passkeys, so a reset that removes just one is noticed.
      tp::store::Passkey pk;
      pk.UserID = admin.ID;
      pk.CredentialID = cred;
      ASSERT_FALSE(st.AddPasskey(pk));
    }
    session = st.CreateSessionFull(admin.ID, std::chrono::hours(1), "", "", false, std::nullopt).value_or("");
    token = "tp_" + tp::auth::RandomToken();
    ASSERT_TRUE(st.CreateAPIToken(admin.ID, "script", token, token.substr(0, 10), std::nullopt).ok());
    // An account without a local password, for the refusal at the end of the test.
    tp::store::User sso;
    sso.Username = "sso";
    ASSERT_FALSE(st.CreateSSOUser(sso));
    ASSERT_FALSE(st.Close());
  }

  // The name is typed with a capital although the account is "admin". The output must repeat it as
  // typed and say "reset", not "created", which shows that the existing account was found.
  Proc p = start({"-reset-admin", "Admin", "-data", data}, {}, path("err"), path("out"));
  ASSERT_EQ(wait(p), 0) << slurp(path("err"));
  std::vector<std::string> m;
  std::string out = slurp(path("out"));
  ASSERT_TRUE(tp::pattern::Full(out,
                                "Admin account \"Admin\" reset\\. Two-factor authentication and all "
                                "sessions were reset\\.\nNew password \\(shown only once\\): (\\S+)\n",
                                &m))
      << out;
  // The list holds the groups of the pattern without the whole match, so the first entry is the
  // password.
  std::string password = m[0];
  {
    auto opened = tp::store::Store::Open(data + "/publish.db");
    ASSERT_TRUE(opened.ok());
    auto& st = **opened;
    auto admin = st.UserByUsername("admin");
    ASSERT_TRUE(admin.ok());
    EXPECT_FALSE(admin->TOTPEnabled);
    // The fallback of -1 keeps a failed query from looking like "no codes left".
    EXPECT_EQ(st.RecoveryCodesLeft(admin->ID).value_or(-1), 0);
    EXPECT_TRUE(st.ListPasskeys(admin->ID).value_or({}).empty());
    EXPECT_FALSE(st.SessionUser(session).ok());
    EXPECT_FALSE(st.APITokenByValue(token).ok());
    ASSERT_FALSE(st.Close());
  }

  // The new password signs in on the served program.
  int port = tp::ports::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Proc srv = start({"-addr", addr, "-data", data}, {}, path("srv.err"));
  for (int i = 0; i < 1200 && slurp(path("srv.err")).find("running on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  tp::http::Header h;
  h.Set("X-TP-CSRF", "1");
  h.Set("Content-Type", "application/json");
  auto login = tp::http::Do("POST", addr, "/api/v1/auth/login", h,
                            R"({"login":"admin","password":")" + password + R"("})", 20000ms);
  // The server is stopped before the login is judged: a failed ASSERT returns from the test at
  // once and would leave the child running.
  kill(srv.pid, SIGTERM);
  EXPECT_EQ(wait(srv), 0);
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_EQ(login->Status, 200) << login->Body;
  EXPECT_NE(login->Headers.Get("Set-Cookie").find("tp_session="), std::string::npos);

  // A single-sign-on account is refused and stays as it was.
  Proc refused = start({"-reset-admin", "sso", "-data", data}, {}, path("err2"), path("out2"));
  // The refusal takes the fatal path, so the status is 1 and, as checked below, nothing reaches
  // standard output, where a password would be printed.
  EXPECT_EQ(wait(refused), 1);
  EXPECT_NE(slurp(path("err2")).find("sso is not a local account"), std::string::npos) << slurp(path("err2"));
  EXPECT_EQ(slurp(path("out2")), "");
}

// ---- Two installations: the first steers the second ----

// An administrator (and a session opened with a passkey, "" without) in a fresh database.
struct seeded {
  int64_t id = 0;
  std::string session;
};
// Adds one administrator to the database in the folder and closes it again, so the program can
// open it afterwards. A second call on the same folder adds another account, which is how "keeper"
// joins "root". When token is given, an API token for the account is made and its plain text
// stored there. EXPECT is used because gtest's ASSERT macros work only in functions that return
// void.
seeded seedAdmin(const std::string& data, const std::string& name, bool session, std::string* token = nullptr) {
  std::filesystem::create_directories(data);
  seeded out;
  auto opened = tp::store::Store::Open(data + "/publish.db");
  EXPECT_TRUE(opened.ok());
  if (!opened.ok()) return out;
  auto& st = **opened;
  tp::store::User u;
  u.Username = name;
  u.Role = "admin";
  EXPECT_FALSE(st.CreateUser(u, "a long enough password"));
  // The number is read only after CreateUser, which fills it in.
  out.id = u.ID;
  if (session) out.session = st.CreateSessionFull(u.ID, std::chrono::hours(1), "", "", true, std::nullopt).value_or("");
  if (token) {
    *token = "tp_" + tp::auth::RandomToken();
    EXPECT_TRUE(st.CreateAPIToken(u.ID, "steering", *token, token->substr(0, 10), std::nullopt).ok());
  }
  EXPECT_FALSE(st.Close());
  return out;
}

// A request kept open on a raw socket, read as it arrives.
class openRequest {
 public:
  // A failed connection is not reported here; it shows when waitFor returns false. The request is
  // sent once and the socket stays open until the object goes, which suits a stream that has no
  // end of its own.
  openRequest(int port, const std::string& head) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!write(fd_, head.data(), head.size());
    }
  }
  ~openRequest() { close(fd_); }
  // Reads until text has arrived (true) or the time-out passed.
  bool waitFor(std::string_view text, std::chrono::seconds limit) {
    // The deadline is fixed once and poll gets just the time left, so data that trickles in cannot
    // stretch the limit. A connection closed by the server also gives false.
    auto until = std::chrono::steady_clock::now() + limit;
    while (got.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Kept across calls: text that arrived together with an earlier match is found at once, and
  // failure messages can print what was received.
  std::string got;

 private:
  int fd_ = -1;
};

// Runs two servers on separate databases. A browser session at the first links the second by an
// API token, selects it, and then has its requests forwarded there. The last part disables the
// token's owner at the second and follows what the first makes of it, so nothing that needs the
// token may come after that.
TEST_F(Program, RemoteModeBetweenTwoInstallations) {
  std::string token;
  seeded first = seedAdmin(path("first"), "alice", true);
  seeded second = seedAdmin(path("second"), "root", false, &token);
  // Works at the second directly with a session of its own, so it can check what was forwarded and
  // later disable "root", the owner of the token.
  seeded keeper = seedAdmin(path("second"), "keeper", true);  // an administrator of the second
  // Nothing is listening on either port yet, so the two calls may return the same number; the loop
  // draws again until they differ.
  int port1 = tp::ports::FreePort(), port2 = tp::ports::FreePort();
  while (port2 == port1) port2 = tp::ports::FreePort();
  std::string addr1 = "127.0.0.1:" + std::to_string(port1), addr2 = "127.0.0.1:" + std::to_string(port2);
  // Each server gets a different key of 74 bytes, well above the least length.
  Proc one = start({"-addr", addr1, "-data", path("first")},
                   {"TP_ENCRYPTION_KEY=" + std::string(64, 'a') + "0123456789"}, path("one.err"));
  Proc two = start({"-addr", addr2, "-data", path("second")},
                   {"TP_ENCRYPTION_KEY=" + std::string(64, 'b') + "0123456789"}, path("two.err"));
  for (int i = 0; i < 1200 && (slurp(path("one.err")).find("running on") == std::string::npos ||
                               slurp(path("two.err")).find("running on") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(25ms);
  }
  auto call = [](const std::string& addr, const std::string& method, const std::string& target,
                 const std::string& cookie, const std::string& body = "") {
    // The CSRF header is sent with each request, the cookie and content type only when there is
    // something to send. A failed transfer is recorded and yields an empty response, so the test
    // goes on to the status checks.
    tp::http::Header h;
    h.Set("X-TP-CSRF", "1");
    if (!cookie.empty()) h.Set("Cookie", cookie);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto res = tp::http::Do(method, addr, target, h, body, 20000ms);
    EXPECT_TRUE(res.ok()) << method << " " << target;
    return res.ok() ? *res : tp::http::SimpleResponse{};
  };
  std::string browser = "tp_session=" + first.session;

  // Link, probe and select the second.
  auto linked = call(addr1, "POST", "/api/v1/connections", browser,
                     R"({"name":"second","url":"http://)" + addr2 + R"(/","token":")" + token + R"("})");
  // Has to be an ASSERT: the steps after it need the id in this answer. Both logs are printed
  // because the cause may lie in either server.
  ASSERT_EQ(linked.Status, 201) << linked.Body << slurp(path("one.err")) << slurp(path("two.err"));
  std::vector<std::string> m;
  ASSERT_TRUE(tp::pattern::Search(linked.Body, R"re("id":(\d+))re", &m));
  std::string id = m[0];
  auto status = call(addr1, "GET", "/api/v1/connections/" + id + "/status", browser);
  // The first server has used the stored token to ask the second: "root" is the token's owner, and
  // the versions agree because both run the same program file.
  EXPECT_NE(status.Body.find(R"("reachable":true)"), std::string::npos) << status.Body;
  EXPECT_NE(status.Body.find(R"("user":"root")"), std::string::npos) << status.Body;
  EXPECT_NE(status.Body.find(R"("version_mismatch":false)"), std::string::npos) << status.Body;
  auto selected = call(addr1, "POST", "/api/v1/connections/select", browser, R"({"id":)" + id + "}");
  EXPECT_EQ(selected.Status, 204);
  EXPECT_EQ(selected.Headers.Get("Set-Cookie").rfind("tp_remote=" + id + ";", 0), 0u);
  // No cookies are kept between calls, so the selection is carried by hand: the session names the
  // user at the first server, and tp_remote names the connection to forward to.
  std::string steering = browser + "; tp_remote=" + id;
  // Taken from the first server's own answer, to compare with the header on forwarded ones.
  std::string build = call(addr1, "GET", "/healthz", "").Headers.Get("X-TP-Build");

  // A forwarded GET and POST reach the second.
  auto users = call(addr1, "GET", "/api/v1/users", steering);
  EXPECT_EQ(users.Status, 200);
  // "keeper" exists only in the second database and "alice" only in the first, so the two checks
  // together show whose list came back.
  EXPECT_NE(users.Body.find(R"("username":"keeper")"), std::string::npos) << users.Body;
  EXPECT_EQ(users.Body.find(R"("username":"alice")"), std::string::npos) << users.Body;
  auto group = call(addr1, "POST", "/api/v1/groups", steering, R"({"name":"made-from-afar"})");
  EXPECT_EQ(group.Status, 201) << group.Body;
  // Asks the second server directly, without the first in between, so the group must really be
  // stored there.
  auto there = call(addr2, "GET", "/api/v1/groups", "tp_session=" + keeper.session);
  EXPECT_NE(there.Body.find("made-from-afar"), std::string::npos) << there.Body;
  // A 403 of the second passes unchanged.
  auto refused = call(addr1, "POST", "/api/v1/users/" + std::to_string(keeper.id) + "/disable", steering);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_NE(refused.Body.find("auth.tokenNotAllowed"), std::string::npos) << refused.Body;
  // Values returns each occurrence of a header, so comparing with a list of one fails if the
  // forwarded and the local header are both present. Set-Cookie must not pass at all.
  for (const auto* res : {&users, &group, &refused}) {
    EXPECT_TRUE(res->Headers.Values("Set-Cookie").empty());
    EXPECT_EQ(res->Headers.Values("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(res->Headers.Values("X-TP-Build"), std::vector<std::string>{build});
  }
  // A forwarded preview document carries one policy: the preview policy.
  auto preview = call(addr1, "GET", "/preview/unknown-token", "tp_remote=" + id);
  auto policies = preview.Headers.Values("Content-Security-Policy");
  // Browsers apply all policies they receive at once, so a second one from the first server would
  // restrict the preview further. ASSERT also protects the access to policies[0].
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_NE(policies[0].find("sandbox allow-scripts"), std::string::npos) << policies[0];
  EXPECT_EQ(preview.Headers.Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});

  // The second's live stream, forwarded, delivers each event at once: the greeting, then the end
  // when the second's own administrator disables the token's owner.
  openRequest stream(port1, "GET /api/v1/notifications/stream HTTP/1.1\r\nHost: " + addr1 + "\r\nCookie: " + steering +
                                "\r\n\r\n");
  EXPECT_TRUE(stream.waitFor("event: hello", 10s)) << stream.got;
  EXPECT_EQ(stream.got.find("Set-Cookie"), std::string::npos);
  // Sent straight to the second server, while the stream is still open through the first.
  auto disabled =
      call(addr2, "POST", "/api/v1/users/" + std::to_string(second.id) + "/disable", "tp_session=" + keeper.session);
  EXPECT_EQ(disabled.Status, 200) << disabled.Body;
  // The event must travel from the second server through the open forwarded stream, without a new
  // request from the client.
  EXPECT_TRUE(stream.waitFor("event: end", 10s)) << stream.got;

  // The token is gone with its owner's account: the second's 401 becomes 502 here.
  auto rejected = call(addr1, "GET", "/api/v1/users", steering);
  // 502 keeps a refusal of the stored token apart from a 401, which would speak about the
  // browser's own session at the first server.
  EXPECT_EQ(rejected.Status, 502);
  EXPECT_NE(rejected.Body.find(R"("code":"remote.authFailed")"), std::string::npos) << rejected.Body;

  // Both are signalled before either is waited for, so they shut down side by side.
  kill(one.pid, SIGTERM);
  kill(two.pid, SIGTERM);
  EXPECT_EQ(wait(one), 0) << slurp(path("one.err"));
  EXPECT_EQ(wait(two), 0) << slurp(path("two.err"));
}

}  // namespace
