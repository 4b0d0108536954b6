// Test support: the fake SMTP server of every test that sends mail, Debian's aiosmtpd driven by
// testdata/smtp_server.py (see there for its options), started on 127.0.0.1 port 0; and a
// message as Python's email package reads it (testdata/parse_mail.py).
//
// Thread-safety: one test thread per value.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "internal/json/json.h"
#include "internal/notify/internal.h"

#ifndef TP_NOTIFY_TESTDATA
#error "TP_NOTIFY_TESTDATA must name internal/notify/testdata"
#endif

extern char** environ;

namespace tp::notify {

// One running test server; stopped by closing its standard input.
class FakeSMTP {
 public:
  explicit FakeSMTP(std::vector<std::string> extra) {
    record_ = (std::filesystem::temp_directory_path() / ("tp-smtp-rec-" + randHex(6) + ".jsonl")).string();
    std::vector<std::string> argv = {"/usr/bin/python3", TP_NOTIFY_TESTDATA "/smtp_server.py", "--record", record_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // aiosmtpd's own log
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // Wait for "PORT n" (at most 20 s).
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  FakeSMTP(const FakeSMTP&) = delete;
  FakeSMTP& operator=(const FakeSMTP&) = delete;
  ~FakeSMTP() {
    std::error_code ignored;
    std::filesystem::remove(record_, ignored);
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      // It ends on its own once its input closes; a stuck one is killed after 10 s.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(100 * 1000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The messages accepted so far.
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) {
      auto v = json::Parse(line);
      if (v.ok() && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }
  // Waits until at least n records are there (at most 20 s); false when they never came.
  bool WaitForRecords(size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (records().size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
  std::string record_;
};

// The message as Python's email package reads it: the JSON that parse_mail.py prints, or an empty
// object (and a test failure) when it printed none.
inline boost::json::object ReadByPython(const std::string& msg) {
  auto path = std::filesystem::temp_directory_path() / ("tp-mail-" + randHex(6) + ".eml");
  { std::ofstream(path, std::ios::binary) << msg; }
  std::string cmd = "/usr/bin/python3 " TP_NOTIFY_TESTDATA "/parse_mail.py " + path.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove(path);
  auto v = json::Parse(out);
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << "python output: " << out;
    return {};
  }
  return v->get_object();
}

// The decoded value of the first header of that name in what ReadByPython gave, "<missing>" when
// there is none.
inline std::string HeaderOf(const boost::json::object& m, std::string_view name) {
  for (const auto& h : m.at("headers").as_array()) {
    if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
  }
  return "<missing>";
}

}  // namespace tp::notify
