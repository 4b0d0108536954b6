// The HTTP server's elastic worker pool: every request's handler runs on a worker thread of its
// own, so a handler that blocks (a database wait, a password check, a body still on the network)
// never delays another request, while the number of threads stays bounded.
//
// Sizing (DefaultPoolOptions), with `cores` the CPUs this process may run on and `tasks` the
// process's task limit (the lower of RLIMIT_NPROC and the cgroup's pids.max; none when unknown):
//   MaxThreads = min(max(64, 32 × cores), max(8, tasks / 2))
//   Reserved   = MaxThreads / 4    threads that only tasks which never wait on a client may take
//   Core       = min(MaxThreads, max(4, cores))   idle workers that stay; the others exit after
//                                                 IdleTimeout (30 s) without work
// A task that finds every thread it may use busy waits in a queue (first in, first out, across
// tasks that may wait on a client and those that never do, while the former have threads left)
// and runs on the next worker that comes free. The queue is
// bounded, in all (MaxQueued, 4 × MaxThreads) and per key (a client's address or account:
// MaxPerKey, a quarter of the threads that may wait on a client), and so are the tasks of one key
// that may wait on a client, queued or running: a task past them is refused at once (Submit is
// false; the server answers 503 with Retry-After). A task queued for longer than QueueWait runs its
// `late` step instead when a worker takes it.
//
// Thread-safety: every method may be called from any thread. Workers are detached threads that
// keep the pool alive until they exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/http/mutex.h"

namespace tp::http {

struct PoolOptions {
  size_t MaxThreads = 64;
  size_t Reserved = 16;  // of MaxThreads, kept for tasks submitted with mayWait == false
  size_t Core = 4;       // idle workers kept for ever
  std::chrono::milliseconds IdleTimeout{30'000};
  size_t MaxQueued = 0;  // 0: 4 × MaxThreads
  size_t MaxPerKey = 0;  // 0: a quarter of MaxThreads - Reserved, at least 1
  std::chrono::milliseconds QueueWait{10'000};
};

// The options of the formula above for this machine and process.
PoolOptions DefaultPoolOptions();

// The CPUs this process may run on (at least 1).
int UsableCores();

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Make(PoolOptions o);

  // Runs fn on a worker: an idle one, a new one while the bound allows, else the first that comes
  // free. mayWait: fn may wait on a client (it reads a request body still on the network); such
  // tasks never take the reserved threads. key: whose task it is (empty: nobody's, no bound of a
  // key); late: run in place of fn when the task waited past QueueWait. False, running nothing,
  // when the queue or the key's places are full.
  bool Submit(std::function<void()> fn, bool mayWait, std::string key = {}, std::function<void()> late = {});

  // Held by a worker while it waits on a client although its task was not submitted as one that
  // may (a reply the client is slow to take): it then counts among the threads such tasks may use,
  // so that the reserved ones stay free. Empty (false) when all of those are taken; the caller
  // must then not wait.
  class ClientWait {
   public:
    explicit ClientWait(Pool& p);
    ~ClientWait();
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    Pool& p_;
    bool ok_ = false;
    bool counted_ = false;
  };

  // Lets idle workers exit now; busy workers exit once the queue is empty.
  void Stop();

  // After Stop: waits until every worker has finished its last task and released its per-thread
  // library state, at most limit. False when some are still running then.
  bool Join(std::chrono::milliseconds limit);

  // Live worker threads, and those of them running a task.
  size_t Threads() const;
  size_t Busy() const;
  const PoolOptions& Options() const { return opt_; }

  explicit Pool(PoolOptions o) : opt_(o) {}

 private:
  struct Task {
    std::function<void()> fn;
    bool mayWait = false;
    std::string key;
    std::function<void()> late;
    std::chrono::steady_clock::time_point queued{};
    bool keyed = false;  // counted in perKey_ (queued, or waiting on a client while it runs)
  };
  // Submit with mu_ held, which it lets go of: false when the task may not queue.
  bool Dispatch(Task t) TP_RELEASE(mu_);
  // A task leaves the queue (or a task that may wait ends): its key's count goes down.
  void Unkey(Task& t) TP_REQUIRES(mu_);
  size_t MaxQueued() const { return opt_.MaxQueued ? opt_.MaxQueued : 4 * opt_.MaxThreads; }
  size_t MaxPerKey() const { return opt_.MaxPerKey ? opt_.MaxPerKey : std::max<size_t>(1, WaitCap() / 4); }

  struct Slot {
    internal::CondVar cv;
    Task task;         // guarded by Pool::mu_
    bool has = false;  // guarded by Pool::mu_
  };

  void Loop(Task t);
  // Queues t (its key counted); false when the queue or the key is full.
  bool Queue(Task&& t, bool front = false) TP_REQUIRES(mu_);
  // Takes the next queued task this worker may run.
  bool TakeQueued(Task& t) TP_REQUIRES(mu_);
  size_t WaitCap() const { return opt_.MaxThreads - opt_.Reserved; }
  // Ends the calling worker: frees its per-thread crypto state while the process surely still runs,
  // then counts it gone. mu_ is let go of meanwhile, and taken again.
  void Exit() TP_REQUIRES(mu_);

  const PoolOptions opt_;
  mutable internal::Mutex mu_;
  std::vector<Slot*> idle_ TP_GUARDED_BY(mu_);   // most recently idle last
  std::deque<Task> light_ TP_GUARDED_BY(mu_);    // queued tasks that never wait on a client
  std::deque<Task> waiting_ TP_GUARDED_BY(mu_);  // queued tasks that may wait on a client
  size_t threads_ TP_GUARDED_BY(mu_) = 0;
  size_t busy_ TP_GUARDED_BY(mu_) = 0;
  size_t busyWaiting_ TP_GUARDED_BY(mu_) = 0;                          // busy with a mayWait task
  std::unordered_map<std::string, size_t> perKey_ TP_GUARDED_BY(mu_);  // queued or waiting tasks per key
  bool stopped_ TP_GUARDED_BY(mu_) = false;
  size_t exiting_ TP_GUARDED_BY(mu_) = 0;  // workers between leaving the count and ending
  internal::CondVar gone_;                 // signalled when a worker has exited
};

}  // namespace tp::http
