// The fixed-window request limiter of the public and machine-facing routes (preview documents,
// media, preview links and their comments, single sign-on back-channel, SCIM).
//
// A `rateLimiter` counts the requests of each key (a client address, a link id, or one constant
// text shared by all callers) in a window of fixed length that begins with the key's first request
// after its previous window ended. Every call of `allow` counts, refused ones included; a refused
// request neither ends nor prolongs the window. Windows live only in memory.
//
// Keys are removed only by the sweep, which runs on every call while more than 10,000 keys are
// held and drops the windows that have run out; there is no hard cap on held keys.
//
// Thread-safety: `allow` may be called from any thread; one mutex covers the clock read, the
// sweep, the lookup and the count of a call. A limiter is made once and never copied or moved;
// `rateLimits` holds the server's instances, each with its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace tp::server {

class rateLimiter {
 public:
  // The number of held keys above which every call sweeps out the windows that have run out.
  static constexpr size_t kSweepAbove = 10000;

  rateLimiter(int64_t limit, Duration window, Clock now) : limit_(limit), window_(window), now_(std::move(now)) {}
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // Counts one request of key; true when it may go on, false when the key's window is used up.
  bool allow(std::string_view key) {
    std::lock_guard lk(mu_);
    Time t = now_();
    if (hits_.size() > kSweepAbove) {
      for (auto it = hits_.begin(); it != hits_.end();) {
        if (t - it->second.start > window_) {
          it = hits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto it = hits_.find(key);
    if (it == hits_.end()) {
      it = hits_.emplace(std::string(key), rateWindow{t, 0}).first;
    } else if (t - it->second.start > window_) {
      // A clock that stepped back (t before start) keeps the window: only a span longer than the
      // window starts a new one.
      it->second = rateWindow{t, 0};
    }
    ++it->second.n;
    return it->second.n <= limit_;
  }

  // Tests: the count of key's current window (0 when none is held) and the number of held keys.
  int64_t countForTesting(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = hits_.find(key);
    return it == hits_.end() ? 0 : it->second.n;
  }
  size_t keysForTesting() {
    std::lock_guard lk(mu_);
    return hits_.size();
  }

 private:
  struct rateWindow {
    Time start;
    int64_t n = 0;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  const int64_t limit_;
  const Duration window_;
  std::unordered_map<std::string, rateWindow, keyHash, std::equal_to<>> hits_;  // guarded by mu_
  const Clock now_;
};

// A cap on the answers of one key (a client address) in progress at once. Thread-safe.
class concurrencyCap {
 public:
  explicit concurrencyCap(int max) : max_(max) {}
  concurrencyCap(const concurrencyCap&) = delete;
  concurrencyCap& operator=(const concurrencyCap&) = delete;

  // Takes one of key's places until the returned handle is dropped; nullptr when all are taken.
  std::shared_ptr<void> acquire(const std::string& key) {
    {
      std::lock_guard lk(mu_);
      int& n = held_[key];
      if (n >= max_) return nullptr;
      ++n;
    }
    return std::shared_ptr<void>(static_cast<void*>(this), [this, key](void*) {
      std::lock_guard lk(mu_);
      if (auto it = held_.find(key); it != held_.end() && --it->second <= 0) held_.erase(it);
    });
  }

 private:
  const int max_;
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;  // guarded by mu_; keys with a place taken
};

// A log line that a flood cannot multiply: the first line of a window (which begins with the first
// line after the previous one ended) is written, the others of the window are only counted, and
// their count (written by counted) goes out just before the first line of a later window, so at
// most two lines are written per window. Thread-safe.
class logWindow {
 public:
  logWindow(Duration window, Clock now, std::function<std::string(int64_t)> counted)
      : window_(window), now_(std::move(now)), counted_(std::move(counted)) {}
  logWindow(const logWindow&) = delete;
  logWindow& operator=(const logWindow&) = delete;

  void log(std::string_view line) {
    int64_t skipped = 0;
    {
      std::lock_guard lk(mu_);
      Time t = now_();
      if (open_ && !(t - start_ > window_)) {
        ++skipped_;
        return;
      }
      open_ = true;
      start_ = t;
      skipped = std::exchange(skipped_, 0);
    }
    if (skipped > 0) Log(counted_(skipped));
    Log(line);
  }

 private:
  const Duration window_;
  const Clock now_;
  const std::function<std::string(int64_t)> counted_;
  std::mutex mu_;
  bool open_ = false;    // guarded by mu_: a window has begun
  Time start_{};         // guarded by mu_
  int64_t skipped_ = 0;  // guarded by mu_: lines not written since the window began
};

// The limiter instances of the server, made once by `New` on the server clock. Single sign-on
// keeps its back-channel limiter in its own state.
struct rateLimits {
  explicit rateLimits(const Clock& now)
      : scimRate(1200, std::chrono::seconds(60), now),
        publicLimiter(120, std::chrono::seconds(60), now),
        docLimiter(600, std::chrono::seconds(60), now),
        mediaLimiter(1800, std::chrono::seconds(60), now),
        linkRender(30, std::chrono::seconds(60), now),
        commentLimiter(10, std::chrono::seconds(600), now),
        mediaStreams(32) {}

  rateLimiter scimRate;         // key "scim": one budget for every SCIM caller
  rateLimiter publicLimiter;    // client address: the public preview-link API
  rateLimiter docLimiter;       // client address: preview documents
  rateLimiter mediaLimiter;     // client address: the media pass-through
  rateLimiter linkRender;       // preview link id: public item previews
  rateLimiter commentLimiter;   // client address: public comments
  concurrencyCap mediaStreams;  // client address: media answers streaming at once (a browser opens 6)
};

}  // namespace tp::server
