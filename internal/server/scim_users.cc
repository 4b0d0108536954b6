// The SCIM User resource: listing, reading, provisioning or taking over accounts, changing them by
// replacement or PATCH, and deactivating them. SCIM manages only accounts with the SCIM flag and
// never an administrator.
#include "internal/auth/text.h"
#include "internal/server/internal.h"
#include "internal/server/scim.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

using boost::json::array;
using boost::json::object;

const std::vector<scimAttr> kUserFilters = {
    {"username", "username"}, {"externalid", "external"}, {"emails.value", "email"}};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool emailsPath(std::string_view p) {
  return p == "emails" || p == "emails.value" || (p.size() >= 7 && p.rfind("emails[", 0) == 0);
}

std::string trimmedText(const boost::json::value& v) {
  return v.is_string() ? std::string(auth::TrimSpace(v.get_string())) : "";
}

// One PATCH operation.
struct scimOp {
  std::string op;  // as sent
  std::string path;
  const boost::json::value* value = nullptr;  // into the decoded body; null when absent
};

// The operations of a PATCH body.
Result<std::vector<scimOp>> scimPatchOps(const boost::json::value& body) {
  const auto* ops = memberCI(body.get_object(), "Operations");
  if (!ops || !ops->is_array() || ops->get_array().empty()) {
    return scimRefusal(400, "invalidSyntax", "Operations is required");
  }
  std::vector<scimOp> out;
  for (const auto& e : ops->get_array()) {
    scimOp op;
    if (e.is_object()) {
      const object& o = e.get_object();
      if (const auto* v = memberCI(o, "op"); v && v->is_string()) op.op = std::string(v->get_string());
      if (const auto* v = memberCI(o, "path"); v && v->is_string()) op.path = std::string(v->get_string());
      op.value = memberCI(o, "value");
    }
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

// ---- Attributes ----

void scimUserAttrs::set(std::string_view rawPath, const boost::json::value& v) {
  std::string path = lowerASCII(rawPath);
  if (path.size() >= 7 && path.rfind("emails[", 0) == 0) path = "emails.value";
  if (path == "username") {
    userName = trimmedText(v);
  } else if (path == "externalid") {
    externalID = trimmedText(v);
  } else if (path == "displayname") {
    displayName = trimmedText(v);
  } else if (path == "name") {
    if (!v.is_object()) return;
    for (const auto& [k, m] : v.get_object()) set("name." + std::string(k), m);
  } else if (path == "name.formatted") {
    formatted = trimmedText(v);
  } else if (path == "name.givenname") {
    givenName = trimmedText(v);
  } else if (path == "name.familyname") {
    familyName = trimmedText(v);
  } else if (path == "emails" || path == "emails.value") {
    setEmails(v);
  } else if (path == "active") {
    if (auto [b, ok] = scimBool(v); ok) active = b;
  }
}

void scimUserAttrs::setEmails(const boost::json::value& v) {
  if (v.is_string()) {
    email = std::string(auth::TrimSpace(v.get_string()));
    return;
  }
  if (!v.is_array()) return;
  std::optional<std::string> best;
  int bestRank = 3;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) continue;
    const object& o = e.get_object();
    const auto* value = o.if_contains("value");
    if (!value || trimmedText(*value).empty()) continue;
    int rank = 2;
    if (const auto* p = o.if_contains("primary"); p && scimBool(*p).first && scimBool(*p).second) {
      rank = 0;
    } else if (const auto* t = o.if_contains("type"); t && lowerASCII(trimmedText(*t)) == "work") {
      rank = 1;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = trimmedText(*value);
    }
  }
  email = best.value_or("");
}

Err scimUserAttrs::apply(store::User& u) const {
  profile p;
  p.Username = userName;
  p.Email = email;
  if (displayName) {
    p.DisplayName = displayName;
  } else if (formatted) {
    p.DisplayName = formatted;
  } else if (givenName || familyName) {
    std::string joined;
    for (const auto& part : {givenName.value_or(""), familyName.value_or("")}) {
      std::string_view rest = part;
      while (!rest.empty()) {
        size_t b = 0;
        while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
        size_t e = b;
        while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
        if (e > b) joined += (joined.empty() ? "" : " ") + std::string(rest.substr(b, e - b));
        rest = rest.substr(e);
      }
    }
    p.DisplayName = joined;
  }
  TP_RETURN_IF_ERROR(p.apply(u), "");
  if (externalID) u.SCIMID = *externalID;
  return Err();
}

