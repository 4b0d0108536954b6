// The outbound client on libcurl's multi interface, driven on the calling thread.
//
// Each pooled slot is one multi handle with one easy handle: the multi handle keeps the slot's
// connection alive between requests, so taking an idle slot of the same host reuses its
// connection. A request takes a slot (or makes one), runs the transfer by calling
// curl_multi_perform and curl_multi_poll in a loop that also watches the deadlines and the
// context (whose end wakes the poll through curl_multi_wakeup), and gives the slot back.
// libcurl itself is opened by the first request (curl_lazy.h), not at program start.
#include "internal/http/client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "internal/base/text.h"
#include "internal/http/curl_lazy.h"
#include "internal/http/internal.h"
#include "internal/http/mutex.h"
#include "internal/netguard/ip.h"
#include "internal/netguard/netguard.h"

namespace tp::http {

using Clock = std::chrono::steady_clock;

namespace {

// Counts only unread bytes, and only for streaming transfers: onWrite pauses curl at this mark and
// Read resumes it once less than half of it is left, so the two do not toggle on every small read.
constexpr size_t kStreamBuffer = 256 << 10;  // buffered answer bytes before the transfer pauses
// Longest single wait in drive, so its loop looks at the context and the deadlines again at least
// once a second even when nothing wakes the poll.
constexpr auto kMaxPoll = std::chrono::milliseconds(1000);

// The upper-case name wins, and a variable that is set but empty counts as unset, so the
// lower-case one is still tried.
std::string envOf(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return "";
}

struct URLParts {
  std::string scheme, host, port;  // host without brackets
};

std::optional<URLParts> splitURL(std::string_view url) {
  CURLU* u = curlapi().url();
  if (!u) return std::nullopt;
  std::optional<URLParts> out;
  // CURLU_NON_SUPPORT_SCHEME lets schemes that curl does not know parse too; Start rejects
  // everything but http and https itself.
  if (curlapi().url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts p;
    char* v = nullptr;
    if (curlapi().url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK) p.scheme = LowerASCII(v);
    curlapi().free(v);
    v = nullptr;
    if (curlapi().url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) p.host = LowerASCII(v);
    curlapi().free(v);
    v = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none (443 for https), so
    // the pool key and the NO_PROXY port check work on a definite port.
    if (curlapi().url_get(u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = v;
    curlapi().free(v);
    // curl returns an IPv6 host in brackets; they come off here because the address parser and the
    // NO_PROXY comparison want the bare address. Whoever builds a host:port text must add them
    // again, as connectText does.
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
      p.host = p.host.substr(1, p.host.size() - 2);
    out = std::move(p);
  }
  curlapi().url_cleanup(u);
  return out;
}

bool isLoopbackHost(const std::string& host) {
  // ".localhost" is 10 characters long, so the size test asks for at least one character before
  // the dot.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  auto ip = netguard::IP::Parse(host);
  return ip && ip->IsLoopback();
}

// Whether one NO_PROXY entry exempts host:port.
bool noProxyMatch(std::string entry, const URLParts& u) {
  entry = LowerASCII(entry);
  if (entry == "*") return true;
  std::string port;
  // CIDR entries are tried before any port is split off, and they match only a host written as an
  // IP address: names are not resolved to compare them with a network.
  if (auto ip = netguard::Network::ParseCIDR(entry)) {
    auto hip = netguard::IP::Parse(u.host);
    return hip && ip->Contains(*hip);
  }
  // "[v6]:port", "host:port"
  if (!entry.empty() && entry.front() == '[') {
    // For "[::1]:8080" the bracket closes at index 4, so the port is the text from index 6
    // ("8080") and the entry becomes "::1". An entry without the closing bracket matches nothing.
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  // An entry without a port covers every port of its host.
  if (!port.empty() && port != u.port) return false;
  // Addresses are compared parsed, so two spellings of one IPv6 address match.
  if (netguard::IP::Parse(entry)) return netguard::IP::Parse(entry) == netguard::IP::Parse(u.host);
  // "*.example.com" is cut to ".example.com" and then takes the same path as an entry written with
  // a leading dot: it matches a.example.com and also example.com itself.
  if (entry.starts_with("*.")) entry = entry.substr(1);
  if (entry.starts_with(".")) return u.host.ends_with(entry) || u.host == entry.substr(1);
  // The added dot keeps the match on a label boundary: "example.com" covers a.example.com but not
  // notexample.com.
  return u.host == entry || u.host.ends_with("." + entry);
}

// The "dial tcp" style text of a failed connect.
std::string connectText(CURL* e, CURLcode rc, const URLParts& u, const char* errbuf) {
  long osErr = 0;
  curlapi().easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  std::string hp = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  if (rc == CURLE_COULDNT_RESOLVE_HOST) return "dial tcp " + hp + ": lookup " + u.host + ": no such host";
  // The reason comes from the most exact source there is: the system's error number, then curl's
  // message for this transfer, then its general text for the code.
  std::string why = osErr ? LowerASCII(std::strerror(int(osErr))) : (errbuf[0] ? errbuf : curlapi().easy_strerror(rc));
  return "dial tcp " + hp + ": connect: " + why;
}

// Wakes a transfer's poll when its context ends; detached from the multi handle when done.
struct Waker {
  // Guards multi against a context callback on another thread: finish clears the pointer under
  // this lock, so a wakeup never reaches a handle that went back to the pool or was destroyed.
  internal::Mutex mu;
  CURLM* multi TP_GUARDED_BY(mu) = nullptr;
  // Set before the lock is taken, and read by drive on each round, so the end of the context is
  // noticed whether or not the wakeup itself was sent.
  std::atomic<bool> fired{false};
};

}  // namespace

std::string ProxyFor(std::string_view url, std::string_view httpProxy, std::string_view httpsProxy,
                     std::string_view noProxy) {
  auto u = splitURL(url);
  if (!u) return "";
  std::string proxy(u->scheme == "https" ? httpsProxy : u->scheme == "http" ? httpProxy : "");
  // Loopback hosts go direct whatever NO_PROXY says. Any scheme other than http and https has no
  // proxy either.
  if (proxy.empty() || isLoopbackHost(u->host)) return "";
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    // Commas and blanks both separate entries; "a, b" yields "a", an empty item that is skipped,
    // and "b".
    size_t comma = rest.find_first_of(", ");
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty() && noProxyMatch(std::string(item), *u)) return "";
  }
  return proxy;
}

// One pooled transfer slot: a multi handle that holds the connection and its one easy handle.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idleSince;
  Slot() {
    multi = curlapi().multi_init();
    easy = curlapi().easy_init();
    // One request at a time runs in a slot, so a single cached connection is enough, and the
    // slot's key describes exactly that connection.
    curlapi().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    // The easy handle goes first. By then finish has taken it out of the multi handle, which must
    // hold no transfer when it is cleaned up.
    if (easy) curlapi().easy_cleanup(easy);
    if (multi) curlapi().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Client::Impl {
  ClientOptions opts;
  std::string httpProxy, httpsProxy, noProxy;

  internal::Mutex mu;
  // Ordered by idleSince because give stamps the time and appends under the same lock; take relies
  // on that when it stops pruning at the first slot that is young enough.
  std::deque<std::unique_ptr<Slot>> idle TP_GUARDED_BY(mu);  // oldest first

  std::unique_ptr<Slot> take(const std::string& key) {
    internal::MutexLock lk(mu);
    auto now = Clock::now();
    // Drop slots idle for too long (their connections are closed by now anyway).
    while (!idle.empty() && now - idle.front()->idleSince > opts.IdleTimeout) idle.pop_front();
    // Searches from the newest end, since the connection used last is the least likely to have
    // been closed by the server.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key == key) {
        auto s = std::move(*it);
        // Turns the reverse iterator into a forward one to the same element: base() points one
        // past it, hence the next() first. The slot was moved out already, so only an empty
        // pointer is erased.
        idle.erase(std::next(it).base());
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->key = key;
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    // A slot whose handles could not be created is dropped here instead of being handed to a later
    // request.
    if (!s->multi || !s->easy) return;
    internal::MutexLock lk(mu);
    s->idleSince = Clock::now();
    size_t same = 0;
    for (auto& o : idle) same += o->key == s->key;
    if (same >= opts.MaxIdlePerHost) {
      // The host is at its limit, so its oldest slot makes way: the first match from the front is
      // the one idle longest. Its destructor closes the connection.
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if ((*it)->key == s->key) {
          idle.erase(it);
          break;
        }
      }
    }
    idle.push_back(std::move(s));
    while (idle.size() > opts.MaxIdle) idle.pop_front();
  }
};

namespace {

// One running request.
class Transfer : public Body {
 public:
  // Keeps a reference to req, not a copy. For a streamed answer the caller's request must
  // therefore stay alive as long as the Body, since drive, prefix and the read callback go on
  // using it.
  Transfer(std::shared_ptr<Client::Impl> c, const ClientRequest& req, bool streaming)
      : c_(std::move(c)), req_(req), streaming_(streaming) {}

