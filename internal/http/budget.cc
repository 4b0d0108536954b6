#include "internal/http/budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tp::http {

using internal::MutexLock;

std::string ClientKey(std::string_view addr) {
  std::string text(addr);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  std::array<unsigned char, 16> a{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::string(addr);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN];
  if (std::memcmp(a.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, a.data() + 12, out, sizeof out);
    return out;
  }
  std::fill(a.begin() + 8, a.end(), 0);
  inet_ntop(AF_INET6, a.data(), out, sizeof out);
  return std::string(out) + "/64";
}

bool RequestBudget::Take(const BudgetKey& key, size_t held, size_t n, size_t free) {
  MutexLock lk(mu_);
  return TakeLocked(key, held, n, free, false);
}

void RequestBudget::Force(const BudgetKey& key, size_t n, size_t free) {
  MutexLock lk(mu_);
  TakeLocked(key, 0, n, free, true);
}

void RequestBudget::Give(const BudgetKey& key, size_t n, size_t free) {
  MutexLock lk(mu_);
  GiveLocked(key, n, free);
}

bool RequestBudget::Move(const BudgetKey& from, const BudgetKey& to, size_t n, size_t free) {
  // Free bytes that stay in their part (address to address) are not judged again.
  if (from.known == to.known) free = 0;
  MutexLock lk(mu_);
  GiveLocked(from, n, free);
  if (TakeLocked(to, 0, n, free, false)) return true;
  TakeLocked(from, 0, n, free, true);
  return false;
}

bool RequestBudget::FitsLocked(bool known, size_t n) const {
  // Anonymous bytes take at most half, and what they hold past it (bytes that existed already)
  // never takes room from the known part: a known key may use all but what anonymous ones hold
  // within their half.
  if (!known) return anonymous_ + n <= total_ / 2 && used_ + n <= total_;
  size_t knownUsed = used_ - anonymous_;
  return knownUsed + n <= total_ - std::min(anonymous_, total_ / 2);
}

bool RequestBudget::TakeLocked(const BudgetKey& key, size_t held, size_t n, size_t free, bool force) {
  if (n + free == 0) return true;
  if (total_ > 0 && !force && !FitsLocked(key.known, n + free)) return false;
  if (total_ > 0 && n > 0) {
    Shares& shares = key.known ? byAccount_ : byAddress_;
    size_t& mine = shares[key.name];
    // A holder alone under its key (the key's other requests hold nothing) may pass the share up
    // to its part's limit: the share gives way wherever the room is there.
    bool alone = mine <= held;
    if (!force && !alone && mine + n > total_ / 8) {
      if (mine == 0) shares.erase(key.name);
      return false;
    }
    mine += n;
  }
  used_ += n + free;
  if (!key.known) anonymous_ += n + free;
  if (stats_) stats_->InUse.store(used_, std::memory_order_relaxed);
  return true;
}

void RequestBudget::GiveLocked(const BudgetKey& key, size_t n, size_t free) {
  if (n + free == 0) return;
  used_ -= n + free;
  if (!key.known) anonymous_ -= n + free;
  if (stats_) stats_->InUse.store(used_, std::memory_order_relaxed);
  if (total_ == 0 || n == 0) return;
  Shares& shares = key.known ? byAccount_ : byAddress_;
  auto it = shares.find(key.name);
  if (it == shares.end()) return;
  it->second -= n;
  if (it->second == 0) shares.erase(it);
}

size_t RequestBudget::Used() const {
  MutexLock lk(mu_);
  return used_;
}

RequestBudget::Short RequestBudget::Shortfall(bool known, size_t n) const {
  MutexLock lk(mu_);
  Short s;
  if (total_ == 0) return s;
  auto past = [](size_t want, size_t limit) { return want > limit ? want - limit : 0; };
  if (known) {
    // What anonymous keys hold within their half is theirs; the rest is the known part's.
    s.all = past(used_ - anonymous_ + n + std::min(anonymous_, total_ / 2), total_);
  } else {
    s.all = past(used_ + n, total_);
    s.anonymous = past(anonymous_ + n, total_ / 2);
  }
  return s;
}

bool RequestBudget::Over() const {
  MutexLock lk(mu_);
  return total_ > 0 && (used_ > total_ || anonymous_ > total_ / 2);
}

size_t RequestBudget::Anonymous() const {
  MutexLock lk(mu_);
  return anonymous_;
}

size_t RequestBudget::UsedBy(const BudgetKey& key) const {
  MutexLock lk(mu_);
  const Shares& shares = key.known ? byAccount_ : byAddress_;
  auto it = shares.find(key.name);
  return it == shares.end() ? 0 : it->second;
}

std::optional<RefusalLog::Line> RefusalLog::Note(const std::string& addr) {
  MutexLock lk(mu_);
  if (addrs_.size() < kMaxAddresses) {
    addrs_.insert(addr);
  } else if (!addrs_.contains(addr)) {
    moreAddrs_ = true;
  }
  auto refusals = limit_.Note();
  if (!refusals) return std::nullopt;
  Line line{*refusals, addrs_.size(), moreAddrs_};
  addrs_.clear();
  moreAddrs_ = false;
  return line;
}

}  // namespace tp::http
