// Test helpers of package server, shared by every test of the package: a response recorder, the
// access to Server's private parts, a live server on a fresh database reached over real HTTP on
// port 0, a client that calls it as a browser, a script or nobody and parses the reply, and seed
// helpers for users, sessions, API tokens and audit reads. A subsystem's fixture adds only its
// own world on top.
//
// Thread-safety: a LiveServer is driven by one test thread; the server itself serves on its own
// threads.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/base/loops.h"
#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/http/socket_test.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/preview.h"
#include "internal/server/publish.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/translations.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::server {

inline constexpr const char* kTestPassword = "correct horse battery";

// Records what a handler writes.
class Recorder : public http::ResponseWriter {
 public:
  http::Header headers;
  int status = 0;
  std::string body;

  http::Header& Headers() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  std::shared_ptr<http::Stream> StartStream(int) override { return nullptr; }
};

// Reaches the private parts of Server (tests of this package only).
class serverTestPeer {
 public:
  static void handle(Server& s, std::string_view pattern, access level, Server::method h,
                     std::initializer_list<routeOption> opts = {}) {
    s.handle(pattern, level, h, opts);
  }
  // A handler that answers 200.
  static Server::method ok() { return &Server::healthz; }
  // The notifications and mail state (mail.h), and a fresh read of the "smtp" document.
  static notifyState& notify(Server& s) { return *s.notify_; }
  static void loadSMTP(Server& s);  // these four in notify_test.cc
  // The notification worker's step, one deadline pass, the CMS health hook and one heartbeat
  // pass of the live streams.
  static void notifyWorkerStep(Server& s, const Context& ctx);
  static void checkDeadlines(Server& s);
  static void notifyCMSHealth(Server& s, bool ok) { cmsConnection(s, *s.cms_).health(ok); }
  static void streamBeat(Server& s);
  // The step-up check; on false its refusal is written to w.
  static bool stepUp(Server& s, ResponseWriter& w, Request& r, std::string_view password, std::string_view code) {
    Err e = s.stepUp(r, password, code);
    if (e) replyErr(w, e);
    return !e;
  }
  static challengeStore& challenges(Server& s) { return s.signin_->challenges; }
  static Err setRequire2FA(Server& s, bool on) {
    auto cur = s.securitySettings();
    return saveSecurity(s.Store, s.security_, on, cur->MinPasswordLength, cur->SessionHours);
  }
  static cmsState& cms(Server& s) { return *s.cms_; }
  static Result<syncResult> syncCMS(Server& s, bool force) {
    return cmsConnection(s, *s.cms_).sync(Context::Background(), force);
  }
  static void cmsWatcher(Server& s, const Context& ctx) { cmsConnection(s, *s.cms_).watcherStep(ctx); }
  // The runner of the background loops (started by StartLoops).
  static LoopRunner& loops(Server& s) { return *s.loops_; }
  // The CMS readers of the workspace code (media folders, page tree).
  static wsState& workspaceCMS(Server& s) { return *s.ws_; }
  // The routes registered through handle: pattern, access level and option flags.
  static const std::vector<routeEntry>& routeTable(const Server& s) { return s.routeList_; }
  // Every pattern of the router in registration order: the wrapped routes and those registered directly.
  static std::vector<std::string> muxPatterns(const Server& s) { return s.mux_.Patterns(); }
  // Previews (preview.h): rendering, storing and the document cache.
  static Result<previewResult> renderPreview(Server& s, const std::vector<store::PackageItem>* items,
                                             const store::PackageItem& item, const boost::json::object& data,
                                             bool isPublic, const previewAllow& allow, int64_t target,
                                             const std::optional<std::string>& rest) {
    return server::renderPreview(s, *s.cms_, Context::Background(), items, item, data, isPublic, allow, target, rest);
  }
  static std::string publishDoc(Server& s, const previewResult& res) { return s.docs_->publish(res, s.now()); }
  static docCache& docs(Server& s) { return *s.docs_; }
  static rateLimits& limits(Server& s) { return *s.limits_; }
  static void serveMedia(Server& s, ResponseWriter& w, Request& r) { s.serveMedia(w, r); }
  // The other visible open packages holding an object.
  static std::vector<store::OtherPackage> otherPackagesFor(Server& s, const store::User& u, std::string_view kind,
                                                           int64_t collectionID, int64_t cmsID, int64_t excludeID) {
    return s.otherPackagesFor(u, kind, collectionID, cmsID, excludeID);
  }
  // The CMS's description of a collection (editor.h).
  static std::optional<cms::Collection> collectionInfo(Server& s, int64_t id) {
    return s.collectionInfo(Context::Background(), id);
  }
  // The permission snapshot (perms.h).
  static Result<std::shared_ptr<const perm::Rules>> rules(Server& s) { return s.rules(); }
  // Packages (packages.h): the hooks of later features, the access context, the live addresses.
  static pkgState& packages(Server& s) { return *s.pkg_; }
  static publishState& publishing(Server& s) { return *s.pub_; }
  static std::unique_ptr<wsCtx> context(Server& s, const store::User& u, const store::Workspace& ws) {
    return s.wsContext(u, ws, nullptr).value();
  }
  static std::map<int64_t, siteInfo> siteInfos(Server& s) { return server::siteInfos(s.Store); }
  static std::string liveURL(Server& s, const pageTree* tree, const std::map<int64_t, siteInfo>& sites,
                             const store::PackageItem& it) {
    return server::liveURL(s, s.cms_->config().url, Context::Background(), tree, sites, it);
  }
  // The translation settings (translations.h).
  static transState& translations(Server& s) { return *s.trans_; }
  // The single-sign-on state (sso.h).
  static ssoState* sso(Server& s) { return s.sso_.get(); }
};

