// Package store: the only code that speaks SQL. `Store` wraps the one SQLite database file of the
// process ("publish.db" in the data folder), opened once at start-up and shared by every request
// and background loop until shutdown.
//
// The frame (this file, store.cc, tx.cc, migrate.cc): opening and migrating the database, the one
// connection, transactions with nested savepoints (`WithTx`), the key/value settings, the fixed
// errors. Record families add their methods to `Store` below, one source file per family; every
// method runs its statements through `db()` and so behaves the same inside and outside `WithTx`.
//
// Thread-safety: the root `Store` is safe for concurrent use from any thread. There is exactly one
// connection: statements run one after another, a transaction holds the connection from its begin
// to its commit or rollback, and other callers wait for it (a statement without context waits
// without limit; a transaction begun with a context gives up when the context ends). A child store
// (the one handed to a `WithTx` callback) belongs to that transaction and lives only during the
// callback. REQUIRES: inside a callback every statement goes through the child store; using the
// root store there would wait for ever, so it fails loudly instead (assertion in debug builds, an
// error otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apierr/apierr.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/store/accounts.h"
#include "internal/store/cms_records.h"
#include "internal/store/content.h"
#include "internal/store/errors.h"

namespace tp::store {

// The fixed errors are listed in errors.h.

// The number of migrations this program knows: the schema version of a current database.
constexpr int SchemaVersion() { return 22; }

class querier;
class txn;
struct conn;
struct txState;

class Store {
 public:
  // Opens (creating when missing) and migrates the database file at path. Errors: "migrate: ..."
  // around any failure to open or migrate the file, among them "database schema N is newer than
  // this program (18) – use a newer version"; the file is closed again on failure.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for the running statement or transaction, then closes the database. Every later use of
  // the store fails with an error. Calling it again does nothing.
  Err Close();

  // The time source of the store (none: the system clock). Set before requests are served.
  void SetClock(Clock c);
  bool HasClock() const { return static_cast<bool>(clock_); }

  // Runs fn in a transaction and hands it the store bound to that transaction. Nested calls (on the
  // child store) become savepoints of the same transaction. Commits when fn returns no error; rolls
  // back and returns fn's very error when it returns one; rolls back and rethrows when fn throws;
  // a top-level transaction whose context ended before the commit is rolled back and its context's
  // error returned. A failed commit returns the commit's error.
  Err WithTx(const Context& ctx, const std::function<Err(Store&)>& fn);

  // The value stored under key; "" and no error when the key was never written.
  Result<std::string> Setting(std::string_view key);
  // Stores value under key (insert, or replace the value of an existing key).
  Err SetSetting(std::string_view key, std::string_view value);

  // Runs "SELECT 1"; fails when the connection cannot be had within limit (a transaction holding
  // it) or before ctx ends.
  Err Ping(const Context& ctx, std::chrono::milliseconds limit);
  // The same without waiting for the connection: nullopt while something holds it. Another such
  // check, which takes microseconds, is waited for up to 20 µs and its outcome is the answer (it
  // ran while this call waited); anything else is not waited for. Never on a transaction's store.
  std::optional<Err> PingNow();

  // ---- Record families ----
  // Each family declares its methods in its own section below (implemented in its own file, e.g.
  // users.cc) and documents the errors each method returns. A family's records may live in a
  // header of their own (e.g. internal/store/users.h) included above.

  // ---- Accounts (accounts.h; users.cc, groups.cc, audit.cc, tokens.cc, passkeys.cc, sso.cc,
  // scim.cc). "Not found" is ErrNotFound; any other database failure is returned as it comes.
  // Methods documented "in its own transaction" open a WithTx level (a savepoint when called on
  // a child store); all others join the caller's transaction when called on a child store.

