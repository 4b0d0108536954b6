// The client core: the shared transports, address normalisation, the request pipeline with its
// failure mapping, the health probe, the version check and the media pass-through.
#include "internal/cms/cms.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/url.hpp>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/base/text.h"

namespace tp::cms {

namespace {

// 32 << 20 is 33,554,432 bytes (32 MiB). JSON cut off at this limit no longer decodes, so an
// oversized answer shows up as cms.badResponse, not as a size error.
constexpr size_t kMaxAnswer = 32 << 20;  // answer bytes read; a longer body is cut
constexpr const char* kMinVersion = "v0.3.0";

http::ClientOptions apiOptions() {
  http::ClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(20);  // dial 10 s + TLS handshake 10 s
  o.HeaderTimeout = std::chrono::seconds(15);
  o.MaxIdle = 20;
  o.MaxIdlePerHost = 8;
  o.IdleTimeout = std::chrono::seconds(90);
  return o;
}

// The slot is atomic because the test hook can replace the client while other threads load it. The
// static local is built on first use, once even when several threads arrive together.
std::atomic<std::shared_ptr<const http::Client>>& apiSlot() {
  // Never destroyed: shared until exit.
  static auto* slot =
      new std::atomic<std::shared_ptr<const http::Client>>(std::make_shared<http::Client>(apiOptions()));
  return *slot;
}

// Hands out a counted reference, not a plain one: a caller that has loaded the client keeps it
// alive for its whole call even if the slot is replaced meanwhile.
std::shared_ptr<const http::Client> apiTransport() { return apiSlot().load(); }

const http::Client& mediaTransport() {
  static const http::Client* c = [] {
    http::ClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(20);
    o.HeaderTimeout = std::chrono::seconds(15);
    // Zero switches the overall limit off; with a limit, a long download would be cut in the
    // middle of the stream. Connecting and waiting for headers stay bounded by the two values
    // above.
    o.Timeout = std::chrono::milliseconds(0);
    o.MaxIdle = 1024;  // no limit on the total of idle connections beyond the per-host one
    o.MaxIdlePerHost = 8;
    o.IdleTimeout = std::chrono::seconds(90);
    return new http::Client(o);
  }();
  return *c;
}

Err urlInvalid(std::string_view url) {
  return apierr::New("cms.urlInvalid", "the address must be an http(s) URL", "url", Cut(url, 200));
}

// A transport failure as cms.timeout or cms.unreachable.
Err netError(const Err& e) {
  // Two different limits end up here: the transport's own time-out and the deadline of the
  // caller's context. Every other transport error, a plain cancellation included, becomes
  // cms.unreachable.
  if (Is(e, http::ErrTimeout) || Is(e, ErrDeadlineExceeded)) {
    return apierr::New("cms.timeout", "the CMS did not answer in time");
  }
  return apierr::New("cms.unreachable", "the CMS cannot be reached: " + e.Text(), "error", Cut(e.Text(), 300));
}

struct ErrorBody {
  std::string Error, Code;
  boost::json::object Params;
  static auto JSONFields() {
    return json::List{F("error", &ErrorBody::Error), F("code", &ErrorBody::Code), F("params", &ErrorBody::Params)};
  }
};

// The coded error of an unsuccessful status.
Err statusError(int status, std::string_view body, std::string_view location) {
  ErrorBody eb;
  // A failed decode may leave some fields filled, so the struct is reset. The reason then falls
  // back to the standard status text, for example "Bad Gateway" for a 502 with an HTML body.
  if (json::Decode(body, eb)) eb = ErrorBody{};
  std::string reason = !eb.Error.empty() ? eb.Error : std::string(http::StatusText(status));
  if (status >= 300 && status <= 399) {
    return apierr::New("cms.redirect",
                       fmt::format("the CMS redirects to {} – check the address (http/https, www)", location), "status",
                       status, "location", Cut(location, 200));
  }
  if (status == 401)
    return apierr::New("cms.unauthorized", "the CMS rejected the token (invalid or revoked)", "status", status);
  // Must come before the general 403 branch, which would otherwise swallow it. The status alone
  // cannot tell a read-only token from another refusal; the code in the answer's body does.
  if (status == 403 && eb.Code == "auth.tokenReadOnly") {
    return apierr::New("cms.tokenReadOnly", "the token is read-only – TavrinPublish needs a token with write access",
                       "status", status);
  }
  if (status == 403) {
    return apierr::New("cms.forbidden", "the CMS refused access: " + reason, "status", status, "cms_code", eb.Code,
                       "error", Cut(reason, 300));
  }
  if (status == 404)
    return apierr::New("cms.notFound", "not found in the CMS: " + reason, "status", status, "cms_code", eb.Code);
  if (status == 429)
    return apierr::New("cms.rateLimited", "the CMS limits requests – try again later", "status", status);
  if (status == 409) {
    return apierr::New("cms.conflict", "conflict in the CMS: " + reason, "status", status, "cms_code", eb.Code, "error",
                       Cut(reason, 300));
  }
  // Catches what is left of the 4xx range, such as 400 or 422, so the branches for single statuses
  // have to stay above it. As doRaw calls this only for 300 and up, the final return serves 5xx
  // and higher.
  if (status >= 400 && status <= 499) {
    return apierr::New("cms.rejected", "the CMS rejected the request: " + reason, "status", status, "cms_code", eb.Code,
                       "error", Cut(reason, 300));
  }
  return apierr::New("cms.httpStatus", fmt::format("the CMS answered with status {}: {}", status, reason), "status",
                     status, "error", Cut(reason, 300));
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes of 128
// and up would have as a signed char. The loops that call it use unsigned char for the same
// reason.
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// High half first, then low half: "/" is 0x2F and gives "%2F". Text beyond ASCII is escaped byte
// by byte, so "é" in UTF-8 becomes "%C3%A9".
std::string hex2(unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  return {'%', digits[c >> 4], digits[c & 15]};
}

// Parses one decimal version number that fits 64 bits.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Digits alone can still overflow: from_chars then reports out of range and the result is false.
  // CheckVersion treats such a version as unparsable.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view v) {
  v = auth::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Drops a pre-release or build suffix, so "v0.3.0-rc1" compares as 0.3.0. When no such character
  // exists, find_first_of gives npos and the whole text stays.
  v = v.substr(0, v.find_first_of("-+ "));
  std::array<uint64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    if (!parseNumber(v.substr(0, dot), out[i])) return std::nullopt;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return out;
}

// Works on the unescaped path and must run before escapeMediaPath, which keeps "/" and "." as they
// are and so would let ".." segments through. Empty segments, as in "a//b", are accepted.
bool safeMediaPath(std::string_view p) {
  if (p.empty() || p.size() > 1024 || p.front() == '/') return false;
  for (unsigned char c : p) {
    if (c == '\\' || c == '?' || c == '#' || c < 32 || c == 127) return false;
  }
  size_t start = 0;
  // The bound includes p.size(): after a trailing slash start equals the size, the last segment is
  // empty and the loop ends at the break.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Escapes a media path for the address: each segment as a path segment ("%" included, so a
// decoded "%2e%2e" reaches the CMS as "%252e%252e" and never as a traversal), "/" kept.
std::string escapeMediaPath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (c == '/' || isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@' ||
        c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == ',' || c == ';') {
      out += char(c);
    } else {
      out += hex2(c);
    }
  }
  return out;
}

}  // namespace