boost::json::object scimUserOut(store::Store& st, const store::User& u, const std::string& base) {
  std::string id = std::to_string(u.ID);
  object o{{"schemas", array{"urn:ietf:params:scim:schemas:core:2.0:User"}},
           {"id", id},
           {"userName", u.Username},
           {"displayName", u.DisplayName},
           {"name", object{{"formatted", u.DisplayName}}},
           {"active", !u.Disabled()},
           {"meta", object{{"resourceType", "User"},
                           {"created", scimTime(u.CreatedAt)},
                           {"lastModified", scimTime(u.UpdatedAt)},
                           {"location", base + "/Users/" + id}}}};
  if (!u.SCIMID.empty()) o["externalId"] = u.SCIMID;
  if (!u.Email.empty()) o["emails"] = array{object{{"value", u.Email}, {"type", "work"}, {"primary", true}}};
  array groups;
  if (auto gs = st.SCIMGroupsOf(u.ID); gs.ok()) {
    for (const store::SCIMGroup& g : *gs) {
      std::string gid = std::to_string(g.ID);
      groups.push_back(object{{"value", gid}, {"display", g.Name}, {"$ref", base + "/Groups/" + gid}});
    }
  }
  o["groups"] = std::move(groups);
  return o;
}

// ---- Helpers ----

Result<store::User> scimUser(store::Store& st, const Request& r) {
  auto id = scimID(r.PathValue("id"));
  if (id) {
    auto u = st.GetUser(*id);
    if (u.ok() && u->SCIM && !u->IsAdmin()) return std::move(*u);
  }
  return scimRefusal(404, "", "user not found");
}

namespace {

// Sets the account's active state as SCIM may: an account an administrator disabled stays so.
Err scimSetActive(Server& s, const store::User& u, bool active) {
  if (active) {
    if (u.Disabled() && u.DisabledBy == "admin") return Err();
    return s.disableAccount(u.ID, false, "");
  }
  if (u.Disabled()) return Err();
  return s.disableAccount(u.ID, true, "scim");
}

// Applies collected attributes to u, stores them and audits.
Err scimApplyUser(Server& s, Request& r, store::User u, const scimUserAttrs& attrs) {
  const bool wasEnabled = !u.Disabled();
  if (Err e = attrs.apply(u)) return scimRefusal(400, "invalidValue", errMessage(e));
  TP_RETURN_IF_ERROR(s.Store.UpdateSCIMUser(u), "");
  const std::string id = std::to_string(u.ID);
  if (attrs.active && *attrs.active != wasEnabled) {
    TP_RETURN_IF_ERROR(scimSetActive(s, u, *attrs.active), "");
    std::string action = "scim.userDeactivated";
    if (*attrs.active) action = u.DisabledBy == "admin" ? "scim.activationIgnored" : "scim.userActivated";
    s.auditAs(&r, nullptr, action, "user", id, u.Username);
    return Err();
  }
  s.auditAs(&r, nullptr, "scim.userUpdated", "user", id, u.Username);
  return Err();
}

}  // namespace

// Answers the account as read again (a vanished account: 404).
static void replyUser(store::Store& st, ResponseWriter& w, int64_t id, const std::string& base, int status) {
  auto u = st.GetUser(id);
  if (!u.ok()) return scimStoreErr(w, u.error());
  scimJSON(w, status, scimUserOut(st, *u, base));
}

// ---- Routes ----

void Server::scimListUsers(ResponseWriter& w, Request& r) {
  auto filter = scimFilter(r.Query("filter"), kUserFilters);
  if (!filter.ok()) return scimErr(w, 400, "invalidFilter", filter.error().Text());
  auto [start, count] = scimPaging(r);
  auto page = Store.ListSCIMUsers(filter->first, filter->second, start - 1, count);
  if (!page.ok()) return scimErr(w, 500, "", "internal error");
  std::string base = scimBase(*this, r);
  array out;
  for (const store::User& u : page->Items) out.push_back(scimUserOut(Store, u, base));
  scimList(w, std::move(out), page->Total, start);
}

void Server::scimGetUser(ResponseWriter& w, Request& r) {
  auto u = scimUser(Store, r);
  if (!u.ok()) return scimReply(w, u.error());
  scimJSON(w, 200, scimUserOut(Store, *u, scimBase(*this, r)));
}

