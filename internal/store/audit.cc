// The audit log: append-only entries, the filtered list and the action names.
#include <string>
#include <vector>

#include "internal/auth/text.h"
#include "internal/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

namespace {

constexpr int64_t kDefaultAuditLimit = 100;
constexpr int64_t kMaxAuditLimit = 500;

// The column order here is matched by position in AddAudit, so a new column needs its placeholder
// and its value at the same place.
constexpr std::string_view kAddAudit =
    "INSERT INTO audit_log (at, user_id, username, action, object_type, object_id, object_label, "
    "details, ip) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kAuditCols =
    "SELECT id, at, user_id, username, action, object_type, object_id, object_label, details, ip "
    "FROM audit_log WHERE ";
constexpr std::string_view kAuditActions = "SELECT DISTINCT action FROM audit_log ORDER BY action";

// Prepares user text for "LIKE ? ESCAPE '\'": backslash, "%" and "_" match only themselves.
std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Completes the caller's entry in place: a zero At becomes the current time, and ID is set once
// the insert has succeeded. Details are marshalled first, so a failure there returns before the
// table is touched.
Err Store::AddAudit(AuditEntry& e) {
  if (e.At == 0) e.At = unix();
  TP_ASSIGN_OR_RETURN(std::string details, json::Marshal(e.Details));
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kAddAudit, {e.At, e.UserID, e.Username, e.Action, e.ObjectType,
                                                            e.ObjectID, e.ObjectLabel, details, e.IP}));
  e.ID = res.LastInsertID;
  return Err();
}

Result<std::vector<AuditEntry>> Store::ListAudit(AuditFilter f) {
  // Every argument has a fixed slot (?1 to ?8); the text names only the slots of the filters
  // in use, so each filter stays a plain indexable condition.
  std::string sql(kAuditCols);
  // A condition that is always true keeps the WHERE valid without filters and lets each filter
  // below start with AND.
  sql += "1=1";
  std::string actionArg;
  std::string_view action = auth::TrimSpace(f.Action);
  if (!action.empty()) {
    // A trailing dot or star asks for a prefix match, and only the star is dropped: "user.*" and
    // "user." both give the pattern "user.%", while "user" is compared as a whole.
    if (action.back() == '.' || action.back() == '*') {
      if (action.back() == '*') action.remove_suffix(1);
      actionArg = likeEscape(action) + "%";
      sql += " AND action LIKE ?1 ESCAPE '\\'";
    } else {
      actionArg = action;
      sql += " AND action = ?1";
    }
  }
  std::string_view user = auth::TrimSpace(f.User);
  if (!user.empty()) sql += " AND username = ?2 COLLATE NOCASE";
  std::string_view query = auth::TrimSpace(f.Query);
  std::string pattern;
  if (!query.empty()) {
    // The pattern finds the text anywhere in label, details, ip or username, while object_id must
    // equal the unescaped query.
    pattern = "%" + likeEscape(query) + "%";
    sql +=
        " AND (object_label LIKE ?3 ESCAPE '\\' OR object_id = ?4 OR details LIKE ?3 ESCAPE '\\' "
        "OR ip LIKE ?3 ESCAPE '\\' OR username LIKE ?3 ESCAPE '\\')";
  }
  // The time range includes From and excludes To, so adjoining ranges share no entry. Zero or less
  // switches a bound off.
  if (f.From > 0) sql += " AND at >= ?5";
  if (f.To > 0) sql += " AND at < ?6";
  // With the newest id first, passing the last id of one page as Before yields the next page.
  if (f.Before > 0) sql += " AND id < ?7";
  sql += " ORDER BY id DESC LIMIT ?8";
  // A limit out of range falls back to the default instead of being clamped: 500 stays 500, but
  // 501 and 0 both give 100.
  int64_t limit = f.Limit >= 1 && f.Limit <= kMaxAuditLimit ? f.Limit : kDefaultAuditLimit;

  // All eight values are bound on each call. This works because ?8 is always in the text, and
  // SQLite takes the highest number as the parameter count.
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(sql, {actionArg, user, pattern, query, f.From, f.To, f.Before, limit}));
  std::vector<AuditEntry> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    AuditEntry& e = out[i];
    std::string details;
    rows[i].Scan(e.ID, e.At, e.UserID, e.Username, e.Action, e.ObjectType, e.ObjectID, e.ObjectLabel, details, e.IP);
    e.Details = jsonMap(details);
  }
  return out;
}

Result<std::vector<std::string>> Store::AuditActions() {
  TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kAuditActions));
  std::vector<std::string> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].Scan(out[i]);
  return out;
}

}  // namespace tp::store