// One answer of the server, its body parsed.
struct Reply {
  int status = 0;
  std::string raw;           // the body as sent
  boost::json::value json;   // the body parsed (null when it is not JSON)
  boost::json::object body;  // the body when it is an object, else empty
  http::Header headers;

  // The tp_session value this answer sets, "" when it sets none (or deletes it).
  std::string session() const {
    for (const auto& c : headers.Values("Set-Cookie")) {
      if (c.rfind("tp_session=", 0) == 0) return c.substr(11, c.find(';') - 11);
    }
    return "";
  }
  // The whole Set-Cookie line of the named cookie, or "".
  std::string setCookie(std::string_view name) const {
    for (const auto& c : headers.Values("Set-Cookie")) {
      if (c.rfind(std::string(name) + "=", 0) == 0) return c;
    }
    return "";
  }
  // The error code, or "" when the answer has none.
  std::string code() const { return str("code"); }
  std::string str(std::string_view key) const {
    auto* v = body.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  const boost::json::value& at(std::string_view key) const {
    static const boost::json::value none;
    auto* v = body.if_contains(key);
    return v ? *v : none;
  }
  // The user name of the "user" object, or "".
  std::string user() const {
    auto* u = body.if_contains("user");
    if (!u || !u->is_object()) return "";
    return std::string(u->as_object().at("username").as_string());
  }
};

// Who calls: a session cookie, an API token, a client address behind the trusted proxy (all
// optional), and whether the CSRF header goes along.
struct caller {
  std::string cookie;  // "tp_session=..."
  std::string bearer;  // the token text
  std::string ip;      // sent as X-Forwarded-For
  bool csrf = true;
};

// A media file record for the fake CMS: 3 bytes, 4×5 pixels, in the folder (none: the root).
inline cms::FileInfo testFile(std::string name, std::string mime, std::optional<int64_t> folder, bool priv = false) {
  cms::FileInfo f;
  f.Name = std::move(name);
  f.Mime = std::move(mime);
  f.Size = 3;
  f.Width = 4;
  f.Height = 5;
  f.Private = priv;
  f.FolderID = folder;
  return f;
}

// A multipart/form-data body of (name, file name, content) parts.
struct multipartForm {
  std::string boundary = "XyZ-b0undary";
  std::string body;
  multipartForm& field(std::string_view name, std::string_view value) { return part(name, std::nullopt, value); }
  multipartForm& file(std::string_view name, std::string_view fileName, std::string_view content) {
    return part(name, std::string(fileName), content);
  }
  multipartForm& part(std::string_view name, std::optional<std::string> fileName, std::string_view content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (fileName) body += "; filename=\"" + *fileName + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
    return *this;
  }
  std::string done() const { return body + "--" + boundary + "--\r\n"; }
  // The Content-Type header of the form.
  http::Header header() const {
    http::Header h;
    h.Set("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
    return h;
  }
};

// A server on a fresh database, reached over real HTTP on a loopback port.
struct LiveServer {
  store::TempStore ts;
  FakeClock clock;
  std::unique_ptr<Server> srv;
  std::unique_ptr<http::TestPeer> http;
  std::string addr;
  std::function<void(http::ServerConfig&)> configureHTTP;  // set before start
  ServerOptions options;                                   // what the server was made with

