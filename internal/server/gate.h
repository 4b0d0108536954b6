// Sign-in throttles: the failure limiter, the account gate and the bounded password check.
//
// `loginLimiter` blocks a key (a client address or "acct:<id>") once 10 failures lie within the
// last 15 minutes. `acctGate` spaces out attempts on one account after several have failed: the
// first 4 attempts in the window pass at once, each later one moves the next allowed start by
// (failures - 3) seconds, at most 5; an attempt that would have to wait more than 10 s is
// refused. `hashSem` lets at most 4 argon2id checks run at once; a check that is still waiting
// when its request ends answers false without computing.
//
// Both tables are swept of keys without a failure in the window once they hold more than 20,000
// keys, so they cannot grow without bound; a sweep walks the whole table, so it runs at most once
// a minute, or sooner once the table has doubled since the last sweep.
//
// Thread-safety: every method may be called from any thread. Each limiter and the gate have
// their own mutex, held only for the table work; no method sleeps, hashes or takes another of
// these locks while holding one. The caller sleeps the gate's wait after `reserve` returns.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/auth/auth.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tp::server {

inline constexpr Duration kFailWindow = std::chrono::minutes(15);
inline constexpr int kMaxFailures = 10;
inline constexpr size_t kSweepAbove = 20'000;
inline constexpr Duration kSweepEvery = std::chrono::minutes(1);

// When a table of more than kSweepAbove keys is swept: at most once per kSweepEvery, or sooner
// once it holds twice the keys the last sweep left. Guarded by the table's mutex.
struct sweepRule {
  bool due(size_t keys, Time now) const {
    return keys > kSweepAbove && (!swept || now - last >= kSweepEvery || keys >= 2 * left);
  }
  void done(size_t keys, Time now) {
    swept = true;
    last = now;
    left = std::max(keys, kSweepAbove);
  }
  bool swept = false;
  Time last{};
  size_t left = kSweepAbove;
};

class loginLimiter {
 public:
  explicit loginLimiter(Clock now) : now_(std::move(now)) {}

  // Whether 10 or more failures lie in the window (drops older ones).
  bool blocked(std::string_view key);
  // False when blocked; otherwise records a failure in advance and answers true. Checking and
  // recording are one step, so a parallel burst cannot pass the limit.
  bool reserve(std::string_view key);
  // Takes back the key's newest failure (after a success).
  void release(std::string_view key);
  // Records one failure now.
  void fail(std::string_view key);

  // The failures recorded for key (tests and diagnostics).
  size_t failures(std::string_view key) const;
  size_t keys() const;

 private:
  using Times = std::deque<Time>;
  // REQUIRES: mu_ held. Prunes key's list to the window, deleting it when empty; the count left.
  size_t pruneLocked(const std::string& key, Time now);
  // REQUIRES: mu_ held. When a sweep is due, deletes keys with no failure in the window.
  void sweepLocked(Time now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Times> fails_;  // guarded by mu_; oldest first
  sweepRule sweep_;                               // guarded by mu_
  const Clock now_;
};

class acctGate {
 public:
  explicit acctGate(Clock now) : now_(std::move(now)) {}

  // (wait, true): the attempt may start after wait and is recorded; (0, false): it would have to
  // wait more than 10 s and nothing is recorded.
  std::pair<Duration, bool> reserve(std::string_view key);
  // Takes back the key's newest attempt (after a success); the next start is not changed.
  void release(std::string_view key);

  size_t keys() const;

 private:
  struct gateEntry {
    std::deque<Time> fails;  // attempt times, oldest first
    Time next{};             // earliest start of the next attempt
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, gateEntry> m_;  // guarded by mu_
  sweepRule sweep_;                               // guarded by mu_
  const Clock now_;
};

// The gate key of a password sign-in: "u:<id>" for an account, else "n:" and the name in lower
// case cut to its first 64 bytes.
std::string loginKey(int64_t userID, std::string_view name);

// A name as typed, cut to its first 64 characters followed by "…" when longer (audit labels).
std::string shortName(std::string_view name);

// The password-check semaphore.
class hashSem {
 public:
  using CheckFn = std::function<bool(std::string_view hash, std::string_view password)>;
  using DummyFn = std::function<void(std::string_view password)>;

  // slots checks may run at once; check and dummy default to the argon2id check and the dummy
  // derivation of package auth (tests hand in fakes).
  explicit hashSem(int slots = 4, CheckFn check = {}, DummyFn dummy = {});

  // The one password check: waits for a slot or for ctx to end (then false, nothing computed);
  // an empty hash runs the dummy derivation and answers false.
  bool checkHash(const Context& ctx, std::string_view hash, std::string_view password);

  // Checks running now.
  int running() const;

 private:
  bool acquire(const Context& ctx);
  void release();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
  const int slots_;
  const CheckFn check_;
  const DummyFn dummy_;
  auth::HashMemory mem_;  // one work area per slot, lent to the check that holds the slot
};

}  // namespace tp::server
