// Records of the account families of the store: users, sessions and recovery codes; groups and
// memberships; the audit log; API tokens and connections to other installations; passkeys;
// single-sign-on identities and sessions; SCIM accounts and groups. The `Store` methods that read
// and write them are declared in store.h (block "Accounts") and defined in users.cc, groups.cc,
// audit.cc, tokens.cc, passkeys.cc, sso.cc and scim.cc.
//
// Records are plain values owned by whoever holds them. Their JSON form (`JSONFields`) is the one
// replies carry; secrets (hashes, sealed values, key material) are never part of it.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/errors.h"

namespace tp::store {

// ---- Users, sessions, recovery codes ----

// An account (one row of users).
struct User {
  int64_t ID = 0;
  std::string Username;  // unique without regard to case
  std::string Email;     // unique without regard to case when not empty
  std::string DisplayName;
  std::string Locale;
  std::string Role;          // "admin" or "user"
  std::string AuthSource;    // "local" or "oidc"
  bool TOTPEnabled = false;  // a TOTP secret is stored
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t LastLoginAt = 0;   // 0: never
  int64_t DisabledAt = 0;    // 0: enabled
  std::string DisabledBy;    // "admin", "scim" or empty
  bool SCIM = false;         // created or adopted by SCIM provisioning
  std::string SCIMID;        // SCIM externalId
  std::string PasswordHash;  // argon2id, or empty for accounts without a password
  std::string TOTPSecret;    // sealed
  std::string TOTPPending;   // sealed, awaiting confirmation
  int64_t TOTPLastStep = 0;  // last accepted TOTP time step
  std::string LocaleHint;    // the browser's language

  bool IsAdmin() const { return Role == "admin"; }
  bool Disabled() const { return DisabledAt != 0; }
  // The display name, else the user name.
  const std::string& Label() const { return DisplayName.empty() ? Username : DisplayName; }
  // The language of mails: the chosen locale, else the browser's hint, else "en".
  std::string MailLocale() const {
    if (!Locale.empty()) return Locale;
    if (!LocaleHint.empty()) return LocaleHint;
    return "en";
  }

  static auto JSONFields() {
    return json::List{json::F("id", &User::ID),
                      json::F("username", &User::Username),
                      json::F("email", &User::Email),
                      json::F("display_name", &User::DisplayName),
                      json::F("locale", &User::Locale),
                      json::F("role", &User::Role),
                      json::F("auth_source", &User::AuthSource),
                      json::F("totp_enabled", &User::TOTPEnabled),
                      json::F("created_at", &User::CreatedAt),
                      json::F("updated_at", &User::UpdatedAt),
                      json::F("last_login_at", &User::LastLoginAt),
                      json::F("disabled_at", &User::DisabledAt),
                      json::F("scim", &User::SCIM)};
  }
};

// A live membership as read by UserGroups: the user, the group's id and name.
struct UserGroup {
  int64_t UserID = 0;
  int64_t GroupID = 0;
  std::string Name;
};

// What OpenSession hands back: the session's token (only its hash is stored) and the login stamp.
struct OpenedSession {
  std::string Token;
  int64_t LoginAt = 0;  // Unix seconds
};

// A browser session as read by SessionUser.
struct Session {
  std::string TokenHash;
  int64_t UserID = 0;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  int64_t ImpersonatingUserID = 0;  // 0: not viewing as anyone
  int64_t ImpersonatingSince = 0;
  bool Passkey = false;  // opened with a passkey, or a passkey was registered in it
};

// The identity provider's data kept with a session opened by single sign-on.
struct SSOLogin {
  std::string Issuer;  // empty for sessions not opened by single sign-on
  std::string Subject;
  std::string SID;         // the provider's session id, may be empty
  std::string IDTokenEnc;  // sealed ID token, empty when none was kept
};

// One user's stored TOTP values, as stored (for re-sealing at start-up).
struct TOTPRaw {
  int64_t UserID = 0;
  std::string Secret;
  std::string Pending;
};

// ---- Groups and memberships ----

struct Group {
  int64_t ID = 0;
  std::string Name;  // unique without regard to case
  std::string Description;
  int64_t MemberCount = 0;   // filled by ListGroups only
  bool SCIMAllowed = false;  // released for SCIM by an administrator
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("id", &Group::ID),
                      json::F("name", &Group::Name),
                      json::F("description", &Group::Description),
                      json::F("member_count", &Group::MemberCount),
                      json::F("scim_allowed", &Group::SCIMAllowed),
                      json::F("created_at", &Group::CreatedAt),
                      json::F("updated_at", &Group::UpdatedAt)};
  }
};

// The membership origins.
inline constexpr std::string_view OriginManual = "manual";
inline constexpr std::string_view OriginIdp = "idp";
inline constexpr std::string_view OriginSCIM = "scim";

// One membership of a group, with its user's names.
struct Member {
  int64_t UserID = 0;
  std::string Username;
  std::string DisplayName;
  std::string Origin;                // "manual", "idp" or "scim"
  std::optional<int64_t> ExpiresAt;  // none: never expires
  int64_t CreatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("user_id", &Member::UserID),           json::F("username", &Member::Username),
                      json::F("display_name", &Member::DisplayName), json::F("origin", &Member::Origin),
                      json::F("expires_at", &Member::ExpiresAt),     json::F("created_at", &Member::CreatedAt)};
  }
};

// ---- Audit log ----

struct AuditEntry {
  int64_t ID = 0;
  int64_t At = 0;                 // Unix seconds; 0 on AddAudit: the store's clock
  std::optional<int64_t> UserID;  // none for entries without a user
  std::string Username;           // the actor's name at the time, or "system", "cli", ...
  std::string Action;             // "area.event"
  std::string ObjectType;
  std::string ObjectID;
  std::string ObjectLabel;
  boost::json::object Details;
  std::string IP;

