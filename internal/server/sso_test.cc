// Single sign-on against the fake OpenID provider, driven over HTTP like a browser with a cookie
// jar: settings, sign-in, account resolution, group memberships, logout in both directions.
#include <boost/url/parse.hpp>

#include "internal/server/admin_testing.h"
#include "internal/server/mail.h"
#include "internal/server/names_testing.h"
#include "internal/server/notify.h"
#include "internal/server/signin_testing.h"
#include "internal/server/sso.h"
#include "loginbridge/fakeop.h"

namespace tp::server {
namespace {

using boost::json::object;
using sso::testing::FakeOP;

// script() gives this value to the fake provider and settings() gives it to the server, so the two
// agree at the token request. It is also the needle searched for in raw settings replies, where it
// must not turn up.
constexpr const char* kSecret = "s3cr3t-Of-The-Client";
constexpr const char* kLogoutEvent = "http://schemas.openid.net/event/backchannel-logout";

// One fake provider serves the whole suite while each test sets up its own script. Provider state
// therefore outlives a test, and SetUp() has to rescript it or claims and routes of the previous
// test would leak in.
class SSO : public AdminFixture {
 protected:
  // Backchannel inherits this pair, so the same static pointer is filled and freed once per suite.
  // Resetting it to null after the delete leaves no dangling pointer between the two.
  static void SetUpTestSuite() { op_ = new FakeOP(); }
  static void TearDownTestSuite() {
    delete op_;
    op_ = nullptr;
  }
  // The base comes first because script() reads the time that goes into the provider's tokens from
  // the server's clock.
  void SetUp() override {
    AdminFixture::SetUp();
    script({});
  }

  // Scripts the fake provider; its tokens follow the server's clock and want kSecret.
  void script(object s) {
    // The time is taken once, when the script is set. A test that advances the clock and signs in
    // again has to call script() again, or the provider goes on issuing tokens with the old time.
    // A "now" given by the caller wins, but the secret below is overwritten in any case.
    if (!s.contains("now")) s["now"] = nowUnix();
    s["client_secret"] = kSecret;
    op_->Script(s);
  }
  std::string issuer(std::string_view path = "") const { return op_->Base() + std::string(path); }
  // Fields in extra replace the defaults of the same name, so {{"enabled", false}} changes that
  // one field and keeps issuer, client id and secret.
  object settings(object extra = {}) const {
    object o{{"enabled", true}, {"issuer", issuer()}, {"client_id", "app"}, {"client_secret", kSecret}};
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  }
  Reply put(const object& body) { return call(browser, "PUT", "/api/v1/settings/sso", boost::json::serialize(body)); }
  // Each call sends a complete set of settings, so an option left out goes back to its default: a
  // plain configure() after one with "logout_at_provider" switches that off again. A failed
  // assertion here leaves this helper but not the test that called it.
  void configure(object extra = {}) {
    Reply r = put(settings(std::move(extra)));
    ASSERT_EQ(r.status, 200) << r.raw;
  }

  // One sign-in as a browser: the start route, the provider's authorization address, the
  // callback. jar holds cookies the browser already has ("tp_session=..."). The answer of the
  // last step taken (a redirect with "sso_error" ends early).
  Reply signIn(const std::string& jar = "", std::string_view ip = "") {
    Reply start = live.request(caller{jar, "", std::string(ip)}, "GET", "/api/v1/auth/sso/login");
    std::string loc = start.headers.Get("Location");
    // The server's own refusals redirect to a relative address such as "/?sso_error=...", while
    // the provider's authorization address is absolute. The prefix test tells them apart and hands
    // the refusal to the caller as it is.
    if (start.status != 302 || loc.rfind("http", 0) != 0) return start;
    std::string flow = start.setCookie("tp_sso_flow");
    // Only the name=value part goes back in a Cookie header; the attributes after the first ";"
    // are meant for the browser.
    flow = flow.substr(0, flow.find(';'));
    auto u = boost::urls::parse_uri(loc);
    // This request goes straight to the provider, not through the server under test. Its redirect
    // is not followed: the Location header carries the callback address with state and code.
    auto a = http::Do("GET", u->encoded_host_and_port(), u->encoded_target(), {}, "", std::chrono::seconds(10));
    EXPECT_TRUE(a.ok());
    std::string back = a->Headers.Get("Location");
    auto b = boost::urls::parse_uri(back);
    std::string cookies = flow + (jar.empty() ? "" : "; " + jar);
    // The callback is replayed by path and query alone, because live.request already addresses the
    // server. The flow cookie must travel with it, since the callback checks the state against the
    // sign-in that was started.
    return live.request(caller{cookies, "", std::string(ip)}, "GET", std::string(b->encoded_target()));
  }
  static std::string location(const Reply& r) { return r.headers.Get("Location"); }
  // Asks the status route with the session cookie, so a matching name proves both that the session
  // is valid and whose it is.
  std::string whoIs(const std::string& session) {
    return live.request(caller{"tp_session=" + session}, "GET", "/api/v1/auth/status").user();
  }
  ssoState& state() { return *serverTestPeer::sso(*live.srv); }

  static FakeOP* op_;
};
FakeOP* SSO::op_ = nullptr;

// ---- Settings ----

TEST_F(SSO, SettingsSavedWithDiscoveryThenSignInOpensASession) {
  // The provider writes its issuer with a trailing "/"; the settings keep it without.
  script({{"issuer_path", "/realms/x/"}, {"claims", object{{"preferred_username", "ann"}, {"name", "Ann Lee"}}}});
  // The blanks around the address and both trailing slashes go: "  .../realms/x// " is stored as
  // ".../realms/x". The provider's "/realms/x/" is cut the same way, otherwise the two issuers
  // would not match.
  Reply saved = put(settings({{"issuer", "  " + issuer("/realms/x//") + " "}}));
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.str("issuer"), issuer("/realms/x"));
  EXPECT_EQ(saved.at("has_secret"), true);
  EXPECT_EQ(saved.str("redirect_uri"), "http://" + live.addr + "/api/v1/auth/sso/callback");
  EXPECT_EQ(saved.raw.find(kSecret), std::string::npos);
  EXPECT_EQ(call(browser, "GET", "/api/v1/settings/sso").raw.find(kSecret), std::string::npos);
  // This caller has no session. Comparing the whole serialized object makes the test fail if any
  // further setting, such as the issuer, becomes visible before sign-in.
  Reply status = live.request(caller{}, "GET", "/api/v1/auth/status");
  EXPECT_EQ(boost::json::serialize(status.at("sso")), R"({"enabled":true,"name":"SSO"})");

