// The review of a package: submit, approve, reject, withdraw and discard, the chain override, the
// two notifications they share, and the removal of a package's private files from the CMS.
#include <algorithm>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Both limits count characters after trimming, and a text of exactly the limit still passes.
constexpr int64_t kMaxRejectComment = 5000;
constexpr int64_t kMaxOverrideReason = 1000;

// Points a directory at a transaction's store for the life of the guard.
class dirInTx {
 public:
  // The old pointer is kept and put back by the destructor, so an early return from the
  // transaction's body restores it too. The guard has to live inside that body: the directory is
  // made outside and must not go on pointing at a store whose transaction has ended.
  dirInTx(directory& d, store::Store& tx) : d_(d), saved_(d.st) { d_.st = &tx; }
  ~dirInTx() { d_.st = saved_; }
  dirInTx(const dirInTx&) = delete;
  dirInTx& operator=(const dirInTx&) = delete;

 private:
  directory& d_;
  store::Store* saved_;
};

// The signed-in person of the request (for an API token its owner); the context's user otherwise.
const store::User& actingUser(Request& r, const wsCtx& c) {
  // The result is a reference, not a copy, so the request and c must outlive its use.
  principal* who = principalFrom(r);
  if (who != nullptr && who->Actor) return *who->Actor;
  return c.user;
}

// Counts decoded characters, not bytes: "ä" takes two bytes in UTF-8 but counts as one, so the
// limits are the same for all languages.
int64_t charCount(std::string_view s) { return int64_t(auth::DecodeUTF8(s).size()); }

// Shared by submit and override, so that an override cannot carry an empty package to ready
// either.
Err emptyErr() { return apierr::New("package.empty", "an empty package cannot be submitted"); }
Err notAuthorErr() { return apierr::New("package.notAuthor", "only authors and owners may do this"); }

// The refusal of a stage that cannot be completed, with can_override for those who may override.
Err unsatisfiableFor(Err e, const wsCtx& c) {
  // No error stays no error, so callers can pass the result of a check straight through. For an
  // owner the error must carry a code, since code, message and params are taken from it.
  if (!e || !c.isOwner()) return e;
  const apierr::Error* coded = apierr::As(e);
  // The coded error is read-only here, so its params are copied and a new error is built with the
  // flag added.
  boost::json::object params = coded->Params;
  params["can_override"] = true;
  return apierr::NewWithParams(coded->Code, coded->Msg, std::move(params));
}

// An empty list becomes an empty JSON array, not null, so those who read the event always find a
// list.
boost::json::array ids(const std::vector<int64_t>& list) {
  boost::json::array out;
  for (int64_t id : list) out.push_back(id);
  return out;
}

// The creator, an author, an administrator or an owner.
bool authorOrOwner(const wsCtx& c, const store::Package& p) {
  // A CreatedBy of 0 stands for no known creator and must not match any user, so it is ruled out
  // before the comparison.
  bool mine = (p.CreatedBy != 0 && p.CreatedBy == c.user.ID) || p.HasAuthor(c.user.ID);
  return mine || c.isOwner();
}

// The gate of withdraw and discard: a writable workspace, then the creator, an author or an
// owner, who must also belong to the team.
Err authorGate(const wsCtx& c, const store::Package& p) {
  // The order decides which refusal the caller reads. An owner who is not on the team passes the
  // second check and is stopped by the third.
  if (Err e = writableErr(c.ws)) return e;
  if (!authorOrOwner(c, p)) return notAuthorErr();
  if (!c.isTeam()) return teamErr();
  return {};
}

// The checks of discard on a package as read: open, not locked by a publish.
Err discardable(const store::Package& p) {
  // Runs twice in discardPackage, first on the loaded package and then on the one read in the
  // transaction. Pending is asked besides the state, so a package can be locked without being in
  // "publishing".
  if (!isOpenState(p.State)) return stateErr(p.State);
  if (p.State == "publishing" || p.Pending()) return publishLocked(p.State);
  return {};
}

// Both fields may be missing, as may the whole body. Without content_hash the approval applies to
// whatever content the package has when the transaction reads it.
struct approveInput {
  std::string comment;
  std::string content_hash;
  static auto JSONFields() {
    return json::List{json::F("comment", &approveInput::comment), json::F("content_hash", &approveInput::content_hash)};
  }
};

