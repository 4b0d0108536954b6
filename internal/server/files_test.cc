// The file gallery over HTTP against the fake CMS: folder rights, listings, uploads (streamed,
// with the size limit), changes, replacements, the usage check and folder changes.
#include "internal/server/files.h"
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/http/socket_test.h"
#include "internal/server/cms_testing.h"
#include "internal/server/publish.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

using form = multipartForm;

struct Gallery : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, alice;
  caller admin, web;
  int64_t photos = 0, team = 0, other = 0, ws = 0, editorsID = 0;

  void SetUp() override {
    live.start();
    live.connectCMS(fake.URL(), fake.Token());
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");
    alice.DisplayName = "Alice A.";
    ASSERT_FALSE(live.st().UpdateUser(Context::Background(), alice));
    admin = live.browser(root);
    web = live.browser(alice);
    photos = fake.AddFolder("Photos", 0);
    team = fake.AddFolder("Team", photos);
    other = fake.AddFolder("Other", 0);
    store::Group editors;
    editors.Name = "Editors";
    ASSERT_FALSE(live.st().CreateGroup(editors));
    ASSERT_FALSE(live.st().AddMember(editors.ID, alice.ID, store::OriginManual, std::nullopt));
    editorsID = editors.ID;
    editorsMay(R"(["edit","create","delete"])");
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Media","mounts":[{"kind":"folder","ref":)" + std::to_string(photos) +
                               R"(}],"members":[{"user_id":)" + std::to_string(alice.ID) + "}]}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
  }

  // The editors' rights in "Photos" (and "read" in "Other").
  void editorsMay(const std::string& photoRights) {
    Reply r = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editorsID) + "/files",
                           R"({"folders":{")" + std::to_string(photos) + R"(":)" + photoRights + R"(,")" +
                               std::to_string(other) + R"(":["read"]}})");
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  int64_t addFile(std::string name, int64_t folder, bool priv = false, std::string mime = "image/png") {
    std::optional<int64_t> in;
    if (folder) in = folder;
    return fake.AddFile(testFile(std::move(name), std::move(mime), in, priv), "abc");
  }
  // Sends alice's upload header for a body of length bytes with "Expect: 100-continue"; true once
  // the handler asks for the body.
  bool awaitsBody(http::RawConn& conn, const form& f, size_t length) {
    conn.Send("POST /api/v1/files HTTP/1.1\r\nHost: t\r\nX-TP-CSRF: 1\r\nCookie: " + web.cookie +
              "\r\nContent-Type: " + f.header().Get("Content-Type") +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    if (!conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    conn.buffered().clear();
    return true;
  }
  Reply upload(const caller& c, const std::string& target, const form& f, std::string body = "") {
    return live.request(c, "POST", target, body.empty() ? f.done() : body, f.header());
  }
  std::string fileURL(int64_t id, std::string tail = "") { return "/api/v1/files/" + std::to_string(id) + tail; }
  std::string folderURL(int64_t id) { return "/api/v1/file-folders/" + std::to_string(id); }
  cms::FileInfo cmsFile(int64_t id) {
    cms::FileInfo out;
    fake.View([&](const cms::fake::State& s) { out = s.files.at(id).info; });
    return out;
  }
  size_t writes() { return fake.RequestsTo("PUT", "/api/v1/").size() + fake.RequestsTo("POST", "/api/v1/f").size(); }
};

TEST(GalleryHelpers, NamesNumbersAndAddresses) {
  EXPECT_EQ(cleanUploadName("../../etc/pass\x01wd").value_or("<refused>"), "passwd");
  EXPECT_EQ(cleanUploadName("C:\\Users\\me\\ photo.jpg ").value_or("<refused>"), "photo.jpg");
  EXPECT_EQ(cleanUploadName("dir/").value_or("<refused>"), "");
  struct {
    const char* text;
    int64_t want;
  } ids[] = {{" 42 ", 42},
             {"+7", 7},
             {"x", 0},
             {"12abc", 0},
             {"", 0},
             {"-3", -3},
             {"99999999999999999999", INT64_MAX},
             {"-99999999999999999999", INT64_MIN}};
  for (const auto& c : ids) EXPECT_EQ(uploadFolderID(c.text), c.want) << c.text;
  EXPECT_EQ(pathExtension("files/3/a.b/photo.JPG"), ".JPG");
  EXPECT_EQ(pathExtension("files/3/a.b/photo"), "");

  cms::FileInfo f;
  f.Size = 10;
  f.Width = 2;
  f.Height = 3;
  EXPECT_EQ(versioned(f, "/m/a.png"), "/m/a.png?v=10-2x3");
  EXPECT_EQ(versioned(f, "/m/a.png?sig=1"), "/m/a.png?sig=1");
  EXPECT_EQ(versioned(f, ""), "");

  std::set<int64_t> nums;
  collectNumbers(json::Parse(R"({"a":[1,2.0,2.5,-3,{"b":"7","c":1e3}],"d":true,"e":-4.0})").value(), nums);
  EXPECT_EQ(nums, (std::set<int64_t>{-3, 1, 2, 1000}));
}

// A body read through the multipart reader in pieces of any size gives the same parts.
TEST(GalleryHelpers, MultipartPiecesOfAnySize) {
  form f;
  f.field("folder_id", "12").file("file", "a.txt", "line\r\n--XyZ-b0undar not yet\r\n").field("empty", "");
  std::string body = "preamble\r\n" + f.done();
  for (size_t step : {size_t(1), size_t(3), size_t(7), body.size()}) {
    size_t at = 0;
    multipartReader mp(f.boundary, [&]() -> Result<std::string> {
      std::string piece = body.substr(at, step);
      at += piece.size();
      return piece;
    });
    std::vector<std::string> got;
    for (;;) {
      auto more = mp.next();
      ASSERT_TRUE(more.ok()) << step;
      if (!*more) break;
      std::string content;
      char buf[5];
      for (;;) {
        auto n = mp.read(buf, sizeof buf);
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        content.append(buf, *n);
      }
      got.push_back(mp.name() + "|" + mp.fileName() + "|" + content);
    }
    EXPECT_EQ(got,
              (std::vector<std::string>{"folder_id||12", "file|a.txt|line\r\n--XyZ-b0undar not yet\r\n", "empty||"}))
        << step;
  }
  // A body cut inside a part is an error, not an end.
  std::string cut = f.done().substr(0, 120);
  bool given = false;
  multipartReader mp(f.boundary, [&]() -> Result<std::string> {
    if (given) return std::string();
    given = true;
    return cut;
  });
  Err e;
  for (int i = 0; i < 4 && !e; i++) {
    auto more = mp.next();
    if (!more.ok()) e = more.error();
  }
  EXPECT_TRUE(e);
  EXPECT_EQ(multipartReader::boundaryOf("Multipart/Form-Data; boundary=abc").value_or(""), "abc");
  EXPECT_FALSE(multipartReader::boundaryOf("application/json"));
}

TEST_F(Gallery, FoldersAndListingsFollowRights) {
  Reply r = live.request(web, "GET", "/api/v1/files/folders");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Other: a rule but no mount gives nothing; the root is not navigable.
  ASSERT_EQ(r.at("folders").as_array().size(), 2u) << r.raw;
  EXPECT_EQ(r.at("folders").at(0).at("name"), "Photos");
  EXPECT_EQ(json::Marshal(r.at("folders").at(1).at("actions")).value(), R"(["read","edit","create","delete"])");
  EXPECT_EQ(r.at("root").at("navigable"), false);

  int64_t img = addFile("a.png", team);
  addFile("secret.png", team, true);
  addFile("o.pdf", other, false, "application/pdf");
  cms::FileInfo withVariant;
  withVariant.Name = "v.jpg";
  withVariant.Mime = "image/jpeg";
  withVariant.FolderID = photos;
  withVariant.Variants = {{200, "files/v/small.jpg"}};
  fake.AddFile(withVariant, "x");
  r = live.request(web, "GET", "/api/v1/files");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& files = r.at("files").as_array();
  ASSERT_EQ(files.size(), 2u) << r.raw;  // neither the private file nor the one in Other
  for (const auto& f : files) {
    if (f.at("id") == img) {
      EXPECT_EQ(f.at("thumb"), f.at("url"));
      EXPECT_TRUE(f.at("url").as_string().ends_with("?v=3-4x5")) << f;
    } else {
      EXPECT_EQ(f.at("thumb"), "/media/files/v/small.jpg?v=1-0x0");
    }
  }
  EXPECT_EQ(r.at("truncated"), false);

  for (std::string q : {"-1", "x", "1.5"}) {
    EXPECT_EQ(live.request(web, "GET", "/api/v1/files?folder=" + q).code(), "common.invalidID") << q;
  }
  r = live.request(web, "GET", "/api/v1/files?folder=" + std::to_string(other));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "perm.denied");
  EXPECT_EQ(live.request(web, "GET", "/api/v1/files?folder=0").status, 403);
  r = live.request(web, "GET", "/api/v1/files?folder=" + std::to_string(team));
  EXPECT_EQ(r.at("files").as_array().size(), 1u) << r.raw;

  // 500 files are listed, the 501st cuts the list.
  fake.Edit([&](cms::fake::State& s) {
    for (int i = 0; i < 498; i++) {
      cms::FileInfo f;
      f.ID = 50000 + i;
      f.Name = "n" + std::to_string(i);
      f.FolderID = team;
      s.files[f.ID] = {f, ""};
    }
  });
  r = live.request(web, "GET", "/api/v1/files");
  EXPECT_EQ(r.at("files").as_array().size(), 500u);
  EXPECT_EQ(r.at("truncated"), false);
  addFile("one-more.png", team);
  r = live.request(web, "GET", "/api/v1/files");
  EXPECT_EQ(r.at("files").as_array().size(), 500u);
  EXPECT_EQ(r.at("truncated"), true);

  // Without a CMS connection every route answers the connection error.
  ASSERT_FALSE(serverTestPeer::cms(*live.srv).saveConfig(cmsConfig{}));
  EXPECT_EQ(live.request(web, "GET", "/api/v1/files/folders").code(), "cms.notConnected");
}

