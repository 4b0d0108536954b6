// The SCIM Group resource: groups created by SCIM or taken over from administrators, and their
// memberships of origin "scim". Memberships of other origins are never touched.
#include "internal/auth/text.h"
#include "internal/server/internal.h"
#include "internal/server/scim.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

using boost::json::array;
using boost::json::object;

// The limit counts decoded characters, not bytes: scimCreateGroup compares it with the size of
// DecodeUTF8's result, so a name of 100 two-byte letters (200 bytes) still passes.
constexpr size_t kMaxSCIMGroupName = 100;

// Pairs a lower-cased attribute with the store's field name: displayName eq "Ops" reaches
// ListSCIMGroups as "name" and "Ops". scimCreateGroup uses the same field name for its own lookup.
const std::vector<scimAttr> kGroupFilters = {{"displayname", "name"}, {"externalid", "external"}};

// Stores a group's name and external id; a name another group holds is a 409 "uniqueness" refusal.
Err renameGroup(store::Store& st, int64_t id, const std::string& name, const std::string& external) {
  // Only the name collision becomes a SCIM refusal; another store error is passed on as it is.
  // Callers hand either one to scimReply.
  Err e = st.RenameSCIMGroup(id, name, external);
  if (e && Is(e, store::ErrGroupNameTaken)) {
    return scimRefusal(409, "uniqueness", "a group with this name already exists");
  }
  return e;
}

// A pending member change of a PATCH.
struct change {
  std::string kind;  // "add", "replace" or "remove"
  // Ids of an add or replace have passed scimMemberIDs. The id of a filtered remove is only
  // parsed, not looked up. A remove of the whole attribute is kept as a "replace" with no ids.
  std::vector<int64_t> ids;
};

// The SCIM accounts a members value names, in order; the refusal's text as the error.
Result<std::vector<int64_t>> scimMemberIDs(store::Store& st, const boost::json::value* v) {
  std::vector<int64_t> ids;
  // Absent and null both mean an empty list here, so a caller for whom a missing "members" means
  // "keep them" has to test for the key itself, as scimReplaceGroup does.
  if (!v || v->is_null()) return ids;
  std::vector<const boost::json::value*> elems;
  if (v->is_object()) {
    // A single object is accepted as a list of one.
    elems.push_back(v);
  } else if (v->is_array()) {
    for (const auto& e : v->get_array()) elems.push_back(&e);
  } else {
    return Error("members must be a list");
  }
  for (const boost::json::value* e : elems) {
    std::string text;
    if (e->is_object()) {
      if (const auto* val = e->get_object().if_contains("value")) text = scimText(*val);
    }
    auto id = scimID(text);
    if (!id) return Error("invalid member value");
    auto u = st.GetUser(*id);
    // Needs an account that is still under SCIM and no administrator. One bad id refuses the whole
    // list, so callers never see a partial one.
    if (!u.ok() || !u->SCIM || u->IsAdmin()) {
      return Error("unknown member " + std::to_string(*id) + " – create the user through SCIM first");
    }
    ids.push_back(*id);
  }
  return ids;
}

// Makes the group's "scim" members equal to ids, inside the caller's transaction.
Err scimReplaceMembers(store::Store& tx, int64_t groupID, const std::vector<int64_t>& ids) {
  // Read before the additions, so the second loop looks only at earlier members. With {1, 2}
  // stored and {2, 3} wanted, 2 and 3 are set and then 1 is dropped; an empty ids drops everyone.
  TP_ASSIGN_OR_RETURN(std::vector<int64_t> current, tx.SCIMMembers(groupID));
  for (int64_t id : ids) TP_RETURN_IF_ERROR(tx.SetSCIMMember(groupID, id, true));
  for (int64_t id : current) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) TP_RETURN_IF_ERROR(tx.SetSCIMMember(groupID, id, false));
  }
  return Err();
}

}  // namespace

boost::json::object scimGroupOut(store::Store& st, const store::SCIMGroup& g, const std::string& base) {
  std::string id = std::to_string(g.ID);
  array members;
  if (auto ids = st.SCIMMembers(g.ID); ids.ok()) {
    for (int64_t uid : *ids) {
      std::string u = std::to_string(uid);
      object m{{"value", u}, {"$ref", base + "/Users/" + u}};
      auto acct = st.GetUser(uid);
      if (acct.ok() && !acct->SCIM) continue;  // deleted through SCIM: gone from SCIM's view
      // The user name stands in for an empty display name. An account that cannot be read stays in
      // the list with its value and $ref but without a display.
      if (acct.ok()) m["display"] = acct->DisplayName.empty() ? acct->Username : acct->DisplayName;
      members.push_back(std::move(m));
    }
  }
  object o{{"schemas", array{"urn:ietf:params:scim:schemas:core:2.0:Group"}},
           {"id", id},
           {"displayName", g.Name},
           {"members", std::move(members)},
           {"meta", object{{"resourceType", "Group"},
                           {"created", scimTime(g.CreatedAt)},
                           {"lastModified", scimTime(g.UpdatedAt)},
                           {"location", base + "/Groups/" + id}}}};
  // An empty external id is left out of the answer instead of being sent as empty text.
  if (!g.ExternalID.empty()) o["externalId"] = g.ExternalID;
  return o;
}