// Read with decode, so a missing body is already refused as invalid JSON before the comment is
// looked at.
struct rejectInput {
  std::string comment;
  static auto JSONFields() { return json::List{json::F("comment", &rejectInput::comment)}; }
};

// Read with decodeOpt, so that an empty body reaches the handler's own refusal, which says that a
// reason is needed.
struct overrideInput {
  std::string reason;
  static auto JSONFields() { return json::List{json::F("reason", &overrideInput::reason)}; }
};

}  // namespace

// ---- Shared notifications ----

static void requestReview(Server& s, const store::Workspace& ws, const store::Package& p, int64_t actorID,
                          const stageEval& current) {
  // The recipients come from the evaluation made inside the transaction, so they match the
  // reviewers the stage was judged by. Call this after the commit, or people are asked to review a
  // state that may be rolled back.
  boost::json::array recipients;
  for (const auto& u : current.eligibleRefs) recipients.push_back(u.ID);
  s.emitPackage("review.requested", ws, p,
                {{"stage", current.index},
                 {"stage_name", current.stage.Name},
                 {"recipients", std::move(recipients)},
                 {"actor", actorID}});
}

// The common end of submit, approve and override once no stage is left. The authors are told,
// whoever caused the last step.
static void packageReady(Server& s, Request& r, const store::Workspace& ws, const store::Package& p) {
  s.pkgAudit(r, "package.ready", p, ws);
  s.emitPackage("package.ready", ws, p, actorData(&r, {{"recipients", ids(p.Authors)}}));
}

// Does its best and reports nothing to the caller: failures are logged, and the record of a file
// that could not be deleted stays in the store.
void Server::cleanupAssets(const Context& ctx, int64_t packageID, const std::vector<store::PackageAsset>& assets) {
  if (assets.empty()) return;
  // Without a client no file is tried and no record is removed.
  auto client = cms_->client(cms_->config());
  if (!client.ok()) {
    Logf("package {}: assets not deleted: {}", packageID, client.error().Text());
    return;
  }
  for (const auto& a : assets) {
    Err e = client->DeleteFile(ctx, a.FileID);
    // A file the CMS no longer has counts as deleted, so its record goes as well. After other
    // errors the record is kept, as it is what still names the file.
    if (e && !apierr::HasCode(e, "cms.notFound")) {
      Logf("package {}: delete file {}: {}", packageID, a.FileID, e.Text());
      continue;
    }
    (void)Store.DeleteAsset(packageID, a.FileID);
  }
}

// ---- Handlers ----

