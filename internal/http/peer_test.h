// A real HTTP server for tests and benchmarks, on a free loopback port (127.0.0.1:0): it listens
// when made and serves on a thread of its own until it is shut down or destroyed. Tests use it as
// the other side of a connection (a CMS, a remote installation, a webhook receiver) or as the
// server under test; benchmarks as the server they measure.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/http/http.h"

namespace tp::http {

class TestPeer {
 public:
  // Serves cfg on 127.0.0.1 at a port the kernel picks (cfg.Addr is replaced); throws
  // std::runtime_error when it cannot listen.
  explicit TestPeer(ServerConfig cfg) {
    cfg.Addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(std::move(cfg));
    if (Err e = srv_->Listen()) throw std::runtime_error("test peer: " + e.Text());
    served_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  explicit TestPeer(Handler h) : TestPeer(configOf(std::move(h))) {}
  ~TestPeer() { Shutdown(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Ends serving with grace for the answers in progress (the destructor gives 5 s) and waits (at
  // most 30 s) for Serve to return; later calls do nothing.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    if (down_) return;
    down_ = true;
    srv_->Shutdown(grace);
    if (served_.valid()) served_.wait_for(std::chrono::seconds(30));
  }

  Server& server() { return *srv_; }
  int Port() const { return srv_->Port(); }
  // "127.0.0.1:<port>"
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const { return "http://" + Addr() + std::string(path); }
  // What Serve returns, once it has.
  std::future<Err>& served() { return served_; }

 private:
  static ServerConfig configOf(Handler h) {
    ServerConfig cfg;
    cfg.Handler = std::move(h);
    return cfg;
  }

  std::unique_ptr<Server> srv_;
  std::future<Err> served_;
  bool down_ = false;
};

}  // namespace tp::http
