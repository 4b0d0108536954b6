// The server's shared state and its policy over its connections (core.h): accepting them, making
// room when connection places, descriptors or the request memory run short, closing idle ones and
// giving freed memory back when the server goes quiet.
#include "internal/http/core.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/http/conn.h"
#include "internal/http/room.h"

namespace tp::http::internal {

namespace {

constexpr size_t kAcceptBatch = 256;  // connections taken per turn of the accepting thread
// Connections turned away cost next to nothing: a turn takes this many of them besides, so that
// while one address's reconnects fill the listen queue another client's waits there less.
constexpr size_t kTurnedAwayBatch = 16 * kAcceptBatch;
// Out of descriptors: how long the accepting thread waits for the connection it chose to close
// before it chooses another (it closes on its own thread, at once unless that thread is busy).
constexpr auto kRoomWait = std::chrono::milliseconds(100);
constexpr std::chrono::seconds kQuietTrim{20};  // next to no request for this long: freed memory goes back
constexpr uint64_t kQuietRequests = 10;         // at most this many requests in kQuietTrim is quiet
constexpr std::chrono::seconds kTrimTurn{1};    // TrimWhenQuiet looks this often
constexpr size_t kTrimConns = 256;              // connections fewer than at the most: memory goes back
constexpr size_t kTrimBytes = 16 << 20;         // request memory held less than at the most: the same

// Starts serving an accepted connection on its I/O thread; false when it was turned away.
bool StartConn(const std::shared_ptr<Core>& core, Socket sock, size_t io) {
  std::string peer, key;
  {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      peer = ep.address().to_string();
      key = ClientKey(peer);
    }
  }
  // An address holding more than its share while room is short gives way with its newest
  // connection, before it costs anything (Core::OverShare).
  if (!key.empty() && core->OverShare(peer, key)) {
    ++core->turnedAway;
    core->LogRoom();
    return false;  // sock closes as it goes
  }
  bool full;
  {
    MutexLock lk(core->mu);
    full = core->conns.size() >= core->maxConns;
  }
  // At the most connections, the new one takes the place of one that may give way (room.h), of
  // its own address or of one holding at least as many connections; with none such it is turned
  // away.
  std::string room = key.empty() ? std::string() : RoomKey(key, false);
  if (full && !core->MakeRoom(Core::Room::kPlaces, 0, 1, nullptr, room.empty() ? nullptr : &room)) {
    ++core->turnedAway;
    core->LogRoom();
    return false;  // sock closes as it goes
  }
  beast::error_code ig;
  sock.set_option(tcp::no_delay(true), ig);
  sock.non_blocking(true, ig);  // Conn::Send tries each write at once
  auto c = std::make_shared<Conn>(core, std::move(sock), io);
  {
    // Shutdown closes the connections listed when it looks (under mu, after shuttingDown is set):
    // one accepted after that is never served, or it would wait in its header unseen and keep
    // its thread's loop, and with it the core, alive.
    MutexLock lk(core->mu);
    if (core->shuttingDown) return false;  // c closes its socket as it ends
    core->conns.emplace(c.get(), c);
    ++core->peers[ClientKey(c->PeerHost())];  // as Conn::Close counts it off
    core->peakConns = std::max(core->peakConns.load(), core->conns.size());
    if (auto& stats = core->cfg.MemoryStats) stats->Connections = core->conns.size();
  }
  asio::post(c->Executor(), [c] { c->Start(); });  // on the connection's own thread
  return true;
}

}  // namespace

// ---- Room for new connections and for the request memory ----