  ~Transfer() override { finish(); }

  Err Start() {
    auto u = splitURL(req_.URL);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      return fail(tp::Error("unsupported or malformed address"));
    }
    url_ = *u;
    proxy_ = c_->opts.ProxyFromEnvironment ? ProxyFor(req_.URL, c_->httpProxy, c_->httpsProxy, c_->noProxy) : "";
    // The proxy is part of the key, so a connection made through a proxy is never reused for a
    // direct request or for another proxy.
    slot_ = c_->take(url_.scheme + "://" + url_.host + ":" + url_.port + "|" + proxy_);
    CURL* e = slot_->easy;
    // Clears the options of the slot's previous request but keeps its live connection. Everything
    // below must therefore be set again for each request, and nothing may be set before this call.
    curlapi().easy_reset(e);
    errbuf_[0] = 0;
    curlapi().easy_setopt(e, CURLOPT_URL, req_.URL.c_str());
    curlapi().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curlapi().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curlapi().easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curlapi().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curlapi().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curlapi().easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Sends the path as written; curl would otherwise fold "/../" and "/./" sequences.
    curlapi().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curlapi().easy_setopt(e, CURLOPT_MAXAGE_CONN, long(c_->opts.IdleTimeout.count()));
    // Set even when proxy_ is empty: without this option curl would read the proxy variables of
    // the environment itself and bypass the choice made by ProxyFor.
    curlapi().easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    // Keeps a proxy's answer to CONNECT away from onHeader, which would take its status and
    // headers for those of the real answer.
    curlapi().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (req_.FollowRedirects) {
      curlapi().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curlapi().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    if (!req_.Target.empty()) curlapi().easy_setopt(e, CURLOPT_REQUEST_TARGET, req_.Target.c_str());
    guard_.Install(e, c_->opts.ConnectTimeout);

    // Method and body.
    const std::string& m = req_.Method;
    // POST, PUT and PATCH count as having a body even when it is empty, so they go out with a body
    // length of zero.
    hasBody_ = req_.Reader || !req_.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      curlapi().easy_setopt(e, CURLOPT_NOBODY, 1L);
      hasBody_ = false;
    } else if (hasBody_) {
      curlapi().easy_setopt(e, CURLOPT_POST, 1L);
      int64_t len = req_.Reader ? req_.ContentLength : int64_t(req_.Body.size());
      curlapi().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(len));
      curlapi().easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curlapi().easy_setopt(e, CURLOPT_READDATA, this);
      // A reused connection that the server closed meanwhile makes curl send the request again on a
      // new one: an in-memory body rewinds for that, a streamed one cannot.
      curlapi().easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curlapi().easy_setopt(e, CURLOPT_SEEKDATA, this);
      // PUT, PATCH and others use curl's POST machinery for the body; only the method word on the
      // request line is replaced.
      if (m != "POST") curlapi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      curlapi().easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (m != "GET") curlapi().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // With no body to send, the wait for the answer's headers may begin as soon as the connection
    // is ready.
    bodyDone_ = !hasBody_;

