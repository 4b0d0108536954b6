// The rule of who gives way when room is short (room.h).
#include "internal/http/room.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tp::http::internal {

std::string RoomKey(const std::string& name, bool account) { return account ? "account " + name : name; }

std::vector<size_t> GiveWay(const std::vector<RoomHolder>& holders, size_t need, size_t most, int64_t now,
                            std::optional<size_t> asking, bool* onItsWay) {
  auto recent = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRecent).count();
  // The order within a key (and across keys that hold the same): stage, then recent moves last,
  // then the longest without progress first.
  auto order = [&](size_t i) {
    const RoomHolder& h = holders[i];
    Stage rank = h.stage == Stage::kHeader ? Stage::kNothing : h.stage;
    return std::make_tuple(static_cast<int>(rank), now - h.moved < recent, h.moved);
  };
  struct Key {
    size_t total = 0;
    std::vector<size_t> choosable;  // in the order they give way
    size_t next = 0;
    bool leaving = false;  // some of its holders give way already
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Key> keys;
  for (size_t i = 0; i < holders.size(); ++i) {
    auto [it, added] = index.try_emplace(holders[i].key, keys.size());
    if (added) keys.emplace_back();
    Key& k = keys[it->second];
    k.total += holders[i].weight;
    Stage s = holders[i].stage;
    if (s == Stage::kLeaving) k.leaving = true;
    if (s != Stage::kRunning && s != Stage::kLeaving) k.choosable.push_back(i);
  }
  for (Key& k : keys)
    std::sort(k.choosable.begin(), k.choosable.end(), [&](size_t a, size_t b) { return order(a) < order(b); });
  // The key to take from next: the most held, then the holder that gives way first.
  auto later = [&](size_t a, size_t b) {
    const Key &ka = keys[a], &kb = keys[b];
    if (ka.total != kb.total) return ka.total < kb.total;
    return order(kb.choosable[kb.next]) < order(ka.choosable[ka.next]);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t k = 0; k < keys.size(); ++k)
    if (!keys[k].choosable.empty()) heap.push(k);
  const Key* mine = asking ? &keys[index.at(holders[*asking].key)] : nullptr;
  // The most held by a key that gives way already and has nothing left to choose: its room is on
  // its way, and no key holding less gives way meanwhile.
  size_t coming = 0;
  for (const Key& k : keys)
    if (k.leaving && k.choosable.empty()) coming = std::max(coming, k.total);
  std::vector<size_t> out;
  size_t got = 0;
  while (!heap.empty() && out.size() < most && (out.empty() || got < need)) {
    size_t k = heap.top();
    Key& key = keys[k];
    if (key.total < coming) break;
    if (mine && &key != mine && key.total < mine->total) break;  // the asker's key holds more
    heap.pop();
    size_t i = key.choosable[key.next++];
    out.push_back(i);
    got += holders[i].weight;
    key.total -= holders[i].weight;
    if (key.next < key.choosable.size()) {
      heap.push(k);
    } else if (key.leaving) {
      coming = std::max(coming, key.total);
    }
  }
  if (onItsWay) *onItsWay = (out.empty() || got < need) && coming > (mine ? mine->total : 0);
  return out;
}

}  // namespace tp::http::internal
