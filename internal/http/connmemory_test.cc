#include "internal/http/connmemory.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace tp::http::internal
