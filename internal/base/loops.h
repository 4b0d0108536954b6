// The runner of the process's background loops.
//
// Each loop runs on its own thread: one step at start, then one step per period and one more
// after wake-ups. Wake-ups coalesce: any number of them that arrive while a step runs or before
// the next one begins give exactly one more step. A loop may settle its wake-ups: the step they
// ask for then begins that long after the first of them, so a burst gives one step. Every step gets the runner's stop
// token (a `Context`), which ends when `Stop` is called; a step must return soon after it ends. `Stop` cancels the
// token, wakes every loop and joins every thread, so nothing of a loop runs after it returns (the entry point stops the
// loops before it closes the store). A step's work is written as a plain function that tests call directly; the
// runner's own tests cover the timing.
//
// Thread-safety: every method may be called from any thread (a step may wake any loop); the
// list of loops is guarded by mu_, each loop's wake-up state by its own mutex, and concurrent
// calls of `Stop` are serialised by stopMu_.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tp {

class LoopRunner {
 public:
  using Step = std::function<void(const Context&)>;

  LoopRunner();
  ~LoopRunner();  // Stop
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  // Starts a loop on its own thread: a step at once, then one per every (measured from the end of
  // the last step; zero: only on wake-up) and one after wake-ups, settle after the wake-up (zero:
  // at once). Ignored after Stop.
  void Start(std::string name, Duration every, Step step, Duration settle = Duration::zero());
  // Asks the named loop for one more step soon (coalescing); unknown names are ignored.
  void Wake(std::string_view name);
  // Cancels the stop token, wakes every loop and joins every thread. Idempotent.
  void Stop();

  // The token every step gets.
  const Context& Token() const { return stop_; }
  // Steps the named loop has finished (tests).
  int Steps(std::string_view name);
  // Waits in real time (at most guard) until the named loop waits with no wake-up pending and
  // has finished at least minSteps steps; whether it does (tests).
  bool WaitIdle(std::string_view name, int minSteps, Duration guard = std::chrono::seconds(10));

 private:
  struct loop {
    std::string name;
    Duration every{};
    Duration settle{};
    Step step;
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;  // guarded by mu: a wake-up arrived since the last step began
    bool stopped = false;  // guarded by mu
    bool idle = false;     // guarded by mu: waiting, nothing pending
    int steps = 0;         // guarded by mu
    std::thread thread;
  };
  void run(loop& l);
  loop* find(std::string_view name);

  Context stop_;
  std::mutex stopMu_;
  std::mutex mu_;
  std::vector<std::unique_ptr<loop>> loops_;  // guarded by mu_; never shrinks before Stop
  bool stopped_ = false;                      // guarded by mu_
};

}  // namespace tp
