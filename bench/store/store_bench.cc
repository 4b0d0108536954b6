// Store benchmark: listing packages and items and reading a package with 1,000 items on a database
// of 10,000 packages, each timed through the store and as a bare SELECT of the same rows on a
// second connection to the same file (stepping the rows and reading every column, nothing else).
//
// Usage: store_bench [database file]   (default: a new file in a temporary folder, removed after)
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bare_select.h"
#include "internal/store/content_internal.h"  // the store's own package SQL
#include "internal/store/store.h"

namespace {

using namespace tp;
using bench::bareSelect;
using bench::kItemCols;
using Clock = std::chrono::steady_clock;

// Every workspace gets 10,000 / 20 = 500 packages, and the five states of populate split these
// into 100 each, so the listing of one workspace in three states returns 300 rows.
constexpr int kWorkspaces = 20;
constexpr int kPackages = 10'000;
constexpr int kItemsPerPackage = 3;
constexpr int kBigItems = 1'000;
// An odd number leaves one middle value: after sorting 15 times, index 7 is the exact median.
constexpr int kRuns = 15;

[[noreturn]] void die(const std::string& what, const Err& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::exit(1);
}

// The median of kRuns timed runs after one warm-up, in milliseconds; fn returns the row count.
double timeIt(const std::function<size_t()>& fn, size_t& rows) {
  // The warm-up run is not timed, and its row count is the reference that each timed run is
  // compared with.
  rows = fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    size_t n = fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The time has been taken by now, so this check costs the figure nothing. A changed count only
    // warns, and the run still counts.
    if (n != rows) std::fprintf(stderr, "row count changed: %zu vs %zu\n", n, rows);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Two neighbouring numbers give states of the same shape that differ in title, slug, description
// and image file, which populate uses to make a draft that differs from its base.
boost::json::object pageState(int n) {
  return boost::json::object{
      {"title", "Page number " + std::to_string(n)},
      {"slug", "page-" + std::to_string(n)},
      {"seo",
       boost::json::object{{"description", "A page about things, number " + std::to_string(n)}, {"noindex", false}}},
      {"blocks", boost::json::array{boost::json::object{{"type", "text"}, {"body", "<p>Some text for the page.</p>"}},
                                    boost::json::object{{"type", "image"}, {"file", n}}}}};
}

// The ids that main needs for its queries, known only once populate has inserted the rows.
struct Fixture {
  int64_t bigPackage = 0;
  int64_t someWorkspace = 0;
};

Fixture populate(store::Store& s) {
  Fixture f;
  auto t0 = Clock::now();
  // One transaction holds the whole fill, so the thousands of inserts do not each pay for a commit
  // of their own.
  Err err = s.WithTx(Context::Background(), [&](store::Store& tx) -> Err {
    std::vector<int64_t> workspaces;
    for (int w = 0; w < kWorkspaces; ++w) {
      store::Workspace ws;
      ws.Name = "Workspace " + std::to_string(w);
      TP_RETURN_IF_ERROR(tx.CreateWorkspace(ws), "workspace");
      workspaces.push_back(ws.ID);
    }
    f.someWorkspace = workspaces[3];
    // Index 0 is never written below: those packages keep the state that CreatePackage gives them.
    const char* states[] = {"editing", "in_review", "ready", "published", "discarded"};
    for (int i = 0; i < kPackages; ++i) {
      store::Package p;
      p.WorkspaceID = workspaces[i % kWorkspaces];
      p.Title = "Package " + std::to_string(i);
      p.Description = "Changes to the site, batch " + std::to_string(i);
      p.ContentHash = "0123456789abcdef0123456789abcdef";
      p.Authors = {1, 2};
      TP_RETURN_IF_ERROR(tx.CreatePackage(p), "package");
      // Dividing by kWorkspaces first moves the state on only after a full round of workspaces.
      // With a plain i % 5 each workspace would hold a single state, as 20 is a multiple of 5.
      // Example: packages 3 and 23 both fall in workspace 3, with state indexes 0 and 1.
      if ((i / kWorkspaces) % 5 != 0) {
        p.State = states[(i / kWorkspaces) % 5];
        TP_RETURN_IF_ERROR(tx.SavePackage(p), "save package");
      }
      // The big package sits in the middle, at i = 5000, so it has ordinary packages before and
      // after it. The three-item case in main relies on the next one having the id that follows.
      int items = i == kPackages / 2 ? kBigItems : kItemsPerPackage;
      if (i == kPackages / 2) f.bigPackage = p.ID;
      for (int k = 0; k < items; ++k) {
        store::PackageItem it;
        it.PackageID = p.ID;
        it.Kind = "page";
        // Each package has a block of 10,000 ids, more than the 1,000 items of the largest, so no
        // id repeats: package 2 starts at 20001. The highest, 99,990,003, still fits an int.
        it.CMSID = i * 10'000 + k + 1;
        it.Op = "update";
        it.Area = "pages";
        it.Label = "/section/page-" + std::to_string(k);
        it.Path = it.Label;
        it.Base = pageState(k);
        it.Draft = pageState(k + 1);
        it.Authors = {1};
        it.UpdatedBy = "Editor";
        TP_RETURN_IF_ERROR(tx.AddItem(it), "item");
      }
    }
    return Err();
  });
  if (err) die("populate", err);
  std::printf("populated %d packages (%d with %d items, one with %d) in %.0f ms\n\n", kPackages, kPackages - 1,
              kItemsPerPackage, kBigItems, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as soon as it is measured, even when the output goes to a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  // Stays empty when the caller names a database file; the clean-up at the end tests this, so a
  // given file is kept.
  fs::path dir;
  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else {
    std::string tmpl = (fs::temp_directory_path() / "tp-store-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    path = (dir / "publish.db").string();
  }
  auto opened = store::Store::Open(path);
  if (!opened.ok()) die("open", opened.error());
  store::Store& s = **opened;

  Fixture f = populate(s);
  // Opened after populate, once the rows are committed. The connection cannot write, and waits up
  // to 5,000 ms for a lock.
  SQLite::Database bare(path, SQLite::OPEN_READONLY, 5000);

  // One comparison: the store call and the SQL must select the same rows, with args filling the
  // question marks in order.
  struct Case {
    const char* name;
    std::function<size_t()> store;
    std::string sql;
    std::vector<int64_t> args;
  };
  std::vector<std::string> noStates;
  std::vector<std::string> openStates = {"editing", "in_review", "ready"};
  // The filters are written twice, in the call and in the SQL, so a change to openStates must be
  // repeated in the IN list. GetPackage counts as one row, or zero on failure, so a failed read
  // shows up as a row difference.
  std::vector<Case> cases = {
      {"ListPackages(all)",
       [&] { return s.ListPackages(0, noStates).value().size(); },
       std::string(store::kPackageSelect) + " ORDER BY p.updated_at DESC, p.id DESC",
       {}},
      {"ListPackages(workspace, 3 states)",
       [&] { return s.ListPackages(f.someWorkspace, openStates).value().size(); },
       std::string(store::kPackageSelect) + " WHERE p.workspace_id = ? AND p.state IN ('editing', 'in_review', 'ready')"
                                            " ORDER BY p.updated_at DESC, p.id DESC",
       {f.someWorkspace}},
      {"GetPackage(1,000 items)",
       [&] { return s.GetPackage(f.bigPackage).ok() ? size_t{1} : size_t{0}; },
       std::string(store::kPackageSelect) + " WHERE p.id = ?",
       {f.bigPackage}},
      {"ListItems(1,000 items)",
       [&] { return s.ListItems(f.bigPackage).value().size(); },
       std::string(kItemCols) + " WHERE package_id = ? ORDER BY id",
       {f.bigPackage}},
      {"ListItems(3 items)",
       [&] { return s.ListItems(f.bigPackage + 1).value().size(); },
       std::string(kItemCols) + " WHERE package_id = ? ORDER BY id",
       {f.bigPackage + 1}},
  };

  std::printf("%-36s %8s %12s %12s %8s\n", "operation", "rows", "store ms", "bare ms", "ratio");
  for (const Case& c : cases) {
    size_t rowsStore = 0, rowsBare = 0;
    double store = timeIt(c.store, rowsStore);
    double raw = timeIt([&] { return bareSelect(bare, c.sql, c.args); }, rowsBare);
    // With different row counts the ratio would compare unequal work.
    if (rowsStore != rowsBare) std::fprintf(stderr, "%s: rows differ\n", c.name);
    std::printf("%-36s %8zu %12.3f %12.3f %7.1fx\n", c.name, rowsStore, store, raw, store / raw);
  }
  std::printf(
      "\n(median of %d runs each; bare = prepared SELECT of the same rows on a second "
      "connection, every column read)\n",
      kRuns);
  // "Reading a package with its items" as a handler does it: the package, then its items.
  size_t n = 0;
  // The sum, 1 + 1,000, merely gives timeIt a count to compare between runs.
  double both = timeIt([&] { return s.GetPackage(f.bigPackage).ok() + s.ListItems(f.bigPackage).value().size(); }, n);
  std::printf("GetPackage + ListItems of the 1,000-item package: %.3f ms\n", both);

  // Destroys the store before its folder is deleted; s must not be used from here on.
  opened->reset();
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
