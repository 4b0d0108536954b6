// The publish run and its outcomes against the fake CMS: the batch and its key, sends without
// operations, time-outs with a retry that replays, reused keys, stale objects, the recording of
// results, concurrent runs, refusals before the CMS hears anything, and start-up recovery.
#include <thread>

#include "internal/base/pattern_testing.h"
#include "internal/server/publish_testing.h"

namespace tp::server {
namespace {

namespace bj = boost::json;
using Publish = PublishFixture;

// A run that got as far as an outcome answers 200 even when the publish failed, so the tests read
// the result here. Refusals carry an error code instead and are checked through status and code.
bj::value outcome(const Reply& r) { return r.at("publish_outcome"); }

bj::object sentBody(const cms::fake::Request& req) { return json::Parse(req.Body).value().as_object(); }

TEST_F(Publish, BatchShapesKeyAndRecording) {
  // The file starts out private, is used by the new page and is listed as an asset of the package.
  // The run has to make it public, so three items give four operations.
  int64_t file = fake.AddFile(cms::FileInfo{.Name = "a.png", .Private = true}, "png");
  store::PackageItem page =
      newPage(home, bj::object{{"title", "N"}, {"slug", "n"}, {"published", true}, {"og_image_file_id", file}});
  store::PackageItem upd = entryItem();
  // Only the published flag differs from the base, so the update sent for this entry must carry
  // that flag and no data.
  upd.Draft["published"] = false;
  store::PackageItem global;
  global.Kind = "global";
  global.Op = "create";
  global.TempKey = "new-global-1";
  global.Area = "globals";
  global.Draft = bj::object{{"name", "Top"}};
  global.Authors = {alice.ID};
  int64_t id = package({page, upd, global});
  store::PackageAsset a{.PackageID = id, .FileID = file, .Name = "a.png"};
  ASSERT_FALSE(live.st().AddAsset(a));

  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r),
            (bj::value{{"state", "published"}, {"conflict", false}, {"replay", false}, {"error", nullptr}}));
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 1u);
  bj::object body = sentBody(sent[0]);
  // Read again after the run, because the key, the hash and the recorded result are compared with
  // what is now stored.
  store::Package p = pkg(id);
  std::string instance = live.st().Setting("instance_id").value();
  EXPECT_TRUE(pattern::Full(instance, "[0-9a-f]{8}")) << instance;
  // The key depends on the installation, the package and its content. With instance 0a1b2c3d and
  // package 7 it is "tp-0a1b2c3d-pkg7-" and the first 32 characters of the content hash, so the
  // same content of the same package gives the same key again.
  EXPECT_EQ(body.at("idempotency_key").as_string(),
            "tp-" + instance + "-pkg" + std::to_string(id) + "-" + p.ContentHash.substr(0, 32));
  EXPECT_EQ(p.PublishKey, body.at("idempotency_key").as_string());
  EXPECT_EQ(body.at("on_behalf_of"), "alice");
  const auto& ops = body.at("ops").as_array();
  ASSERT_EQ(ops.size(), 4u);
  // The file's operation comes first, ahead of the page that uses it; the items follow in the
  // order of the package.
  EXPECT_EQ(ops[0], (bj::value{{"op", "update"}, {"kind", "file"}, {"id", file}, {"data", {{"private", false}}}}));
  const auto& pd = ops[1].at("data").as_object();
  // A new object has no CMS id yet, so its temporary key travels as the ref.
  EXPECT_EQ(ops[1].at("ref").as_string(), page.TempKey);
  EXPECT_EQ(pd.at("parent_id"), home);
  EXPECT_EQ(pd.at("html"), "<main></main>");
  EXPECT_EQ(pd.at("assets"), (bj::value{{{"asset_id", 6}, {"inherit", false}}}));
  // An update names the time its draft was based on and otherwise only what changed. The
  // collection id goes out as a string.
  EXPECT_EQ(ops[2], (bj::value{{"op", "update"},
                               {"kind", "item"},
                               {"id", entry},
                               {"collection", "5"},
                               {"base_updated_at", upd.BaseUpdatedAt},
                               {"published", false}}));
  // The draft sets only a name; the empty block list is added when the operation is built.
  EXPECT_EQ(ops[3], (bj::value{{"op", "create"},
                               {"kind", "global_block"},
                               {"ref", "new-global-1"},
                               {"data", {{"blocks", bj::array{}}, {"name", "Top"}}}}));

  // Recorded: state, new ids and times, the batch gone, protocol, audit and event.
  EXPECT_EQ(p.State, "published");
  // The stored text goes once the result is recorded, while the key stays on the package, as
  // checked above.
  EXPECT_TRUE(p.PublishBody.empty());
  EXPECT_EQ(p.PublishedBy, "alice");
  EXPECT_EQ(p.PublishedHash, p.ContentHash);
  auto items = live.st().ListItems(id);
  // Created and updated items alike end with a CMS id and the time of the published version.
  for (const auto& it : items.value()) {
    EXPECT_NE(it.CMSID, 0) << it.Kind;
    EXPECT_GT(it.PublishedUpdatedAt, 0) << it.Kind;
  }
  EXPECT_EQ(protocol(id), (std::vector<std::string>{"publish_started", "published"}));
  ASSERT_EQ(eventsOf("package.published").size(), 1u);
  EXPECT_EQ(eventsOf("package.published")[0].Data.at("recipients"), (bj::value{alice.ID}));
  EXPECT_EQ(eventsOf("package.published")[0].Data.at("actor"), alice.ID);
  // Looks into the fake's own state, so this proves the change was applied and not merely sent.
  fake.View([&](const cms::fake::State& st) { EXPECT_FALSE(st.files.at(file).info.Private); });
}

