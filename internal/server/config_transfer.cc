// The configuration document: the export of groups with their rights and of workspaces with their
// mounts, teams and chains, all named by name rather than id; and its import, which adds and
// changes groups and workspaces, mirrors the rights of every group it names, and reports what it
// skipped as warnings. A dry run is the very same run inside a transaction that is rolled back,
// so it reports exactly what the real run then does.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

constexpr const char* kConfigFormat = "tavrinpublish-config";
// 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr size_t kMaxConfigBody = 4 << 20;
// Holds for groups and for workspaces separately: 200 of each pass, 201 of either are refused.
constexpr size_t kMaxConfigEntries = 200;
constexpr size_t kMaxConfigName = 120;

// ---- The document ----

struct cfgPrincipal {
  // One of the two is meant to be set. If both are, resolve takes the user; an entry with neither
  // is dropped without a warning.
  std::string user, group;
  static auto JSONFields() {
    return json::List{json::OmitEmpty("user", &cfgPrincipal::user), json::OmitEmpty("group", &cfgPrincipal::group)};
  }
};

struct cfgStage {
  // Stages carry no id in the document; importWorkspace finds the stored stage again by its name.
  std::string name, rule;
  int64_t n = 0;
  int64_t deadline_days = 0;
  std::vector<cfgPrincipal> reviewers, escalate_to;
  static auto JSONFields() {
    using C = cfgStage;
    return json::List{json::F("name", &C::name),           json::F("rule", &C::rule),
                      json::OmitEmpty("n", &C::n),         json::F("deadline_days", &C::deadline_days),
                      json::F("reviewers", &C::reviewers), json::F("escalate_to", &C::escalate_to)};
  }
};

struct cfgChain {
  std::string after_reject;
  std::vector<cfgStage> stages;
  static auto JSONFields() {
    return json::List{json::F("after_reject", &cfgChain::after_reject), json::F("stages", &cfgChain::stages)};
  }
};

using actionMap = std::map<std::string, std::vector<std::string>>;

struct cfgGroup {
  std::string name, description;
  // Area key to action names.
  actionMap areas;
  // Area key, then field name, to the access level.
  std::map<std::string, std::map<std::string, std::string>> fields;
  // Keyed by the folder's id in plain digits, without the prefix that the stored rule key has; the
  // import puts it back with perm::FolderKey.
  actionMap folders;
  static auto JSONFields() {
    using C = cfgGroup;
    return json::List{json::F("name", &C::name), json::F("description", &C::description), json::F("areas", &C::areas),
                      json::F("fields", &C::fields), json::F("folders", &C::folders)};
  }
};

struct cfgWorkspace {
  std::string name, description;
  bool owners_publish_only = false;
  bool archived = false;
  cfgChain chain;
  std::vector<store::Mount> mounts;
  std::vector<cfgPrincipal> owners, members;
  static auto JSONFields() {
    using C = cfgWorkspace;
    return json::List{json::F("name", &C::name),
                      json::F("description", &C::description),
                      json::F("owners_publish_only", &C::owners_publish_only),
                      json::F("archived", &C::archived),
                      json::F("chain", &C::chain),
                      json::F("mounts", &C::mounts),
                      json::F("owners", &C::owners),
                      json::F("members", &C::members)};
  }
};

struct cfgDoc {
  std::string format;
  int64_t version = 0;
  std::string exported_at, source;
  std::vector<cfgGroup> groups;
  std::vector<cfgWorkspace> workspaces;
  // Folder id to display path. The import does not match by it and uses it just to make the
  // config.folderUnknown warning readable.
  std::map<std::string, std::string> folder_labels;
  static auto JSONFields() {
    using C = cfgDoc;
    return json::List{json::F("format", &C::format),
                      json::F("version", &C::version),
                      json::F("exported_at", &C::exported_at),
                      json::F("source", &C::source),
                      json::F("groups", &C::groups),
                      json::F("workspaces", &C::workspaces),
                      json::OmitEmpty("folder_labels", &C::folder_labels)};
  }
};

// ---- The import report ----

struct cfgNames {
  std::vector<std::string> created, updated, unchanged;
  // Leaves unchanged out on purpose of the result: a group that one entry left as it was can still
  // be reported as updated by a later entry of the same name.
  bool listed(const std::string& name) const {
    return std::find(created.begin(), created.end(), name) != created.end() ||
           std::find(updated.begin(), updated.end(), name) != updated.end();
  }
  static auto JSONFields() {
    return json::List{json::F("created", &cfgNames::created), json::F("updated", &cfgNames::updated),
                      json::F("unchanged", &cfgNames::unchanged)};
  }
};

