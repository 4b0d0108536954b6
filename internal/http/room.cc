// The rule of who gives way when room is short (room.h).
#include "internal/http/room.h"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tp::http::internal {

std::string RoomKey(const std::string& name, bool account) { return account ? "account " + name : name; }

std::vector<size_t> GiveWay(const std::vector<RoomHolder>& holders, size_t need, size_t most, int64_t now) {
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
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Key> keys;
  for (size_t i = 0; i < holders.size(); ++i) {
    auto [it, added] = index.try_emplace(holders[i].key, keys.size());
    if (added) keys.emplace_back();
    Key& k = keys[it->second];
    k.total += holders[i].weight;
    if (holders[i].stage != Stage::kRunning) k.choosable.push_back(i);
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
  std::vector<size_t> out;
  size_t got = 0;
  while (!heap.empty() && out.size() < most && (out.empty() || got < need)) {
    size_t k = heap.top();
    heap.pop();
    Key& key = keys[k];
    size_t i = key.choosable[key.next++];
    out.push_back(i);
    got += holders[i].weight;
    key.total -= holders[i].weight;
    if (key.next < key.choosable.size()) heap.push(k);
  }
  return out;
}

}  // namespace tp::http::internal
