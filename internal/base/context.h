// Per-request and per-loop cancellation.
//
// A `Context` is a cheap handle on shared state: cancelled when its parent is cancelled, when
// `Cancel` is called on it (or a copy), or when its deadline passes. The HTTP server cancels a
// request's context when the client goes away or on shutdown; the store rolls back a top-level
// transaction whose context ended; outbound calls abort on it; background loops wait on it.
//
// Thread-safety: all methods are safe to call concurrently from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/errors.h"

namespace tp {

// The errors a context ends with (see Context::Error), recognised with Is.
inline constexpr Fixed ErrCanceled{"context canceled"};
inline constexpr Fixed ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child context that ends with this one or when Cancel is called on it.
  Context WithCancel() const;
  // A child context that also ends after d (measured on the steady clock).
  Context WithTimeout(std::chrono::steady_clock::duration d) const;

  // Ends this context and its children. Idempotent.
  void Cancel() const;

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // "context canceled", "context deadline exceeded", or empty while not done.
  Err Error() const;

  // Waits until the context ends or d passes; true when it ended.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  // Calls fn once when the context ends (at once when it already has). The callback runs on the
  // thread that cancels; it must be quick and must not block. Returns an id for Unregister.
  uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;

  // The deadline, if any (the earliest of this context and its parents).
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // ErrCanceled and ErrDeadlineExceeded as Err values.
  static const Err& Canceled() { return ErrCanceled; }
  static const Err& DeadlineExceeded() { return ErrDeadlineExceeded; }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tp
