// Assembly of the one Server and the entry of every request.
#include <thread>

#include "internal/base/buildinfo.h"
#include "internal/base/log.h"
#include "internal/base/loops.h"
#include "internal/netguard/ip.h"
#include "internal/server/cms.h"
#include "internal/server/editor.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/packages.h"
#include "internal/server/perms.h"
#include "internal/server/preview.h"
#include "internal/server/publish.h"
#include "internal/server/ratelimit.h"
#include "internal/server/remote.h"
#include "internal/server/scim.h"
#include "internal/server/secrets.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/server/translations.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
// The caller as the current judgement found it (Server::caller): looked up once per judgement.
constexpr const char* kLookupKey = "tp.lookup";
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
      now_(opts.Now ? opts.Now : SystemClock()) {
  signin_ = std::make_unique<signinState>(now_, opts);
  perms_ = std::make_unique<permState>();
  ws_ = std::make_unique<wsState>();
  pkg_ = std::make_unique<pkgState>();
  editor_ = std::make_unique<editorState>(SystemClock());  // the collection cache ages in real time
  pub_ = std::make_unique<publishState>();
}

Server::~Server() { StopLoops(); }

std::unique_ptr<Server> New(store::Store& st, ServerOptions opts) {
  // The multiplexer and the build facts, then the clock shared with the store.
  std::unique_ptr<Server> s(new Server(st, opts));
  s->loops_ = std::make_unique<LoopRunner>();
  s->commit_ = vcsCommit();
  if (!st.HasClock()) st.SetClock(s->now_);
  s->started_ = s->now();
  SetTrustedProxies(opts.TrustedProxies);
  if (!trustedProxiesConfigured()) {
    Log("WARNING: no trusted proxies are set – X-Forwarded-For is believed from every loopback and private "
        "address, so any client on the local network can choose its own address and escape the "
        "per-address limits; set -trusted-proxies (TP_TRUSTED_PROXIES) to the reverse proxy's address");
  }
  s->limits_ = std::make_unique<rateLimits>(s->now_);
  s->docs_ = std::make_unique<docCache>();
  (void)visualJS();  // the script's hash, integrity value and tag, computed once at start
  s->build_ = adminBuild(s->AdminFS);
  s->encodeHealthParts();
  s->csp_ = buildCSP(s->AdminFS ? s->AdminFS->Open("index.html") : std::nullopt);
  s->security_.store(loadSecurity(st));
  s->signin_->totpBox = secretbox::New(opts.EncryptionKey, opts.DataDir, std::string(secretbox::labels::TOTP));
  migrateSecrets(st, s->signin_->totpBox);
  s->remote_ = std::make_unique<remoteState>(s->signin_->totpBox.With(secretbox::labels::RemoteToken));
  s->cms_ = std::make_unique<cmsState>(st, s->now_, s->signin_->totpBox.With(secretbox::labels::CMSToken),
                                       s->signin_->totpBox.With(secretbox::labels::CMSWebhookSecret));
  // The workspace code reads the media folders and the page tree through the CMS caches.
  s->ws_->folders = [srv = s.get()](const Context& ctx) -> Result<std::vector<cms::Folder>> {
    TP_ASSIGN_OR_RETURN(cms::Client c, srv->cms_->client(srv->cms_->config()));
    TP_ASSIGN_OR_RETURN(auto list, srv->cms_->folders(ctx, c));
    return *list;
  };
  s->ws_->pages = [srv = s.get()](const Context& ctx) { return srv->cms_->tree(ctx); };
  s->cms_->load();
  s->initNotify(opts.StreamHeartbeat);
  s->initSSO();
  s->scim_ = std::make_unique<scimState>();
  // The translation settings, the access to jobs and what the work after a publish needs.
  s->trans_ = std::make_unique<transState>();
  s->trans_->set(loadTranslations(st));
  s->trans_->accessOf = [srv = s.get()](const Context& ctx, const store::User& u) {
    return newJobAccess(ctx, srv->Store, *srv->cms_,
                        [&](const store::Workspace& ws) { return srv->wsContext(u, ws, nullptr); });
  };
  s->trans_->env = std::make_unique<transPublishEnv>(
      transPublishEnv{st, *s->cms_, s->editor_->collections, s->now_,
                      [srv = s.get()](std::string action, boost::json::object details) {
                        srv->auditSystem(std::move(action), std::move(details));
                      },
                      [srv = s.get()](std::string type, boost::json::object data) {
                        srv->emit(Event{std::move(type), Unix(srv->now()), std::move(data)});
                      }});
  s->pkg_->jobForItem = [srv = s.get()](const store::PackageItem& it) {
    return jobForItem(*srv->trans_, srv->Store, it);
  };
  s->pkg_->sourceLang = [srv = s.get()] { return srv->trans_->sourceLang(); };
  warnOpenSetup(st, s->signin_->setupToken);
  s->routes();
  return s;
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  std::optional<forwardTo> to;
  if (!routeOf(w, r, true, to)) return;
  if (!to) return mux_.ServeHTTP(w, r);
  // The body goes to the other side as it arrives; its end is judged before the last of it leaves.
  r.JudgeAtBodyEnd([this, &w, &to](Request& r) { return judgeForwarded(w, r, *to); });
  forward(*remote_, build_, w, r, *to);
}

