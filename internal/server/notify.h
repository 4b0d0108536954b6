// Notifications and mail subsystem of package server (private header): its state class
// `notifyState` (the SMTP password's box, the SMTP settings in memory, the notification service,
// the live streams and the background queue runs started by a retry; its methods are in mail.cc),
// the routing of events to notifications and the live event streams. `pkgNote` is the package
// context of one routed event; `toID`, `toIDs` and `mentionNames` read event data and comment
// texts. `liveStreams` holds every open event stream between its request and its end: streams
// hold no worker thread, their hub subscription pushes messages straight into the HTTP stream, and
// one background loop beats the heartbeat. The settings documents are in mail.h.
//
// Thread-safety: every member of `notifyState` may be used from any thread: the settings are
// swapped whole through an atomic pointer, the service guards itself, the background runs are
// counted under their own mutex. `pkgNote` values belong to the routing of one event on one
// thread. The reading functions are pure. `liveStreams` may be used from any thread: the set of
// streams and the finished list are guarded by mu_; each stream serialises its own writes on its
// sendMu; the hub's signal and the HTTP stream's close callback only take sendMu and mu_, never
// the hub's lock, so they may run while the hub or the network holds its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/notify/notify.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/mail.h"
#include "internal/server/translations.h"
#include "internal/store/accounts.h"
#include "internal/store/content.h"

namespace tp::store {
class Store;
}

namespace tp::server {

class Server;
struct Event;
class liveStreams;

// The loop that beats the live streams' heartbeat.
inline constexpr std::string_view kStreamLoop = "notify.streams";
// The notification worker's loop: housekeeping and the mail queue.
inline constexpr std::string_view kNotifyLoop = "notify.worker";

// ---- The state ----

// The state of the notifications and mail subsystem, made once by `initNotify`.
class notifyState {
 public:
  explicit notifyState(secretbox::Box box) : smtpBox(std::move(box)) {}
  notifyState(const notifyState&) = delete;
  notifyState& operator=(const notifyState&) = delete;
  ~notifyState() { stop(); }

  const secretbox::Box smtpBox;  // the SMTP password's box
  std::atomic<std::shared_ptr<const smtpSettings>> smtp{std::make_shared<const smtpSettings>()};
  std::unique_ptr<notify::Service> svc;      // set once at start-up
  std::shared_ptr<liveStreams> streams;      // set once at start-up (notify.h)
  std::atomic<int64_t> lastHousekeeping{0};  // Unix seconds of the worker's last housekeeping; 0: none yet

  // The current settings as the service needs them, password in clear, and whether mail is
  // configured; a stored password that cannot be opened is logged and reads as not configured.
  std::pair<notify::SMTPConfig, bool> smtpRuntime() const;
  // Validates submitted settings and gives those to save or test: the stored password is kept
  // for the same host (any case) and user name unless a new one is given or clearPassword is set.
  Result<notify::SMTPConfig> resolveSMTP(const smtpInput& in) const;

  // Reads the "smtp" document into memory.
  void loadSMTP(store::Store& st);

  // Runs fn on a thread of its own with a context that ends at stop(); after stop() nothing runs.
  void background(std::function<void(const Context&)> fn);
  // Ends the background runs' context and waits for them (idempotent).
  void stop();

 private:
  Context bg_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;       // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// ---- Event data ----

// A 64-bit id: integers keep their value, floating-point numbers are truncated toward zero,
// anything else (absent, text, boolean) is 0.
int64_t toID(const boost::json::value* v);
int64_t toID(const boost::json::object& data, std::string_view key);
// A list of ids: toID of every element of a list; anything else the empty list.
std::vector<int64_t> toIDs(const boost::json::object& data, std::string_view key);
// The user names mentioned in a text ("@name" after a start or a character that is no letter,
// digit, "_", ".", "@" or "-"; 2 to 64 letters, digits, ".", "_", "-"), trailing ".", "-" and "_"
// stripped, in the order of the text (repeats kept).
std::vector<std::string> mentionNames(std::string_view text);

// Runs the routing of one event; a fault raised inside is logged ("notify TYPE: panic: FAULT")
// and goes no further, so the emitting request or loop carries on.
void guardEvent(std::string_view type, const std::function<void()>& route);

// The package context of one routed event.
struct pkgNote {
  store::Workspace ws;
  store::Package p;
  int64_t actor = 0;  // who caused the event; 0: nobody
  boost::json::object data;

