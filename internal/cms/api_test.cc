// Schema, content and webhook operations against the fake CMS.
#include <future>

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/http/peer_test.h"

namespace tp::cms {
namespace {

using namespace std::chrono_literals;

// The client is built from the fake's URL and token, so fk has to be declared before c. Each test
// gets a fresh pair and sees no state of another test.
struct APITest : ::testing::Test {
  fake::FakeCMS fk;
  Client c = New(fk.URL(), fk.Token());
};

// An error without a code gives its text in angle brackets, so a failed comparison shows what
// really came back.
std::string code(const Err& e) {
  const apierr::Error* c = apierr::As(e);
  return c ? c->Code : "<uncoded: " + e.Text() + ">";
}

TEST_F(APITest, SchemaIsReadConditionally) {
  fk.Edit([](fake::State& st) {
    st.schema.Version = "7";
    Collection col;
    col.ID = 3;
    col.Slug = "news";
    col.Fields = {{"body", "Body", "blocks", false, {}, 0}};
    st.schema.Collections = {col};
    st.schema.Languages = {"en", "de"};
  });
  // An empty known version must send no condition, which the recorded request confirms below.
  auto full = c.GetSchema({}, "");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  ASSERT_TRUE(full->schema);
  EXPECT_EQ(full->schema->Version, "7");
  EXPECT_TRUE(full->schema->Collections.at(0).HasBlocks());
  EXPECT_FALSE(fk.Requests().back().Headers.Has("If-None-Match"));

  auto same = c.GetSchema({}, "7");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->unchanged);
  EXPECT_FALSE(same->schema);
  EXPECT_EQ(fk.Requests().back().Headers.Get("If-None-Match"), "\"7\"");

  // The version comes from the ETag when the body leaves it empty.
  fk.AddFault({.PathPrefix = "/api/v1/schema",
               .Times = 1,
               .Status = 200,
               .Body = R"({"collections":[]})",
               .Headers = {{"ETag", "\"\"8\""}}});
  // The client still sends version 7, but the planned answer is a 200 with a body, so a schema
  // comes back. Its doubled quotes are all stripped, leaving 8.
  auto tagged = c.GetSchema({}, "7");
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->schema->Version, "8");
}

TEST_F(APITest, PagesItemsAndGlobals) {
  Page root;
  root.Title = "Home";
  // html and assets are given beside the Page and are read back through Raw, not through typed
  // fields.
  int64_t rootID = fk.AddPage(root, {{"html", "<main></main>"}, {"assets", boost::json::array{1, 2}}});
  auto page = c.Page({}, rootID);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->Title, "Home");
  EXPECT_FALSE(page->ParentID);
  EXPECT_EQ(page->Raw.at("html").as_string(), "<main></main>");
  EXPECT_EQ(page->Raw.at("assets").as_array().size(), 2u);
  auto pages = c.Pages({});
  ASSERT_TRUE(pages.ok());
  EXPECT_EQ(pages->size(), 1u);
  // The root is the only page in the fake, so id 99 finds nothing.
  EXPECT_EQ(code(c.Page({}, 99).error()), "cms.notFound");

  // Items: a list, "null", or one object.
  Item it;
  it.Data = {{"title", "A"}};
  // The fake files the item under the number 5, and the client asks for the same collection by the
  // text "5".
  int64_t itemID = fk.AddItem(5, it);
  auto items = c.Items({}, "5");
  ASSERT_TRUE(items.ok()) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->at(0).Data.at("title").as_string(), "A");
  // The spaces around null check that the body is trimmed before it is compared. The fault is used
  // up by one request, so later reads see the fake's own items again.
  fk.AddFault({.PathPrefix = "/api/v1/collections/5/items", .Times = 1, .Status = 200, .Body = " null "});
  auto none = c.Items({}, "5");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  fk.AddFault({.PathPrefix = "/api/v1/collections/5/items", .Times = 1, .Status = 200, .Body = R"({"id":4})"});
  auto single = c.Items({}, "5");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->at(0).ID, 4);
  auto one = c.Item({}, "5", itemID);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->CollectionID, 5);
  // A read answered empty is a bad answer.
  fk.AddFault({.PathPrefix = "/api/v1/collections/5/items", .Times = 1, .Status = 204});
  EXPECT_EQ(code(c.Item({}, "5", itemID).error()), "cms.badResponse");

  // Translations are filed by kind and id. The page gets an empty list on purpose, to show that no
  // translations is a good answer and not an error.
  fk.Edit([&](fake::State& st) {
    st.translations[{"item", itemID}] = {Translation{itemID, "en", "A", "/a", 1, true, true, "news"}};
    st.translations[{"page", rootID}] = {};
  });
  auto tr = c.ItemTranslations({}, 5, itemID);
  ASSERT_TRUE(tr.ok());
  EXPECT_TRUE(tr->at(0).Current);
  EXPECT_TRUE(c.PageTranslations({}, rootID)->empty());

  GlobalBlock g;
  g.Name = "Footer";
  g.Blocks = json::Raw{R"([{"id":"b1","type":"text"}])"};
  int64_t gid = fk.AddGlobal(g);
  fk.Edit([&](fake::State& st) { st.globalUsage[gid] = {Usage{"page", rootID, "Home", "/", ""}}; });
  auto gb = c.GlobalBlock({}, gid);
  ASSERT_TRUE(gb.ok());
  // The blocks are compared as text, so the client has to pass the JSON on without reordering or
  // reformatting it.
  EXPECT_EQ(gb->Blocks.text, R"([{"id":"b1","type":"text"}])");
  EXPECT_EQ(c.GlobalBlocks({})->size(), 1u);
  EXPECT_EQ(c.GlobalUsage({}, gid)->at(0).ID, rootID);

  // The forms add-on may be missing.
  fk.Edit([](fake::State& st) { st.forms = {FormInfo{"contact", "Contact", 2}}; });
  EXPECT_EQ(c.Forms({})->at(0).Version, 2);
  fk.Edit([](fake::State& st) { st.formsAddon = false; });
  EXPECT_EQ(code(c.Forms({}).error()), "cms.notFound");
}

