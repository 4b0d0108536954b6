// Notification types, their categories and each user's channel preferences.
#include <array>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {

namespace {

// One type and the category whose preferences govern it. Several types may share a category:
// deadline_soon and deadline_overdue both follow "deadlines".
struct typeRow {
  std::string_view type;
  std::string_view category;
};

// Every notification type; a type missing here is unknown and never delivered.
constexpr std::array<typeRow, 17> kTypes = {{
    {"review_requested", "review"},
    {"ready_to_publish", "ready"},
    {"stage_approved", "approved"},
    {"package_ready", "approved"},
    {"package_rejected", "rejected"},
    {"chain_overridden", "overridden"},
    {"package_published", "published"},
    {"publish_failed", "publish_failed"},
    {"translation_requested", "translations"},
    {"comment", "comments"},
    {"mention", "mentions"},
    {"deadline_soon", "deadlines"},
    {"deadline_overdue", "deadlines"},
    {"escalation", "escalation"},
    {"schema_inbox", "admin_inbox"},
    {"cms_unreachable", "admin_cms"},
    {"cms_recovered", "admin_cms"},
}};

// The categories in the order of the preferences screen.
const std::array<Category, 14> kCategories = {{
    {"review", true, true, false, false},
    {"ready", true, true, false, false},
    {"approved", true, false, false, false},
    {"rejected", true, true, false, false},
    {"overridden", true, false, false, false},
    {"published", true, true, false, false},
    {"publish_failed", true, true, false, false},
    {"translations", true, true, false, false},
    {"comments", true, false, false, false},
    {"mentions", true, true, false, false},
    {"deadlines", true, true, false, false},
    {"escalation", true, true, true, false},
    {"admin_inbox", true, true, false, true},
    {"admin_cms", true, true, false, true},
}};

}  // namespace

std::span<const Category> Categories() { return kCategories; }

// An unknown type gives an empty view. Passing that on to `Wants` yields false, because no
// category has an empty ID.
std::string_view CategoryOf(std::string_view type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.category;
  }
  return {};
}

// Returns a copy of the row. The bool has to be checked first: the empty `Category` of a miss says
// nothing about defaults or flags.
std::pair<Category, bool> categoryByID(std::string_view id) {
  for (const auto& c : kCategories) {
    if (c.ID == id) return {c, true};
  }
  return {Category{}, false};
}

// Checks the JSON type of each value before reading it, so one bad value costs only itself.
// Category IDs are not checked against the catalog here, so an unknown one is kept and written out
// again by `String`.
Prefs ParsePrefs(std::string_view text) {
  // Lenient on purpose: whatever decodes is kept, the rest reads as defaults.
  Prefs p;
  if (text.empty()) return p;
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return p;
  const auto& o = v->get_object();
  if (const auto* ch = o.if_contains("choices"); ch && ch->is_object()) {
    for (const auto& kv : ch->get_object()) {
      // A value that is no object leaves no entry, while an object without usable fields still
      // makes an entry with both channels unset, which `Wants` reads as defaults.
      if (!kv.value().is_object()) continue;
      Choice c;
      const auto& co = kv.value().get_object();
      if (const auto* a = co.if_contains("app"); a && a->is_bool()) c.App = a->get_bool();
      if (const auto* m = co.if_contains("mail"); m && m->is_bool()) c.Mail = m->get_bool();
      p.Choices[std::string(kv.key())] = c;
    }
  }
  if (const auto* t = o.if_contains("toast"); t && t->is_bool()) p.Toast = t->get_bool();
  return p;
}

std::string Prefs::String() const {
  // Records never fail to encode (no floating-point members).
  return json::Marshal(*this).value_or("{\"choices\":{}}");
}

// The order of the checks matters. Admin comes before Mandatory, so a mandatory admin category
// would still be closed to other users. Mandatory comes before the stored choice and the channel
// name, so "escalation" answers true whatever the user stored.
bool Prefs::Wants(std::string_view category, std::string_view channel, bool admin) const {
  auto [cat, ok] = categoryByID(category);
  if (!ok) return false;
  if (cat.Admin && !admin) return false;
  if (cat.Mandatory) return true;
  auto it = Choices.find(std::string(category));
  if (channel == "app") {
    // An entry may hold a choice for the other channel only, so finding it is not enough; an unset
    // field falls back to the category's default.
    if (it != Choices.end() && it->second.App) return *it->second.App;
    return cat.App;
  }
  if (channel == "mail") {
    if (it != Choices.end() && it->second.Mail) return *it->second.Mail;
    return cat.Mail;
  }
  return false;
}

// Each row carries both the catalog default and the value in effect, the latter taken from `Wants`
// so that the screen and delivery follow the same rules.
std::vector<Row> Prefs::Rows(bool admin) const {
  std::vector<Row> rows;
  for (const auto& c : kCategories) {
    if (c.Admin && !admin) continue;
    rows.push_back(
        Row{c.ID, c.App, c.Mail, c.Mandatory, c.Admin, Wants(c.ID, "app", admin), Wants(c.ID, "mail", admin)});
  }
  return rows;
}

// Merges the submitted choices into the stored ones, keeping only what differs from the defaults.
// With "mentions" stored as app=false, submitting app=true equals the default, so the field is
// cleared, and the entry is erased if mail is unset too.
void Prefs::Apply(const std::map<std::string, Choice>& submitted) {
  for (const auto& [id, sub] : submitted) {
    auto [cat, ok] = categoryByID(id);
    // Admin categories are not filtered here; a choice stored by a non-administrator has no effect
    // because `Wants` refuses the category first.
    if (!ok || cat.Mandatory) continue;
    Choice cur;
    if (auto it = Choices.find(id); it != Choices.end()) cur = it->second;
    // A field the submission leaves unset keeps its stored override; only a submitted value can
    // replace or clear it.
    if (sub.App) cur.App = (*sub.App == cat.App) ? std::nullopt : sub.App;
    if (sub.Mail) cur.Mail = (*sub.Mail == cat.Mail) ? std::nullopt : sub.Mail;
    if (cur.App || cur.Mail) {
      Choices[id] = cur;
    } else {
      Choices.erase(id);
    }
  }
}

}  // namespace tp::notify
