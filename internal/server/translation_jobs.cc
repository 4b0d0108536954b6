// Translation jobs: the settings document "translations", who may act on a job, the job view and
// the routes that show, count and dismiss jobs.
#include "internal/server/translations.h"

#include <algorithm>
#include <set>

#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/editor.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/workspaces.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

// ---- Settings ----

std::shared_ptr<const translationSettings> loadTranslations(store::Store& st) {
  // The settings are handed out as a shared object that cannot be changed: whoever holds one keeps
  // reading the same values while a change puts a new object in its place.
  return std::make_shared<const translationSettings>(loadSettings<translationSettings>(st, "translations"));
}

namespace {

// Capitals do not pass, so text has to be lowered before it is checked, as cleanLang does.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z]{2,3}(-[a-z0-9]{2,8})*$"
bool langCode(std::string_view s) {
  // The leading letters are counted first: "de" gives 2 and goes on, "deutsch" gives 7 and is
  // refused.
  size_t i = 0;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  // Each round takes one hyphen and the 2 to 8 characters behind it. "de-at" passes with 2,
  // "de_at" fails at the underscore.
  while (i < s.size()) {
    if (s[i] != '-') return false;
    // Steps over the hyphen, so that a trailing one, as in "en-", leaves a length of 0 and is
    // refused.
    size_t start = ++i;
    while (i < s.size() && lowerAlnum(s[i])) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

}  // namespace

// Trims and lowers before checking, so " DE-AT " becomes "de-at". Empty text is valid and stays
// empty, which is how the feature is switched off.
Result<std::string> cleanLang(std::string_view sent) {
  std::string v = auth::ToLower(auth::TrimSpace(sent));
  if (!v.empty() && !langCode(v)) {
    // The error carries the text as it was sent, not the cleaned form.
    return apierr::New("translation.langInvalid", "invalid language code (e.g. de, en, de-at)", "value",
                       std::string(sent));
  }
  return v;
}

// ---- Access and views ----

namespace {

// The area of a job's target; "" for a page the tree does not know.
std::string jobArea(const pageTree& tree, const store::TranslationJob& j) {
  // An item's area follows from its collection id alone; only pages need the tree, to find the
  // root page of their site.
  if (j.Kind == "item") return "collection:" + std::to_string(j.CollectionID);
  auto it = tree.nodes.find(j.CMSID);
  if (it == tree.nodes.end()) return "";
  return "site:" + std::to_string(it->second.root_id);
}

}  // namespace

// The pointers belong to ctxs and are valid only as long as this jobAccess lives.
std::vector<const wsCtx*> jobAccess::workspaces(const store::TranslationJob& j) const {
  std::vector<const wsCtx*> out;
  const std::string area = jobArea(*tree, j);
  if (area.empty()) return out;
  for (const auto& c : ctxs) {
    bool covers = j.Kind == "page" ? c->containsPage(*tree, j.CMSID) : c->containsCollection(j.CollectionID);
    // Both are needed: the workspace must contain the target, and its rules must grant "edit" on
    // the target's area.
    if (covers && c->rules->Can(c->sub, area, "edit")) out.push_back(c.get());
  }
  return out;
}

// Only page jobs can be gone, as items are not looked up in the tree.
bool jobAccess::gone(const store::TranslationJob& j) const {
  return j.Kind == "page" && !tree->nodes.contains(j.CMSID);
}

// Collects what is needed to judge many jobs, so that a route builds it once per request. The
// first failure ends it with that error; a caller never gets a partial list of workspaces.
Result<jobAccess> newJobAccess(const Context& ctx, store::Store& st, cmsState& cms, const wsContextFunc& contextOf) {
  jobAccess a;
  TP_ASSIGN_OR_RETURN(a.tree, cms.tree(ctx));
  TP_ASSIGN_OR_RETURN(std::vector<store::Workspace> all, st.ListWorkspaces());
  for (const store::Workspace& ws : all) {
    // Archived and frozen workspaces give nobody access to a job, so no context is built for them.
    if (ws.Archived || ws.Frozen) continue;
    TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, contextOf(ws));
    if (c->isTeam()) a.ctxs.push_back(std::move(c));
  }
  return a;
}

// Gives nothing for a job the user may not see. Others see just the jobs they can act on; an
// administrator sees each job, with "can_act" false where none of his workspaces covers it.
std::optional<bj::object> jobView(bool admin, const jobAccess& a, store::Store& st, const store::TranslationJob& j) {
  const bool gone = a.gone(j);
  bj::array workspaces;
  for (const wsCtx* c : a.workspaces(j)) workspaces.push_back(bj::object{{"id", c->ws.ID}, {"name", c->ws.Name}});
  // Must be worked out before the array is moved into the reply below.
  const bool canAct = !workspaces.empty() && !gone;
  if (!admin && !canAct) return std::nullopt;
  bj::object o = json::ToValue(j).as_object();
  // Set first, so the key is present even if no package is open or the store fails.
  o["package"] = nullptr;
  if (auto p = st.OpenPackageFor(j.Kind, j.CollectionID, j.CMSID); p.ok() && p->has_value()) {
    const store::Package& pkg = **p;
    o["package"] =
        bj::object{{"id", pkg.ID}, {"title", pkg.Title}, {"state", pkg.State}, {"workspace_id", pkg.WorkspaceID}};
  }
  o["workspaces"] = std::move(workspaces);
  o["can_act"] = canAct;
  o["gone"] = gone;
  return o;
}

// Nothing comes back while the feature is off, for an item without a CMS id, for kinds other than
// pages and items, and when the store finds no open job or fails.
std::optional<bj::object> jobForItem(const transState& t, store::Store& st, const store::PackageItem& item) {
  if (t.sourceLang().empty() || item.CMSID == 0 || (item.Kind != "page" && item.Kind != "item")) return std::nullopt;
  // Pages are looked up with collection 0, whatever the package item carries.
  auto job = st.OpenJobFor(item.Kind, item.Kind == "item" ? item.CollectionID : 0, item.CMSID);
  if (!job.ok()) return std::nullopt;
  return bj::object{{"id", job->ID},
                    {"source_lang", job->SourceLang},
                    {"source_title", job->SourceTitle},
                    {"source_cms_id", job->SourceCMSID},
                    {"source_changed_at", job->SourceChangedAt},
                    {"lang", job->Lang}};
}

// ---- Routes ----

namespace {

constexpr int kJobListLimit = 300;
// Caps the jobs read, before access is judged: with 600 open jobs an administrator is told 500.
constexpr int kJobCountLimit = 500;
// Counted in characters after trimming, not in bytes.
constexpr int64_t kMaxNote = 500;

struct settingsInput {
  std::optional<std::string> source_lang;
  static auto JSONFields() { return json::List{json::F("source_lang", &settingsInput::source_lang)}; }
};

struct dismissInput {
  std::string note;
  static auto JSONFields() { return json::List{json::F("note", &dismissInput::note)}; }
};

// Job counts per state; null when the store fails.
bj::value jobCounts(store::Store& st) {
  auto counts = st.JobCounts();
  // A failure here costs the reply its counts but does not fail the whole request.
  if (!counts.ok()) return nullptr;
  bj::object o;
  for (const auto& [k, v] : *counts) o[k] = v;
  return o;
}

// The languages of the CMS's collections, each once; empty without a connection.
bj::array knownLanguages(const Context& ctx, collectionCache& cache, cmsState& cms) {
  bj::array out;
  cmsConfig cfg = cms.config();
  // Without an address or a token the collections are not asked for at all.
  if (cfg.url.empty() || cfg.token_enc.empty()) return out;
  auto list = cache.get(collectionsFrom(ctx, cms));
  if (!list) return out;
  std::set<std::string> seen;
  for (const auto& [id, c] : *list) {
    std::string lang = auth::ToLower(auth::TrimSpace(c.Lang));
    // insert reports true only for a new value, so " EN " and "en" give one entry.
    if (!lang.empty() && seen.insert(lang).second) out.push_back(bj::string(lang));
  }
  return out;
}

}  // namespace

// The list is held by the temporary until the call returns, which keeps the raw pointer valid for
// the other overload.
int64_t collectionIDBySlug(const Context& ctx, collectionCache& cache, cmsState& cms, std::string_view slug) {
  return collectionIDBySlug(cache.get(collectionsFrom(ctx, cms)).get(), slug);
}

// Reading and changing the settings answer with this same object.
bj::object translationPayload(const Context& ctx, store::Store& st, const translationSettings& s,
                              collectionCache& cache, cmsState& cms) {
  return bj::object{
      {"source_lang", s.SourceLang}, {"enabled", s.enabled()},    {"languages", knownLanguages(ctx, cache, cms)},
      {"counts", jobCounts(st)},     {"updated_at", s.UpdatedAt}, {"updated_by", s.UpdatedBy}};
}

void Server::getTranslationSettings(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, bj::value(translationPayload(r.Ctx, Store, *trans_->settings(), editor_->collections, *cms_)));
}

