// Comments and private files of a package, and the editor's media library, over HTTP against the
// fake CMS.
#include <mutex>

#include "internal/server/packages_testing.h"

namespace tp::server {
namespace {

// Fixture for the tests below. It adds to the package world a record of the raised events, one
// folder the editors may read and one they may not. Requests made as web act as alice, who created
// the package; bobWeb cannot see the package until bobReviews has run.
struct PackageFiles : PackageWorld {
  std::mutex mu;
  std::vector<Event> emitted;  // guarded by mu
  int64_t photos = 0, secret = 0;

  // The base set-up has to run first, since the server, the fake CMS, the workspace and the
  // editors group used here come from it. The listener is attached after it, so events raised
  // during that set-up are not in emitted.
  void SetUp() override {
    PackageWorld::SetUp();
    live.srv->OnEvent([this](const Event& e) {
      std::lock_guard l(mu);
      emitted.push_back(e);
    });
    // Editors may read the folder "Photos" (mounted by the workspace) but not "Secret".
    photos = fake.AddFolder("Photos", 0);
    secret = fake.AddFolder("Secret", 0);
    changeWorkspace(ws,
                    [&](store::Workspace& w) { w.Mounts.push_back(store::Mount{.Kind = "folder", .Ref = photos}); });
    // The folder id becomes a key of the JSON object: for photos = 7 the body reads
    // {"folders":{"7":["read"]}}. Secret and the root get no entry, so getMedia filters their
    // public files out for alice.
    Reply r = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors.ID) + "/files",
                           R"({"folders":{")" + std::to_string(photos) + R"(":["read"]}})");
    ASSERT_EQ(r.status, 200) << r.raw;
  }

  // Bob becomes a reviewer of the workspace (a role without team rights).
  void bobReviews() {
    // As a reviewer bob gets past loadPackage, so team-only handlers answer him 403 instead of the
    // 404 for a package he cannot see.
    changeWorkspace(ws, [&](store::Workspace& w) { w.Chain = reviewedBy(bob); });
  }
  // Returns copies taken under the lock, so a test can read them while the listener goes on
  // appending.
  std::vector<Event> events(std::string_view type) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : emitted) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // An id of 0 selects the fixture's package.
  Reply comment(const caller& c, const std::string& text, int64_t id = 0) {
    boost::json::object body{{"body", text}};
    return live.request(c, "POST", "/api/v1/packages/" + std::to_string(id ? id : pkg) + "/comments",
                        boost::json::serialize(body));
  }
  // Sends a form with a single part named "file", the only part name postAsset accepts. The
  // default content is compared with what the fake CMS stored in UploadPrivateFile.
  Reply uploadAs(const caller& c, std::string_view name, std::string_view content = "png!") {
    multipartForm f;
    f.file("file", name, content);
    return live.request(c, "POST", path("/assets"), f.done(), f.header());
  }
  // Puts the file straight into the fake CMS, past postAsset, so no package has a row for it. A
  // private file made this way belongs to a package only after AddAsset.
  int64_t addFile(std::string name, std::string mime, std::optional<int64_t> folder, bool priv = false) {
    return fake.AddFile(testFile(std::move(name), std::move(mime), folder, priv), "abc");
  }
  // Looks at the CMS side of a private file, while assetRows looks at the package's rows. Deleting
  // needs both, because the two can differ after a CMS failure.
  bool cmsHas(int64_t fileID) {
    bool has = false;
    fake.View([&](const cms::fake::State& s) { has = s.files.contains(fileID); });
    return has;
  }
  size_t assetRows(int64_t packageID) { return live.st().ListAssets(packageID).value_or({}).size(); }
};

