/*
 * Drives the user, group and security settings endpoints through HTTP-style calls against a live
 * test server, then checks the reply, the audit log and often the store itself. The fixture
 * supplies an administrator, a signed-in browser for that account and a clock that the tests move
 * by hand. Most tests build their accounts directly in the store, act through the API as a chosen
 * caller, and compare error codes rather than messages. Steps within a test build on one another,
 * so their order matters: audit counts add up, and an account disabled or a group created early
 * shapes what later calls may do.
 */
#include <gtest/gtest.h>

#include "internal/server/admin_testing.h"
#include "internal/server/names_testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

struct Users : AdminFixture {
  static std::string userPath(int64_t id, std::string_view rest = "") {
    return "/api/v1/users/" + std::to_string(id) + std::string(rest);
  }
  // Sends the role alone, so the other fields of the account stay as they are. The role is pasted
  // into the JSON without escaping and must not hold quotes or backslashes.
  Reply setRole(const caller& c, int64_t id, std::string_view role) {
    return call(c, "PUT", userPath(id), R"({"role":")" + std::string(role) + R"("})");
  }
  // Asks the status endpoint, which also answers callers without a session and then reports a null
  // user. The raw text is searched, so the check depends on the JSON being written without spaces.
  bool signedIn(const caller& c) {
    return call(c, "GET", "/api/v1/auth/status").raw.find(R"("user":null)") == std::string::npos;
  }
};