    // Headers: the caller's, and no default Accept or Expect of curl's own.
    bool accept = false;
    for (auto& [k, v] : req_.Headers.Fields()) {
      if (internal::EqualFold(k, "Accept")) accept = true;
      // In curl's header list "Name;" sends the header with an empty value, while "Name:" would
      // remove it.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = curlapi().slist_append(headers_, line.c_str());
    }
    if (!accept) headers_ = curlapi().slist_append(headers_, "Accept:");
    // A request that asks for "Connection: close" leaves no connection in the pool.
    if (internal::EqualFold(req_.Headers.Get("Connection"), "close"))
      curlapi().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (!req_.Headers.Has("Expect")) headers_ = curlapi().slist_append(headers_, "Expect:");
    // curl keeps the pointer and does not copy the list, so headers_ must live until finish has
    // detached it from the handle.
    curlapi().easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curlapi().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curlapi().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curlapi().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curlapi().easy_setopt(e, CURLOPT_WRITEDATA, this);

    auto start = Clock::now();
    // A negative request timeout means the client's default; zero means no overall limit. With the
    // request at -1 and the client at 30 s, the deadline is 30 s from here.
    auto timeout = req_.Timeout.count() >= 0 ? req_.Timeout : c_->opts.Timeout;
    if (timeout.count() > 0) deadline_ = start + timeout;

