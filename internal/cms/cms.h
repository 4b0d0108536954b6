// Package cms: the system's only way to the CMS, through the CMS's HTTP API.
//
// A `Client` is made per use with `New` (base address, API token); it is immutable and safe to use
// from several threads at once. Every operation goes through one request pipeline: address
// base + "/api/v1" + path, bearer token, JSON, no retries, no redirects followed, and every
// failure mapped to a coded error whose code begins with "cms." (the table in errors below). The
// HTTP status of a reply to the server's own callers is chosen by the server, never here.
//
// Two transports are shared by the whole process (made on first use): the API transport (connect
// and TLS 20 s, answer headers 15 s after the request was written, 20 idle connections in total
// and 8 per host, idle connections closed after 90 s) used with an overall time-out per client
// (`New`: 15 s; `WithTimeout`), and the media transport (same connection rules, no overall
// time-out: a media answer streams for as long as the caller's context lives). Both dial through
// the outbound address guard and take proxies from the environment.
//
// Calls take a `Ctx`: the cancellation context of the call, and optionally the acting person on
// whose behalf a write is made (`WithOnBehalf`); writes send that person in "X-TC-On-Behalf-Of".
// The token, the Authorization header and webhook secrets never enter an error text or a log line.
//
// Thread-safety: `Client` values are immutable; the shared transports are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/cms/types.h"
#include "internal/http/client.h"
#include "internal/http/http.h"

namespace tp::cms {

// The call context of a CMS operation.
struct Ctx {
  Context ctx = Context::Background();
  std::string onBehalf;  // the acting person as given (cleaned when sent)
  Ctx() = default;
  Ctx(Context c) : ctx(std::move(c)) {}  // NOLINT: implicit, so a request's context can be passed
};

// A context that carries the name of the person on whose behalf writes are made.
Ctx WithOnBehalf(const Ctx& ctx, std::string_view name);

// The cleaned on-behalf name: white-space runs collapsed to one blank, trimmed, cut to 100
// characters (no ellipsis). Also the default `on_behalf_of` of a batch.
std::string CleanOnBehalf(std::string_view name);

// Percent-encodes a URL path segment: letters, digits and - _ . ~ $ & + : = @ stay.
std::string EscapeSegment(std::string_view s);
// Query escaping: letters, digits and - _ . ~ stay, a blank becomes "+".
std::string EscapeQuery(std::string_view s);

// A client file name as written into an outbound multipart header: directories ("/") stripped,
// "\" and '"' escaped with a backslash, control characters removed.
std::string MultipartFileName(std::string_view name);

// A text longer than n Unicode characters cut to n followed by "…".
std::string Cut(std::string_view s, size_t n);

// The canonical CMS base address, or cms.urlInvalid.
Result<std::string> NormalizeURL(std::string_view text);

// Whether version is a development build (unparsable) or new enough: true for a development
// build, false for a release at or above v0.3.0; cms.versionTooOld below it.
Result<bool> CheckVersion(std::string_view version);

// The error of a batch refused because objects changed in the CMS since they were loaded
// ("%d object(s) changed in the CMS since they were loaded" wraps it). It carries no code;
// `Is(err, ErrConflict())` recognises it and `Batch` hands over the stale objects.
const Err& ErrConflict();

// One answer of the CMS as the pipeline read it.
struct Answer {
  int Status = 0;
  http::Header Headers;
  std::string Body;
};

// The result of the pipeline: on an unsuccessful status both the answer and the coded error.
struct Reply {
  std::optional<Answer> answer;  // none after a transport failure
  Err err;
};

// A content source of an upload: bytes pulled into buf (at most n), 0 at the end, or an error.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;

class Client {
 public:
  const std::string& Base() const { return base_; }
  // A copy with another overall time-out (uploads 300 s, the publish batch 120 s).
  Client WithTimeout(std::chrono::milliseconds d) const;

