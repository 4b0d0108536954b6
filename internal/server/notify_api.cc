// The notification API: the list and unread count, marking as read, the preferences, mention
// candidates, and the live event stream with its heartbeat.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/text.h"
#include "internal/notify/notify.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/packages.h"
#include "internal/server/security.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Answers a signed-in user's requests about notifications and keeps the live event stream going. A
// stream request reserves a place with admit, subscribes to the hub, sends "hello" and is handed
// to open. From then on hub signals drive pump, and the heartbeat loop drives beat, which checks
// the caller's credentials again. Whatever ends a stream leads to finished, which queues it for
// the next beat to unsubscribe. Where both locks are needed, a stream's sendMu is taken before
// mu_, never the other way round.
constexpr int kDefaultLimit = 30;
constexpr int kMaxLimit = 100;
constexpr size_t kMaxReadIDs = 500;
constexpr size_t kMaxCandidates = 8;

// A decimal integer, or none.
std::optional<int64_t> decimal(std::string_view s) {
  // The whole text must be the number: "12x", "+5", an empty text and a value beyond 64 bits all
  // give none, while "-3" is read as -3.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct listReply {
  std::vector<store::Notification> Notifications;
  int64_t Unread = 0;
  bool HasMore = false;

  static auto JSONFields() {
    return json::List{json::F("notifications", &listReply::Notifications), json::F("unread", &listReply::Unread),
                      json::F("has_more", &listReply::HasMore)};
  }
};

struct unreadReply {
  int64_t Unread = 0;
  static auto JSONFields() { return json::List{json::F("unread", &unreadReply::Unread)}; }
};

struct readBody {
  std::vector<int64_t> IDs;
  bool All = false;
  static auto JSONFields() { return json::List{json::F("ids", &readBody::IDs), json::F("all", &readBody::All)}; }
};

// Toast is optional so that a body without it leaves the stored setting alone, which a plain bool
// could not tell from false.
struct prefsBody {
  std::map<std::string, notify::Choice> Choices;
  std::optional<bool> Toast;
  static auto JSONFields() {
    return json::List{json::F("choices", &prefsBody::Choices), json::F("toast", &prefsBody::Toast)};
  }
};

struct mailInfo {
  bool Available = false;
  bool HasEmail = false;
  std::string Email;
  static auto JSONFields() {
    return json::List{json::F("available", &mailInfo::Available), json::F("has_email", &mailInfo::HasEmail),
                      json::F("email", &mailInfo::Email)};
  }
};

struct notifyPrefsOut {
  std::vector<notify::Row> Rows;
  bool Toast = true;
  mailInfo Mail;
  static auto JSONFields() {
    return json::List{json::F("rows", &notifyPrefsOut::Rows), json::F("toast", &notifyPrefsOut::Toast),
                      json::F("mail", &notifyPrefsOut::Mail)};
  }
};

struct cand {
  int64_t ID = 0;
  std::string Username;
  std::string Name;
  static auto JSONFields() {
    return json::List{json::F("id", &cand::ID), json::F("username", &cand::Username), json::F("name", &cand::Name)};
  }
};

notifyPrefsOut prefsOut(notifyState& n, const store::User& u) {
  notify::Prefs prefs = n.svc->Prefs(u.ID);
  // Mail counts as available only when smtpRuntime reports usable settings, so a stored password
  // that cannot be opened shows here as no mail.
  return notifyPrefsOut{prefs.Rows(u.IsAdmin()), prefs.ToastOn(),
                        mailInfo{n.smtpRuntime().second, !u.Email.empty(), u.Email}};
}

std::string helloData(int64_t unread, bool toast) {
  return "{\"unread\":" + std::to_string(unread) + ",\"toast\":" + (toast ? "true" : "false") + "}";
}

}  // namespace

// ---- List, count, read ----

