// SCIM provisioning subsystem of package server (private header): the settings document "scim"
// with its one bearer token, the SCIM state (the last recorded use), the writers of SCIM answers
// (resources, errors, lists), body decoding, the filter and paging rules, and the attribute
// collection of the User resource.
//
// Thread-safety: `scimState` holds one atomic; the records are plain values and the free
// functions are stateless (each writer writes only to the writer it is given).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/store/accounts.h"

namespace tp::store {
class Store;
}  // namespace tp::store

namespace tp::server {

class Server;

// The settings document "scim".
struct scimSettings {
  bool Enabled = false;
  std::string TokenHash;  // HashToken of the current token; empty: none
  std::string TokenHint;  // its last four characters
  int64_t TokenAt = 0;
  std::string TokenBy;
  int64_t LastUsedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("enabled", &scimSettings::Enabled),
                      json::F("token_hash", &scimSettings::TokenHash),
                      json::F("token_hint", &scimSettings::TokenHint),
                      json::F("token_at", &scimSettings::TokenAt),
                      json::F("token_by", &scimSettings::TokenBy),
                      json::F("last_used_at", &scimSettings::LastUsedAt)};
  }
};

// The document, with the last use of "scim_used" merged in; defaults when missing or unreadable.
scimSettings readSCIMSettings(store::Store& st);

// What lives in memory for the process: the last stored use (Unix seconds, 0 at start). The
// overall request limit is the server's scimRate (ratelimit.h).
class scimState {
 public:
  std::atomic<int64_t> used{0};
};

// ---- Writers ----

// A SCIM answer: "application/scim+json; charset=utf-8", no-store, the status, the value and a
// newline. Headers set before (Location) stay.
void scimJSON(http::ResponseWriter& w, int status, const boost::json::value& v);
// The SCIM error object; an empty type leaves "scimType" out.
void scimErr(http::ResponseWriter& w, int status, std::string_view type, std::string_view detail);
boost::json::object scimErrObject(int status, std::string_view type, std::string_view detail);
// Whether path is one of SCIM's (its answers take SCIM's form).
bool isSCIMPath(std::string_view path);
// Puts an error the transport answered itself into SCIM's error form: its status, and as the
// detail the "error" of its JSON body or else its text.
void scimOwnAnswer(http::OwnAnswer& a);
// A list reply with status 200.
void scimList(http::ResponseWriter& w, boost::json::array resources, int64_t total, int64_t start);
// Store errors: not found 404, name conflicts 409 "uniqueness", anything else 500.
void scimStoreErr(http::ResponseWriter& w, const Err& err);
// A SCIM refusal that a helper returns: the status, the "scimType" ("" for none) and the detail.
Err scimRefusal(int status, std::string_view type, std::string detail);
// The one SCIM error mapper of the handlers: a SCIM refusal with its own status and type,
// everything else as scimStoreErr. err must not be empty.
void scimReply(http::ResponseWriter& w, const Err& err);
// The English message of the coded error in err's chain, else err's text.
std::string errMessage(const Err& err);
// Reads the body (at most 1 MiB) as one JSON value; on false the 400 "invalidSyntax" answer has
// been written.
bool scimDecode(http::ResponseWriter& w, http::Request& r, boost::json::value& out);
// The text lower-cased in ASCII.
// The trimmed text of a JSON string; empty for any other value.
std::string scimText(const boost::json::value& v);
// The member of o whose key equals key without regard to (ASCII) case, or nullptr.
const boost::json::value* memberCI(const boost::json::object& o, std::string_view key);

// ---- Rules ----

// One accepted filter path (lower-cased) and the store field it narrows.
struct scimAttr {
  std::string_view path;
  std::string_view field;
};
// The store field and value of a filter of the form <attribute> eq "value" ({"", ""} for none);
// the refusal as an error whose text is the detail. Runs in linear time.
Result<std::pair<std::string, std::string>> scimFilter(std::string_view filter, const std::vector<scimAttr>& table);
// The effective start index (from 1) and count (0 to 200, 100 when absent).
std::pair<int64_t, int64_t> scimPaging(const http::Request& r);
// A truth value: booleans, and the texts "true"/"false" in any case; second false when the
// value is neither.
std::pair<bool, bool> scimBool(const boost::json::value& v);
// RFC 3339 in UTC with whole seconds and "Z".
std::string scimTime(int64_t unix);
// A decimal 64-bit integer, the whole text.
std::optional<int64_t> scimID(std::string_view s);

