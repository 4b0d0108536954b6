// The schema inbox of the administrators: the entries that schema syncs left, their resolution
// (release, hide or dismiss, with rights for groups granted in the same step) and the direct
// setting of a mirrored area's or field's release state.
#include <charconv>
#include <set>

#include "internal/apierr/apierr.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// An inbox entry as administrators see it: the entry and the current release state of its area or
// field ("" when no area or field has the key any more).
struct inboxEntryOut : store::InboxEntry {
  std::string TargetState;
  static auto JSONFields() {
    // The base's own field list is nested as the first element, so the entry's fields and
    // target_state end up side by side in one JSON object.
    return json::List{store::InboxEntry::JSONFields(), json::F("target_state", &inboxEntryOut::TargetState)};
  }
};

// The entry views; the areas and fields are read once (a read error counts as none).
std::vector<inboxEntryOut> inboxOut(store::Store& st, std::vector<store::InboxEntry> entries) {
  // One map serves both kinds of target, because an entry is looked up by its key alone.
  std::map<std::string, std::string> states;
  for (const auto& a : st.ListCMSAreas().value_or(std::vector<store::CMSArea>{})) states[a.Key] = a.State;
  // Unlike the assignment for areas, emplace leaves an existing key as it is, so an area's state
  // wins if a field has the same key. postCMSState looks for areas first as well.
  for (const auto& f : st.ListCMSFields().value_or(std::vector<store::CMSField>{})) states.emplace(f.Key, f.State);
  std::vector<inboxEntryOut> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    inboxEntryOut o;
    // Only the base part is moved in and TargetState stays empty. From here on e is moved from,
    // which is why the lookup reads o.Key.
    static_cast<store::InboxEntry&>(o) = std::move(e);
    if (auto it = states.find(o.Key); it != states.end()) o.TargetState = it->second;
    out.push_back(std::move(o));
  }
  return out;
}

// One grant can carry both parts, since a single request may resolve area and field entries
// together; each entry then uses the part that fits its target.
struct inboxGrant {
  int64_t group_id = 0;
  std::vector<std::string> actions;  // for area entries
  std::string access;                // for field entries
  static auto JSONFields() {
    return json::List{json::F("group_id", &inboxGrant::group_id), json::F("actions", &inboxGrant::actions),
                      json::F("access", &inboxGrant::access)};
  }
};

// The grants are checked for every action, but they are applied only when "new" entries are
// released.
struct inboxResolve {
  std::vector<int64_t> ids;
  std::string action;
  std::vector<inboxGrant> grants;
  static auto JSONFields() {
    return json::List{json::F("ids", &inboxResolve::ids), json::F("action", &inboxResolve::action),
                      json::F("grants", &inboxResolve::grants)};
  }
};

struct stateBody {
  std::string key, state;
  static auto JSONFields() { return json::List{json::F("key", &stateBody::key), json::F("state", &stateBody::state)}; }
};

// The resolved state and audit word of an action; none for an unknown action.
struct actionWords {
  const char* state;
  const char* audit;
};
// The state goes into the entry through ResolveInbox and the audit word names the audit record.
// Both point to string literals, so they stay valid after the call.
std::optional<actionWords> wordsOf(std::string_view action) {
  if (action == "release") return actionWords{"released", "inbox.released"};
  if (action == "hide") return actionWords{"hidden", "inbox.hidden"};
  if (action == "dismiss") return actionWords{"dismissed", "inbox.dismissed"};
  return std::nullopt;
}

// A decimal integer; 0 when the text is not one.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" parses as 12 but stops before the x, so it gives 0.
  // Empty text and a number too large for int64 set ec and give 0 too.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

