// The rule of who gives way when room is short (room.h), over holders made up for each case.
#include "internal/http/room.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tp::http::internal {
namespace {

// A holder whose bytes last moved `ago` before now.
struct Made {
  // Used as the holder's key unchanged, without RoomKey.
  const char* key;
  size_t weight;
  Stage stage;
  std::chrono::milliseconds ago;
};

TEST(GiveWay, OrderOfWhoGivesWay) {
  using namespace std::chrono_literals;
  constexpr auto N = Stage::kNothing, H = Stage::kHeader, S = Stage::kStream, Q = Stage::kQueued, B = Stage::kBody,
                 R = Stage::kRunning, L = Stage::kLeaving;
  constexpr size_t kAll = 1000;  // a need none of the cases meets: the whole order
  struct Case {
    const char* name;
    std::vector<Made> holders;
    // A need of 0 still takes one holder, because GiveWay checks the need only after its first
    // choice.
    size_t need, most;
    // Indices into holders in the order they give way, so the same set in another order fails.
    std::vector<size_t> want;
    std::optional<size_t> asking = std::nullopt;
  };
  // Totals drop as holders are chosen. With a holding 4+4 and b 5, index 1 goes first (moved
  // longest ago), a falls to 4, then b's 5 is the most and index 2 brings the sum to 9. In the
  // leaving case flood holds 3, gives index 1 and keeps 2 that are on their way, so honest with 1
  // is spared.
  const Case cases[] = {
      {"the key holding the most goes first, however fresh its holders",
       {{"flood", 1, H, 10ms}, {"flood", 1, H, 20ms}, {"honest", 1, H, 60s}},
       0,
       1,
       {1}},
      {"within its key a header first, then what sent nothing, a stream, a queued request, a body",
       {{"a", 1, B, 90s}, {"a", 1, N, 0ms}, {"a", 1, H, 5ms}, {"a", 1, Q, 80s}, {"a", 1, S, 70s}},
       kAll,
       5,
       {2, 1, 4, 3, 0}},
      {"a brand-new connection goes before a body that paused 1.5 s",
       {{"honest", 1, B, 1500ms}, {"new", 1, N, 0ms}},
       0,
       1,
       {1}},
      {"within a stage the longest without progress first, a recent move last",
       {{"a", 1, H, 100ms}, {"a", 1, H, 5s}, {"a", 1, H, 3s}},
       kAll,
       3,
       {1, 2, 0}},
      {"a running request counts in its key's total and is never chosen",
       {{"busy", 1, R, 0ms}, {"busy", 1, R, 0ms}, {"busy", 1, N, 0ms}, {"other", 1, N, 9s}, {"other", 1, N, 8s}},
       kAll,
       5,
       {2, 3, 4}},
      {"totals are compared again after each: one key never makes another give way while it holds more",
       {{"a", 4, H, 1s}, {"a", 4, H, 2s}, {"b", 5, H, 3s}},
       9,
       3,
       {1, 2}},
      {"it stops once what it chose covers the need",
       {{"a", 10, H, 1s}, {"a", 10, H, 2s}, {"a", 10, H, 3s}},
       15,
       3,
       {2, 1}},
      {"keys holding alike fall back to stage and progress",
       {{"p1", 1, B, 9s}, {"p2", 1, H, 2s}, {"p3", 1, H, 4s}, {"p4", 1, N, 0ms}},
       kAll,
       4,
       {2, 1, 3, 0}},
      {"none when nothing may be chosen", {{"a", 1, R, 9s}}, 0, 1, {}},
      {"while a key's holders are leaving, keys holding less wait for its room",
       {{"flood", 2, L, 0ms}, {"flood", 1, H, 2s}, {"honest", 1, H, 9s}},
       kAll,
       3,
       {1}},
      {"room asked for a flood comes from its own key, never from one holding less",
       {{"flood", 1, R, 0ms}, {"flood", 1, H, 2s}, {"flood", 1, R, 0ms}, {"honest", 1, B, 9s}},
       kAll,
       4,
       {1},
       0},
      {"room asked for a small key comes from keys holding as much or more",
       {{"small", 1, R, 0ms}, {"big", 1, N, 2s}, {"big", 1, N, 1s}},
       kAll,
       3,
       {1, 2},
       0},
  };
  // Read once for all cases, so ages are exact: a holder 1s old is exactly kRecent old, which no
  // longer counts as recent.
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RoomHolder> holders;
    for (const Made& m : c.holders) {
      // GiveWay compares moved and kRecent in steady clock ticks, so the milliseconds are
      // converted before subtracting.
      auto ago = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m.ago).count();
      // Pushed in table order, which keeps the indices in want and asking valid.
      holders.push_back({m.key, m.weight, m.stage, now - ago});
    }
    // A failed case does not stop the ones after it. onItsWay stays null here, so only the chosen
    // indices are checked.
    EXPECT_EQ(GiveWay(holders, c.need, c.most, now, c.asking), c.want);
  }
}

TEST(GiveWay, AccountsAndAddressesNeverShareAKey) {
  EXPECT_NE(RoomKey("10.0.0.1", false), RoomKey("10.0.0.1", true));
  EXPECT_EQ(RoomKey("10.0.0.1", false), "10.0.0.1");
}

}  // namespace
}  // namespace tp::http::internal
