// The permission API: the mirrored schema, one group's grants and field rules, one group's
// media-folder rules, the effective rights of a user or of the caller, the folder tree; and the
// media-folder scope of a user.
#include <algorithm>
#include <charconv>

#include "internal/auth/text.h"
#include "internal/server/internal.h"
#include "internal/server/perms.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// {"from": [...], "to": [...]} of two action sets.
boost::json::object actionsFromTo(perm::ActionSet from, perm::ActionSet to) {
  return boost::json::object{{"from", boost::json::value_from(perm::Strings(from))},
                             {"to", boost::json::value_from(perm::Strings(to))}};
}

// The folder rules of a group: folder id text → action words (read added). A failed read is none.
boost::json::object groupFileRules(store::Store& st, int64_t groupID) {
  // Keys in the result are compared by nobody here: two stored keys that differ only in spelling
  // come out as two entries, while putGroupFileRules reads them as one folder.
  boost::json::object out;
  auto rs = st.ListAreaRules(groupID);
  if (!rs.ok()) return out;
  for (const auto& ar : *rs) {
    if (!perm::IsFolderKey(ar.Area)) continue;
    // The id text is what follows the seven-character prefix of a folder key. It is passed on as
    // stored, without parsing.
    out[ar.Area.substr(7)] = boost::json::value_from(perm::Strings(perm::Normalize(perm::ActionSet(ar.Actions))));
  }
  return out;
}

// A folder key as a non-negative decimal id.
std::optional<int64_t> folderID(std::string_view key) {
  // from_chars skips no blanks and takes no plus sign. Comparing end with the end of the text
  // refuses a partial match such as "12a", which would otherwise read as 12, and a number too
  // large for int64_t sets ec. "-3" does parse, so the sign needs its own check. Leading zeros
  // pass: "007" gives 7.
  int64_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size() || id < 0) return std::nullopt;
  return id;
}

// Body of putGroupFileRules: folder id text to action words. A folder that is not listed keeps its
// rule.
struct filesBody {
  std::map<std::string, std::vector<std::string>> Folders;
  static auto JSONFields() { return json::List{json::F("folders", &filesBody::Folders)}; }
};

// A partial update: areas and fields that are not named stay as they are. Fields maps an area key
// to field keys and their access word; the optional lets a JSON null stand for "back to the
// default", just like an empty string.
struct permPatch {
  std::map<std::string, std::vector<std::string>> Areas;
  std::map<std::string, std::map<std::string, std::optional<std::string>>> Fields;
  static auto JSONFields() {
    return json::List{json::F("areas", &permPatch::Areas), json::F("fields", &permPatch::Fields)};
  }
};

// Reads the rules from the store on every call rather than from the cached snapshot, so a reply
// sent after a write shows what was stored. Folder rules sit in the same table and are left out,
// because the file-rule handlers serve them. If a read fails, its part stays an empty object.
boost::json::object groupPermPayload(store::Store& st, const store::Group& g) {
  boost::json::object areas, fields;
  if (auto rs = st.ListAreaRules(g.ID); rs.ok()) {
    for (const auto& ar : *rs) {
      if (perm::IsFolderKey(ar.Area)) continue;
      areas[ar.Area] = boost::json::value_from(perm::Strings(perm::Normalize(perm::ActionSet(ar.Actions))));
    }
  }
  if (auto fs = st.ListFieldRules(g.ID); fs.ok()) {
    for (const auto& fr : *fs) {
      // The first field of an area creates a null value here, which has to become an object before
      // as_object() may be used on it. The reference is used up before the next insertion into
      // fields could move it.
      auto& area = fields[fr.Area];
      if (!area.is_object()) area = boost::json::object();
      area.as_object()[fr.Field] = fr.Access;
    }
  }
  return boost::json::object{{"areas", std::move(areas)}, {"fields", std::move(fields)}, {"group", json::ToValue(g)}};
}

}  // namespace

// Gives two CMS error codes a status of their own; replyErr decides for the rest. The folder
// handlers use it where the CMS's folder list is what failed.
void filesFail(ResponseWriter& w, const Err& err) {
  if (apierr::HasCode(err, "cms.notFound")) return writeError(w, 404, err);
  if (apierr::HasCode(err, "cms.conflict")) return writeError(w, 409, err);
  replyErr(w, err);
}

