// The network side of package http: the HTTP/1.1 server on Boost.Beast and Asio, the only file
// that includes them whole. Two files beside it hold what needs no socket: wire.cc the wire format
// (reply heads, the checks of a request header) and staticfile.cc the files that static bodies are
// sent from.
//
// Server layout. A few I/O threads (by default one per usable core) each run one io_context; every
// connection lives on one of them as a coroutine that reads a request header, hands the request to
// a worker thread and then serves the worker's commands (read the body, write bytes, finish, turn
// into a stream) until the reply is done. Workers never touch the socket. While a handler runs and
// the body is consumed, a background read on the socket notices a client that goes away (and
// doubles as the wait for the next request on a kept-alive connection; when none is under way, the
// connection's coroutine reads the next request itself), so idle connections and streams hold no
// thread.
//
// A request body of up to kPreReadBytes is read here, before the request goes to a worker, so a
// client that stalls in its body holds no thread; a larger body (an upload) is streamed to the
// handler as it reads, and no byte for BodyProgressTimeout ends the request. Workers come from the
// elastic pool of pool.h.
//
// Replies: a worker queues what its handler writes and goes on, until more than kSendWindow bytes
// wait for the client; only then does it wait, and only as one of the pool's threads that may wait
// on a client, so slow readers cannot take every thread. When all of those wait, the waiting
// connection whose client took nothing for longest is ended for the new one (the reply is cut
// only when none can be). A reply the client takes no byte of for WriteProgressTimeout closes the
// connection, and a kept-alive connection without a next request for IdleTimeout is closed.
// Requests that ServerConfig::NonBlocking names are answered on the I/O thread that read them.
#include <malloc.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/log.h"
#include "internal/http/budget.h"
#include "internal/http/http.h"
#include "internal/http/internal.h"
#include "internal/http/pool.h"
#include "internal/http/wire.h"

namespace tp::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kMaxHeaderBytes = 1 << 20;     // whole request header
constexpr size_t kMaxBuffered = 1 << 20;        // a reply body kept before it streams
constexpr size_t kStreamFlushBytes = 64 << 10;  // chunk size once streaming
constexpr size_t kMaxDiscard = 256 << 10;       // unread body skipped to keep a connection
constexpr size_t kLingerBytes = 8 << 20;        // request bytes dropped before closing
constexpr std::chrono::seconds kLingerTime{1};  // and for at most this long
constexpr size_t kMaxStreamBacklog = 8 << 20;   // queued stream bytes before a slow client is cut
constexpr size_t kPreReadBytes = 1 << 20;       // a body read before the handler runs
// Reply bytes a worker may queue for a client before it waits for the client to take them: a
// handler streaming a large answer to a slow reader holds no thread until then.
constexpr size_t kSendWindow = 256 << 10;
// A chunk-size line with its extensions, or the trailer section after the last chunk: the parser
// holds it whole before it takes it, and a longer one is refused.
constexpr size_t kMaxChunkMeta = 8 << 10;
constexpr size_t kBodyReadChunk = 64 << 10;  // asked of the socket per read of a body
// The most a connection's read buffer holds: a whole request header, or a read of a body behind
// an unfinished chunk-size line or trailer section.
constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + kBodyReadChunk;
constexpr size_t kReadChunk = 2048;
// Waiting connections a worker ends in turn to find a place to wait on its own client, before its
// reply is cut after all (others took the places that came free).
constexpr int kEndStalestTries = 3;
constexpr size_t kHeaderChunk = 4096;
constexpr size_t kAcceptBatch = 256;            // connections taken per turn of the accepting thread
constexpr std::chrono::seconds kQuietTrim{20};  // next to no request for this long: freed memory goes back
constexpr uint64_t kQuietRequests = 10;         // at most this many requests in kQuietTrim is quiet
constexpr int kOnceMoreOnIO = 2;                // tries again on the network thread before a worker takes over
// I/O threads when the configuration leaves it open: one per usable core, up to this many. Fewer
// make each a bottleneck: every byte of every request passes through one of them.
constexpr int kMaxDefaultIOThreads = 16;

const char kInternalErrorBody[] = "{\"code\":\"common.internalError\",\"error\":\"internal error\"}\n";
// The answer to a request that the request memory cannot take now, and when to try again.
constexpr std::string_view CodeBusy = "common.busy";
const std::string kBusyBody =
    "{\"code\":\"" + std::string(CodeBusy) + "\",\"error\":\"the server is busy – try again shortly\"}\n";
const char kBusyRetry[] = "5";
// A pre-read body must bring this many bytes (or its end) within each BodyProgressTimeout: a
// client that sends a byte now and then would otherwise hold its share of the request memory for
// as long as it likes.
constexpr size_t kMinBodyProgress = 4 << 10;
// A body read into a string takes at most this much room per read.
constexpr size_t kBodyPiece = 16 << 10;
// A sign that the request memory refused a read (ReadHeader, ReadBodySome).
const beast::error_code kBusy = asio::error::no_buffer_space;

// The text of a system error the way Go prints errno texts (lower-case first letter).
std::string ErrText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] += 32;
  return m;
}

