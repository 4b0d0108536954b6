// The configuration document: the exact export of a seeded installation, the round trip into a
// fresh installation, the dry run against the real run, warnings and refusals, and an import while
// the CMS cannot be asked.
#include <SQLiteCpp/Database.h>

#include "internal/server/cms_testing.h"

namespace tp::server {
namespace {

// An installation connected to the fake CMS (sites, collection 5, block type "hero") with media
// folders "Images" and "Images / Logos" and users alice and bob.
struct Config : CMSSync {
  // Ids handed out by the fake CMS. Tests splice them into keys and expected text instead of
  // writing fixed numbers.
  int64_t images = 0, logos = 0;
  store::User alice, bob;
  void SetUp() override {
    CMSSync::SetUp();
    images = fake.AddFolder("Images", 0);
    logos = fake.AddFolder("Logos", images);
    // A fatal failure in SetUp makes googletest skip the test body, so no test here runs against
    // an installation that failed to connect.
    ASSERT_EQ(connect().status, 200);
    alice = live.makeUser("alice");
    bob = live.makeUser("bob");
  }

  // Groups "authors" (no rights) and "Editors", and the workspace "News desk".
  void seed() {
    store::Group authors{.Name = "authors"};
    ASSERT_FALSE(live.st().CreateGroup(authors));
    store::Group editors{.Name = "Editors", .Description = "Edit <things> & more"};
    ASSERT_FALSE(live.st().CreateGroup(editors));
    // Just the edit bit is passed, yet the export test expects "read" and "edit" for this area:
    // read comes along with the other action. The same holds for create on the folder below.
    ASSERT_FALSE(live.st().SetAreaActions(editors.ID, "collection:5", perm::bit("edit")));
    // Folder rights go through the same call as area rights and differ by their key alone. The
    // export separates them again: this grant appears under "folders" with the bare folder id, not
    // under "areas".
    ASSERT_FALSE(live.st().SetAreaActions(editors.ID, perm::FolderKey(logos), perm::bit("create")));
    // A field rule is found by group, area and field together. The field part has its own prefix,
    // "collection:5#" or "page#", and the export nests the rules by area first.
    ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "collection:5", "collection:5#headline", "readonly"));
    ASSERT_FALSE(live.st().SetFieldAccess(editors.ID, "site:1", "page#slug", "hidden"));
    store::User carol = live.makeUser("carol");
    store::Workspace ws;
    ws.Name = "News desk";
    ws.Description = "Daily news";
    ws.OwnersPublishOnly = true;
    // Order matters to the tests: the collection is mount 0 and the folder mount 1, both in the
    // exported text and in the outage test, which reads Mounts[1].
    ws.Mounts = {{.Kind = "collection", .Ref = 5, .Label = "News"},
                 {.Kind = "folder", .Ref = images, .Label = "Images"}};
    ws.Owners = {{.GroupID = editors.ID}};
    ws.Members = {{.UserID = alice.ID}};
    ws.Chain.AfterReject = "continue";
    // The two stages differ on purpose. "one" needs no N, and the export leaves "n" out for it;
    // "n" carries N = 1 and is exported with it. The stage ids s1 and s2 do not appear in the
    // document, which knows stages by name and position.
    ws.Chain.Stages = {
        {.ID = "s1", .Name = "Review", .Reviewers = {{.UserID = bob.ID}, {.GroupID = editors.ID}}, .Rule = "one"},
        {.ID = "s2",
         .Name = "Legal",
         .Reviewers = {{.UserID = alice.ID}, {.UserID = carol.ID}},
         .Rule = "n",
         .N = 1,
         .DeadlineDays = 3,
         .EscalateTo = {{.UserID = bob.ID}}},
    };
    ASSERT_FALSE(live.st().CreateWorkspace(ws));
    // Has to come after CreateWorkspace, so that the stored chain still refers to an account that
    // no longer exists. The export leaves such a reviewer out: Legal goes from alice and carol to
    // alice alone, which still satisfies N = 1.
    ASSERT_FALSE(live.st().DeleteUser(Context::Background(), carol.ID));  // a reviewer whose account is gone
  }

