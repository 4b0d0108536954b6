// What a connection of the HTTP/1.1 server holds for its client, and how each byte of it counts in
// the request memory (budget.h): the connection's charge (ConnMemory), its read buffer, a body read
// into memory, a request's charge, reply bytes queued, and the allocator of the parser's fields.
// For the files of package http that serve connections (conn.h); not for other packages.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "internal/http/budget.h"
#include "internal/http/http.h"
#include "internal/http/mutex.h"

namespace tp::http::internal {

namespace asio = boost::asio;

// Every byte a connection holds for its client is charged to the request memory while it exists,
// from accept to close, through one ConnMemory per connection: the connection itself with what the
// system keeps for its socket (kConnBytes), the request cycle's coroutines while it runs
// (kCycleBytes), its read buffer (ReadBuffer), the parser and its copy of the header
// (CountedAlloc), the request made from it and the body it carries
// (RequestCharge, which ends with the request, on whatever thread frees it), a body being read or
// skipped, a piece on its way to the handler, and reply bytes queued for the client. The charge is
// taken when the memory is allocated and given back when it is freed, never at the end of a phase
// of the request, so a reply, a time-out, a refusal, a closed connection or a handler that keeps
// its request cannot leave memory uncounted. A connection waiting for its first or next request
// holds nothing but itself: it waits for the socket to become readable before it allocates
// anything.
//
// The first kFreeRequestBytes of a connection count in the request memory's total and in the part
// of its key (the anonymous half, until a header names an account), not in its key's share (a
// sign-in or a save of a few fields is never refused because the same address keeps other
// connections); the bytes beyond them count under the key and are refused past its limits. A read
// refused for the total or the anonymous half makes room by the rule of room.h and tries again
// (ReadWhenReady); what exists already and is forced past them makes room as well (Core::MakeRoom):
// however many descriptors the system allows, connections cannot hold more than the total, nor
// anonymous ones more than their half, for long.

// What the system keeps for a connection's socket besides the connection (the reactor's record of
// it, the wait for its next bytes, its place in the server's list), about 400 bytes measured.
inline constexpr size_t kSocketBytes = 400;
// The request cycle's coroutine frames while it runs (the cycle, the frame that spawned it, and the
// reads, writes and waits under it), about 3 KB measured.
inline constexpr size_t kCycleBytes = 3 << 10;

// The charge of one connection, under the key it is known by: its peer's address until a header
// is parsed, then the request's client address or account (Rekey).
//
// Thread-safety: safe from any thread.
class ConnMemory {
 public:
  // budget: none counts without a limit. over: called (on the thread that charged) when bytes
  // granted whatever the budget says leave it holding more than its total.
  // stats: what the budget writes its figures to, kept alive as long as the budget may be.
  ConnMemory(std::shared_ptr<RequestBudget> budget, std::shared_ptr<const void> stats, std::function<void()> over)
      : stats_(std::move(stats)), budget_(std::move(budget)), over_(std::move(over)) {}
  ~ConnMemory();
  ConnMemory(const ConnMemory&) = delete;
  ConnMemory& operator=(const ConnMemory&) = delete;

  // Charges n more bytes when the budget takes them, or when they stay within the connection's
  // kFreeRequestBytes; false, charging nothing, when neither.
  bool Take(size_t n) TP_EXCLUDES(mu_);
  // Charges n more bytes that exist already whatever the budget says (the parser's copy of a
  // header the read buffer held, reply bytes queued): they are counted, and may push the request
  // memory past its total until Core::MakeRoom closes a connection.
  void Force(size_t n) TP_EXCLUDES(mu_);
  void Give(size_t n) TP_EXCLUDES(mu_);
  // Moves what is held to key; false, changing nothing, when the budget refuses it there.
  bool Rekey(BudgetKey key) TP_EXCLUDES(mu_);
  // While kept (from a kept-alive connection's answer until its next request is made), bytes
  // given back stay charged, up to kSpareBytes, and later charges take them first: the requests of
  // a kept-alive connection (their parser, fields, request and reply) then do not take the shared
  // budget's lock for each allocation, which the network threads contended for. Keep(false)
  // gives what is spare back.
  void Keep(bool on) TP_EXCLUDES(mu_);
  static constexpr size_t kSpareBytes = 4 << 10;
  // Lets the next Take that stays within the connection's kFreeRequestBytes (and the total) pass
  // the anonymous half once: room for it was made, and is on its way (Conn::AwaitRoom).
  void Lend() TP_EXCLUDES(mu_);
  // What is charged (spare bytes included: closing the connection gives them back too).
  size_t Held() const TP_EXCLUDES(mu_);
  // Whether it is held under an account rather than an address.
  bool Known() const TP_EXCLUDES(mu_);

