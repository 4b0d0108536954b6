// What a connection holds for its client and its charge in the request memory (connmemory.h).
#include "internal/http/connmemory.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace tp::http::internal {

ConnMemory::~ConnMemory() {
  MutexLock l(mu_);
  if (budget_) budget_->Give(key_, keyed_, held_ - keyed_);
}

size_t ConnMemory::Keyed(size_t held) {
  return held > ServerConfig::kFreeRequestBytes ? held - ServerConfig::kFreeRequestBytes : 0;
}

bool ConnMemory::Charge(size_t n, bool force) {
  {
    MutexLock l(mu_);
    if (n <= spare_) {  // charged already
      spare_ -= n;
      return true;
    }
    size_t dk = Keyed(held_ + n) - keyed_;
    if (budget_) {
      if (force) {
        budget_->Force(key_, dk, n - dk);
      } else if (!budget_->Take(key_, held_, dk, n - dk)) {
        // Lent: the room made for it is on its way, and another client's read must not take it
        // first. Only within the free bytes, and never past the total.
        if (!lent_ || held_ + n > ServerConfig::kFreeRequestBytes || budget_->Shortfall(key_.known, n).all > 0)
          return false;
        budget_->Force(key_, dk, n - dk);
      }
      lent_ = false;
    }
    held_ += n;
    keyed_ += dk;
  }
  if (n > 0) CheckOver();
  return true;
}

bool ConnMemory::Take(size_t n) { return Charge(n, false); }

void ConnMemory::Lend() {
  MutexLock l(mu_);
  lent_ = true;
}

void ConnMemory::Force(size_t n) { Charge(n, true); }

void ConnMemory::Give(size_t n) {
  if (n == 0) return;  // an empty body or buffer let go of: nothing to tell the budget
  MutexLock l(mu_);
  assert(n <= held_ - spare_ && "bytes given back twice, or never charged");
  n = std::min(n, held_ - spare_);
  if (keep_ && spare_ + n <= kSpareBytes) {
    spare_ += n;
    return;
  }
  Release(n);
}

void ConnMemory::Release(size_t n) {
  if (n == 0) return;
  size_t dk = keyed_ - Keyed(held_ - n);
  if (budget_) budget_->Give(key_, dk, n - dk);
  held_ -= n;
  keyed_ -= dk;
}

void ConnMemory::Keep(bool on) {
  MutexLock l(mu_);
  keep_ = on;
  if (!on) Release(std::exchange(spare_, 0));
}

bool ConnMemory::Rekey(BudgetKey key) {
  MutexLock l(mu_);
  // The same key again (every keep-alive request of one client): nothing changes hands, so the
  // shared budget's lock is not taken.
  if (key.known == key_.known && key.name == key_.name) return true;
  if (budget_ && held_ > 0 && !budget_->Move(key_, key, keyed_, held_ - keyed_)) return false;
  key_ = std::move(key);
  return true;
}

size_t ConnMemory::Held() const {
  MutexLock l(mu_);
  return held_;
}

bool ConnMemory::Known() const {
  MutexLock l(mu_);
  return key_.known;
}

void ConnMemory::CheckOver() const {
  if (over_ && budget_ && budget_->Over()) over_();
}

bool ReadBuffer::Reserve(size_t n) {
  size_t len = Size();
  if (n <= cap_ - end_) return true;
  if (len + n > max_) return false;
  if (len + n <= cap_) {  // room at the front: what is held moves there
    std::memmove(data_.get(), data_.get() + begin_, len);
    begin_ = 0;
    end_ = len;
    return true;
  }
  size_t want = len + n;
  want = want <= kSmallReadBuffer ? (want + kReadChunk - 1) / kReadChunk * kReadChunk : std::max(want, cap_ + cap_ / 4);
  want = std::min(want, max_);
  if (!mem_.Take(want - cap_)) return false;
  auto grown = std::make_unique_for_overwrite<char[]>(want);
  if (len > 0) std::memcpy(grown.get(), data_.get() + begin_, len);
  data_ = std::move(grown);
  cap_ = want;
  begin_ = 0;
  end_ = len;
  return true;
}

void ReadBuffer::Consume(size_t n) {
  begin_ += std::min(n, Size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::Free() {
  data_.reset();
  mem_.Give(std::exchange(cap_, 0));
  begin_ = end_ = 0;
}

bool CountedBody::Reserve(size_t cap) {
  if (cap <= text_.capacity()) return true;
  if (!mem_.Take(cap - charged_)) return false;
  // Into a fresh string: growing one in place may double its capacity past cap.
  std::string grown;
  grown.reserve(cap);
  grown.append(text_);
  text_.swap(grown);
  charged_ = cap;
  if (text_.capacity() > charged_) {  // what the allocator rounded up to
    mem_.Force(text_.capacity() - charged_);
    charged_ = text_.capacity();
  }
  return true;
}

std::string CountedBody::Release(RequestCharge* to) {
  size_t n = std::exchange(charged_, 0);
  if (to) {
    to->Adopt(n);
  } else {
    mem_.Give(n);
  }
  return std::exchange(text_, std::string());
}

void CountedBody::Clear() {
  text_ = std::string();
  mem_.Give(std::exchange(charged_, 0));
}

size_t RequestBytes(const Request& r) {
  size_t n = sizeof(Request);
  for (const std::string* s : {&r.Method, &r.Target, &r.Path, &r.RawQuery, &r.Proto, &r.Host, &r.RemoteAddr})
    n += s->capacity();
  const auto& fields = r.Headers.Fields();
  n += fields.capacity() * sizeof(fields[0]);
  for (const auto& [name, value] : fields) n += name.capacity() + value.capacity();
  return n;
}

}  // namespace tp::http::internal
