// "/healthz" and the embedded single-page front end.
#include <openssl/sha.h>
#include <boost/json.hpp>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

constexpr std::chrono::milliseconds kHealthDBLimit{2000};

std::string hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Cleans a URL path like Go's path.Clean: resolves "." and "..", collapses slashes, no trailing
// slash; the result is rooted ("/" at least).
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = LowerASCII(name.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One compiled-in file: its bytes, its gzip- and brotli-compressed forms (if any) and their entity
// tags, a strong tag from the content's digest. The tags are made when first asked for: hashing
// every file at start would bring the whole compiled-in tree into memory before anyone asks for it.
class staticFile {
 public:
  enum Coding { Plain, Gzip, Brotli };

  staticFile(std::string_view plain, std::optional<std::string_view> gzipped, std::optional<std::string_view> brotli)
      : forms_{plain, gzipped, brotli} {}
  // The bytes of a form, if the file has it (always for Plain).
  const std::optional<std::string_view>& form(Coding c) const { return forms_[c]; }
  std::string_view plain() const { return *forms_[Plain]; }
  bool compressed() const { return forms_[Gzip] || forms_[Brotli]; }
  // The tag of a form: a client never gets one form's tag for another.
  const std::string& etag(Coding c) const {
    std::call_once(tagged_, [this] { makeTags(); });
    return etags_[c];
  }

 private:
  void makeTags() const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    std::string_view data = plain();
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string tag = hex(digest, 12);
    etags_[Plain] = "\"" + tag + "\"";
    if (forms_[Gzip]) etags_[Gzip] = "\"" + tag + "-gzip\"";
    if (forms_[Brotli]) etags_[Brotli] = "\"" + tag + "-br\"";
  }

  const std::optional<std::string_view> forms_[3];
  mutable std::once_flag tagged_;
  mutable std::string etags_[3];
};

// The sign-in page that the index page carries when the front end will show sign-in (made by the
// front-end build); a part of that page, not a page of its own.
constexpr std::string_view kServedSignIn = "signin-form.html";

// Files at least this large are sent from a file (http::RegisterStatic); below it the copy
// into the socket costs less than the extra system call. The build starts compiled-in files of
// this size on a page of their own (cmake/embed.cmake); the two stay in step.
constexpr size_t kSendFromFileMin = 64 << 10;

// The files of a tree.
std::map<std::string, staticFile, std::less<>> staticFiles(const FileTree& fs) {
  std::map<std::string, staticFile, std::less<>> out;
  for (const auto& [name, data] : fs.Files()) {
    auto gz = fs.OpenGzipped(name);
    auto br = fs.OpenBrotli(name);
    for (std::string_view form : {data, gz.value_or(std::string_view()), br.value_or(std::string_view())})
      if (form.size() >= kSendFromFileMin) http::RegisterStatic(form);
    out.try_emplace(std::string(name), data, gz, br);
  }
  return out;
}

// A weight ("q=" parameter) in thousandths: "0" to "1" with up to three decimals. Empty or
// written with zeros alone it is zero; anything else malformed reads as 1000, so that only a
// weight of zero refuses a coding.
int weight(std::string_view q) {
  if (q.find_first_not_of("0.") == std::string_view::npos) return 0;
  bool wellFormed = q.size() <= 5 && (q[0] == '0' || q[0] == '1') &&
                    (q.size() == 1 || (q[1] == '.' && q.find_first_not_of("0123456789", 2) == std::string_view::npos));
  if (!wellFormed) return 1000;
  int w = (q[0] - '0') * 1000;
  for (size_t i = 2, scale = 100; i < q.size(); ++i, scale /= 10) w += (q[i] - '0') * int(scale);
  return std::min(w, 1000);
}

// The compressed form of a file that an Accept-Encoding value takes: of those the file has, the
// one of the highest weight above zero ("x-gzip" counts as "gzip"; "*" weighs the codings not
// named), brotli when the two weigh the same; Plain when it takes neither.
staticFile::Coding chooseCoding(std::string_view accept, const staticFile& f) {
  std::optional<int> gzip, br, star;
  for (size_t start = 0; start <= accept.size();) {
    size_t comma = accept.find(',', start);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view item = accept.substr(start, comma - start);
    start = comma + 1;
    size_t semi = item.find(';');
    std::string coding = LowerASCII(trim(item.substr(0, semi)));
    int w = 1000;
    if (semi != std::string_view::npos) {
      std::string param = LowerASCII(trim(item.substr(semi + 1)));
      if (param.rfind("q=", 0) == 0) w = weight(std::string_view(param).substr(2));
    }
    if (coding == "gzip" || coding == "x-gzip") {
      if (!gzip) gzip = w;
    } else if (coding == "br") {
      if (!br) br = w;
    } else if (coding == "*") {
      if (!star) star = w;
    }
  }
  int gz = f.form(staticFile::Gzip) ? gzip.value_or(star.value_or(0)) : 0;
  int b = f.form(staticFile::Brotli) ? br.value_or(star.value_or(0)) : 0;
  if (b > 0 && b >= gz) return staticFile::Brotli;
  return gz > 0 ? staticFile::Gzip : staticFile::Plain;
}

