#include "internal/http/loglimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/clock.h"

namespace tp::http::internal {
namespace {

using std::chrono::milliseconds;

// A line is due at the first occurrence and then at the first one a period or more after the last
// line, with every occurrence since counted once; a clock set back lets the next one through.
TEST(LogLimit, ALineAPeriodCountingWhatCameBetween) {
  struct Step {
    milliseconds advance;  // before the occurrence
    std::optional<uint64_t> want;
  };
  const Step steps[] = {
      {milliseconds(0), 1},
      {milliseconds(400), std::nullopt},
      {milliseconds(599), std::nullopt},
      {milliseconds(1), 3},
      {milliseconds(999), std::nullopt},
      {milliseconds(2500), 2},
      {milliseconds(-10), 1},  // set back
      {milliseconds(1), std::nullopt},
  };
  FakeClock clock;
  LogLimit limit(std::chrono::seconds(1), clock.AsClock());
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.Advance(s.advance);
    EXPECT_EQ(limit.Note(), s.want);
  }
}

}  // namespace
}  // namespace tp::http::internal
