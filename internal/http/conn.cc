// The connection of the HTTP/1.1 server (conn.h): its socket's reads and writes, the commands of
// the worker that runs its request, its deadlines and its end. The request cycle (Conn::Run) is
// in transport.cc, the body and its charge in body.cc.
#include "internal/http/conn.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tp::http::internal {

void StreamImpl::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void StreamImpl::End() {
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

Conn::Conn(std::shared_ptr<Core> core, tcp::socket sock, size_t io)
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

void Conn::Push(Cmd c, bool wake) {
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

Conn::Sent Conn::QueueWrite(std::string data, bool worker) {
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

void Conn::Drained(size_t n) {
  Progressed();
  bool wake;
  {
    std::lock_guard lk(mu_);
    unsent_ -= n;
    wake = drainWaiters_ > 0 && unsent_ <= kSendWindow;
  }
  if (wake) drained_.notify_all();
}

Result<std::string> Conn::AskBody(Cmd::Kind kind, size_t limit) {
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

void Conn::OnShutdown() {
  if (state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody || state_ == State::kStream) Close();
}

void Conn::Close() {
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

Conn::Sent Conn::WaitForClient(std::unique_lock<std::mutex>& lk) {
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

void Conn::StopWaiting() {
  {
    std::lock_guard slk(core_->slowMu);
    if (auto it = std::find(core_->slow.begin(), core_->slow.end(), this); it != core_->slow.end())
      core_->slow.erase(it);
    ++core_->slowLeaves;
  }
  core_->slowLeft.notify_all();
}

bool Conn::EndStalest(uint64_t& leaves) {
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

void Conn::StartBgRead() {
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

void Conn::ArmHeaderTimer() {
  uint64_t gen = ++hdrGen_;
  if (core_->cfg.ReadHeaderTimeout <= std::chrono::milliseconds(0)) return;  // none
  hdrTimer_.expires_after(core_->cfg.ReadHeaderTimeout);
  hdrTimer_.async_wait([w = weak_from_this(), gen](beast::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (c && c->hdrGen_ == gen && c->state_ == State::kHeader) c->Close();
  });
}

awaitable<beast::error_code> Conn::ReadHeader() {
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

void Conn::ArmDeadline(asio::steady_timer& t, uint64_t Conn::*gen, std::chrono::milliseconds limit, bool Conn::*mark) {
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

awaitable<beast::error_code> Conn::Send(asio::const_buffer data, asio::const_buffer more) {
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

awaitable<beast::error_code> Conn::SendFile(asio::const_buffer head, int file, off_t off, size_t len) {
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

void Conn::WatchWrite(uint64_t gen, std::chrono::steady_clock::duration wait) {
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

void Conn::StartRequest() {
  ++core_->counts[io_].active;
  core_->counts[io_].started.fetch_add(1, std::memory_order_relaxed);
  ended_ = false;
}

}  // namespace tp::http::internal