// ---- Attribute paths and PATCH operations ----

inline constexpr std::string_view kSCIMUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view kSCIMGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";

// One condition of a value filter in a path: <attr> eq <value>.
struct scimCond {
  std::string attr;          // lower-cased
  boost::json::value value;  // a string, a boolean, a number or null
};

// An attribute path, attr[filter].sub, with the resource's core schema URN taken off.
struct scimPath {
  std::string text;              // as sent, trimmed
  std::string attr;              // lower-cased; empty for a path into a schema extension
  bool extension = false;        // an attribute of a schema extension (never kept)
  bool filtered = false;         // a value filter in brackets follows attr
  std::vector<scimCond> filter;  // its conditions, all of which must hold
  std::string sub;               // the lower-cased sub-attribute; empty for none
};
// The path for the resource of the core schema URN schema; nullopt when it is malformed, its
// filter is not of the form <attr> eq <value> [and ...], or it names another core schema.
std::optional<scimPath> scimParsePath(std::string_view text, std::string_view schema);

// One operation of a PATCH on one attribute.
struct scimTarget {
  std::string op;                             // "add", "replace" or "remove"
  std::optional<scimPath> path;               // nullopt: a removal without a path
  const boost::json::value* value = nullptr;  // into the body; null when absent
  bool member = false;                        // a member of the object value of an add or replace without a path
};
// Reads the operations of a PATCH body and hands fn one target per operation in order; an add or
// replace without a path hands one target per member of its object value (members whose names
// are no attribute paths are skipped; a value that is no object gives none). Refusals, which end
// the walk: no operations (400 "invalidSyntax" "Operations is required"), an unknown operation
// (400 "invalidSyntax" "unknown operation " and the op as sent), a path that does not parse
// (400 "invalidPath" "unsupported path " and the path as sent), or fn's own error.
Err scimEachTarget(const boost::json::value& body, std::string_view schema,
                   const std::function<Err(const scimTarget&)>& fn);
// The refusal of a path that is not understood: 400 "invalidPath" "unsupported path <text>".
Err scimBadPath(const scimPath& p);

// ---- Users ----

// How an attribute is collected: from a POST or PUT body, or by a PATCH add or replace.
enum class scimHow { body, add, replace };

// The attributes collected from a request: each absent or present.
struct scimUserAttrs {
  std::optional<std::string> userName, externalID, displayName, givenName, familyName, email;
  std::optional<bool> active;
  std::optional<std::string> formatted;  // name.formatted: the display name unless one was given
  std::string storedEmail;               // the account's address, which e-mail value filters match

  // Collects one member of a body (unknown names are ignored).
  void set(std::string_view key, const boost::json::value& v);
  // Collects one attribute path with its value; false when the path names no attribute of the
  // User resource (attributes that are not kept are understood and ignored).
  bool set(const scimPath& p, const boost::json::value& v, scimHow how);
  // Removes what the path addresses; false as for set.
  bool remove(const scimPath& p);
  // Checks and copies user name, e-mail address, display name and external id onto u.
  Err apply(store::User& u) const;

 private:
  void setEmails(const boost::json::value& v, scimHow how);
  // Whether a value filter on emails addresses the one kept address; nullopt when it names an
  // attribute of an address that a filter cannot test.
  std::optional<bool> addressesStored(const std::vector<scimCond>& filter) const;
};

// The SCIM base address: the public base and "/scim/v2".
std::string scimBase(Server& s, http::Request& r);
// The SCIM accounts of the path's id (unknown ones: 404 "user not found") and its group.
Result<store::User> scimUser(store::Store& st, const http::Request& r);
Result<store::SCIMGroup> scimGroup(store::Store& st, const http::Request& r);

// The User resource of u under base (the SCIM base address).
boost::json::object scimUserOut(store::Store& st, const store::User& u, const std::string& base);
// The Group resource of g under base.
boost::json::object scimGroupOut(store::Store& st, const store::SCIMGroup& g, const std::string& base);

}  // namespace tp::server