  // Users (users.cc).
  // Every way of making an account (CreateUser, CreateSSOUser, CreateSCIMUser) gives it an id
  // that no account ever held (the "users" id floor).
  // Number of accounts, all kinds included.
  Result<int64_t> UserCount();
  // Number of users with role "admin" and auth source "local", disabled ones included.
  Result<int64_t> LocalAdminCount();
  // Hashes password and inserts the account (empty role: "user", empty auth source: "local", in
  // u too); sets u's ID, CreatedAt, UpdatedAt, PasswordHash. ErrUsernameTaken, ErrEmailTaken.
  Err CreateUser(User& u, std::string_view password);
  // ErrNotFound when none.
  Result<User> GetUser(int64_t id);
  // The user whose name equals name without regard to case; ErrNotFound when none.
  Result<User> UserByUsername(std::string_view name);
  // The account a sign-in name designates: user name or e-mail without regard to case, a local
  // account with a password first, then the user-name match. ErrNotFound when none or blank.
  Result<User> UserByLogin(std::string_view login);
  // Every user, ordered by name without regard to case.
  Result<std::vector<User>> ListUsers();
  // In its own transaction: writes name, e-mail, display name, locale and role of u.ID and sets
  // u.UpdatedAt. ErrNotFound, ErrLastAdmin (demoting the last local administrator),
  // ErrUsernameTaken, ErrEmailTaken.
  Err UpdateUser(const Context& ctx, User& u);
  // In its own transaction. ErrNotFound, ErrLastAdmin (the last local administrator).
  Err DeleteUser(const Context& ctx, int64_t id);
  // Hashes and stores a new password. ErrNotFound.
  Err SetPassword(int64_t id, std::string_view password);
  // No last-administrator check. ErrNotFound.
  Err SetRole(int64_t id, std::string_view role);
  // Stamps last_login_at; no error for a missing user.
  Err TouchLogin(int64_t id);
  // Writes the browser's language when it differs; updated_at stays.
  Err SetLocaleHint(int64_t id, std::string_view hint);

  // Second factor (users.cc).
  // Stores the sealed secret awaiting confirmation. ErrNotFound.
  Err SetTOTPPending(int64_t id, std::string_view sealedSecret);
  // In its own transaction: turns TOTP on with the sealed secret and the accepted step, and
  // replaces the recovery codes by codeHashes. ErrNotFound (nothing stored).
  Err EnableTOTP(const Context& ctx, int64_t id, std::string_view sealedSecret, int64_t step,
                 const std::vector<std::string>& codeHashes);
  // In its own transaction: turns TOTP off and deletes the recovery codes. ErrNotFound.
  Err DisableTOTP(const Context& ctx, int64_t id);
  // Records step as used; true only when it is above the last accepted step (one conditional
  // update, so of two racing uses of one step exactly one succeeds).
  Result<bool> UseTOTPStep(int64_t id, int64_t step);
  // Users with a stored secret or pending secret, by ascending id.
  Result<std::vector<TOTPRaw>> ListTOTPRaw();
  // Overwrites both stored values. ErrNotFound.
  Err SetTOTPRaw(int64_t id, std::string_view secret, std::string_view pending);

  // Recovery codes (users.cc).
  // In its own transaction: the user's codes become exactly codeHashes, none used.
  Err ReplaceRecoveryCodes(int64_t userID, const std::vector<std::string>& codeHashes);
  // Marks the unused code with that hash as used; true when one was.
  Result<bool> UseRecoveryCode(int64_t userID, std::string_view codeHash);
  Result<int64_t> RecoveryCodesLeft(int64_t userID);

  // Sessions (users.cc). CreateSessionFull, SessionUser and DeleteSession take the raw token;
  // the others take the stored hash (Session::TokenHash).
  // Opens a session and returns its token (only the hash is stored); stamps the user's login.
  // The user agent is kept to its first 300 bytes. Throws when the random source fails.
  Result<std::string> CreateSessionFull(int64_t userID, Duration lifetime, std::string_view ip,
                                        std::string_view userAgent, bool passkey, const std::optional<SSOLogin>& sso);
  // A sign-in: opens the session, stamps the user's login and writes the language hint ("" leaves
  // it; a failing hint write is ignored) in one transaction. The token and the login stamp.
  Result<OpenedSession> OpenSession(const Context& ctx, int64_t userID, Duration lifetime, std::string_view ip,
                                    std::string_view userAgent, bool passkey, const std::optional<SSOLogin>& sso,
                                    std::string_view localeHint);
  // The owner and the row of an unexpired session of an enabled user; ErrNotFound otherwise.
  Result<std::pair<User, Session>> SessionUser(std::string_view token);
  // Why the session of this token cannot be used although its time has not run out: "deleted"
  // (its account is gone) or "disabled" (its account is disabled); "" for a session that holds,
  // ended otherwise, expired or never was.
  Result<std::string> SessionEnd(std::string_view token);
  // The hashes of the user's unexpired sessions that are not viewing as another user.
  Result<std::vector<std::string>> OwnSessionHashes(int64_t userID);
  // Marks the session as viewing as viewedID; returns the start (Unix seconds). ErrNotFound.
  Result<int64_t> SetImpersonation(std::string_view tokenHash, int64_t viewedID);
  // Ends viewing as another user; true when the session was viewing as someone.
  Result<bool> ClearImpersonation(std::string_view tokenHash);
  // No error when there is no such session.
  Err DeleteSession(std::string_view token);
  // Ends every session of the user except the one with keepHash ("" ends all); the hashes of the
  // sessions ended, so that their live streams can be closed.
  Result<std::vector<std::string>> DeleteUserSessions(int64_t userID, std::string_view keepHash);
  // Deletes every expired session and the traces of ended sessions whose time has passed.
  Err PurgeSessions();

