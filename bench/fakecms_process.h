// The fake CMS program as a child process of a benchmark, so that the CMS side runs outside the
// measured process. It prints its addresses on standard output and ends when its standard input
// closes, which the destructor does.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tp::bench {

struct FakeProcess {
  pid_t pid = -1;
  int in = -1;

  // Starts the program at path with args and reads its first n lines of output; false when it
  // cannot be started.
  bool Start(const char* path, const std::vector<std::string>& args, int n, std::vector<std::string>& lines) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) || ::pipe(fromChild)) return false;
    std::vector<char*> argv{const_cast<char*>("fakecms")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execv(path, argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    for (int i = 0; i < n; ++i) {
      std::string line;
      char ch;
      while (::read(fromChild[0], &ch, 1) == 1 && ch != '\n') line += ch;
      lines.push_back(line);
    }
    ::close(fromChild[0]);
    return pid > 0;
  }
  ~FakeProcess() {
    if (in >= 0) ::close(in);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// The "http://..." part of a line, or "".
inline std::string addressIn(const std::string& line) {
  size_t at = line.find("http://");
  return at == std::string::npos ? "" : line.substr(at);
}

}  // namespace tp::bench