// After a publish every written object's state in the CMS is kept on its item: many entries of
// one collection come from one list read, and each snapshot belongs to its own object.
TEST_F(Publish, LiveSnapshotsOfWrittenObjects) {
  std::vector<store::PackageItem> items;
  // The first pass keeps the fixture's entry and the other 16 add their own, which makes 17
  // updates in collection 5.
  for (int i = 0; i < 17; ++i) {
    store::PackageItem it = entryItem();
    if (i > 0) {
      cms::Item x;
      x.Data = {{"title", "Entry " + std::to_string(i)}, {"body", "old"}};
      it.CMSID = fake.AddItem(5, x);
      // The base is read back from the fake because the fake sets the time on adding. A made-up
      // time would make the entry look changed since it was loaded.
      fake.View([&](const cms::fake::State& st) {
        const cms::Item& y = st.items.at(5).at(it.CMSID);
        it.Base = bj::object{{"data", y.Data}, {"published", y.Published}};
        it.BaseUpdatedAt = y.UpdatedAt;
      });
      // The draft starts as a copy of the base, so the body set below is the only change.
      it.Draft = it.Base;
    }
    // The id is part of the text, so a snapshot stored on the wrong entry shows up in the
    // comparison below.
    it.Draft.at("data").as_object()["body"] = "body of " + std::to_string(it.CMSID);
    items.push_back(std::move(it));
  }
  store::PackageItem page = pageItem(about);
  page.Draft["title"] = "About us";
  store::PackageItem global = globalItem(footer);
  global.Draft.at("blocks").as_array()[0].as_object()["params"] = bj::object{{"body", "y"}};
  items.push_back(page);
  items.push_back(global);
  items.push_back(newEntry({{"title", "Fresh"}}));
  int64_t id = package(items);

  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(outcome(r).at("state"), "published");
  // Without this wait the items could be read before their snapshots are stored.
  serverTestPeer::publishing(*live.srv).settle();  // the snapshots follow the answer
  auto stored = live.st().ListItems(id);
  ASSERT_TRUE(stored.ok());
  for (const auto& it : *stored) {
    SCOPED_TRACE(it.Kind + " " + std::to_string(it.CMSID));
    ASSERT_TRUE(it.LiveSnapshot);
    const bj::object& snap = *it.LiveSnapshot;
    // Equal times show that the snapshot is of the very version this publish wrote, not of one
    // before it.
    EXPECT_EQ(snap.at("updated_at"), it.PublishedUpdatedAt);
    if (it.Kind == "item" && it.Op == "update") {
      EXPECT_EQ(snap.at("data").at("body").as_string(), "body of " + std::to_string(it.CMSID));
    } else if (it.Kind == "item") {
      EXPECT_EQ(snap.at("data").at("title"), "Fresh");
      EXPECT_TRUE(snap.at("published").as_bool());
    } else if (it.Kind == "page") {
      EXPECT_EQ(snap.at("title"), "About us");
      EXPECT_EQ(snap.at("blocks"), bj::array{});
    } else {
      EXPECT_EQ(snap.at("name"), "Footer");
      EXPECT_EQ(snap.at("blocks"), global.Draft.at("blocks"));
    }
  }
  size_t lists = 0, single = 0;
  // The path given here matches as a prefix, so reads of the list and of single entries both come
  // back. Only the exact path counts as a list read.
  for (const auto& req : fake.RequestsTo("GET", "/api/v1/collections/5/items")) {
    (req.Path == "/api/v1/collections/5/items" ? lists : single)++;
  }
  // Never the whole collection, however many of its entries the package holds: the check's 17
  // reads, then one per written entry (17 updates and the new one).
  EXPECT_EQ(lists, 0u);
  // That is 35 reads. The new entry has no id before the batch, so it can be read only afterwards,
  // hence 17 before and 18 after.
  EXPECT_EQ(single, 17u + 18u);
}

