// Tests of the CMS-side record families: mirror, inbox and rules; preview links; notifications
// and the mail queue; translation jobs. Every test runs twice: on the root store and inside a
// WithTx callback on the child store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/json/json.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::store {
namespace {

using namespace std::chrono_literals;

// Drives the store's CMS-side methods against a temporary database and checks the records they
// return, the rows they leave and the errors they give. The fixture first inserts the users,
// groups, workspace and packages that later rows refer to. Each parameterized test then hands its
// body to Run, which supplies the store to work on. Time comes from a fake clock that starts at
// this value and moves only when a test advances it, so timestamps are checked as exact offsets
// from it. Helpers unwrap results and run raw SQL where a state cannot be reached, or seen,
// through the store's methods.
constexpr int64_t kT0 = 1'700'000'000;

// Unwraps a result and moves its value out. An error is recorded as a non-fatal failure with its
// text and a default-constructed T is returned, so the test runs on and later checks may fail as a
// consequence of the first one.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Text();
    return T{};
  }
  return std::move(*r);
}
// The overload for methods that return only an error. An Err converts to true when it holds an
// error, which is why a refused write is checked elsewhere with EXPECT_TRUE on the call itself.
void must(const Err& e) {
  if (e) ADD_FAILURE() << e.Text();
}

