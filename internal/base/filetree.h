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
  FileTree(const std::vector<std::pair<std::string_view, std::string_view>>& files, std::string_view prefix = "") {
    for (const auto& [name, data] : files) {
      if (name.substr(0, prefix.size()) != prefix) continue;
      files_.emplace(std::string(name.substr(prefix.size())), data);
    }
  }
  // Adds gzip-compressed forms of files of the tree (name, compressed bytes); others are dropped.
  void AddGzipped(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    addForms(gzipped_, files);
  }
  // The same for brotli-compressed forms.
  void AddBrotli(const std::vector<std::pair<std::string_view, std::string_view>>& files) { addForms(brotli_, files); }
  // The gzip-compressed form of a file, if the tree holds one.
  std::optional<std::string_view> OpenGzipped(std::string_view name) const { return form(gzipped_, name); }
  // The brotli-compressed form of a file, if the tree holds one.
  std::optional<std::string_view> OpenBrotli(std::string_view name) const { return form(brotli_, name); }
  // The bytes of a file, if the tree has it.
  std::optional<std::string_view> Open(std::string_view name) const { return form(files_, name); }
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
  using table = std::map<std::string, std::string_view, std::less<>>;
  void addForms(table& to, const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    for (const auto& [name, data] : files)
      if (files_.count(name)) to.emplace(std::string(name), data);
  }
  static std::optional<std::string_view> form(const table& from, std::string_view name) {
    auto it = from.find(name);
    if (it == from.end()) return std::nullopt;
    return it->second;
  }

  table files_;
  table gzipped_;
  table brotli_;
};

}  // namespace tp