TEST_F(Publish, NothingToSendIsPublishedWithoutABatch) {
  // The draft equals the base, so no operation comes out of this package, yet it still has to
  // reach its final state.
  int64_t id = package({entryItem()});
  // The body names no content hash; the run is accepted without one.
  Reply r = publish(web, id, "{}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "published");
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(pkg(id).State, "published");
}

// No answer in time: the batch stays; a retry by someone else sends the same text and the CMS,
// which had applied it, answers with a replay.
TEST_F(Publish, TimeOutThenRetryReplays) {
  // The limit of 300 ms is far below the 20 s for which the fake holds its answer, and the fake
  // applies the batch before it waits. The run therefore gives up on a batch that did take effect.
  serverTestPeer::publishing(*live.srv).batchTimeoutMs = 300;
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Delay = std::chrono::seconds(20),
                 .AfterApply = true});
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  // The HTTP status is still 200; the failure is told in the outcome, marked as uncertain because
  // a time-out does not say whether the CMS applied the batch.
  EXPECT_EQ(outcome(r).at("state"), "publish_failed");
  EXPECT_EQ(outcome(r).at("error").at("code"), "publish.uncertain");
  EXPECT_EQ(outcome(r).at("error").at("params").at("cause"), "cms.timeout");
  EXPECT_TRUE(outcome(r).at("error").at("uncertain").as_bool());
  store::Package p = pkg(id);
  EXPECT_TRUE(p.Pending());
  EXPECT_TRUE(check(web, id).at("pending").as_bool());
  // Locked for edits meanwhile.
  EXPECT_EQ(live.request(web, "PUT", path(id, ""), R"({"title":"x"})").code(), "publish.inProgress");

  // The fault was good for one request, so the retry is answered normally and needs an ordinary
  // limit.
  serverTestPeer::publishing(*live.srv).batchTimeoutMs = 10'000;
  r = publish(owner, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "published");
  EXPECT_TRUE(outcome(r).at("replay").as_bool());
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 2u);
  // The stored text is sent again as it is, not built anew. A different body under the same key
  // would count as a reused key.
  EXPECT_EQ(sent[0].Body, sent[1].Body);
  p = pkg(id);
  // The batch remains alice's although olga sent the retry; only the attempt count goes up, from 1
  // to 2.
  EXPECT_EQ(p.PublishBy, "alice");
  EXPECT_EQ(p.PublishAttempt, 2);
  EXPECT_EQ(protocol(id),
            (std::vector<std::string>{"publish_started", "publish_failed", "publish_retried", "published"}));
}

