// Remote forwarding: which requests go to the selected installation, and the forwarding itself
// (request rewriting, the answer's headers, streaming with a flush after every piece, errors).
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>

#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/server/preview.h"
#include "internal/server/ratelimit.h"
#include "internal/server/remote.h"
#include "internal/server/security.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// API paths after "/api/v1/" that are always served here.
constexpr std::array<std::string_view, 8> kLocalOnly = {"auth/", "account", "connections", "api-tokens",
                                                        "docs",  "system",  "cms/webhook", "public/"};

// Headers of one hop only, never passed on in either direction.
constexpr std::array<std::string_view, 8> kHopByHop = {"Connection",          "Keep-Alive", "Proxy-Authenticate",
                                                       "Proxy-Authorization", "TE",         "Trailer",
                                                       "Transfer-Encoding",   "Upgrade"};

// The fields of the other side's answers that pass besides those of media answers (kMediaFields):
// a compressed body's coding and the variation. Every other field stays there (cookies, security
// and reporting fields, redirects, cross-origin grants, anything that acts on this origin); this
// installation's own security fields stand in for the other side's.
constexpr std::string_view kAnswerFields[] = {"Content-Encoding", "Vary"};
// And on API answers: what the front end and the API's callers read (viewing as, waiting, methods).
constexpr std::string_view kAPIFields[] = {"X-TP-Impersonating", "Retry-After", "Allow", "X-Accel-Buffering"};

// The types of this installation's own API answers: JSON (a configuration export among them, as a
// download) and the live event stream.
constexpr std::string_view kAPITypes[] = {"application/json", "text/event-stream"};

constexpr size_t kPiece = 32 * 1024;

template <class List>
bool oneOf(std::string_view name, const List& list) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view n) { return EqualFoldASCII(name, n); });
}

// Whether a field of the other side's answer passes on an answer of this kind.
bool passes(std::string_view name, bool api) {
  return oneOf(name, kMediaFields) || oneOf(name, kAnswerFields) || (api && oneOf(name, kAPIFields));
}

// The type rule of forwarded API answers: they are data for the front end's scripts. One
// well-formed type of this installation's own API answers passes; any other answer with a body
// leaves as a download. A 204 or 304 without a type has nothing to show and stays as it is.
void apiTypes(int status, http::Header& h) {
  std::vector<std::string> types = h.Values("Content-Type");
  if (types.empty() && (status == 204 || status == 304)) return;
  std::optional<std::string> essence = types.size() == 1 ? mediaEssence(types[0]) : std::nullopt;
  if (essence && oneOf(*essence, kAPITypes)) {
    std::vector<std::string> disposition = h.Values("Content-Disposition");
    if (disposition.size() > 1) h.Set("Content-Disposition", std::move(disposition[0]));
    return;
  }
  downloadForm(h);
}

// Whether a header stays on this hop: hop-by-hop ones and those the Connection header names.
bool hopOnly(std::string_view name, const std::vector<std::string>& named) {
  if (oneOf(name, kHopByHop)) return true;
  for (const std::string& n : named) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

// A decoded path written for a request line: unreserved characters, sub-delimiters, ":", "@"
// and "/" as they are, everything else percent-encoded.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Whether the path as sent carries an encoded "/" (its decoded form would hide a segment).
bool encodedSlash(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (size_t i = 0; i + 2 < target.size(); ++i) {
    if (target[i] == '%' && target[i + 1] == '2' && (target[i + 2] == 'f' || target[i + 2] == 'F')) return true;
  }
  return false;
}

// The body of the incoming request, handed to the outbound client piece by piece.
struct bodyPump {
  Request& r;
  std::string piece;
  size_t off = 0;
  bool done = false;

  Result<size_t> read(char* buf, size_t n) {
    while (off == piece.size()) {
      if (done) return size_t{0};
      auto next = r.ReadBodyPiece(SIZE_MAX);
      if (!next.ok()) return next.error();
      if (next->empty()) {
        done = true;
        return size_t{0};
      }
      piece = std::move(next).value();
      off = 0;
    }
    size_t k = std::min(n, piece.size() - off);
    std::memcpy(buf, piece.data() + off, k);
    off += k;
    return k;
  }
};

}  // namespace

forwardKind remoteKind(std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || c < 0x20 || c == 0x7f) return forwardKind::local;
  }
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return forwardKind::local;
    start = slash + 1;
  }
  if (path == "/preview-editor.js") return forwardKind::page;
  for (std::string_view prefix : {std::string_view("/preview/"), std::string_view("/media/")}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    bool oneSegment = prefix == "/preview/" && rest.find('/') != std::string_view::npos;
    return rest.empty() || oneSegment ? forwardKind::local : forwardKind::page;
  }
  constexpr std::string_view api = "/api/v1/";
  if (!path.starts_with(api)) return forwardKind::local;
  std::string_view rest = path.substr(api.size());
  for (std::string_view entry : kLocalOnly) {
    std::string_view bare = entry.ends_with('/') ? entry.substr(0, entry.size() - 1) : entry;
    if (rest == entry || (rest.starts_with(bare) && rest.size() > bare.size() && rest[bare.size()] == '/')) {
      return forwardKind::local;
    }
  }
  return forwardKind::api;
}

