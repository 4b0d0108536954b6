// The package frame (loading, refusals, protocol, audit and events, the edit gate, content
// changes) and the handlers that create, read and rename packages.
#include "internal/server/packages.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

// A state missing from openStates counts as closed, so a new state has to be added there before
// packages in it can be edited.
bool isOpenState(std::string_view state) {
  return std::find(openStates.begin(), openStates.end(), state) != openStates.end();
}

// ---- Refusals ----

Err teamErr() {
  return apierr::New("workspace.teamRequired", "only owners and members of the workspace may change packages");
}

Err stateErr(std::string_view state) {
  return apierr::New("package.stateInvalid", "not possible in the current state of the package", "state",
                     std::string(state));
}

Err publishLocked(std::string_view state) {
  return apierr::New("publish.inProgress", "the package is being published – it is locked until the result is known",
                     "state", std::string(state));
}

// Carries who saved the stored item, when, and its revision, so the client can tell the user what
// to reload.
Err itemConflict(const store::PackageItem& stored) {
  return apierr::New("package.itemConflict",
                     "someone else saved this object in the meantime – reload to see the changes", "by",
                     stored.UpdatedBy, "at", stored.UpdatedAt, "rev", stored.Rev);
}

// ---- The edit gate and content changes ----

Err checkEditable(const wsCtx& c, const store::Package& p) {
  if (!c.isTeam()) return teamErr();
  if (Err e = writableErr(c.ws)) return e;
  bool open = isOpenState(p.State);
  // Must come before the plain state refusal: an open package can still be locked, either while
  // publishing or while a result is pending, and then gets its own error.
  if (open && (p.State == "publishing" || p.Pending())) return publishLocked(p.State);
  if (!open) return stateErr(p.State);
  return {};
}

// Takes the content hash from p as it is at the call, so callers change p first if the event is to
// show the new hash. Without a signed-in user the event keeps its default user fields. Pass the
// transaction's store to have the event roll back with the change.
Err logEvent(store::Store& st, Request& r, const store::Package& p, std::string type, int64_t stage,
             boost::json::object details) {
  store::PackageEvent e;
  e.PackageID = p.ID;
  e.Type = std::move(type);
  e.Stage = stage;
  e.ContentHash = p.ContentHash;
  e.Details = std::move(details);
  if (principal* who = principalFrom(r); who != nullptr && who->User) {
    e.UserID = who->User->ID;
    e.Username = who->User->Label();
  }
  return st.AddEvent(e);
}

// Brings the package in line with its items after they were changed. Call it in the same
// transaction and after the item writes, as it hashes what the store then holds. It loads p
// afresh, so unsaved changes the caller made to p are lost.
Result<reopening> touchContent(store::Store& tx, Request& r, store::Package& p, int64_t userID) {
  TP_ASSIGN_OR_RETURN(p, tx.GetPackage(p.ID));
  std::string before = p.ContentHash;
  TP_ASSIGN_OR_RETURN(std::vector<store::PackageItem> items, tx.ListItems(p.ID));
  p.ContentHash = contentHash(items);
  p.Authors = store::AddID(std::move(p.Authors), userID);
  reopening out;
  // Only a changed hash reopens a package. Saving an item with the same content leaves a running
  // review or a ready package as it is, though the user is still added to the authors.
  out.reopened =
      p.ContentHash != before && (p.State == "in_review" || p.State == "ready" || p.State == "publish_failed");
  if (out.reopened) {
    // Reopening changes p in memory only; the save below writes the new hash, the authors and the
    // reset state together.
    TP_ASSIGN_OR_RETURN(out.plan, reopenPackage(tx, r, p, "edited"));
  }
  TP_RETURN_IF_ERROR(tx.SavePackage(p));
  return out;
}

// Sends the package back to editing and clears its review progress, override and publish error. It
// does not save p, which is left to the caller. The returned plan describes a schedule that ended
// with it, or is empty.
Result<boost::json::object> reopenPackage(store::Store& tx, Request& r, store::Package& p, std::string_view reason) {
  // Has to run before the state is overwritten, because endPlan looks for "ready".
  TP_ASSIGN_OR_RETURN(boost::json::object plan, endPlan(tx, r, p, reason));
  std::string from = p.State;
  p.State = "editing";
  p.Stage = 0;
  p.ResumeStage = 0;
  // Zero means that no stage is running, so the deadline check finds nothing to remind of.
  p.StageSince = 0;
  p.ReadyAt = 0;
  p.Override.reset();
  p.PublishError.reset();
  TP_RETURN_IF_ERROR(logEvent(tx, r, p, "reopened", -1, {{"reason", std::string(reason)}, {"from", from}}));
  return plan;
}

