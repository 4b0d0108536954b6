// Viewing as another user: starting and ending a view, the checks of every viewing request and
// the view's description in the sign-in status.
#include <algorithm>

#include "internal/server/internal.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
// The end check and the reported expiry both use this constant, so they cannot drift apart.
constexpr int64_t kViewSeconds = 3600;

struct impersonateRequest {
  int64_t UserID = 0;
  static auto JSONFields() { return json::List{json::F("user_id", &impersonateRequest::UserID)}; }
};
}  // namespace

// The principal is changed in place once the store has taken the view, so the reply built from it
// already describes the view. A refusal before that point leaves session and principal untouched.
void Server::postImpersonate(ResponseWriter& w, Request& r) {
  impersonateRequest body;
  if (!decode(w, r, body)) return;
  auto viewed = Store.GetUser(body.UserID);
  if (!viewed.ok()) return replyErr(w, viewed.error());
  principal& p = *principalFrom(r);
  const store::User admin = *p.Actor;
  if (viewed->ID == admin.ID) return replyErr(w, errImpersonationSelf);
  if (viewed->IsAdmin()) return replyErr(w, errImpersonationAdmin);
  // The store returns the start time. The session copy and the audited expiry both take it from
  // here instead of reading the clock again.
  auto since = Store.SetImpersonation(p.Session->TokenHash, viewed->ID);
  if (!since.ok()) return replyErr(w, since.error());
  p.Session->ImpersonatingUserID = viewed->ID;
  p.Session->ImpersonatingSince = *since;
  p.User = *viewed;
  closeSessionStreams(p.Session->TokenHash);
  boost::json::object details;
  details["display_name"] = viewed->Label();
  details["expires_at"] = *since + kViewSeconds;
  auditAs(&r, &admin, "auth.impersonationStarted", "user", std::to_string(viewed->ID), viewed->Username,
          std::move(details));
  writeJSON(w, 200, statusForPrincipal(*this, requestSettings(*this, r), p));
}

void Server::deleteImpersonate(ResponseWriter& w, Request& r) {
  principal& p = *principalFrom(r);
  if (p.impersonating() && p.Session) {
    endImpersonation(*this, &r, *p.Actor, *p.Session, "manual");
    // endImpersonation resets the session but not the principal, so the effective user is put back
    // before the status is built.
    p.User = p.Actor;
  }
  writeJSON(w, 200, statusForPrincipal(*this, requestSettings(*this, r), p));
}

std::optional<statusObject> impersonationInfo(const principal& p) {
  if (!p.impersonating()) return std::nullopt;
  int64_t since = p.Session ? p.Session->ImpersonatingSince : 0;
  int64_t expires = since + kViewSeconds;
  // The earlier end wins: a view begun at 10000 would end at 13600, but a session expiring at
  // 12000 ends it then.
  if (p.Session) expires = std::min(p.Session->ExpiresAt, expires);
  statusObject view;
  view["user"] = rawJSON(*p.User);
  view["by"] = rawJSON(*p.Actor);
  view["since"] = rawJSON(since);
  view["expires_at"] = rawJSON(expires);
  return view;
}

// Needs p.Session and p.Actor, which it dereferences unchecked. The viewed user becomes the
// effective user only when no check gives a reason; otherwise the view is ended and p.User stays
// as it came in.
void Server::resolveImpersonation(Request& r, principal& p) {
  store::Session& s = *p.Session;
  const store::User& admin = *p.Actor;
  const char* reason = nullptr;
  std::optional<store::User> viewed;
  // With a start at 1000, a request at 4599 still views and one at 4600 ends the view.
  if (Unix(now()) - s.ImpersonatingSince >= kViewSeconds) {
    reason = "expired";
  } else if (!admin.IsAdmin()) {
    reason = "not_admin";
  } else {
    auto u = Store.GetUser(s.ImpersonatingUserID);
    if (!u.ok()) {
      // A failed read ends the view too, under its own reason, so a view never continues with an
      // unverified user.
      reason = Is(u.error(), store::ErrNotFound) ? "target_missing" : "error";
    } else if (u->IsAdmin()) {
      reason = "target_admin";
    } else {
      viewed = std::move(u).value();
    }
  }
  if (reason) {
    endImpersonation(*this, &r, admin, s, reason);
    return;
  }
  p.User = std::move(viewed);
}

void endImpersonation(Server& s, Request* r, const store::User& admin, store::Session& session,
                      std::string_view reason) {
  // Kept before the reset below, because the audit entry still needs it.
  int64_t viewedID = session.ImpersonatingUserID;
  auto cleared = s.Store.ClearImpersonation(session.TokenHash);
  session.ImpersonatingUserID = 0;
  session.ImpersonatingSince = 0;
  // Only the call that really cleared the stored view goes on, so simultaneous ends write one
  // audit entry.
  if (!cleared.ok() || !*cleared) return;
  s.closeSessionStreams(session.TokenHash);
  std::string label;
  // A user who cannot be read leaves the label empty; the entry still carries the id.
  if (auto u = s.Store.GetUser(viewedID); u.ok()) label = u->Username;
  boost::json::object details;
  details["reason"] = reason;
  s.auditAs(r, &admin, "auth.impersonationEnded", "user", std::to_string(viewedID), label, std::move(details));
}

}  // namespace tp::server
