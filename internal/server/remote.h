// Remote mode: links to other installations of this program and the forwarding of a browser's
// calls to the one it selected.
//
// A connection names another installation by its base address and holds one of its
// administrator API tokens, sealed with the remote-token box. The browser selects a connection
// with the `tp_remote` cookie; while one is selected, `Server::ServeHTTP` forwards the browser's
// API calls (with the stored token) and the token-less preview, script and media requests to that
// installation, but only for the browser session of an administrator (found and judged by the
// request wrapper's own code), who is judged again when the body ends, before its last bytes
// leave (a refusal breaks the forwarded request off). The sandboxed preview frame
// sends no cookies, so a preview document forwarded to that administrator has its media and
// script addresses rewritten to carry a short-lived grant signed by this process
// ("/remote-frame/{grant}/media/…"), which names the connection and the administrator and is
// bound to the administrator's session and to the connection as it was when the grant was made:
// it ends with the session, and a connection changed or made anew (even under a reused id) does
// not honour it. Every other request is served here.
//
// Thread-safety: `remoteState` is made once by `New` and then only read; the clients and the box
// are safe for concurrent use. The free functions are pure or read only their arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/http/client.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/store/accounts.h"

namespace tp::store {
class Store;
}  // namespace tp::store

namespace tp::server {

struct principal;  // server.h

// The browser's selection cookie.
inline constexpr std::string_view kRemoteCookie = "tp_remote";
// The path prefix of a forwarded document's media and script addresses, followed by a grant.
inline constexpr std::string_view kRemoteFramePrefix = "/remote-frame/";
// How long a grant lives (as long as a preview document).
inline constexpr int64_t kRemoteGrantSeconds = 900;

// The connection and the administrator that a grant names.
struct remoteGrant {
  int64_t conn = 0;
  int64_t user = 0;
};

// The answer of "GET /api/v1/system": this installation's facts, and what the probe reads of
// the other installation's (other members are ignored).
struct remoteSystem {
  std::string Version;
  std::string BuildDate;
  std::string Commit;
  int64_t SchemaVersion = 0;
  std::string User;
  static auto JSONFields() {
    return json::List{json::F("version", &remoteSystem::Version), json::F("build_date", &remoteSystem::BuildDate),
                      json::F("commit", &remoteSystem::Commit), json::F("schema_version", &remoteSystem::SchemaVersion),
                      json::F("user", &remoteSystem::User)};
  }
};

class remoteState {
 public:
  explicit remoteState(secretbox::Box tokenBox);

  // Probes: guarded dial, 8 s connect, 15 s for the headers, 20 s in all, no redirects.
  http::Client probe;
  // Forwarding: guarded dial, 8 s connect, 60 s for the headers, no overall limit (streams),
  // up to 8 idle connections per host kept 90 s.
  http::Client forward;
  // Seals and opens the stored tokens (a purpose label of their own).
  const secretbox::Box box;

  // The connection's token in the clear; the box's error when it cannot be opened.
  Result<std::string> token(const store::RemoteConnection& c) const { return box.Decrypt(c.TokenEnc); }

  // A grant for g until the Unix second expires, signed with this process's key over the
  // connection c (its creation and sealed token) and the administrator's session (its stored
  // hash) as well; path-safe text ("conn.user.expires.signature").
  std::string grant(const remoteGrant& g, int64_t expires, const store::RemoteConnection& c,
                    std::string_view sessionHash) const;
  // What a grant claims to name, unless it is not written exactly as grant writes it (decimal
  // numbers above 0 without sign or leading zero, 64 hex digits) or it expired before now (Unix
  // seconds). The claim holds only when grantHolds confirms it.
  std::optional<remoteGrant> grantClaim(std::string_view text, int64_t now) const;
  // Whether the grant's signature is right for the connection c and the session's hash.
  bool grantHolds(std::string_view text, const store::RemoteConnection& c, std::string_view sessionHash) const;

