// The notification service: stores in-app notices, pushes them to live streams, collects mail
// items into bundles and drains the mail queue with back-off.
#include <time.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {

namespace {

// These two apply when Config leaves the bundle times at zero or below. A mail falls due 60 s
// after its latest item, but no later than 300 s after its first.
constexpr auto kDefaultQuiet = std::chrono::seconds(60);
constexpr auto kDefaultMax = std::chrono::seconds(300);
// Bounds each queued send in sendOne, so that one stalled server conversation cannot hold up the
// rest of the run for longer.
constexpr auto kSendLimit = std::chrono::seconds(120);
constexpr int kMailKeepDays = 30;

// Seconds until the next attempt, by the number of failed sends before this one; after the last
// step the mail has failed for good (seven attempts in all).
constexpr std::array<int64_t, 6> kBackoff = {60, 300, 900, 3600, 10800, 21600};

// The time `days` calendar days before t, in the local time zone.
int64_t daysBefore(Time t, int days) {
  // Works on calendar fields instead of subtracting 86400 s per day, so the wall-clock time stays
  // the same across a daylight-saving change. mktime normalises a day below 1: 5 March less 10
  // days is day -5, which becomes 23 February outside leap years.
  time_t secs = static_cast<time_t>(Unix(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  tm.tm_mday -= days;
  // Lets mktime find out whether daylight saving holds on the target date. The flag of t kept here
  // would shift the result by an hour across a change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// The stored text of a failed send: "code: message" for a coded error, else its text.
std::string failureText(const Err& err) {
  if (const auto* c = apierr::As(err)) return c->Code + ": " + c->Msg;
  return err.Text();
}

}  // namespace

// Replaces the settings left empty, so the methods can call them unchecked. Store has no fallback:
// the caller must set it.
Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Now) cfg_.Now = SystemClock();
  // Reports mail as not configured: Deliver then stores in-app notices only and ProcessMail
  // returns 0.
  if (!cfg_.SMTP) cfg_.SMTP = [] { return std::pair<SMTPConfig, bool>{SMTPConfig{}, false}; };
  if (!cfg_.BaseURL) cfg_.BaseURL = [] { return std::string(); };
  if (!cfg_.Sender) cfg_.Sender = std::make_shared<SMTPSender>();
  if (cfg_.BundleQuiet.count() <= 0) cfg_.BundleQuiet = kDefaultQuiet;
  if (cfg_.BundleMax.count() <= 0) cfg_.BundleMax = kDefaultMax;
}

std::unique_ptr<Service> New(Config cfg) { return std::make_unique<Service>(std::move(cfg)); }

// A failed read counts as no stored choices, so a store failure here does not stop the delivery.
notify::Prefs Service::Prefs(int64_t userID) {
  auto text = cfg_.Store->NotifyPrefs(userID);
  return ParsePrefs(text.ok() ? *text : std::string());
}

// Handles recipients one by one; a failure is logged and the loop goes on. The in-app notice comes
// before the mail, because only storing it tells whether it merged, which can rule the mail out.
void Service::Deliver(const std::vector<store::User>& recipients, std::string_view type,
                      const boost::json::object& params, std::string_view link, int64_t packageID,
                      std::string_view groupKey, std::string_view bundleKey, bool noMailWhenMerged) {
  std::string_view category = CategoryOf(type);
  if (category.empty()) {
    Logf("notify: unknown type {}", type);
    return;
  }
  bool mandatory = categoryByID(category).first.Mandatory;
  int64_t now = Unix(cfg_.Now());
  bool mailOn = cfg_.SMTP().second;
  int64_t quiet = cfg_.BundleQuiet.count(), max = cfg_.BundleMax.count();

  for (const auto& u : recipients) {
    if (u.ID == 0) continue;
    notify::Prefs prefs = Prefs(u.ID);
    bool admin = u.IsAdmin();
    bool merged = false;
    if (prefs.Wants(category, "app", admin)) {
      store::Notification n;
      n.UserID = u.ID;
      n.Type = std::string(type);
      n.Params = params;
      n.Link = std::string(link);
      n.PackageID = packageID;
      n.GroupKey = std::string(groupKey);
      n.CreatedAt = now;
      auto added = cfg_.Store->AddNotification(n);
      if (!added.ok()) {
        Logf("notify: store for user {}: {}", u.ID, added.error().Text());
      } else {
        // Stays false when the user refused the in-app notice or storing it failed, so
        // noMailWhenMerged cannot suppress the mail in those cases.
        merged = *added;
        // The count is read after the insert and so includes this notice. If it cannot be read,
        // the live message says 0.
        Live live{n, cfg_.Store->UnreadCount(u.ID).value_or(0), prefs.ToastOn(), merged};
        hub_.Publish(u.ID, "notification", json::Marshal(live).value_or("null"));
      }
    }
    if (!mailOn || u.Email.empty() || !prefs.Wants(category, "mail", admin) || (merged && noMailWhenMerged)) {
      continue;
    }
    store::MailItem item{std::string(type), params, std::string(link), now, mandatory};
    // Without a bundle key, notices of the same type collect in one mail.
    std::string key(bundleKey.empty() ? type : bundleKey);
    // With the default times and a first item at 0, an item at 90 gives min(300, 150) = 150 and
    // one at 290 gives min(300, 350) = 300.
    auto due = [&](int64_t first) { return std::min(first + max, now + quiet); };
    // The third argument is the age limit for joining: at 310 it is 10, so a bundle begun at 0
    // takes no more items and a new one starts.
    if (auto id = cfg_.Store->EnqueueMail(u.ID, key, now - max, due, item); !id.ok()) {
      Logf("notify: enqueue mail for user {}: {}", u.ID, id.error().Text());
    }
  }
}

void Service::PublishUnread(int64_t userID) {
  auto n = cfg_.Store->UnreadCount(userID);
  if (!n.ok()) return;
  hub_.Publish(userID, "unread", "{\"unread\":" + std::to_string(*n) + "}");
}

// The lock admits one run at a time; two at once could read the same due mail and send it twice.
// Returns the number of mails the sender accepted.
int Service::ProcessMail(const Context& ctx) {
  std::lock_guard lock(sendMu_);
  auto [smtp, configured] = cfg_.SMTP();
  if (!configured) return 0;
  // One time serves the whole run: it selects the due mails, goes into the messages and is the
  // base of the retry times.
  Time now = cfg_.Now();
  auto due = cfg_.Store->DueMails(Unix(now));
  if (!due.ok()) {
    Logf("notify: mail queue: {}", due.error().Text());
    return 0;
  }
  std::string base = cfg_.BaseURL();
  int sent = 0;
  for (const auto& m : *due) {
    if (ctx.Done()) break;
    sendOne(ctx, m, smtp, base, now, sent);
  }
  return sent;
}

void Service::sendOne(const Context& ctx, const store::Mail& m, const SMTPConfig& smtp, const std::string& base,
                      Time now, int& sent) {
  store::Store& st = *cfg_.Store;
  // Deliver does not take sendMu_, so items can be queued while this mail is being sent. The store
  // is told how many this run has read.
  int seen = static_cast<int>(m.Items.size());
  auto user = st.GetUser(m.UserID);
  if (!user.ok()) {
    if (Is(user.error(), store::ErrNotFound)) {
      (void)st.MailDrop(m.ID, "account not found", seen);
    } else {
      // A passing store failure must not lose the notices: the mail waits for the next run.
      Logf("notify: mail {} to user {}: {}", m.ID, m.UserID, user.error().Text());
    }
    return;
  }
  std::string_view reason;
  if (user->Disabled()) {
    reason = "account disabled";
  } else if (user->Email.empty()) {
    reason = "account has no e-mail address";
  } else if (m.Items.empty()) {
    reason = "empty";
  }
  if (!reason.empty()) {
    (void)st.MailDrop(m.ID, reason, seen);
    return;
  }

  Rendered r = Render(user->MailLocale(), smtp.FromName, base, m.Items);
  std::string msg = BuildMessage(smtp.FromName, smtp.FromAddr, user->Email, now, r.Subject, r.Text, r.HTML);
  // The limit sits on a derived context, so a send that runs into it leaves ctx itself untouched
  // and counts below as a failed attempt.
  Err err = cfg_.Sender->Send(ctx.WithTimeout(kSendLimit), smtp, user->Email, msg);
  if (!err) {
    (void)st.MailSentOK(m.ID, user->Email, r.Subject, seen);
    ++sent;
    return;
  }
  if (ctx.Done()) return;  // stopped by shutdown, not refused by the server: no attempt counted
  // Attempts counts the failures before this one: 0 gives now + 60, 5 gives now + 21600, and 6
  // lies past the table and gives 0, which ends the retries.
  int64_t next =
      m.Attempts < static_cast<int>(kBackoff.size()) ? Unix(now) + kBackoff[static_cast<size_t>(m.Attempts)] : 0;
  (void)st.MailAttemptFailed(m.ID, user->Email, r.Subject, failureText(err), next);
  Logf("notify: mail {} to user {} failed (attempt {}): {}", m.ID, m.UserID, m.Attempts + 1, err.Text());
}

// Sends at once with the settings passed in, not those of cfg_.SMTP, and leaves the queue and its
// lock alone. The error goes straight back to the caller.
Err Service::SendTest(const Context& ctx, std::string_view to, std::string_view lang, const SMTPConfig& cfg) {
  Rendered r = RenderTest(lang, cfg.FromName);
  std::string msg = BuildMessage(cfg.FromName, cfg.FromAddr, to, cfg_.Now(), r.Subject, r.Text, r.HTML);
  return cfg_.Sender->Send(ctx, cfg, to, msg);
}

// The day count applies to notices; mails have their own fixed period. If the notices fail, the
// mails are not tried; if only the mails fail, the notice count is returned beside the error.
std::pair<int64_t, Err> Service::Purge(int days) {
  Time now = cfg_.Now();
  auto n = cfg_.Store->PurgeNotifications(daysBefore(now, days));
  if (!n.ok()) return {0, n.error()};
  auto mails = cfg_.Store->PurgeMails(daysBefore(now, kMailKeepDays));
  return {*n, mails.ok() ? Err() : mails.error()};
}

}  // namespace tp::notify