TEST_F(Publish, ReusedKeys) {
  // The CMS knows the key with another body and reports it applied: a replay, recorded from the
  // status answer.
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  // Worked out in advance the way the run will do it. The package must be saved first, since its
  // id and content hash are part of the key.
  std::string key = publishKey(publisher(*live.srv).instanceID(), pkg(id));
  // The fake now holds this key with a different body, so it refuses the send, and the run has to
  // ask for the status of the key to learn that it was applied.
  fake.Edit([&](cms::fake::State& st) {
    cms::BatchResponse resp;
    resp.IdempotencyKey = key;
    resp.AppliedAt = 1234;
    resp.Results = {cms::BatchResult{0, "update", "item", entry, "", "5", 4321, false}};
    st.batches[key] = cms::fake::AppliedBatch{"another body", resp};
  });
  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "published");
  EXPECT_TRUE(outcome(r).at("replay").as_bool());
  // The time 4321 comes from the result planted above, which shows that the status answer was
  // recorded like a direct one.
  EXPECT_EQ(live.st().ListItems(id).value()[0].PublishedUpdatedAt, 4321);

  // The same refusal that the status question cannot confirm: a certain failure.
  store::Package done = pkg(id);
  done.State = "discarded";
  ASSERT_FALSE(live.st().SavePackage(done));
  // The content is the same, but the package id in the key differs, so the fake holds no applied
  // batch under it and the status question finds nothing.
  int64_t other = package({it});
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Status = 409,
                 .Body = R"({"error":"key used","code":"batch.keyReused"})"});
  r = publish(web, other);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "publish_failed");
  bj::value failed = outcome(r);
  const auto& err = failed.at("error").as_object();
  EXPECT_EQ(err.at("code"), "publish.failed");
  EXPECT_EQ(err.at("params").at("cause"), "cms.conflict");
  EXPECT_EQ(err.at("params").at("cms_code"), "batch.keyReused");
  // The outcome is certain here, so the batch is dropped, unlike after a time-out, where it is
  // kept for a retry.
  EXPECT_FALSE(pkg(other).Pending());
}

TEST_F(Publish, StaleObjectsGoBackToReady) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  // The answer lists two conflicts although the package has one item, so the count of 2 checked
  // below can come only from the CMS's list.
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Status = 409,
                 .Body = R"({"error":"stale","code":"batch.conflict","params":{"conflicts":[
                   {"index":0,"kind":"item","id":1,"updated_at":5},{"index":1,"kind":"page","id":2,"updated_at":6}]}})"});
  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Stale objects are no failed state: the package returns to ready without a batch and can be
  // published again from a new check.
  EXPECT_EQ(outcome(r).at("state"), "ready");
  EXPECT_TRUE(outcome(r).at("conflict").as_bool());
  store::Package p = pkg(id);
  EXPECT_EQ(p.State, "ready");
  EXPECT_FALSE(p.Pending());
  ASSERT_TRUE(p.PublishError);
  EXPECT_EQ(p.PublishError->Message, "2 object(s) changed in the CMS since they were loaded");
  EXPECT_EQ(p.PublishError->Params, (bj::object{{"count", 2}}));
  ASSERT_EQ(eventsOf("package.publish_failed").size(), 1u);
  // The event is still the one for a failed publish; its reason tells a conflict apart from other
  // failures.
  EXPECT_EQ(eventsOf("package.publish_failed")[0].Data.at("reason"), "conflict");
}