  // ---- Transport (cms.cc) ----
  Result<cms::Health> Health(const Ctx& ctx) const;
  // The CMS's raw answer for a media file, whatever its status, for the caller to stream. Only
  // Range, If-None-Match, If-Modified-Since, If-Range and Accept of in are forwarded.
  Result<std::unique_ptr<http::Body>> Media(const Ctx& ctx, std::string_view path, std::string_view rawQuery,
                                            const http::Header& in) const;

  // ---- Schema and content (api.cc) ----
  struct SchemaResult {
    std::optional<Schema> schema;  // none when unchanged
    bool unchanged = false;
  };
  Result<SchemaResult> GetSchema(const Ctx& ctx, std::string_view knownVersion) const;
  Result<std::vector<Collection>> Collections(const Ctx& ctx) const;
  Result<std::vector<BlockType>> BlockTypes(const Ctx& ctx) const;
  Result<std::vector<FormInfo>> Forms(const Ctx& ctx) const;
  Result<std::vector<cms::Page>> Pages(const Ctx& ctx) const;
  Result<cms::Page> Page(const Ctx& ctx, int64_t id) const;
  Result<std::vector<Translation>> PageTranslations(const Ctx& ctx, int64_t id) const;
  Result<std::vector<cms::Item>> Items(const Ctx& ctx, std::string_view collection) const;
  Result<cms::Item> Item(const Ctx& ctx, std::string_view collection, int64_t id) const;
  Result<std::vector<Translation>> ItemTranslations(const Ctx& ctx, int64_t collection, int64_t id) const;
  Result<std::vector<cms::GlobalBlock>> GlobalBlocks(const Ctx& ctx) const;
  Result<cms::GlobalBlock> GlobalBlock(const Ctx& ctx, int64_t id) const;
  Result<std::vector<Usage>> GlobalUsage(const Ctx& ctx, int64_t id) const;

  // ---- Webhooks (webhook.cc) ----
  Result<std::vector<Webhook>> Webhooks(const Ctx& ctx) const;
  Result<Webhook> CreateWebhook(const Ctx& ctx, const WebhookInput& in) const;
  Result<Webhook> UpdateWebhook(const Ctx& ctx, std::string_view id, const WebhookInput& in) const;
  Err DeleteWebhook(const Ctx& ctx, std::string_view id) const;
  Result<Delivery> TestWebhook(const Ctx& ctx, std::string_view id) const;

  // ---- Batch, revisions, previews (batch.cc) ----
  // When objects changed: an error that wraps ErrConflict(), the stale objects in *conflicts
  // (when given). Other failures carry the CMS's index, field, path, slug, type and ref in their
  // params.
  Result<BatchResponse> Batch(const Ctx& ctx, std::string_view idempotencyKey, std::string_view onBehalf,
                              const std::vector<BatchOp>& ops, std::vector<BatchConflict>* conflicts = nullptr) const;
  // The stored answer of an applied key (Replay set), or none when the CMS does not know the key.
  Result<std::optional<BatchResponse>> BatchStatus(const Ctx& ctx, std::string_view key) const;
  Result<std::vector<Revision>> Revisions(const Ctx& ctx, std::string_view kind, int64_t id) const;
  // The rendered HTML and status; a 422 is handed back as an answer, not an error.
  Result<cms::Preview> Preview(const Ctx& ctx, int64_t pageID, const PreviewInput& in) const;

