// In-app notifications (merged by group key), notification preferences, the mail queue that
// collects notices of one user and bundle into one message, and the one-off notice keys.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/store/cms_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {
// ---- Notifications ----

namespace {

// The user's newest unread notice with the group key takes the new notice's content.
constexpr std::string_view kMergeNotification =
    "UPDATE notifications SET type = ?, params = ?, link = ?, package_id = ?, created_at = ? "
    "WHERE id = (SELECT id FROM notifications WHERE user_id = ? AND group_key = ? AND read_at = 0 "
    "ORDER BY id DESC LIMIT 1) RETURNING id";
constexpr std::string_view kAddNotification =
    "INSERT INTO notifications (user_id, type, params, link, package_id, group_key, created_at, "
    "read_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0)";
// A beforeID of 0 or less starts at the newest notice. Otherwise the id is an exclusive upper
// bound for paging: when a page ends at id 120, passing 120 brings 119 and lower, even if new
// notices have arrived meanwhile.
constexpr std::string_view kListNotifications =
    "SELECT id, user_id, type, params, link, package_id, group_key, created_at, read_at "
    "FROM notifications WHERE user_id = ?1 AND (?2 = 0 OR read_at = 0) AND (?3 <= 0 OR id < ?3) "
    "ORDER BY id DESC LIMIT ?4";
constexpr std::string_view kUnreadCount = "SELECT COUNT(*) FROM notifications WHERE user_id = ? AND read_at = 0";
constexpr std::string_view kMarkAllRead = "UPDATE notifications SET read_at = ? WHERE user_id = ? AND read_at = 0";
// The ids arrive as one JSON array that json_each unpacks, so the statement text is the same for
// any number of ids. The user_id condition keeps ids of other users' notices from having an
// effect.
constexpr std::string_view kMarkRead =
    "UPDATE notifications SET read_at = ? WHERE user_id = ? AND read_at = 0 "
    "AND id IN (SELECT value FROM json_each(?))";
// An unread notice has read_at 0, which is below any positive cutoff; the first condition keeps it
// from being deleted.
constexpr std::string_view kPurgeNotifications = "DELETE FROM notifications WHERE read_at > 0 AND read_at < ?";

// The default also replaces an out-of-range limit, which is not clamped: 500 gives 50 rows, not
// 200.
constexpr int kNotificationsDefaultList = 50;
constexpr int kNotificationsMaxList = 200;

}  // namespace

Result<bool> Store::AddNotification(Notification& n) {
  std::string params = jsonText(n.Params);
  if (n.CreatedAt == 0) n.CreatedAt = unix();
  // Without a group key there is nothing to merge on, so each such notice gets its own row.
  if (!n.GroupKey.empty()) {
    // RETURNING yields a row only if the update found an unread notice. An empty result means that
    // the group has none, perhaps because the user has read it, and the insert below starts a new
    // one.
    TP_ASSIGN_OR_RETURN(Rows rows, db().Query(kMergeNotification, {n.Type, params, n.Link, n.PackageID, n.CreatedAt,
                                                                   n.UserID, n.GroupKey}));
    if (!rows.empty()) {
      rows.front().Scan(n.ID);
      return true;
    }
  }
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kAddNotification, {n.UserID, n.Type, params, n.Link, n.PackageID,
                                                                   n.GroupKey, n.CreatedAt}));
  n.ID = res.LastInsertID;
  return false;
}

Result<std::vector<Notification>> Store::ListNotifications(int64_t userID, bool unreadOnly, int64_t beforeID,
                                                           int limit) {
  if (limit < 1 || limit > kNotificationsMaxList) limit = kNotificationsDefaultList;
  return scanAll(db().Query(kListNotifications, {userID, unreadOnly, beforeID, limit}), [](const Row& r) {
    Notification n;
    std::string params;
    r.Scan(n.ID, n.UserID, n.Type, params, n.Link, n.PackageID, n.GroupKey, n.CreatedAt, n.ReadAt);
    n.Params = jsonMap(params);
    return n;
  });
}

Result<int64_t> Store::UnreadCount(int64_t userID) {
  TP_ASSIGN_OR_RETURN(Row row, db().QueryRow(kUnreadCount, {userID}));
  int64_t n = 0;
  row.Scan(n);
  return n;
}

// An empty list means all unread notices of the user, not none, so a caller with an empty
// selection must not call this. The result counts only notices that were unread until now; those
// read earlier keep their first read time.
Result<int64_t> Store::MarkRead(int64_t userID, const std::vector<int64_t>& ids) {
  auto res =
      ids.empty() ? db().Exec(kMarkAllRead, {unix(), userID}) : db().Exec(kMarkRead, {unix(), userID, idList(ids)});
  TP_RETURN_IF_ERROR(res);
  return res->RowsAffected;
}

