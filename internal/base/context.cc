/*
 * Implements cancellation as a tree of shared states. Each child holds its parent strongly and
 * registers a callback there, so ending a parent runs down the tree through finish, which Cancel,
 * an expired deadline and the parent's callback share. Deadlines are noticed in two ways: by one
 * background thread that sleeps until the earliest one, and by Done when it is asked. A null state
 * stands for the background context, which does not end.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tp {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  Err err;            // guarded by mu
  // Read without the lock, so it must be settled before the Context is handed out.
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Starts at 1 because id 0 means "nothing registered".
  uint64_t nextID = 1;                                  // guarded by mu
  std::shared_ptr<State> parent;                        // keeps the chain alive
  uint64_t parentReg = 0;

  void finish(const Err& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      // The first reason wins; a Cancel after the deadline leaves err as it was.
      if (done) return;
      done = true;
      err = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Runs without mu: a child's callback locks this same mutex to read err and would deadlock
    // otherwise.
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread ends contexts whose deadline passed, so that OnDone callbacks fire on time.
class DeadlineReaper {
 public:
  static DeadlineReaper& Get() {
    static DeadlineReaper* r = new DeadlineReaper();  // never destroyed: used until exit
    return *r;
  }
  void Add(SteadyTime at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Entry{at, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime at;
    std::weak_ptr<Context::State> s;
    // Together with std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineReaper() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        // Add also wakes this wait, so a new, earlier deadline is picked up by the next turn of
        // the loop.
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (!s) continue;
      // Callbacks run inside finish and may create a timeout, which calls Add and needs mu_.
      lk.unlock();
      s->finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
};

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (!parent) return s;
  s->parent = parent;
  s->deadline = parent->deadline;
  // Weak, because the child already owns the parent; a strong reference in the parent's callback
  // would form a cycle.
  std::weak_ptr<Context::State> weak = s;
  std::unique_lock lk(parent->mu);
  // A finished parent has already taken its callbacks out, so one added now would not run; the
  // child is ended directly.
  if (parent->done) {
    Err why = parent->err;
    lk.unlock();
    s->finish(why);
    return s;
  }
  s->parentReg = parent->nextID++;
  parent->callbacks.emplace(s->parentReg, [weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) {
      Err why;
      {
        std::lock_guard plk(parent_raw->mu);
        why = parent_raw->err;
      }
      c->finish(why);
    }
  });
  return s;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context Context::WithCancel() const { return Context(child(s_)); }

Context Context::WithTimeout(std::chrono::steady_clock::duration d) const {
  auto s = child(s_);
  auto at = std::chrono::steady_clock::now() + d;
  // A child can shorten the deadline but not extend it: with 5 s left on the parent, a timeout of
  // 10 s still ends after 5 s.
  if (!s->deadline || at < *s->deadline) s->deadline = at;
  DeadlineReaper::Get().Add(*s->deadline, s);
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (!s_) return;
  s_->finish(ErrCanceled);
  // Drops the callback from a parent that may live much longer than this child.
  if (s_->parent && s_->parentReg) {
    std::lock_guard lk(s_->parent->mu);
    s_->parent->callbacks.erase(s_->parentReg);
  }
}

bool Context::Done() const {
  if (!s_) return false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->done) return true;
  }
  // Does not wait for the background thread, so the answer is right even if that thread is late;
  // the callbacks then run on the asking thread.
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) {
    s_->finish(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

Err Context::Error() const {
  // Done comes first because it may be the call that records the deadline error.
  if (!Done()) return Err();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  if (s_->deadline && *s_->deadline < until) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->done; });
    // Done locks mu itself, so it must be free here.
    lk.unlock();
    return Done();
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, until, [&] { return s_->done; });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  // Checking done and adding the callback under one lock keeps a concurrent finish from missing
  // it.
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = s_->nextID++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::Unregister(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

}  // namespace tp