 private:
  // Calls over_ when the budget holds more than its total, or anonymous keys more than their half.
  void CheckOver() const;
  bool Charge(size_t n, bool force) TP_EXCLUDES(mu_);
  // Gives n bytes back to the budget.
  void Release(size_t n) TP_REQUIRES(mu_);
  // The part of held bytes beyond the free ones, which counts under the key.
  static size_t Keyed(size_t held);
  const std::shared_ptr<const void> stats_;
  const std::shared_ptr<RequestBudget> budget_;
  const std::function<void()> over_;
  mutable Mutex mu_{LockRank::kConnMemory};
  BudgetKey key_ TP_GUARDED_BY(mu_);
  size_t held_ TP_GUARDED_BY(mu_) = 0;
  size_t keyed_ TP_GUARDED_BY(mu_) = 0;  // Keyed(held_)
  size_t spare_ TP_GUARDED_BY(mu_) = 0;  // of held_, given back while kept (Keep)
  bool keep_ TP_GUARDED_BY(mu_) = false;
  bool lent_ TP_GUARDED_BY(mu_) = false;  // Lend
};

// A std::allocator that charges what it allocates to a ConnMemory (Force: what it copies is
// there already), for the parser's fields.
// live counts what is allocated now on its own, for Conn::Audit.
template <class T>
struct CountedAlloc {
  using value_type = T;
  ConnMemory* mem;
  std::atomic<size_t>* live;
  CountedAlloc(ConnMemory* m, std::atomic<size_t>* l) : mem(m), live(l) {}
  template <class U>
  CountedAlloc(const CountedAlloc<U>& o) : mem(o.mem), live(o.live) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    mem->Force(n * sizeof(T));
    *live += n * sizeof(T);
    return p;
  }
  void deallocate(T* p, size_t n) {
    std::allocator<T>().deallocate(p, n);
    *live -= n * sizeof(T);
    mem->Give(n * sizeof(T));
  }
  template <class U>
  bool operator==(const CountedAlloc<U>& o) const {
    return mem == o.mem;
  }
};

// A read buffer's growth: by whole kReadChunk steps up to kSmallReadBuffer, by a quarter beyond.
inline constexpr size_t kReadChunk = 2048;
inline constexpr size_t kSmallReadBuffer = 64 << 10;

