// The connection of the HTTP/1.1 server (conn.h): its socket's reads and writes, the commands of
// the worker that runs its request, its deadlines and its end. The request cycle (Conn::Run) is
// in transport.cc, the body and its charge in body.cc.
#include "internal/http/conn.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tp::http::internal {

void StreamImpl::OnClose(std::function<void()> fn) {
  {
    MutexLock l(mu_);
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
    MutexLock l(mu_);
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

const size_t Conn::kConnBytes = sizeof(Conn) + sizeof(ConnMemory) + kSocketBytes;

Conn::Conn(std::shared_ptr<Core> core, Socket sock, size_t io)
    : core_(std::move(core)),
      mem_(std::make_shared<ConnMemory>(core_->budget, core_->cfg.MemoryStats,
                                        [w = std::weak_ptr<Core>(core_)] {
                                          if (auto c = w.lock()) c->RoomForMemory();
                                        })),
      io_(io),
      exec_(sock.get_executor()),
      sock_(std::move(sock)),
      signal_(exec_),
      hdrTimer_(exec_),
      bodyTimer_(exec_),
      writeTimer_(exec_),
      buf_(*mem_, kMaxReadBuffer),
      preBody_(*mem_) {
  NoteMoved();
  beast::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    remote_ = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                        : a.to_string() + ":" + std::to_string(ep.port());
    peerHost_ = a.to_string();
    mem_->Rekey({ClientKey(peerHost_), false});
    roomKey_ = RoomKey(ClientKey(peerHost_), false);
  }
  own_ = Charged(mem_, kConnBytes);
}

Conn::~Conn() {
  // What it holds goes back here, before it stops counting as leaving (leaving_, as its members
  // end): a turn of Core::FreeExcess between the two would see an excess that is not there, and
  // close others for it.
  LetGo();
  own_.Release();
}

std::shared_ptr<Request> Conn::MakeCounted(std::shared_ptr<RequestCharge>& charge) {
  charge = std::make_shared<RequestCharge>(mem_);
  auto made = std::shared_ptr<Request>(new Request, [charge = charge](Request* r) {
    delete r;
    charge->Release();
  });
  reqCharge_ = charge;
  return made;
}

ServerMemoryAudit::Conn Conn::Audit() const {
  ServerMemoryAudit::Conn a;
  static constexpr const char* kStates[] = {"idle", "header", "body", "active", "stream", "closed"};
  a.state = kStates[static_cast<int>(state_.load())];
  if (state_ == State::kIdle && cycling_) a.state = "next";  // within kKeepGrace of its answer
  a.counted = mem_->Held();
  a.readBuffer = buf_.Capacity();
  a.parser = parser_ != nullptr;
  a.kept = buf_.Capacity() + preBody_.HeapBytes();
  a.kept += parserBytes_ + (parser_ ? sizeof(RequestParser) : 0);
  a.kept += kConnBytes + (cycling_ ? kCycleBytes : 0);
  if (auto charge = reqCharge_.lock()) a.kept += charge->Held();
  {
    MutexLock l(mu_);
    for (const Cmd& c : cmds_) a.kept += HeapBytes(c.data) + HeapBytes(c.tail);
  }
  return a;
}

void Conn::Push(Cmd c, bool wake) {
  // A reply's bytes count while they wait for the client.
  if (c.kind == Cmd::kFinish || c.kind == Cmd::kStream)
    c.charged = Charged(mem_, HeapBytes(c.data) + HeapBytes(c.tail));
  bool queued = false;
  {
    MutexLock l(mu_);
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
  bool full;
  {
    MutexLock l(mu_);
    if (dead_) return Sent::kGone;
    unsent_ += data.size();
    Cmd c;
    c.kind = Cmd::kWrite;
    c.charged = Charged(mem_, HeapBytes(data));
    c.data = std::move(data);
    cmds_.push_back(std::move(c));
    if (!worker) return Sent::kOk;
    full = unsent_ > kSendWindow;
  }
  WakeFromAnyThread();
  if (!full) return Sent::kOk;
  // When every place is taken, the waiting connection whose client took nothing for longest is
  // ended and its place taken: a fast client's reply is not cut because others read slowly.
  for (int tries = 0;; ++tries) {
    std::optional<Sent> sent;
    {
      Pool::ClientWait wait(*core_->pool);
      if (wait) sent = WaitForClient();
    }
    if (sent) {
      StopWaiting();
      return *sent;
    }
    uint64_t leaves = 0;
    if (tries == kEndStalestTries || !EndStalest(leaves)) return Sent::kTooSlow;
    MutexLock sl(core_->slowMu);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (core_->slowLeaves == leaves && core_->slowLeft.WaitUntil(core_->slowMu, until)) {
    }
  }
}

void Conn::Drained(size_t n) {
  Progressed();
  bool wake;
  {
    MutexLock l(mu_);
    unsent_ -= n;
    wake = drainWaiters_ > 0 && unsent_ <= kSendWindow;
  }
  if (wake) drained_.SignalAll();
}

Result<std::string> Conn::AskBody(Cmd::Kind kind, size_t limit) {
  auto w = std::make_shared<Waiter>();
  Cmd c;
  c.kind = kind;
  c.limit = limit;
  c.waiter = w;
  Push(std::move(c));
  return w->Wait();
}

void Conn::OnShutdown() {
  if (state_ == State::kBody && !ended_) return;  // its handler reads the body: it runs
  if (state_ == State::kIdle || state_ == State::kHeader || state_ == State::kBody || state_ == State::kStream) Close();
}

void Conn::Close() {
  std::list<Cmd> left;
  {
    MutexLock l(mu_);
    dead_ = true;
    left.swap(cmds_);
  }
  drained_.SignalAll();
  for (auto& c : left) {
    if (c.waiter) c.waiter->Complete(false, tp::Error("http: connection closed"));
    if (c.stream) c.stream->End();
    if (c.kind == Cmd::kFinish || c.kind == Cmd::kAbort || c.kind == Cmd::kPass) EndRequest();
  }
  // A request still waiting for a worker never runs: it ends here.
  if (int want = kQueued; queued_.compare_exchange_strong(want, kWithdrawn)) EndRequest();
  beast::error_code ig;
  sock_.shutdown(Socket::shutdown_both, ig);
  sock_.close(ig);
  ctx_.Cancel();
  hdrTimer_.cancel();
  bodyTimer_.cancel();
  writeTimer_.cancel();
  signal_.cancel();
  if (stream_) stream_->End();
  if (state_ != State::kClosed) {
    state_ = State::kClosed;
    MutexLock lk(core_->mu);
    if (core_->conns.erase(this)) {
      auto it = core_->peers.find(ClientKey(peerHost_));
      if (it != core_->peers.end() && --it->second == 0) core_->peers.erase(it);
    }
    if (auto& stats = core_->cfg.MemoryStats) stats->Connections = core_->conns.size();
  }
}

void Conn::CloseForRoom() {
  if (state_ == State::kClosed) return;
  if (ClosableForRoom()) return Close();
  // A request that still waits for a worker is withdrawn before one takes it: its handler never
  // runs.
  if (int want = kQueued; state_ == State::kActive && queued_.compare_exchange_strong(want, kWithdrawn)) {
    EndRequest();
    return Close();
  }
  // Its request went to its handler after it was chosen. What it was counted as leaving goes back
  // before it may be chosen again (MakeRoom sets both under Core::mu).
  leaving_.Release();
  chosen_ = false;
}

Conn::Sent Conn::WaitForClient() {
  Progressed();  // the wait counts from now: an earlier reply's progress is of no account
  {
    MutexLock sl(core_->slowMu);
    core_->slow.push_back(this);
  }
  MutexLock l(mu_);
  ++drainWaiters_;
  while (!dead_ && unsent_ > kSendWindow) drained_.Wait(mu_);
  --drainWaiters_;
  return dead_ ? Sent::kGone : Sent::kOk;
}

void Conn::StopWaiting() {
  {
    MutexLock sl(core_->slowMu);
    if (auto it = std::find(core_->slow.begin(), core_->slow.end(), this); it != core_->slow.end())
      core_->slow.erase(it);
    ++core_->slowLeaves;
  }
  core_->slowLeft.SignalAll();
}

bool Conn::EndStalest(uint64_t& leaves) {
  std::shared_ptr<Conn> stalest;
  {
    MutexLock sl(core_->slowMu);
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
    MutexLock l(stalest->mu_);
    stalest->dead_ = true;  // Close, posted below, finishes the job on the connection's thread
  }
  stalest->drained_.SignalAll();
  asio::post(stalest->exec_, [stalest] { stalest->Close(); });
  return true;
}

void Conn::Start() {
  if (Dead()) return;  // shutdown closed it first: nothing may wait on it now
  waiting_ = true;
  ArmHeaderTimer();
  Watch();
}

void Conn::Watch() {
  if (watching_) return;    // the wait under way brings the bytes
  if (halfClosed_) return;  // the client sends nothing more
  watching_ = true;
  AwaitReadable();
}

void Conn::AwaitReadable() {
  // A look at the next byte, left in the socket: the reactor tries it at once (bytes that came
  // while nothing waited for them were reported already) and otherwise waits in the registration
  // the socket has. A readiness wait (async_wait) would register the socket anew each time.
  sock_.async_receive(asio::buffer(&peeked_, 1), Socket::message_peek,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnReadable(ec); });
}

void Conn::OnReadable(beast::error_code ec) {
  if (!ec) ec = ReadNow(kReadChunk);
  if (ec == asio::error::would_block && !Dead()) return AwaitReadable();
  watching_ = false;
  if (cycling_) {
    // A request runs: its cycle learns of a client that left, or finds the next request's bytes.
    // The end of what the client sends while its handler runs is a half-close, not a departure:
    // the client may still read the answer, which is written in full before the connection
    // closes (a client that is gone shows when a write fails). Nothing more is read. A client that
    // closed looks the same until then: the request's context ends, so that a handler waiting on
    // it does not hold its worker for a client that may have left.
    if (ec == asio::error::eof && state_ == State::kActive) {
      halfClosed_ = true;
      mustClose_ = true;
      ctx_.Cancel();
      return;
    }
    if (ec && ec != kBusy) PeerGone();
    signal_.cancel();
    return;
  }
  // The connection waited for a request: its bytes start the request cycle, or it closes. A read
  // the request memory refused starts it too: the cycle makes room for its bytes, or answers 503.
  waiting_ = false;
  idleSince_.store(0, std::memory_order_relaxed);
  if (ec == kBusy) ec = {};
  if (ec || Dead() || core_->shuttingDown) {
    if (ec && !Dead()) PeerGone();
    Close();
    return;
  }
  asio::co_spawn(exec_, Run(shared_from_this()), asio::detached);
}

beast::error_code Conn::ReadNow(size_t n) {
  if (Dead()) return asio::error::operation_aborted;
  if (!Room(n)) return kBusy;
  beast::error_code ec;
  size_t got = sock_.read_some(buf_.Prepare(n), ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (ec) {
    buf_.FreeIfEmpty();
    return ec;
  }
  buf_.Commit(got);
  NoteMoved();
  return ec;
}

awaitable<void> Conn::Wait() {
  signal_.expires_at(asio::steady_timer::time_point::max());
  co_await signal_.async_wait(kTuple);
}

awaitable<beast::error_code> Conn::WaitReadable() {
  for (;;) {
    // A look first: while bytes are there, an empty read buffer is kept for them.
    char c;
    ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return beast::error_code();
    if (n == 0) co_return beast::error_code(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return beast::error_code(errno, asio::error::get_system_category());
    buf_.FreeIfEmpty();  // nothing is held while nothing comes
    // The wait of AwaitReadable.
    auto [ec, got] = co_await sock_.async_receive(asio::buffer(&peeked_, 1), Socket::message_peek, kTuple);
    co_return ec;
  }
}

awaitable<beast::error_code> Conn::ReadWhenReady(size_t n) {
  int tries = 0;
  for (;;) {
    if (auto ec = co_await WaitReadable()) co_return ec;
    auto ec = ReadNow(n);
    if (ec == kBusy && co_await AwaitRoom(n, tries)) continue;
    if (ec != asio::error::would_block) co_return ec;
  }
}

awaitable<bool> Conn::AwaitRoom(size_t n, int& tries) {
  auto& budget = core_->budget;
  // A connection chosen to make room itself goes: it makes none.
  if (tries >= kRoomTries || Dead() || chosen_ || !budget) co_return false;
  bool known = mem_->Known();
  // An anonymous request makes room for its connection's free bytes only: past them it takes the
  // refusal, and the anonymous half stays with those who hold it.
  if (!known && mem_->Held() + n > ServerConfig::kFreeRequestBytes) co_return false;
  auto s = budget->Shortfall(known, n);
  if (s.all == 0 && s.anonymous == 0) {
    // Nothing short: the room came since the read was refused (tried again at once), or the key's
    // own share is full. Then its other requests hold it: mostly one just answered whose worker
    // has not yet let it go, so a client that sends its next body as soon as it has the answer
    // waits for that rather than take a refusal.
    if (tries++ == 0) co_return true;
  } else {
    ++tries;
  }
  // What connections chosen before hold is on its way back: only the rest is made room for, and
  // when they cover it the read just waits for them. Short of the anonymous half, anonymous
  // connections give way; short of the total, any. The asking connection is never chosen itself,
  // and a signed-in caller whose account holds the most takes its refusal rather than close
  // others.
  size_t comingAnonymous = core_->leavingAnonymous, coming = core_->leaving;
  if (!known && s.all == 0 && s.anonymous > 0) {
    // Short of the anonymous half alone, for its connection's free bytes: a key holding more gives
    // way for these n bytes, and the read takes that room at once (Lend) rather than once the
    // chosen have closed, when the new connections of the key that gave way would take it first.
    // So it does when such a key is leaving already and what leaves covers the whole shortfall
    // (each such read makes the next one's larger: what is lent stays within what leaves). An
    // excess beyond n is FreeExcess's. An asker whose own address holds the most borrows nothing:
    // it waits for its own connections to go.
    Core::Asked asked;
    size_t made =
        core_->MakeRoom(Core::Room::kAnonymous, std::min(n, s.anonymous), Core::kRoomPerTurn, this, nullptr, &asked);
    if (!asked.gives && (made || (asked.onItsWay && s.anonymous <= comingAnonymous))) {
      mem_->Lend();
      co_return true;
    }
    if (!made && comingAnonymous == 0) co_return false;
  } else if (s.anonymous > comingAnonymous) {
    size_t made = core_->MakeRoom(Core::Room::kAnonymous, s.anonymous - comingAnonymous, Core::kRoomPerTurn, this);
    if (!made && comingAnonymous == 0) co_return false;
  } else if (s.all > coming) {
    size_t made = core_->MakeRoom(Core::Room::kMemory, s.all - coming, Core::kRoomPerTurn, this);
    if (!made && coming == 0) co_return false;
  }
  // On signal_, which Close cancels: a connection chosen itself while it waits goes at once, and
  // what it holds with it.
  signal_.expires_after(std::chrono::milliseconds(1 << tries));
  co_await signal_.async_wait(kTuple);
  co_return !Dead();
}

void Conn::NewParser() {
  parser_ = MakeChargedObject<RequestParser>(*mem_, std::piecewise_construct, std::make_tuple(),
                                             std::make_tuple(CountedAlloc<char>(mem_.get(), &parserBytes_)));
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
}

void Conn::LetGo() {
  DropParser();
  preBody_.Clear();
  buf_.Free();
}

awaitable<bool> Conn::AwaitTaken() {
  // The system says nothing when a client takes bytes short of a writable socket: the bytes it
  // holds are looked at again, less often the longer it takes.
  constexpr auto kFirstLook = std::chrono::milliseconds(1), kLastLook = std::chrono::milliseconds(100);
  auto look = kFirstLook;
  int held = std::numeric_limits<int>::max();
  auto moved = std::chrono::steady_clock::now();
  state_ = State::kIdle;
  for (;;) {
    int now = 0;
    if (::ioctl(sock_.native_handle(), SIOCOUTQ, &now) != 0 || size_t(now) <= kSendWindow) co_return true;
    auto t = std::chrono::steady_clock::now();
    if (now < held) {
      held = now;
      moved = t;
    } else if (auto limit = core_->cfg.WriteProgressTimeout;
               limit > std::chrono::milliseconds(0) && t - moved >= limit) {
      co_return false;
    }
    signal_.expires_after(look);
    co_await signal_.async_wait(kTuple);
    if (Dead() || peerGone_) co_return false;
    look = std::min(look * 2, kLastLook);
  }
}

awaitable<void> Conn::AwaitNext() {
  if (watching_) {
    // The wait begun while the request ran (Watch) brings the bytes and wakes the cycle.
    signal_.expires_after(kKeepGrace);
    co_await signal_.async_wait(kTuple);
    co_return;
  }
  // The next request's bytes are read straight into the kept buffer, by a read the end of the
  // grace cuts: the reactor tries it at once (the bytes may be there already), and otherwise reads
  // them as they come. The read ends before this returns, whether it brought bytes, was cut or the
  // connection closed: the buffer is its until then. Refused room for it (the request memory),
  // the cycle ends and the connection's wait makes room when the bytes come.
  if (!Room(kReadChunk)) co_return;
  watching_ = true;
  sock_.async_read_some(buf_.Prepare(kReadChunk),
                        [self = shared_from_this()](beast::error_code e, size_t n) { self->OnNextBytes(e, n); });
  signal_.expires_after(kKeepGrace);
  co_await signal_.async_wait(kTuple);
  if (!watching_) co_return;
  beast::error_code ig;
  sock_.cancel(ig);  // the grace passed: bytes that came meanwhile are still taken
  while (watching_) co_await Wait();
}

void Conn::OnNextBytes(beast::error_code ec, size_t n) {
  watching_ = false;
  if (!ec) {
    buf_.Commit(n);
    NoteMoved();
  } else if (ec != asio::error::operation_aborted) {
    PeerGone();  // the client left (or ended its side) between requests
  }
  signal_.cancel();
}

void Conn::FreeRequest() {
  DropParser();
  preBody_.Clear();
  // Known again by its peer's address until the next header names its client.
  if (!peerHost_.empty()) mem_->Rekey({ClientKey(peerHost_), false});
}

void Conn::ArmHeaderTimer() {
  uint64_t gen = ++hdrGen_;
  hdrArmed_ = true;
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
  headerBytes_ = 0;
  for (;;) {
    if (buf_.Size() > 0) {
      if (!parser_) NewParser();  // once the header's first bytes are there
      try {
        size_t used = parser_->put(buf_.Data(), ec);
        // The parser takes the header whole, and would join a folded line to the field before it.
        if (used > 0 && wire::Folded(std::string_view(static_cast<const char*>(buf_.Data().data()), used))) {
          ec = bh::error::bad_field;
          break;
        }
        buf_.Consume(used);
        headerBytes_ += used;
      } catch (const std::length_error& e) {
        Logf("http: connection {}: {}", remote_, e.what());
        ec = bh::error::header_limit;
        break;
      }
      if (ec != bh::error::need_more) break;
      ec = {};
      if (buf_.Size() >= kMaxHeaderBytes) {
        ec = bh::error::header_limit;
        break;
      }
    }
    if (!hdrArmed_) ArmHeaderTimer();
    // Nothing is allocated for a header before its bytes come.
    waiting_ = buf_.Size() == 0 && headerBytes_ == 0;
    auto rec = co_await ReadWhenReady(kHeaderChunk);
    waiting_ = false;
    if (rec) {
      ec = rec != asio::error::eof               ? rec
           : buf_.Size() > 0 || headerBytes_ > 0 ? beast::error_code(bh::error::partial_message)
                                                 : beast::error_code(bh::error::end_of_stream);
      break;
    }
  }
  if (hdrArmed_) {
    hdrArmed_ = false;
    ++hdrGen_;
    hdrTimer_.cancel();
  }
  co_return ec;
}

void Conn::ArmDeadline(Timer& t, uint64_t Conn::*gen, std::chrono::milliseconds limit, bool Conn::*mark) {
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
    if (n > 0) NoteMoved();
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
    std::tie(ec) = co_await sock_.async_wait(Socket::wait_write, kTuple);
    if (ec) break;
  }
  watch.Done();
  co_return ec;
}

awaitable<void> Conn::WriteRaw(std::string text) { co_await Send(asio::buffer(text)); }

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