// Logs a reply cut because its client was too slow, at most once in 10 s (with the number cut
// since): under a flood of such clients the log would otherwise grow by a line per request.
void LogTooSlow(const std::string& remote) {
  static std::atomic<int64_t> last{0};
  static std::atomic<int> unlogged{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  if (now - prev < 10 || !last.compare_exchange_strong(prev, now)) {
    ++unlogged;
    return;
  }
  Logf(
      "http: {}: reply cut, the client takes it too slowly while every thread for slow clients waits ({} more "
      "since the last such line)",
      remote, unlogged.exchange(0));
}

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
  // When a refusal for the request memory was last logged, per client address (NoteBusy).
  std::mutex busyLogMu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> busyLogged;  // guarded by busyLogMu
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

  // Makes room for n more bytes in the read buffer: its growth beyond kFreeRequestBytes is held in
  // the budget under the peer's address. False when the budget refuses it.
  bool Room(size_t n) {
    size_t len = buf_.size(), cap = buf_.capacity();
    if (n <= cap - len) return true;
    // What flat_buffer::prepare grows to.
    size_t want = std::min(buf_.max_size(), std::max(2 * len, len + n));
    return bufHold_.Set(std::max(bufHold_.Held(), want));
  }
  // Gives back the buffer and the budget of its growth, when it holds nothing (between requests).
  void ShrinkBuffer() {
    buf_.shrink_to_fit();
    bufHold_.Set(buf_.capacity());
  }
  // Makes room for n more body bytes in body, its capacity held in the request's budget: it
  // doubles as bytes arrive, never past bound (the announced length, or one byte past the
  // reader's limit). False when the budget refuses.
  bool BodyRoom(std::string& body, size_t n, uint64_t bound) {
    size_t need = body.size() + n;
    if (need <= body.capacity()) return true;
    size_t cap = std::max<size_t>(need, std::min<uint64_t>(bound, std::max(2 * body.capacity(), kBodyPiece)));
    if (!reqHold_.Grow(cap - std::min(cap, body.capacity()))) return false;
    body.reserve(cap);
    return true;
  }

  // Reads the next body bytes, at most room, onto the end of out; cut by the progress deadline
  // (unless the caller keeps its own: deadline false). kBusy when the read buffer may not grow.
  awaitable<beast::error_code> ReadBodySome(std::string& out, size_t room, bool deadline = true) {
    auto& p = *parser_;
    size_t old = out.size();
    out.resize(old + room);
    p.get().body().data = out.data() + old;
    p.get().body().size = room;
    if (deadline) {
      ++bodyGen_;
      ArmDeadline(bodyTimer_, &Conn::bodyGen_, core_->cfg.BodyProgressTimeout, &Conn::bodyStalled_);
    }
    beast::error_code ec;
    // The parser takes a chunk-size line or the trailer section only once it is whole, and until
    // then it waits in the read buffer: past kMaxChunkMeta the request is refused rather than the
    // buffer grown.
    for (bool parse = buf_.size() > 0;; parse = true) {
      if (parse) {
        buf_.consume(p.put(buf_.data(), ec));
        if (ec != bh::error::need_more) break;
        ec = {};
        if (buf_.size() > kMaxChunkMeta) {
          ec = bh::error::bad_chunk;
          break;
        }
      }
      // No more than the announced body asks for, and no more than the buffer holds without
      // growing past the free bytes: a body never makes it grow (the parser takes a piece per read).
      size_t n = std::min(kBodyReadChunk, buf_.max_size() - buf_.size());
      if (auto rest = p.content_length_remaining(); rest && *rest > 0) n = std::min<uint64_t>(n, *rest);
      size_t fits = std::max(buf_.capacity(), ServerConfig::kFreeRequestBytes) - buf_.size();
      n = std::min(n, fits > 0 ? fits : kReadChunk);
      if (!Room(n)) {
        ec = kBusy;
        break;
      }
      auto [rec, got] = co_await sock_.async_read_some(buf_.prepare(n), kTuple);
      if (rec == asio::error::eof) {
        if (p.got_some()) {
          p.put_eof(ec);
        } else {
          ec = bh::error::end_of_stream;
        }
        break;
      }
      if (rec) {
        ec = rec;
        break;
      }
      buf_.commit(got);
    }
    if (deadline) {
      ++bodyGen_;
      bodyTimer_.cancel();
    }
    if (ec == bh::error::need_buffer) ec = {};
    out.resize(old + room - p.get().body().size);
    co_return ec;
  }
  // The error a handler's body read gets for ec.
  Err BodyErr(const beast::error_code& ec) {
    if (bodyStalled_) return tp::Error("http: no request body data within the time-out");
    bool eof = ec == bh::error::partial_message || ec == bh::error::end_of_stream || ec == asio::error::eof;
    return tp::Error(eof ? "unexpected EOF" : "http: " + ErrText(ec));
  }
  // Reads the body onto the end of body until it ends or holds more than stop bytes, its room held
  // in the request's budget as the bytes arrive (an announced length buys nothing before). The
  // progress deadline moves on only with kMinBodyProgress more bytes (or the end): a byte now and
  // then does not keep the read.
  awaitable<beast::error_code> ReadInto(std::string& body, size_t stop) {
    auto& p = *parser_;
    auto len = p.content_length();
    uint64_t bound = uint64_t(stop) + 1;
    if (len) bound = std::min<uint64_t>(bound, *len);
    size_t mark = body.size();
    ++bodyGen_;
    ArmDeadline(bodyTimer_, &Conn::bodyGen_, core_->cfg.BodyProgressTimeout, &Conn::bodyStalled_);
    beast::error_code ec;
    while (!p.is_done() && body.size() <= stop) {
      size_t room = std::min<uint64_t>(kBodyPiece, bound - std::min<uint64_t>(bound, body.size()));
      if (room == 0) break;
      if (!BodyRoom(body, room, bound)) {
        ec = kBusy;
        break;
      }
      ec = co_await ReadBodySome(body, room, false);
      if (ec) break;
      if (body.size() - mark >= kMinBodyProgress) {
        mark = body.size();
        ++bodyGen_;
        ArmDeadline(bodyTimer_, &Conn::bodyGen_, core_->cfg.BodyProgressTimeout, &Conn::bodyStalled_);
      }
    }
    ++bodyGen_;
    bodyTimer_.cancel();
    co_return ec;
  }
  // Network side, before the handler runs: reads the body until it ends or passes kPreReadBytes.
  enum class PreRead { kDone, kClose, kBusy };
  // kClose when the connection must close (the reply, if any, is sent); kBusy when the request
  // memory cannot take the body (nothing is answered yet).
  awaitable<PreRead> PreReadBody() {
    auto ec = co_await ReadInto(preBody_, kPreReadBytes);
    if (!ec) co_return PreRead::kDone;
    if (ec == kBusy) co_return PreRead::kBusy;
    if (!Dead() && ec.category() == bh::make_error_code(bh::error::bad_chunk).category() &&
        ec != bh::error::partial_message && ec != bh::error::end_of_stream) {
      co_await WriteRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request");
      // The client may still be sending its body: closing now could reset the refusal away.
      if (!Dead()) co_await Linger();
    }
    co_return PreRead::kClose;
  }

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
  std::string ClientAddress(const Request& r) {
    if (auto& f = core_->cfg.ClientAddr) {
      try {
        return f(r);
      } catch (const std::exception& e) {
        Logf("http: ClientAddr: {}", e.what());
      }
    }
    return peerHost_;
  }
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

bool StreamImpl::Send(std::string data) {
  auto c = conn_.lock();
  {
    std::lock_guard lk(mu_);
    if (closed_ || !c) return false;
    if (data.empty()) return true;
    if (pending_.size() > kMaxStreamBacklog) {
      closed_ = true;  // the client does not keep up; the connection ends the stream
    } else if (chunked_) {
      wire::AppendChunk(pending_, data);
    } else {
      pending_ += data;
    }
  }
  c->WakeFromAnyThread();
  return true;
}

void StreamImpl::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (auto c = conn_.lock()) {
    c->WakeFromAnyThread();
  } else {
    End();
  }
}

// ---- The response writer, used on the worker thread ----

class Writer final : public ResponseWriter {
 public:
  // onIO: the handler runs on the connection's I/O thread, which serves the reply once it returns.
  Writer(std::shared_ptr<Conn> c, bool keepAlive, bool http10, bool head, bool onIO)
      : c_(std::move(c)), keepAlive_(keepAlive), http10_(http10), headReq_(head), onIO_(onIO) {}