// Test parameter false runs a body on the root store, true inside a transaction. Bodies should
// therefore use the Store& they are given and not db_, or the transaction mode would not test the
// child store.
class CMSStoreTest : public RootOrTxTest {
 protected:
  // Runs before the body and writes through the root store. The ids are fixed because the tests
  // name them directly: users 1 and 2, groups 3 and 7, packages 10 and 20.
  void SetUp() override {
    Exec(*db_,
         "INSERT INTO users (id, username, display_name, created_at, updated_at) VALUES "
         "(1, 'ann', 'Ann', 1, 1), (2, 'bob', 'Bob', 1, 1)");
    // Permission rules need an existing group: the database refuses a rule for group 99, so groups
    // 3 and 7 must be present before a rule is set.
    Exec(*db_,
         "INSERT INTO user_groups (id, name, created_at, updated_at) VALUES "
         "(3, 'editors', 1, 1), (7, 'authors', 1, 1)");
    Exec(*db_, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES (1, 'main', 1, 1)");
    // Both packages get updated_at 1. The test for an object's open package depends on this:
    // package 20 loses to one updated at 5 until its own time is raised to 9.
    Exec(*db_,
         "INSERT INTO packages (id, workspace_id, title, created_at, updated_at) VALUES "
         "(10, 1, 'p10', 1, 1), (20, 1, 'p20', 1, 1)");
  }

  // Raw SQL on the store (the child store inside a transaction).
  static void Exec(Store& s, std::string_view sql, Args args = {}) {
    auto res = storeTestPeer::db(s).Exec(sql, args);
    // ASSERT_TRUE returns from this helper only, not from the calling test, so a failed statement
    // is reported and the test continues with the data unchanged.
    ASSERT_TRUE(res.ok()) << res.error().Text();
  }
  // Reads the first column of a one-row query. ASSERT macros need a void function, so a failed
  // query is recorded with ADD_FAILURE and answered with -1, which none of the counts and times
  // compared here can equal.
  static int64_t Int(Store& s, std::string_view sql, Args args = {}) {
    auto row = storeTestPeer::db(s).QueryRow(sql, args);
    if (!row.ok()) {
      ADD_FAILURE() << row.error().Text();
      return -1;
    }
    int64_t n = 0;
    row->Scan(n);
    return n;
  }

  // The fake clock in Unix seconds. The value moves with every Advance, so tests that compare
  // several times keep the first reading in a local variable.
  int64_t Now() const { return Unix(clock_.Now()); }

  TempStore& db_ = ts_;  // on a fake clock at kT0
};

// The name generator gives each mode a readable suffix, for example
// Modes/CMSStoreTest.PreviewLinks/InTx, which can be used in a test filter to run one mode alone.
INSTANTIATE_TEST_SUITE_P(Modes, CMSStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTx" : "Direct"; });

// What the records show in JSON: secrets and internal keys never leave the server.
TEST(CMSRecordsJSON, HiddenAndOmittedFields) {
  // The hash and the sealed token carry marker words in their values, so a leak is caught whatever
  // key it would appear under. The two logged counters are plain numbers and are searched for by
  // key name instead.
  PreviewLink l{.ID = 1, .TokenHash = "hash-secret", .TokenEnc = "v1:sealed", .LoggedViews = 3, .LoggedAt = 4};
  std::string text = *json::Marshal(l);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("sealed"), std::string::npos) << text;
  EXPECT_EQ(text.find("logged"), std::string::npos) << text;

  Notification n{.ID = 2, .UserID = 9, .Type = "t", .GroupKey = "g"};
  // Comparing the whole text pins the key order too, and shows that the user id and group key are
  // absent. A package id of 0 is left out by OmitEmpty, while zero times and the empty link are
  // still written.
  EXPECT_EQ(*json::Marshal(n), "{\"id\":2,\"type\":\"t\",\"params\":{},\"link\":\"\",\"created_at\":0,\"read_at\":0}");
  n.PackageID = 7;
  EXPECT_NE(json::Marshal(n)->find("\"package_id\":7"), std::string::npos);

  // Username and Items are empty here and both are omitted when empty. The search for "items" does
  // not hit the count, whose key is spelled "item_count".
  Mail m{.ID = 3, .UserID = 9, .BundleKey = "b", .State = "pending"};
  text = *json::Marshal(m);
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
  EXPECT_EQ(text.find("items"), std::string::npos) << text;
  m.Items.push_back(MailItem{.Type = "x", .At = 5});
  m.ItemCount = 1;
  // The item has no "mandatory" key because false counts as empty. This matters beyond the output,
  // as the JSON form of an item is also what the queue stores.
  EXPECT_NE(json::Marshal(m)->find(
                "\"items\":[{\"type\":\"x\",\"params\":{},\"link\":\"\",\"at\":5}],\"item_count\":1"),
            std::string::npos);

  // An absent optional is written as null and the key stays, unlike the OmitEmpty fields, so a
  // reader can rely on finding "resolved_at" in an open entry.
  InboxEntry e{.ID = 4};
  EXPECT_NE(json::Marshal(e)->find("\"resolved_at\":null"), std::string::npos);
}

// ---- CMS mirror ----

TEST_P(CMSStoreTest, PutAreaKeepsReleaseStateAndCreation) {
  Run([&](Store& s) {
    // The put takes the record by reference and fills it in: the state was left empty here and
    // reads "new" after the first write.
    CMSArea a{.Key = "collection:3", .Kind = "collection", .Ref = "3", .Label = "News"};
    must(s.PutCMSArea(a));
    EXPECT_EQ(a.State, "new");
    must(s.SetCMSAreaState("collection:3", "released"));
    // Time has to pass between the two writes, otherwise the kept creation time and the renewed
    // update time would be the same number.
    clock_.Advance(10s);

    // The same key with every other property changed, and a state that differs from the stored
    // "released". The second put must replace kind, ref, label, blocks and info but ignore the
    // state, or each sync of the mirror would undo a release.
    CMSArea again{.Key = "collection:3", .Kind = "site", .Ref = "9", .Label = "Blog", .Blocks = true, .State = "new"};
    again.Info["n"] = 1;
    must(s.PutCMSArea(again));
    CMSArea got = must(s.GetCMSArea("collection:3"));
    EXPECT_EQ(got.State, "released");
    EXPECT_EQ(got.Kind, "site");
    EXPECT_EQ(got.Ref, "9");
    EXPECT_EQ(got.Label, "Blog");
    EXPECT_TRUE(got.Blocks);
    EXPECT_EQ(got.Info, (boost::json::object{{"n", 1}}));
    EXPECT_EQ(got.CreatedAt, kT0);
    EXPECT_EQ(got.UpdatedAt, kT0 + 10);

    // Keys sort by bytes.
    CMSArea c10{.Key = "collection:10", .Kind = "collection"}, g{.Key = "globals", .Kind = "globals"};
    must(s.PutCMSArea(c10));
    must(s.PutCMSArea(g));
    std::vector<std::string> keys;
    for (const auto& x : must(s.ListCMSAreas())) keys.push_back(x.Key);
    // Byte order compares digits as characters: "collection:10" comes before "collection:3"
    // because '1' is less than '3'. A numeric order would put them the other way round.
    EXPECT_EQ(keys, (std::vector<std::string>{"collection:10", "collection:3", "globals"}));

    EXPECT_TRUE(Is(s.GetCMSArea("site:1").error(), ErrNotFound));
    EXPECT_TRUE(Is(s.SetCMSAreaState("site:1", "hidden"), ErrNotFound));
    must(s.DeleteCMSArea("globals"));
    // Deleting is not idempotent: the first call removes the row, and a second call for the same
    // key reports ErrNotFound.
    EXPECT_TRUE(Is(s.DeleteCMSArea("globals"), ErrNotFound));
    // A state outside the table's check is refused by the database.
    EXPECT_TRUE(s.SetCMSAreaState("collection:3", "gone"));
  });
}

TEST_P(CMSStoreTest, PutFieldAndFieldOrder) {
  Run([&](Store& s) {
    // The sort numbers are chosen so that each level of the order shows. The block field has the
    // highest number, 5, yet must come first by scope, and "title" and "alt" share the number 2.
    CMSField f{.Key = "page#title", .Scope = "page", .Name = "title", .Type = "text", .Required = true, .Sort = 2};
    must(s.PutCMSField(f));
    EXPECT_EQ(f.State, "new");
    CMSField b{.Key = "page#body", .Scope = "page", .Name = "body", .Sort = 1};
    CMSField a{.Key = "block:hero#slot.img", .Scope = "block:hero", .Name = "slot.img", .Sort = 5};
    CMSField z{.Key = "page#alt", .Scope = "page", .Name = "alt", .Sort = 2};
    must(s.PutCMSField(b));
    must(s.PutCMSField(a));
    must(s.PutCMSField(z));
    must(s.SetCMSFieldState("page#title", "hidden"));
    f.Label = "Title";
    // This tries to slip a state in through a put. The stored state was set to "hidden" just
    // before and must survive, while the new label is taken over.
    f.State = "released";
    must(s.PutCMSField(f));

    std::vector<std::string> keys;
    for (const auto& x : must(s.ListCMSFields())) keys.push_back(x.Key);
    // Order is scope, then sort number, then name: "block:hero" before "page", body (1) before the
    // two fields with 2, and alt before title although title was written first.
    EXPECT_EQ(keys, (std::vector<std::string>{"block:hero#slot.img", "page#body", "page#alt", "page#title"}));
    CMSField got = must(s.GetCMSField("page#title"));
    EXPECT_EQ(got.State, "hidden");
    EXPECT_EQ(got.Label, "Title");
    EXPECT_TRUE(got.Required);
    EXPECT_FALSE(got.HasDefault);

    // Flags read true for any value other than 0.
    Exec(s, "UPDATE cms_fields SET design = 2 WHERE key = 'page#body'");
    EXPECT_TRUE(must(s.GetCMSField("page#body")).Design);

    EXPECT_TRUE(Is(s.SetCMSFieldState("page#none", "hidden"), ErrNotFound));
    must(s.DeleteCMSField("page#alt"));
    EXPECT_TRUE(Is(s.DeleteCMSField("page#alt"), ErrNotFound));
  });
}

TEST_P(CMSStoreTest, JSONColumnsReadLeniently) {
  Run([&](Store& s) {
    CMSArea a{.Key = "globals", .Kind = "globals"};
    must(s.PutCMSArea(a));
    CMSField f{.Key = "page#t", .Scope = "page", .Name = "t"};
    must(s.PutCMSField(f));
    // One row goes into each of the five tables that hold a JSON column, so the loop below can
    // spoil all of them with the same text and read each back.
    InboxEntry e{.Target = "area", .Key = "globals", .Change = "new"};
    must(s.AddInbox(e));
    Notification n{.UserID = 1, .Type = "x"};
    must(s.AddNotification(n));
    // The callback returns the time it is given unchanged, so the mail is due long before the time
    // DueMails is asked about in the loop.
    must(s.EnqueueMail(
        1, "b", 0, [](int64_t t) { return t; }, MailItem{.Type = "x", .At = 5}));

    // The values cover a wrong JSON type, broken text, an empty string, null, a bare number and a
    // valid object followed by extra text. "[1,2]" is a valid array, so for the mail items it
    // tests elements that are not objects.
    for (const char* bad : {"[1,2]", "{broken", "", "null", "42", "{\"a\":1} trailing"}) {
      SCOPED_TRACE(bad);
      Exec(s, "UPDATE cms_areas SET info = ?", {bad});
      Exec(s, "UPDATE cms_fields SET info = ?", {bad});
      Exec(s, "UPDATE schema_inbox SET details = ?", {bad});
      Exec(s, "UPDATE notifications SET params = ?", {bad});
      Exec(s, "UPDATE mail_queue SET items = ?", {bad});
      EXPECT_TRUE(must(s.GetCMSArea("globals")).Info.empty());
      EXPECT_TRUE(must(s.ListCMSFields()).at(0).Info.empty());
      EXPECT_TRUE(must(s.GetInbox(e.ID)).Details.empty());
      EXPECT_TRUE(must(s.ListNotifications(1, false, 0, 0)).at(0).Params.empty());
      auto mails = must(s.DueMails(Now() + 1000));
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_TRUE(mails[0].Items.empty());
      // Only the items column was overwritten, so a count of 0 shows that ItemCount follows the
      // items that could be read and never promises more than Items holds.
      EXPECT_EQ(mails[0].ItemCount, 0);
    }
  });
}

TEST_P(CMSStoreTest, InboxResolution) {
  Run([&](Store& s) {
    InboxEntry e{.Target = "field", .Key = "page#t", .Change = "new", .Origin = "page"};
    e.Details["why"] = "added";
    // AddInbox completes the caller's record with its id, the detection time and the state "open",
    // which is why the checks below can use e without reading it back.
    must(s.AddInbox(e));
    EXPECT_GT(e.ID, 0);
    EXPECT_EQ(e.At, kT0);
    EXPECT_EQ(e.State, "open");
    InboxEntry got = must(s.GetInbox(e.ID));
    EXPECT_EQ(got.Origin, "page");
    EXPECT_EQ(got.Details, (boost::json::object{{"why", "added"}}));
    EXPECT_FALSE(got.ResolvedAt.has_value());
    EXPECT_EQ(must(s.OpenInboxCount()), 1);

    clock_.Advance(5s);
    must(s.ResolveInbox(e.ID, "dismissed", "ann"));
    got = must(s.GetInbox(e.ID));
    EXPECT_EQ(got.State, "dismissed");
    // Comparing the optional with a plain number also covers presence, since an absent value is
    // unequal to every number.
    EXPECT_EQ(got.ResolvedAt, kT0 + 5);
    EXPECT_EQ(got.ResolvedBy, "ann");
    // A resolved entry never changes again.
    EXPECT_TRUE(Is(s.ResolveInbox(e.ID, "released", "bob"), ErrNotFound));
    EXPECT_EQ(must(s.GetInbox(e.ID)).ResolvedBy, "ann");
    EXPECT_TRUE(Is(s.ResolveInbox(999, "released", "bob"), ErrNotFound));
    EXPECT_TRUE(Is(s.GetInbox(999).error(), ErrNotFound));

    InboxEntry k1{.Target = "area", .Key = "site:1", .Change = "changed"};
    // The copy is taken before k1 is stored, so k2 has no id yet and becomes a second open entry
    // for the same key. Several changes of one object may wait at the same time.
    InboxEntry k2 = k1, other{.Target = "area", .Key = "site:2", .Change = "removed"};
    must(s.AddInbox(k1));
    must(s.AddInbox(k2));
    must(s.AddInbox(other));
    // Closes both entries of site:1 in one call and returns how many it closed. A repeat finds
    // none and gives 0, not ErrNotFound. The entry of site:2 is untouched and is the one still
    // open.
    EXPECT_EQ(must(s.CloseOpenInbox("site:1", "released", "system")), 2);
    EXPECT_EQ(must(s.CloseOpenInbox("site:1", "released", "system")), 0);
    EXPECT_EQ(must(s.OpenInboxCount()), 1);

    // Values outside the table's checks are refused.
    InboxEntry bad{.Target = "block", .Key = "x", .Change = "new"};
    EXPECT_TRUE(s.AddInbox(bad));
  });
}

TEST_P(CMSStoreTest, InboxListsFilterOrderAndLimit) {
  Run([&](Store& s) {
    // 2005 open entries detected at 1..2005, then the first 2003 resolved (entry x at 3000 + x,
    // except entry 5, resolved last at 9000).
    Exec(s,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2005) "
         "INSERT INTO schema_inbox (id, at, target, key, change) "
         "SELECT x, x, 'area', 'k' || x, 'new' FROM c");
    auto open = must(s.ListInbox("open", 0));
    // A limit of 0 or less means 2000, so of 2005 open entries the first 2000 in detection order
    // are returned and ids 2001 to 2005 are cut off.
    ASSERT_EQ(open.size(), 2000u);
    EXPECT_EQ(open.front().ID, 1);
    EXPECT_EQ(open.back().ID, 2000);
    EXPECT_EQ(must(s.ListInbox("open", 3)).size(), 3u);
    EXPECT_EQ(must(s.ListInbox("open", -1)).size(), 2000u);

    Exec(s,
         "UPDATE schema_inbox SET state = 'released', resolved_by = 'ann', "
         "resolved_at = CASE WHEN id = 5 THEN 9000 ELSE 3000 + id END WHERE id <= 2003");
    auto done = must(s.ListInbox("done", 5000));
    // The requested 5000 is brought down to the same ceiling of 2000, although 2003 entries are
    // resolved. The latest resolution comes first: entry 5 at 9000, then entry 2003 at 5003.
    ASSERT_EQ(done.size(), 2000u);
    EXPECT_EQ(done[0].ID, 5);
    EXPECT_EQ(done[1].ID, 2003);
    EXPECT_EQ(must(s.ListInbox("open", 0)).size(), 2u);

    // Any other filter: every state, by resolution else detection time; ties by id.
    Exec(s, "UPDATE schema_inbox SET at = 9000 WHERE id = 2004");
    // Entry 2004 is still open and sorts by its detection time, which was set to 9000 to tie with
    // the resolution time of entry 5. The higher id then wins.
    auto all = must(s.ListInbox("", 10));
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].ID, 2004);  // detected at 9000, tie with 5, higher id
    EXPECT_EQ(all[1].ID, 5);
    EXPECT_EQ(all[2].ID, 2003);  // resolved at 5003
    EXPECT_EQ(must(s.ListInbox("whatever", 10)).size(), 10u);
  });
}