  Reply exportDoc() { return live.request(admin, "GET", "/api/v1/config/export"); }
  Reply importDoc(const std::string& body, bool dry = false) {
    return live.request(admin, "POST", std::string("/api/v1/config/import") + (dry ? "?dry_run=1" : ""), body);
  }
  // The warnings of a report as "code param=value ..." lines.
  static std::vector<std::string> warnings(const Reply& r) {
    std::vector<std::string> out;
    // Keeps the order of the report, and within a warning the order of its parameters, since a
    // Boost.JSON object iterates in insertion order. Expected lines therefore pin both orders.
    for (const auto& v : r.at("warnings").as_array()) {
      const auto& w = v.as_object();
      std::string line(w.at("code").as_string());
      // A warning without parameters becomes its bare code.
      if (auto* ps = w.if_contains("params")) {
        for (const auto& [k, p] : ps->as_object()) {
          // Strings are appended without JSON quotes, other values as JSON text: a label gives
          // label=Gone, a number ref=4242. An empty string leaves nothing after the sign, as in
          // "group=".
          line += " " + std::string(k) + "=" + (p.is_string() ? std::string(p.as_string()) : boost::json::serialize(p));
        }
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(Config, ExportIsTheExactDocument) {
  seed();
  // Late in the evening by UTC: the file name carries the UTC day.
  live.clock.Set(FromUnix(1'700'004'600));  // 2023-11-14T23:30:00Z
  Reply r = exportDoc();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition"),
            "attachment; filename=\"tavrinpublish-konfiguration-2023-11-14.json\"");
  std::string logosKey = std::to_string(logos), imagesRef = std::to_string(images);
  std::string want = R"({
  "format": "tavrinpublish-config",
  "version": 1,
  "exported_at": "2023-11-14T23:30:00Z",
  "source": "TavrinPublish test",
  "groups": [
    {
      "name": "authors",
      "description": "",
      "areas": {},
      "fields": {},
      "folders": {}
    },
    {
      "name": "Editors",
      "description": "Edit \u003cthings\u003e \u0026 more",
      "areas": {
        "collection:5": [
          "read",
          "edit"
        ]
      },
      "fields": {
        "collection:5": {
          "collection:5#headline": "readonly"
        },
        "site:1": {
          "page#slug": "hidden"
        }
      },
      "folders": {
        ")" + logosKey +
                     R"(": [
          "read",
          "create"
        ]
      }
    }
  ],
  "workspaces": [
    {
      "name": "News desk",
      "description": "Daily news",
      "owners_publish_only": true,
      "archived": false,
      "chain": {
        "after_reject": "continue",
        "stages": [
          {
            "name": "Review",
            "rule": "one",
            "deadline_days": 0,
            "reviewers": [
              {
                "user": "bob"
              },
              {
                "group": "Editors"
              }
            ],
            "escalate_to": []
          },
          {
            "name": "Legal",
            "rule": "n",
            "n": 1,
            "deadline_days": 3,
            "reviewers": [
              {
                "user": "alice"
              }
            ],
            "escalate_to": [
              {
                "user": "bob"
              }
            ]
          }
        ]
      },
      "mounts": [
        {
          "kind": "collection",
          "ref": 5,
          "root": 0,
          "label": "News"
        },
        {
          "kind": "folder",
          "ref": )" + imagesRef +
                     R"(,
          "root": 0,
          "label": "Images"
        }
      ],
      "owners": [
        {
          "group": "Editors"
        }
      ],
      "members": [
        {
          "user": "alice"
        }
      ]
    }
  ],
  "folder_labels": {
    ")" + logosKey + R"(": "Images / Logos"
  }
}
)";
  EXPECT_EQ(r.raw, want);
  auto audits = live.auditOf("config.exported");
  // One export leaves exactly one audit record, with counts of what went out: two groups and one
  // workspace.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Details, (boost::json::object{{"groups", 2}, {"workspaces", 1}}));
  EXPECT_EQ(audits[0].ObjectType, "settings");
  EXPECT_EQ(audits[0].ObjectID, "config");
}

TEST_F(Config, EmptyInstallationExportsEmptyLists) {
  Reply r = exportDoc();
  ASSERT_EQ(r.status, 200) << r.raw;
  // The two lists are present even when empty, whereas folder_labels is dropped altogether when
  // there is nothing to label.
  EXPECT_EQ(r.at("groups"), boost::json::array());
  EXPECT_EQ(r.at("workspaces"), boost::json::array());
  EXPECT_FALSE(r.body.contains("folder_labels"));
}

// A second installation on the same CMS, with the same user names.
struct ConfigPair : Config {
  std::unique_ptr<LiveServer> other;
  caller otherAdmin;
  void SetUp() override {
    // The first installation comes up first, because the fake CMS it sets up supplies the address
    // and token used below.
    Config::SetUp();
    other = std::make_unique<LiveServer>();
    other->start();
    otherAdmin = other->browser(other->makeUser("root", "admin"));
    // Both installations talk to the same fake, so collection 5 and the folder ids mean the same
    // thing in each and an exported reference can be resolved after import.
    boost::json::object o{{"url", fake.URL()}, {"token", fake.Token()}};
    ASSERT_EQ(other->request(otherAdmin, "PUT", "/api/v1/cms", boost::json::serialize(o)).status, 200);
    // Documents name users by login, not by id. Without these two accounts the import would warn
    // about missing reviewers and members, and the round trip would no longer be exact.
    other->makeUser("alice");
    other->makeUser("bob");
  }
  void TearDown() override {
    // The second server's loops are stopped before the base class tears down the installation and
    // the CMS they share.
    other->srv->StopLoops();
    Config::TearDown();
  }
  Reply importOther(const std::string& body, bool dry) {
    return other->request(otherAdmin, "POST", std::string("/api/v1/config/import") + (dry ? "?dry_run=1" : ""), body);
  }
};

TEST_F(ConfigPair, RoundTripAndDryRunMatchTheRealRun) {
  seed();
  Reply exported = exportDoc();
  ASSERT_EQ(exported.status, 200);

  // The dry run has to go first: it must meet the same empty installation as the real run for the
  // two reports to be comparable.
  Reply dry = importOther(exported.raw, true);
  ASSERT_EQ(dry.status, 200) << dry.raw;
  EXPECT_FALSE(dry.at("applied").as_bool());
  EXPECT_TRUE(other->st().ListGroups().value().empty());  // nothing written
  EXPECT_TRUE(other->st().ListWorkspaces().value().empty());
  EXPECT_TRUE(other->auditOf("config.imported").empty());

  Reply real = importOther(exported.raw, false);
  ASSERT_EQ(real.status, 200) << real.raw;
  EXPECT_TRUE(real.at("applied").as_bool());
  // Copies, because "applied" is erased from each. It is the one member that must differ (false
  // against true); everything else in the two reports has to agree.
  boost::json::object a = dry.body, b = real.body;
  a.erase("applied");
  b.erase("applied");
  EXPECT_EQ(a, b) << dry.raw << "\n" << real.raw;
  EXPECT_EQ(real.at("groups").as_object().at("created"), (boost::json::array{"authors", "Editors"}));
  EXPECT_EQ(real.at("workspaces").as_object().at("created"), (boost::json::array{"News desk"}));
  const auto& counts = real.at("rules").as_object();
  // The numbers follow from seed(): one area grant (collection:5), one folder grant (Logos) and
  // two field rules (headline and slug), all from Editors, since authors has no rights.
  EXPECT_EQ(counts.at("areas_set").as_int64(), 1);
  EXPECT_EQ(counts.at("folders_set").as_int64(), 1);
  EXPECT_EQ(counts.at("fields_set").as_int64(), 2);
  // No warning about the deleted reviewer, because the export had already left that reference out.
  EXPECT_EQ(real.at("warnings"), boost::json::array());
  auto audits = other->auditOf("config.imported");
  ASSERT_EQ(audits.size(), 1u);
  // The label of the audit record is the "source" of the document, that is, the installation it
  // came from.
  EXPECT_EQ(audits[0].ObjectLabel, "TavrinPublish test");
  EXPECT_EQ(audits[0].Details.at("groups_created").as_int64(), 2);

  // Exported again: the same document (same clock).
  Reply again = other->request(otherAdmin, "GET", "/api/v1/config/export");
  EXPECT_EQ(again.raw, exported.raw);

  // A second import changes nothing.
  Reply second = importOther(exported.raw, false);
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.at("groups").as_object().at("unchanged"), (boost::json::array{"authors", "Editors"}));
  EXPECT_EQ(second.at("workspaces").as_object().at("unchanged"), (boost::json::array{"News desk"}));
  // The counters tell of changes, not of rules seen: rights that already match the document count
  // as zero.
  for (const auto& [k, v] : second.at("rules").as_object()) EXPECT_EQ(v.as_int64(), 0) << k;
}

// A real run that the store refuses part-way (here the workspace, after both groups and their
// rights were written) leaves the installation as it was; the same document then imports whole.
TEST_F(ConfigPair, RunFailingAfterItStartedWritingLeavesNothingBehind) {
  seed();
  Reply exported = exportDoc();
  ASSERT_EQ(exported.status, 200);
  // A second connection to the database file of the running server. A trigger is part of the
  // schema, so it also fires for the server's own inserts.
  SQLite::Database db(other->ts.dir.file("publish.db"), SQLite::OPEN_READWRITE);
  // In SQLite, RAISE(ABORT) undoes just the failing statement and keeps earlier changes of the
  // open transaction. The empty group list below therefore shows that the import itself takes back
  // the groups it had already written.
  db.exec("CREATE TRIGGER refuse_workspaces BEFORE INSERT ON workspaces BEGIN SELECT RAISE(ABORT, 'refused'); END");

  Reply failed = importOther(exported.raw, false);
  EXPECT_NE(failed.status, 200) << failed.raw;
  EXPECT_TRUE(other->st().ListGroups().value().empty());
  EXPECT_TRUE(other->st().ListWorkspaces().value().empty());
  EXPECT_TRUE(other->auditOf("config.imported").empty());

  db.exec("DROP TRIGGER refuse_workspaces");
  Reply real = importOther(exported.raw, false);
  ASSERT_EQ(real.status, 200) << real.raw;
  // "created" rather than "updated" or "unchanged": a leftover from the failed run would show up
  // here.
  EXPECT_EQ(real.at("groups").as_object().at("created"), (boost::json::array{"authors", "Editors"}));
  EXPECT_EQ(real.at("workspaces").as_object().at("created"), (boost::json::array{"News desk"}));
}

TEST_F(Config, WarningsSkipWhatCannotBeResolved) {
  seed();
  // Group names are looked up without regard to case; seed() stored "Editors". The id is taken
  // before the import and is used afterwards to read the group's rules.
  int64_t editorsID = live.st().GroupByName("editors")->ID;
  // Nearly each entry is there to provoke one outcome. For editors, "nope" is no area and "fly" no
  // action, while globals is good. Among the folders, "abc" is no id and 999999 is not in the CMS,
  // so its warning borrows the label from folder_labels. Page 4242 does not exist, "ghosts" is no
  // group, and alice is listed twice as a member.
  std::string doc = R"({"format":"tavrinpublish-config","version":1,"source":"elsewhere",
    "folder_labels":{"999999":"Old / Place"},
    "groups":[
      {"name":"  "},
      {"name":"editors","description":"Edit <things> & more",
       "areas":{"nope":["read"],"collection:5":["fly"],"site:1":[],"globals":["publish"]},
       "folders":{"abc":["read"],"0":["publish"],"999999":["read"]},
       "fields":{"collection:5":{"page#title":"editable","collection:5#headline":"readonly"},"site:1":{"page#title":"secret"}}},
      {"name":"New\u202ecomers\u200b"}
    ],
    "workspaces":[
      {"name":""},
      {"name":"Bad chain","chain":{"stages":[{"name":"X","rule":"maybe","reviewers":[{"user":"bob"}]}]}},
      {"name":"News desk","description":"Daily news","owners_publish_only":true,
       "mounts":[{"kind":"collection","ref":5},{"kind":"page","ref":4242,"label":"Gone"}],
       "owners":[{"group":"ghosts"},{"group":"\u2066Newcomers\u2069"}],"members":[{"user":"alice"},{"user":"alice"}],
       "chain":{"after_reject":"restart","stages":[{"name":"Review","rule":"one","reviewers":[{"user":"Alice"}]}]}}
    ]})";
  // Run before the real import, which changes the installation and could change what there is to
  // warn about.
  Reply dry = importDoc(doc, true);
  ASSERT_EQ(dry.status, 200) << dry.raw;
  Reply r = importDoc(doc);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(warnings(dry), warnings(r));
  // Within a group the keys come out sorted, not in document order: collection:5 before nope, and
  // 0, 999999, abc as text. The group is named as the document spells it. User names, unlike group
  // names, must match in case, so "Alice" is missing; that empties the Review stage, and a stage
  // without reviewers makes the import keep the stored chain.
  EXPECT_EQ(warnings(r),
            (std::vector<std::string>{
                "config.groupInvalid group=",
                "config.areaUnknown area=collection:5 group=editors",
                "config.areaUnknown area=nope group=editors",
                "config.folderInvalid folder=0 group=editors",
                "config.folderUnknown folder=999999 group=editors label=Old / Place",
                "config.folderInvalid folder=abc group=editors",
                "config.fieldUnknown area=collection:5 field=page#title group=editors",
                "config.fieldUnknown area=site:1 field=page#title group=editors",
                "config.workspaceInvalid workspace=",
                "config.chainInvalid reason=review.ruleInvalid workspace=Bad chain",
                "config.mountSkipped kind=page label=Gone reason=workspace.mountUnknown ref=4242 workspace=News desk",
                "config.userMissing user=Alice where=reviewers:Review workspace=News desk",
                "config.stageWithoutReviewers stage=Review workspace=News desk",
                "config.chainKept workspace=News desk",
                "config.groupMissing group=ghosts where=owners workspace=News desk",
            }));
  // The new group and the reference to it lost their invisible characters alike.
  EXPECT_EQ(r.at("groups").as_object().at("created"), (boost::json::array{"Newcomers"}));
  // The report uses the stored spelling, although the document says "editors".
  EXPECT_EQ(r.at("groups").as_object().at("updated"), (boost::json::array{"Editors"}));
  // An unknown rule costs "Bad chain" the whole workspace, while News desk, whose stage merely
  // lost its reviewer, is still updated.
  EXPECT_EQ(r.at("workspaces").as_object().at("skipped"), (boost::json::array{"", "Bad chain"}));
  EXPECT_EQ(r.at("workspaces").as_object().at("updated"), (boost::json::array{"News desk"}));

  // Editors' rights now mirror the document: the empty list removed the site grant it never had,
  // globals is granted, collection:5 lost its grant, the folder grant is gone.
  std::map<std::string, std::vector<std::string>> areas;
  auto grants = live.st().ListAreaRules(editorsID).value();
  for (const auto& ar : grants) {
    areas[ar.Area] = perm::Strings(perm::ActionSet(ar.Actions));
  }
  // Read is again added to the single action given, here publish.
  EXPECT_EQ(areas, (std::map<std::string, std::vector<std::string>>{{"globals", {"read", "publish"}}}));
  auto fields = live.st().ListFieldRules(editorsID).value();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Field, "collection:5#headline");
  const auto& counts = r.at("rules").as_object();
  // Set: globals. Removed: collection:5, whose listed action was not usable, the Logos folder
  // grant, and the page#slug rule of site:1, which the document does not list. The headline rule
  // was already the same and is not counted.
  EXPECT_EQ(counts.at("areas_set").as_int64(), 1);
  EXPECT_EQ(counts.at("areas_removed").as_int64(), 1);
  EXPECT_EQ(counts.at("folders_removed").as_int64(), 1);
  EXPECT_EQ(counts.at("fields_removed").as_int64(), 1);

  // The kept chain, the new group as owner, alice once as member.
  auto ws = live.st().ListWorkspaces().value();
  ASSERT_EQ(ws.size(), 1u);
  // Two stages are the stored Review and Legal; the document's own chain had one.
  EXPECT_EQ(ws[0].Chain.Stages.size(), 2u);
  int64_t newcomers = live.st().GroupByName("newcomers")->ID;
  EXPECT_EQ(ws[0].Owners, (std::vector<store::Principal>{{.GroupID = newcomers}}));
  EXPECT_EQ(ws[0].Members, (std::vector<store::Principal>{{.UserID = alice.ID}}));
  // Collection 5 remains. Page 4242 was skipped, and the stored Images mount went because the
  // document does not list it.
  EXPECT_EQ(ws[0].Mounts.size(), 1u);
}

