/*
 * Checks the permission model against a small in-memory snapshot, from the action bits up to the
 * effective view. The early tests cover free functions: action sets, access words, keys and
 * refusals. The later ones build a fresh snapshot with modelRules, put Subjects with chosen groups
 * and Limits to it, and compare masks, field decisions, area order and JSON with written-out
 * expectations. Those expectations rest on the fixture's grants, labels and release states, so a
 * change there reaches several tests. The last test does without the fixture and converts store
 * records with BuildRules instead.
 */
#include "internal/perm/perm.h"

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"

namespace tp::perm {
namespace {

// Area "site:1" (released), "site:2" (not released), "collection:5"; fields of pages, a block type
// and the collection. Groups 10-17 each hold one kind of grant on site:1 (see below).
Rules modelRules() {
  Rules r;
  // The labels run against the keys: "Zeta" belongs to site:1 and "Beta" to site:2, so sorting by
  // label puts site:2 first and a sort by key alone would be noticed.
  r.Areas["site:1"] = Area{"site:1", "site", "Zeta", "released", true};
  r.Areas["site:2"] = Area{"site:2", "site", "Beta", "new", true};
  r.Areas["collection:5"] = Area{"collection:5", "collection", "alpha", "released", false};
  // The map key and the Field's own Key come from the same FieldKey call, so they cannot drift
  // apart. State defaults to "released"; pass another value to make a field that users who are not
  // administrators cannot reach.
  auto field = [&](std::string scope, std::string name, std::string state = "released") {
    std::string key = FieldKey(scope, name);
    r.Fields[key] = Field{key, scope, name, "text", state, nullptr, false};
  };
  field("page", "title");
  field("page", "slug");
  field("page", "draft_note", "hidden");
  field("block:hero", "title");
  field("block:hero", "slot.items");
  field("collection:5", "price");
  for (int64_t g = 10; g <= 17; ++g) r.GroupNames[g] = "g" + std::to_string(g);
  // Grants are stored raw, without the implied read: group 11 holds 2, not 3. This leaves it to
  // the rights methods to add read, which the expected masks below rely on.
  r.AreaRules[10]["site:1"] = bit("read");
  r.AreaRules[11]["site:1"] = bit("edit");
  r.AreaRules[12]["site:1"] = bit("read");
  r.FieldRules[12]["site:1"]["page#title"] = Access::Editable;  // above its grant
  r.AreaRules[13]["site:1"] = bit("edit");
  r.FieldRules[13]["site:1"]["page#title"] = Access::Hidden;
  // Create without edit: the field default must still come out editable, since either action is
  // enough for that.
  r.AreaRules[14]["site:1"] = bit("create");
  // Publish alone is stored as 16 and becomes 17 once read is added, which makes fields read-only.
  r.AreaRules[15]["site:1"] = bit("publish");
  r.AreaRules[16]["site:1"] = bit("edit");
  r.FieldRules[16]["site:1"]["page#title"] = Access::Editable;
  r.AreaRules[17]["site:1"] = bit("edit") | bit("delete");
  r.FieldRules[17]["site:1"]["page#title"] = Access::Hidden;
  // Group 10 does hold a grant on the unreleased site:2, so an empty result there comes from the
  // release state and not from a missing grant.
  r.AreaRules[10]["site:2"] = bit("edit");
  return r;
}

// A Limit that refuses the listed actions everywhere.
LimitFunc refusing(std::vector<std::string> refused) {
  // The list is captured by value because the returned function outlives this call's parameter. An
  // action that is not found in the list is allowed, so refusing({}) would refuse nothing.
  return
      [refused](std::string_view, Action a) { return std::find(refused.begin(), refused.end(), a) == refused.end(); };
}

TEST(Perm, ActionSets) {
  EXPECT_EQ(bit("read"), 1);
  EXPECT_EQ(bit("publish"), 16);
  EXPECT_EQ(bit("Read"), 0);
  EXPECT_EQ(SetOf({"edit", "bogus", "delete"}), 2 | 8);
  EXPECT_EQ(ParseActions({"edit", "publish"}), std::optional<ActionSet>(2 | 16));
  EXPECT_EQ(ParseActions({}), std::optional<ActionSet>(0));
  // One unknown word spoils the whole parse, while SetOf above skips "bogus" and keeps the rest (2
  // + 8 = 10).
  EXPECT_EQ(ParseActions({"edit", "bogus"}), std::nullopt);
  EXPECT_EQ(Normalize(0), 0);
  EXPECT_EQ(Normalize(0xE0), 1);  // high bits only: read survives, they do not
  EXPECT_EQ(Normalize(16), 17);
  // Has normalises before it tests the bit, so a set holding publish alone also answers yes for
  // read; the empty set on the next line gains nothing.
  EXPECT_TRUE(Has(16, "read"));
  EXPECT_FALSE(Has(0, "read"));
  EXPECT_FALSE(Has(0x1F, "bogus"));
  // The conversion to words does not add read: the raw set 18 gives two words, not three.
  EXPECT_EQ(Strings(2 | 16), (std::vector<std::string>{"edit", "publish"}));
  EXPECT_EQ(FileActionSet, 15);
}

TEST(Perm, AccessWordsAndJSON) {
  EXPECT_EQ(Word(Access::ReadOnly), "readonly");
  // Access has a fixed underlying type, so 7 is a valid enum value in C++ although it has no
  // enumerator. It must read as the least access, never as a higher one.
  EXPECT_EQ(Word(static_cast<Access>(7)), "hidden");
  EXPECT_EQ(ParseAccess("editable"), Access::Editable);
  EXPECT_EQ(ParseAccess("Editable"), std::nullopt);
  EXPECT_EQ(*AccessFromJSON(boost::json::value("readonly")), Access::ReadOnly);
  EXPECT_EQ(json::Marshal(AccessToJSON(Access::Editable)).value(), R"("editable")");

  Result<Access> bad = AccessFromJSON(boost::json::value("writable"));
  ASSERT_FALSE(bad.ok());
  const apierr::Error* c = apierr::As(bad.error());
  // A fatal assertion, because the lines after it dereference the pointer. It is null when the
  // error is not an apierr error, as the number case below shows.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "perm.accessInvalid");
  EXPECT_EQ(c->Msg, "unknown field access writable");
  EXPECT_EQ(c->Params.at("value").as_string(), "writable");

  Result<Access> number = AccessFromJSON(boost::json::value(2));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(apierr::As(number.error()), nullptr);  // the decoder's own error
  EXPECT_NE(number.error().Text().find("cannot unmarshal number"), std::string::npos);
}

TEST(Perm, KeysAndRefusals) {
  // The split is at the last "#", so a scope may itself contain one: "block:a#b#c" gives the scope
  // "block:a#b" and the name "c".
  EXPECT_EQ(SplitFieldKey("block:a#b#c"), std::make_pair(std::string_view("block:a#b"), std::string_view("c")));
  EXPECT_EQ(SplitFieldKey("plain"), std::make_pair(std::string_view("plain"), std::string_view()));
  EXPECT_EQ(PageKeys("title"), "page#title");
  EXPECT_EQ(CollectionKeys("collection:5")("price"), "collection:5#price");
  EXPECT_EQ(FieldKey(BlockScope("hero"), SlotName("items")), "block:hero#slot.items");

  struct Case {
    Err err;
    const char* code;
    const char* msg;
    const char* params;
  };
  const Case cases[] = {
      {NotEditable("block:hero#slot.items"), "perm.fieldNotEditable", R"(field "slot.items" may not be changed)",
       R"({"field":"slot.items","key":"block:hero#slot.items"})"},
      {NotEditable("nohash"), "perm.fieldNotEditable", R"(field "" may not be changed)",
       R"({"field":"","key":"nohash"})"},
      {NotEditable("page#a\"b"), "perm.fieldNotEditable", R"(field "a\"b" may not be changed)",
       R"({"field":"a\"b","key":"page#a\"b"})"},
      {Denied("globals", "edit"), "perm.denied", "you may not edit in globals",
       R"({"action":"edit","area":"globals"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const apierr::Error* e = apierr::As(c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Msg, c.msg);
    // Params are compared as encoded text, so this also fixes the escaping of quotes inside a
    // field name and the member order in the output.
    EXPECT_EQ(json::Marshal(e->Params).value(), c.params);
  }
}

TEST(Perm, Actions) {
  Rules r = modelRules();
  struct Case {
    const char* name;
    Subject s;
    std::string area;
    ActionSet want;
  };
  // Masks are sums of action bits. For the union row, groups 10, 15 and 17 store 1, 16 and 2 + 8,
  // which makes 27. For the limited user, group 17's 10 becomes 11 with read, and refusing edit
  // leaves 9. Refusing read empties the set even for an administrator: the other actions do not
  // survive without it, and read is not added back after the Limit has spoken.
  const Case cases[] = {
      {"no groups", Subject{1, false, {}, nullptr}, "site:1", 0},
      {"publish implies read", Subject{1, false, {15}, nullptr}, "site:1", 1 | 16},
      {"union of groups", Subject{1, false, {10, 15, 17}, nullptr}, "site:1", 1 | 2 | 8 | 16},
      {"unreleased area", Subject{1, false, {10}, nullptr}, "site:2", 0},
      {"unknown group", Subject{1, false, {99}, nullptr}, "site:1", 0},
      {"admin in unreleased area", Subject{1, true, {}, nullptr}, "site:2", 0x1F},
      {"admin in unknown area", Subject{1, true, {}, nullptr}, "site:9", 0},
      {"admin limited", Subject{1, true, {}, refusing({"publish", "delete"})}, "site:1", 1 | 2 | 4},
      {"limit refuses read", Subject{1, true, {}, refusing({"read"})}, "site:1", 0},
      {"limit on a user", Subject{1, false, {17}, refusing({"edit"})}, "site:1", 1 | 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Actions(c.s, c.area), c.want);
  }

  Subject editor{1, false, {11}, nullptr};
  EXPECT_TRUE(r.Can(editor, "site:1", "edit"));
  EXPECT_FALSE(r.Can(editor, "site:1", "publish"));
  // Being an administrator does not make an unknown action word acceptable, and Check must turn it
  // into a refusal instead of passing it.
  EXPECT_FALSE(r.Can(Subject{1, true, {}, nullptr}, "site:1", "bogus"));
  Err err = r.Check(Subject{1, true, {}, nullptr}, "site:1", "bogus");
  EXPECT_TRUE(apierr::HasCode(err, "perm.denied"));
  EXPECT_TRUE(r.Check(editor, "site:1", "read").ok());
}

TEST(Perm, FieldAccessDecisions) {
  Rules r = modelRules();
  struct Case {
    const char* name;
    Subject s;
    std::string area;
    std::string field;
    Access access;
    std::vector<int64_t> groups;
    std::string reason;
  };
  // Takes the groups in the order given; the expected group lists below follow that order.
  auto user = [](std::vector<int64_t> groups, LimitFunc limit = nullptr) {
    return Subject{1, false, std::move(groups), std::move(limit)};
  };
  auto admin = [](LimitFunc limit = nullptr) { return Subject{1, true, {}, std::move(limit)}; };
  // The groups column holds those that gave the winning access, not all that were asked: with 13
  // hiding and 10 reading, the result is read-only from 10. On a tie all equal groups are listed,
  // and one explicit rule among them makes the reason "rule". A Limit lowers the result after the
  // groups' grants, so group 16's editable rule drops to read-only and keeps its reason. When read
  // is refused, a user gets "none" with no groups, while an administrator gets "limit".
  // Administrators pass release states, but not the question whether the field belongs to the
  // area.
  const Case cases[] = {
      {"no groups", user({}), "site:1", "page#title", Access::Hidden, {}, "none"},
      {"publish only: readonly by default", user({15}), "site:1", "page#title", Access::ReadOnly, {15}, "default"},
      {"create without edit: editable", user({14}), "site:1", "page#title", Access::Editable, {14}, "default"},
      {"editable rule capped by a read grant", user({12}), "site:1", "page#title", Access::ReadOnly, {12}, "rule"},
      {"one hides, another reads", user({13, 10}), "site:1", "page#title", Access::ReadOnly, {10}, "default"},
      {"every group hides", user({13, 17}), "site:1", "page#title", Access::Hidden, {13, 17}, "rule"},
      {"tie: default then rule", user({11, 16}), "site:1", "page#title", Access::Editable, {11, 16}, "rule"},
      {"most generous wins", user({10, 11}), "site:1", "page#title", Access::Editable, {11}, "default"},
      {"rule of another field does not count", user({13}), "site:1", "page#slug", Access::Editable, {13}, "default"},
      {"unreleased field", user({11}), "site:1", "page#draft_note", Access::Hidden, {}, "unreleased"},
      {"unreleased area", user({10}), "site:2", "page#title", Access::Hidden, {}, "unreleased"},
      {"field of another area", user({11}), "site:1", "collection:5#price", Access::Hidden, {}, "none"},
      {"page field outside sites, admin", admin(), "collection:5", "page#title", Access::Hidden, {}, "none"},
      {"unknown field, admin", admin(), "site:1", "page#nope", Access::Hidden, {}, "none"},
      {"admin in an unreleased area and field", admin(), "site:2", "page#draft_note", Access::Editable, {}, "admin"},
      {"admin, limit without edit and create",
       admin(refusing({"edit", "create"})),
       "site:1",
       "page#title",
       Access::ReadOnly,
       {},
       "limit"},
      {"admin, limit without read", admin(refusing({"read"})), "site:1", "page#title", Access::Hidden, {}, "limit"},
      {"user, limit without read", user({11}, refusing({"read"})), "site:1", "page#title", Access::Hidden, {}, "none"},
      {"user, limit without edit and create",
       user({16}, refusing({"edit", "create"})),
       "site:1",
       "page#title",
       Access::ReadOnly,
       {16},
       "rule"},
      {"limit without edit keeps create",
       user({14}, refusing({"edit"})),
       "site:1",
       "page#title",
       Access::Editable,
       {14},
       "default"},
      {"admin, limit without edit keeps create",
       admin(refusing({"edit"})),
       "site:1",
       "page#title",
       Access::Editable,
       {},
       "admin"},
      {"block parameter in a block area", user({11}), "site:1", "block:hero#title", Access::Editable, {11}, "default"},
      {"block parameter outside block areas", admin(), "collection:5", "block:hero#title", Access::Hidden, {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldDecision d = r.fieldAccess(c.s, c.area, c.field);
    EXPECT_EQ(d.access, c.access);
    EXPECT_EQ(d.groups, c.groups);
    EXPECT_EQ(d.reason, c.reason);
    // The short form must give the same access as the full decision, since callers may use either
    // for the same question.
    EXPECT_EQ(r.FieldAccess(c.s, c.area, c.field), c.access);
  }
}

TEST(Perm, AreaFieldsAndOrder) {
  Rules r = modelRules();
  // Plain byte order would put "block:" before "page#", so the two parts are sorted separately.
  // The unreleased page#draft_note is listed too: this method tells which fields belong to the
  // area, not who may see them.
  EXPECT_EQ(r.AreaFields("site:1"), (std::vector<std::string>{"page#draft_note", "page#slug", "page#title",
                                                              "block:hero#slot.items", "block:hero#title"}));
  // This area has Blocks unset, so the hero parameters are absent, and page fields belong to
  // sites.
  EXPECT_EQ(r.AreaFields("collection:5"), (std::vector<std::string>{"collection:5#price"}));
  EXPECT_TRUE(r.AreaFields("site:9").empty());

  // The input is deliberately out of order. site:0 and site:2 share the label "Beta", which leaves
  // the key to decide between them.
  std::vector<Area> areas = {r.Areas["site:1"], r.Areas["collection:5"], r.Areas["site:2"],
                             Area{"globals", "globals", "Globals", "released", true},
                             Area{"site:0", "site", "Beta", "released", true}};
  SortAreas(areas);
  std::vector<std::string> keys;
  for (const auto& a : areas) keys.push_back(a.Key);
  // Sites by label (equal labels by key), then collections, then the globals.
  EXPECT_EQ(keys, (std::vector<std::string>{"site:0", "site:2", "site:1", "collection:5", "globals"}));
  // Lower-cased labels compare by bytes: "zoo" before "éclair".
  EXPECT_FALSE(areaLess(Area{"k", "site", "Éclair", "", false}, Area{"k", "site", "Zoo", "", false}));
  // Kind and key are equal, so the label decides: lower-cased, "éclair" is a prefix of "éclairs"
  // and the shorter one comes first.
  EXPECT_TRUE(areaLess(Area{"k", "site", "Éclair", "", false}, Area{"k", "site", "éclairs", "", false}));
}

TEST(Perm, Effective) {
  Rules r = modelRules();
  // Group 13 edits the area but hides page#title, and group 10 merely reads. The title therefore
  // comes out read-only with g10 as its source, while the other visible fields are editable
  // through g13. Group 13's edit also counts as a source of read.
  Subject s{1, false, {13, 10}, nullptr};
  // Without all, site:2 and collection:5 are dropped because the subject has no actions there, and
  // page#draft_note is dropped because it is hidden from him.
  std::string got = json::Marshal(r.Effective(s, false)).value();
  EXPECT_EQ(got, R"([{"key":"site:1","kind":"site","label":"Zeta","state":"released",)"
                 R"("actions":["read","edit"],"sources":{"edit":["g13"],"read":["g13","g10"]},)"
                 R"("fields":[{"key":"page#slug","access":"editable","sources":["g13"],"reason":"default"},)"
                 R"({"key":"page#title","access":"readonly","sources":["g10"],"reason":"default"},)"
                 R"({"key":"block:hero#slot.items","access":"editable","sources":["g13"],"reason":"default"},)"
                 R"({"key":"block:hero#title","access":"editable","sources":["g13"],"reason":"default"}]}])");

  // all: every area, hidden fields too; an empty set gives [] and {}.
  std::vector<EffectiveArea> every = r.Effective(Subject{2, false, {}, nullptr}, true);
  // Stops the test before the indexing below could run past the end. The order is site:2 ("Beta"),
  // site:1 ("Zeta"), collection:5.
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[0].Key, "site:2");
  EXPECT_NE(json::Marshal(every[2]).value().find(R"("actions":[],"sources":{},"fields":[{)"), std::string::npos);
  EXPECT_EQ(every[2].Fields[0].Reason, "none");

  // An administrator gets all three areas even without all, since he has actions in the unreleased
  // one as well. Index 1 is site:1.
  std::vector<EffectiveArea> admin = r.Effective(Subject{3, true, {}, nullptr}, false);
  ASSERT_EQ(admin.size(), 3u);
  EXPECT_EQ(admin[1].Sources.at("publish"), std::vector<std::string>{"admin"});
  // The decision for an administrator carries no group ids, so the view has to supply the word
  // "admin" itself. Field 0 is the unreleased page#draft_note.
  EXPECT_EQ(admin[1].Fields[0].Sources, std::vector<std::string>{"admin"});
}

TEST(Perm, BuildRulesFromRecords) {
  store::CMSField withDefault;
  withDefault.Key = "block:hero#tone";
  withDefault.Scope = "block:hero";
  withDefault.Name = "tone";
  withDefault.Type = "select";
  withDefault.State = "released";
  withDefault.HasDefault = true;
  // The default value travels inside the record's Info under "default"; BuildRules has to move it
  // into Field::Default.
  withDefault.Info["default"] = "light";
  // A copy, so both Info and HasDefault must be reset below, or the second field would inherit the
  // "light" default.
  store::CMSField plain = withDefault;
  plain.Key = "block:hero#title";
  plain.Name = "title";
  plain.Info = {};
  plain.HasDefault = false;
  store::CMSArea area;
  area.Key = "site:1";
  area.Kind = "site";
  area.Label = "Main";
  area.State = "released";
  area.Blocks = true;
  store::Group g;
  g.ID = 4;
  g.Name = "Editors";

  // Folder grants arrive in the same list as area grants and end up in the same AreaRules map,
  // told apart by their key. The second field rule has an access word that does not parse, so
  // block:hero#title is left to the default that group 4's edit grant gives.
  Rules r = BuildRules({area}, {withDefault, plain}, {g}, {{4, "site:1", 2}, {4, "folder:0", 1}},
                       {{4, "site:1", "block:hero#tone", "readonly"}, {4, "site:1", "block:hero#title", "writable"}});
  EXPECT_TRUE(r.Areas.at("site:1").Blocks);
  EXPECT_EQ(r.Fields.at("block:hero#tone").Default, boost::json::value("light"));
  EXPECT_TRUE(r.Fields.at("block:hero#tone").HasDefault);
  EXPECT_TRUE(r.Fields.at("block:hero#title").Default.is_null());
  EXPECT_EQ(r.GroupNames.at(4), "Editors");
  EXPECT_EQ(r.AreaRules.at(4).at("folder:0"), 1);
  EXPECT_EQ(r.FieldRules.at(4).at("site:1").size(), 1u);  // the unknown word is left out
  EXPECT_EQ(r.FieldRules.at(4).at("site:1").at("block:hero#tone"), Access::ReadOnly);

  // The snapshot is moved into the shared pointer, so r must not be read after this line; the
  // returned function keeps the snapshot alive.
  auto applies = Rules::BoundApplies(std::make_shared<const Rules>(std::move(r)));
  EXPECT_TRUE(applies("site:1", "block:hero#tone"));
  // Although site:1 is a site, page#title is not among this snapshot's fields, and an unknown
  // field applies nowhere.
  EXPECT_FALSE(applies("site:1", "page#title"));
}

}  // namespace
}  // namespace tp::perm