// Looks the key up as an area and then as a field, stores the new state, closes the open entries
// of that key and audits the change. A failed lookup or state write returns before any of the
// later steps.
void Server::postCMSState(ResponseWriter& w, Request& r) {
  stateBody body;
  if (!decode(w, r, body)) return;
  if (body.state != "released" && body.state != "hidden") {
    return replyErr(w, apierr::New("inbox.stateInvalid", "state must be released or hidden", "value", body.state));
  }
  std::string target = "area", label;
  if (auto a = Store.GetCMSArea(body.key); a.ok()) {
    label = a->Label;
    if (Err e = Store.SetCMSAreaState(body.key, body.state)) return replyErr(w, e);
  } else if (!Is(a.error(), store::ErrNotFound)) {
    // Only "not found" leads on to the field lookup. Any other read error is reported, so that a
    // failing store is not taken for a missing area.
    return replyErr(w, a.error());
  } else {
    auto f = Store.GetCMSField(body.key);
    // When the key is neither an area nor a field, this not-found error becomes the answer.
    if (!f.ok()) return replyErr(w, f.error());
    target = "field";
    label = f->Label;
    if (Err e = Store.SetCMSFieldState(body.key, body.state)) return replyErr(w, e);
  }
  (void)Store.CloseOpenInbox(body.key, body.state, actingUser(r).Username);
  // Has to follow the state write, so that rules loaded afterwards are not built from the old
  // state.
  invalidatePerms();
  audit(r, body.state == "released" ? "inbox.released" : "inbox.hidden", target, body.key, label,
        details("key", boost::json::value(body.key)));
  w.WriteHeader(204);
}

void Server::getInbox(ResponseWriter& w, Request& r) {
  std::vector<std::string> states = r.QueryValues("state");
  // A missing and an empty state parameter both mean "open"; any other text goes to the store as
  // it is.
  std::string filter = states.empty() || states[0].empty() ? "open" : states[0];
  std::vector<std::string> limits = r.QueryValues("limit");
  int64_t limit = limits.empty() ? 0 : decimalOrZero(limits[0]);
  // The store takes 1 to 2000 as given and anything else as 2000.
  if (limit < 1 || limit > 2000) limit = 0;
  // The limit is now between 0 and 2000, so the cast loses nothing. A request for 5000 arrives
  // here as 0 and gets the largest page.
  auto entries = Store.ListInbox(filter, static_cast<int>(limit));
  if (!entries.ok()) return replyErr(w, entries.error());
  boost::json::object out;
  out["entries"] = json::ToValue(inboxOut(Store, std::move(entries).value()));
  // Counts all open entries, whatever the filter and limit. If the count fails, the list is still
  // sent, with 0.
  out["open"] = Store.OpenInboxCount().value_or(0);
  writeJSON(w, 200, out);
}

void Server::getInboxCount(ResponseWriter& w, Request& r) {
  (void)r;
  auto open = Store.OpenInboxCount();
  // Here the count is the whole answer, so a failure is reported and not turned into 0 as in
  // getInbox.
  if (!open.ok()) return replyErr(w, open.error());
  writeJSON(w, 200, details("open", *open));
}