// Walks the rule from both sides: with one local administrator, demotion and deletion are refused;
// with a second one, the first can be demoted; after that the second is the last and is protected
// in turn.
TEST_F(Users, LastLocalAdministrator) {
  // The caller signs in through single sign-on, so every local administrator can be tested.
  store::User sso = makeUser("sso-admin", "admin", "oidc");
  // A second single sign-on administrator is needed as the one to delete, because the caller
  // cannot delete its own account.
  store::User sso2 = makeUser("sso-admin2", "admin", "oidc");
  caller ssoBrowser = session(sso, false);
  // Disabling knows no such rule.
  EXPECT_EQ(call(ssoBrowser, "POST", userPath(admin.ID, "/disable")).status, 200);
  EXPECT_EQ(call(ssoBrowser, "POST", userPath(admin.ID, "/enable")).status, 200);
  // Made after the disable and enable above, as disabling revokes an account's tokens. An older
  // token would already be dead, and the 401 further down would prove nothing about the role
  // change.
  caller adminToken = token(admin);

  EXPECT_EQ(code(setRole(ssoBrowser, admin.ID, "user")), "user.lastAdmin");
  EXPECT_EQ(code(call(ssoBrowser, "DELETE", userPath(admin.ID))), "user.lastAdmin");
  // An administrator of single sign-on never counts and can always go.
  EXPECT_EQ(call(ssoBrowser, "DELETE", userPath(sso2.ID)).status, 204);

  // A second local administrator, disabled: it still counts.
  auto created = call(ssoBrowser, "POST", "/api/v1/users",
                      R"({"username":"second","password":")" + std::string(kTestPassword) + R"(","role":"admin"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  int64_t second = body(created).at("id").as_int64();
  ASSERT_EQ(call(ssoBrowser, "POST", userPath(second, "/disable")).status, 200);

  auto demoted = setRole(ssoBrowser, admin.ID, "user");
  // Passes because the second local administrator counts although disabled.
  ASSERT_EQ(demoted.status, 200) << demoted.raw;
  EXPECT_EQ(body(demoted).at("role").as_string(), "user");
  EXPECT_EQ(call(adminToken, "GET", "/api/v1/system").status, 401);  // revoked with the role change
  auto updated = auditOf("user.updated");
  // One entry, from the demotion that worked: the refused one above left no trace in the audit
  // log.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(boost::json::serialize(updated[0].Details), R"({"role":{"from":"admin","to":"user"}})");

  // The first administrator is a plain user by now, so the disabled second account is the last
  // local one and can be neither demoted nor deleted.
  EXPECT_EQ(code(setRole(ssoBrowser, second, "user")), "user.lastAdmin");
  EXPECT_EQ(code(call(ssoBrowser, "DELETE", userPath(second))), "user.lastAdmin");
  EXPECT_EQ(setRole(ssoBrowser, sso.ID, "user").status, 200);  // one's own role, within the rule
}

TEST_F(Users, TokenCreatesPlainUsersOnly) {
  caller script = token(admin);
  store::User other = makeUser("other", "user");
  // The tail of a JSON object, closing brace included. The bodies below therefore start an object
  // and leave it open.
  std::string pw = R"(,"password":")" + std::string(kTestPassword) + R"("})";

  // Blanks around the user name are trimmed, and the missing role becomes "user".
  auto plain = call(script, "POST", "/api/v1/users", R"({"username":"  plain.user ","email":"p@example.org")" + pw);
  ASSERT_EQ(plain.status, 201) << plain.raw;
  EXPECT_EQ(body(plain).at("username").as_string(), "plain.user");
  EXPECT_EQ(body(plain).at("role").as_string(), "user");
  // as_array throws on null, so this also shows that a new account has an empty list and not a
  // null one.
  EXPECT_EQ(body(plain).at("groups").as_array().size(), 0u);
  auto createdAudit = auditOf("user.created");
  ASSERT_EQ(createdAudit.size(), 1u);
  // The expected keys are in alphabetical order, not in the order in which the handler sets them,
  // which is role before email.
  EXPECT_EQ(boost::json::serialize(createdAudit[0].Details), R"({"email":"p@example.org","role":"user"})");

  EXPECT_EQ(code(call(script, "POST", "/api/v1/users", R"({"username":"boss","role":"admin")" + pw)),
            "auth.tokenNotAllowed");
  EXPECT_EQ(code(setRole(script, other.ID, "admin")), "auth.tokenNotAllowed");
  // This is also the last local administrator, yet the answer is the token error: the handler
  // tests the token before it asks the store to update.
  EXPECT_EQ(code(setRole(script, admin.ID, "user")), "auth.tokenNotAllowed");
  // The role is sent but equals the stored one, so it is no role change and the token may make the
  // edit.
  auto renamed = call(script, "PUT", userPath(other.ID), R"({"display_name":"Other One","role":"user"})");
  EXPECT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(code(call(script, "POST", userPath(other.ID, "/disable"))), "auth.tokenNotAllowed");
}

TEST_F(Users, CreateAndUpdateChecks) {
  store::User other = makeUser("other", "user");
  // A null code marks a case that succeeds and has no error code to compare.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* code;
  };
  // A bare member without braces or comma, so that a case can use it alone or after other members.
  const std::string pw = std::string(R"("password":")") + kTestPassword + "\"";
  // The refused cases change nothing, so they can share one server and one other account. "OTHER"
  // collides with "other" because user names are unique regardless of case, while the role "Admin"
  // is refused because roles are matched exactly.
  const Case cases[] = {
      {"no user name", "POST", "/api/v1/users", "{" + pw + "}", 400, "user.usernameInvalid"},
      {"bad role", "POST", "/api/v1/users", R"({"username":"x1","role":"Admin",)" + pw + "}", 400, "user.roleInvalid"},
      {"short password", "POST", "/api/v1/users", R"({"username":"x1","password":"short"})", 400,
       "auth.passwordTooShort"},
      {"taken name", "POST", "/api/v1/users", R"({"username":"OTHER",)" + pw + "}", 409, "user.usernameTaken"},
      {"not JSON", "POST", "/api/v1/users", "{", 400, "common.invalidJSON"},
      {"unknown account", "PUT", userPath(999), "{}", 404, "common.notFound"},
      {"id not a number", "GET", "/api/v1/users/abc", "", 400, "common.invalidParam"},
      {"taken name on update", "PUT", userPath(other.ID), R"({"username":"admin"})", 409, "user.usernameTaken"},
      {"bad e-mail", "PUT", userPath(other.ID), R"({"email":"@x"})", 400, "user.emailInvalid"},
      {"delete oneself", "DELETE", userPath(admin.ID), "", 400, "user.deleteSelf"},
      {"disable oneself", "POST", userPath(admin.ID, "/disable"), "", 400, "user.disableSelf"},
      {"enable oneself", "POST", userPath(admin.ID, "/enable"), "", 200, nullptr},
      {"delete unknown", "DELETE", userPath(999), "", 404, "common.notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(browser, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.raw;
    if (c.code) {
      EXPECT_EQ(code(res), c.code);
    }
  }
  // Covers every action that starts with "user.". Enabling oneself returned 200, but the account
  // was not disabled, so even that case wrote no entry.
  EXPECT_TRUE(auditOf("user.").empty());
}

TEST_F(Users, ListAndReadWithGroups) {
  store::User other = makeUser("Bertha", "user");
  store::Group g;
  g.Name = "Editors";
  // An Err converts to true when it holds an error, so ASSERT_FALSE is the check for success.
  ASSERT_FALSE(live.st().CreateGroup(g));
  ASSERT_FALSE(live.st().AddMember(g.ID, other.ID, store::OriginManual, std::nullopt));

  auto list = call(browser, "GET", "/api/v1/users");
  ASSERT_EQ(list.status, 200);
  auto rows = body(list).as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The list is sorted without regard to case: in plain byte order the capital B of "Bertha" would
  // come before "admin".
  EXPECT_EQ(rows[0].at("username").as_string(), "admin");
  EXPECT_EQ(rows[1].at("username").as_string(), "Bertha");
  EXPECT_EQ(boost::json::serialize(rows[1].at("groups")),
            R"([{"id":)" + std::to_string(g.ID) + R"(,"name":"Editors"}])");
  EXPECT_FALSE(rows[1].as_object().contains("password_hash"));

  auto one = call(browser, "GET", userPath(other.ID));
  ASSERT_EQ(one.status, 200);
  // Searching backwards from position 0 can match just at the start, so this tests that the reply
  // begins with the id.
  EXPECT_EQ(one.raw.rfind(R"({"id":)", 0), 0u);
  // Pins the layout of a row: the account's fields sit at the top level, not in a nested object,
  // and the groups follow the last of them.
  EXPECT_NE(one.raw.find(R"("scim":false,"groups":[{)"), std::string::npos) << one.raw;
}

TEST_F(Users, DisableAndEnable) {
  store::User other = makeUser("other", "user");
  // Opened before the account is disabled, so the checks below can show that an existing session
  // ends and is not revived.
  caller otherBrowser = session(other);
  std::string disable = userPath(other.ID, "/disable");

  auto res = call(browser, "POST", disable);
  ASSERT_EQ(res.status, 200) << res.raw;
  // The time can be compared exactly because the server runs on the test's clock.
  EXPECT_EQ(body(res).at("disabled_at").as_int64(), nowUnix());
  EXPECT_FALSE(signedIn(otherBrowser));
  EXPECT_EQ(call(browser, "POST", disable).status, 200);
  // The second disable returned 200 as well, but found the account already disabled and wrote no
  // further entry.
  EXPECT_EQ(auditOf("user.disabled").size(), 1u);

  res = call(browser, "POST", userPath(other.ID, "/enable"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(body(res).at("disabled_at").as_int64(), 0);
  EXPECT_EQ(auditOf("user.enabled").size(), 1u);
  EXPECT_FALSE(signedIn(otherBrowser));  // ended sessions stay gone
  auto u = live.st().GetUser(other.ID);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->DisabledBy, "");
}

TEST_F(Users, Delete) {
  store::User other = makeUser("other", "user");
  ASSERT_EQ(call(browser, "DELETE", userPath(other.ID)).status, 204);
  EXPECT_EQ(code(call(browser, "GET", userPath(other.ID))), "common.notFound");
  auto deleted = auditOf("user.deleted");
  ASSERT_EQ(deleted.size(), 1u);
  // The entry keeps the user name, so it stays readable after the account is gone.
  EXPECT_EQ(deleted[0].ObjectLabel, "other");
  EXPECT_EQ(deleted[0].Details.at("role").as_string(), "user");
}

TEST_F(Users, PasswordReset) {
  store::User other = makeUser("other", "user");
  store::Passkey pk;
  pk.UserID = other.ID;
  pk.Name = "key";
  pk.CredentialID = "cred-1";
  pk.PublicKey = "pub";
  ASSERT_FALSE(live.st().AddPasskey(pk));
  caller otherBrowser = session(other);
  // A second session of the administrator, beside browser. It shows later that resetting one's own
  // password ends the other sessions.
  caller adminElsewhere = session(admin);
  // This string hides the fixture's body() for the rest of the test.
  const std::string body = R"({"password":"a brand new secret"})";

  // Refused before anything is changed; otherwise the count of one audit entry below would not
  // hold.
  EXPECT_EQ(code(call(browser, "PUT", userPath(other.ID, "/password"), R"({"password":"short"})")),
            "auth.passwordTooShort");
  ASSERT_EQ(call(browser, "PUT", userPath(other.ID, "/password"), body).status, 204);
  EXPECT_FALSE(signedIn(otherBrowser));
  auto u = live.st().GetUser(other.ID);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(auth::CheckPassword(u->PasswordHash, "a brand new secret"));
  EXPECT_TRUE(live.st().ListPasskeys(other.ID).value_or({}).empty());
  auto audits = auditOf("user.passwordReset");
  ASSERT_EQ(audits.size(), 1u);
  // The passkey added above. The count comes from the deletion itself and goes into the audit
  // details.
  EXPECT_EQ(audits[0].Details.at("passkeys_removed").as_int64(), 1);

  // One's own reset keeps the current session only.
  ASSERT_EQ(call(browser, "PUT", userPath(admin.ID, "/password"), body).status, 204);
  EXPECT_TRUE(signedIn(browser));
  EXPECT_FALSE(signedIn(adminElsewhere));

  store::User sso = makeUser("sso", "user", "oidc");
  // The password sent is valid, so the refusal is due to the account's sign-in source alone.
  EXPECT_EQ(code(call(browser, "PUT", userPath(sso.ID, "/password"), body)), "user.passwordNotLocal");
}

TEST_F(Users, TwoFactorReset) {
  store::User with = makeUser("with", "user");
  store::User without = makeUser("without", "user");
  // Sets the second factor up directly in the store, with two recovery codes that the reset has to
  // remove.
  ASSERT_FALSE(live.st().EnableTOTP(Context::Background(), with.ID, "v1:sealed", 1, {"h1", "h2"}));
  caller withBrowser = session(with);

  ASSERT_EQ(call(browser, "POST", userPath(with.ID, "/reset-2fa")).status, 204);
  // Resetting an account that has no second factor succeeds too and is audited; had_2fa tells the
  // two cases apart.
  ASSERT_EQ(call(browser, "POST", userPath(without.ID, "/reset-2fa")).status, 204);
  EXPECT_FALSE(signedIn(withBrowser));
  auto u = live.st().GetUser(with.ID);
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->TOTPEnabled);
  // The fallback of -1 makes a failed read fail the check instead of passing for zero codes left.
  EXPECT_EQ(live.st().RecoveryCodesLeft(with.ID).value_or(-1), 0);
  auto audits = auditOf("2fa.reset");
  ASSERT_EQ(audits.size(), 2u);  // newest first
  // The newest entry comes first, so this one belongs to the account without a second factor and
  // the next to the one that had it.
  EXPECT_EQ(boost::json::serialize(audits[0].Details), R"({"had_2fa":false,"passkeys_removed":0})");
  EXPECT_EQ(boost::json::serialize(audits[1].Details), R"({"had_2fa":true,"passkeys_removed":0})");
  EXPECT_EQ(code(call(browser, "POST", userPath(999, "/reset-2fa"))), "common.notFound");
}

// ---- Groups ----

struct Groups : Users {
  Reply createGroup(const std::string& json) { return call(browser, "POST", "/api/v1/groups", json); }
  static std::string groupPath(int64_t id, std::string_view rest = "") {
    return "/api/v1/groups/" + std::to_string(id) + std::string(rest);
  }
};

TEST_F(Groups, NamesAndChanges) {
  std::string eighty;
  // Each "é" takes two bytes in UTF-8, so the name has 80 characters in 160 bytes. A limit counted
  // in bytes would refuse the last case of the table.
  for (int i = 0; i < 80; ++i) eighty += "é";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"blank name", R"({"name":"   "})", 400, "group.nameRequired"},
      {"81 characters", R"({"name":")" + eighty + R"(x"})", 400, "group.nameTooLong"},
      {"long description", R"({"name":"d","description":")" + std::string(501, 'd') + R"("})", 400,
       "group.descriptionTooLong"},
      {"80 characters", R"({"name":")" + eighty + R"("})", 201, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = createGroup(c.body);
    EXPECT_EQ(res.status, c.status) << res.raw;
    if (c.code) {
      EXPECT_EQ(code(res), c.code);
    }
  }

  // The name and description lose their outer blanks. The release state in the body is ignored on
  // creation, as the check below for false shows.
  auto res = createGroup(R"({"name":" Editors ","description":" text ","scim_allowed":true})");
  ASSERT_EQ(res.status, 201) << res.raw;
  EXPECT_EQ(body(res).at("name").as_string(), "Editors");
  EXPECT_EQ(body(res).at("description").as_string(), "text");
  EXPECT_FALSE(body(res).at("scim_allowed").as_bool());
  int64_t id = body(res).at("id").as_int64();
  // Group names are unique regardless of case, so "editors" collides with "Editors".
  EXPECT_EQ(code(createGroup(R"({"name":"editors"})")), "group.nameTaken");

  // A new case of the own name is a change; the release state changes with it.
  res = call(browser, "PUT", groupPath(id), R"({"name":"EDITORS","description":"text","scim_allowed":true})");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(body(res).at("name").as_string(), "EDITORS");
  EXPECT_TRUE(body(res).at("scim_allowed").as_bool());
  auto updated = auditOf("group.updated");
  ASSERT_EQ(updated.size(), 1u);
  // The description was sent too, but unchanged, and is missing from the details.
  EXPECT_EQ(boost::json::serialize(updated[0].Details),
            R"({"name":{"from":"Editors","to":"EDITORS"},"scim_allowed":{"from":false,"to":true}})");

  // Nothing changed: no audit entry, but the change time moves.
  live.clock.Advance(10s);
  // Leaves out scim_allowed, which must keep its state and not fall back to false.
  res = call(browser, "PUT", groupPath(id), R"({"name":"EDITORS","description":"text"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(body(res).at("updated_at").as_int64(), nowUnix());
  EXPECT_TRUE(body(res).at("scim_allowed").as_bool());
  EXPECT_EQ(auditOf("group.updated").size(), 1u);

  // A taken name changes nothing, the release state included.
  auto other = createGroup(R"({"name":"Other"})");
  int64_t otherID = body(other).at("id").as_int64();
  // Breaks the name rule and asks for a release in one request. The store is read afterwards
  // because the error reply does not carry the group.
  res = call(browser, "PUT", groupPath(otherID), R"({"name":"editors","scim_allowed":true})");
  EXPECT_EQ(code(res), "group.nameTaken");
  auto stored = live.st().GetGroup(otherID);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->SCIMAllowed);
  EXPECT_EQ(code(call(browser, "PUT", groupPath(999), R"({"name":"x"})")), "common.notFound");
}

