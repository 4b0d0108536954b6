// Test helper of module loginbridge: the fake OpenID provider (testdata/fake_op.py) as a child
// process on 127.0.0.1, port 0, scripted per test over its control paths.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>

#include "internal/http/http.h"
#include "internal/json/json.h"

namespace tp::sso::testing {

class FakeOP {
 public:
  FakeOP() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const char* script = TP_LOGINBRIDGE_TESTDATA "/fake_op.py";
      execl("/usr/bin/python3", "python3", script, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The first line is the port; wait at most 20 s for it.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 20'000) <= 0) break;
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("the fake provider did not start");
    }
  }
  ~FakeOP() { stop(); }
  FakeOP(const FakeOP&) = delete;
  FakeOP& operator=(const FakeOP&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Base() const { return "http://" + HostPort(); }

  // Replaces the script (and clears the statistics).
  void Script(const boost::json::object& s) const { call("/_script", s); }
  // A token signed by the fake's key (kid "" for the signing key of the script).
  std::string Sign(const boost::json::object& claims, const boost::json::object& header = {}, std::string_view kid = "",
                   std::string_view fault = "") const {
    boost::json::object req{{"claims", claims}, {"header", header}};
    if (!kid.empty()) req["kid"] = kid;
    if (!fault.empty()) req["fault"] = fault;
    return std::string(call("/_sign", req).at("token").as_string());
  }
  // What the fake saw since the last script: "hits" per path, "token_requests",
  // "authorize" (queries), "userinfo_auth".
  boost::json::object Stats() const { return call("/_stats", {}); }
  int Hits(std::string_view path) const {
    const boost::json::object s = Stats();
    const boost::json::value* v = s.at("hits").as_object().if_contains(path);
    return v != nullptr ? int(v->as_int64()) : 0;
  }

 private:
  boost::json::object call(std::string_view path, const boost::json::object& body) const {
    http::Header h;
    h.Set("Content-Type", "application/json");
    Result<http::SimpleResponse> r =
        http::Do("POST", HostPort(), path, h, *json::Marshal(body), std::chrono::seconds(20));
    if (!r.ok()) throw std::runtime_error("fake provider control call failed: " + r.error().Text());
    if (r->Status != 200) {
      throw std::runtime_error("fake provider control call failed: " + std::to_string(r->Status) + " " + r->Body);
    }
    return boost::json::parse(r->Body).as_object();
  }
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tp::sso::testing
