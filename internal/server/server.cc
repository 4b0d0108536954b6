// Assembly of the one Server and the entry of every request.
#include "internal/server/server.h"

#include <thread>

#include "internal/server/secrets.h"
#include "internal/store/store.h"

namespace tp::buildinfo {
extern const char kRevision[];
extern const bool kModified;
}  // namespace tp::buildinfo

namespace tp::server {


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
  s->box_ = secretbox::New(opts.EncryptionKey, opts.DataDir, std::string(secretbox::labels::TOTP));
  migrateSecrets(st, s->box_);
  warnOpenSetup(st, s->setupToken_);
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

namespace {
constexpr const char* kPrincipalKey = "tp.principal";
}  // namespace

principal* principalFrom(Request& r) {
  auto it = r.Values.find(kPrincipalKey);
  if (it == r.Values.end()) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<principal>>(&it->second);
  return p ? p->get() : nullptr;
}

bool isRead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

void Server::handle(std::string_view pattern, access level, method h, std::initializer_list<routeOption> opts) {
  int flags = 0;
  for (routeOption o : opts) flags |= o;
  routeList_.push_back({std::string(pattern), level, flags});
  mux_.Handle(pattern, [this, level, flags, h](ResponseWriter& w, Request& r) { wrap(w, r, level, flags, h); });
}

void Server::wrap(ResponseWriter& w, Request& r, access level, int flags, method h) {
  w.Headers().Set("X-TP-Build", build_);
  w.Headers().Set("Cache-Control", "no-store");
  if (!isRead(r) && r.Headers.Get("X-TP-CSRF").empty()) {
    writeCode(w, 403, "auth.csrfMissing", "missing X-TP-CSRF header", "header", "X-TP-CSRF");
    return;
  }
  std::shared_ptr<principal> p = authenticate(r);
  if (p) r.Values[kPrincipalKey] = p;
  if (p && p->impersonating()) {
    w.Headers().Set("X-TP-Impersonating", std::to_string(p->User->ID));
    if (!isRead(r) && !(flags & allowWhileImpersonating)) {
      writeCode(w, 403, "auth.impersonationReadOnly",
                "read-only while viewing as another user – return to your own account to make changes");
      return;
    }
  }
  if (level != accessPublic) {
    if (!p) {
      writeCode(w, 401, "auth.required", "authentication required");
      return;
    }
    if (p->ViaToken && (flags & sessionOnly)) {
      writeCode(w, 403, "auth.tokenNotAllowed",
                "this action needs a browser session – it is not available with an API token");
      return;
    }
    if (level == accessAdmin && (!p->User || !p->User->IsAdmin())) {
      writeCode(w, 403, "auth.adminRequired", "administrator rights required");
      return;
    }
    if (!(flags & allowWithout2FA) && !p->ViaToken) {
      bool mfaMissing = p->Actor && !p->Actor->TOTPEnabled && p->Actor->AuthSource != "oidc";
      bool noPasskey = !p->Session || !p->Session->Passkey;
      if (mfaMissing && securitySettings()->Require2FA && noPasskey) {
        writeCode(w, 403, "auth.totpSetupRequired", "two-factor authentication must be set up first");
        return;
      }
    }
  }
  (this->*h)(w, r);
}

std::shared_ptr<principal> Server::authenticate(Request& r) {
  if (auto cookie = r.Cookie("tp_session"); cookie && !cookie->empty()) {
    auto found = Store.SessionUser(*cookie);
    if (!found.ok()) return nullptr;
    auto p = std::make_shared<principal>();
    p->User = found->first;
    p->Actor = found->first;
    p->Session = found->second;
    if (p->Session->ImpersonatingUserID != 0) resolveImpersonation(r, *p);
    return p;
  }
  return authenticateToken(r);
}


}  // namespace tp::server
