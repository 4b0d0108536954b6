// The schema mirror: the CMS schema as permission areas and fields, brought in line in one store
// transaction with inbox entries and the removal of rights that no longer apply; the manual sync
// route and the step of the background watcher.
#include <set>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/perms.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Maps a CMS schema to the areas and fields it calls for, compares these by key with what the
// store holds, and writes the differences. desiredSchema builds the wanted lists without touching
// the store, and applySchema compares and writes. cmsConnection::sync goes around both: under
// cm.syncMu it fetches the schema, applies it, then records status, audit and event and drops
// cached rights and pages. The manual route and syncAfterConnect force a full fetch, while
// watcherStep passes the known version so that the CMS can answer "unchanged".
struct pageField {
  const char* name;
  const char* type;
  bool required;
};
// Array order becomes Sort, from title at 0 to sitemap_exclude at 11. HasDefault is not set for
// these, so title and slug raise the requiredNoDefault warning when first mirrored. Renaming an
// entry changes its key: the next applied schema removes the old field with its rules and adds a
// new one.
constexpr pageField kPageFields[] = {{"title", "text", true},
                                     {"slug", "text", true},
                                     {"meta_title", "text", false},
                                     {"description", "textarea", false},
                                     {"og_image_file_id", "image", false},
                                     {"lang", "text", false},
                                     {"blocks", "blocks", false},
                                     {"published", "boolean", false},
                                     {"hide_in_nav", "boolean", false},
                                     {"noindex", "boolean", false},
                                     {"nofollow", "boolean", false},
                                     {"sitemap_exclude", "boolean", false}};

// Info objects are compared as text. One that cannot be marshalled becomes "{}" and so compares
// equal to an empty one.
std::string jsonNorm(const boost::json::object& o) { return json::Marshal(o).value_or("{}"); }

std::string orName(const std::string& label, const std::string& name) { return label.empty() ? name : label; }

}  // namespace

