// The project's HTTP types: requests, response writers, handlers, the route multiplexer, cookies
// and the server. Handlers and tests see only these types; the network transport (Boost.Beast and
// Asio) stays inside transport.cc.
//
// Thread-safety: a Request and its ResponseWriter belong to the one worker thread that runs the
// handler (a `Stream` may be used from any thread). `Mux` is built before serving and only read
// afterwards. `Server` methods are safe to call from any thread.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/http/errors.h"

namespace tp::http {

// Header fields; names compare case-insensitively, order of values is kept.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // All values of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // All fields in order (name as first given).
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request cookie.
struct RequestCookie {
  std::string Name;
  std::string Value;
};

// The error of a body read beyond its limit is ErrBodyTooLarge (errors.h).

class Request {
 public:
  std::string Method;    // "GET", "POST", ...
  std::string Target;    // the request target as sent ("/a/b?x=1")
  std::string Path;      // the percent-decoded path
  std::string RawQuery;  // the query without "?"
  std::string Proto = "HTTP/1.1";
  std::string Host;  // the Host header
  Header Headers;
  std::string RemoteAddr;               // the peer as "ip:port" ("[v6]:port" for IPv6)
  bool TLS = false;                     // the connection was TLS (never, for now: TLS ends at the proxy)
  Context Ctx = Context::Background();  // ends when the client goes away or on shutdown
  // The handler runs on a network thread (ServerConfig::NonBlocking) and must not wait. One that
  // can answer at once only while something is free throws WouldWait when it is not, before it
  // reads the body or writes anything; the request then runs again on a worker.
  bool NoWait = false;
  // The caller a Screen recognised from the header alone (a valid session or token), as a key of
  // its own per account ("" for a caller not known yet): the request memory keeps a part for known
  // callers, shared fairly per account (budget.h).
  std::string MemoryAccount;

  // Reads the whole body. Fails with "http: request body too large" once more than limit bytes
  // arrive (the connection is then not reused). Reading twice returns the same bytes.
  Result<std::string> ReadBody(size_t limit);
  // The body source; set by the transport (tests may use SetBody).
  void SetBody(std::string body);
  void SetBodyReader(std::function<Result<std::string>(size_t limit)> reader);
  // Reads the body piece by piece as it arrives (an upload is never held whole): the next bytes,
  // "" at the end. Fails with "http: request body too large" once more than limit bytes arrived
  // in all (or a Content-Length announces more), and the connection is then not reused. A body
  // already in memory is handed out from there; once pieces came from the network, ReadBody fails.
  Result<std::string> ReadBodyPiece(size_t limit);
  // The piece source; set by the transport (without one, pieces come from the whole body). The
  // transport sets one only for a body still on the network when the handler begins.
  void SetBodyPieceReader(std::function<Result<std::string>(size_t limit)> reader);

  // Judges the request once more when its body has come whole: true lets the read hand it out;
  // false means the judge has answered the request (with the refusal it would have given at once).
  // It may hold the handler's writer: it runs only inside the handler's reads.
  using BodyJudge = std::function<bool(Request&)>;
  // Adds a judge, run after those added before. A body that arrives after the handler began (one
  // with a piece source) is judged by the read that completes it, whoever reads it and however:
  // ReadBody before it returns the body, ReadBodyPiece before it returns the piece that completes
  // the Content-Length (or, without one, the end). A reader that returns the end of such a body
  // has judged it. Refused, that read and every later one fail with ErrRequestRefused. A body
  // that was whole before the handler began is not judged again.
  void JudgeAtBodyEnd(BodyJudge judge);
  // Judges a body still on the network now, as its end would, for a handler that reads no further
  // (the rest is never read): false when refused (and answered), and every later read fails. A
  // body that was whole before the handler began, or one judged already, is not judged again.
  bool JudgeBodyNow();
  // A judge refused the request at its body's end (and answered it).
  bool BodyRefused() const { return refused_; }

  // Wildcard values of the matched route ("{id}" and "{rest...}").
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first cookie with this name, if any.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::vector<RequestCookie> Cookies() const;

  // The first value of a query parameter ("" when absent).
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  // Values attached by middleware (the request wrapper's principal, ...).
  std::map<std::string, std::any, std::less<>> Values;

