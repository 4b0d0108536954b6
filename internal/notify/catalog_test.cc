/*
 * Pins the category table and the rules that turn stored preferences into answers. Most tests
 * start from `ParsePrefs` on a JSON text and then look at `Wants`, `Rows` or the text from
 * `String`, so parsing and encoding are exercised along the way. Expected defaults and order are
 * spelled out here rather than read from the catalog, so a change to the table has to be repeated
 * in these tests.
 */
#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {
namespace {

TEST(Catalog, WantsOverEveryCategory) {
  // The app and mail fields are the answers for an administrator with nothing stored. A
  // non-administrator gets the same ones, except that adminOnly turns both to false.
  struct Case {
    std::string category;
    bool app, mail, adminOnly;
  };
  const Case kCases[] = {
      {"review", true, true, false},         {"ready", true, true, false},        {"approved", true, false, false},
      {"rejected", true, true, false},       {"overridden", true, false, false},  {"published", true, true, false},
      {"publish_failed", true, true, false}, {"translations", true, true, false}, {"comments", true, false, false},
      {"mentions", true, true, false},       {"deadlines", true, true, false},    {"escalation", true, true, false},
      {"admin_inbox", true, true, true},     {"admin_cms", true, true, true},
  };
  // Equal sizes are required before the loop, since it uses one index for both tables.
  ASSERT_EQ(std::size(kCases), Categories().size());
  Prefs empty = ParsePrefs("");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.category);
    EXPECT_EQ(Categories()[i].ID, c.category);  // the screen's order
    EXPECT_EQ(empty.Wants(c.category, "app", true), c.app);
    EXPECT_EQ(empty.Wants(c.category, "mail", true), c.mail);
    EXPECT_EQ(empty.Wants(c.category, "app", false), c.app && !c.adminOnly);
    EXPECT_EQ(empty.Wants(c.category, "mail", false), c.mail && !c.adminOnly);
    if (c.category != "escalation") {
      EXPECT_FALSE(empty.Wants(c.category, "sms", true));  // mandatory answers true first
    }
  }
  // Even an administrator gets false for an unknown category, because the lookup fails before the
  // flags are looked at.
  EXPECT_FALSE(empty.Wants("unknown", "app", true));

  // A mandatory category ignores a stored refusal; an admin category ignores a user's consent.
  Prefs p = ParsePrefs(R"({"choices":{"escalation":{"app":false,"mail":false},)"
                       R"("admin_cms":{"app":true},"comments":{"mail":true}}})");
  EXPECT_TRUE(p.Wants("escalation", "app", false));
  EXPECT_TRUE(p.Wants("escalation", "mail", false));
  EXPECT_FALSE(p.Wants("admin_cms", "app", false));
  // Mail for "comments" is off by default, so true here can only come from the stored choice.
  EXPECT_TRUE(p.Wants("comments", "mail", false));
}

TEST(Catalog, CategoryOfTypes) {
  EXPECT_EQ(CategoryOf("package_ready"), "approved");
  EXPECT_EQ(CategoryOf("cms_recovered"), "admin_cms");
  EXPECT_EQ(CategoryOf("escalation"), "escalation");
  EXPECT_EQ(CategoryOf("unknown_type"), "");
  EXPECT_EQ(CategoryOf(""), "");
  EXPECT_FALSE(categoryByID("nope").second);
}