// Works in three stages: check the complete request, write everything in one transaction, then
// invalidate the permissions and audit. Nothing is written before the transaction, so a refusal in
// the first stage leaves the store unchanged.
void Server::postInboxResolve(ResponseWriter& w, Request& r) {
  inboxResolve body;
  if (!decode(w, r, body)) return;
  if (body.ids.empty()) return replyErr(w, apierr::New("inbox.nothingSelected", "no entries selected"));
  auto words = wordsOf(body.action);
  if (!words) return replyErr(w, apierr::New("inbox.actionInvalid", "unknown action", "value", body.action));
  auto snap = rules();
  if (!snap.ok()) return replyErr(w, snap.error());
  // rs refers into what snap holds, so snap has to stay alive until the transaction is done.
  const perm::Rules& rs = **snap;

  // Both lists run parallel to body.grants: index i means the same grant in all three, which the
  // transaction and the audit loop rely on.
  std::vector<std::string> groupNames;
  std::vector<perm::ActionSet> grantSets;
  for (const auto& g : body.grants) {
    auto group = Store.GetGroup(g.group_id);
    if (!group.ok()) return replyErr(w, group.error());
    groupNames.push_back(group->Name);
    auto set = perm::ParseActions(g.actions);
    if (!set) return replyErr(w, apierr::New("perm.actionInvalid", "unknown action"));
    // Normalizing adds the actions that another one needs: "edit" alone becomes read and edit.
    grantSets.push_back(perm::Normalize(*set));
    // An empty access is allowed and means that the grant says nothing about fields.
    if (!g.access.empty() && !perm::ParseAccess(g.access)) {
      return replyErr(w, apierr::New("perm.accessInvalid", "unknown field access " + g.access, "value", g.access));
    }
  }
  std::vector<store::InboxEntry> entries;
  // An id listed twice passes these checks, because both reads see an open entry; the second
  // ResolveInbox then fails and rolls everything back.
  for (int64_t id : body.ids) {
    auto e = Store.GetInbox(id);
    if (!e.ok()) return replyErr(w, e.error());
    if (e->State != "open") {
      return replyErr(w, apierr::New("inbox.alreadyResolved", "this entry has already been dealt with", "id", id));
    }
    // The change kind limits the action: "removed" takes only dismiss, "new" only release or hide,
    // and "changed" takes all three.
    if (e->Change == "removed" && body.action != "dismiss") {
      return replyErr(w, apierr::New("inbox.removedOnlyDismiss", "removed entries can only be acknowledged", "id", id));
    }
    if (e->Change == "new" && body.action == "dismiss") {
      return replyErr(w, apierr::New("inbox.newNeedsDecision", "new entries must be released or hidden", "id", id));
    }
    entries.push_back(std::move(e).value());
  }

  std::string by = actingUser(r).Username;
  bool release = body.action == "release";
  // An error returned from the function undoes the entries already handled, so a selection is
  // resolved completely or not at all.
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    for (const auto& e : entries) {
      TP_RETURN_IF_ERROR(tx.ResolveInbox(e.ID, words->state, by));
      // "changed" and "removed" entries are only marked as resolved. Releasing a "changed" entry
      // therefore leaves a hidden field hidden.
      if (e.Change != "new") continue;
      // The checks above refuse to dismiss a "new" entry, so anything but hide is a release here.
      std::string state = body.action == "hide" ? "hidden" : "released";
      Err set = e.Target == "area" ? tx.SetCMSAreaState(e.Key, state) : tx.SetCMSFieldState(e.Key, state);
      // The area or field is gone since the entry was made: the entry stays resolved, without rights.
      if (set && Is(set, store::ErrNotFound)) continue;
      TP_RETURN_IF_ERROR(set);
      if (!release) continue;
      for (size_t i = 0; i < body.grants.size(); i++) {
        const inboxGrant& g = body.grants[i];
        if (e.Target == "area") {
          TP_RETURN_IF_ERROR(tx.SetAreaActions(g.group_id, e.Key, grantSets[i]));
          continue;
        }
        if (g.access.empty()) continue;
        // Field rights are stored per area, so the access is written once for each area the field
        // applies to: page#title with two sites gives two rules.
        for (const auto& [area, a] : rs.Areas) {
          if (rs.Applies(area, e.Key)) TP_RETURN_IF_ERROR(tx.SetFieldAccess(g.group_id, area, e.Key, g.access));
        }
      }
    }
    return {};
  });
  if (err) return replyErr(w, err);
  invalidatePerms();
  // Runs after the commit, so a transaction that was rolled back leaves no audit record. Each
  // entry gets a record of its own.
  for (const auto& e : entries) {
    boost::json::object d{{"key", e.Key}, {"change", e.Change}};
    if (release && !body.grants.empty()) {
      boost::json::array grants;
      for (size_t i = 0; i < body.grants.size(); i++) {
        if (e.Target == "area") {
          std::string text = groupNames[i] + ": ";
          std::vector<std::string> names = perm::Strings(grantSets[i]);
          // Builds one line per grant from the normalized actions, for example "editors: read,
          // edit".
          for (size_t k = 0; k < names.size(); k++) text += (k ? ", " : "") + names[k];
          grants.emplace_back(text);
        } else if (!body.grants[i].access.empty()) {
          grants.emplace_back(groupNames[i] + ": " + body.grants[i].access);
        }
      }
      d["grants"] = std::move(grants);
    }
    audit(r, words->audit, e.Target, e.Key, e.Label, std::move(d));
  }
  boost::json::object out;
  out["resolved"] = static_cast<int64_t>(entries.size());
  out["open"] = Store.OpenInboxCount().value_or(0);
  writeJSON(w, 200, out);
}

}  // namespace tp::server
