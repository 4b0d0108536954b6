// Test support for package store: a fresh database file in its own temporary folder, access to
// the store's private parts for the tests of this package, and the fixture base of tests that run
// once on the root store and once inside a transaction.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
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
  static Result<std::unique_ptr<txn>> beginCtx(Store& s, const Context& ctx) { return s.beginCtx(ctx); }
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

// Runs fn on st itself, or (inTx) inside a transaction on its child store; a failed transaction is
// a test failure.
inline void runRootOrTx(Store& st, bool inTx, const std::function<void(Store&)>& fn) {
  if (!inTx) {
    fn(st);
    return;
  }
  Err e = st.WithTx(Context::Background(), [&](Store& tx) {
    fn(tx);
    return Err();
  });
  EXPECT_FALSE(e) << e.Text();
}

// The fixture base of tests that run every check once on the root store and once on the child
// store of a transaction (the parameter; instantiate with ::testing::Values(false, true)): a
// fresh store on a fake clock.
class RootOrTxTest : public ::testing::TestWithParam<bool> {
 public:
  // The suffix of the parameter in test names.
  static std::string Name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tx" : "Root"; }

 protected:
  RootOrTxTest() { ts_->SetClock(clock_.AsClock()); }
  // Runs fn on the root store, or inside a transaction on its child store.
  void Run(const std::function<void(Store&)>& fn) { runRootOrTx(*ts_, GetParam(), fn); }
  int64_t now() const { return Unix(clock_.Now()); }

  FakeClock clock_;
  TempStore ts_;
};

}  // namespace tp::store
