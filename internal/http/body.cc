// The body of a request on its connection (conn.h): read before the handler runs (up to
// kPreReadBytes, once the screen let the request go on), or for the handler as it asks (whole, or
// piece by piece), or skipped; and its charge in the request memory (budget.h). The connection's
// read buffer counts beyond its first kFreeRequestBytes under the peer's address; a request's
// header and body count beyond the same free bytes under its client's address or, once the screen
// named the caller's account, under that account, and the body only as its bytes arrive: an
// announced length buys nothing. A body read into memory grows up to its reader's limit and no
// further, so one over the limit gets the route's own answer, and 503 "common.busy" only comes
// from a real shortage. Each refusal is counted and logged (NoteBusy).
#include <algorithm>
#include <chrono>
#include <string>

#include "internal/http/conn.h"
#include "internal/http/errors.h"
#include "internal/http/internal.h"

namespace tp::http::internal {

bool Conn::Room(size_t n) {
  size_t len = buf_.size(), cap = buf_.capacity();
  if (n <= cap - len) return true;
  // What flat_buffer::prepare grows to.
  size_t want = std::min(buf_.max_size(), std::max(2 * len, len + n));
  return bufHold_.Set(std::max(bufHold_.Held(), want));
}

void Conn::ShrinkBuffer() {
  buf_.shrink_to_fit();
  bufHold_.Set(buf_.capacity());
}

bool Conn::BodyRoom(std::string& body, size_t n, uint64_t bound) {
  size_t need = body.size() + n;
  if (need <= body.capacity()) return true;
  size_t cap = std::max<size_t>(need, std::min<uint64_t>(bound, std::max(2 * body.capacity(), kBodyPiece)));
  if (!reqHold_.Grow(cap - std::min(cap, body.capacity()))) return false;
  body.reserve(cap);
  return true;
}

awaitable<beast::error_code> Conn::ReadBodySome(std::string& out, size_t room, bool deadline) {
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

Err Conn::BodyErr(const beast::error_code& ec) {
  if (bodyStalled_) return tp::Error("http: no request body data within the time-out");
  bool eof = ec == bh::error::partial_message || ec == bh::error::end_of_stream || ec == asio::error::eof;
  return tp::Error(eof ? "unexpected EOF" : "http: " + ErrText(ec));
}

awaitable<beast::error_code> Conn::ReadInto(std::string& body, size_t stop) {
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
    if (buf_.size() == 0) {
      // Nothing of the body waits: room is made once some arrives, so that a connection whose
      // body does not come holds no buffer for it (neither the body's nor the read buffer's).
      auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) {
        ec = wec;
        break;
      }
    }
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

awaitable<Conn::PreRead> Conn::PreReadBody() {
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

std::string Conn::ClientAddress(const Request& r) {
  if (auto& f = core_->cfg.ClientAddr) {
    try {
      return f(r);
    } catch (const std::exception& e) {
      Logf("http: ClientAddr: {}", e.what());
    }
  }
  return peerHost_;
}

// The start of a handler's body read: one already past the limit fails (the connection is then
// not reused); a client that waits for "100 Continue" gets it. False when the read failed.
awaitable<bool> Conn::BeginBodyRead(Cmd& c, bool tooLarge) {
  if (tooLarge) {
    mustClose_ = true;
    c.waiter->Complete(false, ErrBodyTooLarge);
    co_return false;
  }
  if (internal::EqualFold(parser_->get()[bh::field::expect], "100-continue") && !sent100_) {
    sent100_ = true;
    co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  co_return true;
}

// Streams a body the network side did not read (beyond kPreReadBytes, or after "100 Continue").
awaitable<void> Conn::DoReadBody(Cmd& c) {
  auto len = parser_->content_length();
  if (!co_await BeginBodyRead(c, (len && *len > c.limit) || preBody_.size() > c.limit)) co_return;
  std::string body = std::exchange(preBody_, std::string());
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

// Counts a refusal for the request memory and logs it with the client's address, at most one line
// a second in all (RefusalLog).
void Conn::NoteBusy(const std::string& addr) {
  if (auto& stats = core_->cfg.MemoryStats) ++stats->Refused;
  auto line = core_->busyLog.Note(addr);
  if (!line) return;
  Logf(
      "http: {}: request refused, the request memory is full ({} of {} bytes in use; since the last such line "
      "refusals: {}, distinct addresses: {}{})",
      addr, core_->budget ? core_->budget->Used() : 0, core_->budget ? core_->budget->Total() : 0, line->refusals,
      line->addresses, line->atLeast ? " or more" : "");
}

// One piece of a streamed body: what the network side read before, else the next bytes from the
// socket. The limit counts every byte handed out in this request.
awaitable<void> Conn::DoReadPiece(Cmd& c) {
  auto& p = *parser_;
  auto len = p.content_length();
  if (!co_await BeginBodyRead(c, len && *len > c.limit)) co_return;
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

}  // namespace tp::http::internal