TEST_F(APITest, CollectionSegmentsAreEscaped) {
  // The fake knows no such collection, so the read itself fails; what counts is the target it
  // recorded, with the slash and the space escaped.
  EXPECT_FALSE(c.Items({}, "a/b c").ok());
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/collections/a%2Fb%20c/items");
}

// Follows one webhook through its life: created, tested without and with a delivery origin,
// updated, given a new secret, listed and deleted. Later steps use the id and the secret of the
// first one.
TEST_F(APITest, WebhooksAndSignedTestDelivery) {
  // A receiver that checks the signature with the secret the CMS handed out.
  std::promise<std::pair<std::string, std::string>> got;
  http::TestPeer receiver([&](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    // A promise can be set only once, so this handler allows for a single delivery. The test that
    // runs before the origin is set must therefore not reach it.
    got.set_value({body.value_or(""), r.Headers.Get("X-TC-Signature")});
    w.WriteHeader(204);
  });
  // The registered address is public; the fake sends its deliveries to the local receiver.
  std::string target = "https://publish.example.com/api/v1/cms/webhook";

  auto created = c.CreateWebhook({}, WebhookInput{.Name = "TavrinPublish",
                                                  .URL = target,
                                                  .Events = std::vector<std::string>{"schema.changed"},
                                                  .Enabled = true});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // The secret is handed out on creation and again when it is regenerated; the plain update and
  // the list below show it empty.
  EXPECT_FALSE(created->Secret.empty());
  EXPECT_EQ(fk.Requests().back().Body,
            R"({"name":"TavrinPublish","url":")" + target + R"(","events":["schema.changed"],"enabled":true})");

  auto unrouted = c.TestWebhook({}, created->ID);
  ASSERT_TRUE(unrouted.ok());
  EXPECT_EQ(unrouted->State, "failed");  // never sent off the machine
  fk.Edit([&](fake::State& st) { st.deliveryOrigin = receiver.URL(); });
  auto delivery = c.TestWebhook({}, created->ID);
  ASSERT_TRUE(delivery.ok()) << delivery.error().Text();
  EXPECT_EQ(delivery->State, "delivered");
  EXPECT_EQ(delivery->Status, 204);
  EXPECT_EQ(fk.Requests().back().Body, "{}");
  auto f = got.get_future();
  // The wait has a limit, so a delivery that never arrives fails the test instead of blocking it
  // in get().
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [body, sig] = f.get();
  // The signature is checked against the body exactly as received; parsing and writing it again
  // could change bytes and break the match.
  EXPECT_TRUE(VerifySignature(body, sig, created->Secret)) << body << " " << sig;
  EXPECT_FALSE(VerifySignature(body, sig, "other"));
  EXPECT_NE(body.find("\"event\":\"ping\""), std::string::npos);

  // An update without a new secret sends only what it names and gets no secret back.
  auto updated = c.UpdateWebhook({}, created->ID, WebhookInput{.Enabled = false});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(fk.Requests().back().Body, R"({"enabled":false})");
  EXPECT_TRUE(updated->Secret.empty());
  auto regen = c.UpdateWebhook({}, created->ID, WebhookInput{.RegenerateSecret = true});
  ASSERT_TRUE(regen.ok());
  EXPECT_FALSE(regen->Secret.empty());
  EXPECT_NE(regen->Secret, created->Secret);

  auto list = c.Webhooks({});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->at(0).Secret.empty());
  EXPECT_TRUE(list->at(0).SecretSet);
  ASSERT_TRUE(list->at(0).Last);
  // Two test deliveries were made, a failed one and then a delivered one; the list shows the
  // later.
  EXPECT_EQ(list->at(0).Last->State, "delivered");

  // An Err counts as true when it holds an error, so false here means that the deletion worked.
  // The second deletion finds nothing.
  EXPECT_FALSE(c.DeleteWebhook({}, created->ID));
  EXPECT_EQ(code(c.DeleteWebhook({}, created->ID)), "cms.notFound");
  // An id with "/" stays one path segment.
  EXPECT_EQ(code(c.DeleteWebhook({}, "a/b")), "cms.notFound");
  EXPECT_EQ(fk.Requests().back().Target, "/api/v1/webhooks/a%2Fb");
  receiver.Shutdown(1s);
}

TEST(Signature, SignAndVerify) {
  // A fixed digest pins the format: the sha256= prefix followed by lower-case hex.
  EXPECT_EQ(Sign("hello", "key"), "sha256=9307b3b915efb5171ff14d8cb55fbcc798c6c0ef1456d66ded1a6aa723a58b7b");
  std::string sig = Sign("body", "s3");
  EXPECT_TRUE(VerifySignature("body", sig, "s3"));
  std::string upper = sig;
  // Moves a-f to A-F by the distance between the cases, 97 - 65 = 32. It runs over the whole
  // header, so the a in the prefix changes too.
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'f') ch -= 32;
  // Each row must be refused: upper-case letters, a wrong secret, no header, an empty secret, and
  // a header that lost its first character.
  for (const auto& [header, secret] : std::vector<std::pair<std::string, std::string>>{
           {upper, "s3"}, {sig, "s4"}, {"", "s3"}, {sig, ""}, {sig.substr(1), "s3"}}) {
    EXPECT_FALSE(VerifySignature("body", header, secret)) << header << " " << secret;
  }
}

}  // namespace
}  // namespace tp::cms