TEST_P(CMSStoreTest, PermissionRules) {
  Run([&](Store& s) {
    must(s.SetAreaActions(3, "collection:3", 1));
    must(s.SetAreaActions(3, "collection:3", 7));  // replaces
    must(s.SetAreaActions(7, "collection:3", 3));
    must(s.SetAreaActions(7, "folder:12", 1));
    must(s.SetAreaActions(7, "site:1", 0));  // no row: nothing to delete, no error
    // Group id 0 asks for the rules of all groups, ordered by group and then by area. The rule of
    // group 3 appears once with 7, as the second call replaced the first value and did not combine
    // the bits.
    EXPECT_EQ(must(s.ListAreaRules(0)),
              (std::vector<AreaRule>{{3, "collection:3", 7}, {7, "collection:3", 3}, {7, "folder:12", 1}}));
    EXPECT_EQ(must(s.ListAreaRules(7)), (std::vector<AreaRule>{{7, "collection:3", 3}, {7, "folder:12", 1}}));
    // Setting 0 deletes the row, which keeps the rule that a stored AreaRule never has empty
    // actions.
    must(s.SetAreaActions(7, "folder:12", 0));
    EXPECT_EQ(must(s.ListAreaRules(7)).size(), 1u);

    // Five field rules over two groups in one area. Together with the two area rules of
    // collection:3 they make up the seven rows deleted further down.
    for (auto [g, f] : std::vector<std::pair<int64_t, const char*>>{{3, "collection:3#a"},
                                                                    {3, "collection:3#b"},
                                                                    {7, "collection:3#a"},
                                                                    {7, "collection:3#c"},
                                                                    {7, "collection:3#d"}}) {
      must(s.SetFieldAccess(g, "collection:3", f, "readonly"));
    }
    must(s.SetFieldAccess(3, "page", "page#a", "hidden"));
    must(s.SetFieldAccess(3, "page", "page#a", "editable"));  // replaces
    must(s.SetFieldAccess(3, "page", "page#z", ""));          // no row, no error
    EXPECT_EQ(must(s.ListFieldRules(3)), (std::vector<FieldRule>{{3, "collection:3", "collection:3#a", "readonly"},
                                                                 {3, "collection:3", "collection:3#b", "readonly"},
                                                                 {3, "page", "page#a", "editable"}}));
    // A rule of a group that does not exist is refused by the database.
    EXPECT_TRUE(s.SetAreaActions(99, "globals", 1));
    EXPECT_TRUE(s.SetFieldAccess(3, "page", "page#b", "everything"));

    // Starts at -1 so that a call which never writes its count cannot be mistaken for one that
    // deleted nothing.
    int64_t n = -1;
    must(s.DeleteRulesForArea("collection:3", &n));
    EXPECT_EQ(n, 7);  // two area rows, five field rows
    EXPECT_EQ(must(s.ListAreaRules(0)).size(), 0u);
    // The one rule left is page#a of group 3 in area "page", because the deletion goes by area and
    // spans all groups.
    EXPECT_EQ(must(s.ListFieldRules(0)).size(), 1u);

    must(s.SetFieldAccess(7, "site:1", "page#a", "hidden"));
    must(s.SetFieldAccess(7, "site:1", "page#b", "hidden"));
    // A field key can have rules in several areas. The two rows removed are group 3's in "page"
    // and group 7's in "site:1", which leaves page#b of group 7.
    EXPECT_EQ(must(s.DeleteRulesForField("page#a")), 2);

    must(s.SetFieldAccess(3, "site:1", "page#c", "hidden"));
    must(s.SetFieldAccess(7, "site:2", "page#c", "hidden"));
    std::vector<std::string> asked;
    // The callback decides for each stored rule whether to keep it: true keeps, false deletes.
    // Here everything in site:1 goes, one rule of each group, and the rule in site:2 stays.
    must(s.DeleteFieldRulesOutside(
        [&](std::string_view area, std::string_view field) {
          asked.push_back(std::string(area) + "|" + std::string(field));
          return area != "site:1";
        },
        &n));
    EXPECT_EQ(n, 2);
    // The callback is asked once per rule, ordered by group, area and field. Group 3's page#c
    // therefore comes before group 7's page#b, although b sorts before c.
    EXPECT_EQ(asked, (std::vector<std::string>{"site:1|page#c", "site:1|page#b", "site:2|page#c"}));
    EXPECT_EQ(must(s.ListFieldRules(0)), (std::vector<FieldRule>{{7, "site:2", "page#c", "hidden"}}));
  });
}

