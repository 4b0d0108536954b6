// Batch writes, batch status, revisions and previews against the fake CMS.
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"

namespace tp::cms {
namespace {

struct BatchTest : ::testing::Test {
  fake::FakeCMS fk;
  Client c = New(fk.URL(), fk.Token());
};

// Goes through the life of idempotency keys: first use, replay, reuse with other operations, and
// the status question. The later parts rely on key-1 having been applied by the first call.
TEST_F(BatchTest, RequestShapeAndReplay) {
  Item it;
  it.Data = {{"title", "Old"}};
  int64_t item = fk.AddItem(4, it);
  int64_t stamp = 0;
  // The update has to name the stamp the fake gave the item, or it would be refused as a conflict.
  fk.View([&](const fake::State& st) { stamp = st.items.at(4).at(item).UpdatedAt; });

  // The new item has no id yet. Its ref comes back in the result beside the id it was given, which
  // is how a caller pairs the two.
  BatchOp create{
      .Op = "create", .Kind = "item", .Collection = "4", .Ref = "tmp-1", .Data = {{"title", "New"}}, .Published = true};
  BatchOp update{.Op = "update",
                 .Kind = "item",
                 .ID = item,
                 .Collection = "4",
                 .BaseUpdatedAt = stamp,
                 .Data = {{"title", "Changed"}}};
  // The double space is deliberate: the request below carries the name with a single one.
  Ctx who = WithOnBehalf({}, "Ravu  Zuvo");
  // The name argument is empty, so the one from the context is used.
  auto r = c.Batch(who, "key-1", "", {create, update});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->Replay);
  ASSERT_EQ(r->Results.size(), 2u);
  EXPECT_EQ(r->Results[0].Ref, "tmp-1");
  EXPECT_GT(r->Results[0].ID, 0);
  EXPECT_EQ(r->Results[1].ID, item);
  auto sent = fk.RequestsTo("POST", "/api/v1/batch").back();
  // Compared as exact text, which fixes the order of the members and shows that unset ones are
  // left out: the create has no id, the update no ref and no published.
  EXPECT_EQ(sent.Body,
            R"({"idempotency_key":"key-1","on_behalf_of":"Ravu Zuvo","ops":[)"
            R"({"op":"create","kind":"item","collection":"4","ref":"tmp-1","data":{"title":"New"},"published":true},)"
            R"({"op":"update","kind":"item","id":)" +
                std::to_string(item) + R"(,"collection":"4","base_updated_at":)" + std::to_string(stamp) +
                R"(,"data":{"title":"Changed"}}]})");
  EXPECT_EQ(sent.Headers.Get("Content-Type"), "application/json");
  // The header carries the name percent-encoded, while the JSON body has it in plain form.
  EXPECT_EQ(sent.Headers.Get("X-TC-On-Behalf-Of"), "Ravu%20Zuvo");
  fk.View([&](const fake::State& st) { EXPECT_EQ(st.items.at(4).at(item).Data.at("title").as_string(), "Changed"); });

  // The same key again is a replay; an explicit name wins over the context's.
  auto again = c.Batch(who, "key-1", "", {create, update});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Replay);
  auto explicitName = c.Batch(who, "key-2", "Ita Vos", {});
  ASSERT_TRUE(explicitName.ok());
  EXPECT_NE(fk.RequestsTo("POST", "/api/v1/batch").back().Body.find(R"("on_behalf_of":"Ita Vos")"), std::string::npos);
  // With no name in either place on_behalf_of is left out altogether, not sent empty.
  auto none = c.Batch({}, "key-3", "", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(fk.RequestsTo("POST", "/api/v1/batch").back().Body, R"({"idempotency_key":"key-3","ops":[]})");

  // Only the exact text "true" marks a replay.
  for (const auto& [value, want] :
       std::vector<std::pair<std::string, bool>>{{"true", true}, {"True", false}, {"1", false}}) {
    fk.AddFault({.PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Status = 200,
                 .Body = R"({"idempotency_key":"k","results":[],"applied_at":5})",
                 .Headers = {{"Idempotent-Replay", value}}});
    auto res = c.Batch({}, "k", "", {});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Replay, want) << value;
  }

