// Publish benchmark: a ready package of 1,000 collection-item updates is checked
// ("POST /api/v1/packages/{id}/publish/check") and published ("POST /api/v1/packages/{id}/publish")
// over HTTP against the fake CMS, once with no CMS latency and once with a per-request latency
// (5 ms unless -latency says otherwise), in one run of the program. Next to each figure stand,
// measured in the same rounds through a CMS client of the same kind: the bare reads of the same
// 1,000 entries, as many at a time as the check reads them (and half and twice as many), and the
// batch of the publish sent alone (same operations under a new key). Every round publishes a new package over the CMS's
// current state, so each publish sends a full batch.
//
// Usage: publish_bench [-items n] [-runs n] [-latency ms]   (defaults 1000, 5 and 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/live_server.h"
#include "internal/server/drafts.h"
#include "internal/server/publish.h"

namespace {

using namespace tp;
using bench::die;
namespace bj = boost::json;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

struct figure {
  std::vector<double> ms;
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return *std::min_element(ms.begin(), ms.end()); }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

void row(const char* name, const figure& f) {
  std::printf("  %-44s %10.1f %10.1f %10.1f\n", name, f.median(), f.min(), f.max());
}

}  // namespace

int main(int argc, char** argv) {
  int items = 1000, runs = 5;
  double latencyMS = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-items") items = std::atoi(argv[i + 1]);
    if (a == "-runs") runs = std::atoi(argv[i + 1]);
    if (a == "-latency") latencyMS = std::atof(argv[i + 1]);
  }
  if (items < 1 || runs < 1) die("usage", "publish_bench [-items n] [-runs n] [-latency ms]");
  bench::liveServer live("tp-publish-bench");
  cms::fake::FakeCMS& fake = live.fake;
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
  // The benchmark's own client: same kind, same shared transport as the server's.
  cms::Client cl = cms::New(live.cmsURL(), fake.Token());
  cms::Client slow = cl.WithTimeout(std::chrono::seconds(120));

  std::printf(
      "Publishing a package of %d collection-item updates against the fake CMS; median, min and max of %d\n"
      "rounds after one warm-up, in ms; reads %zu at a time\n",
      items, runs, server::kCMSReadsAtOnce);
  int round = 0;
  for (double latency : {0.0, latencyMS}) {
    fake.Edit([&](cms::fake::State& s) { s.latency = std::chrono::microseconds(int64_t(latency * 1000)); });
    figure check, publish, bare, batch, bareFewer, bareMore;
    for (int run = 0; run < runs + 1; ++run, ++round) {
      // A ready package whose items change every entry's body over the CMS's current state.
      store::Package p;
      p.WorkspaceID = wsID;
      p.Title = "Round " + std::to_string(round);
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
          it.Draft["data"].as_object()["body"] = "<p>Version " + std::to_string(round) + " of the text.</p>";
          it.Authors = {admin.ID};
          TP_RETURN_IF_ERROR(tx.AddItem(it));
        }
        return {};
      });
      if (err) die("items", err.Text());
      p.ContentHash = server::contentHash(st.ListItems(p.ID).value());
      p.Authors = {admin.ID};
      p.State = "ready";
      if (Err e = st.SavePackage(p)) die("ready", e.Text());
      std::string path = "/api/v1/packages/" + std::to_string(p.ID);

      // The bare reads of the same entries, as many at a time as the check (and, for the choice
      // of that number, half and twice as many).
      auto bareReads = [&](size_t width) {
        auto t0 = Steady::now();
        Err readErr = server::forEachBounded(Context::Background(), ids.size(), width,
                                             [&](size_t i) -> Err { return ErrOf(cl.Item({}, "5", ids[i])); });
        if (readErr) die("bare reads", readErr.Text());
        return msSince(t0);
      };
      double fewerMS = bareReads(server::kCMSReadsAtOnce / 2);
      double moreMS = bareReads(server::kCMSReadsAtOnce * 2);
      double bareMS = bareReads(server::kCMSReadsAtOnce);

      auto t1 = Steady::now();
      bj::value res = call("POST", path + "/publish/check", "");
      double checkMS = msSince(t1);
      if (res.at("status").as_string() != "ok") die("check", bj::serialize(res.at("problems")));

      auto t2 = Steady::now();
      bj::value out = call("POST", path + "/publish", "");
      double publishMS = msSince(t2);
      if (out.at("publish_outcome").at("state").as_string() != "published") die("publish", bj::serialize(out));
      // The live snapshots are read and stored after the answer: wait for them, so that their
      // reads do not fall into the next figures.
      for (auto until = Steady::now() + std::chrono::seconds(60);;) {
        auto items = live.st().ListItems(p.ID);
        if (!items.ok()) die("items", items.error().Text());
        if (std::all_of(items->begin(), items->end(), [](const auto& it) { return it.LiveSnapshot.has_value(); }))
          break;
        if (Steady::now() > until) die("snapshots", "not stored within a minute");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }

      // The batch alone: the stored operations again under a key of their own, over the state
      // the publish left.
      auto sentBatches = fake.RequestsTo("POST", "/api/v1/batch");
      if (sentBatches.empty()) die("batch body", "no batch was sent");
      cms::BatchRequest req;
      if (Err e = json::Decode(sentBatches.back().Body, req)) die("batch body", e.Text());
      fake.ClearRequests();
      fake.View([&](const cms::fake::State& s) {
        for (auto& op : req.Ops) {
          if (op.ID) op.BaseUpdatedAt = s.items.at(5).at(*op.ID).UpdatedAt;
        }
      });
      req.IdempotencyKey = "bench-alone-" + std::to_string(round);
      auto t3 = Steady::now();
      auto sent = slow.Batch({}, req.IdempotencyKey, req.OnBehalfOf, req.Ops);
      double batchMS = msSince(t3);
      if (!sent.ok()) die("batch", sent.error().Text());

      if (run == 0) continue;  // warm-up
      check.ms.push_back(checkMS);
      publish.ms.push_back(publishMS);
      bare.ms.push_back(bareMS);
      batch.ms.push_back(batchMS);
      bareFewer.ms.push_back(fewerMS);
      bareMore.ms.push_back(moreMS);
    }
    std::printf("\nCMS latency %.1f ms per request                    %10s %10s %10s\n", latency, "median", "min",
                "max");
    row("pre-publish check over HTTP", check);
    row("publish over HTTP (check, store, send, record)", publish);
    row("bare reads of the same entries", bare);
    row("the batch alone", batch);
    std::string fewer = "bare reads, " + std::to_string(server::kCMSReadsAtOnce / 2) + " at a time";
    std::string more = "bare reads, " + std::to_string(server::kCMSReadsAtOnce * 2) + " at a time";
    row(fewer.c_str(), bareFewer);
    row(more.c_str(), bareMore);
    std::printf("  check / bare reads (medians)                 %10.2f\n", check.median() / bare.median());
    std::printf("  publish / (check + batch) (medians)          %10.2f\n",
                publish.median() / (check.median() + batch.median()));
  }
  return 0;
}