void Server::scimCreateUser(ResponseWriter& w, Request& r) {
  boost::json::value body;
  if (!scimDecode(w, r, body)) return;
  scimUserAttrs attrs;
  for (const auto& [k, v] : body.get_object()) attrs.set(k, v);
  if (!attrs.userName || attrs.userName->empty()) return scimErr(w, 400, "invalidValue", "userName is required");
  store::User fresh;
  if (Err e = attrs.apply(fresh)) return scimErr(w, 400, "invalidValue", errMessage(e));

  std::optional<store::User> existing;
  if (auto byName = Store.UserByLogin(fresh.Username); byName.ok()) existing = std::move(*byName);
  if (!fresh.Email.empty()) {
    if (auto byMail = Store.UserByLogin(fresh.Email); byMail.ok()) {
      if (existing && existing->ID != byMail->ID) {
        return scimErr(w, 409, "uniqueness", "userName and e-mail address belong to different accounts");
      }
      existing = std::move(*byMail);
    }
  }
  const bool active = attrs.active.value_or(true);
  const std::string base = scimBase(*this, r);
  if (!existing) {
    if (!active) fresh.DisabledAt = Unix(now());
    if (Err e = Store.CreateSCIMUser(fresh)) return scimStoreErr(w, e);
    auditAs(&r, nullptr, "scim.userCreated", "user", std::to_string(fresh.ID), fresh.Username,
            object{{"email", fresh.Email}, {"active", active}});
    w.Headers().Set("Location", base + "/Users/" + std::to_string(fresh.ID));
    return replyUser(Store, w, fresh.ID, base, 201);
  }
  store::User& u = *existing;
  bool mayTakeOver = (u.SCIM && u.Disabled() && u.DisabledBy != "admin" && !u.IsAdmin()) ||
                     (!u.SCIM && u.AuthSource == "oidc" && !u.IsAdmin() && !u.Disabled());
  if (!mayTakeOver) {
    return scimErr(w, 409, "uniqueness", "an account with this userName or e-mail address already exists");
  }
  u.Username = fresh.Username;
  if (!fresh.Email.empty()) u.Email = fresh.Email;
  if (!fresh.DisplayName.empty()) u.DisplayName = fresh.DisplayName;
  u.SCIMID = attrs.externalID.value_or("");
  if (Err e = Store.UpdateSCIMUser(u)) return scimStoreErr(w, e);
  if (Err e = scimSetActive(*this, u, active)) return scimStoreErr(w, e);
  auditAs(&r, nullptr, "scim.userAdopted", "user", std::to_string(u.ID), u.Username, details("active", active));
  w.Headers().Set("Location", base + "/Users/" + std::to_string(u.ID));
  replyUser(Store, w, u.ID, base, 201);
}

void Server::scimReplaceUser(ResponseWriter& w, Request& r) {
  auto u = scimUser(Store, r);
  if (!u.ok()) return scimReply(w, u.error());
  boost::json::value body;
  if (!scimDecode(w, r, body)) return;
  scimUserAttrs attrs;
  for (const auto& [k, v] : body.get_object()) attrs.set(k, v);
  if (attrs.userName && attrs.userName->empty()) {
    return scimErr(w, 400, "invalidValue", "userName must not be empty");
  }
  if (Err e = scimApplyUser(*this, r, *u, attrs)) return scimReply(w, e);
  replyUser(Store, w, u->ID, scimBase(*this, r), 200);
}

void Server::scimPatchUser(ResponseWriter& w, Request& r) {
  auto u = scimUser(Store, r);
  if (!u.ok()) return scimReply(w, u.error());
  boost::json::value body;
  if (!scimDecode(w, r, body)) return;
  auto ops = scimPatchOps(body);
  if (!ops.ok()) return scimReply(w, ops.error());
  static const boost::json::value empty = boost::json::string();
  scimUserAttrs attrs;
  for (const scimOp& op : *ops) {
    std::string kind = lowerASCII(op.op);
    const boost::json::value& value = op.value ? *op.value : boost::json::value();
    if (kind == "add" || kind == "replace") {
      std::string path;
      for (char c : op.path) {
        if (c != ' ') path += c;
      }
      if (!path.empty()) {
        attrs.set(path, value);
      } else if (value.is_object()) {
        for (const auto& [k, v] : value.get_object()) attrs.set(k, v);
      }
    } else if (kind == "remove") {
      std::string path = lowerASCII(op.path);
      if (emailsPath(path)) {
        attrs.email = "";
      } else if (path == "externalid") {
        attrs.externalID = "";
      } else if (path == "displayname" || path == "name.formatted") {
        attrs.set("displayName", empty);
      }
    } else {
      return scimErr(w, 400, "invalidSyntax", "unknown operation " + op.op);
    }
  }
  if (Err e = scimApplyUser(*this, r, *u, attrs)) return scimReply(w, e);
  replyUser(Store, w, u->ID, scimBase(*this, r), 200);
}

void Server::scimDeleteUser(ResponseWriter& w, Request& r) {
  auto u = scimUser(Store, r);
  if (!u.ok()) return scimReply(w, u.error());
  if (!u->Disabled()) {
    if (Err e = disableAccount(u->ID, true, "scim")) return scimStoreErr(w, e);
  }
  auditAs(&r, nullptr, "scim.userDeactivated", "user", std::to_string(u->ID), u->Username, details("via", "delete"));
  w.WriteHeader(204);
}

}  // namespace tp::server