    waker_ = std::make_shared<Waker>();
    {
      internal::MutexLock lk(waker_->mu);  // no other thread sees it yet; the analysis asks for it
      waker_->multi = slot_->multi;
    }
    // The callback holds only a weak reference, so one that runs after the transfer is gone finds
    // nothing to wake.
    std::weak_ptr<Waker> weak = waker_;
    if (curlapi().multi_add_handle(slot_->multi, e) != CURLM_OK)
      return fail(tp::Error("http: cannot start the request"));
    // Tells finish that the handle has to be removed; after a failed add it must not be.
    added_ = true;
    ctxReg_ = req_.Ctx.OnDone([weak] {
      if (auto w = weak.lock()) {
        w->fired = true;
        internal::MutexLock lk(w->mu);
        if (w->multi) curlapi().multi_wakeup(w->multi);
      }
    });
    registered_ = true;
    // Returns when the final answer's headers are complete. Body bytes that came in the same step
    // already wait in buf_ for Read or Finish.
    return drive([this] { return headersDone_; });
  }

  // Do: reads the rest and hands over the answer.
  Result<ClientResponse> Finish() {
    // A condition that is never true drives the transfer to its end, so no error here means the
    // whole body, or its part up to BodyLimit, is in buf_.
    if (Err e = drive([] { return false; }); e) return e;
    ClientResponse r;
    r.Status = status_;
    r.Headers = std::move(headers_in_);
    r.Body = std::move(buf_);
    r.Truncated = truncated_;
    finish();
    return r;
  }

  int Status() const override { return status_; }
  const Header& Headers() const override { return headers_in_; }

