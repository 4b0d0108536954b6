// Assembly of the one Server and the entry of every request.
#include "internal/server/server.h"

#include <thread>

#include "internal/store/store.h"

namespace tp::buildinfo {
extern const char kRevision[];
extern const bool kModified;
}  // namespace tp::buildinfo

namespace tp::server {

namespace {
// The associated-data label of sealed TOTP secrets.
constexpr const char* kTOTPLabel = "tavrinpublish/totp-secret";
}  // namespace

std::string vcsCommit() {
  std::string rev = buildinfo::kRevision;
  if (rev.empty()) return "";
  rev = rev.substr(0, 12);
  if (buildinfo::kModified) rev += "-dirty";
  return rev;
}

Server::Server(store::Store& st, ServerOptions& opts)
    : Store(st),
      AdminFS(std::move(opts.AdminFS)),
      Secure(opts.Secure),
      Version(opts.Version.empty() ? "dev" : opts.Version),
      BuildDate(opts.BuildDate),
      now_(opts.Now ? opts.Now : SystemClock()),
      limiter_(now_),
      tokenLimit_(now_),
      acctLimiter_(now_),
      gate_(now_),
      hashSem_(4),
      sleep_([](Duration d) { std::this_thread::sleep_for(d); }),
      setupToken_(opts.SetupToken) {}

Server::~Server() = default;

std::unique_ptr<Server> New(store::Store& st, ServerOptions opts) {
  // The multiplexer and the build facts, then the clock shared with the store.
  std::unique_ptr<Server> s(new Server(st, opts));
  s->commit_ = vcsCommit();
  if (!st.HasClock()) st.SetClock(s->now_);
  s->started_ = s->now();
  SetTrustedProxies(opts.TrustedProxies);
  s->build_ = adminBuild(s->AdminFS);
  s->csp_ = buildCSP(s->AdminFS ? s->AdminFS->Open("index.html") : std::nullopt);
  s->security_.store(loadSecurity(st));
  s->box_ = secretbox::New(opts.EncryptionKey, opts.DataDir, kTOTPLabel);
  s->routes();
  return s;
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  setSecurityHeaders(w, r, csp_, Secure);
  mux_.ServeHTTP(w, r);
}

http::Handler Server::Handler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::vector<Loop> Server::Loops() { return {}; }

void Server::routes() {
  mux_.Handle("GET /healthz", [this](ResponseWriter& w, Request& r) { healthz(w, r); });
  if (AdminFS) mux_.Handle("GET /", adminHandler());
}

}  // namespace tp::server