TEST_F(Config, RefusedDocuments) {
  std::string many = R"({"format":"tavrinpublish-config","version":1,"groups":[)";
  // Builds 201 groups, g0 to g200, with a comma before each but the first.
  for (int i = 0; i < 201; i++) many += std::string(i ? "," : "") + R"({"name":"g)" + std::to_string(i) + R"("})";
  many += "]}";
  // The format name is matched in exact case. Wrongly typed "groups" counts as invalid, like text
  // that is not JSON, while another version has its own code. The last body is 4 MiB plus one byte
  // of blanks: it would not parse either, so config.tooLarge shows that the size is checked before
  // parsing.
  struct {
    std::string body;
    const char* code;
  } cases[] = {
      {R"({"format":"TavrinPublish-Config","version":1})", "config.invalid"},
      {"not json", "config.invalid"},
      {R"({"format":"tavrinpublish-config","version":1,"groups":{}})", "config.invalid"},
      {R"({"format":"tavrinpublish-config","version":2})", "config.versionUnsupported"},
      {many, "config.tooLarge"},
      {std::string(4 * 1024 * 1024 + 1, ' '), "config.tooLarge"},
  };
  for (const auto& c : cases) {
    Reply r = importDoc(c.body);
    EXPECT_EQ(r.status, 400) << c.code << ": " << r.raw;
    EXPECT_EQ(r.code(), c.code);
  }
  // The refusal carries the version it met, so that a message can name it.
  EXPECT_EQ(importDoc(R"({"format":"tavrinpublish-config","version":2})").at("params").as_object().at("version"), 2);
  EXPECT_EQ(importDoc(R"({"format":"x"})").str("error"), "this is not an TavrinPublish configuration file");
  // None of the refused documents wrote a group, not even the one with 201 usable names.
  EXPECT_TRUE(live.st().ListGroups().value().empty());
}

