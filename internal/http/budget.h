// The memory budget of requests not yet answered: the header and body bytes the transport holds
// for them, across all connections, so that clients who send many large or slow requests at once
// cannot make the server grow without end. A request that would pass the budget is answered 503
// (common.busy, with Retry-After) instead of being read.
//
// Limits, for a budget of `total` bytes:
//   - everything held together: at most total;
//   - requests holding more than kSmall bytes (large ones) together: at most three quarters of it,
//     so the last quarter stays for small requests (a sign-in, a save, a read);
//   - one client address: at most a quarter of total, and an eighth with a large request, so that
//     no address takes more than its share and small requests of an address still pass while its
//     large ones are refused.
//
// Thread-safety: RequestBudget may be used from any thread. A Hold belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tp::http {

class RequestBudget {
 public:
  // A request holding more than this counts as large.
  static constexpr size_t kSmall = 64 << 10;

  // total 0: no limit.
  explicit RequestBudget(size_t total) : total_(total) {}

  // Takes n more bytes for a holder with `held` bytes under key; false, taking nothing, when that
  // would pass a limit.
  bool Take(const std::string& key, size_t held, size_t n);
  // Gives back n of the `held` bytes of a holder under key.
  void Give(const std::string& key, size_t held, size_t n);

  size_t Total() const { return total_; }
  size_t Used() const;
  // What key holds now.
  size_t UsedBy(const std::string& key) const;

 private:
  const size_t total_;
  mutable std::mutex mu_;
  size_t used_ = 0;                                // guarded by mu_
  size_t large_ = 0;                               // guarded by mu_; held by large holders
  std::unordered_map<std::string, size_t> byKey_;  // guarded by mu_
};

// Bytes of one holder (a request, a connection's read buffer) in a budget, under one key; gives
// them all back when it ends. Without a budget every Grow succeeds and nothing is counted.
class Hold {
 public:
  Hold() = default;
  ~Hold() { Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Gives back what is held and starts over under key.
  void Reset(RequestBudget* budget, std::string key);
  // Holds n more bytes; false when the budget refuses them (nothing changes then).
  bool Grow(size_t n);
  // Holds exactly n bytes (more or fewer than now); false when the budget refuses the growth.
  bool Set(size_t n);
  void Release() { Set(0); }
  size_t Held() const { return held_; }

 private:
  RequestBudget* budget_ = nullptr;
  std::string key_;
  size_t held_ = 0;
};

}  // namespace tp::http
