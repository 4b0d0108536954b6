/*
 * Runs each named step on its own thread, which alternates between the step and a wait. Wake and
 * Stop set flags under the loop's mutex and then notify the condition variable that run waits on.
 * In the other direction, run publishes idle and steps, which WaitIdle watches through the same
 * variable.
 */
#include "internal/base/loops.h"

#include <exception>

#include "internal/base/log.h"

namespace tp {

LoopRunner::LoopRunner() : stop_(Context::Background().WithCancel()) {}

LoopRunner::~LoopRunner() { Stop(); }

void LoopRunner::Start(std::string name, Duration every, Step step, Duration settle) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  auto l = std::make_unique<loop>();
  l->name = std::move(name);
  l->every = every;
  l->settle = settle;
  l->step = std::move(step);
  loop& ref = *l;
  loops_.push_back(std::move(l));
  // The loop lives on the heap, so ref stays valid when loops_ grows.
  ref.thread = std::thread([this, &ref] { run(ref); });
}

void LoopRunner::run(loop& l) {
  for (;;) {
    {
      std::lock_guard lk(l.mu);
      if (l.stopped) return;
      // Cleared before the step, not after, so that a wake-up arriving during the step is kept and
      // gives another one.
      l.pending = false;
      l.idle = false;
    }
    try {
      l.step(stop_);
    } catch (const std::exception& e) {
      // A bug in a step; the loop goes on with the next one rather than taking the process down.
      Logf("ERROR loop {}: {}", l.name, e.what());
    }
    std::unique_lock lk(l.mu);
    ++l.steps;
    auto ready = [&] { return l.pending || l.stopped; };
    if (!ready()) {
      l.idle = true;
      // Tells WaitIdle that the loop has gone idle.
      l.cv.notify_all();
      if (l.every > Duration::zero()) {
        // When the period simply runs out, pending stays false and the settle wait below is
        // skipped.
        l.cv.wait_for(lk, l.every, ready);
      } else {
        l.cv.wait(lk, ready);
      }
    }
    // A wake-up's step waits for the rest of its burst, which it covers.
    if (l.pending && l.settle > Duration::zero()) l.cv.wait_for(lk, l.settle, [&] { return l.stopped; });
  }
}

LoopRunner::loop* LoopRunner::find(std::string_view name) {
  std::lock_guard lk(mu_);
  for (auto& l : loops_) {
    // The pointer outlives the lock because loops are not removed while the runner exists.
    if (l->name == name) return l.get();
  }
  return nullptr;
}

void LoopRunner::Wake(std::string_view name) {
  loop* l = find(name);
  if (!l) return;
  {
    std::lock_guard lk(l->mu);
    l->pending = true;
    l->idle = false;
  }
  l->cv.notify_all();
}

void LoopRunner::Stop() {
  std::lock_guard serial(stopMu_);
  std::vector<loop*> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& l : loops_) all.push_back(l.get());
  }
  // Not under mu_: a step may still wake another loop while it ends.
  stop_.Cancel();
  for (loop* l : all) {
    {
      std::lock_guard ll(l->mu);
      // Set under the loop's mutex, so a loop about to wait cannot miss it.
      l->stopped = true;
    }
    l->cv.notify_all();
  }
  // Joining starts once every loop has been told to stop, so they wind down in parallel.
  for (loop* l : all) {
    if (l->thread.joinable()) l->thread.join();
  }
}

int LoopRunner::Steps(std::string_view name) {
  loop* l = find(name);
  if (!l) return 0;
  std::lock_guard lk(l->mu);
  return l->steps;
}

bool LoopRunner::WaitIdle(std::string_view name, int minSteps, Duration guard) {
  loop* l = find(name);
  if (!l) return false;
  std::unique_lock lk(l->mu);
  return l->cv.wait_for(lk, guard, [&] { return l->idle && !l->pending && l->steps >= minSteps; });
}

}  // namespace tp