  explicit LiveServer(std::function<void(ServerOptions&)> configure = {}) {
    ServerOptions o;
    o.Version = "test";
    o.Now = clock.AsClock();
    o.Sleep = clock.AsSleep();
    o.DataDir = ts.dir.path().string();
    o.EncryptionKey = "0123456789abcdef0123456789abcdef-test-key";
    if (configure) configure(o);
    options = o;
    srv = New(*ts.store, std::move(o));
  }
  // Starts serving; call after extra routes are registered.
  void start() {
    http::ServerConfig cfg;
    srv->ConfigureHTTP(cfg);
    if (configureHTTP) configureHTTP(cfg);
    http = std::make_unique<http::TestPeer>(std::move(cfg));
    addr = http->Addr();
  }
  ~LiveServer() { http.reset(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Ends the server and starts a new one on the same store and data folder, as a restart of the
  // process would: nothing kept in the old one's memory survives. It serves at a new address.
  void restart() {
    http.reset();
    srv.reset();
    srv = New(*ts.store, ServerOptions(options));
    start();
  }

  // One raw request, exactly as given. The limit only catches a server that never answers: on a
  // crowded machine, under a sanitizer, a CMS connection with its first sync took over 10 s.
  http::SimpleResponse call(std::string_view method, std::string_view target, http::Header h = {},
                            std::string_view body = "") {
    auto res = http::Do(method, addr, target, h, body, std::chrono::seconds(60));
    if (!res.ok()) throw std::runtime_error(res.error().Text());
    return std::move(res).value();
  }
  // A request as c, its reply parsed; a non-empty body goes as JSON unless h gives its type.
  Reply request(const caller& c, std::string_view method, std::string_view target, std::string_view body = "",
                http::Header h = {}) {
    if (!c.cookie.empty()) h.Set("Cookie", c.cookie);
    if (!c.bearer.empty()) h.Set("Authorization", "Bearer " + c.bearer);
    if (!c.ip.empty()) h.Set("X-Forwarded-For", c.ip);
    if (c.csrf) h.Set("X-TP-CSRF", "1");
    if (!body.empty() && h.Get("Content-Type").empty()) h.Set("Content-Type", "application/json");
    auto res = call(method, target, std::move(h), body);
    Reply r;
    r.status = res.Status;
    r.raw = std::move(res.Body);
    r.headers = std::move(res.Headers);
    if (auto v = json::Parse(r.raw); v.ok()) {
      r.json = std::move(v).value();
      if (r.json.is_object()) r.body = r.json.as_object();
    }
    return r;
  }
  // Sends text as it is over a new connection and gives everything read until the server closes
  // it (or 10 s pass without a byte): for requests the HTTP client would not send.
  std::string rawExchange(std::string_view text) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(http->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(n));
    }
    ::close(fd);
    return in;
  }
  // A write whose body arrives after its handler began, as a large body streams: its header with
  // "Expect: 100-continue", then, after "100 Continue", the first half of the body; meanwhile runs
  // and the rest follows. The answer as read.
  std::string lateWrite(const caller& c, std::string_view target, const http::Header& fields, std::string_view body,
                        const std::function<void()>& meanwhile) {
    http::RawConn conn(http->Port());
    std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\n";
    if (!c.cookie.empty()) head += "Cookie: " + c.cookie + "\r\n";
    if (!c.bearer.empty()) head += "Authorization: Bearer " + c.bearer + "\r\n";
    for (const auto& [k, v] : fields.Fields()) head += k + ": " + v + "\r\n";
    conn.Send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (!conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) return conn.buffered();
    conn.buffered().clear();
    conn.Send(body.substr(0, body.size() / 2));
    meanwhile();
    conn.Send(body.substr(body.size() / 2));
    return conn.ReadResponse();
  }
  store::Store& st() { return *ts.store; }

  // ---- Seed helpers ----

  // Points the server's CMS connection at url with token (sealed as the server seals it) and the
  // given public address, straight through the connection's settings writer.
  void connectCMS(const std::string& url, const std::string& token, const std::string& publicURL = "") {
    cmsState& c = serverTestPeer::cms(*srv);
    cmsConfig cfg;
    cfg.url = url;
    cfg.public_url = publicURL;
    cfg.token_enc = c.tokenBox().Encrypt(token).value();
    ASSERT_FALSE(c.saveConfig(cfg));
  }

  // A user with the test password.
  store::User makeUser(const std::string& name, const std::string& role = "user", const std::string& source = "local") {
    store::User u;
    u.Username = name;
    u.Role = role;
    u.AuthSource = source;
    EXPECT_FALSE(st().CreateUser(u, kTestPassword)) << name;
    return u;
  }
  // A session of u opened straight in the store: its token ("" on failure).
  std::string sessionToken(const store::User& u, bool passkey = false, Duration life = std::chrono::hours(12)) {
    auto t = st().CreateSessionFull(u.ID, life, "127.0.0.1", "test", passkey, std::nullopt);
    EXPECT_TRUE(t.ok());
    return t.value_or("");
  }
  // A browser of u (a session opened with a passkey by default, so that the two-factor set-up
  // rule does not stand in the way).
  caller browser(const store::User& u, bool passkey = true) { return caller{"tp_session=" + sessionToken(u, passkey)}; }
  // A script with a new API token of u.
  caller script(const store::User& u) {
    std::string t = "tp_" + auth::RandomToken();
    EXPECT_TRUE(st().CreateAPIToken(u.ID, "script", t, t.substr(0, 10), std::nullopt).ok());
    return caller{"", t};
  }
  // The audit entries of one action, newest first.
  std::vector<store::AuditEntry> auditOf(const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    f.Limit = 500;
    auto entries = st().ListAudit(f);
    EXPECT_TRUE(entries.ok());
    return entries.value_or(std::vector<store::AuditEntry>{});
  }
};

}  // namespace tp::server
