// Translation jobs of package server (private header): the settings document "translations", who
// may act on a job, and the job view.
//
// A job says that one language version of a CMS page or collection item needs a look because its
// version in the source language was published. Jobs are opened and closed only after publishes
// (publisher::translationsAfterPublish) and dismissed by hand; the routes list, count and dismiss
// them for the users who may edit the target in one of their workspaces.
//
// Thread-safety: `transState` is shared by every request: the settings sit behind an atomic
// pointer and are replaced whole on save; readers never lock. A `jobAccess` belongs to one request
// or delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/accounts.h"
#include "internal/store/cms_records.h"

namespace tp::store {
class Store;
struct Workspace;
struct Package;
struct PackageItem;
}

namespace tp::notify {
class Service;
}

namespace tp::server {

struct wsCtx;           // workspaces.h
struct pageTree;        // cms.h
class cmsState;         // cms.h
class collectionCache;  // editor.h

// The settings document "translations". The feature is on exactly when SourceLang is not empty.
struct translationSettings {
  std::string SourceLang;  // lower case, as the CMS writes it
  int64_t UpdatedAt = 0;
  std::string UpdatedBy;

  bool enabled() const { return !SourceLang.empty(); }
  static auto JSONFields() {
    return json::List{json::F("source_lang", &translationSettings::SourceLang),
                      json::F("updated_at", &translationSettings::UpdatedAt),
                      json::F("updated_by", &translationSettings::UpdatedBy)};
  }
};

// The settings stored under "translations"; a document that cannot be decoded is logged ("translation
// settings: ...") and leaves what was decoded (nothing for malformed text: the feature stays off).
std::shared_ptr<const translationSettings> loadTranslations(store::Store& st);

// A source language as a user typed it, cleaned (trimmed, lower case); "translation.langInvalid"
// with the value as sent when it is neither empty nor a language code.
Result<std::string> cleanLang(std::string_view sent);

// The id of the CMS collection with exactly that slug in the cached list (read again when older
// than 60 s); 0 when there is none or the list cannot be read.
int64_t collectionIDBySlug(const Context& ctx, collectionCache& cache, cmsState& cms, std::string_view slug);

// The settings reply: "source_lang", "enabled", "languages" (of the CMS's collections, each once;
// empty without a connection), "counts" (per state; null when the store fails), "updated_at",
// "updated_by".
boost::json::object translationPayload(const Context& ctx, store::Store& st, const translationSettings& s,
                                       collectionCache& cache, cmsState& cms);

// The user's contexts of the workspaces in which a user may act on jobs, and the page tree.
struct jobAccess {
  std::vector<std::unique_ptr<wsCtx>> ctxs;  // workspace list order (by name)
  std::shared_ptr<const pageTree> tree;

  // The contexts of the workspaces that serve the job: a mount covers the target and the user
  // may edit in its area.
  std::vector<const wsCtx*> workspaces(const store::TranslationJob& j) const;
  // A page job whose page the tree does not know.
  bool gone(const store::TranslationJob& j) const;
};

// The context of the user in one workspace (without a package).
using wsContextFunc = std::function<Result<std::unique_ptr<wsCtx>>(const store::Workspace&)>;

// The access of one user: the page tree and every workspace that is neither archived nor frozen in
// which the user is administrator, owner or member. Any failure fails the whole access.
Result<jobAccess> newJobAccess(const Context& ctx, store::Store& st, cmsState& cms, const wsContextFunc& contextOf);
// newJobAccess for one account, as the server wires it.
using jobAccessFunc = std::function<Result<jobAccess>(const Context&, const store::User&)>;

// The view of a job for an administrator (admin) or another user: none when it is hidden from
// that user. The record's keys, "package", "workspaces", "can_act" and "gone".
std::optional<boost::json::object> jobView(bool admin, const jobAccess& a, store::Store& st,
                                           const store::TranslationJob& j);

class transState;
// The open job of a package item as the editor shows it; none while the feature is off, for other
// kinds, items without a CMS id, and when there is no open job (a store failure counts as none).
std::optional<boost::json::object> jobForItem(const transState& t, store::Store& st, const store::PackageItem& item);

// ---- After a publish, and the notification of new jobs ----

// What the work after a publish needs of the server.
struct transPublishEnv {
  store::Store& st;
  cmsState& cms;
  collectionCache& collections;
  Clock now;
  std::function<void(std::string action, boost::json::object details)> auditSystem;
  std::function<void(std::string type, boost::json::object data)> emit;  // an event, stamped now
};

// Closes the open jobs of the published objects (pages and collection items of the package whose
// ids are in written, not deleted) as "done" and opens or refreshes a job for every other language
// version of an object published in the source language; raises "translation.requested" with the
// new jobs. Best effort: every failure is logged and the rest goes on. Nothing while the feature is
// off.
void jobsAfterPublish(const Context& ctx, const transPublishEnv& env, const translationSettings& s,
                      const store::Package& p, const store::Workspace& ws, const std::vector<store::PackageItem>& items,
                      const std::set<int64_t>& written);

// The notification "translation_requested" of the event's jobs: to every account but the publisher
// ("by"), once per job that one of the account's workspaces serves.
void deliverTranslations(store::Store& st, notify::Service& svc, const jobAccessFunc& accessOf,
                         const boost::json::object& data);

// The translation state of the server: the settings, and what the work after a publish and the
// job routes need of the server (set once by New).
class transState {
 public:
  transState() : settings_(std::make_shared<const translationSettings>()) {}
  std::shared_ptr<const translationSettings> settings() const { return settings_.load(); }
  void set(std::shared_ptr<const translationSettings> s) { settings_.store(std::move(s)); }
  // The source language, "" while the feature is off.
  std::string sourceLang() const { return settings()->SourceLang; }

  std::unique_ptr<transPublishEnv> env;
  jobAccessFunc accessOf;

 private:
  std::atomic<std::shared_ptr<const translationSettings>> settings_;  // replaced whole
};

}  // namespace tp::server