  // Groups and memberships (groups.cc). Memberships whose expiry is at or before now count for
  // nothing but stay stored and listed.
  // Every group by name without regard to case, with MemberCount.
  Result<std::vector<Group>> ListGroups();
  // ErrNotFound.
  Result<Group> GetGroup(int64_t id);
  // The group whose name equals name without regard to case; ErrNotFound.
  Result<Group> GroupByName(std::string_view name);
  // Inserts g with a never reused id; sets g's ID, CreatedAt, UpdatedAt. ErrGroupNameTaken.
  Err CreateGroup(Group& g);
  // Writes name and description of g.ID, sets g.UpdatedAt. ErrNotFound, ErrGroupNameTaken.
  Err UpdateGroup(Group& g);
  // ErrNotFound. Memberships, rules and team rows go with the group; its id is retired.
  Err DeleteGroup(int64_t id);
  // Every membership of the group (all origins, expired ones too) by user name, then origin.
  Result<std::vector<Member>> GroupMembers(int64_t groupID);
  // ErrAlreadyMember for a second membership of one origin; a missing group or user and an
  // unknown origin give the database's error.
  Err AddMember(int64_t groupID, int64_t userID, std::string_view origin, std::optional<int64_t> expiresAt);
  // Deletes the membership of that origin. ErrNotFound.
  Err RemoveMember(int64_t groupID, int64_t userID, std::string_view origin);
  // Ascending ids of the groups in which the user holds a membership in force.
  Result<std::vector<int64_t>> UserGroupIDs(int64_t userID);
  // The groups in which the users hold a live membership, ordered by user and group id, in one
  // query; userID 0 reads every user's.
  Result<std::vector<UserGroup>> UserGroups(int64_t userID = 0);

  // Audit log (audit.cc).
  // Stores e (At 0: the store's clock) and sets e.ID.
  Err AddAudit(AuditEntry& e);
  // Matching entries, newest first, at most the effective limit (1..500, else 100). The texts
  // of Action and Query match literally ("%" and "_" are no wildcards).
  Result<std::vector<AuditEntry>> ListAudit(AuditFilter f);
  // Every distinct action, ascending.
  Result<std::vector<std::string>> AuditActions();

  // API tokens (tokens.cc). The token value itself is never stored.
  // Stores a token (its hash) and returns it read back. A missing user or a repeated value
  // gives the database's error.
  Result<APIToken> CreateAPIToken(int64_t userID, std::string_view name, std::string_view token,
                                  std::string_view prefix, std::optional<int64_t> expiresAt);
  // ErrNotFound.
  Result<APIToken> GetAPIToken(int64_t id);
  // The live token (not revoked, not expired) with this value; ErrNotFound otherwise.
  Result<APIToken> APITokenByValue(std::string_view token);
  // Every token, newest first.
  Result<std::vector<APIToken>> ListAPITokens();
  // Records a use, at most once a minute; failures are swallowed.
  void TouchAPIToken(int64_t id, std::string_view ip);
  // ErrNotFound when missing or already revoked.
  Err RevokeAPIToken(int64_t id);
  Err RevokeUserAPITokens(int64_t userID);
  // ErrNotFound.
  Err DeleteAPIToken(int64_t id);

  // Connections to other installations (tokens.cc).
  // All connections by name without regard to case.
  Result<std::vector<RemoteConnection>> ListConnections();
  // ErrNotFound.
  Result<RemoteConnection> GetConnection(int64_t id);
  // Inserts c (CreatedAt = now, check fields 0) and sets c.ID. ErrRemoteNameTaken.
  Err CreateConnection(RemoteConnection& c);
  // Writes name, address and token of c.ID. ErrNotFound, ErrRemoteNameTaken.
  Err UpdateConnection(const RemoteConnection& c);
  // ErrNotFound.
  Err DeleteConnection(int64_t id);
  // Records a reachability check; failures are swallowed.
  void SetConnectionCheck(int64_t id, bool reachable);