// ---- Folder scope ----

Result<std::unique_ptr<fileScope>> Server::newFileScope(const Context& ctx, const store::User& u) {
  // folders is a callable that may be unset, and calling an empty one would throw, so this check
  // has to come first.
  if (!ws_->folders) return cmsNotConnected();
  auto sc = std::make_unique<fileScope>();
  TP_ASSIGN_OR_RETURN(sc->list, ws_->folders(ctx));
  TP_ASSIGN_OR_RETURN(sc->rules, rules());
  TP_ASSIGN_OR_RETURN(sc->sub, subjectFor(&u));
  TP_ASSIGN_OR_RETURN(std::vector<store::Workspace> all, Store.ListWorkspaces());
  sc->tree = folderTreeOf(sc->list);
  for (const auto& ws : all) {
    // An archived workspace contributes no mounts, so folders reachable only through it drop out
    // of the scope.
    if (ws.Archived) continue;
    TP_ASSIGN_OR_RETURN(std::unique_ptr<wsCtx> c, wsContext(u, ws, nullptr));
    if (!c->canSee()) continue;
    // The cap limits what a mount can give: team members get up to the full file action set,
    // others who can see the workspace only read.
    perm::ActionSet caps = c->isTeam() ? perm::FileActionSet : perm::bit("read");
    for (const auto& m : ws.Mounts) {
      if (m.Kind != "folder") continue;
      // mounts and names run in parallel: entry i of one belongs to entry i of the other.
      // effectiveFiles indexes both with the same i, so push to both or to neither.
      sc->mounts.push_back({m.Ref, caps});
      sc->names.push_back(ws.Name);
    }
  }
  return sc;
}