// An upload whose body arrives after its handler began (here after "100 Continue", as a large
// body streams): the person signed out meanwhile gets 401 at the end of the file, and the CMS keeps
// no file.
TEST_F(Gallery, UploadOfAPersonSignedOutMeanwhileKeepsNoFile) {
  form f;
  f.field("folder_id", std::to_string(team)).file("file", "late.png", "PNGDATA");
  std::string body = f.done();
  http::RawConn conn(live.http->Port());
  ASSERT_TRUE(awaitsBody(conn, f, body.size()));
  ASSERT_EQ(live.request(web, "POST", "/api/v1/auth/logout").status, 200);
  conn.Send(body);
  std::string res = conn.ReadResponse();
  EXPECT_EQ(res.rfind("HTTP/1.1 401 ", 0), 0u) << res;
  EXPECT_TRUE(live.auditOf("file.uploaded").empty());
  fake.View([](const cms::fake::State& st) {
    for (const auto& [id, e] : st.files) EXPECT_NE(e.info.Name, "late.png") << id;
  });
}

// Uploads and replacements of 2 MB whose body ends after the handler checked the folder right:
// the caller whose right ended meanwhile (demoted, or the group's right withdrawn) gets the answer
// a whole body would have got at once, and the CMS keeps nothing new.
TEST_F(Gallery, FolderRightEndedWhileTheFileArrived) {
  const int64_t kept = addFile("kept.png", team);
  const std::string content(2 << 20, 'x');
  auto demoteRoot = [this] { ASSERT_FALSE(live.st().SetRole(root.ID, "user")); };
  auto withdraw = [this] { editorsMay(R"(["read"])"); };
  struct Case {
    const char* name;
    const caller* who;
    bool replace;
    std::function<void()> meanwhile;
    int status;
  };
  const Case cases[] = {
      {"administrator demoted, upload", &admin, false, demoteRoot, 403},
      {"group's right withdrawn, upload", &web, false, withdraw, 403},
      {"group's right withdrawn, replacement", &web, true, withdraw, 403},
      {"nothing changes, upload", &web, false, [] {}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form f;
    if (!c.replace) f.field("folder_id", std::to_string(team));
    f.file("file", "late.png", content);
    size_t before = 0;
    fake.View([&](const cms::fake::State& st) { before = st.files.size(); });
    std::string res = live.lateWrite(*c.who, c.replace ? fileURL(kept, "/replace") : "/api/v1/files", f.header(),
                                     f.done(), c.meanwhile);
    EXPECT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res.substr(0, 400);
    if (c.status == 403) {
      EXPECT_NE(res.find(R"("code":"perm.denied")"), std::string::npos) << res.substr(0, 400);
    }
    fake.View([&](const cms::fake::State& st) {
      EXPECT_EQ(st.files.size(), before + (c.status == 201 ? 1 : 0));
      EXPECT_EQ(st.files.at(kept).content, "abc");
    });
    ASSERT_FALSE(live.st().SetRole(root.ID, "admin"));
    editorsMay(R"(["edit","create","delete"])");
  }
}

// An upload's body after its file part is never read: the answer comes once the file part has
// arrived and the caller was judged at its end, while the trailing part announced (3 MiB, of which
// 1 MiB is sent) never comes. A caller whose right ended while the file arrived is refused, and
// the connection closes.
TEST_F(Gallery, UploadIsAnsweredAtTheEndOfItsFilePart) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    int status;
  } const cases[] = {
      {"right kept", [] {}, 201},
      {"right withdrawn", [this] { editorsMay(R"(["read"])"); }, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form f;
    f.field("folder_id", std::to_string(team)).file("file", "first.png", std::string(10000, 'x'));
    const size_t fileEnd = f.body.size();  // the next delimiter ends the file part
    f.file("more", "more.bin", std::string(3 << 20, 'y'));
    const std::string body = f.done();
    size_t before = 0;
    fake.View([&](const cms::fake::State& st) { before = st.files.size(); });
    http::RawConn conn(live.http->Port());
    ASSERT_TRUE(awaitsBody(conn, f, body.size()));
    conn.Send(body.substr(0, fileEnd - 100));
    c.meanwhile();
    conn.Send(body.substr(fileEnd - 100, 100 + (1 << 20)));
    std::string res = conn.ReadResponse();
    ASSERT_EQ(res.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << res.substr(0, 400);
    fake.View([&](const cms::fake::State& st) {
      EXPECT_EQ(st.files.size(), before + (c.status == 201 ? 1 : 0));
      for (const auto& [id, e] : st.files) {
        if (e.info.Name == "first.png") {
          EXPECT_EQ(e.content, std::string(10000, 'x'));
        }
      }
    });
    if (c.status == 403) {
      EXPECT_NE(res.find(R"("code":"perm.denied")"), std::string::npos) << res.substr(0, 400);
      EXPECT_NE(res.find("\r\nConnection: close\r\n"), std::string::npos) << res.substr(0, 400);
      EXPECT_TRUE(conn.ReadClosed());
    }
    editorsMay(R"(["edit","create","delete"])");
  }
}

TEST_F(Gallery, UploadStreamsIntoTheTargetFolder) {
  form f;
  f.field("folder_id", " " + std::to_string(team) + " ").file("file", "../x/\x01photo.png", "PNGDATA");
  Reply r = upload(web, "/api/v1/files", f);
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.str("name"), "photo.png");
  EXPECT_EQ(r.at("folder_id"), team);
  EXPECT_EQ(r.at("size"), 7);
  auto sent = fake.RequestsTo("POST", "/api/v1/files");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Headers.Get("X-TC-On-Behalf-Of"), "Alice%20A.");  // the display name, escaped
  auto entries = live.auditOf("file.uploaded");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Details.at("folder"), "Photos / Team");

  // The folder field after the file does not count: the upload goes into the root, where alice
  // may not create.
  form late;
  late.file("file", "b.png", "x").field("folder_id", std::to_string(team));
  r = upload(web, "/api/v1/files", late);
  EXPECT_EQ(r.status, 403) << r.raw;

  form none;
  none.field("folder_id", "1").file("file", "", "x");
  EXPECT_EQ(upload(web, "/api/v1/files", none).code(), "file.missing");
  EXPECT_EQ(live.request(web, "POST", "/api/v1/files", "{}").code(), "file.uploadInvalid");
  r = upload(web, "/api/v1/files", f, f.done().substr(0, 80));
  EXPECT_EQ(r.code(), "file.uploadInvalid");
  EXPECT_EQ(r.str("error"), "the upload could not be read");
}