  // ---- Media library (files.cc) ----
  Result<std::vector<FileInfo>> Files(const Ctx& ctx, std::string_view search, std::string_view type) const;
  Result<std::vector<FileInfo>> FilesIn(const Ctx& ctx, int64_t folder, std::string_view search,
                                        std::string_view type) const;
  Result<FileInfo> File(const Ctx& ctx, int64_t id) const;
  Result<cms::SignedURL> SignedURL(const Ctx& ctx, int64_t id, int64_t ttlSeconds) const;
  // Uploads stream the content as a multipart form; nothing is held in memory whole.
  Result<cms::File> UploadPrivate(const Ctx& ctx, std::string_view fileName, Reader content) const;
  Result<FileInfo> UploadPublic(const Ctx& ctx, int64_t folder, std::string_view fileName, Reader content) const;
  Result<FileInfo> ReplaceFile(const Ctx& ctx, int64_t id, std::string_view fileName, Reader content) const;
  // name and alt when given; move: to folder (none: the root).
  Result<FileInfo> UpdateFile(const Ctx& ctx, int64_t id, const std::optional<std::string>& name,
                              const std::optional<std::string>& alt, bool move, std::optional<int64_t> folder) const;
  Err DeleteFile(const Ctx& ctx, int64_t id) const;
  Err DeleteFileIfUnused(const Ctx& ctx, int64_t id) const;
  Result<std::map<int64_t, FileUse>> FileUsage(const Ctx& ctx, const std::vector<int64_t>& ids) const;
  Result<std::vector<cms::Folder>> Folders(const Ctx& ctx) const;
  Result<cms::Folder> CreateFolder(const Ctx& ctx, std::string_view name, int64_t parent) const;
  Err RenameFolder(const Ctx& ctx, int64_t id, std::string_view name) const;
  Err MoveFolder(const Ctx& ctx, int64_t id, int64_t parent) const;
  Err DeleteFolder(const Ctx& ctx, int64_t id) const;

  // ---- The request pipeline (cms.cc), for the operations of this package ----
  // body: JSON text (sent with "Content-Type: application/json") or none.
  Reply do_(const Ctx& ctx, std::string_view method, std::string_view path, const std::optional<std::string>& body,
            http::Header headers = {}) const;
  // A streamed body (may be null) and the caller's headers.
  Reply doRaw(const Ctx& ctx, std::string_view method, std::string_view path, http::BodyReader body,
              http::Header headers) const;
  template <class T>
  Err getJSON(const Ctx& ctx, std::string_view path, T& target) const;
  // Sends value as JSON; decodes a non-empty answer into target when given.
  template <class V, class T>
  Err sendJSON(const Ctx& ctx, std::string_view method, std::string_view path, const V& value, T* target) const;

 private:
  friend Client New(std::string base, std::string token);
  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_{15'000};
};

// A client for the CMS at base (already normalised) with the API token (empty: no
// Authorization header) and an overall time-out of 15 s per request.
Client New(std::string base, std::string token);

// cms.badResponse of a failed decoding.
Err badResponse(const Err& decodeErr);

// Decodes bytes into target; failure gives cms.badResponse.
template <class T>
Err decodeInto(std::string_view bytes, T& target) {
  if (Err e = json::Decode(bytes, target); e) return badResponse(e);
  return {};
}

template <class T>
Err Client::getJSON(const Ctx& ctx, std::string_view path, T& target) const {
  Reply r = do_(ctx, "GET", path, std::nullopt);
  if (r.err) return r.err;
  return decodeInto(r.answer->Body, target);
}

template <class V, class T>
Err Client::sendJSON(const Ctx& ctx, std::string_view method, std::string_view path, const V& value, T* target) const {
  auto body = json::Marshal(value);
  if (!body.ok()) return body.error();
  Reply r = do_(ctx, method, path, *body);
  if (r.err) return r.err;
  if (target && !r.answer->Body.empty()) return decodeInto(r.answer->Body, *target);
  return {};
}

// The webhook signature: "sha256=" + lower-case hex of HMAC-SHA256(key = secret, message = body).
std::string Sign(std::string_view body, std::string_view secret);
// Whether header is the signature of body under secret (constant-time; false when either is empty).
bool VerifySignature(std::string_view body, std::string_view header, std::string_view secret);

// Tests only: replaces the shared API transport by one whose answer-header wait is d.
void SetAPIHeaderTimeoutForTesting(std::chrono::milliseconds d);

// n random bytes as lower-case hex (multipart boundaries, secrets of the fake CMS). Throws when
// the system's random source fails.
std::string RandomHex(size_t n);

}  // namespace tp::cms