// An id that does not parse and an id without a SCIM group end in the same 404. A group that
// exists but is not under SCIM counts as not found too.
Result<store::SCIMGroup> scimGroup(store::Store& st, const Request& r) {
  if (auto id = scimID(r.PathValue("id"))) {
    if (auto g = st.SCIMGroupByID(*id); g.ok()) return std::move(*g);
  }
  return scimRefusal(404, "", "group not found");
}

// Answers the group as read again.
static void replyGroup(store::Store& st, ResponseWriter& w, int64_t id, const std::string& base, int status) {
  auto g = st.SCIMGroupByID(id);
  if (!g.ok()) return scimStoreErr(w, g.error());
  scimJSON(w, status, scimGroupOut(st, *g, base));
}

void Server::scimListGroups(ResponseWriter& w, Request& r) {
  auto filter = scimFilter(r.Query("filter"), kGroupFilters);
  if (!filter.ok()) return scimErr(w, 400, "invalidFilter", filter.error().Text());
  auto [start, count] = scimPaging(r);
  // SCIM counts from 1 and the store from 0: startIndex=7&count=5 reads five groups from offset 6.
  // The answer below repeats the 1-based start.
  auto page = Store.ListSCIMGroups(filter->first, filter->second, start - 1, count);
  if (!page.ok()) return scimErr(w, 500, "", "internal error");
  std::string base = scimBase(*this, r);
  array out;
  for (const store::SCIMGroup& g : page->Items) out.push_back(scimGroupOut(Store, g, base));
  scimList(w, std::move(out), page->Total, start);
}

void Server::scimGetGroup(ResponseWriter& w, Request& r) {
  auto g = scimGroup(Store, r);
  if (!g.ok()) return scimReply(w, g.error());
  scimJSON(w, 200, scimGroupOut(Store, *g, scimBase(*this, r)));
}

void Server::scimCreateGroup(ResponseWriter& w, Request& r) {
  boost::json::value body;
  // On false the refusal is already written, so the handler only returns. get_object below
  // requires that the body is an object by then.
  if (!scimDecode(w, r, body)) return;
  const object& o = body.get_object();
  std::string name;
  // Reduced to its visible form before the checks, so that the length, the search for a namesake
  // and the stored name all work on the same text.
  if (const auto* v = o.if_contains("displayName")) name = auth::VisibleName(scimText(*v));
  if (name.empty() || auth::DecodeUTF8(name).size() > kMaxSCIMGroupName) {
    return scimErr(w, 400, "invalidValue", "displayName is required (max. 100 characters)");
  }
  auto ids = scimMemberIDs(Store, o.if_contains("members"));
  if (!ids.ok()) return scimErr(w, 400, "invalidValue", ids.error().Text());
  // Looks among SCIM groups only, and one row is enough because just Total is read. A namesake
  // outside SCIM is left to SaveSCIMGroup, which takes it over if it is released and otherwise
  // fails with ErrGroupNotReleased.
  auto same = Store.ListSCIMGroups("name", name, 0, 1);
  if (!same.ok()) return scimStoreErr(w, same.error());
  if (same->Total > 0) return scimErr(w, 409, "uniqueness", "a group with this displayName already exists");
  std::string external;
  if (const auto* v = o.if_contains("externalId")) external = scimText(*v);

  store::SCIMGroupSaved saved;
  // Group and memberships share one transaction, so a failing member does not leave a group with
  // half its list. Members are only added: a group taken over keeps those it had.
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(saved, tx.SaveSCIMGroup(name, external));
    for (int64_t id : *ids) TP_RETURN_IF_ERROR(tx.SetSCIMMember(saved.Group.ID, id, true));
    return Err();
  });
  if (e && Is(e, store::ErrGroupNotReleased)) {
    return scimErr(w, 409, "uniqueness", "a group with this displayName already exists and is not released for SCIM");
  }
  if (e) return scimStoreErr(w, e);
  invalidatePerms();
  // The count is that of the ids in the request, with a repeated id counted twice; earlier members
  // of a group taken over are not in it.
  auditAs(&r, nullptr, saved.Created ? "scim.groupCreated" : "scim.groupAdopted", "group",
          std::to_string(saved.Group.ID), saved.Group.Name, details("members", int64_t(ids->size())));
  std::string base = scimBase(*this, r);
  w.Headers().Set("Location", base + "/Groups/" + std::to_string(saved.Group.ID));
  replyGroup(Store, w, saved.Group.ID, base, 201);
}