// The last case shows that the limit counts characters after trimming. The text has 5005 bytes;
// without its four blanks 5001 remain, but the final letter takes two bytes, which makes 5000
// characters and is just allowed.
TEST_F(PackageFiles, CommentLimitsComeFirst) {
  // Checked before the package is loaded: also on a package the caller cannot see.
  struct {
    std::string text;
    int status;
    const char* code;
  } cases[] = {{"", 400, "package.commentRequired"},
               {" \n\t ", 400, "package.commentRequired"},
               {std::string(5001, 'x'), 400, "package.commentTooLong"},
               {"  " + std::string(4999, 'x') + "\xC3\xA4  ", 201, ""}};  // 5000 characters, blanks aside
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    Reply r = comment(web, c.text);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.code(), c.code);
    // Bob cannot see the package, yet he gets the same code as alice: postComment judges the text
    // before it calls loadPackage. Changing that order would turn these answers into 404.
    if (c.status == 400) {
      EXPECT_EQ(comment(bobWeb, c.text).code(), c.code);
    }
  }
  EXPECT_EQ(comment(web, std::string(5001, 'x')).at("params").at("max"), 5000);
  // With a valid text the request gets as far as loadPackage, which hides the package from bob.
  EXPECT_EQ(comment(bobWeb, "hello").status, 404);
}

TEST_F(PackageFiles, CommentStoredAsTypedWithEventAndProtocol) {
  Reply r = comment(web, "  Looks <b>fine</b> & @dave  ");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("package").at("id"), pkg);  // the package view, with the comment as typed
  EXPECT_EQ(r.at("comments").at(0).at("body"), "Looks <b>fine</b> & @dave");
  auto stored = live.st().ListComments(pkg).value_or({});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Body, "Looks <b>fine</b> & @dave");
  EXPECT_EQ(stored[0].Kind, "comment");
  EXPECT_EQ(stored[0].UserID, alice.ID);
  auto protocol = live.st().ListEvents(pkg).value_or({});
  ASSERT_FALSE(protocol.empty());
  EXPECT_EQ(protocol.back().Type, "commented");
  // Stage -1 stands for no stage; a comment belongs to no step of the review chain.
  EXPECT_EQ(protocol.back().Stage, -1);
  EXPECT_EQ(protocol.back().Details.at("comment"), stored[0].ID);

  auto added = events("comment.added");
  ASSERT_EQ(added.size(), 1u);
  const auto& d = added[0].Data;
  EXPECT_EQ(d.at("comment_id"), stored[0].ID);
  EXPECT_EQ(d.at("by"), alice.ID);
  EXPECT_EQ(d.at("actor"), alice.ID);
  EXPECT_EQ(d.at("body"), "Looks <b>fine</b> & @dave");
  // postComment does not put package_id into the event data itself; emitPackage adds it from the
  // package it is given.
  EXPECT_EQ(d.at("package_id"), pkg);
  // No authors yet: only the creator.
  EXPECT_EQ(json::Marshal(d.at("recipients")).value(), "[" + std::to_string(alice.ID) + "]");
  // A comment leaves a protocol entry and an event but no audit entry, as postComment never calls
  // pkgAudit.
  EXPECT_TRUE(live.auditOf("package.commented").empty());

  // Authors first, the creator after them when he is not one.
  changePackage([&](store::Package& p) { p.Authors = {dave.ID}; });
  ASSERT_EQ(comment(daveWeb, "ok").status, 201);
  added = events("comment.added");
  ASSERT_EQ(added.size(), 2u);
  // The authors are now only dave, so alice is appended as creator: [dave, alice]. Had she been an
  // author too, the search in postComment would have kept her from appearing twice.
  EXPECT_EQ(json::Marshal(added[1].Data.at("recipients")).value(),
            "[" + std::to_string(dave.ID) + "," + std::to_string(alice.ID) + "]");
}

TEST_F(PackageFiles, ReviewersCommentUnlessArchived) {
  bobReviews();
  EXPECT_EQ(comment(bobWeb, "one").status, 201);
  // Freezing does not stop comments, because postComment tests only the archived flag and does not
  // go through checkEditable. Store setters return an Err that is true on failure, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  EXPECT_EQ(comment(bobWeb, "two").status, 201);
  changeWorkspace(ws, [](store::Workspace& w) { w.Archived = true; });
  // The archive refusal depends on the workspace and not on the caller, so the admin gets it as
  // well.
  for (const caller* c : {&bobWeb, &web, &admin}) {
    Reply r = comment(*c, "three");
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.code(), "workspace.archived");
  }
  EXPECT_EQ(live.st().ListComments(pkg).value_or({}).size(), 2u);
}

