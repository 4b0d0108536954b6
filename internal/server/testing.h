// Test helpers of package server: a response recorder.
#pragma once

#include <memory>
#include <string>

#include "internal/http/http.h"

namespace tp::server {

// Records what a handler writes.
class Recorder : public http::ResponseWriter {
 public:
  http::Header headers;
  int status = 0;
  std::string body;

  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  std::shared_ptr<http::Stream> StartStream(int) override { return nullptr; }
};

}  // namespace tp::server

#include <thread>

#include "internal/server/server.h"
#include "internal/store/testutil.h"

namespace tp::server {

// Reaches the private parts of Server (tests of this package only).
class serverTestPeer {
 public:
  static void handle(Server& s, std::string_view pattern, access level, Server::method h,
                     std::initializer_list<routeOption> opts = {}) {
    s.handle(pattern, level, h, opts);
  }
  // A handler that answers 200.
  static Server::method ok() { return &Server::healthz; }
  static void setSleep(Server& s, std::function<void(Duration)> sleep) { s.sleep_ = std::move(sleep); }
  // Replaces the password checks of the server's semaphore (before serving; tests count checks).
  static void setHashCheck(Server& s, hashSem::CheckFn check, hashSem::DummyFn dummy) {
    s.hashSem_.~hashSem();
    new (&s.hashSem_) hashSem(4, std::move(check), std::move(dummy));
  }
  static bool stepUp(Server& s, ResponseWriter& w, Request& r, std::string_view password, std::string_view code) {
    return s.stepUp(w, r, password, code);
  }
  static challengeStore& challenges(Server& s) { return s.challenges_; }
  static Err setRequire2FA(Server& s, bool on) {
    auto cur = s.securitySettings();
    return saveSecurity(s.Store, s.security_, on, cur->MinPasswordLength, cur->SessionHours);
  }
  // The routes registered through handle: pattern, access level and option flags.
  static const std::vector<Server::routeEntry>& routeTable(const Server& s) { return s.routeList_; }
};

// A server on a fresh database, reached over real HTTP on a loopback port.
struct LiveServer {
  store::TempStore ts;
  FakeClock clock;
  std::unique_ptr<Server> srv;
  std::unique_ptr<http::Server> http;
  std::thread serving;
  std::string addr;

  explicit LiveServer(std::function<void(ServerOptions&)> configure = {}) {
    ServerOptions o;
    o.Version = "test";
    o.Now = clock.AsClock();
    o.DataDir = ts.dir.path().string();
    o.EncryptionKey = "0123456789abcdef0123456789abcdef-test-key";
    if (configure) configure(o);
    srv = New(*ts.store, std::move(o));
  }
  // Starts serving; call after extra routes are registered.
  void start() {
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Handler = srv->Handler();
    http = std::make_unique<http::Server>(std::move(cfg));
    if (Err e = http->Listen()) throw std::runtime_error(e.Text());
    addr = "127.0.0.1:" + std::to_string(http->Port());
    serving = std::thread([this] { (void)http->Serve(); });
  }
  ~LiveServer() {
    if (http) {
      http->Shutdown(std::chrono::seconds(5));
      serving.join();
    }
  }
  http::SimpleResponse call(std::string_view method, std::string_view target, http::Header h = {},
                            std::string_view body = "") {
    auto res = http::Do(method, addr, target, h, body, std::chrono::seconds(10));
    if (!res.ok()) throw std::runtime_error(res.error().Text());
    return std::move(res).value();
  }
  store::Store& st() { return *ts.store; }
};

}  // namespace tp::server