// Appends to both lists without clearing them, so callers pass empty vectors. State stays at its
// default here; applySchema sets "new" where a key is not stored yet.
void desiredSchema(const cms::Schema& s, std::vector<store::CMSArea>& areas, std::vector<store::CMSField>& fields) {
  // Keys the CMS sends twice count once: the first wins.
  std::set<std::string> areaKeys, fieldKeys;
  auto addArea = [&](store::CMSArea a) {
    if (areaKeys.insert(a.Key).second) areas.push_back(std::move(a));
  };
  auto addField = [&](store::CMSField f) {
    // The key is what links a field to its stored row and its rules, for example "page#title",
    // "collection:5#headline" or "block:hero#slot.main".
    f.Key = f.Scope + "#" + f.Name;
    if (fieldKeys.insert(f.Key).second) fields.push_back(std::move(f));
  };
  for (const auto& site : s.Sites) {
    store::CMSArea a;
    a.Key = "site:" + std::to_string(site.ID);
    a.Kind = "site";
    a.Ref = std::to_string(site.ID);
    a.Label = site.Title;
    a.Blocks = true;
    boost::json::array domains;
    for (const auto& d : site.Domains) domains.emplace_back(d);
    a.Info = {{"lang", site.Lang}, {"domains", std::move(domains)}, {"default", site.Default}};
    addArea(std::move(a));
  }
  std::vector<store::CMSField> collectionFields;
  for (const auto& c : s.Collections) {
    store::CMSArea a;
    a.Key = "collection:" + std::to_string(c.ID);
    a.Kind = "collection";
    a.Ref = std::to_string(c.ID);
    a.Label = c.Name;
    // Decides whether block fields matter in this collection. When its blocks field goes away,
    // rules on block fields set for this area stop applying and the last step of applySchema
    // deletes them.
    a.Blocks = c.HasBlocks();
    a.Info = {{"slug", c.Slug}, {"lang", c.Lang}, {"singleton", c.Singleton}};
    // Copied before the move on the next line empties a.Key; the fields below still need it.
    std::string scope = a.Key;
    addArea(std::move(a));
    int i = 0;
    for (const auto& f : c.Fields) {
      store::CMSField out;
      out.Scope = scope;
      out.Name = f.Name;
      out.Label = orName(f.Label, f.Name);
      out.Type = f.Type;
      out.Required = f.Required;
      // Counted before duplicates are dropped, so numbers can have gaps: headline 0, a second
      // headline 1 (dropped), body 2.
      out.Sort = i++;
      // Info is part of the comparison in applySchema, so renaming a collection rewrites its
      // fields too. originLabel falls back on this label when the area is not in its map.
      out.Info["collection_label"] = c.Name;
      if (!f.Options.empty()) out.Info["options"] = json::ToValue(f.Options);
      if (f.Collection != 0) out.Info["collection"] = f.Collection;
      addField(std::move(out));
    }
  }
  // Added for every schema, even an empty one. That is why the check for an empty schema in
  // applySchema leaves areas of kind "globals" out of account.
  store::CMSArea globals;
  globals.Key = "globals";
  globals.Kind = "globals";
  globals.Blocks = true;
  addArea(std::move(globals));
  int i = 0;
  for (const auto& p : kPageFields) {
    store::CMSField f;
    f.Scope = "page";
    f.Name = p.name;
    f.Label = p.name;
    f.Type = p.type;
    f.Required = p.required;
    f.Sort = i++;
    addField(std::move(f));
  }
  for (const auto& bt : s.BlockTypes) {
    std::string scope = "block:" + bt.Name;
    std::string blockLabel = orName(bt.Label, bt.Name);
    int k = 0;
    for (const auto& p : bt.Params) {
      store::CMSField f;
      f.Scope = scope;
      f.Name = p.Name;
      f.Label = orName(p.Label, p.Name);
      f.Type = p.Type;
      f.Required = p.Required;
      // Only null means "no default"; false, 0 and an empty string count as defaults.
      f.HasDefault = !p.Default.is_null();
      f.Design = p.Design;
      f.Sort = k++;
      f.Info["block_label"] = blockLabel;
      if (!p.Options.empty()) f.Info["options"] = json::ToValue(p.Options);
      if (p.Collection != 0) f.Info["collection"] = p.Collection;
      if (f.HasDefault) f.Info["default"] = p.Default;
      addField(std::move(f));
    }
    k = 0;
    for (const auto& sl : bt.Slots) {
      store::CMSField f;
      f.Scope = scope;
      // The prefix keeps a slot apart from a parameter of the same name: "block:hero#main" and
      // "block:hero#slot.main" are two fields.
      f.Name = "slot." + sl.Name;
      f.Label = orName(sl.Label, sl.Name);
      f.Type = "slot";
      // Slots sort from 1000 upwards, behind the parameters as long as a block type has no more
      // than 1000 of them.
      f.Sort = 1000 + k++;
      f.Info["block_label"] = blockLabel;
      if (!sl.Allow.empty()) f.Info["allow"] = json::ToValue(sl.Allow);
      if (sl.Max > 0) f.Info["max"] = sl.Max;
      addField(std::move(f));
    }
  }
}

// Counts rows and rights only. A new label, order or option rewrites the mirror but leaves this
// false, so it writes no audit entry and does not move last_change_at.
bool syncResult::any() const {
  return areas_new + areas_removed + fields_new + fields_changed + fields_removed + rules_removed > 0;
}

