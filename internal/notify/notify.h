// Package notify: the notification service. Notification types and categories with each user's
// preferences (catalog.cc), the mail texts in five languages (texts.cc), the live hub of open
// event streams (hub.cc), mail rendering and the SMTP client (mail.cc, mail_smtp.cc) and the
// service that stores notices, pushes them live and drains the mail queue (service.cc).
//
// Thread-safety: the catalog, the texts and the rendering functions are pure and may be called
// from any thread. `Hub` and `Service` are safe for concurrent use (see each class). `SMTPSender`
// keeps no state between calls: one value may send on several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/store.h"

namespace tp::notify {

// ---- Types, categories and preferences (catalog.cc) ----

// One row of the fixed category table: the channels on by default, whether the user may turn the
// category off, whether only administrators receive it.
struct Category {
  std::string ID;
  bool App = false;
  bool Mail = false;
  bool Mandatory = false;
  bool Admin = false;
};

// The category table in its fixed order.
std::span<const Category> Categories();

// The category of a notification type, "" for an unknown type.
std::string_view CategoryOf(std::string_view type);

// A user's override of one category; unset means the category's default.
struct Choice {
  std::optional<bool> App;
  std::optional<bool> Mail;

  static auto JSONFields() {
    return json::List{json::OmitEmpty("app", &Choice::App), json::OmitEmpty("mail", &Choice::Mail)};
  }
};

// One line of the preferences screen: the category and the channels in effect for the user.
struct Row {
  std::string ID;
  bool App = false;
  bool Mail = false;
  bool Mandatory = false;
  bool Admin = false;
  bool AppOn = false;
  bool MailOn = false;

  static auto JSONFields() {
    return json::List{json::F("id", &Row::ID),         json::F("app", &Row::App),
                      json::F("mail", &Row::Mail),     json::F("mandatory", &Row::Mandatory),
                      json::F("admin", &Row::Admin),   json::F("app_on", &Row::AppOn),
                      json::F("mail_on", &Row::MailOn)};
  }
};

// One user's preferences; stored as the text `String` gives.
struct Prefs {
  std::map<std::string, Choice> Choices;
  std::optional<bool> Toast;  // unset: pop-ups on; only false is ever stored

  // The stored JSON text: "choices" (sorted keys), then "toast" when set.
  std::string String() const;
  bool ToastOn() const { return !Toast.has_value() || *Toast; }
  // Whether the user receives the category on the channel ("app" or "mail").
  bool Wants(std::string_view category, std::string_view channel, bool admin) const;
  // The preferences screen: 12 rows for a user, 14 for an administrator.
  std::vector<Row> Rows(bool admin) const;
  // Applies the user's submitted choices; unknown and mandatory categories are skipped, and a
  // choice equal to the category's default clears the override.
  void Apply(const std::map<std::string, Choice>& submitted);

  static auto JSONFields() {
    return json::List{json::F("choices", &Prefs::Choices), json::OmitEmpty("toast", &Prefs::Toast)};
  }
};

// The preferences of a stored text; "" and undecodable parts give defaults.
Prefs ParsePrefs(std::string_view text);

// ---- Texts and languages (texts.cc) ----

// One of "en", "de", "fr", "it", "es" ("en" for anything else).
std::string NormLocale(std::string_view lang);
// The first supported language an Accept-Language header names (quality values ignored), or "".
std::string MatchAcceptLanguage(std::string_view header);
// The text of key in lang with params filled in; a "#one" form when "count" is 1; English when the
// language lacks the key; the key itself when no table has it.
std::string T(std::string_view lang, std::string_view key, const boost::json::object* params = nullptr);
// The one-line text of a notification: the key is the type, or "type.variant" when params hold a
// non-empty text "variant".
std::string Line(std::string_view lang, std::string_view type, const boost::json::object& params);

// ---- Live hub (hub.cc) ----

// One live event: its name and its data as a JSON text, shared by every recipient.
struct Message {
  std::string Event;
  std::shared_ptr<const std::string> Data;
};

// One open live stream of one user in one browser session. Holds up to 32 messages; the stream
// drains them. Thread-safety: every method may be called from any thread.
class Sub {
 public:
  static constexpr size_t kRoom = 32;

  Sub(int64_t user, std::string session) : User(user), Session(std::move(session)) {}
  Sub(const Sub&) = delete;
  Sub& operator=(const Sub&) = delete;

  const int64_t User;
  const std::string Session;  // hash of the session token

  // The oldest queued message, or nullopt.
  std::optional<Message> TryPop();
  // Waits until a message is queued or the subscription is closed, at most d; true when either.
  bool WaitFor(std::chrono::steady_clock::duration d);
  // Whether the subscription was closed (raised once, stays raised).
  bool Closed() const;
  // Sets the function called after each queued message and once at closing, possibly while the
  // hub's lock is held: it must be quick, must not block and must not call into the Hub.
  // Replaces an earlier one.
  void OnSignal(std::function<void()> fn);

 private:
  friend class Hub;
  bool offer(const Message& m);  // false when full
  void close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;     // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::function<void()> signal_;  // guarded by mu_
};

// The registry of open subscriptions. Publishing never waits: a full subscription loses the
// message. Thread-safety: every method may be called from any thread; one mutex guards the map.
class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::shared_ptr<Sub> Subscribe(int64_t user, std::string sessionHash);
  // Removes the subscription, then closes it. The stream calls it on every way out.
  void Unsubscribe(const std::shared_ptr<Sub>& s);
  // Offers the event (data: a JSON text) to every subscription of the user.
  void Publish(int64_t user, std::string event, std::string data);
  void CloseSession(std::string_view sessionHash);
  void CloseUser(int64_t user);
  void CloseAll();
  // The number of subscriptions of the user (0 when the user has no entry).
  size_t Count(int64_t user) const;
  // Whether the user has an entry in the registry.
  bool HasUser(int64_t user) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::set<std::shared_ptr<Sub>>> subs_;  // guarded by mu_
};

