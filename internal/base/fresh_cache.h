// A cache of values fetched when the kept one is stale, used in front of every slow source that
// several requests read (the CMS's page tree, folders, collections and global blocks).
//
// The one policy: the lock guards only the table and is never held while fetching, so nobody
// waits on it while the source is asked (a clear or a read of another key goes on at once). One
// fetch per key runs at a time: a caller that misses while it runs waits for its result instead
// of asking the source again, and fetches itself only when that fetch kept nothing (it failed).
// A fetch that began before a `clear` gives its value to its callers but does not keep it, and
// callers after the clear do not wait for it.
//
// Thread-safety: safe for concurrent use; fetch runs on the calling thread without the lock. A
// fetch must not read the key it fetches from the same cache (it would wait for itself).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/clock.h"

namespace tp {

template <class K, class V>
class FreshCache {
 public:
  // What a fetch gives: the value, and how long it stays fresh (zero or less: not kept).
  struct Fetched {
    V value;
    Duration keep;
  };

  // Ages by clock (the real clock in the program, a FakeClock in tests).
  explicit FreshCache(Clock clock) : clock_(std::move(clock)) {}

  // The value kept for key while it is fresh; else the value of fetch, kept as fetch says.
  V get(const K& key, const std::function<Fetched()>& fetch) {
    for (;;) {
      std::unique_lock l(mu_);
      auto it = table_.find(key);
      if (it != table_.end() && clock_() < it->second.until) return it->second.value;
      auto running = inflight_.find(key);
      if (running != inflight_.end() && running->second.gen == gen_) {
        std::shared_future<Fetched> other = running->second.result;
        l.unlock();
        const Fetched& f = other.get();
        if (f.keep > Duration::zero()) return f.value;
        continue;  // that fetch failed: ask again, as its caller would
      }
      const uint64_t gen = gen_;
      auto done = std::make_shared<std::promise<Fetched>>();
      inflight_.insert_or_assign(key, flight{done->get_future().share(), gen});
      l.unlock();
      std::optional<Fetched> f;
      try {
        f.emplace(fetch());
      } catch (...) {
        l.lock();
        if (gen == gen_) inflight_.erase(key);
        l.unlock();
        done->set_exception(std::current_exception());
        throw;
      }
      l.lock();
      if (gen == gen_) {
        if (f->keep > Duration::zero()) table_.insert_or_assign(key, entry{f->value, clock_() + f->keep});
        inflight_.erase(key);
      }
      l.unlock();
      done->set_value(*f);
      return std::move(f->value);
    }
  }

  // Forgets every kept value, and the values of fetches still running.
  void clear() {
    std::lock_guard l(mu_);
    table_.clear();
    inflight_.clear();
    ++gen_;
  }

 private:
  struct entry {
    V value;
    Time until;
  };
  struct flight {
    std::shared_future<Fetched> result;
    uint64_t gen;
  };
  const Clock clock_;
  std::mutex mu_;
  std::map<K, entry> table_;      // guarded by mu_
  std::map<K, flight> inflight_;  // guarded by mu_: the running fetch of a key
  uint64_t gen_ = 0;              // guarded by mu_; counts the clears
};

}  // namespace tp
