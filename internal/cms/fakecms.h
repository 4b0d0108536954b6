// A fake CMS for the project's tests and benchmarks: an HTTP server on a loopback port that speaks
// the CMS API the client calls, in the CMS's own shapes, from content held in memory.
//
// What it serves (every path below /api/v1 needs "Authorization: Bearer <token>"; a wrong or
// missing token gets 401, a write with a read-only token 403 "auth.tokenReadOnly"):
//   GET  /healthz                                 health record, header X-TC-Build
//   GET  /schema                                  ETag "<version>", 304 on a matching If-None-Match
//   GET  /collections, /blocks/types, /tavrinforms/forms (404 while `formsAddon` is false)
//   GET  /pages, /pages/{id}, /pages/{id}/translations
//   GET  /collections/{c}/items, /collections/{c}/items/{id}, /collections/{c}/items/{id}/translations
//   GET  /global-blocks, /global-blocks/{id}, /global-blocks/{id}/usage
//   GET  /webhooks; POST /webhooks; PUT, DELETE /webhooks/{id}; POST /webhooks/{id}/test (posts a
//        signed "ping" delivery to the webhook's address and answers the delivery record)
//   POST /batch (all or nothing; replay of a known idempotency key with "Idempotent-Replay: true",
//        409 "batch.keyReused" for a known key with another body, 409 "batch.conflict" with the
//        stale objects, 422 with index, ref and field for an unknown object or a new page without
//        title or slug); GET /batch/{key} ({"applied": true, ...} or 404 for an unknown key)
//   GET  /revisions?kind=&id= (kind "page", "item" or "globalblock"; newest first);  POST /pages/{id}/preview
//   (text/html: the input's layout frame, else
//        `previewPage`, else a small page naming the title and block count; `previewStatus` forces 422)
//   GET  /files?all=1|folder=root|N[&q=&type=]; GET, PUT, DELETE /files/{id} (DELETE ?if_unused=1
//        refuses a used file with 409 "file.inUse"); POST /files (multipart: private, folder_id,
//        file); POST /files/{id}/replace (422
//        "file.replaceTypeMismatch" for another extension); POST /files/{id}/signed-url; POST /files/usage
//   GET, POST /folders; PUT, DELETE /folders/{id}
//   GET  /media/{path}                            file bytes with ETag, Range, If-None-Match
// Control endpoints of the fake itself (not logged, no token): GET /_fake/stats gives
// {"requests": n, "connections": distinct client connections since the last reset};
// POST /_fake/reset clears the request log; PUT /_fake/schema replaces the schema (the JSON of
// GET /schema, with a new version to be seen as changed); PUT /_fake/translations/{kind}/{id}
// sets the language versions of a page or item (the list the translations routes answer);
// POST /_fake/faults adds a fault
// {"method", "path" (prefix), "times", "status", "body"}, DELETE /_fake/faults clears them.
// PUT /_fake/translations {"kind", "versions"} links the listed objects as language versions of
// each other.
// Unknown paths answer 404 {"error":"not found","code":"common.notFound"}.
//
// Tests change the content directly (`Edit`), read it back (`View`), read the log of every request
// (`Requests`), and inject faults (`AddFault`): a status with a body, a delay before the answer
// (a slow header), a body that stalls after its first bytes, or a connection cut mid-answer.
//
// Thread-safety: every method is safe from any thread; the state is guarded by one mutex, held
// while a request reads or changes it and during `Edit`/`View` callbacks (which must not call
// back into the fake).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/cms/types.h"
#include "internal/http/http.h"

