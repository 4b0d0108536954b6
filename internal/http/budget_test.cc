#include "internal/http/budget.h"

#include <gtest/gtest.h>

namespace tp::http {
namespace {

constexpr size_t kMiB = 1 << 20;

// The limits of a 16 MiB budget: a quarter per address, an eighth of it with a large request,
// three quarters for large requests together, the rest for small ones.
TEST(RequestBudget, SharesTheBudget) {
  RequestBudget b(16 * kMiB);
  // One address: two bodies of 1 MiB fit its eighth, a third does not; small requests still pass.
  EXPECT_TRUE(b.Take("a", 0, kMiB));
  EXPECT_TRUE(b.Take("a", 0, kMiB));
  EXPECT_FALSE(b.Take("a", 0, kMiB));
  EXPECT_EQ(b.UsedBy("a"), 2 * kMiB);
  EXPECT_TRUE(b.Take("a", 0, 1000));
  // Small requests of one address stop at its quarter.
  while (b.Take("a", 0, RequestBudget::kSmall)) {
  }
  EXPECT_LE(b.UsedBy("a"), 4 * kMiB);
  EXPECT_GT(b.UsedBy("a"), 4 * kMiB - RequestBudget::kSmall);

  // Large requests of many addresses stop at three quarters of the budget; small ones go on.
  RequestBudget c(16 * kMiB);
  int admitted = 0;
  for (int i = 0; i < 40; ++i) admitted += c.Take("x" + std::to_string(i), 0, kMiB);
  EXPECT_EQ(admitted, 12);
  EXPECT_TRUE(c.Take("y", 0, RequestBudget::kSmall));
  // A holder that grows past kSmall becomes large, and what it held counts with the large ones.
  EXPECT_FALSE(c.Take("y", RequestBudget::kSmall, 1));
  // Giving back makes room again; a key that holds nothing is forgotten.
  c.Give("x0", kMiB, kMiB);
  EXPECT_EQ(c.UsedBy("x0"), 0u);
  EXPECT_TRUE(c.Take("y", RequestBudget::kSmall, 1));
  EXPECT_EQ(c.Used(), 11 * kMiB + RequestBudget::kSmall + 1);
}

TEST(RequestBudget, HoldGivesBackWhenItEnds) {
  RequestBudget b(16 * kMiB);
  {
    Hold h;
    h.Reset(&b, "a");
    EXPECT_TRUE(h.Grow(kMiB));
    EXPECT_TRUE(h.Set(kMiB / 2));
    EXPECT_FALSE(h.Grow(4 * kMiB));  // past the address's share: nothing changes
    EXPECT_EQ(h.Held(), kMiB / 2);
    EXPECT_EQ(b.Used(), kMiB / 2);
  }
  EXPECT_EQ(b.Used(), 0u);
  Hold free;  // without a budget nothing is counted
  EXPECT_TRUE(free.Grow(1u << 30));
}

}  // namespace
}  // namespace tp::http