// Whether an If-None-Match value names etag ("*", or a list of tags compared weakly).
bool noneMatch(std::string_view header, std::string_view etag) {
  for (size_t start = 0; start <= header.size();) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view tag = trim(header.substr(start, comma - start));
    start = comma + 1;
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// A decimal position of a byte range: digits only; one past the largest number reads as the
// largest (a range from there is not satisfiable, one up to there ends at the last byte).
std::optional<uint64_t> rangePos(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), n).ec != std::errc()) n = UINT64_MAX;
  return n;
}

// The one byte range of a Range value: "bytes=first-last", "bytes=first-" or "bytes=-count" as
// {first, last}, {first, none} or {none, count}; none for anything else (a list, another unit, a
// malformed or backward range), which the answer then ignores.
std::optional<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> byteRange(std::string_view v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  std::optional<uint64_t> first = rangePos(a), last = rangePos(b);
  if ((!a.empty() && !first) || (!b.empty() && !last) || (!first && !last)) return std::nullopt;
  if (first && last && *last < *first) return std::nullopt;
  return std::pair{first, last};
}

// Serves one compiled-in file, with single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n") of
// the plain form. A client that takes brotli or gzip gets the compressed form of a file that has
// one (a range request excepted; chooseCoding); every form carries its own tag, and
// "If-None-Match" answers 304 for the form the client would get.
void serveFile(ResponseWriter& w, const Request& r, std::string_view name, const staticFile& f) {
  w.Headers().Set("Content-Type", std::string(contentType(name)));
  w.Headers().Set("Accept-Ranges", "bytes");
  std::string range = r.Headers.Get("Range");
  if (!range.empty()) {
    std::string ifRange = r.Headers.Get("If-Range");
    if (!ifRange.empty() && ifRange != f.etag(staticFile::Plain)) range.clear();  // changed (or a date): the whole file
  }
  auto want = byteRange(range);  // none: the Range value, if any, is ignored
  staticFile::Coding coding =
      f.compressed() && !want ? chooseCoding(r.Headers.Get("Accept-Encoding"), f) : staticFile::Plain;
  std::string_view data = *f.form(coding);
  const std::string& etag = f.etag(coding);
  if (f.compressed()) w.Headers().Set("Vary", "Accept-Encoding");
  w.Headers().Set("ETag", etag);
  if (std::string inm = r.Headers.Get("If-None-Match"); !inm.empty() && noneMatch(inm, etag)) {
    w.Headers().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  if (coding == staticFile::Gzip) w.Headers().Set("Content-Encoding", "gzip");
  if (coding == staticFile::Brotli) w.Headers().Set("Content-Encoding", "br");
  if (want && !data.empty()) {
    size_t size = data.size(), start = 0, end = size - 1;
    bool ok = true;
    if (!want->first) {  // the last bytes
      if (*want->second == 0) ok = false;
      start = *want->second >= size ? 0 : size - *want->second;
    } else {
      start = *want->first;
      if (want->second) end = std::min<uint64_t>(*want->second, size - 1);
      if (start >= size) ok = false;
    }
    if (!ok) {
      w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
      http::Error(w, "invalid range: failed to overlap", 416);
      return;
    }
    w.Headers().Set("Content-Range",
                    "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    w.Headers().Set("Content-Length", std::to_string(end - start + 1));
    w.WriteHeader(206);
    if (r.Method != "HEAD") w.WriteStatic(data.substr(start, end - start + 1));
    return;
  }
  w.Headers().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.WriteStatic(data);
}

}  // namespace

std::string adminBuild(const std::optional<FileTree>& fs) {
  if (!fs) return "dev";
  auto index = fs->Open("index.html");
  if (!index) return "dev";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(index->data()), index->size(), digest);
  return hex(digest, 6);
}

