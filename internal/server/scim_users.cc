// The SCIM User resource: listing, reading, provisioning or taking over accounts, changing them by
// replacement or PATCH, and deactivating them. SCIM manages only accounts with the SCIM flag and
// never an administrator.
#include "internal/auth/text.h"
#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/server/scim.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

using boost::json::array;
using boost::json::object;

const std::vector<scimAttr> kUserFilters = {{"username", "username"},
                                            {"externalid", "external"},
                                            {"emails.value", "email"}};

// Attributes of the core User schema that accounts do not keep: understood, and ignored.
bool notKept(std::string_view attr) {
  static constexpr std::string_view kNames[] = {
      "nickname", "profileurl",      "title", "usertype", "preferredlanguage", "locale", "timezone",
      "password", "phonenumbers",    "ims",   "photos",   "addresses",         "groups", "entitlements",
      "roles",    "x509certificates"};
  for (std::string_view n : kNames) {
    if (attr == n) return true;
  }
  return false;
}

// The sub-attributes of an e-mail address; only "value" is kept.
bool emailSub(std::string_view sub) {
  return sub.empty() || sub == "value" || sub == "type" || sub == "primary" || sub == "display";
}

}  // namespace

// ---- Attributes ----

void scimUserAttrs::set(std::string_view key, const boost::json::value& v) {
  if (auto p = scimParsePath(key, kSCIMUserSchema)) set(*p, v, scimHow::body);
}

bool scimUserAttrs::set(const scimPath& p, const boost::json::value& v, scimHow how) {
  if (p.extension || notKept(p.attr)) return true;
  const bool plain = !p.filtered && p.sub.empty();
  if (p.attr == "emails") {
    if (!emailSub(p.sub)) return false;
    if (p.filtered) {
      auto addressed = addressesStored(p.filter);
      if (!addressed) return false;
      if (!*addressed) return true;  // an address of another type: not kept
    }
    if (p.sub != "value" && !p.sub.empty()) return true;  // type, primary, display: not kept
    if (!p.filtered) {
      setEmails(v, how);
    } else if (v.is_string()) {
      // The filter names the kept address: the value, or the element with its value.
      email = std::string(auth::TrimSpace(v.get_string()));
    } else if (const auto* value = v.is_object() ? v.get_object().if_contains("value") : nullptr;
               value && !scimText(*value).empty()) {
      email = scimText(*value);
    }
    return true;
  }
  if (p.attr == "name") {
    if (p.filtered) return false;
    if (p.sub.empty()) {
      if (v.is_object()) {
        for (const auto& [k, m] : v.get_object()) set("name." + std::string(k), m);
      }
    } else if (p.sub == "formatted") {
      formatted = scimText(v);
    } else if (p.sub == "givenname") {
      givenName = scimText(v);
    } else if (p.sub == "familyname") {
      familyName = scimText(v);
    } else if (p.sub != "middlename" && p.sub != "honorificprefix" && p.sub != "honorificsuffix") {
      return false;
    }
    return true;
  }
  if (!plain) return false;
  if (p.attr == "username") {
    userName = scimText(v);
  } else if (p.attr == "externalid") {
    externalID = scimText(v);
  } else if (p.attr == "displayname") {
    displayName = scimText(v);
  } else if (p.attr == "active") {
    if (auto [b, ok] = scimBool(v); ok) active = b;
  } else {
    return false;
  }
  return true;
}

bool scimUserAttrs::remove(const scimPath& p) {
  if (p.extension || notKept(p.attr)) return true;
  if (p.attr == "emails") {
    if (!emailSub(p.sub)) return false;
    if (p.filtered) {
      auto addressed = addressesStored(p.filter);
      if (!addressed) return false;
      if (!*addressed) return true;
    }
    if (p.sub.empty() || p.sub == "value") email = "";
    return true;
  }
  if (p.attr == "name") {
    if (p.filtered) return false;
    if (p.sub == "formatted") displayName = "";
    return true;
  }
  if (p.filtered || !p.sub.empty()) return false;
  if (p.attr == "externalid") {
    externalID = "";
  } else if (p.attr == "displayname") {
    displayName = "";
  } else if (p.attr != "username" && p.attr != "active") {
    return false;  // the user name and the active flag cannot be removed: nothing happens
  }
  return true;
}

std::optional<bool> scimUserAttrs::addressesStored(const std::vector<scimCond>& filter) const {
  // The kept address as an element: of type work, primary, with the address (none when empty).
  const std::string current = email.value_or(storedEmail);
  bool all = true;
  for (const scimCond& c : filter) {
    if (c.attr == "type") {
      all = all && c.value.is_string() && LowerASCII(auth::TrimSpace(c.value.get_string())) == "work";
    } else if (c.attr == "primary") {
      auto [b, ok] = scimBool(c.value);
      all = all && ok && b;
    } else if (c.attr == "value") {
      all = all && c.value.is_string() && !current.empty() &&
            auth::FoldCase(auth::TrimSpace(c.value.get_string())) == auth::FoldCase(current);
    } else if (c.attr != "display") {
      return std::nullopt;
    } else {
      all = false;  // a display text is not kept, so none matches
    }
  }
  return all;
}