  Header& Headers() override { return h_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || stream_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    head_.clear();
    head_.reserve(1024);
    wire::HeadFields f = wire::AppendHead(head_, http10_, status, h_);
    if (f.contentLength) declared_ = f.contentLength;
    if (f.close) keepAlive_ = false;
  }

  bool WriteStatic(std::string_view data) override {
    // Only a whole body, written at once before anything else of the reply, stays in place.
    if (sent_ || stream_ || gone_ || headReq_ || !body_.empty() || !fixed_.empty() || data.empty()) return Write(data);
    if (status_ == 0) WriteHeader(200);
    if (c_->peerGone_) {
      gone_ = true;
      return false;
    }
    if (wire::BodyAllowed(status_)) fixed_ = data;
    return true;
  }

  bool Write(std::string_view data) override {
    if (stream_ || gone_) return false;
    Unfix();
    if (status_ == 0) WriteHeader(200);
    if (c_->peerGone_) {
      gone_ = true;
      return false;
    }
    if (!wire::BodyAllowed(status_)) return true;
    if (headReq_) {
      headBytes_ += data.size();
      return true;
    }
    body_.append(data);
    if (body_.size() >= (sent_ ? kStreamFlushBytes : kMaxBuffered)) return Flush();
    return true;
  }

  bool Flush() override {
    if (stream_ || gone_) return false;
    Unfix();
    if (status_ == 0) WriteHeader(200);
    std::string out;
    if (!sent_) {
      out = std::move(head_);
      if (!wire::BodyAllowed(status_) || headReq_) {
        mode_ = Mode::kNoBody;
        if (declared_ && wire::BodyAllowed(status_)) wire::AppendContentLength(out, *declared_);
      } else if (declared_) {
        mode_ = Mode::kIdentity;
        left_ = *declared_;
        wire::AppendContentLength(out, *declared_);
      } else if (!http10_) {
        mode_ = Mode::kChunked;
        out += "Transfer-Encoding: chunked\r\n";
      } else {
        mode_ = Mode::kUntilClose;
        keepAlive_ = false;
      }
      out += ConnectionField();
      out += "\r\n";
      sent_ = true;
    }
    AppendBody(out);
    if (out.empty()) return true;
    switch (c_->QueueWrite(std::move(out), !onIO_)) {
      case Conn::Sent::kOk:
        return !c_->peerGone_;
      case Conn::Sent::kGone:
        gone_ = true;
        return false;
      case Conn::Sent::kTooSlow:
        // Every thread that may wait on a client does: this reply is cut, the bytes still queued
        // for the client dropped.
        LogTooSlow(c_->remote_);
        aborted_ = gone_ = true;
        body_.clear();
        asio::post(c_->exec_, [c = c_] { c->Close(); });
        return false;
    }
    return false;
  }

  int Status() const override { return status_; }
  // Nothing of the reply has left or been queued yet.
  bool Untouched() const { return !sent_ && !stream_ && !aborted_; }

  std::shared_ptr<Stream> StartStream(int status) override {
    if (sent_ || stream_ || aborted_) return nullptr;
    Unfix();
    status_ = 0;
    WriteHeader(status);
    bool chunked = !http10_ && !headReq_ && wire::BodyAllowed(status_);
    std::string out = head_;
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "Connection: close\r\n\r\n";
    if (chunked)
      wire::AppendChunk(out, body_);
    else if (!headReq_)
      out += body_;
    body_.clear();
    sent_ = true;
    stream_ = std::make_shared<StreamImpl>(c_, chunked);
    if (headReq_ || !wire::BodyAllowed(status_)) stream_->Close();
    Cmd cmd;
    cmd.kind = Cmd::kStream;
    cmd.data = std::move(out);
    cmd.stream = stream_;
    c_->Push(std::move(cmd), !onIO_);
    return stream_;
  }

  // After the handler returned: sends what is left and ends the reply.
  void Finish() {
    if (stream_ || aborted_) {
      c_->EndRequest();
      return;
    }
    if (status_ == 0) WriteHeader(200);
    std::string out, tail;
    if (!sent_) {
      out = std::move(head_);  // the head is complete: nothing reads it after this
      std::optional<uint64_t> length;
      if (wire::BodyAllowed(status_)) {
        if (!headReq_) {
          length = body_.size() + fixed_.size();
        } else if (declared_) {
          length = *declared_;
        } else if (headBytes_ > 0) {
          length = headBytes_;
        }
      }
      if (length) wire::AppendContentLength(out, *length);
      out += ConnectionField();
      out += "\r\n";
      if (wire::BodyAllowed(status_) && !headReq_) tail = std::move(body_);
    } else {
      AppendBody(out);
      if (mode_ == Mode::kChunked) out += "0\r\n\r\n";
      if (mode_ == Mode::kUntilClose || left_ > 0) keepDecided_ = false;  // short body: close
    }
    Cmd cmd;
    cmd.kind = Cmd::kFinish;
    cmd.data = std::move(out);
    cmd.tail = std::move(tail);
    cmd.fixedTail = std::exchange(fixed_, {});
    if (!cmd.fixedTail.empty()) {
      if (auto f = internal::StaticFile(cmd.fixedTail)) std::tie(cmd.file, cmd.fileOffset) = *f;
    }
    cmd.keepAlive = keepDecided_ && !c_->mustClose_;
    c_->Push(std::move(cmd), !onIO_);
  }

  void Abort() override {
    if (stream_ || aborted_) return;
    aborted_ = true;
    gone_ = true;
    body_.clear();
    fixed_ = {};
    Cmd cmd;
    cmd.kind = Cmd::kAbort;
    c_->Push(std::move(cmd), !onIO_);
  }

  // The handler threw: a 500 reply when nothing was sent yet, else the connection is cut.
  void Fail() { Replace(500, kInternalErrorBody); }

  // The request memory could not take the request's body: 503 "common.busy" with Retry-After in
  // place of whatever the handler wrote, when nothing was sent yet, else the connection is cut.
  void Busy() { Replace(503, kBusyBody, true); }

 private:
  enum class Mode { kBuffered, kChunked, kIdentity, kUntilClose, kNoBody };

  // A JSON reply of status and body in place of what was written; false (the connection is cut)
  // when some of it was sent already.
  bool Replace(int status, std::string_view body, bool busy = false) {
    if (stream_ || aborted_) return false;
    if (sent_) {
      Abort();
      return false;
    }
    status_ = 0;
    head_.clear();
    body_.clear();
    fixed_ = {};
    headBytes_ = 0;
    declared_.reset();
    h_.Del("Content-Length");
    h_.Del("Content-Encoding");
    h_.Del("Transfer-Encoding");
    h_.Set("Content-Type", "application/json; charset=utf-8");
    if (busy) {
      h_.Set("Retry-After", kBusyRetry);
      h_.Set("Cache-Control", "no-store");
    }
    WriteHeader(status);
    Write(body);
    return true;
  }