// ---- Preview links ----

TEST_P(CMSStoreTest, PreviewLinks) {
  Run([&](Store& s) {
    // Stores a link and returns the record as CreateLink completed it, with id and creation time.
    // The hash must differ on each call, since a second link with the same hash is refused.
    auto make = [&](int64_t pkg, std::string hash, int64_t expires) {
      PreviewLink l{.PackageID = pkg,
                    .TokenHash = std::move(hash),
                    .TokenEnc = "v1:x",
                    .Label = "for legal",
                    .AllowComments = true,
                    .CreatedBy = 1,
                    .CreatedByName = "Ann",
                    .ExpiresAt = expires};
      must(s.CreateLink(l));
      return l;
    };
    PreviewLink a = make(10, "h1", Now() + 100);
    PreviewLink b = make(10, "h2", Now() + 100);
    PreviewLink c = make(10, "h3", Now() + 100);
    PreviewLink other = make(20, "h4", Now() + 100);
    EXPECT_EQ(a.CreatedAt, kT0);

    std::vector<int64_t> ids;
    for (const auto& l : must(s.ListLinks(10))) ids.push_back(l.ID);
    // Newest first. All three links were created in the same second, so the id decides their
    // order. The link of package 20 does not appear.
    EXPECT_EQ(ids, (std::vector<int64_t>{c.ID, b.ID, a.ID}));
    PreviewLink got = must(s.GetLink(10, a.ID));
    EXPECT_EQ(got.TokenHash, "h1");
    EXPECT_EQ(got.TokenEnc, "v1:x");
    EXPECT_TRUE(got.AllowComments);
    EXPECT_EQ(got.CreatedBy, 1);
    // The lookup needs package and link to match. An existing link asked for under another package
    // reads as not found, so an id alone does not reach across packages.
    EXPECT_TRUE(Is(s.GetLink(10, other.ID).error(), ErrNotFound));
    EXPECT_TRUE(Is(s.LinkByHash("nope").error(), ErrNotFound));
    // A second link with the same hash is refused.
    PreviewLink dup{.PackageID = 10, .TokenHash = "h1", .ExpiresAt = 1};
    EXPECT_TRUE(s.CreateLink(dup));

    must(s.RevokeLink(b.ID, "Ann", "manual"));
    // A link can be revoked once. The second attempt finds nothing to revoke, and the checks below
    // show that the first name and reason are kept.
    EXPECT_TRUE(Is(s.RevokeLink(b.ID, "Bob", "discarded"), ErrNotFound));
    PreviewLink rb = must(s.LinkByHash("h2"));  // revoked links are still found
    EXPECT_EQ(rb.RevokedAt, kT0);
    EXPECT_EQ(rb.RevokedBy, "Ann");
    EXPECT_EQ(rb.RevokeReason, "manual");
    EXPECT_FALSE(rb.Active(Now()));

    // c expires; a stays active: only a is revoked by the package-wide revocation.
    Exec(s, "UPDATE preview_links SET expires_at = ? WHERE id = ?", {Now(), c.ID});
    // Expiry is exclusive: with ExpiresAt equal to now, now < ExpiresAt is false and the link is
    // over, while one second earlier it was still active.
    EXPECT_FALSE(must(s.GetLink(10, c.ID)).Active(Now()));
    EXPECT_TRUE(must(s.GetLink(10, c.ID)).Active(Now() - 1));
    // Only links that are active at this moment count. Link b was already revoked, c has expired
    // and the fourth belongs to package 20, so only a remains. No person is recorded for this kind
    // of revocation.
    EXPECT_EQ(must(s.RevokeLinks(10, "published")), 1);
    PreviewLink rc = must(s.GetLink(10, c.ID));
    EXPECT_EQ(rc.RevokedAt, 0);
    EXPECT_EQ(rc.RevokeReason, "");
    PreviewLink ra = must(s.GetLink(10, a.ID));
    EXPECT_EQ(ra.RevokeReason, "published");
    EXPECT_EQ(ra.RevokedBy, "");
    EXPECT_EQ(must(s.GetLink(10, b.ID)).RevokeReason, "manual");

    // Views are counted whatever the state of the link.
    clock_.Advance(7s);
    PreviewLink v = must(s.CountLinkView(a.ID));
    EXPECT_EQ(v.Views, 1);
    EXPECT_EQ(v.FirstViewAt, kT0 + 7);
    EXPECT_EQ(v.LastViewAt, kT0 + 7);
    clock_.Advance(3s);
    v = must(s.CountLinkView(a.ID));
    EXPECT_EQ(v.Views, 2);
    // The first view time is set once and stays at 7 seconds, while the last view time follows
    // each call, here to 10.
    EXPECT_EQ(v.FirstViewAt, kT0 + 7);
    EXPECT_EQ(v.LastViewAt, kT0 + 10);
    EXPECT_TRUE(Is(s.CountLinkView(999).error(), ErrNotFound));
    must(s.MarkLinkLogged(a.ID, 2));
    v = must(s.GetLink(10, a.ID));
    EXPECT_EQ(v.LoggedViews, 2);
    EXPECT_EQ(v.LoggedAt, kT0 + 10);
    // An unknown link is accepted silently here, whereas CountLinkView reports ErrNotFound,
    // because that method has to return the updated link.
    must(s.MarkLinkLogged(999, 1));

    // The creator's account goes: the id reads 0, the name stays.
    Exec(s, "DELETE FROM users WHERE id = 1");
    v = must(s.GetLink(10, a.ID));
    EXPECT_EQ(v.CreatedBy, 0);
    EXPECT_EQ(v.CreatedByName, "Ann");
  });
}

// ---- Notifications ----

