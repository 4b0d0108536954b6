// Workspaces, the rights API and the media-folder rules over HTTP, with a fake CMS behind them.
#include "internal/cms/cms.h"
#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

// Drives a live test server over HTTP as an administrator and two ordinary users, and checks what
// each may see and change in workspaces, group rights and media folders. SetUp points the server's
// folder and page lookups at the fake CMS, seeds accounts, one released collection, two nested
// folders and a two-page site, and the tests then build workspaces on top of these ids. Most
// checks read the JSON reply, while the audit log shows whether a request really changed
// something. Steps within a test build on one another, so reordering them changes what later
// checks mean.
struct Workspaces : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  store::User root, alice, bob;
  // One signed-in client per account: `admin` acts as root, `web` as alice and `bobWeb` as bob.
  // Which client sends a request decides the rights under test.
  caller admin, web, bobWeb;
  store::Group editors;
  int64_t news = 5, photos = 0, team = 0, siteRoot = 0, subPage = 0;

  // Prepares the same starting state for each test: the CMS hooks first, then the running server
  // and its accounts, then store records, and last the content of the fake CMS. Alice is the one
  // member of Editors; bob belongs to no group, which makes him the outsider.
  void SetUp() override {
    wsState& hooks = serverTestPeer::workspaceCMS(*live.srv);
    std::string url = fake.URL(), token = fake.Token();
    // The lambda copies the address and token and builds a new client on each call, so folders
    // added to the fake later in SetUp are found without installing the hook again.
    hooks.folders = [url, token](const Context& ctx) { return cms::New(url, token).Folders(ctx); };
    hooks.pages = [url, token](const Context& ctx) -> Result<std::shared_ptr<const pageTree>> {
      // A failed page request leaves the lambda here with its error, and no tree is built.
      // OptionsForTheEditor relies on this when it makes the page endpoint fail.
      TP_ASSIGN_OR_RETURN(std::vector<cms::Page> ps, cms::New(url, token).Pages(ctx));
      return std::make_shared<const pageTree>(buildPageTree(ps));
    };
    live.start();
    root = live.makeUser("root", "admin");
    alice = live.makeUser("alice");
    bob = live.makeUser("bob");
    admin = live.browser(root);
    web = live.browser(alice);
    bobWeb = live.browser(bob);
    editors.Name = "Editors";
    // Store calls return an error that tests as false on success, hence ASSERT_FALSE. CreateGroup
    // also fills in `editors.ID`, which the membership on the next line needs.
    ASSERT_FALSE(live.st().CreateGroup(editors));
    ASSERT_FALSE(live.st().AddMember(editors.ID, alice.ID, store::OriginManual, std::nullopt));
    store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News", .State = "released"};
    ASSERT_FALSE(live.st().PutCMSArea(area));
    ASSERT_FALSE(live.st().SetCMSAreaState(area.Key, "released"));
    // Two released text fields, with keys "collection:5#title" and "collection:5#body". The
    // field-rule test hides one and expects exactly one to remain.
    for (std::string name : {"title", "body"}) {
      store::CMSField f{
          .Key = "collection:5#" + name, .Scope = "collection:5", .Name = name, .Label = name, .Type = "text"};
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    }
    // Parent 0 puts Photos at the top level and Team goes below it, which gives the label "Photos
    // / Team" and lets the tests see whether a mount reaches subfolders.
    photos = fake.AddFolder("Photos", 0);
    team = fake.AddFolder("Team", photos);
    cms::Page home;
    home.Title = "Home";
    home.Path = "/";
    siteRoot = fake.AddPage(home);
    cms::Page about;
    about.Title = "About";
    about.Path = "/about";
    about.ParentID = siteRoot;
    about.RootID = siteRoot;
    subPage = fake.AddPage(about);
    // The home page is its own root, but its id is known only once AddPage has returned, so RootID
    // is filled in afterwards.
    fake.Edit([&](cms::fake::State& s) { s.pages[siteRoot].page.RootID = siteRoot; });
  }

  // Creates a workspace as administrator and returns its id. A wrong status is recorded without
  // stopping the test, and a reply whose id is no integer yields 0, so later failures on workspace
  // 0 may stem from here.
  int64_t create(const std::string& body) {
    Reply r = live.request(admin, "POST", "/api/v1/workspaces", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.at("id").is_int64() ? r.at("id").as_int64() : 0;
  }
  // Builds the address of one workspace: path(7, "/freeze") gives "/api/v1/workspaces/7/freeze".
  std::string path(int64_t id, const std::string& tail = "") {
    return "/api/v1/workspaces/" + std::to_string(id) + tail;
  }
};

