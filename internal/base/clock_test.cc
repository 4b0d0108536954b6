#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tp {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepWakesOnAdvance) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(10s));
    woke++;
  });
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(9s);  // not far enough: the sleeper waits on
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0);

  // Set wakes too, and a zero sleep returns at once.
  std::thread again([&] { EXPECT_TRUE(clock.Sleep(1h)); });
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Set(clock.Now() + 2h);
  again.join();
  EXPECT_TRUE(clock.Sleep(0s));
}

}  // namespace
}  // namespace tp
