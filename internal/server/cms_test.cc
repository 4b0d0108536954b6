// The CMS connection: the pure helpers, the caches, the connection API and the webhook receiver,
// against the fake CMS.
#include <future>

#include "internal/server/cms_testing.h"

namespace tp::server {
namespace {

// Tests the CMS connection in layers, from helper functions through a cmsState on a temporary
// store up to a running server that talks to a fake CMS. The server tests mostly connect first,
// then change the fake's data, inject faults or move the clock, and check the reply, the store
// with its audit and inbox, and the requests the fake has recorded. Steps within a test build on
// one another, so their order matters. The sync tests at the end edit the fake's schema under a
// new version and check what the mirror, the rights and the inbox make of it.
cms::Page page(int64_t id, std::optional<int64_t> parent, std::string path = "") {
  cms::Page p;
  p.ID = id;
  p.ParentID = parent;
  p.Path = std::move(path);
  p.Title = "p" + std::to_string(id);
  return p;
}

TEST(CMSHelpers, PageTreeOrderDepthsAndRepeatedPages) {
  // Child before parent, two roots, a page whose parent is missing, and a page listed twice.
  std::vector<cms::Page> pages = {page(3, 2, "/a/b"), page(1, std::nullopt),
                                  page(2, 1, ""),     page(10, std::nullopt, "/x"),
                                  page(7, 99),        page(2, 1, ""),
                                  page(11, 10)};
  pageTree t = buildPageTree(pages);
  // Each root is followed by its descendants before the next root starts, whatever the input
  // order. Page 7, whose parent 99 is missing, is absent here though it is kept in nodes; page 2
  // appears once.
  EXPECT_EQ(t.order, (std::vector<int64_t>{1, 2, 3, 10, 11}));
  EXPECT_EQ(t.nodes.at(3).depth, 2);
  EXPECT_EQ(t.nodes.at(3).root_id, 1);
  // An empty path becomes "/" only for a root. Page 2 is a child, so its empty path stays empty.
  EXPECT_EQ(t.nodes.at(1).path, "/");
  EXPECT_EQ(t.nodes.at(1).root_id, 1);
  EXPECT_EQ(t.nodes.at(2).path, "");
  EXPECT_TRUE(t.nodes.contains(7));
  // The site of a page is the root above it: 11 lies under 10.
  EXPECT_EQ(t.site(11)->id, 10);

  // A loop in the CMS's data ends instead of running forever.
  std::vector<cms::Page> loop = {page(1, std::nullopt), page(2, 3), page(3, 2)};
  // Pages 2 and 3 are each other's parent, so no root leads to them and only page 1 is in the
  // order.
  EXPECT_EQ(buildPageTree(loop).order, (std::vector<int64_t>{1}));

  // contains: 63 levels above is found, 64 is not.
  std::vector<cms::Page> chain = {page(1, std::nullopt)};
  // Each page is the child of the one before. From 65 up to 2 are 63 steps, up to 1 are 64, which
  // is the first distance no longer found.
  for (int64_t i = 2; i <= 70; i++) chain.push_back(page(i, i - 1));
  pageTree c = buildPageTree(chain);
  EXPECT_TRUE(c.contains(5, 5));
  EXPECT_TRUE(c.contains(2, 65));
  EXPECT_FALSE(c.contains(1, 65));
  EXPECT_FALSE(c.contains(1, 999));
}

TEST(CMSHelpers, BlockTypesFolderPathsAndStatuses) {
  // Covers the odd shapes in one text: "c" has no type and maps to an empty one, the "x" block has
  // no id and is left out while its child "d" is kept, the global reference "g" is left out, and
  // the bare 7 is skipped.
  auto t = blockTypesOf(R"([{"id":"a","type":"row","slots":{"main":[{"id":"b","type":"text"},{"id":"c"}]}},
      {"type":"x","slots":{"s":[{"id":"d","type":"img"}]}},{"id":"g","global":5,"slots":{}},7])");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (blockTypes{{"a", "row"}, {"b", "text"}, {"c", ""}, {"d", "img"}}));
  // Unreadable JSON gives no value, while empty text gives an empty map; callers can tell the two
  // apart.
  EXPECT_FALSE(blockTypesOf("{not json"));
  EXPECT_TRUE(blockTypesOf("")->empty());

  // Folders 3 and 4 are each other's parent, to check that walking up ends.
  std::vector<cms::Folder> folders = {{1, std::nullopt, "A"}, {2, 1, "B"}, {3, 4, "L1"}, {4, 3, "L2"}};
  // Id 0 stands for the top level. The unknown id 9 gives an empty path instead, so the two cannot
  // be confused.
  EXPECT_EQ(folderPath(folders, 0), "/");
  EXPECT_EQ(folderPath(folders, 1), "A");
  EXPECT_EQ(folderPath(folders, 2), "A / B");
  EXPECT_EQ(folderPath(folders, 9), "");
  EXPECT_FALSE(folderPath(folders, 3).empty());  // a loop ends after 50 names
  EXPECT_EQ(folderTreeOf(folders).Parent.at(1), 0);