// ---- Texts ----

std::string Cut(std::string_view s, size_t n) {
  std::u32string runes = auth::DecodeUTF8(s);
  // Length is counted in code points, not bytes. A text that fits is returned with its original
  // bytes; one that is cut has n + 1 characters, since the ellipsis comes on top of n.
  if (runes.size() <= n) return std::string(s);
  runes.resize(n);
  return auth::EncodeUTF8(runes) + "\u2026";
}

// "/" is escaped too, so a value cannot spill into a second segment: "a b/c" becomes "a%20b%2Fc".
std::string EscapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += char(c);
    } else {
      out += hex2(c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      // A literal "+" takes the last branch and becomes "%2B", which keeps it apart from a blank.
      out += '+';
    } else {
      out += hex2(c);
    }
  }
  return out;
}

std::string CleanOnBehalf(std::string_view name) {
  std::u32string runes = auth::DecodeUTF8(name);
  std::u32string out;
  // Remembers a pending blank, written only when another visible character follows. That collapses
  // runs and trims both ends in one pass: "  Ann \t Lee " becomes "Ann Lee".
  bool space = false;
  for (char32_t c : runes) {
    bool ws = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 ||
              c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
              c == 0x205F || c == 0x3000;
    if (ws) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += U' ';
    space = false;
    out += c;
  }
  if (out.size() > 100) out.resize(100);
  return auth::EncodeUTF8(out);
}