  // Passkeys (passkeys.cc).
  // The user's passkeys, oldest first.
  Result<std::vector<Passkey>> ListPasskeys(int64_t userID);
  // The passkey with exactly these credential id bytes; ErrNotFound.
  Result<Passkey> PasskeyByCredential(std::string_view credentialID);
  // Inserts p (CreatedAt = now) and sets p.ID. A stored credential id gives the database's error.
  Err AddPasskey(Passkey& p);
  // Stores the signature counter and stamps the use. ErrNotFound.
  Err TouchPasskey(int64_t id, uint32_t signCount);
  // Only the owner's passkey; ErrNotFound otherwise.
  Err RenamePasskey(int64_t userID, int64_t id, std::string_view name);
  Err DeletePasskey(int64_t userID, int64_t id);
  // Returns the number deleted.
  Result<int64_t> DeleteUserPasskeys(int64_t userID);
  // The user's WebAuthn user handle (32 bytes), made on first use and never changed.
  // ErrNotFound. Throws when the random source fails.
  Result<std::string> PasskeyHandle(int64_t userID);
  // Marks the session (stored hash) as confirmed by a passkey; no error for a missing session.
  Err MarkSessionPasskey(std::string_view tokenHash);

  // Single sign-on (sso.cc).
  // The account linked to the identity; ErrNotFound.
  Result<User> UserByIdentity(std::string_view issuer, std::string_view subject);
  // A linked identity or a missing user gives the database's error.
  Err LinkIdentity(int64_t userID, std::string_view issuer, std::string_view subject);
  Err TouchIdentity(std::string_view issuer, std::string_view subject);
  // Whether an identity names the user (false on a database failure).
  bool HasIdentity(int64_t userID);
  // Inserts an account without password (role "user", auth source "oidc", in u too) and sets
  // u's ID, CreatedAt, UpdatedAt. ErrUsernameTaken, ErrEmailTaken.
  Err CreateSSOUser(User& u);
  // Takes over a non-empty display name and a non-empty e-mail address when they differ; an
  // address that another account holds is silently kept as it was.
  Err UpdateSSOProfile(int64_t userID, std::string_view email, std::string_view displayName);
  // Manual memberships of single-sign-on accounts, by user name, then group name.
  Result<std::vector<ManualRight>> ManualRightsOfSSOUsers();
  // base, else base-2 ... base-998, the first no account holds. ErrUsernameTaken.
  Result<std::string> FreeUsername(std::string_view base);
  // The provider data of a session opened by single sign-on; ErrNotFound otherwise.
  Result<SSOLogin> SessionSSO(std::string_view tokenHash);
  // In its own transaction: ends the single-sign-on sessions of the issuer with that sid
  // (and subject), or, without sid, of that subject; returns them.
  Result<std::vector<EndedSession>> EndSSOSessions(std::string_view issuer, std::string_view subject,
                                                   std::string_view sid);
  // In its own transaction: remembers an accepted back-channel logout token (the issuer and its
  // "jti") until the Unix second until, and forgets those whose time has passed; false when the
  // token is remembered already (a replay, also one after a restart).
  Result<bool> RememberLogoutToken(std::string_view issuer, std::string_view jti, int64_t until);
  // In its own transaction: the user's "idp" memberships become exactly groupIDs.
  Result<IdpSync> SyncIdpMembers(const Context& ctx, int64_t userID, const std::vector<int64_t>& groupIDs);