namespace tp::cms::fake {

// A page as the CMS holds it: the typed record plus keys the record does not know ("html",
// "head", "assets", ...), which are written into every answer about the page.
struct PageEntry {
  Page page;
  boost::json::object extra;
};

// A media file with its bytes, served under /media/ + info.Path.
struct FileEntry {
  FileInfo info;
  std::string content;
};

struct WebhookEntry {
  Webhook hook;        // as listed (secret left out)
  std::string secret;  // the signing secret
  std::vector<Delivery> deliveries;
};

// One applied batch, kept by its idempotency key.
struct AppliedBatch {
  std::string body;  // the request body, to recognise a reused key
  BatchResponse response;
};

// Everything the fake serves. Ids of new objects come from nextID; times from now (Unix seconds,
// advanced by one at every write so version stamps always change).
struct State {
  std::string token = "fake-cms-token";
  bool readOnlyToken = false;
  Health health{"ok", "v0.5.0", "fake-build", false};
  bool buildHeader = true;  // send X-TC-Build with /healthz
  Schema schema;            // its version is the ETag of /schema
  bool formsAddon = true;
  std::vector<FormInfo> forms;
  std::map<int64_t, PageEntry> pages;
  std::map<int64_t, std::map<int64_t, Item>> items;  // collection id → items
  std::map<int64_t, GlobalBlock> globals;
  std::map<int64_t, std::vector<Usage>> globalUsage;
  std::map<std::pair<std::string, int64_t>, std::vector<Translation>> translations;  // ("page"|"item", id)
  // (kind, id), oldest first as recorded; answered newest first. Batches record "page", "item"
  // and "globalblock".
  std::map<std::pair<std::string, int64_t>, std::vector<Revision>> revisions;
  std::map<int64_t, FileEntry> files;
  std::map<int64_t, Folder> folders;
  std::map<int64_t, FileUse> fileUsage;  // files not listed are unused
  bool usageEndpoint = true;             // false: POST /files/usage answers 404
  std::map<std::string, WebhookEntry> webhooks;
  // Where test deliveries go: when set ("http://127.0.0.1:port"), it replaces the scheme, host and
  // port of a webhook's address. Deliveries reach loopback addresses only; any other target
  // fails without a request ("webhook.unreachable").
  std::string deliveryOrigin;
  std::map<std::string, AppliedBatch> batches;
  std::optional<int> previewStatus;  // forces the status of previews (422 for a refused draft)
  std::string previewPage;           // when set, every preview answers this page as rendered
  int64_t nextID = 1000;
  int64_t now = 1'700'000'000;
  // Every request but the fake's own control endpoints waits this long before it is handled
  // (or until its client goes away), as the round trip to a CMS elsewhere would.
  std::chrono::microseconds latency{0};
};

// One request as it arrived.
struct Request {
  std::string Method;
  std::string Path;    // percent-decoded path
  std::string Target;  // as sent (path and query, still escaped)
  std::string RawQuery;
  http::Header Headers;
  std::string Body;  // the first kMaxLoggedBody bytes
  size_t BodySize = 0;
  std::string Remote;  // the client's "ip:port" (one per connection)
};
constexpr size_t kMaxLoggedBody = 1 << 20;

// A fault for the requests that match Method ("" any) and whose path begins with PathPrefix
// (the decoded path, "/api/v1/..." or "/media/..."; "" any). Times: how many requests it hits
// (0: every one). The first matching fault applies.
struct Fault {
  std::string Method;
  std::string PathPrefix;
  int Times = 0;
  // Answer this status with Body (sent as application/json unless Headers say otherwise).
  int Status = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Hold the answer's headers back this long (or until the client goes away).
  std::chrono::milliseconds Delay{0};
  // Send the headers and the first bytes of the body, then hold the rest back this long.
  std::chrono::milliseconds StallBody{0};
  // Send the headers and a part of the body, then cut the connection.
  bool Drop = false;
  // With Delay: the request is handled first (a batch is applied), then its answer is held back
  // (the CMS did the work but the caller hears nothing in time).
  bool AfterApply = false;
};

class FakeCMS {
 public:
  // Starts on addr ("127.0.0.1:0" picks a free port).
  explicit FakeCMS(std::string addr = "127.0.0.1:0");
  ~FakeCMS();
  FakeCMS(const FakeCMS&) = delete;
  FakeCMS& operator=(const FakeCMS&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>", the base address for cms::New.
  std::string URL() const;
  std::string Token() const;

  // Runs fn on the state under the lock.
  void Edit(const std::function<void(State&)>& fn);
  void View(const std::function<void(const State&)>& fn) const;

  // Convenience setters on top of Edit.
  int64_t AddPage(Page p, boost::json::object extra = {});  // p.ID 0 takes a new id
  int64_t AddItem(int64_t collection, Item it);
  int64_t AddGlobal(GlobalBlock g);
  int64_t AddFile(FileInfo info, std::string content);  // Path defaults to "files/<id>/<name>"
  int64_t AddFolder(std::string name, int64_t parent);  // parent 0: the root

  std::vector<Request> Requests() const;
  // The requests whose method matches ("" any) and whose decoded path begins with prefix.
  std::vector<Request> RequestsTo(std::string_view method, std::string_view prefix) const;
  void ClearRequests();

  void AddFault(Fault f);
  void ClearFaults();

  // The handler, for mounting the fake in another server.
  http::Handler Handler();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tp::cms::fake