Ctx WithOnBehalf(const Ctx& ctx, std::string_view name) {
  Ctx c = ctx;
  c.onBehalf = std::string(name);
  return c;
}

// ---- Addresses and versions ----

Result<std::string> NormalizeURL(std::string_view text) {
  std::string_view trimmed = auth::TrimSpace(text);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) {
    // A fragment is allowed in the input; it is dropped below.
    parsed = boost::urls::parse_uri(trimmed);
  }
  if (!parsed) return urlInvalid(trimmed);
  boost::urls::url_view u = *parsed;
  std::string scheme = LowerASCII(u.scheme());
  // User info is refused, not silently dropped: the result below is built from host, port and path
  // only, so a user name or password in the input would vanish unnoticed.
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty() || u.has_userinfo() || !u.has_authority()) {
    return urlInvalid(trimmed);
  }
  std::string path(u.encoded_path());
  auto stripSlashes = [&] {
    while (!path.empty() && path.back() == '/') path.pop_back();
  };
  stripSlashes();
  // doRaw appends "/api/v1" itself, so a pasted API address would double it. The resize lengths 7
  // and 10 are those of the two suffixes and must change with them. The order matters:
  // "/shop/cms-admin/api/v1" loses both and leaves "/shop".
  if (path.ends_with("/api/v1")) path.resize(path.size() - 7);
  if (path.ends_with("/cms-admin")) path.resize(path.size() - 10);
  // Removing a suffix can expose another slash: "/shop//api/v1" is "/shop/" at this point. The
  // result must not end in a slash because request paths begin with one.
  stripSlashes();
  // Query and fragment are left out. Scheme and host are lower-cased as they ignore case; the path
  // keeps its case.
  return scheme + "://" + LowerASCII(u.encoded_host_and_port()) + path;
}

Result<bool> CheckVersion(std::string_view version) {
  auto v = parseVersion(version);
  if (!v) return true;
  // The numeric twin of kMinVersion, which is used only for the error text and params; change both
  // together.
  const std::array<uint64_t, 3> min{0, 3, 0};
  for (int i = 0; i < 3; ++i) {
    // The first differing number decides. 0.10.0 passes because 10 > 3, 0.2.9 fails because 2 < 3,
    // and 0.3.0 itself runs through the loop and passes.
    if ((*v)[i] == min[i]) continue;
    if ((*v)[i] < min[i]) {
      return apierr::New("cms.versionTooOld",
                         fmt::format("TavrinCMS {} is too old – TavrinPublish needs at least {}", version, kMinVersion),
                         "version", std::string(version), "min", kMinVersion);
    }
    break;
  }
  return false;
}

// ---- Client ----

Client New(std::string base, std::string token) {
  Client c;
  c.base_ = std::move(base);
  c.token_ = std::move(token);
  return c;
}