TEST_F(PackageFiles, UploadPrivateFile) {
  std::string hashBefore = live.st().GetPackage(pkg)->ContentHash;
  // The sent name carries a path and a leading blank; only the cleaned last part, "Q3 plan.png",
  // may reach the CMS, the row and the answer.
  Reply r = uploadAs(web, "../plans/ Q3 plan.png");
  ASSERT_EQ(r.status, 201) << r.raw;
  int64_t id = r.at("file_id").as_int64();
  EXPECT_EQ(r.at("id"), id);
  EXPECT_EQ(r.str("name"), "Q3 plan.png");
  EXPECT_EQ(r.at("private"), true);
  EXPECT_EQ(r.at("own"), true);
  EXPECT_EQ(r.at("package_id"), pkg);
  EXPECT_EQ(r.str("uploaded_by"), alice.Label());
  EXPECT_NE(r.str("url").find("?sig="), std::string::npos) << r.raw;
  // The width parameter is appended with "&" because the signed address already has a query part.
  EXPECT_EQ(r.str("thumb"), r.str("url") + "&w=320");
  fake.View([&](const cms::fake::State& s) {
    ASSERT_TRUE(s.files.contains(id));
    EXPECT_TRUE(s.files.at(id).info.Private);
    EXPECT_EQ(s.files.at(id).content, "png!");
  });
  auto rows = live.st().ListAssets(pkg).value_or({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Q3 plan.png");
  // postAsset builds the FileInfo by hand without a creation time, so it overwrites created_at
  // with the time of the asset row. This check fails if that last assignment is lost.
  EXPECT_EQ(r.at("created_at"), rows[0].CreatedAt);
  auto protocol = live.st().ListEvents(pkg).value_or({});
  EXPECT_EQ(protocol.back().Type, "asset_added");
  EXPECT_EQ(protocol.back().Details.at("file_id"), id);
  // Neither content nor state change.
  auto p = live.st().GetPackage(pkg);
  EXPECT_EQ(p->ContentHash, hashBefore);
  EXPECT_EQ(p->State, "editing");

  // A package in "ready" takes files until a publish batch is stored.
  changePackage([](store::Package& p) { p.State = "ready"; });
  // Attaching a file does not call touchContent, so a package in "ready" is not sent back to
  // editing.
  EXPECT_EQ(uploadAs(web, "b.pdf").status, 201);
  EXPECT_EQ(live.st().GetPackage(pkg)->State, "ready");
  // The state is still "ready" here; the stored batch alone makes checkEditable refuse.
  changePackage([](store::Package& p) { p.PublishBody = "{}"; });
  r = uploadAs(web, "c.pdf");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.code(), "publish.inProgress");
}

TEST_F(PackageFiles, UploadRefusals) {
  // Without this bob would get 404 from loadPackage and the team check would not be reached.
  bobReviews();
  Reply r = uploadAs(bobWeb, "a.png");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "workspace.teamRequired");

  multipartForm noFile;
  noFile.field("name", "x").file("file", "", "no name");
  // Three ways to send no file, all with the same answer: a form whose only "file" part has an
  // empty name, so the part loop runs to the end; a body without a multipart content type, so
  // there is no boundary; and a form cut off after 40 bytes.
  for (const auto& [body, h] :
       {std::pair{noFile.done(), noFile.header()}, std::pair{std::string(R"({"file":"x"})"), http::Header{}},
        std::pair{noFile.done().substr(0, 40), noFile.header()}}) {
    r = live.request(web, "POST", path("/assets"), body, h);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), "package.assetMissing");
    EXPECT_EQ(r.str("error"), "no file uploaded (field file)");
  }

  // The gallery's name rules: dots alone, over 200 characters, nothing visible before the
  // extension (a Unicode space is no stem either). The CMS is not asked.
  for (const std::string& name : std::vector<std::string>{".", "..", "...", std::string(304, 'n'),
                                                          "\xE2\x80\xAE.txt",     // U+202E
                                                          "\xE3\x80\x80.txt",     // U+3000
                                                          "\xC2\xA0.txt",         // U+00A0
                                                          "\xE2\x80\x80.txt"}) {  // U+2000
    r = uploadAs(web, name);
    EXPECT_EQ(r.status, 400) << name << r.raw;
    EXPECT_EQ(r.code(), "file.nameInvalid") << name;
  }
  // Names are checked before the upload starts, so none of the refusals so far has sent a POST.
  // The count of one at the end of the test relies on this.
  EXPECT_TRUE(fake.RequestsTo("POST", "/api/v1/files").empty());

  // A request announced above the limit is refused before it is read, and nothing reaches the CMS.
  multipartForm big;
  // The announced length is kMaxAssetRequest plus one: 68157440 + 1 = 68157441. Only the headers
  // and the start of the part are sent, so the answer has to come without waiting for the rest.
  std::string head = "POST " + path("/assets") + " HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: " + web.cookie +
                     "\r\nContent-Type: multipart/form-data; boundary=" + big.boundary +
                     "\r\nContent-Length: 68157441\r\n\r\n--" + big.boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  std::string in = live.rawExchange(head);
  EXPECT_NE(in.find("HTTP/1.1 400"), std::string::npos) << in;
  EXPECT_NE(in.find(R"("code":"package.assetMissing")"), std::string::npos) << in;

  // The CMS refuses: its code comes back, nothing is stored.
  fake.AddFault(cms::fake::Fault{.Method = "POST",
                                 .PathPrefix = "/api/v1/files",
                                 .Times = 1,
                                 .Status = 500,
                                 .Body = R"({"error":"disk full","code":"server.error"})"});
  r = uploadAs(web, "a.png");
  // A failure of the CMS is passed on as 502 with a "cms." code, which tells it apart from an
  // error of this server.
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_TRUE(r.code().starts_with("cms.")) << r.raw;
  EXPECT_EQ(assetRows(pkg), 0u);
  EXPECT_TRUE(fake.RequestsTo("POST", "/api/v1/files").size() == 1u);
}