  // A reused key with another body is a conflict with the CMS's code.
  auto reused = c.Batch({}, "key-1", "", {create});
  ASSERT_FALSE(reused.ok());
  EXPECT_TRUE(apierr::HasCode(reused.error(), "cms.conflict"));
  EXPECT_EQ(apierr::As(reused.error())->Params.at("cms_code").as_string(), "batch.keyReused");

  // Status of keys: applied, unknown.
  auto st = c.BatchStatus({}, "key-1");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_TRUE(st->has_value());
  // The status answer has no replay member; BatchStatus sets the flag itself.
  EXPECT_TRUE((*st)->Replay);
  EXPECT_EQ((*st)->Results.size(), 2u);
  auto unknown = c.BatchStatus({}, "no/such key");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/batch/no%2Fsuch%20key");
  // The other way to an empty result: the read succeeds, but the answer says that nothing was
  // applied.
  fk.AddFault({.PathPrefix = "/api/v1/batch/k9", .Times = 1, .Status = 200, .Body = R"({"applied":false})"});
  auto notApplied = c.BatchStatus({}, "k9");
  ASSERT_TRUE(notApplied.ok());
  EXPECT_FALSE(notApplied->has_value());
}

TEST_F(BatchTest, ConflictsAndRefusals) {
  Page p;
  p.Title = "A";
  int64_t a = fk.AddPage(p);
  int64_t b = fk.AddPage(p);
  // The base stamps 1 and 2 are not those of the stored pages, so both operations conflict and
  // both must be listed.
  BatchOp stale{.Op = "update", .Kind = "page", .ID = a, .BaseUpdatedAt = 1, .Data = {{"title", "x"}}};
  BatchOp stale2{.Op = "delete", .Kind = "page", .ID = b, .BaseUpdatedAt = 2};
  std::vector<BatchConflict> conflicts;
  auto r = c.Batch({}, "c1", "", {stale, stale2}, &conflicts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrConflict()));
  // A conflict carries no apierr code, so callers have to recognise it with Is.
  EXPECT_EQ(apierr::As(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), "2 object(s) changed in the CMS since they were loaded");
  ASSERT_EQ(conflicts.size(), 2u);
  // Index is the place in the request counted from 0, so the second operation has 1.
  EXPECT_EQ(conflicts[1].Index, 1);
  EXPECT_EQ(conflicts[1].ID, b);
  EXPECT_EQ(conflicts[1].Kind, "page");
  // The conflict brings the object's present stamp, which is later than the base of 1 that was
  // sent.
  EXPECT_GT(conflicts[0].UpdatedAt, 1);
  fk.View([&](const fake::State& st) { EXPECT_EQ(st.pages.at(a).page.Title, "A"); });  // nothing applied

  // A refusal with the CMS's index and field.
  fk.AddFault(
      {.PathPrefix = "/api/v1/batch",
       .Times = 1,
       .Status = 422,
       .Body = R"({"error":"title missing","code":"batch.invalid","params":{"index":3,"field":"title","other":1}})"});
  auto refused = c.Batch({}, "c2", "", {});
  ASSERT_FALSE(refused.ok());
  const apierr::Error* e = apierr::As(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "cms.rejected");
  // The params are compared as a whole, so this also shows that "other" was dropped. status,
  // cms_code and error were in the client's error before Batch added the last two.
  EXPECT_EQ(e->Params, (boost::json::object{{"status", 422},
                                            {"cms_code", "batch.invalid"},
                                            {"error", "title missing"},
                                            {"index", 3},
                                            {"cms_field", "title"}}));

  // The fake refuses an unknown object with its index and ref.
  auto missing = c.Batch({}, "c3", "", {BatchOp{.Op = "delete", .Kind = "global_block", .ID = 999, .Ref = "r9"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(apierr::As(missing.error())->Params.at("cms_ref").as_string(), "r9");
  // The only operation was refused, so its index is 0. Zero is a real position here and must not
  // be read as "no index".
  EXPECT_EQ(apierr::As(missing.error())->Params.at("index").as_int64(), 0);

  // A new page without a slug is refused before anything is applied, naming op and field.
  BatchOp title{.Op = "update", .Kind = "page", .ID = a, .BaseUpdatedAt = 0, .Data = {{"title", "y"}}};
  BatchOp page{.Op = "create", .Kind = "page", .Ref = "p1", .Data = {{"title", "New"}, {"slug", ""}}};
  auto invalid = c.Batch({}, "c4", "", {title, page});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(apierr::As(invalid.error())->Params.at("index").as_int64(), 1);
  EXPECT_EQ(apierr::As(invalid.error())->Params.at("cms_field").as_string(), "slug");
  // The good operation came first and still left no trace, so a batch is applied as a whole or not
  // at all.
  fk.View([&](const fake::State& st) { EXPECT_EQ(st.pages.at(a).page.Title, "A"); });
}

// A batch whose answer is held back past the client's limit was applied all the same: sent again
// under its key it is a replay, and the status question finds it.
TEST_F(BatchTest, HeldAnswerAppliedThenReplayed) {
  Item it;
  it.Data = {{"title", "Old"}};
  int64_t item = fk.AddItem(4, it);
  // The fake applies the batch and then holds the answer for 30 seconds, far longer than the 300
  // milliseconds the client waits below.
  fk.AddFault({.Method = "POST",
               .PathPrefix = "/api/v1/batch",
               .Times = 1,
               .Delay = std::chrono::seconds(30),
               .AfterApply = true});
  BatchOp update{.Op = "update", .Kind = "item", .ID = item, .Collection = "4", .Data = {{"title", "New"}}};
  auto slow = c.WithTimeout(std::chrono::milliseconds(300)).Batch({}, "held-1", "Ravu", {update});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(apierr::HasCode(slow.error(), "cms.timeout")) << slow.error().Text();
  // The client saw a timeout, yet the title has changed. A timeout thus says nothing about whether
  // the batch ran, and the repeat must use the same key.
  fk.View([&](const fake::State& st) { EXPECT_EQ(st.items.at(4).at(item).Data.at("title").as_string(), "New"); });

  auto again = c.Batch({}, "held-1", "Ravu", {update});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->Replay);
  ASSERT_EQ(again->Results.size(), 1u);
  auto status = c.BatchStatus({}, "held-1");
  ASSERT_TRUE(status.ok() && status->has_value());
  // The status question gives the result of the batch whose answer was lost, including the id of
  // the item.
  EXPECT_EQ((*status)->Results[0].ID, item);
  EXPECT_FALSE(c.BatchStatus({}, "never-sent")->has_value());
}

// The fake keeps the page tree the way later tests read it back.
TEST_F(BatchTest, FakeAppliesPagesToItsTree) {
  Page root;
  root.Title = "Home";
  // The root's path is empty, so the path of its child is just a slash and the slug, /about.
  root.Path = "";
  int64_t rootID = fk.AddPage(root);
  // The page's place in the tree is given in the data: parent_id links it to the root, and the
  // slug makes the path.
  auto made =
      c.Batch({}, "p1", "",
              {BatchOp{.Op = "create",
                       .Kind = "page",
                       .Ref = "new",
                       .Data = {{"title", "About"}, {"slug", "about"}, {"parent_id", rootID}, {"layout_id", 4}}}});
  ASSERT_TRUE(made.ok()) << made.error().Text();
  int64_t id = made->Results[0].ID;
  auto page = c.Page({}, id);
  ASSERT_TRUE(page.ok());
  // The parent is itself the root, so both ids are the same here; a page one level deeper would
  // tell them apart.
  EXPECT_EQ(page->ParentID, rootID);
  EXPECT_EQ(page->RootID, rootID);
  EXPECT_EQ(page->Path, "/about");
  EXPECT_EQ(page->Raw.at("layout_id").as_int64(), 4);
  // The base stamp comes from the page just read, so the update matches the stored state and is
  // accepted.
  auto changed = c.Batch({}, "p2", "",
                         {BatchOp{.Op = "update",
                                  .Kind = "page",
                                  .ID = id,
                                  .BaseUpdatedAt = page->UpdatedAt,
                                  .Data = {{"title", "About us"}}}});
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  auto after = c.Page({}, id);
  EXPECT_EQ(after->Title, "About us");
  // The update named only the title, so the slug and with it the path stay as they were.
  EXPECT_EQ(after->Path, "/about");
  EXPECT_GT(after->UpdatedAt, page->UpdatedAt);
  // This deletion gives no base stamp and is accepted without a conflict.
  ASSERT_TRUE(c.Batch({}, "p3", "", {BatchOp{.Op = "delete", .Kind = "page", .ID = id}}).ok());
  EXPECT_TRUE(apierr::HasCode(c.Page({}, id).error(), "cms.notFound"));
}

TEST_F(BatchTest, RevisionsRecordTheActingPerson) {
  auto r = c.Batch({}, "g1", "Ravu Zuvo",
                   {BatchOp{.Op = "create",
                            .Kind = "global_block",
                            .Ref = "g",
                            .Data = {{"name", "Footer"}, {"blocks", boost::json::array{}}}}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  int64_t id = r->Results[0].ID;
  ASSERT_TRUE(
      c.Batch({}, "g2", "Mira", {BatchOp{.Op = "update", .Kind = "global_block", .ID = id, .Data = {{"name", "Foot"}}}})
          .ok());
  // Newest first, under the revision kind "globalblock".
  auto revs = c.Revisions({}, "globalblock", id);
  ASSERT_TRUE(revs.ok()) << revs.error().Text();
  ASSERT_EQ(revs->size(), 2u);
  EXPECT_EQ(revs->at(0).Author, "Mira");
  EXPECT_EQ(revs->at(1).Author, "Ravu Zuvo");
  // The comparison is strict, so the fake has to give two writes made right after each other
  // different stamps.
  EXPECT_GT(revs->at(0).CreatedAt, revs->at(1).CreatedAt);
  // The space is there for the encoding: in a query it becomes a plus sign, unlike the %20 of a
  // path segment.
  EXPECT_TRUE(c.Revisions({}, "global block", 5)->empty());
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/revisions?kind=global+block&id=5");
}

TEST_F(BatchTest, PreviewShapeAndStatuses) {
  Page p;
  p.Title = "Stored";
  int64_t id = fk.AddPage(p);
  PreviewInput in;
  in.HTML = "<main>{{blocks}}</main>";
  // An empty head is set on purpose. It is sent as "head":"", whereas a head that was never set is
  // left out, as the empty input further down shows.
  in.Head = "";
  in.Title = "Draft";
  in.Blocks = boost::json::array{boost::json::object{{"id", "b1"}, {"type", "text"}}};
  in.Rest = std::vector<std::string>{"my-entry"};
  in.Item = PreviewItem{"news", 0, {{"title", "T"}}};
  auto r = c.Preview({}, id, in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->HTML, "<main>{{blocks}}</main>");  // the fake CMS renders the page it was sent
  auto sent = fk.RequestsTo("POST", "/api/v1/pages/").back();
  EXPECT_EQ(sent.Body, R"({"html":"\u003cmain\u003e{{blocks}}\u003c/main\u003e","head":"","title":"Draft",)"
                       R"("blocks":[{"id":"b1","type":"text"}],"rest":["my-entry"],)"
                       R"("item":{"collection":"news","id":0,"data":{"title":"T"}}})");
  EXPECT_EQ(sent.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent.Headers.Get("Accept"), "text/html");
  // With nothing set the body is an empty object, and the page is rendered from what is stored,
  // here its title.
  auto bare = c.Preview({}, id, PreviewInput{});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(fk.RequestsTo("POST", "/api/v1/pages/").back().Body, "{}");
  EXPECT_NE(bare->HTML.find("<title>Stored</title>"), std::string::npos) << bare->HTML;

  fk.Edit([](fake::State& st) { st.previewStatus = 422; });
  auto refused = c.Preview({}, id, in);
  // A 422 is a result and not an error: the caller gets the status together with the HTML.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Status, 422);
  EXPECT_EQ(refused->HTML, "<main>{{blocks}}</main>");
  // The fault takes the next request ahead of the 422 that is still set in the fake. A 500 has to
  // come out as an error, since only 422 is let through.
  fk.AddFault({.PathPrefix = "/api/v1/pages", .Times = 1, .Status = 500});
  auto broken = c.Preview({}, id, in);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(apierr::HasCode(broken.error(), "cms.httpStatus"));
}

}  // namespace
}  // namespace tp::cms