// The value reaches only requests that go through doRaw; Media sets its own time-out of zero.
Client Client::WithTimeout(std::chrono::milliseconds d) const {
  Client c = *this;
  c.timeout_ = d;
  return c;
}

void SetAPIHeaderTimeoutForTesting(std::chrono::milliseconds d) {
  http::ClientOptions o = apiOptions();
  o.HeaderTimeout = d;
  // Requests already running finish on the client they loaded; later ones get the new header wait.
  apiSlot().store(std::make_shared<http::Client>(o));
}

Err badResponse(const Err& decodeErr) {
  return apierr::New("cms.badResponse", "unexpected answer from the CMS – is this an TavrinCMS instance?", "error",
                     Cut(decodeErr.Text(), 200));
}

Reply Client::do_(const Ctx& ctx, std::string_view method, std::string_view path,
                  const std::optional<std::string>& body, http::Header headers) const {
  if (!body) return doRaw(ctx, method, path, nullptr, std::move(headers));
  headers.Set("Content-Type", "application/json");
  size_t sent = 0;
  const std::string& b = *body;
  // Captures locals by reference, so the reader must not outlive this call; doRaw uses it up
  // before returning. With 10 bytes and a buffer of 4 it yields 4, 4, 2 and then 0, which marks
  // the end.
  http::BodyReader reader = [&b, &sent](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, b.size() - sent);
    std::memcpy(buf, b.data() + sent, k);
    sent += k;
    return k;
  };
  // A known length, so the body goes out with Content-Length.
  headers.Set("Content-Length", std::to_string(b.size()));
  return doRaw(ctx, method, path, std::move(reader), std::move(headers));
}

Reply Client::doRaw(const Ctx& ctx, std::string_view method, std::string_view path, http::BodyReader body,
                    http::Header headers) const {
  // A leading "//" marks a path outside the API prefix: "//healthz" becomes base + "/healthz",
  // while "/pages" becomes base + "/api/v1/pages".
  std::string url =
      path.starts_with("//") ? base_ + std::string(path.substr(1)) : base_ + "/api/v1" + std::string(path);
  if (!boost::urls::parse_uri(url)) return {std::nullopt, urlInvalid(base_)};

  http::ClientRequest req;
  req.Method = std::string(method);
  req.URL = std::move(url);
  req.Ctx = ctx.ctx;
  req.Timeout = timeout_;
  req.BodyLimit = kMaxAnswer;
  // A Content-Length given by the pipeline becomes the body's length, not a header of its own.
  std::string length = headers.Get("Content-Length");
  headers.Del("Content-Length");
  req.Headers = std::move(headers);
  if (!token_.empty()) req.Headers.Add("Authorization", "Bearer " + token_);
  if (!req.Headers.Has("Accept")) req.Headers.Add("Accept", "application/json");
  req.Headers.Add("User-Agent", "TavrinPublish");
  if (method != "GET" && method != "HEAD") {
    // Cleaning happens before the emptiness test, so a name of nothing but white space sends no
    // header.
    std::string who = CleanOnBehalf(ctx.onBehalf);
    // Percent-encoding keeps the header value plain ASCII whatever the name contains: "Ann Lee"
    // goes out as "Ann%20Lee".
    if (!who.empty()) req.Headers.Add("X-TC-On-Behalf-Of", EscapeSegment(who));
  }
  if (body) {
    req.Reader = std::move(body);
    // -1 stands for a length not known in advance, as with a streamed body. A caller that does set
    // Content-Length must give a decimal number, since std::stoll throws on anything else.
    req.ContentLength = length.empty() ? -1 : std::stoll(length);
  }
  auto res = apiTransport()->Do(req);
  if (!res.ok()) return {std::nullopt, netError(res.error())};
  Answer a{res->Status, std::move(res->Headers), std::move(res->Body)};
  // 304 counts as success, so a conditional request gets its answer back without an error.
  if (a.Status < 300 || a.Status == 304) return {std::move(a), Err()};
  // Has to be built before a is moved into the reply, because it reads the body and the Location
  // header.
  Err e = statusError(a.Status, a.Body, a.Headers.Get("Location"));
  return {std::move(a), e};
}