  Reply done = signIn();
  ASSERT_EQ(done.status, 302) << done.raw;
  EXPECT_EQ(location(done), "/");
  ASSERT_FALSE(done.session().empty());
  EXPECT_EQ(whoIs(done.session()), "ann");
  auto created = auditOf("sso.userCreated");
  ASSERT_EQ(created.size(), 1u);
  auto login = auditOf("auth.login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(boost::json::serialize(login[0].Details), R"({"created":true,"method":"sso"})");
  // The second sign-in finds the linked identity.
  Reply again = signIn();
  EXPECT_EQ(whoIs(again.session()), "ann");
  // The count staying at 1 shows that the second sign-in reused the account; the matching user
  // name alone would not prove that.
  EXPECT_EQ(auditOf("sso.userCreated").size(), 1u);
}

TEST_F(SSO, ProviderEndpointsWithAQuery) {
  // Some providers name a policy or tenant in the query of their endpoints.
  const std::string b = issuer();
  object discovery{{"authorization_endpoint", b + "/authorize?p=sign_in"},
                   {"token_endpoint", b + "/token?p=sign_in"},
                   {"userinfo_endpoint", b + "/userinfo?p=sign_in"},
                   {"jwks_uri", b + "/jwks?p=sign_in"},
                   {"end_session_endpoint", b + "/logout?p=sign_in"}};
  // The listed endpoints replace the ones the fake provider announces by itself. A client that
  // added its own parameters with a second "?" would break the authorization address.
  script({{"discovery", discovery}, {"claims", object{{"preferred_username", "ann"}}}});
  configure();
  Reply done = signIn();
  ASSERT_EQ(done.status, 302) << done.raw;
  ASSERT_FALSE(done.session().empty()) << location(done);
  EXPECT_EQ(whoIs(done.session()), "ann");
  // The parameters of a token request travel in its body, so the query has to arrive exactly as
  // the discovery document gave it.
  EXPECT_EQ(op_->Stats().at("token_requests").as_array().at(0).at("query").as_string(), "p=sign_in");
}

TEST_F(SSO, AddressesHandedOutTakeOnlyAHostAndPortFromTheRequest) {
  struct Case {
    const char* host;
    const char* base;
  } cases[] = {
      {"publish.example.com:8443", "http://publish.example.com:8443"},
      {"[::1]:8090", "http://[::1]:8090"},
      {"evil.example/phish?x=", "http://"},
      {"user@evil.example", "http://"},
      {"a:b:c", "http://"},
  };
  for (const Case& c : cases) {
    http::Header h;
    h.Set("Host", c.host);
    Reply r = live.request(browser, "GET", "/api/v1/settings/sso", "", h);
    EXPECT_EQ(r.str("post_logout_uri"), std::string(c.base) + "/") << c.host;
  }
  // Behind a proxy that reports HTTPS the scheme follows it; a stored public address wins.
  http::Header h;
  h.Set("X-Forwarded-Proto", "https");
  EXPECT_EQ(live.request(browser, "GET", "/api/v1/settings/sso", "", h).str("redirect_uri"),
            "https://" + live.addr + "/api/v1/auth/sso/callback");
  // Store calls that return an error convert to true on failure, so ASSERT_FALSE demands success
  // here and in the tests below. The two trailing slashes of the stored address must vanish before
  // the route is appended.
  ASSERT_FALSE(live.st().SetSetting("cms", R"({"public_url":"https://www.example.com//"})"));
  // The setting was written straight to the store, past the settings route, so the server has to
  // reload it before the next request can see it.
  serverTestPeer::cms(*live.srv).load();
  Reply stored = call(browser, "GET", "/api/v1/settings/sso");
  EXPECT_EQ(stored.str("backchannel_uri"), "https://www.example.com/api/v1/auth/sso/backchannel");
  EXPECT_EQ(stored.at("public_url_set"), true);
}

TEST_F(SSO, EnabledWithUnreachableProviderIsRefusedAndNothingStored) {
  // Plain http is allowed for a loopback address, so this body passes the address check and the
  // refusal really comes from the failed fetch.
  object body = settings({{"issuer", "http://127.0.0.1:1"}});
  Reply r = put(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "sso.discoveryFailed");
  EXPECT_EQ(call(browser, "GET", "/api/v1/settings/sso").str("issuer"), "");
  // The fallback "x" keeps a failed read apart from an empty setting: an error would yield "x" and
  // fail the comparison.
  EXPECT_EQ(live.st().Setting("sso").value_or("x"), "");
  // Switched off, nothing is fetched and the settings are kept.
  body["enabled"] = false;
  EXPECT_EQ(put(body).status, 200);
}

TEST_F(SSO, SettingsAreCheckedAndNormalised) {
  store::Group g{.Name = "Editors"};
  ASSERT_FALSE(live.st().CreateGroup(g));
  // Creating and then deleting the group yields an id that was once valid, which tests the lookup
  // of the group and not just the range of the number.
  store::Group gone{.Name = "Gone"};
  ASSERT_FALSE(live.st().CreateGroup(gone));
  ASSERT_FALSE(live.st().DeleteGroup(gone.ID));
  // Each row spoils one field of otherwise valid settings. The numeric rows sit just outside the
  // limits: 61 characters are refused where 60 pass further down, and 721 minutes are refused
  // where another test saves 720.
  struct Case {
    const char* name;
    object extra;
    const char* code;
  } cases[] = {
      {"no issuer", {{"issuer", " / "}}, "sso.issuerRequired"},
      {"http to another host", {{"issuer", "http://idp.example.com"}}, "sso.issuerInvalid"},
      {"client id 301 bytes", {{"client_id", std::string(301, 'c')}}, "sso.clientIDRequired"},
      {"no client id", {{"client_id", " "}}, "sso.clientIDRequired"},
      {"name of 61 characters", {{"name", std::string(61, 'n')}}, "sso.nameTooLong"},
      {"4 minutes", {{"session_minutes", 4}}, "sso.sessionInvalid"},
      {"721 minutes", {{"session_minutes", 721}}, "sso.sessionInvalid"},
      {"claim with a blank", {{"groups_claim", "my groups"}}, "sso.claimInvalid"},
      {"empty mapping value",
       {{"mappings", boost::json::array{object{{"value", " "}, {"group_id", g.ID}}}}},
       "sso.mappingValueInvalid"},
      {"deleted group",
       {{"mappings", boost::json::array{object{{"value", "x"}, {"group_id", gone.ID}}}}},
       "sso.mappingGroupInvalid"},
      {"single-label domain", {{"enforce_domains", boost::json::array{"localhost"}}}, "sso.domainInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object body = settings(c.extra);
    // Switched off, the save makes no request to the provider, so the code in the answer comes
    // from the field checks. It also shows that these checks apply to settings that are not
    // enabled.
    body["enabled"] = false;
    Reply r = put(body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), c.code);
  }
  EXPECT_EQ(live.st().Setting("sso").value_or("x"), "");

  // What should come out: 0 minutes become 60, "openid" is put before the scopes and their blanks
  // collapse, and a blank e-mail claim falls back to "email". " staff " and "staff" are one
  // mapping after trimming while "Staff" stays separate. "@Example.COM" and "example.com" merge,
  // and the blank domain goes.
  object body =
      settings({{"name", std::string(60, 'n')},
                {"session_minutes", 0},
                {"scopes", "  profile   email "},
                {"email_claim", " "},
                {"mappings", boost::json::array{object{{"value", " staff "}, {"group_id", g.ID}},
                                                object{{"value", "staff"}, {"group_id", g.ID}},
                                                object{{"value", "Staff"}, {"group_id", g.ID}}}},
                {"enforce_domains", boost::json::array{"@Example.COM", "example.com", " ", "a-b.example.org"}}});
  body["enabled"] = false;
  Reply ok = put(body);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.at("session_minutes"), 60);
  EXPECT_EQ(ok.str("scopes"), "openid profile email");
  EXPECT_EQ(ok.str("email_claim"), "email");
  // The request names groups by id alone; the group name is added for the answer. The order of the
  // mappings is kept, with the first of two equal ones surviving.
  EXPECT_EQ(boost::json::serialize(ok.at("mappings")), R"([{"value":"staff","group_id":)" + std::to_string(g.ID) +
                                                           R"(,"group_name":"Editors"},{"value":"Staff","group_id":)" +
                                                           std::to_string(g.ID) + R"(,"group_name":"Editors"}])");
  EXPECT_EQ(boost::json::serialize(ok.at("enforce_domains")), R"(["example.com","a-b.example.org"])");
  // Deleting the group drops its mappings from the stored settings.
  EXPECT_EQ(call(browser, "DELETE", "/api/v1/groups/" + std::to_string(g.ID)).status, 204);
  EXPECT_EQ(call(browser, "GET", "/api/v1/settings/sso").at("mappings").as_array().size(), 0u);
  EXPECT_EQ(live.st().Setting("sso")->find("staff"), std::string::npos);
}

TEST_F(SSO, ClientSecretIsKeptDroppedOrReplaced) {
  // Opens the secret through the server's own state. The fallback text keeps a secret that cannot
  // be opened apart from one that is empty.
  auto stored = [&] { return state().secret(*state().settings()).value_or("(unreadable)"); };
  // This object is changed step by step and sent again, so each save inherits the fields of the
  // one before. Moving a step changes what the later ones test.
  object off = settings({{"enabled", false}, {"client_secret", "first-Secret-1"}});
  std::vector<Reply> replies;
  replies.push_back(put(off));
  EXPECT_EQ(stored(), "first-Secret-1");
  off["client_secret"] = "";
  replies.push_back(put(off));  // same issuer and client: kept
  EXPECT_EQ(stored(), "first-Secret-1");
  off["clear_secret"] = true;
  off["client_secret"] = "second-Secret-2";
  replies.push_back(put(off));  // a new one wins over clearing
  EXPECT_EQ(stored(), "second-Secret-2");
  off["client_secret"] = "";
  replies.push_back(put(off));  // cleared
  EXPECT_EQ(replies.back().at("has_secret"), false);
  off["clear_secret"] = false;
  off["client_secret"] = "third-Secret-3";
  replies.push_back(put(off));
  off["client_secret"] = "";
  off["client_id"] = "other";
  replies.push_back(put(off));  // another client: dropped
  EXPECT_EQ(replies.back().at("has_secret"), false);
  // Runs over the replies of all six saves, including those where a secret was kept or replaced,
  // and searches each for all three secrets used.
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200) << r.raw;
    for (const char* s : {"first-Secret-1", "second-Secret-2", "third-Secret-3"})
      EXPECT_EQ(r.raw.find(s), std::string::npos);
  }
  // A stored secret that no longer opens refuses the save that would keep it.
  auto broken = std::make_shared<ssoSettings>(*state().settings());
  // The change is made on a copy and swapped in as the current settings, so the stored text can be
  // spoiled without going through the settings route.
  broken->SecretEnc = "v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  state().setSettings(broken);
  // The request still names client "other" and the same issuer, with an empty secret and no wish
  // to clear it. That selects the path that keeps the stored secret, which is the one that has to
  // open it.
  Reply r = put(off);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "sso.secretUnreadable");
}

