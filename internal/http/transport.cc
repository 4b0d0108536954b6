// The network side of package http: the HTTP/1.1 server on Boost.Beast and Asio, with the
// connection declared in conn.h (its socket work in conn.cc, its body in body.cc, what it holds in
// connmemory.cc), its request cycle (Conn::Run) and the Server here, the response writer in
// writer.cc and the server's shared state and its policy over its connections (accepting, room,
// idle closing, trimming) in core.cc: the only files that include it. Two files beside them hold
// what needs no socket: wire.cc the wire format (reply heads, the checks of a request header) and
// staticfile.cc the files that static bodies are sent from.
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
// Before a body still on the network is read, the screen (ServerConfig::Screen) judges the header
// on a worker: a request it refuses is answered without its body, and one it lets go on may name
// the caller's account. A body of up to kPreReadBytes is then read here, before the request goes
// to a worker, so a client that stalls in its body holds no thread; a larger body (an upload) is
// streamed to the handler as it reads, and no byte for BodyProgressTimeout ends the request. What
// requests hold meanwhile counts in the request memory (budget.h, body.cc). Workers come from the
// elastic pool of pool.h.
//
// Replies: a worker hands what its handler writes to the connection, counted in the request
// memory while it waits for the client, and goes on: a client that reads slowly holds its own
// counted bytes and no thread. Only a handler that streams (Flush) waits once more than
// kSendWindow bytes wait for the client, and only as one of the pool's threads that may wait on a
// client, so slow readers cannot take every thread. When all of those wait, the waiting
// connection whose client took nothing for longest is ended for the new one (the reply is cut
// only when none can be). A reply the client takes no byte of for WriteProgressTimeout closes the
// connection, and a kept-alive connection without a next request for IdleTimeout is closed.
// Requests that ServerConfig::NonBlocking names are answered on the I/O thread that read them.
// Stopping the server ends every connection, whatever it waits for.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include "internal/http/conn.h"
#include "internal/http/core.h"
#include "internal/http/http.h"
#include "internal/http/internal.h"
#include "internal/http/loglimit.h"
#include "internal/http/pool.h"
#include "internal/http/wire.h"
#include "internal/http/writer.h"

namespace tp::http::internal {

namespace {

constexpr size_t kLingerBytes = 8 << 20;        // request bytes dropped before closing
constexpr std::chrono::seconds kLingerTime{1};  // and for at most this long
constexpr size_t kMaxStreamBacklog = 8 << 20;   // queued stream bytes before a slow client is cut
constexpr int kOnceMoreOnIO = 2;                // tries again on the network thread before a worker takes over
// I/O threads when the configuration leaves it open: one per usable core, up to this many. Fewer
// make each a bottleneck: every byte of every request passes through one of them.
constexpr int kMaxDefaultIOThreads = 16;

}  // namespace

std::string ErrText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] += 32;
  return m;
}

void LogTooSlow(const std::string& remote) {
  static LogLimit limit(std::chrono::seconds(10));
  auto cut = limit.Note();
  if (!cut) return;
  Logf(
      "http: {}: reply cut, the client takes it too slowly while every thread for slow clients waits ({} more "
      "since the last such line)",
      remote, *cut - 1);
}