void Server::submitPackage(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  // Used on the loaded package for an early refusal and again on the copy read in the transaction,
  // which is the one that decides.
  auto check = [&](const store::Package& p) -> Err {
    if (Err e = checkEditable(c, p)) return e;
    if (p.State != "editing") return stateErr(p.State);
    if (p.ItemCount <= 0) return emptyErr();
    return {};
  };
  if (Err e = check(l.pkg)) return replyErr(w, e);
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  const store::User& actor = actingUser(r, c);
  int64_t at = Unix(now());
  // Filled in the transaction and used after it, so the audit entry and the events describe the
  // saved package and not the one loaded at the start.
  store::Package p;
  // Stays empty when no stage is left to review; after the commit this chooses between asking
  // reviewers and announcing the package as ready.
  std::optional<stageEval> first;
  // The package is read again inside the transaction, so that a concurrent edit's hash and
  // authors are neither lost nor left out of the four-eyes rule.
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    dirInTx guard(*dir, tx);
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    TP_RETURN_IF_ERROR(check(p));
    int64_t start = 0;
    store::Chain chain = c.ws.Chain;
    // A rejection may have left a stage to resume at. With ResumeStage 1 and three stages, the
    // package keeps its own chain and starts at stage 1. With 0, or a number outside the chain, it
    // takes the workspace's present chain from the beginning.
    if (p.Chain && p.ResumeStage > 0 && p.ResumeStage < int64_t(p.Chain->Stages.size())) {
      start = p.ResumeStage;
      chain = *p.Chain;
    }
    chain.Normalize();
    // The chain is judged on a copy that already looks submitted, so p stays as read until the
    // check has passed.
    store::Package probe = p;
    probe.State = "in_review";
    probe.Stage = start;
    std::vector<stageEval> evals = evalChain(*dir, probe, chain.Stages, {}, at);
    TP_RETURN_IF_ERROR(unsatisfiableFor(unsatisfiable(evals, size_t(start)), c));
    // Taken before the chain is moved into the package, after which its stages can no longer be
    // counted here.
    auto stages = int64_t(chain.Stages.size());
    p.Chain = std::move(chain);
    // Approvals are listed by round, so a new round leaves those given to earlier submissions out
    // of the count.
    p.Round++;
    p.SubmittedAt = at;
    p.ResumeStage = 0;
    // An override belongs to the submission it ended and must not carry over to this one.
    p.Override.reset();
    // A chain without stages gives 0 < 0, so the package skips review and is ready at once.
    if (start < stages) {
      p.State = "in_review";
      p.Stage = start;
      p.StageSince = at;
      first = evals[size_t(start)];
    } else {
      p.State = "ready";
      // Ready is stored as one past the last stage, the same value approve and override arrive at.
      p.Stage = stages;
      p.StageSince = at;
      p.ReadyAt = at;
    }
    TP_RETURN_IF_ERROR(tx.SavePackage(p));
    TP_RETURN_IF_ERROR(
        logEvent(tx, r, p, "submitted", start, {{"round", p.Round}, {"items", p.ItemCount}, {"resumed", start > 0}}));
    // The step to ready belongs to no stage, hence -1.
    if (p.State == "ready") return logEvent(tx, r, p, "ready", -1);
    return {};
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.submitted", p, c.ws, {{"round", p.Round}, {"stage", first ? first->stage.Name : std::string()}});
  // Notifications wait until the commit has succeeded, so a failed submit tells nobody.
  if (first) {
    requestReview(*this, c.ws, p, actor.ID, *first);
  } else {
    packageReady(*this, r, c.ws, p);
  }
  respondPackage(w, r, p.ID, 200);
}