  // "title", "workspace", "package_id" and "workspace_id".
  boost::json::object params() const;
};

// The package's authors in their order, then its creator when not among them.
std::vector<int64_t> authorIDs(const store::Package& p);

// ---- Live streams ----

// What authenticating the stream's request again needs of it.
struct streamCaller {
  std::string cookie;  // the tp_session value, "" for none
  std::string authorization;
  std::vector<std::string> forwardedFor;
  std::string realIP;
  std::string remoteAddr;

  static streamCaller of(const http::Request& r);
  // A GET request carrying the same credentials and client address.
  http::Request request() const;
};

// How many live streams one browser session (or, for an API token, one user) may hold open;
// one more is refused with errTooManyStreams, and the front end then polls.
inline constexpr size_t kMaxStreamsPerOwner = 8;
// How many one signed-in person may hold over all his sessions and tokens (errTooManyUserStreams),
// and how many the server holds in all (errStreamsFull): each holds a connection for as long as
// the client keeps it, so signing in again and again opens no more.
inline constexpr size_t kMaxStreamsPerUser = 32;
inline constexpr size_t kMaxStreams = 10000;
// What one open stream holds of the request memory (its connection, its cycle and what waits to
// be sent), measured at 8.8 KB counted and up to 12 KB resident.
inline constexpr size_t kStreamBytes = 12 << 10;

// The stream limits for a request memory of `memory` bytes (0: no limit): streams together fill
// at most the half kept for known callers, one account at most an eighth of that, one session a
// quarter of its account's; never more than the fixed limits above.
struct streamLimits {
  size_t total = kMaxStreams;
  size_t perUser = kMaxStreamsPerUser;
  size_t perOwner = kMaxStreamsPerOwner;
  static streamLimits of(size_t memory);
};

// One open event stream.
struct liveStream {
  std::shared_ptr<notify::Sub> sub;
  std::shared_ptr<http::Stream> out;
  streamCaller caller;
  int64_t user = 0;                   // the effective user when the stream opened
  int64_t actor = 0;                  // the signed-in person when it opened
  std::string owner;                  // what the per-owner cap counts it against (the session, else the user)
                                      // (the per-person cap counts it against actor)
  std::mutex sendMu;                  // one writer at a time, so events keep their order
  std::atomic<bool> ended{false};     // "end" sent or the connection gone
  std::atomic<bool> swept{false};     // handed to the sweep that unsubscribes it
  std::atomic<bool> released{false};  // its place among the owner's streams given back
  Time due{};                         // the next heartbeat; guarded by liveStreams::mu_
};

// The text of one event on the wire: "event: NAME\ndata: JSON\n\n".
std::string sseEvent(std::string_view name, std::string_view data);

class liveStreams : public std::enable_shared_from_this<liveStreams> {
 public:
  // wake asks the heartbeat loop for a pass soon (finished streams are then unsubscribed).
  // memory: the request memory's total in bytes, which the limits derive from (streamLimits).
  liveStreams(notify::Hub& hub, Duration heartbeat, std::function<void()> wake, std::function<size_t()> memory = {})
      : hub_(hub), heartbeat_(heartbeat), wake_(std::move(wake)), memory_(std::move(memory)) {}
  liveStreams(const liveStreams&) = delete;
  liveStreams& operator=(const liveStreams&) = delete;

  Duration heartbeat() const { return heartbeat_; }