// ---- Sign-in ----

TEST(SSORules, UserNameProposals) {
  ssoSettings s;
  // The candidates are tried in turn: preferred_username, then the e-mail, then "sso-" with the
  // subject. "é" leaves no usable character, so the e-mail is taken. The number 7 is no string and
  // there is no e-mail, so the result is "sso-abc". A subject of "!!" leaves nothing either, and
  // plain "sso" remains.
  struct Case {
    object claims;
    const char* want;
  } cases[] = {
      {{{"preferred_username", "John Doe!"}, {"sub", "x"}}, "John-Doe"},
      {{{"preferred_username", "  ..Ann__"}, {"sub", "x"}}, "Ann"},
      {{{"preferred_username", "é"}, {"email", "mia@example.com"}, {"sub", "x"}}, "mia@example.com"},
      {{{"preferred_username", 7}, {"sub", "abc"}}, "sso-abc"},
      {{{"preferred_username", std::string(80, 'a')}, {"sub", "x"}},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {{{"sub", "!!"}}, "sso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.claims));
    EXPECT_EQ(ssoUsername(s, c.claims), c.want);
  }
  // The claim "staff" matches groups 3, 3 and 6. The duplicate collapses, the filter turns down 6,
  // and "Staff" with group 4 is not matched because case counts, so {3} is left. The blank, the
  // number and the boolean in the claim add nothing.
  s.Mappings = {{"staff", 3}, {"staff", 3}, {"Staff", 4}, {"ops", 5}, {"staff", 6}};
  auto groups = ssoGroups(s, claimStrings(object{{"g", boost::json::array{"staff", " ", 1, true}}}, "g"),
                          [](int64_t id) { return id != 6; });
  EXPECT_EQ(groups, std::vector<int64_t>({3}));
}

TEST(SSORules, AddressesSingleSignOnMayContact) {
  struct Case {
    const char* address;
    const char* err;  // "" passes
  } cases[] = {
      {"https://idp.example.com/realms/x", ""},
      {"HTTPS://idp.example.com", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.5", ""},
      {"http://[::1]:9000/x", ""},
      {"http://idp.example.com", "address must be https"},
      {"http://10.0.0.1", "address must be https"},
      {"ftp://idp.example.com", "address must be https"},
      {"idp.example.com", "invalid address \"idp.example.com\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssoCheckURL(c.address).Text(), c.err) << c.address;
  }
  EXPECT_EQ(normalizeIssuer(" https://idp.example.com/// "), "https://idp.example.com");
  EXPECT_EQ(emailDomain("a@b@Sub.Example.COM "), "sub.example.com");
  EXPECT_EQ(emailDomain("nobody"), "");
}

TEST_F(SSO, NewAccountsGetFreeNamesAndAnUntakenAddress) {
  configure();
  live.makeUser("John-Doe");
  store::User mail = live.makeUser("holder");
  // This is the address the fake provider puts in its claims unless a script changes it. The first
  // sign-in below names no e-mail and therefore runs into this account.
  mail.Email = "ann@example.com";
  ASSERT_FALSE(live.st().UpdateUser(Context::Background(), mail));
  // The address is taken by an account that may not be linked: refused.
  script({{"claims", object{{"preferred_username", "John Doe!"}, {"sub", "s-1"}}}});
  Reply r = signIn();
  EXPECT_EQ(location(r), "/?sso_error=sso.emailInUse");
  // Without e-mail claim the account is made, with the next free name.
  script({{"claims", object{{"preferred_username", "John Doe!"}, {"sub", "s-2"}, {"email", nullptr}}}});
  r = signIn();
  EXPECT_EQ(whoIs(r.session()), "John-Doe-2");
  // A custom e-mail claim is never verified, but a new account stores it.
  configure({{"email_claim", "mail"}});
  script({{"claims",
           object{{"sub", "s-3"}, {"mail", "New@example.com"}, {"email", nullptr}, {"preferred_username", nullptr}}}});
  r = signIn();
  auto u = live.st().UserByIdentity(issuer(), "s-3");
  ASSERT_TRUE(u.ok()) << location(r);
  // With preferred_username removed, the name is proposed from the custom e-mail claim. Both
  // fields keep the capital letter as the provider sent it.
  EXPECT_EQ(u->Username, "New@example.com");
  EXPECT_EQ(u->Email, "New@example.com");
}

// An e-mail claim that is no address is left out of the account, new or refreshed, with the
// reason in the audit; the sign-in goes on.
TEST_F(SSO, EmailClaimThatIsNoAddressIsLeftOut) {
  configure();
  // The length of 13 given to the string with the zero byte is needed: three letters, the zero and
  // nine more characters. Without it the string would end at the zero and the test would send
  // plain "ann".
  const std::string bad[] = {
      "ann@idp.test\r\nBcc: x@evil.test",
      "ann\xE2\x80\xA8@idp.test",  // U+2028
      std::string("ann\0@idp.test", 13),  "ann\x1b[2J@idp.test", "not an address at all",
  };
  int n = 0;
  for (const std::string& email : bad) {
    SCOPED_TRACE(n);
    // A new subject in each round makes a new account, so n is also the number of
    // "sso.userCreated" entries expected below.
    std::string sub = "bad-" + std::to_string(++n);
    script({{"claims", object{{"sub", sub}, {"email", email}, {"email_verified", true}, {"preferred_username", sub}}}});
    Reply r = signIn();
    EXPECT_EQ(location(r), "/") << r.raw;
    auto u = live.st().UserByIdentity(issuer(), sub);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Email, "");
    auto created = auditOf("sso.userCreated");
    ASSERT_EQ(created.size(), size_t(n));
    // The audit lists the newest entry first, so front() belongs to this round's account.
    EXPECT_EQ(boost::json::serialize(created.front().Details), R"({"email":"","email_refused":"user.emailInvalid"})");
  }

  // A linked account keeps its address when a later claim is no address.
  script({{"claims", object{{"sub", "kept"}, {"email", "kept@idp.test"}, {"email_verified", true}}}});
  ASSERT_EQ(location(signIn()), "/");
  script({{"claims", object{{"sub", "kept"}, {"email", bad[0]}, {"email_verified", true}}}});
  ASSERT_EQ(location(signIn()), "/");
  EXPECT_EQ(live.st().UserByIdentity(issuer(), "kept")->Email, "kept@idp.test");
  auto login = auditOf("auth.login");
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(boost::json::serialize(login.front().Details),
            R"({"created":false,"email_refused":"user.emailInvalid","method":"sso"})");
}

// The claims meet the rules of every other way in: an address that does not read as what it is, or
// names several recipients, is left out; the display name loses what would make it show as
// something else.
TEST_F(SSO, ClaimsShowWhatTheyAre) {
  configure();
  int n = 0;
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    std::string sub = "mail-" + std::to_string(++n);
    script(
        {{"claims", object{{"sub", sub}, {"email", c.text}, {"email_verified", true}, {"preferred_username", sub}}}});
    ASSERT_EQ(location(signIn()), "/");
    auto u = live.st().UserByIdentity(issuer(), sub);
    ASSERT_TRUE(u.ok());
    // A refused address does not stop the sign-in: the account exists and its address is empty.
    EXPECT_EQ(u->Email, c.kept ? c.text : "");
  }
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.in);
    std::string sub = "name-" + std::to_string(++n);
    // Each account needs an address of its own. With the provider's default one, the second round
    // would end in "sso.emailInUse" before any display name could be compared.
    script({{"claims", object{{"sub", sub}, {"name", c.in}, {"email", sub + "@idp.test"}, {"email_verified", true}}}});
    ASSERT_EQ(location(signIn()), "/");
    EXPECT_EQ(live.st().UserByIdentity(issuer(), sub)->DisplayName, c.want);
  }
}

