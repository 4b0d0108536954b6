// Pieces shared by the CMS-side families of the store (cms.cc, links.cc, notifications.cc,
// translations.cc): reading result rows into records and counting rows per state. Included only
// by the files of package store.
//
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/internal.h"

namespace tp::store {

// Every row of a query read into a record by scan (an empty list when none).
template <class Scan>
auto scanAll(Result<Rows> rows, Scan scan) -> Result<std::vector<decltype(scan(Row()))>> {
  TP_RETURN_IF_ERROR(rows);
  std::vector<decltype(scan(Row()))> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(scan(r));
  return out;
}

// The one row of a lookup read into a record by scan; no row: ErrNotFound.
template <class Scan>
auto scanFirst(Result<Row> row, Scan scan) -> Result<decltype(scan(Row()))> {
  if (!row.ok()) return notFound(row.error());
  return scan(*row);
}

// The result of a "SELECT state, COUNT(*) ... GROUP BY state" with every state of states present
// (0 when it has no rows).
Result<std::map<std::string, int64_t>> countStates(Result<Rows> rows, std::initializer_list<std::string_view> states);

// Integers as one JSON array text, for a single argument read in SQL through json_each: one
// statement text serves lists of any length.
std::string idList(const std::vector<int64_t>& ids);

}  // namespace tp::store