void Server::approvePackage(ResponseWriter& w, Request& r) {
  approveInput in;
  if (!decodeOpt(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  // Just archiving stops a review here, whereas the author gate refuses for whatever writableErr
  // returns.
  if (c.ws.Archived) return replyErr(w, writableErr(c.ws));
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  const store::User& actor = actingUser(r, c);
  int64_t at = Unix(now());
  store::Package p;
  std::string stageName;
  bool completed = false;
  std::optional<stageEval> next;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    dirInTx guard(*dir, tx);
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    // Compared with the hash read in the transaction: if the reviewer opened "a1" and an edit has
    // since made it "b2", the approval is refused. An empty hash skips the comparison.
    if (!in.content_hash.empty() && in.content_hash != p.ContentHash) {
      return apierr::New("review.contentChanged",
                         "the package was changed after you opened it – review the current state and approve again");
    }
    // A package without a chain has nothing to approve, and the chain is dereferenced from here
    // on.
    if (!p.Chain) return stateErr(p.State);
    TP_ASSIGN_OR_RETURN(std::vector<store::Approval> approvals, tx.ListApprovals(p.ID, p.Round));
    std::vector<stageEval> evals = evalChain(*dir, p, p.Chain->Stages, approvals, at);
    // Must come before the stage is used as an index: a ready package has a Stage equal to the
    // number of stages, which is outside evals.
    TP_RETURN_IF_ERROR(canApprove(p, evals, actor.ID, approvals, true));
    const stageEval& cur = evals[size_t(p.Stage)];
    // A stage that cannot be completed takes no approvals; the override is the way out.
    if (cur.needed <= 0) return unsatisfiableFor(unsatisfiable(evals, size_t(p.Stage)), c);
    // Copied out because it is needed after the commit, when the evaluation is gone and Stage may
    // have moved on.
    stageName = cur.stage.Name;
    store::Approval a;
    a.PackageID = p.ID;
    a.Round = p.Round;
    a.Stage = p.Stage;
    a.StageID = cur.stage.ID;
    a.UserID = actor.ID;
    a.Username = actor.Label();
    // Records which content was approved, taken from the package and not from the request, where
    // the hash may be missing.
    a.ContentHash = p.ContentHash;
    a.Comment = std::string(auth::TrimSpace(in.comment));
    TP_RETURN_IF_ERROR(tx.AddApproval(a));
    boost::json::object details{{"stage_name", stageName}, {"round", p.Round}};
    if (!a.Comment.empty()) details["comment"] = a.Comment;
    TP_RETURN_IF_ERROR(logEvent(tx, r, p, "approved", p.Stage, std::move(details)));
    // The approvals were listed before this one was added, hence the + 1. With needed 2, the first
    // approval gives 0 + 1 and leaves the stage open; the second gives 1 + 1 and completes it.
    completed = int64_t(cur.approvals.size()) + 1 >= cur.needed;
    // The package itself has not changed yet, so the approval and its event are all there is to
    // commit.
    if (!completed) return {};
    TP_RETURN_IF_ERROR(logEvent(tx, r, p, "stage_completed", p.Stage, {{"stage_name", stageName}}));
    p.Stage++;
    p.StageSince = at;
    // With two stages, completing stage 0 gives Stage 1 and the next reviewers are looked up.
    // Completing stage 1 gives 2, which is past the end, and the package is ready.
    if (p.Stage < int64_t(p.Chain->Stages.size())) {
      next = evalChain(*dir, p, p.Chain->Stages, {}, at)[size_t(p.Stage)];
    } else {
      p.State = "ready";
      p.ReadyAt = at;
      TP_RETURN_IF_ERROR(logEvent(tx, r, p, "ready", -1));
    }
    return tx.SavePackage(p);
  });
  if (err) return replyErr(w, err);
  bool ready = p.State == "ready";
  pkgAudit(r, "package.approved", p, c.ws, {{"stage", stageName}});
  emitPackage("package.approved", c.ws, p,
              {{"stage_name", stageName},
               {"by", actor.ID},
               {"recipients", ids(p.Authors)},
               {"completed", completed},
               {"ready", ready},
               {"actor", actor.ID}});
  if (ready) {
    packageReady(*this, r, c.ws, p);
  } else if (next) {
    // Reached with next set only when a stage was completed and another follows. An approval that
    // leaves its stage open asks nobody new.
    requestReview(*this, c.ws, p, actor.ID, *next);
  }
  respondPackage(w, r, p.ID, 200);
}

void Server::rejectPackage(ResponseWriter& w, Request& r) {
  rejectInput in;
  if (!decode(w, r, in)) return;
  std::string comment(auth::TrimSpace(in.comment));
  // The comment is checked before the package is loaded, so a rejection without one is refused
  // whatever the state of the package.
  if (comment.empty()) return replyErr(w, apierr::New("review.commentRequired", "a rejection needs a comment"));
  if (charCount(comment) > kMaxRejectComment) {
    return replyErr(w, apierr::New("package.commentTooLong", "the comment is too long", "max", kMaxRejectComment));
  }
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (c.ws.Archived) return replyErr(w, writableErr(c.ws));
  auto dir = directory::make(Store);
  if (!dir.ok()) return replyErr(w, dir.error());
  const store::User& actor = actingUser(r, c);
  store::Package p;
  std::string stageName;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    dirInTx guard(*dir, tx);
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    if (!p.Chain) return stateErr(p.State);
    TP_ASSIGN_OR_RETURN(std::vector<store::Approval> approvals, tx.ListApprovals(p.ID, p.Round));
    std::vector<stageEval> evals = evalChain(*dir, p, p.Chain->Stages, approvals, Unix(now()));
    // The same gate as for approving, with the last argument false because this is a rejection.
    TP_RETURN_IF_ERROR(canApprove(p, evals, actor.ID, approvals, false));
    stageName = evals[size_t(p.Stage)].stage.Name;
    // The reason is kept twice, as a comment on the package and in the event log, both in the same
    // transaction as the change of state.
    store::Comment note;
    note.PackageID = p.ID;
    note.UserID = actor.ID;
    note.Username = actor.Label();
    note.Kind = "rejection";
    note.Body = comment;
    TP_RETURN_IF_ERROR(tx.AddComment(note));
    TP_RETURN_IF_ERROR(
        logEvent(tx, r, p, "rejected", p.Stage, {{"stage_name", stageName}, {"comment", comment}, {"round", p.Round}}));
    // Kept aside because Stage is set back to 0 below.
    int64_t rejected = p.Stage;
    p.State = "editing";
    p.StageSince = 0;
    // Under "continue", a rejection at stage 2 makes the next submit start at stage 2 of the
    // package's own chain. Otherwise, and also for a rejection at stage 0, the value is 0 and the
    // next submit takes the workspace's chain from the start.
    p.ResumeStage = p.Chain->AfterReject == "continue" ? rejected : 0;
    p.Stage = 0;
    return tx.SavePackage(p);
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.rejected", p, c.ws, {{"stage", stageName}, {"comment", comment}});
  std::vector<int64_t> recipients = p.Authors;
  // The creator may not be among the authors but should hear of the rejection too; 0 means there
  // is none to add.
  if (p.CreatedBy != 0) recipients = store::AddID(std::move(recipients), p.CreatedBy);
  emitPackage("package.rejected", c.ws, p,
              {{"stage_name", stageName},
               {"by", actor.ID},
               {"comment", comment},
               {"recipients", ids(recipients)},
               {"actor", actor.ID}});
  respondPackage(w, r, p.ID, 200);
}

