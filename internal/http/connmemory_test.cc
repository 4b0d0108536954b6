#include "internal/http/connmemory.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>

#include "internal/http/budget.h"
#include "internal/http/http.h"

namespace tp::http::internal {
namespace {

constexpr size_t kMemMiB = 1 << 20;
constexpr size_t kFree = ServerConfig::kFreeRequestBytes;

// A connection's first free bytes count in the total but not in its key's share; what it holds
// past them counts under the key, moves with it, is refused past the budget without a change, and
// all of it goes back when the charge ends.
TEST(ConnMemory, CountsBeyondItsFreeBytesUnderItsKey) {
  RequestMemoryStats stats;
  auto budget = std::make_shared<RequestBudget>(16 * kMemMiB, &stats);
  const BudgetKey addr{"10.0.0.1", false}, account{"p", true};
  {
    ConnMemory m(budget, nullptr, nullptr);
    ASSERT_TRUE(m.Rekey(addr));
    EXPECT_TRUE(m.Take(kFree));  // within the free bytes: in the total, not in the share
    EXPECT_EQ(budget->Used(), kFree);
    EXPECT_EQ(budget->UsedBy(addr), 0u);
    EXPECT_TRUE(m.Take(kMemMiB));
    EXPECT_EQ(budget->UsedBy(addr), kMemMiB);
    EXPECT_EQ(stats.InUse.load(), kFree + kMemMiB);
    EXPECT_TRUE(m.Rekey(account));
    EXPECT_EQ(budget->UsedBy(account), kMemMiB);
    EXPECT_EQ(budget->UsedBy(addr), 0u);
    EXPECT_TRUE(m.Known());
    m.Give(kMemMiB / 2);
    EXPECT_EQ(budget->UsedBy(account), kMemMiB / 2);
    EXPECT_FALSE(m.Take(16 * kMemMiB));  // past the budget: nothing changes
    EXPECT_EQ(m.Held(), kFree + kMemMiB / 2);
    EXPECT_EQ(budget->Used(), kFree + kMemMiB / 2);
  }
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(stats.InUse.load(), 0u);
  ConnMemory unlimited(nullptr, nullptr, nullptr);  // without a budget nothing is counted
  EXPECT_TRUE(unlimited.Take(size_t(1) << 30));
}

// What a connection owns gives its charge back once, as it ends.
TEST(ConnMemory, ChargedObjectsGiveBackOnceAsTheyEnd) {
  auto mem = std::make_shared<ConnMemory>(std::make_shared<RequestBudget>(16 * kMemMiB), nullptr, nullptr);
  {
    Charged a(mem, 100);
    Charged b = std::move(a);
    a.Release();  // moved from: holds nothing
    EXPECT_EQ(mem->Held(), 100u);
    auto p = MakeChargedObject<std::array<char, 64>>(*mem);
    EXPECT_EQ(mem->Held(), 164u);
    p.reset();
    EXPECT_EQ(mem->Held(), 100u);
    b.Release();
    b.Release();
    EXPECT_EQ(mem->Held(), 0u);
    Charged c(mem, 10);
  }
  EXPECT_EQ(mem->Held(), 0u);
}

// A give past what is held (bytes given back twice) stops a debug build. The suite's name makes
// it run before the tests that start threads; the threadsafe style forks nothing mid-flight.
TEST(ConnMemoryDeathTest, GivingBackTwiceStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConnMemory mem(std::make_shared<RequestBudget>(16 * kMemMiB), nullptr, nullptr);
  ASSERT_TRUE(mem.Take(10));
  mem.Give(10);
  EXPECT_DEBUG_DEATH(mem.Give(10), "given back twice");
}

}  // namespace
}  // namespace tp::http::internal
