#include "internal/http/core.h"

#include <gtest/gtest.h>

#include <optional>

namespace tp::http::internal {
namespace {

// A chosen connection counts what it held as leaving until it is kept after all or gone, once,
// under an address in the anonymous count too.
TEST(LeavingCount, GivesBackOnceAsItEnds) {
  Core core;
  {
    LeavingCount kept(core);
    std::optional<LeavingCount> gone(core);
    kept.Count(100, false);
    gone->Count(40, true);
    EXPECT_EQ(core.leaving.load(), 140u);
    EXPECT_EQ(core.leavingAnonymous.load(), 40u);
    kept.Release();  // its handler started: a candidate again
    kept.Release();
    EXPECT_EQ(core.leaving.load(), 40u);
    gone.reset();
    EXPECT_EQ(core.leaving.load(), 0u);
    EXPECT_EQ(core.leavingAnonymous.load(), 0u);
    kept.Count(7, true);  // chosen again
  }
  EXPECT_EQ(core.leaving.load(), 0u);
  EXPECT_EQ(core.leavingAnonymous.load(), 0u);
}

TEST(LeavingCountDeathTest, CountedTwiceStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Core core;
  LeavingCount c(core);
  c.Count(1, false);
  EXPECT_DEBUG_DEATH(c.Count(1, false), "counted twice");
}

}  // namespace
}  // namespace tp::http::internal