// Names, titles and labels that people type are stored without control characters and line
// separators, wherever they are entered.
TEST_F(Groups, TypedNamesLoseLineBreaksAndControls) {
  // Line breaks, control bytes and outer blanks around the letters of one name. They are removed
  // without a substitute, so what remains is "AnnLee" and not "Ann Lee".
  const std::string typed =
      " Ann\r\n\x7f"
      "Lee\xe2\x80\xa8\xc2\x85 ";
  // Takes the object by value and adds the typed name under the given key, so each case gets a
  // fresh body. The serializer does the escaping that the control characters need.
  auto with = [&](boost::json::object o, const char* key) {
    o[key] = typed;
    return boost::json::serialize(o);
  };
  // Checked ahead of the table because the package case needs this workspace's id in its path.
  Reply ws = call(browser, "POST", "/api/v1/workspaces", with({}, "name"));
  ASSERT_EQ(ws.status, 201) << ws.raw;
  EXPECT_EQ(ws.str("name"), "AnnLee");
  struct Case {
    const char* what;
    // The pointer is a JSON pointer to where the reply repeats the name, which differs from one
    // endpoint to the next.
    std::string path, body, pointer;
  };
  const Case cases[] = {
      {"new user", "/api/v1/users", with({{"username", "ann"}, {"password", kTestPassword}}, "display_name"),
       "/display_name"},
      {"own account", "/api/v1/account", with({}, "display_name"), "/user/display_name"},
      {"group", "/api/v1/groups", with({}, "name"), "/name"},
      {"API token", "/api/v1/api-tokens", with({{"password", kTestPassword}}, "name"), "/name"},
      {"package", "/api/v1/workspaces/" + std::to_string(ws.at("id").as_int64()) + "/packages", with({}, "title"),
       "/package/title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = call(browser, c.path == "/api/v1/account" ? "PUT" : "POST", c.path, c.body);
    // Some endpoints answer 200 and others 201, so any status below 300 will do.
    ASSERT_LT(r.status, 300) << r.raw;
    boost::system::error_code ec;
    // The overload with an error code returns null for a missing path instead of throwing, which
    // lets the next check print the reply.
    const boost::json::value* v = r.json.find_pointer(c.pointer, ec);
    ASSERT_NE(v, nullptr) << r.raw;
    EXPECT_EQ(*v, "AnnLee");
  }
}

// An address is stored only when it reads as what it is and names one recipient, on the own
// account and through the users API alike.
TEST_F(Users, AddressesReadAsWhatTheyAre) {
  store::User other = makeUser("other", "user");
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    // Built with the serializer, since an address under test may hold characters that need
    // escaping.
    const std::string body = boost::json::serialize(boost::json::object{{"email", c.text}});
    for (const std::string& path : {std::string("/api/v1/account"), userPath(other.ID)}) {
      Reply r = call(browser, "PUT", path, body);
      // The account endpoint changes the caller, the users endpoint the other user; the store
      // check has to look at the matching one.
      int64_t id = path == userPath(other.ID) ? other.ID : admin.ID;
      if (c.kept) {
        EXPECT_EQ(r.status, 200) << path << r.raw;
        // Accepted addresses are stored exactly as typed.
        EXPECT_EQ(live.st().GetUser(id)->Email, c.text) << path;
      } else {
        EXPECT_EQ(r.status, 400) << path << r.raw;
        EXPECT_EQ(code(r), "user.emailInvalid") << path;
      }
      // Cleared again, so that the next address is not taken.
      ASSERT_EQ(call(browser, "PUT", path, R"({"email":""})").status, 200);
    }
  }
}

