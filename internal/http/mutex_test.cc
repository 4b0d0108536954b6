#include "internal/http/mutex.h"

#include <gtest/gtest.h>

namespace tp::http::internal {
namespace {

// Taking a mutex while one of the same or a higher rank is held stops a debug build; the order
// of mutex.h, and a mutex taken again after its inner one was let go, pass.
TEST(MutexDeathTest, LockOrderIsCheckedInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    LockRank outer, inner;
    bool dies;
  };
  const Case cases[] = {
      {"core, then a connection", LockRank::kCore, LockRank::kConn, false},
      {"a connection's charge, then the budget", LockRank::kConnMemory, LockRank::kBudget, false},
      {"a connection, then a leaf", LockRank::kConn, LockRank::kLeaf, false},
      {"the budget, then core", LockRank::kBudget, LockRank::kCore, true},
      {"a connection's charge, then a connection", LockRank::kConnMemory, LockRank::kConn, true},
      {"a leaf, then another", LockRank::kLeaf, LockRank::kLeaf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex outer(c.outer), inner(c.inner);
    auto nest = [&] {
      MutexLock a(outer);
      MutexLock b(inner);
    };
    if (c.dies) {
      EXPECT_DEBUG_DEATH(nest(), "lock order");
    } else {
      nest();
    }
  }
  // What was let go no longer counts.
  Mutex budget(LockRank::kBudget), core(LockRank::kCore);
  budget.Lock();
  budget.Unlock();
  MutexLock again(core);
}

}  // namespace
}  // namespace tp::http::internal