TEST_P(CMSStoreTest, NotificationsMergeByGroupKey) {
  Run([&](Store& s) {
    Notification first{
        .UserID = 1, .Type = "review.requested", .Link = "package/10", .PackageID = 10, .GroupKey = "review:10"};
    first.Params["n"] = 1;
    // The returned flag tells whether the notice was merged into an existing notification: false
    // for a new row, true when one was updated.
    EXPECT_FALSE(must(s.AddNotification(first)));
    EXPECT_EQ(first.CreatedAt, kT0);
    clock_.Advance(30s);
    Notification second{
        .UserID = 1, .Type = "review.reminder", .Link = "package/20", .PackageID = 20, .GroupKey = "review:10"};
    second.Params["n"] = 2;
    EXPECT_TRUE(must(s.AddNotification(second)));
    // On a merge the caller's record receives the id of the existing row. Its type, params, link,
    // package and creation time are replaced by those of the later notice, so the merged entry
    // shows the newest event.
    EXPECT_EQ(second.ID, first.ID);
    auto list = must(s.ListNotifications(1, false, 0, 0));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, first.ID);
    EXPECT_EQ(list[0].Type, "review.reminder");
    EXPECT_EQ(list[0].Params, (boost::json::object{{"n", 2}}));
    EXPECT_EQ(list[0].Link, "package/20");
    EXPECT_EQ(list[0].PackageID, 20);
    EXPECT_EQ(list[0].CreatedAt, kT0 + 30);
    EXPECT_EQ(list[0].GroupKey, "review:10");

    // Another user's notice and a notice without group key never merge.
    Notification bobs{.UserID = 2, .Type = "t", .GroupKey = "review:10"};
    EXPECT_FALSE(must(s.AddNotification(bobs)));
    Notification plain{.UserID = 1, .Type = "t"}, plain2 = plain;
    EXPECT_FALSE(must(s.AddNotification(plain)));
    EXPECT_FALSE(must(s.AddNotification(plain2)));

    // Once read, a notification takes no new notice.
    EXPECT_EQ(must(s.MarkRead(1, {first.ID})), 1);
    Notification third{.UserID = 1, .Type = "review.requested", .GroupKey = "review:10"};
    EXPECT_FALSE(must(s.AddNotification(third)));
    EXPECT_NE(third.ID, first.ID);
    // User 1 now has the merged notification, the two without a group key and the third one. Four
    // rows exist but three are unread, since the merged one was marked as read.
    EXPECT_EQ(must(s.ListNotifications(1, false, 0, 0)).size(), 4u);
    EXPECT_EQ(must(s.UnreadCount(1)), 3);
  });
}

TEST_P(CMSStoreTest, NotificationListsAndReadState) {
  Run([&](Store& s) {
    // Ids 50, 100, 150, 200 and 250 go to user 2 and the other 245 to user 1. The counts below
    // follow from this split.
    Exec(s,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) "
         "INSERT INTO notifications (id, user_id, type, created_at) "
         "SELECT x, CASE WHEN x % 50 = 0 THEN 2 ELSE 1 END, 't', x FROM c");
    struct Case {
      int limit;
      size_t want;
    } cases[] = {{0, 50}, {500, 50}, {-3, 50}, {1, 1}, {101, 101}, {200, 200}, {201, 50}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      EXPECT_EQ(must(s.ListNotifications(1, false, 0, c.limit)).size(), c.want);
    }
    auto before = must(s.ListNotifications(1, false, 40, 200));
    // The third argument is an exclusive upper id for paging: 40 returns ids 39 down to 1, newest
    // first. All of these belong to user 1.
    ASSERT_EQ(before.size(), 39u);
    EXPECT_EQ(before.front().ID, 39);
    EXPECT_EQ(before.back().ID, 1);

    // Each batch needs its own read time. Three notices are read at kT0 + 100 and the other 242 at
    // kT0 + 200, so a purge at kT0 + 150 takes three and a later one takes the rest.
    clock_.Advance(100s);
    // Another user's ids change nothing.
    EXPECT_EQ(must(s.MarkRead(1, {50, 100})), 0);
    // Returns the number of notices changed, not of ids passed: id 50 belongs to user 2 and is
    // skipped without an error.
    EXPECT_EQ(must(s.MarkRead(1, {1, 2, 3, 50})), 3);
    EXPECT_EQ(must(s.MarkRead(1, {1})), 0);  // already read
    auto unread = must(s.ListNotifications(1, true, 5, 0));
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].ID, 4);
    EXPECT_EQ(must(s.UnreadCount(1)), 242);
    EXPECT_EQ(must(s.UnreadCount(2)), 5);

    // An empty list marks all of the user's unread notifications.
    clock_.Advance(100s);
    EXPECT_EQ(must(s.MarkRead(1, {})), 242);
    EXPECT_EQ(must(s.UnreadCount(1)), 0);
    EXPECT_EQ(must(s.UnreadCount(2)), 5);

    // Only read notifications read before the cut-off go; unread ones stay however old.
    EXPECT_EQ(must(s.PurgeNotifications(kT0 + 150)), 3);
    EXPECT_EQ(must(s.PurgeNotifications(kT0 + 1000)), 242);
    EXPECT_EQ(must(s.ListNotifications(2, false, 0, 0)).size(), 5u);
  });
}

TEST_P(CMSStoreTest, NotifyPrefsAndOneOffKeys) {
  Run([&](Store& s) {
    // A user without stored preferences reads as an empty text and not as ErrNotFound.
    EXPECT_EQ(must(s.NotifyPrefs(1)), "");
    must(s.SetNotifyPrefs(1, "{\"mail\":false}"));
    must(s.SetNotifyPrefs(1, "{\"mail\":true}"));
    EXPECT_EQ(must(s.NotifyPrefs(1)), "{\"mail\":true}");
    EXPECT_EQ(Int(s, "SELECT COUNT(*) FROM notify_prefs"), 1);

    // True only for the first call with a key, so a caller can use it to send a one-off notice
    // exactly once. Repeats leave the first time in place, as the stored kT0 shows after the clock
    // has moved.
    EXPECT_TRUE(must(s.MarkSent("deadline:10:1:2:100:soon")));
    clock_.Advance(5s);
    EXPECT_FALSE(must(s.MarkSent("deadline:10:1:2:100:soon")));
    EXPECT_FALSE(must(s.MarkSent("deadline:10:1:2:100:soon")));
    EXPECT_EQ(Int(s, "SELECT at FROM notify_sent"), kT0);
    EXPECT_TRUE(must(s.MarkSent("deadline:10:1:2:100:overdue")));
  });
}

// ---- Mail queue ----

// The notification service's timing: due 60 s after the latest notice, at most 300 s after the
// first.
std::function<int64_t(int64_t)> serviceNext(int64_t now) {
  // Captures the time of the newest notice and receives that of the bundle's first one. With a
  // first notice at t, one at t + 100 gives t + 160, while one at t + 250 gives t + 300 because
  // the cap is below t + 310.
  return [now](int64_t first) { return std::min(now + 60, first + 300); };
}