TEST_F(Workspaces, CreateChangeFreezeArchiveDelete) {
  // The body mixes input that must be normalised: a padded name, a globals mount with a ref and
  // one without, and a stage with rule "all" that still sends n = 3. Alice is owner directly and
  // reviewer through Editors; both roles matter further down.
  std::string body = R"({"name":"  Newsroom ","mounts":[{"kind":"collection","ref":5},{"kind":"globals","ref":7},
    {"kind":"globals"},{"kind":"folder","ref":)" +
                     std::to_string(team) + R"(},{"kind":"page","ref":)" + std::to_string(subPage) + R"(}],
    "owners":[{"user_id":)" +
                     std::to_string(alice.ID) + R"(}],
    "chain":{"stages":[{"name":"Legal","rule":"all","n":3,"reviewers":[{"group_id":)" +
                     std::to_string(editors.ID) + R"(}]}]}})";
  int64_t id = create(body);
  Reply r = live.request(web, "GET", path(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("name"), "Newsroom");
  EXPECT_EQ(r.str("my_role"), "owner");
  // Keyed by kind, this map would hide a duplicate mount, so the count below is taken from the
  // reply's array: five mounts are sent and four must come back.
  std::map<std::string, boost::json::object> mounts;  // by kind
  for (const auto& m : r.at("mounts").as_array()) mounts[std::string(m.at("kind").as_string())] = m.as_object();
  ASSERT_EQ(r.at("mounts").as_array().size(), 4u) << r.raw;  // the second globals mount is the same as the first
  EXPECT_EQ(mounts["collection"].at("label"), "News");
  // The ref 7 that was sent is dropped: a globals mount is stored with ref 0, which is why the two
  // collapse into one.
  EXPECT_EQ(mounts["globals"].at("ref"), 0);
  EXPECT_EQ(mounts["folder"].at("label"), "Photos / Team");
  // A page label joins the title of its site and the page's path, here "Home" and "/about", and
  // not the page's own title "About".
  EXPECT_EQ(mounts["page"].at("label"), "Home /about");
  EXPECT_EQ(mounts["page"].at("root"), siteRoot);
  EXPECT_EQ(mounts["page"].at("site"), "Home");
  const auto& stage = r.at("chain").at("stages").at(0);
  EXPECT_EQ(stage.at("n"), 0);  // "all" keeps no n
  // No id was sent for the stage, so the server made one of nine characters. ValidationTable uses
  // the same length to recognise a replaced id.
  EXPECT_EQ(stage.at("id").as_string().size(), 9u);
  EXPECT_EQ(stage.at("reviewers").at(0).at("label"), "Editors");
  EXPECT_EQ(live.auditOf("workspace.created").size(), 1u);

  // An empty change rewrites nothing that shows and writes no audit entry.
  EXPECT_EQ(live.request(admin, "PUT", path(id), "{}").status, 200);
  EXPECT_TRUE(live.auditOf("workspace.updated").empty());
  // Two fields change in one request, yet one audit entry is expected, and the description is
  // trimmed like the name.
  r = live.request(admin, "PUT", path(id), R"({"description":" d ","archived":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.str("description"), "d");
  ASSERT_EQ(live.auditOf("workspace.updated").size(), 1u);

  // Archived workspaces are listed only with archived=1.
  EXPECT_EQ(live.request(web, "GET", "/api/v1/workspaces?archived=true").json.as_array().size(), 0u);
  EXPECT_EQ(live.request(web, "GET", "/api/v1/workspaces?archived=1").json.as_array().size(), 1u);

  // The owner freezes; freezing again writes nothing.
  r = live.request(web, "POST", path(id, "/freeze"), R"({"frozen":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("frozen"), true);
  EXPECT_EQ(r.str("frozen_by"), "alice");
  EXPECT_EQ(live.request(web, "POST", path(id, "/freeze"), R"({"frozen":true})").status, 200);
  EXPECT_EQ(live.auditOf("workspace.frozen").size(), 1u);

  // A team change with members only clears the owners: alice loses her role.
  r = live.request(web, "PUT", path(id, "/team"), R"({"members":[{"user_id":)" + std::to_string(bob.ID) + "}]}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("owners").as_array().size(), 0u);
  // Alice gets the owner error rather than a 404 because she still sees the workspace as a
  // reviewer through Editors; only her right to freeze is gone.
  EXPECT_EQ(live.request(web, "POST", path(id, "/freeze"), R"({"frozen":false})").code(), "workspace.ownerRequired");

  // A workspace with a package is not deleted.
  store::Package p;
  p.WorkspaceID = id;
  p.Title = "x";
  ASSERT_FALSE(live.st().CreatePackage(p));
  r = live.request(admin, "DELETE", path(id));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "workspace.hasPackages");
  EXPECT_EQ(r.at("params").at("count"), 1);
  // The store deletes the workspace although its package still exists, so the 409 above comes from
  // the request handling and not from the store. Code that calls the store directly has to check
  // for packages itself.
  ASSERT_FALSE(live.st().WithTx(Context::Background(), [&](store::Store& tx) { return tx.DeleteWorkspace(id); }));
  int64_t other = create(R"({"name":"Other"})");
  EXPECT_EQ(live.request(admin, "DELETE", path(other)).status, 204);
  EXPECT_EQ(live.request(admin, "GET", path(other)).status, 404);
}

TEST_F(Workspaces, ValidationTable) {
  std::string u = std::to_string(alice.ID);
  // `extra` is appended after the default keys, so a key can occur twice in the object. With the
  // extra `,"rule":"n","n":51` the rule is first "one" and then "n", and the later value must win
  // for the case to reach review.nInvalid.
  auto stage = [&](const std::string& extra) {
    return R"({"name":"S","rule":"one","reviewers":[{"user_id":)" + u + "}]" + extra + "}";
  };
  // Builds a workspace body with n equal stages, named after the count: stages(10) is called
  // "W10".
  auto stages = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + stage("");
    return R"({"name":"W)" + std::to_string(n) + R"(","chain":{"stages":[)" + s + "]}}";
  };
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Rows run in order against one store. The ten-stage row really creates "W10", and the last row
  // needs it to collide with "w10", which also shows that names are compared without regard to
  // case. Rows using the name "a" or "b" may repeat it because each of them is refused.
  std::vector<Case> cases = {
      {R"({"name":"  "})", 400, "workspace.nameRequired"},
      {R"({"name":")" + std::string(121, 'x') + R"("})", 400, "workspace.nameTooLong"},
      {R"({"name":"a","owners":[{"user_id":)" + u + R"(,"group_id":)" + std::to_string(editors.ID) + "}]}", 400,
       "workspace.principalUnknown"},
      {R"({"name":"a","owners":[{}]})", 400, "workspace.principalUnknown"},
      {R"({"name":"a","owners":[{"user_id":999}]})", 400, "workspace.principalUnknown"},
      {R"({"name":"a","mounts":[{"kind":"collection","ref":6}]})", 400, "workspace.mountUnknown"},
      {R"({"name":"a","mounts":[{"kind":"folder","ref":-1}]})", 400, "workspace.mountUnknown"},
      {R"({"name":"a","mounts":[{"kind":"page","ref":4242}]})", 400, "workspace.mountUnknown"},
      {R"({"name":"a","mounts":[{"kind":"shelf","ref":1}]})", 400, "workspace.mountInvalid"},
      {R"({"name":"a","chain":{"after_reject":"later"}})", 400, "review.afterRejectInvalid"},
      {stages(11), 400, "review.tooManyStages"},
      {stages(10), 201, ""},
      {R"({"name":"b","chain":{"stages":[{"name":" ","rule":"one"}]}})", 400, "review.stageNameRequired"},
      {R"({"name":"b","chain":{"stages":[{"name":"S","rule":"one"}]}})", 400, "review.reviewersRequired"},
      {R"({"name":"b","chain":{"stages":[)" + stage(R"(,"rule":"n","n":51)") + "]}}", 400, "review.nInvalid"},
      {R"({"name":"b","chain":{"stages":[)" + stage(R"(,"rule":"")") + "]}}", 400, "review.ruleInvalid"},
      {R"({"name":"b","chain":{"stages":[)" + stage(R"(,"deadline_days":366)") + "]}}", 400, "review.deadlineInvalid"},
      {R"({"name":"w10"})", 409, "workspace.nameTaken"},
  };
  for (const auto& c : cases) {
    Reply r = live.request(admin, "POST", "/api/v1/workspaces", c.body);
    // The body is printed with a failure, since EXPECT lets the remaining rows run and the line
    // number alone would not tell which row failed.
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }
  // Repeated and malformed stage ids are replaced; duplicate reviewers collapse to one.
  Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                         R"({"name":"ids","chain":{"stages":[)" + stage(R"(,"id":"legal")") + "," +
                             stage(R"(,"id":"legal","reviewers":[{"user_id":)" + u + R"(},{"user_id":)" + u + "}]") +
                             "," + stage(R"(,"id":")" + std::string(33, 'a') + R"(")") + "]}}");
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& ss = r.at("chain").at("stages").as_array();
  EXPECT_EQ(ss[0].at("id"), "legal");
  EXPECT_NE(ss[1].at("id"), "legal");
  EXPECT_EQ(ss[1].at("raw_reviewers").as_array().size(), 1u);
  EXPECT_EQ(ss[2].at("id").as_string().size(), 9u);
  // Without a CMS connection, folder mounts fail with the connection error.
  serverTestPeer::workspaceCMS(*live.srv).folders = nullptr;
  // The folder hook is empty from here on, which would break further folder mounts in this test,
  // so this step stands last.
  r = live.request(admin, "POST", "/api/v1/workspaces", R"({"name":"f","mounts":[{"kind":"folder","ref":0}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "cms.notConnected");
}

TEST_F(Workspaces, InvisibleAnswersLikeUnknown) {
  int64_t id = create(R"({"name":"Secret","members":[{"group_id":)" + std::to_string(editors.ID) + "}]}");
  EXPECT_EQ(live.request(web, "GET", path(id)).status, 200);  // member through the group
  Reply hidden = live.request(bobWeb, "GET", path(id));
  // This test creates a single workspace, so id + 100 names none.
  Reply unknown = live.request(bobWeb, "GET", path(id + 100));
  EXPECT_EQ(hidden.status, 404);
  // The whole raw replies are compared, not just the status, so a differing code or text would
  // also give away that the workspace exists.
  EXPECT_EQ(hidden.raw, unknown.raw);
  // A write to the hidden workspace must give the same bytes as reading an unknown one; an owner
  // error here would confirm that it exists.
  EXPECT_EQ(live.request(bobWeb, "POST", path(id, "/freeze"), R"({"frozen":true})").raw, unknown.raw);
  EXPECT_EQ(live.request(bobWeb, "GET", "/api/v1/workspaces").json.as_array().size(), 0u);
  EXPECT_EQ(live.request(admin, "GET", path(id)).status, 200);  // administrators see everything
}

TEST_F(Workspaces, GroupGrantsAndFieldRulesTakeEffectAtOnce) {
  std::string g = "/api/v1/permissions/groups/" + std::to_string(editors.ID);
  EXPECT_EQ(live.request(web, "GET", "/api/v1/me/permissions").at("areas").as_array().size(), 0u);
  Reply r = live.request(admin, "PUT", g, R"({"areas":{"collection:5":["publish"]}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Only "publish" was sent; "read" is added because the other actions build on it, and it comes
  // first in the stored order.
  EXPECT_EQ(json::Marshal(r.at("areas")).value(), R"({"collection:5":["read","publish"]})");
  // Alice's existing session is used again without a new login, so the new grant has to be read at
  // request time.
  r = live.request(web, "GET", "/api/v1/me/permissions");
  ASSERT_EQ(r.at("areas").as_array().size(), 1u) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("areas").at(0).at("actions")).value(), R"(["read","publish"])");

  r = live.request(admin, "PUT", g, R"({"fields":{"collection:5":{"collection:5#body":"hidden"}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  r = live.request(web, "GET", "/api/v1/me/permissions");
  EXPECT_EQ(r.at("areas").at(0).at("fields").as_array().size(), 1u) << r.raw;  // body is hidden now
  // null removes the rule, returning the field to its default, and is logged as a change of its
  // own.
  r = live.request(admin, "PUT", g, R"({"fields":{"collection:5":{"collection:5#body":null}}})");
  auto lines = live.auditOf("perm.fieldsChanged");
  ASSERT_EQ(lines.size(), 2u);
  // Entries come newest first: index 0 is the removal and index 1 the earlier hiding.
  EXPECT_EQ(json::Marshal(lines[0].Details.at("changes")).value(), R"(["collection:5#body: hidden → default"])");

  // Refusals change nothing, also when the area part was valid.
  struct Case {
    std::string body, code;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"areas":{"collection:9":["read"]}})", "perm.areaUnknown"},
           {R"({"areas":{"folder:0":["read"]}})", "perm.areaUnknown"},
           {R"({"areas":{"collection:5":["fly"]}})", "perm.actionInvalid"},
           {R"({"areas":{"collection:5":[]},"fields":{"collection:9":{}}})", "perm.areaUnknown"},
           {R"({"fields":{"collection:5":{"collection:6#x":"hidden"}}})", "perm.fieldUnknown"},
           {R"({"fields":{"collection:5":{"collection:5#body":"secret"}}})", "perm.accessInvalid"},
       }) {
    r = live.request(admin, "PUT", g, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.code(), c.code) << c.body;
  }
  // The fourth row's empty action list would have withdrawn the grant on collection:5 had it been
  // applied before the unknown field scope was refused. The area still being listed shows that a
  // request is applied as a whole or not at all.
  EXPECT_EQ(live.request(web, "GET", "/api/v1/me/permissions").at("areas").as_array().size(), 1u);

  // An administrator's explanation: no groups, every action.
  r = live.request(admin, "GET", "/api/v1/permissions/users/" + std::to_string(root.ID));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("groups").as_array().size(), 0u);
  EXPECT_EQ(r.at("areas").at(0).at("actions").as_array().size(), 5u);
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/permissions/users/9999").status, 404);
}

TEST_F(Workspaces, FolderRulesAndScope) {
  std::string g = "/api/v1/permissions/groups/" + std::to_string(editors.ID) + "/files";
  std::string p = std::to_string(photos), t = std::to_string(team);
  Reply r = live.request(admin, "PUT", g, R"({"folders":{")" + p + R"(":["edit"]}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("folders")).value(), R"({")" + p + R"(":["read","edit"]})");
  ASSERT_EQ(live.auditOf("perm.folderChanged").size(), 1u);
  EXPECT_EQ(live.auditOf("perm.folderChanged")[0].Details.at("folder"), "Photos");
  // Refused in turn: an action folders do not have, a negative id, a key that is no number, an
  // unknown folder, and one folder named twice. The last writes the id plainly and with a leading
  // zero, as "7" and "07" would, so comparing keys as text would miss it.
  for (const std::string& body :
       std::vector<std::string>{R"({"folders":{")" + p + R"(":["publish"]}})", R"({"folders":{"-1":["read"]}})",
                                R"({"folders":{"x":["read"]}})", R"({"folders":{"4242":["read"]}})",
                                R"({"folders":{")" + t + R"(":["read"],"0)" + t + R"(":["edit"]}})"}) {
    r = live.request(admin, "PUT", g, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.code() == "perm.areaUnknown" || r.code() == "perm.actionInvalid") << r.raw;
  }
  // Folder 0 had no rule, so clearing it is accepted but changes nothing. The audit count stays at
  // 1, which also shows that the refused bodies logged nothing.
  EXPECT_EQ(live.request(admin, "PUT", g, R"({"folders":{"0":[]}})").status, 200);
  EXPECT_EQ(live.auditOf("perm.folderChanged").size(), 1u);

  // Without a mount alice has no folder rows; as a reviewer of a mounting workspace she reads.
  auto files = [&] {
    return live.request(admin, "GET", "/api/v1/permissions/users/" + std::to_string(alice.ID)).at("files");
  };
  // Editors already holds read and edit on Photos, yet alice sees no folder: a group's folder rule
  // has no effect until a workspace she belongs to mounts the folder.
  EXPECT_EQ(files().as_array().size(), 0u);
  int64_t id = create(R"({"name":"Media","mounts":[{"kind":"folder","ref":)" + p +
                      R"(}],"chain":{"stages":[{"name":"S","rule":"one","reviewers":[{"user_id":)" +
                      std::to_string(alice.ID) + "}]}]}}");
  auto rows = files();
  // Only Photos is mounted, but two rows appear, since both the mount and the group rule extend to
  // the subfolder Team.
  ASSERT_EQ(rows.as_array().size(), 2u) << rows;
  EXPECT_EQ(rows.at(1).at("path"), "Photos / Team");
  // The group rule would allow editing too; her role as reviewer limits it to reading. Her actions
  // are what both the rule and the role allow.
  EXPECT_EQ(json::Marshal(rows.at(1).at("actions")).value(), R"(["read"])");
  EXPECT_EQ(json::Marshal(rows.at(1).at("groups")).value(), R"(["Editors"])");
  // As a member she also edits.
  ASSERT_EQ(
      live.request(admin, "PUT", path(id), R"({"members":[{"user_id":)" + std::to_string(alice.ID) + "}]}").status,
      200);
  EXPECT_EQ(json::Marshal(files().at(1).at("actions")).value(), R"(["read","edit"])");
  // Archived, the mount counts for nobody.
  ASSERT_EQ(live.request(admin, "PUT", path(id), R"({"archived":true})").status, 200);
  EXPECT_EQ(files().as_array().size(), 0u);

  r = live.request(admin, "GET", "/api/v1/file-folders/tree");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("folders").as_array().size(), 2u);
  serverTestPeer::workspaceCMS(*live.srv).folders = nullptr;
  EXPECT_EQ(live.request(admin, "GET", "/api/v1/file-folders/tree").code(), "cms.notConnected");
  r = live.request(admin, "GET", "/api/v1/permissions/users/" + std::to_string(alice.ID));
  // The lookup of a user's rights reports the missing connection in a field of its own, unlike the
  // tree request above, which fails with that code.
  EXPECT_EQ(r.str("files_error"), "cms.notConnected");
}

// A stage's view counts the people its reviewers name now, each once (a group's current members
// and a member named again); administrators' directories list each group's members, an owner's
// does not.
TEST_F(Workspaces, StagesCountThePeopleTheyName) {
  // Editors now holds alice and bob. The stage "Desk" names the group and alice again, so a plain
  // sum would give 3 where 2 people are meant.
  ASSERT_FALSE(live.st().AddMember(editors.ID, bob.ID, store::OriginManual, std::nullopt));
  store::Group empty{.Name = "Empty"};
  ASSERT_FALSE(live.st().CreateGroup(empty));
  auto g = [](int64_t id) { return R"({"group_id":)" + std::to_string(id) + "}"; };
  auto u = [](int64_t id) { return R"({"user_id":)" + std::to_string(id) + "}"; };
  int64_t id = create(R"({"name":"Counted","owners":[)" + u(alice.ID) + R"(],"chain":{"stages":[
    {"name":"Desk","rule":"one","reviewers":[)" +
                      g(editors.ID) + "," + u(alice.ID) + R"(]},
    {"name":"Nobody","rule":"one","reviewers":[)" +
                      g(empty.ID) + "]}]}}");
  Reply r = live.request(web, "GET", path(id));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("chain").at("stages").at(0).at("reviewer_count"), 2);
  EXPECT_EQ(r.at("chain").at("stages").at(1).at("reviewer_count"), 0);
  // Alice asks as owner here, so the member lists must be absent altogether, not merely empty.
  for (const auto& grp : r.at("directory").at("groups").as_array()) EXPECT_FALSE(grp.as_object().contains("members"));
  r = live.request(admin, "GET", "/api/v1/workspaces/options");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::map<std::string, std::string> members;
  for (const auto& grp : r.at("directory").at("groups").as_array()) {
    members[std::string(grp.at("name").as_string())] = boost::json::serialize(grp.at("members"));
  }
  // The text is compared exactly, so the order counts as well: alice's id comes before bob's.
  EXPECT_EQ(members["Editors"], "[" + std::to_string(alice.ID) + "," + std::to_string(bob.ID) + "]");
  EXPECT_EQ(members["Empty"], "[]");
}

TEST_F(Workspaces, OptionsForTheEditor) {
  Reply r = live.request(admin, "GET", "/api/v1/workspaces/options");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("collections").as_array().size(), 1u) << r.raw;
  EXPECT_EQ(json::Marshal(r.at("collections").at(0)).value(),
            R"({"key":"collection:5","label":"News","ref":5,"state":"released"})");
  ASSERT_EQ(r.at("sites").as_array().size(), 1u) << r.raw;
  const auto& site = r.at("sites").at(0);
  EXPECT_EQ(site.at("id"), siteRoot);
  EXPECT_EQ(site.at("title"), "Home");
  EXPECT_EQ(site.at("state"), "");  // no mirrored area for the site
  // A site's page list includes its root page, so Home is at index 0 and About follows at index 1
  // with depth 1.
  ASSERT_EQ(site.at("pages").as_array().size(), 2u);
  // The page's keys follow the page-tree record's field order; the test compares the values.
  EXPECT_EQ(site.at("pages").at(1),
            boost::json::parse(R"({"depth":1,"id":)" + std::to_string(subPage) + R"(,"parent_id":)" +
                               std::to_string(siteRoot) + R"(,"path":"/about","published":false,"root_id":)" +
                               std::to_string(siteRoot) + R"(,"title":"About"})"))
      << r.raw;
  EXPECT_FALSE(r.body.contains("tree_error"));
  const auto& users = r.at("directory").at("users").as_array();
  ASSERT_EQ(users.size(), 3u);
  // Root was created first, so finding alice at the front shows that the directory is not in order
  // of creation.
  EXPECT_EQ(users[0].at("username"), "alice");
  EXPECT_EQ(users[0].at("role"), "user");
  EXPECT_EQ(r.at("directory").at("groups").at(0).at("name"), "Editors");
  EXPECT_EQ(live.request(web, "GET", "/api/v1/workspaces/options").code(), "auth.adminRequired");

  // A failing page tree still answers, with the failure and no sites.
  fake.AddFault({.Method = "GET", .PathPrefix = "/api/v1/pages", .Status = 500, .Body = "{}"});
  r = live.request(admin, "GET", "/api/v1/workspaces/options");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("sites").as_array().size(), 0u);
  EXPECT_TRUE(r.at("tree_error").at("code").as_string().starts_with("cms.")) << r.raw;
}

TEST_F(Workspaces, OtherPackagesAreTheVisibleOpenOnes) {
  int64_t mine = create(R"({"name":"Mine","members":[{"user_id":)" + std::to_string(alice.ID) + "}]}");
  int64_t hidden = create(R"({"name":"Hidden"})");
  // Stores a package with a single item that updates one page. CreatePackage must run first
  // because it fills in the id the item refers to.
  auto pkg = [&](int64_t ws, std::string title, int64_t cmsID) {
    store::Package p;
    p.WorkspaceID = ws;
    p.Title = title;
    EXPECT_FALSE(live.st().CreatePackage(p));
    store::PackageItem it;
    it.PackageID = p.ID;
    it.Kind = "page";
    it.CMSID = cmsID;
    it.Op = "update";
    EXPECT_FALSE(live.st().AddItem(it));
    return p;
  };
  // Four packages touch the same page and differ in one respect each: the one being asked about,
  // an open one, one soon discarded, and one in a workspace alice cannot see. "elsewhere" holds
  // another page and must never match.
  store::Package self = pkg(mine, "self", subPage), open = pkg(mine, "open", subPage);
  store::Package closed = pkg(mine, "closed", subPage), other = pkg(hidden, "other", subPage);
  pkg(mine, "elsewhere", siteRoot);
  closed.State = "discarded";
  ASSERT_FALSE(live.st().SavePackage(closed));
  auto titles = [&](const store::User& u, int64_t cmsID) {
    std::vector<std::string> out;
    // Calls the server's function directly instead of over HTTP. Passing `self.ID` leaves out the
    // package the question is asked for.
    for (const auto& o : serverTestPeer::otherPackagesFor(*live.srv, u, "page", 0, cmsID, self.ID)) {
      out.push_back(o.Title + "@" + o.WorkspaceName);
    }
    return out;
  };
  EXPECT_EQ(titles(alice, subPage), std::vector<std::string>{"open@Mine"});
  // As administrator root sees both workspaces, so "other" joins the list; "closed" stays out even
  // for him because it is discarded.
  EXPECT_EQ(titles(root, subPage), (std::vector<std::string>{"open@Mine", "other@Hidden"}));
  EXPECT_TRUE(titles(bob, subPage).empty());
  EXPECT_TRUE(titles(root, 0).empty());  // an object still to be created is in no other package
  (void)other;
}

}  // namespace
}  // namespace tp::server
