// A writer killed in the middle of a stream of committed transactions loses nothing it had
// acknowledged and leaves a sound database file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "internal/store/internal.h"
#include "internal/store/testutil.h"

extern char** environ;

namespace tp::store {
namespace {

// Starts the helper writing into path; returns its pid and the read end of its standard output.
std::pair<pid_t, int> startWriter(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::string exe = TP_STORE_CRASH_HELPER;
  char* argv[] = {exe.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads acknowledged ids until at least want have arrived (or 60 s pass without progress).
std::set<int64_t> readAcks(int fd, size_t want) {
  std::set<int64_t> acks;
  std::string buf;
  while (acks.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60'000) <= 0) break;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      acks.insert(std::stoll(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
    }
  }
  return acks;
}

TEST(Crash, KilledWriterKeepsEveryAcknowledgedCommit) {
  TempDir dir;
  std::string path = dir.file("publish.db");
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().Text();
  }
  std::set<int64_t> acked;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [pid, fd] = startWriter(path);
    ASSERT_GT(pid, 0);
    // Every round starts after the rows of the earlier ones (the helper counts from the highest
    // id present), so the acknowledgements of all rounds add up.
    std::set<int64_t> got = readAcks(fd, 200);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Acknowledgements written just before the kill still count.
    std::set<int64_t> late = readAcks(fd, SIZE_MAX);
    close(fd);
    got.insert(late.begin(), late.end());
    ASSERT_GE(got.size(), 200u);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    acked.insert(got.begin(), got.end());

    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    querier q = storeTestPeer::db(**s);
    auto check = q.QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(std::get<std::string>(check->at(0)), "ok");
    auto rows = q.Query("SELECT id FROM audit_log WHERE action = 'crash.test'");
    ASSERT_TRUE(rows.ok());
    std::set<int64_t> stored;
    for (const Row& r : *rows) stored.insert(std::get<int64_t>(r.at(0)));
    size_t missing = 0;
    for (int64_t id : acked) missing += stored.count(id) == 0;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";
    // The setting written in the same transactions agrees with the rows.
    EXPECT_EQ(*(*s)->Setting("crash_last"), std::to_string(*stored.rbegin()));
  }
}

}  // namespace
}  // namespace tp::store