TEST_P(CMSStoreTest, MailBundlingFollowsTheJoinRule) {
  Run([&](Store& s) {
    int64_t t = Now();
    int64_t id = 0;
    // Six notices at 50 second steps. Each passes a join limit 300 seconds before itself, so even
    // the last one, with limit t - 50, still reaches the mail that began at t.
    for (int i = 0; i < 6; ++i) {
      int64_t at = t + 50 * i;
      int64_t got = must(
          s.EnqueueMail(1, "pkg:10", at - 300, serviceNext(at), MailItem{.Type = "n" + std::to_string(i), .At = at}));
      if (i == 0) id = got;
      EXPECT_EQ(got, id);
      if (i == 2) {
        EXPECT_EQ(Int(s, "SELECT next_at FROM mail_queue WHERE id = ?", {id}), t + 160);
      }
    }
    auto due = must(s.DueMails(t + 300));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].ItemCount, 6);
    EXPECT_EQ(due[0].Items[5].Type, "n5");
    EXPECT_EQ(due[0].FirstAt, t);
    EXPECT_EQ(due[0].LastAt, t + 250);
    EXPECT_EQ(due[0].NextAt, t + 300);  // not t + 310
    EXPECT_EQ(due[0].Username, "ann");
    EXPECT_EQ(due[0].State, "pending");
    // The due time is inclusive: the mail is returned at t + 300 and not one second earlier.
    EXPECT_TRUE(must(s.DueMails(t + 299)).empty());

    // first_at equal to since joins; one second before since starts a new mail.
    int64_t m1 = must(s.EnqueueMail(2, "b", t, serviceNext(t), MailItem{.At = t}));
    EXPECT_EQ(must(s.EnqueueMail(2, "b", t, serviceNext(t), MailItem{.At = t + 1})), m1);
    int64_t m2 = must(s.EnqueueMail(2, "b", t + 1, serviceNext(t), MailItem{.At = t + 2}));
    EXPECT_NE(m2, m1);
    // Another bundle key is another mail.
    EXPECT_NE(must(s.EnqueueMail(2, "c", t, serviceNext(t), MailItem{.At = t})), m2);

    // A pending mail that failed once takes no new items.
    must(s.MailAttemptFailed(m2, "bob@example.org", "Subject", "timeout", t + 500));
    // Neither existing mail can take this notice: m1 began before the limit t + 2, and m2 has a
    // failed attempt, after which its contents are fixed.
    int64_t m3 = must(s.EnqueueMail(2, "b", t + 2, serviceNext(t), MailItem{.At = t + 3}));
    EXPECT_NE(m3, m2);
    EXPECT_NE(m3, m1);
  });
}

TEST_P(CMSStoreTest, MailJoiningWhileBeingSentStaysPending) {
  Run([&](Store& s) {
    int64_t t = Now();
    MailItem a{.Type = "a", .Link = "package/10", .At = t};
    a.Params["x"] = 1;
    int64_t id = must(s.EnqueueMail(1, "pkg:10", t - 300, serviceNext(t), a));
    // Reading due mails does not lock or mark them. The mail stays pending and open for joining,
    // which is what the rest of this test relies on.
    auto due = must(s.DueMails(t + 60));
    ASSERT_EQ(due.size(), 1u);
    ASSERT_EQ(due[0].ItemCount, 1);

    // While the worker sends the one-item message, a second notice joins the mail.
    clock_.Advance(20s);
    MailItem b{.Type = "b", .At = t + 20, .Mandatory = true};
    EXPECT_EQ(must(s.EnqueueMail(1, "pkg:10", t + 20 - 300, serviceNext(t + 20), b)), id);
    // The last argument is the number of items the sent message held, taken from the record the
    // worker read. Items beyond that number were not in the message and must not be marked as
    // sent, so they move to a new pending mail.
    must(s.MailSentOK(id, "ann@example.org", "One notice", due[0].ItemCount));

    auto problems = must(s.ProblemMails(20));
    EXPECT_TRUE(problems.empty());
    auto stats = must(s.MailStats());
    EXPECT_EQ(stats["sent"], 1);
    EXPECT_EQ(stats["pending"], 1);
    // The sent mail holds what the message held.
    EXPECT_EQ(Int(s, "SELECT sent_at FROM mail_queue WHERE id = ?", {id}), t + 20);
    EXPECT_EQ(Int(s, "SELECT last_at FROM mail_queue WHERE id = ?", {id}), t);
    // The late notice waits in a new pending mail, due when the original was.
    auto late = must(s.DueMails(t + 80));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(late[0].ID, id);
    EXPECT_EQ(late[0].BundleKey, "pkg:10");
    ASSERT_EQ(late[0].ItemCount, 1);
    EXPECT_EQ(late[0].Items[0].Type, "b");
    EXPECT_TRUE(late[0].Items[0].Mandatory);
    EXPECT_EQ(late[0].FirstAt, t + 20);
    // The late notice came at t + 20 and set the due time to t + 80. The split keeps that time, so
    // the notice is neither delayed further nor sent early.
    EXPECT_EQ(late[0].NextAt, t + 80);
    EXPECT_TRUE(must(s.DueMails(t + 79)).empty());
    // Later notices of the bundle join the new mail.
    EXPECT_EQ(must(s.EnqueueMail(1, "pkg:10", t + 30 - 300, serviceNext(t + 30), MailItem{.At = t + 30})), late[0].ID);

    // A send of everything that was read leaves nothing behind.
    must(s.MailSentOK(late[0].ID, "ann@example.org", "Two notices", 2));
    stats = must(s.MailStats());
    EXPECT_EQ(stats["sent"], 2);
    EXPECT_EQ(stats["pending"], 0);
    // Both items of the second mail were covered by the count of 2, so no third row was split off.
    EXPECT_EQ(Int(s, "SELECT COUNT(*) FROM mail_queue"), 2);
    must(s.MailSentOK(999, "x", "y", 1));  // no such mail: no error
  });
}

TEST_P(CMSStoreTest, MailJoiningWhileBeingDroppedStaysPending) {
  Run([&](Store& s) {
    int64_t t = Now();
    int64_t id = must(s.EnqueueMail(1, "pkg:11", t - 300, serviceNext(t), MailItem{.Type = "a", .At = t}));
    ASSERT_EQ(must(s.DueMails(t + 60)).size(), 1u);
    // The worker judges the one notice it read as not worth sending; meanwhile another joins.
    clock_.Advance(20s);
    EXPECT_EQ(must(s.EnqueueMail(1, "pkg:11", t + 20 - 300, serviceNext(t + 20), MailItem{.Type = "b", .At = t + 20})),
              id);
    // As with sending, the count says how many items the decision covers. The worker judged one of
    // two, so the notice that joined afterwards survives in a new pending mail.
    must(s.MailDrop(id, "empty", 1));

    auto stats = must(s.MailStats());
    EXPECT_EQ(stats["dropped"], 1);
    EXPECT_EQ(stats["pending"], 1);
    // The time of the last notice goes back from t + 20 to t, matching the one item left in the
    // dropped mail.
    EXPECT_EQ(Int(s, "SELECT last_at FROM mail_queue WHERE id = ?", {id}), t);
    auto late = must(s.DueMails(t + 80));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(late[0].ID, id);
    ASSERT_EQ(late[0].ItemCount, 1);
    EXPECT_EQ(late[0].Items[0].Type, "b");

    // Dropping with every item judged leaves nothing behind.
    must(s.MailDrop(late[0].ID, "no address", 1));
    stats = must(s.MailStats());
    EXPECT_EQ(stats["dropped"], 2);
    EXPECT_EQ(stats["pending"], 0);
  });
}

