// Translation jobs after a publish (opened for the other language versions of what was published
// in the source language, closed for what was published itself) and the notification of new jobs.
#include <tuple>

#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/cms/cms.h"
#include "internal/notify/notify.h"
#include "internal/server/cms.h"
#include "internal/server/notify.h"
#include "internal/server/translations.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

// A published object: kind, collection id (0 for pages), CMS id.
using objectKey = std::tuple<std::string, int64_t, int64_t>;

// Case is ignored but the whole tag is compared: "EN" equals "en", while "en-GB" and "en" are two
// languages.
bool sameLang(std::string_view a, std::string_view b) { return auth::ToLower(a) == auth::ToLower(b); }

}  // namespace

// Works in two passes over the same filtered list: the first closes jobs in the store, the second
// asks the CMS for language versions and opens jobs. Nothing is returned, so a failure is logged
// and ends at most the step it belongs to.
void jobsAfterPublish(const Context& ctx, const transPublishEnv& env, const translationSettings& s,
                      const store::Package& p, const store::Workspace& ws, const std::vector<store::PackageItem>& items,
                      const std::set<int64_t>& written) {
  if (!s.enabled()) return;
  std::vector<const store::PackageItem*> published;
  std::set<objectKey> keys;
  for (const store::PackageItem& it : items) {
    // Deletions, items not in the written set and items without a CMS id neither close nor open a
    // job.
    if (!written.contains(it.ID) || it.CMSID == 0 || it.Op == "delete") continue;
    if (it.Kind != "page" && it.Kind != "item") continue;
    published.push_back(&it);
    // Pages get collection 0 whatever the item holds, so that the lookup by target version further
    // down builds the same key.
    keys.insert({it.Kind, it.Kind == "item" ? it.CollectionID : 0, it.CMSID});
  }
  if (published.empty()) return;

  // What was published is up to date now: its open jobs close in one transaction (a job that
  // cannot be closed is logged and the others still close), audited after the commit.
  std::vector<store::TranslationJob> done;
  Err closeErr = env.st.WithTx(ctx, [&](store::Store& tx) -> Err {
    // Starts from an empty list should the callback be run again; otherwise a job could be audited
    // twice.
    done.clear();
    for (const store::PackageItem* it : published) {
      auto closed =
          tx.CloseJobForObject(it->Kind, it->Kind == "item" ? it->CollectionID : 0, it->CMSID, p.PublishedBy, p.ID);
      if (!closed.ok()) {
        Logf("package {}: translation job: {}", p.ID, closed.error().Text());
        continue;
      }
      // An object without an open job gives an empty result and so no audit entry.
      if (*closed) done.push_back(**closed);
    }
    return Err();
  });
  if (closeErr) {
    Logf("package {}: translation jobs: {}", p.ID, closeErr.Text());
    // The transaction failed, so the jobs collected in it must not be audited as done.
    done.clear();
  }
  for (const store::TranslationJob& j : done) {
    env.auditSystem("translation.done",
                    {{"job", j.ID}, {"lang", j.Lang}, {"title", j.Title}, {"package", p.ID}, {"by", p.PublishedBy}});
  }

  // The client is asked for only after the closing, which therefore works without a reachable CMS.
  auto client = env.cms.client(env.cms.config());
  if (!client.ok()) {
    Logf("package {}: translations: {}", p.ID, client.error().Text());
    return;
  }
  bj::array fresh;
  for (const store::PackageItem* it : published) {
    const int64_t coll = it->Kind == "item" ? it->CollectionID : 0;
    auto versions = it->Kind == "page" ? client->PageTranslations(cms::Ctx(ctx), it->CMSID)
                                       : client->ItemTranslations(cms::Ctx(ctx), coll, it->CMSID);
    if (!versions.ok()) {
      Logf("package {}: translations of {} {}: {}", p.ID, it->Kind, it->CMSID, versions.error().Text());
      continue;
    }
    const cms::Translation* source = nullptr;
    for (const auto& v : *versions) {
      // The version marked current stands for the published object itself and supplies the
      // language and title of the source.
      if (v.Current) source = &v;
    }
    // Only a publish of the source language's version opens jobs.
    if (source == nullptr || versions->size() < 2 || !sameLang(source->Lang, s.SourceLang)) continue;
    for (const cms::Translation& v : *versions) {
      if (v.Current || sameLang(v.Lang, s.SourceLang)) continue;
      int64_t targetColl = 0;
      if (it->Kind == "item") {
        // The CMS names the collection of an entry version by slug, while jobs and keys use ids. A
        // slug that resolves to 0 leaves the version without a job.
        targetColl = collectionIDBySlug(ctx, env.collections, env.cms, v.Collection);
        if (targetColl == 0) continue;
      }
      // A version published together with its source is up to date.
      if (keys.contains({it->Kind, targetColl, v.ID})) continue;
      store::TranslationJob job;
      job.Kind = it->Kind;
      job.CollectionID = targetColl;
      job.CMSID = v.ID;
      job.Lang = auth::ToLower(v.Lang);
      job.Title = v.Title;
      job.Path = v.Path;
      job.SourceCollectionID = coll;
      job.SourceCMSID = it->CMSID;
      job.SourceLang = auth::ToLower(source->Lang);
      job.SourceTitle = source->Title;
      job.SourcePackageID = p.ID;
      job.SourceChangedAt = Unix(env.now());
      // The store decides between a new job and a refreshed one. The audit entry and the event
      // below read the job, with its ID, after this call.
      auto created = env.st.UpsertJob(ctx, job);
      if (!created.ok()) {
        Logf("package {}: translation job: {}", p.ID, created.error().Text());
        continue;
      }
      if (!*created) continue;
      env.auditSystem("translation.requested", {{"job", job.ID},
                                                {"lang", job.Lang},
                                                {"title", job.Title},
                                                {"source", job.SourceTitle},
                                                {"source_lang", job.SourceLang},
                                                {"package", p.ID}});
      fresh.push_back(json::ToValue(job));
    }
  }
  // Refreshed jobs raise nothing: a second publish of the same source notifies nobody again.
  if (!fresh.empty()) {
    // One event carries all new jobs of the publish; deliverTranslations reads its "jobs" and "by"
    // fields.
    env.emit("translation.requested", {{"jobs", std::move(fresh)}, {"by", p.PublishedByID}, {"workspace", ws.Name}});
  }
}