 private:
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::optional<std::string> body_;
  std::function<Result<std::string>(size_t)> bodyReader_;
  std::function<Result<std::string>(size_t)> pieceReader_;
  bool inPieces_ = false;  // ReadBodyPiece took bytes from pieceReader_
  size_t pieceOff_ = 0;    // bytes of body_ handed out as pieces
  bool bodyFailed_ = false;
  Err bodyErr_;
  std::vector<BodyJudge> judges_;
  size_t pieceTotal_ = 0;  // bytes taken from pieceReader_
  bool judged_ = false;    // the late body's end was judged
  bool refused_ = false;
  // Runs the judges once, at the end of a body that came after the handler began; the refusal.
  Err judgeEnd();
  // Whether the pieces read so far complete the body its Content-Length announces.
  bool complete() const;
};

// A long-lived response (server-sent events): owned jointly by the handler's subscribers and the
// transport; holds no worker thread. Send queues bytes for the client; both are safe from any
// thread. After the client goes away Send returns false and the close callback has run.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Send(std::string data) = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs fn once when the stream ends (client gone, Close, or shutdown), usually on a network
  // thread: fn must be quick and must not block. Runs at once when the stream has ended already.
  virtual void OnClose(std::function<void()> fn) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // Sends the status and the headers; later calls are ignored. Write calls it with 200 first.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Write for bytes that stay valid and unchanged for the whole life of the program (compiled-in
  // files): a reply whose one body they are is sent from where they lie, without a copy (see also
  // RegisterStatic).
  virtual bool WriteStatic(std::string_view data) { return Write(data); }
  // Pushes what was written so far to the client (chunked encoding when no length was set).
  virtual bool Flush() = 0;
  // The status sent, or 0 before WriteHeader.
  virtual int Status() const = 0;
  // Turns this response into a long-lived stream after sending the status and headers; the
  // handler may return at once and keep the Stream. nullptr when not supported.
  virtual std::shared_ptr<Stream> StartStream(int status) = 0;
  // Cuts the reply short: what was pushed to the client stays, nothing more is sent (no final
  // chunk, no answer at all when nothing was sent yet) and the connection is closed, so the client
  // sees a broken transfer instead of a complete body. Later writes return false. Ignored after
  // StartStream. The default does nothing (writers without a connection).
  virtual void Abort() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Judges a request from its header alone, before its body is read: true lets it go on (its body is
// read and its handler runs), false means it answered the request. It must not read the body.
using Screen = std::function<bool(ResponseWriter&, Request&)>;

// Thrown by a handler running with Request::NoWait that would have to wait (see there).
struct WouldWait {};

// Registers bytes that stay valid and unchanged for the whole life of the program (a large
// compiled-in file), once, at start. On the first reply that sends them the server finds them in
// the program's own file (compiled-in constants are loaded from it), or else copies them into a
// sealed memory file; a reply whose one body (WriteStatic) lies within them then leaves from that
// file by sendfile: the kernel hands the file's pages to the socket instead of copying the bytes.
// Where neither file serves, the bytes are written as for any static body.
void RegisterStatic(std::string_view bytes);

// Whether c may appear in a header field name or a cookie name (an RFC 7230 token character), or in a
// media type's type, subtype and parameter names.
// Inline and by table: every field of every reply passes through it.
inline bool IsTokenChar(unsigned char c) {
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (int ch = '0'; ch <= '9'; ++ch) t[ch] = true;
    for (int ch = 'a'; ch <= 'z'; ++ch) t[ch] = t[ch - 'a' + 'A'] = true;
    for (char ch : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(ch)] = true;
    return t;
  }();
  return kToken[c];
}

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

// Writes a plain-text error reply (Go's http.Error).
void Error(ResponseWriter& w, std::string_view text, int status);

// A response cookie, written as Go's http.SetCookie writes it.
struct SetCookieSpec {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  int MaxAge = 0;  // 0: no Max-Age; < 0: "Max-Age=0" (delete); > 0: that many seconds
  bool HttpOnly = false;
  bool Secure = false;
  enum class SameSite { Default, Lax, Strict, None } Same = SameSite::Default;
};
void SetCookie(ResponseWriter& w, const SetCookieSpec& c);

// The route multiplexer: patterns "METHOD /path/{name}/{rest...}". The most specific pattern wins
// whatever the registration order; GET also answers HEAD; a path matched only by patterns of other
// methods answers 405 with Allow; no match answers 404 with a plain text. A path with empty
// segments or segments written as "." or ".." is redirected (301) to its clean form for GET and
// HEAD, and matched in its clean form for other methods. Wildcard values are percent-decoded
// ("%2F" stays in its segment; "%2e%2e" is no dot segment but a value "..").
class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;
  // Registers a pattern; a malformed or duplicate pattern is a programming error (throws).
  void Handle(std::string_view pattern, Handler h);
  // Registers a handler that never waits: it answers from memory, without the store, a remote
  // service, a password check or the request body (see ServerConfig::NonBlocking), or it throws
  // WouldWait on a Request::NoWait instead of waiting.
  void HandleNonBlocking(std::string_view pattern, Handler h);
  // Registers a pattern whose requests are first judged by screen from their header (see
  // ServerConfig::Screen); the handler runs only for those it lets go on.
  void HandleScreened(std::string_view pattern, Handler h, Screen screen);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The screen of r's route, for ServerConfig::Screen: false when it answered r. A path the router
  // answers itself (no route, another method, a redirect) is answered here, without the body.
  bool ScreenRequest(ResponseWriter& w, Request& r) const;
  // Whether ServeHTTP answers r without waiting: its route was registered non-blocking, or the
  // router itself answers (no route, another method, a redirect to the clean path).
  bool NonBlocking(const Request& r) const;
  // The registered patterns in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the request memory (ServerConfig::RequestMemory) holds and has refused, for an operator's
// view: the transport keeps it up to date, anyone may read it from any thread.
struct RequestMemoryStats {
  std::atomic<size_t> InUse{0};           // bytes counted now: every byte the connections hold
  std::atomic<uint64_t> Refused{0};       // requests answered 503 "common.busy" for it since start
  std::atomic<size_t> Connections{0};     // connections open now
  std::atomic<size_t> MaxConnections{0};  // the most open at once (ServerConfig::MaxConnections)
  std::atomic<size_t> Total{0};           // ServerConfig::RequestMemory (0: no limit)
};

// What the server's connections hold, each looked at on its own thread (Server::Audit), for tests
// and diagnostics.
struct ServerMemoryAudit {
  struct Conn {
    std::string
        state;  // "idle" (for its next request), "next" (the same, just answered), "header", "body", "active", "stream"
    size_t counted = 0;     // bytes charged to the request memory for the connection
    size_t kept = 0;        // the capacity of what it keeps now, from the buffers themselves
    size_t readBuffer = 0;  // of which its read buffer's
    bool parser = false;    // it keeps a parser
  };
  std::vector<Conn> conns;
};

// An answer the transport writes itself, without a handler (a malformed or oversized header, a
// refusal for the request memory), for ServerConfig::OwnAnswer to dress.
struct OwnAnswer {
  int status = 0;
  Header headers;  // Content-Type, Retry-After, ...; Content-Length and Connection are added after
  std::string body;
};

struct ServerConfig {
  std::string Addr;  // "host:port", ":port", "[::1]:port"; port 0 picks a free port
  http::Handler Handler;
  // The whole request header must arrive within this time (counted from the connection, or from the
  // first byte of a later request on a kept connection); a slower client is disconnected. Zero: no limit.
  std::chrono::milliseconds ReadHeaderTimeout{10'000};
  // A kept-alive connection that brings no next request for this long is closed (within a second
  // more, or a quarter of a shorter time). Zero: no limit.
  std::chrono::milliseconds IdleTimeout{90'000};
  // A request body larger than 1 MiB is streamed to the handler; no byte for this long ends the
  // request (the connection closes and the handler's read fails). Zero: no limit.
  std::chrono::milliseconds BodyProgressTimeout{60'000};
  // A reply the client takes no byte of for this long ends the connection, and the handler's
  // write fails at once. Zero: no limit.
  std::chrono::milliseconds WriteProgressTimeout{45'000};
  // Tells whether the handler answers r without waiting on anything (no store, no remote service,
  // no password check, no request body): such requests are answered on the network thread that
  // read them, without a hand-off to a worker (Request::NoWait; a handler that throws WouldWait
  // there runs again on a worker). Asked only for requests whose body is read whole; unset,
  // every request goes to a worker.
  std::function<bool(const Request&)> NonBlocking;
  // Judges a request whose body is still to come from the network from its header, before the body
  // is read (a body of up to 1 MiB is otherwise read before the handler runs): false when it
  // answered the request, whose body is then never read (skipped when small, else the connection
  // closes). Runs on a worker and may wait (on the store), but never on the client. Unset: every
  // body is read first.
  std::function<bool(ResponseWriter&, Request&)> Screen;
  // The client address a request's header and body bytes count under in RequestMemory (an IPv6
  // address by its /64). Unset: the peer's address.
  std::function<std::string(const Request&)> ClientAddr;
  // Whether a peer address is a proxy whose connections count by the address their header names
  // (ClientAddr): such a peer's connections are never refused at accept for its own address's
  // share of the room. Unset: none is.
  std::function<bool(const std::string& peer)> ProxyPeer;
  // The bytes that requests not yet answered may hold in headers and bodies, across all
  // connections (budget.h says how they are shared): a request that would pass it is answered 503
  // "common.busy" with Retry-After, or closed when its header alone passes it; refusals are logged
  // with the client's address, at most one line a second in all (with the refusals and distinct
  // addresses since the line before). What a request holds within its
  // connection's first kFreeRequestBytes is not counted, and a body counts as it arrives. Zero
  // (the default, for peers in tests and fakes): no limit; a server facing clients sets it
  // (kDefaultRequestMemory).
  size_t RequestMemory = 0;
  static constexpr size_t kDefaultRequestMemory = 32 << 20;
  static constexpr size_t kFreeRequestBytes = 16 << 10;
  // Where the request memory shows what it holds and refused; unset: nowhere.
  std::shared_ptr<RequestMemoryStats> MemoryStats;
  // The most connections open at once. When a new one comes past it (or the process is out of
  // descriptors), the connection that has held memory longest without progress, or else the one
  // that has waited longest for its next request, is closed to admit it; connections whose
  // request runs are never closed for it. Zero: DefaultMaxConnections().
  size_t MaxConnections = 0;
  // The descriptor limit (RLIMIT_NOFILE) less what the store, the CMS client, mail and the log
  // keep: an eighth of it, at least 128.
  static size_t DefaultMaxConnections();
  // Dresses the answers the transport writes itself (400, 413, 431, 501, 503) before they leave:
  // r is the request when its header was read, else nullptr. Runs on a network thread and must not
  // wait. Unset: they leave as the transport wrote them.
  std::function<void(const Request* r, OwnAnswer& a)> DressOwnAnswer;
  int IOThreads = 0;   // network threads; 0: one per usable core, at most 16
  int MaxWorkers = 0;  // bound on worker threads; 0 takes the pool's formula (pool.h)
};

// The HTTP/1.1 server. Each request's handler runs on its own worker thread from an elastic,
// bounded pool (a blocked handler never delays another request while threads are left, and a
// quarter of them is kept for requests whose body is not still on the network). A request body of
// up to 1 MiB is read before the handler runs, after the Screen has judged the header; idle keep-alive connections,
// streams and bodies on their way hold no thread. An exception escaping a handler answers 500 "common.internalError"
// and is logged. Framing is strict: a transfer coding other than "chunked" answers 501; a list of or repeated
// Content-Length, Transfer-Encoding in HTTP/1.0, a folded header line, or a chunk-size line or trailer section of more
// than 8 KiB, answers 400; a header field of 64 KiB or more answers 431.
class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket (so Port() is known).
  Err Listen();
  // Accepts and serves until Shutdown; returns an empty Err after an orderly shutdown.
  Err Serve();
  // Listen then Serve.
  Err ListenAndServe();
  // The bound port (after Listen).
  int Port() const;
  // The worker threads alive now (for tests and diagnostics).
  size_t WorkerThreads() const;
  // What each open connection holds (for tests and diagnostics); waits for the network threads.
  ServerMemoryAudit Audit() const;
  // Stops accepting, closes idle connections and streams, lets running requests finish until the
  // deadline (answering with Connection: close), then closes everything and cancels the contexts of
  // requests still running. Returns when done; Serve then returns an empty Err.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain blocking HTTP/1.1 client for the health probe and tests.
struct SimpleResponse {
  int Status = 0;
  Header Headers;
  std::string Body;
};
Result<SimpleResponse> Do(std::string_view method, std::string_view hostPort, std::string_view target,
                          const Header& headers, std::string_view body, std::chrono::milliseconds timeout);

// Splits "host:port" like Go's net.SplitHostPort ("[::1]:80" → "::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace tp::http
