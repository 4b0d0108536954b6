#include "internal/server/security.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/apierr/apierr.h"
#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

using netguard::IP;
using netguard::Network;

// ---- settings ----

Err validateSecurity(const SecuritySettings& s) {
  if (s.MinPasswordLength < 8 || s.MinPasswordLength > 128) {
    return apierr::New("security.minPasswordLength", "minimum password length must be between 8 and 128", "min", 8,
                       "max", 128);
  }
  if (s.SessionHours < 1 || s.SessionHours > 720) {
    return apierr::New("security.sessionHours", "session duration must be between 1 and 720 hours", "min", 1, "max",
                       720);
  }
  return {};
}

SecuritySettings decodeSecurity(std::string_view stored) {
  SecuritySettings s = decodeSettings<SecuritySettings>("security", stored);
  if (validateSecurity(s)) s = SecuritySettings{};
  return s;
}

std::shared_ptr<const SecuritySettings> loadSecurity(store::Store& st) {
  return std::make_shared<const SecuritySettings>(decodeSecurity(detail::settingText(st, "security")));
}

Err saveSecurity(store::Store& st, SecurityPtr& cur, bool require2FA, int64_t minPasswordLength, int64_t sessionHours) {
  auto next = std::make_shared<const SecuritySettings>(SecuritySettings{require2FA, minPasswordLength, sessionHours});
  TP_RETURN_IF_ERROR(saveSettings(st, "security", *next));
  cur.store(std::move(next));
  return {};
}

// ---- headers ----

std::string buildCSP(std::optional<std::string_view> indexHTML) {
  std::string scripts = "'self'";
  if (indexHTML) {
    constexpr std::string_view open = "<script>", close = "</script>";
    std::string_view html = *indexHTML;
    for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
      size_t start = at + open.size();
      size_t end = html.find(close, start);
      if (end == std::string_view::npos) break;
      unsigned char sum[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(html.data() + start, end - start, sum, &len, EVP_sha256(), nullptr);
      scripts +=
          " 'sha256-" + auth::Base64Encode(std::string_view(reinterpret_cast<char*>(sum), len), auth::B64::Std) + "'";
      at = end + close.size();
    }
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

void setSecurityHeaders(http::ResponseWriter& w, const http::Request& r, std::string_view csp, bool secure) {
  setSecurityHeaders(w.Headers(), &r, csp, secure);
}

void setSecurityHeaders(http::Header& h, const http::Request* r, std::string_view csp, bool secure) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", std::string(csp));
  // Only features the browsers know: an unknown one costs a console message on every page load.
  h.Set("Permissions-Policy",
        "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=(), "
        "hid=(), midi=(), browsing-topics=()");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  if (secure && r && isHTTPS(*r)) h.Set("Strict-Transport-Security", "max-age=31536000");
}

namespace {

// The length of the token at the front of s (0: none).
size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && http::IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The length of the quoted string at the front of s, quotes included (0: none). Visible ASCII,
// blanks, tabs and bytes above 127 (a UTF-8 file name), each also after a backslash.
size_t quotedLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  auto text = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  };
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') ++i;
    if (i >= s.size() || !text(s[i])) return 0;
  }
  return 0;
}

// The file extensions of scripts, for answers that name no type (a 304).
bool scriptPath(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = LowerASCII(name.substr(dot + 1));
  return ext == "js" || ext == "mjs" || ext == "cjs" || ext == "wasm";
}

}  // namespace

