#include "internal/server/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tp::server {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RateLimiter, WindowBoundsOnANanosecondClock) {
  FakeClock clock;
  const Time t0 = clock.Now();
  rateLimiter lim(120, seconds(60), clock.AsClock());
  // Each step: the clock reading, then whether the next request is allowed and the count after it.
  struct step {
    Duration at;  // since t0
    bool allowed;
    int64_t n;
  };
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(lim.allow("10.0.0.1")) << "request " << i;
  const step steps[] = {
      {seconds(0), false, 121},                 // the 121st
      {seconds(30), false, 122},                // inside the window
      {seconds(60), false, 123},                // exactly one window later: still the old one
      {seconds(60) + nanoseconds(1), true, 1},  // one nanosecond more: a new window
      {seconds(60) + nanoseconds(1), true, 2},
  };
  for (const step& s : steps) {
    clock.Set(t0 + s.at);
    EXPECT_EQ(lim.allow("10.0.0.1"), s.allowed) << s.at.count() << " ns";
    EXPECT_EQ(lim.countForTesting("10.0.0.1"), s.n) << s.at.count() << " ns";
  }
}

TEST(RateLimiter, RefusalsCountButDoNotProlongTheWindow) {
  FakeClock clock;
  const Time t0 = clock.Now();
  rateLimiter lim(120, seconds(60), clock.AsClock());
  for (int i = 0; i < 620; ++i) {
    clock.Set(t0 + seconds(i % 60));
    lim.allow("k");
  }
  EXPECT_EQ(lim.countForTesting("k"), 620);
  clock.Set(t0 + seconds(60) + nanoseconds(1));
  EXPECT_TRUE(lim.allow("k"));
  EXPECT_EQ(lim.countForTesting("k"), 1);
}

TEST(RateLimiter, KeysAndInstancesAreIndependent) {
  FakeClock clock;
  rateLimiter a(2, seconds(60), clock.AsClock());
  rateLimiter b(2, seconds(60), clock.AsClock());
  EXPECT_TRUE(a.allow("x"));
  EXPECT_TRUE(a.allow("x"));
  EXPECT_FALSE(a.allow("x"));
  EXPECT_TRUE(a.allow("y"));
  EXPECT_TRUE(a.allow("y"));
  EXPECT_TRUE(b.allow("x"));
  EXPECT_TRUE(b.allow("x"));
  EXPECT_FALSE(b.allow("x"));
}

TEST(RateLimiter, AClockSteppingBackKeepsTheWindow) {
  FakeClock clock;
  const Time t0 = clock.Now();
  rateLimiter lim(1, seconds(60), clock.AsClock());
  EXPECT_TRUE(lim.allow("k"));
  clock.Set(t0 - seconds(3600));
  EXPECT_FALSE(lim.allow("k"));
  clock.Set(t0 + seconds(60));
  EXPECT_FALSE(lim.allow("k"));
  clock.Set(t0 + seconds(60) + nanoseconds(1));
  EXPECT_TRUE(lim.allow("k"));
}

TEST(RateLimiter, SweepsOnlyAboveTenThousandKeys) {
  FakeClock clock;
  const Time t0 = clock.Now();
  rateLimiter lim(1, seconds(60), clock.AsClock());
  // 9,999 keys whose windows will run out, and one that stays current.
  for (int i = 0; i < 9999; ++i) lim.allow("old" + std::to_string(i));
  clock.Set(t0 + seconds(30));
  EXPECT_TRUE(lim.allow("fresh"));
  ASSERT_EQ(lim.keysForTesting(), 10000u);

  // 10,000 held: nothing is swept although most windows have run out.
  clock.Set(t0 + seconds(61));
  EXPECT_TRUE(lim.allow("new1"));
  EXPECT_EQ(lim.keysForTesting(), 10001u);

  // 10,001 held: the call sweeps every run-out window before it counts its own key; "old0" gets
  // a fresh window, the current ones stay.
  EXPECT_TRUE(lim.allow("old0"));
  EXPECT_EQ(lim.keysForTesting(), 3u);  // fresh, new1, old0
  EXPECT_EQ(lim.countForTesting("old0"), 1);
  EXPECT_FALSE(lim.allow("fresh"));
  EXPECT_FALSE(lim.allow("new1"));
}

TEST(RateLimiter, NoCapWhileEveryWindowIsCurrent) {
  FakeClock clock;
  rateLimiter lim(1, seconds(60), clock.AsClock());
  for (int i = 0; i < 10005; ++i) lim.allow(std::to_string(i));
  EXPECT_EQ(lim.keysForTesting(), 10005u);
  EXPECT_FALSE(lim.allow("0"));
}

}  // namespace
}  // namespace tp::server
