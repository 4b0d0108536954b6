// Links to other installations: the connection routes, the address check, the probe of the other
// side, the version comparison, the selection cookie and the remote part of the sign-in status.
#include "internal/server/remote.h"

#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/auth/text.h"
#include "internal/base/text.h"
#include "internal/cms/cms.h"
#include "internal/netguard/ip.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Lets administrators keep links to other installations and gives the forwarding code what it
// needs to use them. A saved link goes from the request body through address cleaning and a live
// probe with its token to sealing and the store, so a failed probe leaves the stored row
// untouched. Selection lives in a browser cookie that holds just an id, which later requests look
// up again. The grant functions form a pair around one per-process key: a grant is written for a
// preview page, its claim is parsed first, and its signature is then checked against the current
// connection and session.
constexpr int64_t kMaxConnName = 80;       // characters
constexpr size_t kTokenPrefixBytes = 10;   // bytes of the token shown to recognise it
constexpr size_t kProbeBodyLimit = 65536;  // bytes of the system answer that are read
constexpr auto kProbeLimit = std::chrono::seconds(20);

// The body of create and update.
struct connIn {
  std::string Name;
  std::string URL;
  // May be empty on an update that keeps the address; saveConnection then takes the stored token.
  std::string Token;
  static auto JSONFields() {
    return json::List{json::F("name", &connIn::Name), json::F("url", &connIn::URL), json::F("token", &connIn::Token)};
  }
};

// One element of the list.
struct connOut : store::RemoteConnection {
  bool Active = false;
  static auto JSONFields() {
    return json::List{store::RemoteConnection::JSONFields(), json::F("active", &connOut::Active)};
  }
};

struct connList {
  std::vector<connOut> Connections;
  // The id as the cookie gives it, so it can name a connection that is gone; in that case no
  // element of the list is marked active.
  int64_t Active = 0;
  static auto JSONFields() {
    return json::List{json::F("connections", &connList::Connections), json::F("active", &connList::Active)};
  }
};

struct selectIn {
  // Zero or less deselects, which brings the browser back to this installation.
  int64_t ID = 0;
  static auto JSONFields() { return json::List{json::F("id", &selectIn::ID)}; }
};

// Whether the host of a parsed address is this machine: localhost, *.localhost or loopback.
bool localHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: {
      auto ip = netguard::IP::Parse(u.host_address());
      return ip && ip->IsLoopback();
    }
    case boost::urls::host_type::name: {
      std::string h = LowerASCII(u.host_name());
      // ".localhost" has 10 characters, so the size test asks for at least one more in front:
      // "a.localhost" (11) passes and a bare ".localhost" does not.
      return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

// The probe with its time limit, under the request's own context.
Result<remoteSystem> probeFor(Request& r, const remoteState& st, std::string_view base, std::string_view token) {
  Context ctx = r.Ctx.WithTimeout(kProbeLimit);
  return probeRemote(ctx, st.probe, base, token);
}

// Create (existing empty) and update of a connection, from the body to the reply.
void saveConnection(Server& s, remoteState& st, ResponseWriter& w, Request& r,
                    const std::optional<store::RemoteConnection>& existing) {
  connIn in;
  if (!decode(w, r, in)) return;
  std::string name = auth::CleanName(in.Name);
  // The limit counts decoded characters, not bytes: 80 two-byte letters take 160 bytes and still
  // pass.
  if (name.empty() || static_cast<int64_t>(auth::DecodeUTF8(name).size()) > kMaxConnName) {
    return replyErr(w, errRemoteNameInvalid);
  }
  auto url = cleanRemoteURL(in.URL);
  if (!url.ok()) return replyErr(w, url.error());
  std::string token(auth::TrimSpace(in.Token));
  // The stored token is reused just for an unchanged address. Without the URL comparison, an edit
  // could send the old token to a different host through the probe below. The comparison is exact
  // text, so a host typed in other letter case counts as a new address and needs the token again.
  if (token.empty() && existing && existing->URL == *url) token = st.token(*existing).value_or("");
  if (token.empty()) return replyErr(w, errRemoteTokenMissing);
  // The probe comes before sealing and storing, so a connection is saved only after the other side
  // has accepted this token at this address.
  if (auto probed = probeFor(r, st, *url, token); !probed.ok()) return replyErr(w, probed.error());
  auto sealed = st.box.Encrypt(token);
  if (!sealed.ok()) return replyErr(w, sealed.error());

  // An update starts from the stored row, so the id, the creator and other fields not set below
  // survive it; a new connection starts from defaults.
  store::RemoteConnection c = existing.value_or(store::RemoteConnection{});
  c.Name = name;
  c.URL = *url;
  c.TokenEnc = std::move(*sealed);
  // The first bytes of the token are kept in the clear beside the sealed form, so a listing can
  // show which token is in use without opening the box.
  c.TokenPrefix = token.substr(0, kTokenPrefixBytes);
  if (existing) {
    if (Err e = s.Store.UpdateConnection(c)) return replyErr(w, e);
  } else {
    c.CreatedBy = actingUser(r).Username;
    if (Err e = s.Store.CreateConnection(c)) return replyErr(w, e);
  }
  // The probe above has just succeeded, so the check is recorded as good without a second call.
  // This needs c.ID, hence its place after the create or update.
  s.Store.SetConnectionCheck(c.ID, true);
  s.audit(r, existing ? "remote.updated" : "remote.created", "connection", std::to_string(c.ID), c.Name,
          details("url", c.URL.c_str()));
  // Read back after the check is recorded, so the reply is built from the stored row and not from
  // the local copy.
  auto saved = s.Store.GetConnection(c.ID);
  if (!saved.ok()) return replyErr(w, saved.error());
  writeJSON(w, existing ? 200 : 201, *saved);
}

}  // namespace

