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
#include <string>
#include <vector>

#include "bench/live_server.h"
#include "internal/server/drafts.h"

namespace {

using namespace tp;
using bench::die;
namespace bj = boost::json;
using Steady = std::chrono::steady_clock;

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
  // The fake CMS's handling of the batch is timed on its own.
  std::atomic<int64_t> batchNanos{0};
  bench::liveServer live("tp-publish-bench");
  cms::fake::FakeCMS& fake = live.fake;
  live.onCMS = [&batchNanos](const http::Request& r, int64_t ns) {
    if (r.Method == "POST" && r.Path == "/api/v1/batch") batchNanos += ns;
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < items; ++i) {
    cms::Item it;
    it.Data = {{"title", "Article " + std::to_string(i)}, {"body", "<p>First version of the text.</p>"}};
    it.Published = true;
    ids.push_back(fake.AddItem(5, it));
  }
  live.connect();
  store::Store& st = live.st();
  const store::User& admin = live.admin();
  auto call = [&](std::string_view method, const std::string& target, const std::string& body) {
    return live.ok(method, target, body);
  };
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

    int64_t before = live.cmsNanos;
    auto t0 = Steady::now();
    bj::value res = call("POST", path + "/publish/check", "");
    double ms = msSince(t0);
    if (res.at("status").as_string() != "ok") die("check", bj::serialize(res.at("problems")));
    double inCMS = double(live.cmsNanos - before) / 1e6;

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

  return 0;
}
