// The emergency administrator reset, run from the command line on the store alone.
#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/server/admin.h"
#include "internal/store/store.h"

namespace tp::server {

// The name is checked before the store is touched, and the new password reaches the caller only
// when each store step has succeeded.
Result<ResetResult> ResetAdmin(store::Store& st, std::string_view name) {
  const std::string trimmed(auth::TrimSpace(name));
  if (!validUsername(trimmed)) return Error("invalid username " + json::Quote(trimmed));
  ResetResult out;
  out.Password = auth::RandomPassword();

  int64_t id = 0;
  auto found = st.UserByUsername(trimmed);
  // Only ErrNotFound may lead to a new account; another read error is returned, so a failing
  // database is not mistaken for a missing user.
  if (!found.ok() && !Is(found.error(), store::ErrNotFound)) return found.error();
  if (!found.ok()) {
    store::User u;
    u.Username = trimmed;
    u.Role = "admin";
    u.AuthSource = "local";
    TP_RETURN_IF_ERROR(st.CreateUser(u, out.Password));
    id = u.ID;
    out.Created = true;
  } else {
    id = found->ID;
    // Refused before the first write, so an account that signs in elsewhere keeps its role and
    // state.
    if (found->AuthSource != "local") return Error(trimmed + " is not a local account");
    // A new password alone would leave the old ways in open, so second factor, sessions, passkeys
    // and API tokens go too; the account is enabled last.
    TP_RETURN_IF_ERROR(st.SetPassword(id, out.Password));
    TP_RETURN_IF_ERROR(st.SetRole(id, "admin"));
    TP_RETURN_IF_ERROR(st.DisableTOTP(Context::Background(), id));
    TP_RETURN_IF_ERROR(st.DeleteUserSessions(id, ""));
    TP_RETURN_IF_ERROR(st.DeleteUserPasskeys(id));
    TP_RETURN_IF_ERROR(st.RevokeUserAPITokens(id));
    TP_RETURN_IF_ERROR(st.SetUserDisabled(id, false, ""));
  }

  store::AuditEntry e;
  e.Action = "admin.reset";
  e.Username = "cli";
  e.ObjectType = "user";
  e.ObjectID = std::to_string(id);
  e.ObjectLabel = trimmed;
  e.Details["created"] = out.Created;
  (void)st.AddAudit(e);
  return out;
}

}  // namespace tp::server
