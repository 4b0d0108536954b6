// Package benchmark, in two parts measured in one run.
//
// 1. Over HTTP against the fake CMS: the package view of a package with 200 items
//    ("GET /api/v1/packages/{id}") and the save of a 1 MB draft of a page
//    ("PUT /api/v1/packages/{id}/items/{item}", answered with the item view and its editor data),
//    each with the share of its time spent inside the CMS (the fake CMS's handler, timed).
// 2. On a database of 100,000 packages with 1,000,000 items: one workspace's open packages as the
//    package list reads them, and one package with its items as the package view reads them, each
//    next to the bare SELECT of the same rows on a second connection (every row stepped and every
//    column read, nothing else), as median and p99.
//
// Usage: packages_bench [-packages n] [-items n]   (defaults 100000 and 1000000; part 2 only)
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_select.h"
#include "bench/live_server.h"
#include "internal/cms/fakecms.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/server/server.h"
#include "internal/store/content_internal.h"  // the store's own package SQL
#include "internal/store/store.h"

namespace {

using namespace tp;
using bench::bareSelect;
using bench::die;
using bench::kItemCols;
using bench::tempDir;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 15;
constexpr int kViewItems = 200;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// The median of kRuns timed runs after one warm-up, in milliseconds.
double median(const std::function<void(int run)>& fn) {
  fn(-1);
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Steady::now();
    fn(i);
    ms.push_back(msSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A page in the item shape with n text blocks of about size characters each.
bj::object pageDraft(const std::string& title, int n, size_t size, int salt) {
  bj::array blocks;
  for (int i = 0; i < n; ++i) {
    std::string body = "<p>Block " + std::to_string(i) + " of the page, version " + std::to_string(salt) + ". ";
    while (body.size() < size) body += "Some running text about the things this page tells its readers. ";
    body.resize(size);
    body += "</p>";
    blocks.push_back(bj::object{{"id", "b" + std::to_string(i)},
                                {"type", "text"},
                                {"params", bj::object{{"body", std::move(body)}}},
                                {"slots", bj::object()}});
  }
  return bj::object{{"title", title}, {"slug", "page"}, {"blocks", std::move(blocks)}};
}

// ---- Part 1: HTTP against the fake CMS ----

void httpPart() {
  bench::liveServer c("tp-packages-bench");
  cms::fake::FakeCMS& fake = c.fake;
  store::Store& st = c.st();

  cms::Page home;
  home.Title = "Home";
  home.Path = "/";
  int64_t root = fake.AddPage(home);
  fake.Edit([&](cms::fake::State& s) { s.pages[root].page.RootID = root; });
  cms::Page target;
  target.Title = "Long read";
  target.Slug = "long-read";
  target.Path = "/long-read";
  target.ParentID = root;
  target.RootID = root;
  int64_t page = fake.AddPage(target);
  // The schema that the sync after connecting mirrors: the site and one block type.
  fake.Edit([&](cms::fake::State& s) {
    s.schema.Version = "s1";
    s.schema.Sites = {cms::Site{root, "Home", "en", {"example.com"}, true}};
    s.schema.BlockTypes = {cms::BlockType{"text", "Text", "", "", "", {{"body", "Body", "richtext"}}, {}}};
  });
  std::string site = "site:" + std::to_string(root);

  c.connect();
  const store::User& admin = c.admin();
  bj::value ws = c.ok("POST", "/api/v1/workspaces",
                      R"({"name":"Site","mounts":[{"kind":"page","ref":)" + std::to_string(root) + "}]}");
  int64_t wsID = ws.at("id").as_int64();
  bj::value view = c.ok("POST", "/api/v1/workspaces/" + std::to_string(wsID) + "/packages", R"({"title":"Bench"})");
  int64_t pkg = view.at("package").at("id").as_int64();
  std::string pkgPath = "/api/v1/packages/" + std::to_string(pkg);

  // 200 items of about 4 KB each, straight into the store; the last one through the API.
  for (int i = 1; i < kViewItems; ++i) {
    store::PackageItem it;
    it.PackageID = pkg;
    it.Kind = "page";
    it.CMSID = 100'000 + i;
    it.Op = "update";
    it.Area = site;
    it.Label = "Page " + std::to_string(i);
    it.Path = "/page-" + std::to_string(i);
    it.Base = pageDraft(it.Label, 8, 400, 0);
    it.Draft = pageDraft(it.Label, 8, 400, i % 3);
    it.Authors = {admin.ID};
    it.UpdatedBy = "root";
    if (Err e = st.AddItem(it)) die("item", e.Text());
  }
  bj::value added = c.ok("POST", pkgPath + "/items", R"({"kind":"page","id":)" + std::to_string(page) + "}");
  std::string itemPath = pkgPath + "/items/" + std::to_string(added.at("id").as_int64());

  // The package view.
  int64_t before = c.cmsNanos, calls = c.cmsCalls;
  size_t viewBytes = 0;
  double viewMS = median([&](int) { viewBytes = c.call("GET", pkgPath).Body.size(); });
  double viewCMS = double(c.cmsNanos - before) / 1e6 / (kRuns + 1);
  int viewCalls = int(c.cmsCalls - calls);
  if (c.ok("GET", pkgPath).at("items").as_array().size() != kViewItems) die("view", "not 200 items");

  // Saves of a 1 MB draft, each with other content.
  std::vector<std::string> bodies;
  for (int v = 0; v < 2; ++v) {
    bodies.push_back(json::Marshal(bj::object{{"data", pageDraft("Long read", 1780, 490, v)}}).value());
  }
  before = c.cmsNanos;
  calls = c.cmsCalls;
  double saveMS = median([&](int run) {
    auto res = c.call("PUT", itemPath, bodies[size_t(run + 1) % 2]);
    if (res.Status != 200) die("save", std::to_string(res.Status) + " " + res.Body.substr(0, 300));
  });
  double saveCMS = double(c.cmsNanos - before) / 1e6 / (kRuns + 1);
  int saveCalls = int(c.cmsCalls - calls);

  std::printf("Part 1: over HTTP against the fake CMS (median of %d runs after one warm-up)\n", kRuns);
  std::printf("%-44s %10s %12s %10s %10s\n", "operation", "ms", "in CMS ms", "CMS share", "CMS calls");
  std::printf("%-44s %10.2f %12.3f %9.1f%% %10.1f\n", "package view, 200 items", viewMS, viewCMS,
              100 * viewCMS / viewMS, double(viewCalls) / (kRuns + 1));
  std::printf("%-44s %10.2f %12.3f %9.1f%% %10.1f\n", "save of a 1 MB page draft (item view back)", saveMS, saveCMS,
              100 * saveCMS / saveMS, double(saveCalls) / (kRuns + 1));
  std::printf("(view %zu bytes; draft %zu bytes; CMS time = time inside the fake CMS's handler)\n\n", viewBytes,
              bodies[0].size());
}

// ---- Part 2: the store on 100,000 packages with 1,000,000 items ----

// Steps every row of sql and reads every column.
void storePart(int packages, int items) {
  std::string dir = tempDir("tp-packages-store-bench");
  std::string path = dir + "/publish.db";
  auto opened = store::Store::Open(path);
  if (!opened.ok()) die("open", opened.error().Text());
  store::Store& st = **opened;

  constexpr int kWorkspaces = 100;
  const int perPackage = std::max(1, items / packages);
  int64_t someWorkspace = 0, somePackage = 0;
  auto t0 = Steady::now();
  Err err = st.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    std::vector<int64_t> wss;
    for (int w = 0; w < kWorkspaces; ++w) {
      store::Workspace ws;
      ws.Name = "Workspace " + std::to_string(w);
      TP_RETURN_IF_ERROR(tx.CreateWorkspace(ws), "workspace");
      wss.push_back(ws.ID);
    }
    someWorkspace = wss[7];
    const char* states[] = {"editing", "in_review", "ready", "published", "discarded"};
    bj::object base{{"title", "A page"}, {"slug", "a-page"}, {"blocks", bj::array()}};
    bj::object draft{{"title", "A better page"}, {"slug", "a-page"}, {"blocks", bj::array()}};
    for (int i = 0; i < packages; ++i) {
      store::Package p;
      p.WorkspaceID = wss[i % kWorkspaces];
      p.Title = "Package " + std::to_string(i);
      p.ContentHash = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
      p.Authors = {1};
      TP_RETURN_IF_ERROR(tx.CreatePackage(p), "package");
      if ((i / kWorkspaces) % 5 != 0) {
        p.State = states[(i / kWorkspaces) % 5];
        TP_RETURN_IF_ERROR(tx.SavePackage(p), "save package");
      }
      if (i == packages / 2) somePackage = p.ID;
      for (int k = 0; k < perPackage; ++k) {
        store::PackageItem it;
        it.PackageID = p.ID;
        it.Kind = "page";
        it.CMSID = int64_t(i) * 100 + k + 1;
        it.Op = "update";
        it.Area = "site:1";
        it.Label = "Page " + std::to_string(k);
        it.Path = "/page-" + std::to_string(k);
        it.Base = base;
        it.Draft = draft;
        it.Authors = {1};
        it.UpdatedBy = "Editor";
        TP_RETURN_IF_ERROR(tx.AddItem(it), "item");
      }
    }
    return Err();
  });
  if (err) die("populate", err.Text());
  std::printf("Part 2: populated %d packages with %d items each (%d items) in %.0f s\n", packages, perPackage,
              packages * perPackage, msSince(t0) / 1000);
  opened->reset();  // reopened below, as the server would at start-up
  opened = store::Store::Open(path);
  if (!opened.ok()) die("reopen", opened.error().Text());
  store::Store& s = **opened;
  SQLite::Database bare(path, SQLite::OPEN_READONLY, 5000);

  const std::vector<std::string> open = {"editing", "in_review", "ready", "publishing", "publish_failed"};
  struct bench {
    const char* name;
    std::function<size_t()> viaStore;
    std::function<size_t()> viaBare;
  };
  std::vector<bench> cases = {
      {"one workspace's open packages", [&] { return s.ListPackages(someWorkspace, open).value().size(); },
       [&] {
         return bareSelect(bare,
                           std::string(store::kPackageSelect) +
                               " WHERE p.workspace_id = ? AND p.state IN ('editing', 'in_review', 'ready', "
                               "'publishing', 'publish_failed') ORDER BY p.updated_at DESC, p.id DESC",
                           {someWorkspace});
       }},
      {"one package with its items",
       [&] { return size_t(s.GetPackage(somePackage).ok()) + s.ListItems(somePackage).value().size(); },
       [&] {
         return bareSelect(bare, std::string(store::kPackageSelect) + " WHERE p.id = ?", {somePackage}) +
                bareSelect(bare, std::string(kItemCols) + " WHERE package_id = ? ORDER BY id", {somePackage});
       }},
  };
  // Enough runs for a p99 of their own; store and bare runs take turns, so a busy moment of the
  // machine falls on both.
  constexpr int kTailRuns = 500;
  std::printf("%-36s %6s %10s %10s %10s %10s %7s %7s\n", "operation", "rows", "store p50", "store p99", "bare p50",
              "bare p99", "p50 x", "p99 x");
  for (const bench& b : cases) {
    size_t rowsStore = 0, rowsBare = 0;
    std::vector<double> viaStore, viaBare;
    b.viaStore();
    b.viaBare();
    for (int i = 0; i < kTailRuns; ++i) {
      auto t0 = Steady::now();
      rowsStore = b.viaStore();
      viaStore.push_back(msSince(t0));
      auto t1 = Steady::now();
      rowsBare = b.viaBare();
      viaBare.push_back(msSince(t1));
    }
    std::sort(viaStore.begin(), viaStore.end());
    std::sort(viaBare.begin(), viaBare.end());
    auto at = [](const std::vector<double>& v, int pct) { return v[v.size() * pct / 100]; };
    if (rowsStore != rowsBare) std::fprintf(stderr, "%s: rows differ (%zu, %zu)\n", b.name, rowsStore, rowsBare);
    std::printf("%-36s %6zu %10.3f %10.3f %10.3f %10.3f %6.1fx %6.1fx\n", b.name, rowsStore, at(viaStore, 50),
                at(viaStore, 99), at(viaBare, 50), at(viaBare, 99), at(viaStore, 50) / at(viaBare, 50),
                at(viaStore, 99) / at(viaBare, 99));
  }
  std::printf(
      "(ms over %d runs each after one warm-up; bare = prepared SELECT of the same rows on a second "
      "connection, every column read; the package list has no paging, so its first page is the whole list)\n",
      kTailRuns);
  opened->reset();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int packages = 100'000, items = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-packages") packages = std::atoi(argv[i + 1]);
    if (k == "-items") items = std::atoi(argv[i + 1]);
  }
  if (packages < 1) die("usage", "-packages must be at least 1");
  httpPart();
  storePart(packages, items);
  return 0;
}