  // SCIM accounts and groups, and disabling accounts (scim.cc).
  // Disables (with author "admin" or "scim") or enables the account. ErrNotFound.
  Err SetUserDisabled(int64_t userID, bool disabled, std::string_view author);
  // Inserts a provisioned account (role "user", auth source "oidc", SCIM, in u too) and sets u's
  // ID, CreatedAt, UpdatedAt. ErrUsernameTaken, ErrEmailTaken, also when another account's
  // name or address differs only in case beyond ASCII (simple Unicode case folding).
  Err CreateSCIMUser(User& u);
  // Writes name, e-mail, display name and external id of u.ID and marks it SCIM; a missing row
  // is no error. ErrUsernameTaken, ErrEmailTaken as for CreateSCIMUser (checked only for a
  // changed name or address).
  Err UpdateSCIMUser(User& u);
  // Takes the account out of SCIM's management (clears the SCIM flag; the account itself, its
  // disabled state and external id stay). ErrNotFound unless it carried the flag.
  Err DropSCIMUser(int64_t id);
  // At most limit accounts (by id) with that non-empty external id: SCIM's accounts and those it
  // deleted, which keep theirs.
  Result<std::vector<User>> UsersBySCIMID(std::string_view externalID, int64_t limit);
  // The account (any, not only SCIM) whose user name, else whose non-empty e-mail address,
  // equals login under simple Unicode case folding. ErrNotFound.
  Result<User> SCIMUserByLogin(std::string_view login);
  // A page (by id) of SCIM accounts narrowed by field "email", "username" (both compared under
  // simple Unicode case folding) or "external" (exact; any other field narrows nothing), and the number of all matches.
  // Negative offsets and limits count as 0.
  Result<SCIMPage<User>> ListSCIMUsers(std::string_view field, std::string_view value, int64_t offset, int64_t limit);
  // A group of mode 1 or 2; ErrNotFound otherwise.
  Result<SCIMGroup> SCIMGroupByID(int64_t id);
  // The same paging for SCIM groups, narrowed by field "name" or "external".
  Result<SCIMPage<SCIMGroup>> ListSCIMGroups(std::string_view field, std::string_view value, int64_t offset,
                                             int64_t limit);
  // Releases or withdraws a group for SCIM. ErrNotFound.
  Err SetGroupSCIMAllowed(int64_t id, bool allowed);
  // Finds (taking over a released ordinary group) or creates the group of that name; names
  // compare under simple Unicode case folding. ErrGroupNotReleased, ErrGroupNameTaken.
  Result<SCIMGroupSaved> SaveSCIMGroup(std::string_view name, std::string_view externalID);
  // Renames a SCIM group; nothing happens for other groups. ErrGroupNameTaken, also for a new
  // name that differs from another group's only in case (simple Unicode case folding).
  Err RenameSCIMGroup(int64_t id, std::string_view name, std::string_view externalID);
  // In its own transaction: deletes a group SCIM created, or gives a taken-over group back
  // (its "scim" memberships removed). ErrNotFound for other groups.
  Err DeleteSCIMGroup(int64_t id);
  // User ids of the group's "scim" memberships, ascending.
  Result<std::vector<int64_t>> SCIMMembers(int64_t groupID);
  // Groups in which the user holds a "scim" membership, by id.
  Result<std::vector<SCIMGroup>> SCIMGroupsOf(int64_t userID);
  // Adds (keeping an existing one) or removes the user's "scim" membership.
  Err SetSCIMMember(int64_t groupID, int64_t userID, bool member);
  // ---- end of Accounts ----

  // ---- CMS mirror, schema inbox and permission rules (cms.cc) ----
  // Database errors pass through unchanged; ErrNotFound where named. None opens a transaction:
  // callers group related writes in one WithTx.

  // Every mirrored area by key (byte order).
  Result<std::vector<CMSArea>> ListCMSAreas();
  // ErrNotFound when there is no such area.
  Result<CMSArea> GetCMSArea(std::string_view key);
  // Inserts the area, or updates an existing one keeping its state and creation time. An empty
  // State becomes "new" (in a as well); the state of a later put is ignored.
  Err PutCMSArea(CMSArea& a);
  // Sets the release state; ErrNotFound when there is no such area.
  Err SetCMSAreaState(std::string_view key, std::string_view state);
  // ErrNotFound when there is no such area. The area's rules stay (DeleteRulesForArea).
  Err DeleteCMSArea(std::string_view key);

  // Every mirrored field by scope, sort and name.
  Result<std::vector<CMSField>> ListCMSFields();
  Result<CMSField> GetCMSField(std::string_view key);
  // As PutCMSArea.
  Err PutCMSField(CMSField& f);
  Err SetCMSFieldState(std::string_view key, std::string_view state);
  Err DeleteCMSField(std::string_view key);

  // Inserts the entry: At 0 becomes now and an empty State "open" (in e as well); sets e.ID.
  Err AddInbox(InboxEntry& e);
  // filter "open": open entries, oldest first; "done": resolved entries; anything else: all.
  // Resolved lists run by time of resolution (else detection), newest first. limit 1..2000 is used
  // as given, any other value gives 2000.
  Result<std::vector<InboxEntry>> ListInbox(std::string_view filter, int limit);
  Result<InboxEntry> GetInbox(int64_t id);
  // Resolves one open entry; ErrNotFound when it is missing or no longer open.
  Err ResolveInbox(int64_t id, std::string_view state, std::string_view by);
  // Resolves every open entry of key; the count of entries changed.
  Result<int64_t> CloseOpenInbox(std::string_view key, std::string_view state, std::string_view by);
  Result<int64_t> OpenInboxCount();

  // The rules of one group, or of every group for 0.
  Result<std::vector<AreaRule>> ListAreaRules(int64_t groupID);
  Result<std::vector<FieldRule>> ListFieldRules(int64_t groupID);
  // Sets the group's actions on area; 0 removes the rule (no error when there is none).
  Err SetAreaActions(int64_t groupID, std::string_view area, int actions);
  // Sets the group's access to field within area; "" removes the rule.
  Err SetFieldAccess(int64_t groupID, std::string_view area, std::string_view field, std::string_view access);
  // Deletes the area's area and field rules of every group. *count (when given) receives the rows
  // deleted, also the part done before a failure.
  Err DeleteRulesForArea(std::string_view area, int64_t* count = nullptr);
  // Deletes the field's rules in every area and group; the count of rows.
  Result<int64_t> DeleteRulesForField(std::string_view field);
  // Deletes every field rule for which keep(area, field) is false, one by one; the first failing
  // delete ends the run. *count (when given) receives the rules deleted.
  Err DeleteFieldRulesOutside(const std::function<bool(std::string_view area, std::string_view field)>& keep,
                              int64_t* count = nullptr);

