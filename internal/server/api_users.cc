// User administration, groups with their manual memberships, and the security settings write.
#include "internal/auth/text.h"
#include "internal/server/admin.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

constexpr int64_t kMaxGroupName = 80;          // characters
constexpr int64_t kMaxGroupDescription = 500;  // characters

struct passwordBody {
  std::string Password;
  static auto JSONFields() { return json::List{json::F("password", &passwordBody::Password)}; }
};

// An absent expires_at leaves the optional empty, and the membership is then stored without an
// end. An absent user_id leaves 0, which addMember looks up like any other id.
struct memberBody {
  int64_t UserID = 0;
  std::optional<int64_t> ExpiresAt;
  static auto JSONFields() {
    return json::List{json::F("user_id", &memberBody::UserID), json::F("expires_at", &memberBody::ExpiresAt)};
  }
};

// A group with all of its memberships.
struct groupDetail {
  store::Group Group;
  std::vector<store::Member> Members;
  static auto JSONFields() {
    return json::List{json::F("group", &groupDetail::Group), json::F("members", &groupDetail::Members)};
  }
};

// Counts code points, not bytes, because the limits above are in characters: eighty "é" take 160
// bytes in UTF-8 and still count as 80.
int64_t runes(std::string_view s) { return static_cast<int64_t>(auth::DecodeUTF8(s).size()); }

// The group with all of its memberships.
Result<groupDetail> groupWithMembers(store::Store& st, int64_t id) {
  // The group is read first, so an unknown id ends here with the store's error instead of giving a
  // detail with an empty member list.
  TP_ASSIGN_OR_RETURN(store::Group g, st.GetGroup(id));
  TP_ASSIGN_OR_RETURN(std::vector<store::Member> members, st.GroupMembers(id));
  return groupDetail{std::move(g), std::move(members)};
}

// The session to keep when the account in question is the caller's own: its hash, else "".
std::string keepOwnSession(const principal& p, int64_t accountID) {
  // A principal can lack an account or a session, so both pointers are tested before they are
  // followed.
  return (p.Actor && p.Actor->ID == accountID && p.Session) ? p.Session->TokenHash : "";
}

}  // namespace

// Cleans and validates in one go: the fields are overwritten with their cleaned form, so a caller
// must run this before it compares or stores them. The first broken rule decides the error.
Err groupBody::check() {
  Name = auth::VisibleName(Name);
  Description = std::string(auth::TrimSpace(Description));
  // Tested after the cleaning, so a name of blanks alone, such as "   ", counts as missing.
  if (Name.empty()) return apierr::New("group.nameRequired", "name required");
  // The limit itself is allowed: 80 characters pass, 81 are refused.
  if (runes(Name) > kMaxGroupName) {
    return apierr::New("group.nameTooLong", "name too long (max. 80 characters)", "max", kMaxGroupName);
  }
  if (runes(Description) > kMaxGroupDescription) {
    return apierr::New("group.descriptionTooLong", "description too long (max. 500 characters)", "max",
                       kMaxGroupDescription);
  }
  return Err();
}

// ---- Users ----

static userRow userRowOf(Server& s, const store::User& u) {
  userRow row;
  // Fills the base part of the row with the store's fields and leaves Groups alone. If the group
  // query below fails, Groups stays unset and the account is returned all the same.
  static_cast<store::User&>(row) = u;
  if (auto groups = s.userGroups(u.ID); groups.ok()) row.Groups = std::move(groups).value();
  return row;
}