// Whether ServeHTTP answers r without waiting: its route is marked so, and forwarding cannot
// forward it (mayForward: a selected connection, or an address of a forwarded preview document's
// grant, sends it to a worker).
bool Server::NonBlocking(const Request& r) const { return !mayForward(r) && mux_.NonBlocking(r); }

bool mayForward(const http::Request& r) {
  if (r.Path.starts_with(kRemoteFramePrefix)) return true;
  return remoteKind(r.Path) != forwardKind::local && !encodedSlash(r.Target) && activeConnID(r) > 0;
}

Result<std::optional<forwardTo>> Server::forwardRoute(Request& r) {
  const std::optional<forwardTo> local;  // served here
  if (encodedSlash(r.Target)) return local;
  forwardTo to;
  to.path = r.Path;
  int64_t id = 0;
  int64_t grantUser = 0;     // a preview document's grant names this administrator
  std::string grantSession;  // and is bound to this session of his
  if (r.Path.starts_with(kRemoteFramePrefix)) {
    // The media and script of a preview document forwarded to an administrator: the grant in the
    // address stands in for the cookies that the sandboxed frame does not send. An address whose
    // grant does not hold meets the local routes (and their 404).
    std::string_view rest = std::string_view(r.Path).substr(kRemoteFramePrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return local;
    to.path = rest.substr(slash);
    if (remoteKind(to.path) != forwardKind::page || to.path.starts_with("/preview/")) return local;
    std::string_view text = rest.substr(0, slash);
    auto g = remote_->grantClaim(text, Unix(now()));
    if (!g) return local;
    auto u = Store.GetUser(g->user);
    if (!u.ok() || !u->IsAdmin() || u->Disabled()) return local;
    // The connection as it is now, and a session of the administrator that is still his own.
    auto conn = Store.GetConnection(g->conn);
    auto sessions = Store.OwnSessionHashes(g->user);
    if (!conn.ok() || !sessions.ok()) return local;
    if (std::none_of(sessions->begin(), sessions->end(),
                     [&](const std::string& h) { return remote_->grantHolds(text, *conn, h); })) {
      return local;
    }
    id = g->conn;
    to.user = g->user;
  } else {
    forwardKind kind = remoteKind(r.Path);
    if (kind == forwardKind::local) return local;
    id = activeConnID(r);
    if (id <= 0) return local;
    // Only an administrator's own browser session that meets the two-factor rule is forwarded;
    // everyone else meets the local routes: a self-set cookie forwards nothing.
    std::shared_ptr<principal> admin = forwardCaller(r);
    if (!admin) return local;
    to.user = admin->User->ID;
    to.api = kind == forwardKind::api;
    if (to.api && !isRead(r) && r.Headers.Get("X-TP-CSRF").empty()) return errCSRFMissing;
    if (r.Path.starts_with("/preview/")) {
      // A preview of this installation stays here; the other side's gets a grant for its media.
      if (docs_->get(r.Path.substr(9), now())) return local;
      grantUser = admin->User->ID;
      grantSession = admin->Session->TokenHash;
    }
  }

  auto conn = Store.GetConnection(id);
  if (!conn.ok() || !boost::urls::parse_uri(conn->URL)) return local;
  to.base = conn->URL;
  if (grantUser != 0) {
    to.grant = remote_->grant({id, grantUser}, Unix(now()) + kRemoteGrantSeconds, *conn, grantSession);
  }
  if (to.api) {
    auto opened = remote_->token(*conn);
    if (!opened.ok()) return errRemoteTokenUnusable;
    to.token = std::move(opened).value();
  }
  return std::optional<forwardTo>(std::move(to));
}

Result<std::optional<forwardTo>> Server::takePlace(Request& r, forwardTo to) {
  if (to.path.starts_with("/media/")) {
    // Media of the other side stream for as long as the client takes, as this installation's do:
    // the same limiter and the same cap on answers in progress per address.
    if (!limits_->mediaLimiter.allow(clientAddr(r))) return errRemoteMediaBusy;
    to.place = limits_->mediaStreams.acquire(clientAddr(r));
    if (!to.place) return errRemoteMediaBusy;
  }
  return std::optional<forwardTo>(std::move(to));
}

void remoteRefusal(const std::string& build, ResponseWriter& w, const Err& e) {
  if (Is(e, errRemoteMediaBusy)) return http::Error(w, "too many requests", 429);
  apiMarks(w, build);
  replyErr(w, e);
}

void apiMarks(ResponseWriter& w, const std::string& build) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-TP-Build", build);
  w.Headers().Set("Content-Security-Policy", std::string(kDataPolicy));
}