void scimUserAttrs::setEmails(const boost::json::value& v, scimHow how) {
  if (v.is_string()) {
    email = std::string(auth::TrimSpace(v.get_string()));
    return;
  }
  boost::json::array one;
  const boost::json::array* list = v.is_array() ? &v.get_array() : nullptr;
  if (v.is_object()) {
    one.push_back(v);
    list = &one;
  }
  if (!list) return;
  // Primary first, then work. A body or a replacement names every address, so without either the
  // first other one is taken (an empty list clears); an add only adds, so an address of another
  // type leaves the kept one alone.
  std::optional<std::string> best;
  int bestRank = how == scimHow::add ? 2 : 3;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const object& o = e.get_object();
    const auto* value = o.if_contains("value");
    if (!value || scimText(*value).empty()) continue;
    const auto* t = o.if_contains("type");
    std::string type = t ? LowerASCII(scimText(*t)) : "";
    int rank = 2;
    if (const auto* p = o.if_contains("primary"); p && scimBool(*p).first && scimBool(*p).second) {
      rank = 0;
    } else if (type == "work" || (how == scimHow::add && type.empty())) {
      rank = 1;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = scimText(*value);
    }
  }
  if (best) {
    email = *best;
  } else if (how != scimHow::add) {
    email = "";
  }
}

Err scimUserAttrs::apply(store::User& u) const {
  profile p;
  p.Username = userName;
  p.Email = email;
  if (displayName) {
    p.DisplayName = displayName;
  } else if (formatted) {
    p.DisplayName = formatted;
  } else if (givenName && familyName) {
    // Only both parts make a display name: the parts are not kept, so a part alone would throw
    // the other part of the current name away.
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
  TP_RETURN_IF_ERROR(p.apply(u));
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
  TP_RETURN_IF_ERROR(s.Store.UpdateSCIMUser(u));
  const std::string id = std::to_string(u.ID);
  if (attrs.active && *attrs.active != wasEnabled) {
    TP_RETURN_IF_ERROR(scimSetActive(s, u, *attrs.active));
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
  if (auto byName = Store.SCIMUserByLogin(fresh.Username); byName.ok()) existing = std::move(*byName);
  if (!fresh.Email.empty()) {
    if (auto byMail = Store.SCIMUserByLogin(fresh.Email); byMail.ok()) {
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
  // A SCIM account that SCIM disabled, one that SCIM deleted (no longer flagged, disabled by
  // "scim"), or an active single-sign-on account.
  bool mayTakeOver = (u.SCIM && u.Disabled() && u.DisabledBy != "admin" && !u.IsAdmin()) ||
                     (!u.SCIM && u.Disabled() && u.DisabledBy == "scim" && !u.IsAdmin()) ||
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
  attrs.storedEmail = u->Email;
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
  scimUserAttrs attrs;
  attrs.storedEmail = u->Email;
  Err e = scimEachTarget(body, kSCIMUserSchema, [&](const scimTarget& t) -> Err {
    if (!t.path) return Err();  // a removal without a path changes nothing
    bool understood = t.op == "remove" ? attrs.remove(*t.path)
                                       : attrs.set(*t.path, t.value ? *t.value : boost::json::value(),
                                                   t.op == "add" ? scimHow::add : scimHow::replace);
    // A member of a value without a path that names nothing is ignored, as in a body.
    return understood || t.member ? Err() : scimBadPath(*t.path);
  });
  if (e) return scimReply(w, e);
  if (Err e = scimApplyUser(*this, r, *u, attrs)) return scimReply(w, e);
  replyUser(Store, w, u->ID, scimBase(*this, r), 200);
}

void Server::scimDeleteUser(ResponseWriter& w, Request& r) {
  auto u = scimUser(Store, r);
  if (!u.ok()) return scimReply(w, u.error());
  if (!u->Disabled()) {
    if (Err e = disableAccount(u->ID, true, "scim")) return scimStoreErr(w, e);
  }
  // The account stays, disabled, but leaves SCIM: every SCIM request for it now answers 404, and
  // a later provisioning of the same user name takes it over again.
  if (Err e = Store.DropSCIMUser(u->ID)) return scimStoreErr(w, e);
  auditAs(&r, nullptr, "scim.userDeactivated", "user", std::to_string(u->ID), u->Username, details("via", "delete"));
  w.WriteHeader(204);
}

}  // namespace tp::server