  // ---- Preview links (links.cc) ----

  // Inserts the link; sets l.CreatedAt to now and l.ID. A creator id of 0 is stored as none.
  Err CreateLink(PreviewLink& l);
  // Every link of the package, newest first.
  Result<std::vector<PreviewLink>> ListLinks(int64_t packageID);
  // ErrNotFound unless the link exists and belongs to the package.
  Result<PreviewLink> GetLink(int64_t packageID, int64_t id);
  // The link with that token hash whatever its state (callers test Active); ErrNotFound.
  Result<PreviewLink> LinkByHash(std::string_view tokenHash);
  // Revokes a link not yet revoked; ErrNotFound when missing or already revoked.
  Err RevokeLink(int64_t id, std::string_view by, std::string_view reason);
  // Revokes the package's active links (expired ones stay unrevoked); the count revoked.
  Result<int64_t> RevokeLinks(int64_t packageID, std::string_view reason);
  // Counts one public view and returns the link with its new counters; ErrNotFound.
  Result<PreviewLink> CountLinkView(int64_t id);
  // Records that views were entered in the package history now.
  Err MarkLinkLogged(int64_t id, int64_t views);

  // ---- Notifications, preferences and the mail queue (notifications.cc) ----

  // Adds a notice (CreatedAt 0 becomes now). With a group key it overwrites the user's newest
  // unread notice of that key instead (merged = true); n.ID is set either way.
  Result<bool> AddNotification(Notification& n);
  // The user's notices, newest first; beforeID > 0: ids below it; limit 1..200, else 50.
  Result<std::vector<Notification>> ListNotifications(int64_t userID, bool unreadOnly, int64_t beforeID, int limit);
  Result<int64_t> UnreadCount(int64_t userID);
  // Marks the user's unread notices among ids read (all of them for an empty list); the count.
  Result<int64_t> MarkRead(int64_t userID, const std::vector<int64_t>& ids);
  // Deletes notices read before the time; unread ones are never deleted.
  Result<int64_t> PurgeNotifications(int64_t before);

  // The user's preferences text; "" when none.
  Result<std::string> NotifyPrefs(int64_t userID);
  Err SetNotifyPrefs(int64_t userID, std::string_view prefs);

  // Adds item to the user's collecting mail of the bundle (pending, never failed, first notice at
  // or after since), or starts a new mail; next maps the mail's first time to its due time. Runs
  // in its own transaction (a savepoint inside one). The mail's id.
  Result<int64_t> EnqueueMail(int64_t userID, std::string_view bundleKey, int64_t since,
                              const std::function<int64_t(int64_t first)>& next, const MailItem& item);
  // Pending mails due at now, earliest first, at most 50.
  Result<std::vector<Mail>> DueMails(int64_t now);
  // Failed and dropped mails and pending ones with failed attempts, newest first.
  Result<std::vector<Mail>> ProblemMails(int limit);
  // Marks the mail sent with its first `rendered` items (the ones the message held). Items that
  // joined after the worker read the mail are moved, in the same transaction, to a new pending
  // mail of the same bundle, due when the original was.
  Err MailSentOK(int64_t id, std::string_view addr, std::string_view subject, int rendered);
  // Counts a failed attempt: pending again at next, or "failed" when next is 0.
  Err MailAttemptFailed(int64_t id, std::string_view addr, std::string_view subject, std::string_view error,
                        int64_t next);
  // Drops the mail with the first `seen` items (the ones the worker judged); items that joined
  // later move to a new pending mail of the same bundle, as with MailSentOK.
  Err MailDrop(int64_t id, std::string_view reason, int seen);
  // Failed mails (only those among ids when not empty) become pending, due now; the count.
  Result<int64_t> RetryMails(const std::vector<int64_t>& ids);
  Result<int64_t> DeleteFailedMails();
  // Mails per state; "pending", "sent", "failed" and "dropped" always present.
  Result<std::map<std::string, int64_t>> MailStats();
  // Deletes mails that are not pending and whose last notice is before the time.
  Result<int64_t> PurgeMails(int64_t before);
  // Records a one-off notice key; true only for the call that inserted it.
  Result<bool> MarkSent(std::string_view key);

  // ---- Translation jobs (translations.cc) ----