void Server::listNotifications(ResponseWriter& w, Request& r) {
  int64_t user = principalFrom(r)->User->ID;
  int limit = kDefaultLimit;
  // A limit outside 1 to 100 is ignored, not clamped: limit=500 gives the default 30.
  if (auto l = decimal(r.Query("limit")); l && *l >= 1 && *l <= kMaxLimit) limit = int(*l);
  // An absent, malformed or negative "before" becomes 0.
  int64_t before = decimal(r.Query("before")).value_or(0);
  if (before < 0) before = 0;
  // One row more than asked for shows whether another page exists without a second query: with
  // limit 30, a 31st row sets has_more and is then cut off.
  auto list = Store.ListNotifications(user, r.Query("filter") == "unread", before, limit + 1);
  if (!list.ok()) return replyErr(w, list.error());
  listReply out;
  out.Notifications = std::move(list).value();
  if (out.Notifications.size() > size_t(limit)) {
    out.HasMore = true;
    out.Notifications.resize(size_t(limit));
  }
  // A failed count shows as 0 here and the list still goes out, whereas getUnread answers with the
  // error.
  out.Unread = Store.UnreadCount(user).value_or(0);
  writeJSON(w, 200, out);
}

void Server::getUnread(ResponseWriter& w, Request& r) {
  auto n = Store.UnreadCount(principalFrom(r)->User->ID);
  if (!n.ok()) return replyErr(w, n.error());
  writeJSON(w, 200, unreadReply{*n});
}

void Server::postRead(ResponseWriter& w, Request& r) {
  readBody body;
  if (!decode(w, r, body)) return;
  // Must be refused here: further down an empty id list means every unread notification, so an
  // empty selection would mark them all.
  if (!body.All && body.IDs.empty()) return replyErr(w, errNothingSelected);
  int64_t user = principalFrom(r)->User->ID;
  std::vector<int64_t> ids;  // empty: every unread notification
  if (!body.All) {
    ids = std::move(body.IDs);
    // Ids past the first 500 are dropped without an error; of 600 sent, the last 100 are not
    // marked by this call. The count in the reply is read after the marking and so reflects that.
    if (ids.size() > kMaxReadIDs) ids.resize(kMaxReadIDs);
  }
  if (auto marked = Store.MarkRead(user, ids); !marked.ok()) return replyErr(w, marked.error());
  auto n = Store.UnreadCount(user);
  if (!n.ok()) return replyErr(w, n.error());
  notify_->svc->PublishUnread(user);
  writeJSON(w, 200, unreadReply{*n});
}

// ---- Preferences ----

void Server::getNotifyPrefs(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, prefsOut(*notify_, *principalFrom(r)->User));
}

void Server::putNotifyPrefs(ResponseWriter& w, Request& r) {
  prefsBody body;
  if (!decode(w, r, body)) return;
  const store::User& u = *principalFrom(r)->User;
  // Starts from the stored preferences and applies the submitted choices to them, since
  // SetNotifyPrefs is then given the whole text.
  notify::Prefs prefs = notify_->svc->Prefs(u.ID);
  prefs.Apply(body.Choices);
  if (body.Toast) {
    if (*body.Toast) {
      prefs.Toast.reset();  // unset means on
    } else {
      prefs.Toast = false;
    }
  }
  if (Err e = Store.SetNotifyPrefs(u.ID, prefs.String())) return replyErr(w, e);
  audit(r, "account.notificationsChanged", "user", std::to_string(u.ID), u.Username);
  // prefsOut asks the service for the preferences again, so the reply is built after the save and
  // not from the submitted body.
  writeJSON(w, 200, prefsOut(*notify_, u));
}

// ---- Mention candidates ----

