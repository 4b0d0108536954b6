// The connection of the HTTP/1.1 server (transport.cc), for the files of package http that serve
// it; not for other packages. One accepted connection lives on one network thread as a coroutine
// (Conn::Run) and serves the commands of the worker that runs its request's handler.
//
// Two things guard the server's memory against its clients, both judged from the request header
// before the body is read: the screen (ServerConfig::Screen), which answers a request it refuses
// without reading its body and may name the caller's account; and the request memory (budget.h),
// in which the connection's read buffer and each request's header and body count as their bytes
// arrive. The body's reading and its charge live in body.cc, the rest of the connection in
// transport.cc.
#pragma once

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/log.h"
#include "internal/http/budget.h"
#include "internal/http/http.h"
#include "internal/http/pool.h"
#include "internal/http/wire.h"

namespace tp::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr size_t kMaxHeaderBytes = 1 << 20;  // whole request header
inline constexpr size_t kMaxDiscard = 256 << 10;    // unread body skipped to keep a connection
inline constexpr size_t kPreReadBytes = 1 << 20;    // a body read before the handler runs
// Reply bytes a worker may queue for a client before it waits for the client to take them: a
// handler streaming a large answer to a slow reader holds no thread until then.
inline constexpr size_t kSendWindow = 256 << 10;
// A chunk-size line with its extensions, or the trailer section after the last chunk: the parser
// holds it whole before it takes it, and a longer one is refused.
inline constexpr size_t kMaxChunkMeta = 8 << 10;
inline constexpr size_t kBodyReadChunk = 64 << 10;  // asked of the socket per read of a body
// The most a connection's read buffer holds: a whole request header, or a read of a body behind
// an unfinished chunk-size line or trailer section.
inline constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + kBodyReadChunk;
inline constexpr size_t kReadChunk = 2048;
// Waiting connections a worker ends in turn to find a place to wait on its own client, before its
// reply is cut after all (others took the places that came free).
inline constexpr int kEndStalestTries = 3;
inline constexpr size_t kHeaderChunk = 4096;
// A pre-read body must bring this many bytes (or its end) within each BodyProgressTimeout: a
// client that sends a byte now and then would otherwise hold its share of the request memory for
// as long as it likes.
inline constexpr size_t kMinBodyProgress = 4 << 10;
// A body read into a string takes at most this much room per read.
inline constexpr size_t kBodyPiece = 16 << 10;
// A sign that the request memory refused a read (ReadHeader, ReadBodySome).
inline const beast::error_code kBusy = asio::error::no_buffer_space;

// The text of a system error the way Go prints errno texts (lower-case first letter).
std::string ErrText(const beast::error_code& ec);
// Logs a reply cut because its client was too slow, at most once in 10 s (with the number cut
// since): under a flood of such clients the log would otherwise grow by a line per request.
void LogTooSlow(const std::string& remote);

class Conn;
class StreamImpl;

// Shared state of one server, kept alive by its connections and workers.
struct Core {
  ServerConfig cfg;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<Pool> pool;
  std::unique_ptr<RequestBudget> budget;  // none: no limit
  RefusalLog busyLog;                     // which refusals for the request memory are logged (NoteBusy)
  std::atomic<bool> shuttingDown{false};
  std::atomic<size_t> nextIO{0};
  int port = 0;

  // Per I/O thread, each on a cache line of its own: one count that every thread changed with
  // every request kept moving between their processors.
  struct alignas(64) Counts {
    std::atomic<int> active{0};        // requests not yet answered
    std::atomic<uint64_t> started{0};  // requests begun, for TrimWhenQuiet
  };
  std::unique_ptr<Counts[]> counts;              // one per entry of ios
  std::optional<asio::steady_timer> quietTimer;  // TrimWhenQuiet's, on ios[0]
  std::optional<asio::steady_timer> idleTimer;   // CloseIdle's, on ios[0]
  std::atomic<uint64_t> idleTick{1};             // turns of CloseIdle

