// The one injectable clock of the process.
//
// Every expiry, window and schedule check takes time from a `Clock`; tests hand in a `FakeClock`
// and advance it instead of sleeping. Times on the wire and in the database are Unix seconds.
//
// Thread-safety: `Clock` values are copyable callables safe to call from any thread; `FakeClock`
// is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tp {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Clock = std::function<Time()>;

// The system clock.
Clock SystemClock();

// Unix seconds of a time (fractions cut off towards the past).
inline int64_t Unix(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Time FromUnix(int64_t s) { return Time(std::chrono::seconds(s)); }

// A clock that only moves when told to.
class FakeClock {
 public:
  explicit FakeClock(Time start = FromUnix(1'700'000'000)) : ns_(start.time_since_epoch().count()) {}
  Time Now() const { return Time(Time::duration(ns_.load())); }
  void Advance(Duration d) { ns_ += std::chrono::duration_cast<Time::duration>(d).count(); }
  void Set(Time t) { ns_ = t.time_since_epoch().count(); }
  // A Clock reading this fake; the FakeClock must outlive it.
  Clock AsClock() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Time::duration::rep> ns_;
};

}  // namespace tp
