// Security settings, the security headers of every response, and the client's address.
//
// `SecuritySettings` are the administrator's two-factor rule, minimum password length and session
// duration; the current value is one immutable object behind an atomic pointer (the Server's
// field), replaced whole on every save and stored as the JSON document of settings key
// "security". The content-security policy is built once from the front end's "index.html".
// The trusted-proxy list is process-wide, set once at start-up; with no list, loopback and
// private peers are trusted as proxies (the documented default for a server behind a local
// reverse proxy).
//
// Thread-safety: every function may be called from any thread. The settings pointer and the
// trusted-proxy list are read with one atomic load and replaced whole.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/netguard/ip.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// The content-security policy of preview documents, which replaces the front end's on them (and on
// previews forwarded from another installation): the site's own scripts, styles, fonts and media
// may load from anywhere, but the sandbox without same-origin access puts the document into an
// opaque origin that cannot read this server's cookies or call its API, may be framed only by
// this server's pages and cannot submit forms.
// A file opened directly as a document (SVG, HTML), served here or forwarded from another
// installation, runs sandboxed, without scripts, and loads nothing but inline styles.
inline constexpr std::string_view kMediaPolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

inline constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https: http:; style-src 'unsafe-inline' "
    "https: http:; img-src * data: blob:; font-src * data:; media-src *; connect-src https: http:; frame-src "
    "https: http:; form-action 'none'; base-uri 'self'; frame-ancestors 'self'; sandbox allow-scripts "
    "allow-popups allow-popups-to-escape-sandbox";

// The policy of API answers forwarded from another installation: data for the front end's
// scripts, never a document that runs or loads anything, whatever the other side calls it.
inline constexpr std::string_view kDataPolicy = "default-src 'none'; sandbox";

// The fields of a media answer that pass besides "Content-Type" (which the media rule judges):
// length, ranges, validators, caching and a download's disposition.
inline constexpr std::string_view kMediaFields[] = {"Content-Length", "Content-Range", "Accept-Ranges",      "ETag",
                                                    "Last-Modified",  "Cache-Control", "Content-Disposition"};

struct SecuritySettings {
  bool Require2FA = true;
  int64_t MinPasswordLength = 10;  // 8 to 128
  int64_t SessionHours = 12;       // 1 to 720

  static auto JSONFields() {
    return json::List{json::F("require_2fa", &SecuritySettings::Require2FA),
                      json::F("min_password_length", &SecuritySettings::MinPasswordLength),
                      json::F("session_hours", &SecuritySettings::SessionHours)};
  }
  bool operator==(const SecuritySettings&) const = default;
};

using SecurityPtr = std::atomic<std::shared_ptr<const SecuritySettings>>;

// The first failing bound as a coded error ("security.minPasswordLength" before
// "security.sessionHours"), or none. The caller chooses the HTTP status.
Err validateSecurity(const SecuritySettings& s);

// The settings a stored document stands for: the defaults overlaid with its keys; a document that
// does not decode leaves the defaults, one that does not validate gives all three defaults.
SecuritySettings decodeSecurity(std::string_view stored);

// Reads settings key "security" (see decodeSecurity; a failing read gives the defaults).
std::shared_ptr<const SecuritySettings> loadSecurity(store::Store& st);

// Stores the new settings under "security" and, only when that succeeded, installs them in cur.
// The caller validates first.
Err saveSecurity(store::Store& st, SecurityPtr& cur, bool require2FA, int64_t minPasswordLength, int64_t sessionHours);

// The content-security policy; script sources are "'self'" and the SHA-256 of each inline
// "<script>" (without attributes) of index.html, in order. No index.html: "'self'" alone.
std::string buildCSP(std::optional<std::string_view> indexHTML);

// Sets the security headers on w, replacing earlier values; Strict-Transport-Security only when
// secure cookies are on and the request came over HTTPS.
void setSecurityHeaders(http::ResponseWriter& w, const http::Request& r, std::string_view csp, bool secure);
// The same on header fields; r may be null (an answer before the request's header was read: no
// Strict-Transport-Security, whose rule needs it).
void setSecurityHeaders(http::Header& h, const http::Request* r, std::string_view csp, bool secure);

// The essence ("type/subtype", lower case) of a Content-Type value that is exactly one well-formed
// media type: a token, "/", a token, then only parameters (name "=" token or quoted string, which
// may hold bytes above 127 as HTTP allows), blanks around them allowed; none for anything else (a
// comma anywhere, even quoted, text or "(" after the subtype, an empty value). A browser would
// read such other values in ways of its own, a script type among them.
std::optional<std::string> mediaEssence(std::string_view contentType);
// Whether a browser runs a file of this essence as script (the JavaScript types, their old and
// module forms, WebAssembly).
bool scriptType(std::string_view essence);
// The media rule, on the headers of a media answer of this status before they are sent. Files of
// the media library run as script only in documents of other sites. The preview frame's opaque
// origin makes its requests "Sec-Fetch-Site: cross-site", so a page layout's scripts run in
// previews. An answer keeps the CMS's type only when that is one field of one well-formed type
// (mediaEssence) and, for any request but one "cross-site" (this origin's pages, whose
// "script-src 'self'" would admit the file, and requests without fetch metadata), no script type;
// every other answer goes out as "application/octet-stream" with "Content-Disposition" "attachment".
// A script or a download is never stored ("Cache-Control" "no-store"), so that no cache that
// ignores the variation hands one form to the other kind of request; every answer varies by
// "Sec-Fetch-Site". A 304 gets no type and no download form (its fields would replace those of the
// stored file): a type that would not pass is removed, and one that is a script or malformed, or
// without a type a path ending in ".js", ".mjs", ".cjs" or ".wasm", makes it "no-store". At most
// one "Content-Type" and one "Content-Disposition" (the first) remain.
void mediaScripts(const http::Request& r, int status, http::Header& h);
// The download form of an answer whose type may not pass: "application/octet-stream",
// "Content-Disposition" "attachment", never stored.
void downloadForm(http::Header& h);

// Installs the trusted-proxy list from comma-separated addresses and CIDR networks; invalid
// entries are logged and skipped.
void SetTrustedProxies(std::string_view text);
bool trustedProxiesConfigured();
// Whether a peer counts as a trusted proxy (see the header comment for the empty list).
bool proxyTrusted(const std::optional<netguard::IP>& ip);
// The connection's peer: host text and, when it is an IP address, the address.
std::pair<std::string, std::optional<netguard::IP>> peerIP(const http::Request& r);
// The client's address: the peer, or behind trusted proxies the forwarded client.
std::string clientIP(const http::Request& r);
// Whether the request came over HTTPS (the connection, or a trusted proxy's X-Forwarded-Proto).
bool isHTTPS(const http::Request& r);

}  // namespace tp::server