struct cfgWorkspaceNames {
  // Workspaces can be skipped for an invalid name, or when they would be new and their chain is
  // not usable.
  std::vector<std::string> created, updated, unchanged, skipped;
  static auto JSONFields() {
    using C = cfgWorkspaceNames;
    return json::List{json::F("created", &C::created), json::F("updated", &C::updated),
                      json::F("unchanged", &C::unchanged), json::F("skipped", &C::skipped)};
  }
};

struct cfgRuleCounts {
  // Counts single rules, not groups. Folder rules are stored among the area rules and are told
  // apart by their key.
  int64_t areas_set = 0, areas_removed = 0, fields_set = 0, fields_removed = 0, folders_set = 0, folders_removed = 0;
  static auto JSONFields() {
    using C = cfgRuleCounts;
    return json::List{json::F("areas_set", &C::areas_set),     json::F("areas_removed", &C::areas_removed),
                      json::F("fields_set", &C::fields_set),   json::F("fields_removed", &C::fields_removed),
                      json::F("folders_set", &C::folders_set), json::F("folders_removed", &C::folders_removed)};
  }
};

struct cfgWarning {
  std::string code;
  boost::json::object params;
  static auto JSONFields() {
    return json::List{json::F("code", &cfgWarning::code), json::OmitEmpty("params", &cfgWarning::params)};
  }
};

struct cfgReport {
  // Stays false in the report of a dry run; importConfig sets it once the transaction has
  // succeeded.
  bool applied = false;
  cfgNames groups;
  cfgRuleCounts rules;
  cfgWorkspaceNames workspaces;
  std::vector<cfgWarning> warnings;
  static auto JSONFields() {
    using C = cfgReport;
    return json::List{json::F("applied", &C::applied), json::F("groups", &C::groups), json::F("rules", &C::rules),
                      json::F("workspaces", &C::workspaces), json::F("warnings", &C::warnings)};
  }
};

// ---- Small helpers ----

std::string lower(std::string_view s) { return auth::ToLower(s); }
// Expects a name already cleaned by the caller. The limit counts code points, not bytes, so 120
// letters of two bytes each still pass.
bool nameInvalid(const std::string& trimmed) {
  return trimmed.empty() || auth::DecodeUTF8(trimmed).size() > kMaxConfigName;
}

// "2006-01-02" and "2006-01-02T15:04:05Z" of a time, in UTC.
std::string utcDate(Time t) {
  // Flooring, unlike truncation toward zero, also puts times before 1970 on the right day.
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}
std::string rfc3339(Time t) {
  // Subtracting the start of the day leaves the time within it; fractions of a second are then cut
  // off, so 07:08:09.9 becomes "T07:08:09Z".
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02dZ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return utcDate(t) + buf;
}