// Display names and group names lose what would make them show as something else; a joiner that a
// script or an emoji needs stays. A name with nothing left is an empty one.
TEST_F(Groups, NamesShowWhatTheyHold) {
  store::User other = makeUser("other", "user");
  // Numbers the accounts created in the loop, because each round needs a user name not yet taken.
  int n = 0;
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.in);
    const std::string display = boost::json::serialize(boost::json::object{{"display_name", c.in}});
    Reply own = call(browser, "PUT", "/api/v1/account", display);
    ASSERT_EQ(own.status, 200) << own.raw;
    // Read from the store, so this covers what was saved and not just what the reply shows.
    EXPECT_EQ(live.st().GetUser(admin.ID)->DisplayName, c.want);
    Reply changed = call(browser, "PUT", userPath(other.ID), display);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    EXPECT_EQ(live.st().GetUser(other.ID)->DisplayName, c.want);
    Reply created = call(browser, "POST", "/api/v1/users",
                         boost::json::serialize(boost::json::object{{"username", "new-" + std::to_string(++n)},
                                                                    {"password", kTestPassword},
                                                                    {"display_name", c.in}}));
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.str("display_name"), c.want);

    Reply group = createGroup(boost::json::serialize(boost::json::object{{"name", c.in}}));
    // An empty display name is fine, as the calls above show, but a group must have a name. A case
    // that cleans down to nothing is refused here and skips the renaming.
    if (c.want.empty()) {
      EXPECT_EQ(code(group), "group.nameRequired") << group.raw;
      continue;
    }
    // The groups of earlier rounds still exist, so two cases in the table must not come down to
    // the same group name, or the later one would be refused as taken.
    ASSERT_EQ(group.status, 201) << group.raw;
    EXPECT_EQ(group.str("name"), c.want);
    // The same name with a right-to-left override in front. It is removed on updates as well, and
    // the group may keep its own name without colliding with itself.
    Reply renamed = call(browser, "PUT", groupPath(group.at("id").as_int64()),
                         boost::json::serialize(boost::json::object{{"name", "\u202e" + c.in}}));
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    EXPECT_EQ(renamed.str("name"), c.want);
  }
}