// Builds one row per folder that lies in at least one mount of the user's scope, with the actions
// in force, the groups they come from and the workspaces that mount it. Any error in building the
// scope ends it without partial rows.
static Result<boost::json::array> effectiveFiles(Server& s, const Context& ctx, const store::User& u) {
  TP_ASSIGN_OR_RETURN(std::unique_ptr<fileScope> sc, s.newFileScope(ctx, u));
  // Folder 0 is not taken from the CMS's list but put in front of it; getFolderTree likewise
  // reports 0 as the parent of a folder that has none.
  std::vector<int64_t> ids = {0};
  for (const auto& f : sc->list) ids.push_back(f.ID);
  std::vector<std::pair<std::string, boost::json::object>> rows;
  for (int64_t id : ids) {
    std::vector<std::string> names;
    for (size_t i = 0; i < sc->mounts.size(); i++) {
      // A workspace may mount both a folder and one of its subfolders. The subfolder then matches
      // two mounts, and the search keeps the name from appearing twice.
      if (sc->tree.Within(id, sc->mounts[i].Root) &&
          std::find(names.begin(), names.end(), sc->names[i]) == names.end()) {
        names.push_back(sc->names[i]);
      }
    }
    // Outside every mount there is no row at all. A folder inside a mount but without any action
    // keeps its row, with empty actions and groups.
    if (names.empty()) continue;
    perm::ActionSet acts = sc->acts(id);
    std::vector<std::string> groups;
    if (acts != 0) {
      // subjectOf loads no groups for an administrator, so the loop below would find nothing to
      // name; the word "admin" stands in.
      if (sc->sub.Admin) {
        groups.push_back("admin");
      } else {
        std::vector<int64_t> chain = sc->tree.Chain(id);
        for (int64_t g : sc->sub.Groups) {
          auto rs = sc->rules->AreaRules.find(g);
          if (rs == sc->rules->AreaRules.end()) continue;
          // A rule on any folder of the chain makes the group count, not just one on the folder
          // itself. A stored rule with no actions counts as none.
          bool holds = std::any_of(chain.begin(), chain.end(), [&](int64_t f) {
            auto it = rs->second.find(perm::FolderKey(f));
            return it != rs->second.end() && it->second != 0;
          });
          if (!holds) continue;
          auto n = sc->rules->GroupNames.find(g);
          groups.push_back(n == sc->rules->GroupNames.end() ? "" : n->second);
        }
      }
    }
    std::string path = folderPath(sc->list, id);
    boost::json::object row{{"id", id},
                            {"path", path},
                            {"actions", boost::json::value_from(perm::Strings(acts))},
                            {"groups", boost::json::value_from(groups)},
                            {"workspaces", boost::json::value_from(names)}};
    // The lower-cased path serves only as the sort key; the row keeps the path's own spelling.
    // Sorted this way "archive" comes before "Brand", which a plain byte comparison would reverse.
    // Rows with equal keys keep the order of ids.
    rows.emplace_back(auth::ToLower(path), std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array out;
  for (auto& [k, row] : rows) out.push_back(std::move(row));
  return out;
}

// ---- Handlers ----

void Server::getCMSSchema(ResponseWriter& w, Request& r) {
  (void)r;
  auto areas = Store.ListCMSAreas();
  if (!areas.ok()) return replyErr(w, areas.error());
  auto fields = Store.ListCMSFields();
  if (!fields.ok()) return replyErr(w, fields.error());
  // Only the areas are sorted here; the fields go out in the order the store returns them.
  std::stable_sort(areas->begin(), areas->end(), [](const store::CMSArea& a, const store::CMSArea& b) {
    return perm::areaLess(perm::Area{.Key = a.Key, .Kind = a.Kind, .Label = a.Label},
                          perm::Area{.Key = b.Key, .Kind = b.Kind, .Label = b.Label});
  });
  writeJSON(w, 200,
            boost::json::value(
                boost::json::object{{"areas", json::ToValue(*areas)},
                                    {"fields", json::ToValue(*fields)},
                                    {"actions", boost::json::value_from(std::vector<std::string>(
                                                    perm::AllActions.begin(), perm::AllActions.end()))}}));
}

void Server::getGroupPermissions(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  writeJSON(w, 200, boost::json::value(groupPermPayload(Store, *g)));
}

// Checks the whole patch first and collects only real differences, then writes them in one
// transaction, drops the snapshot, writes the audit entries and answers with the stored state. An
// invalid key or word anywhere therefore leaves everything unwritten.
void Server::putGroupPermissions(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  permPatch body;
  if (!decode(w, r, body)) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  // rs points into the snapshot that snap keeps alive. It stays valid after invalidatePerms below,
  // which only lets go of the cache's own reference, so areaLabel can still use it for the audit
  // entries.
  const perm::Rules& rs = **snap;

  std::map<std::string, perm::ActionSet> curAreas;
  if (auto ars = Store.ListAreaRules(*id); ars.ok()) {
    for (const auto& ar : *ars) curAreas[ar.Area] = perm::ActionSet(ar.Actions);
  }
  std::map<std::pair<std::string, std::string>, std::string> curFields;
  if (auto frs = Store.ListFieldRules(*id); frs.ok()) {
    for (const auto& fr : *frs) curFields[{fr.Area, fr.Field}] = fr.Access;
  }
  auto areaUnknown = [&](const std::string& key) {
    replyErr(w, apierr::New("perm.areaUnknown", "unknown area " + key, "area", key));
  };
  struct areaChange {
    std::string area;
    perm::ActionSet from, to;
  };
  struct fieldChange {
    std::string area, field, from, to;
  };
  std::vector<areaChange> areaChanges;
  std::vector<fieldChange> fieldChanges;
  for (const auto& [key, words] : body.Areas) {
    // Folder keys are refused even though they share the rule table: they go through
    // putGroupFileRules, which checks them against the CMS's folders.
    if (perm::IsFolderKey(key) || !rs.Areas.contains(key)) return areaUnknown(key);
    auto set = perm::ParseActions(words);
    if (!set) return replyErr(w, apierr::New("perm.actionInvalid", "unknown action", "area", key));
    // Both sides are normalized, so a request that differs from the stored rule only by what
    // Normalize adds is no change. An area without a rule reads as the empty set, since operator[]
    // inserts 0.
    perm::ActionSet to = perm::Normalize(*set), from = perm::Normalize(curAreas[key]);
    if (to != from) areaChanges.push_back({key, from, to});
  }
  for (const auto& [key, fields] : body.Fields) {
    if (perm::IsFolderKey(key) || !rs.Areas.contains(key)) return areaUnknown(key);
    for (const auto& [fkey, word] : fields) {
      if (!rs.Applies(key, fkey)) {
        return replyErr(w, apierr::New("perm.fieldUnknown", "unknown field " + fkey, "field",
                                       std::string(perm::SplitFieldKey(fkey).second), "key", fkey, "area", key));
      }
      // Null and "" both become "", which is also what curFields yields for a field without a
      // rule. Clearing a field that has none is thus no change, while null on a "readonly" field
      // is recorded as from "readonly" to "".
      std::string to = word.value_or("");
      if (!to.empty() && !perm::ParseAccess(to)) {
        return replyErr(w, apierr::New("perm.accessInvalid", "unknown field access " + to, "value", to));
      }
      std::string from = curFields[{key, fkey}];
      if (to != from) fieldChanges.push_back({key, fkey, from, to});
    }
  }
  // One transaction for areas and fields: the first failing write ends it with an error, and
  // neither the invalidation nor the audit below is reached.
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    for (const auto& c : areaChanges) TP_RETURN_IF_ERROR(tx.SetAreaActions(*id, c.area, c.to));
    for (const auto& c : fieldChanges) TP_RETURN_IF_ERROR(tx.SetFieldAccess(*id, c.area, c.field, c.to));
    return {};
  });
  if (e) return replyErr(w, e);
  // Must follow the commit. Invalidated earlier, a concurrent request could build from the old
  // rules under the new generation, and that snapshot would stay cached.
  invalidatePerms();
  auto areaLabel = [&](const std::string& key) {
    auto it = rs.Areas.find(key);
    return it == rs.Areas.end() || it->second.Label.empty() ? key : it->second.Label;
  };
  std::string gid = std::to_string(*id);
  for (const auto& c : areaChanges) {
    audit(r, "perm.areaChanged", "group", gid, g->Name,
          boost::json::object{{"area", c.area},
                              {"area_label", areaLabel(c.area)},
                              {"actions", actionsFromTo(c.from, c.to)}});
  }
  // Field changes are gathered into one audit entry per area. Two changed fields in "collection:5"
  // give a single entry with count 2 and lines such as "collection:5#body: readonly → default".
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& c : fieldChanges) {
    lines[c.area].push_back(c.field + ": " + (c.from.empty() ? "default" : c.from) + " → " +
                            (c.to.empty() ? "default" : c.to));
  }
  for (const auto& [area, ls] : lines) {
    audit(r, "perm.fieldsChanged", "group", gid, g->Name,
          boost::json::object{{"area", area},
                              {"area_label", areaLabel(area)},
                              {"count", int64_t(ls.size())},
                              {"changes", boost::json::value_from(ls)}});
  }
  writeJSON(w, 200, boost::json::value(groupPermPayload(Store, *g)));
}