// Uploads and renames take the same names: control characters, bidirectional controls and
// invisible characters removed; "." and "..", names over 200 characters and names with nothing
// visible before their extension refused.
TEST_F(Gallery, UploadAndRenameShareTheNameRule) {
  const std::string long200(200, 'n'), long201(201, 'n');
  const std::string wide200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA4";  // 200 characters, 400 bytes
    return s;
  }();
  struct {
    std::string name;
    std::string want;  // "" when refused
  } cases[] = {
      {"photo\xE2\x80\xAEgnp.exe", "photognp.exe"},  // U+202E
      {"\xD8\x9C"
       "a\xE2\x80\x8E"
       "b\xE2\x80\x8F.png",
       "ab.png"},  // U+061C, U+200E, U+200F
      {"\xE2\x80\xAA"
       "c\xE2\x80\xAB"
       "d\xE2\x80\xAC"
       "e\xE2\x80\xAD.png",
       "cde.png"},  // U+202A to U+202D
      {"\xE2\x81\xA6"
       "f\xE2\x81\xA7"
       "g\xE2\x81\xA8"
       "h\xE2\x81\xA9.png",
       "fgh.png"},  // U+2066 to U+2069
      {"\xE2\x80\x8D"
       "zwj.png",
       "zwj.png"},  // U+200D
      {"a\xE2\x80\x8B"
       "b\xE2\x81\xA0"
       "c\xEF\xBB\xBF.png",
       "abc.png"},                               // U+200B, U+2060, U+FEFF
      {"tab\there\xC2\x85.png", "tabhere.png"},  // U+0009, U+0085
      {".hidden", ".hidden"},
      {"\xE2\x80\xAE.txt", ""},              // U+202E: an extension alone once cleaned
      {"\xE3\x85\xA4\xE2\x80\x8B.png", ""},  // U+3164, U+200B
      {"\xEF\xBB\xBF", ""},
      {long200, long200},
      {wide200, wide200},
      {long201, ""},
      {".", ""},
      {"..", ""},
      {" .. ", ""},
      {"\xE2\x80\xAE..", ""},  // ".." once the control is gone
      {"...", ""},
      {"\xE3\x80\x80.txt", ""},  // U+3000: a stem of white space
      {"\xE2\x80\x8C.txt", ""},  // U+200C and an extension
      // Joiners and variation selectors between visible characters stay.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.png",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.png"},  // family: ZWJ
      {"\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88.png",
       "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88.png"},  // rainbow flag: VS-16, ZWJ
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85.txt"},  // Persian: ZWNJ
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7.txt",
       "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7.txt"},  // Devanagari: ZWJ after virama
      // Elsewhere they go, and so does the rest of the default-ignorable set.
      {"a\xE2\x80\x8D b.png\xEF\xB8\x8F", "a b.png"},            // ZWJ before a blank, VS-16 at the end
      {"flag\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2.png", "flag.png"},  // tags U+E0067, U+E0062
      {"x\xF0\x9D\x85\xB3y\xEF\xBF\xB0.png", "xy.png"},          // U+1D173, U+FFF0
      {"a\u200db.txt", "ab.txt"},                                // a joiner between Latin letters
      {"ab\u200c\ufe0f.txt", "ab.txt"},                          // a non-joiner, a selector after a letter
      // A stem that shows nothing is none.
      {"\u2800.txt", ""},
      {"\ufff9\ufffa\ufffb.txt", ""},
      {" \u2800 \u2800", ""},
  };
  int64_t id = addFile("start.png", team);
  for (const auto& c : cases) {
    form f;
    f.field("folder_id", std::to_string(team)).file("file", c.name, "x");
    Reply up = upload(web, "/api/v1/files", f);
    Reply put = live.request(web, "PUT", fileURL(id), json::Marshal(boost::json::object{{"name", c.name}}).value());
    if (c.want.empty()) {
      EXPECT_EQ(up.status, 400) << c.name << up.raw;
      EXPECT_EQ(up.code(), "file.nameInvalid") << c.name;
      EXPECT_EQ(put.code(), "file.nameInvalid") << c.name;
      EXPECT_EQ(put.at("params").at("max"), 200);
    } else {
      EXPECT_EQ(up.status, 201) << c.name << up.raw;
      EXPECT_EQ(up.str("name"), c.want);
      EXPECT_EQ(put.status, 200) << c.name << put.raw;
      EXPECT_EQ(cmsFile(id).Name, c.want);
    }
  }
}