  // Reserves a place for one more stream of the owner and of the signed-in person (user): the
  // refusal when the owner's, the person's or the server's places are all taken, else nullptr.
  // The place is given back when the stream opened with it has finished, or by release for a
  // stream that never opened.
  const Fixed* admit(const std::string& owner, int64_t user);
  void release(const std::string& owner, int64_t user);

  // Takes over a stream whose "hello" went out: hooks it to its subscription and its connection
  // and delivers what was queued meanwhile. The first heartbeat is due one interval after now.
  void open(const std::shared_ptr<liveStream>& s, Time now);
  // One heartbeat pass: finished streams leave the hub; each stream due at now is asked
  // check (a reason ends it with "end", "" pings it).
  void beat(Time now, const std::function<std::string(const liveStream&)>& check);
  // Streams still open.
  size_t size() const;

 private:
  // Writes the queued messages; a closed subscription ends the stream with "closed".
  void pump(const std::shared_ptr<liveStream>& s);
  // REQUIRES: s.sendMu held. Sends "end" with the reason (none when empty), closes the HTTP stream.
  void endLocked(liveStream& s, std::string_view reason);
  // Queues an ended stream for the sweep and wakes the loop.
  void finished(const std::shared_ptr<liveStream>& s);
  // Gives the stream's place back, once.
  void giveBack(liveStream& s);

  notify::Hub& hub_;
  const Duration heartbeat_;
  const std::function<void()> wake_;
  const std::function<size_t()> memory_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<liveStream>> byDue_;        // guarded by mu_; in due order
  std::vector<std::shared_ptr<liveStream>> swept_;       // guarded by mu_; ended, still subscribed
  std::map<std::string, size_t, std::less<>> perOwner_;  // guarded by mu_; streams admitted
  std::map<int64_t, size_t> perUser_;                    // guarded by mu_; likewise per person
  size_t admitted_ = 0;                                  // guarded by mu_; likewise in all
};

// ---- The routing and the worker ----

// The steps of the notifications that read the rest of the server: a view made per use on the
// server's shared services and the notifications state (it holds nothing of its own). Tests call
// the worker's step, a deadline pass and a heartbeat pass directly.
class notifier {
 public:
  notifier(Server& s, notifyState& ns) : s(s), ns(ns) {}

  // The event sink: routes one event to its recipients; a fault is logged, never passed on.
  void onEvent(const Event& e, const jobAccessFunc& accessOf);
  void routeEvent(const Event& e, const jobAccessFunc& accessOf);
  // Recipients: every administrator (disabled ones too); the accounts of ids that exist, are
  // enabled, may see the package and are not its actor nor in skip; who may publish it; the
  // visible accounts mentioned in a text.
  std::vector<store::User> admins();
  std::vector<store::User> visibleUsers(const pkgNote& n, const std::vector<int64_t>& ids,
                                        const std::set<int64_t>& skip = {});
  std::vector<int64_t> publishers(const pkgNote& n);
  std::vector<store::User> mentionedUsers(const pkgNote& n, std::string_view text);
  // One package notification to the accounts (link "" for the package).
  void deliverPkg(const pkgNote& n, std::string_view type, const std::vector<store::User>& to,
                  const boost::json::object& extra = {}, std::string_view link = "");
  // A live "package" event {"package_id", "state"} to every open stream of an account that may
  // see the package, its actor's included: their open views of it read it again. Nothing is
  // stored.
  void pushPackage(const pkgNote& n);
  // The worker: housekeeping at its first step and every 600 s, the mail queue at the others.
  void workerStep(const Context& ctx);
  void housekeeping();  // deadlines, then the retention purge
  void checkDeadlines();
  // Live streams: why the stream's caller may go on no more ("" when he may); one heartbeat pass.
  std::string streamEnded(const liveStream& ls);
  void streamBeat();

 private:
  Server& s;
  notifyState& ns;
};

}  // namespace tp::server