bool Server::routeOf(ResponseWriter& w, Request& r, bool take, std::optional<forwardTo>& to) {
  r.Values.erase(kLookupKey);  // a new judgement looks the caller up anew
  setSecurityHeaders(w, r, csp_, Secure);
  if (!mayForward(r)) return true;
  auto found = forwardRoute(r);
  if (found.ok() && *found && take) found = takePlace(r, std::move(**found));
  if (!found.ok()) {
    remoteRefusal(build_, w, found.error());
    return false;
  }
  to = std::move(*found);
  if (to) r.MemoryAccount = accountKey(to->user);
  return true;
}

http::Handler Server::Handler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Server::ConfigureHTTP(http::ServerConfig& cfg) {
  cfg.Handler = Handler();
  cfg.NonBlocking = [this](const http::Request& r) { return NonBlocking(r); };
  // A request is judged from its header before its body is read, on the way of ServeHTTP: one that
  // remote forwarding takes as forwarding judges it, every other by its local route.
  cfg.Screen = [this](ResponseWriter& w, Request& r) {
    std::optional<forwardTo> to;
    if (!routeOf(w, r, false, to)) return false;
    return to || mux_.ScreenRequest(w, r);
  };
  cfg.ClientAddr = [](const http::Request& r) { return clientIP(r); };
  cfg.ProxyPeer = [](const std::string& peer) { return proxyTrusted(netguard::IP::Parse(peer)); };
  cfg.RequestMemory = http::ServerConfig::kDefaultRequestMemory;
  cfg.MemoryStats = requestMemory_;
  // The answers the transport writes itself (a malformed or oversized header, a framing it does
  // not take, a refusal for the request memory) carry the security headers every answer carries,
  // and on a SCIM path they are in SCIM's error form, as every other SCIM answer.
  cfg.DressOwnAnswer = [this](const Request* r, http::OwnAnswer& a) {
    setSecurityHeaders(a.headers, r, csp_, Secure);
    if (r && isSCIMPath(r->Path)) scimOwnAnswer(a);
  };
}

std::vector<Loop> Server::Loops() {
  std::vector<Loop> out;
  // A schema sync at once, every 300 s, and 500 ms after a webhook's wake-up (a burst counts once).
  out.push_back(Loop{std::string(kCMSWatcher), std::chrono::seconds(300),
                     [this](const Context& ctx) { cmsConnection(*this, *cms_).watcherStep(ctx); },
                     std::chrono::milliseconds(500)});
  out.push_back(Loop{std::string(kNotifyLoop), std::chrono::seconds(15),
                     [this](const Context& ctx) { notifier(*this, *notify_).workerStep(ctx); }});
  out.push_back(Loop{std::string(kStreamLoop),
                     std::min<Duration>(std::chrono::seconds(1), notify_->streams->heartbeat()),
                     [this](const Context&) { notifier(*this, *notify_).streamBeat(); }});
  // Publish recovery: once at start (no period), for the runs an earlier process left behind.
  out.push_back(Loop{"publish-recovery", Duration{}, [this](const Context&) { publisher(*this).RecoverPublishing(); }});
  // Scheduled publishing: a pass at once, then 20 s after the end of each (passes never pile up).
  out.push_back(Loop{"publish-scheduler", std::chrono::seconds(20),
                     [this](const Context& ctx) { publisher(*this).RunSchedules(ctx); }});
  return out;
}

void Server::StartLoops() {
  for (Loop& l : Loops()) loops_->Start(std::move(l.name), l.every, std::move(l.step), l.settle);
}