  // Problems with the stored connection are answered with 400, failures on the CMS side with 502.
  // An error without a code falls under 502 as well.
  EXPECT_EQ(cmsErrStatus(apierr::New("cms.notConnected", "x")), 400);
  EXPECT_EQ(cmsErrStatus(apierr::New("cms.tokenUndecryptable", "x")), 400);
  EXPECT_EQ(cmsErrStatus(apierr::New("cms.timeout", "x")), 502);
  EXPECT_EQ(cmsErrStatus(Error("plain")), 502);
  EXPECT_EQ(webhookTarget("https://p.example.com/"), "https://p.example.com/api/v1/cms/webhook");

  // Plain http counts as insecure only towards hosts that look public. Localhost, single-word
  // names, .lan, .home.arpa and private or link-local addresses are spared, as are https and text
  // that is no URL.
  struct {
    const char* url;
    bool insecure;
  } cases[] = {{"http://localhost:8080", false}, {"http://cms", false},      {"http://cms.lan", false},
               {"http://192.168.1.4", false},    {"http://10.0.0.1", false}, {"http://[fe80::1]", false},
               {"http://cms.example.com", true}, {"http://8.8.8.8", true},   {"https://cms.example.com", false},
               {"http://box.home.arpa", false},  {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(insecureCMSURL(c.url), c.insecure) << c.url;
}

TEST(CMSHelpers, PublicURLSuggestionTrustsOnlyProxies) {
  http::Request r;
  r.Host = "own.example";
  // A list with blanks around the first name: the suggestion must take the first entry, trimmed.
  r.Headers.Set("X-Forwarded-Host", " pub.example.com , other");
  r.RemoteAddr = "10.1.2.3:5000";
  EXPECT_EQ(publicURLSuggestion(r), "http://pub.example.com");
  // The header no longer counts once the request comes from a public address, so Host is used
  // instead.
  r.RemoteAddr = "8.8.8.8:5000";
  EXPECT_EQ(publicURLSuggestion(r), "http://own.example");
}

TEST_F(CMSLive, ConnectReuseChangeAndDisconnect) {
  Reply r = live.request(admin, "GET", "/api/v1/cms");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.at("connected").as_bool());
  EXPECT_EQ(r.at("webhook").as_object().at("state"), "none");

  // No token and nothing stored: refused before any request to the CMS.
  r = live.request(admin, "PUT", "/api/v1/cms", connectBody(""));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "cms.tokenRequired");
  // Shows that the refusal came from the server itself and not from an answer of the CMS.
  EXPECT_TRUE(fake.Requests().empty());
  // API tokens may not connect.
  EXPECT_EQ(live.request(live.script(live.makeUser("bot", "admin")), "PUT", "/api/v1/cms", connectBody("t")).code(),
            "auth.tokenNotAllowed");
  r = live.request(admin, "PUT", "/api/v1/cms", connectBody(fake.Token(), "ftp://x"));
  EXPECT_EQ(r.code(), "cms.publicURLInvalid");
  EXPECT_EQ(r.at("params").as_object().at("url"), "ftp://x");

  // Connect: address normalised, webhook registered, and the test ping answered while the
  // administrator's own request is still waiting for the CMS.
  r = connect();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.at("connected").as_bool());
  EXPECT_EQ(r.str("url"), fake.URL());
  EXPECT_FALSE(r.at("insecure_url").as_bool());
  const auto& hook = r.at("webhook").as_object();
  EXPECT_EQ(hook.at("state"), "ok") << r.raw;
  EXPECT_EQ(hook.at("target"), "https://publish.example.com/api/v1/cms/webhook");
  EXPECT_EQ(hook.at("last_event"), "ping");
  EXPECT_EQ(r.at("status").as_object().at("cms_version"), "v0.5.0");
  // Searches the whole raw reply, so the token may not turn up under any key.
  EXPECT_EQ(r.raw.find(fake.Token()), std::string::npos);
  EXPECT_EQ(live.auditOf("cms.connected").size(), 1u);
  EXPECT_EQ(live.auditOf("cms.webhookCreated").size(), 1u);
  int64_t connectedAt = r.at("connected_at").as_int64();
  std::string hookID = std::string(hook.at("id").as_string());