void Server::getGroupFileRules(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  writeJSON(w, 200,
            boost::json::value(
                boost::json::object{{"group", json::ToValue(*g)}, {"folders", groupFileRules(Store, *id)}}));
}

void Server::putGroupFileRules(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  filesBody body;
  if (!decode(w, r, body)) return;
  auto g = Store.GetGroup(*id);
  if (!g.ok()) return replyErr(w, g.error());
  if (!ws_->folders) return filesFail(w, cmsNotConnected());
  auto list = ws_->folders(r.Ctx);
  if (!list.ok()) return filesFail(w, list.error());
  perm::FolderTree tree = folderTreeOf(*list);
  // Current rules by folder id (keys as stored, read canonically).
  std::map<int64_t, perm::ActionSet> cur;
  if (auto rs = Store.ListAreaRules(*id); rs.ok()) {
    for (const auto& ar : *rs) {
      if (!perm::IsFolderKey(ar.Area)) continue;
      // Stored keys "7" and "007" both name folder 7, so their actions are merged with |= instead
      // of the later one replacing the earlier. Keys that are no decimal id are skipped.
      if (auto fid = folderID(std::string_view(ar.Area).substr(7)))
        cur[*fid] |= perm::Normalize(perm::ActionSet(ar.Actions));
    }
  }
  struct change {
    int64_t folder;
    perm::ActionSet from, to;
  };
  std::vector<change> changes;
  std::set<int64_t> seen;
  for (const auto& [key, words] : body.Folders) {
    auto fid = folderID(key);
    // Two keys naming one folder ("7" and "007") are refused rather than applied in an
    // unspecified order.
    if (!fid || !tree.Has(*fid) || !seen.insert(*fid).second) {
      return replyErr(w, apierr::New("perm.areaUnknown", "unknown folder " + key, "area", key));
    }
    auto set = perm::ParseActions(words);
    // ParseActions also knows actions that do not apply to files; the mask refuses the request
    // when any bit outside the file action set is present.
    if (!set || (*set & ~perm::FileActionSet) != 0) {
      return replyErr(w, apierr::New("perm.actionInvalid", "unknown action", "area", key));
    }
    perm::ActionSet to = perm::Normalize(*set), from = cur[*fid];
    if (to != from) changes.push_back({*fid, from, to});
  }
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    for (const auto& c : changes) TP_RETURN_IF_ERROR(tx.SetAreaActions(*id, perm::FolderKey(c.folder), c.to));
    return {};
  });
  if (e) return replyErr(w, e);
  // Runs even when nothing changed. PackageWorld::dropPermissions depends on that: it sends an
  // empty "folders" object just to have the snapshot rebuilt.
  invalidatePerms();
  for (const auto& c : changes) {
    audit(r, "perm.folderChanged", "group", std::to_string(*id), g->Name,
          boost::json::object{{"folder", folderPath(*list, c.folder)}, {"actions", actionsFromTo(c.from, c.to)}});
  }
  writeJSON(w, 200,
            boost::json::value(
                boost::json::object{{"group", json::ToValue(*g)}, {"folders", groupFileRules(Store, *id)}}));
}