  // The connections whose worker waits for the client to take its reply (Conn::QueueWrite), each
  // holding one of the pool's places for waiting on a client.
  std::mutex slowMu;
  std::condition_variable slowLeft;  // a worker stopped waiting on its client
  std::vector<Conn*> slow;           // guarded by slowMu
  uint64_t slowLeaves = 0;           // guarded by slowMu; workers that stopped waiting so far

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu
  bool serving = false;                                  // guarded by mu
  bool shutDown = false;                                 // guarded by mu

  int Active() const {
    int n = 0;
    for (size_t i = 0; i < ios.size(); ++i) n += counts[i].active.load();
    return n;
  }
  uint64_t Started() const {
    uint64_t n = 0;
    for (size_t i = 0; i < ios.size(); ++i) n += counts[i].started.load(std::memory_order_relaxed);
    return n;
  }
  // A request of a connection on ios[io] is answered.
  void RequestDone(size_t io) {
    if (--counts[io].active == 0 && shuttingDown) {
      std::lock_guard lk(mu);  // pairs with Shutdown's wait
      cv.notify_all();
    }
  }
};

// A worker's wait for one command to complete.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool ok = false;
  std::string body;
  Err err;

  void Complete(bool success, Err e = Err(), std::string b = {}) {
    {
      std::lock_guard lk(mu);
      ok = success;
      err = std::move(e);
      body = std::move(b);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

struct Cmd {
  // kPass: the screen let the request go on (its body is read next).
  enum Kind { kReadBody, kReadPiece, kWrite, kFinish, kStream, kAbort, kPass } kind = kAbort;
  std::string data;
  std::string tail;            // kFinish: sent after data (a whole body, moved rather than copied)
  std::string_view fixedTail;  // kFinish: instead of tail, a body of static bytes (WriteStatic)
  int file = -1;               // kFinish: the file that holds fixedTail (RegisterStatic)
  off_t fileOffset = 0;        // and where in it
  size_t limit = 0;
  bool keepAlive = false;
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<StreamImpl> stream;
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::weak_ptr<Conn> c, bool chunked) : conn_(std::move(c)), chunked_(chunked) {}
  bool Send(std::string data) override;
  void Close() override;
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        onClose_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  // Marks the stream ended and runs the close callbacks once.
  void End() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (ended_) return;
      ended_ = true;
      fns.swap(onClose_);
      pending_.clear();
    }
    for (auto& fn : fns) {
      try {
        fn();
      } catch (const std::exception& e) {
        Logf("http: stream close callback: {}", e.what());
      }
    }
  }
  // Takes the queued bytes; closing tells whether Close was called.
  std::string Take(bool& closing) {
    std::lock_guard lk(mu_);
    closing = closed_;
    return std::exchange(pending_, std::string());
  }
  bool chunked() const { return chunked_; }

 private:
  const std::weak_ptr<Conn> conn_;
  const bool chunked_;
  mutable std::mutex mu_;
  std::string pending_;                         // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  bool ended_ = false;                          // guarded by mu_
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
};

