// Test support for package store: a fresh database file in its own temporary folder, and access
// to the store's private parts for the tests of this package.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// Reaches the private parts of Store (tests of this package only).
class storeTestPeer {
 public:
  static querier db(const Store& s) { return s.db(); }
  static int64_t unix(const Store& s) { return s.unix(); }
  static Result<std::unique_ptr<txn>> beginCtx(Store& s, const Context& ctx) {
    return s.beginCtx(ctx);
  }
  static Result<std::unique_ptr<txn>> begin(Store& s) { return s.begin(); }
  // Opens path and runs the migrations up to version target only.
  static Result<std::unique_ptr<Store>> openAt(const std::string& path, int target) {
    return Store::open(path, target);
  }
  static std::shared_ptr<conn> connOf(const Store& s) { return s.c_; }
};

// A temporary folder, removed with everything in it when the value goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tp-store-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A migrated store on a new database file "publish.db" in a temporary folder.
struct TempStore {
  TempDir dir;
  std::unique_ptr<Store> store;
  TempStore() {
    auto s = Store::Open(dir.file("publish.db"));
    if (!s.ok()) throw std::runtime_error(s.error().Text());
    store = std::move(*s);
  }
  Store& operator*() { return *store; }
  Store* operator->() { return store.get(); }
};

}  // namespace tp::store