// Results that point outside the sent list change nothing; a second recording of a success
// changes nothing stored.
TEST_F(Publish, RecordingIsGuarded) {
  // The package is put into the publishing state by hand, so that the recording can be called
  // directly with results no real CMS answer would give.
  int64_t id = package({newEntry({{"title", "New"}})}, "publishing");
  store::Package p = pkg(id);
  store::Workspace w = live.st().GetWorkspace(ws).value();
  cms::BatchRequest sent;
  sent.IdempotencyKey = "k1";
  // Index 0 is a file operation, which belongs to no item; index 1 is the new entry, tied to its
  // item by the temporary key.
  sent.Ops = {cms::BatchOp{.Op = "update", .Kind = "file", .ID = 3},
              cms::BatchOp{.Op = "create",
                           .Kind = "item",
                           .Collection = "5",
                           .Ref = live.st().ListItems(id).value()[0].TempKey}};
  cms::BatchResponse resp;
  // With two operations sent, only indexes 0 and 1 are valid: -1 and 2 lie just outside. Index 0
  // is valid but leads to the file, so none of the three may give the item an id.
  resp.Results = {cms::BatchResult{-1, "create", "item", 50, "", "5", 7, false},
                  cms::BatchResult{2, "create", "item", 51, "", "5", 7, false},
                  cms::BatchResult{0, "update", "file", 3, "", "", 7, false}};
  publisher pub(*live.srv);
  EXPECT_EQ(pub.publishSucceeded(p, w, nullptr, resp, sent).state, "published");
  EXPECT_EQ(live.st().ListItems(id).value()[0].CMSID, 0);
  // This result does fit the entry and would give it the id 52, but the package is already
  // published, so the second recording must leave the id at 0 and add no protocol entry.
  resp.Results = {cms::BatchResult{1, "create", "item", 52, "", "5", 8, false}};
  EXPECT_EQ(pub.publishSucceeded(p, w, nullptr, resp, sent).state, "published");
  EXPECT_EQ(live.st().ListItems(id).value()[0].CMSID, 0);
  EXPECT_EQ(protocol(id), std::vector<std::string>{"published"});
  auto events = live.st().ListEvents(id).value();
  // No person stands behind these direct calls, so the entry is made in the name of "system".
  EXPECT_EQ(events[0].Username, "system");
}

TEST_F(Publish, ConcurrentRunsSendOneBatch) {
  // The answer is held for 1.5 s, which leaves time for the second request to arrive while the
  // first run is still under way.
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Delay = std::chrono::milliseconds(1500),
                 .AfterApply = true});
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  Reply first;
  std::thread t([&] { first = publish(web, id); });
  // Waits up to 5 s (500 times 10 ms) until the fake has seen the batch. A second request sent
  // earlier could start first and turn the expected results round.
  for (int i = 0; i < 500 && batches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(batches(), 1u);
  Reply second = publish(owner, id);
  // The other thread writes the first reply, so it may be read only after the join.
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.code(), "publish.inProgress");
  EXPECT_EQ(outcome(first).at("state"), "published");
  EXPECT_EQ(batches(), 1u);
}

// Bad input is refused before the CMS hears of a batch.
TEST_F(Publish, RefusalsBeforeTheBatch) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  Reply r = publish(web, id, R"({"content_hash":"0000"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "publish.contentChanged");
  // For a new run the missing right is one of the problems found by the check, so the answer is
  // 409 with the check attached. A retry of a stored batch, further down, answers 403 instead.
  r = publish(ronWeb, id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "publish.blocked");
  EXPECT_EQ(r.at("check").at("problems").at(0).at("code"), "publish.denied");
  EXPECT_EQ(publish(web, id, "{").code(), "common.invalidJSON");
  EXPECT_EQ(batches(), 0u);
  EXPECT_EQ(pkg(id).State, "ready");

  // A stored batch: a retry needs the right, and runs no check (a frozen workspace does not stop it).
  store::Package p = pkg(id);
  // The stored text cannot be parsed, so a retry that gets past the right can only end in a
  // certain failure, before any request is made.
  p.State = "publish_failed";
  p.PublishBody = "not json";
  p.PublishKey = "k-bad";
  ASSERT_FALSE(live.st().SavePackage(p));
  r = publish(ronWeb, id);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "publish.denied");
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("error").at("code"), "publish.failed");
  EXPECT_EQ(outcome(r).at("error").at("params").at("cause"), "publish.bodyInvalid");
  // A batch that cannot be read is not kept, as sending it again would fail in the same way.
  EXPECT_FALSE(pkg(id).Pending());
  EXPECT_EQ(batches(), 0u);
}

