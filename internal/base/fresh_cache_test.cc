#include "internal/base/fresh_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace tp {
namespace {

using namespace std::chrono_literals;

TEST(FreshCache, KeepsForAsLongAsTheFetchSays) {
  FakeClock clock;
  FreshCache<int, std::string> cache(clock.AsClock());
  int fetches = 0;
  auto fetch = [&](std::string v, Duration keep) {
    return [&fetches, v, keep] {
      ++fetches;
      return FreshCache<int, std::string>::Fetched{v, keep};
    };
  };
  EXPECT_EQ(cache.get(1, fetch("a", 10s)), "a");
  EXPECT_EQ(cache.get(1, fetch("b", 10s)), "a");  // fresh: not fetched
  EXPECT_EQ(cache.get(2, fetch("x", 0s)), "x");   // not kept
  EXPECT_EQ(cache.get(2, fetch("y", 5s)), "y");
  EXPECT_EQ(fetches, 3);
  clock.Advance(10s);  // key 1 is stale at exactly its age
  EXPECT_EQ(cache.get(1, fetch("c", 10s)), "c");
  EXPECT_EQ(cache.get(2, fetch("z", 5s)), "z");
  EXPECT_EQ(fetches, 5);
  cache.clear();
  EXPECT_EQ(cache.get(1, fetch("d", 10s)), "d");
}

// A value read before a clear reaches its caller but is not kept.
TEST(FreshCache, ClearDuringFetchDropsItsValue) {
  FakeClock clock;
  FreshCache<int, std::string> cache(clock.AsClock());
  using F = FreshCache<int, std::string>::Fetched;
  EXPECT_EQ(cache.get(1,
                      [&] {
                        cache.clear();  // as another thread would while the source answers
                        return F{"old", 60s};
                      }),
            "old");
  EXPECT_EQ(cache.get(1, [] { return F{"new", 60s}; }), "new");
  EXPECT_EQ(cache.get(1, [] { return F{"newer", 60s}; }), "new");
}

// A caller that misses while a fetch of its key runs gets that fetch's value without asking the
// source, unless that fetch kept nothing; then it asks itself.
TEST(FreshCache, OneFetchPerKeyAtATime) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "first fetch kept" : "first fetch failed");
    FakeClock clock;
    FreshCache<int, std::string> cache(clock.AsClock());
    using F = FreshCache<int, std::string>::Fetched;
    std::promise<void> started, release;
    auto first = std::async(std::launch::async, [&] {
      return cache.get(1, [&] {
        started.set_value();
        release.get_future().wait();
        return F{"first", kept ? 60s : 0s};
      });
    });
    started.get_future().wait();
    std::atomic<int> asked{0};
    auto second = std::async(std::launch::async, [&] {
      return cache.get(1, [&] {
        ++asked;
        return F{"second", 60s};
      });
    });
    release.set_value();
    EXPECT_EQ(first.get(), "first");
    EXPECT_EQ(second.get(), kept ? "first" : "second");
    EXPECT_EQ(asked.load(), kept ? 0 : 1);
  }
}

}  // namespace
}  // namespace tp
