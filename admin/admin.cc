/*
 * Gathers three tables of string pairs into one tree, built anew on each call.
 */
#include "admin/admin.h"

#ifdef TP_HAVE_ADMIN_DIST
#include <string_view>
#include <utility>
#include <vector>

namespace tp::admin::dist {
const std::vector<std::pair<std::string_view, std::string_view>>& Files();
const std::vector<std::pair<std::string_view, std::string_view>>& Gzipped();
const std::vector<std::pair<std::string_view, std::string_view>>& Brotli();
}
#endif

namespace tp::admin {

std::optional<FileTree> FS() {
#ifdef TP_HAVE_ADMIN_DIST
  FileTree tree(dist::Files());
  tree.AddGzipped(dist::Gzipped());
  tree.AddBrotli(dist::Brotli());
  return tree;
#else
  // The tables are declared only under the macro, so this branch cannot name them.
  return std::nullopt;
#endif
}

}  // namespace tp::admin
