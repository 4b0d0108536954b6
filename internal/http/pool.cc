#include "internal/http/pool.h"

#include <openssl/crypto.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace tp::http {

using internal::MutexLock;

namespace {

// The process's task limit, or the largest size_t when none is known.
size_t TaskLimit() {
  size_t limit = std::numeric_limits<size_t>::max();
  rlimit rl{};
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  std::ifstream f("/sys/fs/cgroup/pids.max");
  std::string text;
  if (f >> text && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 19)
    limit = std::min<size_t>(limit, std::stoull(text));
  return limit;
}

// The pool of the calling worker thread and whether its current task may wait on a client.
thread_local const Pool* tPool = nullptr;
thread_local bool tMayWait = false;

}  // namespace

int UsableCores() {
  cpu_set_t set;
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                      : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(n, 1);
}

PoolOptions DefaultPoolOptions() {
  size_t cores = static_cast<size_t>(UsableCores());
  size_t tasks = TaskLimit();
  PoolOptions o;
  o.MaxThreads = std::min(std::max<size_t>(64, 32 * cores), std::max<size_t>(8, tasks / 2));
  o.Reserved = o.MaxThreads / 4;
  o.Core = std::min(o.MaxThreads, std::max<size_t>(4, cores));
  return o;
}

std::shared_ptr<Pool> Pool::Make(PoolOptions o) {
  o.MaxThreads = std::max<size_t>(o.MaxThreads, 1);
  o.Reserved = std::min(o.Reserved, o.MaxThreads - 1);
  o.Core = std::min(o.Core, o.MaxThreads);
  return std::make_shared<Pool>(o);
}

bool Pool::Submit(std::function<void()> fn, bool mayWait, std::string key, std::function<void()> late) {
  mu_.Lock();
  Task t{std::move(fn), mayWait, std::move(key), std::move(late)};
  // The tasks of one key that may wait on a client are bounded whether they queue or run.
  if (mayWait && !t.key.empty()) {
    size_t& n = perKey_[t.key];
    if (n >= MaxPerKey()) {
      mu_.Unlock();
      return false;
    }
    ++n;
    t.keyed = true;
  }
  return Dispatch(std::move(t));
}

bool Pool::Dispatch(Task t) {
  if (t.mayWait && busyWaiting_ >= WaitCap()) {
    bool queued = Queue(std::move(t));
    mu_.Unlock();
    return queued;
  }
  if (!idle_.empty()) {
    Slot* s = idle_.back();
    idle_.pop_back();
    if (t.mayWait) ++busyWaiting_;
    s->task = std::move(t);
    s->has = true;
    ++busy_;
    mu_.Unlock();
    s->cv.Signal();
    return true;
  }
  if (threads_ >= opt_.MaxThreads) {
    bool queued = Queue(std::move(t));
    mu_.Unlock();
    return queued;
  }
  ++threads_;
  ++busy_;
  if (t.mayWait) ++busyWaiting_;
  mu_.Unlock();
  try {
    std::thread([self = shared_from_this(), t]() mutable { self->Loop(std::move(t)); }).detach();
  } catch (const std::exception& e) {
    // No thread to be had: the task waits for the next worker that comes free.
    Logf("http: cannot start a worker thread: {}", e.what());
    MutexLock lk(mu_);
    --threads_;
    --busy_;
    if (t.mayWait) --busyWaiting_;
    Queue(std::move(t), true);
  }
  return true;
}

bool Pool::Queue(Task&& t, bool front) {
  if (!front) {
    bool full = light_.size() + waiting_.size() >= MaxQueued();
    if (!full && !t.key.empty() && !t.keyed) {
      size_t& n = perKey_[t.key];
      full = n >= MaxPerKey();
      if (!full) {
        ++n;
        t.keyed = true;
      }
    }
    if (full) {
      Unkey(t);
      return false;
    }
  }
  t.queued = std::chrono::steady_clock::now();
  auto& q = t.mayWait ? waiting_ : light_;
  if (front) {
    q.push_front(std::move(t));
  } else {
    q.push_back(std::move(t));
  }
  return true;
}