// Joins users and groups in memory: a map collects the memberships by user id, then each user
// takes its list, in the order of the users given. With memberships (7, Editors), (9, Staff) and
// (7, Staff), user 7 gets two groups, user 9 one and user 8 an empty list.
static std::vector<userRow> userRowsOf(Server& s, std::vector<store::User> users) {
  // One query for every user's groups; when it fails, every row has null groups.
  auto groups = s.Store.UserGroups();
  std::map<int64_t, std::vector<groupRef>> byUser;
  if (groups.ok()) {
    for (auto& g : *groups) byUser[g.UserID].push_back(groupRef{g.GroupID, std::move(g.Name)});
  }
  std::vector<userRow> rows;
  rows.reserve(users.size());
  for (auto& u : users) {
    userRow row;
    // The user is moved into the row, so the lookup below goes by row.ID and not by the moved-from
    // u.
    static_cast<store::User&>(row) = std::move(u);
    if (groups.ok()) {
      auto it = byUser.find(row.ID);
      row.Groups = it == byUser.end() ? std::vector<groupRef>{} : std::move(it->second);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Disables or enables the account as the request's administrator, audited; the row as read again.
static Result<userRow> setDisabled(Server& s, Request& r, int64_t id, bool disabled) {
  const principal& p = *principalFrom(r);
  // Refuses just the disabling of one's own account; enabling it goes on to the comparison of
  // states below.
  if (disabled && p.Actor && p.Actor->ID == id) return errDisableSelf;
  TP_ASSIGN_OR_RETURN(store::User u, s.Store.GetUser(id));
  // A repeated call changes nothing: if the account is already in the wanted state, nothing is
  // stored, revoked or audited, and the caller still gets the current row.
  if (u.Disabled() != disabled) {
    TP_RETURN_IF_ERROR(s.disableAccount(id, disabled, "admin"));
    s.audit(r, disabled ? "user.disabled" : "user.enabled", "user", std::to_string(id), u.Username);
  }
  // Deleted in between by another request: answered as not found.
  TP_ASSIGN_OR_RETURN(store::User now, s.Store.GetUser(id));
  return userRowOf(s, now);
}

// Removes passkeys, revokes API tokens and ends the sessions (the caller's own stays); the
// number of passkeys removed.
static int64_t stripCredentials(Server& s, const principal& p, int64_t userID) {
  // Callers come here after the new password or the TOTP change is stored, so a change that failed
  // leaves passkeys, tokens and sessions as they were.
  auto removed = s.Store.DeleteUserPasskeys(userID);
  s.revokeUserTokens(userID);
  (void)s.endUserSessions(userID, keepOwnSession(p, userID));
  return removed.ok() ? *removed : 0;
}

void Server::listUsers(ResponseWriter& w, Request&) {
  auto users = Store.ListUsers();
  if (!users.ok()) return replyErr(w, users.error());
  writeJSON(w, 200, userRowsOf(*this, std::move(users).value()));
}

void Server::getUser(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto u = Store.GetUser(*id);
  if (!u.ok()) return replyErr(w, u.error());
  writeJSON(w, 200, userRowOf(*this, *u));
}

void Server::createUser(ResponseWriter& w, Request& r) {
  setupRequest body;
  if (!decode(w, r, body)) return;
  profile prof = body.prof();
  // An absent user name is turned into an empty one so that apply checks and refuses it. In an
  // update, by contrast, an absent name means that the old one stays.
  if (!prof.Username) prof.Username = "";
  store::User u;
  // A default that apply may replace: a body without a role gives a plain user.
  u.Role = "user";
  if (Err e = prof.apply(u)) return replyErr(w, e);
  if (Err e = checkPassword(body.Password)) return replyErr(w, e);
  // Looks at the role after apply, that is, the one about to be stored. A token can create plain
  // users but no administrators, even if its owner is one.
  if (principalFrom(r)->ViaToken && u.IsAdmin()) return replyErr(w, errTokenNotAllowed);
  if (Err e = Store.CreateUser(u, body.Password)) return replyErr(w, e);
  boost::json::object details;
  details["role"] = u.Role;
  details["email"] = u.Email;
  audit(r, "user.created", "user", std::to_string(u.ID), u.Username, std::move(details));
  userRow row;
  static_cast<store::User&>(row) = u;
  // A new account has no memberships, so the list is set to empty without a query. Left unset, it
  // would read like a failed group query.
  row.Groups.emplace();
  writeJSON(w, 201, row);
}

void Server::updateUser(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  profile prof;
  if (!decode(w, r, prof)) return;
  auto got = Store.GetUser(*id);
  if (!got.ok()) return replyErr(w, got.error());
  // Copied before got is moved from. The role comparison and the audit diff below both need the
  // state before apply.
  const store::User before = *got;
  store::User u = std::move(got).value();
  if (Err e = prof.apply(u)) return replyErr(w, e);
  // Compares values, not whether a role was sent: a token may send "user" for an account that is
  // already a user.
  bool roleChanged = u.Role != before.Role;
  if (principalFrom(r)->ViaToken && roleChanged) return replyErr(w, errTokenNotAllowed);
  if (Err e = Store.UpdateUser(r.Ctx, u)) return replyErr(w, e);
  // Tokens issued under the old role do not outlive it, whether it was raised or lowered. Other
  // edits, such as a new display name, leave them alone.
  if (roleChanged) revokeUserTokens(u.ID);
  if (auto diff = changes(before, u); !diff.empty()) {
    audit(r, "user.updated", "user", std::to_string(u.ID), u.Username, std::move(diff));
  }
  writeJSON(w, 200, userRowOf(*this, u));
}

void Server::deleteUser(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  const principal& p = *principalFrom(r);
  if (p.Actor && p.Actor->ID == *id) return replyErr(w, errDeleteSelf);
  auto u = Store.GetUser(*id);
  if (!u.ok()) return replyErr(w, u.error());
  // The account was read beforehand because the audit entry needs its name and role, which are
  // gone after this call.
  if (Err e = Store.DeleteUser(r.Ctx, *id)) return replyErr(w, e);
  // Comes after the deletion, so a refused one leaves the user's streams open.
  closeUserStreams(*id);
  boost::json::object details;
  details["role"] = u->Role;
  audit(r, "user.deleted", "user", std::to_string(*id), u->Username, std::move(details));
  w.WriteHeader(204);
}

void Server::disableUser(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto row = setDisabled(*this, r, *id, true);
  if (!row.ok()) return replyErr(w, row.error());
  writeJSON(w, 200, *row);
}

void Server::enableUser(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto row = setDisabled(*this, r, *id, false);
  if (!row.ok()) return replyErr(w, row.error());
  writeJSON(w, 200, *row);
}

Err Server::disableAccount(int64_t userID, bool disabled, std::string_view author) {
  // The state is stored first; if that fails, nothing is revoked or closed. The author is passed
  // on just when disabling.
  if (Err e = Store.SetUserDisabled(userID, disabled, disabled ? author : "")) return e;
  // Enabling skips this block and restores nothing: the user has to sign in again and needs new
  // tokens.
  if (disabled) {
    revokeUserTokens(userID);
    (void)endUserSessions(userID, "");
    closeUserStreams(userID);  // streams opened with an API token too
  }
  return Err();
}

Err Server::endUserSessions(int64_t userID, std::string_view keepHash) {
  auto ended = Store.DeleteUserSessions(userID, keepHash);
  if (!ended.ok()) return ended.error();
  // The store returns the hashes of the sessions it ended, and streams are closed for exactly
  // those.
  for (const std::string& hash : *ended) closeSessionStreams(hash);
  return Err();
}

void Server::resetPassword(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  passwordBody body;
  if (!decode(w, r, body)) return;
  if (Err e = checkPassword(body.Password)) return replyErr(w, e);
  auto u = Store.GetUser(*id);
  if (!u.ok()) return replyErr(w, u.error());
  // An account from another sign-in source is refused before its password or credentials are
  // touched.
  if (u->AuthSource != "local") return replyErr(w, errPasswordNotLocal);
  if (Err e = Store.SetPassword(*id, body.Password)) return replyErr(w, e);
  int64_t passkeys = stripCredentials(*this, *principalFrom(r), *id);
  boost::json::object details;
  details["passkeys_removed"] = passkeys;
  audit(r, "user.passwordReset", "user", std::to_string(*id), u->Username, std::move(details));
  w.WriteHeader(204);
}

void Server::resetTOTP(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto u = Store.GetUser(*id);
  if (!u.ok()) return replyErr(w, u.error());
  if (Err e = Store.DisableTOTP(r.Ctx, *id)) return replyErr(w, e);
  int64_t passkeys = stripCredentials(*this, *principalFrom(r), *id);
  boost::json::object details;
  // u was read before the reset, so this tells whether two-factor sign-in had been on. The reset
  // also runs, and is audited, when it was off.
  details["had_2fa"] = u->TOTPEnabled;
  details["passkeys_removed"] = passkeys;
  audit(r, "2fa.reset", "user", std::to_string(*id), u->Username, std::move(details));
  w.WriteHeader(204);
}

// ---- Groups ----

void Server::listGroups(ResponseWriter& w, Request&) {
  auto groups = Store.ListGroups();
  if (!groups.ok()) return replyErr(w, groups.error());
  writeJSON(w, 200, *groups);
}

void Server::getGroup(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto g = groupWithMembers(Store, *id);
  if (!g.ok()) return replyErr(w, g.error());
  writeJSON(w, 200, *g);
}

void Server::createGroup(ResponseWriter& w, Request& r) {
  groupBody body;
  if (!decode(w, r, body)) return;
  if (Err e = body.check()) return replyErr(w, e);
  store::Group g;
  // Just the name and the description are taken over; scim_allowed in a create request has no
  // effect and has to be set by an update.
  g.Name = body.Name;
  g.Description = body.Description;
  if (Err e = Store.CreateGroup(g)) return replyErr(w, e);
  invalidatePerms();
  audit(r, "group.created", "group", std::to_string(g.ID), g.Name);
  writeJSON(w, 201, g);
}

void Server::updateGroup(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  groupBody body;
  if (!decode(w, r, body)) return;
  if (Err e = body.check()) return replyErr(w, e);
  auto got = Store.GetGroup(*id);
  if (!got.ok()) return replyErr(w, got.error());
  const store::Group before = *got;
  // The diff compares the cleaned body with the stored group: " Editors " against "Editors" is no
  // change, while "EDITORS" is one.
  boost::json::object diff;
  if (body.Name != before.Name) diff["name"] = fromTo(before.Name, body.Name);
  if (body.Description != before.Description) diff["description"] = fromTo(before.Description, body.Description);
  // An absent scim_allowed leaves the stored state as it is; sending the value already stored is
  // no change either.
  bool scimChange = body.SCIMAllowed && *body.SCIMAllowed != before.SCIMAllowed;
  if (scimChange) diff["scim_allowed"] = fromTo(before.SCIMAllowed, *body.SCIMAllowed);
  // Name, description and release state change together or not at all.
  store::Group g;
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    store::Group upd = before;
    upd.Name = body.Name;
    upd.Description = body.Description;
    // Runs even when the diff is empty, which still moves the group's change time. If a name is
    // taken, the error leaves the transaction before the release state is touched.
    TP_RETURN_IF_ERROR(tx.UpdateGroup(upd));
    if (scimChange) TP_RETURN_IF_ERROR(tx.SetGroupSCIMAllowed(*id, *body.SCIMAllowed));
    // Read back inside the transaction into the outer g, so the reply shows the stored values, the
    // new change time included.
    TP_ASSIGN_OR_RETURN(g, tx.GetGroup(*id));
    return Err();
  });
  if (e) return replyErr(w, e);
  if (!diff.empty()) {
    invalidatePerms();
    audit(r, "group.updated", "group", std::to_string(*id), g.Name, std::move(diff));
  }
  writeJSON(w, 200, g);
}

void Server::deleteGroup(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  // Counted before the deletion takes the memberships away. The number is of memberships, not
  // people: a user with a manual and an "idp" one counts twice.
  auto members = Store.GroupMembers(*id);
  int64_t count = members.ok() ? static_cast<int64_t>(members->size()) : 0;
  if (Err e = Store.DeleteGroup(*id)) return replyErr(w, e);
  ssoDropGroup(*id);
  invalidatePerms();
  boost::json::object details;
  details["members"] = count;
  audit(r, "group.deleted", "group", std::to_string(*id), g->Name, std::move(details));
  w.WriteHeader(204);
}

void Server::addMember(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  memberBody body;
  if (!decode(w, r, body)) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  auto u = Store.GetUser(body.UserID);
  if (!u.ok()) return replyErr(w, u.error());
  // An end equal to the present second is already over: at 1000, an expires_at of 1000 is refused
  // and 1001 accepted.
  if (body.ExpiresAt && Unix(now()) >= *body.ExpiresAt) return replyErr(w, errExpiryInPast);
  if (Err e = Store.AddMember(*id, u->ID, store::OriginManual, body.ExpiresAt)) return replyErr(w, e);
  boost::json::object details;
  details["user"] = u->Username;
  details["origin"] = store::OriginManual;
  if (body.ExpiresAt) details["expires_at"] = *body.ExpiresAt;
  audit(r, "group.memberAdded", "group", std::to_string(*id), g->Name, std::move(details));
  auto detail = groupWithMembers(Store, *id);
  if (!detail.ok()) return replyErr(w, detail.error());
  writeJSON(w, 200, *detail);
}

void Server::removeMember(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto userID = pathID(w, r, "user");
  if (!userID) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  auto u = Store.GetUser(*userID);
  if (!u.ok()) return replyErr(w, u.error());
  // Names the manual origin, so a membership of the same user from another origin stays.
  if (Err e = Store.RemoveMember(*id, u->ID, store::OriginManual)) return replyErr(w, e);
  boost::json::object details;
  details["user"] = u->Username;
  details["origin"] = store::OriginManual;
  audit(r, "group.memberRemoved", "group", std::to_string(*id), g->Name, std::move(details));
  auto detail = groupWithMembers(Store, *id);
  if (!detail.ok()) return replyErr(w, detail.error());
  writeJSON(w, 200, *detail);
}

// ---- Security settings ----

void Server::getSecurity(ResponseWriter& w, Request&) { writeJSON(w, 200, *securitySettings()); }

void Server::putSecurity(ResponseWriter& w, Request& r) {
  const SecuritySettings before = *securitySettings();
  // The body is decoded over a copy of the current settings, so fields it leaves out keep their
  // values and {} changes nothing.
  SecuritySettings s = before;
  if (!decode(w, r, s)) return;
  if (Err e = validateSecurity(s)) return replyErr(w, e);
  if (Err e = saveSecurity(Store, security_, s.Require2FA, s.MinPasswordLength, s.SessionHours)) {
    return replyErr(w, e);
  }
  boost::json::object diff;
  if (s.Require2FA != before.Require2FA) diff["require_2fa"] = fromTo(before.Require2FA, s.Require2FA);
  if (s.MinPasswordLength != before.MinPasswordLength) {
    diff["min_password_length"] = fromTo(before.MinPasswordLength, s.MinPasswordLength);
  }
  if (s.SessionHours != before.SessionHours) diff["session_hours"] = fromTo(before.SessionHours, s.SessionHours);
  // A save without a difference is answered with 200 but leaves no audit entry.
  if (!diff.empty()) audit(r, "settings.security", "settings", "security", "", std::move(diff));
  writeJSON(w, 200, s);
}

}  // namespace tp::server