// The cutoff is compared with the time of reading, not of creation, and is exclusive: a notice
// read exactly at before stays.
Result<int64_t> Store::PurgeNotifications(int64_t before) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kPurgeNotifications, {before}));
  return res.RowsAffected;
}

// ---- Preferences ----

namespace {
constexpr std::string_view kNotifyPrefs = "SELECT prefs FROM notify_prefs WHERE user_id = ?";
constexpr std::string_view kSetNotifyPrefs =
    "INSERT INTO notify_prefs (user_id, prefs, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(user_id) DO UPDATE SET prefs = excluded.prefs, updated_at = excluded.updated_at";
}  // namespace

Result<std::string> Store::NotifyPrefs(int64_t userID) {
  auto row = db().QueryRow(kNotifyPrefs, {userID});
  if (!row.ok()) {
    // A user who has never saved preferences is a normal case and reads as an empty string; only
    // other failures are passed on as errors.
    if (row.error() == errNoRows) return std::string();
    return row.error();
  }
  std::string prefs;
  row->Scan(prefs);
  return prefs;
}

// The text is stored as given, without being parsed, and replaces the user's earlier row as a
// whole.
Err Store::SetNotifyPrefs(int64_t userID, std::string_view prefs) {
  return db().Exec(kSetNotifyPrefs, {userID, prefs, unix()}).error();
}

// ---- Mail queue ----

namespace {

// The items of a mail; text that does not decode reads as no items.
std::vector<MailItem> decodeItems(std::string_view text) {
  std::vector<MailItem> items;
  auto v = json::ParseStrict(text);
  // The value may be read only after the parse succeeded, hence the order of the two tests.
  // Clearing also removes items that were filled in before a later one failed, so a caller gets
  // the whole list or nothing.
  if (!v.ok() || json::FromValue(*v, items)) items.clear();
  return items;
}

// Every list of mails: the queue row with the recipient's user name (empty when the user row is
// missing), followed by the list's own condition, order and limit.
#define TP_QUERY_MAILS                                                                        \
  "SELECT m.id, m.user_id, COALESCE(u.username, ''), m.bundle_key, m.items, m.first_at, "     \
  "m.last_at, m.state, m.attempts, m.next_at, m.last_error, m.to_addr, m.subject, m.sent_at " \
  "FROM mail_queue m LEFT JOIN users u ON u.id = m.user_id "

// The mail that has waited longest past its due time comes first, with the id breaking ties. One
// call returns at most 50; the rest follow in later calls once these have been ended or postponed.
constexpr std::string_view kDueMails =
    TP_QUERY_MAILS "WHERE m.state = 'pending' AND m.next_at <= ? ORDER BY m.next_at, m.id LIMIT 50";
// A pending mail counts as a problem once an attempt has failed. Retrying a failed mail sets
// attempts back to 0, so it leaves this list until it fails again.
constexpr std::string_view kProblemMails = TP_QUERY_MAILS
    "WHERE m.state IN ('failed', 'dropped') OR (m.state = 'pending' AND m.attempts > 0) "
    "ORDER BY m.id DESC LIMIT ?";

#undef TP_QUERY_MAILS

// Takes the query result unchecked, so that both mail lists share the error path in scanAll. The
// order in Scan must follow the columns of TP_QUERY_MAILS. ItemCount comes from the decoded items,
// so a mail with unreadable items shows 0.
Result<std::vector<Mail>> queryMails(Result<Rows> rows) {
  return scanAll(std::move(rows), [](const Row& r) {
    Mail m;
    std::string items;
    r.Scan(m.ID, m.UserID, m.Username, m.BundleKey, items, m.FirstAt, m.LastAt, m.State, m.Attempts, m.NextAt,
           m.LastError, m.ToAddr, m.Subject, m.SentAt);
    m.Items = decodeItems(items);
    m.ItemCount = static_cast<int>(m.Items.size());
    return m;
  });
}

// The collecting mail of a bundle: pending, never failed, first notice at or after since.
constexpr std::string_view kOpenMail =
    "SELECT id, items, first_at FROM mail_queue WHERE user_id = ? AND bundle_key = ? "
    "AND state = 'pending' AND attempts = 0 AND first_at >= ? ORDER BY id DESC LIMIT 1";
// first_at is left alone: it marks the start of the bundle, against which kOpenMail compares
// since.
constexpr std::string_view kJoinMail = "UPDATE mail_queue SET items = ?, last_at = ?, next_at = ? WHERE id = ?";
constexpr std::string_view kNewMail =
    "INSERT INTO mail_queue (user_id, bundle_key, items, first_at, last_at, state, attempts, "
    "next_at) VALUES (?, ?, ?, ?, ?, 'pending', 0, ?)";

constexpr std::string_view kSentMail = "SELECT user_id, bundle_key, items, next_at FROM mail_queue WHERE id = ?";
constexpr std::string_view kMailSentOK =
    "UPDATE mail_queue SET state = 'sent', sent_at = ?, to_addr = ?, subject = ?, last_error = '' "
    "WHERE id = ?";
constexpr std::string_view kMailSentPart =
    "UPDATE mail_queue SET state = 'sent', sent_at = ?, to_addr = ?, subject = ?, last_error = '', "
    "items = ?, last_at = ? WHERE id = ?";
// The next attempt time also decides the state, which is why ?4 appears twice: 0 gives the mail up
// as failed, any other value keeps it pending until then. The attempt is counted either way.
constexpr std::string_view kMailAttemptFailed =
    "UPDATE mail_queue SET attempts = attempts + 1, last_error = ?1, to_addr = ?2, subject = ?3, "
    "next_at = ?4, state = CASE WHEN ?4 = 0 THEN 'failed' ELSE 'pending' END WHERE id = ?5";
constexpr std::string_view kMailDrop = "UPDATE mail_queue SET state = 'dropped', last_error = ? WHERE id = ?";
constexpr std::string_view kMailDropPart =
    "UPDATE mail_queue SET state = 'dropped', last_error = ?, items = ?, last_at = ? WHERE id = ?";
// With attempts back at 0, a retried mail can also collect new notices again, provided its
// first_at still satisfies kOpenMail. Dropped mails are not revived.
constexpr std::string_view kRetryAllMails =
    "UPDATE mail_queue SET state = 'pending', attempts = 0, next_at = ? WHERE state = 'failed'";
constexpr std::string_view kRetryMails =
    "UPDATE mail_queue SET state = 'pending', attempts = 0, next_at = ? WHERE state = 'failed' "
    "AND id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kDeleteFailedMails = "DELETE FROM mail_queue WHERE state IN ('failed', 'dropped')";
constexpr std::string_view kMailStats = "SELECT state, COUNT(*) FROM mail_queue GROUP BY state";
// Pending mails stay however old they are. The age of the others is that of their last notice, not
// the time of sending.
constexpr std::string_view kPurgeMails = "DELETE FROM mail_queue WHERE state <> 'pending' AND last_at < ?";
constexpr std::string_view kMarkSent = "INSERT INTO notify_sent (key, at) VALUES (?, ?) ON CONFLICT(key) DO NOTHING";

}  // namespace

