// Helpers shared by the content families of the store (workspaces, packages and items, package
// records) and by the families that read packages. Included only by the files of package store.
//
// Thread-safety: stateless functions and constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/content.h"
#include "internal/store/internal.h"

namespace tp::store {

// The chain document of a chain made of stages and afterReject after normalizing: compact JSON,
// keys in field order, a principal with only its id that is not 0.
std::string chainText(const std::vector<Stage>& stages, std::string_view afterReject);

// An id list stored as a JSON array; an empty or undecodable text gives an empty list.
std::vector<int64_t> jsonIDs(std::string_view text);
// The JSON array of an id list ("[]" for none).
std::string idsText(const std::vector<int64_t>& ids);

// A JSON object column that may be empty: none for an empty text or one that does not decode as
// an object.
std::optional<boost::json::object> optionalMap(std::string_view text);

// An id column that stores NULL for 0.
inline std::optional<int64_t> nullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

#define TP_PACKAGE_COLUMNS                                                                    \
  "SELECT p.id, p.workspace_id, p.title, p.description, p.created_by, p.created_by_name, "    \
  "p.state, p.stage, p.resume_stage, p.stage_since, p.round, p.chain, p.content_hash, "       \
  "p.authors, p.scheduled_at, p.submitted_at, p.ready_at, p.published_at, p.created_at, "     \
  "p.updated_at, p.chain_override, p.publish_key, p.publish_body, p.publish_attempt, "        \
  "p.publish_started_at, p.publish_by_id, p.publish_by, p.publish_error, p.published_by_id, " \
  "p.published_by, p.published_hash, p.publish_result, p.scheduled_by_id, p.scheduled_by, "
// "SELECT <the package columns and the item count> FROM packages p", followed by the caller's
// WHERE; read the rows with scanPackage. Each row's count reads only that package's entries of the
// index package_items_package (made at start-up), so a list costs as many index entries as its
// packages hold items, never a pass over the whole items table.
inline constexpr std::string_view kPackageSelect =
    TP_PACKAGE_COLUMNS "(SELECT COUNT(*) FROM package_items i WHERE i.package_id = p.id) FROM packages p";
#undef TP_PACKAGE_COLUMNS
// Reads one row of kPackageSelect. JSON columns that do not decode read as none or empty.
Package scanPackage(const Row& row);

// The open states of a package, quoted for an SQL IN list.
inline constexpr std::string_view kOpenStatesSQL = "('editing', 'in_review', 'ready', 'publishing', 'publish_failed')";

}  // namespace tp::store