remoteState::remoteState(secretbox::Box tokenBox)
    : probe(http::ClientOptions{.ConnectTimeout = std::chrono::seconds(8),
                                .HeaderTimeout = std::chrono::seconds(15),
                                .Timeout = std::chrono::seconds(20)}),
      forward(http::ClientOptions{.ConnectTimeout = std::chrono::seconds(8),
                                  .HeaderTimeout = std::chrono::seconds(60),
                                  .Timeout = std::chrono::milliseconds(0),
                                  .MaxIdlePerHost = 8,
                                  .IdleTimeout = std::chrono::seconds(90)}),
      box(std::move(tokenBox)),
      grantKey_(cms::RandomHex(32)) {}

namespace {
// What a grant's signature covers: the text before the signature, the connection as it is now
// (a reused id comes with another creation and another sealed token) and the session.
std::string grantSigned(std::string_view payload, const store::RemoteConnection& c, std::string_view sessionHash) {
  // Signing and checking both build their text here, so a change of order or separator reaches
  // both. The line breaks keep neighbouring fields apart: without them, values 12 and 3 would sign
  // the same text as 1 and 23.
  return std::string(payload) + "\n" + std::to_string(c.CreatedAt) + "\n" + c.TokenEnc + "\n" +
         std::string(sessionHash);
}

// A positive decimal number as grant writes it: digits only, no leading zero, within 64 bits.
std::optional<int64_t> grantNumber(std::string_view text) {
  // The largest 64-bit value has 19 digits, so longer text is refused at once; a 19-digit number
  // above that value is caught by from_chars below. The test for a leading "0" also refuses zero
  // itself.
  if (text.empty() || text.size() > 19 || text[0] == '0') return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

// Connection 3, user 7 and expiry 5000 give "3.7.5000." followed by the signature's hex digits.
// The three numbers stay readable, so grantClaim can find the rows to load before the signature
// can be checked.
std::string remoteState::grant(const remoteGrant& g, int64_t expires, const store::RemoteConnection& c,
                               std::string_view sessionHash) const {
  std::string payload = std::to_string(g.conn) + "." + std::to_string(g.user) + "." + std::to_string(expires);
  return payload + "." + cms::Sign(grantSigned(payload, c, sessionHash), grantKey_).substr(7);  // after "sha256="
}

// Cuts three numbers off at the dots and takes what is left as the signature, so a further dot or
// an upper-case hex digit fails the character test. An expiry of 5000 still passes when now is
// 5000 and fails at 5001. No key is used here, so the result is only a lookup hint until
// grantHolds agrees.
std::optional<remoteGrant> remoteState::grantClaim(std::string_view text, int64_t now) const {
  std::optional<int64_t> parts[3];
  std::string_view rest = text;
  for (auto& part : parts) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    part = grantNumber(rest.substr(0, dot));
    if (!part) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
  if (rest.size() != 64 || rest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  if (*parts[2] < now) return std::nullopt;
  return remoteGrant{*parts[0], *parts[1]};
}

// Splits at the last dot, since the signed part contains dots and the hex signature has none.
// Expiry is not looked at, so callers must run grantClaim as well. The caller in forwardRoute
// tries this once per session hash of the administrator until one fits.
bool remoteState::grantHolds(std::string_view text, const store::RemoteConnection& c,
                             std::string_view sessionHash) const {
  size_t sig = text.rfind('.');
  if (sig == std::string_view::npos) return false;
  return cms::VerifySignature(grantSigned(text.substr(0, sig), c, sessionHash),
                              "sha256=" + std::string(text.substr(sig + 1)), grantKey_);
}

// Scans once from slash to slash and copies the stretches between matches. With prefix
// "/remote-frame/G", the text src="/media/a.png" becomes src="/remote-frame/G/media/a.png". The
// prefix must not end in a slash, because the address keeps its own.
std::string grantAddresses(std::string_view page, std::string_view prefix) {
  static constexpr std::string_view opens = "\"'(=,; \t\r\n";
  std::string out;
  out.reserve(page.size() + page.size() / 16);
  size_t from = 0;
  for (size_t i = page.find('/'); i != std::string_view::npos; i = page.find('/', i + 1)) {
    std::string_view at = page.substr(i);
    if (!at.starts_with("/media/") && !at.starts_with("/preview-editor.js")) continue;
    // A match in the middle of a longer address, such as "host/media/a.png", follows a letter and
    // stays as it is. The same test leaves an address that already carries a grant alone.
    if (i > 0 && opens.find(page[i - 1]) == std::string_view::npos) continue;
    out.append(page.substr(from, i - from)).append(prefix);
    // The next copy starts at the slash itself, so the original address follows the inserted
    // prefix.
    from = i;
  }
  out.append(page.substr(from));
  return out;
}

// Takes the address apart and rebuilds it from scheme, authority and path. Port and path prefix
// survive, and a path of "/tp//" becomes "/tp"; callers append paths that begin with "/", so a
// trailing slash would be doubled. Text without a scheme does not parse and is refused.
Result<std::string> cleanRemoteURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(auth::TrimSpace(text));
  if (!parsed) return errRemoteURLInvalid;
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return errRemoteURLInvalid;
  }
  u.normalize_scheme();
  std::string scheme(u.scheme());
  // Plain http would carry the API token unencrypted over the network, so it is accepted only
  // where the host is this machine.
  if (scheme != "https" && !(scheme == "http" && localHost(u))) return errRemoteURLInvalid;
  std::string out = scheme + "://" + std::string(u.encoded_authority()) + std::string(u.encoded_path());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Result<remoteSystem> probeRemote(const Context& ctx, const http::Client& client, std::string_view base,
                                 std::string_view token) {
  if (!boost::urls::parse_uri(base)) return errRemoteURLInvalid;
  http::ClientRequest req;
  req.URL = std::string(base) + "/api/v1/system";
  req.Headers.Set("Authorization", "Bearer " + std::string(token));
  req.Headers.Set("Accept", "application/json");
  req.Ctx = ctx;
  req.BodyLimit = kProbeBodyLimit;
  auto res = client.Do(req);
  if (!res.ok()) return errRemoteUnreachable;
  if (res->Status == 401 || res->Status == 403) return errRemoteAuthFailed;
  if (res->Status != 200) return errRemoteNotTavrin;
  remoteSystem sys;
  // Only the first 64 KiB are read; a document cut there does not decode.
  if (json::Decode(res->Body, sys) || sys.Version.empty()) return errRemoteNotTavrin;
  return sys;
}

// The schema decides first, then the version text. Equal release versions match whatever their
// commits are; only an empty or "dev" version goes on to compare commits, and a commit missing on
// either side counts as a match. Two "dev" builds at "abc" and "abc-dirty" therefore match, while
// "abc" and "abd" do not.
bool versionMismatch(std::string_view version, std::string_view commit, int64_t schema, const remoteSystem& other) {
  if (schema != other.SchemaVersion) return true;
  if (version != other.Version) return true;
  if (!version.empty() && version != "dev") return false;
  if (commit.empty() || other.Commit.empty()) return false;
  auto clean = [](std::string_view c) {
    if (c.ends_with("-dirty")) c.remove_suffix(6);
    return c;
  };
  return clean(commit) != clean(other.Commit);
}

int64_t activeConnID(const http::Request& r) {
  auto v = r.Cookie(kRemoteCookie);
  if (!v) return 0;
  std::string_view digits = *v;
  // from_chars does not accept a leading "+", so it is removed first: "+5" gives 5. "5x" and
  // numbers beyond 64 bits give 0, but "-3" comes back as -3, which is why callers test for an id
  // above 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return id;
}

void setRemoteCookie(bool secure, ResponseWriter& w, Request& r, int64_t id) {
  http::SetCookieSpec c;
  c.Name = std::string(kRemoteCookie);
  c.Path = "/";
  c.HttpOnly = true;
  // Browsers refuse a Secure cookie set over plain HTTP, so the flag needs an HTTPS request as
  // well as the setting.
  c.Secure = secure && isHTTPS(r);
  c.Same = http::SetCookieSpec::SameSite::Lax;
  if (id > 0) {
    c.Value = std::to_string(id);
  } else {
    // A negative age makes the browser drop the cookie. Name and path must equal those used when
    // it was set, or the old one would stay.
    c.MaxAge = -1;
  }
  http::SetCookie(w, c);
}

std::optional<boost::json::object> remoteInfo(store::Store& st, Request& r, const principal& p) {
  if (p.ViaToken || !p.Actor || !p.Actor->IsAdmin()) return std::nullopt;
  int64_t id = activeConnID(r);
  if (id <= 0) return std::nullopt;
  auto c = st.GetConnection(id);
  // A deleted connection or a failing store reads as no selection, so the sign-in status itself
  // does not fail over it.
  if (!c.ok()) return std::nullopt;
  boost::json::object o;
  o["id"] = c->ID;
  o["name"] = c->Name;
  o["url"] = c->URL;
  o["token_prefix"] = c->TokenPrefix;
  return o;
}

void Server::listConnections(ResponseWriter& w, Request& r) {
  auto conns = Store.ListConnections();
  if (!conns.ok()) return replyErr(w, conns.error());
  connList out;
  out.Active = activeConnID(r);
  out.Connections.reserve(conns->size());
  for (const auto& c : *conns) {
    connOut o;
    // Assigns just the base part of the element; its Active mark is set separately on the next
    // line.
    static_cast<store::RemoteConnection&>(o) = c;
    o.Active = out.Active > 0 && c.ID == out.Active;
    out.Connections.push_back(std::move(o));
  }
  writeJSON(w, 200, out);
}

void Server::createConnection(ResponseWriter& w, Request& r) { saveConnection(*this, *remote_, w, r, std::nullopt); }

void Server::updateConnection(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto c = Store.GetConnection(*id);
  if (!c.ok()) return replyErr(w, c.error());
  // The row goes along as existing, which turns the shared routine from create into update and
  // allows an empty token.
  saveConnection(*this, *remote_, w, r, *c);
}

void Server::deleteConnection(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  // Loaded before the delete because the audit entry below needs the name.
  auto c = Store.GetConnection(*id);
  if (!c.ok()) return replyErr(w, c.error());
  if (Err e = Store.DeleteConnection(*id)) return replyErr(w, e);
  // Only this browser's cookie can be cleared here. Others may still name the deleted id;
  // forwardRoute then finds no connection and serves them locally. The cookie is a header, so it
  // has to be set before the status is written.
  if (activeConnID(r) == *id) setRemoteCookie(Secure, w, r, 0);
  audit(r, "remote.removed", "connection", std::to_string(*id), c->Name);
  w.WriteHeader(204);
}

void Server::selectConnection(ResponseWriter& w, Request& r) {
  selectIn in;
  if (!decode(w, r, in)) return;
  if (in.ID > 0) {
    // An unknown id is refused before the cookie is touched, so the earlier selection stays.
    // Deselecting skips this block and leaves no audit entry.
    auto c = Store.GetConnection(in.ID);
    if (!c.ok()) return replyErr(w, c.error());
    audit(r, "remote.selected", "connection", std::to_string(in.ID), c->Name);
  }
  setRemoteCookie(Secure, w, r, in.ID > 0 ? in.ID : 0);
  w.WriteHeader(204);
}

void Server::connectionStatus(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto c = Store.GetConnection(*id);
  if (!c.ok()) return replyErr(w, c.error());
  boost::json::object out;
  out["reachable"] = false;
  out["local_version"] = Version;
  out["local_schema"] = store::SchemaVersion();
  out["local_commit"] = commit_;
  // A failed check is still a 200: the failure is the result asked for and travels in the body,
  // next to the local facts already filled in. Errors without a code of their own are reported as
  // "remote.unreachable".
  auto fail = [&](const Err& e) {
    const apierr::Error* coded = apierr::As(e);
    out["error"] = coded ? coded->Msg : e.Text();
    out["error_code"] = coded ? coded->Code : "remote.unreachable";
    writeJSON(w, 200, out);
  };
  auto token = remote_->token(*c);
  if (!token.ok()) return fail(errRemoteTokenUnreadable);
  auto sys = probeFor(r, *remote_, c->URL, *token);
  // Recorded before the result is examined, so both outcomes reach the store. A token that cannot
  // be opened returned earlier and leaves the last recorded check as it was.
  Store.SetConnectionCheck(*id, sys.ok());
  if (!sys.ok()) return fail(sys.error());
  out["reachable"] = true;
  boost::json::object remote;
  remote["version"] = sys->Version;
  remote["schema"] = sys->SchemaVersion;
  remote["commit"] = sys->Commit;
  remote["build_date"] = sys->BuildDate;
  remote["user"] = sys->User;
  out["remote"] = std::move(remote);
  out["version_mismatch"] = versionMismatch(Version, commit_, store::SchemaVersion(), *sys);
  writeJSON(w, 200, out);
}

}  // namespace tp::server
