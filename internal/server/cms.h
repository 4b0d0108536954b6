// The CMS connection of the server: the stored settings ("cms") and status ("cms_status"), the
// in-memory copies of both, the webhook receiver's memory, the caches of the page tree, the
// global-block types and the media folders, and the small pure helpers around them.
//
// Thread-safety: `cmsState` is shared by every request and the background loops. `mu` guards the
// settings, the status and the receiver tables and is never held during network or database work.
// `cfgWriteMu` serialises every change of the settings from copy to change to database write to
// swap; `statusWriteMu` does the same for the status, so the stored status is always the newest.
// The caches of the page tree, the global-block types and the folders are FreshCaches
// (internal/base/fresh_cache.h): their locks are never held while the CMS is asked. Where locks
// nest: `syncMu` first, then `mu` last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/fresh_cache.h"
#include "internal/cms/cms.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/perm/perm.h"
#include "internal/secretbox/secretbox.h"
#include "internal/store/cms_records.h"

namespace tp::store {
class Store;
}  // namespace tp::store

namespace tp::server {

class Server;

// The stored form of an error.
struct errInfo {
  std::string code;
  std::string error;
  boost::json::object params;
  static auto JSONFields() {
    return json::List{json::OmitEmpty("code", &errInfo::code), json::F("error", &errInfo::error),
                      json::OmitEmpty("params", &errInfo::params)};
  }
};
// The stored form of err; none for no error.
std::optional<errInfo> toErrInfo(const Err& err);

// The settings document "cms".
struct cmsConfig {
  std::string url;
  std::string token_enc;
  std::string public_url;
  int64_t connected_at = 0;
  std::string connected_by;
  std::string webhook_id;
  std::string webhook_url;
  std::string webhook_secret_enc;
  std::string webhook_state;
  std::optional<errInfo> webhook_error;
  int64_t webhook_checked_at = 0;

  bool connected() const { return !url.empty() && !token_enc.empty(); }
  static auto JSONFields() {
    using C = cmsConfig;
    return json::List{json::F("url", &C::url),
                      json::F("token_enc", &C::token_enc),
                      json::F("public_url", &C::public_url),
                      json::F("connected_at", &C::connected_at),
                      json::F("connected_by", &C::connected_by),
                      json::F("webhook_id", &C::webhook_id),
                      json::F("webhook_url", &C::webhook_url),
                      json::F("webhook_secret_enc", &C::webhook_secret_enc),
                      json::F("webhook_state", &C::webhook_state),
                      json::OmitEmpty("webhook_error", &C::webhook_error),
                      json::F("webhook_checked_at", &C::webhook_checked_at)};
  }
};

// The settings document "cms_status".
struct cmsStatus {
  std::string cms_version;
  bool cms_dev = false;
  int64_t last_sync_at = 0;
  bool last_sync_ok = false;
  std::optional<errInfo> last_error;
  int64_t last_change_at = 0;
  std::string schema_version;
  int64_t last_webhook_at = 0;
  std::string last_webhook_event;
  int64_t areas = 0;
  int64_t fields = 0;
  std::vector<cms::PageLayout> layouts;
  int64_t failing_since = 0;
  bool fail_notified = false;
  static auto JSONFields() {
    using C = cmsStatus;
    return json::List{json::F("cms_version", &C::cms_version),
                      json::F("cms_dev", &C::cms_dev),
                      json::F("last_sync_at", &C::last_sync_at),
                      json::F("last_sync_ok", &C::last_sync_ok),
                      json::OmitEmpty("last_error", &C::last_error),
                      json::F("last_change_at", &C::last_change_at),
                      json::F("schema_version", &C::schema_version),
                      json::F("last_webhook_at", &C::last_webhook_at),
                      json::F("last_webhook_event", &C::last_webhook_event),
                      json::F("areas", &C::areas),
                      json::F("fields", &C::fields),
                      json::F("layouts", &C::layouts),
                      json::OmitEmpty("failing_since", &C::failing_since),
                      json::OmitEmpty("fail_notified", &C::fail_notified)};
  }
};

// One page of the page tree.
struct pageNode {
  int64_t id = 0;
  int64_t parent_id = 0;
  int64_t root_id = 0;
  std::string title;
  std::string path;
  bool published = false;
  int depth = 0;
  static auto JSONFields() {
    return json::List{json::F("id", &pageNode::id),           json::F("parent_id", &pageNode::parent_id),
                      json::F("root_id", &pageNode::root_id), json::F("title", &pageNode::title),
                      json::F("path", &pageNode::path),       json::F("published", &pageNode::published),
                      json::F("depth", &pageNode::depth)};
  }
};

// The pages of every site; shared read-only by every caller until it is replaced.
struct pageTree {
  std::unordered_map<int64_t, pageNode> nodes;
  std::vector<int64_t> order;  // depth-first pre-order
  Time at;

