// Package server: the one HTTP handler of the process and the holder of all shared state.
//
// `Server` is made once by `New` before the listener starts and never replaced. Its plain fields
// are only read after `New` returns; everything that changes sits behind its own mutex or atomic
// pointer, as each field says. Every API handler is a method of `Server`; routes are registered
// once, inside `New`.
//
// Thread-safety: `ServeHTTP` and every handler may run concurrently on many worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/filetree.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/gate.h"
#include "internal/server/security.h"

namespace tp::store {
class Store;
}

namespace tp::server {

using http::Request;
using http::ResponseWriter;

// The start-up values that the entry point hands to `New` with the store.
struct ServerOptions {
  std::optional<FileTree> AdminFS;  // the front-end files, rooted at their "dist" folder
  bool Secure = false;              // cookies marked Secure, HSTS sent
  std::string Version;
  std::string BuildDate;
  Clock Now;  // empty: the system clock
  std::string DataDir;
  std::string EncryptionKey;  // raw TP_ENCRYPTION_KEY text, may be empty
  std::string SetupToken;
  std::string TrustedProxies;  // the raw list text
};

// A background loop: runs until its context ends.
struct Loop {
  std::string name;
  std::function<void(const Context&)> run;
};

class Server {
 public:
  // The one store; owned by the entry point, which closes it after the server stops.
  store::Store& Store;
  const std::optional<FileTree> AdminFS;
  const bool Secure;
  const std::string Version;
  const std::string BuildDate;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The entry of every request.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // ServeHTTP as a handler for the HTTP server.
  http::Handler Handler();

  // The background loops, in the order in which the entry point starts them.
  std::vector<Loop> Loops();

  // The current time by the server's clock.
  Time now() const { return now_(); }
  // The current security settings.
  std::shared_ptr<const SecuritySettings> securitySettings() const { return security_.load(); }

 private:
  friend std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);
  Server(store::Store& st, ServerOptions& opts);

  void routes();

  // Health and the embedded front end.
  void healthz(ResponseWriter& w, Request& r);
  http::Handler adminHandler();

  Clock now_;
  http::Mux mux_;
  std::string build_;   // front-end build hash
  std::string commit_;  // source revision of the build
  std::string csp_;     // the content-security policy
  Time started_;

  // Sign-in throttles; each guards itself.
  loginLimiter limiter_;      // failed sign-ins per client address
  loginLimiter tokenLimit_;   // bad bearer tokens per client address
  loginLimiter acctLimiter_;  // failed re-checks of one's own password or code, per account
  acctGate gate_;             // progressive per-account sign-in delay
  hashSem hashSem_;           // at most four password checks at a time
  std::function<void(Duration)> sleep_;  // the account gate's waits
  std::string setupToken_;

  SecurityPtr security_;  // replaced whole on save
  secretbox::Box box_;    // seals TOTP secrets; its key source is shared by every other box
};

// Builds the server in its fixed order; cannot fail.
std::unique_ptr<Server> New(store::Store& st, ServerOptions opts);

// The front-end build hash: 12 hex digits of the SHA-256 of "index.html", "dev" without one.
std::string adminBuild(const std::optional<FileTree>& fs);
// The source revision recorded at build time (12 characters, "-dirty" for a modified tree).
std::string vcsCommit();

// Replies (see reply.cc).
// A JSON reply: content type "application/json; charset=utf-8", compact encoding and a newline.
// Generic objects come out with sorted keys, records in field order.
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v);
void writeError(ResponseWriter& w, int status, const Err& err);
void writeCodeParams(ResponseWriter& w, int status, std::string code, std::string msg,
                     boost::json::object params);
template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string msg, Pairs&&... pairs);
void storeErr(ResponseWriter& w, const Err& err);
// Reads a JSON body (at most 1 MiB) into target; on false the 400 answer has been written.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target);
// Like decode, but an empty body is accepted and leaves target unchanged.
template <class T>
bool decodeOpt(ResponseWriter& w, Request& r, T& target);
// A named path part as a signed 64-bit integer; on nullopt the 400 answer has been written.
std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name);

// The body limit of decode and decodeOpt.
inline constexpr size_t kMaxJSONBody = 1 << 20;

}  // namespace tp::server

#include "internal/server/reply_impl.h"  // IWYU pragma: export