void Server::withdrawPackage(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = authorGate(c, l.pkg)) return replyErr(w, e);
  if (l.pkg.State != "in_review") return replyErr(w, stateErr(l.pkg.State));
  store::Package p;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    // Asked again because an approval or rejection may have been committed since the package was
    // loaded.
    if (p.State != "in_review") return stateErr(p.State);
    int64_t from = p.Stage;
    p.State = "editing";
    p.Stage = 0;
    // Unlike a rejection under "continue", a withdrawal keeps no place in the chain, so the next
    // submit begins at the first stage.
    p.ResumeStage = 0;
    p.StageSince = 0;
    TP_RETURN_IF_ERROR(tx.SavePackage(p));
    return logEvent(tx, r, p, "withdrawn", from);
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.withdrawn", p, c.ws);
  emitPackage("package.withdrawn", c.ws, p, {{"actor", actingUser(r).ID}});
  respondPackage(w, r, p.ID, 200);
}

void Server::discardPackage(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (Err e = authorGate(c, l.pkg)) return replyErr(w, e);
  if (Err e = discardable(l.pkg)) return replyErr(w, e);
  // The files go after the commit; without their list nothing is changed.
  auto assets = Store.ListAssets(l.pkg.ID);
  if (!assets.ok()) return replyErr(w, assets.error());
  store::Package p;
  boost::json::object plan;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    TP_RETURN_IF_ERROR(discardable(p));
    // Copied before the state is overwritten, as the event is to name the state the package was
    // discarded from.
    std::string from = p.State;
    // Runs while p still has its old state. The object it returns becomes the data of the event
    // sent after the commit.
    TP_ASSIGN_OR_RETURN(plan, endPlan(tx, r, p, "discarded"));
    p.State = "discarded";
    TP_RETURN_IF_ERROR(tx.DeleteItems(p.ID));
    TP_RETURN_IF_ERROR(tx.SavePackage(p));
    // Part of the transaction, so if the links cannot be revoked the package is not discarded
    // either.
    if (auto revoked = tx.RevokeLinks(p.ID, "discarded"); !revoked.ok()) return revoked.error();
    return logEvent(tx, r, p, "discarded", -1, {{"from", from}});
  });
  if (err) return replyErr(w, err);
  // Deleting files at the CMS cannot be rolled back, so it waits until the discard is certain. Its
  // failures do not change the answer.
  cleanupAssets(r.Ctx, p.ID, *assets);
  // Counts the files that were listed, not those the CMS really deleted.
  pkgAudit(r, "package.discarded", p, c.ws, {{"assets", int64_t(assets->size())}});
  plan["actor"] = actingUser(r).ID;
  emitPackage("package.discarded", c.ws, p, std::move(plan));
  respondPackage(w, r, p.ID, 200);
}

