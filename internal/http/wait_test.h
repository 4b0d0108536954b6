// Bounded waits shared by the package's tests: the longest any test waits for something that
// should happen, and a one-shot event whose wait ends at that limit.
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace tp::http {

inline constexpr std::chrono::seconds kWait{10};

// A one-shot event with a bounded wait.
struct Event {
  Context ctx = Context::Background().WithCancel();
  void Set() { ctx.Cancel(); }
  bool Wait(std::chrono::steady_clock::duration d = kWait) { return ctx.WaitFor(d); }
};

}  // namespace tp::http