TEST_F(Config, CMSOutageKeepsFoldersAndStoredMounts) {
  seed();
  // Taken while the CMS still answers, so the document is complete and the faults touch the import
  // alone.
  Reply exported = exportDoc();
  ASSERT_EQ(exported.status, 200);
  // The CMS stops answering; the caches run out.
  fake.AddFault({.PathPrefix = "/api/v1/folders", .Status = 500, .Body = "{}"});
  fake.AddFault({.PathPrefix = "/api/v1/pages", .Status = 500, .Body = "{}"});
  live.clock.Advance(std::chrono::minutes(5));
  // The document drops the group's folder grant and adds one for the root.
  auto doc = json::Parse(exported.raw).value();
  // Index 1 is Editors, as authors is exported first. This is a reference into doc, so the edit
  // below ends up in the serialized body.
  auto& editors = doc.at("groups").as_array()[1].as_object();
  // Replaces the whole object: the Logos key disappears and "0", the root, takes its place with
  // the list ["read"].
  editors["folders"] = boost::json::object{{"0", {"read"}}};
  Reply r = importDoc(boost::json::serialize(doc));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Just the start of the reason is pinned; what follows "cms." is left open by the prefix
  // comparison below.
  std::string mountWarning = "config.mountUnchecked kind=folder label=Images reason=cms.";
  auto ws = warnings(r);
  // One warning for the folder grants and one for the folder mount. The collection mount draws
  // none.
  ASSERT_EQ(ws.size(), 2u) << r.raw;
  EXPECT_EQ(ws[0], "config.foldersUnchecked folder=0 group=Editors");
  EXPECT_EQ(ws[1].substr(0, mountWarning.size()), mountWarning);
  EXPECT_EQ(r.at("rules").as_object().at("folders_set").as_int64(), 1);
  // With the CMS answering, a grant absent from the document is removed, as the warnings test
  // shows. During the outage the Logos grant stays, so the count is zero although the document
  // dropped it.
  EXPECT_EQ(r.at("rules").as_object().at("folders_removed").as_int64(), 0);
  int64_t editorsID = live.st().GroupByName("Editors")->ID;
  std::set<std::string> keys;
  auto grants = live.st().ListAreaRules(editorsID).value();
  for (const auto& ar : grants) keys.insert(ar.Area);
  EXPECT_TRUE(keys.contains(perm::FolderKey(logos)));  // kept: it cannot be checked
  EXPECT_TRUE(keys.contains(perm::FolderKey(0)));
  // The workspace keeps its folder mount (it changes only by the reviewer whose account is gone).
  EXPECT_EQ(r.at("workspaces").as_object().at("updated"), (boost::json::array{"News desk"})) << r.raw;
  auto stored = live.st().ListWorkspaces().value();
  ASSERT_EQ(stored[0].Mounts.size(), 2u);
  // The unchecked mount keeps its place as well as its label: still second, after the collection.
  EXPECT_EQ(stored[0].Mounts[1].Kind, "folder");
  EXPECT_EQ(stored[0].Mounts[1].Label, "Images");
}

}  // namespace
}  // namespace tp::server