  Result<size_t> Read(char* out, size_t n) override {
    // A failure sticks: every later Read returns the same error.
    if (err_) return err_;
    if (n == 0) return size_t(0);
    if (bufPos_ >= buf_.size() && !done_) {
      if (Err e = drive([this] { return bufPos_ < buf_.size(); }); e) return e;
    }
    if (bufPos_ >= buf_.size()) {
      // The transfer may have failed in the same step that brought the last bytes.
      if (Err e = doneErr(); e) return e;
      // Gives the connection back at the end of the body rather than when the Body is destroyed.
      // Further reads come here again and return 0, as finish may be called repeatedly.
      finish();
      return size_t(0);
    }
    size_t k = std::min(n, buf_.size() - bufPos_);
    std::memcpy(out, buf_.data() + bufPos_, k);
    bufPos_ += k;
    if (bufPos_ == buf_.size()) {
      buf_.clear();
      bufPos_ = 0;
    }
    if (paused_ && buf_.size() - bufPos_ < kStreamBuffer / 2) {
      // Cleared before the resume because easy_pause may deliver the held bytes at once, and
      // onWrite may then pause again. In the other order that new pause would be forgotten and the
      // transfer would stall.
      paused_ = false;
      curlapi().easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    return k;
  }

 private:
  // Runs the transfer on the calling thread until ready() holds, the transfer ends or a limit
  // strikes. No error can also mean that it ended with ready() still false, so Read looks at the
  // buffer again afterwards.
  template <class Pred>
  Err drive(Pred ready) {
    if (err_) return err_;
    while (!ready()) {
      if (done_) return doneErr();
      if (waker_->fired || req_.Ctx.Done()) {
        Err why = req_.Ctx.Error();
        return fail(tp::WrapText(why ? why : ErrCanceled, prefix() + (why ? why.Text() : "context canceled")));
      }
      auto now = Clock::now();
      std::optional<Clock::time_point> until = deadline_;
      // The context's deadline only shortens the wait; its passing is reported through the context
      // check above, with the context's own error.
      if (auto cd = req_.Ctx.Deadline(); cd && (!until || *cd < *until)) until = cd;
      if (deadline_ && now >= *deadline_) {
        return fail(tp::WrapText(ErrTimeout, prefix() + "timeout awaiting response (Client.Timeout exceeded)"));
      }
      if (headerWaitFrom_ && !headersDone_ && c_->opts.HeaderTimeout.count() > 0) {
        auto hd = *headerWaitFrom_ + c_->opts.HeaderTimeout;
        if (now >= hd) return fail(tp::WrapText(ErrTimeout, prefix() + "timeout awaiting response headers"));
        if (!until || hd < *until) until = hd;
      }
      int running = 0;
      // All curl callbacks run inside this call (or easy_pause in Read), on this thread, so the
      // transfer's fields need no lock.
      curlapi().multi_perform(slot_->multi, &running);
      int left = 0;
      while (CURLMsg* msg = curlapi().multi_info_read(slot_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          doneCode_ = msg->data.result;
          // A failure before the headers leaves this false, so Start reports it. If the headers
          // came first, Start succeeds and the failure surfaces from Read or Finish.
          if (!headersDone_) headersDone_ = doneCode_ == CURLE_OK;
        }
      }
      // The header timeout starts only when the body has been handed to curl and the connection is
      // set up (a non-zero pretransfer time), so a slow connect or a long upload does not use it
      // up.
      if (!headerWaitFrom_ && bodyDone_) {
        curl_off_t pre = 0;
        curlapi().easy_getinfo(slot_->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre > 0) headerWaitFrom_ = Clock::now();
      }
      if (done_ || ready()) continue;
      auto wait = kMaxPoll;
      if (until) {
        // The cast rounds down, so a millisecond is added: with 2.6 ms left it waits 3. Without it
        // the last fraction would become a wait of 0 and the loop would spin until the deadline.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()) + std::chrono::milliseconds(1);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      // No event announces that the connection has become ready, so the loop checks every 10 ms
      // until the header wait has its start.
      if (!headerWaitFrom_ && bodyDone_) wait = std::min(wait, std::chrono::milliseconds(10));
      long curlWait = -1;
      curlapi().multi_timeout(slot_->multi, &curlWait);
      // curl's own timers (retries, connect limits) must be served on time; -1 means it has none.
      if (curlWait >= 0) wait = std::min(wait, std::chrono::milliseconds(curlWait));
      curlapi().multi_poll(slot_->multi, nullptr, 0, int(wait.count()), nullptr);
    }
    return {};
  }

  // Once the transfer is done: its failure (a cut at BodyLimit is none), or no error.
  Err doneErr() {
    if (doneCode_ != CURLE_OK && !(doneCode_ == CURLE_WRITE_ERROR && truncated_)) return fail(curlError(doneCode_));
    return {};
  }

  std::string prefix() const {
    std::string m = req_.Method.empty() ? "Get" : req_.Method;
    if (m.size() > 1) {
      std::string rest = LowerASCII(m.substr(1));
      m = m.substr(0, 1) + rest;
    }
    return m + " \"" + req_.URL + "\": ";
  }

  Err curlError(CURLcode rc) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_READ_ERROR) {
      // curl only knows that the callback gave up; the reader's own error tells why and stays
      // testable through the wrap.
      if (readErr_) return tp::WrapText(readErr_, prefix() + readErr_.Text());
    }
    // Must come before the general connect case: a refusal by the guard reaches curl as an
    // ordinary failed connect.
    if (guard_.Refused() && rc == CURLE_COULDNT_CONNECT) {
      return tp::WrapText(netguard::ErrBlocked, prefix() + "refused by policy: " + netguard::ErrBlocked.err().Text());
    }
    // Start gives curl no overall timeout, as drive watches that itself, and passes the connect
    // limit to the guard; hence the wording of a failed dial.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return tp::WrapText(ErrTimeout, prefix() + "dial tcp: i/o timeout");
    }
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      return tp::Error(prefix() + connectText(slot_->easy, rc, url_, errbuf_));
    }
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) return tp::Error(prefix() + "proxyconnect: lookup failed");
    std::string why = errbuf_[0] ? errbuf_ : curlapi().easy_strerror(rc);
    return tp::Error(prefix() + why);
  }

  // The error text must be built before this call, as it is in doneErr: curlError still reads the
  // slot's handle, which finish gives away.
  Err fail(Err e) {
    err_ = e;
    finish();
    return e;
  }

  // Detaches from the context and gives the slot back. Idempotent.
  void finish() {
    if (registered_) {
      req_.Ctx.Unregister(ctxReg_);
      registered_ = false;
    }
    if (waker_) {
      // Waits for a callback that is just sending its wakeup; after this the slot may change
      // owner.
      internal::MutexLock lk(waker_->mu);
      waker_->multi = nullptr;
    }
    if (slot_) {
      if (added_) curlapi().multi_remove_handle(slot_->multi, slot_->easy);
      added_ = false;
      // The handle outlives this transfer in the pool, so its pointers to the error buffer and the
      // header list are cleared before the slot is given back.
      curlapi().easy_setopt(slot_->easy, CURLOPT_ERRORBUFFER, nullptr);
      curlapi().easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, nullptr);
      c_->give(std::move(slot_));
    }
    if (headers_) {
      curlapi().slist_free_all(headers_);
      headers_ = nullptr;
    }
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t max = size * n;
    if (t->req_.Reader) {
      auto r = t->req_.Reader(buf, max);
      if (!r.ok()) {
        t->readErr_ = r.error();
        return CURL_READFUNC_ABORT;
      }
      // A read of 0 bytes is the reader's end of body.
      if (*r == 0) t->bodyDone_ = true;
      return std::min(*r, max);
    }
    size_t k = std::min(max, t->req_.Body.size() - t->sent_);
    std::memcpy(buf, t->req_.Body.data() + t->sent_, k);
    t->sent_ += k;
    if (k == 0 || t->sent_ == t->req_.Body.size()) t->bodyDone_ = true;
    return k;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    // A Reader's bytes are gone once read, so curl is told that it cannot rewind, and the request
    // fails instead of being sent again with part of its body.
    if (t->req_.Reader || origin != SEEK_SET || offset < 0 || size_t(offset) > t->req_.Body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent_ = size_t(offset);
    t->bodyDone_ = t->sent_ == t->req_.Body.size() && !t->req_.Body.empty();
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a new answer: an interim 1xx, a followed redirect and the final one
    // all pass here, and only the last one's headers remain.
    if (line.starts_with("HTTP/")) {
      t->headers_in_ = Header();
      t->headersDone_ = false;
      size_t sp = line.find(' ');
      // In "HTTP/1.1 200 OK" the blank is at index 8, so the three characters from index 9 give
      // 200.
      t->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      // The blank line after an interim answer such as 100 does not end the wait; the real status
      // line is still to come.
      if (t->status_ >= 200 || t->status_ == 0) {
        // A redirect that is followed starts another answer; its headers reset this one's.
        t->headersDone_ = !(t->req_.FollowRedirects && t->status_ >= 300 && t->status_ < 400 &&
                            !t->headers_in_.Get("Location").empty());
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      t->headers_in_.Add(std::string(line.substr(0, colon)), std::string(v));
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->streaming_) {
      // Checked before appending, so the unread bytes may pass the mark by one chunk. On a pause
      // curl keeps this chunk and delivers it again, so none of it may be stored here.
      if (t->buf_.size() - t->bufPos_ >= kStreamBuffer) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->buf_.append(data, len);
      return len;
    }
    // With a limit of 1000 and 900 bytes held, a chunk of 300 adds 100 and sets truncated_. A body
    // of exactly the limit is not cut, and 0 means no limit.
    if (t->req_.BodyLimit > 0 && t->buf_.size() + len > t->req_.BodyLimit) {
      t->buf_.append(data, t->req_.BodyLimit - t->buf_.size());
      t->truncated_ = true;
      return 0;  // stops the transfer; the cut body is the answer
    }
    t->buf_.append(data, len);
    return len;
  }

  std::shared_ptr<Client::Impl> c_;
  const ClientRequest& req_;
  bool streaming_;
  URLParts url_;
  std::string proxy_;
  std::unique_ptr<Slot> slot_;
  netguard::Guard guard_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::shared_ptr<Waker> waker_;
  uint64_t ctxReg_ = 0;
  bool registered_ = false;
  bool added_ = false;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> headerWaitFrom_;

  bool hasBody_ = false;
  bool bodyDone_ = false;
  size_t sent_ = 0;
  Err readErr_;

  int status_ = 0;
  Header headers_in_;
  bool headersDone_ = false;
  std::string buf_;
  // Bytes before this were already handed out; buf_ is emptied only when all of it has been read.
  size_t bufPos_ = 0;
  bool paused_ = false;
  bool truncated_ = false;
  bool done_ = false;
  CURLcode doneCode_ = CURLE_OK;
  Err err_;
};

}  // namespace

