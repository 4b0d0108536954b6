// The media pass-through: "/media/{path...}" fetched from the CMS's media address and streamed back
// as it arrives, so that preview documents (opaque origin) can load the site's images and files.
#include "internal/apierr/apierr.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/preview.h"
#include "internal/server/ratelimit.h"
#include "internal/server/security.h"

namespace tp::server {

namespace {

constexpr size_t kMediaChunk = 64 << 10;

}  // namespace

void Server::serveMedia(ResponseWriter& w, Request& r) {
  if (!limits_->mediaLimiter.allow(clientAddr(r))) return http::Error(w, "too many requests", 429);
  // Answers stream for as long as the client takes: one address holds only so many at once.
  std::shared_ptr<void> place = limits_->mediaStreams.acquire(clientAddr(r));
  if (!place) return http::Error(w, "too many requests", 429);
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return http::Error(w, "404 page not found", 404);
  // The request's context ends when the client goes away, and with it the CMS fetch.
  auto opened = client->Media(cms::Ctx(r.Ctx), r.PathValue("path"), r.RawQuery, r.Headers);
  if (!opened.ok()) {
    const apierr::Error* e = apierr::As(opened.error());
    if (e && e->Code == "cms.mediaPathInvalid") return http::Error(w, "404 page not found", 404);
    return http::Error(w, "media unavailable", 502);
  }
  std::unique_ptr<http::Body> body = std::move(opened).value();
  http::Header& h = w.Headers();
  for (std::string_view name : kMediaFields) {
    std::string v = body->Headers().Get(name);
    if (!v.empty()) h.Set(name, std::move(v));
  }
  // A second field makes a list of types to a browser: the rule sees them all and lets one pass at most.
  for (std::string& v : body->Headers().Values("Content-Type")) h.Add("Content-Type", std::move(v));
  mediaScripts(r, body->Status(), h);
  h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  h.Set("Content-Security-Policy", std::string(kMediaPolicy));
  w.WriteHeader(body->Status());
  if (r.Method == "HEAD") return;
  std::string buf(kMediaChunk, '\0');
  for (;;) {
    auto n = body->Read(buf.data(), buf.size());
    // A failure on either side ends the answer; closing the body ends the CMS fetch.
    if (!n.ok() || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n)) || !w.Flush()) return;
  }
}

}  // namespace tp::server