TEST_F(Groups, MembershipsAndDeletion) {
  store::User other = makeUser("other", "user");
  auto res = createGroup(R"({"name":"Editors"})");
  int64_t id = body(res).at("id").as_int64();
  // Goes through the store because the endpoint adds manual memberships only.
  ASSERT_FALSE(live.st().AddMember(id, other.ID, store::OriginIdp, std::nullopt));
  std::string members = groupPath(id, "/members");
  // Leaves out expires_at when no end is given instead of sending null.
  auto add = [&](int64_t user, std::optional<int64_t> expires) {
    std::string b = R"({"user_id":)" + std::to_string(user);
    if (expires) b += R"(,"expires_at":)" + std::to_string(*expires);
    return call(browser, "POST", members, b + "}");
  };

  // An end at the present second counts as past, so this is the nearest value that is refused.
  EXPECT_EQ(code(add(other.ID, nowUnix())), "group.expiryInPast");
  EXPECT_EQ(code(add(999, std::nullopt)), "common.notFound");
  res = add(other.ID, nowUnix() + 60);
  ASSERT_EQ(res.status, 200) << res.raw;
  // In this reply the field does not reflect the memberships: it is 0 although two rows follow.
  EXPECT_EQ(body(res).at("group").at("member_count").as_int64(), 0);
  auto rows = body(res).at("members").as_array();
  // One user can hold one membership for each origin, so the manual one stands beside the "idp"
  // one and does not replace it.
  ASSERT_EQ(rows.size(), 2u);  // by user name, then origin
  EXPECT_EQ(rows[0].at("origin").as_string(), "idp");
  EXPECT_EQ(rows[1].at("origin").as_string(), "manual");
  EXPECT_EQ(rows[1].at("expires_at").as_int64(), nowUnix() + 60);
  auto added = auditOf("group.memberAdded");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(boost::json::serialize(added[0].Details),
            R"({"expires_at":)" + std::to_string(nowUnix() + 60) + R"(,"origin":"manual","user":"other"})");

  // Even an expired manual membership blocks a second one.
  live.clock.Advance(61s);
  EXPECT_EQ(code(add(other.ID, std::nullopt)), "group.alreadyMember");

  std::string remove = groupPath(id, "/members/" + std::to_string(other.ID));
  res = call(browser, "DELETE", remove);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(body(res).at("members").as_array().size(), 1u);  // the "idp" one stays
  // The manual membership is gone, and the remaining "idp" one does not count as a target for this
  // endpoint.
  EXPECT_EQ(code(call(browser, "DELETE", remove)), "common.notFound");
  ASSERT_EQ(add(other.ID, std::nullopt).status, 200);

  ASSERT_EQ(call(browser, "DELETE", groupPath(id)).status, 204);
  auto deleted = auditOf("group.deleted");
  ASSERT_EQ(deleted.size(), 1u);
  // The "idp" membership and the manual one added again just above, both of the same user.
  EXPECT_EQ(deleted[0].Details.at("members").as_int64(), 2);
  EXPECT_EQ(code(call(browser, "GET", groupPath(id))), "common.notFound");
  // Ids are never given again.
  res = createGroup(R"({"name":"Editors"})");
  // Even with the deleted group's name, the new group gets a higher id, so old audit entries
  // cannot come to point at it.
  EXPECT_GT(body(res).at("id").as_int64(), id);
}

