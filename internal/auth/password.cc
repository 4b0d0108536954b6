#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/internal.h"

namespace tp::auth {
namespace {

constexpr uint32_t kTime = 2;
constexpr uint32_t kMemoryKiB = 19456;
// The work memory of new hashes and of DummyCheck: kMemoryKiB but in tests of other packages.
std::atomic<uint32_t> memoryKiB{kMemoryKiB};
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

const Err& errUnsupported() {
  static const Err e = Error("unsupported password hash");
  return e;
}

constexpr size_t kAreaBytes = size_t(kMemoryKiB) * 1024;
constexpr size_t kHugePage = size_t(2) << 20;
// How long lent areas stay resident after the last check ended: checks that follow each other
// (one client signing in again and again) find their pages in place.
constexpr std::chrono::seconds kKeepWarm{2};

// Anonymous memory for one derivation, aligned to 2 MiB and marked for huge pages: a derivation
// writes every page of its memory, and on some machines faulting 4,864 small pages in one by one
// costs several times the hash itself. Null when no memory is to be had.
void* mapWork(size_t bytes) {
  size_t len = (bytes + 4095) & ~size_t(4095);
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (start > base) munmap(p, start - base);
  munmap(reinterpret_cast<void*>(start + len), base + kHugePage - start);  // at least one page
  madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);             // a hint: refused means small pages
  return reinterpret_cast<void*>(start);
}

// The area of the lease this thread holds, if any.
thread_local void* tlsArea = nullptr;
thread_local bool tlsAreaInUse = false;

// argon2's allocator: the thread's leased area when it fits and is free, else a private mapping
// (returned to the system on free, so no allocator arena keeps it).
int allocArea(uint8_t** memory, size_t bytes) {
  if (tlsArea && !tlsAreaInUse && bytes <= kAreaBytes) {
    tlsAreaInUse = true;
    *memory = static_cast<uint8_t*>(tlsArea);
    return ARGON2_OK;
  }
  void* p = mapWork(bytes);
  if (!p) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void freeArea(uint8_t* memory, size_t bytes) {
  if (memory == tlsArea) {
    tlsAreaInUse = false;
    return;
  }
  munmap(memory, bytes);
}

// argon2id (version 0x13) of password; false when the library refuses the parameters.
bool derive(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p, std::string& key) {
  // Too little memory for the lanes is raised to the minimum rather than refused.
  if (m < 8 * p) m = 8 * p;
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocArea;
  ctx.free_cbk = freeArea;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

// Reads a decimal number at the front of s into v (at most maxValue); advances s.
bool readUint(std::string_view& s, uint64_t maxValue, uint64_t& v) {
  size_t i = 0;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > maxValue) return false;
    i++;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

bool eat(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

std::string encode(uint32_t t, uint32_t m, uint32_t p, std::string_view salt, std::string_view key) {
  return "$argon2id$v=19$m=" + std::to_string(m) + ",t=" + std::to_string(t) + ",p=" + std::to_string(p) + "$" +
         Base64Encode(salt, B64::StdRaw) + "$" + Base64Encode(key, B64::StdRaw);
}

}  // namespace

Result<std::string> hashWithSalt(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  uint32_t m = memoryKiB.load(std::memory_order_relaxed);
  if (!derive(password, salt, kTime, m, kLanes, key)) {
    return Error("argon2id: cannot derive the key");
  }
  return encode(kTime, m, kLanes, salt, key);
}

Result<std::string> HashPassword(std::string_view password) {
  std::string salt;
  try {
    salt = randomBytes(kSaltLen);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return hashWithSalt(password, salt);
}

Result<bool> checkPassword(std::string_view encoded, std::string_view password) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6 || parts[1] != "argon2id") return errUnsupported();

  std::string_view v = parts[2];
  uint64_t version = 0;
  if (!eat(v, "v=") || !readUint(v, UINT32_MAX, version) || version != 19) return errUnsupported();

  std::string_view prm = parts[3];
  uint64_t m = 0, t = 0, p = 0;
  if (!eat(prm, "m=") || !readUint(prm, UINT32_MAX, m) || !eat(prm, ",t=") || !readUint(prm, UINT32_MAX, t) ||
      !eat(prm, ",p=") || !readUint(prm, UINT8_MAX, p) || m == 0 || t == 0 || p == 0) {
    return errUnsupported();
  }

  auto salt = Base64Decode(parts[4], B64::StdRaw);
  auto want = Base64Decode(parts[5], B64::StdRaw);
  if (!salt || !want || want->empty()) return errUnsupported();

  std::string got(want->size(), '\0');
  if (!derive(password, *salt, uint32_t(t), uint32_t(m), uint32_t(p), got)) {
    return errUnsupported();
  }
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

bool CheckPassword(std::string_view encoded, std::string_view password) {
  auto r = checkPassword(encoded, password);
  return r.ok() && *r;
}

void DummyCheck(std::string_view password) {
  std::string key(kKeyLen, '\0');
  derive(password, std::string(kSaltLen, '\0'), kTime, memoryKiB.load(std::memory_order_relaxed), kLanes, key);
}

void SetHashMemoryForTesting(uint32_t kib) { memoryKiB.store(kib, std::memory_order_relaxed); }

// ---- HashMemory ----

struct HashMemory::Impl {
  const int slots;
  mutable std::mutex mu;
  std::vector<void*> free;  // guarded by mu; areas mapped and not lent
  int mapped = 0;           // guarded by mu
  int lent = 0;             // guarded by mu
  // The releaser: once no area has been lent for kKeepWarm, the areas' pages go back to the
  // system (the mappings stay). Started with the first return.
  std::condition_variable cv;
  std::thread releaser;    // guarded by mu
  uint64_t idleSince = 0;  // guarded by mu; counts the times lent fell to 0
  bool warm = false;       // guarded by mu; pages may be resident in free areas
  bool stop = false;       // guarded by mu

  void Release() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (!warm || lent > 0) {
        cv.wait(lk);
        continue;
      }
      uint64_t idle = idleSince;
      if (cv.wait_for(lk, kKeepWarm, [&] { return stop || lent > 0 || idleSince != idle; })) continue;
      DropPages();
    }
  }
  // The free areas' pages go back to the system; the mappings stay. REQUIRES: mu held.
  void DropPages() {
    for (void* a : free) madvise(a, kAreaBytes, MADV_DONTNEED);
    warm = false;
  }
};

HashMemory::HashMemory(int slots) : impl_(new Impl{slots}) {}

HashMemory::~HashMemory() {
  std::thread releaser;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
    releaser = std::move(impl_->releaser);
  }
  impl_->cv.notify_all();
  if (releaser.joinable()) releaser.join();
  for (void* a : impl_->free) munmap(a, kAreaBytes);
  delete impl_;
}

