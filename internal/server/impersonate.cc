// Viewing as another user: the checks of every viewing request and the end of a view.
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
constexpr int64_t kViewSeconds = 3600;
}  // namespace

void Server::resolveImpersonation(Request& r, principal& p) {
  store::Session& s = *p.Session;
  const store::User& admin = *p.Actor;
  const char* reason = nullptr;
  std::optional<store::User> viewed;
  if (Unix(now()) - s.ImpersonatingSince >= kViewSeconds) {
    reason = "expired";
  } else if (!admin.IsAdmin()) {
    reason = "not_admin";
  } else {
    auto u = Store.GetUser(s.ImpersonatingUserID);
    if (!u.ok()) {
      reason = Is(u.error(), store::ErrNotFound) ? "target_missing" : "error";
    } else if (u->IsAdmin()) {
      reason = "target_admin";
    } else {
      viewed = std::move(u).value();
    }
  }
  if (reason) {
    endImpersonation(&r, admin, s, reason);
    return;
  }
  p.User = std::move(viewed);
}

void Server::endImpersonation(Request* r, const store::User& admin, store::Session& session,
                              std::string_view reason) {
  int64_t viewedID = session.ImpersonatingUserID;
  auto cleared = Store.ClearImpersonation(session.TokenHash);
  session.ImpersonatingUserID = 0;
  session.ImpersonatingSince = 0;
  if (!cleared.ok() || !*cleared) return;
  closeSessionStreams(session.TokenHash);
  std::string label;
  if (auto u = Store.GetUser(viewedID); u.ok()) label = u->Username;
  boost::json::object details;
  details["reason"] = reason;
  auditAs(r, &admin, "auth.impersonationEnded", "user", std::to_string(viewedID), label, std::move(details));
}

void Server::closeSessionStreams(std::string_view) {}

}  // namespace tp::server