// A rebase takes the CMS's changes into the package without changing it: block lists changed
// block by block on both sides go out merged. A rebase that would change the package is undone
// whole by the start transaction, and nothing is stored.
TEST_F(Publish, RebasesKeepThePackage) {
  cms::GlobalBlock g;
  g.Name = "Header";
  g.Blocks.text = R"([{"id":"a","type":"text","params":{"body":"1"}},{"id":"b","type":"text","params":{"body":"2"}}])";
  int64_t header = fake.AddGlobal(g);
  // The item is loaded before the CMS changes below, so its base is out of date when the publish
  // starts.
  store::PackageItem blocks = globalItem(header);
  blocks.Draft.at("blocks").as_array()[1].as_object()["params"] = bj::object{{"body", "2 mine"}};
  int64_t merged = package({blocks});
  std::string hash = pkg(merged).ContentHash;
  // The live side changes block a and the package changed block b, so the two can be merged. The
  // raised time is what marks the object as changed.
  fake.Edit([&](cms::fake::State& st) {
    st.globals[header].Blocks.text =
        R"([{"id":"a","type":"text","params":{"body":"1 live"}},{"id":"b","type":"text","params":{"body":"2"}}])";
    st.globals[header].UpdatedAt = ++st.now;
  });
  Reply r = publish(web, merged);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "published");
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 1u);
  bj::value both =
      json::Parse(
          R"([{"id":"a","type":"text","params":{"body":"1 live"}},{"id":"b","type":"text","params":{"body":"2 mine"}}])")
          .value();
  EXPECT_EQ(sentBody(sent[0]).at("ops").at(0).at("data").at("blocks"), both);
  EXPECT_EQ(live.st().ListItems(merged).value()[0].Draft.at("blocks"), both);
  // The stored draft now holds the CMS's block a as well, yet the hash is the same as before: it
  // stands for the package's own change, not for what the rebase brought in.
  EXPECT_EQ(contentHash(live.st().ListItems(merged).value()), hash);

  // The entry takes over the CMS's new title, the page only its new time; a change to the page's
  // merge result stands for a rebase that the check did not see coming.
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it, pageItem(about)});
  fake.Edit([&](cms::fake::State& st) {
    st.items[5][entry].Data["title"] = "Live";
    st.items[5][entry].UpdatedAt = ++st.now;
    st.pages[about].page.UpdatedAt = ++st.now;
  });
  std::vector<store::PackageItem> before = live.st().ListItems(id).value();
  // The hook runs after the check and before the start transaction, so the altered title gets past
  // the check and must be caught by the transaction.
  serverTestPeer::publishing(*live.srv).setAfterCheck([](checkResult& res) {
    for (auto& ci : res.items) {
      // Only an item that the check wants to rebase has a new draft; the others are passed over.
      if (ci.kind == "page" && ci.newDraft) (*ci.newDraft)["title"] = "Not what was reviewed";
    }
  });
  r = publish(web, id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "publish.rebaseFailed") << r.raw;
  std::vector<store::PackageItem> after = live.st().ListItems(id).value();
  ASSERT_EQ(after.size(), before.size());
  // The entry's own rebase was in order, but it must be gone too: either all rebases of a run are
  // stored or none.
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].Kind);
    EXPECT_EQ(after[i].Base, before[i].Base);
    EXPECT_EQ(after[i].Draft, before[i].Draft);
    EXPECT_EQ(after[i].BaseUpdatedAt, before[i].BaseUpdatedAt);
    EXPECT_EQ(after[i].Rev, before[i].Rev);
  }
  store::Package p = pkg(id);
  EXPECT_EQ(p.State, "ready");
  EXPECT_FALSE(p.Pending());
  EXPECT_EQ(p.PublishAttempt, 0);
  // The entries for the rebases are undone together with them, so not even "rebased" remains.
  EXPECT_EQ(protocol(id), std::vector<std::string>{});
  // The one batch is that of the merged package above; this run sent none.
  EXPECT_EQ(batches(), 1u);

  // Without the change both rebases are written and the package goes out.
  serverTestPeer::publishing(*live.srv).setAfterCheck(nullptr);
  r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(outcome(r).at("state"), "published");
  // One "rebased" for each of the two items, both ahead of the start.
  EXPECT_EQ(protocol(id), (std::vector<std::string>{"rebased", "rebased", "publish_started", "published"}));
}