// Adds the item to the user's open mail of the bundle or starts a new one, and returns the id of
// that mail. With a mail whose first notice came at 1000, a since of 900 joins it, while 1001
// starts a new mail. The next callback gets the time of the mail's first notice and returns when
// the mail is due; it runs inside the transaction.
Result<int64_t> Store::EnqueueMail(int64_t userID, std::string_view bundleKey, int64_t since,
                                   const std::function<int64_t(int64_t first)>& next, const MailItem& item) {
  int64_t id = 0;
  // The item list is read, extended and written back as a whole. The transaction keeps two notices
  // arriving together from overwriting each other's item.
  Err err = WithTx(Context::Background(), [&](Store& tx) -> Err {
    auto open = tx.db().QueryRow(kOpenMail, {userID, bundleKey, since});
    if (open.ok()) {
      std::string text;
      int64_t first = 0;
      open->Scan(id, text, first);
      std::vector<MailItem> items = decodeItems(text);
      items.push_back(item);
      TP_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(items));
      // The due time is worked out from the first notice, not from this one. If next adds 600, a
      // mail begun at 1000 stays due at 1600 however many notices join.
      return tx.db().Exec(kJoinMail, {encoded, item.At, next(first), id}).error();
    }
    if (open.error() != errNoRows) return open.error();
    TP_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(std::vector<MailItem>{item}));
    TP_ASSIGN_OR_RETURN(ExecResult res,
                        tx.db().Exec(kNewMail, {userID, bundleKey, encoded, item.At, item.At, next(item.At)}));
    id = res.LastInsertID;
    return Err();
  });
  if (err) return err;
  return id;
}

Result<std::vector<Mail>> Store::DueMails(int64_t now) { return queryMails(db().Query(kDueMails, {now})); }

Result<std::vector<Mail>> Store::ProblemMails(int limit) { return queryMails(db().Query(kProblemMails, {limit})); }