void Server::StopLoops() {
  // A scheduled run waits for the CMS inside a loop step: its send ends first, or joining the
  // loop would wait for the whole batch time-out.
  if (pub_) pub_->cancel();
  if (loops_) loops_->Stop();
  if (pub_) pub_->stop();        // sends still waiting for the CMS record nothing from now on
  if (notify_) notify_->stop();  // queue runs started by a retry end with the loops
}

void Server::wake(std::string_view loop) { loops_->Wake(loop); }

signinState::signinState(const Clock& now, ServerOptions& opts)
    : limiter(now),
      tokenLimit(now),
      acctLimiter(now),
      gate(now),
      hashes(4, std::move(opts.CheckPassword), std::move(opts.DummyCheck)),
      sleep(opts.Sleep ? std::move(opts.Sleep) : [](Duration d) { std::this_thread::sleep_for(d); }),
      setupToken(opts.SetupToken),
      challenges(now) {}

namespace {
constexpr const char* kPrincipalKey = "tp.principal";
constexpr const char* kClientKey = "tp.client";
constexpr const char* kSettingsKey = "tp.settings";
}  // namespace

std::string accountKey(int64_t userID) { return "user:" + std::to_string(userID); }

principal* judgedCaller(Request& r) {
  auto it = r.Values.find(kLookupKey);
  if (it == r.Values.end()) return principalFrom(r);
  return std::any_cast<std::shared_ptr<principal>>(&it->second)->get();
}

http::Request::BodyJudge judgeAtEnd(ResponseWriter& w, std::function<Err(const store::User&)> check,
                                    void (*reply)(ResponseWriter&, const Err&)) {
  return [&w, check = std::move(check), reply](Request& r) {
    principal* p = judgedCaller(r);
    Err e = p != nullptr && p->User ? check(*p->User) : Err(errAuthRequired);
    if (!e) return true;
    reply(w, e);
    return false;
  };
}

const std::string& clientAddr(Request& r) {
  auto it = r.Values.find(kClientKey);
  if (it == r.Values.end()) it = r.Values.emplace(kClientKey, clientIP(r)).first;
  return *std::any_cast<std::string>(&it->second);
}

const SecuritySettings& requestSettings(const Server& s, Request& r) {
  using ptr = std::shared_ptr<const SecuritySettings>;
  auto it = r.Values.find(kSettingsKey);
  if (it == r.Values.end()) it = r.Values.emplace(kSettingsKey, s.securitySettings()).first;
  return **std::any_cast<ptr>(&it->second);
}

principal* principalFrom(Request& r) {
  auto it = r.Values.find(kPrincipalKey);
  if (it == r.Values.end()) return nullptr;
  auto* p = std::any_cast<std::shared_ptr<principal>>(&it->second);
  return p ? p->get() : nullptr;
}

namespace detail {

std::string settingText(store::Store& st, std::string_view key) {
  auto text = st.Setting(key);
  if (text.ok()) return std::move(*text);
  Logf("{} settings: {}", key, text.error().Text());
  return "";
}

void settingUndecodable(std::string_view key, const Err& err) { Logf("{} settings: {}", key, err.Text()); }

}  // namespace detail

const store::User& actingUser(const principal& p) { return p.Actor ? *p.Actor : *p.User; }

const store::User& actingUser(Request& r) { return actingUser(*principalFrom(r)); }

bool totpSetupRequired(const principal& p, bool require2FA) {
  bool mfaMissing = p.Actor && !p.Actor->TOTPEnabled && p.Actor->AuthSource != "oidc";
  bool noPasskey = !p.Session || !p.Session->Passkey;
  return require2FA && mfaMissing && noPasskey;
}

bool isRead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

std::vector<std::string> headerTokens(const http::Header& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values(name)) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string_view t = std::string_view(v).substr(start, comma - start);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
      start = comma + 1;
    }
  }
  return out;
}

void Server::handle(std::string_view pattern, access level, method h, std::initializer_list<routeOption> opts) {
  int flags = 0;
  for (routeOption o : opts) flags |= o;
  routeList_.push_back({std::string(pattern), level, flags});
  // The screen judges the header before the body is read; it only ever refuses early. The wrapper
  // judges again once the body is there (a small body is read before the handler runs), on the
  // store's state then: a caller signed out, disabled, deleted or demoted meanwhile gets the answer
  // it would have got at once. A body that arrives after the handler began (streamed, or after
  // "100 Continue") is judged once more by the read that completes it (JudgeAtBodyEnd).
  mux_.HandleScreened(
      pattern,
      [this, level, flags, h](ResponseWriter& w, Request& r) {
        r.JudgeAtBodyEnd([this, &w, level, flags](Request& r) { return admit(w, r, level, flags, true); });
        if (admit(w, r, level, flags)) (this->*h)(w, r);
      },
      [this, level, flags](ResponseWriter& w, Request& r) { return admit(w, r, level, flags); });
}