TEST_P(CMSStoreTest, MailOutcomesRetryAndPurge) {
  Run([&](Store& s) {
    auto stats = must(s.MailStats());
    // States without rows are listed with 0, so callers can read every state without checking
    // whether its key exists.
    EXPECT_EQ(stats, (std::map<std::string, int64_t>{{"dropped", 0}, {"failed", 0}, {"pending", 0}, {"sent", 0}}));

    int64_t t = Now();
    auto enqueue = [&](std::string key) {
      // The callback ignores its argument and makes each mail due at t. Different bundle keys keep
      // the five mails separate, with ids rising in the order they are queued.
      return must(s.EnqueueMail(
          1, key, t, [&](int64_t) { return t; }, MailItem{.At = t}));
    };
    int64_t retrying = enqueue("a"), failed = enqueue("b"), dropped = enqueue("c"), sent = enqueue("d"),
            failed2 = enqueue("e");
    must(s.MailAttemptFailed(retrying, "ann@example.org", "S", "421 busy", t + 120));
    // A next time of 0 means no further attempt and moves the mail to "failed". The non-zero time
    // in the call above leaves that mail pending for a retry.
    must(s.MailAttemptFailed(failed, "ann@example.org", "S", "550 no", 0));
    must(s.MailAttemptFailed(failed2, "ann@example.org", "S", "550 no", 0));
    must(s.MailDrop(dropped, "account has no e-mail address", 1));
    must(s.MailSentOK(sent, "ann@example.org", "S", 1));
    must(s.MailDrop(999, "empty", 0));  // no such mail: no error

    auto problems = must(s.ProblemMails(20));
    std::vector<int64_t> ids;
    for (const auto& m : problems) ids.push_back(m.ID);
    // The list holds failed and dropped mails and pending ones that have already failed once, but
    // not the sent one. Their times are equal here and the highest id comes first.
    EXPECT_EQ(ids, (std::vector<int64_t>{failed2, dropped, failed, retrying}));
    EXPECT_EQ(must(s.ProblemMails(2)).size(), 2u);
    const Mail& f = problems[2];
    EXPECT_EQ(f.State, "failed");
    EXPECT_EQ(f.NextAt, 0);
    EXPECT_EQ(f.Attempts, 1);
    EXPECT_EQ(f.LastError, "550 no");
    EXPECT_EQ(f.ToAddr, "ann@example.org");
    const Mail& r = problems[3];
    EXPECT_EQ(r.State, "pending");
    EXPECT_EQ(r.NextAt, t + 120);
    EXPECT_EQ(must(s.DueMails(t + 119)).size(), 0u);

    clock_.Advance(60s);
    // Only failed mails can be retried, so the dropped one in the list is ignored and the result
    // is 1.
    EXPECT_EQ(must(s.RetryMails({failed, dropped})), 1);
    EXPECT_EQ(must(s.RetryMails({})), 1);  // the other failed one; never the dropped one
    auto due = must(s.DueMails(t + 60));
    // The two retried mails are due from the moment of the retry, t + 60, with their attempts back
    // at 0. The third pending mail keeps its own time, t + 120, and is not returned yet.
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].Attempts, 0);
    EXPECT_EQ(due[0].NextAt, t + 60);
    stats = must(s.MailStats());
    EXPECT_EQ(stats["pending"], 3);
    EXPECT_EQ(stats["dropped"], 1);
    EXPECT_EQ(stats["sent"], 1);
    EXPECT_EQ(stats["failed"], 0);

    must(s.MailAttemptFailed(failed, "a", "S", "550 no", 0));
    EXPECT_EQ(must(s.DeleteFailedMails()), 2);  // the failed and the dropped one
    // Purge: only mails that are not pending, with last_at before the cut-off.
    EXPECT_EQ(must(s.PurgeMails(t)), 0);
    // The cut-off is exclusive: at t nothing goes, at t + 1 the sent mail does. The two pending
    // mails have the same last time and stay.
    EXPECT_EQ(must(s.PurgeMails(t + 1)), 1);
    EXPECT_EQ(Int(s, "SELECT COUNT(*) FROM mail_queue"), 2);
  });
}

TEST_P(CMSStoreTest, DueMailsTakesTheEarliestFifty) {
  Run([&](Store& s) {
    // Due times fall as ids rise, from 999 for id 1 to 930 for id 70, so an order by id alone
    // would give the wrong fifty.
    Exec(s,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 70) "
         "INSERT INTO mail_queue (id, user_id, bundle_key, first_at, last_at, next_at) "
         "SELECT x, 1, 'k' || x, 1, 1, 1000 - x FROM c");
    Exec(s, "UPDATE mail_queue SET next_at = 931 WHERE id = 1");  // ties with id 69
    auto due = must(s.DueMails(1000));
    ASSERT_EQ(due.size(), 50u);
    EXPECT_EQ(due.front().ID, 70);
    EXPECT_EQ(due[1].ID, 1);  // next_at 931 like 69, lower id first
    EXPECT_EQ(due[2].ID, 69);
    // The earliest mail is due at 930, so at 929 there is nothing to return.
    EXPECT_EQ(must(s.DueMails(929)).size(), 0u);
  });
}

// ---- Translation jobs ----

TranslationJob job(int64_t cmsID, int64_t pkg, std::string title) {
  // The target object is kind, collection id (0 for a page) and CMS id. Two calls with the same
  // cmsID therefore describe the same job, while package and source title can differ as after a
  // second publish.
  return TranslationJob{.Kind = "page",
                        .CMSID = cmsID,
                        .Lang = "de",
                        .Title = "Titel",
                        .Path = "/de/x",
                        .SourceCMSID = 1,
                        .SourceLang = "en",
                        .SourceTitle = std::move(title),
                        .SourcePackageID = pkg,
                        .SourceChangedAt = 500};
}

TEST_P(CMSStoreTest, OneOpenTranslationJobPerObject) {
  Run([&](Store& s) {
    TranslationJob j = job(5, 10, "Home");
    // True means a new job was created. False means the open job of the same object was refreshed,
    // and the caller's record then gets that job's id.
    EXPECT_TRUE(must(s.UpsertJob(Context::Background(), j)));
    EXPECT_EQ(j.State, "open");
    EXPECT_EQ(j.CreatedAt, kT0);

    clock_.Advance(30s);
    TranslationJob again = job(5, 20, "Start");
    again.Path = "/de/start";
    EXPECT_FALSE(must(s.UpsertJob(Context::Background(), again)));
    EXPECT_EQ(again.ID, j.ID);
    TranslationJob got = must(s.GetJob(j.ID));
    EXPECT_EQ(got.SourceTitle, "Start");
    EXPECT_EQ(got.SourcePackageID, 20);
    EXPECT_EQ(got.Path, "/de/start");
    // A refresh takes over the source title, package and path but keeps the creation time, so the
    // age of the open job remains visible.
    EXPECT_EQ(got.CreatedAt, kT0);
    EXPECT_EQ(got.UpdatedAt, kT0 + 30);
    EXPECT_EQ(got.State, "open");
    EXPECT_EQ(must(s.OpenJobFor("page", 0, 5)).ID, j.ID);
    EXPECT_TRUE(Is(s.OpenJobFor("item", 0, 5).error(), ErrNotFound));

    // Dismissed: the next publish raises a new job.
    must(s.CloseJob(j.ID, "dismissed", "Ann", 0, "not needed"));
    TranslationJob fresh = job(5, 30, "Home");
    // Only an open job blocks a new one. The dismissed job stays in the table with its note, and
    // the object gets a fresh row.
    EXPECT_TRUE(must(s.UpsertJob(Context::Background(), fresh)));
    EXPECT_NE(fresh.ID, j.ID);
    EXPECT_EQ(must(s.GetJob(j.ID)).Note, "not needed");

    // The unique index refuses a second open job written past UpsertJob.
    EXPECT_FALSE(storeTestPeer::db(s)
                     .Exec("INSERT INTO translation_jobs (kind, cms_id, lang, source_cms_id, "
                           "source_lang, source_changed_at, created_at, updated_at) "
                           "VALUES ('page', 5, 'de', 1, 'en', 1, 1, 1)")
                     .ok());
    // A kind the table does not know is refused.
    TranslationJob global = job(6, 10, "x");
    global.Kind = "global";
    EXPECT_FALSE(s.UpsertJob(Context::Background(), global).ok());
  });
}