// A body announced larger than 256 MiB is refused with 413 before it is read.
TEST_F(Gallery, UploadOverTheLimit) {
  form f;
  std::string head = "POST /api/v1/files HTTP/1.1\r\nHost: x\r\nX-TP-CSRF: 1\r\nCookie: " + web.cookie +
                     "\r\nContent-Type: multipart/form-data; boundary=" + f.boundary +
                     "\r\nContent-Length: " + std::to_string(kMaxUploadBytes + 1) + "\r\n\r\n";
  head += "--" + f.boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  std::string in = live.rawExchange(head);
  EXPECT_NE(in.find("HTTP/1.1 413"), std::string::npos) << in;
  EXPECT_NE(in.find(R"("code":"file.tooLarge")"), std::string::npos) << in;
  EXPECT_NE(in.find(R"("max_mb":256)"), std::string::npos) << in;
  EXPECT_TRUE(fake.RequestsTo("POST", "/api/v1/files").empty());
}

TEST_F(Gallery, ChangeMoveReplaceAndPrivateFiles) {
  int64_t id = addFile("a.png", photos);
  size_t before = writes();
  Reply r = live.request(web, "PUT", fileURL(id), R"({"name":"  a.png "})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(writes(), before);  // nothing changed, nothing sent
  EXPECT_TRUE(live.auditOf("file.updated").empty());

  r = live.request(web, "PUT", fileURL(id), R"({"move":true,"folder_id":)" + std::to_string(team) + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("folder_id"), team);
  ASSERT_EQ(live.auditOf("file.moved").size(), 1u);
  EXPECT_EQ(json::Marshal(live.auditOf("file.moved")[0].Details).value(),
            R"({"folder":{"from":"Photos","to":"Photos / Team"}})");

  r = live.request(web, "PUT", fileURL(id),
                   R"({"name":"b.png","alt":"","move":true,"folder_id":)" + std::to_string(photos) + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto updated = live.auditOf("file.updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated[0].Details.contains("name"));
  EXPECT_TRUE(updated[0].Details.contains("folder"));
  EXPECT_FALSE(updated[0].Details.contains("alt"));  // the same text is no change
  EXPECT_EQ(cmsFile(id).Name, "b.png");

  EXPECT_EQ(live.request(web, "PUT", fileURL(id), R"({"name":"a/b"})").code(), "file.nameInvalid");
  r = live.request(web, "PUT", fileURL(id), R"({"move":true,"folder_id":0})");
  EXPECT_EQ(r.status, 403) << r.raw;

  // Replacement keeps the extension.
  form same;
  same.file("file", "new.png", "12345");
  r = upload(web, fileURL(id, "/replace"), same);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("size"), 5);
  ASSERT_EQ(live.auditOf("file.replaced").size(), 1u);
  EXPECT_EQ(json::Marshal(live.auditOf("file.replaced")[0].Details.at("size")).value(), R"({"from":3,"to":5})");
  form otherType;
  otherType.file("file", "new.gif", "x");
  r = upload(web, fileURL(id, "/replace"), otherType);
  EXPECT_EQ(r.code(), "file.replaceTypeMismatch");
  EXPECT_EQ(r.at("params").at("ext"), ".png");
  form noFile;
  noFile.field("x", "1");
  EXPECT_EQ(upload(web, fileURL(id, "/replace"), noFile).code(), "file.missing");
  // The name of the new content meets the rules of an upload, before anything is sent.
  size_t sent = writes();
  for (const std::string& name : {std::string("\xE2\x81\xA0\xE2\x80\x8B.png"),  // U+2060, U+200B
                                  std::string(296, 'n') + ".png", std::string("\u2800.png"), std::string("..")}) {
    form bad;
    bad.file("file", name, "x");
    r = upload(web, fileURL(id, "/replace"), bad);
    EXPECT_EQ(r.status, 400) << name << r.raw;
    EXPECT_EQ(r.code(), "file.nameInvalid") << name;
  }
  EXPECT_EQ(writes(), sent);

  // A private file does not exist for the gallery.
  int64_t priv = addFile("p.png", photos, true);
  for (auto [method, tail] : {std::pair{"GET", "/usage"}, {"PUT", ""}, {"DELETE", ""}, {"POST", "/replace"}}) {
    r = std::string(method) == "POST"
            ? upload(web, fileURL(priv, tail), same)
            : live.request(web, method, fileURL(priv, tail), std::string(method) == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 404) << method << tail << r.raw;
    EXPECT_EQ(r.code(), "common.notFound");
  }
  EXPECT_EQ(live.request(web, "GET", fileURL(999999, "/usage")).status, 404);
}

TEST_F(Gallery, DeleteChecksTheUsage) {
  int64_t id = addFile("a.png", photos);
  // The pages below are in a released site whose titles alice may not read (her rights are
  // folder rights only).
  const std::string site = releaseSite(live, 1);
  store::CMSField title{.Key = "page#title", .Scope = "page", .Name = "title", .Label = "Title", .Type = "text"};
  ASSERT_FALSE(live.st().PutCMSField(title));
  ASSERT_FALSE(live.st().SetCMSFieldState(title.Key, "released"));
  // An open package in another workspace holds the id somewhere in its draft.
  Reply r = live.request(admin, "POST", "/api/v1/workspaces", R"({"name":"Hidden"})");
  ASSERT_EQ(r.status, 201);
  for (auto [wsID, title] : {std::pair{ws, "Visible"}, {r.at("id").as_int64(), "Secret"}}) {
    store::Package p;
    p.WorkspaceID = wsID;
    p.Title = title;
    p.State = "editing";
    ASSERT_FALSE(live.st().CreatePackage(p));
    store::PackageItem it;
    it.PackageID = p.ID;
    it.Kind = "page";
    it.CMSID = p.ID + 100;
    it.Op = "update";
    it.Area = site;
    it.Label = std::string(title) + " page";
    it.Path = "/visible";
    it.Draft = json::Parse(R"({"blocks":[{"params":{"image":)" + std::to_string(id) + ".0}}]}").value().as_object();
    ASSERT_FALSE(live.st().AddItem(it));
  }
  r = live.request(web, "DELETE", fileURL(id));
  ASSERT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.code(), "file.inUse");
  ASSERT_EQ(r.at("drafts").as_array().size(), 2u);
  EXPECT_EQ(r.at("drafts").at(0).at("package"), "Visible");
  // The page's title is not alice's to read: the page is named by its path.
  EXPECT_EQ(r.at("drafts").at(0).at("label"), "/visible");
  EXPECT_EQ(r.at("drafts").at(1).at("package"), "");  // alice cannot see that workspace
  EXPECT_EQ(r.at("drafts").at(1).at("label"), "");
  EXPECT_EQ(r.raw.find("page\""), std::string::npos) << r.raw;
  r = live.request(web, "GET", fileURL(id, "/usage"));
  EXPECT_EQ(r.at("used"), true);
  EXPECT_EQ(r.at("refs").as_array().size(), 0u);
  EXPECT_EQ(r.at("drafts").at(0).at("label"), "/visible");

  // The CMS's own usage check.
  int64_t used = addFile("u.png", photos);
  fake.Edit([&](cms::fake::State& s) { s.fileUsage[used] = {true, {{"page", 7, "Home", "/", ""}}, 2}; });
  r = live.request(web, "DELETE", fileURL(used));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.at("refs").at(0).at("title"), "Home");
  EXPECT_EQ(r.at("more"), 2);

  int64_t free = addFile("f.png", team);
  r = live.request(web, "DELETE", fileURL(free));
  EXPECT_EQ(r.status, 204) << r.raw;
  ASSERT_EQ(live.auditOf("file.deleted").size(), 1u);
  EXPECT_EQ(live.auditOf("file.deleted")[0].Details.at("folder"), "Photos / Team");

  fake.Edit([](cms::fake::State& s) { s.usageEndpoint = false; });
  r = live.request(web, "GET", fileURL(id, "/usage"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.code(), "files.cmsOutdated");
  EXPECT_EQ(live.request(web, "DELETE", fileURL(id)).code(), "files.cmsOutdated");
}

TEST_F(Gallery, FolderChanges) {
  Reply r = live.request(web, "POST", "/api/v1/file-folders",
                         R"({"name":" Events ","parent_id":)" + std::to_string(photos) + "}");
  ASSERT_EQ(r.status, 201) << r.raw;
  int64_t events = r.at("id").as_int64();
  EXPECT_EQ(live.auditOf("file.folderCreated")[0].Details.at("parent"), "Photos");
  for (std::string name : {std::string(), std::string("a/b"), std::string("a\\\\b"), std::string(101, 'x')}) {
    r = live.request(web, "POST", "/api/v1/file-folders",
                     R"({"name":")" + name + R"(","parent_id":)" + std::to_string(photos) + "}");
    EXPECT_EQ(r.code(), "folder.nameInvalid") << name;
  }
  EXPECT_EQ(live.request(web, "POST", "/api/v1/file-folders", R"({"name":"x","parent_id":0})").status, 403);
  EXPECT_EQ(live.request(web, "POST", "/api/v1/file-folders", R"({"name":"x","parent_id":424242})").status, 403);

  // Same name and same parent: no write.
  size_t before = writes();
  r = live.request(web, "PUT", folderURL(events),
                   R"({"name":"Events","move":true,"parent_id":)" + std::to_string(photos) + "}");
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(live.request(web, "PUT", folderURL(events), "{}").code(), "folder.nameInvalid");
  EXPECT_EQ(live.request(web, "PUT", folderURL(0), R"({"name":"x"})").status, 404);

  // A rename followed by a refused move: the new name stays and the folder list shows it.
  ASSERT_EQ(live.request(web, "GET", "/api/v1/files/folders").status, 200);  // fills the cache
  r = live.request(web, "PUT", folderURL(photos),
                   R"({"name":"Pictures","move":true,"parent_id":)" + std::to_string(team) + "}");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.code(), "folder.cycle");
  r = live.request(web, "GET", "/api/v1/files/folders");
  EXPECT_EQ(r.at("folders").at(1).at("id"), photos) << r.raw;
  EXPECT_EQ(r.at("folders").at(1).at("name"), "Pictures") << r.raw;
  EXPECT_EQ(live.auditOf("file.folderRenamed").size(), 1u);
  // Into the root needs "create" there.
  EXPECT_EQ(live.request(web, "PUT", folderURL(team), R"({"move":true,"parent_id":0})").status, 403);
  r = live.request(web, "PUT", folderURL(events), R"({"move":true,"parent_id":)" + std::to_string(team) + "}");
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(json::Marshal(live.auditOf("file.folderMoved")[0].Details).value(),
            R"({"parent":{"from":"Pictures","to":"Pictures / Team"}})");

  // Deletion: not with a subfolder, not with a file, not while mounted; an empty one goes.
  EXPECT_EQ(live.request(web, "DELETE", folderURL(team)).code(), "folder.notEmpty");
  int64_t f = addFile("x.png", events, true);
  EXPECT_EQ(live.request(web, "DELETE", folderURL(events)).code(), "folder.notEmpty");
  fake.Edit([&](cms::fake::State& s) { s.files.erase(f); });
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/workspaces/" + std::to_string(ws), R"({"archived":true})").status, 200);
  r = live.request(admin, "DELETE", folderURL(photos));
  EXPECT_EQ(r.status, 403);  // the only mount is archived: no rights for anyone
  r = live.request(admin, "POST", "/api/v1/workspaces", R"({"name":"All","mounts":[{"kind":"folder","ref":0}]})");
  ASSERT_EQ(r.status, 201);
  r = live.request(admin, "DELETE", folderURL(photos));
  EXPECT_EQ(r.code(), "folder.notEmpty");
  r = live.request(admin, "POST", "/api/v1/workspaces",
                   R"({"name":"Events desk","archived":true,"mounts":[{"kind":"folder","ref":)" +
                       std::to_string(events) + "}]}");
  ASSERT_EQ(r.status, 201) << r.raw;
  r = live.request(admin, "DELETE", folderURL(events));
  EXPECT_EQ(r.code(), "folder.isMount");
  EXPECT_EQ(r.at("params").at("workspace"), "Events desk");
  r = live.request(admin, "DELETE", folderURL(other));
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_EQ(live.auditOf("file.folderDeleted")[0].ObjectLabel, "Other");
}