TEST(Catalog, RowsForUsersAndAdministrators) {
  Prefs p = ParsePrefs(R"({"choices":{"mentions":{"mail":false}}})");
  auto user = p.Rows(false);
  auto admin = p.Rows(true);
  // The two admin categories account for the difference between 12 and 14. They stand last in the
  // table, so the rows before them have the same index in both lists.
  ASSERT_EQ(user.size(), 12u);
  ASSERT_EQ(admin.size(), 14u);
  EXPECT_EQ(admin[12].ID, "admin_inbox");
  for (const auto& r : user) EXPECT_FALSE(r.Admin) << r.ID;
  // Row 9 tells the default from the value in effect: the catalog has mail on for "mentions", and
  // the stored refusal turns off only `MailOn`.
  EXPECT_EQ(user[9].ID, "mentions");
  EXPECT_TRUE(user[9].Mail);     // the default
  EXPECT_FALSE(user[9].MailOn);  // in effect
  // Compares the whole JSON text, so the names and the order of the fields of `Row` are fixed as
  // well as the values.
  EXPECT_EQ(json::Marshal(user[11]).value(),
            R"({"id":"escalation","app":true,"mail":true,"mandatory":true,"admin":false,)"
            R"("app_on":true,"mail_on":true})");
}

TEST(Catalog, ApplyKeepsOnlyOverrides) {
  // The stored and wanted texts are whole preference records, while the submitted one is only the
  // map from category to choice that `Apply` takes.
  struct Case {
    std::string name, stored, submitted, want;
  };
  const Case kCases[] = {
      {"default value stores nothing", "", R"({"comments":{"mail":false}})", R"({"choices":{}})"},
      {"override stored", "", R"({"mentions":{"app":false}})", R"({"choices":{"mentions":{"app":false}}})"},
      {"back to default removes the entry", R"({"choices":{"mentions":{"app":false}}})", R"({"mentions":{"app":true}})",
       R"({"choices":{}})"},
      {"other channel keeps the first override", R"({"choices":{"mentions":{"app":false}}})",
       R"({"mentions":{"mail":false}})", R"({"choices":{"mentions":{"app":false,"mail":false}}})"},
      {"mandatory skipped", "", R"({"escalation":{"mail":false}})", R"({"choices":{}})"},
      {"unknown skipped", "", R"({"nope":{"mail":false}})", R"({"choices":{}})"},
      {"admin category kept for anyone", "", R"({"admin_cms":{"mail":false}})",
       R"({"choices":{"admin_cms":{"mail":false}}})"},
      {"unset field keeps override", R"({"choices":{"review":{"mail":false}},"toast":false})", R"({"review":{}})",
       R"({"choices":{"review":{"mail":false}},"toast":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Prefs p = ParsePrefs(c.stored);
    std::map<std::string, Choice> sub;
    // `Decode` returns an error value that is false on success; the ASSERT stops the test before
    // `Apply` could run on a half-filled map.
    ASSERT_FALSE(json::Decode(c.submitted, sub));
    p.Apply(sub);
    // The comparison is on exact text, so an entry left behind with both channels unset would fail
    // the rows that want empty choices.
    EXPECT_EQ(p.String(), c.want);
  }
}

TEST(Catalog, StringOfParsePrefs) {
  // In the last row "app" is a string, "x" a number and "toast" a string, so all three are
  // dropped, and only the mail refusal of "review" is written back. The row with "z" before "a"
  // shows that entries come out sorted by category.
  const std::pair<std::string, std::string> kCases[] = {
      {"", R"({"choices":{}})"},
      {"not json", R"({"choices":{}})"},
      {"[1,2]", R"({"choices":{}})"},
      {R"({"toast":false})", R"({"choices":{},"toast":false})"},
      {R"({"choices":{"z":{"mail":true},"a":{"app":false}}})", R"({"choices":{"a":{"app":false},"z":{"mail":true}}})"},
      // What decodes stays; the rest reads as unset.
      {R"({"choices":{"review":{"app":"no","mail":false},"x":3},"toast":"off"})",
       R"({"choices":{"review":{"mail":false}}})"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    Prefs p = ParsePrefs(in);
    EXPECT_EQ(p.String(), want);
  }
  // Unreadable text leaves the toast setting unset, which counts as on; only a stored false turns
  // it off.
  EXPECT_TRUE(ParsePrefs("garbage").ToastOn());
  EXPECT_FALSE(ParsePrefs(R"({"toast":false})").ToastOn());
}

}  // namespace
}  // namespace tp::notify