std::optional<std::string> mediaEssence(std::string_view contentType) {
  // A comma makes a list of types to a browser, which takes the last one it can read; no part of
  // such a value is taken here, not even inside a quoted parameter.
  if (contentType.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view v = skipBlanks(contentType);
  size_t type = tokenLength(v);
  if (type == 0 || type == v.size() || v[type] != '/') return std::nullopt;
  size_t subtype = tokenLength(v.substr(type + 1));
  if (subtype == 0) return std::nullopt;
  std::string essence = LowerASCII(v.substr(0, type + 1 + subtype));
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
  std::string_view rest = v.substr(type + 1 + subtype);
  for (;;) {
    rest = skipBlanks(rest);
    if (rest.empty()) return essence;
    if (rest[0] != ';') return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    if (rest.empty() || rest[0] == ';') continue;
    size_t name = tokenLength(rest);
    if (name == 0 || name == rest.size() || rest[name] != '=') return std::nullopt;
    rest.remove_prefix(name + 1);
    size_t value = rest.starts_with('"') ? quotedLength(rest) : tokenLength(rest);
    if (value == 0) return std::nullopt;
    rest.remove_prefix(value);
  }
}

bool scriptType(std::string_view essence) {
  // The JavaScript types a browser accepts for a script, each also as a module; WebAssembly is
  // compiled from its own type.
  static constexpr std::string_view kScriptTypes[] = {
      "application/ecmascript", "application/javascript", "application/x-ecmascript", "application/x-javascript",
      "text/ecmascript",        "text/javascript",        "text/javascript1.0",       "text/javascript1.1",
      "text/javascript1.2",     "text/javascript1.3",     "text/javascript1.4",       "text/javascript1.5",
      "text/jscript",           "text/livescript",        "text/x-ecmascript",        "text/x-javascript",
      "application/wasm"};
  return std::find(std::begin(kScriptTypes), std::end(kScriptTypes), essence) != std::end(kScriptTypes);
}

void mediaScripts(const http::Request& r, int status, http::Header& h) {
  std::vector<std::string> vary = headerTokens(h, "Vary");
  if (std::none_of(vary.begin(), vary.end(),
                   [](std::string_view v) { return v == "*" || EqualFoldASCII(v, "Sec-Fetch-Site"); })) {
    h.Add("Vary", "Sec-Fetch-Site");
  }
  std::vector<std::string> disposition = h.Values("Content-Disposition");
  if (disposition.size() > 1) h.Set("Content-Disposition", std::move(disposition[0]));

  // Every field counts: two fields are a list to a browser, as a comma is. One empty field is
  // no type, as none is.
  std::vector<std::string> types = h.Values("Content-Type");
  const bool typed = types.size() > 1 || (types.size() == 1 && !skipBlanks(types[0]).empty());
  const std::optional<std::string> essence = types.size() == 1 ? mediaEssence(types[0]) : std::nullopt;
  const bool script = essence && scriptType(*essence);
  // Browsers send fetch metadata themselves (no page script can set it) and name the relation to
  // the requesting document exactly; anything but one "cross-site" counts as this origin's own.
  std::vector<std::string> site = r.Headers.Values("Sec-Fetch-Site");
  const bool crossSite = site.size() == 1 && site[0] == "cross-site";
  const bool passes = essence && (!script || crossSite);

  if (status == 304) {
    // A 304 carries no file: its fields refresh those of the copy that a browser or cache holds.
    // It keeps no type that would not pass (and gets none: that would replace the stored one),
    // and for a script, known by its type or else by its name, it is no more storable than its 200.
    if (!passes) h.Del("Content-Type");
    if (script || (typed && !essence) || (!typed && scriptPath(r.Path))) h.Set("Cache-Control", "no-store");
    return;
  }
  if (passes) {
    if (script) h.Set("Cache-Control", "no-store");
    return;
  }
  downloadForm(h);
}

void downloadForm(http::Header& h) {
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment");
  h.Set("Cache-Control", "no-store");
}

// ---- trusted proxies and the client address ----

namespace {

using ProxyList = std::vector<Network>;

std::atomic<std::shared_ptr<const ProxyList>>& trustedList() {
  static std::atomic<std::shared_ptr<const ProxyList>> list{std::make_shared<const ProxyList>()};
  return list;
}

// Counts the lists set (SetTrustedProxies), so that a thread can tell that the one it saw is old.
std::atomic<uint64_t>& trustedSets() {
  static std::atomic<uint64_t> sets{1};
  return sets;
}

// The list as this thread last saw it. Loading the shared pointer takes a lock of its own, which the
// network threads contended for on every request (each asks for its client's address); the list
// changes only when it is set, and a thread loads it again then.
const ProxyList& currentTrusted() {
  thread_local std::shared_ptr<const ProxyList> seen;
  thread_local uint64_t seenSet = 0;
  uint64_t set = trustedSets().load(std::memory_order_acquire);
  if (set != seenSet) {
    seen = trustedList().load();
    seenSet = set;
  }
  return *seen;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

void SetTrustedProxies(std::string_view text) {
  auto list = std::make_shared<ProxyList>();
  for (std::string_view entry : split(text, ',')) {
    entry = auth::TrimSpace(entry);
    if (entry.empty()) continue;
    if (entry.find('/') == std::string_view::npos) {
      if (auto ip = IP::Parse(entry)) {
        list->push_back(Network::Single(*ip));
        continue;
      }
    } else if (auto net = Network::ParseCIDR(entry)) {
      list->push_back(*net);
      continue;
    }
    Logf("TP_TRUSTED_PROXIES: ignoring invalid entry {}", json::Quote(entry));
  }
  trustedList().store(std::move(list));
  trustedSets().fetch_add(1, std::memory_order_release);
}

bool trustedProxiesConfigured() { return !currentTrusted().empty(); }

bool proxyTrusted(const std::optional<IP>& ip) {
  if (!ip) return false;
  const ProxyList& list = currentTrusted();
  if (list.empty()) return ip->IsLoopback() || ip->IsPrivate();
  for (const auto& n : list) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

std::pair<std::string, std::optional<IP>> peerIP(const http::Request& r) {
  auto hp = http::SplitHostPort(r.RemoteAddr);
  std::string host = hp.ok() ? hp->first : r.RemoteAddr;
  auto ip = IP::Parse(host);
  return {std::move(host), ip};
}

std::string clientIP(const http::Request& r) {
  auto [host, peer] = peerIP(r);
  if (!proxyTrusted(peer)) return host;
  const bool configured = trustedProxiesConfigured();
  std::string joined;
  for (const auto& v : r.Headers.Values("X-Forwarded-For")) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  if (!joined.empty()) {
    auto entries = split(joined, ',');
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      auto ip = IP::Parse(auth::TrimSpace(*it));
      if (!ip) break;
      if (configured && proxyTrusted(ip)) continue;
      return ip->String();
    }
  }
  if (configured) {
    std::string real = r.Headers.Get("X-Real-IP");
    std::string_view trimmed = auth::TrimSpace(real);
    if (IP::Parse(trimmed)) return std::string(trimmed);
  }
  return host;
}

bool isHTTPS(const http::Request& r) {
  if (r.TLS) return true;
  if (!proxyTrusted(peerIP(r).second)) return false;
  std::string proto = r.Headers.Get("X-Forwarded-Proto");
  return EqualFoldASCII(auth::TrimSpace(split(proto, ',')[0]), "https");
}

}  // namespace tp::server