// The object picker of a workspace: the overview of the mounts and the objects per kind.
TEST_F(Gallery, ObjectPicker) {
  std::string objects = "/api/v1/workspaces/" + std::to_string(ws) + "/objects";
  Reply r = live.request(web, "GET", objects);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, "{\"collections\":[]}\n");  // a folder mount adds nothing

  store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News", .State = "released"};
  ASSERT_FALSE(live.st().PutCMSArea(area));
  store::CMSField title{
      .Key = "collection:5#title", .Scope = "collection:5", .Name = "title", .Label = "Title", .Type = "text"};
  ASSERT_FALSE(live.st().PutCMSField(title));
  // A write of folder rules drops the permission snapshot, so the new area counts.
  store::Group g0;
  g0.Name = "G";
  ASSERT_FALSE(live.st().CreateGroup(g0));
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(g0.ID) + "/files",
                         R"({"folders":{}})")
                .status,
            200);
  cms::Page home;
  home.Title = "Home";
  home.Path = "/";
  int64_t site = fake.AddPage(home);
  fake.Edit([&](cms::fake::State& s) { s.pages[site].page.RootID = site; });
  cms::Page about;
  about.Title = "About";
  about.Path = "/about";
  about.ParentID = site;
  about.RootID = site;
  fake.AddPage(about);
  serverTestPeer::cms(*live.srv).invalidatePageTree();  // as a webhook delivery would
  store::CMSArea siteArea{.Key = "site:" + std::to_string(site),
                          .Kind = "site",
                          .Ref = std::to_string(site),
                          .Label = "Home",
                          .State = "released"};
  store::CMSArea globalsArea{.Key = "globals", .Kind = "globals", .Label = "Global blocks", .State = "released"};
  ASSERT_FALSE(live.st().PutCMSArea(siteArea));
  ASSERT_FALSE(live.st().PutCMSArea(globalsArea));
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(g0.ID) + "/files",
                         R"({"folders":{}})")
                .status,
            200);
  cms::Item item;
  item.Data = json::Parse(R"({"title":"Hello","body":"x"})").value().as_object();
  int64_t itemID = fake.AddItem(5, item);
  cms::GlobalBlock g;
  g.Name = "Footer";
  g.Folder = "Layout";
  fake.AddGlobal(g);
  r = live.request(
      admin, "POST", "/api/v1/workspaces",
      R"({"name":"Content","mounts":[{"kind":"collection","ref":5},{"kind":"globals"},{"kind":"page","ref":)" +
          std::to_string(site) + R"(}],"members":[{"user_id":)" + std::to_string(alice.ID) + "}]}");
  ASSERT_EQ(r.status, 201) << r.raw;
  std::string content = "/api/v1/workspaces/" + std::to_string(r.at("id").as_int64()) + "/objects";

  r = live.request(admin, "GET", content);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("collections")).value(),
            R"([{"actions":["read","edit","create","delete","publish"],"id":5,"label":"News"}])");
  EXPECT_EQ(r.at("pages"), true);
  EXPECT_EQ(r.at("globals").as_array().size(), 5u);

  r = live.request(admin, "GET", content + "?kind=item&collection=5");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("objects").as_array().size(), 1u);
  EXPECT_EQ(r.at("objects").at(0).at("id"), itemID);
  EXPECT_EQ(r.at("objects").at(0).at("title"), "Hello");
  for (std::string q : {"?kind=item&collection=6", "?kind=item", "?kind=item&collection=x"}) {
    EXPECT_EQ(live.request(admin, "GET", content + q).code(), "workspace.outsideMounts") << q;
  }
  r = live.request(admin, "GET", content + "?kind=page");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("objects").as_array().size(), 2u) << r.raw;
  EXPECT_EQ(r.at("objects").at(1).at("site"), "Home");
  EXPECT_EQ(r.at("objects").at(1).at("depth"), 1);
  EXPECT_TRUE(r.at("layouts").is_array());
  r = live.request(admin, "GET", content + "?kind=global");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("objects").at(0).at("title"), "Footer");
  EXPECT_EQ(r.at("objects").at(0).at("folder"), "Layout");
  EXPECT_EQ(live.request(admin, "GET", objects + "?kind=global").code(), "workspace.outsideMounts");

  // Alice, a member without grants, sees no collection and may not list its items.
  r = live.request(web, "GET", content);
  EXPECT_EQ(r.at("collections").as_array().size(), 0u) << r.raw;
  EXPECT_FALSE(r.body.contains("pages"));
  r = live.request(web, "GET", content + "?kind=item&collection=5");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.code(), "perm.denied");
  EXPECT_EQ(r.at("params").at("area"), "collection:5");
  EXPECT_EQ(live.request(live.browser(live.makeUser("carol")), "GET", content).status, 404);
}

