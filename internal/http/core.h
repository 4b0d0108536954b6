// The shared state of one HTTP/1.1 server (Core), kept alive by its connections and workers, and
// its policy over them all: accepting connections (AcceptLoop), making room when connection places,
// descriptors or the request memory run short (Core::MakeRoom, by the rule of room.h), closing
// connections idle past their time-out (CloseIdle) and giving freed memory back to the system when
// the server goes quiet (TrimWhenQuiet). For the files of package http that serve connections; not
// for other packages.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "internal/http/budget.h"
#include "internal/http/http.h"
#include "internal/http/loglimit.h"
#include "internal/http/mutex.h"
#include "internal/http/pool.h"

namespace tp::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

class Conn;

// Shared state of one server, kept alive by its connections and workers. Its members are set
// before it serves, atomic, or guarded by mu or slowMu, but for the server's own coroutines'
// state on ios[0] (the acceptor, the timers, peakHeld), which no other thread touches while it
// serves.
struct Core {
  ServerConfig cfg;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<RequestBudget> budget;  // none: no limit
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
  // For TrimWhenQuiet: the most connections open (StartConn) and request memory held (its own
  // turns) since the last trim.
  std::atomic<size_t> peakConns{0};
  size_t peakHeld = 0;  // TrimWhenQuiet's thread only

  // The connections whose worker waits for the client to take its reply (Conn::QueueWrite), each
  // holding one of the pool's places for waiting on a client.
  Mutex slowMu;
  CondVar slowLeft;                               // a worker stopped waiting on its client
  std::vector<Conn*> slow TP_GUARDED_BY(slowMu);  // the connections whose worker waits
  uint64_t slowLeaves TP_GUARDED_BY(slowMu) = 0;  // workers that stopped waiting so far

  Mutex mu{LockRank::kCore};
  CondVar cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns TP_GUARDED_BY(mu);
  bool serving TP_GUARDED_BY(mu) = false;
  bool shutDown TP_GUARDED_BY(mu) = false;
  // The most connections open at once (ServerConfig::MaxConnections, or from the descriptor limit).
  size_t maxConns = 0;

  // What runs short when room is made: connection places (or descriptors), the request memory,
  // or its anonymous half (only connections held under an address are then weighed and chosen).
  enum class Room { kPlaces, kMemory, kAnonymous };
  // Makes room: closes connections until what they hold of what is short reaches need (at least
  // one, at most most), chosen by the rule of room.h (the key holding the most gives way first);
  // connections whose request runs are never chosen. The number closed (0: none could be). Any
  // thread; the closing happens on each connection's own thread.
  // The room is made for asking when given: the connection whose read was refused, or the key of
  // a new connection not listed yet (newcomer). It counts in its key's total but is never chosen,
  // and no key holding less than its own gives way for it (room.h). When the asking connection's
  // own key would give way first, that key holds the most: a known caller's refusal stands and
  // nothing is closed. asked, when given, tells how it went for the asker.
  struct Asked {
    bool gives = false;     // the asker's own key would give way first (or the asker was chosen)
    bool onItsWay = false;  // short of need: a key holding more than the asker's is leaving already
  };
  size_t MakeRoom(Room what, size_t need = 0, size_t most = 1, const Conn* asking = nullptr,
                  const std::string* newcomer = nullptr, Asked* asked = nullptr) TP_EXCLUDES(mu);
  // Whether a new connection from peer (its address; key: ClientKey of it) is turned away at
  // accept: while room is short (connection places, or the anonymous half for another anonymous
  // connection), an address that is not a proxy (ServerConfig::ProxyPeer) and holds more than its
  // share of the open connections (an eighth, at least kMinPeerShare) gives way with its newest:
  // it would only take the room that others wait for, and accepting it (to close it at once or
  // another of its own) costs the others their turn in the listen queue.
  bool OverShare(const std::string& peer, const std::string& key) TP_EXCLUDES(mu);
  static constexpr size_t kMinPeerShare = 16;
  // Open connections per peer address key (ClientKey), for OverShare.
  std::unordered_map<std::string, size_t> peers TP_GUARDED_BY(mu);
  // Asks for FreeExcess on ios[0] (once, however often it is asked before that runs).
  void RoomForMemory();
  // Closes connections (MakeRoom) until what they hold covers what the request memory holds past
  // its total, and anonymous ones past their half, at most kRoomPerTurn of them each.
  void FreeExcess();
  static constexpr size_t kRoomPerTurn = 1024;
  std::atomic<bool> roomAsked{false};
  // What the connections chosen to make room hold until they are gone (their charge ends after
  // they close, once nothing uses them): FreeExcess counts it as given back already.
  std::atomic<size_t> leaving{0};
  std::atomic<size_t> leavingAnonymous{0};  // of which held under addresses
  // Connections closed or turned away to make room since the last log line (LogRoom).
  std::atomic<uint64_t> closedHolding{0}, closedIdle{0}, turnedAway{0};
  LogLimit roomLog{std::chrono::seconds(1)};  // LogRoom's lines
  // Logs what was closed and turned away to make room, at most a line a second.
  void LogRoom() TP_EXCLUDES(mu);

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
      MutexLock lk(mu);  // pairs with Shutdown's wait
      cv.SignalAll();
    }
  }
};

// What a connection chosen to make room holds, counted in Core::leaving (and in
// Core::leavingAnonymous when held under an address) from when it is chosen until it is gone, or
// kept after all (its handler started): FreeExcess counts it as given back already. Gives it back
// once, at Release or as it ends; counting it twice stops a debug build.
//
// Thread-safety: Count under Core::mu, on a connection not counted; Release from any thread.
class LeavingCount {
 public:
  explicit LeavingCount(Core& core) : core_(core) {}
  ~LeavingCount() { Release(); }
  LeavingCount(const LeavingCount&) = delete;
  LeavingCount& operator=(const LeavingCount&) = delete;

  void Count(size_t n, bool anonymous) {
    assert(n_ == 0 && !anonymous_ && "a leaving connection counted twice");
    n_ = n;
    core_.leaving += n;
    if (anonymous) {
      anonymous_ = true;
      core_.leavingAnonymous += n;
    }
  }
  void Release() {
    size_t n = n_.exchange(0);
    core_.leaving -= n;
    if (anonymous_.exchange(false)) core_.leavingAnonymous -= n;
  }

 private:
  Core& core_;
  std::atomic<size_t> n_{0};
  std::atomic<bool> anonymous_{false};
};

// The server's own coroutines, each spawned on ios[0] by Server::Serve until shutdown (core.cc).
awaitable<void> AcceptLoop(std::shared_ptr<Core> core);
awaitable<void> TrimWhenQuiet(std::shared_ptr<Core> core);
awaitable<void> CloseIdle(std::shared_ptr<Core> core);

}  // namespace tp::http::internal