// ---- Mail rendering and sending (mail.cc, mail_smtp.cc) ----

// The settings of one send, the password in clear.
struct SMTPConfig {
  std::string Host;
  int Port = 0;
  std::string Security;  // "starttls", "tls" or "none"
  std::string Username;  // empty: no authentication
  std::string Password;
  std::string FromName;
  std::string FromAddr;
};

// Subject, plain text and HTML of one mail.
struct Rendered {
  std::string Subject;
  std::string Text;
  std::string HTML;
};

// A bundle (at least one item) in the language, with the sender name ("" gives "TavrinPublish")
// and the public base address ("" gives a mail without links).
Rendered Render(std::string_view lang, std::string_view fromName, std::string_view baseURL,
                const std::vector<store::MailItem>& items);
// The administrator's test mail.
Rendered RenderTest(std::string_view lang, std::string_view fromName);
// The link into the front end ("" without base address).
std::string appLink(std::string_view base, std::string_view path);
// The complete MIME message (multipart/alternative, quoted-printable), ready for DATA.
std::string BuildMessage(std::string_view fromName, std::string_view fromAddr, std::string_view to, Time date,
                         std::string_view subject, std::string_view text, std::string_view html);

// Whether text is exactly one bare mail address ("local@domain", both dot-atoms in the standard
// syntax, non-ASCII letters allowed): no display name, angle brackets, comments or blanks.
bool BareAddress(std::string_view text);

// A mail sender; the one seam the tests replace.
class Sender {
 public:
  virtual ~Sender() = default;
  // Delivers msg to one recipient; one of the "smtp.*" coded errors, or none.
  virtual Err Send(const Context& ctx, const SMTPConfig& cfg, std::string_view to, std::string_view msg) = 0;
};

// The SMTP client: implicit TLS, STARTTLS or plain; AUTH PLAIN or LOGIN; every address passes the
// outbound address guard. A sender or recipient address outside ASCII goes with SMTPUTF8, and
// to a server that does not offer it not at all ("smtp.utf8Unsupported"). Certificates are checked against the system's
// roots (SSL_CERT_FILE is honoured) and the host name; TLS 1.2 at least.
class SMTPSender : public Sender {
 public:
  // For connecting; 0 means 30 s. The conversation after connecting ends within twice this span.
  std::chrono::milliseconds Timeout{0};

  Err Send(const Context& ctx, const SMTPConfig& cfg, std::string_view to, std::string_view msg) override;
};

// ---- The service (service.cc) ----

// The data of the live event "notification".
struct Live {
  store::Notification Notification;
  int64_t Unread = 0;
  bool Toast = true;
  bool Merged = false;

  static auto JSONFields() {
    return json::List{json::F("notification", &Live::Notification), json::F("unread", &Live::Unread),
                      json::F("toast", &Live::Toast), json::F("merged", &Live::Merged)};
  }
};

// What the service is made with; `New` fills every empty field with its default.
struct Config {
  store::Store* Store = nullptr;  // REQUIRES: set, and outlives the service
  Clock Now;                      // default: the system clock
  // The current SMTP settings and whether mail is configured; default: never configured.
  std::function<std::pair<SMTPConfig, bool>()> SMTP;
  // The public base address for links; default "" (no links).
  std::function<std::string()> BaseURL;
  std::shared_ptr<notify::Sender> Sender;  // default: an SMTPSender
  std::chrono::seconds BundleQuiet{0};     // default 60 s
  std::chrono::seconds BundleMax{0};       // default 300 s
};

// Stores notices, pushes them live and drains the mail queue. Thread-safety: every method may be
// called from any thread; runs of ProcessMail take turns on sendMu_.
class Service {
 public:
  explicit Service(Config cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  notify::Hub& hub() { return hub_; }
  const Config& config() const { return cfg_; }

  // The user's preferences (a store error reads as none stored).
  notify::Prefs Prefs(int64_t userID);
  // Delivers one notification to each recipient (an entry with ID 0 is skipped): in-app and live
  // per the preferences, and an item in the recipient's mail bundle (bundleKey, else the type)
  // when mail is configured. Failures are logged, never reported.
  void Deliver(const std::vector<store::User>& recipients, std::string_view type, const boost::json::object& params,
               std::string_view link, int64_t packageID, std::string_view groupKey, std::string_view bundleKey,
               bool noMailWhenMerged);
  // Sends "unread" with the user's unread count to the user's streams.
  void PublishUnread(int64_t userID);
  // One run of the mail queue: the due mails, at most 50; stops between mails once ctx ends.
  // The number sent.
  int ProcessMail(const Context& ctx);
  // Renders and sends the test mail at once with the given settings, bypassing the queue.
  Err SendTest(const Context& ctx, std::string_view to, std::string_view lang, const SMTPConfig& cfg);
  // Deletes notices read more than `days` days ago and mails that ended more than 30 days ago.
  // The number of notices deleted and the error of the mail purge.
  std::pair<int64_t, Err> Purge(int days);

 private:
  void sendOne(const Context& ctx, const store::Mail& m, const SMTPConfig& smtp, const std::string& base, Time now,
               int& sent);

  Config cfg_;
  notify::Hub hub_;
  std::mutex sendMu_;  // one ProcessMail run at a time
};

// Makes the service with defaults filled in.
std::unique_ptr<Service> New(Config cfg);

}  // namespace tp::notify