 private:
  const std::string grantKey_;  // random, made with the state: grants end with the process
};

// The page with every root-relative media and visual-editor script address ("/media/…",
// "/preview-editor.js") prefixed with prefix; an address counts as root-relative when it opens
// the page or follows a quote, "(", "=", ",", ";" or white space.
std::string grantAddresses(std::string_view page, std::string_view prefix);

// The cleaned base address: trimmed, with a host and without user information, query or
// fragment; "https", or "http" for a local host (localhost, *.localhost, 127.0.0.0/8, ::1);
// written out again with a lower-case scheme and without trailing "/". errRemoteURLInvalid.
Result<std::string> cleanRemoteURL(std::string_view text);

// "GET <base>/api/v1/system" with the token: the other side's facts, or errRemoteUnreachable,
// errRemoteAuthFailed (401, 403), errRemoteNotTavrin (other statuses, no JSON, no version),
// errRemoteURLInvalid (no request can be made of the address).
Result<remoteSystem> probeRemote(const Context& ctx, const http::Client& client, std::string_view base,
                                 std::string_view token);

// Whether the other side runs another version of the program than this one (version, commit).
bool versionMismatch(std::string_view version, std::string_view commit, int64_t schema, const remoteSystem& other);

// The selected connection id of the first `tp_remote` cookie; 0 when there is none or it is no
// number. Whether the connection exists is not checked.
int64_t activeConnID(const http::Request& r);
// Whether remote forwarding may take r, decided without the store: an address of a forwarded
// preview document's grant, or an address forwarded while a connection is selected.
bool mayForward(const http::Request& r);

// How a request is handled in remote mode.
enum class forwardKind : int {
  local = 0,  // served here
  api = 1,    // an API call, forwarded with the connection's token
  page = 2,   // a preview document, the visual-editor script or media, forwarded without token
};
// The kind of a decoded request path. Paths with "." or ".." segments, backslashes or control
// characters stay local, as do the local-only API paths (sign-in, account, connections, API
// tokens, manuals, the system endpoint, the CMS webhook, the public preview-link API); the
// token-less kind is only "/preview/{token}", "/preview-editor.js" and "/media/{path}".
forwardKind remoteKind(std::string_view path);

// What one forwarding sends where (`Server::routeOf`): the decoded path to ask for, the
// connection's address, the API token (API calls only) and, for a preview document, the grant
// its addresses get.
struct forwardTo {
  std::string_view path;
  bool api = false;
  std::string base;
  std::string token;
  std::string grant;
  int64_t user = 0;             // the administrator it is forwarded for
  std::shared_ptr<void> place;  // media: the client's place among the answers in progress
};

// Forwards r as to says and streams the answer back; a preview document with a grant is read
// whole and sent with its media and script addresses rewritten. The other side unreachable, or
// refusing the token of an API call: errRemoteUnreachable or errRemoteAuthFailed as replyErr
// answers them (nothing when the client has gone).
void forward(remoteState& remote, const std::string& build, http::ResponseWriter& w, http::Request& r,
             const forwardTo& to);
// The answer to a refusal of forwarding (Server::routeOf): 429 for media past the client's
// share, else the coded refusal with the API marks.
void remoteRefusal(const std::string& build, http::ResponseWriter& w, const Err& e);
// The marks of this installation on an answer about API calls: its build, no caching, and a
// policy under which the answer never runs as a document (kDataPolicy).
void apiMarks(http::ResponseWriter& w, const std::string& build);

// ---- The hooks of sign-in ----

// Sets the cookie of the active connection (id > 0), or clears it; Secure on HTTPS when secure.
void setRemoteCookie(bool secure, http::ResponseWriter& w, http::Request& r, int64_t id);
// The active connection of an administrator's browser session for the sign-in status, or none.
std::optional<boost::json::object> remoteInfo(store::Store& st, http::Request& r, const principal& p);

}  // namespace tp::server