// Turns the event payload back into jobs and delivers one notification for each pair of user and
// job the user can reach through a workspace.
void deliverTranslations(store::Store& st, notify::Service& svc, const jobAccessFunc& accessOf,
                         const bj::object& data) {
  const bj::value* list = data.if_contains("jobs");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return;
  std::vector<store::TranslationJob> jobs;
  for (const bj::value& v : list->as_array()) {
    store::TranslationJob j;
    // All jobs are parsed before the first delivery, so one unreadable entry drops the whole event
    // rather than leaving it half delivered.
    if (!v.is_object() || json::FromValue(v, j)) return;
    jobs.push_back(std::move(j));
  }
  const int64_t by = toID(data, "by");
  auto users = st.ListUsers();
  if (!users.ok()) return;
  for (const store::User& u : *users) {
    // Whoever published is not told about the jobs that publish opened.
    if (u.ID == by) continue;
    // Access is worked out once per user and reused for all jobs; a user for whom this fails is
    // skipped and the others are still served.
    auto access = accessOf(Context::Background(), u);
    if (!access.ok()) continue;
    for (const auto& j : jobs) {
      if (access->workspaces(j).empty()) continue;
      // The key names the source, not the target: the German and French versions of page 12 both
      // give "tr:page:0:12".
      svc.Deliver(
          {u}, "translation_requested",
          {{"title", j.SourceTitle}, {"target_title", j.Title}, {"lang", j.Lang}, {"source_lang", j.SourceLang}},
          "translations", 0, "",
          "tr:" + j.Kind + ":" + std::to_string(j.SourceCollectionID) + ":" + std::to_string(j.SourceCMSID), false);
    }
  }
}

}  // namespace tp::server
