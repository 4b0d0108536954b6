/*
 * Supplies the real clock and a manual one whose sleepers block on a condition variable until
 * Advance or Set moves the time far enough.
 */
#include "internal/base/clock.h"

namespace tp {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

void FakeClock::Advance(Duration d) {
  {
    // Holding mu_ keeps the move from falling between a sleeper's check and its wait, where the
    // wake-up would be lost.
    std::lock_guard lk(mu_);
    ns_ += std::chrono::duration_cast<Time::duration>(d).count();
  }
  cv_.notify_all();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard lk(mu_);
    ns_ = t.time_since_epoch().count();
  }
  cv_.notify_all();
}

bool FakeClock::Sleep(Duration d) {
  std::unique_lock lk(mu_);
  Time until = Now() + std::chrono::duration_cast<Time::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return Now() >= until; });
  --sleepers_;
  return woke;
}

bool FakeClock::WaitSleepers(int n, Duration guard) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, guard, [&] { return sleepers_ >= n; });
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace tp
