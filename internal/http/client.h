// The outbound HTTP client: every call the server makes to another service (the CMS, other
// installations, the identity provider) goes through a `Client` on libcurl.
//
// What every request gets, whatever the caller asks:
//  - the outbound address guard (package netguard) on every connection it dials, a proxy's
//    included; a refused address fails the request with an error that wraps netguard::ErrBlocked;
//  - only http and https (also after a redirect); HTTP/1.1; no signals; no verbose logging;
//  - redirects handed back to the caller unfollowed, unless the request asks to follow them;
//  - cancellation by the request's context (and its deadline), an overall per-request time-out,
//    and a time-out for the answer's headers counted from the moment the request was written;
//  - connection reuse: idle connections are kept per host (limits in `ClientOptions`);
//  - request bodies from memory or streamed from a reader (chunked when the length is unknown);
//    answers read whole (`Do`, with an optional cap) or streamed piece by piece (`Open`).
// Proxies come from the environment when `ClientOptions::ProxyFromEnvironment` is set:
// HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http, NO_PROXY/no_proxy
// exceptions ("*", host names with their subdomains, IP addresses, optional ":port"); localhost
// and loopback addresses never go through a proxy.
//
// Error values: a time-out (overall or header wait) wraps `ErrTimeout`; an ended context wraps
// the context's own error (`ErrCanceled` or `ErrDeadlineExceeded`); a refused
// address wraps `netguard::ErrBlocked`; a failing body reader wraps the reader's error. Error
// texts read like `Get "http://host/p": dial tcp host:port: connect: connection refused`; they
// never carry request or answer headers.
//
// Thread-safety: a `Client` is safe to use from any number of threads at once; requests run on
// the calling thread (no thread of its own). A `Body` belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/http/http.h"

namespace tp::http {

struct ClientOptions {
  // Connection set-up, TCP connect and TLS handshake together.
  std::chrono::milliseconds ConnectTimeout{20'000};
  // Waiting for the answer's headers once the request is written; zero: no limit.
  std::chrono::milliseconds HeaderTimeout{15'000};
  // The whole request, answer body included; zero: no limit (a streamed answer then lives as
  // long as the request's context). A request may set its own.
  std::chrono::milliseconds Timeout{0};
  // Idle connections kept, in total and per host; an idle connection is closed after IdleTimeout.
  size_t MaxIdle = 20;
  size_t MaxIdlePerHost = 8;
  std::chrono::seconds IdleTimeout{90};
  // Proxy settings from the environment (read once, when the client is made).
  bool ProxyFromEnvironment = true;
};

// Pulls the next bytes of a streamed request body into buf (at most n): the count written, 0 at
// the end, or an error that fails the request.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;  // absolute http or https address
  Header Headers;   // sent as given; no "Accept" or "Expect" is added
  // The body: Body, or when Reader is set, the reader's bytes (ContentLength of them, or chunked
  // when ContentLength is negative).
  std::string Body;
  BodyReader Reader;
  int64_t ContentLength = -1;
  Context Ctx = Context::Background();
  // Overall time-out of this request; negative: the client's.
  std::chrono::milliseconds Timeout{-1};
  bool FollowRedirects = false;  // at most 10, http and https only
  // Do: keep at most this many body bytes and stop reading there (Truncated is then set); 0: all.
  size_t BodyLimit = 0;
  // When set, sent verbatim as the request target in place of the URL's path and query.
  std::string Target;
};

struct ClientResponse {
  int Status = 0;
  Header Headers;  // the final answer's headers
  std::string Body;
  bool Truncated = false;  // the body was cut at BodyLimit
};

// A streamed answer body, returned by Client::Open once the headers arrived. Destroying it
// aborts an unfinished transfer. Not safe for concurrent use.
class Body {
 public:
  virtual ~Body() = default;
  virtual int Status() const = 0;
  virtual const Header& Headers() const = 0;
  // Blocks until bytes arrive: the count copied into buf (at most n), 0 at the end, or an error
  // (time-out, cancellation, network failure).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer.
  Result<ClientResponse> Do(const ClientRequest& req) const;
  // Sends the request and returns once the answer's headers arrived; the body is read from the
  // returned stream. The request (its Body and Reader) must outlive the stream.
  Result<std::unique_ptr<Body>> Open(const ClientRequest& req) const;

  const ClientOptions& Options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The standard reason phrase of an HTTP status ("Not Found"), "" for an unknown one.
std::string_view StatusText(int status);

// The proxy for a request to url under the given environment settings ("" for none): the
// rule of the environment proxy described above. Exposed for tests.
std::string ProxyFor(std::string_view url, std::string_view httpProxy, std::string_view httpsProxy,
                     std::string_view noProxy);

}  // namespace tp::http