  // Static bytes kept in place become ordinary body bytes once more follows or the reply streams.
  void Unfix() {
    if (fixed_.empty()) return;
    body_.assign(fixed_);
    fixed_ = {};
  }

  // Decides whether the connection stays open and says so.
  std::string ConnectionField() {
    bool keep = keepAlive_ && !c_->mustClose_ && !c_->core_->shuttingDown;
    if (keep && !c_->parser_->is_done()) {
      // An unread body is skipped if it is small, unless the client still waits for
      // "100 Continue" and may never send it.
      auto& p = *c_->parser_;
      auto len = p.content_length();
      keep = len && *len <= kMaxDiscard && !internal::EqualFold(p.get()[bh::field::expect], "100-continue");
    }
    keepDecided_ = keep;
    if (!keep) return "Connection: close\r\n";
    return http10_ ? "Connection: keep-alive\r\n" : "";
  }

  void AppendBody(std::string& out) {
    if (mode_ == Mode::kChunked) {
      wire::AppendChunk(out, body_);
    } else if (mode_ == Mode::kIdentity) {
      // Never more than the announced length: the rest would read as the next response.
      size_t n = std::min<uint64_t>(left_, body_.size());
      out.append(body_, 0, n);
      left_ -= n;
    } else if (mode_ != Mode::kNoBody) {
      out += body_;
    }
    body_.clear();
  }

  std::shared_ptr<Conn> c_;
  Header h_;
  int status_ = 0;
  std::string head_;                  // status line and fields, fixed at WriteHeader
  std::optional<uint64_t> declared_;  // Content-Length set by the handler
  uint64_t left_ = 0;                 // bytes still owed in identity mode
  std::string body_;
  std::string_view fixed_;  // the whole body in static bytes (WriteStatic), not copied
  size_t headBytes_ = 0;
  bool sent_ = false;  // the header left (Flush or StartStream)
  bool gone_ = false;
  bool aborted_ = false;
  bool keepAlive_;
  bool keepDecided_ = false;
  const bool http10_;
  const bool headReq_;
  const bool onIO_;
  Mode mode_ = Mode::kBuffered;
  std::shared_ptr<StreamImpl> stream_;
};

// Builds the Request of the connection's current header. body holds the whole body when the
// network side read it (ready), else the body is still to be read from the client.
std::shared_ptr<Request> MakeRequest(const std::shared_ptr<Conn>& c) {
  auto& msg = c->parser_->get();
  auto made = std::make_shared<Request>();
  Request& req = *made;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  std::string_view target = req.Target;
  if (!internal::PercentDecode(internal::TargetPath(target), req.Path, false)) req.Path.clear();
  if (target == "*") req.Path = "*";
  if (size_t q = target.find('?'); q != std::string_view::npos) req.RawQuery = target.substr(q + 1);
  bool http10 = msg.version() == 10;
  req.Proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t fields = c->headerFields_;
  for (auto it = msg.begin(); fields > 0 && it != msg.end(); ++it, --fields)
    req.Headers.Add(std::string(it->name_string()), std::string(it->value()));
  req.Host = std::string(msg[bh::field::host]);
  req.RemoteAddr = c->remote_;
  // Until the screen has let the request go on, its body is not to be read.
  req.SetBodyReader([](size_t) -> Result<std::string> { return tp::Error("http: request body not read yet"); });
  req.SetBodyPieceReader([](size_t) -> Result<std::string> { return tp::Error("http: request body not read yet"); });
  return made;
}

// Gives the request its body: the whole of it when the network side read it (ready), else the
// readers that take it from the client.
void AttachBody(const std::shared_ptr<Conn>& c, Request& req, bool ready, std::string body) {
  req.SetBodyPieceReader(nullptr);
  if (!ready) {
    req.SetBodyReader([c](size_t limit) { return c->ReadBody(limit); });
    req.SetBodyPieceReader([c](size_t limit) { return c->ReadBodyPiece(limit); });
  } else if (!body.empty()) {
    req.SetBodyReader([c, b = std::move(body)](size_t limit) mutable -> Result<std::string> {
      if (b.size() > limit) {
        c->mustClose_ = true;  // as when the body is still on the network
        return ErrBodyTooLarge;
      }
      return std::move(b);
    });
  } else {
    req.SetBodyReader(nullptr);
  }
}

// What RunHandler runs: the handler; the screen (the request goes on when it lets it, else its
// answer is sent); or neither, when the request memory cannot take the request, which is answered
// 503 "common.busy".
enum class Part { kHandler, kScreen, kBusy };

// Runs the handler (or part) and finishes the reply: on a worker, or on the I/O thread (onIO).
// False when the handler gave up on the I/O thread (WouldWait) before it began its reply: nothing
// was sent and the request is to run on a worker.
bool RunHandler(const std::shared_ptr<Conn>& c, Request& req, bool onIO, Part part = Part::kHandler) {
  auto& msg = c->parser_->get();
  Writer w(c, msg.keep_alive(), msg.version() == 10, msg.method() == bh::verb::head, onIO);
  bool pass = false;
  try {
    if (part == Part::kScreen) pass = c->core_->cfg.Screen(w, req);
    if (part == Part::kHandler) c->core_->cfg.Handler(w, req);
    if (part == Part::kBusy || (part == Part::kHandler && c->busy_)) w.Busy();
  } catch (const WouldWait&) {
    if (onIO && w.Untouched()) return false;
    Logf("http: {} {} {}: the handler gave up waiting after it began its reply, or on a worker", req.RemoteAddr,
         req.Method, req.Path);
    w.Fail();
  } catch (const std::exception& e) {
    Logf("http: exception serving {} {} {}: {}", req.RemoteAddr, req.Method, req.Path, e.what());
    w.Fail();
  } catch (...) {
    Logf("http: exception serving {} {} {}: unknown exception", req.RemoteAddr, req.Method, req.Path);
    w.Fail();
  }
  if (pass && w.Untouched() && w.Status() == 0) {
    Cmd cmd;
    cmd.kind = Cmd::kPass;
    c->Push(std::move(cmd), !onIO);
    return true;
  }
  w.Finish();
  return true;
}

// The request again, for a worker, after its handler gave up on the I/O thread (before it read
// the body, which the new request carries).
std::shared_ptr<Request> Again(const std::shared_ptr<Conn>& c, Request& r) {
  auto body = r.ReadBody(std::numeric_limits<size_t>::max());
  auto made = MakeRequest(c);
  AttachBody(c, *made, true, body.ok() ? std::move(*body) : std::string());
  made->Values = std::move(r.Values);
  return made;
}