// One accepted connection. Unless noted, members are used on the connection's I/O thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Core> core, tcp::socket sock, size_t io)
      : io_(io),
        core_(std::move(core)),
        exec_(sock.get_executor()),
        sock_(std::move(sock)),
        signal_(exec_),
        hdrTimer_(exec_),
        bodyTimer_(exec_),
        writeTimer_(exec_),
        buf_(kMaxReadBuffer) {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      remote_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                          : a.to_string() + ":" + std::to_string(ep.port());
      peerHost_ = a.to_string();
      bufHold_.Reset(core_->budget.get(), {ClientKey(peerHost_), false}, ServerConfig::kFreeRequestBytes);
    }
  }

  // The connection's life; self keeps it alive until the coroutine ends.
  awaitable<void> Run(std::shared_ptr<Conn> self);

  // Any thread: queues a command from the worker and wakes the connection.
  // wake: false on the I/O thread itself, which serves the queue next.
  void Push(Cmd c, bool wake = true) {
    bool queued = false;
    {
      std::lock_guard lk(mu_);
      if (!dead_) {
        cmds_.push_back(std::move(c));
        queued = true;
      }
    }
    if (queued) {
      if (wake) WakeFromAnyThread();
      return;
    }
    // The connection is gone: complete the command here.
    if (c.waiter) c.waiter->Complete(false, tp::Error("http: connection closed"));
    if (c.stream) c.stream->End();
    if (c.kind == Cmd::kFinish || c.kind == Cmd::kAbort || c.kind == Cmd::kPass) EndRequest();
  }
  enum class Sent { kOk, kGone, kTooSlow };
  // Any thread: queues reply bytes. A worker (mayWait) then waits while more than kSendWindow
  // bytes are still unsent, as one of the pool's threads that may wait on a client; kTooSlow when
  // none of those is left. The I/O thread itself never waits.
  Sent QueueWrite(std::string data, bool worker) {
    std::unique_lock lk(mu_);
    if (dead_) return Sent::kGone;
    unsent_ += data.size();
    Cmd c;
    c.kind = Cmd::kWrite;
    c.data = std::move(data);
    cmds_.push_back(std::move(c));
    if (!worker) return Sent::kOk;
    bool full = unsent_ > kSendWindow;
    lk.unlock();
    WakeFromAnyThread();
    if (!full) return Sent::kOk;
    // When every place is taken, the waiting connection whose client took nothing for longest is
    // ended and its place taken: a fast client's reply is not cut because others read slowly.
    for (int tries = 0;; ++tries) {
      std::optional<Sent> sent;
      {
        Pool::ClientWait wait(*core_->pool);
        if (wait) sent = WaitForClient(lk);
      }
      if (sent) {
        StopWaiting();
        return *sent;
      }
      uint64_t leaves = 0;
      if (tries == kEndStalestTries || !EndStalest(leaves)) return Sent::kTooSlow;
      std::unique_lock slk(core_->slowMu);
      core_->slowLeft.wait_for(slk, std::chrono::seconds(1), [&] { return core_->slowLeaves != leaves; });
    }
  }
  // I/O thread: n queued reply bytes left (or failed).
  void Drained(size_t n) {
    Progressed();
    bool wake;
    {
      std::lock_guard lk(mu_);
      unsent_ -= n;
      wake = drainWaiters_ > 0 && unsent_ <= kSendWindow;
    }
    if (wake) drained_.notify_all();
  }
  void WakeFromAnyThread() {
    asio::post(exec_, [self = shared_from_this()] { self->signal_.cancel(); });
  }
  // Any thread: counts the current request as answered (once).
  void EndRequest() {
    if (!ended_.exchange(true)) core_->RequestDone(io_);
  }
  // Worker side, while the handler runs: the body reader (whole, or the next piece).
  Result<std::string> ReadBody(size_t limit) { return AskBody(Cmd::kReadBody, limit); }
  Result<std::string> ReadBodyPiece(size_t limit) { return AskBody(Cmd::kReadPiece, limit); }
  Result<std::string> AskBody(Cmd::Kind kind, size_t limit) {
    auto w = std::make_shared<Waiter>();
    Cmd c;
    c.kind = kind;
    c.limit = limit;
    c.waiter = w;
    Push(std::move(c));
    w->Wait();
    if (!w->ok) return w->err ? w->err : tp::Error("http: connection closed");
    return std::move(w->body);
  }

  // I/O thread: closes the connection when it has waited for its next request since idle turn
  // `since` of CloseIdle.
  void CloseIfIdleSince(uint64_t since) {
    if (state_ == State::kIdle && idleSince_.load(std::memory_order_relaxed) == since) Close();
  }
  // The turn of CloseIdle in which the connection began to wait for its next request; 0 while
  // it does not wait. Set on the connection's I/O thread, read by CloseIdle.
  std::atomic<uint64_t> idleSince_{0};

  // I/O thread: shutdown began; idle and streaming connections close at once.
  void OnShutdown() {
    if (state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody || state_ == State::kStream)
      Close();
  }
  // I/O thread: closes the socket, ends the request's context and any stream.
  void Close() {
    std::deque<Cmd> left;
    {
      std::lock_guard lk(mu_);
      dead_ = true;
      left.swap(cmds_);
    }
    drained_.notify_all();
    for (auto& c : left) {
      if (c.waiter) c.waiter->Complete(false, tp::Error("http: connection closed"));
      if (c.stream) c.stream->End();
      if (c.kind == Cmd::kFinish || c.kind == Cmd::kAbort || c.kind == Cmd::kPass) EndRequest();
    }
    beast::error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    ctx_.Cancel();
    hdrTimer_.cancel();
    bodyTimer_.cancel();
    writeTimer_.cancel();
    signal_.cancel();
    if (stream_) stream_->End();
    bufHold_.Release();  // the buffer goes with the connection
    reqHold_.Release();
    if (state_ != State::kClosed) {
      state_ = State::kClosed;
      std::lock_guard lk(core_->mu);
      core_->conns.erase(this);
    }
  }

  // The context of the request on a worker (given to it before it is handed over), which ends
  // when its client leaves, its reply is done or the connection closes; none that can end while
  // the request is tried on this thread.
  Context ctx_ = Context::Background();
  std::optional<bh::request_parser<bh::buffer_body>> parser_;
  // The number of fields of the request's header section: the parser adds the fields of a chunked
  // body's trailer section to the same list, and those never become request headers.
  size_t headerFields_ = 0;
  std::string remote_;
  std::string peerHost_;  // the peer's address without the port
  std::atomic<bool> peerGone_{false};
  std::atomic<bool> mustClose_{false};  // the reply must end the connection (body read failed)
  // A body read of the current request was refused for the request memory: the reply becomes 503.
  std::atomic<bool> busy_{false};
  const size_t io_;  // the index in core_->ios of the connection's I/O thread
  const std::shared_ptr<Core> core_;
  const asio::any_io_executor exec_;
  // The current request's header fields and body, under its client's address (after core_, which
  // holds the budget, so it ends first).
  Hold reqHold_;

 private:
  enum class State { kIdle, kHeader, kBody, kActive, kStream, kClosed };

  // Worker, holding a place for waiting on a client: waits until the client has taken the reply
  // down to the send window, listed among the connections that wait. lk is mu_, not held.
  Sent WaitForClient(std::unique_lock<std::mutex>& lk) {
    Progressed();  // the wait counts from now: an earlier reply's progress is of no account
    {
      std::lock_guard slk(core_->slowMu);
      core_->slow.push_back(this);
    }
    lk.lock();
    ++drainWaiters_;
    drained_.wait(lk, [&] { return dead_ || unsent_ <= kSendWindow; });
    --drainWaiters_;
    Sent sent = dead_ ? Sent::kGone : Sent::kOk;
    lk.unlock();
    return sent;
  }
  // Worker, after WaitForClient gave its place back: off the list (unless ended from there).
  void StopWaiting() {
    {
      std::lock_guard slk(core_->slowMu);
      if (auto it = std::find(core_->slow.begin(), core_->slow.end(), this); it != core_->slow.end())
        core_->slow.erase(it);
      ++core_->slowLeaves;
    }
    core_->slowLeft.notify_all();
  }
  // Any thread: ends the waiting connection whose client took nothing for longest; its worker
  // stops waiting at once and gives its place back. leaves: the count of workers that stopped
  // waiting before. False when none waits.
  bool EndStalest(uint64_t& leaves) {
    std::shared_ptr<Conn> stalest;
    {
      std::lock_guard slk(core_->slowMu);
      auto& slow = core_->slow;
      auto it = std::min_element(slow.begin(), slow.end(), [](Conn* a, Conn* b) {
        return a->progress_.load(std::memory_order_relaxed) < b->progress_.load(std::memory_order_relaxed);
      });
      if (it == slow.end()) return false;
      stalest = (*it)->shared_from_this();  // alive: its waiting worker holds it
      slow.erase(it);
      leaves = core_->slowLeaves;
    }
    LogTooSlow(stalest->remote_);
    {
      std::lock_guard lk(stalest->mu_);
      stalest->dead_ = true;  // Close, posted below, finishes the job on the connection's thread
    }
    stalest->drained_.notify_all();
    asio::post(stalest->exec_, [stalest] { stalest->Close(); });
    return true;
  }
  // The client took reply bytes now.
  void Progressed() {
    progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  awaitable<void> Wait() {
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(kTuple);
  }
  bool Dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }
  bool PopCmd(Cmd& c) {
    std::lock_guard lk(mu_);
    if (cmds_.empty()) return false;
    c = std::move(cmds_.front());
    cmds_.pop_front();
    return true;
  }

  void StartBgRead() {
    bgReading_ = true;
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->bgReading_ = false;
      if (!ec) {
        self->buf_.commit(n);
      } else {
        self->PeerGone();
      }
      self->signal_.cancel();
    });
  }
  void PeerGone() {
    peerGone_ = true;
    ctx_.Cancel();
  }

  void ArmHeaderTimer() {
    uint64_t gen = ++hdrGen_;
    if (core_->cfg.ReadHeaderTimeout <= std::chrono::milliseconds(0)) return;  // none
    hdrTimer_.expires_after(core_->cfg.ReadHeaderTimeout);
    hdrTimer_.async_wait([w = weak_from_this(), gen](beast::error_code ec) {
      if (ec) return;
      auto c = w.lock();
      if (c && c->hdrGen_ == gen && c->state_ == State::kHeader) c->Close();
    });
  }
  // Reads and parses the request header. A field too large for the parser gives header_limit.
  awaitable<beast::error_code> ReadHeader() {
    beast::error_code ec;
    bool armed = false;
    headerBytes_ = 0;
    for (;;) {
      if (buf_.size() > 0) {
        try {
          size_t used = parser_->put(buf_.data(), ec);
          // The parser takes the header whole, and would join a folded line to the field before it.
          if (used > 0 && wire::Folded(std::string_view(static_cast<const char*>(buf_.data().data()), used))) {
            ec = bh::error::bad_field;
            break;
          }
          buf_.consume(used);
          headerBytes_ += used;
        } catch (const std::length_error& e) {
          Logf("http: connection {}: {}", remote_, e.what());
          ec = bh::error::header_limit;
          break;
        }
        if (ec != bh::error::need_more) break;
        ec = {};
        if (buf_.size() >= kMaxHeaderBytes) {
          ec = bh::error::header_limit;
          break;
        }
      }
      if (!armed) {
        ArmHeaderTimer();
        armed = true;
      }
      if (!Room(kHeaderChunk)) {
        ec = kBusy;
        break;
      }
      auto [rec, n] = co_await sock_.async_read_some(buf_.prepare(kHeaderChunk), kTuple);
      if (rec) {
        ec = rec != asio::error::eof ? rec
             : buf_.size() > 0       ? beast::error_code(bh::error::partial_message)
                                     : beast::error_code(bh::error::end_of_stream);
        break;
      }
      buf_.commit(n);
    }
    if (armed) {
      ++hdrGen_;
      hdrTimer_.cancel();
    }
    co_return ec;
  }

  // Closes the connection once limit passes while this->*gen keeps its present value (the
  // operation it counts has not moved on), setting this->*mark first when given. No limit: nothing.
  void ArmDeadline(asio::steady_timer& t, uint64_t Conn::*gen, std::chrono::milliseconds limit,
                   bool Conn::*mark = nullptr) {
    if (limit <= std::chrono::milliseconds(0)) return;
    t.expires_after(limit);
    t.async_wait([w = weak_from_this(), gen, want = this->*gen, mark](beast::error_code ec) {
      if (ec) return;
      auto c = w.lock();
      if (!c || (*c).*gen != want) return;
      if (mark) (*c).*mark = true;
      c->Close();
    });
  }

  // ---- The body and its memory charge (body.cc) ----

  // Makes room for n more bytes in the read buffer: its growth beyond kFreeRequestBytes is held in
  // the budget under the peer's address. False when the budget refuses it.
  bool Room(size_t n);
  // Gives back the buffer and the budget of its growth, when it holds nothing (between requests).
  void ShrinkBuffer();
  // Makes room for n more body bytes in body, its capacity held in the request's budget: it
  // doubles as bytes arrive, never past bound (the announced length, or one byte past the
  // reader's limit). False when the budget refuses.
  bool BodyRoom(std::string& body, size_t n, uint64_t bound);
  // Reads the next body bytes, at most room, onto the end of out; cut by the progress deadline
  // (unless the caller keeps its own: deadline false). kBusy when the read buffer may not grow.
  awaitable<beast::error_code> ReadBodySome(std::string& out, size_t room, bool deadline = true);
  // The error a handler's body read gets for ec.
  Err BodyErr(const beast::error_code& ec);
  // Reads the body onto the end of body until it ends or holds more than stop bytes, its room held
  // in the request's budget as the bytes arrive (an announced length buys nothing before). The
  // progress deadline moves on only with kMinBodyProgress more bytes (or the end): a byte now and
  // then does not keep the read.
  awaitable<beast::error_code> ReadInto(std::string& body, size_t stop);
  // Network side, before the handler runs: reads the body until it ends or passes kPreReadBytes.
  enum class PreRead { kDone, kClose, kBusy };
  // kClose when the connection must close (the reply, if any, is sent); kBusy when the request
  // memory cannot take the body (nothing is answered yet).
  awaitable<PreRead> PreReadBody();

  // The write deadline of one Send or SendFile: armed when a write first has to wait for the
  // client, ended by Done when the send ends.
  struct WriteWatch {
    explicit WriteWatch(Conn& c) : c(c) {}
    void Done() {
      if (!armed) return;
      ++c.writeGen_;
      c.writeTimer_.cancel();
    }
    void Arm() {
      if (armed || c.core_->cfg.WriteProgressTimeout <= std::chrono::milliseconds(0)) return;
      armed = true;
      c.lastWrite_ = std::chrono::steady_clock::now();
      c.WatchWrite(++c.writeGen_, c.core_->cfg.WriteProgressTimeout);
    }
    Conn& c;
    bool armed = false;
  };
  // Writes all of data, then more; a client that takes no byte for WriteProgressTimeout is disconnected
  // (operation_aborted). What the socket takes at once is written without a suspension or timer;
  // once it is full, one timer watches the rest of the write.
  awaitable<beast::error_code> Send(asio::const_buffer data, asio::const_buffer more = {}) {
    beast::error_code ec;
    std::array<asio::const_buffer, 2> bufs{data, more};
    auto consume = [&](size_t n) {
      size_t first = std::min(n, bufs[0].size());
      bufs[0] += first;
      bufs[1] += n - first;
    };
    WriteWatch watch(*this);
    while (bufs[0].size() + bufs[1].size() > 0) {
      size_t n = sock_.write_some(bufs, ec);
      consume(n);
      if (!ec) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      watch.Arm();
      std::tie(ec, n) = co_await sock_.async_write_some(bufs, kTuple);
      if (ec) break;
      consume(n);
      lastWrite_ = std::chrono::steady_clock::now();
      Progressed();
    }
    watch.Done();
    co_return ec;
  }
  // Send for a body in a file: head, then len bytes of file from off, under the same deadline.
  awaitable<beast::error_code> SendFile(asio::const_buffer head, int file, off_t off, size_t len) {
    // The head goes with MSG_MORE, so that the kernel joins it to the file's first bytes.
    ssize_t n = ::send(sock_.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return beast::error_code(errno, asio::error::get_system_category());
      n = 0;
    }
    if (size_t(n) < head.size()) {
      if (auto ec = co_await Send(head + size_t(n))) co_return ec;
    }
    beast::error_code ec;
    WriteWatch watch(*this);
    while (len > 0) {
      ssize_t sent = ::sendfile(sock_.native_handle(), file, &off, len);
      if (sent > 0) {
        len -= size_t(sent);
        lastWrite_ = std::chrono::steady_clock::now();
        continue;
      }
      if (sent == 0) {  // the file ends early: cannot happen with a sealed file of the right size
        ec = asio::error::eof;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, asio::error::get_system_category());
        break;
      }
      watch.Arm();
      std::tie(ec) = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) break;
    }
    watch.Done();
    co_return ec;
  }
  // Watches write gen: closes the connection once it took no byte for WriteProgressTimeout.
  void WatchWrite(uint64_t gen, std::chrono::steady_clock::duration wait) {
    writeTimer_.expires_after(wait);
    writeTimer_.async_wait([w = weak_from_this(), gen](beast::error_code e) {
      if (e) return;
      auto c = w.lock();
      if (!c || c->writeGen_ != gen) return;
      auto quiet = std::chrono::steady_clock::now() - c->lastWrite_;
      auto limit = c->core_->cfg.WriteProgressTimeout;
      if (quiet < limit) return c->WatchWrite(gen, limit - quiet);  // bytes went out since
      c->Close();
    });
  }
  awaitable<void> WriteRaw(std::string text) { co_await Send(asio::buffer(text)); }
  awaitable<bool> Exchange();
  awaitable<bool> AfterReply(bool keep);
  // Counts the current request as running (Shutdown waits for it), until EndRequest.
  void StartRequest() {
    ++core_->counts[io_].active;
    core_->counts[io_].started.fetch_add(1, std::memory_order_relaxed);
    ended_ = false;
  }
  // The client's address, under which the request's bytes count in the request memory.
  std::string ClientAddress(const Request& r);
  // The handler's body reads (body.cc).
  awaitable<bool> BeginBodyRead(Cmd& c, bool tooLarge);
  awaitable<void> DoReadBody(Cmd& c);
  awaitable<void> DoReadPiece(Cmd& c);
  void RefuseBody(Cmd& c, const beast::error_code& ec);
  void NoteBusy(const std::string& addr);
  awaitable<bool> DiscardBody();
  awaitable<void> Linger();
  awaitable<void> ServeStream(std::shared_ptr<StreamImpl> s, std::string head);

  tcp::socket sock_;
  asio::steady_timer signal_;  // wakes the coroutine: commands, background read, close
  asio::steady_timer hdrTimer_;
  uint64_t hdrGen_ = 0;
  asio::steady_timer bodyTimer_;  // the progress deadline of a body read
  uint64_t bodyGen_ = 0;
  asio::steady_timer writeTimer_;  // the progress deadline of a reply write
  uint64_t writeGen_ = 0;
  std::chrono::steady_clock::time_point lastWrite_;  // bytes last taken by a watched write
  bool bodyStalled_ = false;
  bool replied_ = false;  // the current request's reply was sent whole
  beast::flat_buffer buf_;
  State state_ = State::kHeader;
  bool bgReading_ = false;
  std::shared_ptr<StreamImpl> stream_;
  std::atomic<bool> ended_{true};
  bool sent100_ = false;
  bool passed_ = false;     // the screen let the current request go on (Exchange)
  size_t headerBytes_ = 0;  // of the current request's header
  Hold bufHold_;            // the read buffer beyond kFreeRequestBytes, under the peer's address
  std::string preBody_;     // the body read so far by the network side
  std::string clientAddr_;  // of the current request (ClientAddress), when its bytes count
  size_t pieceTotal_ = 0;   // body bytes handed out piece by piece in this request

  std::mutex mu_;
  std::deque<Cmd> cmds_;  // guarded by mu_
  bool dead_ = false;     // guarded by mu_
  size_t unsent_ = 0;     // guarded by mu_; queued reply bytes not yet written
  int drainWaiters_ = 0;  // guarded by mu_
  // When the client last took reply bytes (or its worker began to wait), in steady clock ticks.
  std::atomic<std::chrono::steady_clock::rep> progress_{0};
  std::condition_variable drained_;  // unsent_ fell to kSendWindow, or the connection died
};

}  // namespace tp::http::internal