// Only a ready package with a schedule has a plan to end. Any other gives an empty object and logs
// no event, so callers can pass the result on without a check.
Result<boost::json::object> endPlan(store::Store& tx, Request& r, const store::Package& p, std::string_view reason) {
  if (p.State != "ready" || !p.ScheduledAt) return boost::json::object{};
  TP_RETURN_IF_ERROR(logEvent(
      tx, r, p, "schedule_ended", -1,
      {{"at", *p.ScheduledAt}, {"by", p.ScheduledBy}, {"by_id", p.ScheduledByID}, {"reason", std::string(reason)}}));
  return boost::json::object{{"schedule_at", *p.ScheduledAt}, {"schedule_by", p.ScheduledByID}};
}

// Five random bytes become ten hex digits, so kind "text" gives a key such as
// "new-text-0a1b2c3d4e".
std::string tempKey(std::string_view kind) {
  unsigned char b[5];
  // Throws rather than build a key from a buffer that was not filled.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = "new-" + std::string(kind) + "-";
  for (unsigned char c : b) {
    // High half first: the byte 0xa7 adds "a", then "7".
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  return key;
}

// A hash shorter than 12 characters, even an empty one, comes back whole.
std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

// With a null request or no signed-in user, data is returned without an actor.
boost::json::object actorData(Request* r, boost::json::object data) {
  if (r == nullptr) return data;
  if (principal* who = principalFrom(*r); who != nullptr && who->User) data["actor"] = who->User->ID;
  return data;
}

// ---- Server parts of the frame ----

Result<pkgLoad> packageAs(Server& s, const store::User& u, int64_t id) {
  TP_ASSIGN_OR_RETURN(store::Package p, s.Store.GetPackage(id));
  TP_ASSIGN_OR_RETURN(store::Workspace ws, s.Store.GetWorkspace(p.WorkspaceID));
  TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, s.wsContext(u, ws, &p));
  return pkgLoad{std::move(p), std::move(c)};
}

Result<pkgLoad> Server::loadPackage(Request& r) {
  TP_ASSIGN_OR_RETURN(int64_t id, parsePathID(r, "id"));
  TP_ASSIGN_OR_RETURN(pkgLoad l, reloadPackage(r, id));
  // Answers not found rather than a refusal, so the reply does not tell the user that the package
  // exists.
  if (!l.ctx->canSee()) return errNotFound;
  return l;
}

// Leaves out the visibility check, so a handler must have settled access before it calls this.
// respondPackage uses it after a change.
Result<pkgLoad> Server::reloadPackage(Request& r, int64_t id) {
  principal* who = principalFrom(r);
  if (who == nullptr || !who->User) return errAuthRequired;
  return packageAs(*this, *who->User, id);
}

// Reads the package again, so the reply shows what was stored and not the caller's copy.
void Server::respondPackage(ResponseWriter& w, Request& r, int64_t id, int status) {
  auto l = reloadPackage(r, id);
  if (!l.ok()) return replyErr(w, l.error());
  auto view = packageOut(*l->ctx, l->pkg);
  if (!view.ok()) return replyErr(w, view.error());
  writeJSON(w, status, boost::json::value(std::move(*view)));
}

// Adds workspace and hash to the caller's details, replacing entries of the same name. A package
// without a hash gets no content_hash entry.
void Server::pkgAudit(Request& r, std::string action, const store::Package& p, const store::Workspace& ws,
                      boost::json::object details) {
  details["workspace"] = ws.Name;
  if (!p.ContentHash.empty()) details["content_hash"] = shortHash(p.ContentHash);
  audit(r, std::move(action), "package", std::to_string(p.ID), p.Title, std::move(details));
}

// Reports a reopening to both the audit log and the event listeners. The plan from reopenPackage
// goes into the event only; when it is empty, the event just names the actor.
void Server::pkgReopened(Request& r, const store::Package& p, const store::Workspace& ws, std::string_view reason,
                         boost::json::object plan) {
  pkgAudit(r, "package.reopened", p, ws, {{"reason", std::string(reason)}});
  plan["actor"] = actingUser(r).ID;
  emitPackage("package.reopened", ws, p, std::move(plan));
}