// The proxy variables are read once, here; later changes to the environment do not affect this
// client. Transfers share the Impl, so an open Body may outlive its Client.
Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  if (opts.ProxyFromEnvironment) {
    impl_->httpProxy = envOf("HTTP_PROXY", "http_proxy");
    impl_->httpsProxy = envOf("HTTPS_PROXY", "https_proxy");
    impl_->noProxy = envOf("NO_PROXY", "no_proxy");
  }
}

Client::~Client() = default;

const ClientOptions& Client::Options() const { return impl_->opts; }

Result<ClientResponse> Client::Do(const ClientRequest& req) const {
  Transfer t(impl_, req, false);
  if (Err e = t.Start(); e) return e;
  return t.Finish();
}

Result<std::unique_ptr<Body>> Client::Open(const ClientRequest& req) const {
  auto t = std::make_unique<Transfer>(impl_, req, true);
  if (Err e = t->Start(); e) return e;
  return std::unique_ptr<Body>(std::move(t));
}

// Gives views of string literals, valid for the whole run. A code not listed, such as 299, gives
// an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- The blocking client of tests and the health probe ----

Result<SimpleResponse> Do(std::string_view method, std::string_view hostPort, std::string_view target,
                          const Header& headers, std::string_view body, std::chrono::milliseconds timeout) {
  TP_ASSIGN_OR_RETURN(auto hp, SplitHostPort(hostPort));
  // Made on the first call and shared by all later ones. The header timeout is off, so the
  // caller's timeout alone limits the wait for an answer.
  static const Client* client = [] {
    ClientOptions o;
    o.ProxyFromEnvironment = false;
    o.HeaderTimeout = std::chrono::milliseconds(0);
    return new Client(o);  // never destroyed: used until exit
  }();
  ClientRequest req;
  req.Method = std::string(method);
  std::string host = hp.first.find(':') != std::string::npos ? "[" + hp.first + "]" : hp.first;
  // The URL only says where to connect; the caller's target goes out unchanged through Target, so
  // tests can send forms that a URL parser would alter or reject.
  req.URL = "http://" + host + ":" + hp.second + "/";
  req.Target = target.empty() ? "/" : std::string(target);
  req.Headers = headers;
  if (!headers.Has("Host")) req.Headers.Set("Host", std::string(hostPort));
  // Unless the caller sets the header, each call uses a connection of its own, and no idle one
  // lingers at a server that a test is about to stop.
  if (!headers.Has("Connection")) req.Headers.Set("Connection", "close");
  req.Body = std::string(body);
  req.Timeout = timeout;
  auto res = client->Do(req);
  if (!res.ok()) {
    if (Is(res.error(), ErrTimeout)) {
      // Rebuilt because the client's own text would name the URL above, which ends in "/" and does
      // not show the target asked for.
      return tp::Error(std::string(method) + " http://" + std::string(hostPort) + std::string(target) +
                       ": timeout awaiting response");
    }
    return res.error();
  }
  SimpleResponse r;
  r.Status = res->Status;
  r.Headers = std::move(res->Headers);
  r.Body = std::move(res->Body);
  return r;
}

}  // namespace tp::http
