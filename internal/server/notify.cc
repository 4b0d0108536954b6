// The notification service's place in the server: made at start-up with the SMTP settings reader
// and the public base address; the one event sink, which turns every event into notifications
// for the users concerned; and the closing of live streams where sessions and accounts end.
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/base/log.h"
#include "internal/notify/notify.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/packages.h"
#include "internal/server/signin.h"
#include "internal/server/translations.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

constexpr Duration kHeartbeat = std::chrono::seconds(25);

// An "@" at the start or after anything but a letter, digit, "_", ".", "@" or "-", then a name of
// at least 2 characters that starts with a letter or digit. Compiled once. The name's limit of 64
// characters is applied to the match (a bounded repeat of Unicode classes makes the automaton too
// large); what follows the 64th character can start no mention, so the matches are the same.
const RE2& mentionPattern() {
  static const RE2 re(R"((?:^|[^\p{L}\p{N}_.@-])@([\p{L}\p{N}][\p{L}\p{N}._-]+))");
  return re;
}

constexpr size_t kMaxMentionChars = 64;

// The first n characters of UTF-8 text.
void truncateChars(std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) {
      s.resize(i);
      return;
    }
  }
}

// The data's text under key; any other kind counts as "".
std::string str(const boost::json::object& data, std::string_view key) {
  const auto* v = data.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The events after which a package may stand elsewhere in its life (submitted, approved,
// rejected, reopened, withdrawn, discarded, ready, published or failed): its open views read it
// again.
bool movesPackage(std::string_view type) {
  return type == "review.requested" || type == "package.approved" || type == "package.rejected" ||
         type == "package.ready" || type == "package.reopened" || type == "package.withdrawn" ||
         type == "package.discarded" || type == "package.published" || type == "package.publish_failed" ||
         type == "package.chain_overridden";
}

bool isTrue(const boost::json::object& data, std::string_view key) {
  const auto* v = data.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// The data's value under key when present.
std::optional<boost::json::value> copied(const boost::json::object& data, std::string_view key) {
  const auto* v = data.if_contains(key);
  if (!v) return std::nullopt;
  return *v;
}

std::string pkgLink(int64_t id) { return "packages/" + std::to_string(id); }

std::set<int64_t> idSet(const std::vector<store::User>& users) {
  std::set<int64_t> out;
  for (const auto& u : users) out.insert(u.ID);
  return out;
}

// The accounts whose id is not among the package's authors and creator.
std::vector<store::User> excludeAuthors(const store::Package& p, std::vector<store::User> users) {
  std::vector<int64_t> authors = authorIDs(p);
  std::set<int64_t> skip(authors.begin(), authors.end());
  std::erase_if(users, [&](const store::User& u) { return skip.contains(u.ID); });
  return users;
}

// The person's label for texts; "" for 0 or an unknown account.
std::string userLabel(store::Store& st, int64_t id) {
  if (id == 0) return "";
  auto u = st.GetUser(id);
  return u.ok() ? u->Label() : "";
}

// The package context of an event; none when the package or its workspace cannot be read.
std::optional<pkgNote> loadPkgNote(store::Store& st, const boost::json::object& data) {
  auto p = st.GetPackage(toID(data, "package_id"));
  if (!p.ok()) return std::nullopt;
  auto ws = st.GetWorkspace(p->WorkspaceID);
  if (!ws.ok()) return std::nullopt;
  return pkgNote{std::move(ws).value(), std::move(p).value(), toID(data, "actor"), data};
}

// The ids of the package's participants: authors, creator, the workspace's owners and the
// reviewers of the stages reached (duplicates possible).
std::vector<int64_t> participants(store::Store& st, const pkgNote& n) {
  std::vector<int64_t> out = n.p.Authors;
  out.push_back(n.p.CreatedBy);
  auto dir = directory::make(st);
  if (!dir.ok()) return out;
  for (int64_t id : dir->resolve(n.ws.Owners)) out.push_back(id);
  if (n.p.Chain && n.p.Round >= 1) {
    int64_t last = n.p.ResumeStage;
    if (n.p.PastReview()) {
      last = int64_t(n.p.Chain->Stages.size()) - 1;
    } else if (n.p.State == "in_review") {
      last = n.p.Stage;
    }
    for (int64_t i = 0; i <= last && i < int64_t(n.p.Chain->Stages.size()); ++i) {
      for (int64_t id : dir->resolve(n.p.Chain->Stages[size_t(i)].Reviewers)) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

// ---- Event data ----

int64_t toID(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) {
    double d = v->as_double();
    // Out of range (or not a number) reads as no id rather than as an undefined conversion.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

int64_t toID(const boost::json::object& data, std::string_view key) { return toID(data.if_contains(key)); }

std::vector<int64_t> toIDs(const boost::json::object& data, std::string_view key) {
  std::vector<int64_t> out;
  const auto* v = data.if_contains(key);
  if (!v || !v->is_array()) return out;
  out.reserve(v->as_array().size());
  for (const auto& e : v->as_array()) out.push_back(toID(&e));
  return out;
}

std::vector<std::string> mentionNames(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece rest(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&rest, mentionPattern(), &name)) {
    truncateChars(name, kMaxMentionChars);
    while (!name.empty() && (name.back() == '.' || name.back() == '-' || name.back() == '_')) name.pop_back();
    out.push_back(name);
  }
  return out;
}

boost::json::object pkgNote::params() const {
  return {{"title", p.Title}, {"workspace", ws.Name}, {"package_id", p.ID}, {"workspace_id", ws.ID}};
}

std::vector<int64_t> authorIDs(const store::Package& p) { return store::AddID(p.Authors, p.CreatedBy); }

// ---- Start-up ----

void Server::initNotify(Duration heartbeat) {
  notify_ = std::make_unique<notifyState>(signin_->totpBox.With(secretbox::labels::SMTPPassword));
  notify_->loadSMTP(Store);
  notify::Config cfg;
  cfg.Store = &Store;
  cfg.Now = now_;
  notifyState* n = notify_.get();
  cfg.SMTP = [n] { return n->smtpRuntime(); };
  cfg.BaseURL = [this] {
    std::string base = cms_ ? cms_->config().public_url : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
  notify_->svc = notify::New(std::move(cfg));
  notify_->streams = std::make_shared<liveStreams>(
      notify_->svc->hub(), heartbeat.count() > 0 ? heartbeat : kHeartbeat, [this] { wake(kStreamLoop); },
      [m = requestMemory_] { return m->Total.load(); });
  OnEvent([this](const Event& e) { notifier(*this, *notify_).onEvent(e, trans_->accessOf); });
}

void Server::closeSessionStreams(std::string_view tokenHash) { notify_->svc->hub().CloseSession(tokenHash); }

void Server::closeUserStreams(int64_t userID) { notify_->svc->hub().CloseUser(userID); }

// ---- Recipients ----

std::vector<store::User> notifier::admins() {
  auto users = s.Store.ListUsers();
  if (!users.ok()) return {};
  std::vector<store::User> out;
  for (auto& u : *users) {
    if (u.IsAdmin()) out.push_back(std::move(u));
  }
  return out;
}

std::vector<store::User> notifier::visibleUsers(const pkgNote& n, const std::vector<int64_t>& ids,
                                                const std::set<int64_t>& skip) {
  std::vector<store::User> out;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id == 0 || id == n.actor || skip.contains(id) || !seen.insert(id).second) continue;
    auto u = s.Store.GetUser(id);
    if (!u.ok() || u->Disabled()) continue;
    auto c = s.wsContext(*u, n.ws, &n.p);
    if (!c.ok() || !(*c)->canSee()) continue;
    out.push_back(std::move(u).value());
  }
  return out;
}

std::vector<int64_t> notifier::publishers(const pkgNote& n) {
  if (n.ws.Archived || n.ws.Frozen) return {};
  auto items = s.Store.ListItems(n.p.ID);
  if (!items.ok()) return {};
  auto users = s.publishersOf(n.ws, n.p, *items);
  if (!users.ok()) return {};
  std::vector<int64_t> out;
  for (const auto& u : *users) out.push_back(u.ID);
  return out;
}

std::vector<store::User> notifier::mentionedUsers(const pkgNote& n, std::string_view text) {
  std::vector<int64_t> ids;
  for (const std::string& name : mentionNames(text)) {
    auto u = s.Store.UserByUsername(name);
    if (u.ok()) ids.push_back(u->ID);  // visibleUsers takes each once
  }
  return visibleUsers(n, ids);
}

void notifier::deliverPkg(const pkgNote& n, std::string_view type, const std::vector<store::User>& to,
                          const boost::json::object& extra, std::string_view link) {
  if (to.empty()) return;
  boost::json::object params = n.params();
  for (const auto& [k, v] : extra) {
    if (v.is_null() || (v.is_string() && v.as_string().empty())) continue;
    params[k] = v;
  }
  std::string where = link.empty() ? pkgLink(n.p.ID) : std::string(link);
  ns.svc->Deliver(to, type, params, where, n.p.ID, "", "pkg:" + std::to_string(n.p.ID), false);
}

void notifier::pushPackage(const pkgNote& n) {
  auto users = s.Store.ListUsers();
  if (!users.ok()) return;
  std::string data = boost::json::serialize(boost::json::object{{"package_id", n.p.ID}, {"state", n.p.State}});
  notify::Hub& hub = ns.svc->hub();
  for (const auto& u : *users) {
    if (u.Disabled() || !hub.HasUser(u.ID)) continue;
    auto c = s.wsContext(u, n.ws, &n.p);
    if (c.ok() && (*c)->canSee()) hub.Publish(u.ID, "package", data);
  }
}

// ---- The event sink ----

void guardEvent(std::string_view type, const std::function<void()>& route) {
  try {
    route();
  } catch (const std::exception& ex) {
    Logf("notify {}: panic: {}", type, ex.what());
  } catch (...) {
    Logf("notify {}: panic: {}", type, "unknown fault");
  }
}

void notifier::onEvent(const Event& e, const jobAccessFunc& accessOf) {
  guardEvent(e.Type, [&] { routeEvent(e, accessOf); });
}

void notifier::routeEvent(const Event& e, const jobAccessFunc& accessOf) {
  const boost::json::object& d = e.Data;
  if (e.Type == "schema.inbox") {
    boost::json::object params;
    if (auto v = copied(d, "open")) params["count"] = *v;
    if (auto v = copied(d, "new")) params["new"] = *v;
    ns.svc->Deliver(admins(), "schema_inbox", params, "admin/cms/inbox", 0, "schema_inbox", "schema_inbox", true);
    return;
  }
  if (e.Type == "translation.requested") {  // one notice per job to whoever may act on it
    return deliverTranslations(s.Store, *ns.svc, accessOf, d);
  }
  if (!d.contains("package_id")) return;
  std::optional<pkgNote> note = loadPkgNote(s.Store, d);
  if (!note) return;
  const pkgNote& n = *note;
  if (movesPackage(e.Type)) pushPackage(n);
  std::string byName = userLabel(s.Store, toID(d, "by"));
  auto stageName = copied(d, "stage_name");
  auto with = [&](std::initializer_list<std::pair<std::string_view, std::optional<boost::json::value>>> kv) {
    boost::json::object o;
    for (const auto& [k, v] : kv) {
      if (v) o[k] = *v;
    }
    return o;
  };
  std::string commentLink = "packages/" + std::to_string(n.p.ID) + "/comment/" + std::to_string(toID(d, "comment_id"));

  if (e.Type == "review.requested") {
    deliverPkg(n, "review_requested", visibleUsers(n, toIDs(d, "recipients")), with({{"stage_name", stageName}}));
  } else if (e.Type == "package.approved") {
    if (!isTrue(d, "completed") || isTrue(d, "ready")) return;
    deliverPkg(n, "stage_approved", visibleUsers(n, authorIDs(n.p)),
               with({{"stage_name", stageName}, {"by_name", boost::json::value(byName)}}));
  } else if (e.Type == "package.ready") {
    std::vector<store::User> pubs = visibleUsers(n, publishers(n));
    deliverPkg(n, "ready_to_publish", pubs);
    deliverPkg(n, "package_ready", visibleUsers(n, authorIDs(n.p), idSet(pubs)));
  } else if (e.Type == "package.rejected") {
    std::string comment = str(d, "comment");
    deliverPkg(n, "package_rejected", visibleUsers(n, toIDs(d, "recipients")),
               with({{"stage_name", stageName},
                     {"by_name", boost::json::value(byName)},
                     {"comment", boost::json::value(comment)}}));
    deliverPkg(n, "mention", excludeAuthors(n.p, mentionedUsers(n, comment)),
               with({{"by_name", boost::json::value(byName)}, {"body", boost::json::value(comment)}}));
  } else if (e.Type == "comment.added") {
    std::string body = str(d, "body");
    auto params = with({{"by_name", boost::json::value(byName)}, {"body", boost::json::value(body)}});
    std::vector<store::User> mentioned = mentionedUsers(n, body);
    deliverPkg(n, "mention", mentioned, params, commentLink);
    deliverPkg(n, "comment", visibleUsers(n, participants(s.Store, n), idSet(mentioned)), params, commentLink);
  } else if (e.Type == "comment.external") {
    std::string label = str(d, "link_label");
    deliverPkg(n, "comment", visibleUsers(n, participants(s.Store, n)),
               with({{"name", copied(d, "name")},
                     {"link_label", boost::json::value(label)},
                     {"body", boost::json::value(str(d, "body"))},
                     {"variant", boost::json::value(label.empty() ? "externalNoLabel" : "external")}}),
               commentLink);
  } else if (e.Type == "package.published") {
    deliverPkg(n, "package_published", visibleUsers(n, toIDs(d, "recipients")),
               with({{"by_name", boost::json::value(byName)}}));
  } else if (e.Type == "package.publish_failed") {
    std::vector<int64_t> ids = toIDs(d, "recipients");
    std::set<int64_t> listed(ids.begin(), ids.end());
    for (const auto& a : admins()) {
      if (listed.insert(a.ID).second) ids.push_back(a.ID);
    }
    std::string reason = str(d, "reason");
    std::string variant = reason == "conflict"     ? "conflict"
                          : reason == "scheduled"  ? "scheduled"
                          : isTrue(d, "uncertain") ? "uncertain"
                                                   : "";
    deliverPkg(n, "publish_failed", visibleUsers(n, ids),
               with({{"variant", boost::json::value(variant)}, {"by_name", boost::json::value(byName)}}));
  } else if ((e.Type == "package.reopened" || e.Type == "package.discarded") && d.contains("schedule_by")) {
    // The change ended a planned publish: its planner hears of it as of one that did not run.
    std::string variant = e.Type == "package.discarded" ? "schedule_discarded" : "schedule_ended";
    deliverPkg(n, "publish_failed", visibleUsers(n, {toID(d, "schedule_by")}),
               with({{"variant", boost::json::value(variant)},
                     {"by_name", boost::json::value(userLabel(s.Store, n.actor))}}));
  } else if (e.Type == "package.chain_overridden") {
    deliverPkg(n, "chain_overridden", visibleUsers(n, toIDs(d, "recipients")),
               with({{"by_name", boost::json::value(byName)}, {"reason", copied(d, "reason")}}));
  }
}

}  // namespace tp::server