void forward(remoteState& remote, const std::string& build, ResponseWriter& w, Request& r, const forwardTo& to) {
  const bool api = to.api;
  // The outgoing request: the connection's address and path prefix, the decoded path re-escaped,
  // the query as sent; the client's cookies, credentials and forwarding headers stay here.
  http::ClientRequest out;
  out.Method = r.Method;
  out.URL = to.base + escapePath(to.path);
  if (!r.RawQuery.empty()) out.URL += "?" + r.RawQuery;
  out.Ctx = r.Ctx;
  std::vector<std::string> named = headerTokens(r.Headers, "Connection");
  for (const auto& [k, v] : r.Headers.Fields()) {
    if (hopOnly(k, named) || EqualFoldASCII(k, "Cookie") || EqualFoldASCII(k, "Authorization") ||
        EqualFoldASCII(k, "Host") || EqualFoldASCII(k, "Content-Length") || EqualFoldASCII(k, "Expect") ||
        EqualFoldASCII(k, "Forwarded") ||
        (k.size() >= 12 && EqualFoldASCII(std::string_view(k).substr(0, 12), "X-Forwarded-"))) {
      continue;
    }
    out.Headers.Add(k, v);
  }
  out.Headers.Set("X-Forwarded-For", peerIP(r).first);
  out.Headers.Set("X-Forwarded-Host", r.Host);
  out.Headers.Set("X-Forwarded-Proto", r.TLS ? "https" : "http");
  if (api) {
    out.Headers.Set("Authorization", "Bearer " + to.token);
    out.Headers.Set("X-TP-CSRF", "1");
  }
  if (!to.grant.empty()) out.Headers.Set("Accept-Encoding", "identity");  // the page is rewritten
  bodyPump pump{r};
  std::string length = r.Headers.Get("Content-Length");
  bool chunked = r.Headers.Has("Transfer-Encoding");
  if (!length.empty() || chunked) {
    int64_t n = -1;
    if (!chunked) {
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (ec != std::errc() || end != length.data() + length.size()) n = -1;
    }
    out.ContentLength = n;
    out.Reader = [&pump](char* buf, size_t size) { return pump.read(buf, size); };
  }

  // The error step: nothing for a client that has gone, else 502.
  auto fail = [&](const Fixed& e) {
    if (r.Ctx.Done()) return;
    apiMarks(w, build);
    replyErr(w, e);
  };
  auto opened = remote.forward.Open(out);
  if (r.BodyRefused()) return;  // the body's judge answered; the other side got no whole request
  if (!opened.ok()) return fail(errRemoteUnreachable);
  std::unique_ptr<http::Body> body = std::move(opened).value();
  int status = body->Status();
  if (api && status == 401) return fail(errRemoteAuthFailed);

  // The answer's fields: only the listed ones of the other side (its type as a rule says), this
  // installation's security fields in place of the other side's.
  const http::Header& in = body->Headers();
  http::Header& h = w.Headers();
  for (const auto& [k, v] : in.Fields()) {
    if (passes(k, api) || EqualFoldASCII(k, "Content-Type")) h.Add(k, v);
  }
  if (!api) {
    if (to.path.starts_with("/preview/")) {
      h.Set("Content-Security-Policy", std::string(kPreviewPolicy));
      h.Set("X-Frame-Options", "SAMEORIGIN");
      h.Set("Referrer-Policy", "no-referrer");
      h.Set("Content-Type", "text/html; charset=utf-8");
    } else {
      // Media and the visual-editor script: a script runs only in documents of other sites (the
      // preview frame), never in this origin's pages, whose policy admits scripts of this origin.
      h.Set("Content-Security-Policy", std::string(kMediaPolicy));
      mediaScripts(r, status, h);
      // The frame's opaque origin loads the script with an integrity check, as a cross-origin
      // request.
      if (to.path == "/preview-editor.js") h.Set("Access-Control-Allow-Origin", "*");
    }
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Cross-Origin-Resource-Policy", "cross-origin");
    if (!in.Has("Cache-Control")) h.Set("Cache-Control", "no-store");
    h.Set("X-TP-Build", build);
  } else {
    apiTypes(status, h);
    apiMarks(w, build);
  }
  if (!to.grant.empty()) {
    // The document as a whole (the other side stores at most 8 MiB), its addresses granted.
    std::string page;
    std::string buf(kPiece, '\0');
    for (;;) {
      auto n = body->Read(buf.data(), buf.size());
      if (!n.ok()) return fail(errRemoteUnreachable);
      if (*n == 0) break;
      if (page.size() + *n > kMaxPreviewPage) {
        page = kPreviewTooLargePage;
        break;
      }
      page.append(buf.data(), *n);
    }
    if (page != kPreviewTooLargePage) {
      page = grantAddresses(page, std::string(kRemoteFramePrefix) + to.grant);
    }
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(status);
    w.Write(page);
    return;
  }
  w.WriteHeader(status);
  if (!w.Flush()) return;

  // The body, each piece pushed to the client at once (the live event stream passes unbuffered).
  std::string buf(kPiece, '\0');
  for (;;) {
    auto n = body->Read(buf.data(), buf.size());
    if (!n.ok()) {
      // A broken answer breaks ours too, so the client never takes the cut body for a whole one;
      // nothing is logged (the error's text names the path, which may hold a preview token).
      w.Abort();
      return;
    }
    if (*n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) return;
  }
}

}  // namespace tp::server