void Server::overridePackage(ResponseWriter& w, Request& r) {
  overrideInput in;
  if (!decodeOpt(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  // Ownership is checked before the reason, so others learn that they may not override and not
  // that their input is incomplete.
  if (!c.isOwner()) return replyErr(w, errOwnerRequired);
  if (c.ws.Archived) return replyErr(w, writableErr(c.ws));
  std::string reason(auth::TrimSpace(in.reason));
  if (reason.empty()) {
    return replyErr(w, apierr::New("package.overrideReasonRequired",
                                   "a reason is required to override the approval chain"));
  }
  if (charCount(reason) > kMaxOverrideReason) {
    return replyErr(w,
                    apierr::New("package.overrideReasonTooLong", "the reason is too long", "max", kMaxOverrideReason));
  }
  const store::User& actor = actingUser(r, c);
  int64_t at = Unix(now());
  store::Package p;
  std::string from;
  int64_t fromStage = 0;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(p, tx.GetPackage(l.pkg.ID));
    if (p.State != "editing" && p.State != "in_review") return stateErr(p.State);
    if (p.ItemCount <= 0) return emptyErr();
    from = p.State;
    // A running review keeps its chain and round and notes the stage it was cut off at. From
    // editing, the package is first given the workspace's chain and a new round, as in a submit,
    // so that the override belongs to a round of its own.
    if (p.State == "in_review" && p.Chain) {
      fromStage = p.Stage;
    } else {
      store::Chain chain = c.ws.Chain;
      chain.Normalize();
      p.Chain = std::move(chain);
      p.Round++;
      p.SubmittedAt = at;
      fromStage = 0;
    }
    // The content hash ties the override to the content as it was at this moment, next to who
    // decided it, why, and from which state and stage.
    p.Override = store::ChainOverride{.ByID = actor.ID,
                                      .By = actor.Label(),
                                      .At = at,
                                      .Reason = reason,
                                      .ContentHash = p.ContentHash,
                                      .FromState = from,
                                      .FromStage = fromStage};
    p.State = "ready";
    // Skips all remaining stages: overriding at stage 1 of 3 stores Stage 3, while fromStage keeps
    // the 1 for the log and the event.
    p.Stage = int64_t(p.Chain->Stages.size());
    p.ResumeStage = 0;
    p.StageSince = at;
    p.ReadyAt = at;
    TP_RETURN_IF_ERROR(
        logEvent(tx, r, p, "chain_overridden", fromStage, {{"reason", reason}, {"from", from}, {"round", p.Round}}));
    TP_RETURN_IF_ERROR(logEvent(tx, r, p, "ready", -1));
    return tx.SavePackage(p);
  });
  if (err) return replyErr(w, err);
  const auto& stages = p.Chain->Stages;
  // The chain may have no stages, in which case fromStage 0 is not a valid index and the name
  // stays empty.
  std::string stageName = fromStage >= 0 && fromStage < int64_t(stages.size()) ? stages[size_t(fromStage)].Name : "";
  pkgAudit(r, "package.chainOverridden", p, c.ws, {{"reason", reason}, {"from", from}, {"stage", stageName}});
  std::vector<int64_t> recipients = p.Authors;
  // The override is already committed, so a directory that cannot be made merely shortens the list
  // to the authors.
  if (auto dir = directory::make(Store); dir.ok()) {
    for (const auto& s : stages) {
      // Reviewers of all stages are told, including those whose turn had not come, since the
      // override takes the decision from them.
      for (int64_t id : dir->resolve(s.Reviewers)) recipients = store::AddID(std::move(recipients), id);
    }
  }
  emitPackage("package.chain_overridden", c.ws, p,
              {{"by", actor.ID},
               {"reason", reason},
               {"from", from},
               {"stage", fromStage},
               {"recipients", ids(recipients)},
               {"actor", actor.ID}});
  // Sent in addition to the override event, so those who wait for ready packages need not know how
  // this one got there.
  packageReady(*this, r, c.ws, p);
  respondPackage(w, r, p.ID, 200);
}

}  // namespace tp::server