TEST_F(Groups, SecuritySettings) {
  // Sends one of three fields; the exact reply below shows that the other two keep their values.
  auto res = call(browser, "PUT", "/api/v1/settings/security", R"({"session_hours":24})");
  ASSERT_EQ(res.status, 200) << res.raw;
  EXPECT_EQ(res.raw, "{\"require_2fa\":true,\"min_password_length\":10,\"session_hours\":24}\n");
  auto audits = auditOf("settings.security");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ObjectType, "settings");
  EXPECT_EQ(audits[0].ObjectID, "security");
  EXPECT_EQ(boost::json::serialize(audits[0].Details), R"({"session_hours":{"from":12,"to":24}})");
  // The running server already uses the new value, without a restart.
  EXPECT_EQ(live.srv->securitySettings()->SessionHours, 24);
  EXPECT_EQ(call(browser, "GET", "/api/v1/settings/security").raw, res.raw);

  // For each of the two numbers, one value that is too low and one that is too high.
  for (const char* bad : {R"({"min_password_length":7})", R"({"min_password_length":129})", R"({"session_hours":0})",
                          R"({"session_hours":721})"}) {
    SCOPED_TRACE(bad);
    auto refused = call(browser, "PUT", "/api/v1/settings/security", bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(code(refused).rfind("security.", 0), 0u);
  }
  EXPECT_EQ(call(browser, "PUT", "/api/v1/settings/security", "{}").status, 200);
  // Still the one entry from the first change: refused requests and the empty body added none.
  EXPECT_EQ(auditOf("settings.security").size(), 1u);
}