void Server::getMentionCandidates(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& load = *loaded;
  const store::User& me = *principalFrom(r)->User;
  const store::Workspace& ws = load.ctx->ws;
  const store::Package& pkg = load.pkg;

  std::string q(auth::TrimSpace(r.Query("q")));
  // Only one leading "@" is dropped, so "@An" searches for "an".
  if (!q.empty() && q.front() == '@') q.erase(0, 1);
  q = auth::ToLower(q);
  auto users = Store.ListUsers();
  if (!users.ok()) return replyErr(w, users.error());
  std::vector<std::pair<std::string, cand>> found;  // by lower-cased user name
  for (const store::User& u : *users) {
    if (u.ID == me.ID || u.Disabled()) continue;
    std::string name = auth::ToLower(u.Username);
    // User names match from their start, display names anywhere: "an" finds the user name "andy"
    // and the display name "Susan". An empty query matches everybody. This text test comes before
    // wsContext, so access is worked out only for accounts that match.
    if (!q.empty() && name.rfind(q, 0) != 0 && auth::ToLower(u.DisplayName).find(q) == std::string::npos) continue;
    auto c = wsContext(u, ws, &pkg);
    if (!c.ok() || !(*c)->canSee()) continue;
    found.push_back({std::move(name), cand{u.ID, u.Username, u.Label()}});
  }
  // Sorting comes before the cut to 8, so the reply holds the first names in order and not the
  // first accounts listed.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<cand> out;
  for (size_t i = 0; i < found.size() && i < kMaxCandidates; ++i) out.push_back(std::move(found[i].second));
  writeJSON(w, 200, out);
}

// ---- The live stream ----

void Server::notificationStream(ResponseWriter& w, Request& r) {
  const principal& p = *principalFrom(r);
  // A few streams per session (per user for an API token); past them the caller polls.
  const int64_t actor = actingUser(p).ID;
  // The session's hash makes all tabs of one browser session share a cap; API tokens have no
  // session and share their user's.
  std::string owner = p.Session ? "session:" + p.Session->TokenHash : "user:" + std::to_string(actor);
  // From here on the place is taken: each path that does not reach open must release it, or the
  // owner's count stays too high.
  if (const Fixed* refused = notify_->streams->admit(owner, actor)) return replyErr(w, *refused);
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-Accel-Buffering", "no");
  notify::Hub& hub = notify_->svc->hub();
  auto s = std::make_shared<liveStream>();
  s->user = p.User->ID;
  s->actor = actor;
  s->owner = std::move(owner);
  s->caller = streamCaller::of(r);
  // Subscribing comes before the unread count is read, so an event published in between waits in
  // the subscription instead of being lost. The token hash ties the subscription to its session,
  // for closeSessionStreams.
  s->sub = hub.Subscribe(s->user, p.Session ? p.Session->TokenHash : "");
  std::string hello =
      sseEvent("hello", helloData(Store.UnreadCount(s->user).value_or(0), notify_->svc->Prefs(s->user).ToastOn()));
  s->out = w.StartStream(200);
  if (!s->out) {  // a writer without streams gets the greeting alone
    hub.Unsubscribe(s->sub);
    notify_->streams->release(s->owner, s->actor);
    w.WriteHeader(200);
    w.Write(hello);
    return;
  }
  // "hello" is the first event on the wire because nothing pumps the subscription until open hooks
  // it up.
  if (!s->out->Send(std::move(hello))) {
    hub.Unsubscribe(s->sub);
    notify_->streams->release(s->owner, s->actor);
    return;
  }
  notify_->streams->open(s, now());
}

std::string notifier::streamEnded(const liveStream& ls) {
  // Replays the credentials kept from the opening request, so a login that has ended since is
  // noticed at the next heartbeat. "auth" means the caller no longer passes; "identity" means the
  // same credentials now stand for another user or actor.
  http::Request r = ls.caller.request();
  std::shared_ptr<principal> p = s.authenticate(r);
  if (!p || !p->User) return "auth";
  int64_t actor = actingUser(*p).ID;
  if (p->User->ID != ls.user || actor != ls.actor) return "identity";
  // Unlike the request wrapper, no exception for API tokens.
  if (totpSetupRequired(*p, requestSettings(s, r).Require2FA)) return "auth";
  return "";
}

void notifier::streamBeat() {
  ns.streams->beat(s.now(), [this](const liveStream& ls) { return streamEnded(ls); });
}

// ---- liveStreams ----

