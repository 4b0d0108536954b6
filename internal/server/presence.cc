// The presence board: who has an item of a package open, and whether they are editing it.
#include <algorithm>

#include "internal/server/editor.h"

namespace tp::server {

// One call does the whole exchange under the lock: it drops stale entries of every item, records
// or removes the caller, then lists the others on the same item.
std::vector<presenceOut> presenceBoard::touch(Time now, int64_t packageID, int64_t itemID, int64_t userID,
                                              std::string_view name, bool editing, bool leave) {
  std::lock_guard l(mu_);
  for (auto it = items_.begin(); it != items_.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return now - kv.second.seen > kGone; });
    it = it->second.empty() ? items_.erase(it) : std::next(it);
  }
  const std::pair key{packageID, itemID};
  if (leave) {
    // Looking up with find keeps a leave for an unknown item from creating an empty entry.
    if (auto it = items_.find(key); it != items_.end()) {
      it->second.erase(userID);
      if (it->second.empty()) items_.erase(it);
    }
  } else {
    entry& e = items_[key][userID];
    e.name = std::string(name);
    e.seen = now;
    // A call without `editing` does not clear the earlier time; the flag lapses once kEditing has
    // passed.
    if (editing) e.editing = now;
  }
  std::vector<presenceOut> others;
  if (auto it = items_.find(key); it != items_.end()) {
    for (const auto& [id, e] : it->second) {  // ascending user ids
      if (id == userID) continue;
      others.push_back({id, e.name, e.editing && now - *e.editing <= kEditing});
    }
  }
  return others;
}

}  // namespace tp::server
