/*
 * Drives the API token routes through the fixture's requests: the administrator's browser session
 * creates, lists and deletes tokens, while a second caller holds nothing but the bearer token. The
 * tests create their tokens through one helper and then check the reply, the later listing and,
 * for the life cycle and the revoking, the audit entries. Expiry is checked to the second by
 * moving the live server's clock by hand, which also outlives the browser session, so that one is
 * renewed on the way.
 */
#include <gtest/gtest.h>

#include "internal/server/admin_testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

struct Tokens : AdminFixture {
  // Returns the reply unchecked, so that refusals can be tested with it too. The password goes
  // along because creation steps up before it looks at name or validity.
  Reply create(const std::string& name, int64_t days, const std::string& password = kTestPassword) {
    boost::json::object b;
    b["name"] = name;
    b["expires_days"] = days;
    b["password"] = password;
    return call(browser, "POST", "/api/v1/api-tokens", boost::json::serialize(b));
  }
  boost::json::array list() {
    auto res = call(browser, "GET", "/api/v1/api-tokens");
    EXPECT_EQ(res.status, 200) << res.raw;
    return body(res).at("tokens").as_array();
  }
};

TEST_F(Tokens, Lifecycle) {
  // The exact comparison of expires_at below needs the clock to stand still between this reading
  // and the creation.
  int64_t created = nowUnix();
  auto res = create("deploy script", 1);
  ASSERT_EQ(res.status, 201) << res.raw;
  auto out = body(res).as_object();
  std::string token(out.at("token").as_string());
  // 3 characters of "tp_" and 43 of random text.
  EXPECT_EQ(token.size(), 46u);
  EXPECT_EQ(token.rfind("tp_", 0), 0u);
  // The prefix kept for recognition is "tp_" and the first 7 random characters.
  EXPECT_EQ(out.at("prefix").as_string(), token.substr(0, 10));
  EXPECT_EQ(out.at("expires_at").as_int64(), created + 86400);
  EXPECT_EQ(out.at("username").as_string(), "admin");
  // A token that is not revoked carries 0 here, whereas a missing expiry is null.
  EXPECT_EQ(out.at("revoked_at").as_int64(), 0);
  EXPECT_FALSE(out.at("expired").as_bool());
  EXPECT_TRUE(out.at("active").as_bool());

  auto audits = auditOf("token.created");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ObjectLabel, "deploy script");
  EXPECT_EQ(audits[0].Details.at("expires_days").as_int64(), 1);
  EXPECT_EQ(audits[0].Details.at("prefix").as_string(), token.substr(0, 10));

  // The bearer token reaches the system endpoint but no session-only route.
  caller script{"", token};
  auto sys = call(script, "GET", "/api/v1/system");
  ASSERT_EQ(sys.status, 200) << sys.raw;
  // Compares the raw text, so the order of the fields counts as well.
  EXPECT_EQ(sys.raw.rfind(R"({"version":"test","build_date":"","commit":)", 0), 0u) << sys.raw;
  EXPECT_EQ(body(sys).at("schema_version").as_int64(), 21);
  EXPECT_EQ(body(sys).at("user").as_string(), "admin");
  EXPECT_EQ(code(call(script, "GET", "/api/v1/api-tokens")), "auth.tokenNotAllowed");

  // The listing never shows the token text.
  auto tokens = list();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].as_object().contains("token"));

  // Valid up to the last second of its day.
  live.clock.Advance(86399s);
  // 86399 seconds after creation is one short of expires_at; a token is expired as soon as the
  // clock equals it.
  EXPECT_EQ(call(script, "GET", "/api/v1/system").status, 200);
  live.clock.Advance(1s);
  EXPECT_EQ(call(script, "GET", "/api/v1/system").status, 401);
  browser = session(admin);  // the first one has expired meanwhile
  tokens = list();
  EXPECT_TRUE(tokens[0].at("expired").as_bool());
  // Expiry alone ends "active"; this token was never revoked.
  EXPECT_FALSE(tokens[0].at("active").as_bool());
}

TEST_F(Tokens, RevokeAndRemove) {
  auto res = create("forever", 0);
  ASSERT_EQ(res.status, 201) << res.raw;
  // 0 days leaves the expiry unset instead of making the token expire at once.
  EXPECT_TRUE(body(res).at("expires_at").is_null());
  caller script{"", std::string(body(res).at("token").as_string())};
  std::string path = "/api/v1/api-tokens/" + std::to_string(body(res).at("id").as_int64());
  EXPECT_EQ(call(script, "GET", "/api/v1/system").status, 200);

  // Without "remove=1" the token is only marked revoked, so the listing still holds it.
  EXPECT_EQ(call(browser, "DELETE", path).status, 204);
  EXPECT_EQ(call(script, "GET", "/api/v1/system").status, 401);
  auto tokens = list();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(tokens[0].at("revoked_at").as_int64(), 0);
  EXPECT_FALSE(tokens[0].at("active").as_bool());

  // Revoking again is answered alike and audited again.
  EXPECT_EQ(call(browser, "DELETE", path).status, 204);
  auto revoked = auditOf("token.revoked");
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0].ObjectLabel, "forever");
  EXPECT_TRUE(revoked[0].Details.empty());

  EXPECT_EQ(call(browser, "DELETE", path + "?remove=1").status, 204);
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(auditOf("token.removed").size(), 1u);
  // Once removed, the token is missed before any revoking starts; the id "x" already fails as a
  // path parameter.
  EXPECT_EQ(code(call(browser, "DELETE", path)), "common.notFound");
  EXPECT_EQ(code(call(browser, "DELETE", "/api/v1/api-tokens/x")), "common.invalidParam");
}

TEST_F(Tokens, CreationChecks) {
  struct Case {
    const char* name;
    std::string tokenName;
    int64_t days;
    std::string password;
    int status;
    const char* code;
  };
  // Exactly the longest name allowed; one more character is refused.
  const std::string eighty(80, 'n');
  // The checks run in the order password, name, validity: the first case breaks all three and is
  // answered for the password.
  const Case cases[] = {
      {"wrong password comes first", "", -1, "wrong", 403, "auth.wrongPassword"},
      {"blank name", "   ", 1, kTestPassword, 400, "token.nameInvalid"},
      {"81 characters", eighty + "n", 1, kTestPassword, 400, "token.nameInvalid"},
      {"name checked before validity", "", 3651, kTestPassword, 400, "token.nameInvalid"},
      {"3651 days", "x", 3651, kTestPassword, 400, "token.expiryInvalid"},
      {"negative days", "x", -1, kTestPassword, 400, "token.expiryInvalid"},
      {"3650 days", "x", 3650, kTestPassword, 201, nullptr},
      {"80 characters with blanks", "  " + eighty + " ", 0, kTestPassword, 201, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = create(c.tokenName, c.days, c.password);
    EXPECT_EQ(res.status, c.status) << res.raw;
    if (c.code) {
      EXPECT_EQ(code(res), c.code);
    }
  }
  auto tokens = list();
  ASSERT_EQ(tokens.size(), 2u);  // only the two accepted ones were stored
  // The blanks were cut before the length was checked, and the token created last is expected
  // first.
  EXPECT_EQ(tokens[0].at("name").as_string(), eighty);
  EXPECT_EQ(body(create("", 1)).at("params").at("max").as_int64(), 80);
  EXPECT_EQ(body(create("x", 9999)).at("params").at("max").as_int64(), 3650);
}

}  // namespace
}  // namespace tp::server