  // The same address again without a token reuses the stored one and keeps the connection.
  live.clock.Advance(std::chrono::seconds(30));
  r = live.request(admin, "PUT", "/api/v1/cms", connectBody(""));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("connected_at").as_int64(), connectedAt);
  EXPECT_EQ(r.at("webhook").as_object().at("id").as_string(), hookID);
  auto updated = live.auditOf("cms.updated");
  ASSERT_EQ(updated.size(), 1u);
  // A reused token leaves no "token" detail, while one sent in the request is logged as "changed"
  // below, even though it is the same token.
  EXPECT_FALSE(updated[0].Details.contains("token"));
  size_t hooks = 0;
  fake.View([&](const cms::fake::State& s) { hooks = s.webhooks.size(); });
  EXPECT_EQ(hooks, 1u);  // updated in place, not registered twice
  r = live.request(admin, "PUT", "/api/v1/cms", connectBody(fake.Token()));
  // Index 0 is the newest entry; the earlier update has no token detail.
  EXPECT_EQ(live.auditOf("cms.updated")[0].Details.at("token"), "changed");

  // Another address without a token: the stored token is not sent elsewhere.
  boost::json::object other{{"url", "http://localhost:" + std::to_string(fake.Port())}};
  r = live.request(admin, "POST", "/api/v1/cms/test", boost::json::serialize(other));
  EXPECT_EQ(r.code(), "cms.tokenRequired");

  // Test without storing.
  r = live.request(admin, "POST", "/api/v1/cms/test", connectBody(""));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("schema_version"), "s1");

  // Disconnect keeps the mirrored counts and deletes the webhook in the CMS.
  state().updateStatus([](cmsStatus& s) {
    s.areas = 4;
    s.fields = 9;
  });
  r = live.request(admin, "DELETE", "/api/v1/cms");
  EXPECT_EQ(r.status, 204);
  fake.View([&](const cms::fake::State& s) { hooks = s.webhooks.size(); });
  EXPECT_EQ(hooks, 0u);
  EXPECT_TRUE(live.auditOf("cms.disconnected")[0].Details.at("webhook_deleted").as_bool());
  r = live.request(admin, "GET", "/api/v1/cms");
  EXPECT_FALSE(r.at("connected").as_bool());
  EXPECT_EQ(r.at("webhook").as_object().at("state"), "none");
  EXPECT_EQ(r.at("status").as_object().at("areas").as_int64(), 4);
  // Unlike the counts, what was learned about the CMS itself is cleared.
  EXPECT_EQ(r.at("status").as_object().at("cms_version"), "");
  // Disconnecting again: 204, no audit.
  EXPECT_EQ(live.request(admin, "DELETE", "/api/v1/cms").status, 204);
  EXPECT_EQ(live.auditOf("cms.disconnected").size(), 1u);
  EXPECT_EQ(live.request(admin, "POST", "/api/v1/cms/webhook/check").code(), "cms.notConnected");
}

TEST_F(CMSLive, CheckFailuresStoreNothing) {
  // A CMS that does not know the schema route is reported as too old, not as a plain "not found".
  fake.AddFault({.Method = "GET",
                 .PathPrefix = "/api/v1/schema",
                 .Status = 404,
                 .Body = R"({"error":"not found","code":"common.notFound"})"});
  Reply r = connect();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "cms.versionTooOld") << r.raw;
  fake.ClearFaults();
  // Second way to fail: the schema can be read, but the webhook route answers 403. The connect
  // must be refused here too.
  fake.Edit([](cms::fake::State& s) { s.readOnlyToken = true; });
  fake.AddFault({.Method = "GET",
                 .PathPrefix = "/api/v1/webhooks",
                 .Status = 403,
                 .Body = R"({"error":"forbidden","code":"auth.forbidden"})"});
  r = connect();
  EXPECT_EQ(r.status, 502) << r.raw;
  // Checked after both attempts, so neither may have left a configuration or an audit entry
  // behind.
  EXPECT_FALSE(state().config().connected());
  EXPECT_TRUE(live.auditOf("cms.connected").empty());
}

TEST_F(CMSLive, WebhookWithoutPublicAddressIsNone) {
  // A missing public address does not stop the connect. Only the webhook is left out, and its
  // error says why.
  Reply r = live.request(admin, "PUT", "/api/v1/cms", connectBody(fake.Token(), ""));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("webhook").as_object().at("state"), "none");
  EXPECT_EQ(r.at("webhook").as_object().at("error").as_object().at("code"), "cms.publicURLMissing");
  EXPECT_EQ(r.at("webhook").as_object().at("target"), "");
}

TEST_F(CMSLive, ReceiverChecksSignatureAgeAndRepetition) {
  ASSERT_EQ(connect().status, 200);
  std::string key = secret();
  ASSERT_FALSE(key.empty());

  std::string body = event("content.changed", now());
  EXPECT_EQ(deliver(body, "").code(), "cms.webhookSignatureInvalid");
  EXPECT_EQ(deliver(body, cms::Sign(body, "another")).status, 401);
  std::string upper = cms::Sign(body, key);
  // The first 7 characters, "sha256=", stay as they are and only the hex digits change. The
  // refusal shows that the signature must match in case too.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  EXPECT_EQ(deliver(body, upper).status, 401);

  // The same body was refused three times before. That it passes now shows that refused deliveries
  // are not remembered as seen.
  Reply r = deliver(body, cms::Sign(body, key));
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  r = deliver(body, cms::Sign(body, key));
  // A repetition gets 200 with a body instead of 204, so the sender does not take it for an error.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.at("duplicate").as_bool());

  // The limit is inclusive in both directions: 120 s old and 120 s ahead pass, 121 s old is stale.
  for (int64_t skew : {-120, 120}) {
    std::string b = event("other", now() + skew);
    EXPECT_EQ(deliver(b, cms::Sign(b, key)).status, 204) << skew;
  }
  std::string stale = event("other", now() - 121);
  r = deliver(stale, cms::Sign(stale, key));
  EXPECT_EQ(r.code(), "cms.webhookStale");
  // Signed correctly but without an event type. Its "at" of 1 is far in the past, yet the answer
  // is invalidJSON, so the form is checked before the age.
  std::string bad = R"({"at":1})";
  EXPECT_EQ(deliver(bad, cms::Sign(bad, key)).code(), "common.invalidJSON");
  EXPECT_EQ(state().statusCopy().last_webhook_event, "other");
}

