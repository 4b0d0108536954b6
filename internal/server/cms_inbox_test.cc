// The schema inbox: listing, resolution with rights granted in the same step, its refusals, and
// the direct release state of an area or field.
#include "internal/server/cms_testing.h"

namespace tp::server {
namespace {

// A mirror of two sites, a collection and a block type, an administrator and a group.
struct Inbox : CMSSync {
  store::Group editors;
  // The second site has to be in the fake before connect(), because the tests expect inbox entries
  // for it from the start. With two sites, a page field has more than one area in which rights can
  // land.
  void SetUp() override {
    CMSSync::SetUp();
    fake.Edit([](cms::fake::State& s) {
      cms::Site shop;
      shop.ID = 2;
      shop.Title = "Shop";
      s.schema.Sites.push_back(shop);
    });
    ASSERT_EQ(connect().status, 200);
    editors.Name = "editors";
    // The store call returns an Err that is true on failure, hence ASSERT_FALSE. The tests use
    // editors.ID from here on.
    ASSERT_FALSE(live.st().CreateGroup(editors));
  }
  // The id of the newest entry of key (0 when there is none).
  int64_t entry(const std::string& key) {
    // The highest id is taken because a key can have several entries: collection:5#headline first
    // gets a "new" one and, after a later sync, a "changed" one.
    int64_t id = 0;
    auto entries = live.st().ListInbox("all", 0).value();
    for (const auto& e : entries) {
      if (e.Key == key && e.ID > id) id = e.ID;
    }
    return id;
  }
  // Goes through the HTTP endpoint as the administrator, so that the tests see the status, code
  // and params a client would get.
  Reply resolve(boost::json::object body) {
    return live.request(admin, "POST", "/api/v1/cms/inbox/resolve", boost::json::serialize(body));
  }
  int64_t open() { return live.st().OpenInboxCount().value(); }
};

TEST_F(Inbox, ReleaseGrantsRightsInTheSameStep) {
  // The counts are compared with this starting value, so the test does not depend on how many
  // entries the mirror produces.
  int64_t before = open();
  // Carries both parts: the actions apply to the collection entry and the access to the field
  // entry of the same request.
  boost::json::object grant{{"group_id", editors.ID}, {"actions", {"edit"}}, {"access", "editable"}};
  Reply r =
      resolve({{"ids", {entry("collection:5"), entry("page#title")}}, {"action", "release"}, {"grants", {grant}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("resolved").as_int64(), 2);
  EXPECT_EQ(r.at("open").as_int64(), before - 2);

  EXPECT_EQ(live.st().GetCMSArea("collection:5")->State, "released");
  EXPECT_EQ(live.st().GetCMSField("page#title")->State, "released");
  // The area grant holds read with edit; the page field's access lands in every site, not in the
  // collection.
  auto areaRules = live.st().ListAreaRules(editors.ID).value();
  // Exactly one rule: the grant's actions must not spread to the areas of the page field.
  ASSERT_EQ(areaRules.size(), 1u);
  EXPECT_EQ(areaRules[0].Area, "collection:5");
  // Only "edit" was sent; "read" comes from normalizing the grant before it is stored.
  EXPECT_EQ(perm::Strings(perm::ActionSet(areaRules[0].Actions)), (std::vector<std::string>{"read", "edit"}));
  std::vector<std::string> fieldAreas;
  auto fieldRules = live.st().ListFieldRules(editors.ID).value();
  for (const auto& fr : fieldRules) {
    EXPECT_EQ(fr.Field, "page#title");
    EXPECT_EQ(fr.Access, "editable");
    fieldAreas.push_back(fr.Area);
  }
  // Sorted because the order in which the store lists the rules is not what is tested.
  std::sort(fieldAreas.begin(), fieldAreas.end());
  EXPECT_EQ(fieldAreas, (std::vector<std::string>{"site:1", "site:2"}));

  std::map<std::string, boost::json::value> grants;
  for (const auto& a : live.auditOf("inbox.released")) {
    EXPECT_EQ(a.Username, "root");
    EXPECT_EQ(a.Details.at("change"), "new");
    // Keyed by type and id, for example "area collection:5", so that the order of the two audit
    // records does not matter.
    grants[a.ObjectType + " " + a.ObjectID] = a.Details.at("grants");
  }
  EXPECT_EQ(grants.at("area collection:5"), boost::json::value(boost::json::array{"editors: read, edit"}));
  EXPECT_EQ(grants.at("field page#title"), boost::json::value(boost::json::array{"editors: editable"}));

  // The done list shows who resolved and the current state of the target.
  r = live.request(admin, "GET", "/api/v1/cms/inbox?state=done&limit=1");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& entries = r.at("entries").as_array();
  // Two entries were resolved, so a single one shows that the limit is applied.
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0].as_object();
  EXPECT_EQ(e.at("state"), "released");
  EXPECT_EQ(e.at("resolved_by"), "root");
  EXPECT_EQ(e.at("target_state"), "released");
  // The open count covers the whole inbox even though the list was filtered to done entries and
  // cut to one.
  EXPECT_EQ(r.at("open").as_int64(), before - 2);
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/cms/inbox/count").at("open").as_int64(), before - 2);

  // The rights are in force at once: the group's member may edit in the released collection.
  auto snap = serverTestPeer::rules(*live.srv);
  ASSERT_TRUE(snap.ok());
  // The subject is put together by hand: its right to edit can only come from the group, for which
  // the request stored the rule.
  perm::Subject member{.UserID = 7, .Groups = {editors.ID}};
  EXPECT_TRUE((*snap)->Can(member, "collection:5", "edit"));
}

TEST_F(Inbox, HideAndAcknowledgeChangeNoRights) {
  // The grant itself is valid, so it passes the checks; the test is that hiding does not apply it.
  boost::json::object grant{{"group_id", editors.ID}, {"actions", {"read"}}};
  Reply r = resolve({{"ids", {entry("site:2"), entry("block:hero#title")}}, {"action", "hide"}, {"grants", {grant}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(live.st().GetCMSArea("site:2")->State, "hidden");
  EXPECT_EQ(live.st().GetCMSField("block:hero#title")->State, "hidden");
  // No rule may appear, although a grant came with the request.
  EXPECT_TRUE(live.st().ListAreaRules(editors.ID).value().empty());
  EXPECT_EQ(live.auditOf("inbox.hidden").size(), 2u);

  // A "changed" entry is only acknowledged, whatever the action; a "removed" one only dismissed.
  ASSERT_FALSE(live.st().SetCMSFieldState("collection:5#headline", "hidden"));
  // Both states are set directly in the store, so no endpoint is involved. The headline is hidden
  // on purpose: if releasing its "changed" entry touched the field, the state would differ
  // afterwards.
  ASSERT_FALSE(live.st().SetCMSFieldState("collection:5#body", "released"));
  fake.Edit([](cms::fake::State& s) {
    s.schema.Version = "s2";
    // The new list changes the headline and leaves out the body, which gives one "changed" and one
    // "removed" entry after the sync.
    s.schema.Collections[0].Fields = {{"headline", "Headline", "textarea", true}};
  });
  ASSERT_TRUE(serverTestPeer::syncCMS(*live.srv, false).ok());
  r = resolve({{"ids", {entry("collection:5#headline")}}, {"action", "release"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The entry was resolved with release, yet the field keeps the state it had.
  EXPECT_EQ(live.st().GetCMSField("collection:5#headline")->State, "hidden");
  int64_t removed = entry("collection:5#body");
  r = resolve({{"ids", {removed}}, {"action", "hide"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "inbox.removedOnlyDismiss");
  // The refusal names the entry concerned, so that a client can point to it in a larger selection.
  EXPECT_EQ(r.at("params").as_object().at("id").as_int64(), removed);
  // This works only because the refused hide left the entry open.
  ASSERT_EQ(resolve({{"ids", {removed}}, {"action", "dismiss"}}).status, 200);
  r = live.request(admin, "GET", "/api/v1/cms/inbox?state=done");
  for (const auto& v : r.at("entries").as_array()) {
    const auto& e = v.as_object();
    // The list also holds the entries resolved earlier in this test, which are passed over.
    if (e.at("key") == "collection:5#body") {
      EXPECT_EQ(e.at("target_state"), "");  // the field is gone
    }
  }
}

TEST_F(Inbox, RefusalsChangeNothing) {
  int64_t area = entry("collection:5"), field = entry("page#slug");
  // Goes through a vector so that the result is a JSON array for one id as well as for several.
  auto ids = [](std::initializer_list<int64_t> l) { return boost::json::value_from(std::vector<int64_t>(l)); };
  // Each case breaks one rule and keeps the rest of the request valid, so the expected code can
  // only come from that check. The unknown action word is sent with hide, which shows that grants
  // are checked even where they are not applied.
  struct {
    const char* name;
    boost::json::object body;
    int status;
    const char* code;
  } cases[] = {
      {"no ids", {{"action", "release"}}, 400, "inbox.nothingSelected"},
      {"unknown action", {{"ids", ids({area})}, {"action", "zap"}}, 400, "inbox.actionInvalid"},
      {"unknown group",
       {{"ids", ids({area})}, {"action", "release"}, {"grants", {{{"group_id", 999}}}}},
       404,
       "common.notFound"},
      {"unknown action word",
       {{"ids", ids({area})}, {"action", "hide"}, {"grants", {{{"group_id", editors.ID}, {"actions", {"fly"}}}}}},
       400,
       "perm.actionInvalid"},
      {"unknown access",
       {{"ids", ids({field})}, {"action", "release"}, {"grants", {{{"group_id", editors.ID}, {"access", "secret"}}}}},
       400,
       "perm.accessInvalid"},
      {"unknown entry", {{"ids", ids({area, 99999})}, {"action", "release"}}, 404, "common.notFound"},
      {"new dismissed", {{"ids", ids({area})}, {"action", "dismiss"}}, 400, "inbox.newNeedsDecision"},
      // Both checks pass; the second resolution fails inside the transaction, which rolls back.
      {"same id twice", {{"ids", ids({area, area})}, {"action", "release"}}, 404, "common.notFound"},
      {"not json", {}, 400, "common.invalidJSON"},
  };
  int64_t before = open();
  for (const auto& c : cases) {
    // Text that is not JSON cannot be written as an object in the table, so the case is picked by
    // its name and sends an array that is never closed.
    std::string body = std::string(c.name) == "not json" ? "[1" : boost::json::serialize(c.body);
    Reply r = live.request(admin, "POST", "/api/v1/cms/inbox/resolve", body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
  // One check after the loop covers all cases: an entry resolved by one of them would still be
  // missing from the count here.
  EXPECT_EQ(open(), before);
  EXPECT_EQ(live.st().GetCMSArea("collection:5")->State, "new");
  EXPECT_TRUE(live.st().ListAreaRules(editors.ID).value().empty());
  // This includes the case with the same id twice, which gets as far as the transaction; audit
  // records are written only after it succeeds.
  EXPECT_TRUE(live.auditOf("inbox.released").empty());
  // The rejected word comes back in the params.
  Reply r = resolve({{"ids", ids({area})}, {"action", "zap"}});
  EXPECT_EQ(r.at("params").as_object().at("value"), "zap");
  r = resolve(
      {{"ids", ids({field})}, {"action", "release"}, {"grants", {{{"group_id", editors.ID}, {"access", "secret"}}}}});
  EXPECT_EQ(r.at("error"), "unknown field access secret");

  // The area's entry is still open after all the refusals, so this release succeeds and sets up
  // the conflict that follows.
  ASSERT_EQ(resolve({{"ids", ids({area})}, {"action", "release"}}).status, 200);
  r = resolve({{"ids", ids({area})}, {"action", "hide"}});
  // An entry that is already resolved is a conflict with the current state and gives 409, while
  // the malformed requests above give 400.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "inbox.alreadyResolved");
  EXPECT_EQ(r.at("params").as_object().at("id").as_int64(), area);
}

TEST_F(Inbox, SettingTheStateDirectlyClosesTheOpenEntries) {
  Reply r = live.request(admin, "POST", "/api/v1/cms/state", R"({"key":"site:1","state":"released"})");
  ASSERT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(live.st().GetCMSArea("site:1")->State, "released");
  // The entry came from the first sync. Setting the state directly resolves it with the same state
  // and records the user.
  auto e = live.st().GetInbox(entry("site:1")).value();
  EXPECT_EQ(e.State, "released");
  EXPECT_EQ(e.ResolvedBy, "root");
  auto audits = live.auditOf("inbox.released");
  // Closing the inbox entry along the way must not add an audit record of its own.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ObjectType, "area");
  EXPECT_EQ(audits[0].ObjectLabel, "Main");
  // Compares the whole object: a direct change records only the key, without the change kind or
  // grants that resolving an entry adds.
  EXPECT_EQ(audits[0].Details, (boost::json::object{{"key", "site:1"}}));

  // Reversed at will; a field is found when no area has the key.
  ASSERT_EQ(live.request(admin, "POST", "/api/v1/cms/state", R"({"key":"site:1","state":"hidden"})").status, 204);
  // The entry of site:1 is closed by now, which shows that the state can be set without an open
  // entry.
  EXPECT_EQ(live.st().GetCMSArea("site:1")->State, "hidden");
  ASSERT_EQ(live.request(admin, "POST", "/api/v1/cms/state", R"({"key":"page#slug","state":"hidden"})").status, 204);
  EXPECT_EQ(live.st().GetCMSField("page#slug")->State, "hidden");
  EXPECT_EQ(live.st().GetInbox(entry("page#slug"))->State, "hidden");
  EXPECT_EQ(live.auditOf("inbox.hidden")[0].ObjectType, "field");

  // "new" is a state that areas do have, but this endpoint accepts only released and hidden.
  r = live.request(admin, "POST", "/api/v1/cms/state", R"({"key":"site:1","state":"new"})");
  EXPECT_EQ(r.code(), "inbox.stateInvalid");
  EXPECT_EQ(r.at("params").as_object().at("value"), "new");
  // The key is neither an area nor a field, so the error of the second lookup is returned.
  r = live.request(admin, "POST", "/api/v1/cms/state", R"({"key":"nothing","state":"hidden"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), "common.notFound");
}

TEST_F(Inbox, ListingFilterAndLimit) {
  // Nothing has been resolved yet, so the default listing must return exactly this many entries.
  int64_t total = open();
  auto count = [&](std::string query) {
    Reply r = live.request(admin, "GET", "/api/v1/cms/inbox" + query);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.at("entries").as_array().size();
  };
  EXPECT_EQ(count(""), static_cast<size_t>(total));
  // The empty state counts as "open", and the limit applies together with it.
  EXPECT_EQ(count("?state=&limit=3"), 3u);
  EXPECT_EQ(count("?limit=x"), static_cast<size_t>(total));  // not a number: the largest page
  EXPECT_EQ(count("?state=done"), 0u);
  // A limit above the largest page gives the largest page.
  Err e = live.st().WithTx(Context::Background(), [](store::Store& tx) -> Err {
    // Together with the entries from the first sync there are more than 2000, so a result of
    // exactly 2000 shows the cap and not merely the number of entries. One transaction covers all
    // the inserts.
    for (int i = 0; i < 2000; i++) {
      store::InboxEntry in{.Target = "field", .Key = "page#x" + std::to_string(i), .Change = "new"};
      TP_RETURN_IF_ERROR(tx.AddInbox(in));
    }
    return {};
  });
  ASSERT_FALSE(e);
  EXPECT_EQ(count("?state=all&limit=5000"), 2000u);
  // Open entries come oldest first.
  Reply r = live.request(admin, "GET", "/api/v1/cms/inbox?limit=2");
  const auto& list = r.at("entries").as_array();
  EXPECT_LT(list[0].as_object().at("id").as_int64(), list[1].as_object().at("id").as_int64());
}

}  // namespace
}  // namespace tp::server
