// The one injectable clock of the process.
//
// Every expiry, window and schedule check takes time from a `Clock`; tests hand in a `FakeClock`
// and advance it instead of sleeping. Times on the wire and in the database are Unix seconds.
//
// Code that waits takes a sleep function the same way (`Sleep` in the options); a `FakeClock`'s
// sleep returns when the clock has been advanced far enough.
//
// Thread-safety: `Clock` values are copyable callables safe to call from any thread; `FakeClock`
// is safe for concurrent use (its time is atomic; sleepers wait on mu_).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tp {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;
using Clock = std::function<Time()>;
// Waits for a duration (the real one sleeps the thread).
using SleepFn = std::function<void(Duration)>;

// The system clock.
Clock SystemClock();

// Unix seconds of a time (fractions cut off towards the past).
inline int64_t Unix(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
inline Time FromUnix(int64_t s) { return Time(std::chrono::seconds(s)); }

// A clock that only moves when told to.
class FakeClock {
 public:
  explicit FakeClock(Time start = FromUnix(1'700'000'000)) : ns_(start.time_since_epoch().count()) {}
  Time Now() const { return Time(Time::duration(ns_.load())); }
  // Moves the clock and wakes the sleepers whose time has come.
  void Advance(Duration d);
  void Set(Time t);
  // A Clock reading this fake; the FakeClock must outlive it.
  Clock AsClock() const {
    return [this] { return Now(); };
  }

  // Waits until the clock reads d past the time of the call (moved by Advance or Set); true then.
  // A real-time guard of 30 s ends a sleep that nobody advances (false), so a test fails instead
  // of hanging.
  bool Sleep(Duration d);
  // Sleep as a sleep function for the options; the FakeClock must outlive it.
  SleepFn AsSleep() {
    return [this](Duration d) { Sleep(d); };
  }
  // Waits in real time (at most guard) until n sleepers wait; whether they do.
  bool WaitSleepers(int n, Duration guard = std::chrono::seconds(10));
  int Sleepers() const;

 private:
  std::atomic<Time::duration::rep> ns_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled on every move of the clock and every new sleeper
  int sleepers_ = 0;            // guarded by mu_
};

}  // namespace tp
