// The bare side of the store benchmarks: the same rows read with plain SQLite statements, every
// column touched, so a benchmark can set the store's reads next to the database's own cost.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tp::bench {

// Steps every row of sql and reads every column; the number of rows.
inline size_t bareSelect(SQLite::Database& db, const std::string& sql, const std::vector<int64_t>& args) {
  SQLite::Statement st(db, sql);
  for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
  size_t n = 0;
  size_t bytes = 0;
  while (st.executeStep()) {
    for (int c = 0; c < st.getColumnCount(); ++c) {
      SQLite::Column col = st.getColumn(c);
      if (col.isText()) {
        bytes += std::string(col.getText()).size();
      } else {
        bytes += static_cast<size_t>(col.getInt64() & 1);
      }
    }
    ++n;
  }
  if (bytes == 0) std::fprintf(stderr, "no data read\n");
  return n;
}

// Every column of a package item, as the store reads them.
inline constexpr const char* kItemCols =
    "SELECT id, package_id, kind, collection_id, cms_id, temp_key, op, parent_id, area, label, "
    "path, base_updated_at, base, draft, authors, updated_by, rev, layout_id, created_at, "
    "updated_at, published_updated_at, live_snapshot, live_notice FROM package_items";

}  // namespace tp::bench