// The connection's read buffer: grows to what a read needs (never to twice what it holds), is
// charged as it grows and freed whole once empty (between requests). Bytes are read in at the end
// (Prepare, Commit) and taken from the front (Data, Consume).
class ReadBuffer {
 public:
  ReadBuffer(ConnMemory& mem, size_t max) : mem_(mem), max_(max) {}
  ~ReadBuffer() { Free(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return cap_; }
  size_t MaxSize() const { return max_; }
  asio::const_buffer Data() const { return {data_.get() + begin_, Size()}; }
  // Room for n more bytes at the end: what it holds moves to the front, or the buffer grows to
  // the need (rounded up to kReadChunk while small, by a quarter more once large). False when the
  // request memory refuses the growth, or past MaxSize.
  bool Reserve(size_t n);
  // After Reserve(n): where up to n bytes are read in.
  asio::mutable_buffer Prepare(size_t n) { return {data_.get() + end_, n}; }
  void Commit(size_t n) { end_ += n; }
  void Consume(size_t n);
  // Frees the memory when nothing is held.
  void FreeIfEmpty() {
    if (Size() == 0) Free();
  }
  // Drops what is held and frees the memory.
  void Free();

 private:
  ConnMemory& mem_;
  const size_t max_;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// The charge of one request and the body it carries, given back when the request is freed (by a
// worker, or by the connection): see Conn::MakeCounted.
//
// Thread-safety: safe from any thread.
class RequestCharge {
 public:
  explicit RequestCharge(std::shared_ptr<ConnMemory> mem) : mem_(std::move(mem)) {}
  ~RequestCharge() { Release(); }
  RequestCharge(const RequestCharge&) = delete;
  RequestCharge& operator=(const RequestCharge&) = delete;
  // Charges n more bytes of the request; false when the request memory refused them, which are
  // charged all the same (they exist). Bytes within the connection's free ones are never refused:
  // forced, they make room (Core::FreeExcess) as the connection's own bytes do.
  bool Take(size_t n) {
    bool free = mem_->Held() + n <= ServerConfig::kFreeRequestBytes;
    bool taken = mem_->Take(n);
    if (!taken) mem_->Force(n);
    held_ += n;
    return taken || free;
  }
  // Takes over n bytes the connection charged already (a body handed to the request).
  void Adopt(size_t n) { held_ += n; }
  size_t Held() const { return held_; }
  void Release() { mem_->Give(held_.exchange(0)); }

 private:
  const std::shared_ptr<ConnMemory> mem_;
  std::atomic<size_t> held_{0};
};

// The capacity of what a request made from a header keeps: its strings and fields.
size_t RequestBytes(const Request& r);
// What a string holds on the heap (none while it fits in the string itself).
inline size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

// Bytes charged to a connection for as long as this lives: it moves with the memory it stands
// for (reply bytes queued in a command) and gives them back when that is freed.
class Charged {
 public:
  Charged() = default;
  // Forces n bytes (they exist already).
  Charged(std::shared_ptr<ConnMemory> mem, size_t n) : mem_(std::move(mem)), n_(n) { mem_->Force(n_); }
  ~Charged() { Release(); }
  Charged(Charged&& o) noexcept : mem_(std::move(o.mem_)), n_(std::exchange(o.n_, 0)) {}
  Charged& operator=(Charged&& o) noexcept {
    if (this != &o) {
      Release();
      mem_ = std::move(o.mem_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  void Release() {
    if (mem_) mem_->Give(std::exchange(n_, 0));
  }

 private:
  std::shared_ptr<ConnMemory> mem_;
  size_t n_ = 0;
};

// An object the connection owns whose own bytes are charged to it while it lives
// (MakeChargedObject): freeing it, or resetting the pointer, gives them back after what the object
// itself allocated.
struct ChargedDelete {
  ConnMemory* mem = nullptr;
  template <class T>
  void operator()(T* p) const {
    delete p;
    mem->Give(sizeof(T));
  }
};
template <class T>
using ChargedPtr = std::unique_ptr<T, ChargedDelete>;

// Makes a T from args, its own bytes forced on mem (they exist once it is made).
template <class T, class... Args>
ChargedPtr<T> MakeChargedObject(ConnMemory& mem, Args&&... args) {
  mem.Force(sizeof(T));
  return ChargedPtr<T>(new T(std::forward<Args>(args)...), ChargedDelete{&mem});
}

// A body (or a piece of one) read into memory on the connection, its capacity charged while the
// connection holds it; handed over with its charge (Release) to the request that keeps it.
class CountedBody {
 public:
  explicit CountedBody(ConnMemory& mem) : mem_(mem) {}
  ~CountedBody() { Clear(); }
  CountedBody(const CountedBody&) = delete;
  CountedBody& operator=(const CountedBody&) = delete;

  std::string& Text() { return text_; }
  size_t Size() const { return text_.size(); }
  size_t Capacity() const { return text_.capacity(); }
  // What the text holds on the heap (none while it fits in the string itself).
  size_t HeapBytes() const { return internal::HeapBytes(text_); }
  // Grows the capacity to at least cap; false, changing nothing, when the request memory refuses.
  bool Reserve(size_t cap);
  // The text, its charge adopted by to (given back when to is gone).
  std::string Release(RequestCharge* to);
  void Swap(CountedBody& o) {
    text_.swap(o.text_);
    std::swap(charged_, o.charged_);
  }
  // Frees the text and gives its charge back.
  void Clear();

 private:
  ConnMemory& mem_;
  std::string text_;
  size_t charged_ = 0;
};

}  // namespace tp::http::internal