bool StreamImpl::Send(std::string data) {
  auto c = conn_.lock();
  {
    MutexLock l(mu_);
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
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (auto c = conn_.lock()) {
    c->WakeFromAnyThread();
  } else {
    End();
  }
}

namespace {

// Builds the Request of the connection's current header, its bytes charged to the connection
// until it is freed. counted, when given, is false when the request memory refused them (they
// are charged all the same: they exist).
std::shared_ptr<Request> MakeRequest(const std::shared_ptr<Conn>& c, bool* counted = nullptr) {
  auto& msg = c->Parser().get();
  std::shared_ptr<RequestCharge> charge;
  auto made = c->MakeCounted(charge);
  Request& req = *made;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  std::string_view target = req.Target;
  if (!internal::PercentDecode(internal::TargetPath(target), req.Path, false)) req.Path.clear();
  if (target == "*") req.Path = "*";
  if (size_t q = target.find('?'); q != std::string_view::npos) req.RawQuery = target.substr(q + 1);
  bool http10 = msg.version() == 10;
  req.Proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
  size_t fields = c->HeaderFields();
  for (auto it = msg.begin(); fields > 0 && it != msg.end(); ++it, --fields)
    req.Headers.Add(std::string(it->name_string()), std::string(it->value()));
  req.Host = std::string(msg[bh::field::host]);
  req.RemoteAddr = c->Remote();
  // Until the screen has let the request go on, its body is not to be read.
  req.SetBodyReader([](size_t) -> Result<std::string> { return tp::Error("http: request body not read yet"); });
  req.SetBodyPieceReader([](size_t) -> Result<std::string> { return tp::Error("http: request body not read yet"); });
  bool taken = charge->Take(RequestBytes(req));
  if (counted) *counted = taken;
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
      if (Err e = c->TooLarge(b.size(), limit)) return e;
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
  auto& msg = c->Parser().get();
  Writer w(c, req, msg.keep_alive(), msg.version() == 10, msg.method() == bh::verb::head, onIO);
  bool pass = false;
  try {
    if (part == Part::kScreen) pass = c->Config().Screen(w, req);
    if (part == Part::kHandler) c->Config().Handler(w, req);
    if (part == Part::kBusy || (part == Part::kHandler && c->BodyRefused())) w.Busy(req);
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
wire::Framing FramingOf(const RequestParser::value_type::header_type& m) {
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
const char* Malformed(const RequestParser::value_type::header_type& m) {
  auto hosts = m.equal_range(bh::field::host);
  return wire::Malformed(m.target(), std::distance(hosts.first, hosts.second), m.version());
}

// Whether the configuration names r a request answered without waiting.
bool AnswersAtOnce(const Conn& c, const Request& r) {
  auto& pred = c.Config().NonBlocking;
  if (!pred) return false;
  try {
    return pred(r);
  } catch (const std::exception& e) {
    Logf("http: NonBlocking: {}", e.what());
    return false;
  }
}

}  // namespace

// GCC 12 takes the coroutine frame's allocation (aligned_alloc, through Asio's frame operator new)
// and its release (free, through the matching operator delete) for a mismatched pair once it
// inlines both into this long coroutine; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  cycling_ = true;
  Charged frames(mem_, kCycleBytes);
  // What an answered request gives back stays charged for the next one (Exchange) until that
  // one's request is made, or the cycle ends.
  struct Kept {
    ConnMemory& mem;
    ~Kept() { mem.Keep(false); }
  } kept{*mem_};
  try {
    bool first = true;
    for (;;) {
      // What the last request left goes: its parser, a body, an empty read buffer.
      if (!first) FreeRequest();
      // A client that has not taken a large answer does not have its next request read.
      if (std::exchange(replyBytes_, 0) > kSendWindow && !co_await AwaitTaken()) break;
      if (!first && buf_.Size() == 0) {
        // Between requests. On a busy kept-alive connection the next request comes within a
        // moment: the cycle waits for it for kKeepGrace with its frames and read buffer. Past
        // that the cycle ends here, its coroutines with it: the next request's bytes start it
        // anew (Watch), and a connection that waits holds no frame, buffer or parser.
        state_ = State::kIdle;
        if (core_->shuttingDown || Dead() || peerGone_) break;
        idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        co_await AwaitNext();
        if (Dead() || peerGone_) break;
        if (buf_.Size() == 0) {
          buf_.Free();
          cycling_ = false;
          Watch();
          co_return;
        }
        idleSince_.store(0, std::memory_order_relaxed);
      }
      first = false;
      bool read = co_await ReadRequest(self);
      if (!read) break;
      Admitted a = AdmitRequest(self);
      if (!a.busy && !parser_->is_done() && !a.arrived && core_->cfg.Screen) {
        Screened screened = co_await ScreenRequest(a);
        if (screened == Screened::kNext) continue;
        if (screened == Screened::kClose) break;
      }
      if (!a.busy && a.preRead) {
        // A client that waits for "100 Continue" before a body read whole gets it here, the
        // screen having let the request go on: its body is then awaited as any other, a
        // candidate for room under its key, and no worker waits for it.
        state_ = State::kBody;
        bool continued = co_await Continue();
        if (!continued) break;
        PreRead got = co_await PreReadBody();
        if (got == PreRead::kClose || Dead()) break;
        a.busy = got == PreRead::kBusy;
        state_ = State::kActive;
      }
      bool next;
      if (a.busy) {
        next = co_await AnswerBusy(self, std::move(a.req));
      } else {
        next = co_await HandRequest(self, std::move(a.req));
      }
      if (!next) break;
    }
  } catch (const std::exception& e) {
    Logf("http: connection {}: {}", remote_, e.what());
  }
  Close();
}

awaitable<bool> Conn::ReadRequest(std::shared_ptr<Conn> self) {
  state_ = State::kHeader;
  sent100_ = false;
  beast::error_code ec = co_await ReadHeader();
  if (Dead()) co_return false;
  if (ec) {
    if (ec == bh::error::header_limit) {
      co_await Answer(TextAnswer(431, ""), nullptr);
    } else if (ec.category() == bh::make_error_code(bh::error::bad_target).category() &&
               ec != bh::error::end_of_stream && ec != bh::error::partial_message) {
      co_await Answer(TextAnswer(400, ""), nullptr);
    } else if (ec == kBusy) {
      // The header alone is more than the request memory takes now.
      NoteBusy(peerHost_);
      LetGo();
      co_await Answer(BusyAnswer(), nullptr);
      if (!Dead()) co_await Linger();
    }
    co_return false;
  }
  headerFields_ = std::distance(parser_->get().begin(), parser_->get().end());
  const char* bad = nullptr;
  int refused = wire::FramingRefusal(FramingOf(parser_->get()), bad);
  if (!refused && (bad = Malformed(parser_->get()))) refused = 400;
  if (refused) {
    co_await Answer(TextAnswer(refused, bad), MakeRequest(self).get());
    co_return false;
  }
  co_return true;
}

Conn::Admitted Conn::AdmitRequest(const std::shared_ptr<Conn>& self) {
  preBody_.Clear();
  pieceTotal_ = 0;
  busy_ = false;
  // The request's copy of the header counts with the parser's and the read buffer's, under the
  // client's address from here (or later the caller's account) when the header is large or a
  // body is to come; a small request stays under its peer's.
  Admitted a;
  bool counted = true;
  a.req = MakeRequest(self, &counted);
  mem_->Keep(false);  // what the last request left and this one did not take goes back
  a.busy = !counted;
  bool large = headerBytes_ > ServerConfig::kFreeRequestBytes;
  std::string client = ClientAddress(*a.req);
  SetRoomKey(RoomKey(ClientKey(client), false));  // a proxy's connection: the address it names
  clientAddr_ = large || !parser_->is_done() ? std::move(client) : std::string();
  if (!clientAddr_.empty() && !mem_->Rekey({ClientKey(clientAddr_), false})) a.busy = true;
  // A body of up to kPreReadBytes is read here. One still on the network is read only once the
  // screen has judged the header: a refused request needs no body, and one it lets go on
  // counts under the account it recognised. Without a screen, a client that waits for
  // "100 Continue" gets it from its handler, which decides whether to read the body.
  if (!parser_->is_done()) {
    auto len = parser_->content_length();
    a.preRead = (!len || *len <= kPreReadBytes) && (core_->cfg.Screen || !ExpectsContinue());
    a.arrived = len && buf_.Size() >= *len;
  }
  state_ = State::kActive;
  peerGone_ = false;
  replied_ = false;
  return a;
}

awaitable<Conn::Screened> Conn::ScreenRequest(Admitted& a) {
  StartRequest();
  ctx_ = Context::Background().WithCancel();
  a.req->Ctx = ctx_;
  passed_ = false;
  Enqueue(a.req, static_cast<int>(Part::kScreen), false);
  bool keep = co_await Exchange();
  if (!passed_) {
    bool next = co_await AfterReply(keep);
    co_return next ? Screened::kNext : Screened::kClose;
  }
  EndRequest();  // counted again with its handler
  if (Dead()) co_return Screened::kClose;
  if (!a.req->MemoryAccount.empty()) {
    a.busy = !mem_->Rekey({a.req->MemoryAccount, true});
    SetRoomKey(RoomKey(a.req->MemoryAccount, true));
  }
  co_return Screened::kPassed;
}

awaitable<bool> Conn::AnswerBusy(std::shared_ptr<Conn> self, std::shared_ptr<Request> req) {
  // Answered here, without its handler; an unread body is skipped when small.
  NoteBusy(clientAddr_.empty() ? peerHost_ : clientAddr_);
  ctx_ = Context::Background();
  StartRequest();
  // The connection closes after the answer: what the request holds goes with it at once,
  // rather than while a body is skipped.
  mustClose_ = true;
  RunHandler(self, *req, true, Part::kBusy);
  bool keep = co_await Exchange();
  req.reset();  // answered: its charge goes now, not after the connection lingers
  bool next = co_await AfterReply(keep);
  co_return next;
}

awaitable<bool> Conn::HandRequest(std::shared_ptr<Conn> self, std::shared_ptr<Request> req) {
  // A handler tried on this thread cannot wait, so it cannot notice its client leave either:
  // a context that can end is made only for a request that goes to a worker.
  ctx_ = Context::Background();
  req->Ctx = ctx_;
  StartRequest();
  bool ready = parser_->is_done();
  AttachBody(self, *req, ready, ready ? preBody_.Release(reqCharge_.lock().get()) : std::string());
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
      co_return false;
    }
  }
  if (!answered) {
    ctx_ = Context::Background().WithCancel();
    if (peerGone_) ctx_.Cancel();
    req->Ctx = ctx_;
    if (ready && buf_.Size() == 0) Watch();
    Enqueue(req, static_cast<int>(Part::kHandler), !ready);
  }
  bool keep = co_await Exchange();
  bool next = co_await AfterReply(keep);
  co_return next;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void Conn::Enqueue(const std::shared_ptr<Request>& req, int part, bool mayWait) {
  auto self = shared_from_this();
  auto what = static_cast<Part>(part);
  queued_ = kQueued;
  bool taken = core_->pool->Submit(
      [self, req, what] {
        if (self->Dequeue()) RunHandler(self, *req, false, what);
      },
      mayWait, RoomKeyOf(),
      [self, req] {
        if (self->Dequeue()) RunHandler(self, *req, false, Part::kBusy);
      });
  if (taken) return;
  // The queue for workers, or this client's places in it, are full: 503 at once.
  queued_ = kTaken;
  NoteBusy(clientAddr_.empty() ? peerHost_ : clientAddr_);
  mustClose_ = true;
  RunHandler(self, *req, true, Part::kBusy);
}

OwnAnswer TextAnswer(int status, std::string_view detail) {
  OwnAnswer a;
  a.status = status;
  a.headers.Set("Content-Type", "text/plain; charset=utf-8");
  a.body = std::to_string(status) + " " + std::string(wire::ReasonPhrase(status));
  if (!detail.empty()) a.body += ": " + std::string(detail);
  return a;
}

awaitable<void> Conn::Answer(OwnAnswer a, const Request* r) {
  // A header refused before it was parsed whole still tells where the request went: by the start
  // line the parser took before it gave up, or else by the line at the read buffer's front, when
  // that came whole. The answer is dressed for that place.
  Request line;
  if (!r) {
    auto bytes = buf_.Data();
    std::string_view front(static_cast<const char*>(bytes.data()), bytes.size());
    size_t eol = front.find("\r\n");
    std::string text(eol == std::string_view::npos ? std::string_view() : front.substr(0, eol + 2));
    if (parser_ && !parser_->get().target().empty())
      text = std::string(parser_->get().method_string()) + " " + std::string(parser_->get().target()) + " HTTP/1.1\r\n";
    if (auto start = wire::RequestLineOf(text)) {
      line.Method = std::move(start->method);
      line.Target = std::move(start->target);
      line.Path = std::move(start->path);
      line.RemoteAddr = remote_;
      r = &line;
    }
  }
  Dress(core_->cfg, r, a);
  std::string out;
  wire::AppendHead(out, false, a.status, a.headers);
  wire::AppendContentLength(out, a.body.size());
  out += "Connection: close\r\n\r\n";
  out += a.body;
  co_await WriteRaw(std::move(out));
}

// After the reply to a request: its bytes leave the request memory; an unread body is skipped
// when small (else the connection closes). True when the connection serves its next request.
awaitable<bool> Conn::AfterReply(bool keep) {
  if (Dead()) co_return false;
  bool reuse = keep;
  if (reuse && !parser_->is_done()) reuse = co_await DiscardBody();
  if (reuse) co_return true;
  bool linger = replied_ && !parser_->is_done() && !peerGone_ && !bodyStalled_ && !Dead();
  // The connection closes: nothing of the request stays while it lingers.
  LetGo();
  if (linger) co_await Linger();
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
        replyBytes_ += c.data.size();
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
        replyBytes_ += c.data.size() + c.tail.size() + c.fixedTail.size();
        bool reuse = !ec && c.keepAlive && !mustClose_ && !peerGone_ && !core_->shuttingDown;
        // The request's memory, the reply's first, stays charged for the next request's.
        if (reuse) mem_->Keep(true);
        co_return reuse;
      }
      case Cmd::kStream:
        co_await ServeStream(std::move(c.stream), std::move(c.data), std::move(c.account));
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

// After a whole reply, before closing with request bytes still unread: the system would answer
// them with a reset, which can destroy the reply before the client read it (a client still sending
// an oversized body gets a broken pipe instead of the refusal). Stops sending, then reads and drops
// what comes, for at most kLingerTime and kLingerBytes; shutdown cuts it as a body read.
awaitable<void> Conn::Linger() {
  beast::error_code ec;
  sock_.shutdown(Socket::shutdown_send, ec);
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

awaitable<void> Conn::ServeStream(std::shared_ptr<StreamImpl> s, std::string head, std::string account) {
  state_ = State::kStream;
  stream_ = s;
  // A stream counts under its account: when room is short, the account holding the most streams
  // gives way first.
  if (!account.empty()) {
    mem_->Rekey({account, true});
    SetRoomKey(RoomKey(account, true));
  }
  EndRequest();  // a stream is not a running request: shutdown closes it at once
  if (core_->shuttingDown) co_return;
  auto ec = co_await Send(asio::buffer(head));
  if (!ec && parser_->is_done() && buf_.Size() == 0) Watch();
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

namespace {

// Runs fn on each open connection, on the connection's own thread.
template <class Fn>
void ForEachConn(const std::shared_ptr<Core>& core, Fn fn) {
  std::vector<std::weak_ptr<Conn>> all;
  {
    MutexLock lk(core->mu);
    for (auto& [p, w] : core->conns) all.push_back(w);
  }
  for (auto& w : all)
    if (auto c = w.lock()) asio::post(c->Executor(), [c, fn] { fn(*c); });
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

}  // namespace tp::http::internal

namespace tp::http {

using namespace internal;  // the connection and its server state (conn.h, above)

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
  if (cfg.RequestMemory == 0) {
    // A server without a request memory (a peer in tests, a fake) bounds no queue either.
    po.MaxQueued = po.MaxPerKey = std::numeric_limits<size_t>::max();
  }
  core->pool = Pool::Make(po);
  // Always a budget: without a limit (RequestMemory 0) it counts what connections hold all the same.
  core->budget = std::make_shared<RequestBudget>(cfg.RequestMemory, cfg.MemoryStats.get());
  core->maxConns = cfg.MaxConnections > 0 ? cfg.MaxConnections : ServerConfig::DefaultMaxConnections();
  if (cfg.MemoryStats) {
    cfg.MemoryStats->MaxConnections = core->maxConns;
    cfg.MemoryStats->Total = cfg.RequestMemory;
  }
  core->cfg = std::move(cfg);
  for (int i = 0; i < n; ++i) {
    core->ios.push_back(std::make_unique<asio::io_context>(1));
    core->guards.push_back(asio::make_work_guard(*core->ios.back()));
    // A thread's loop opens its own descriptors (its poller, its wake-up and its timer) with its
    // first socket: here, not at its first connection, which may come when none is left.
    Socket opensTheLoop(core->ios.back()->get_executor());
  }
  core->counts = std::make_unique<Core::Counts[]>(static_cast<size_t>(n));
  impl_->core = std::move(core);
}

Server::~Server() {
  auto& core = impl_->core;
  bool running;
  {
    MutexLock lk(core->mu);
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
    MutexLock lk(core->mu);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (core->serving && core->cv.WaitUntil(core->mu, until)) {
    }
    if (core->serving) {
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
    MutexLock lk(core->mu);
    if (core->shuttingDown || core->serving) return {};
    core->serving = true;
  }
  asio::co_spawn(*core->ios[0], AcceptLoop(core), [](const std::exception_ptr& e) {
    // A server that takes no more connections says why.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Logf("http: accepting stopped: {}", x.what());
    }
  });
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
    MutexLock lk(core->mu);
    core->serving = false;
  }
  core->cv.SignalAll();
  return {};
}

Err Server::ListenAndServe() {
  TP_RETURN_IF_ERROR(Listen());
  return Serve();
}

int Server::Port() const { return impl_->core->port; }

size_t Server::WorkerThreads() const { return impl_->core->pool->Threads(); }

size_t ServerConfig::DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  size_t limit = rl.rlim_cur, kept = std::max<size_t>(128, limit / 8);
  return limit > kept + 16 ? limit - kept : 16;
}

ServerMemoryAudit Server::Audit() const {
  struct Shared {
    Mutex mu;
    CondVar cv;
    ServerMemoryAudit out TP_GUARDED_BY(mu);
    size_t left TP_GUARDED_BY(mu) = 0;
  };
  auto sh = std::make_shared<Shared>();
  std::vector<std::shared_ptr<Conn>> all;
  {
    MutexLock lk(impl_->core->mu);
    for (auto& [p, w] : impl_->core->conns)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  {
    MutexLock lk(sh->mu);
    sh->left = all.size();
  }
  for (auto& c : all) {
    asio::post(c->Executor(), [sh, c] {
      auto a = c->Audit();
      MutexLock lk(sh->mu);
      sh->out.conns.push_back(std::move(a));
      if (--sh->left == 0) sh->cv.SignalAll();
    });
  }
  MutexLock lk(sh->mu);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sh->left != 0 && sh->cv.WaitUntil(sh->mu, until)) {
  }
  return sh->out;
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto core = impl_->core;
  auto end = std::chrono::steady_clock::now() + deadline;
  if (core->shuttingDown.exchange(true)) {
    MutexLock lk(core->mu);
    while (!core->shutDown && core->cv.WaitUntil(core->mu, end + std::chrono::seconds(5))) {
    }
    return;
  }
  bool running;
  {
    MutexLock lk(core->mu);
    running = core->serving;  // Serve checks shuttingDown under mu: it will not start now
  }
  if (!running) {
    beast::error_code ig;
    if (core->acceptor) core->acceptor->close(ig);
    {
      MutexLock lk(core->mu);
      core->shutDown = true;
    }
    core->cv.SignalAll();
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
    MutexLock lk(core->mu);
    while (core->Active() != 0 && core->cv.WaitUntil(core->mu, end)) {
    }
  }
  ForEachConn(core, [](Conn& c) { c.Close(); });
  for (size_t i = 0; i < core->ios.size(); ++i) asio::post(*core->ios[i], [core, i] { core->guards[i].reset(); });
  {
    MutexLock lk(core->mu);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (core->serving && core->cv.WaitUntil(core->mu, until)) {
    }
    if (core->serving) {
      for (auto& io : core->ios) io->stop();
    }
    core->shutDown = true;
  }
  core->cv.SignalAll();
  core->pool->Stop();
}

}  // namespace tp::http
