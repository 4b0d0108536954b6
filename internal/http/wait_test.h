// Bounded waits shared by the package's tests: the longest any test waits for something that
// should happen, and a one-shot event whose wait ends at that limit.
#pragma once

#include <chrono>
#include <thread>

#include "internal/base/context.h"

namespace tp::http {

inline constexpr std::chrono::seconds kWait{10};

// Polls until pred holds; false after limit (kWait unless given).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot event with a bounded wait.
struct Event {
  Context ctx = Context::Background().WithCancel();
  void Set() { ctx.Cancel(); }
  bool Wait(std::chrono::steady_clock::duration d = kWait) { return ctx.WaitFor(d); }
};

}  // namespace tp::http