void Server::putTranslationSettings(ResponseWriter& w, Request& r) {
  settingsInput in;
  if (!decode(w, r, in)) return;
  // A missing "source_lang" counts as empty and so switches the feature off.
  auto lang = cleanLang(in.source_lang.value_or(""));
  if (!lang.ok()) return replyErr(w, lang.error());
  auto next = std::make_shared<translationSettings>();
  next->SourceLang = *lang;
  next->UpdatedAt = Unix(now());
  next->UpdatedBy = actingUser(r).Username;
  // Stored before it takes effect: if saving fails, the running settings stay as they were and
  // nothing is audited.
  if (Err e = saveSettings(Store, "translations", *next)) return replyErr(w, e);
  // Has to be read before set, or the audit entry would show the new language as "from" too.
  const std::string old = trans_->sourceLang();
  trans_->set(next);
  audit(r, "translation.settingsChanged", "settings", "translations", next->SourceLang,
        details("source_lang", bj::object{{"from", old}, {"to", next->SourceLang}}));
  writeJSON(w, 200, bj::value(translationPayload(r.Ctx, Store, *next, editor_->collections, *cms_)));
}

void Server::listTranslations(ResponseWriter& w, Request& r) {
  principal* who = principalFrom(r);
  if (who == nullptr || !who->User) return replyErr(w, errAuthRequired);
  const store::User& u = *who->User;
  std::string state = r.Query("state");
  // An empty list means no filter by state. Missing or unknown values fall back to the open jobs.
  std::vector<std::string> states = state == "all"      ? std::vector<std::string>{}
                                    : state == "closed" ? std::vector<std::string>{"done", "dismissed"}
                                                        : std::vector<std::string>{"open"};
  auto jobs = Store.ListJobs(states, kJobListLimit);
  if (!jobs.ok()) return replyErr(w, jobs.error());
  auto access = trans_->accessOf(r.Ctx, u);
  if (!access.ok()) return replyErr(w, access.error());
  bj::array out;
  for (const auto& j : *jobs) {
    // Jobs are dropped after the limit was applied, so a user may get fewer than 300.
    if (auto v = jobView(u.IsAdmin(), *access, Store, j)) out.push_back(std::move(*v));
  }
  auto s = trans_->settings();
  writeJSON(w, 200,
            bj::value(bj::object{{"jobs", std::move(out)},
                                 {"counts", jobCounts(Store)},
                                 {"enabled", s->enabled()},
                                 {"source_lang", s->SourceLang}}));
}