// A non-negative decimal number written with digits only.
std::optional<int64_t> unsignedDecimal(std::string_view s) {
  int64_t v = 0;
  // The digits are checked first because from_chars alone would accept a leading minus. Leading
  // zeros pass, so "007" gives 7, while a number beyond int64_t, such as 9223372036854775808,
  // gives none.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The stored order of a team list: groups first, then users, each by ascending id.
void teamOrder(std::vector<store::Principal>& ps) {
  // With users 7 and 2 and groups 3 and 1, the result is group 1, group 3, user 2, user 7. A
  // GroupID other than 0 marks a group.
  std::stable_sort(ps.begin(), ps.end(), [](const store::Principal& a, const store::Principal& b) {
    bool ag = a.GroupID != 0, bg = b.GroupID != 0;
    if (ag != bg) return ag;
    return ag ? a.GroupID < b.GroupID : a.UserID < b.UserID;
  });
}

// ---- Export ----

Result<cfgDoc> buildConfig(store::Store& st, const Context& ctx, const wsState& cms, Time now,
                           const std::string& version) {
  TP_ASSIGN_OR_RETURN(std::vector<store::User> users, st.ListUsers());
  TP_ASSIGN_OR_RETURN(std::vector<store::Group> groups, st.ListGroups());
  // The document names people and groups by name, so ids are turned into names here; resolve does
  // the reverse on import.
  std::map<int64_t, std::string> userNames, groupNames;
  for (const auto& u : users) userNames[u.ID] = u.Username;
  for (const auto& g : groups) groupNames[g.ID] = g.Name;

  cfgDoc doc;
  doc.format = kConfigFormat;
  doc.version = 1;
  doc.exported_at = rfc3339(now);
  doc.source = "TavrinPublish " + version;

  // The 0 stands for no particular group: the rules of the groups come in one list and are handed
  // out by GroupID below.
  TP_ASSIGN_OR_RETURN(std::vector<store::AreaRule> areaRules, st.ListAreaRules(0));
  TP_ASSIGN_OR_RETURN(std::vector<store::FieldRule> fieldRules, st.ListFieldRules(0));
  // Group id to position in doc.groups. The positions hold just until the list is sorted, so area
  // and field rules must be filled in before that.
  std::map<int64_t, size_t> index;
  for (const auto& g : groups) {
    index[g.ID] = doc.groups.size();
    doc.groups.push_back(cfgGroup{.name = g.Name, .description = g.Description});
  }
  for (const auto& ar : areaRules) {
    auto it = index.find(ar.GroupID);
    if (it == index.end()) continue;
    cfgGroup& g = doc.groups[it->second];
    // Normalized here as in importGroup, so that an exported set compares equal to the stored one
    // when it is imported again.
    auto names = perm::Strings(perm::Normalize(perm::ActionSet(ar.Actions)));
    if (perm::IsFolderKey(ar.Area)) {
      // Cuts the seven characters in front of the folder id from the key.
      g.folders[ar.Area.substr(7)] = std::move(names);
    } else {
      g.areas[ar.Area] = std::move(names);
    }
  }
  for (const auto& fr : fieldRules) {
    auto it = index.find(fr.GroupID);
    if (it != index.end()) doc.groups[it->second].fields[fr.Area][fr.Field] = fr.Access;
  }
  // Sorted without regard to case, which keeps exports of the same groups in the same order; names
  // equal in that sense stay as the store listed them.
  std::stable_sort(doc.groups.begin(), doc.groups.end(),
                   [](const cfgGroup& a, const cfgGroup& b) { return lower(a.name) < lower(b.name); });

  // The folders' display paths help the receiving administrator; without the CMS they are left out.
  if (cms.folders) {
    // A failed answer is ignored, so an export still succeeds while the CMS is away and merely
    // lacks the labels.
    if (auto list = cms.folders(ctx); list.ok()) {
      for (const auto& g : doc.groups) {
        for (const auto& [key, actions] : g.folders) {
          if (auto id = unsignedDecimal(key)) doc.folder_labels[key] = folderPath(*list, *id);
        }
      }
    }
  }

  auto principals = [&](const std::vector<store::Principal>& ps) {
    std::vector<cfgPrincipal> out;
    for (const auto& p : ps) {
      const auto& names = p.UserID != 0 ? userNames : groupNames;
      auto it = names.find(p.UserID != 0 ? p.UserID : p.GroupID);
      // An id whose user or group is no longer listed is left out, as the document would have no
      // name for it.
      if (it == names.end() || it->second.empty()) continue;
      out.push_back(p.UserID != 0 ? cfgPrincipal{.user = it->second} : cfgPrincipal{.group = it->second});
    }
    return out;
  };
  TP_ASSIGN_OR_RETURN(std::vector<store::Workspace> all, st.ListWorkspaces());
  for (const auto& ws : all) {
    cfgWorkspace w{.name = ws.Name,
                   .description = ws.Description,
                   .owners_publish_only = ws.OwnersPublishOnly,
                   .archived = ws.Archived,
                   .chain = {.after_reject = ws.Chain.AfterReject},
                   .mounts = ws.Mounts,
                   .owners = principals(ws.Owners),
                   .members = principals(ws.Members)};
    for (const auto& s : ws.Chain.Stages) {
      w.chain.stages.push_back(cfgStage{.name = s.Name,
                                        .rule = s.Rule,
                                        .n = s.N,
                                        .deadline_days = s.DeadlineDays,
                                        .reviewers = principals(s.Reviewers),
                                        .escalate_to = principals(s.EscalateTo)});
    }
    doc.workspaces.push_back(std::move(w));
  }
  return doc;
}

// ---- Import ----

// What one run needs besides the store it writes to.
struct importInput {
  // This and the next two members are references, so what they refer to must outlive the run;
  // importConfig keeps them as locals until the transaction ends.
  const cfgDoc& doc;
  const perm::Rules& rules;
  const wsState& cms;                        // answers from what was read before the run
  std::optional<std::set<int64_t>> folders;  // the known media folders (0 included); none: unknown
  // Stands in for a group of the document that could not be created; see resolve.
  std::optional<store::User> actor;
};

// Whether the document defines a group of that name (trimmed, without regard to case).
bool containsGroup(const cfgDoc& doc, std::string_view name) {
  // Both sides go through the same cleaning and lower-casing as the keys of groups_, so a
  // reference matches here exactly as it would there.
  std::string want = lower(auth::VisibleName(name));
  return std::any_of(doc.groups.begin(), doc.groups.end(),
                     [&](const cfgGroup& g) { return lower(auth::VisibleName(g.name)) == want; });
}

// Brings one document into the store. An object serves a single run, since its report, its
// warnings and its maps grow with every step. Groups and workspaces are matched by lower-cased
// name, and the maps are kept up to date with what was written, so later entries see the effect of
// earlier ones.
class importRun {
 public:
  importRun(store::Store& st, const Context& ctx, const importInput& in) : st_(st), ctx_(ctx), in_(in) {}

  // Runs every step; *wrote tells whether anything was written (also when an error ends it).
  Result<cfgReport> run(bool* wrote) {
    Err err = steps();
    *wrote = wrote_;
    // On an error the report is dropped and the error returned; the caller's transaction undoes
    // what was already written.
    if (err) return err;
    return std::move(report_);
  }

 private:
  Err steps() {
    TP_ASSIGN_OR_RETURN(std::vector<store::Group> groups, st_.ListGroups());
    for (auto& g : groups) groups_[lower(g.Name)] = std::move(g);
    // Groups go first because the workspaces refer to them: resolve looks them up in groups_,
    // which importGroup extends with the groups it creates.
    for (const auto& g : in_.doc.groups) TP_RETURN_IF_ERROR(importGroup(g));
    TP_ASSIGN_OR_RETURN(std::vector<store::Workspace> all, st_.ListWorkspaces());
    for (auto& ws : all) workspaces_[lower(ws.Name)] = std::move(ws);
    for (const auto& w : in_.doc.workspaces) TP_RETURN_IF_ERROR(importWorkspace(w));
    return {};
  }

  void warn(std::string code, boost::json::object params) {
    report_.warnings.push_back(cfgWarning{std::move(code), std::move(params)});
  }

  // Matches the group by name or creates it, then works out which of its rights differ from the
  // document and writes those differences. An invalid entry gives a warning and is passed over,
  // whereas an error of the store ends the run.
  Err importGroup(const cfgGroup& g) {
    std::string name = auth::VisibleName(g.name);
    if (nameInvalid(name)) {
      warn("config.groupInvalid", {{"group", name}});
      return {};
    }
    std::string desc = auth::Trimmed(g.description);
    std::string key = lower(name);
    auto found = groups_.find(key);
    // A match without regard to case keeps the stored spelling: an entry "EDITORS" changes the
    // group "Editors" without renaming it.
    std::string storedName = name;
    if (found != groups_.end()) {
      storedName = found->second.Name;
      if (desc != found->second.Description) {
        report_.groups.updated.push_back(storedName);
        store::Group copy = found->second;
        copy.Description = desc;
        TP_RETURN_IF_ERROR(st_.UpdateGroup(copy));
        wrote_ = true;
        // The map follows the write, so a second entry with the same description finds nothing to
        // change.
        found->second.Description = desc;
      }
    } else {
      report_.groups.created.push_back(name);
      store::Group ng;
      ng.Name = name;
      ng.Description = desc;
      TP_RETURN_IF_ERROR(st_.CreateGroup(ng));
      wrote_ = true;
      // The entry needs the id that CreateGroup put into ng: gid is read from it next, and resolve
      // uses it for the workspaces.
      found = groups_.emplace(key, ng).first;
    }
    int64_t gid = found->second.ID;

    // The rights the document wants.
    std::map<std::string, perm::ActionSet> want;
    // Areas and folders share the map want; this set remembers which keys are folders, so that the
    // right counter goes up.
    std::set<std::string> wantFolders;
    for (const auto& [area, actions] : g.areas) {
      auto set = perm::ParseActions(actions);
      // A skipped entry is missing from want. If the group has a rule for that area, the
      // comparison below therefore treats it as no longer wanted and removes it.
      if (!set || !in_.rules.Areas.contains(area)) {
        warn("config.areaUnknown", {{"group", name}, {"area", area}});
        continue;
      }
      want[area] = perm::Normalize(*set);
    }
    for (const auto& [folder, actions] : g.folders) {
      auto id = unsignedDecimal(folder);
      auto set = perm::ParseActions(actions);
      // A folder takes file actions and no others: a single bit outside FileActionSet refuses the
      // whole entry, not just that action.
      if (!id || !set || (*set & ~perm::FileActionSet) != 0) {
        warn("config.folderInvalid", {{"group", name}, {"folder", folder}});
        continue;
      }
      // Without an answer from the CMS the folder cannot be verified, so the rule is taken over
      // with a warning instead of being dropped; there is no continue in this branch.
      if (!in_.folders) {
        warn("config.foldersUnchecked", {{"group", name}, {"folder", folder}});
      } else if (!in_.folders->contains(*id)) {
        auto label = in_.doc.folder_labels.find(folder);
        warn("config.folderUnknown", {{"group", name},
                                      {"folder", folder},
                                      {"label", label == in_.doc.folder_labels.end() ? "" : label->second}});
        continue;
      }
      // The key is rebuilt from the number, so "7" and "007" in the document lead to the same
      // rule, and the one read last counts.
      std::string fkey = perm::FolderKey(*id);
      want[fkey] = perm::Normalize(*set);
      wantFolders.insert(fkey);
    }
    std::map<std::pair<std::string, std::string>, std::string> wantFields;
    for (const auto& [area, fields] : g.fields) {
      for (const auto& [field, access] : fields) {
        // The rules snapshot decides whether the field exists for that area; an unknown access
        // level is treated the same way.
        if (!perm::ParseAccess(access) || !in_.rules.Applies(area, field)) {
          warn("config.fieldUnknown", {{"group", name}, {"area", area}, {"field", field}});
          continue;
        }
        wantFields[{area, field}] = access;
      }
    }

    // The rights the group has, and the differences.
    TP_ASSIGN_OR_RETURN(std::vector<store::AreaRule> areaRules, st_.ListAreaRules(gid));
    TP_ASSIGN_OR_RETURN(std::vector<store::FieldRule> fieldRules, st_.ListFieldRules(gid));
    std::map<std::string, perm::ActionSet> cur;
    for (const auto& ar : areaRules) cur[ar.Area] = perm::Normalize(perm::ActionSet(ar.Actions));
    std::map<std::pair<std::string, std::string>, std::string> curFields;
    for (const auto& fr : fieldRules) curFields[{fr.Area, fr.Field}] = fr.Access;

    std::vector<std::pair<std::string, perm::ActionSet>> setAreas;
    for (const auto& [k, set] : want) {
      auto c = cur.find(k);
      // A missing rule counts as 0. An entry with no actions for an area the group has no rule on
      // is thus no change, while one that differs from a stored rule is written.
      if ((c == cur.end() ? 0 : c->second) == set) continue;
      setAreas.emplace_back(k, set);
      (wantFolders.contains(k) ? report_.rules.folders_set : report_.rules.areas_set)++;
    }
    // What the group has beyond the document is removed: with rules on areas A and B and a
    // document that names just A, B is set to 0 and areas_removed becomes 1.
    for (const auto& [k, set] : cur) {
      if (want.contains(k)) continue;
      if (perm::IsFolderKey(k)) {
        if (!in_.folders) continue;  // unknown folders are kept while the CMS cannot be asked
        report_.rules.folders_removed++;
      } else {
        report_.rules.areas_removed++;
      }
      setAreas.emplace_back(k, 0);
    }
    std::vector<store::FieldRule> setFields;
    for (const auto& [k, access] : wantFields) {
      auto c = curFields.find(k);
      if (c != curFields.end() && c->second == access) continue;
      setFields.push_back({gid, k.first, k.second, access});
      report_.rules.fields_set++;
    }
    for (const auto& [k, access] : curFields) {
      // Fields are mirrored as well: one that the document does not name, or whose entry was
      // skipped with a warning, loses its rule.
      if (wantFields.contains(k)) continue;
      setFields.push_back({gid, k.first, k.second, ""});
      report_.rules.fields_removed++;
    }
    bool changed = !setAreas.empty() || !setFields.empty();
    // A group already reported as created or updated is not listed a second time for its rights.
    // Both spellings are checked because created holds the document's and updated the stored one.
    if (!report_.groups.listed(storedName) && !report_.groups.listed(name)) {
      (changed ? report_.groups.updated : report_.groups.unchanged).push_back(storedName);
    }
    // Written after every difference has been worked out, so the comparison never sees its own
    // changes.
    for (const auto& [k, set] : setAreas) TP_RETURN_IF_ERROR(st_.SetAreaActions(gid, k, set));
    for (const auto& f : setFields) TP_RETURN_IF_ERROR(st_.SetFieldAccess(gid, f.Area, f.Field, f.Access));
    if (changed) wrote_ = true;
    return {};
  }

  // The principals of one list that can be resolved; the others are warned about.
  Result<std::vector<store::Principal>> resolve(const std::vector<cfgPrincipal>& ps, const std::string& ws,
                                                const std::string& where) {
    // Keeps the order of the list. An unresolved name shortens the result instead of failing, so
    // callers must cope with an empty one.
    std::vector<store::Principal> out;
    for (const auto& p : ps) {
      if (!p.user.empty()) {
        // Users are matched by their exact user name, letter case included.
        auto u = st_.UserByUsername(p.user);
        // Not being found is an ordinary case and becomes a warning; other errors of the store end
        // the run.
        if (!u.ok() && !Is(u.error(), store::ErrNotFound)) return u.error();
        // Compares the name again because the lookup may be laxer about case: "anna" does not
        // resolve to the user "Anna".
        if (u.ok() && u->Username == p.user) {
          out.push_back({.UserID = u->ID});
        } else {
          warn("config.userMissing", {{"user", p.user}, {"workspace", ws}, {"where", where}});
        }
      } else if (!p.group.empty()) {
        // Group names lose their invisible characters on import, as typed ones do; so do the
        // references to them.
        if (auto g = groups_.find(lower(auth::VisibleName(p.group))); g != groups_.end()) {
          out.push_back({.GroupID = g->second.ID});
        } else if (containsGroup(in_.doc, p.group) && in_.actor) {
          // A group of the document that could not be made: its importer stands in.
          out.push_back({.UserID = in_.actor->ID});
        } else {
          warn("config.groupMissing", {{"group", p.group}, {"workspace", ws}, {"where", where}});
        }
      }
    }
    return out;
  }

  // Builds the whole new state first and writes it in one call at the end. An existing workspace
  // keeps its name, and keeps its chain when the document's is not usable; a new one is then
  // skipped.
  Err importWorkspace(const cfgWorkspace& w) {
    std::string name = auth::CleanName(w.name);
    if (nameInvalid(name)) {
      warn("config.workspaceInvalid", {{"workspace", name}});
      report_.workspaces.skipped.push_back(name);
      return {};
    }
    auto found = workspaces_.find(lower(name));
    // Points into workspaces_, so it shows the new state as soon as found->second is overwritten
    // near the end; comparisons with the old state must come before that.
    const store::Workspace* stored = found == workspaces_.end() ? nullptr : &found->second;

    std::vector<store::Mount> mounts;
    for (const auto& m : w.mounts) {
      // Each mount is checked on its own, so one that is refused does not take the others with it.
      auto checked = checkMounts(ctx_, in_.cms, in_.rules, {m});
      if (checked.ok()) {
        mounts.insert(mounts.end(), checked->begin(), checked->end());
        continue;
      }
      const apierr::Error* coded = apierr::As(checked.error());
      // The code's prefix tells a CMS that gave no answer from a mount that is really invalid. The
      // first can keep its stored mount, the second is dropped.
      bool cmsDown = coded != nullptr && coded->Code.starts_with("cms.");
      boost::json::object params{{"workspace", name}, {"label", m.Label}, {"kind", m.Kind}, {"ref", m.Ref}};
      if (coded != nullptr) params["reason"] = coded->Code;
      warn(cmsDown ? "config.mountUnchecked" : "config.mountSkipped", std::move(params));
      if (!cmsDown || stored == nullptr) continue;
      // While the CMS cannot be asked, a mount the workspace already has stays as stored.
      for (const auto& sm : stored->Mounts) {
        // Kind and reference identify the mount; the stored one is taken whole, so a new label in
        // the document has no effect in this case.
        if (sm.Kind == m.Kind && sm.Ref == m.Ref) {
          mounts.push_back(sm);
          break;
        }
      }
    }

    // An empty optional means from here on that the document's chain cannot be used.
    std::optional<store::Chain> chain = store::Chain{};
    chain->AfterReject = w.chain.after_reject;
    for (const auto& s : w.chain.stages) {
      TP_ASSIGN_OR_RETURN(auto reviewers, resolve(s.reviewers, name, "reviewers:" + s.name));
      // One stage without reviewers discards the whole chain, since leaving out just that stage
      // would shorten the approval path unnoticed.
      if (reviewers.empty()) {
        warn("config.stageWithoutReviewers", {{"workspace", name}, {"stage", s.name}});
        chain.reset();
        break;
      }
      TP_ASSIGN_OR_RETURN(auto escalate, resolve(s.escalate_to, name, "escalate:" + s.name));
      store::Stage stage{.Name = s.name,
                         .Reviewers = std::move(reviewers),
                         .Rule = s.rule,
                         .N = s.n,
                         .DeadlineDays = s.deadline_days,
                         .EscalateTo = std::move(escalate)};
      // A stage that keeps its name keeps its stored id; a renamed one counts as new.
      if (stored != nullptr) {
        for (const auto& old : stored->Chain.Stages) {
          if (old.Name == s.name) stage.ID = old.ID;  // of two with one name the later counts
        }
      }
      chain->Stages.push_back(std::move(stage));
    }
    if (chain) {
      auto checked = checkChain(st_, std::move(*chain));
      if (checked.ok()) {
        chain = std::move(checked).value();
      } else {
        const apierr::Error* coded = apierr::As(checked.error());
        warn("config.chainInvalid", {{"workspace", name}, {"reason", coded != nullptr ? coded->Code : ""}});
        chain.reset();
      }
    }
    if (!chain) {
      // A new workspace cannot do without a chain and is skipped. An existing one keeps its stored
      // chain, and its other settings are still updated.
      if (stored == nullptr) {
        report_.workspaces.skipped.push_back(name);
        return {};
      }
      warn("config.chainKept", {{"workspace", name}});
    }

    TP_ASSIGN_OR_RETURN(auto owners, resolve(w.owners, name, "owners"));
    TP_ASSIGN_OR_RETURN(auto members, resolve(w.members, name, "members"));
    if (auto o = checkPrincipals(st_, owners); o.ok()) owners = std::move(o).value();
    if (auto m = checkPrincipals(st_, members); m.ok()) members = std::move(m).value();
    // Needed for the comparison below: the order within a list counts there, and a document that
    // names the same team in another order must not show up as a change.
    teamOrder(owners);
    teamOrder(members);

    if (stored != nullptr) {
      store::Workspace copy = *stored;
      copy.Description = auth::Trimmed(w.description);
      copy.OwnersPublishOnly = w.owners_publish_only;
      copy.Archived = w.archived;
      copy.Mounts = std::move(mounts);
      copy.Owners = std::move(owners);
      copy.Members = std::move(members);
      if (chain) copy.Chain = std::move(*chain);
      // Compared in serialized form, which covers every field that is written to JSON. Equal texts
      // mean no write, so importing the same document twice reports the workspace as unchanged.
      if (json::Marshal(copy).value_or("") == json::Marshal(*stored).value_or("")) {
        report_.workspaces.unchanged.push_back(stored->Name);
        return {};
      }
      report_.workspaces.updated.push_back(stored->Name);
      TP_RETURN_IF_ERROR(st_.UpdateWorkspace(copy));
      wrote_ = true;
      // Keeps the map in step with the store, so that a second entry of this name is compared with
      // what was just written.
      found->second = std::move(copy);
      return {};
    }
    store::Workspace ws;
    ws.Name = name;
    ws.Description = auth::Trimmed(w.description);
    ws.OwnersPublishOnly = w.owners_publish_only;
    ws.Archived = w.archived;
    ws.Mounts = std::move(mounts);
    ws.Owners = std::move(owners);
    ws.Members = std::move(members);
    // The chain holds a value here: a new workspace without one has already returned as skipped.
    ws.Chain = std::move(*chain);
    report_.workspaces.created.push_back(name);
    TP_RETURN_IF_ERROR(st_.CreateWorkspace(ws));
    wrote_ = true;
    // A second entry of the same name in the document changes the workspace just made.
    workspaces_[lower(name)] = std::move(ws);
    return {};
  }

  store::Store& st_;
  const Context& ctx_;
  const importInput& in_;
  cfgReport report_;
  // Set after successful writes; importConfig uses it to decide whether cached permissions must
  // go.
  bool wrote_ = false;
  std::map<std::string, store::Group> groups_;          // by lower-cased name
  std::map<std::string, store::Workspace> workspaces_;  // by lower-cased name
};

// The refusal of a dry run's transaction, which undoes everything it wrote.
inline constexpr Fixed errDryRun{"dry run"};

// Lets importConfig skip reading the page tree from the CMS when no mount of the document needs
// it.
bool hasPageMount(const cfgDoc& doc) {
  return std::any_of(doc.workspaces.begin(), doc.workspaces.end(), [](const cfgWorkspace& w) {
    return std::any_of(w.mounts.begin(), w.mounts.end(), [](const store::Mount& m) { return m.Kind == "page"; });
  });
}

}  // namespace

