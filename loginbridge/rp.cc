// The relying-party facility on the project's HTTP client: requests with the module's body cap
// and redirect rule, provider discovery, the code exchange, userinfo, and token verification
// against the provider's key set.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/auth/encoding.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

// The signing algorithms the module can check.
const std::vector<std::string> kKnownAlgs = {"RS256", "ES256", "EdDSA"};

// The cast to unsigned char matters: a byte above 127 would otherwise reach std::tolower as a
// negative int, which is undefined.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Get", "Post": the operation word of request errors.
std::string opWord(std::string_view method) {
  // "POST" becomes "post" and then "Post". An empty method stays empty, hence the test before the
  // first character is touched.
  std::string out = lowerASCII(method);
  if (!out.empty()) out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Builds texts such as: Get "<address>": too many redirects. The address is quoted, so odd
// characters in it cannot blur where it ends.
Err requestErr(std::string_view method, std::string_view url, std::string_view what) {
  return Error(opWord(method) + " " + json::Quote(url) + ": " + std::string(what));
}

// A missing member and one that is not an array both give an empty list, and elements that are not
// strings are skipped. A caller that must tell "absent" from "empty" has to look at the object
// itself, as fetchDiscovery does for the algorithms.
std::vector<std::string> textList(const boost::json::object& doc, std::string_view name) {
  std::vector<std::string> out;
  const boost::json::value* v = doc.if_contains(name);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// Missing, null and non-string members all come back as "", so callers need only one test for
// emptiness.
std::string textMember(const boost::json::object& doc, std::string_view name) {
  const boost::json::value* v = doc.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A JSON object answer with status 200, or an error "404 Not Found: <body>".
Result<boost::json::object> jsonAnswer(const reply& r, std::string_view what) {
  if (r.status != 200) return Error(statusLine(r.status) + ": " + r.body);
  Result<boost::json::value> v = json::Parse(r.body);
  if (!v.ok()) return Error("cannot decode " + std::string(what) + ": " + v.error().Text());
  // Valid JSON such as an array or a number is refused too, because the callers read members by
  // name.
  if (!v->is_object()) return Error("cannot decode " + std::string(what) + ": not a JSON object");
  return std::move(v->get_object());
}

// The key set, fetched when not loaded or when force is set, unless the last fetch started less
// than a minute ago (then the keys held, or an error when there are none).
Result<std::vector<jwk>> keysOf(const Options& o, const Context& ctx, const discovered& d, bool force) {
  // The options and d are const, but the cache behind d.keys is shared and changes here. Its mutex
  // mu guards the fields for moments only, while fetching lets one thread at a time go to the
  // network.
  keyCache& kc = *d.keys;
  {
    std::lock_guard lk(kc.mu);
    if (kc.loaded && !force) return kc.keys;
  }
  // Taken before mu and held during the whole request. As mu is free meanwhile, callers satisfied
  // with loaded keys do not wait for a slow provider.
  std::lock_guard fetching(kc.fetching);
  {
    std::lock_guard lk(kc.mu);
    // Second look: while this thread waited for the fetching lock, another one may have loaded the
    // keys.
    if (kc.loaded && !force) return kc.keys;
    // This also holds back forced fetches: after one started at 12:00:00, a forced call at
    // 12:00:20 gets the keys held, and one at 12:01:00 goes to the provider again.
    if (kc.lastFetch && o.Now() - *kc.lastFetch < kKeyRefetchInterval) {
      if (kc.loaded) return kc.keys;
      return Error("fetching keys: the last attempt failed less than a minute ago");
    }
    // Set before the request, so a failed attempt counts as well and a provider that is down is
    // not asked again by each sign-in.
    kc.lastFetch = o.Now();
  }
  // The error returns from here on leave the cached keys and the loaded flag untouched, so earlier
  // keys stay in use when a refresh fails.
  TP_ASSIGN_OR_RETURN(reply r, send(o, ctx, "GET", d.jwksURI, {}), "fetching keys");
  if (r.status != 200) return Error("fetching keys: " + statusLine(r.status));
  TP_ASSIGN_OR_RETURN(std::vector<jwk> keys, parseKeySet(r.body), "fetching keys");
  std::lock_guard lk(kc.mu);
  // The set is replaced, not merged, so a key the provider has withdrawn stops being accepted.
  kc.keys = keys;
  kc.loaded = true;
  return keys;
}

}  // namespace

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// 404 gives "404 Not Found"; a code without a known text, such as 599, gives just "599" with no
// trailing space.
std::string statusLine(int status) {
  std::string out = std::to_string(status);
  if (std::string_view t = statusText(status); !t.empty()) out += " " + std::string(t);
  return out;
}

// Redirect answers are followed in this loop, so that each hop passes the checks below. The
// parameters are taken by value because a hop may rewrite the method, address, headers and body.
Result<reply> send(const Options& o, const Context& ctx, std::string method, std::string url, http::Header headers,
                   std::string body) {
  auto first = boost::urls::parse_uri(url);
  if (!first) return requestErr(method, url, "invalid address");
  // Scheme and host are taken once, from the first address, and each later hop is compared with
  // them rather than with the hop before. The port counts as written: a host with ":443" differs
  // from the same host without it.
  const std::string scheme = lowerASCII(first->scheme());
  const std::string host = lowerASCII(first->encoded_host_and_port());
  int requests = 0;
  for (;;) {
    http::ClientRequest req;
    req.Method = method;
    req.URL = url;
    req.Headers = headers;
    req.Body = body;
    req.Ctx = ctx;
    // Relies on the options after defaults: a negative limit would turn into a huge size_t.
    req.BodyLimit = size_t(o.MaxResponseBytes);
    TP_ASSIGN_OR_RETURN(http::ClientResponse res, o.HTTPClient->Do(req));
    ++requests;
    const int st = res.Status;
    const std::string location = res.Headers.Get("Location");
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // Other 3xx answers, such as 304, and redirects without a Location go back to the caller as
    // final answers. The callers here treat them as failures by their status.
    if (!redirect || location.empty()) {
      return reply{res.Status, std::move(res.Headers), std::move(res.Body)};
    }
    // The next address, relative to this one.
    auto base = boost::urls::parse_uri(url);
    // Location may be relative: "/b" received from a page at "/a/x" leads to "/b" on the same
    // host.
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
      return requestErr(method, url, "failed to parse Location header " + json::Quote(location));
    }
    // A fragment is never sent to a server, so it is dropped before the address is checked,
    // reported and requested.
    next.remove_fragment();
    const std::string target(next.buffer());
    // Four redirects are followed at most: when the fifth request is answered with another one,
    // requests is 5 and the loop ends.
    if (requests > 4) return requestErr(method, target, "too many redirects");
    // The headers and often the body travel along, with the client secret or an access token in
    // them. A change of host, or from https to http, would hand these to someone else.
    if (lowerASCII(next.scheme()) != scheme || lowerASCII(next.encoded_host_and_port()) != host) {
      return requestErr(method, target, "redirect to another host not allowed");
    }
    // Asked after the module's own rules, so the caller's rule can refuse more redirects but
    // cannot allow one refused above.
    if (o.CheckRedirect) {
      if (Err e = o.CheckRedirect(Redirect{target, requests})) {
        return requestErr(method, target, e.Text());
      }
    }
    // 301, 302 and 303 go on as GET without a body; 307 and 308 repeat the request.
    if ((st == 303 && method != "HEAD") || ((st == 301 || st == 302) && method == "POST")) {
      // A POST answered with 302 goes on as GET. The Content-Type leaves with the body it
      // described, while the other headers, Authorization included, stay.
      method = "GET";
      body.clear();
      headers.Del("Content-Type");
    }
    url = target;
  }
}

Result<std::shared_ptr<discovered>> fetchDiscovery(const Options& o, const Context& ctx, std::string_view issuer) {
  // The trailing slash is trimmed for the address only, to avoid a double slash; the comparison
  // below uses the issuer as given.
  const std::string wellKnown = trimSlash(issuer) + "/.well-known/openid-configuration";
  http::Header h;
  h.Set("Accept", "application/json");
  TP_ASSIGN_OR_RETURN(reply r, send(o, ctx, "GET", wellKnown, h));
  TP_ASSIGN_OR_RETURN(boost::json::object doc, jsonAnswer(r, "the provider's discovery document"));
  const std::string got = textMember(doc, "issuer");
  // The match is exact, down to a trailing slash. It keeps one provider from presenting itself as
  // another.
  if (got != issuer) {
    return Error("the provider's issuer " + json::Quote(got) + " differs from " + json::Quote(issuer));
  }
  auto d = std::make_shared<discovered>();
  if (Err e = json::FromValue(boost::json::value(doc), d->disc)) return e;
  d->authorizationEndpoint = textMember(doc, "authorization_endpoint");
  d->tokenEndpoint = textMember(doc, "token_endpoint");
  d->userinfoEndpoint = textMember(doc, "userinfo_endpoint");
  d->jwksURI = textMember(doc, "jwks_uri");
  // Every address the module contacts or sends the browser to follows the issuer's rule (a query
  // allowed): a key set or a client secret over plain http to another host would let anyone on
  // the way forge sign-ins.
  const std::pair<const char*, const std::string*> endpoints[] = {{"authorization_endpoint", &d->authorizationEndpoint},
                                                                  {"token_endpoint", &d->tokenEndpoint},
                                                                  {"jwks_uri", &d->jwksURI},
                                                                  {"userinfo_endpoint", &d->userinfoEndpoint}};
  for (const auto& [name, value] : endpoints) {
    const bool optional = std::string_view(name) == "userinfo_endpoint";
    // Only the userinfo address may be absent; userinfo() then answers with an error of its own.
    if ((optional && value->empty()) || validEndpoint(*value)) continue;
    return Error(std::string(value->empty() ? "missing " : "unsafe ") + name + " " + json::Quote(*value));
  }
  // An unacceptable logout address is dropped instead of failing the discovery, since sign-in
  // works without it.
  if (!validEndpoint(d->disc.EndSessionEndpoint)) d->disc.EndSessionEndpoint.clear();
  const boost::json::value* algs = doc.if_contains("id_token_signing_alg_values_supported");
  // Only an absent member means RS256. A list that is present but empty, or of the wrong type,
  // announces nothing and leaves d->algs empty.
  const std::vector<std::string> announced =
      algs != nullptr ? textList(doc, "id_token_signing_alg_values_supported") : std::vector<std::string>{"RS256"};
  for (const std::string& a : announced) {
    // Announced "RS256" and "PS256" leave just "RS256". verifyToken hands this list to the
    // signature check.
    if (std::find(kKnownAlgs.begin(), kKnownAlgs.end(), a) != kKnownAlgs.end()) d->algs.push_back(a);
  }
  const std::vector<std::string> methods = textList(doc, "token_endpoint_auth_methods_supported");
  const auto has = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  // Basic authentication is the default: credentials go into the form only when the provider lists
  // client_secret_post without client_secret_basic. With both listed, or no list, this is false.
  d->postAuth = !methods.empty() && !has("client_secret_basic") && has("client_secret_post");
  return d;
}

Result<tokenAnswer> exchange(const Options& o, const Context& ctx, const discovered& d, const Provider& p,
                             std::string_view code, std::string_view redirectURL, std::string_view verifier) {
  // The provider compares redirect_uri and code_verifier with what the authorization request
  // announced, so both must belong to the same sign-in as the code.
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", std::string(code)},
                                                           {"redirect_uri", std::string(redirectURL)},
                                                           {"code_verifier", std::string(verifier)}};
  http::Header h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  h.Set("Accept", "application/json");
  if (d.postAuth) {
    form.emplace_back("client_id", p.ClientID);
    form.emplace_back("client_secret", p.ClientSecret);
  } else {
    // Client id and secret are form-encoded before they are joined.
    h.Set("Authorization",
          "Basic " + auth::Base64Encode(queryEscape(p.ClientID) + ":" + queryEscape(p.ClientSecret), auth::B64::Std));
  }
  TP_ASSIGN_OR_RETURN(reply r, send(o, ctx, "POST", d.tokenEndpoint, h, encodeQuery(form)));
  const std::string ctype = lowerASCII(r.headers.Get("Content-Type"));
  boost::json::object answer;
  // Some providers answer in form encoding, even labelled as plain text. The prefix test also
  // accepts parameters, as in "text/plain; charset=utf-8".
  if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0 || ctype.rfind("text/plain", 0) == 0) {
    for (auto& [k, v] : parseQuery(r.body)) answer[k] = v;
  } else {
    Result<boost::json::value> v = json::Parse(r.body);
    // An unreadable body is an error of its own only with a 2xx status. Otherwise answer stays
    // empty and the status is reported below, which says more about the failure.
    if (v.ok() && v->is_object())
      answer = std::move(v->get_object());
    else if (r.status >= 200 && r.status < 300)
      return Error("cannot decode the token answer");
  }
  if (r.status < 200 || r.status > 299) {
    // A full text reads: token endpoint answered 400 Bad Request: invalid_grant (code expired).
    std::string text = "token endpoint answered " + statusLine(r.status);
    const std::string err = textMember(answer, "error");
    const std::string desc = textMember(answer, "error_description");
    if (!err.empty()) text += ": " + err;
    if (!desc.empty()) text += " (" + desc + ")";
    return Error(text);
  }
  tokenAnswer t;
  t.accessToken = textMember(answer, "access_token");
  // Only the access token is required here; a missing ID token or refresh token comes back as ""
  // for the caller to judge.
  if (t.accessToken.empty()) return Error("the token answer has no access_token");
  t.idToken = textMember(answer, "id_token");
  t.refreshToken = textMember(answer, "refresh_token");
  return t;
}