// The page list of the picker: none without a page mount; under a mounted page it follows 63
// levels down, not 64.
TEST_F(Gallery, ObjectPickerPageDepth) {
  Reply r = live.request(web, "GET", "/api/v1/workspaces/" + std::to_string(ws) + "/objects?kind=page");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("objects").as_array().size(), 0u);
  EXPECT_TRUE(r.at("layouts").is_array());

  cms::Page p;
  p.Title = "Root";
  p.Path = "/";
  int64_t root = fake.AddPage(p);
  fake.Edit([&](cms::fake::State& s) { s.pages[root].page.RootID = root; });
  std::vector<int64_t> chain;  // chain[i] lies i+1 levels below the root
  int64_t parent = root;
  for (int i = 1; i <= 64; i++) {
    cms::Page c;
    c.Title = "L" + std::to_string(i);
    c.Path = "/l" + std::to_string(i);
    c.ParentID = parent;
    c.RootID = root;
    parent = fake.AddPage(c);
    chain.push_back(parent);
  }
  serverTestPeer::cms(*live.srv).invalidatePageTree();
  store::CMSArea site{.Key = "site:" + std::to_string(root),
                      .Kind = "site",
                      .Ref = std::to_string(root),
                      .Label = "Root",
                      .State = "released"};
  ASSERT_FALSE(live.st().PutCMSArea(site));
  store::Group g;
  g.Name = "G";
  ASSERT_FALSE(live.st().CreateGroup(g));
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(g.ID) + "/files",
                         R"({"folders":{}})")
                .status,
            200);  // drops the permission snapshot
  r = live.request(admin, "POST", "/api/v1/workspaces",
                   R"({"name":"Deep","mounts":[{"kind":"page","ref":)" + std::to_string(root) + "}]}");
  ASSERT_EQ(r.status, 201) << r.raw;
  r = live.request(admin, "GET", "/api/v1/workspaces/" + std::to_string(r.at("id").as_int64()) + "/objects?kind=page");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::set<int64_t> listed;
  for (const auto& o : r.at("objects").as_array()) listed.insert(o.at("id").as_int64());
  EXPECT_TRUE(listed.contains(root));
  EXPECT_TRUE(listed.contains(chain[62]));
  EXPECT_FALSE(listed.contains(chain[63]));
}

}  // namespace
}  // namespace tp::server
