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

bool Conn::Room(size_t n) { return buf_.Reserve(n); }

bool Conn::BodyRoom(CountedBody& body, size_t n, uint64_t bound) {
  size_t need = body.Size() + n;
  if (need <= body.Capacity()) return true;
  return body.Reserve(std::max<size_t>(need, std::min<uint64_t>(bound, std::max(2 * body.Capacity(), kBodyPiece))));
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
  for (bool parse = buf_.Size() > 0;; parse = true) {
    if (parse) {
      buf_.Consume(p.put(buf_.Data(), ec));
      if (ec != bh::error::need_more) break;
      ec = {};
      if (buf_.Size() > kMaxChunkMeta) {
        ec = bh::error::bad_chunk;
        break;
      }
    }
    // No more than the announced body asks for, and no more than the buffer holds without
    // growing past the free bytes: a body never makes it grow (the parser takes a piece per read).
    size_t n = std::min(kBodyReadChunk, buf_.MaxSize() - buf_.Size());
    if (auto rest = p.content_length_remaining(); rest && *rest > 0) n = std::min<uint64_t>(n, *rest);
    // Never more than the room left in the body, nor past what the buffer holds already (or a
    // small piece): a body does not make the read buffer grow, the parser takes a piece per read.
    size_t fits = buf_.Capacity() > buf_.Size() ? buf_.Capacity() - buf_.Size() : 0;
    n = std::min(n, std::max(fits, kBodyPiece));
    auto rec = co_await ReadWhenReady(n);
    if (rec == kBusy) {
      ec = kBusy;
      break;
    }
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

awaitable<beast::error_code> Conn::ReadInto(CountedBody& body, size_t stop) {
  auto& p = *parser_;
  auto len = p.content_length();
  uint64_t bound = uint64_t(stop) + 1;
  if (len) bound = std::min<uint64_t>(bound, *len);
  size_t mark = body.Size();
  int roomTries = 0;
  ++bodyGen_;
  ArmDeadline(bodyTimer_, &Conn::bodyGen_, core_->cfg.BodyProgressTimeout, &Conn::bodyStalled_);
  beast::error_code ec;
  while (!p.is_done() && body.Size() <= stop) {
    size_t room = std::min<uint64_t>(kBodyPiece, bound - std::min<uint64_t>(bound, body.Size()));
    if (room == 0) break;
    if (buf_.Size() == 0) {
      // Nothing of the body waits: room is made once some arrives, so that a connection whose
      // body does not come holds no buffer for it (neither the body's nor the read buffer's).
      buf_.FreeIfEmpty();
      if (auto wec = co_await WaitReadable(); wec && wec != asio::error::eof) {
        ec = wec;
        break;
      }
    }
    if (!BodyRoom(body, room, bound)) {
      // A refusal for a shortage makes room as any other does, then the body goes on.
      if (co_await AwaitRoom(std::max(room, body.Capacity()), roomTries)) continue;
      ec = kBusy;
      break;
    }
    ec = co_await ReadBodySome(body.Text(), room, false);
    if (ec) break;
    if (body.Size() - mark >= kMinBodyProgress) {
      mark = body.Size();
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
    co_await Answer(TextAnswer(400, ""), nullptr);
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

// The start of a handler's body read: one already past the limit (announced, or read before)
// fails (TooLarge); a client that waits for "100 Continue" gets it. False when the read failed.
awaitable<bool> Conn::BeginBodyRead(Cmd& c, uint64_t announced) {
  if (Err e = TooLarge(announced, c.limit)) {
    c.waiter->Complete(false, e);
    co_return false;
  }
  // Awaited apart from the test: GCC 12 loses `this` in the awaited call when its co_await stands
  // in the condition of an if whose branch co_returns.
  bool sent = co_await Continue();
  if (!sent) c.waiter->Complete(false, tp::Error("http: connection closed"));
  co_return sent;
}

bool Conn::ExpectsContinue() const { return internal::EqualFold(parser_->get()[bh::field::expect], "100-continue"); }

awaitable<bool> Conn::Continue() {
  if (sent100_ || !ExpectsContinue()) co_return true;
  sent100_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto ec = co_await Send(asio::buffer(kContinue));
  co_return !ec && !Dead();
}

// Streams a body the network side did not read (beyond kPreReadBytes, or after "100 Continue").
awaitable<void> Conn::DoReadBody(Cmd& c) {
  auto len = parser_->content_length();
  if (!co_await BeginBodyRead(c, std::max<uint64_t>(len.value_or(0), preBody_.Size()))) co_return;
  CountedBody body(*mem_);
  body.Swap(preBody_);
  // While its body arrives the request waits on its client: it is held, not running, and a
  // candidate for room (its handler's read then fails).
  state_ = State::kBody;
  auto ec = co_await ReadInto(body, c.limit);
  if (state_ == State::kBody) state_ = State::kActive;
  if (Err e = TooLarge(body.Size(), c.limit)) {
    c.waiter->Complete(false, e);
    co_return;
  }
  if (ec) {
    RefuseBody(c, ec);
    co_return;
  }
  if (buf_.Size() == 0) Watch();
  // The request keeps the body (Request::ReadBody), and its charge with it.
  c.waiter->Complete(true, Err(), body.Release(reqCharge_.lock().get()));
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
  if (!co_await BeginBodyRead(c, len.value_or(0))) co_return;
  // The piece is charged while the connection holds it, and leaves with its charge for the
  // handler, which keeps it no longer than its next read.
  CountedBody piece(*mem_);
  piece.Swap(preBody_);
  beast::error_code ec;
  state_ = State::kBody;  // as in DoReadBody
  while (piece.Size() == 0 && !p.is_done()) {
    if (!BodyRoom(piece, kBodyPiece, kBodyPiece)) {
      ec = kBusy;
      break;
    }
    if ((ec = co_await ReadBodySome(piece.Text(), kBodyPiece))) break;
  }
  if (state_ == State::kBody) state_ = State::kActive;
  if (ec) {
    RefuseBody(c, ec);
    co_return;
  }
  pieceTotal_ += piece.Size();
  if (Err e = TooLarge(pieceTotal_, c.limit)) {
    c.waiter->Complete(false, e);
    co_return;
  }
  if (p.is_done() && buf_.Size() == 0) Watch();
  c.waiter->Complete(true, Err(), piece.Release(nullptr));
}

awaitable<bool> Conn::DiscardBody() {
  // Through one small buffer, charged while it is used.
  CountedBody skipped(*mem_);
  if (!skipped.Reserve(kSkipPiece)) co_return false;
  size_t total = 0;
  while (!parser_->is_done()) {
    skipped.Text().clear();
    auto ec = co_await ReadBodySome(skipped.Text(), kSkipPiece);
    total += skipped.Size();
    if (ec || total > kMaxDiscard) co_return false;
  }
  co_return true;
}

}  // namespace tp::http::internal
