// Test helper: opens the database given as the only argument and commits one row after another
// (ids following the highest present), writing the id of each committed row to standard output
// once its commit returned. Runs until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/store/testutil.h"

namespace {

tp::Err insert(tp::store::Store& s, int64_t id) {
  return s.WithTx(tp::Context::Background(), [&](tp::store::Store& tx) -> tp::Err {
    auto q = tp::store::storeTestPeer::db(tx);
    TP_RETURN_IF_ERROR(
        q.Exec("INSERT INTO audit_log (id, at, action, details) "
               "VALUES (?, ?, 'crash.test', ?)",
               {id, tp::store::storeTestPeer::unix(tx), std::string(200, 'x')}));
    return tx.SetSetting("crash_last", std::to_string(id));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto s = tp::store::Store::Open(argv[1]);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  int64_t last = 0;
  if (auto top = tp::store::storeTestPeer::db(**s).QueryRow("SELECT IFNULL(MAX(id), 0) FROM audit_log"); top.ok()) {
    top->Scan(last);
  }
  for (int64_t id = last + 1;; ++id) {
    if (tp::Err e = insert(**s, id)) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
    std::string line = std::to_string(id) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