  // Whether id is ancestor or lies below it (at most 64 ids compared).
  bool contains(int64_t ancestor, int64_t id) const;
  // The root node of the page's site, or none.
  const pageNode* site(int64_t id) const;
};
// Builds the tree from the CMS's page list; each page id is visited once.
pageTree buildPageTree(const std::vector<cms::Page>& pages);

// A page layout as editors see it (never its HTML).
struct layoutOut {
  int64_t id = 0;
  std::string name, label, description;
  bool def = false;
  bool has_blocks = false;
  static auto JSONFields() {
    return json::List{json::F("id", &layoutOut::id),       json::F("name", &layoutOut::name),
                      json::F("label", &layoutOut::label), json::F("description", &layoutOut::description),
                      json::F("default", &layoutOut::def), json::F("has_blocks", &layoutOut::has_blocks)};
  }
};
std::vector<layoutOut> layoutsOut(const cmsStatus& st);
// Nothing for 0 and a known layout; else "package.layoutUnknown" with param id.
Err checkLayout(const cmsStatus& st, int64_t id);

using blockTypes = std::map<std::string, std::string>;
// Block id → block type of a block list (references to global blocks add nothing of their own);
// none when a non-empty input cannot be decoded.
std::optional<blockTypes> blockTypesOf(std::string_view blocksJSON);

// A folder's display path: "/" for 0, else the names from the top down joined with " / ".
std::string folderPath(const std::vector<cms::Folder>& list, int64_t id);
perm::FolderTree folderTreeOf(const std::vector<cms::Folder>& list);

// The HTTP status for a failure of a CMS feature: 400 for the connection's own refusals, else 502.
int cmsErrStatus(const Err& err);
// Plain http to a public-looking host.
bool insecureCMSURL(std::string_view address);
// The peer is a trusted proxy (the configured list when one is set, else loopback or private).
bool isTrustedProxy(const http::Request& r);
// "http(s)://" + the forwarded host (from a trusted proxy) or the request's own host.
std::string publicURLSuggestion(const http::Request& r);
// The webhook's delivery target for a public address.
std::string webhookTarget(std::string_view publicURL);

inline constexpr const char* kMinCMSVersion = "v0.3.0";
// The background loop of the schema watcher; a "schema.changed" webhook wakes it.
inline constexpr std::string_view kCMSWatcher = "cms-watcher";

// The counts of one schema synchronisation.
struct syncResult {
  bool unchanged = false;
  int64_t areas_new = 0, areas_removed = 0, fields_new = 0, fields_changed = 0, fields_removed = 0, rules_removed = 0,
          warnings = 0, inbox = 0;
  // Anything but warnings and inbox entries changed.
  bool any() const;
  static auto JSONFields() {
    using C = syncResult;
    return json::List{json::F("unchanged", &C::unchanged),
                      json::F("areas_new", &C::areas_new),
                      json::F("areas_removed", &C::areas_removed),
                      json::F("fields_new", &C::fields_new),
                      json::F("fields_changed", &C::fields_changed),
                      json::F("fields_removed", &C::fields_removed),
                      json::F("rules_removed", &C::rules_removed),
                      json::F("warnings", &C::warnings),
                      json::F("inbox", &C::inbox)};
  }
};
// The wanted areas and fields of a schema, in output order (a key the CMS sends twice counts once).
void desiredSchema(const cms::Schema& s, std::vector<store::CMSArea>& areas, std::vector<store::CMSField>& fields);
// Brings areas, fields, inbox and field rules in line with the schema in one transaction.
Result<syncResult> applySchema(store::Store& st, const Context& ctx, const cms::Schema& schema);

class cmsState {
 public:
  cmsState(store::Store& st, Clock now, secretbox::Box cmsBox, secretbox::Box hookBox);