// The 401 of a session cookie tells its holder why the session ended when its account went:
// deleted or disabled. Enabled again, signed out, or any other cookie: the plain refusal, so
// that nobody learns whether an account exists.
TEST_F(Users, EndedSessionsTellTheirHolderWhy) {
  store::User del = makeUser("deleted-soon", "user");
  store::User dis = makeUser("disabled-soon", "user");
  store::User out = makeUser("signs-out", "user");
  caller delWeb = session(del), disWeb = session(dis), outWeb = session(out);
  // Shows that the cookie worked before, so the 401 below comes from the deletion.
  ASSERT_EQ(call(delWeb, "GET", "/api/v1/account").status, 200);
  ASSERT_EQ(call(browser, "DELETE", userPath(del.ID)).status, 204);
  ASSERT_EQ(call(browser, "POST", userPath(dis.ID, "/disable")).status, 200);
  ASSERT_EQ(call(outWeb, "POST", "/api/v1/auth/logout").status, 200);
  // Has the form of a session cookie, but its value was never issued.
  caller stranger{.cookie = "tp_session=not-a-session"};
  // All four get the same status; the code alone tells them apart. The first two name the reason,
  // the other two give the plain refusal.
  for (const auto& [name, who, want] : std::vector<std::tuple<std::string, caller, std::string>>{
           {"deleted", delWeb, "session.accountDeleted"},
           {"disabled", disWeb, "session.accountDisabled"},
           {"signed out", outWeb, "auth.required"},
           {"unknown cookie", stranger, "auth.required"},
       }) {
    Reply r = call(who, "GET", "/api/v1/account");
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_EQ(code(r), want) << name;
  }
  // The status read names it to the holder alone.
  EXPECT_FALSE(signedIn(delWeb));
  EXPECT_EQ(call(delWeb, "GET", "/api/v1/auth/status").str("ended"), "session.accountDeleted");
  EXPECT_EQ(call(disWeb, "GET", "/api/v1/auth/status").str("ended"), "session.accountDisabled");
  for (const caller& c : {outWeb, stranger}) {
    // A signed-out caller and one with an unknown cookie get no such field at all, so the two
    // cannot be told apart.
    EXPECT_FALSE(call(c, "GET", "/api/v1/auth/status").body.contains("ended"));
  }
  // Enabled again: the old session is still over, for the ordinary reason.
  ASSERT_EQ(call(browser, "POST", userPath(dis.ID, "/enable")).status, 200);
  // Enabling takes away the reason "disabled" but does not revive the session.
  EXPECT_EQ(code(call(disWeb, "GET", "/api/v1/account")), "auth.required");
  // Once the session's time has passed, its trace goes with the purge.
  live.clock.Advance(std::chrono::hours(24 * 400));
  // The clock has moved 400 days, well past the session's 24 hours or less, so the purge may drop
  // what is left of it.
  ASSERT_FALSE(live.st().PurgeSessions());
  // The prefix "tp_session=" has 11 characters, so substr leaves the cookie's value. The fallback
  // "?" keeps a failed read from passing for an empty result.
  EXPECT_EQ(live.st().SessionEnd(delWeb.cookie.substr(11)).value_or("?"), "");
}

}  // namespace
}  // namespace tp::server
