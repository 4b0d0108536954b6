// The set-up that the benchmarks over HTTP share: a fresh store in a temporary folder, the fake CMS
// behind a front that times its handler, the server on a loopback port connected to it, and an
// administrator's session with a JSON caller. The caller seeds the fake CMS between `liveServer`'s
// construction and `connect`; the destructor stops both servers and removes the folder.
//
// Thread-safety: driven by the benchmark's thread; the CMS counters are atomic (the front's
// handler threads add to them), and onCMS is set before connect and only read afterwards.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cms/fakecms.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/json/json.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::bench {

[[noreturn]] inline void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// A new folder under the temporary folder whose name begins with name.
inline std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp", tmpl);
  return tmpl;
}

class liveServer {
 public:
  using Steady = std::chrono::steady_clock;

  cms::fake::FakeCMS fake;
  std::atomic<int64_t> cmsNanos{0};  // time inside the fake CMS's handler
  std::atomic<int64_t> cmsCalls{0};
  // Called after each CMS request with the time its handler took (for a benchmark's own split).
  std::function<void(const http::Request&, int64_t nanos)> onCMS;

  explicit liveServer(const char* name) : dir_(tempDir(name)) {
    auto opened = store::Store::Open(dir_ + "/publish.db");
    if (!opened.ok()) die("open", opened.error().Text());
    store_ = std::move(*opened);
    front_ = std::make_unique<http::TestPeer>([this, h = fake.Handler()](http::ResponseWriter& w, http::Request& r) {
      auto t0 = Steady::now();
      h(w, r);
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
      cmsNanos += ns;
      ++cmsCalls;
      if (onCMS) onCMS(r, ns);
    });
  }

  ~liveServer() {
    web_.reset();
    srv_.reset();
    front_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  store::Store& st() { return *store_; }
  // The address of the fake CMS's timing front, which the server talks to.
  std::string cmsURL() const { return front_->URL(); }
  server::Server& srv() { return *srv_; }
  const store::User& admin() const { return admin_; }

  // Starts the server, signs an administrator in and connects the server to the fake CMS.
  void connect() {
    server::ServerOptions o;
    o.DataDir = dir_;
    o.EncryptionKey = "0123456789abcdef0123456789abcdef-bench-key";
    srv_ = server::New(*store_, std::move(o));
    web_ = std::make_unique<http::TestPeer>(srv_->Handler());
    addr_ = web_->Addr();

    admin_.Username = "root";
    admin_.Role = "admin";
    admin_.AuthSource = "local";
    if (Err e = store_->CreateUser(admin_, "bench password 1")) die("user", e.Text());
    auto token = store_->CreateSessionFull(admin_.ID, std::chrono::hours(12), "127.0.0.1", "bench", true, std::nullopt);
    if (!token.ok()) die("session", token.error().Text());
    cookie_ = "tp_session=" + *token;
    ok("PUT", "/api/v1/cms", json::Marshal(boost::json::object{{"url", cmsURL()}, {"token", fake.Token()}}).value());
  }

  // A request as the administrator (with the CSRF header); ends the program when it cannot be sent.
  http::SimpleResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    http::Header h;
    h.Set("Cookie", cookie_);
    h.Set("X-TP-CSRF", "1");
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto res = http::Do(method, addr_, target, h, body, std::chrono::seconds(300));
    if (!res.ok()) die(target, res.error().Text());
    return std::move(res).value();
  }
  // call, which must answer below 300; its answer as JSON.
  boost::json::value ok(std::string_view method, const std::string& target, const std::string& body = "") {
    auto res = call(method, target, body);
    if (res.Status >= 300) {
      die(std::string(method) + " " + target, std::to_string(res.Status) + " " + res.Body.substr(0, 400));
    }
    auto v = json::Parse(res.Body);
    return v.ok() ? std::move(*v) : boost::json::value();
  }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<http::TestPeer> front_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<http::TestPeer> web_;
  std::string addr_, cookie_;
  store::User admin_;
};

}  // namespace tp::bench