Result<cms::Health> Client::Health(const Ctx& ctx) const {
  Reply r = do_(ctx, "GET", "//healthz", std::nullopt);
  if (r.err) {
    const apierr::Error* coded = apierr::As(r.err);
    // An error without the X-TC-Build header suggests some other web server is answering. Only the
    // listed codes are turned into cms.notTavrinCMS; a rejected token, a redirect, a rate limit or
    // a transport failure keeps its own more useful code.
    if (coded && r.answer && !r.answer->Headers.Has("X-TC-Build") &&
        (coded->Code == "cms.notFound" || coded->Code == "cms.rejected" || coded->Code == "cms.httpStatus" ||
         coded->Code == "cms.forbidden")) {
      return apierr::New("cms.notTavrinCMS", "no TavrinCMS answers at this address", "status", r.answer->Status);
    }
    return r.err;
  }
  cms::Health h;
  // A 200 alone proves nothing, as any site may answer this path. The body must decode and carry a
  // status, and a build must be named in the header or the body. Decode stands first because it
  // fills h for the later tests.
  bool ok = !json::Decode(r.answer->Body, h) && !h.Status.empty() &&
            (!r.answer->Headers.Get("X-TC-Build").empty() || !h.Build.empty());
  if (!ok) return apierr::New("cms.notTavrinCMS", "no TavrinCMS answers at this address", "status", r.answer->Status);
  return h;
}

Result<std::unique_ptr<http::Body>> Client::Media(const Ctx& ctx, std::string_view path, std::string_view rawQuery,
                                                  const http::Header& in) const {
  if (!safeMediaPath(path)) return apierr::New("cms.mediaPathInvalid", "invalid media path");
  std::string base = base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/media/" + escapeMediaPath(path);
  // The query is passed on as received, without escaping; the parse below rejects the address if
  // it makes the URL malformed.
  if (!rawQuery.empty()) url += "?" + std::string(rawQuery);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return urlInvalid(base_);
  // Built by hand instead of through doRaw, so neither the API token nor the on-behalf name goes
  // out with a media request, and an unsuccessful status is not turned into an error.
  http::ClientRequest req;
  req.URL = std::move(url);
  req.Ctx = ctx.ctx;
  req.Timeout = std::chrono::milliseconds(0);
  for (const char* name : {"Range", "If-None-Match", "If-Modified-Since", "If-Range", "Accept"}) {
    std::string v = in.Get(name);
    if (!v.empty()) req.Headers.Add(name, v);
  }
  req.Headers.Add("User-Agent", "TavrinPublish");
  // The stream reads from the request; keep it alive with the body.
  struct Owned : http::Body {
    // Declared before inner on purpose: members are destroyed in reverse order, so the stream goes
    // first while the request it reads from still exists.
    http::ClientRequest req;
    std::unique_ptr<http::Body> inner;
    int Status() const override { return inner->Status(); }
    const http::Header& Headers() const override { return inner->Headers(); }
    Result<size_t> Read(char* buf, size_t n) override { return inner->Read(buf, n); }
  };
  auto owned = std::make_unique<Owned>();
  owned->req = std::move(req);
  // Opened with the request already in its final place on the heap. Passing the local req and
  // moving it afterwards would leave the stream pointing at a moved-from object; moving the
  // unique_ptr does not change the address.
  auto body = mediaTransport().Open(owned->req);
  if (!body.ok()) return netError(body.error());
  owned->inner = std::move(*body);
  return std::unique_ptr<http::Body>(std::move(owned));
}

}  // namespace tp::cms