// The framing fields of a parsed request header, for wire::FramingRefusal.
wire::Framing FramingOf(const bh::request_header<>& m) {
  auto te = m.equal_range(bh::field::transfer_encoding);
  auto cl = m.equal_range(bh::field::content_length);
  wire::Framing f;
  f.version = m.version();
  f.transferEncodings = std::distance(te.first, te.second);
  if (f.transferEncodings > 0) f.transferEncoding = te.first->value();
  f.contentLengths = std::distance(cl.first, cl.second);
  if (f.contentLengths > 0) f.contentLength = cl.first->value();
  return f;
}

// What is wrong with a parsed request header, for wire::Malformed, or nullptr.
const char* Malformed(const bh::request_header<>& m) {
  auto hosts = m.equal_range(bh::field::host);
  return wire::Malformed(m.target(), std::distance(hosts.first, hosts.second), m.version());
}

// Whether the configuration names r a request answered without waiting.
bool AnswersAtOnce(const Conn& c, const Request& r) {
  auto& pred = c.core_->cfg.NonBlocking;
  if (!pred) return false;
  try {
    return pred(r);
  } catch (const std::exception& e) {
    Logf("http: NonBlocking: {}", e.what());
    return false;
  }
}

awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  try {
    bool first = true;
    for (;;) {
      if (!first && buf_.size() == 0) {
        // Idle between requests: the background read waits for the next one.
        state_ = State::kIdle;
        if (core_->shuttingDown || Dead()) break;
        idleSince_.store(core_->idleTick.load(std::memory_order_relaxed), std::memory_order_relaxed);
        if (bgReading_) {
          // The read begun while the last request ran (to notice a client that leaves) brings it.
          while (bgReading_ && !Dead()) co_await Wait();
        } else {
          // Read here: the next request is served in the turn that brings it, not one later (as
          // through a background read and a wake-up).
          ShrinkBuffer();
          auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(kReadChunk), kTuple);
          if (ec) {
            PeerGone();
          } else {
            buf_.commit(n);
          }
        }
        idleSince_.store(0, std::memory_order_relaxed);
        if (peerGone_ || Dead() || buf_.size() == 0) break;
      }
      first = false;
      state_ = State::kHeader;
      parser_.emplace();
      parser_->header_limit(kMaxHeaderBytes);
      parser_->body_limit(boost::none);
      sent100_ = false;
      beast::error_code ec = co_await ReadHeader();
      if (Dead()) break;
      if (ec) {
        if (ec == bh::error::header_limit) {
          co_await WriteRaw(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        } else if (ec.category() == bh::make_error_code(bh::error::bad_target).category() &&
                   ec != bh::error::end_of_stream && ec != bh::error::partial_message) {
          co_await WriteRaw(
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
        } else if (ec == kBusy) {
          // The header alone is more than the request memory takes now.
          NoteBusy(peerHost_);
          co_await WriteRaw(std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
                                        "charset=utf-8\r\nRetry-After: ") +
                            kBusyRetry + "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(kBusyBody.size()) + "\r\n\r\n" + kBusyBody);
          if (!Dead()) co_await Linger();
        }
        break;
      }
      const char* bad = nullptr;
      if (int status = wire::FramingRefusal(FramingOf(parser_->get()), bad)) {
        co_await WriteRaw(wire::StatusLine(false, status) +
                          "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                          std::to_string(status) + " " + std::string(wire::ReasonPhrase(status)) + ": " + bad);
        break;
      }
      if (const char* bad = Malformed(parser_->get())) {
        co_await WriteRaw(std::string("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Connection: close\r\n\r\n400 Bad Request: ") +
                          bad);
        break;
      }

      headerFields_ = std::distance(parser_->get().begin(), parser_->get().end());
      preBody_.clear();
      pieceTotal_ = 0;
      busy_ = false;
      std::shared_ptr<Request> req = MakeRequest(self);
      // The header and the body count in the request memory beyond what the connection holds
      // anyway, under the client's address (or later the caller's account); a large header is held
      // twice from here (the parser's fields and the request's).
      bool large = headerBytes_ > ServerConfig::kFreeRequestBytes;
      clientAddr_ = large || !parser_->is_done() ? ClientAddress(*req) : std::string();
      reqHold_.Reset(core_->budget.get(), {ClientKey(clientAddr_), false}, ServerConfig::kFreeRequestBytes);
      bool busy = !reqHold_.Grow(large ? 2 * headerBytes_ : headerBytes_);
      // A body of up to kPreReadBytes is read here, unless the client waits for "100 Continue"
      // (the handler decides whether to read it). One still on the network is read only once the
      // screen has judged the header: a refused request needs no body, and one it lets go on
      // counts under the account it recognised.
      bool preRead = false, arrived = false;
      if (!parser_->is_done()) {
        auto len = parser_->content_length();
        bool expects = internal::EqualFold(parser_->get()[bh::field::expect], "100-continue");
        preRead = !expects && (!len || *len <= kPreReadBytes);
        arrived = len && buf_.size() >= *len;
      }
      state_ = State::kActive;
      peerGone_ = false;
      replied_ = false;
      if (!busy && !parser_->is_done() && !arrived && core_->cfg.Screen) {
        StartRequest();
        ctx_ = Context::Background().WithCancel();
        req->Ctx = ctx_;
        passed_ = false;
        core_->pool->Submit([self, req] { RunHandler(self, *req, false, Part::kScreen); }, false);
        bool keep = co_await Exchange();
        if (!passed_) {
          bool next = co_await AfterReply(keep);
          if (next) continue;
          break;
        }
        EndRequest();  // counted again with its handler
        if (Dead()) break;
        if (!req->MemoryAccount.empty()) busy = !reqHold_.Rekey({req->MemoryAccount, true});
      }
      if (!busy && preRead) {
        state_ = State::kBody;
        PreRead got = co_await PreReadBody();
        if (got == PreRead::kClose || Dead()) break;
        busy = got == PreRead::kBusy;
        state_ = State::kActive;
      }
      if (busy) {
        // Answered here, without its handler; an unread body is skipped when small.
        NoteBusy(clientAddr_.empty() ? peerHost_ : clientAddr_);
        ctx_ = Context::Background();
        StartRequest();
        RunHandler(self, *req, true, Part::kBusy);
        bool keep = co_await Exchange();
        bool next = co_await AfterReply(keep);
        if (next) continue;
        break;
      }

      // A handler tried on this thread cannot wait, so it cannot notice its client leave either:
      // a context that can end is made only for a request that goes to a worker.
      ctx_ = Context::Background();
      req->Ctx = ctx_;
      StartRequest();
      bool ready = parser_->is_done();
      AttachBody(self, *req, ready, ready ? std::exchange(preBody_, std::string()) : std::string());
      bool answered = false;
      if (ready && AnswersAtOnce(*this, *req)) {
        // A handler that would wait has mostly met a moment's work of a neighbour (another network
        // thread's look at the store): it tries again after this thread has served what else was
        // ready, and only then goes to a worker. The reply waits in the queue that Exchange serves.
        for (int tries = 0;; ++tries) {
          req->NoWait = true;
          answered = RunHandler(self, *req, true);
          if (!answered) req = Again(self, *req);
          if (answered || tries == kOnceMoreOnIO) break;
          co_await asio::post(exec_, asio::use_awaitable);
          if (Dead()) break;
        }
        if (!answered && Dead()) {
          EndRequest();
          break;
        }
      }
      if (!answered) {
        ctx_ = Context::Background().WithCancel();
        if (peerGone_) ctx_.Cancel();
        req->Ctx = ctx_;
        if (ready && buf_.size() == 0) StartBgRead();
        core_->pool->Submit([self, req = std::move(req)] { RunHandler(self, *req, false); }, !ready);
      }
      bool keep = co_await Exchange();
      bool next = co_await AfterReply(keep);
      if (!next) break;
    }
  } catch (const std::exception& e) {
    Logf("http: connection {}: {}", remote_, e.what());
  }
  Close();
}

// After the reply to a request: its bytes leave the request memory; an unread body is skipped
// when small (else the connection closes). True when the connection serves its next request.
awaitable<bool> Conn::AfterReply(bool keep) {
  reqHold_.Release();
  if (Dead()) co_return false;
  bool reuse = keep;
  if (reuse && !parser_->is_done()) reuse = co_await DiscardBody();
  if (reuse) co_return true;
  if (replied_ && !parser_->is_done() && !peerGone_ && !bodyStalled_ && !Dead()) co_await Linger();
  co_return false;
}

// Serves the worker's commands until the reply is done; true when the connection may be reused.
// After the screen's kPass it returns at once (passed_), true.
awaitable<bool> Conn::Exchange() {
  for (;;) {
    Cmd c;
    if (!PopCmd(c)) {
      if (Dead()) co_return false;
      co_await Wait();
      continue;
    }
    switch (c.kind) {
      case Cmd::kReadBody:
        co_await DoReadBody(c);
        break;
      case Cmd::kReadPiece:
        co_await DoReadPiece(c);
        break;
      case Cmd::kWrite: {
        auto ec = co_await Send(asio::buffer(c.data));
        if (ec) PeerGone();
        Drained(c.data.size());
        break;
      }
      case Cmd::kFinish: {
        beast::error_code ec;
        if (c.file >= 0) {
          ec = co_await SendFile(asio::buffer(c.data), c.file, c.fileOffset, c.fixedTail.size());
        } else {
          ec = co_await Send(asio::buffer(c.data), c.tail.empty() ? asio::buffer(c.fixedTail) : asio::buffer(c.tail));
        }
        ctx_.Cancel();
        EndRequest();
        replied_ = !ec;
        co_return !ec && c.keepAlive && !mustClose_ && !peerGone_ && !core_->shuttingDown;
      }
      case Cmd::kStream:
        co_await ServeStream(std::move(c.stream), std::move(c.data));
        co_return false;
      case Cmd::kAbort:
        EndRequest();
        co_return false;
      case Cmd::kPass:
        passed_ = true;
        co_return true;
    }
  }
}

// Streams a body the network side did not read (beyond kPreReadBytes, or after "100 Continue").
awaitable<void> Conn::DoReadBody(Cmd& c) {
  auto& p = *parser_;
  auto len = p.content_length();
  std::string body = std::exchange(preBody_, std::string());
  if ((len && *len > c.limit) || body.size() > c.limit) {
    mustClose_ = true;
    c.waiter->Complete(false, ErrBodyTooLarge);
    co_return;
  }
  if (internal::EqualFold(p.get()[bh::field::expect], "100-continue") && !sent100_) {
    sent100_ = true;
    co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  auto ec = co_await ReadInto(body, c.limit);
  if (body.size() > c.limit) {
    mustClose_ = true;
    c.waiter->Complete(false, ErrBodyTooLarge);
    co_return;
  }
  if (ec) {
    RefuseBody(c, ec);
    co_return;
  }
  if (buf_.size() == 0) StartBgRead();
  c.waiter->Complete(true, Err(), std::move(body));
}

// Fails a handler's body read: the connection is not reused, and a read the request memory could
// not take makes the reply 503 "common.busy" (unless the handler has begun its own).
void Conn::RefuseBody(Cmd& c, const beast::error_code& ec) {
  mustClose_ = true;
  if (ec == kBusy) {
    NoteBusy(clientAddr_.empty() ? peerHost_ : clientAddr_);
    busy_ = true;
    c.waiter->Complete(false, ErrServerBusy);
    return;
  }
  c.waiter->Complete(false, BodyErr(ec));
}

// Counts a refusal for the request memory and logs it with the client's address, at most once a
// second per address (a flood would otherwise write a line per request).
void Conn::NoteBusy(const std::string& addr) {
  if (auto& stats = core_->cfg.MemoryStats) ++stats->Refused;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(core_->busyLogMu);
    auto& logged = core_->busyLogged;
    if (logged.size() >= 4096)
      std::erase_if(logged, [&](auto& e) { return now - e.second >= std::chrono::seconds(1); });
    auto [it, fresh] = logged.try_emplace(addr, now);
    if (!fresh && now - it->second < std::chrono::seconds(1)) return;
    it->second = now;
  }
  Logf("http: {}: request refused, the request memory is full ({} of {} bytes in use)", addr,
       core_->budget ? core_->budget->Used() : 0, core_->budget ? core_->budget->Total() : 0);
}

// One piece of a streamed body: what the network side read before, else the next bytes from the
// socket. The limit counts every byte handed out in this request.
awaitable<void> Conn::DoReadPiece(Cmd& c) {
  auto& p = *parser_;
  auto len = p.content_length();
  if (len && *len > c.limit) {
    mustClose_ = true;
    c.waiter->Complete(false, ErrBodyTooLarge);
    co_return;
  }
  if (internal::EqualFold(p.get()[bh::field::expect], "100-continue") && !sent100_) {
    sent100_ = true;
    co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::string piece = std::exchange(preBody_, std::string());
  while (piece.empty() && !p.is_done()) {
    if (auto ec = co_await ReadBodySome(piece, kBodyPiece)) {
      RefuseBody(c, ec);
      co_return;
    }
  }
  pieceTotal_ += piece.size();
  if (pieceTotal_ > c.limit) {
    mustClose_ = true;
    c.waiter->Complete(false, ErrBodyTooLarge);
    co_return;
  }
  if (p.is_done() && !bgReading_ && buf_.size() == 0) StartBgRead();
  c.waiter->Complete(true, Err(), std::move(piece));
}

awaitable<bool> Conn::DiscardBody() {
  size_t total = 0;
  while (!parser_->is_done()) {
    std::string skipped;
    auto ec = co_await ReadBodySome(skipped, kBodyPiece);
    total += skipped.size();
    if (ec || total > kMaxDiscard) co_return false;
  }
  co_return true;
}

// After a whole reply, before closing with request bytes still unread: the system would answer
// them with a reset, which can destroy the reply before the client read it (a client still sending
// an oversized body gets a broken pipe instead of the refusal). Stops sending, then reads and drops
// what comes, for at most kLingerTime and kLingerBytes; shutdown cuts it as a body read.
awaitable<void> Conn::Linger() {
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  state_ = State::kBody;
  asio::steady_timer limit(exec_, kLingerTime);
  limit.async_wait([w = weak_from_this()](beast::error_code e) {
    if (e) return;
    beast::error_code ig;
    if (auto c = w.lock()) c->sock_.cancel(ig);
  });
  // One buffer per network thread takes what every lingering connection of the thread drops (its
  // reads all complete on this thread): a flood of refused clients costs no buffer each.
  static thread_local std::array<char, kBodyPiece> dropped;
  for (size_t total = 0; total < kLingerBytes;) {
    auto [rec, n] = co_await sock_.async_read_some(asio::buffer(dropped), kTuple);
    if (rec) break;
    total += n;
  }
  limit.cancel();
}

awaitable<void> Conn::ServeStream(std::shared_ptr<StreamImpl> s, std::string head) {
  state_ = State::kStream;
  stream_ = s;
  EndRequest();  // a stream is not a running request: shutdown closes it at once
  if (core_->shuttingDown) co_return;
  auto ec = co_await Send(asio::buffer(head));
  if (!ec && !bgReading_ && parser_->is_done() && buf_.size() == 0) StartBgRead();
  bool closing = false;
  while (!ec && !peerGone_ && !Dead()) {
    // Commands from a handler that still runs get nothing from a stream.
    for (Cmd c; PopCmd(c);)
      if (c.waiter) c.waiter->Complete(false, tp::Error("http: response is a stream"));
    std::string out = s->Take(closing);
    if (!out.empty()) {
      ec = co_await Send(asio::buffer(out));
      continue;
    }
    if (closing) {
      if (s->chunked()) ec = co_await Send(asio::buffer("0\r\n\r\n", 5));
      break;
    }
    co_await Wait();
  }
  s->End();
  stream_.reset();
}

// Starts serving an accepted connection on its I/O thread.
void StartConn(const std::shared_ptr<Core>& core, tcp::socket sock, size_t io) {
  beast::error_code ig;
  sock.set_option(tcp::no_delay(true), ig);
  sock.non_blocking(true, ig);  // Conn::Send tries each write at once
  auto c = std::make_shared<Conn>(core, std::move(sock), io);
  {
    // Shutdown closes the connections listed when it looks (under mu, after shuttingDown is set):
    // one accepted after that is never served, or it would wait in its header unseen and keep
    // its thread's loop, and with it the core, alive.
    std::lock_guard lk(core->mu);
    if (core->shuttingDown) return;  // c closes its socket as it ends
    core->conns.emplace(c.get(), c);
  }
  asio::co_spawn(c->exec_, c->Run(c), asio::detached);
}

// Accepts new connections until shutdown. Pending connections are taken many at a time: each
// accept completing through the I/O thread's queue would let a burst of connections (a client
// opening hundreds at once) wait one turn of a busy thread per connection, seconds for the last.
awaitable<void> AcceptLoop(std::shared_ptr<Core> core) {
  auto& acc = *core->acceptor;
  auto delay = std::chrono::milliseconds(5);
  beast::error_code ec;
  acc.non_blocking(true, ec);
  for (;;) {
    if (core->shuttingDown || !acc.is_open()) break;
    size_t taken = 0;
    for (; taken < kAcceptBatch; ++taken) {
      size_t io = core->nextIO % core->ios.size();
      tcp::socket sock(*core->ios[io]);
      acc.accept(sock, ec);
      if (ec) break;
      ++core->nextIO;
      StartConn(core, std::move(sock), io);
    }
    if (taken > 0) delay = std::chrono::milliseconds(5);
    if (taken == kAcceptBatch) {
      // More may be waiting: let the thread's other work run first.
      co_await asio::post(co_await asio::this_coro::executor, kTuple);
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Nothing pending: sleep until a connection comes (an error shows in the next accept).
      co_await acc.async_wait(tcp::acceptor::wait_read, kTuple);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    // The client gave up before it was taken, or a signal came: take the next one.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    // Out of descriptors and the like: wait a little and try again.
    Logf("http: accept error: {}; retrying in {}ms", ErrText(ec), delay.count());
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(kTuple);
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

// After a burst of requests the allocator keeps what it freed (in one arena per thread that
// allocated), and a server that has gone quiet would hold that memory for good: once no more than
// kQuietRequests began in a whole kQuietTrim (a monitor's polls), after more than that since the
// last trim, it goes back to the system.
awaitable<void> TrimWhenQuiet(std::shared_ptr<Core> core) {
  uint64_t seen = core->Started(), trimmed = seen;
  while (!core->shuttingDown) {
    core->quietTimer->expires_after(kQuietTrim);
    auto [ec] = co_await core->quietTimer->async_wait(kTuple);
    if (ec) break;
    uint64_t now = core->Started();
    if (now - seen <= kQuietRequests && now - trimmed > kQuietRequests) {
      malloc_trim(0);
      trimmed = now;
    }
    seen = now;
  }
}

// Closes kept-alive connections that wait for their next request for longer than IdleTimeout: a
// client that never sends one (or leaves without a word the server heard) holds no descriptor for
// ever. Turns four times per time-out; a connection is closed in the fifth turn after the one in
// which it began to wait.
awaitable<void> CloseIdle(std::shared_ptr<Core> core) {
  constexpr uint64_t kTurns = 5;
  auto turn = std::max<std::chrono::milliseconds>(core->cfg.IdleTimeout / 4, std::chrono::milliseconds(1));
  while (!core->shuttingDown) {
    core->idleTimer->expires_after(turn);
    auto [ec] = co_await core->idleTimer->async_wait(kTuple);
    if (ec) break;
    uint64_t now = ++core->idleTick;
    std::vector<std::pair<std::shared_ptr<Conn>, uint64_t>> idle;
    {
      std::lock_guard lk(core->mu);
      for (auto& [p, w] : core->conns) {
        auto c = w.lock();
        if (!c) continue;
        uint64_t since = c->idleSince_.load(std::memory_order_relaxed);
        if (since != 0 && now - since >= kTurns) idle.emplace_back(std::move(c), since);
      }
    }
    for (auto& entry : idle)
      asio::post(entry.first->exec_, [c = entry.first, since = entry.second] { c->CloseIfIdleSince(since); });
  }
}

// Runs fn on each open connection, on the connection's own thread.
template <class Fn>
void ForEachConn(const std::shared_ptr<Core>& core, Fn fn) {
  std::vector<std::weak_ptr<Conn>> all;
  {
    std::lock_guard lk(core->mu);
    for (auto& [p, w] : core->conns) all.push_back(w);
  }
  for (auto& w : all)
    if (auto c = w.lock()) asio::post(c->exec_, [c, fn] { fn(*c); });
}

void RunIO(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Logf("http: I/O thread: {}", e.what());
    }
  }
}

}  // namespace

// ---- Server ----

struct Server::Impl {
  std::shared_ptr<Core> core;
};

Server::Server(ServerConfig cfg) : impl_(std::make_unique<Impl>()) {
  // A send on a connection that the client has already reset raises the broken-pipe signal, whose
  // default ends the process. Socket writes here pass MSG_NOSIGNAL, but sendfile takes no flags:
  // a client that leaves in the middle of a download would take the whole server down with it.
  // The error comes back from the call all the same.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto core = std::make_shared<Core>();
  int n = cfg.IOThreads;
  if (n <= 0) n = std::clamp(UsableCores(), 1, kMaxDefaultIOThreads);
  PoolOptions po = DefaultPoolOptions();
  if (cfg.MaxWorkers > 0) {
    po.MaxThreads = static_cast<size_t>(cfg.MaxWorkers);
    po.Reserved = po.MaxThreads / 4;
    po.Core = std::min(po.Core, po.MaxThreads);
  }
  core->pool = Pool::Make(po);
  if (cfg.RequestMemory > 0) core->budget = std::make_unique<RequestBudget>(cfg.RequestMemory, cfg.MemoryStats.get());
  core->cfg = std::move(cfg);
  for (int i = 0; i < n; ++i) {
    core->ios.push_back(std::make_unique<asio::io_context>(1));
    core->guards.push_back(asio::make_work_guard(*core->ios.back()));
  }
  core->counts = std::make_unique<Core::Counts[]>(static_cast<size_t>(n));
  impl_->core = std::move(core);
}

Server::~Server() {
  auto& core = impl_->core;
  bool running;
  {
    std::lock_guard lk(core->mu);
    running = core->serving && !core->shutDown;
  }
  if (running) Shutdown(std::chrono::milliseconds(0));
  core->pool->Stop();
  // Handlers may still be finishing on workers; they use what the owner of this server is about to
  // free, and a worker outliving the process's exit would race the libraries' own clean-up.
  if (!core->pool->Join(std::chrono::seconds(5))) {
    Logf("http: workers still running after shutdown");
    return;
  }
  {
    std::unique_lock lk(core->mu);
    if (!core->cv.wait_for(lk, std::chrono::seconds(5), [&] { return !core->serving; })) {
      Logf("http: network threads still running after shutdown");
      return;
    }
  }
  // A loop that Shutdown had to stop keeps the operations it never ran, and with them their
  // connections, which hold the core that holds the loop: destroying the loops (no thread runs
  // them any more, no worker posts to them) frees them all.
  core->quietTimer.reset();
  core->idleTimer.reset();
  core->acceptor.reset();
  core->guards.clear();
  for (auto& io : core->ios) io.reset();
}

Err Server::Listen() {
  auto& core = impl_->core;
  const std::string& addr = core->cfg.Addr;
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return tp::Error("listen tcp " + addr + ": " + std::string(op) + ErrText(ec));
  };
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap(hp.error(), "listen tcp");
  auto& [host, portText] = *hp;
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return tp::Error("listen tcp " + addr + ": unknown port");
  }
  auto& io = *core->ios[0];
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver res(io);
    auto results = res.resolve(host, portText, ec);
    if (ec || results.empty()) return fail("lookup: ", ec);
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: ", ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind: ", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec);
  core->port = acc.local_endpoint(ec).port();
  core->acceptor.emplace(std::move(acc));
  return {};
}