  // Loads both documents (a missing or undecodable one leaves the empty value).
  void load();

  cmsConfig config() const;
  cmsStatus statusCopy() const;
  // Writes the whole settings document, then swaps memory; a store error leaves memory as it was.
  Err saveConfig(const cmsConfig& cfg);
  // Copy, change, write and swap under the settings writer lock; fn may refuse with an error, which
  // is returned and changes nothing.
  Err changeConfig(const std::function<Err(cmsConfig&)>& fn);
  // Applies fn to the status in memory and writes it (a write failure is only logged).
  void updateStatus(const std::function<void(cmsStatus&)>& fn);

  // A client for the settings, or cms.notConnected / cms.tokenUndecryptable.
  Result<cms::Client> client(const cmsConfig& cfg) const;
  const secretbox::Box& tokenBox() const { return cmsBox_; }
  const secretbox::Box& secretBox() const { return hookBox_; }

  // ---- Caches ----
  Result<std::shared_ptr<const pageTree>> tree(const Context& ctx);
  void invalidatePageTree();
  std::optional<blockTypes> globalTypes(int64_t id);
  Result<std::shared_ptr<const std::vector<cms::Folder>>> folders(const Context& ctx, const cms::Client& c);
  void invalidateFolders();

  // ---- The webhook receiver's memory ----
  // Counts a delivery of addr at now unless the address already made 120 in the last 60 s (a
  // refused one is not counted). Addresses without a hit in the last 60 s are dropped once more
  // than 10,000 are held; when all of them are recent, the table starts again empty.
  bool allowWebhook(const std::string& addr, int64_t now);
  bool seenDelivery(const std::string& digest, int64_t now);
  void markDelivery(const std::string& digest, int64_t now);

  std::mutex syncMu;  // held by a running schema synchronisation

 private:
  store::Store& st_;
  Clock now_;
  const secretbox::Box cmsBox_;
  const secretbox::Box hookBox_;

  mutable std::mutex mu_;
  cmsConfig cfg_;                                               // guarded by mu_
  cmsStatus status_;                                            // guarded by mu_
  std::map<std::string, int64_t> seen_;                         // guarded by mu_
  std::unordered_map<std::string, std::vector<int64_t>> hits_;  // guarded by mu_
  std::mutex cfgWriteMu_;                                       // one writer of "cms" at a time
  std::mutex statusWriteMu_;                                    // one writer of "cms_status" at a time

  // Fresh for 120 s; one key (0).
  FreshCache<int, Result<std::shared_ptr<const pageTree>>> tree_;
  // By global block id: 120 s, a block that cannot be read 225 s.
  FreshCache<int64_t, std::optional<blockTypes>> globals_;
  // Fresh for 20 s; one key (0).
  FreshCache<int, Result<std::shared_ptr<const std::vector<cms::Folder>>>> folders_;
};

// The steps of the CMS connection that read the rest of the server: a view made per use on the
// server's shared services and the connection's state (it holds nothing of its own).
class cmsConnection {
 public:
  cmsConnection(Server& s, cmsState& cm) : s(s), cm(cm) {}

  // The connection view of every CMS route.
  boost::json::object payload(http::Request& r);
  // Registers or repairs the webhook in the CMS and tests it; the outcome is kept in the settings.
  void setupWebhook(http::Request& r);
  // The schema synchronisation that follows a connect (a failure is only logged).
  void syncAfterConnect(http::Request& r);
  // One schema synchronisation (never two at once); force fetches without the known version.
  Result<syncResult> sync(const Context& ctx, bool force);
  // One step of the watcher loop (a sync at once, every 300 s and 500 ms after a webhook's
  // wake-up): a sync of at most 60 s while a CMS is connected.
  void watcherStep(const Context& ctx);
  // Keeps the health fields of the status after each sync that reached out to the CMS.
  void health(bool ok);

 private:
  Server& s;
  cmsState& cm;
};

}  // namespace tp::server
