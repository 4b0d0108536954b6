// SCIM benchmark. Starts the real server on a fresh database in a temporary folder with N SCIM
// accounts (default 10,000) and a SCIM token, then pages through all of them twice in the same run:
//  1. over HTTP on loopback, "GET /scim/v2/Users?count=200&startIndex=..." with the bearer token
//     (the wrapper, the settings reads, the page, one group query per account, the encoding);
//  2. the bare store read of the same pages (ListSCIMUsers), the floor under every SCIM list.
// Prints the time of each walk, the time per page and the ratio of the two.
// Usage: scim_bench [-users n]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/auth/auth.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using namespace tp;
using Steady = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

constexpr int64_t kPage = 200;

}  // namespace

int main(int argc, char** argv) {
  int64_t users = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-users") users = std::max<int64_t>(1, std::atoll(argv[i + 1]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tp-scim-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    auto st = store::Store::Open((dir / "publish.db").string());
    if (!st.ok()) {
      std::fprintf(stderr, "open: %s\n", st.error().Text().c_str());
      return 1;
    }
    store::Store& db = **st;
    Err seeded = db.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      for (int64_t i = 0; i < users; ++i) {
        store::User u;
        u.Username = "user" + std::to_string(i);
        u.Email = u.Username + "@example.com";
        u.DisplayName = "User " + std::to_string(i);
        u.SCIMID = "ext-" + std::to_string(i);
        TP_RETURN_IF_ERROR(tx.CreateSCIMUser(u));
      }
      return Err();
    });
    if (seeded) {
      std::fprintf(stderr, "seed: %s\n", seeded.Text().c_str());
      return 1;
    }
    std::string token = "scim_" + auth::RandomToken();
    std::string doc = R"({"enabled":true,"token_hash":")" + auth::HashToken(token) +
                      R"(","token_hint":"x","token_at":0,"token_by":"bench","last_used_at":0})";
    if (Err e = db.SetSetting("scim", doc)) return 1;

    server::ServerOptions o;
    o.DataDir = dir.string();
    o.SetupToken = "bench";
    o.TrustedProxies = "127.0.0.1/32";
    auto srv = server::New(db, std::move(o));
    http::TestPeer hs(srv->Handler());
    std::string addr = hs.Addr();
    http::Header h;
    h.Set("Authorization", "Bearer " + token);

    const int64_t pages = (users + kPage - 1) / kPage;
    auto walkHTTP = [&] {
      for (int64_t p = 0; p < pages; ++p) {
        std::string target = "/scim/v2/Users?count=200&startIndex=" + std::to_string(p * kPage + 1);
        auto res = http::Do("GET", addr, target, h, "", std::chrono::seconds(60));
        if (!res.ok() || res->Status != 200) {
          std::fprintf(stderr, "page %lld failed\n", static_cast<long long>(p));
          rc = 1;
          return;
        }
      }
    };
    auto walkStore = [&] {
      for (int64_t p = 0; p < pages; ++p) {
        auto page = db.ListSCIMUsers("", "", p * kPage, kPage);
        if (!page.ok() || page->Items.empty()) rc = 1;
      }
    };
    walkHTTP();  // warm-up of caches and connections
    walkStore();
    auto t0 = Steady::now();
    walkHTTP();
    double httpMs = ms(Steady::now() - t0).count();
    t0 = Steady::now();
    walkStore();
    double storeMs = ms(Steady::now() - t0).count();
    std::printf("%lld SCIM accounts, %lld pages of %lld\n", static_cast<long long>(users),
                static_cast<long long>(pages), static_cast<long long>(kPage));
    std::printf("GET /scim/v2/Users over HTTP: %9.1f ms in all, %7.2f ms per page\n", httpMs, httpMs / pages);
    std::printf("bare store read (ListSCIMUsers): %6.1f ms in all, %7.2f ms per page\n", storeMs, storeMs / pages);
    std::printf("ratio HTTP / store: %.1f\n", storeMs > 0 ? httpMs / storeMs : 0.0);
    hs.Shutdown();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
