// Who gives way when room is short. Whatever runs short — connection places, descriptors, the
// request memory (or its anonymous half), worker places, live streams — what is closed or refused
// is chosen by one rule, in this order:
//
//   1. The key holding the most of what is short gives way first: a client address (an IPv6
//      address by its /64; a trusted proxy's connection by the address it names once its header
//      is read), or the account a request or stream counts under. Its total counts everything it
//      holds, what cannot be chosen (a running request) included. Once one of its holders has
//      gone, the totals are compared again: one key can never make another's request give way
//      while it still holds more than that other.
//   2. Within that key, by stage: a connection that has sent nothing, is idle between requests or
//      has a header still arriving first (alike: none has made a request yet), then a stream,
//      then a request waiting for a worker, and a request carrying its body last.
//   3. Within a stage, what made the least progress: a holder whose bytes moved within kRecent
//      goes after the others, and among the rest the one whose bytes moved longest ago first.
//
// Keys holding the same amount (one claimed address per connection, as through a trusted proxy)
// fall back to 2 and 3 across keys: the holder that would give way first in its own key does.
//
// While a key's holders are closing for room made before (kLeaving) and it has none left to
// choose, no key holding less than it gives way: the room it frees is on its way.
//
// Room made for someone (a connection whose read was refused, a new connection at the most
// connections) never takes from a key holding less than the asking key, the asker counted in it:
// a flood whose own holders cannot give way (they run, or are leaving already) does not make
// others give way for it.
//
// Thread-safety: pure functions over what the caller gathered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tp::http::internal {

// What a holder is doing when room is made, in the order holders of one key give way.
enum class Stage {
  kNothing,  // connected, or idle between requests: it has sent nothing of a request
  kHeader,   // a request header is arriving (ranks with kNothing)
  kStream,   // a live stream
  kQueued,   // a whole request waits for a worker
  kBody,     // a request whose body is arriving (read here, or for its handler)
  kRunning,  // its handler runs: counted in its key's total, never chosen
  kLeaving,  // chosen to close before: counted in its key's total, never chosen again
};

struct RoomHolder {
  std::string key;    // the address or account it counts under (accounts marked apart: RoomKey)
  size_t weight = 0;  // what it holds of the resource that is short (bytes, or 1 for a place)
  Stage stage = Stage::kNothing;
  int64_t moved = 0;  // when its bytes last moved, in steady clock ticks
};

// Holders whose bytes moved within this go after the others of their stage: a new client's
// sign-in is not what makes room for the stalled.
inline constexpr std::chrono::seconds kRecent{1};

// The key a holder counts under: an address as it is, an account marked so that no address
// can take its name.
std::string RoomKey(const std::string& name, bool account);

// The holders to close or refuse, in order, until their weights reach need (at least one, at
// most `most`; none when none may be chosen). Returns indices into holders. now: steady ticks.
// asking: the index of the holder the room is made for (a kRunning one: it is never chosen).
// onItsWay, when given, is set when need was not reached because a key holding more than the
// asking holder's (or, with none asking, any) is leaving with nothing left to choose: the room is
// on its way.
std::vector<size_t> GiveWay(const std::vector<RoomHolder>& holders, size_t need, size_t most, int64_t now,
                            std::optional<size_t> asking = std::nullopt, bool* onItsWay = nullptr);

}  // namespace tp::http::internal