void Server::scimReplaceGroup(ResponseWriter& w, Request& r) {
  auto g = scimGroup(Store, r);
  if (!g.ok()) return scimReply(w, g.error());
  boost::json::value body;
  if (!scimDecode(w, r, body)) return;
  const object& o = body.get_object();
  // The stored values are the starting point, so an attribute missing from the body keeps its
  // value. A displayName with nothing visible in it is ignored here, while creation refuses it.
  std::string name = g->Name, external = g->ExternalID;
  if (const auto* v = o.if_contains("displayName")) {
    if (std::string n = auth::VisibleName(scimText(*v)); !n.empty()) name = std::move(n);
  }
  if (const auto* v = o.if_contains("externalId")) external = scimText(*v);
  if (Err e = renameGroup(Store, g->ID, name, external)) return scimReply(w, e);
  // The test for the key separates "leave the members alone" from null or an empty list, which
  // both remove every "scim" member.
  if (o.contains("members")) {
    auto ids = scimMemberIDs(Store, o.if_contains("members"));
    if (!ids.ok()) return scimErr(w, 400, "invalidValue", ids.error().Text());
    Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) { return scimReplaceMembers(tx, g->ID, *ids); });
    if (e) return scimStoreErr(w, e);
  }
  invalidatePerms();
  auditAs(&r, nullptr, "scim.groupUpdated", "group", std::to_string(g->ID), name);
  replyGroup(Store, w, g->ID, scimBase(*this, r), 200);
}

void Server::scimPatchGroup(ResponseWriter& w, Request& r) {
  auto g = scimGroup(Store, r);
  if (!g.ok()) return scimReply(w, g.error());
  boost::json::value body;
  if (!scimDecode(w, r, body)) return;
  std::string name = g->Name, external = g->ExternalID;
  // The callback below only gathers name, external id and member changes. Writing starts after the
  // last operation is accepted, so a bad path in the second operation also stops the first.
  std::vector<change> changes;
  Err refused = scimEachTarget(body, kSCIMGroupSchema, [&](const scimTarget& t) -> Err {
    const boost::json::value* value = t.value;
    if (!t.path) return scimRefusal(400, "invalidPath", "unsupported path ");
    const scimPath& p = *t.path;
    // True for a bare attribute: no extension schema, no filter in brackets and no sub-attribute.
    const bool plain = !p.extension && !p.filtered && p.sub.empty();
    if (plain && p.attr == "displayname") {
      if (std::string n = value ? auth::VisibleName(scimText(*value)) : ""; !n.empty()) name = std::move(n);
    } else if (plain && p.attr == "externalid") {
      // An operation without a value clears the external id, whereas a missing or invisible
      // displayName leaves the name as it is.
      external = value ? scimText(*value) : "";
    } else if (plain && p.attr == "members") {
      if (t.op == "remove" && (!value || value->is_null())) {
        changes.push_back({"replace", {}});
        return Err();
      }
      // An add adds to the members the group has, also without a path; only a replace replaces.
      auto ids = scimMemberIDs(Store, value);
      if (!ids.ok()) return scimRefusal(400, "invalidValue", ids.error().Text());
      // A remove that carries a value also lands here and takes out just the accounts listed.
      changes.push_back({t.op, std::move(*ids)});
    } else if (t.member) {
      // Other members of a value without a path are ignored, as in a body.
    } else if (t.op == "remove" && p.attr == "members" && p.filtered && p.sub.empty() && p.filter.size() == 1 &&
               p.filter[0].attr == "value") {
      // Takes members[value eq "7"] with the id as a string; an unquoted 7 is refused.
      const boost::json::value& v = p.filter[0].value;
      auto id = v.is_string() ? scimID(std::string(v.get_string())) : std::nullopt;
      if (!id) return scimRefusal(400, "invalidValue", "invalid member value");
      changes.push_back({"remove", {*id}});
    } else {
      return scimBadPath(p);
    }
    return Err();
  });
  if (refused) return scimReply(w, refused);
  if (name != g->Name || external != g->ExternalID) {
    if (Err e = renameGroup(Store, g->ID, name, external)) return scimReply(w, e);
  }
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    // Applied in the order of the request, as later changes build on earlier ones: from {ann},
    // adding bob and then removing ann leaves {bob}.
    for (const change& c : changes) {
      if (c.kind == "replace") {
        TP_RETURN_IF_ERROR(scimReplaceMembers(tx, g->ID, c.ids));
        continue;
      }
      for (int64_t id : c.ids) TP_RETURN_IF_ERROR(tx.SetSCIMMember(g->ID, id, c.kind == "add"));
    }
    return Err();
  });
  if (e) return scimStoreErr(w, e);
  invalidatePerms();
  auditAs(&r, nullptr, "scim.groupUpdated", "group", std::to_string(g->ID), name);
  replyGroup(Store, w, g->ID, scimBase(*this, r), 200);
}

void Server::scimDeleteGroup(ResponseWriter& w, Request& r) {
  auto g = scimGroup(Store, r);
  if (!g.ok()) return scimReply(w, g.error());
  if (Err e = Store.DeleteSCIMGroup(g->ID)) return scimStoreErr(w, e);
  // g was read before the deletion and still tells the mode. A group SCIM created is gone, and its
  // sign-on mappings go with it; one taken over lives on as an ordinary group.
  const bool deleted = g->Mode == store::SCIMModeCreated;
  if (deleted) ssoDropGroup(g->ID);
  invalidatePerms();
  auditAs(&r, nullptr, "scim.groupDeleted", "group", std::to_string(g->ID), g->Name, details("deleted", deleted));
  w.WriteHeader(204);
}

}  // namespace tp::server