Result<boost::json::object> userinfo(const Options& o, const Context& ctx, const discovered& d,
                                     std::string_view accessToken) {
  if (d.userinfoEndpoint.empty()) return Error("the provider has no userinfo endpoint");
  http::Header h;
  // send repeats this header on redirects, which its same-host rule keeps with the provider.
  h.Set("Authorization", "Bearer " + std::string(accessToken));
  h.Set("Accept", "application/json");
  TP_ASSIGN_OR_RETURN(reply r, send(o, ctx, "GET", d.userinfoEndpoint, h));
  return jsonAnswer(r, "userinfo");
}

Result<boost::json::object> verifyToken(const Options& o, const Context& ctx, const discovered& d,
                                        std::string_view token, std::string_view issuer, std::string_view clientID,
                                        bool skipExpiry, bool refetch) {
  TP_ASSIGN_OR_RETURN(jws t, parseJWS(token));
  TP_ASSIGN_OR_RETURN(std::vector<jwk> keys, keysOf(o, ctx, d, false));
  sigResult res = verifySignature(t, keys, d.algs);
  // Only an unknown key justifies a new fetch; fresh keys would not mend a bad signature or a
  // refused algorithm. With refetch false, a token cannot cause this forced request.
  if (res == sigResult::noKey && refetch) {
    // The provider may have rotated its keys: one fresh look at the key set.
    TP_ASSIGN_OR_RETURN(keys, keysOf(o, ctx, d, true));
    // Within the refetch interval keysOf returns the same keys, so the result is noKey again.
    res = verifySignature(t, keys, d.algs);
  }
  switch (res) {
    case sigResult::ok:
      break;
    case sigResult::algRefused:
      return Error("signing algorithm " + json::Quote(t.alg) + " is not announced by the provider");
    case sigResult::noKey:
      return Error("no key of the provider fits the token");
    case sigResult::bad:
      return Error("the signature does not verify");
  }
  // The claims are judged only after the signature held, and they reach the caller only when both
  // checks passed.
  TP_RETURN_IF_ERROR(checkClaims(t.claims, issuer, clientID, o.Now(), skipExpiry));
  return std::move(t.claims);
}

}  // namespace tp::sso
