// Preview documents: the in-memory cache, storing a rendered page, and the public route that
// serves it into the front end's sandboxed frame.
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "internal/auth/encoding.h"
#include "internal/server/internal.h"
#include "internal/server/preview.h"
#include "internal/server/ratelimit.h"
#include "internal/server/security.h"

namespace tp::server {

namespace {

// 16 random bytes as unpadded base64url (22 characters).
std::string docToken() {
  unsigned char b[16];
  // RAND_bytes gives 1 on success. The token is all a reader needs to fetch the page, so a failure
  // throws rather than yielding a predictable one.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("preview: the random source failed");
  return auth::Base64Encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b), auth::B64::URLRaw);
}

}  // namespace

// ---- docCache ----

std::string docCache::put(std::string page, Time now) {
  if (page.size() > kMaxPreviewPage) return "";
  std::string token = docToken();
  std::lock_guard lk(mu_);
  // Room is made before the new page is counted, because evict adds its size itself. A page of at
  // most 8 MiB fits once enough of the 128 MiB is freed.
  evict(now, page.size());
  bytes_ += page.size();
  m_[token] = doc{std::move(page), now + kPreviewTTL};
  return token;
}

void docCache::evict(Time now, size_t n) {
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.exp < now) {
      bytes_ -= it->second.html.size();
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
  // The count uses >= because one more document is coming: 1000 stored shrink to 999, and put
  // brings them back to 1000. The bytes use > because `n` is already added.
  auto over = [&] { return m_.size() >= kMaxPreviewDocs || bytes_ + n > kMaxPreviewBytes; };
  if (!over()) return;
  struct kv {
    // A view into the map's key; erasing other elements of an unordered_map leaves it valid.
    std::string_view token;
    Time exp;
  };
  std::vector<kv> byExp;
  byExp.reserve(m_.size());
  for (const auto& [token, d] : m_) byExp.push_back({token, d.exp});
  std::sort(byExp.begin(), byExp.end(), [](const kv& a, const kv& b) { return a.exp < b.exp; });
  for (const kv& e : byExp) {
    if (!over()) break;
    auto it = m_.find(std::string(e.token));
    bytes_ -= it->second.html.size();
    m_.erase(it);  // e.token pointed into the erased key: not used after this line
  }
}

std::optional<std::string> docCache::get(std::string_view token, Time now) {
  std::lock_guard lk(mu_);
  auto it = m_.find(std::string(token));
  if (it == m_.end() || it->second.exp < now) return std::nullopt;
  // Returns a copy, so the caller can send it after the lock is released and the document evicted.
  return it->second.html;
}

size_t docCache::sizeForTesting() {
  std::lock_guard lk(mu_);
  return m_.size();
}

size_t docCache::bytesForTesting() {
  std::lock_guard lk(mu_);
  return bytes_;
}

// ---- Storing and serving ----

std::string docCache::publish(const previewResult& res, Time now) {
  if (res.HTML.empty()) return "";
  std::string token = put(withVisual(res.HTML), now);
  // The size limit applies after the script is inserted, so a page just under it can still fail;
  // the short notice then takes its place.
  if (token.empty()) token = put(std::string(kPreviewTooLargePage), now);
  return "/preview/" + token;
}

void Server::servePreviewDoc(ResponseWriter& w, Request& r) {
  // Counted before the lookup, so requests with unknown tokens use up the allowance too.
  if (!limits_->docLimiter.allow(clientAddr(r))) return http::Error(w, "too many requests", 429);
  std::optional<std::string> page = docs_->get(r.PathValue("token"), now());
  http::Header& h = w.Headers();
  h.Set("Cache-Control", "private, no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Robots-Tag", "noindex, nofollow");
  h.Set("X-Frame-Options", "SAMEORIGIN");
  h.Set("Content-Security-Policy", std::string(kPreviewPolicy));
  h.Set("Content-Type", "text/html; charset=utf-8");
  if (!page) {
    w.WriteHeader(404);
    w.Write(kPreviewGonePage);
    return;
  }
  w.WriteHeader(200);
  w.Write(*page);
}

}  // namespace tp::server