size_t Core::MakeRoom(Room what, size_t need, size_t most, const Conn* asking, const std::string* newcomer,
                      Asked* asked) {
  std::vector<std::pair<std::shared_ptr<Conn>, bool>> victims;  // and whether it held a request's bytes
  {
    MutexLock lk(mu);
    // An asker chosen to go since it asked makes no room: it gives way itself.
    if (asking && asking->Chosen()) {
      if (asked) asked->gives = true;
      return 0;
    }
    std::vector<RoomHolder> holders;
    std::vector<Conn*> of;
    std::optional<size_t> ask;
    holders.reserve(conns.size() + 1);
    of.reserve(conns.size());
    for (auto& [p, w] : conns) {
      auto stage = p->RoomStage();
      if (!stage) continue;  // it closes
      // A place chosen before is not counted: a new connection cannot wait for it to come free.
      if (what == Room::kPlaces && *stage == Stage::kLeaving) continue;
      if (what == Room::kAnonymous && !p->HeldUnderAddress()) continue;
      size_t weight = what == Room::kPlaces ? 1 : p->Held();
      if (p == asking && *stage != Stage::kLeaving) {
        ask = holders.size();
        stage = Stage::kRunning;  // it counts in its key's total, never chosen
      }
      holders.push_back({p->RoomKeyOf(), weight, *stage, p->Moved()});
      of.push_back(p);
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (newcomer) {
      ask = holders.size();
      holders.push_back({*newcomer, what == Room::kPlaces ? 1u : 0u, Stage::kRunning, now});
      of.push_back(nullptr);
    }
    bool onItsWay = false;
    auto chosen = GiveWay(holders, need, most, now, ask, &onItsWay);
    if (asked) asked->onItsWay = onItsWay;
    // The asker's own key gives way first: it holds the most. A signed-in caller's refusal then
    // stands; an anonymous one's connections of the same address that made less progress give way.
    if (asking && ask && !chosen.empty() && holders[chosen.front()].key == holders[*ask].key) {
      if (asked) asked->gives = true;
      if (!asking->HeldUnderAddress()) chosen.clear();
    }
    for (size_t i : chosen) {
      auto v = conns[of[i]].lock();
      if (!v) continue;
      v->ChooseForRoom();
      victims.emplace_back(std::move(v), holders[i].stage != Stage::kNothing);
    }
  }
  for (auto& [v, holding] : victims) {
    ++(holding ? closedHolding : closedIdle);
    asio::post(v->Executor(), [v = v] { v->CloseForRoom(); });
  }
  if (!victims.empty()) LogRoom();
  return victims.size();
}

bool Core::OverShare(const std::string& peer, const std::string& key) {
  if (cfg.ProxyPeer && cfg.ProxyPeer(peer)) return false;
  // The anonymous half is what a new connection takes from first (a total short of what known
  // callers hold is theirs to give back).
  bool memoryShort = budget && budget->Shortfall(false, Conn::kConnBytes + kReadChunk).anonymous > 0;
  MutexLock lk(mu);
  if (!memoryShort && conns.size() < maxConns) return false;
  auto it = peers.find(key);
  return it != peers.end() && it->second > std::max(kMinPeerShare, conns.size() / 8);
}

void Core::RoomForMemory() {
  if (shuttingDown || roomAsked.exchange(true)) return;
  asio::post(*ios[0], [this] {
    roomAsked = false;
    FreeExcess();
  });
}

void Core::FreeExcess() {
  if (!budget || budget->Total() == 0) return;
  // The connections close on their own threads, and their charge ends once nothing uses them:
  // what those chosen before hold is counted as given back already.
  // Anonymous bytes past their half first: they are what takes the room of the known part.
  size_t anonymous = budget->Anonymous(), half = budget->Total() / 2 + leavingAnonymous;
  if (anonymous > half) MakeRoom(Room::kAnonymous, anonymous - half, kRoomPerTurn);
  size_t used = budget->Used(), covered = budget->Total() + leaving;
  if (used > covered) MakeRoom(Room::kMemory, used - covered, kRoomPerTurn);
}

void Core::LogRoom() {
  if (!roomLog.Note()) return;
  size_t open;
  {
    MutexLock lk(mu);
    open = conns.size();
  }
  Logf(
      "http: {} connections open (at most {}), request memory {} of {} bytes: closed {} that held memory without "
      "progress and {} waiting for a request, turned {} away, to make room",
      open, maxConns, budget ? budget->Used() : 0, budget ? budget->Total() : 0, closedHolding.exchange(0),
      closedIdle.exchange(0), turnedAway.exchange(0));
}

// ---- The server's own coroutines ----

// Accepts new connections until shutdown. Pending connections are taken many at a time: each
// accept completing through the I/O thread's queue would let a burst of connections (a client
// opening hundreds at once) wait one turn of a busy thread per connection, seconds for the last.
awaitable<void> AcceptLoop(std::shared_ptr<Core> core) {
  auto& acc = *core->acceptor;
  auto delay = std::chrono::milliseconds(5);
  beast::error_code ec;
  acc.non_blocking(true, ec);
  // Out of descriptors, one connection is closed for each client that waits, and none again before
  // it has closed (or kRoomWait passed): the accept that fails again in the meantime waits for it.
  std::optional<std::chrono::steady_clock::time_point> roomMade;
  for (;;) {
    if (core->shuttingDown || !acc.is_open()) break;
    size_t taken = 0, away = 0;
    while (taken < kAcceptBatch && away < kTurnedAwayBatch) {
      size_t io = core->nextIO % core->ios.size();
      Socket sock(core->ios[io]->get_executor());
      acc.accept(sock, ec);
      if (ec) break;
      ++core->nextIO;
      roomMade.reset();
      ++(StartConn(core, std::move(sock), io) ? taken : away);
    }
    if (taken + away > 0) delay = std::chrono::milliseconds(5);
    if (taken == kAcceptBatch || away == kTurnedAwayBatch) {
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
    bool descriptors = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
    if (descriptors) {
      // The system takes the new descriptor before it looks for a client: with none left, accept
      // fails even when nobody waits. Then the next client is waited for, and nothing is closed.
      pollfd pending{acc.native_handle(), POLLIN, 0};
      if (::poll(&pending, 1, 0) == 0) {
        co_await acc.async_wait(tcp::acceptor::wait_read, kTuple);
        continue;
      }
      // A client waits: a connection that holds memory without progress or waits for a request
      // makes room, and a later turn takes the new one.
      auto now = std::chrono::steady_clock::now();
      if (roomMade && now - *roomMade < kRoomWait) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(kTuple);
        continue;
      }
      if (core->MakeRoom(Core::Room::kPlaces)) {
        roomMade = now;
        continue;
      }
    }
    // Else wait a little and try again (a line a second at most while it lasts).
    if (!descriptors || delay >= std::chrono::milliseconds(1000) || delay == std::chrono::milliseconds(5))
      Logf("http: accept error: {}; retrying in {}ms", ErrText(ec), delay.count());
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(kTuple);
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

// After a burst of requests or connections the allocator keeps what it freed (in one arena per
// thread that allocated), and a server that has gone quiet would hold that memory for good. Every
// kTrimTurn it looks: once kTrimConns fewer connections are open, or kTrimBytes less request memory
// is held, than at the most since the last trim, freed memory goes back to the system, whether
// requests come or not; and once no more than kQuietRequests began in a whole kQuietTrim (a
// monitor's polls), after more than that since the last trim. The request memory held past its
// total is given back in the same turn (Core::MakeRoom).
awaitable<void> TrimWhenQuiet(std::shared_ptr<Core> core) {
  uint64_t seen = core->Started(), trimmed = seen;
  auto quietEnds = std::chrono::steady_clock::now() + kQuietTrim;
  while (!core->shuttingDown) {
    core->quietTimer->expires_after(kTrimTurn);
    auto [ec] = co_await core->quietTimer->async_wait(kTuple);
    if (ec) break;
    auto& budget = core->budget;
    core->FreeExcess();
    size_t open, held = budget ? budget->Used() : 0;
    {
      MutexLock lk(core->mu);
      open = core->conns.size();
    }
    size_t peakConns = std::max(core->peakConns.load(), open);
    core->peakHeld = std::max(core->peakHeld, held);
    bool trim = peakConns >= open + kTrimConns || core->peakHeld >= held + kTrimBytes;
    if (std::chrono::steady_clock::now() >= quietEnds) {
      quietEnds += kQuietTrim;
      uint64_t now = core->Started();
      if (now - seen <= kQuietRequests && now - trimmed > kQuietRequests) trim = true;
      seen = now;
    }
    if (trim) {
      malloc_trim(0);
      trimmed = core->Started();
      core->peakConns = open;
      core->peakHeld = held;
    }
  }
}

// Closes kept-alive connections that wait for their next request for longer than IdleTimeout: a
// client that never sends one (or leaves without a word the server heard) holds no descriptor for
// ever. Turns every second (four times per time-out when that is shorter); a connection is closed
// in the first turn that comes at least IdleTimeout after it began to wait, by the clock, so within
// a turn of it (however late the turns come on a busy machine, never before it).
awaitable<void> CloseIdle(std::shared_ptr<Core> core) {
  using std::chrono::steady_clock;
  const std::chrono::milliseconds timeout = core->cfg.IdleTimeout;
  const auto turn =
      std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  const auto limit = std::chrono::duration_cast<steady_clock::duration>(timeout).count();
  // The turns keep their pace from the start: a late one does not put off the ones after it (nor
  // do late ones come in a burst to catch up).
  auto next = steady_clock::now();
  while (!core->shuttingDown) {
    next = std::max(next + turn, steady_clock::now());
    core->idleTimer->expires_at(next);
    auto [ec] = co_await core->idleTimer->async_wait(kTuple);
    if (ec) break;
    const int64_t now = steady_clock::now().time_since_epoch().count();
    std::vector<std::pair<std::shared_ptr<Conn>, int64_t>> idle;
    {
      MutexLock lk(core->mu);
      for (auto& [p, w] : core->conns) {
        auto c = w.lock();
        if (!c) continue;
        int64_t since = c->IdleSince();
        if (since != 0 && now - since >= limit) idle.emplace_back(std::move(c), since);
      }
    }
    for (auto& entry : idle)
      asio::post(entry.first->Executor(), [c = entry.first, since = entry.second] { c->CloseIfIdleSince(since); });
  }
}

}  // namespace tp::http::internal
