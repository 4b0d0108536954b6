/*
 * Limits password guessing by counting attempts per key and capping concurrent hash work. Both
 * tables record an attempt as a failure before its outcome is known, so a caller reserves first,
 * runs the check, and releases only after success; an attempt never released stays counted until
 * it leaves the window. Old entries go lazily, when their key is next used or a sweep runs. The
 * semaphore is independent of both tables and pairs each slot with a work area for the length of
 * one check.
 */
#include "internal/server/gate.h"

#include <algorithm>

#include "internal/auth/auth.h"
#include "internal/auth/text.h"

namespace tp::server {
namespace {

constexpr Duration kGateMaxWait = std::chrono::seconds(10);
constexpr Duration kGateMaxDelay = std::chrono::seconds(5);
constexpr int kGateFreeAttempts = 4;

// Drops times at or before cutoff from the front of an oldest-first list.
void dropOld(std::deque<Time>& times, Time cutoff) {
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

// ---- loginLimiter ----

size_t loginLimiter::pruneLocked(const std::string& key, Time now) {
  auto it = fails_.find(key);
  if (it == fails_.end()) return 0;
  // The cutoff itself is dropped, so a failure exactly 15 minutes old no longer counts.
  dropOld(it->second, now - kFailWindow);
  size_t n = it->second.size();
  if (n == 0) fails_.erase(it);
  return n;
}

void loginLimiter::sweepLocked(Time now) {
  if (!sweep_.due(fails_.size(), now)) return;
  const Time cutoff = now - kFailWindow;
  // The newest time alone decides, as lists are oldest first. The empty test must precede back(),
  // since release can leave an empty list behind.
  std::erase_if(fails_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  sweep_.done(fails_.size(), now);
}

bool loginLimiter::blocked(std::string_view key) {
  std::lock_guard lk(mu_);
  return pruneLocked(std::string(key), now_()) >= size_t(kMaxFailures);
}

bool loginLimiter::reserve(std::string_view key) {
  std::lock_guard lk(mu_);
  const Time now = now_();
  const std::string k(key);
  if (pruneLocked(k, now) >= size_t(kMaxFailures)) return false;
  sweepLocked(now);
  fails_[k].push_back(now);
  return true;
}

void loginLimiter::release(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = fails_.find(std::string(key));
  if (it != fails_.end() && !it->second.empty()) it->second.pop_back();
}

void loginLimiter::fail(std::string_view key) {
  std::lock_guard lk(mu_);
  const Time now = now_();
  sweepLocked(now);
  fails_[std::string(key)].push_back(now);
}

// Counts without pruning, so expired failures are included until another call drops them.
size_t loginLimiter::failures(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = fails_.find(std::string(key));
  return it == fails_.end() ? 0 : it->second.size();
}

size_t loginLimiter::keys() const {
  std::lock_guard lk(mu_);
  return fails_.size();
}

// ---- acctGate ----

std::pair<Duration, bool> acctGate::reserve(std::string_view key) {
  std::lock_guard lk(mu_);
  const Time now = now_();
  const Time cutoff = now - kFailWindow;
  // Sweep before taking the reference below, which erasing its entry would leave dangling.
  if (sweep_.due(m_.size(), now)) {
    std::erase_if(m_, [&](const auto& kv) { return kv.second.fails.empty() || kv.second.fails.back() < cutoff; });
    sweep_.done(m_.size(), now);
  }
  gateEntry& e = m_[std::string(key)];
  dropOld(e.fails, cutoff);
  const int n = int(e.fails.size());
  // A next start already past counts as now, so idle time earns no credit.
  const Time start = std::max(now, e.next);
  const Duration wait = start - now;
  // Refusing before next moves keeps repeated refused attempts from pushing the start further
  // away.
  if (wait > kGateMaxWait) return {Duration::zero(), false};
  Duration delay = Duration::zero();
  if (n >= kGateFreeAttempts) {
    // With 4 earlier failures the delay is 4 - 3 = 1 s; from 8 on it stays at 5 s.
    delay = std::min<Duration>(std::chrono::seconds(n - (kGateFreeAttempts - 1)), kGateMaxDelay);
  }
  e.next = start + delay;
  e.fails.push_back(now);
  return {wait, true};
}

void acctGate::release(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = m_.find(std::string(key));
  if (it != m_.end() && !it->second.fails.empty()) it->second.fails.pop_back();
}

size_t acctGate::keys() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// ---- keys and labels ----

std::string loginKey(int64_t userID, std::string_view name) {
  // The prefixes keep ids and names apart: the name "42" gives "n:42", never "u:42".
  if (userID > 0) return "u:" + std::to_string(userID);
  std::string lower = auth::ToLower(name);
  if (lower.size() > 64) lower.resize(64);
  return "n:" + lower;
}

std::string shortName(std::string_view name) {
  std::u32string runes = auth::DecodeUTF8(name);
  if (runes.size() <= 64) return std::string(name);
  runes.resize(64);
  return auth::EncodeUTF8(runes) + "\u2026";
}

// ---- hashSem ----

hashSem::hashSem(int slots, CheckFn check, DummyFn dummy)
    : free_(slots),
      slots_(slots),
      check_(check ? std::move(check) : CheckFn(&auth::CheckPassword)),
      dummy_(dummy ? std::move(dummy) : DummyFn(&auth::DummyCheck)),
      mem_(slots) {}

bool hashSem::acquire(const Context& ctx) {
  if (ctx.Done()) return false;
  // Wake the waiters when the request ends; registered before locking, since the callback runs
  // at once on this thread when the context has ended meanwhile.
  uint64_t id = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    // Locking mu_ first closes the gap between a waiter's test of ctx.Done() and its sleep, where
    // this notification would be lost.
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
    // An ended request takes no slot, even if one is free.
    if (!ctx.Done()) {
      free_--;
      got = true;
    }
  }
  ctx.Unregister(id);
  return got;
}

void hashSem::release() {
  {
    std::lock_guard lk(mu_);
    free_++;
  }
  // Waking just one could pick a waiter whose request has ended, leaving the free slot unnoticed
  // by the others.
  cv_.notify_all();
}

int hashSem::running() const {
  std::lock_guard lk(mu_);
  return slots_ - free_;
}

bool hashSem::checkHash(const Context& ctx, std::string_view hash, std::string_view password) {
  if (!acquire(ctx)) return false;
  // Frees the slot on every exit, exceptions included. Declared before area, it is destroyed after
  // it, so the next holder finds a work area free.
  struct Slot {
    hashSem* s;
    ~Slot() { s->release(); }
  } slot{this};
  auto area = mem_.Borrow();  // returned before the slot
  if (hash.empty()) {
    dummy_(password);
    return false;
  }
  return check_(hash, password);
}

}  // namespace tp::server