void Server::getUserPermissions(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto u = Store.GetUser(*id);
  if (!u.ok()) return replyErr(w, u.error());
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  auto sub = subjectFor(&*u);
  if (!sub.ok()) return replyErr(w, sub.error());
  // Stays empty for an administrator, whose subject carries no groups. A group missing from the
  // snapshot is listed with an empty name.
  boost::json::array groups;
  for (int64_t g : sub->Groups) {
    auto n = (*snap)->GroupNames.find(g);
    groups.push_back(boost::json::object{{"id", g}, {"name", n == (*snap)->GroupNames.end() ? "" : n->second}});
  }
  boost::json::object o{{"user", json::ToValue(*u)},
                        {"admin", sub->Admin},
                        {"groups", std::move(groups)},
                        {"areas", json::ToValue((*snap)->Effective(*sub, true))}};
  // The folder part needs the CMS, the rest does not. A failure here therefore leaves the reply at
  // 200 with an empty "files" list, and "files_error" holds the code if the error has one.
  auto files = effectiveFiles(*this, r.Ctx, *u);
  if (files.ok()) {
    o["files"] = std::move(*files);
  } else {
    o["files"] = boost::json::array();
    if (const apierr::Error* c = apierr::As(files.error())) o["files_error"] = c->Code;
  }
  writeJSON(w, 200, boost::json::value(std::move(o)));
}

void Server::getMyPermissions(ResponseWriter& w, Request& r) {
  principal* p = principalFrom(r);
  // A request may have a principal without a user; it is turned away like one with no principal,
  // because the rights below are worked out for a user.
  if (p == nullptr || !p->User) return replyErr(w, errAuthRequired);
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  auto sub = subjectFor(&*p->User);
  if (!sub.ok()) return replyErr(w, sub.error());
  writeJSON(w, 200,
            boost::json::value(
                boost::json::object{{"admin", sub->Admin}, {"areas", json::ToValue((*snap)->Effective(*sub, false))}}));
}

// Answers a flat list, not a nested one: parent_id links the rows, with 0 for a folder without a
// parent, and the order is by path regardless of case, as in effectiveFiles.
void Server::getFolderTree(ResponseWriter& w, Request& r) {
  if (!ws_->folders) return filesFail(w, cmsNotConnected());
  auto list = ws_->folders(r.Ctx);
  if (!list.ok()) return filesFail(w, list.error());
  std::vector<std::pair<std::string, boost::json::object>> rows;
  for (const auto& f : *list) {
    std::string path = folderPath(*list, f.ID);
    rows.emplace_back(auth::ToLower(path), boost::json::object{{"id", f.ID},
                                                               {"parent_id", f.ParentID.value_or(0)},
                                                               {"name", f.Name},
                                                               {"path", path}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::array out;
  for (auto& [k, row] : rows) out.push_back(std::move(row));
  writeJSON(w, 200, boost::json::value(boost::json::object{{"folders", std::move(out)}}));
}

}  // namespace tp::server
