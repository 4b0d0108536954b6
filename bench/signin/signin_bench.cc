// Sign-in benchmark. Starts the real server on a fresh database in a temporary folder and
// measures over HTTP on loopback:
//  1. the bare argon2id check (median of serial checks), the cost every sign-in pays;
//  2. password sign-ins ("POST /api/v1/auth/login", accounts without TOTP) with 1, 4 and 16
//     concurrent clients: sign-ins per second, median latency, and the median beyond the hash
//     at one client;
//  3. "GET /healthz" latency (median and maximum) while 50 sign-ins are in flight: 25 wrong
//     passwords on one account waiting in the account gate and 25 right ones queueing for the
//     four hash slots.
// Usage: signin_bench [-rounds n] (sign-ins per client in step 2, default 40).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using namespace tp;
using Steady = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

constexpr const char* kPassword = "correct horse battery staple";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  std::string addr;

  // One call; the latency in milliseconds and the status (0 when the call failed).
  std::pair<double, int> call(std::string_view method, std::string_view target, const std::string& body,
                              const std::string& ip) {
    http::Header h;
    h.Set("X-TP-CSRF", "1");
    h.Set("Content-Type", "application/json");
    if (!ip.empty()) h.Set("X-Forwarded-For", ip);
    auto start = Steady::now();
    auto res = http::Do(method, addr, target, h, body, std::chrono::seconds(60));
    double took = ms(Steady::now() - start).count();
    return {took, res.ok() ? res->Status : 0};
  }
  std::pair<double, int> login(const std::string& name, const std::string& pw, const std::string& ip) {
    return call("POST", "/api/v1/auth/login", R"({"login":")" + name + R"(","password":")" + pw + R"("})", ip);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tp-signin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  std::atomic<int> rc{0};
  {
    auto st = store::Store::Open((dir / "publish.db").string());
    if (!st.ok()) {
      std::fprintf(stderr, "open: %s\n", st.error().Text().c_str());
      return 1;
    }
    // 16 clients and 25 gate-free sign-ins need their own accounts; "gated" collects failures.
    std::vector<std::string> names;
    for (int i = 0; i < 26; i++) {
      store::User u;
      u.Username = "user" + std::to_string(i);
      if (Err e = (*st)->CreateUser(u, kPassword)) {
        std::fprintf(stderr, "create user: %s\n", e.Text().c_str());
        return 1;
      }
      names.push_back(u.Username);
    }
    server::ServerOptions o;
    o.DataDir = dir.string();
    o.SetupToken = "bench";  // no start-up warning
    auto srv = server::New(**st, std::move(o));
    http::TestPeer hs(srv->Handler());
    Bench b{hs.Addr()};

    // 1. The bare hash.
    std::string hash = auth::HashPassword(kPassword).value();
    std::vector<double> bare;
    for (int i = 0; i < 30; i++) {
      auto start = Steady::now();
      if (!auth::CheckPassword(hash, kPassword)) rc = 1;
      bare.push_back(ms(Steady::now() - start).count());
    }
    double hashMs = median(bare);
    std::printf("bare argon2id check: median %.1f ms\n\n", hashMs);

    // The store calls of one sign-in, one by one, for where the time beyond the hash goes.
    {
      store::Store& db = **st;
      int64_t id = db.UserByLogin(names[0]).value().ID;
      std::vector<std::pair<const char*, std::function<void()>>> steps = {
          {"UserByLogin", [&] { (void)db.UserByLogin(names[0]); }},
          {"PurgeSessions", [&] { (void)db.PurgeSessions(); }},
          {"AddAudit",
           [&] {
             store::AuditEntry e;
             e.Action = "bench.step";
             (void)db.AddAudit(e);
           }},
          {"CreateSessionFull",
           [&] { (void)db.CreateSessionFull(id, std::chrono::hours(1), "127.0.0.1", "bench", false, std::nullopt); }},
          {"GetUser", [&] { (void)db.GetUser(id); }},
      };
      for (auto& [name, fn] : steps) {
        std::vector<double> t;
        for (int i = 0; i < 30; i++) {
          auto start = Steady::now();
          fn();
          t.push_back(ms(Steady::now() - start).count());
        }
        std::printf("store %-18s median %.2f ms\n", name, median(t));
      }
      std::printf("\n");
    }

    // 2. Sign-ins at 1, 4 and 16 clients.
    std::printf("%-8s %12s %14s\n", "clients", "sign-ins/s", "median ms");
    for (int clients : {1, 4, 16}) {
      std::vector<std::vector<double>> lat(clients);
      std::atomic<int> failed{0};
      auto start = Steady::now();
      std::vector<std::thread> ts;
      for (int c = 0; c < clients; c++) {
        ts.emplace_back([&, c] {
          std::string ip = "10.9.0." + std::to_string(c + 1);
          for (int i = 0; i < rounds; i++) {
            auto [took, status] = b.login(names[c], kPassword, ip);
            if (status != 200) failed++;
            lat[c].push_back(took);
          }
        });
      }
      for (auto& t : ts) t.join();
      double secs = std::chrono::duration<double>(Steady::now() - start).count();
      std::vector<double> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      std::printf("%-8d %12.1f %14.1f", clients, all.size() / secs, median(all));
      if (clients == 1) std::printf("   (beyond the hash: %.1f ms)", median(all) - hashMs);
      if (failed) {
        std::printf("   %d failed", failed.load());
        rc = 1;
      }
      std::printf("\n");
    }

    // 3. /healthz while 50 sign-ins wait, after the same probing on an idle server.
    auto probe = [&](std::atomic<bool>& done, std::vector<double>& out) {
      while (!done) {
        auto [took, status] = b.call("GET", "/healthz", "", "");
        if (status != 200) rc = 1;
        out.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    std::vector<double> idle;
    {
      std::atomic<bool> stop{false};
      std::thread t([&] { probe(stop, idle); });
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
      t.join();
    }
    std::printf("\n/healthz on the idle server: %zu probes, median %.2f ms, max %.2f ms\n", idle.size(), median(idle),
                *std::max_element(idle.begin(), idle.end()));
    std::atomic<bool> done{false};
    std::vector<double> probes;
    std::vector<std::thread> waiting;
    std::atomic<int> refused{0};
    for (int i = 0; i < 25; i++) {
      waiting.emplace_back([&, i] {
        auto [took, status] = b.login(names[25], "wrong password", "10.8.1." + std::to_string(i + 1));
        if (status == 429) refused++;
      });
      waiting.emplace_back([&, i] { b.login(names[i], kPassword, "10.8.2." + std::to_string(i + 1)); });
    }
    // Probing starts once the 50 requests have arrived and wait (the gate sleeps up to 10 s).
    auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread prober([&] { probe(done, probes); });
    for (auto& t : waiting) t.join();
    double span = ms(Steady::now() - start).count();
    done = true;
    prober.join();
    double worst = probes.empty() ? 0 : *std::max_element(probes.begin(), probes.end());
    long slow = std::count_if(probes.begin(), probes.end(), [](double v) { return v >= 10; });
    std::printf(
        "/healthz during 50 waiting sign-ins (%.0f ms, %d refused by the gate): %zu probes, "
        "median %.2f ms, max %.2f ms, %ld at 10 ms or more\n",
        span, refused.load(), probes.size(), median(probes), worst, slow);

    hs.Shutdown();
    srv.reset();
    (void)(*st)->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc.load();
}