  Result<TranslationJob> GetJob(int64_t id);
  // Jobs in one of states (all for an empty list), most recently updated first; limit <= 0: 500.
  Result<std::vector<TranslationJob>> ListJobs(const std::vector<std::string>& states, int limit);
  // The open job of the object; ErrNotFound.
  Result<TranslationJob> OpenJobFor(std::string_view kind, int64_t collectionID, int64_t cmsID);
  // Refreshes the object's open job or raises a new one (created = true), in its own transaction
  // under ctx; sets job.ID (and State and times for a new job).
  Result<bool> UpsertJob(const Context& ctx, TranslationJob& job);
  // Closes an open job; ErrNotFound when missing, ErrJobNotOpen when already closed.
  Err CloseJob(int64_t id, std::string_view state, std::string_view by, int64_t packageID, std::string_view note);
  // Closes the object's open job as "done" and returns it; none when there is no open job.
  Result<std::optional<TranslationJob>> CloseJobForObject(std::string_view kind, int64_t collectionID, int64_t cmsID,
                                                          std::string_view by, int64_t packageID);
  // Jobs per state; "open", "done" and "dismissed" always present.
  Result<std::map<std::string, int64_t>> JobCounts();
  // The open package most recently updated that holds the object other than for deletion; none
  // when no open package holds it.
  Result<std::optional<Package>> OpenPackageFor(std::string_view kind, int64_t collectionID, int64_t cmsID);

  // ---- Workspaces, mounts, team and the approval chain (workspaces.cc) ----
  // All of them return ErrNotFound for an id without a row, and pass other database errors on.

  // Every workspace ordered by name (ASCII letters folded), each with chain, mounts and team.
  Result<std::vector<Workspace>> ListWorkspaces();
  Result<Workspace> GetWorkspace(int64_t id);
  // Inserts w with its mounts and team in a transaction of its own (a savepoint inside WithTx)
  // and sets w.ID, CreatedAt and UpdatedAt; a new workspace is never frozen. Mounts repeating a
  // kind and ref, or of an unknown kind, are dropped. Errors: ErrWorkspaceNameTaken (also for a
  // name differing only in case), "workspace.principalUnknown" for a team member that does not
  // exist; on any error nothing is stored.
  Err CreateWorkspace(Workspace& w);
  // Sets w.UpdatedAt and writes name, description, flags, chain, mounts and team of the row w.ID
  // in a transaction of its own; frozen state and creation time stay. Errors as CreateWorkspace,
  // and ErrNotFound; on any error nothing of the update remains.
  Err UpdateWorkspace(Workspace& w);
  // Replaces the whole team. Errors: ErrNotFound, "workspace.principalUnknown".
  Err SetWorkspaceTeam(int64_t id, const std::vector<Principal>& owners, const std::vector<Principal>& members);
  // Freezes (time now, by) or unfreezes (0, "") the workspace.
  Err SetWorkspaceFrozen(int64_t id, bool frozen, std::string_view by);
  // Deletes the workspace with its mounts, team and packages (and all below them).
  Err DeleteWorkspace(int64_t id);
  // The users with a membership of the group that has not expired by now, ascending, each once.
  Result<std::vector<int64_t>> GroupMemberIDs(int64_t groupID);
  // Every user's label (display name, else username) by id, disabled users included.
  Result<std::map<int64_t, std::string>> UserNames();

  // ---- Packages and items (packages.cc) ----
  // Writes store what the record holds without comparing it with the row: callers re-read and
  // save inside one WithTx. ErrNotFound for an id without a row; other database errors (a
  // foreign key, a state outside the seven) are passed on unchanged.