// Ends a mail through the given callback, splitting it first if it holds more than seen items. A
// count is enough to tell them apart because EnqueueMail appends at the end. With 5 stored items
// and seen 3, the first 3 stay in this row and the last 2 move. The callback gets kept as null
// when nothing has to be split, and must then leave the items column as it is.
Err Store::endMail(int64_t id, int seen,
                   const std::function<Err(Store& tx, const std::string* kept, int64_t lastAt)>& end) {
  // A notice may have joined the mail while the worker was sending or judging it: only the items
  // the worker saw end with the mail; the later ones move to a new pending mail of the same
  // bundle, due when the original would have been, so no notice is lost.
  return WithTx(Context::Background(), [&](Store& tx) -> Err {
    auto row = tx.db().QueryRow(kSentMail, {id});
    // A mail that no longer exists counts as ended: the call succeeds without running the
    // callback.
    if (!row.ok()) return row.error() == errNoRows ? Err() : row.error();
    int64_t userID = 0, nextAt = 0;
    std::string bundleKey, text;
    row->Scan(userID, bundleKey, text, nextAt);
    std::vector<MailItem> items = decodeItems(text);
    // A negative count must become 0 before the cast; as size_t, -1 would be a huge number and
    // every item would pass as seen.
    size_t kept = static_cast<size_t>(std::max(seen, 0));
    // Unreadable items decode to an empty list and also take this path, so their stored text is
    // not rewritten.
    if (items.size() <= kept) return end(tx, nullptr, 0);
    std::vector<MailItem> rest(items.begin() + static_cast<ptrdiff_t>(kept), items.end());
    items.resize(kept);
    TP_ASSIGN_OR_RETURN(std::string keptText, json::Marshal(items));
    TP_ASSIGN_OR_RETURN(std::string moved, json::Marshal(rest));
    // With seen at 0 no item is kept, and back() on an empty vector would be undefined; the first
    // moved item then supplies the time.
    int64_t lastAt = items.empty() ? rest.front().At : items.back().At;
    TP_RETURN_IF_ERROR(end(tx, &keptText, lastAt));
    return tx.db().Exec(kNewMail, {userID, bundleKey, moved, rest.front().At, rest.back().At, nextAt}).error();
  });
}

Err Store::MailSentOK(int64_t id, std::string_view addr, std::string_view subject, int rendered) {
  return endMail(id, rendered, [&](Store& tx, const std::string* kept, int64_t lastAt) {
    int64_t now = tx.unix();
    if (!kept) return tx.db().Exec(kMailSentOK, {now, addr, subject, id}).error();
    return tx.db().Exec(kMailSentPart, {now, addr, subject, *kept, lastAt, id}).error();
  });
}

// Does not split the mail: its items stay together for the next attempt. From the first failure
// on, new notices no longer join it but open a mail of their own. Pass 0 as next to give up.
Err Store::MailAttemptFailed(int64_t id, std::string_view addr, std::string_view subject, std::string_view error,
                             int64_t next) {
  return db().Exec(kMailAttemptFailed, {error, addr, subject, next, id}).error();
}

Err Store::MailDrop(int64_t id, std::string_view reason, int seen) {
  return endMail(id, seen, [&](Store& tx, const std::string* kept, int64_t lastAt) {
    if (!kept) return tx.db().Exec(kMailDrop, {reason, id}).error();
    return tx.db().Exec(kMailDropPart, {reason, *kept, lastAt, id}).error();
  });
}

// An empty list retries every failed mail. Listed mails in another state are skipped and not
// counted. The new due time is now, so the next DueMails call can pick them up.
Result<int64_t> Store::RetryMails(const std::vector<int64_t>& ids) {
  auto res = ids.empty() ? db().Exec(kRetryAllMails, {unix()}) : db().Exec(kRetryMails, {unix(), idList(ids)});
  TP_RETURN_IF_ERROR(res);
  return res->RowsAffected;
}

// Removes dropped mails as well as failed ones, and the result counts both.
Result<int64_t> Store::DeleteFailedMails() {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kDeleteFailedMails));
  return res.RowsAffected;
}

Result<std::map<std::string, int64_t>> Store::MailStats() {
  // GROUP BY yields no row for a state without mails, so the four state names are passed along
  // with the query.
  return countStates(db().Query(kMailStats), {"pending", "sent", "failed", "dropped"});
}

Result<int64_t> Store::PurgeMails(int64_t before) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kPurgeMails, {before}));
  return res.RowsAffected;
}

// ---- One-off notices ----

Result<bool> Store::MarkSent(std::string_view key) {
  // The insert is test and claim in one statement: the first caller adds the row and gets true,
  // and a later or simultaneous call with the same key changes no row and gets false. The key is
  // taken before the caller acts on the answer.
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kMarkSent, {key, unix()}));
  return res.RowsAffected == 1;
}

}  // namespace tp::store