HashMemory::Lease::Lease(HashMemory* mem, void* area) : mem_(mem), area_(area) {
  tlsArea = area;
  tlsAreaInUse = false;
}

HashMemory::Lease::~Lease() {
  if (!mem_) return;
  tlsArea = nullptr;
  tlsAreaInUse = false;
  mem_->Return(area_);
}

HashMemory::Lease HashMemory::Borrow() {
  void* area = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->lent;
    if (!impl_->free.empty()) {
      area = impl_->free.back();
      impl_->free.pop_back();
    } else if (impl_->mapped < impl_->slots) {
      if (void* p = mapWork(kAreaBytes)) {
        area = p;
        ++impl_->mapped;
      }
    }
  }
  return Lease(this, area);
}

void HashMemory::Return(void* area) {
  {
    std::lock_guard lk(impl_->mu);
    if (area) impl_->free.push_back(area);
    if (--impl_->lent > 0) return;
    ++impl_->idleSince;
    impl_->warm = true;
    if (!impl_->releaser.joinable() && !impl_->stop) {
      try {
        impl_->releaser = std::thread([impl = impl_] { impl->Release(); });
      } catch (const std::system_error&) {
        impl_->DropPages();  // no thread to be had: the pages go back at once
        return;
      }
    }
  }
  impl_->cv.notify_all();
}

size_t HashMemory::Mapped() const {
  std::lock_guard lk(impl_->mu);
  return size_t(impl_->mapped) * kAreaBytes;
}

size_t HashMemory::Resident() const {
  std::lock_guard lk(impl_->mu);
  std::vector<unsigned char> pages(kAreaBytes / 4096);
  size_t n = 0;
  for (void* a : impl_->free)
    if (mincore(a, kAreaBytes, pages.data()) == 0)
      for (unsigned char b : pages) n += (b & 1) ? 4096 : 0;
  return n;
}

}  // namespace tp::auth