Err Server::Serve() {
  auto core = impl_->core;
  if (!core->acceptor) return tp::Error("http: Serve called before Listen");
  {
    std::lock_guard lk(core->mu);
    if (core->shuttingDown || core->serving) return {};
    core->serving = true;
  }
  asio::co_spawn(*core->ios[0], AcceptLoop(core), asio::detached);
  core->quietTimer.emplace(*core->ios[0]);
  asio::co_spawn(*core->ios[0], TrimWhenQuiet(core), asio::detached);
  if (core->cfg.IdleTimeout > std::chrono::milliseconds(0)) {
    core->idleTimer.emplace(*core->ios[0]);
    asio::co_spawn(*core->ios[0], CloseIdle(core), asio::detached);
  }
  std::vector<std::thread> more;
  for (size_t i = 1; i < core->ios.size(); ++i) more.emplace_back([core, i] { RunIO(*core->ios[i]); });
  RunIO(*core->ios[0]);
  for (auto& t : more) t.join();
  {
    std::lock_guard lk(core->mu);
    core->serving = false;
  }
  core->cv.notify_all();
  return {};
}

Err Server::ListenAndServe() {
  TP_RETURN_IF_ERROR(Listen());
  return Serve();
}

int Server::Port() const { return impl_->core->port; }