void Server::emitPackage(std::string type, const store::Workspace& ws, const store::Package& p,
                         boost::json::object extra) {
  boost::json::object data{{"package_id", p.ID},
                           {"workspace_id", p.WorkspaceID},
                           {"title", p.Title},
                           {"workspace", ws.Name},
                           {"content_hash", p.ContentHash}};
  // Entries in extra win over the common fields of the same name. Unlike the audit entry, the
  // event carries the full hash.
  for (auto& [k, v] : extra) data[k] = std::move(v);
  emit(Event{std::move(type), Unix(now()), std::move(data)});
}

// ---- Handlers ----

namespace {

// Counted in decoded characters, not bytes.
inline constexpr int64_t kMaxTitle = 200;

struct createInput {
  std::string title;
  std::string description;
  static auto JSONFields() {
    return json::List{json::F("title", &createInput::title), json::F("description", &createInput::description)};
  }
};

// An absent field leaves the stored value alone, while an empty one is a real input: an empty
// description clears the text and an empty title is refused.
struct updateInput {
  std::optional<std::string> title;
  std::optional<std::string> description;
  static auto JSONFields() {
    return json::List{json::F("title", &updateInput::title), json::F("description", &updateInput::description)};
  }
};

}  // namespace

void Server::createPackage(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  // pathID and decode are given the response writer, so a failure here returns without a second
  // reply.
  if (!id) return;
  createInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadWorkspace(r, *id);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  std::unique_ptr<wsCtx> c = std::move(loaded).value();
  if (!c->isTeam()) return replyErr(w, teamErr());
  if (Err e = writableErr(c->ws)) return replyErr(w, e);
  std::string title = auth::CleanName(in.title);
  if (title.empty()) return replyErr(w, apierr::New("package.titleRequired", "the package needs a title"));
  // Measured after cleaning and decoding, so 200 two-byte letters pass although they take 400
  // bytes.
  if (int64_t(auth::DecodeUTF8(title).size()) > kMaxTitle) {
    return replyErr(w, apierr::New("package.titleTooLong", "the title is too long (max. 200 characters)", "max",
                                   kMaxTitle));
  }
  store::Package p;
  p.WorkspaceID = c->ws.ID;
  p.Title = std::move(title);
  p.Description = std::string(auth::TrimSpace(in.description));
  p.CreatedBy = c->user.ID;
  p.CreatedByName = c->user.Label();
  // The hash of an empty item list gives touchContent a value to compare with when the first item
  // arrives.
  p.ContentHash = contentHash({});
  // Package and "created" event are stored together or not at all. The package comes first,
  // because the event needs its ID.
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.CreatePackage(p));
    return logEvent(tx, r, p, "created", -1);
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.created", p, c->ws);
  respondPackage(w, r, p.ID, 201);
}

void Server::getPackage(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  auto view = packageOut(*l.ctx, l.pkg);
  if (!view.ok()) return replyErr(w, view.error());
  writeJSON(w, 200, boost::json::value(std::move(*view)));
}

// Changes title and description only. It does not go through touchContent, so the content hash
// stays and a running review is not reopened.
void Server::updatePackage(ResponseWriter& w, Request& r) {
  updateInput in;
  if (!decode(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (Err e = checkEditable(*l.ctx, l.pkg)) return replyErr(w, e);
  boost::json::object changes;
  std::string title = l.pkg.Title, description = l.pkg.Description;
  if (in.title) {
    title = auth::CleanName(*in.title);
    if (title.empty()) return replyErr(w, apierr::New("package.titleRequired", "the package needs a title"));
    // Compared after cleaning, so input that differs only in what the cleaning removes makes no
    // change and no event.
    if (title != l.pkg.Title) changes["title"] = fromTo(l.pkg.Title, title);
  }
  if (in.description) {
    description = std::string(auth::TrimSpace(*in.description));
    if (description != l.pkg.Description) changes["description"] = fromTo(l.pkg.Description, description);
  }
  // With nothing changed there is no write and no event, and the reply is still 200 with the
  // current package.
  if (!changes.empty()) {
    Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
      // Read again inside the transaction, so that other fields saved since the first load are not
      // overwritten with old values.
      TP_ASSIGN_OR_RETURN(store::Package p, tx.GetPackage(l.pkg.ID));
      p.Title = title;
      p.Description = description;
      TP_RETURN_IF_ERROR(tx.SavePackage(p));
      return logEvent(tx, r, p, "updated", -1, changes);
    });
    if (err) return replyErr(w, err);
  }
  respondPackage(w, r, l.pkg.ID, 200);
}

}  // namespace tp::server