// The request wrapper's checks, run before the body, again before the handler and once more at
// the end of a late body; false when it answered r. The caller found is stored for the handler,
// except when judging again at the body's end (keepCaller: what the handler holds stays valid;
// the caller found then is judgedCaller's).
bool Server::admit(ResponseWriter& w, Request& r, access level, int flags, bool keepCaller) {
  w.Headers().Set("X-TP-Build", build_);
  w.Headers().Set("Cache-Control", "no-store");
  if (!isRead(r) && r.Headers.Get("X-TP-CSRF").empty()) {
    replyErr(w, errCSRFMissing);
    return false;
  }
  r.Values.erase(kSettingsKey);  // the settings in force now, not those of an earlier judgement
  std::shared_ptr<principal> p = caller(r, keepCaller);
  if (!keepCaller && p) r.Values[kPrincipalKey] = p;
  if (!keepCaller && !p) r.Values.erase(kPrincipalKey);  // the screen's caller has gone meanwhile
  if (p && p->impersonating()) w.Headers().Set("X-TP-Impersonating", std::to_string(p->User->ID));
  if (const Fixed* refusal = refusalFor(r, p.get(), level, flags)) {
    replyErr(w, refusal == &errAuthRequired ? endedRefusal(r) : *refusal);
    return false;
  }
  // The request memory keeps a part for callers known from the header, shared per account.
  if (p) r.MemoryAccount = accountKey(actingUser(*p).ID);
  return true;
}

const Fixed* Server::refusalFor(Request& r, const principal* p, access level, int flags) {
  if (p && p->impersonating() && !isRead(r) && !(flags & allowWhileImpersonating)) return &errImpersonationReadOnly;
  if (level == accessPublic) return nullptr;
  if (!p) return &errAuthRequired;
  if (p->ViaToken && (flags & sessionOnly)) return &errTokenNotAllowed;
  if (level == accessAdmin && (!p->User || !p->User->IsAdmin())) return &errAdminRequired;
  if (!(flags & allowWithout2FA) && !p->ViaToken && totpSetupRequired(*p, requestSettings(*this, r).Require2FA)) {
    return &errTOTPSetupRequired;
  }
  return nullptr;
}

const Fixed& Server::endedRefusal(Request& r) {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie || cookie->empty()) return errAuthRequired;
  auto why = Store.SessionEnd(*cookie);
  if (!why.ok()) return errAuthRequired;
  if (*why == "deleted") return errSessionAccountDeleted;
  if (*why == "disabled") return errSessionAccountDisabled;
  return errAuthRequired;
}

std::shared_ptr<principal> Server::caller(Request& r, bool fresh) {
  auto it = r.Values.find(kLookupKey);
  if (it != r.Values.end() && !fresh) return *std::any_cast<std::shared_ptr<principal>>(&it->second);
  std::shared_ptr<principal> p = authenticate(r);
  r.Values[kLookupKey] = p;
  return p;
}

std::shared_ptr<principal> Server::forwardCaller(Request& r) {
  std::shared_ptr<principal> p = caller(r, false);
  if (!p || p->impersonating() || refusalFor(r, p.get(), accessAdmin, sessionOnly)) return nullptr;
  return p;
}

bool Server::judgeForwarded(ResponseWriter& w, Request& r, const forwardTo& to) {
  if (to.grant.empty() && !to.api && r.Path.starts_with(kRemoteFramePrefix)) {
    // A preview frame's address: its grant must still hold, else the address is unknown here.
    auto again = forwardRoute(r);
    if (again.ok() && *again && (*again)->user == to.user) return true;
    http::Error(w, "404 page not found", 404);
    return false;
  }
  std::shared_ptr<principal> p = caller(r, true);
  const Fixed* refusal = refusalFor(r, p.get(), accessAdmin, sessionOnly);
  if (!refusal && p->impersonating()) refusal = &errImpersonationReadOnly;
  if (!refusal) return true;
  apiMarks(w, build_);
  replyErr(w, *refusal);
  return false;
}

std::shared_ptr<principal> Server::authenticate(Request& r) {
  if (auto cookie = r.Cookie(kSessionCookie); cookie && !cookie->empty()) {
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