TEST_F(Publish, RetryWithoutConnectionKeepsTheBatch) {
  store::PackageItem it = entryItem();
  // The entry itself has no change, so a batch built anew would be empty. What counts on a retry
  // is the stored text set below.
  int64_t id = package({it}, "publish_failed");
  store::Package p = pkg(id);
  p.PublishBody = R"({"idempotency_key":"k2","ops":[{"op":"delete","kind":"page","id":1}]})";
  ASSERT_FALSE(live.st().SavePackage(p));
  // Saving an empty configuration takes the connection away.
  ASSERT_FALSE(serverTestPeer::cms(*live.srv).saveConfig(cmsConfig{}));
  Reply r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  // An earlier send may have been applied, and without a connection that cannot be found out, so
  // the result stays uncertain and the batch is kept.
  EXPECT_EQ(outcome(r).at("error").at("code"), "publish.uncertain");
  EXPECT_EQ(outcome(r).at("error").at("params").at("cause"), "cms.notConnected");
  EXPECT_TRUE(pkg(id).Pending());
}

TEST_F(Publish, RecoverySendsWhatEarlierProcessesLeft) {
  store::PackageItem it = entryItem();
  it.Draft.at("data").as_object()["body"] = "Later";
  int64_t id = package({it});
  // A run whose answer never came: the CMS applied it, the package holds its batch.
  serverTestPeer::publishing(*live.srv).batchTimeoutMs = 300;
  fake.AddFault({.Method = "POST",
                 .PathPrefix = "/api/v1/batch",
                 .Times = 1,
                 .Delay = std::chrono::seconds(20),
                 .AfterApply = true});
  // This run times out, which leaves the package failed, with its batch stored and already applied
  // by the fake.
  ASSERT_EQ(publish(web, id).status, 200);
  serverTestPeer::publishing(*live.srv).batchTimeoutMs = 10'000;
  store::Package p = pkg(id);
  // Puts the package back to how a process that ended in the middle of the send would leave it.
  p.State = "publishing";
  p.PublishStartedAt = 1000;
  ASSERT_FALSE(live.st().SavePackage(p));
  // One that this process started (after the cut-off) is left alone.
  int64_t mine = package({pageItem(about)}, "publishing");
  store::Package q = pkg(mine);
  q.PublishBody = R"({"idempotency_key":"k3","ops":[]})";
  q.PublishStartedAt = 1001;
  ASSERT_FALSE(live.st().SavePackage(q));

  // The cut-off includes its own second: the run started at 1000 is taken up, the one at 1001 is
  // not, so the count is 1.
  EXPECT_EQ(publisher(*live.srv).recoverPublishing(1000), 1);
  p = pkg(id);
  EXPECT_EQ(p.State, "published");
  EXPECT_EQ(p.PublishAttempt, 1);  // recovery counts no attempt
  EXPECT_EQ(pkg(mine).State, "publishing");
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 2u);
  // Recovery sends the stored text unchanged, so the fake knows the key and the body and nothing
  // is applied twice.
  EXPECT_EQ(sent[0].Body, sent[1].Body);
  auto events = live.st().ListEvents(id).value();
  ASSERT_GE(events.size(), 2u);
  // The recovery is noted just before its result, and both come after the entries of the run that
  // timed out.
  EXPECT_EQ(events[events.size() - 2].Type, "publish_recovered");
  EXPECT_EQ(events.back().Username, "system");
}

}  // namespace
}  // namespace tp::server
