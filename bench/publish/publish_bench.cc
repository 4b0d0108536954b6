// Publish benchmark: a ready package of 1,000 collection-item updates is checked
// ("POST /api/v1/packages/{id}/publish/check") and published ("POST /api/v1/packages/{id}/publish")
// over HTTP against the fake CMS. Each figure stands next to the time spent inside the fake CMS's
// handler for the same requests (its reads for the check; its handling of the one batch for the
// publish), measured in the same run. Every run publishes a new package over the CMS's current
// state, so each publish sends a full batch.
//
// Usage: publish_bench [-items n] [-runs n]   (defaults 1000 and 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/cms/fakecms.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/server/drafts.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace {

using namespace tp;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int items = 1000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-items") items = std::atoi(argv[i + 1]);
    if (a == "-runs") runs = std::atoi(argv[i + 1]);
  }
  std::string tmpl = (fs::temp_directory_path() / "tp-publish-bench").string() + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp", tmpl);
  std::string dir = tmpl;
  auto opened = store::Store::Open(dir + "/publish.db");
  if (!opened.ok()) die("open", opened.error().Text());
  store::Store& st = **opened;

  // The fake CMS behind a front that times its handler, the batch separately.
  cms::fake::FakeCMS fake;
  std::atomic<int64_t> cmsNanos{0}, batchNanos{0};
  http::ServerConfig fc;
  fc.Addr = "127.0.0.1:0";
  fc.Handler = [h = fake.Handler(), &cmsNanos, &batchNanos](http::ResponseWriter& w, http::Request& r) {
    auto t0 = Steady::now();
    h(w, r);
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    cmsNanos += ns;
    if (r.Method == "POST" && r.Path == "/api/v1/batch") batchNanos += ns;
  };
  http::Server front(std::move(fc));
  if (Err e = front.Listen()) die("fake front", e.Text());
  std::thread frontServing([&] { (void)front.Serve(); });
  std::string cmsURL = "http://127.0.0.1:" + std::to_string(front.Port());
  std::vector<int64_t> ids;
  for (int i = 0; i < items; ++i) {
    cms::Item it;
    it.Data = {{"title", "Article " + std::to_string(i)}, {"body", "<p>First version of the text.</p>"}};
    it.Published = true;
    ids.push_back(fake.AddItem(5, it));
  }

  server::ServerOptions o;
  o.DataDir = dir;
  o.EncryptionKey = "0123456789abcdef0123456789abcdef-bench-key";
  auto srv = server::New(st, std::move(o));
  http::ServerConfig sc;
  sc.Addr = "127.0.0.1:0";
  sc.Handler = srv->Handler();
  http::Server web(std::move(sc));
  if (Err e = web.Listen()) die("listen", e.Text());
  std::thread serving([&] { (void)web.Serve(); });

  store::User admin;
  admin.Username = "root";
  admin.Role = "admin";
  if (Err e = st.CreateUser(admin, "bench password 1")) die("user", e.Text());
  auto token = st.CreateSessionFull(admin.ID, std::chrono::hours(12), "127.0.0.1", "bench", true, std::nullopt);
  if (!token.ok()) die("session", token.error().Text());
  std::string addr = "127.0.0.1:" + std::to_string(web.Port());
  auto call = [&](std::string_view method, const std::string& target, const std::string& body) {
    http::Header h;
    h.Set("Cookie", "tp_session=" + *token);
    h.Set("X-TP-CSRF", "1");
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto res = http::Do(method, addr, target, h, body, std::chrono::seconds(300));
    if (!res.ok()) die(target, res.error().Text());
    if (res->Status >= 300) die(target, std::to_string(res->Status) + " " + res->Body.substr(0, 400));
    return json::Parse(res->Body).value();
  };
  call("PUT", "/api/v1/cms", json::Marshal(bj::object{{"url", cmsURL}, {"token", fake.Token()}}).value());
  store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News"};
  if (Err e = st.PutCMSArea(area)) die("area", e.Text());
  if (Err e = st.SetCMSAreaState(area.Key, "released")) die("area", e.Text());
  bj::value ws = call("POST", "/api/v1/workspaces", R"({"name":"Site","mounts":[{"kind":"collection","ref":5}]})");
  int64_t wsID = ws.at("id").as_int64();

  std::vector<double> checkMS, checkCMS, publishMS, batchMS;
  size_t batchBytes = 0;
  for (int run = 0; run < runs + 1; ++run) {
    // A ready package whose items change every entry's body over the CMS's current state.
    store::Package p;
    p.WorkspaceID = wsID;
    p.Title = "Run " + std::to_string(run);
    p.CreatedBy = admin.ID;
    if (Err e = st.CreatePackage(p)) die("package", e.Text());
    Err err = st.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
      for (int64_t id : ids) {
        store::PackageItem it;
        it.PackageID = p.ID;
        it.Kind = "item";
        it.CollectionID = 5;
        it.CMSID = id;
        it.Op = "update";
        it.Area = "collection:5";
        fake.View([&](const cms::fake::State& s) {
          const cms::Item& x = s.items.at(5).at(id);
          it.Base = bj::object{{"data", x.Data}, {"published", x.Published}};
          it.BaseUpdatedAt = x.UpdatedAt;
        });
        it.Draft = it.Base;
        it.Draft["data"].as_object()["body"] = "<p>Version " + std::to_string(run) + " of the text.</p>";
        it.Authors = {admin.ID};
        TP_RETURN_IF_ERROR(tx.AddItem(it), "");
      }
      return {};
    });
    if (err) die("items", err.Text());
    p.ContentHash = server::contentHash(st.ListItems(p.ID).value());
    p.Authors = {admin.ID};
    p.State = "ready";
    if (Err e = st.SavePackage(p)) die("ready", e.Text());
    std::string path = "/api/v1/packages/" + std::to_string(p.ID);

    int64_t before = cmsNanos;
    auto t0 = Steady::now();
    bj::value res = call("POST", path + "/publish/check", "");
    double ms = msSince(t0);
    if (res.at("status").as_string() != "ok") die("check", bj::serialize(res.at("problems")));
    double inCMS = double(cmsNanos - before) / 1e6;

    int64_t batchBefore = batchNanos;
    auto t1 = Steady::now();
    bj::value out = call("POST", path + "/publish", "");
    double pubMS = msSince(t1);
    if (out.at("publish_outcome").at("state").as_string() != "published") die("publish", bj::serialize(out));
    double inBatch = double(batchNanos - batchBefore) / 1e6;
    if (run == 0) {
      batchBytes = st.GetPackage(p.ID)->PublishResult.size();
      continue;  // warm-up
    }
    checkMS.push_back(ms);
    checkCMS.push_back(inCMS);
    publishMS.push_back(pubMS);
    batchMS.push_back(inBatch);
  }

  std::printf("Publishing a package of %d collection-item updates (median of %d runs after one warm-up)\n", items, runs);
  std::printf("%-40s %12s %16s %8s\n", "operation", "server ms", "fake CMS ms", "ratio");
  double c = median(checkMS), cc = median(checkCMS), pm = median(publishMS), bm = median(batchMS);
  std::printf("%-40s %12.1f %16.1f %8.2f\n", "pre-publish check (all CMS reads)", c, cc, c / cc);
  std::printf("%-40s %12.1f %16.1f %8.2f\n", "publish (check again, store, send)", pm, bm, pm / bm);
  std::printf("(fake CMS ms: time inside its handler; for the publish only the batch; CMS answer %zu bytes)\n",
              batchBytes);

  web.Shutdown(std::chrono::seconds(5));
  serving.join();
  srv.reset();
  front.Shutdown(std::chrono::seconds(5));
  frontServing.join();
  opened->reset();
  fs::remove_all(dir);
  return 0;
}