namespace {

// Gives the readable name of where a field belongs. Pass the labels that match the field: the new
// ones for a wanted field, the old ones for a removed field, whose area may be gone from the new
// schema.
std::string originLabel(const store::CMSField& f, const std::map<std::string, std::string>& areaLabels) {
  if (f.Scope == "page") return "";
  if (f.Scope.rfind("block:", 0) == 0) {
    auto* v = f.Info.if_contains("block_label");
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  if (auto it = areaLabels.find(f.Scope); it != areaLabels.end()) return it->second;
  auto* v = f.Info.if_contains("collection_label");
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Written through tx, so the audit entry stands or falls with the removal it describes.
Err addCleanupAudit(store::Store& tx, std::string objectType, std::string key, std::string label, int64_t m,
                    std::string reason) {
  store::AuditEntry e;
  e.Username = "system";
  e.Action = "perm.cleanup";
  e.ObjectType = std::move(objectType);
  e.ObjectID = std::move(key);
  e.ObjectLabel = std::move(label);
  e.Details = {{"rules_removed", m}, {"reason", std::move(reason)}};
  return tx.AddAudit(e);
}

}  // namespace

// Matches by key in a fixed order: areas, then fields, then rules that no longer apply. An error
// at any step is returned from the transaction function, and the caller gets it instead of counts.
Result<syncResult> applySchema(store::Store& st, const Context& ctx, const cms::Schema& schema) {
  std::vector<store::CMSArea> wantAreas;
  std::vector<store::CMSField> wantFields;
  desiredSchema(schema, wantAreas, wantFields);
  syncResult res;
  Err e = st.WithTx(ctx, [&](store::Store& tx) -> Err {
    // Counting starts at zero inside the function, so running it again would not add to earlier
    // counts.
    res = syncResult{};
    TP_ASSIGN_OR_RETURN(auto stored, tx.ListCMSAreas());
    TP_ASSIGN_OR_RETURN(auto storedFields, tx.ListCMSFields());
    // A schema without sites and collections while the mirror holds some is a glitch of the CMS,
    // not a request to remove every right.
    bool mirrorHasContent =
        std::any_of(stored.begin(), stored.end(), [](const auto& a) { return a.Kind != "globals"; });
    // Both conditions matter: on a mirror without content an empty schema is accepted and gives
    // just the globals area and the page fields. A schema that still has one site or one
    // collection is applied, removals included.
    if (schema.Sites.empty() && schema.Collections.empty() && mirrorHasContent) {
      return apierr::New("cms.schemaEmpty",
                         "the CMS schema has no sites and no collections – the mirror was left unchanged");
    }
    std::map<std::string, store::CMSArea> areaByKey;
    std::map<std::string, std::string> oldLabels, newLabels;
    for (const auto& a : stored) {
      areaByKey[a.Key] = a;
      oldLabels[a.Key] = a.Label;
    }
    std::set<std::string> wantedAreaKeys;
    for (auto& a : wantAreas) {
      wantedAreaKeys.insert(a.Key);
      newLabels[a.Key] = a.Label;
      auto it = areaByKey.find(a.Key);
      if (it != areaByKey.end()) {
        const auto& o = it->second;
        // A changed area is rewritten without an inbox entry; only new and removed areas are
        // announced.
        if (o.Label != a.Label || o.Blocks != a.Blocks || jsonNorm(o.Info) != jsonNorm(a.Info) || o.Kind != a.Kind) {
          TP_RETURN_IF_ERROR(tx.PutCMSArea(a));
        }
        continue;
      }
      a.State = "new";
      TP_RETURN_IF_ERROR(tx.PutCMSArea(a));
      res.areas_new++;
      store::InboxEntry in{
          .Target = "area", .Key = a.Key, .Change = "new", .Label = a.Label, .Origin = "areas", .Type = a.Kind};
      TP_RETURN_IF_ERROR(tx.AddInbox(in));
      res.inbox++;
    }
    for (const auto& o : stored) {
      if (wantedAreaKeys.contains(o.Key)) continue;
      int64_t m = 0;
      // Takes the area rules and the field rules set within this area. The count m is needed below
      // to decide on the inbox and audit entries.
      TP_RETURN_IF_ERROR(tx.DeleteRulesForArea(o.Key, &m));
      TP_RETURN_IF_ERROR(tx.DeleteCMSArea(o.Key));
      res.areas_removed++;
      res.rules_removed += m;
      // Must come before AddInbox: the "removed" entry has the same key and would otherwise be
      // dismissed along with the older ones.
      TP_RETURN_IF_ERROR(tx.CloseOpenInbox(o.Key, "dismissed", "system"));
      // An area still "new" and without rules disappears silently, since no decision or right is
      // lost with it.
      if (o.State != "new" || m > 0) {
        store::InboxEntry in{
            .Target = "area", .Key = o.Key, .Change = "removed", .Label = o.Label, .Origin = "areas", .Type = o.Kind};
        in.Details = {{"rules_removed", m}};
        TP_RETURN_IF_ERROR(tx.AddInbox(in));
        res.inbox++;
      }
      if (m > 0) TP_RETURN_IF_ERROR(addCleanupAudit(tx, "area", o.Key, o.Label, m, "area_removed"));
    }

    std::map<std::string, store::CMSField> fieldByKey;
    for (const auto& f : storedFields) fieldByKey[f.Key] = f;
    std::set<std::string> wantedFieldKeys;
    for (auto& f : wantFields) {
      wantedFieldKeys.insert(f.Key);
      bool noDefault = f.Required && !f.HasDefault;
      std::string oLabel = originLabel(f, newLabels);
      auto it = fieldByKey.find(f.Key);
      if (it == fieldByKey.end()) {
        f.State = "new";
        TP_RETURN_IF_ERROR(tx.PutCMSField(f));
        res.fields_new++;
        store::InboxEntry in{.Target = "field",
                             .Key = f.Key,
                             .Change = "new",
                             .Label = f.Label,
                             .Origin = f.Scope,
                             .OriginLabel = oLabel,
                             .Type = f.Type};
        if (noDefault) {
          in.Details["warning"] = "requiredNoDefault";
          res.warnings++;
        }
        if (f.Design) in.Details["design"] = true;
        TP_RETURN_IF_ERROR(tx.AddInbox(in));
        res.inbox++;
        continue;
      }
      const auto& o = it->second;
      bool typeChanged = o.Type != f.Type;
      // True only on the change into "required without default", such as optional to required, or
      // a required field losing its default. A field already in that state does not warn again at
      // each sync.
      bool becameNoDefault = noDefault && !(o.Required && !o.HasDefault);
      if (typeChanged || o.Label != f.Label || o.Required != f.Required || o.HasDefault != f.HasDefault ||
          o.Design != f.Design || o.Sort != f.Sort || jsonNorm(o.Info) != jsonNorm(f.Info)) {
        // The row is updated for small changes too, such as a new label or position, though these
        // add no inbox entry.
        TP_RETURN_IF_ERROR(tx.PutCMSField(f));
      }
      // A field still "new" gets no "changed" entry; its row simply takes the new values.
      if ((typeChanged || becameNoDefault) && o.State != "new") {
        res.fields_changed++;
        store::InboxEntry in{.Target = "field",
                             .Key = f.Key,
                             .Change = "changed",
                             .Label = f.Label,
                             .Origin = f.Scope,
                             .OriginLabel = oLabel,
                             .Type = f.Type};
        if (typeChanged) in.Details["type"] = {{"from", o.Type}, {"to", f.Type}};
        if (becameNoDefault) {
          in.Details["warning"] = "requiredNoDefault";
          res.warnings++;
        }
        TP_RETURN_IF_ERROR(tx.AddInbox(in));
        res.inbox++;
      }
    }
    for (const auto& o : storedFields) {
      if (wantedFieldKeys.contains(o.Key)) continue;
      // Rules set within an area removed above are already gone, so they are not counted twice:
      // such a field usually gives m = 0 here.
      TP_ASSIGN_OR_RETURN(int64_t m, tx.DeleteRulesForField(o.Key));
      TP_RETURN_IF_ERROR(tx.DeleteCMSField(o.Key));
      res.fields_removed++;
      res.rules_removed += m;
      TP_RETURN_IF_ERROR(tx.CloseOpenInbox(o.Key, "dismissed", "system"));
      if (o.State != "new" || m > 0) {
        store::InboxEntry in{.Target = "field",
                             .Key = o.Key,
                             .Change = "removed",
                             .Label = o.Label,
                             .Origin = o.Scope,
                             .OriginLabel = originLabel(o, oldLabels),
                             .Type = o.Type};
        in.Details = {{"rules_removed", m}};
        TP_RETURN_IF_ERROR(tx.AddInbox(in));
        res.inbox++;
      }
      if (m > 0) TP_RETURN_IF_ERROR(addCleanupAudit(tx, "field", o.Key, o.Label, m, "field_removed"));
    }

    // Built through tx after the mirror has been changed, so Applies judges by the new areas and
    // fields. Moved further up, it would judge by the old schema. It catches rules whose area and
    // field both still exist but no longer belong together.
    TP_ASSIGN_OR_RETURN(perm::Rules fresh, buildRules(tx, nullptr));
    int64_t n = 0;
    TP_RETURN_IF_ERROR(tx.DeleteFieldRulesOutside([&](std::string_view area,
                                                      std::string_view field) { return fresh.Applies(area, field); },
                                                  &n),
                       "");
    if (n > 0) {
      res.rules_removed += n;
      // One entry covers rules of different areas and fields, hence no object.
      TP_RETURN_IF_ERROR(addCleanupAudit(tx, "", "", "", n, "not_applicable"));
    }
    return {};
  });
  if (e) return e;
  return res;
}

// With force the known version is sent as empty, which asks for the full schema even if the
// version is the same. The returned error is the fetch's or applySchema's own, with its code kept
// for the HTTP status.
Result<syncResult> cmsConnection::sync(const Context& ctx, bool force) {
  // Held over the fetch and the write, so syncs run one after another. Config and status are read
  // after it is taken, so a sync that waited starts from what the previous one left.
  std::lock_guard sync(cm.syncMu);
  cmsConfig cfg = cm.config();
  // Without a usable client the sync ends here, before status, audit or outage tracking is
  // touched.
  TP_ASSIGN_OR_RETURN(cms::Client client, cm.client(cfg));
  cmsStatus before = cm.statusCopy();
  std::string known = force ? "" : before.schema_version;
  auto got = client.GetSchema(ctx, known);
  int64_t t = Unix(s.now());
  // Leaves schema_version alone, so the next unforced sync still asks against the last version
  // that was applied.
  auto fail = [&](const Err& e) {
    cm.updateStatus([&](cmsStatus& s) {
      s.last_sync_at = t;
      s.last_sync_ok = false;
      s.last_error = toErrInfo(e);
    });
  };
  if (!got.ok()) {
    fail(got.error());
    // Audits the first failure after a success and a failure of the very first sync, not the
    // repeats. It reads the copy taken beforehand because fail() has already overwritten the
    // status.
    if (before.last_sync_ok || before.last_sync_at == 0) {
      const auto* coded = apierr::As(got.error());
      s.auditSystem("cms.syncFailed", {{"code", coded ? coded->Code : ""}, {"url", cfg.url}});
    }
    health(false);
    return got.error();
  }
  if (!before.last_sync_ok && before.last_sync_at != 0) s.auditSystem("cms.syncRecovered", {{"url", cfg.url}});
  // Called before the schema is applied: a CMS that answered is reachable, even if its schema is
  // then refused.
  health(true);
  if (got->unchanged || !got->schema) {
    cm.updateStatus([&](cmsStatus& s) {
      s.last_sync_at = t;
      s.last_sync_ok = true;
      s.last_error.reset();
    });
    syncResult r;
    r.unchanged = true;
    return r;
  }
  const cms::Schema& schema = *got->schema;
  auto applied = applySchema(s.Store, ctx, schema);
  if (!applied.ok()) {
    fail(applied.error());
    return applied.error();
  }
  syncResult res = *applied;
  // Read after the transaction for display only; a failed read shows as 0 and does not fail the
  // sync.
  int64_t areas = static_cast<int64_t>(s.Store.ListCMSAreas().value_or(std::vector<store::CMSArea>{}).size());
  int64_t fields = static_cast<int64_t>(s.Store.ListCMSFields().value_or(std::vector<store::CMSField>{}).size());
  cm.updateStatus([&](cmsStatus& s) {
    s.last_sync_at = t;
    s.last_sync_ok = true;
    s.last_error.reset();
    // Stored only once the schema is in the mirror. Set earlier, a failed apply would be followed
    // by "unchanged" answers and never made up for.
    s.schema_version = schema.Version;
    s.areas = areas;
    s.fields = fields;
    s.layouts = schema.PageLayouts;
    if (res.any()) s.last_change_at = t;
  });
  if (res.any()) {
    s.auditSystem("cms.schemaSynced", {{"schema_version", schema.Version},
                                       {"areas_new", res.areas_new},
                                       {"areas_removed", res.areas_removed},
                                       {"fields_new", res.fields_new},
                                       {"fields_changed", res.fields_changed},
                                       {"fields_removed", res.fields_removed},
                                       {"rules_removed", res.rules_removed}});
  }
  if (res.inbox > 0) {
    Event ev;
    ev.Type = "schema.inbox";
    ev.At = t;
    // These are counts of rows, not of inbox entries: a field removed while still "new" is counted
    // under "removed" without having an entry. "open" also includes entries from earlier syncs.
    ev.Data = {{"new", res.fields_new + res.areas_new},
               {"changed", res.fields_changed},
               {"removed", res.fields_removed + res.areas_removed},
               {"warnings", res.warnings},
               {"open", s.Store.OpenInboxCount().value_or(0)}};
    s.emit(ev);
  }
  // Done even when any() is false, because labels, block flags or options may have changed without
  // being counted.
  s.invalidatePerms();
  cm.invalidatePageTree();
  return res;
}

// Tracks an outage and tells the administrators once when it lasts and once when it ends. With the
// first failure at 1000, one at 1599 stays quiet, one at 1600 sends "cms_unreachable", later ones
// send nothing and the next success sends "cms_recovered".
void cmsConnection::health(bool ok) {
  int64_t now = Unix(s.now());
  enum { none, down, recovered } notice = none;
  cm.updateStatus([&](cmsStatus& s) {
    if (!ok) {
      if (s.failing_since == 0) s.failing_since = now;
      if (!s.fail_notified && now - s.failing_since >= 600) {
        s.fail_notified = true;
        notice = down;
      }
      return;
    }
    // An outage shorter than 600 s was never reported, so its end is not reported either.
    if (s.fail_notified) notice = recovered;
    s.failing_since = 0;
    s.fail_notified = false;
  });
  if (notice != none) s.notifyAdminsCMS(notice == down ? "cms_unreachable" : "cms_recovered");
}

// A failure is only logged, so it does not undo or fail the connect that has just been stored.
void cmsConnection::syncAfterConnect(Request& r) {
  if (auto res = sync(r.Ctx, true); !res.ok()) Logf("cms sync after connect: {}", res.error().Text());
}

void Server::postCMSSync(ResponseWriter& w, Request& r) {
  auto res = cmsConnection(*this, *cms_).sync(r.Ctx, true);
  if (!res.ok()) return writeError(w, cmsErrStatus(res.error()), res.error());
  // Built after the sync, so the reply shows the status the sync has just written.
  boost::json::object out = cmsConnection(*this, *cms_).payload(r);
  out["result"] = json::ToValue(*res);
  writeJSON(w, 200, out);
}

void cmsConnection::watcherStep(const Context& ctx) {
  if (!cm.config().connected()) return;
  // Derived from the loop's context, so stopping the loop ends a hanging request, and otherwise 60
  // s does.
  Context c = ctx.WithTimeout(std::chrono::seconds(60));
  if (auto res = sync(c, false); !res.ok()) Logf("cms sync: {}", res.error().Text());
}

}  // namespace tp::server