TEST_P(CMSStoreTest, ClosingTranslationJobs) {
  Run([&](Store& s) {
    EXPECT_EQ(must(s.JobCounts()), (std::map<std::string, int64_t>{{"dismissed", 0}, {"done", 0}, {"open", 0}}));
    // Having no open job is a normal outcome when an object is published, so this returns an empty
    // optional and no error.
    EXPECT_FALSE(must(s.CloseJobForObject("page", 0, 5, "Ann", 10)).has_value());

    TranslationJob j = job(5, 10, "Home");
    must(s.UpsertJob(Context::Background(), j));
    clock_.Advance(10s);
    auto closed = must(s.CloseJobForObject("page", 0, 5, "Bob", 20));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->ID, j.ID);
    EXPECT_EQ(closed->State, "done");
    EXPECT_EQ(closed->ClosedBy, "Bob");
    EXPECT_EQ(closed->ClosedPackageID, 20);
    EXPECT_EQ(closed->ClosedAt, kT0 + 10);
    TranslationJob got = must(s.GetJob(j.ID));
    EXPECT_EQ(got.State, "done");
    EXPECT_EQ(got.ClosedAt, kT0 + 10);
    EXPECT_EQ(got.UpdatedAt, kT0 + 10);
    EXPECT_EQ(got.Note, "");

    clock_.Advance(10s);
    // CloseJob tells the two failures apart: ErrJobNotOpen for a job already closed and
    // ErrNotFound for an unknown id. The earlier closing by Bob is not overwritten.
    EXPECT_TRUE(Is(s.CloseJob(j.ID, "dismissed", "Ann", 0, "late"), ErrJobNotOpen));
    EXPECT_EQ(must(s.GetJob(j.ID)).ClosedBy, "Bob");
    EXPECT_TRUE(Is(s.CloseJob(999, "dismissed", "Ann", 0, ""), ErrNotFound));
    EXPECT_TRUE(Is(s.GetJob(999).error(), ErrNotFound));
  });
}

TEST_P(CMSStoreTest, ListingTranslationJobs) {
  Run([&](Store& s) {
    std::vector<int64_t> ids;
    for (int i = 1; i <= 4; ++i) {
      TranslationJob j = job(i, 10, "t");
      must(s.UpsertJob(Context::Background(), j));
      ids.push_back(j.ID);
      // The pause gives each job its own update time, kT0 to kT0 + 3. The two closings then both
      // happen at kT0 + 4 and the refresh at kT0 + 5.
      clock_.Advance(1s);
    }
    must(s.CloseJob(ids[0], "done", "Ann", 10, ""));
    must(s.CloseJob(ids[2], "dismissed", "Ann", 0, "no"));
    clock_.Advance(1s);
    TranslationJob refresh = job(2, 11, "t2");
    must(s.UpsertJob(Context::Background(), refresh));

    auto idsOf = [](const std::vector<TranslationJob>& js) {
      std::vector<int64_t> out;
      for (const auto& j : js) out.push_back(j.ID);
      return out;
    };
    // An empty state list means all states. The latest update comes first: the refreshed job, the
    // two closed in the same second with the higher id ahead, then the untouched fourth job.
    EXPECT_EQ(idsOf(must(s.ListJobs({}, 0))), (std::vector<int64_t>{ids[1], ids[2], ids[0], ids[3]}));
    EXPECT_EQ(idsOf(must(s.ListJobs({"open"}, 500))), (std::vector<int64_t>{ids[1], ids[3]}));
    EXPECT_EQ(idsOf(must(s.ListJobs({"done", "dismissed"}, 300))), (std::vector<int64_t>{ids[2], ids[0]}));
    EXPECT_EQ(must(s.ListJobs({}, 1)).size(), 1u);
    EXPECT_EQ(must(s.JobCounts()), (std::map<std::string, int64_t>{{"dismissed", 1}, {"done", 1}, {"open", 2}}));
  });
}

TEST_P(CMSStoreTest, OpenPackageForAnObject) {
  Run([&](Store& s) {
    EXPECT_FALSE(must(s.OpenPackageFor("page", 0, 5)).has_value());
    // Adds packages in the closed states "published" and "discarded" with the late update time 90.
    // If closed packages were not filtered out, one of them would win the search.
    Exec(s,
         "INSERT INTO packages (id, workspace_id, title, state, created_at, updated_at) VALUES "
         "(30, 1, 'p30', 'published', 1, 90), (40, 1, 'p40', 'discarded', 1, 90), "
         "(50, 1, 'p50', 'publish_failed', 1, 5)");
    Exec(s,
         "INSERT INTO package_items (package_id, kind, collection_id, cms_id, op, area, "
         "created_at, updated_at) VALUES "
         "(10, 'page', 0, 5, 'delete', 'site:1', 1, 1), (20, 'page', 0, 5, 'update', 'site:1', 1, 1), "
         "(20, 'page', 0, 6, 'update', 'site:1', 1, 1), (30, 'page', 0, 5, 'update', 'site:1', 1, 1), "
         "(40, 'page', 0, 5, 'update', 'site:1', 1, 1), (50, 'page', 0, 5, 'update', 'site:1', 1, 1), "
         "(50, 'item', 3, 5, 'update', 'collection:3', 1, 1)");
    // Package 10 holds it only for deletion, 30 and 40 are closed: 20 (updated at 1) and 50
    // (updated at 5) remain, the later one wins.
    auto p = must(s.OpenPackageFor("page", 0, 5));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ID, 50);
    EXPECT_EQ(p->State, "publish_failed");
    // The count covers all items of the package, here the page and the collection item, and not
    // just the one that matched the search.
    EXPECT_EQ(p->ItemCount, 2);
    Exec(s, "UPDATE packages SET updated_at = 9 WHERE id = 20");
    EXPECT_EQ(must(s.OpenPackageFor("page", 0, 5))->ID, 20);
    EXPECT_EQ(must(s.OpenPackageFor("item", 3, 5))->ID, 50);
    // The collection id is part of the object's identity: item 5 of collection 3 is in package 50,
    // but item 5 of collection 4 is in none.
    EXPECT_FALSE(must(s.OpenPackageFor("item", 4, 5)).has_value());
  });
}

}  // namespace
}  // namespace tp::store