TEST_F(CMSLive, ReceiverRateLimitAndNotConfigured) {
  std::string body = event("ping", now());
  // A 404 means the request passed the rate limit and went on to find no connection. It is the
  // first of the 120 allowed.
  EXPECT_EQ(deliver(body, "sha256=00").status, 404);  // nothing connected
  // These 119 use up the rest, so the next delivery is number 121 and gets 429.
  for (int i = 0; i < 119; i++) (void)deliver(body, "sha256=00");
  Reply r = deliver(body, "");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "60");
  // 61 s puts all 120 deliveries outside the window.
  live.clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(deliver(body, "").status, 404);
}

// The budget of an address is its deliveries of the last 60 s; refused requests do not spend it.
TEST_F(CMSLive, ReceiverCountsTheLastMinuteOnly) {
  std::string body = event("ping", now());
  auto burst = [&](int n) {
    std::vector<int> statuses;
    for (int i = 0; i < n; i++) statuses.push_back(deliver(body, "").status);
    return statuses;
  };
  auto expect = [](int allowed, int refused) {
    std::vector<int> want(allowed, 404);  // nothing connected: allowed requests go on to that check
    want.insert(want.end(), refused, 429);
    return want;
  };
  EXPECT_EQ(burst(100), expect(100, 0));
  live.clock.Advance(std::chrono::seconds(30));
  // 100 deliveries are 30 s old, so 20 of the 120 are left and the other 20 are refused.
  EXPECT_EQ(burst(40), expect(20, 20));
  live.clock.Advance(std::chrono::seconds(32));  // the first 100 are older than 60 s now
  // Now 62 s after the start: only the 20 accepted at 30 s still count, which leaves 100. Had the
  // 20 refusals been counted as well, only 80 would pass.
  EXPECT_EQ(burst(101), expect(100, 1));
}

