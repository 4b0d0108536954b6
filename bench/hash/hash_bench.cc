// Content-hash benchmark: the content hash of a package with 1,000 items holding about 10 MB of
// drafts (updates of pages, entries and global blocks with a few changed fields and blocks, new
// pages, deletions), next to `sha256sum` of the same serialized bytes read from a file, both
// timed in the same run (sha256sum started directly, its start-up included). Also shown: OpenSSL's
// SHA-256 of the bytes in process, the digest's own share of the content hash.
//
// Usage: hash_bench
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/draft/draft.h"

namespace {

using namespace tp;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 1'000;
constexpr int kBlocks = 20;    // blocks per page and global block
constexpr int kFields = 30;    // fields per collection entry
constexpr size_t kText = 270;  // characters of a block's body or a field
constexpr int kRuns = 15;

// The median of kRuns timed runs after one warm-up, in milliseconds.
double timeIt(const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Deterministic prose with the characters drafts hold: words, punctuation, markup, accents.
std::string text(int seed, size_t n) {
  static const char* words[] = {"publish",    "draft", "<em>review</em>", "caf\xC3\xA9", "the",
                                "\"quoted\"", "stage", "& more",          "line\nbreak", "approval"};
  std::string out;
  for (int i = 0; out.size() < n; ++i) {
    out += words[(seed * 7 + i * 3) % 10];
    out += ' ';
  }
  return out.substr(0, n);
}

bj::object block(int item, int i, int version) {
  return bj::object{{"id", "blk-" + std::to_string(i)},
                    {"type", i % 3 == 0 ? "hero" : "text"},
                    {"params", bj::object{{"title", "Block " + std::to_string(i) + " v" + std::to_string(version)},
                                          {"body", text(item + i + version, kText)},
                                          {"width", 0.5 * i},
                                          {"visible", true}}},
                    {"slots", bj::object{}}};
}

bj::array blocks(int item, int changedFrom) {
  bj::array out;
  for (int i = 0; i < kBlocks; ++i) out.push_back(block(item, i, i >= changedFrom && i < changedFrom + 2));
  return out;
}

bj::object page(int item, bool changed) {
  return bj::object{{"title", std::string(changed ? "New title " : "Title ") + std::to_string(item)},
                    {"slug", "page-" + std::to_string(item)},
                    {"meta_title", text(item, 60)},
                    {"published", true},
                    {"blocks", blocks(item, changed ? item % kBlocks : kBlocks)}};
}

bj::object entry(int item, bool changed) {
  bj::object data;
  for (int f = 0; f < kFields; ++f) {
    bool edit = changed && f % 10 == item % 10;
    data["field_" + std::to_string(f)] = text(item * 31 + f + edit, kText);
  }
  data["price"] = item * 1.25;
  return bj::object{{"data", std::move(data)}, {"published", !changed}};
}

std::vector<store::PackageItem> makePackage() {
  std::vector<store::PackageItem> items;
  for (int i = 0; i < kItems; ++i) {
    store::PackageItem it;
    it.ID = i + 1;
    int kind = i % 10;
    if (kind < 3) {  // page updates
      it.Kind = "page";
      it.Op = "update";
      it.CMSID = 1000 + i;
      it.ParentID = 7;
      it.Base = page(i, false);
      it.Draft = page(i, true);
    } else if (kind < 6) {  // entry updates
      it.Kind = "item";
      it.Op = "update";
      it.CollectionID = 1 + i % 4;
      it.CMSID = 5000 + i;
      it.Base = entry(i, false);
      it.Draft = entry(i, true);
    } else if (kind < 7) {  // global block updates
      it.Kind = "global";
      it.Op = "update";
      it.CMSID = 9000 + i;
      it.Base = bj::object{{"blocks", blocks(i, kBlocks)}};
      it.Draft = bj::object{{"blocks", blocks(i, 3)}};
    } else if (kind < 9) {  // new pages
      it.Kind = "page";
      it.Op = "create";
      it.TempKey = "new-" + std::to_string(i);
      it.ParentID = 7;
      it.LayoutID = 3;
      it.Draft = page(i, true);
    } else {  // deletions
      it.Kind = "item";
      it.Op = "delete";
      it.CollectionID = 2;
      it.CMSID = 7000 + i;
      it.Base = entry(i, false);
      it.Draft = it.Base;
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Runs sha256sum on the file (no shell in between) and gives the digest it prints.
std::string sha256sumOf(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string arg = path;
  char* argv[] = {const_cast<char*>("sha256sum"), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
    std::perror("posix_spawnp sha256sum");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out.substr(0, 64);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  std::vector<store::PackageItem> items = makePackage();
  size_t draftBytes = 0;
  for (const auto& it : items) {
    std::string s;
    draft::appendCanonical(s, it.Draft);
    draftBytes += s.size();
  }
  const std::string textBytes = draft::contentText(items);
  const std::string hash = draft::contentHash(items);

  std::string tmpl = (fs::temp_directory_path() / "tp-hash-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  std::string file = (dir / "content.json").string();
  std::ofstream(file, std::ios::binary) << textBytes;
  if (sha256sumOf(file) != hash) {
    std::fprintf(stderr, "sha256sum disagrees with the content hash\n");
    return 1;
  }

  double hashMs = timeIt([&] {
    if (draft::contentHash(items).size() != 64) std::abort();
  });
  double sumMs = timeIt([&] {
    if (sha256sumOf(file).size() != 64) std::abort();
  });
  double evpMs = timeIt([&] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(textBytes.data(), textBytes.size(), md, &n, EVP_sha256(), nullptr);
  });

  std::printf("package: %d items, drafts %.1f MB (canonical), hashed text %.2f MB\n", kItems, draftBytes / 1e6,
              textBytes.size() / 1e6);
  std::printf("%-44s %10s\n", "operation", "ms");
  std::printf("%-44s %10.2f\n", "contentHash (delta, serialization, SHA-256)", hashMs);
  std::printf("%-44s %10.2f\n", "sha256sum of the same bytes (file, process)", sumMs);
  std::printf("%-44s %10.2f\n", "  OpenSSL SHA-256 of the bytes in process", evpMs);
  std::printf("\nratio contentHash / sha256sum: %.2fx   (median of %d runs each)\n", hashMs / sumMs, kRuns);
  fs::remove_all(dir);
  return 0;
}
