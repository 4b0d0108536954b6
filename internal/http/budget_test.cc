#include "internal/http/budget.h"

#include <gtest/gtest.h>

#include <vector>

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

// One request may pass its key's share, up to its part's limit, wherever the others leave that
// room: a few kilobytes held elsewhere do not fail a 4 MiB import at the least budget, and only a
// real shortage refuses it. The key's other requests keep within the share.
TEST(RequestBudget, OneRequestPassesTheShareWhereThereIsRoom) {
  struct Holding {
    BudgetKey key;
    size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Holding> before;  // what other holders (or this one, see held) hold already
    BudgetKey key;
    size_t held;  // what this holder holds of before
    size_t n;
    bool want;
  };
  const Case cases[] = {
      {"an import on an idle server", {}, Account("p"), 0, 4 * kMiB, true},
      {"an import while a client holds 40 KB", {{Addr("x"), 40 << 10}}, Account("p"), 0, 4 * kMiB, true},
      {"an import while accounts hold their shares",
       {{Account("q"), 2 * kMiB}, {Account("r"), 2 * kMiB}},
       Account("p"),
       0,
       4 * kMiB,
       true},
      {"an address's request up to the anonymous half", {{Addr("x"), 40 << 10}}, Addr("a"), 0, 7 * kMiB, true},
      {"not past the anonymous half", {{Addr("x"), kMiB}}, Addr("a"), 0, 7 * kMiB + 1, false},
      {"a request growing past the share", {{Addr("a"), 3 * kMiB}}, Addr("a"), 3 * kMiB, 3 * kMiB, true},
      {"the key's other requests and this one within the share", {{Addr("a"), kMiB}}, Addr("a"), 0, kMiB, true},
      {"the key's other requests and this one past the share", {{Addr("a"), kMiB}}, Addr("a"), 0, kMiB + 1, false},
      {"an account's second request past the share", {{Account("p"), 40 << 10}}, Account("p"), 0, 4 * kMiB, false},
      {"a real shortage",
       {{Addr("a"), 2 * kMiB},
        {Addr("b"), 2 * kMiB},
        {Addr("c"), 2 * kMiB},
        {Account("q"), 2 * kMiB},
        {Account("r"), 2 * kMiB},
        {Account("s"), 2 * kMiB}},
       Account("p"),
       0,
       4 * kMiB + 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget b(16 * kMiB);
    for (const Holding& h : c.before) ASSERT_TRUE(b.Take(h.key, 0, h.bytes));
    size_t used = b.Used();
    EXPECT_EQ(b.Take(c.key, c.held, c.n), c.want);
    EXPECT_EQ(b.Used(), used + (c.want ? c.n : 0));
  }
}

// Moving bytes to an account (the caller known from the header): all or nothing.
TEST(RequestBudget, MoveIsAllOrNothing) {
  RequestBudget c(16 * kMiB);
  EXPECT_TRUE(c.Take(Addr("a"), 0, 1));
  EXPECT_TRUE(c.Move(Addr("a"), Account("p"), 1));
  EXPECT_EQ(c.UsedBy(Addr("a")), 0u);
  EXPECT_EQ(c.UsedBy(Account("p")), 1u);
  EXPECT_TRUE(c.Take(Account("q"), 0, 13 * kMiB));
  EXPECT_TRUE(c.Take(Addr("b"), 0, 2 * kMiB));
  EXPECT_FALSE(c.Move(Addr("b"), Account("q"), 2 * kMiB));  // q's request holds past its share
  EXPECT_EQ(c.UsedBy(Addr("b")), 2 * kMiB);
  EXPECT_EQ(c.UsedBy(Account("q")), 13 * kMiB);
}

// A flood of refusals, each from an address of its own (as claimed addresses come), writes at most
// a line a second, and the lines account for every refusal and address between them.
TEST(RefusalLog, AtMostALineASecondInAll) {
  FakeClock clock;
  RefusalLog log(clock.AsClock());
  int lines = 0;
  uint64_t refusals = 0;
  size_t addresses = 0;
  for (int i = 0; i < 5000; ++i) {  // 5 s of refusals, one a millisecond
    if (auto line = log.Note("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))) {
      ++lines;
      refusals += line->refusals;
      addresses += line->addresses;
    }
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(refusals, 4001u);  // the refusals of the last second wait for the next line
  EXPECT_EQ(addresses, 4001u);
  auto next = log.Note("10.0.0.0");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->refusals, 1000u);
  EXPECT_EQ(next->addresses, 1000u);
}

// Distinct addresses are counted once, up to kMaxAddresses; a clock set back does not mute the log.
TEST(RefusalLog, CountsDistinctAddresses) {
  FakeClock clock;
  RefusalLog log(clock.AsClock());
  ASSERT_TRUE(log.Note("a"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(log.Note(i % 2 ? "a" : "b"));
  clock.Advance(std::chrono::seconds(1));
  auto line = log.Note("c");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->refusals, 11u);
  EXPECT_EQ(line->addresses, 3u);
  EXPECT_FALSE(line->atLeast);
  for (size_t i = 0; i <= RefusalLog::kMaxAddresses; ++i) EXPECT_FALSE(log.Note(std::to_string(i)));
  clock.Advance(std::chrono::seconds(-10));
  line = log.Note("x");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->addresses, RefusalLog::kMaxAddresses);
  EXPECT_TRUE(line->atLeast);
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