size_t Server::WorkerThreads() const { return impl_->core->pool->Threads(); }

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto core = impl_->core;
  auto end = std::chrono::steady_clock::now() + deadline;
  if (core->shuttingDown.exchange(true)) {
    std::unique_lock lk(core->mu);
    core->cv.wait_until(lk, end + std::chrono::seconds(5), [&] { return core->shutDown; });
    return;
  }
  bool running;
  {
    std::lock_guard lk(core->mu);
    running = core->serving;  // Serve checks shuttingDown under mu: it will not start now
  }
  if (!running) {
    beast::error_code ig;
    if (core->acceptor) core->acceptor->close(ig);
    {
      std::lock_guard lk(core->mu);
      core->shutDown = true;
    }
    core->cv.notify_all();
    core->pool->Stop();
    return;
  }
  // Stop accepting; close idle connections and streams.
  if (core->acceptor) {
    asio::post(*core->ios[0], [core] {
      beast::error_code ig;
      core->acceptor->close(ig);
    });
  }
  asio::post(*core->ios[0], [core] {
    if (core->quietTimer) core->quietTimer->cancel();
    if (core->idleTimer) core->idleTimer->cancel();
  });
  ForEachConn(core, [](Conn& c) { c.OnShutdown(); });
  // Let running requests finish until the deadline, then close everything.
  {
    std::unique_lock lk(core->mu);
    core->cv.wait_until(lk, end, [&] { return core->Active() == 0; });
  }
  ForEachConn(core, [](Conn& c) { c.Close(); });
  for (size_t i = 0; i < core->ios.size(); ++i) asio::post(*core->ios[i], [core, i] { core->guards[i].reset(); });
  {
    std::unique_lock lk(core->mu);
    if (!core->cv.wait_for(lk, std::chrono::seconds(5), [&] { return !core->serving; })) {
      for (auto& io : core->ios) io->stop();
    }
    core->shutDown = true;
  }
  core->cv.notify_all();
  core->pool->Stop();
}

}  // namespace tp::http