void Server::exportConfig(ResponseWriter& w, Request& r) {
  // Taken once, so that exported_at and the date in the file name cannot fall on different days.
  Time now = this->now();
  auto doc = buildConfig(Store, r.Ctx, *ws_, now, Version);
  if (!doc.ok()) return replyErr(w, doc.error());
  auto body = json::MarshalIndent(*doc);
  // Errors are answered before the download headers are set, so a failed export does not arrive as
  // an attachment.
  if (!body.ok()) return replyErr(w, body.error());
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.Headers().Set("Content-Disposition",
                  "attachment; filename=\"tavrinpublish-konfiguration-" + utcDate(now) + ".json\"");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
  audit(r, "config.exported", "settings", "config", "",
        boost::json::object{{"groups", static_cast<int64_t>(doc->groups.size())},
                            {"workspaces", static_cast<int64_t>(doc->workspaces.size())}});
}

void Server::importConfig(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(kMaxConfigBody);
  if (r.BodyRefused()) return;  // a large file arrives after the wrapper judged; judged at its end
  if (!body.ok()) return replyErr(w, errConfigTooLarge);
  cfgDoc doc;
  if (json::Decode(*body, doc) || doc.format != kConfigFormat) {
    return replyErr(w, apierr::New("config.invalid", "this is not an TavrinPublish configuration file"));
  }
  // Accepts exactly the version that buildConfig writes.
  if (doc.version != 1) {
    return replyErr(w, apierr::New("config.versionUnsupported", "unsupported configuration version", "version",
                                   doc.version));
  }
  if (doc.groups.size() > kMaxConfigEntries || doc.workspaces.size() > kMaxConfigEntries) {
    return replyErr(w, errConfigTooLarge);
  }
  std::vector<std::string> dry = r.QueryValues("dry_run");
  // Just the first value counts, and it must be exactly "1": a request with dry_run=true is a real
  // import.
  bool dryRun = !dry.empty() && dry[0] == "1";

  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  principal* p = principalFrom(r);
  // What the CMS knows is read before the run, so that no run waits for the CMS while it writes.
  auto folders = ws_->folders ? ws_->folders(r.Ctx) : Result<std::vector<cms::Folder>>(cmsNotConnected());
  using tree = Result<std::shared_ptr<const pageTree>>;
  // Stays empty when the document mounts no pages, so the CMS is not asked for them.
  std::optional<tree> pages;
  if (hasPageMount(doc)) pages = ws_->pages ? ws_->pages(r.Ctx) : tree(cmsNotConnected());
  // Answers from the results just read instead of asking the CMS again. The lambdas hold
  // references to the locals folders and pages, so known must not outlive this call.
  wsState known;
  known.folders = [&folders](const Context&) { return folders; };
  known.pages = [&pages](const Context&) -> tree { return pages ? *pages : tree(cmsNotConnected()); };
  importInput in{.doc = doc,
                 .rules = **snap,
                 .cms = known,
                 .folders = std::nullopt,
                 .actor = p != nullptr ? p->Actor : std::nullopt};
  if (folders.ok()) {
    // A present set means the CMS has answered, even if it listed no folder; leaving the optional
    // empty means unknown, and importGroup then keeps the folder rules it cannot check.
    in.folders.emplace();
    in.folders->insert(0);
    for (const auto& f : *folders) in.folders->insert(f.ID);
  }

  // Every run is one transaction: a dry run is always rolled back, and a real run that fails
  // part-way leaves the configuration as it was instead of half imported.
  bool wrote = false;
  // Holds an error until the run has replaced it, in case the transaction fails before the
  // function is called.
  Result<cfgReport> report = Error("import not run");
  Err e = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    // Writes through tx, not Store, because the rollback covers just what goes through the
    // transaction.
    report = importRun(tx, r.Ctx, in).run(&wrote);
    if (!report.ok()) return report.error();
    return dryRun ? Err(errDryRun) : Err();
  });
  // This one refusal is a dry run's success. Other errors, also those of a dry run, go on to the
  // error reply below.
  if (dryRun && Is(e, errDryRun)) {
    writeJSON(w, 200, *report);
    return;
  }
  // Stands before the error check, so the cached permissions are dropped after a failed run that
  // had already written as well. A dry run leaves them alone.
  if (!dryRun && wrote) invalidatePerms();
  if (e) return replyErr(w, e);
  report->applied = true;
  // Reached by real runs that succeeded, and also when nothing had to be changed; the source named
  // in the document is recorded with the counts.
  audit(r, "config.imported", "settings", "config", doc.source,
        boost::json::object{{"groups_created", static_cast<int64_t>(report->groups.created.size())},
                            {"groups_updated", static_cast<int64_t>(report->groups.updated.size())},
                            {"workspaces_created", static_cast<int64_t>(report->workspaces.created.size())},
                            {"workspaces_updated", static_cast<int64_t>(report->workspaces.updated.size())},
                            {"workspaces_skipped", static_cast<int64_t>(report->workspaces.skipped.size())},
                            {"warnings", static_cast<int64_t>(report->warnings.size())}});
  writeJSON(w, 200, *report);
}

}  // namespace tp::server
