// The migration runner: brings any database file, new or old, to the current schema.
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

// The migration texts compiled into the program ("NNN_topic.sql", in order).
namespace tp::store::migrationfiles {
const std::vector<std::pair<std::string_view, std::string_view>>& Files();
}

namespace tp::store {

namespace {

using postStep = Err (*)(const querier&);

constexpr std::string_view kOldStates = "'published', 'discarded')";
constexpr std::string_view kNewStates = "'published', 'discarded', 'publishing', 'publish_failed')";

// Migration 7: widens the state CHECK of packages by editing the stored table text (SQLite cannot
// alter a CHECK). Relies on migration 4 writing the five states exactly as kOldStates ends them.
Err relaxPackageStates(const querier& q) {
  TP_ASSIGN_OR_RETURN(Row cookie, q.QueryRow("PRAGMA schema_version"));
  int64_t v = 0;
  cookie.Scan(v);
  TP_RETURN_IF_ERROR(q.ExecScript("PRAGMA writable_schema = ON"));
  auto res = q.Exec(
      "UPDATE sqlite_master SET sql = replace(sql, ?, ?) "
      "WHERE type = 'table' AND name = 'packages' AND instr(sql, ?) > 0",
      {kOldStates, kNewStates, kOldStates});
  if (res.ok() && res->RowsAffected == 1) {
    Err err = q.ExecScript("PRAGMA schema_version = " + std::to_string(v + 1));
    Err off = q.ExecScript("PRAGMA writable_schema = OFF");
    return err ? err : off;
  }
  q.ExecScript("PRAGMA writable_schema = OFF");
  if (!res.ok()) return res.error();
  return tp::Error("packages: state constraint not found");
}

// Object keys match the way Go's decoder matches field names: without regard to case, with the
// two non-ASCII letters that fold onto ASCII ones (ſ → s, Kelvin sign → k).
std::string foldKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(k[i]);
    if (ch == 0xC5 && i + 1 < k.size() && static_cast<unsigned char>(k[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
    } else if (ch == 0xE2 && i + 2 < k.size() && static_cast<unsigned char>(k[i + 1]) == 0x84 &&
               static_cast<unsigned char>(k[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// The group ids named by the "mappings" of a single-sign-on settings document; nothing when the
// text does not decode or any part has the wrong type.
std::optional<std::vector<int64_t>> ssoMappedGroups(std::string_view text) {
  auto parsed = json::ParseStrict(text);
  if (!parsed.ok()) return std::nullopt;
  const boost::json::value& doc = *parsed;
  std::vector<int64_t> ids;
  if (doc.is_null()) return ids;
  if (!doc.is_object()) return std::nullopt;
  const boost::json::value* mappings = nullptr;
  for (const auto& kv : doc.as_object()) {
    if (foldKey(kv.key()) == "mappings") mappings = &kv.value();
  }
  if (!mappings || mappings->is_null()) return ids;
  if (!mappings->is_array()) return std::nullopt;
  for (const auto& m : mappings->as_array()) {
    if (m.is_null()) continue;
    if (!m.is_object()) return std::nullopt;
    const boost::json::value* gid = nullptr;
    for (const auto& kv : m.as_object()) {
      if (foldKey(kv.key()) == "group_id") gid = &kv.value();
    }
    if (!gid || gid->is_null()) {
      ids.push_back(0);
    } else if (gid->is_int64()) {
      ids.push_back(gid->as_int64());
    } else {
      return std::nullopt;  // a fraction, an exponent, a number too large, or not a number
    }
  }
  return ids;
}

// Migration 18: seeds the id floor of groups with the highest group id in use or named by a
// single-sign-on group mapping.
Err groupIDFloor(const querier& q) {
  TP_ASSIGN_OR_RETURN(Row top, q.QueryRow("SELECT COALESCE(MAX(id), 0) FROM user_groups"));
  int64_t m = 0;
  top.Scan(m);
  std::string sso;
  auto row = q.QueryRow("SELECT value FROM settings WHERE key = 'sso'");
  if (row.ok()) {
    row->Scan(sso);
  } else if (!Is(row.error(), errNoRows)) {
    return row.error();
  }
  if (!sso.empty()) {
    if (auto ids = ssoMappedGroups(sso)) {
      for (int64_t id : *ids) m = std::max(m, id);
    }
  }
  return q
      .Exec(
          "INSERT INTO id_floor (name, seq) VALUES ('user_groups', ?) "
          "ON CONFLICT(name) DO UPDATE SET seq = MAX(seq, excluded.seq)",
          {m})
      .error();
}

const std::map<int, postStep>& postSteps() {
  static const std::map<int, postStep> steps = {{7, &relaxPackageStates}, {18, &groupIDFloor}};
  return steps;
}

// The migration texts by number, checked against their file names.
Result<std::vector<std::string_view>> migrations() {
  std::vector<std::string_view> out;
  for (const auto& [name, text] : migrationfiles::Files()) {
    int n = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec != std::errc() || n != static_cast<int>(out.size()) + 1) {
      return tp::Error("store: unexpected migration file " + std::string(name));
    }
    out.push_back(text);
  }
  if (out.size() != static_cast<size_t>(SchemaVersion())) {
    return tp::Error("store: " + std::to_string(out.size()) + " migrations compiled in, want " +
                     std::to_string(SchemaVersion()));
  }
  return out;
}

}  // namespace

Err Store::migrate(int target) {
  TP_ASSIGN_OR_RETURN(std::vector<std::string_view> texts, migrations());
  querier q = db();
  TP_RETURN_IF_ERROR(q.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
  int64_t version = 0;
  auto row = q.QueryRow("SELECT version FROM schema_version LIMIT 1");
  if (row.ok()) {
    row->Scan(version);
  } else if (Is(row.error(), errNoRows)) {
    TP_RETURN_IF_ERROR(q.Exec("INSERT INTO schema_version (version) VALUES (0)"));
  } else {
    return row.error();
  }
  if (version > SchemaVersion()) {
    return tp::Error("database schema " + std::to_string(version) + " is newer than this program (" +
                     std::to_string(SchemaVersion()) + ") – use a newer version");
  }
  // The journal mode changes the file header; it is set only once the file is known to be ours.
  TP_RETURN_IF_ERROR(q.Query("PRAGMA journal_mode = WAL"));

  for (int n = static_cast<int>(version) + 1; n <= target; ++n) {
    TP_ASSIGN_OR_RETURN(std::unique_ptr<txn> t, begin());
    querier tq = t->db();
    std::string step = "migration " + std::to_string(n);
    if (Err e = tq.ExecScript(texts[n - 1])) {
      t->Rollback();
      return Wrap(e, step);
    }
    if (auto it = postSteps().find(n); it != postSteps().end()) {
      if (n == 7) c_->setDefensive(false);
      Err e = it->second(tq);
      if (n == 7) c_->setDefensive(true);
      if (e) {
        t->Rollback();
        return Wrap(e, step);
      }
    }
    if (Err e = tq.Exec("UPDATE schema_version SET version = ?", {n}).error()) {
      t->Rollback();
      return e;
    }
    TP_RETURN_IF_ERROR(t->Commit());
  }
  return Err();
}

}  // namespace tp::store