// A private file of 2 MB whose body ends after the handler checked the package: a caller who left
// the team meanwhile, or a package that left editing, gets the answer a whole body would have got
// at once; the CMS keeps no file and nothing is attached.
TEST_F(PackageFiles, PackageClosedWhileTheFileArrived) {
  const std::string content(2 << 20, 'x');
  // The package and workspace as they were, kept so that each case can undo its change.
  const store::Package before = *live.st().GetPackage(pkg);
  const store::Workspace team = *live.st().GetWorkspace(ws);
  struct Case {
    const char* name;
    // Runs while the body is still incomplete, after the handler's first checkEditable and before
    // the judgement at the body's end.
    std::function<void()> meanwhile;
    int status;
    // Empty when the case does not check a code.
    const char* code;
  };
  const Case cases[] = {
      {"caller left the team, now a reviewer",
       [&] {
         changeWorkspace(ws, [&](store::Workspace& w) {
           w.Members.clear();
           // As a reviewer alice can still see the package. Otherwise the judgement at the body's
           // end would stop at canSee and answer 404 instead of 403.
           w.Chain = reviewedBy(alice);
         });
       },
       403, "workspace.teamRequired"},
      {"package published", [&] { changePackage([](store::Package& p) { p.State = "published"; }); }, 409, ""},
      {"a publish batch stored", [&] { changePackage([](store::Package& p) { p.PublishBody = "{}"; }); }, 409,
       "publish.inProgress"},
      {"nothing changes", [] {}, 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    multipartForm f;
    f.file("file", "late.pdf", content);
    size_t files = 0;
    fake.View([&](const cms::fake::State& s) { files = s.files.size(); });
    std::string res = live.lateWrite(web, path("/assets"), f.header(), f.done(), c.meanwhile);
    // The reply is raw text; rfind with position 0 finds the status line only at the very start.
    EXPECT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res.substr(0, 400);
    if (*c.code) {
      EXPECT_NE(res.find(std::string(R"("code":")") + c.code + "\""), std::string::npos) << res;
    }
    bool made = c.status == 201;
    fake.View([&](const cms::fake::State& s) { EXPECT_EQ(s.files.size(), files + (made ? 1 : 0)); });
    // The successful case must stay last: its row is not removed, so a refused case after it would
    // find 1 row instead of 0.
    EXPECT_EQ(assetRows(pkg), made ? 1u : 0u);
    changeWorkspace(ws, [&](store::Workspace& w) {
      w.Members = team.Members;
      w.Chain = team.Chain;
    });
    changePackage([&](store::Package& p) {
      p.State = before.State;
      p.PublishBody = before.PublishBody;
    });
  }
}

TEST_F(PackageFiles, DeletePrivateFiles) {
  Reply r = live.request(admin, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages", R"({"title":"B"})");
  int64_t other = r.at("package").at("id").as_int64();
  // The file is uploaded to the fixture's package and its row then moved to the other one. It
  // therefore exists in the CMS but is not this package's to delete.
  int64_t theirs = uploadAs(web, "t.png").at("file_id").as_int64();
  ASSERT_FALSE(live.st().DeleteAsset(pkg, theirs));
  store::PackageAsset a{.PackageID = other, .FileID = theirs, .Name = "t.png"};
  ASSERT_FALSE(live.st().AddAsset(a));
  int64_t mine = uploadAs(web, "m.png").at("file_id").as_int64();
  int64_t gone = uploadAs(web, "g.png").at("file_id").as_int64();
  int64_t stuck = uploadAs(web, "s.png").at("file_id").as_int64();

  auto del = [&](int64_t id) { return live.request(web, "DELETE", path("/assets/" + std::to_string(id))); };
  // deleteAsset searches only the rows of the package in the path, so a file attached elsewhere
  // counts as not found and the CMS is not asked to delete it.
  r = del(theirs);
  EXPECT_EQ(r.status, 404) << r.raw;
  EXPECT_TRUE(cmsHas(theirs));
  EXPECT_EQ(live.request(web, "DELETE", path("/assets/x")).code(), "common.invalidParam");
  EXPECT_EQ(live.request(bobWeb, "DELETE", path("/assets/" + std::to_string(mine))).status, 404);

  EXPECT_EQ(del(mine).status, 204);
  EXPECT_FALSE(cmsHas(mine));
  // The CMS no longer has it: the row goes all the same.
  fake.Edit([&](cms::fake::State& s) { s.files.erase(gone); });
  EXPECT_EQ(del(gone).status, 204);
  // The CMS fails: still 204, but the row stays for a later try.
  fake.AddFault(cms::fake::Fault{.Method = "DELETE", .PathPrefix = "/api/v1/files", .Times = 1, .Status = 500});
  // The handler answers 204 whatever cleanupAssets achieved. The row that stays is what lets a
  // later delete find the file again.
  EXPECT_EQ(del(stuck).status, 204);
  auto rows = live.st().ListAssets(pkg).value_or({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, stuck);
  // The fault applied to one request only, so the second try removes both file and row.
  EXPECT_EQ(del(stuck).status, 204);
  EXPECT_EQ(assetRows(pkg), 0u);
  EXPECT_EQ(assetRows(other), 1u);
}

TEST_F(PackageFiles, MediaLibraryForTheEditor) {
  int64_t pdf = addFile("report.pdf", "application/pdf", photos);
  int64_t plain = addFile("plain.png", "image/png", std::nullopt);  // the root: not readable
  int64_t hidden = addFile("hidden.png", "image/png", secret);
  int64_t variants = addFile("hero.png", "image/png", photos);
  fake.Edit([&](cms::fake::State& s) { s.files[variants].info.Variants = {{320, "files/v/hero-320.png"}}; });
  int64_t noVariants = addFile("logo.png", "image/png", photos);
  int64_t mine = uploadAs(web, "mine.png").at("file_id").as_int64();
  Reply r = live.request(admin, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages", R"({"title":"B"})");
  int64_t other = r.at("package").at("id").as_int64();
  // Private and attached to the other package: it must be missing from this package's list and
  // answer 404 by id.
  int64_t theirs = addFile("theirs.png", "image/png", std::nullopt, true);
  store::PackageAsset a{.PackageID = other, .FileID = theirs};
  ASSERT_FALSE(live.st().AddAsset(a));

  r = live.request(web, "GET", path("/media"));
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<int64_t> ids;
  std::map<int64_t, boost::json::object> byID;
  for (const auto& f : r.at("files").as_array()) {
    ids.push_back(f.at("id").as_int64());
    byID[ids.back()] = f.as_object();
  }
  // mine was created after the three photos but comes first: getMedia moves the package's own
  // files to the front and keeps the CMS's order among the others. The files in the root and in
  // Secret, and the other package's private file, are absent.
  EXPECT_EQ(ids, (std::vector<int64_t>{mine, pdf, variants, noVariants}));
  EXPECT_EQ(byID[mine].at("own"), true);
  EXPECT_NE(std::string(byID[mine].at("url").as_string()).find("?sig="), std::string::npos);
  EXPECT_EQ(byID[pdf].at("own"), false);
  EXPECT_FALSE(byID[pdf].contains("thumb"));
  // The first variant serves as the thumb of a public image; without variants, as below, the thumb
  // is the file's own address.
  EXPECT_EQ(byID[variants].at("thumb"), "/media/files/v/hero-320.png?v=3-4x5");
  EXPECT_EQ(byID[noVariants].at("thumb"), byID[noVariants].at("url"));
  EXPECT_TRUE(std::string(byID[noVariants].at("url").as_string()).ends_with("?v=3-4x5"));
  (void)plain;
  (void)hidden;

  // The search reaches the CMS; a refused signed address leaves the file without url and thumb.
  fake.AddFault(
      cms::fake::Fault{.Method = "POST", .PathPrefix = "/api/v1/files/" + std::to_string(mine), .Status = 500});
  r = live.request(web, "GET", path("/media?q=mine&type=image/"));
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("files").as_array().size(), 1u);
  // fileOut returns early when signing fails, so the file stays in the list with its other fields
  // and one failure does not spoil the whole answer.
  EXPECT_FALSE(r.at("files").at(0).as_object().contains("url"));
  EXPECT_FALSE(r.at("files").at(0).as_object().contains("thumb"));
  fake.ClearFaults();

  // Single files by id: public ones and own private ones, never another package's.
  EXPECT_EQ(live.request(web, "GET", path("/media/" + std::to_string(theirs))).status, 404);
  EXPECT_EQ(live.request(web, "GET", path("/media/" + std::to_string(mine))).at("own"), true);
  // The CMS's own refusal is passed on here, unlike the handler's plain 404 for another package's
  // private file.
  EXPECT_EQ(live.request(web, "GET", path("/media/999999")).code(), "cms.notFound");

  // A reviewer outside the team gets no list but may read a public file by id.
  bobReviews();
  r = live.request(bobWeb, "GET", path("/media"));
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "workspace.teamRequired");
  // getMediaFile has no team check and refuses only private files that are not the package's own,
  // so this public file is answered although it lies in Secret.
  r = live.request(bobWeb, "GET", path("/media/" + std::to_string(hidden)));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("own"), false);
}

TEST_F(PackageFiles, MediaListStopsAt300) {
  fake.Edit([&](cms::fake::State& s) {
    for (int i = 0; i < 500; i++) {
      int64_t id = 5000 + i;
      // Every file lies in the readable folder, so each one passes the filter and counts towards
      // the limit of 300, which applies to listed files and not to those looked at.
      s.files[id].info = cms::FileInfo{.ID = id, .Name = "f.txt", .Mime = "text/plain", .FolderID = photos};
    }
  });
  Reply r = live.request(web, "GET", path("/media"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("files").as_array().size(), 300u);
}

}  // namespace
}  // namespace tp::server
