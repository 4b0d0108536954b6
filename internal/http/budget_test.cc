#include "internal/http/budget.h"

#include <gtest/gtest.h>

namespace tp::http {
namespace {

constexpr size_t kMiB = 1 << 20;

BudgetKey Addr(std::string name) { return {std::move(name), false}; }
BudgetKey Account(std::string name) { return {std::move(name), true}; }

// The parts of a 16 MiB budget: an eighth per address or account, half for all addresses
// together, the other half only for known accounts.
TEST(RequestBudget, SharesTheBudget) {
  RequestBudget b(16 * kMiB);
  // One address: its eighth, not more.
  EXPECT_TRUE(b.Take(Addr("a"), 0, kMiB));
  EXPECT_TRUE(b.Take(Addr("a"), 0, kMiB));
  EXPECT_FALSE(b.Take(Addr("a"), 0, 1));
  // Four addresses fill the anonymous half; a fifth gets nothing of the rest.
  for (const char* k : {"b", "c", "d"}) EXPECT_TRUE(b.Take(Addr(k), 0, 2 * kMiB));
  EXPECT_FALSE(b.Take(Addr("e"), 0, 1));
  // Known accounts take the other half, each its eighth; an account's name is no address.
  EXPECT_TRUE(b.Take(Account("a"), 0, 2 * kMiB));
  EXPECT_FALSE(b.Take(Account("a"), 0, 1));
  for (const char* k : {"x", "y", "z"}) EXPECT_TRUE(b.Take(Account(k), 0, 2 * kMiB));
  EXPECT_FALSE(b.Take(Account("w"), 0, 1));  // everything is held
  EXPECT_EQ(b.Used(), 16 * kMiB);
  // Giving back makes room again; a key that holds nothing is forgotten.
  b.Give(Addr("a"), 2 * kMiB);
  EXPECT_EQ(b.UsedBy(Addr("a")), 0u);
  EXPECT_EQ(b.UsedBy(Account("a")), 2 * kMiB);
  EXPECT_TRUE(b.Take(Account("w"), 0, kMiB));  // known requests may use what addresses leave
  EXPECT_TRUE(b.Take(Addr("e"), 0, kMiB));
  EXPECT_FALSE(b.Take(Addr("e"), 0, 1));
}

// A holder alone in the budget may pass its key's share, up to its part: on an idle server a
// body as large as a route allows passes even at the least budget.
TEST(RequestBudget, AlonePassesTheShare) {
  RequestBudget b(16 * kMiB);
  EXPECT_TRUE(b.Take(Addr("a"), 0, 4 * kMiB));
  EXPECT_TRUE(b.Take(Addr("a"), 4 * kMiB, 4 * kMiB));
  EXPECT_FALSE(b.Take(Addr("a"), 8 * kMiB, 1));  // the anonymous half
  EXPECT_FALSE(b.Take(Addr("b"), 0, 1));
  RequestBudget c(16 * kMiB);
  EXPECT_TRUE(c.Take(Addr("a"), 0, 1));
  EXPECT_FALSE(c.Take(Addr("b"), 0, 3 * kMiB));  // not alone: the share holds
  // Moving bytes to an account: all or nothing.
  EXPECT_TRUE(c.Move(Addr("a"), Account("p"), 1));
  EXPECT_EQ(c.UsedBy(Addr("a")), 0u);
  EXPECT_EQ(c.UsedBy(Account("p")), 1u);
  EXPECT_TRUE(c.Take(Account("q"), 0, 2 * kMiB));
  EXPECT_TRUE(c.Take(Addr("b"), 0, kMiB));
  EXPECT_FALSE(c.Move(Addr("b"), Account("q"), kMiB));
  EXPECT_EQ(c.UsedBy(Addr("b")), kMiB);
}

TEST(RequestBudget, HoldCountsBeyondItsFreeBytes) {
  RequestMemoryStats stats;
  RequestBudget b(16 * kMiB, &stats);
  {
    Hold h;
    h.Reset(&b, Addr("a"), 16 << 10);
    EXPECT_TRUE(h.Grow(16 << 10));  // within the free bytes: nothing counted
    EXPECT_EQ(b.Used(), 0u);
    EXPECT_TRUE(h.Grow(kMiB));
    EXPECT_EQ(b.Used(), kMiB);
    EXPECT_EQ(stats.InUse.load(), kMiB);
    EXPECT_TRUE(h.Rekey(Account("p")));
    EXPECT_EQ(b.UsedBy(Account("p")), kMiB);
    EXPECT_TRUE(h.Set(kMiB / 2));
    EXPECT_FALSE(h.Grow(16 * kMiB));  // past the budget: nothing changes
    EXPECT_EQ(h.Held(), kMiB / 2);
  }
  EXPECT_EQ(b.Used(), 0u);
  EXPECT_EQ(stats.InUse.load(), 0u);
  Hold free;  // without a budget nothing is counted
  EXPECT_TRUE(free.Grow(1u << 30));
}

TEST(RequestBudget, ClientKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ClientKey(in), want) << in;
}

}  // namespace
}  // namespace tp::http