TEST_F(SSO, LinkingByEmailNeedsEveryCondition) {
  // The first row meets every condition, and its capital letters show that addresses are compared
  // without regard to case. Each later row breaks one condition and must be refused, not linked
  // and not given a second account.
  struct Case {
    const char* name;
    bool linkByEmail;
    bool verified;
    const char* role;
    const char* accountEmail;
    bool links;
  } cases[] = {
      {"all conditions", true, true, "user", "Ann@Example.com", true},
      {"not opted in", false, true, "user", "ann@example.com", false},
      {"unverified", true, false, "user", "ann@example.com", false},
      {"administrator", true, true, "admin", "ann@example.com", false},
      {"matched by user name only", true, true, "user", "other@example.com", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    configure({{"link_by_email", c.linkByEmail}});
    store::User acct = live.makeUser("acct" + std::to_string(n), c.role);
    acct.Email = c.accountEmail;
    // Here the provider's address equals a user name while the account holds another address. That
    // is enough to refuse the sign-in but not to link the account.
    if (std::string_view(c.name) == "matched by user name only") acct.Username = "ann@example.com";
    ASSERT_FALSE(live.st().UpdateUser(Context::Background(), acct));
    std::string sub = "link-" + std::to_string(n);
    script({{"claims", object{{"sub", sub}, {"email_verified", c.verified}}}});
    Reply r = signIn();
    if (c.links) {
      EXPECT_EQ(location(r), "/");
      auto linked = live.st().UserByIdentity(issuer(), sub);
      ASSERT_TRUE(linked.ok());
      EXPECT_EQ(linked->ID, acct.ID);
    } else {
      EXPECT_EQ(location(r), "/?sso_error=sso.emailInUse");
    }
    // The rows share one address, so an account left over would decide the next row. The second
    // deletion catches an account that the sign-in made itself instead of linking or refusing.
    ASSERT_FALSE(live.st().DeleteUser(Context::Background(), acct.ID));
    if (auto linked = live.st().UserByIdentity(issuer(), sub); linked.ok()) {
      ASSERT_FALSE(live.st().DeleteUser(Context::Background(), linked->ID));
    }
  }
}

TEST_F(SSO, ProvisionedAccountIsFoundByExternalID) {
  configure();
  store::User pre;
  pre.Username = "ann.lee";
  // "user-1" is the subject the fake provider uses by default. Linking by e-mail is not switched
  // on here, so this id is what connects the sign-in with the account.
  pre.SCIMID = "user-1";
  ASSERT_FALSE(live.st().CreateSCIMUser(pre));
  Reply r = signIn();
  EXPECT_EQ(whoIs(r.session()), "ann.lee");
  auto linked = auditOf("sso.identityLinked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(boost::json::serialize(linked[0].Details), R"({"by":"scim"})");
}

TEST_F(SSO, GroupMembershipsFollowTheProvider) {
  store::Group staff{.Name = "Staff"}, ops{.Name = "Ops"};
  ASSERT_FALSE(live.st().CreateGroup(staff));
  ASSERT_FALSE(live.st().CreateGroup(ops));
  configure({{"mappings", boost::json::array{object{{"value", "staff"}, {"group_id", staff.ID}},
                                             object{{"value", "ops"}, {"group_id", ops.ID}}}}});
  // "OPS" does not match the mapping for "ops" because case counts, so the first sign-in puts the
  // user in Staff alone.
  script({{"claims", object{{"groups", boost::json::array{"staff", "OPS"}}}}});
  Reply first = signIn();
  auto u = live.st().UserByIdentity(issuer(), "user-1");
  ASSERT_TRUE(u.ok()) << location(first);
  // An administrator's manual membership in Ops stays whatever the provider says.
  ASSERT_FALSE(live.st().AddMember(ops.ID, u->ID, "manual", std::nullopt));
  // Lists how the user belongs to a group, with one entry per origin: a membership from the
  // provider and a manual one can stand side by side. Sorting makes the comparison independent of
  // the order the store returns.
  auto origins = [&](int64_t group) {
    std::vector<std::string> out;
    for (const auto& m : live.st().GroupMembers(group).value_or(std::vector<store::Member>{})) {
      if (m.UserID == u->ID) out.push_back(m.Origin);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(origins(staff.ID), std::vector<std::string>{"idp"});
  EXPECT_EQ(origins(ops.ID), std::vector<std::string>{"manual"});

  // The later checks compare the address of the rules object. The same address means a sign-in
  // without changes did not rebuild the rules; another one means the changed memberships took
  // effect.
  auto snapshot = serverTestPeer::rules(*live.srv);
  ASSERT_TRUE(snapshot.ok());
  signIn();  // nothing changes: the snapshot stays
  EXPECT_EQ(serverTestPeer::rules(*live.srv)->get(), snapshot->get());
  script({{"claims", object{{"groups", boost::json::array{"ops"}}}}});
  signIn();
  EXPECT_EQ(origins(staff.ID), std::vector<std::string>{});
  // The provider's membership in Ops is added beside the manual one, and the one in Staff goes
  // because the claim no longer names it. The audit below therefore reports Ops as added although
  // the user was already a member.
  EXPECT_EQ(origins(ops.ID), std::vector<std::string>({"idp", "manual"}));
  EXPECT_NE(serverTestPeer::rules(*live.srv)->get(), snapshot->get());
  auto logins = auditOf("auth.login");
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(boost::json::serialize(logins[0].Details), R"({"created":false,"groups_added":[)" + std::to_string(ops.ID) +
                                                           R"(],"groups_removed":[)" + std::to_string(staff.ID) +
                                                           R"(],"method":"sso"})");
}

TEST_F(SSO, RefusalsOfTheCallback) {
  configure();
  // A disabled account is refused after its identity was found.
  Reply first = signIn();
  auto u = live.st().UserByIdentity(issuer(), "user-1");
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE(live.st().SetUserDisabled(u->ID, true, "admin"));
  EXPECT_EQ(location(signIn()), "/?sso_error=auth.accountDisabled");
  // "access_denied" is no failure of the address.
  script({{"authorize_error", "access_denied"}});
  // Twelve refusals are more than the ten that block an address below, so the unchanged answer in
  // the last rounds shows that they are not counted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(location(signIn("", "10.0.0.7")), "/?sso_error=sso.providerDenied");
  auto failed = auditOf("sso.loginFailed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(boost::json::serialize(failed[0].Details), R"({"code":"sso.cancelled","reason":"provider_error"})");
  // Ten state mismatches block the address.
  for (int i = 0; i < 10; ++i) {
    // No flow cookie is sent, so there is no started sign-in whose state could match. The address
    // differs from the one above, which keeps the two counts apart.
    Reply r = live.request(caller{"", "", "10.0.0.8"}, "GET", "/api/v1/auth/sso/callback?state=x&code=y");
    EXPECT_EQ(location(r), "/?sso_error=sso.stateInvalid");
  }
  Reply blocked = live.request(caller{"", "", "10.0.0.8"}, "GET", "/api/v1/auth/sso/login");
  EXPECT_EQ(location(blocked), "/?sso_error=auth.tooManyAttempts");
  // Switched off, both routes say so.
  object off = settings({{"enabled", false}});
  ASSERT_EQ(put(off).status, 200);
  EXPECT_EQ(location(live.request(caller{}, "GET", "/api/v1/auth/sso/login")), "/?sso_error=sso.notEnabled");
  EXPECT_EQ(location(live.request(caller{}, "GET", "/api/v1/auth/sso/callback")), "/?sso_error=sso.notEnabled");
}

TEST_F(SSO, SessionLengthIsCappedBySessionHours) {
  configure({{"session_minutes", 720}});
  ASSERT_EQ(call(browser, "PUT", "/api/v1/settings/security",
                 R"({"require_2fa":false,"min_password_length":10,"session_hours":1})")
                .status,
            200);
  Reply r = signIn();
  // 720 minutes would be 43200 seconds; the limit of one hour cuts them to 3600. The ";" in the
  // searched text ends the number, so "Max-Age=36000" would not pass.
  EXPECT_NE(r.setCookie("tp_session").find("Max-Age=3600;"), std::string::npos) << r.setCookie("tp_session");
}

TEST_F(SSO, AccountWithTOTPFinishesThroughTheSecondStep) {
  configure();
  Reply first = signIn();
  auto u = live.st().UserByIdentity(issuer(), "user-1");
  ASSERT_TRUE(u.ok());
  // TOTP set up through the account routes of that session.
  caller c{"tp_session=" + first.session()};
  Reply setup = live.request(c, "POST", "/api/v1/account/2fa/setup", "{}");
  std::string secret = setup.str("secret");
  ASSERT_FALSE(secret.empty()) << setup.raw;
  object code{{"code", oathtool(secret, live.clock.Now())}};
  ASSERT_EQ(live.request(c, "POST", "/api/v1/account/2fa/enable", boost::json::serialize(code)).status, 200);

  // 31 seconds go beyond the usual 30-second step of TOTP, so the code sent below is not the one
  // already used to switch it on. The provider is scripted again afterwards because its time would
  // otherwise lag behind.
  live.clock.Advance(std::chrono::seconds(31));
  script({});
  Reply r = signIn();
  EXPECT_EQ(location(r), "/?sso_totp=1");
  // The provider's answer alone must not open a session for this account. Until the code is
  // entered the browser holds just the interim cookie, which is limited to the sign-in routes.
  EXPECT_TRUE(r.session().empty());
  std::string totp = r.setCookie("tp_sso_totp");
  ASSERT_FALSE(totp.empty());
  EXPECT_NE(totp.find("Path=/api/v1/auth/"), std::string::npos);
  code["code"] = oathtool(secret, live.clock.Now());
  Reply done = live.request(caller{totp.substr(0, totp.find(';'))}, "POST", "/api/v1/auth/login/totp",
                            boost::json::serialize(code));
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(whoIs(done.session()), u->Username);
  // The provider's login data has to survive the second step. A back-channel logout finds sessions
  // by issuer and subject, and the sign-out reads the same record to build the provider's address.
  auto login = live.st().SessionSSO(auth::HashToken(done.session()));
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->Subject, "user-1");
}

// ---- Logout ----

TEST_F(SSO, SignOutHandsTheBrowserToTheProvider) {
  configure({{"logout_at_provider", true}});
  Reply r = signIn();
  Reply out = live.request(caller{"tp_session=" + r.session()}, "POST", "/api/v1/auth/logout");
  ASSERT_EQ(out.status, 200);
  std::string url = out.str("logout_url");
  EXPECT_EQ(url.rfind(issuer("/logout?"), 0), 0u) << url;
  // An ID token starts with "ey", the encoded form of an opening brace and quote. The check fails
  // when the hint is empty, which is what logoutURL() falls back to if the stored token cannot be
  // opened.
  EXPECT_NE(url.find("id_token_hint=ey"), std::string::npos) << url;
  EXPECT_NE(url.find("post_logout_redirect_uri="), std::string::npos) << url;
  EXPECT_NE(url.find("client_id=app"), std::string::npos) << url;
  // A password session, or the switch off: no address.
  store::User local = live.makeUser("local");
  // A session opened without the provider has no login record that matches the issuer, so
  // logoutURL() returns "" and the field is left out of the answer.
  Reply plain = live.request(caller{"tp_session=" + live.sessionToken(local)}, "POST", "/api/v1/auth/logout");
  EXPECT_FALSE(plain.body.contains("logout_url"));
  configure();
  Reply r2 = signIn();
  Reply out2 = live.request(caller{"tp_session=" + r2.session()}, "POST", "/api/v1/auth/logout");
  EXPECT_FALSE(out2.body.contains("logout_url"));
}

// Tests the logout route without a browser: token() has the fake provider sign a logout token,
// post() delivers it as the provider would, and ssoSession() writes the sessions it should end
// straight into the store.
class Backchannel : public SSO {
 protected:
  // A logout token of the fake provider.
  int serial = 0;  // every token its own jti
  std::string token(object extra) {
    object c{{"iss", issuer()},
             {"aud", "app"},
             {"iat", nowUnix()},
             {"jti", "j" + std::to_string(++serial)},
             {"events", object{{kLogoutEvent, object{}}}}};
    // A null value removes a default claim and any other value replaces it, so {"jti", nullptr}
    // yields a token without an id. Each call uses up a serial number, and two tokens are replays
    // of each other only when the same string is posted twice.
    for (auto& [k, v] : extra) {
      if (v.is_null()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    return op_->Sign(c);
  }
  Reply post(const std::string& tok, const std::string& ip = "") {
    http::Header h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!ip.empty()) h.Set("X-Forwarded-For", ip);
    // The token goes into the form unescaped. That works because a signed token consists of
    // base64url characters and dots, none of which the form decoder treats specially.
    auto res = live.call("POST", "/api/v1/auth/sso/backchannel", h, "logout_token=" + tok);
    Reply r;
    r.status = res.Status;
    r.raw = res.Body;
    r.headers = res.Headers;
    // A successful logout answers with an empty body, which does not parse; the reply's body then
    // stays empty and the status tells the outcome.
    if (auto v = json::Parse(r.raw); v.ok() && v->is_object()) r.body = v->as_object();
    return r;
  }
  // A single-sign-on session of u: its token.
  std::string ssoSession(const store::User& u, const std::string& sub, const std::string& sid) {
    auto t = live.st().CreateSessionFull(u.ID, std::chrono::hours(1), "127.0.0.1", "t", false,
                                         store::SSOLogin{issuer(), sub, sid, ""});
    EXPECT_TRUE(t.ok());
    return t.value_or("");
  }
  bool alive(const std::string& token) { return live.st().SessionUser(token).ok(); }
};

TEST_F(Backchannel, EndsTheMatchingSingleSignOnSessions) {
  configure();
  store::User ann = live.makeUser("ann", "user", "oidc");
  std::string a1 = ssoSession(ann, "sub-a", "sid-1");
  std::string a2 = ssoSession(ann, "sub-a", "sid-2");
  std::string a3 = ssoSession(ann, "sub-a", "sid-3");
  std::string pw = live.sessionToken(ann);
  notify::Hub& hub = serverTestPeer::notify(*live.srv).svc->hub();
  // The streams are registered under the hash of the session token. EndSSOSessions() reports ended
  // sessions by the same hash, which is how the handler finds the streams to close.
  auto s1 = hub.Subscribe(ann.ID, auth::HashToken(a1));
  auto s2 = hub.Subscribe(ann.ID, auth::HashToken(a2));

  // With both claims present the session id narrows the match: a1 ends while a2 of the same
  // subject stays. The later token carries the subject alone and ends whatever sessions remain.
  Reply bySid = post(token({{"sid", "sid-1"}, {"sub", "sub-a"}}));
  EXPECT_EQ(bySid.status, 200) << bySid.raw;
  EXPECT_EQ(bySid.raw, "");
  EXPECT_FALSE(bySid.headers.Get("X-TP-Build").empty());
  EXPECT_EQ(bySid.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(alive(a1));
  EXPECT_TRUE(alive(a2));
  EXPECT_TRUE(s1->Closed());
  EXPECT_FALSE(s2->Closed());

  // Sign-in switched off with issuer and client id stored: the subject's other sessions end.
  configure({{"enabled", false}});
  Reply bySub = post(token({{"sub", "sub-a"}}));
  EXPECT_EQ(bySub.status, 200) << bySub.raw;
  EXPECT_FALSE(alive(a2));
  EXPECT_FALSE(alive(a3));
  // The password session belongs to the same user but has no provider login attached, so the
  // subject does not reach it.
  EXPECT_TRUE(alive(pw));
  EXPECT_TRUE(s2->Closed());
  auto entries = auditOf("sso.backchannelLogout");
  ASSERT_EQ(entries.size(), 2u);
  // The newest entry comes first and counts the two sessions a2 and a3. The handler writes one
  // entry per user, not one per session.
  EXPECT_EQ(boost::json::serialize(entries[0].Details), R"({"sessions":2})");
  EXPECT_EQ(entries[0].UserID, ann.ID);
  // Nothing left to end: 200 without an entry.
  EXPECT_EQ(post(token({{"sub", "sub-a"}})).status, 200);
  EXPECT_EQ(auditOf("sso.backchannelLogout").size(), 2u);
}

TEST_F(Backchannel, RefusalsCarryTheFixedMessage) {
  // Nothing is configured yet. The handler checks issuer and client id before it reads the body,
  // so even an invalid token gets "sso.notEnabled".
  Reply off = post("x");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.code(), "sso.notEnabled");
  configure();
  // Whichever check fails, the answer is the same, so it does not tell the sender how far a token
  // got. A logout token must not carry a nonce, which keeps an ID token from passing as one.
  struct Case {
    const char* name;
    std::string tok;
  } cases[] = {
      {"empty", ""},
      {"other client", token({{"aud", "other"}, {"sub", "s"}})},
      {"no event", token({{"events", object{}}, {"sub", "s"}})},
      {"nonce", token({{"nonce", "n"}, {"sub", "s"}})},
      {"issued 601 s ago", token({{"iat", nowUnix() - 601}, {"sub", "s"}})},
      {"garbage", "a.b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.tok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), "sso.logoutTokenInvalid");
    EXPECT_EQ(r.str("error"), "invalid logout token");
  }
}

// The provider's configuration cannot be fetched when the token arrives (the cached one has gone):
// the refusal names the discovery, keeps the fixed message and ends no session.
TEST_F(Backchannel, ProviderDiscoveryFailing) {
  configure();
  store::User ann = live.makeUser("ann", "user", "oidc");
  std::string a1 = ssoSession(ann, "sub-a", "sid-1");
  std::string tok = token({{"sid", "sid-1"}, {"sub", "sub-a"}});
  // Drops the cached provider state. Without this the token would be verified with the
  // configuration already held, and the 503 below would go unnoticed.
  state().forget({issuer()});
  script({{"routes", object{{"/.well-known/openid-configuration", object{{"status", 503}, {"body", "down"}}}}}});
  Reply r = post(tok);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.code(), "sso.discoveryFailed");
  EXPECT_EQ(r.str("error"), "invalid logout token");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(alive(a1));
  EXPECT_TRUE(auditOf("sso.backchannelLogout").empty());

  // Once the provider answers again, the same token ends the session.
  script({});
  // The token may be used again because it is recorded after verification succeeds; the failed
  // attempt left no trace of it.
  EXPECT_EQ(post(tok).status, 200);
  EXPECT_FALSE(alive(a1));
}

TEST_F(Backchannel, AReplayedTokenEndsNothing) {
  configure();
  store::User ann = live.makeUser("ann", "user", "oidc");
  std::string first = ssoSession(ann, "sub-a", "sid-1");
  std::string tok = token({{"sid", "sid-1"}});
  ASSERT_EQ(post(tok).status, 200);
  EXPECT_FALSE(alive(first));
  // A later session of the same provider session is not ended by the same token again.
  std::string second = ssoSession(ann, "sub-a", "sid-1");
  Reply again = post(tok);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.code(), "sso.logoutTokenInvalid");
  EXPECT_TRUE(alive(second));
  // Accepted tokens are kept in the store until their window ends: a restart forgets none.
  live.restart();
  again = post(tok);
  EXPECT_EQ(again.status, 400) << again.raw;
  EXPECT_EQ(again.code(), "sso.logoutTokenInvalid");
  EXPECT_EQ(again.str("error"), "invalid logout token");
  EXPECT_TRUE(alive(second));
  // A token without "jti" could be replayed at will: refused.
  EXPECT_EQ(post(token({{"sid", "sid-1"}, {"jti", nullptr}})).code(), "sso.logoutTokenInvalid");
  EXPECT_TRUE(alive(second));
  // A new token for the same provider session does end it. This shows that the session could have
  // been ended all along and that the earlier refusals were due to the tokens.
  EXPECT_EQ(post(token({{"sid", "sid-1"}})).status, 200);
  EXPECT_FALSE(alive(second));
}

// A flood of refused tokens from many addresses writes at most two log lines a minute; the
// refusals not written are counted in the next minute's first line.
TEST_F(Backchannel, RefusalsWriteABoundedLog) {
  configure();
  // The searched words occur both in a logged refusal and in the line that sums up the unlogged
  // ones, so each of the two counts as one.
  auto lines = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find("back-channel logout"); at != std::string::npos;
         at = log.find("back-channel logout", at + 1)) {
      ++n;
    }
    return n;
  };
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(post("a.b.c", "10.6." + std::to_string(i / 100) + "." + std::to_string(i % 100)).status, 400);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(log), 1u) << log;
  EXPECT_NE(log.find("sso: back-channel logout rejected: "), std::string::npos) << log;

  live.clock.Advance(std::chrono::seconds(61));
  testing::internal::CaptureStderr();
  EXPECT_EQ(post("a.b.c", "10.6.9.9").status, 400);
  log = testing::internal::GetCapturedStderr();
  // The new refusal writes two lines: the summary of the minute before, 300 refusals less the one
  // written, which is 299, and its own.
  EXPECT_EQ(lines(log), 2u) << log;
  EXPECT_NE(log.find("sso: 299 more back-channel logouts rejected, not logged"), std::string::npos) << log;
}

TEST_F(Backchannel, UnknownKeysFetchTheKeySetAtMostOnceAMinute) {
  configure();
  script({});  // counts from here
  // Signs otherwise valid claims under a key id the provider does not publish. Each such token
  // gives the server a reason to look for new keys, and the fresh "jti" rules out a refusal as a
  // replay.
  auto unknownKey = [&] {
    object c{{"iss", issuer()},  {"aud", "app"},
             {"iat", nowUnix()}, {"jti", "x" + std::to_string(++serial)},
             {"sub", "s"},       {"events", object{{kLogoutEvent, object{}}}}};
    return op_->Sign(c, {}, "unknown");
  };
  // From 200 addresses, so the per-address limiter lets every post through.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(post(unknownKey(), "10.7." + std::to_string(i / 100) + "." + std::to_string(i % 100)).status, 400);
  }
  EXPECT_LE(op_->Hits("/jwks"), 1);
  // A minute later one more look is allowed; with sign-in switched off, none.
  live.clock.Advance(std::chrono::seconds(61));
  script({});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(unknownKey(), "10.8.0." + std::to_string(i)).status, 400);
  // Five posts cause exactly one fetch: the minute has passed, so one more look is due, and the
  // remaining four fall within the new minute.
  EXPECT_EQ(op_->Hits("/jwks"), 1);
  // (Saving the settings drops the provider's cached state: the first post loads the keys.)
  configure({{"enabled", false}});
  EXPECT_EQ(post(unknownKey(), "10.9.1.1").status, 400);
  live.clock.Advance(std::chrono::seconds(61));
  script({});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(unknownKey(), "10.9.0." + std::to_string(i)).status, 400);
  // The clock was advanced past the minute again, so the time limit would permit a fetch. Zero
  // hits can only come from sign-in being switched off.
  EXPECT_EQ(op_->Hits("/jwks"), 0);
  // The keys held still serve a valid token while sign-in is off.
  store::User ann = live.makeUser("ann", "user", "oidc");
  std::string s = ssoSession(ann, "sub-a", "sid-1");
  EXPECT_EQ(post(token({{"sid", "sid-1"}})).status, 200);
  EXPECT_FALSE(alive(s));
}

TEST_F(Backchannel, TheHundredTwentyFirstRequestOfAnAddressWaits) {
  configure();
  // The empty tokens are refused with 400, yet they count, because the handler consults the
  // limiter before it looks at the body. The last post shows that another address has its own
  // allowance.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(post("", "10.0.0.9").status, 400);
  Reply r = post("", "10.0.0.9");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "60");
  EXPECT_EQ(r.code(), "auth.tooManyAttempts");
  EXPECT_EQ(post("", "10.0.0.10").status, 400);
}

}  // namespace
}  // namespace tp::server