  // Packages with item counts, of the workspace (all when 0), in the states (all when none),
  // most recently changed first, ties by id descending.
  Result<std::vector<Package>> ListPackages(int64_t workspaceID, const std::vector<std::string>& states);
  Result<Package> GetPackage(int64_t id);
  Result<int64_t> CountPackages(int64_t workspaceID);
  // Inserts p in "editing"; sets p.ID, State, CreatedAt and UpdatedAt.
  Err CreatePackage(Package& p);
  // Sets p.UpdatedAt (and clears the schedule unless p is "ready"), then writes every changeable
  // column of the row p.ID.
  Err SavePackage(Package& p);
  Result<std::vector<PackageItem>> ListItems(int64_t packageID);
  // ErrNotFound also when the item belongs to another package.
  Result<PackageItem> GetItem(int64_t packageID, int64_t itemID);
  // Inserts it with revision 1; sets it.ID, Rev, CreatedAt and UpdatedAt. ErrItemExists when the
  // existing object (CMSID not 0) is already in the package.
  Err AddItem(PackageItem& it);
  // Writes label, path, draft, authors, editor and layout and counts the stored revision up by
  // one; it.Rev and it.UpdatedAt receive the stored values.
  Err SaveItem(PackageItem& it);
  // Writes base, base time, draft, label, authors and editor, clears the live notice and counts
  // the stored revision up by one; it.Rev, it.UpdatedAt and it.LiveNotice follow.
  Err RebaseItem(PackageItem& it);
  // Writes CMSID and PublishedUpdatedAt only.
  Err SetItemPublished(const PackageItem& it);
  Err SetItemSnapshot(int64_t itemID, const boost::json::object& snapshot);
  // Puts a live notice (packageID, title, by, at) on the items of the same object in every other
  // package in "editing", "in_review", "ready" or "publish_failed"; returns those packages' ids.
  Result<std::vector<int64_t>> MarkLiveChanged(std::string_view kind, int64_t collectionID, int64_t cmsID,
                                               int64_t packageID, std::string_view title, std::string_view by,
                                               int64_t at);
  // ErrNotFound also when the item belongs to another package.
  Err DeleteItem(int64_t packageID, int64_t itemID);
  Err DeleteItems(int64_t packageID);
  // The open packages other than excludeID holding the object, by id, each once (none for a
  // cmsID of 0).
  Result<std::vector<OtherPackage>> OpenPackagesWith(std::string_view kind, int64_t collectionID, int64_t cmsID,
                                                     int64_t excludeID);
  // OpenPackagesWith for every item of the package at once, by item id (items whose object no
  // other open package holds are left out).
  Result<std::map<int64_t, std::vector<OtherPackage>>> OpenPackagesHolding(int64_t packageID);

  // ---- Approvals, events, comments, assets and schedules (package_records.cc) ----
  // The Add methods stamp the record's time with now and set its id; inserts for a package (or
  // approver) that does not exist fail with the database's foreign-key error.

  Err AddApproval(Approval& a);
  // The approvals of the round (all rounds when round < 0) in the order given.
  Result<std::vector<Approval>> ListApprovals(int64_t packageID, int64_t round);
  Err AddEvent(PackageEvent& e);
  Result<std::vector<PackageEvent>> ListEvents(int64_t packageID);
  // The packages in "editing" (of the workspace; all when 0) that a rejection sent back, no
  // submission, withdrawal, override or reopening after it: that "rejected" event by package id.
  Result<std::map<int64_t, PackageEvent>> OpenRejections(int64_t workspaceID);
  // An empty Kind becomes "comment".
  Err AddComment(Comment& c);
  Result<std::vector<Comment>> ListComments(int64_t packageID);
  // Inserts the asset or replaces the row of the same package and file.
  Err AddAsset(PackageAsset& a);
  Result<std::vector<PackageAsset>> ListAssets(int64_t packageID);
  Err DeleteAsset(int64_t packageID, int64_t fileID);
  // The "ready" packages scheduled at or before at (Unix seconds), by schedule time, then id.
  Result<std::vector<Package>> DueSchedules(int64_t at);
  // The drafts of the items (not deletions) of all open packages, by package id, then item id.
  Result<std::vector<OpenDraftItem>> ListOpenDrafts();
  // ---- end of Workspaces, packages and package records ----

 private:
  friend class txn;
  friend class storeTestPeer;  // tests of this package

  Store(std::shared_ptr<conn> c, Clock clock, txState* tx);
  static Result<std::unique_ptr<Store>> open(const std::string& path, int target);

  // The statement runner: the store's transaction when it has one, else the connection.
  querier db() const;
  // The current time of the store's clock, and the same as whole Unix seconds.
  Time now() const;
  int64_t unix() const;

  // Starts a transaction level: a savepoint of the store's transaction when it has one, else a new
  // transaction that waits for the connection until ctx ends. `begin` uses a background context.
  Result<std::unique_ptr<txn>> beginCtx(const Context& ctx);
  Result<std::unique_ptr<txn>> begin();

  // Brings the database to schema version target (SchemaVersion() outside tests).
  Err migrate(int target);

  // Ends a mail that the worker read with `seen` items, in one transaction: `end` writes the
  // mail's final state (with kept == nullptr when every item stays with it, else with the items
  // it keeps and their last time), and the items that joined later move to a new pending mail.
  Err endMail(int64_t id, int seen, const std::function<Err(Store& tx, const std::string* kept, int64_t lastAt)>& end);

  std::shared_ptr<conn> c_;
  Clock clock_;            // empty: the system clock; set once before use
  txState* tx_ = nullptr;  // set only in a child store
};

}  // namespace tp::store
