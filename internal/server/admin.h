// Administration types of package server: the reply forms of API tokens and accounts, the group
// body with its checks, and the emergency administrator reset that the entry point runs from the
// command line.
//
// Thread-safety: plain values and stateless functions; ResetAdmin uses only the store it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/server/signin.h"
#include "internal/store/accounts.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// One API token in replies: the stored record, its state by the clock and, only in the reply to
// its creation, the full token text.
struct tokenOut : store::APIToken {
  bool Expired = false;  // has an expiry and now is at or past it
  bool Active = false;   // neither revoked nor expired
  std::string Token;

  static auto JSONFields() {
    return json::List{store::APIToken::JSONFields(), json::F("expired", &tokenOut::Expired),
                      json::F("active", &tokenOut::Active), json::OmitEmpty("token", &tokenOut::Token)};
  }
};

// One account in administration replies: the user object and its groups (null when they could
// not be read).
struct userRow : store::User {
  std::optional<std::vector<groupRef>> Groups;

  static auto JSONFields() { return json::List{store::User::JSONFields(), json::F("groups", &userRow::Groups)}; }
};

// The body of a group creation or change.
struct groupBody {
  std::string Name;
  std::string Description;
  std::optional<bool> SCIMAllowed;

  static auto JSONFields() {
    return json::List{json::F("name", &groupBody::Name), json::F("description", &groupBody::Description),
                      json::F("scim_allowed", &groupBody::SCIMAllowed)};
  }
  // Trims name and description in place and checks them; the coded error is answered with 400.
  Err check();
};

// What the emergency reset hands back.
struct ResetResult {
  std::string Password;  // the new password, to be shown once
  bool Created = false;  // the account did not exist and was made
};

// Makes the local account name (trimmed) an enabled administrator with a new random password
// and removes its second factor, recovery codes, sessions, passkeys and API tokens; creates the
// account when there is none. Errors: "invalid username %q", any store error, "%s is not a local
// account". Works on the store alone; writes the audit entry "admin.reset" as "cli".
Result<ResetResult> ResetAdmin(store::Store& st, std::string_view name);

}  // namespace tp::server