  static auto JSONFields() {
    return json::List{json::F("id", &AuditEntry::ID),
                      json::F("at", &AuditEntry::At),
                      json::F("user_id", &AuditEntry::UserID),
                      json::F("username", &AuditEntry::Username),
                      json::F("action", &AuditEntry::Action),
                      json::F("object_type", &AuditEntry::ObjectType),
                      json::F("object_id", &AuditEntry::ObjectID),
                      json::F("object_label", &AuditEntry::ObjectLabel),
                      json::F("details", &AuditEntry::Details),
                      json::F("ip", &AuditEntry::IP)};
  }
};

// The audit list query. Empty texts and bounds of 0 or less filter nothing.
struct AuditFilter {
  std::string Action;  // exact, or a prefix when it ends in "." or "*"
  std::string User;    // user name, without regard to case
  std::string Query;   // free text in label, details, address, user name; or the exact object id
  int64_t From = 0;    // at >= From
  int64_t To = 0;      // at < To
  int64_t Before = 0;  // id < Before (paging cursor)
  int64_t Limit = 0;   // 1 to 500; any other value means 100
};

// ---- API tokens and connections to other installations ----

struct APIToken {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username;  // the owner's current name
  std::string Name;
  std::string Prefix;  // the first characters of the token value
  int64_t CreatedAt = 0;
  int64_t LastUsedAt = 0;  // 0: never
  std::string LastIP;
  std::optional<int64_t> ExpiresAt;  // none: never
  int64_t RevokedAt = 0;             // 0: not revoked

  static auto JSONFields() {
    return json::List{json::F("id", &APIToken::ID),
                      json::F("user_id", &APIToken::UserID),
                      json::F("username", &APIToken::Username),
                      json::F("name", &APIToken::Name),
                      json::F("prefix", &APIToken::Prefix),
                      json::F("created_at", &APIToken::CreatedAt),
                      json::F("last_used_at", &APIToken::LastUsedAt),
                      json::F("last_ip", &APIToken::LastIP),
                      json::F("expires_at", &APIToken::ExpiresAt),
                      json::F("revoked_at", &APIToken::RevokedAt)};
  }
};

struct RemoteConnection {
  int64_t ID = 0;
  std::string Name;  // unique without regard to ASCII case
  std::string URL;
  std::string TokenEnc;  // the other side's API token, sealed
  std::string TokenPrefix;
  int64_t CreatedAt = 0;
  std::string CreatedBy;
  int64_t LastCheckAt = 0;  // 0: never
  bool LastCheckOK = false;

  static auto JSONFields() {
    return json::List{json::F("id", &RemoteConnection::ID),
                      json::F("name", &RemoteConnection::Name),
                      json::F("url", &RemoteConnection::URL),
                      json::F("token_prefix", &RemoteConnection::TokenPrefix),
                      json::F("created_at", &RemoteConnection::CreatedAt),
                      json::F("created_by", &RemoteConnection::CreatedBy),
                      json::F("last_check_at", &RemoteConnection::LastCheckAt),
                      json::F("last_check_ok", &RemoteConnection::LastCheckOK)};
  }
};

// ---- Passkeys ----

struct Passkey {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  int64_t LastUsedAt = 0;    // 0: never
  std::string CredentialID;  // bytes; unique over all accounts
  std::string PublicKey;     // bytes, COSE form
  int Alg = 0;               // COSE algorithm number
  uint32_t SignCount = 0;

  static auto JSONFields() {
    return json::List{json::F("id", &Passkey::ID), json::F("name", &Passkey::Name),
                      json::F("created_at", &Passkey::CreatedAt), json::F("last_used_at", &Passkey::LastUsedAt)};
  }
};

// ---- Single sign-on ----

// A session ended by a back-channel logout.
struct EndedSession {
  std::string TokenHash;
  int64_t UserID = 0;
};

// One manual group membership of a single-sign-on account.
struct ManualRight {
  int64_t UserID = 0;
  std::string Username;
  std::string DisplayName;
  int64_t GroupID = 0;
  std::string GroupName;
  std::optional<int64_t> ExpiresAt;  // none: never
  int64_t CreatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("user_id", &ManualRight::UserID),
                      json::F("username", &ManualRight::Username),
                      json::F("display_name", &ManualRight::DisplayName),
                      json::F("group_id", &ManualRight::GroupID),
                      json::F("group_name", &ManualRight::GroupName),
                      json::F("expires_at", &ManualRight::ExpiresAt),
                      json::F("created_at", &ManualRight::CreatedAt)};
  }
};

// What SyncIdpMembers changed.
struct IdpSync {
  std::vector<int64_t> Added;
  std::vector<int64_t> Removed;
};

// ---- SCIM ----

// SCIM modes of a group (column scim).
inline constexpr int SCIMModeNone = 0;       // invisible to SCIM
inline constexpr int SCIMModeCreated = 1;    // created by SCIM; deleting it deletes the group
inline constexpr int SCIMModeTakenOver = 2;  // an existing group; deleting it gives it back

// The SCIM view of a group.
struct SCIMGroup {
  int64_t ID = 0;
  std::string Name;
  std::string ExternalID;
  int Mode = SCIMModeNone;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// One page of a SCIM list and the number of all matches.
template <class T>
struct SCIMPage {
  std::vector<T> Items;
  int64_t Total = 0;
};

// SaveSCIMGroup's result.
struct SCIMGroupSaved {
  SCIMGroup Group;
  bool Created = false;
};

}  // namespace tp::store
