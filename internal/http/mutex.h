// A mutex and a condition variable that clang's thread-safety analysis understands, for the
// transport's shared state: a member guarded by a Mutex says so with TP_GUARDED_BY, a function that
// needs it held with TP_REQUIRES, and the clang builds (-Wthread-safety) check every access.
// libstdc++'s std::mutex carries no such annotations. Under GCC the annotations are empty.
//
// Thread-safety: as std::mutex and std::condition_variable.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TP_THREAD_ANNOTATION(x)
#endif

#define TP_CAPABILITY(x) TP_THREAD_ANNOTATION(capability(x))
#define TP_SCOPED_CAPABILITY TP_THREAD_ANNOTATION(scoped_lockable)
#define TP_GUARDED_BY(x) TP_THREAD_ANNOTATION(guarded_by(x))
#define TP_PT_GUARDED_BY(x) TP_THREAD_ANNOTATION(pt_guarded_by(x))
#define TP_REQUIRES(...) TP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TP_EXCLUDES(...) TP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TP_ACQUIRE(...) TP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TP_RELEASE(...) TP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TP_NO_THREAD_SAFETY_ANALYSIS TP_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tp::http::internal {

// The order in which the package's mutexes nest: a thread that holds some takes another only of a
// higher rank.
//   Core::mu (the server's connections) → Conn::mu_ (a connection's commands and room key)
//     → ConnMemory::mu_ (a connection's charge) → RequestBudget::mu_ (the request memory);
//   RefusalLog::mu_ (the refused addresses) → LogLimit::mu_ (whether a line is due).
// Every other mutex is a leaf (kLeaf, the default): nothing is taken while one is held. Debug
// builds check the order at each Lock and stop at the first mutex taken out of it; release builds
// keep no record.
enum class LockRank : int { kCore = 1, kConn, kConnMemory, kBudget, kRefusalLog, kLogLimit, kLeaf };

class TP_CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex([[maybe_unused]] LockRank rank = LockRank::kLeaf)
#ifndef NDEBUG
      : rank_(rank)
#endif
  {
  }
  void Lock() TP_ACQUIRE() {
    Taking();
    mu_.lock();
  }
  void Unlock() TP_RELEASE() {
    mu_.unlock();
    Left();
  }

 private:
  friend class CondVar;
#ifndef NDEBUG
  // The ranks this thread holds, in the order taken.
  struct Held {
    int ranks[32];
    int n = 0;
  };
  static Held& ThisThread() {
    static thread_local Held held;
    return held;
  }
  void Taking() const {
    Held& h = ThisThread();
    assert((h.n == 0 || h.ranks[h.n - 1] < static_cast<int>(rank_)) && "mutex taken out of the lock order (mutex.h)");
    assert(h.n < 32);
    h.ranks[h.n++] = static_cast<int>(rank_);
  }
  void Left() const {
    Held& h = ThisThread();
    for (int i = h.n - 1; i >= 0; --i) {
      if (h.ranks[i] != static_cast<int>(rank_)) continue;
      for (int j = i; j + 1 < h.n; ++j) h.ranks[j] = h.ranks[j + 1];
      --h.n;
      return;
    }
  }
  const LockRank rank_;
#else
  void Taking() const {}
  void Left() const {}
#endif
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class TP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TP_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() TP_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits are loops over the condition in the caller (while (!cond) cv.Wait(mu);), so that the
// condition's reads are checked under the mutex.
class CondVar {
 public:
  // REQUIRES: mu held; it is held again on return.
  void Wait(Mutex& mu) TP_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // As Wait, for at most d; false when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) TP_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  // As Wait, until t; false when the time ran out.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> t) TP_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lk, t) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tp::http::internal
