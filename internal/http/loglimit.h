// A log line that may come often (a refusal, a connection closed to make room, a reply cut)
// written at most once a period, with how many times it came since the line before: a flood of
// them grows the log by a line a period, not a line each.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/http/mutex.h"

namespace tp::http::internal {

class LogLimit {
 public:
  explicit LogLimit(Duration period, Clock clock = SystemClock()) : period_(period), clock_(std::move(clock)) {}

  // Notes one occurrence. When a line is due (the first occurrence, or the first one a period or
  // more after the last line; a clock set back counts as a period gone): the occurrences since
  // the line before, this one included.
  std::optional<uint64_t> Note() TP_EXCLUDES(mu_) {
    Time now = clock_();
    MutexLock lk(mu_);
    ++count_;
    if (last_ && now >= *last_ && now - *last_ < period_) return std::nullopt;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  const Duration period_;
  const Clock clock_;
  Mutex mu_{LockRank::kLogLimit};
  std::optional<Time> last_ TP_GUARDED_BY(mu_);  // when the last line was due
  uint64_t count_ TP_GUARDED_BY(mu_) = 0;        // occurrences since
};

}  // namespace tp::http::internal
