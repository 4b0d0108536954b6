#include "internal/http/budget.h"

#include <utility>

namespace tp::http {

bool RequestBudget::Take(const std::string& key, size_t held, size_t n) {
  if (n == 0) return true;
  size_t after = held + n;
  bool large = after > kSmall;
  // A holder that turns large brings along what it held while small.
  size_t toLarge = !large ? 0 : held > kSmall ? n : after;
  std::lock_guard lk(mu_);
  if (total_ > 0) {
    size_t& mine = byKey_[key];
    size_t keyCap = large ? total_ / 8 : total_ / 4;
    bool fits = used_ + n <= total_ && large_ + toLarge <= total_ / 4 * 3 && mine + n <= keyCap;
    if (!fits) {
      if (mine == 0) byKey_.erase(key);
      return false;
    }
    mine += n;
  }
  used_ += n;
  large_ += toLarge;
  return true;
}

void RequestBudget::Give(const std::string& key, size_t held, size_t n) {
  if (n == 0) return;
  size_t after = held - n;
  size_t fromLarge = held <= kSmall ? 0 : after > kSmall ? n : held;
  std::lock_guard lk(mu_);
  used_ -= n;
  large_ -= fromLarge;
  if (total_ == 0) return;
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  it->second -= n;
  if (it->second == 0) byKey_.erase(it);
}

size_t RequestBudget::Used() const {
  std::lock_guard lk(mu_);
  return used_;
}

size_t RequestBudget::UsedBy(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second;
}

void Hold::Reset(RequestBudget* budget, std::string key) {
  Release();
  budget_ = budget;
  key_ = std::move(key);
}

bool Hold::Grow(size_t n) {
  if (budget_ && !budget_->Take(key_, held_, n)) return false;
  held_ += n;
  return true;
}

bool Hold::Set(size_t n) {
  if (n >= held_) return Grow(n - held_);
  if (budget_) budget_->Give(key_, held_, held_ - n);
  held_ = n;
  return true;
}

}  // namespace tp::http