// What keeps this probe fast, layer by layer, is written once at its route (routes.cc).
void Server::healthz(ResponseWriter& w, Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("X-TP-Build", build_);
  // On a network thread only a free connection is used; otherwise a worker waits for it.
  Err err;
  if (r.NoWait) {
    auto now = Store.PingNow();
    if (!now) throw http::WouldWait();
    err = std::move(*now);
  } else {
    err = Store.Ping(r.Ctx, kHealthDBLimit);
  }
  std::string_view state = "ok";
  int status = 200;
  if (err) {
    Logf("healthz: {}", err.Text());
    state = "error";
    status = 503;
  }
  // Monitors ask many times a second and all but three fields are fixed from the start: the reply
  // is put together from the parts encoded then, in the encoder's key order.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - started_).count();
  std::string out;
  out.reserve(healthHead_.size() + healthTail_.size() + 64);
  out += healthHead_;
  out += "\"";
  out += state;
  out += "\",\"status\":\"";
  out += state;
  out += "\",\"uptime_s\":";
  out += std::to_string(uptime);
  out += healthTail_;
  detail::sendJSON(w, status, out);
}

void Server::encodeHealthParts() {
  auto text = [](std::string_view s) {
    auto encoded = json::Marshal(std::string(s));
    return encoded.ok() ? *encoded : std::string("\"\"");
  };
  healthHead_ =
      "{\"build\":" + text(build_) + ",\"build_date\":" + text(BuildDate) + ",\"commit\":" + text(commit_) + ",\"db\":";
  healthTail_ = ",\"version\":" + text(Version) + "}";
}

// Whether the front end will show sign-in for this request of the index page: the first setup is
// done, the request carries no valid session, and it is no return from single sign-on that asks
// for the second step ("/?sso_totp=1"). The store is read only for what is not known: the first
// setup once until it is done, a session cookie when there is one; on the network thread the
// request then goes to a worker (WouldWait).
bool Server::showsSignIn(Request& r) {
  if (r.HasQuery("sso_totp")) return false;
  std::optional<std::string> cookie = r.Cookie(kSessionCookie);
  bool session = cookie && !cookie->empty();
  if ((session || !setupDone_.load(std::memory_order_relaxed)) && r.NoWait) throw http::WouldWait();
  if (!setupDone_.load(std::memory_order_relaxed)) {
    auto users = Store.UserCount();
    if (!users.ok() || *users == 0) return false;
    setupDone_.store(true, std::memory_order_relaxed);
  }
  return !session || !Store.SessionUser(*cookie).ok();
}

void Server::serveIndex(ResponseWriter& w, Request& r, bool signIn) {
  auto page = AdminFS->Open("index.html");
  if (!page) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    w.Write("The front end has not been built: run \"npm ci && npm run build\" in the admin folder.\n");
    return;
  }
  auto served = AdminFS->Open(kServedSignIn);
  std::string html(*page);
  if (served && signIn && showsSignIn(r)) {
    constexpr std::string_view app = "<div id=\"app\">";
    if (auto at = html.find(app); at != std::string::npos) html.insert(at + app.size(), *served);
  }
  if (auto at = html.find("<head>"); at != std::string::npos) {
    html.insert(at + 6, "\n    <meta name=\"tp-build\" content=\"" + build_ +
                            "\" />\n    <meta name=\"tp-version\" content=\"" + http::HTMLEscape(Version) + "\" />");
  }
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(html.size()));  // also for HEAD
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(html);
}

http::Handler Server::adminHandler() {
  auto files = std::make_shared<const std::map<std::string, staticFile, std::less<>>>(staticFiles(*AdminFS));
  return [this, files](ResponseWriter& w, Request& r) {
    std::string name = cleanPath(r.Path).substr(1);
    if (name.empty() || name == ".") name = "index.html";
    if (name.rfind("api/", 0) == 0) return replyErr(w, errNotFound);
    if (!AdminFS->Open(name)) {
      // A hashed file that this build does not have (a page of an earlier version asking for one
      // of its chunks) is not found: the page would otherwise take the index page for a script.
      if (name.rfind("assets/", 0) == 0) return replyErr(w, errNotFound);
      name = "index.html";  // single-page fallback (folders too)
    }
    if (name == "index.html" || name == kServedSignIn) return serveIndex(w, r, true);
    if (name.rfind("assets/", 0) == 0) w.Headers().Set("Cache-Control", "public, max-age=31536000, immutable");
    serveFile(w, r, name, files->find(name)->second);
  };
}

}  // namespace tp::server