// The table of addresses sheds the quiet ones when it grows past 10,000 and keeps the busy ones.
TEST(CMSWebhookMemory, QuietAddressesAreDroppedBusyOnesKept) {
  store::TempStore ts;
  FakeClock clock;
  auto box = secretbox::Box::New("key-one-0123456789abcdef0123456789", "", secretbox::labels::CMSToken);
  cmsState st(*ts.store, clock.AsClock(), box, box);
  // One delivery each at second 0, so at second 61 all of these addresses are quiet. Together with
  // "busy" they make exactly 10,000, which does not yet trigger a clean-up.
  for (int i = 0; i < 9'999; i++) ASSERT_TRUE(st.allowWebhook("10.0." + std::to_string(i), 0));
  for (int i = 0; i < 120; i++) ASSERT_TRUE(st.allowWebhook("busy", 50));
  // Its 120 deliveries are 11 s old and fill the budget.
  EXPECT_FALSE(st.allowWebhook("busy", 61));
  EXPECT_TRUE(st.allowWebhook("new", 61));  // 10,001 held: the 9,999 quiet ones go
  // Still refused after the clean-up: had "busy" been dropped, it would have started with a fresh
  // budget.
  EXPECT_FALSE(st.allowWebhook("busy", 61));
  // All recent: the table starts again.
  for (int i = 0; i < 10'000; i++) ASSERT_TRUE(st.allowWebhook("10.1." + std::to_string(i), 61));
  EXPECT_TRUE(st.allowWebhook("busy", 62));
}

TEST_F(CMSLive, PageTreeCacheAndContentWebhook) {
  fake.AddPage(page(1, std::nullopt, "/"));
  fake.AddPage(page(2, 1, "/a"));
  ASSERT_EQ(connect().status, 200);
  auto pagesAsked = [&] { return fake.RequestsTo("GET", "/api/v1/pages").size(); };
  // Forgets the requests of the connect, so that pagesAsked counts from zero.
  fake.ClearRequests();
  auto t = state().tree(Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ((*t)->order, (std::vector<int64_t>{1, 2}));
  // At 119 s the tree still comes from the cache; one more second makes it 120 and it is fetched
  // again.
  live.clock.Advance(std::chrono::seconds(119));
  ASSERT_TRUE(state().tree(Context::Background()).ok());
  EXPECT_EQ(pagesAsked(), 1u);
  live.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(state().tree(Context::Background()).ok());
  EXPECT_EQ(pagesAsked(), 2u);

  // A content webhook drops the tree: the next use fetches at once.
  std::string body = event("content.changed", now());
  EXPECT_EQ(deliver(body, cms::Sign(body, secret())).status, 204);
  ASSERT_TRUE(state().tree(Context::Background()).ok());
  EXPECT_EQ(pagesAsked(), 3u);

  // Global-block types: cached for 120 s; a failure is spared 225 s.
  cms::GlobalBlock g;
  g.ID = 9;
  g.Blocks.text = R"([{"id":"x","type":"hero"}])";
  fake.AddGlobal(g);
  auto globalAsked = [&] { return fake.RequestsTo("GET", "/api/v1/global-blocks/").size(); };
  EXPECT_EQ(state().globalTypes(9)->at("x"), "hero");
  // The fake has no block 77, so this is a failed fetch whose result is remembered as well.
  EXPECT_FALSE(state().globalTypes(77));
  // 200 s is past the 120 s for a success but within the 225 s for a failure, so 77 is not asked
  // again and the count stays at 2. The next 30 s make it 230.
  live.clock.Advance(std::chrono::seconds(200));
  EXPECT_FALSE(state().globalTypes(77));
  EXPECT_EQ(globalAsked(), 2u);
  live.clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(state().globalTypes(77));
  EXPECT_EQ(globalAsked(), 3u);  // 77 asked again past 225 s

  // A new address drops the caches at once.
  ASSERT_TRUE(state().tree(Context::Background()).ok());
  size_t before = pagesAsked();
  cms::fake::FakeCMS other;
  // Lets the second fake send its webhook deliveries to the server under test.
  other.Edit([&](cms::fake::State& s) { s.deliveryOrigin = "http://" + live.addr; });
  boost::json::object o{{"url", other.URL()}, {"token", other.Token()}, {"public_url", "https://p.example.com"}};
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/cms", boost::json::serialize(o)).status, 200);
  auto t2 = state().tree(Context::Background());
  ASSERT_TRUE(t2.ok());
  // The second fake has no pages. An old tree would still show 1 and 2, and the count below shows
  // that the first fake was not asked again.
  EXPECT_TRUE((*t2)->order.empty());
  EXPECT_EQ(pagesAsked(), before);
}

TEST_F(CMSLive, FolderCacheOneFetchAndFailureKeepsList) {
  fake.AddFolder("A", 0);
  ASSERT_EQ(connect().status, 200);
  auto c = state().client(state().config());
  ASSERT_TRUE(c.ok());
  fake.ClearRequests();
  // Both threads ask for the list at about the same time; whichever comes second must wait for, or
  // reuse, the first one's fetch.
  auto first = std::async(std::launch::async, [&] { return state().folders(Context::Background(), *c); });
  auto second = std::async(std::launch::async, [&] { return state().folders(Context::Background(), *c); });
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/folders").size(), 1u);
  // After 20 s the list is no longer fresh, so the next call has to ask the CMS and runs into the
  // fault, which is set for one request only.
  live.clock.Advance(std::chrono::seconds(20));
  fake.AddFault({.Method = "GET", .PathPrefix = "/api/v1/folders", .Times = 1, .Status = 500, .Body = "{}"});
  EXPECT_FALSE(state().folders(Context::Background(), *c).ok());
  auto again = state().folders(Context::Background(), *c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->size(), 1u);
  // First fetch, failed fetch, new fetch: a failure is not remembered here, so the very next call
  // asks again.
  EXPECT_EQ(fake.RequestsTo("GET", "/api/v1/folders").size(), 3u);
}

TEST(CMSStateStore, TokenSealedUnderAnotherKeyAndStatusWriteFailure) {
  store::TempStore ts;
  FakeClock clock;
  auto box = secretbox::Box::New("key-one-0123456789abcdef0123456789", "", secretbox::labels::CMSToken);
  auto other = secretbox::Box::New("key-two-0123456789abcdef0123456789", "", secretbox::labels::CMSToken);
  // The token box holds the first key, while the token below is sealed with the second one.
  cmsState st(*ts.store, clock.AsClock(), box, box.With(secretbox::labels::CMSWebhookSecret));
  auto c = st.client(st.config());
  EXPECT_TRUE(apierr::HasCode(c.error(), "cms.notConnected"));
  cmsConfig cfg;
  // Nothing needs to listen at this address, because client() already fails at decrypting the
  // token.
  cfg.url = "http://127.0.0.1:1";
  cfg.token_enc = other.Encrypt("t").value();
  // An Err is true when something went wrong, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(st.saveConfig(cfg));
  c = st.client(st.config());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(apierr::HasCode(c.error(), "cms.tokenUndecryptable"));
  EXPECT_EQ(cmsErrStatus(c.error()), 400);

  // Loaded back from the store at start.
  st.updateStatus([](cmsStatus& s) { s.schema_version = "v7"; });
  // A second state on the same store stands for a restart: it knows nothing until load() reads the
  // configuration and status back.
  cmsState again(*ts.store, clock.AsClock(), box, box);
  again.load();
  EXPECT_EQ(again.config().url, cfg.url);
  EXPECT_EQ(again.statusCopy().schema_version, "v7");
}

}  // namespace
}  // namespace tp::server

namespace tp::server {
namespace {

TEST_F(CMSSync, FirstSyncMirrorsAndChangesFollow) {
  ASSERT_EQ(connect().status, 200);  // the connect runs a forced sync
  auto areas = live.st().ListCMSAreas().value();
  ASSERT_EQ(areas.size(), 3u);  // site:1, collection:5, globals
  for (const auto& a : areas) EXPECT_EQ(a.State, "new");
  auto f = fields();
  // Two collection fields, the twelve fixed page fields, and the parameter and slot of the hero
  // block.
  EXPECT_EQ(f.size(), 2u + 12u + 2u);  // a key sent twice counts once
  EXPECT_EQ(f.at("collection:5#headline").Type, "text");
  EXPECT_EQ(f.at("block:hero#slot.main").Sort, 1000);
  EXPECT_TRUE(f.at("block:hero#title").HasDefault);
  // One entry for each of the 3 areas and 16 fields, since everything is new on the first sync.
  // One event reports all 19 together.
  EXPECT_EQ(live.st().OpenInboxCount().value(), 3 + 16);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "schema.inbox");
  EXPECT_EQ(evs[0].Data.at("new").as_int64(), 19);
  // All three are required without a default. The hero title is not among them because it has one.
  EXPECT_EQ(evs[0].Data.at("warnings").as_int64(), 3);  // title, slug, headline
  EXPECT_EQ(state().statusCopy().schema_version, "s1");

  // Unchanged: the CMS answers not modified.
  ASSERT_TRUE(serverTestPeer::syncCMS(*live.srv, false)->unchanged);

  // A released field whose type changes gets one "changed" entry; its rules stay while they apply.
  ASSERT_FALSE(live.st().SetCMSFieldState("collection:5#headline", "released"));
  ASSERT_FALSE(live.st().SetCMSAreaState("collection:5", "released"));
  store::Group g;
  g.Name = "editors";
  ASSERT_FALSE(live.st().CreateGroup(g));
  ASSERT_FALSE(live.st().SetFieldAccess(g.ID, "collection:5", "collection:5#headline", "readonly"));
  // A rule on a block field within a collection applies only while that collection has a blocks
  // field; the edit below takes it away.
  ASSERT_FALSE(live.st().SetFieldAccess(g.ID, "collection:5", "block:hero#title", "readonly"));
  fake.Edit([](cms::fake::State& s) {
    s.schema.Version = "s2";
    s.schema.Collections[0].Fields = {{"headline", "Headline", "textarea", true}, {"teaser", "Teaser", "text"}};
  });
  auto r = live.request(admin, "POST", "/api/v1/cms/sync");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& res = r.at("result").as_object();
  EXPECT_EQ(res.at("fields_changed").as_int64(), 1);
  EXPECT_EQ(res.at("fields_new").as_int64(), 1);
  // The removal is counted although "body" leaves no inbox entry, because the counts follow the
  // rows.
  EXPECT_EQ(res.at("fields_removed").as_int64(), 1);  // body (still "new", no entry of its own)
  // The collection lost its blocks field: the block-field rule no longer applies there.
  EXPECT_EQ(res.at("rules_removed").as_int64(), 1);
  auto rules = live.st().ListFieldRules(g.ID).value();
  // The rule on headline survives its change of type, since field and area both still exist.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(live.auditOf("perm.cleanup").size(), 1u);
  EXPECT_EQ(live.auditOf("cms.schemaSynced").size(), 2u);
}

TEST_F(CMSSync, EmptySchemaIsNotAppliedAndCMSFailureIsRecorded) {
  ASSERT_EQ(connect().status, 200);
  fake.Edit([](cms::fake::State& s) {
    s.schema = cms::Schema{};
    s.schema.Version = "glitch";
  });
  auto r = live.request(admin, "POST", "/api/v1/cms/sync");
  // The refusal comes from the server's own check but is answered as a CMS failure.
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_EQ(r.code(), "cms.schemaEmpty");
  EXPECT_EQ(live.st().ListCMSAreas().value().size(), 3u);
  EXPECT_FALSE(state().statusCopy().last_sync_ok);
  // Keeping "s1" means the next unforced sync is offered the full schema again.
  EXPECT_EQ(state().statusCopy().schema_version, "s1");

  fake.AddFault({.PathPrefix = "/api/v1/schema", .Status = 500, .Body = "{}"});
  EXPECT_FALSE(serverTestPeer::syncCMS(*live.srv, true).ok());
  // The empty schema did not start an outage because the CMS had answered; the HTTP 500 does.
  EXPECT_EQ(state().statusCopy().failing_since, now());
}

// The newest open inbox entry of a key, or none.
std::optional<store::InboxEntry> openEntry(store::Store& st, const std::string& key) {
  std::optional<store::InboxEntry> out;
  auto openEntries = st.ListInbox("open", 0).value();
  for (auto& e : openEntries) {
    if (e.Key == key) out = e;
  }
  return out;
}

TEST_F(CMSSync, WatcherFollowsWebhooksCoalescesBurstsAndStops) {
  ASSERT_EQ(connect().status, 200);  // the connect's own sync mirrors "s1"
  std::string key = secret();
  // n goes into the idempotency key. Deliveries sent at the same clock time would otherwise have
  // equal bodies and count as repetitions.
  auto schemaChanged = [&](std::string version, int n = 0) {
    std::string b = event("schema.changed", now(),
                          R"(,"schema_version":")" + version + R"(","idempotency_key":"k)" + std::to_string(n) + "\"");
    return deliver(b, cms::Sign(b, key)).status;
  };
  size_t fetches = schemaFetches();
  live.srv->StartLoops();
  ASSERT_TRUE(watcherIdle(1));  // the sync at start: not modified
  // The first step asks the CMS even though nothing has changed since the connect.
  EXPECT_EQ(schemaFetches(), fetches + 1);

  // A field changed, one added and one removed in the CMS arrive with the next webhook.
  ASSERT_FALSE(live.st().SetCMSFieldState("collection:5#headline", "released"));
  ASSERT_FALSE(live.st().SetCMSFieldState("collection:5#body", "released"));
  fake.Edit([](cms::fake::State& s) {
    s.schema.Version = "s2";
    s.schema.Collections[0].Fields = {{"headline", "Headline", "textarea", true}, {"extra", "Extra", "text"}};
  });
  ASSERT_EQ(schemaChanged("s2"), 204);
  ASSERT_TRUE(watcherIdle(2));
  auto f = fields();
  EXPECT_EQ(f.at("collection:5#headline").Type, "textarea");
  // Rewriting the row must not throw a released field back to "new".
  EXPECT_EQ(f.at("collection:5#headline").State, "released");
  ASSERT_TRUE(f.contains("collection:5#extra"));
  EXPECT_EQ(f.at("collection:5#extra").State, "new");
  EXPECT_FALSE(f.contains("collection:5#body"));
  EXPECT_EQ(openEntry(live.st(), "collection:5#headline")->Change, "changed");
  EXPECT_EQ(openEntry(live.st(), "collection:5#extra")->Change, "new");
  EXPECT_EQ(openEntry(live.st(), "collection:5#body")->Change, "removed");

  // The version already mirrored wakes nothing.
  ASSERT_EQ(schemaChanged("s2", 1), 204);
  ASSERT_TRUE(watcherIdle(2));
  // Still the two steps from before: a webhook naming the mirrored version does not wake the
  // watcher.
  EXPECT_EQ(loops().Steps(kCMSWatcher), 2);

  // A burst of 20 deliveries: one sync, and at most one more for those that arrive after it began
  // (it waits for the sync lock, held here, until the burst is over).
  fake.Edit([](cms::fake::State& s) { s.schema.Version = "s3"; });
  fetches = schemaFetches();
  {
    // With the lock held, a step that has already begun stops inside sync(), and the other
    // deliveries can only ask for one further step.
    std::lock_guard hold(state().syncMu);
    for (int i = 0; i < 20; i++) ASSERT_EQ(schemaChanged("s3", 100 + i), 204);
  }
  ASSERT_TRUE(watcherIdle(3));
  int steps = loops().Steps(kCMSWatcher);
  EXPECT_GE(steps, 3);
  EXPECT_LE(steps, 4);
  // Two steps came before the burst and each later one fetches once: 3 steps mean 1 fetch, 4 steps
  // mean 2.
  EXPECT_EQ(schemaFetches() - fetches, static_cast<size_t>(steps - 2));
  EXPECT_EQ(state().statusCopy().schema_version, "s3");

  // A sync hanging at the CMS ends with the loops' stop.
  fake.AddFault({.Method = "GET", .PathPrefix = "/api/v1/schema", .Delay = std::chrono::minutes(2)});
  fake.Edit([](cms::fake::State& s) { s.schema.Version = "s4"; });
  fetches = schemaFetches();
  ASSERT_EQ(schemaChanged("s4", 200), 204);
  // Waits up to 10 s for the request to reach the fake; stopping earlier would not test a hanging
  // one.
  for (int i = 0; i < 1000 && schemaFetches() == fetches; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(schemaFetches(), fetches);
  auto stopped = std::async(std::launch::async, [&] { live.srv->StopLoops(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The cancelled sync has not recorded "s4", so it will be asked for again.
  EXPECT_EQ(state().statusCopy().schema_version, "s3");
}

TEST_F(CMSSync, FailedAndRecoveredSyncsAreAuditedOncePerChange) {
  ASSERT_EQ(connect().status, 200);
  fake.AddFault({.PathPrefix = "/api/v1/schema", .Status = 500, .Body = "{}"});
  EXPECT_FALSE(serverTestPeer::syncCMS(*live.srv, false).ok());
  // A forced sync follows the same rule: the status already says "failed", so no second entry is
  // written.
  EXPECT_FALSE(serverTestPeer::syncCMS(*live.srv, true).ok());
  auto failed = live.auditOf("cms.syncFailed");
  ASSERT_EQ(failed.size(), 1u);  // only the first failure after a success
  EXPECT_EQ(failed[0].Username, "system");
  EXPECT_EQ(failed[0].Details.at("url").as_string(), std::string_view(fake.URL()));
  EXPECT_TRUE(failed[0].Details.at("code").as_string().starts_with("cms.")) << failed[0].Details;
  cmsStatus st = state().statusCopy();
  EXPECT_FALSE(st.last_sync_ok);
  ASSERT_TRUE(st.last_error);
  EXPECT_TRUE(live.auditOf("cms.syncRecovered").empty());

  fake.ClearFaults();
  ASSERT_TRUE(serverTestPeer::syncCMS(*live.srv, false).ok());
  // The second success finds last_sync_ok set, so the recovery is audited once only.
  ASSERT_TRUE(serverTestPeer::syncCMS(*live.srv, false).ok());
  auto recovered = live.auditOf("cms.syncRecovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].Details.at("url").as_string(), std::string_view(fake.URL()));
  st = state().statusCopy();
  EXPECT_TRUE(st.last_sync_ok);
  EXPECT_FALSE(st.last_error);

  // A schema that is not applied counts as a failed sync, but is not the CMS's failure: no audit.
  fake.Edit([](cms::fake::State& s) {
    s.schema = cms::Schema{};
    s.schema.Version = "glitch";
  });
  EXPECT_FALSE(serverTestPeer::syncCMS(*live.srv, false).ok());
  // The count is still the one from the 500 errors above.
  EXPECT_EQ(live.auditOf("cms.syncFailed").size(), 1u);
}

TEST_F(CMSSync, VanishedAreasAndFieldsTakeTheirRightsAlong) {
  fake.Edit([](cms::fake::State& s) {
    cms::Collection events;
    events.ID = 6;
    events.Name = "Events";
    events.Fields = {{"when", "When", "text"}};
    s.schema.Collections.push_back(events);
  });
  ASSERT_EQ(connect().status, 200);
  store::Group g;
  g.Name = "editors";
  ASSERT_FALSE(live.st().CreateGroup(g));
  // Two rights in each collection, one on the area and one on a field, so the removal of a whole
  // area and of a single field can be told apart.
  ASSERT_FALSE(live.st().SetAreaActions(g.ID, "collection:6", perm::bit("read")));
  ASSERT_FALSE(live.st().SetFieldAccess(g.ID, "collection:6", "collection:6#when", "readonly"));
  ASSERT_FALSE(live.st().SetFieldAccess(g.ID, "collection:5", "collection:5#headline", "editable"));
  ASSERT_FALSE(live.st().SetAreaActions(g.ID, "collection:5", perm::bit("read")));
  fake.Edit([](cms::fake::State& s) {
    s.schema.Version = "s2";
    // Collection 6 goes completely. Collection 5 stays but keeps only body, so headline goes from
    // it.
    s.schema.Collections.pop_back();
    s.schema.Collections[0].Fields = {{"body", "", "blocks"}};
  });
  auto res = serverTestPeer::syncCMS(*live.srv, false);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->areas_removed, 1);
  EXPECT_EQ(res->fields_removed, 2);  // when, headline
  // Both rights of collection 6 and the one on headline. The read right on collection 5 stays.
  EXPECT_EQ(res->rules_removed, 3);
  auto areaRules = live.st().ListAreaRules(g.ID).value();
  ASSERT_EQ(areaRules.size(), 1u);
  EXPECT_EQ(areaRules[0].Area, "collection:5");
  EXPECT_TRUE(live.st().ListFieldRules(g.ID).value().empty());

  std::map<std::string, int64_t> cleanup;
  for (const auto& a : live.auditOf("perm.cleanup")) {
    // Reason and object together form the key. There is no line for "when": its rule went with the
    // area, so the field had none left to clean up.
    cleanup[std::string(a.Details.at("reason").as_string()) + " " + a.ObjectID] =
        a.Details.at("rules_removed").as_int64();
  }
  EXPECT_EQ(cleanup, (std::map<std::string, int64_t>{{"area_removed collection:6", 2},
                                                     {"field_removed collection:5#headline", 1}}));
  // The removed area and the field that had a rule leave "removed" entries; the field that only
  // lost its rule with the area leaves none, and its "new" entry is dismissed by the system.
  auto removedArea = openEntry(live.st(), "collection:6");
  ASSERT_TRUE(removedArea);
  EXPECT_EQ(removedArea->Change, "removed");
  EXPECT_EQ(removedArea->Details.at("rules_removed").as_int64(), 2);
  EXPECT_EQ(openEntry(live.st(), "collection:5#headline")->Change, "removed");
  EXPECT_FALSE(openEntry(live.st(), "collection:6#when"));
  bool dismissed = false;
  auto doneEntries = live.st().ListInbox("done", 0).value();
  // The dismissed entry is not among the open ones, so it is looked for in the done list.
  for (const auto& e : doneEntries) {
    if (e.Key == "collection:6#when") dismissed = e.State == "dismissed" && e.ResolvedBy == "system";
  }
  EXPECT_TRUE(dismissed);
}

}  // namespace
}  // namespace tp::server
