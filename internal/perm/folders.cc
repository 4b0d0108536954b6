// Media-folder rights: a grant under a folder's key covers the folder and everything below it; what
// a user may do in a folder is his grants on it, its ancestors and the root, within the actions that
// exist on folders and within the caps of the folder mounts that cover it.
#include <unordered_set>

#include "internal/perm/perm.h"

namespace tp::perm {

std::string FolderKey(int64_t folderID) { return "folder:" + std::to_string(folderID); }

bool IsFolderKey(std::string_view key) { return key.size() > 7 && key.substr(0, 7) == "folder:"; }

bool FolderTree::Has(int64_t id) const { return id == 0 || Parent.count(id) > 0; }

std::vector<int64_t> FolderTree::Chain(int64_t id) const {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (;;) {
    out.push_back(id);
    if (id == 0 || !seen.insert(id).second) break;
    auto it = Parent.find(id);
    if (it == Parent.end()) {
      out.push_back(0);
      break;
    }
    id = it->second;
  }
  return out;
}

bool FolderTree::Within(int64_t id, int64_t root) const {
  if (!Has(id)) return false;
  if (root == 0) return true;
  for (int64_t f : Chain(id)) {
    if (f == root) return true;
  }
  return false;
}

ActionSet Rules::FolderActions(const Subject& s, const FolderTree& tree, int64_t folder,
                               const std::vector<FolderMount>& mounts) const {
  if (!tree.Has(folder)) return 0;
  ActionSet caps = 0;
  for (const FolderMount& m : mounts) {
    if (tree.Within(folder, m.Root)) caps |= m.Caps;
  }
  if (caps == 0) return 0;
  ActionSet granted = 0;
  if (s.Admin) {
    granted = FileActionSet;
  } else {
    std::vector<int64_t> chain = tree.Chain(folder);
    for (int64_t g : s.Groups) {
      auto rules = AreaRules.find(g);
      if (rules == AreaRules.end()) continue;
      for (int64_t f : chain) {
        auto it = rules->second.find(FolderKey(f));
        if (it != rules->second.end()) granted |= it->second;
      }
    }
  }
  ActionSet result = Normalize(granted) & Normalize(FileActionSet) & Normalize(caps);
  return (result & 1u) ? result : 0;
}

}  // namespace tp::perm
