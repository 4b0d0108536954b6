// The connection of the HTTP/1.1 server, for the files of package http that serve it; not for
// other packages. One accepted connection lives on one network thread as a coroutine (Conn::Run,
// in transport.cc) and serves the commands of the worker that runs its request's handler (its
// response writer in writer.h). Its socket work, commands and deadlines are in conn.cc, its body's
// reading in body.cc; what it holds and how that counts in connmemory.h, the server's shared state
// and its policy over its connections in core.h.
//
// Two things guard the server's memory against its clients, both judged from the request header
// before the body is read: the screen (ServerConfig::Screen), which answers a request it refuses
// without reading its body and may name the caller's account; and the request memory (budget.h),
// in which the connection's read buffer and each request's header and body count as their bytes
// arrive.
//
// Thread-safety: unless noted, a Conn is used on its I/O thread only; the members that other
// threads touch are atomics or are guarded by mu_.
#pragma once

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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
#include "internal/http/connmemory.h"
#include "internal/http/core.h"
#include "internal/http/errors.h"
#include "internal/http/http.h"
#include "internal/http/mutex.h"
#include "internal/http/pool.h"
#include "internal/http/room.h"
#include "internal/http/wire.h"

namespace tp::http::internal {

namespace beast = boost::beast;
namespace bh = boost::beast::http;
// A connection's socket and timers name their network thread's executor itself rather than the
// type-erased one: each is 48 bytes smaller, which thousands of idle connections feel.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;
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
// Waiting connections a worker ends in turn to find a place to wait on its own client, before its
// reply is cut after all (others took the places that came free).
inline constexpr int kEndStalestTries = 3;
inline constexpr size_t kHeaderChunk = 4096;
// The buffer a body that is not kept (after a refusal, or left unread) is skipped through.
inline constexpr size_t kSkipPiece = 4 << 10;
// A pre-read body must bring this many bytes (or its end) within each BodyProgressTimeout: a
// client that sends a byte now and then would otherwise hold its share of the request memory for
// as long as it likes.
inline constexpr size_t kMinBodyProgress = 4 << 10;
// A body read into a string takes at most this much room per read.
inline constexpr size_t kBodyPiece = 16 << 10;
// Times a refused read makes room and waits for it (2, 4, ... 512 ms: a second in all)
// before the refusal stands.
inline constexpr int kRoomTries = 9;
// How long a kept-alive connection that has answered keeps its request cycle and read buffer for
// its next request (Conn::AwaitNext): a busy client's next request comes within a millisecond or
// a few, and a cycle begun afresh for each request (its frames, buffer and readiness wait) slowed
// every keep-alive request. Past it the connection gives them back and waits holding nothing but
// itself.
inline constexpr auto kKeepGrace = std::chrono::milliseconds(20);
// A sign that the request memory refused a read (ReadHeader, ReadBodySome).
inline const beast::error_code kBusy = asio::error::no_buffer_space;

// The text of a system error the way Go prints errno texts (lower-case first letter).
std::string ErrText(const beast::error_code& ec);
// A plain-text answer of the transport's own: "<status> <reason>", then ": detail" when given.
OwnAnswer TextAnswer(int status, std::string_view detail);
// Logs a reply cut because its client was too slow, at most once in 10 s (with the number cut
// since): under a flood of such clients the log would otherwise grow by a line per request.
void LogTooSlow(const std::string& remote);

// The parser of a request header, its fields charged to the connection (CountedAlloc).
using RequestParser = bh::request_parser<bh::buffer_body, CountedAlloc<char>>;

class StreamImpl;

// A worker's wait for one command to complete.
//
// Thread-safety: safe from any thread.
class Waiter {
 public:
  void Complete(bool success, Err e = Err(), std::string b = {}) TP_EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      ok_ = success;
      err_ = std::move(e);
      body_ = std::move(b);
      done_ = true;
    }
    cv_.SignalAll();
  }
  // Waits for Complete; its body, or its error.
  Result<std::string> Wait() TP_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!done_) cv_.Wait(mu_);
    if (!ok_) return err_ ? err_ : tp::Error("http: connection closed");
    return std::move(body_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ TP_GUARDED_BY(mu_) = false;
  bool ok_ TP_GUARDED_BY(mu_) = false;
  std::string body_ TP_GUARDED_BY(mu_);
  Err err_ TP_GUARDED_BY(mu_);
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
  std::string account;  // kStream: the account the stream counts under (Request::MemoryAccount)
  Charged charged;      // the reply bytes of data and tail, while they wait for the client
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::weak_ptr<Conn> c, bool chunked) : conn_(std::move(c)), chunked_(chunked) {}
  bool Send(std::string data) override;
  void Close() override;
  bool Closed() const override {
    MutexLock l(mu_);
    return closed_;
  }
  void OnClose(std::function<void()> fn) override;
  // Marks the stream ended and runs the close callbacks once.
  void End();
  // Takes the queued bytes; closing tells whether Close was called.
  std::string Take(bool& closing) {
    MutexLock l(mu_);
    closing = closed_;
    return std::exchange(pending_, std::string());
  }
  bool chunked() const { return chunked_; }

 private:
  const std::weak_ptr<Conn> conn_;
  const bool chunked_;
  mutable Mutex mu_;
  std::string pending_ TP_GUARDED_BY(mu_);
  bool closed_ TP_GUARDED_BY(mu_) = false;
  bool ended_ TP_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> onClose_ TP_GUARDED_BY(mu_);
};

