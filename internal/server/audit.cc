// Audit writers, the audit list API and the in-process events.
#include <charconv>

#include "internal/base/log.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/store/store.h"

namespace tp::server {

// Takes the same lock under which emit copies the list, so a sink may be added while events are
// being sent. Sinks are appended, and emit calls them in that order.
void Server::OnEvent(EventSink sink) {
  std::lock_guard lk(eventMu_);
  eventSinks_.push_back(std::move(sink));
}

void Server::emit(const Event& e) {
  // The sinks run on a copy, after the lock is released. A sink may therefore call emit or OnEvent
  // itself; with the lock still held, that call would wait for a mutex its own thread owns. A sink
  // added during delivery does not get the event being delivered.
  std::vector<EventSink> sinks;
  {
    std::lock_guard lk(eventMu_);
    sinks = eventSinks_;
  }
  for (const auto& sink : sinks) sink(e);
}

// Both pointers may be null: without r the entry has no IP, without actor no user. A failed write
// is only logged, so the caller neither learns of it nor has to handle it.
void Server::auditAs(Request* r, const store::User* actor, std::string action, std::string objectType,
                     std::string objectID, std::string label, boost::json::object details) {
  store::AuditEntry e;
  e.Action = std::move(action);
  e.ObjectType = std::move(objectType);
  e.ObjectID = std::move(objectID);
  e.ObjectLabel = std::move(label);
  e.Details = std::move(details);
  if (r) e.IP = clientAddr(*r);
  if (actor) {
    e.UserID = actor->ID;
    e.Username = actor->Username;
  }
  if (Err err = Store.AddAudit(e)) Logf("audit {}: {}", e.Action, err.Text());
}

void Server::audit(Request& r, std::string action, std::string objectType, std::string objectID, std::string label,
                   boost::json::object details) {
  principal* p = principalFrom(r);
  // Points into the principal instead of copying the user; auditAs reads it only during the call.
  const store::User* actor = (p && p->Actor) ? &*p->Actor : nullptr;
  auditAs(&r, actor, std::move(action), std::move(objectType), std::move(objectID), std::move(label),
          std::move(details));
}

void Server::auditSystem(std::string action, boost::json::object details) {
  store::AuditEntry e;
  e.Action = std::move(action);
  e.Username = "system";
  e.Details = std::move(details);
  if (Err err = Store.AddAudit(e)) Logf("audit {}: {}", e.Action, err.Text());
}

namespace {

// A decimal 64-bit integer, or 0 when the text is not one.
int64_t intOrZero(std::string_view s) {
  int64_t v = 0;
  // The end check rejects trailing text: "12abc" parses 12 but stops early, so the result is 0.
  // Empty and overflowing input set ec, and a minus sign is accepted.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && end == s.data() + s.size()) ? v : 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March, which puts the leap day at the end of the year. For 2023-11-15 this
  // gives 1226 / 5 + 14 = 259, and the function returns 19676 days, or 1700006400 seconds.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" as the Unix second of its midnight UTC.
std::optional<int64_t> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // std::stoi below would accept signs and leading spaces and throws when it finds no digits, so
  // the digits are checked first.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = std::stoi(std::string(s.substr(5, 2)));
  unsigned d = std::stoi(std::string(s.substr(8, 2)));
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > max) return std::nullopt;
  return daysFromCivil(y, m, d) * 86400;
}

// The reply of the audit list (keys in ascending order).
struct auditList {
  std::vector<std::string> actions;
  std::vector<store::AuditEntry> entries;
  static auto JSONFields() {
    return json::List{json::F("actions", &auditList::actions), json::F("entries", &auditList::entries)};
  }
};

}  // namespace

void Server::listAudit(ResponseWriter& w, Request& r) {
  store::AuditFilter f;
  f.Action = r.Query("action");
  f.User = r.Query("user");
  f.Query = r.Query("q");
  // Unlike a bad date, a malformed number is no error here; it reaches the store as 0.
  f.Before = intOrZero(r.Query("before"));
  f.Limit = intOrZero(r.Query("limit"));
  for (const char* name : {"from", "to"}) {
    std::string v = r.Query(name);
    if (v.empty()) continue;
    auto day = parseDay(v);
    if (!day) {
      replyErr(w, apierr::New("common.invalidParam", std::string("invalid ") + name, "name", name));
      return;
    }
    if (std::string_view(name) == "from") {
      f.From = *day;
    } else {
      // The end day is included by moving the bound to the next midnight: to=2023-11-15 still
      // finds an entry at 23:59:59.
      f.To = *day + 86400;
    }
  }
  auto entries = Store.ListAudit(f);
  if (!entries.ok()) return replyErr(w, entries.error());
  auto actions = Store.AuditActions();
  if (!actions.ok()) return replyErr(w, actions.error());
  writeJSON(w, 200, auditList{std::move(*actions), std::move(*entries)});
}

}  // namespace tp::server