void Server::countTranslations(ResponseWriter& w, Request& r) {
  // While the feature is off, the answer is given before the user or the store is consulted.
  if (!trans_->settings()->enabled()) return writeJSON(w, 200, bj::value(bj::object{{"count", 0}, {"enabled", false}}));
  principal* who = principalFrom(r);
  if (who == nullptr || !who->User) return replyErr(w, errAuthRequired);
  const store::User& u = *who->User;
  auto jobs = Store.ListJobs({"open"}, kJobCountLimit);
  if (!jobs.ok()) return replyErr(w, jobs.error());
  auto access = trans_->accessOf(r.Ctx, u);
  if (!access.ok()) return replyErr(w, access.error());
  // An administrator is shown every job; everyone else counts the jobs he can act on.
  int64_t n = 0;
  for (const auto& j : *jobs) {
    // The same rule as in jobView, so that counter and list agree up to their limits.
    if (u.IsAdmin() || (!access->gone(j) && !access->workspaces(j).empty())) ++n;
  }
  writeJSON(w, 200, bj::value(bj::object{{"count", n}, {"enabled", true}}));
}

void Server::dismissTranslation(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  dismissInput in;
  if (!decodeOpt(w, r, in)) return;
  std::string note(auth::TrimSpace(in.note));
  // Decoding first lets 500 umlauts pass although they take 1000 bytes.
  if (int64_t(auth::DecodeUTF8(note).size()) > kMaxNote) {
    return replyErr(w, apierr::New("translation.noteTooLong", "the note is too long", "max", kMaxNote));
  }
  auto job = Store.GetJob(*id);
  if (!job.ok()) return replyErr(w, job.error());
  principal* who = principalFrom(r);
  if (who == nullptr || !who->User) return replyErr(w, errAuthRequired);
  const store::User& u = *who->User;
  auto access = trans_->accessOf(r.Ctx, u);
  if (!access.ok()) return replyErr(w, access.error());
  // Answered as not found, so a user without access does not learn that the job exists.
  if (!u.IsAdmin() && access->workspaces(*job).empty()) return replyErr(w, errNotFound);
  const std::string by = actingUser(*who).Label();
  // The 0 stands in the place of the closing package, as no publish closed this job. Its state is
  // not checked beforehand; the store reports a job that is no longer open.
  if (Err e = Store.CloseJob(job->ID, "dismissed", by, 0, note)) {
    if (Is(e, store::ErrJobNotOpen)) {
      return replyErr(w, errJobClosed);
    }
    return replyErr(w, e);
  }
  audit(r, "translation.dismissed", "translation", std::to_string(job->ID), job->Title,
        {{"lang", job->Lang}, {"note", note}});
  // Read again, because the copy above still shows the job as open.
  auto closed = Store.GetJob(job->ID);
  if (!closed.ok()) return replyErr(w, closed.error());
  writeJSON(w, 200, *closed);
}

}  // namespace tp::server