// One accepted connection. Unless noted, members are used on the connection's I/O thread only
// (its data: see the note above its members).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Core> core, Socket sock, size_t io);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Begins to serve the connection: waits for its first bytes (Watch), the header's deadline
  // running from now.
  void Start();
  // The request cycle: serves requests while their bytes come, and ends when the connection
  // waits for its next request (Watch serves it anew when its bytes come) or closes. self keeps
  // the connection alive until the coroutine ends.
  awaitable<void> Run(std::shared_ptr<Conn> self);

  // Any thread: queues a command from the worker and wakes the connection.
  // wake: false on the I/O thread itself, which serves the queue next.
  void Push(Cmd c, bool wake = true);
  enum class Sent { kOk, kGone, kTooSlow };
  // Any thread: queues reply bytes. A worker that streams (worker) then waits while more than
  // kSendWindow bytes are still unsent, as one of the pool's threads that may wait on a client;
  // kTooSlow when none of those is left. Otherwise (the I/O thread, an answer written whole) it
  // never waits.
  Sent QueueWrite(std::string data, bool worker);
  // I/O thread: n queued reply bytes left (or failed).
  void Drained(size_t n);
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
  Result<std::string> AskBody(Cmd::Kind kind, size_t limit);

  // I/O thread: closes the connection when it still waits for the next request it began to wait
  // for at `since` (IdleSince).
  void CloseIfIdleSince(int64_t since) {
    if (state_ == State::kIdle && idleSince_.load(std::memory_order_relaxed) == since) Close();
  }

  // For the request cycle's helpers and the response writer (transport.cc).
  const ServerConfig& Config() const { return core_->cfg; }
  bool ShuttingDown() const { return core_->shuttingDown; }
  const IoExecutor& Executor() const { return exec_; }
  const std::string& Remote() const { return remote_; }
  const std::string& PeerHost() const { return peerHost_; }  // the peer's address without the port
  // The parser of the current request, its header complete (I/O thread, or the worker that runs
  // the request's handler while the connection waits for its commands).
  RequestParser& Parser() { return *parser_; }
  size_t HeaderFields() const { return headerFields_; }
  bool ClientGone() const { return peerGone_; }
  bool MustClose() const { return mustClose_; }
  // Any thread: the one test of a body too large for its reader, n bytes read or announced past
  // limit: the read fails with ErrBodyTooLarge and the connection is not reused (the rest of the
  // body is never read). None when it fits.
  Err TooLarge(uint64_t n, size_t limit) {
    if (n <= limit) return {};
    mustClose_ = true;
    return ErrBodyTooLarge;
  }
  bool BodyRefused() const { return busy_; }
  // The client waits for "100 Continue" before it sends its body (the one test of it).
  bool ExpectsContinue() const;
  // When the connection began to wait for its next request, in steady clock ticks; 0 while it
  // does not wait.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }

  // Any thread: for Core::MakeRoom. What the connection holds now; when bytes last moved between
  // it and its client (steady clock ticks); whether it waits on its client rather than on a
  // handler, and whether for its next request (or first byte).
  size_t Held() const { return mem_->Held(); }
  int64_t Moved() const { return moved_.load(std::memory_order_relaxed); }
  // What it is doing, for the rule of room (room.h); kLeaving once chosen, none when it closes.
  std::optional<Stage> RoomStage() const {
    if (chosen_) return state_ == State::kClosed ? std::nullopt : std::optional(Stage::kLeaving);
    switch (state_.load()) {
      case State::kIdle:
        return Stage::kNothing;
      case State::kHeader:
        return waiting_ ? Stage::kNothing : Stage::kHeader;
      case State::kBody:
        return Stage::kBody;
      case State::kStream:
        return Stage::kStream;
      case State::kActive:
        return queued_ == kQueued ? Stage::kQueued : Stage::kRunning;
      case State::kClosed:
        break;
    }
    return std::nullopt;
  }
  // The key it counts under when room is made (room.h): its peer's address until a header names
  // its client (a trusted proxy's connection then counts by the address it names), or the
  // account of a request or stream.
  std::string RoomKeyOf() const TP_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return roomKey_;
  }
  void SetRoomKey(std::string key) TP_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (roomKey_ != key) roomKey_ = std::move(key);
  }
  bool HeldUnderAddress() const { return !mem_->Known(); }
  // Looks at what the connection keeps (its own thread): the bytes charged for it, and the
  // capacity of what it keeps now, each from the buffers themselves.
  ServerMemoryAudit::Conn Audit() const;
  // What a connection costs from accept to close, besides its requests' memory.
  static const size_t kConnBytes;
  // The request made from the current header, counted (MakeRequest): its charge, given back when
  // the request is freed, takes over the body handed to it.
  std::shared_ptr<Request> MakeCounted(std::shared_ptr<RequestCharge>& charge);

  // I/O thread: shutdown began; idle and streaming connections close at once.
  void OnShutdown();
  // I/O thread: closes the socket, ends the request's context and any stream.
  void Close();
  // I/O thread: the close that Core::MakeRoom chose the connection for (from any thread), checked
  // again here: a connection whose handler has started since is not closed (what it commits is
  // answered), and becomes a candidate again.
  void CloseForRoom();
  // Any thread, under Core::mu: Core::MakeRoom chose the connection to be closed; what it holds
  // counts as leaving until it is gone, or kept after all (CloseForRoom).
  void ChooseForRoom() {
    chosen_ = true;
    leaving_.Count(Held(), HeldUnderAddress());
  }
  // Any thread: whether Core::MakeRoom chose it (final under Core::mu until CloseForRoom).
  bool Chosen() const { return chosen_; }

 private:
  enum class State { kIdle, kHeader, kBody, kActive, kStream, kClosed };
  // Whether the connection may be closed to make room: it waits on its client (a header, a body,
  // the client's next request, a stream) and no handler runs for it (any thread; final only on the
  // connection's own). A request still queued for a worker is withdrawn by CloseForRoom.
  bool ClosableForRoom() const {
    State s = state_;
    return s == State::kIdle || s == State::kHeader || s == State::kBody || s == State::kStream;
  }

  // Which thread touches what: a plain member below is the connection's network thread's own,
  // touched by no other thread and so under no lock, except the constants set as it starts and
  // the parser (parser_, headerFields_), which the worker that runs the request's handler reads
  // while the connection waits for its commands. What other threads touch is atomic, or guarded
  // by mu_.

  // The server's state, first so that it ends last (after what is charged to its budget).
  const std::shared_ptr<Core> core_;
  // What the connection holds, charged under the key it is known by; before what it charges, so
  // that it ends after it.
  const std::shared_ptr<ConnMemory> mem_;
  // What the connection itself costs (kConnBytes), from its start to its end.
  Charged own_;

  // The context of the request on a worker (given to it before it is handed over), which ends
  // when its client leaves, its reply is done or the connection closes; none that can end while
  // the request is tried on this thread.
  Context ctx_ = Context::Background();
  std::atomic<size_t> parserBytes_{0};  // what parser_ allocated (CountedAlloc), before it
  // Made for each request (charged, with what it allocates), and freed with it.
  ChargedPtr<RequestParser> parser_;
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
  const IoExecutor exec_;
  // The charge of the current request (MakeCounted), while the request lives.
  std::weak_ptr<RequestCharge> reqCharge_;
  // When bytes last moved between the connection and its client, in steady clock ticks.
  std::atomic<int64_t> moved_{0};
  std::atomic<bool> waiting_{false};  // for its first or next request, holding nothing
  // Chosen by Core::MakeRoom to be closed (set under Core::mu).
  std::atomic<bool> chosen_{false};
  LeavingCount leaving_{*core_};  // what it held when chosen (set under Core::mu)
  // The current request's place in the queue for workers: queued, taken by a worker, or withdrawn
  // by Close before one took it (its handler never runs).
  enum { kTaken, kQueued, kWithdrawn };
  std::atomic<int> queued_{kTaken};
  // When the connection began to wait for its next request (IdleSince). Set on the connection's
  // I/O thread, read by CloseIdle.
  std::atomic<int64_t> idleSince_{0};

  // Worker, holding a place for waiting on a client: waits until the client has taken the reply
  // down to the send window, listed among the connections that wait.
  Sent WaitForClient() TP_EXCLUDES(mu_);
  // Worker, after WaitForClient gave its place back: off the list (unless ended from there).
  void StopWaiting();
  // Any thread: ends the waiting connection whose client took nothing for longest; its worker
  // stops waiting at once and gives its place back. leaves: the count of workers that stopped
  // waiting before. False when none waits.
  bool EndStalest(uint64_t& leaves);
  // The client took reply bytes now.
  void Progressed() {
    progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Waits for a wake-up: a command, the background read, a close.
  awaitable<void> Wait();
  bool Dead() {
    MutexLock l(mu_);
    return dead_;
  }
  bool PopCmd(Cmd& c) {
    MutexLock l(mu_);
    if (cmds_.empty()) return false;
    c = std::move(cmds_.front());
    cmds_.pop_front();
    return true;
  }

  // Waits, without a coroutine or a buffer, until the socket is readable, then reads what came
  // (OnReadable). While a request runs this notices a client that leaves and wakes the request
  // cycle; while the connection waits for its first or next request, the bytes start the request
  // cycle anew (a connection that waits holds nothing but itself and this wait).
  // At most one wait at a time: Watch while one is under way does nothing.
  void Watch();
  void AwaitReadable();
  void OnReadable(beast::error_code ec);
  // Reads what the socket has now into the read buffer (at most n bytes), without waiting:
  // would_block when nothing came. An empty buffer is freed then.
  beast::error_code ReadNow(size_t n);
  // Waits until the socket has bytes, or their end, to read (eof); an empty read buffer is freed
  // before it waits.
  awaitable<beast::error_code> WaitReadable();
  // Waits until the socket is readable, then reads what is there into the read buffer (at most
  // n bytes): a connection that waits holds no buffer. eof when the client closed.
  awaitable<beast::error_code> ReadWhenReady(size_t n);
  // After n bytes were refused: when the request memory (or the anonymous half) is short, makes
  // room by the rule of room.h for what connections chosen before do not cover (the key holding
  // the most gives way; never this connection) and waits a moment for them to close; when the
  // key's own share is full, waits a moment for its other requests to let go. False when the
  // refusal stands: kRoomTries were made, nothing could be chosen, or an anonymous request asks
  // for more than its connection's free bytes. Short of the anonymous half alone, room that another
  // key makes is lent at once (ConnMemory::Lend) instead.
  awaitable<bool> AwaitRoom(size_t n, int& tries);
  void NoteMoved() {
    moved_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Parses the next request header into a fresh parser; DropParser frees it, its charge with it.
  void NewParser();
  void DropParser() { parser_.reset(); }
  // Lets go of what the last request left: its parser and body (the read buffer stays for the
  // next request).
  void FreeRequest();
  // Before the next request of a client whose answer was large: waits until no more than
  // kSendWindow bytes of it wait in the system for the client to take them, so that a client that
  // pipelines requests and reads nothing has them answered one after another, as it reads. False
  // when the client took nothing for WriteProgressTimeout, or the connection closes.
  awaitable<bool> AwaitTaken();
  // Between requests of a kept-alive connection: waits for the next request's bytes for at most
  // kKeepGrace, reading what is there at once; they are in the read buffer when it returns.
  awaitable<void> AwaitNext();
  // The end of AwaitNext's read: n bytes into the read buffer, or the end of the grace
  // (operation_aborted), or a client that left.
  void OnNextBytes(beast::error_code ec, size_t n);
  // The connection closes: lets go of its parser, its body and its read buffer at once.
  void LetGo();
  void PeerGone() {
    peerGone_ = true;
    ctx_.Cancel();
  }

  void ArmHeaderTimer();
  // Reads and parses the request header. A field too large for the parser gives header_limit.
  awaitable<beast::error_code> ReadHeader();

  // Closes the connection once limit passes while this->*gen keeps its present value (the
  // operation it counts has not moved on), setting this->*mark first when given. No limit: nothing.
  void ArmDeadline(Timer& t, uint64_t Conn::*gen, std::chrono::milliseconds limit, bool Conn::*mark = nullptr);

  // ---- The body and its memory charge (body.cc) ----

  // Makes room for n more bytes in the read buffer (charged). False when the budget refuses it.
  bool Room(size_t n);
  // Makes room for n more body bytes in body, its capacity charged: it doubles as bytes arrive,
  // never past bound (the announced length, or one byte past the reader's limit). False when the
  // budget refuses.
  bool BodyRoom(CountedBody& body, size_t n, uint64_t bound);
  // Reads the next body bytes, at most room, onto the end of out; cut by the progress deadline
  // (unless the caller keeps its own: deadline false). kBusy when the read buffer may not grow.
  awaitable<beast::error_code> ReadBodySome(std::string& out, size_t room, bool deadline = true);
  // The error a handler's body read gets for ec.
  Err BodyErr(const beast::error_code& ec);
  // Reads the body onto the end of body until it ends or holds more than stop bytes, its room held
  // in the request's budget as the bytes arrive (an announced length buys nothing before). The
  // progress deadline moves on only with kMinBodyProgress more bytes (or the end): a byte now and
  // then does not keep the read.
  awaitable<beast::error_code> ReadInto(CountedBody& body, size_t stop);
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
  awaitable<beast::error_code> Send(asio::const_buffer data, asio::const_buffer more = {});
  // Send for a body in a file: head, then len bytes of file from off, under the same deadline.
  awaitable<beast::error_code> SendFile(asio::const_buffer head, int file, off_t off, size_t len);
  // Watches write gen: closes the connection once it took no byte for WriteProgressTimeout.
  void WatchWrite(uint64_t gen, std::chrono::steady_clock::duration wait);
  awaitable<void> WriteRaw(std::string text);
  // Writes an answer of the transport's own (as ServerConfig::DressOwnAnswer dresses it) that
  // ends the connection; r: the request, when its header was read.
  awaitable<void> Answer(OwnAnswer a, const Request* r);
  // The steps of the request cycle (Run), one request each.
  // Reads the next request's header and checks it; false when the connection is to close (a
  // header refused is answered first).
  awaitable<bool> ReadRequest(std::shared_ptr<Conn> self);
  // A request whose header was read and checked, counted under its client (AdmitRequest).
  struct Admitted {
    std::shared_ptr<Request> req;
    bool busy = false;     // the request memory cannot take it: answered 503 without its handler
    bool preRead = false;  // its body is read here before the handler runs
    bool arrived = false;  // its whole body is in the read buffer already
  };
  // Makes the request of the header read, counted under its client, and decides how its body is
  // read; the request is active from here.
  Admitted AdmitRequest(const std::shared_ptr<Conn>& self);
  // Has the screen judge a request whose body is still on the network: passed (its account, if
  // any, now holds it), or answered (the connection then serves its next request or closes).
  enum class Screened { kPassed, kNext, kClose };
  awaitable<Screened> ScreenRequest(Admitted& a);
  // Answers 503 a request the request memory cannot take, without its handler. This and
  // HandRequest: true when the connection serves its next request.
  awaitable<bool> AnswerBusy(std::shared_ptr<Conn> self, std::shared_ptr<Request> req);
  // Runs the request's handler (on this thread when it answers at once, else on a worker) and
  // serves its reply.
  awaitable<bool> HandRequest(std::shared_ptr<Conn> self, std::shared_ptr<Request> req);
  awaitable<bool> Exchange();
  awaitable<bool> AfterReply(bool keep);
  // Counts the current request as running (Shutdown waits for it), until EndRequest.
  void StartRequest();
  // Hands the request to a worker for its handler (part: transport.cc's Part), under the
  // connection's key: it waits there as held, not running, and a candidate for room, until a
  // worker takes it (Dequeue). When the queue is full it is answered 503 at once.
  void Enqueue(const std::shared_ptr<Request>& req, int part, bool mayWait);
  // Worker: takes the queued request; false when the connection withdrew it (it closed).
  bool Dequeue() {
    int want = kQueued;
    return queued_.compare_exchange_strong(want, kTaken);
  }
  // The client's address, under which the request's bytes count in the request memory.
  std::string ClientAddress(const Request& r);
  // The handler's body reads (body.cc).
  awaitable<bool> BeginBodyRead(Cmd& c, uint64_t announced);
  // Sends "100 Continue" once to a client that waits for it before its body; false when the
  // connection failed.
  awaitable<bool> Continue();
  awaitable<void> DoReadBody(Cmd& c);
  awaitable<void> DoReadPiece(Cmd& c);
  void RefuseBody(Cmd& c, const beast::error_code& ec);
  void NoteBusy(const std::string& addr);
  awaitable<bool> DiscardBody();
  awaitable<void> Linger();
  // Serves a stream; account: the one it counts under ("" keeps the connection's key).
  awaitable<void> ServeStream(std::shared_ptr<StreamImpl> s, std::string head, std::string account);

  Socket sock_;
  Timer signal_;  // wakes the coroutine: commands, background read, close
  Timer hdrTimer_;
  uint64_t hdrGen_ = 0;
  bool hdrArmed_ = false;  // the header's deadline runs (from the connection's start, or a wait)
  Timer bodyTimer_;        // the progress deadline of a body read
  uint64_t bodyGen_ = 0;
  Timer writeTimer_;  // the progress deadline of a reply write
  uint64_t writeGen_ = 0;
  std::chrono::steady_clock::time_point lastWrite_;  // bytes last taken by a watched write
  bool bodyStalled_ = false;
  bool replied_ = false;   // the current request's reply was sent whole
  size_t replyBytes_ = 0;  // of the current request's reply, written to the socket so far
  ReadBuffer buf_;
  std::atomic<State> state_{State::kHeader};
  bool watching_ = false;  // Watch waits for the socket, or AwaitNext reads it
  char peeked_ = 0;        // the byte the socket's waits look at (AwaitReadable), left in it
  // The client ended its side while its request ran (OnReadable): the answer is written in full,
  // then the connection closes.
  bool halfClosed_ = false;
  bool cycling_ = false;  // Run serves the connection
  std::shared_ptr<StreamImpl> stream_;
  std::atomic<bool> ended_{true};
  bool sent100_ = false;
  bool passed_ = false;     // the screen let the current request go on (Exchange)
  size_t headerBytes_ = 0;  // of the current request's header
  CountedBody preBody_;     // the body read so far by the network side
  std::string clientAddr_;  // of the current request (ClientAddress), when its bytes count
  size_t pieceTotal_ = 0;   // body bytes handed out piece by piece in this request

  mutable Mutex mu_{LockRank::kConn};
  // A list: it allocates nothing while empty, as it is between requests.
  std::list<Cmd> cmds_ TP_GUARDED_BY(mu_);
  bool dead_ TP_GUARDED_BY(mu_) = false;
  std::string roomKey_ TP_GUARDED_BY(mu_);  // RoomKeyOf
  size_t unsent_ TP_GUARDED_BY(mu_) = 0;    // queued reply bytes not yet written
  int drainWaiters_ TP_GUARDED_BY(mu_) = 0;
  // When the client last took reply bytes (or its worker began to wait), in steady clock ticks.
  std::atomic<std::chrono::steady_clock::rep> progress_{0};
  CondVar drained_;  // unsent_ fell to kSendWindow, or the connection died
};

}  // namespace tp::http::internal
