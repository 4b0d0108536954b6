#include "internal/server/security.h"

#include <openssl/evp.h>

#include <algorithm>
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
  http::Header& h = w.Headers();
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
  if (secure && isHTTPS(r)) h.Set("Strict-Transport-Security", "max-age=31536000");
}

bool scriptType(std::string_view contentType) {
  // The JavaScript types a browser accepts for a script, each also as a module; WebAssembly is
  // compiled from its own type.
  static constexpr std::string_view kScriptTypes[] = {
      "application/ecmascript", "application/javascript", "application/x-ecmascript", "application/x-javascript",
      "text/ecmascript",        "text/javascript",        "text/javascript1.0",       "text/javascript1.1",
      "text/javascript1.2",     "text/javascript1.3",     "text/javascript1.4",       "text/javascript1.5",
      "text/jscript",           "text/livescript",        "text/x-ecmascript",        "text/x-javascript",
      "application/wasm"};
  std::string essence = auth::ToLower(auth::TrimSpace(contentType.substr(0, contentType.find(';'))));
  for (std::string_view t : kScriptTypes) {
    if (essence == t) return true;
  }
  return false;
}

void mediaScripts(const http::Request& r, http::Header& h) {
  std::vector<std::string> vary = headerTokens(h, "Vary");
  if (std::none_of(vary.begin(), vary.end(),
                   [](std::string_view v) { return v == "*" || EqualFoldASCII(v, "Sec-Fetch-Site"); })) {
    h.Add("Vary", "Sec-Fetch-Site");
  }
  if (!scriptType(h.Get("Content-Type"))) return;
  h.Set("Cache-Control", "no-store");
  // Browsers send fetch metadata themselves (no page script can set it) and name the relation to
  // the requesting document exactly; anything but one "cross-site" counts as this origin's own.
  std::vector<std::string> site = r.Headers.Values("Sec-Fetch-Site");
  if (site.size() == 1 && site[0] == "cross-site") return;
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment");
}

// ---- trusted proxies and the client address ----

namespace {

using ProxyList = std::vector<Network>;

std::atomic<std::shared_ptr<const ProxyList>>& trustedList() {
  static std::atomic<std::shared_ptr<const ProxyList>> list{std::make_shared<const ProxyList>()};
  return list;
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
}

bool trustedProxiesConfigured() { return !trustedList().load()->empty(); }

bool proxyTrusted(const std::optional<IP>& ip) {
  if (!ip) return false;
  auto list = trustedList().load();
  if (list->empty()) return ip->IsLoopback() || ip->IsPrivate();
  for (const auto& n : *list) {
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