void Pool::Unkey(Task& t) {
  if (!t.keyed) return;
  t.keyed = false;
  auto it = perKey_.find(t.key);
  if (it != perKey_.end() && --it->second == 0) perKey_.erase(it);
}

bool Pool::TakeQueued(Task& t) {
  // The task queued first, of those this worker may run: a stream of quick tasks (a client
  // pipelining reads) does not hold back one that may wait on its client for ever.
  bool wait = !waiting_.empty() && busyWaiting_ < WaitCap();
  if (!light_.empty() && !(wait && waiting_.front().queued < light_.front().queued)) {
    t = std::move(light_.front());
    light_.pop_front();
  } else if (wait) {
    t = std::move(waiting_.front());
    waiting_.pop_front();
  } else {
    return false;
  }
  ++busy_;
  if (t.mayWait) {
    ++busyWaiting_;  // its key's count stays while it runs
  } else {
    Unkey(t);
  }
  if (t.late && std::chrono::steady_clock::now() - t.queued > opt_.QueueWait) t.fn = std::move(t.late);
  return true;
}

void Pool::Loop(Task t) {
  Slot slot;
  tPool = this;
  for (;;) {
    tMayWait = t.mayWait;
    t.fn();
    t.fn = nullptr;
    t.late = nullptr;
    MutexLock lk(mu_);
    --busy_;
    if (t.mayWait) --busyWaiting_;
    Unkey(t);
    if (TakeQueued(t)) continue;
    for (;;) {
      if (stopped_) return Exit();
      idle_.push_back(&slot);
      auto until = std::chrono::steady_clock::now() + opt_.IdleTimeout;
      while (!slot.has && !stopped_ && slot.cv.WaitUntil(mu_, until)) {
      }
      bool woken = slot.has || stopped_;
      if (slot.has) break;
      idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
      if (!woken && threads_ > opt_.Core) return Exit();  // idle too long, more than the core left
    }
    t = std::move(slot.task);
    slot.task = Task();
    slot.has = false;
  }
}

Pool::ClientWait::ClientWait(Pool& p) : p_(p) {
  if (tPool == &p && tMayWait) {
    ok_ = true;  // counted already
    return;
  }
  MutexLock lk(p.mu_);
  if (p.busyWaiting_ >= p.WaitCap()) return;
  ++p.busyWaiting_;
  ok_ = counted_ = true;
}

Pool::ClientWait::~ClientWait() {
  if (!counted_) return;
  p_.mu_.Lock();
  --p_.busyWaiting_;
  if (p_.waiting_.empty() || p_.busyWaiting_ >= p_.WaitCap()) {
    p_.mu_.Unlock();
    return;
  }
  // A task that may wait on a client was held back by the count: it may run now.
  Task t = std::move(p_.waiting_.front());
  p_.waiting_.pop_front();
  p_.Dispatch(std::move(t));
}

void Pool::Exit() {
  // A thread's random generators and error queue are otherwise freed by a thread-exit hook that can
  // run after the process began exiting (and after the library's own clean-up).
  --threads_;
  ++exiting_;
  mu_.Unlock();
  OPENSSL_thread_stop();
  mu_.Lock();
  --exiting_;
  gone_.SignalAll();
}

bool Pool::Join(std::chrono::milliseconds limit) {
  MutexLock lk(mu_);
  auto until = std::chrono::steady_clock::now() + limit;
  while ((threads_ != 0 || exiting_ != 0) && gone_.WaitUntil(mu_, until)) {
  }
  return threads_ == 0 && exiting_ == 0;
}

void Pool::Stop() {
  MutexLock lk(mu_);
  stopped_ = true;
  for (Slot* s : idle_) s->cv.Signal();
}

size_t Pool::Threads() const {
  MutexLock lk(mu_);
  return threads_;
}

size_t Pool::Busy() const {
  MutexLock lk(mu_);
  return busy_;
}

}  // namespace tp::http
