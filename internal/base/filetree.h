// A read-only tree of files compiled into the program (front end, manuals, migrations).
// Names are relative, "/"-separated, without a leading "/". Immutable; safe to share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp {

class FileTree {
 public:
  FileTree() = default;
  // Takes (name, bytes) pairs, as the generated tables give them; prefix (such as "dist/") is
  // removed from the names that have it and the others are dropped, rooting the tree there.
  FileTree(const std::vector<std::pair<std::string_view, std::string_view>>& files,
           std::string_view prefix = "") {
    for (const auto& [name, data] : files) {
      if (name.substr(0, prefix.size()) != prefix) continue;
      files_.emplace(std::string(name.substr(prefix.size())), data);
    }
  }
  // Adds gzip-compressed forms of files of the tree (name, compressed bytes); others are dropped.
  void AddGzipped(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    for (const auto& [name, data] : files)
      if (files_.count(name)) gzipped_.emplace(std::string(name), data);
  }
  // The gzip-compressed form of a file, if the tree holds one.
  std::optional<std::string_view> OpenGzipped(std::string_view name) const {
    auto it = gzipped_.find(name);
    if (it == gzipped_.end()) return std::nullopt;
    return it->second;
  }
  // The bytes of a file, if the tree has it.
  std::optional<std::string_view> Open(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Whether name is a folder of the tree (some file lies below it).
  bool IsDir(std::string_view name) const {
    std::string p(name);
    p.push_back('/');
    auto it = files_.lower_bound(p);
    return it != files_.end() && it->first.compare(0, p.size(), p) == 0;
  }
  bool empty() const { return files_.empty(); }
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::string_view, std::less<>> gzipped_;
};

}  // namespace tp