std::string sseEvent(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 extra bytes are the fixed parts: 7 for "event: ", 7 for the line break and "data: ", 2
  // for the closing line breaks. The data must hold no raw line break, which would split the
  // event.
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

streamCaller streamCaller::of(const http::Request& r) {
  streamCaller c;
  c.cookie = r.Cookie(kSessionCookie).value_or("");
  c.authorization = r.Headers.Get("Authorization");
  c.forwardedFor = r.Headers.Values("X-Forwarded-For");
  c.realIP = r.Headers.Get("X-Real-IP");
  c.remoteAddr = r.RemoteAddr;
  return c;
}

http::Request streamCaller::request() const {
  http::Request r;
  r.Method = "GET";
  r.Path = "/api/v1/notifications/stream";
  r.Target = r.Path;
  r.RemoteAddr = remoteAddr;
  // This name must match kSessionCookie, which of() read the value from, or authenticating again
  // would find no session.
  if (!cookie.empty()) r.Headers.Set("Cookie", "tp_session=" + cookie);
  if (!authorization.empty()) r.Headers.Set("Authorization", authorization);
  for (const auto& v : forwardedFor) r.Headers.Add("X-Forwarded-For", v);
  if (!realIP.empty()) r.Headers.Set("X-Real-IP", realIP);
  return r;
}

void liveStreams::open(const std::shared_ptr<liveStream>& s, Time now) {
  // The callbacks hold weak pointers because the stream itself owns the connection and
  // subscription they are hooked to; strong ones would form a cycle that keeps it alive.
  std::weak_ptr<liveStream> weak = s;
  std::weak_ptr<liveStreams> self = weak_from_this();
  s->out->OnClose([weak, self] {
    auto st = weak.lock();
    auto keeper = self.lock();
    if (!st || !keeper) return;
    // Set without taking sendMu, because endLocked closes the connection while holding that lock.
    st->ended.store(true);
    keeper->finished(st);
  });
  {
    std::lock_guard lock(mu_);
    s->due = now + heartbeat_;
    // Every stream waits the same interval, so appending keeps byDue_ in due order as long as the
    // times passed in do not go back.
    byDue_.push_back(s);
  }
  s->sub->OnSignal([weak, self] {
    auto st = weak.lock();
    auto keeper = self.lock();
    if (st && keeper) keeper->pump(st);
  });
  // Comes after the signal is hooked; the other way round, a message arriving between the two
  // would lie until the next signal.
  pump(s);  // what was published between subscribing and now
}

void liveStreams::pump(const std::shared_ptr<liveStream>& s) {
  {
    std::lock_guard lock(s->sendMu);
    if (s->ended.load()) return;
    while (auto m = s->sub->TryPop()) {
      if (!s->out->Send(sseEvent(m->Event, *m->Data))) {
        endLocked(*s, "");
        break;
      }
    }
    // Checked after the queue is drained, so messages queued before the subscription closed still
    // go out ahead of "end".
    if (!s->ended.load() && s->sub->Closed()) endLocked(*s, "closed");
    if (!s->ended.load()) return;
  }
  // Runs after sendMu is let go, so wake_ is not called under it.
  finished(s);
}

void liveStreams::endLocked(liveStream& s, std::string_view reason) {
  s.ended.store(true);
  giveBack(s);  // before "end" goes out, so that a caller may open a new stream at once
  if (!reason.empty()) (void)s.out->Send(sseEvent("end", "{\"reason\":\"" + std::string(reason) + "\"}"));
  s.out->Close();
}

streamLimits streamLimits::of(size_t memory) {
  streamLimits l;
  if (memory == 0) return l;
  // With 1 MiB of request memory, half is 524288 bytes, which at 12288 each gives 42 streams, then
  // 42 / 8 = 5 per person and 5 / 4 = 1 per owner. The lower bound of 1 keeps small memories from
  // refusing everyone.
  l.total = std::clamp<size_t>(memory / 2 / kStreamBytes, 1, kMaxStreams);
  l.perUser = std::clamp<size_t>(l.total / 8, 1, kMaxStreamsPerUser);
  l.perOwner = std::clamp<size_t>(l.perUser / 4, 1, kMaxStreamsPerOwner);
  return l;
}

const Fixed* liveStreams::admit(const std::string& owner, int64_t user) {
  streamLimits most = streamLimits::of(memory_ ? memory_() : 0);
  std::lock_guard lock(mu_);
  // All three limits are tested before any count changes, so a refusal leaves nothing to undo.
  if (admitted_ >= most.total) return &errStreamsFull;
  auto byUser = perUser_.find(user);
  if (byUser != perUser_.end() && byUser->second >= most.perUser) return &errTooManyUserStreams;
  auto byOwner = perOwner_.find(owner);
  if (byOwner != perOwner_.end() && byOwner->second >= most.perOwner) return &errTooManyStreams;
  ++perOwner_[owner];
  ++perUser_[user];
  ++admitted_;
  return nullptr;
}

void liveStreams::release(const std::string& owner, int64_t user) {
  std::lock_guard lock(mu_);
  auto byOwner = perOwner_.find(owner);
  auto byUser = perUser_.find(user);
  // An unknown owner or person changes nothing, which keeps the three counts in step. Entries that
  // reach 0 are erased, so the maps hold only those with streams.
  if (byOwner == perOwner_.end() || byUser == perUser_.end()) return;
  if (--byOwner->second == 0) perOwner_.erase(byOwner);
  if (--byUser->second == 0) perUser_.erase(byUser);
  --admitted_;
}

void liveStreams::giveBack(liveStream& s) {
  // Both endLocked and finished come here; the flag lets only the first release, as a second would
  // free a place held by another stream of the same owner.
  if (!s.released.exchange(true)) release(s.owner, s.actor);
}

void liveStreams::finished(const std::shared_ptr<liveStream>& s) {
  giveBack(*s);
  // The close callback, pump and beat may all report the same stream; only the first queues it.
  if (s->swept.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    swept_.push_back(s);
  }
  if (wake_) wake_();
}

void liveStreams::beat(Time now, const std::function<std::string(const liveStream&)>& check) {
  std::vector<std::shared_ptr<liveStream>> due;
  {
    std::lock_guard lock(mu_);
    while (!byDue_.empty() && byDue_.front()->due <= now) {
      due.push_back(std::move(byDue_.front()));
      byDue_.pop_front();
    }
  }
  for (auto& s : due) {
    // An ended stream stays in byDue_ until its due time and is dropped here; whoever ended it
    // sees to finished.
    if (s->ended.load()) continue;
    // Runs with no lock held, since it authenticates the caller again; the stream may end
    // meanwhile, so ended is tested once more under sendMu.
    std::string reason = check(*s);
    {
      std::lock_guard lock(s->sendMu);
      if (!s->ended.load()) {
        if (!reason.empty()) {
          endLocked(*s, reason);
        } else if (!s->out->Send(": ping\n\n")) {
          endLocked(*s, "");
        }
      }
    }
    if (s->ended.load()) {
      finished(s);
      continue;
    }
    std::lock_guard lock(mu_);
    // Counted from this pass and not from the old due time: with a 25 s interval, a stream due at
    // 25 but reached at 40 is next due at 65, so a late loop sends no burst.
    s->due = now + heartbeat_;
    byDue_.push_back(s);
  }
  // Ended streams leave the hub here, never from inside a hub or network callback.
  std::vector<std::shared_ptr<liveStream>> sweep;
  {
    std::lock_guard lock(mu_);
    // Takes the list out under mu_ and unsubscribes after letting it go; streams ended in the loop
    // above are included.
    sweep.swap(swept_);
  }
  for (auto& s : sweep) hub_.Unsubscribe(s->sub);
}

size_t liveStreams::size() const {
  std::lock_guard lock(mu_);
  // Ended streams may still wait in byDue_, so they are left out. While beat is working on due
  // streams they are out of the queue and not counted.
  return size_t(std::count_if(byDue_.begin(), byDue_.end(), [](const auto& s) { return !s->ended.load(); }));
}

}  // namespace tp::server
