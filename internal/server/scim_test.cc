// SCIM provisioning over HTTP with the bearer token: the wrapper, the filter and paging rules,
// users and groups.
#include "internal/server/scim.h"
#include "internal/http/socket_test.h"
#include "internal/server/admin_testing.h"
#include "internal/server/names_testing.h"
#include "internal/server/sso.h"

namespace tp::server {
namespace {

using boost::json::array;
using boost::json::object;

// A query value with every byte but letters and digits percent-encoded.
std::string queryText(std::string_view s) {
  std::string out;
  // The bytes have to be unsigned: isalnum is undefined for a negative char, and %02X would print
  // one as eight digits. "É" is the bytes C3 89 and becomes %C3%89.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Works with two identities: the administrator's browser session, which changes settings through
// call(), and the bearer token, which scim() sends. Tests that renew the token must store it in
// tok, because scim() reads it on each call.
class SCIM : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // The token has to come first: switching SCIM on without one is refused with
    // "scim.tokenRequired".
    Reply t = call(browser, "POST", "/api/v1/settings/scim/token");
    ASSERT_EQ(t.status, 200) << t.raw;
    tok = t.str("token");
    ASSERT_EQ(call(browser, "PUT", "/api/v1/settings/scim", R"({"enabled":true})").status, 200);
  }
  // A SCIM request with the token (or the given Authorization header).
  Reply scim(std::string_view method, std::string_view target, const std::string& body = "",
             std::optional<std::string> auth = std::nullopt, const std::string& ip = "") {
    http::Header h;
    // nullopt means the fixture's token. An empty string is a value of its own and sends no
    // credentials, which is how the tests ask for the 401.
    h.Set("Authorization", auth.value_or("Bearer " + tok));
    // Failed requests are counted by address, so a test picks an address here to keep its failures
    // apart from those of other steps.
    if (!ip.empty()) h.Set("X-Forwarded-For", ip);
    if (!body.empty()) h.Set("Content-Type", "application/scim+json");
    auto res = live.call(method, target, h, body);
    Reply r;
    r.status = res.Status;
    r.raw = res.Body;
    r.headers = res.Headers;
    // Only an object is taken over as the body. For other answers, such as the empty one of a 204,
    // body stays empty and raw has the text.
    if (auto v = json::Parse(r.raw); v.ok() && v->is_object()) r.body = v->as_object();
    return r;
  }
  Reply scim(std::string_view method, std::string_view target, const object& body) {
    return scim(method, target, boost::json::serialize(body));
  }
  // A refused creation is reported but does not end the test, since EXPECT goes on; the id
  // returned is then not usable.
  std::string createUser(object body) {
    Reply r = scim("POST", "/scim/v2/Users", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.str("id");
  }
  // Reads the account from the store and not through SCIM, so tests can look at fields such as
  // DisabledBy and at accounts SCIM no longer shows. stoll throws if the id is not a number.
  store::User user(const std::string& id) { return live.st().GetUser(std::stoll(id)).value(); }
  static std::string detail(const Reply& r) { return r.str("detail"); }

  std::string tok;
};

// ---- Rules ----

TEST(SCIMRules, Filters) {
  // The keys are lower-case and carry no filter: userName is found as "username", and emails[type
  // eq "work"].value as "emails.value".
  const std::vector<scimAttr> table = {{"username", "username"}, {"emails.value", "email"}};
  // An empty err marks a filter that is accepted. A blank filter is accepted with an empty field,
  // meaning no restriction. In the value, a backslash is dropped before a quote or another
  // backslash and kept elsewhere, so \t stays two characters. The row with "and" shows that
  // everything before the last eq is read as the attribute.
  struct Case {
    std::string filter;
    std::string field, value, err;
  } cases[] = {
      {"  ", "", "", ""},
      {R"(userName EQ "x")", "username", "x", ""},
      {R"( user Name eq  "a b" )", "username", "a b", ""},
      {R"(emails[type eq "work"].value eq "a@b")", "email", "a@b", ""},
      {R"(emails[primary eq true] eq "a@b")", "email", "a@b", ""},
      {R"(emails[type eq "home"].value eq "a@b")", "", "",
       R"(filtering by emails[type eq "home"].value is not supported)"},
      {R"(emails[value eq "x"].value eq "a@b")", "", "", R"(filtering by emails[value eq "x"].value is not supported)"},
      {R"(userName eq "q\"u\\o\te")", "username", R"(q"u\o\te)", ""},
      {R"(userName eq x)", "", "", R"(only filters of the form <attribute> eq "value" are supported)"},
      {R"(title eq "x")", "", "", "filtering by title is not supported"},
      {R"(userName ne "x")", "", "", R"(only filters of the form <attribute> eq "value" are supported)"},
      {R"(a eq "1" and b eq "2")", "", "", R"(filtering by a eq "1" and b is not supported)"},
      {std::string(100'000, 'a') + R"( eq "x)", "", "",
       R"(only filters of the form <attribute> eq "value" are supported)"},
      {"userName eq \"" + std::string(100'000, '"'), "", "",
       R"(only filters of the form <attribute> eq "value" are supported)"},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes because two of the filters are about 100,000 bytes long and would flood the
    // output of a failure.
    SCOPED_TRACE(c.filter.substr(0, 60));
    auto got = scimFilter(c.filter, table);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->first, c.field);
      EXPECT_EQ(got->second, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // The expected pair after clamping: the count is 100 when absent, at most 200, and 0 when
  // negative or no number; a start that is 0 or no number becomes 1.
  struct Page {
    std::string query;
    int64_t start, count;
  } pages[] = {{"", 1, 100},
               {"count=0", 1, 0},
               {"count=500", 1, 200},
               {"count=-3", 1, 0},
               {"startIndex=0", 1, 100},
               {"startIndex=x&count=y", 1, 0},
               {"startIndex=7&count=5", 7, 5}};
  for (const Page& p : pages) {
    http::Request r;
    // scimPaging needs nothing of a request but its query, so no server is involved here.
    r.RawQuery = p.query;
    EXPECT_EQ(scimPaging(r), std::make_pair(p.start, p.count)) << p.query;
  }
  EXPECT_EQ(scimTime(0), "1970-01-01T00:00:00Z");
}

// ---- The wrapper ----

TEST_F(SCIM, WrapperRefusesAndCounts) {
  // Shows first that the fixture's token works, so the refusals below can only come from the
  // changed header.
  EXPECT_EQ(scim("GET", "/scim/v2/Users").status, 200);
  // Lower-case scheme, another prefix, no header: 401, each counted for the address.
  for (const std::string& auth : {"bearer " + tok, std::string("Bearer tp_x"), std::string()}) {
    Reply r = scim("GET", "/scim/v2/ServiceProviderConfig", "", auth, "10.1.0.1");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(detail(r), "invalid or missing bearer token");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/scim+json; charset=utf-8");
  }
  // Bad API tokens on the JSON API count toward the same block.
  for (int i = 0; i < 7; ++i) {
    // The three refusals above and these seven make ten failures for 10.1.0.1. The next request
    // from there gets 429 although its token is valid, so the block is checked before the token
    // helps.
    EXPECT_EQ(live.request(caller{"", "tp_wrong", "10.1.0.1"}, "GET", "/api/v1/users").status, 401);
  }
  Reply blocked = scim("GET", "/scim/v2/Users", "", std::nullopt, "10.1.0.1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(detail(blocked), "too many failed requests, try again later");

  // Off: 403, no failure counted.
  ASSERT_EQ(call(browser, "PUT", "/api/v1/settings/scim", "{}").status, 200);
  // Twelve is more than the ten failures that blocked the address above. The 200 after switching
  // on again therefore proves that a 403 is not counted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(scim("GET", "/scim/v2/Users", "", std::nullopt, "10.1.0.2").status, 403);
  ASSERT_EQ(call(browser, "PUT", "/api/v1/settings/scim", R"({"enabled":true})").status, 200);
  EXPECT_EQ(scim("GET", "/scim/v2/Users", "", std::nullopt, "10.1.0.2").status, 200);

  // A new token: the old one is refused; revoking switches SCIM off.
  std::string old = tok;
  Reply fresh = call(browser, "POST", "/api/v1/settings/scim/token");
  tok = fresh.str("token");
  EXPECT_EQ(tok.rfind("scim_", 0), 0u);
  // Five characters of prefix and 43 more.
  EXPECT_EQ(tok.size(), 48u);
  // Renewing the token leaves SCIM switched on, unlike revoking it.
  EXPECT_EQ(fresh.at("enabled"), true);
  EXPECT_EQ(scim("GET", "/scim/v2/Users", "", "Bearer " + old, "10.1.0.3").status, 401);
  EXPECT_EQ(scim("GET", "/scim/v2/Users", "", std::nullopt, "10.1.0.3").status, 200);
  Reply revoked = call(browser, "DELETE", "/api/v1/settings/scim/token");
  EXPECT_EQ(revoked.at("enabled"), false);
  EXPECT_EQ(revoked.at("has_token"), false);
  // The name of who made the token outlives the token.
  EXPECT_EQ(revoked.str("token_by"), "admin");
  // 401 and not the 403 of a switched-off SCIM: with no token left, the one sent matches nothing.
  EXPECT_EQ(scim("GET", "/scim/v2/Users", "", std::nullopt, "10.1.0.3").status, 401);
  Reply on = call(browser, "PUT", "/api/v1/settings/scim", R"({"enabled":true})");
  EXPECT_EQ(on.code(), "scim.tokenRequired");
  // The plain token must not show up in the answer to its own revocation.
  EXPECT_EQ(revoked.raw.find(tok), std::string::npos);
}

// The refusals the transport writes itself, before any handler, are in SCIM's error form on a
// SCIM path, whether the header was parsed or not; elsewhere they stay plain text.
TEST_F(SCIM, TransportRefusalsAreSCIMErrors) {
  const std::string auth = "Authorization: Bearer " + tok + "\r\n";
  // The first row sends no token at all, which is fine because the header is refused before anyone
  // asks for one. The last row sends the same oversized field to a path outside SCIM and so has
  // scim set to false.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    bool scim = true;
  } const kCases[] = {
      {"a header field of 100 KB",
       "GET /scim/v2/Users HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100 << 10, 'x') + "\r\n\r\n", "431"},
      {"two Host fields", "GET /scim/v2/Users HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + auth + "\r\n", "400"},
      {"Content-Length with Transfer-Encoding",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: a\r\n" + auth +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"Transfer-Encoding gzip",
       "POST /scim/v2/Users HTTP/1.1\r\nHost: a\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\n", "501"},
      {"a header field of 100 KB elsewhere",
       "GET /api/v1/users HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100 << 10, 'x') + "\r\n\r\n", "431", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request text goes out as it stands, since a header map would not produce two Host
    // fields. Each row has its own connection, so bytes left over from a refused request cannot be
    // taken for the next one.
    http::RawConn conn(live.http->Port());
    conn.Send(c.request);
    std::string res = conn.ReadResponse();
    // Twelve characters are "HTTP/1.1 " and the three digits of the status.
    ASSERT_EQ(res.substr(0, 12), "HTTP/1.1 " + c.status) << res.substr(0, 300);
    size_t end = res.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The head keeps the line break of its last field, so the search below, which ends in a line
    // break, also finds Content-Type when it comes last.
    std::string head = res.substr(0, end + 2), body = res.substr(end + 4);
    if (!c.scim) {
      EXPECT_NE(head.find("\r\nContent-Type: text/plain"), std::string::npos) << head;
      continue;
    }
    EXPECT_NE(head.find("\r\nContent-Type: application/scim+json; charset=utf-8\r\n"), std::string::npos) << head;
    auto v = json::Parse(body);
    ASSERT_TRUE(v.ok() && v->is_object()) << body;
    EXPECT_EQ(v->at("schemas"), (array{"urn:ietf:params:scim:api:messages:2.0:Error"})) << body;
    // SCIM's error form carries the status as a string, "431" and not the number 431.
    EXPECT_EQ(v->at("status"), boost::json::value(c.status)) << body;
    EXPECT_FALSE(v->at("detail").as_string().empty()) << body;
  }
}

// Checks the limit for accepted requests as a whole, which is separate from the block for
// failures, and the rule that the time of last use is written at most once a minute.
TEST_F(SCIM, OverallLimitAndLastUseStamp) {
  ASSERT_EQ(scim("GET", "/scim/v2/Schemas").status, 200);
  EXPECT_EQ(live.st().Setting("scim_used").value_or(""), std::to_string(nowUnix()));
  live.clock.Advance(std::chrono::seconds(59));
  ASSERT_EQ(scim("GET", "/scim/v2/Schemas").status, 200);  // within the minute: not written
  // The clock has moved on by 59 seconds but the stamp still shows the first request, hence the
  // subtraction. The settings page reports the same stored value.
  EXPECT_EQ(live.st().Setting("scim_used").value_or(""), std::to_string(nowUnix() - 59));
  EXPECT_EQ(call(browser, "GET", "/api/v1/settings/scim").at("last_used_at"), nowUnix() - 59);
  // Wrong tokens use no budget.
  for (int i = 0; i < 5; ++i) scim("GET", "/scim/v2/Schemas", "", "Bearer scim_nope", "10.2.0." + std::to_string(i));
  // Starts at 3 because two accepted requests came before. The 1,200th still passes, and the one
  // after it is refused with a wait of 60 seconds.
  for (int i = 3; i <= 1200; ++i) ASSERT_EQ(scim("GET", "/scim/v2/ResourceTypes").status, 200) << i;
  Reply r = scim("GET", "/scim/v2/ResourceTypes");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "60");
}

// Bodies that are empty, cut off, not an object or too long get the same kind of refusal, and no
// account comes of them.
TEST_F(SCIM, BadBodiesStoreNothing) {
  struct Case {
    // The last body is 16 bytes of good JSON followed by 1,048,576 blanks, so its length is the
    // only thing that can be refused.
    std::string body;
  } cases[] = {{""}, {"{"}, {"[1]"}, {R"({"userName":"x"})" + std::string(1 << 20, ' ')}};
  for (const Case& c : cases) {
    Reply r = scim("POST", "/scim/v2/Users", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.str("scimType"), "invalidSyntax");
    // Only the beginning is compared, as the rest of the text depends on what is wrong with the
    // body.
    EXPECT_EQ(detail(r).rfind("invalid JSON: ", 0), 0u) << detail(r);
  }
  EXPECT_EQ(live.st().ListSCIMUsers("", "", 0, 10)->Total, 0);
}

// ---- Users ----

TEST_F(SCIM, CreatingOrTakingOverAccounts) {
  // Inactive: created disabled by "scim".
  std::string id = createUser({{"userName", "ina"}, {"active", false}});
  EXPECT_EQ(user(id).DisabledBy, "scim");
  auto created = auditOf("scim.userCreated");
  ASSERT_EQ(created.size(), 1u);
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(boost::json::serialize(created[0].Details), R"({"active":false,"email":""})");
  // Released again by a new provisioning.
  EXPECT_EQ(createUser({{"userName", "ina"}}), id);
  EXPECT_FALSE(user(id).Disabled());

  store::User sso = makeUser("sso.user", "user", "oidc");
  store::User local = makeUser("local.user", "user");
  store::User blocked = makeUser("blocked", "user", "oidc");
  // These store calls return an error or nothing, so ASSERT_FALSE means "succeeded". The account
  // is a single sign-on one like sso.user; only the "admin" as the one who disabled it makes the
  // difference below.
  ASSERT_FALSE(live.st().SetUserDisabled(blocked.ID, true, "admin"));
  store::User mailer = makeUser("mailer", "user", "oidc");
  // Gives the address to a second account, so that a later creation can match one account by name
  // and another by e-mail.
  mailer.Email = "m@example.com";
  ASSERT_FALSE(live.st().UpdateUser(Context::Background(), mailer));
  // The rows run in order and build on what is there: "ina" is an active SCIM account only because
  // it was provisioned again above, and the first row turns sso.user into a SCIM account before
  // the last one names it. The last row also gives the address as plain text, not as a list.
  struct Case {
    const char* name;
    object body;
    int status;
  } cases[] = {
      {"single-sign-on account taken over", {{"userName", "sso.user"}, {"externalId", "e-1"}}, 201},
      {"local account", {{"userName", "local.user"}}, 409},
      {"administrator", {{"userName", "admin"}}, 409},
      {"active SCIM account", {{"userName", "ina"}}, 409},
      {"disabled by an administrator", {{"userName", "blocked"}}, 409},
      {"name and e-mail on two accounts", {{"userName", "sso.user"}, {"emails", "m@example.com"}}, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = scim("POST", "/scim/v2/Users", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 409) {
      EXPECT_EQ(r.str("scimType"), "uniqueness");
    }
  }
  store::User taken = user(std::to_string(sso.ID));
  EXPECT_TRUE(taken.SCIM);
  EXPECT_EQ(taken.SCIMID, "e-1");
  // Two takeovers: "ina" when it was provisioned again, and sso.user.
  EXPECT_EQ(auditOf("scim.userAdopted").size(), 2u);
  (void)local;
}

// Follows one account through creation, PUT, PATCH and DELETE. The steps depend on each other, as
// each one checks what the step before it left in the store.
TEST_F(SCIM, AttributesAndActivation) {
  // The parts of the name are trimmed and joined with one blank. The work address is chosen
  // although it comes second, and its type "Work" is compared without regard to case.
  std::string id = createUser({{"userName", "ann"},
                               {"name", object{{"givenName", " Ann "}, {"familyName", "  Lee"}}},
                               {"emails", array{object{{"value", "home@x.org"}, {"type", "home"}},
                                                object{{"value", "work@x.org"}, {"type", "Work"}}}}});
  store::User u = user(id);
  EXPECT_EQ(u.DisplayName, "Ann Lee");
  EXPECT_EQ(u.Email, "work@x.org");
  std::string path = "/scim/v2/Users/" + id;
  // displayName wins over a formatted name, whatever the order; primary ranks first.
  Reply put = scim("PUT", path,
                   object{{"name", object{{"formatted", "F"}}},
                          {"displayName", "D"},
                          {"emails", array{object{{"value", "home@x.org"}, {"primary", "True"}},
                                           object{{"value", "w2@x.org"}, {"type", "work"}}}}});
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(user(id).DisplayName, "D");
  EXPECT_EQ(user(id).Email, "home@x.org");
  // A PUT without emails keeps the address; an empty array clears it.
  ASSERT_EQ(scim("PUT", path, object{{"displayName", "E"}}).status, 200);
  EXPECT_EQ(user(id).Email, "home@x.org");
  ASSERT_EQ(scim("PUT", path, object{{"emails", array{}}}).status, 200);
  EXPECT_EQ(user(id).Email, "");
  // A userName of blanks is an error, while one that is missing, as in the PUTs before, keeps the
  // stored name.
  Reply bad = scim("PUT", path, object{{"userName", " "}});
  EXPECT_EQ(detail(bad), "userName must not be empty");
  Reply invalid = scim("PUT", path, object{{"userName", "a b"}});
  EXPECT_EQ(invalid.str("scimType"), "invalidValue");
  EXPECT_EQ(detail(invalid), "username: 2–64 characters, letters, digits and . _ @ - only");

  // PATCH Replace active "False" deactivates; remove userName changes nothing.
  Reply off = scim("PATCH", path,
                   object{{"Operations", array{object{{"op", "Replace"}, {"path", "active"}, {"value", "False"}},
                                               object{{"op", "remove"}, {"path", "userName"}}}}});
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.at("active"), false);
  EXPECT_EQ(off.str("userName"), "ann");
  EXPECT_EQ(user(id).DisabledBy, "scim");
  Reply unknown = scim("PATCH", path, object{{"Operations", array{object{{"op", "move"}}}}});
  EXPECT_EQ(detail(unknown), "unknown operation move");
  EXPECT_EQ(detail(scim("PATCH", path, object{{"Operations", array{}}})), "Operations is required");
  // An administrator's block stays: "scim.activationIgnored".
  ASSERT_FALSE(live.st().SetUserDisabled(std::stoll(id), false, ""));
  ASSERT_FALSE(live.st().SetUserDisabled(std::stoll(id), true, "admin"));
  // The value has no path, so "active" is read as a member of the value. The request is not
  // refused; the answer simply still shows the account as inactive.
  Reply on = scim("PATCH", path,
                  object{{"Operations", array{object{{"op", "replace"}, {"value", object{{"active", true}}}}}}});
  EXPECT_EQ(on.at("active"), false);
  EXPECT_EQ(auditOf("scim.activationIgnored").size(), 1u);
  // DELETE deactivates and keeps the account.
  EXPECT_EQ(scim("DELETE", path).status, 204);
  // Looked up in the store, because SCIM itself no longer shows a deleted account.
  EXPECT_TRUE(live.st().GetUser(std::stoll(id)).ok());
  // An account given the administrator role is not found, but still listed.
  std::string adm = createUser({{"userName", "adm"}});
  // Set in the store directly, as no SCIM request gives this role.
  ASSERT_FALSE(live.st().SetRole(std::stoll(adm), "admin"));
  EXPECT_EQ(detail(scim("GET", "/scim/v2/Users/" + adm)), "user not found");
  // %20 is a blank and %22 a quote, so the filter reads userName eq "adm".
  EXPECT_EQ(scim("GET", "/scim/v2/Users?filter=" + std::string("userName%20eq%20%22adm%22")).at("totalResults"), 1);
}

// PATCH bodies in the shapes identity providers send, each on a fresh account
// (display name "Pat Doe", address pat@work.example, external id x-1).
TEST_F(SCIM, UserPatchBodies) {
  const std::string urn = "urn:ietf:params:scim:schemas:core:2.0:User:";
  // After the operations come the status and the three values the store must then hold. In refused
  // rows these are the starting values, since an operation that fails undoes nothing and stores
  // nothing: the good displayName before "nickName2" is never written. The name rows show that one
  // part alone is not enough for a display name, while two parts are put together across
  // operations.
  struct Case {
    const char* name;
    array ops;
    int status;
    std::string display, email, external;
    // Empty for accepted requests, whose answer has no scimType; Reply::str gives empty text for a
    // missing member, so one comparison serves both kinds of row.
    std::string scimType = "";
  } cases[] = {
      {"a given name alone keeps the display name",
       {object{{"op", "replace"}, {"path", "name.givenName"}, {"value", "Patricia"}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"a family name alone inside a value without path",
       {object{{"op", "Replace"}, {"value", object{{"name", object{{"familyName", "Roe"}}}}}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"both parts in two operations",
       {object{{"op", "replace"}, {"path", "name.givenName"}, {"value", "Ann"}},
        object{{"op", "replace"}, {"path", "name.familyName"}, {"value", "Lee"}}},
       200,
       "Ann Lee",
       "pat@work.example",
       "x-1"},
      {"an added home address does not replace the work one",
       {object{
           {"op", "add"}, {"path", "emails"}, {"value", array{object{{"value", "p@home.example"}, {"type", "home"}}}}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"an added home address without path",
       {object{{"op", "add"},
               {"value", object{{"emails", array{object{{"value", "p@home.example"}, {"type", "home"}}}}}}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"a replace through a home filter changes nothing",
       {object{{"op", "replace"}, {"path", R"(emails[type eq "home"].value)"}, {"value", "p@home.example"}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"a remove through a home filter changes nothing",
       {object{{"op", "remove"}, {"path", R"(emails[type eq "home"])"}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"a replace through the work filter",
       {object{{"op", "Replace"}, {"path", R"(emails[type eq "work"].value)"}, {"value", "new@work.example"}}},
       200,
       "Pat Doe",
       "new@work.example",
       "x-1"},
      {"a replace through the primary filter",
       {object{{"op", "replace"}, {"path", "emails[primary eq true].value"}, {"value", "p2@work.example"}}},
       200,
       "Pat Doe",
       "p2@work.example",
       "x-1"},
      {"an added work address",
       {object{
           {"op", "add"}, {"path", "emails"}, {"value", array{object{{"value", "w@work.example"}, {"type", "work"}}}}}},
       200,
       "Pat Doe",
       "w@work.example",
       "x-1"},
      {"a remove by the address, in another case",
       {object{{"op", "remove"}, {"path", R"(emails[value eq "PAT@Work.Example"])"}}},
       200,
       "Pat Doe",
       "",
       "x-1"},
      {"URN-qualified paths",
       {object{{"op", "replace"}, {"path", urn + "displayName"}, {"value", "Urn Name"}},
        object{{"op", "remove"}, {"path", urn + "externalId"}}},
       200,
       "Urn Name",
       "pat@work.example",
       ""},
      {"a URN-qualified member of a value without path",
       {object{{"op", "replace"}, {"value", object{{urn + "displayName", "Vee"}}}}},
       200,
       "Vee",
       "pat@work.example",
       "x-1"},
      {"attributes not kept are ignored",
       {object{{"op", "add"}, {"path", "title"}, {"value", "Boss"}},
        object{{"op", "replace"}, {"path", R"(phoneNumbers[type eq "work"].value)"}, {"value", "1"}},
        object{{"op", "add"},
               {"path", "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:employeeNumber"},
               {"value", "7"}}},
       200,
       "Pat Doe",
       "pat@work.example",
       "x-1"},
      {"an unknown path after a good one stores nothing",
       {object{{"op", "replace"}, {"path", "displayName"}, {"value", "Gone"}},
        object{{"op", "replace"}, {"path", "nickName2"}, {"value", "x"}}},
       400,
       "Pat Doe",
       "pat@work.example",
       "x-1",
       "invalidPath"},
      {"the group schema on a user",
       {object{{"op", "replace"}, {"path", "urn:ietf:params:scim:schemas:core:2.0:Group:displayName"}, {"value", "G"}}},
       400,
       "Pat Doe",
       "pat@work.example",
       "x-1",
       "invalidPath"},
      {"an unclosed filter",
       {object{{"op", "replace"}, {"path", R"(emails[type eq "work".value)"}, {"value", "a@b.c"}}},
       400,
       "Pat Doe",
       "pat@work.example",
       "x-1",
       "invalidPath"},
      {"an unknown path in a removal",
       {object{{"op", "remove"}, {"path", "costCenter"}}},
       400,
       "Pat Doe",
       "pat@work.example",
       "x-1",
       "invalidPath"},
  };
  // Numbers the user names pat0, pat1 and so on, because the accounts of earlier rows stay and a
  // second "pat" would be refused.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = createUser({{"userName", "pat" + std::to_string(n++)},
                                 {"displayName", "Pat Doe"},
                                 {"externalId", "x-1"},
                                 {"emails", array{object{{"value", "pat@work.example"}, {"type", "work"}}}}});
    // Includes the schemas member that belongs to a patch message; other tests here leave it out
    // and are accepted as well.
    Reply r = scim("PATCH", "/scim/v2/Users/" + id,
                   object{{"schemas", array{"urn:ietf:params:scim:api:messages:2.0:PatchOp"}}, {"Operations", c.ops}});
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.str("scimType"), c.scimType);
    store::User u = user(id);
    EXPECT_EQ(u.DisplayName, c.display);
    EXPECT_EQ(u.Email, c.email);
    EXPECT_EQ(u.SCIMID, c.external);
    // Free the address for the next row's account.
    u.Email = "";
    ASSERT_FALSE(live.st().UpdateSCIMUser(u));
  }
  // A PUT naming one part of the name keeps the display name too.
  std::string id = createUser({{"userName", "put"}, {"displayName", "Put Doe"}});
  ASSERT_EQ(scim("PUT", "/scim/v2/Users/" + id, object{{"name", object{{"givenName", "Pia"}}}}).status, 200);
  EXPECT_EQ(user(id).DisplayName, "Put Doe");
}

// The provider's addresses and names meet the rules of every other way in: an address that does not
// read as what it is, or names several recipients, is refused with the SCIM error form; user and
// group names lose what would make them show as something else.
TEST_F(SCIM, AddressesAndNamesShowWhatTheyAre) {
  int n = 0;
  // Each row is tried as the address of a new account. A refused address refuses the whole
  // creation, and one that is kept has to be stored byte for byte.
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.text);
    Reply r = scim("POST", "/scim/v2/Users",
                   object{{"userName", "mail-" + std::to_string(++n)}, {"emails", array{object{{"value", c.text}}}}});
    if (!c.kept) {
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.str("scimType"), "invalidValue");
      EXPECT_EQ(detail(r), "invalid e-mail address");
      continue;
    }
    ASSERT_EQ(r.status, 201) << r.raw;
    EXPECT_EQ(user(r.str("id")).Email, c.text);
  }
  // The count can start again because these user names begin with "name-" and not with "mail-".
  n = 0;
  // One account that receives every name through PUT, next to the new account made for each row.
  std::string id = createUser({{"userName", "named"}});
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.in);
    Reply created =
        scim("POST", "/scim/v2/Users", object{{"userName", "name-" + std::to_string(++n)}, {"displayName", c.in}});
    ASSERT_EQ(created.status, 201) << created.raw;
    // A name with nothing visible left is no error for a user: the account is created with an
    // empty display name.
    EXPECT_EQ(user(created.str("id")).DisplayName, c.want);
    // The parts of a name make a display name by the same rule.
    ASSERT_EQ(scim("PUT", "/scim/v2/Users/" + id,
                   object{{"name", object{{"givenName", c.in}, {"familyName", "\u200bDoe"}}}})
                  .status,
              200);
    EXPECT_EQ(user(id).DisplayName, c.want.empty() ? "Doe" : c.want + " Doe");

    Reply group = scim("POST", "/scim/v2/Groups", object{{"displayName", c.in}});
    // A group cannot do without a displayName, so a name that comes out empty is refused here,
    // where the user above was created. There is then no group for the rest of the loop body.
    if (c.want.empty()) {
      EXPECT_EQ(group.status, 400) << group.raw;
      EXPECT_EQ(group.str("scimType"), "invalidValue");
      continue;
    }
    ASSERT_EQ(group.status, 201) << group.raw;
    EXPECT_EQ(group.str("displayName"), c.want);
    std::string path = "/scim/v2/Groups/" + group.str("id");
    // U+2066 and U+2069 are invisible marks that isolate a run of text by direction. Without them
    // the name equals the stored one, so the group is renamed to its own name, which has to
    // succeed.
    ASSERT_EQ(scim("PUT", path, object{{"displayName", "\u2066" + c.in + "\u2069"}}).status, 200);
    // The same by PATCH, with U+200F, the right-to-left mark, in front.
    ASSERT_EQ(scim("PATCH", path,
                   object{{"Operations",
                           array{object{{"op", "replace"}, {"path", "displayName"}, {"value", "\u200f" + c.in}}}}})
                  .status,
              200);
    // Read again after both changes, so the check covers the stored name and not only an answer.
    EXPECT_EQ(scim("GET", path).str("displayName"), c.want);
  }
}

// Deletion through SCIM hides an account without removing it. The test checks every place where it
// could still show up, then what remains in the store, and last how it comes back.
TEST_F(SCIM, DeletedUserLeavesTheSCIMView) {
  // The external id doubles as the subject that the sign-on lookup further down searches for.
  std::string id = createUser({{"userName", "del"}, {"emails", "del@example.org"}, {"externalId", "sub-del"}});
  Reply g = scim("POST", "/scim/v2/Groups", object{{"displayName", "Team"}, {"members", array{object{{"value", id}}}}});
  ASSERT_EQ(g.status, 201) << g.raw;
  std::string path = "/scim/v2/Users/" + id;
  ASSERT_EQ(scim("DELETE", path).status, 204);
  // The four methods on the deleted account. DELETE is among them, so deleting twice gives 404 the
  // second time and not another 204.
  struct Case {
    const char* method;
    object body;
  } cases[] = {{"GET", {}},
               {"PUT", {{"displayName", "X"}}},
               {"PATCH", {{"Operations", array{object{{"op", "replace"}, {"path", "displayName"}, {"value", "X"}}}}}},
               {"DELETE", {}}};
  for (const Case& c : cases) {
    // An empty object stands for "no body"; passing it on would send "{}" with a content type.
    Reply r = c.body.empty() ? scim(c.method, path) : scim(c.method, path, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << r.raw;
    EXPECT_EQ(detail(r), "user not found") << c.method;
  }
  // The account is still in the store with this name and address, so the zero shows that the
  // search leaves out accounts no longer under SCIM.
  for (const char* f : {"userName%20eq%20%22del%22", "emails.value%20eq%20%22del@example.org%22"}) {
    EXPECT_EQ(scim("GET", std::string("/scim/v2/Users?filter=") + f).at("totalResults"), 0) << f;
  }
  // scimGroupOut skips the account because it has lost its SCIM mark; the group itself is still
  // found.
  EXPECT_EQ(scim("GET", "/scim/v2/Groups/" + g.str("id")).at("members"), array{});
  // The account stays, disabled by SCIM, and single sign-on still finds it by the subject (so no
  // new account is made for the same person); a new provisioning takes it over and enables it.
  store::User kept = user(id);
  EXPECT_EQ(kept.DisabledBy, "scim");
  auto bySubject = scimAccountFor(live.st(), "sub-del", "", false);
  ASSERT_TRUE(bySubject.ok() && bySubject->has_value());
  EXPECT_EQ((*bySubject)->ID, kept.ID);
  // Written in capitals to show that the stored "del" is found regardless of case. The answer has
  // the old id, so no second account was made.
  Reply again = scim("POST", "/scim/v2/Users", object{{"userName", "DEL"}});
  ASSERT_EQ(again.status, 201) << again.raw;
  EXPECT_EQ(again.str("id"), id);
  EXPECT_EQ(again.at("active"), true);
  EXPECT_EQ(scim("GET", path).status, 200);
}

// Names and addresses compare without regard to case for letters such as É, Ü and Ä too. This is
// checked for filters, creations and renames, for users and for groups, since each of them looks
// names up in its own way.
TEST_F(SCIM, CaseFoldingBeyondASCII) {
  std::string chloe = createUser({{"userName", "chloé.dupont"}, {"emails", "émile@example.org"}});
  std::string juergen = createUser({{"userName", "jürgen.groß"}});
  store::User local = makeUser("ölaf", "user");
  // The third row differs in more than case: "GROSS" folds to "gross", which is not "groß", so
  // nothing is found.
  struct Filter {
    const char* filter;
    int total;
  } filters[] = {
      {R"(userName eq "CHLOÉ.DUPONT")", 1},
      {R"(emails[type eq "work"].value eq "ÉMILE@EXAMPLE.ORG")", 1},
      {R"(userName eq "JÜRGEN.GROSS")", 0},  // simple folding keeps ß
  };
  for (const Filter& f : filters) {
    // The letters beyond ASCII and the quotes must be percent-encoded to pass through a query.
    Reply r = scim("GET", "/scim/v2/Users?filter=" + queryText(f.filter));
    EXPECT_EQ(r.at("totalResults"), f.total) << f.filter << " " << r.raw;
  }
  // A filter on the home address is refused rather than answered with an empty list, because only
  // one address is kept for each account.
  Reply home = scim("GET", "/scim/v2/Users?filter=" + queryText(R"(emails[type eq "home"].value eq "x@y.z")"));
  EXPECT_EQ(home.status, 400);
  EXPECT_EQ(home.str("scimType"), "invalidFilter");

  // Each body clashes with an account of another kind. In the last one the user name is free and
  // only the address is taken.
  struct Create {
    const char* name;
    object body;
  } creates[] = {
      {"user name of an active SCIM account", {{"userName", "JÜRGEN.GROß"}}},
      {"user name of a local account", {{"userName", "ÖLAF"}}},
      {"e-mail address of another account", {{"userName", "emile"}, {"emails", "ÉMILE@example.org"}}},
  };
  for (const Create& c : creates) {
    Reply r = scim("POST", "/scim/v2/Users", c.body);
    EXPECT_EQ(r.status, 409) << c.name << " " << r.raw;
    EXPECT_EQ(r.str("scimType"), "uniqueness") << c.name;
  }
  // A rename onto another account's name is refused; the own name in another case is not.
  Reply clash =
      scim("PATCH", "/scim/v2/Users/" + juergen,
           object{{"Operations", array{object{{"op", "replace"}, {"path", "userName"}, {"value", "CHLOÉ.DUPONT"}}}}});
  EXPECT_EQ(clash.status, 409) << clash.raw;
  EXPECT_EQ(detail(clash), "username already exists");
  // The only account with this name is the one being changed, so a new spelling of it is no clash.
  Reply own = scim("PUT", "/scim/v2/Users/" + chloe, object{{"userName", "Chloé.Dupont"}});
  EXPECT_EQ(own.status, 200) << own.raw;

  // Groups: a filter and a creation beside an existing SCIM group, a rename onto another group.
  Reply aerzte = scim("POST", "/scim/v2/Groups", object{{"displayName", "ärzte"}});
  ASSERT_EQ(aerzte.status, 201);
  Reply other = scim("POST", "/scim/v2/Groups", object{{"displayName", "Pflege"}});
  ASSERT_EQ(other.status, 201);
  EXPECT_EQ(scim("GET", "/scim/v2/Groups?filter=" + queryText(R"(displayName eq "ÄRZTE")")).at("totalResults"), 1);
  // Refused by the lookup scimCreateGroup makes before it writes. The rename below is refused by
  // another route, the store's ErrGroupNameTaken that renameGroup translates.
  Reply dup = scim("POST", "/scim/v2/Groups", object{{"displayName", "ÄRZTE"}});
  EXPECT_EQ(dup.status, 409) << dup.raw;
  EXPECT_EQ(dup.str("scimType"), "uniqueness");
  Reply rename =
      scim("PATCH", "/scim/v2/Groups/" + other.str("id"),
           object{{"Operations", array{object{{"op", "replace"}, {"path", "displayName"}, {"value", "ÄRZTE"}}}}});
  EXPECT_EQ(rename.status, 409) << rename.raw;
  // Still the two groups from above, so the refused creation left nothing behind.
  EXPECT_EQ(live.st().ListSCIMGroups("", "", 0, 10)->Total, 2);
  (void)local;
}

// ---- Groups ----

TEST_F(SCIM, GroupsCreatedTakenOverPatchedAndDeleted) {
  std::string ann = createUser({{"userName", "ann"}});
  std::string bob = createUser({{"userName", "bob"}});
  // An account from single sign-on that SCIM does not manage. It serves as the hand-made member
  // that must survive everything below and as an id SCIM may not name.
  store::User manual = makeUser("manual", "user", "oidc");
  store::Group editors{.Name = "Editors"};
  ASSERT_FALSE(live.st().CreateGroup(editors));
  ASSERT_FALSE(live.st().AddMember(editors.ID, manual.ID, "manual", std::nullopt));

  // Not released: 409; released: taken over, keeping its manual member.
  Reply refused = scim("POST", "/scim/v2/Groups", object{{"displayName", "editors"}});
  EXPECT_EQ(refused.status, 409);
  // scim_allowed is what releases the group: the same creation is refused before this call and
  // takes the group over after it.
  ASSERT_EQ(call(browser, "PUT", "/api/v1/groups/" + std::to_string(editors.ID),
                 R"({"name":"Editors","description":"","scim_allowed":true})")
                .status,
            200);
  // A member that is not a SCIM account: 400, nothing written.
  for (const std::string& m :
       {std::to_string(manual.ID), std::to_string(admin.ID), std::string("999"), std::string("x")}) {
    Reply r =
        scim("POST", "/scim/v2/Groups", object{{"displayName", "editors"}, {"members", array{object{{"value", m}}}}});
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_EQ(r.str("scimType"), "invalidValue");
  }
  // The members are checked before SaveSCIMGroup runs, so the group has not been taken over by one
  // of the failed attempts.
  EXPECT_EQ(live.st().SCIMGroupByID(editors.ID).ok(), false);
  Reply adopted =
      scim("POST", "/scim/v2/Groups", object{{"displayName", "editors"}, {"members", array{object{{"value", ann}}}}});
  ASSERT_EQ(adopted.status, 201) << adopted.raw;
  EXPECT_EQ(adopted.str("id"), std::to_string(editors.ID));
  // The group keeps its id and its own spelling; the "editors" of the request only served to find
  // it.
  EXPECT_EQ(adopted.str("displayName"), "Editors");
  std::string path = "/scim/v2/Groups/" + adopted.str("id");

  // The counterpart to Editors: this group comes into being through SCIM, which decides what its
  // deletion does at the end.
  Reply created = scim("POST", "/scim/v2/Groups", object{{"displayName", "Ops"}});
  ASSERT_EQ(created.status, 201);
  std::string ops = "/scim/v2/Groups/" + created.str("id");
  store::Group opsGroup = live.st().GetGroup(std::stoll(created.str("id"))).value();
  // Written straight to the settings, so the running server knows the mapping only after load()
  // below.
  ASSERT_FALSE(
      live.st().SetSetting("sso", R"({"mappings":[{"value":"ops","group_id":)" + std::to_string(opsGroup.ID) + "}]}"));
  serverTestPeer::sso(*live.srv)->load();
  // Makes sure the mapping is there now; otherwise the empty list at the end would prove nothing.
  ASSERT_EQ(serverTestPeer::sso(*live.srv)->settings()->Mappings.size(), 1u);

  // Each row starts from what the one before it left, so the order matters: {ann}, then {ann,
  // bob}, {bob} and {ann}. The two refused rows leave {ann} as it is, and the last one empties the
  // list.
  struct Case {
    const char* name;
    object op;
    int status;
    std::vector<std::string> members;  // SCIM members afterwards
  } cases[] = {
      {"add bob", {{"op", "add"}, {"path", "members"}, {"value", array{object{{"value", bob}}}}}, 200, {ann, bob}},
      {"remove by filter", {{"op", "remove"}, {"path", "members[value eq \"" + ann + "\"]"}}, 200, {bob}},
      {"replace without path",
       {{"op", "replace"}, {"value", object{{"members", array{object{{"value", ann}}}}}}},
       200,
       {ann}},
      {"filter with no number", {{"op", "remove"}, {"path", "members[value eq \"x\"]"}}, 400, {ann}},
      {"unsupported path", {{"op", "add"}, {"path", "description"}, {"value", "d"}}, 400, {ann}},
      {"remove all", {{"op", "remove"}, {"path", "members"}}, 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = scim("PATCH", path, object{{"Operations", array{c.op}}});
    EXPECT_EQ(r.status, c.status) << r.raw;
    std::vector<std::string> got;
    // Reads the members of origin "scim" only, so the manual one never appears in the expected
    // lists.
    auto members = live.st().SCIMMembers(editors.ID);
    ASSERT_TRUE(members.ok());
    for (int64_t id : *members) got.push_back(std::to_string(id));
    EXPECT_EQ(got, c.members);
  }
  // Bodies as providers send them, each from the members {ann}: an add never removes.
  const std::string urn = "urn:ietf:params:scim:schemas:core:2.0:Group:";
  // A remove with a value takes out just the accounts it lists, which empties the group here
  // because ann is its only SCIM member. In the last row bob's addition has already been gathered
  // when 999 turns out to be unknown, and is dropped with the rest of the request.
  struct Patch {
    const char* name;
    array ops;
    int status;
    std::vector<std::string> members;
  } patches[] = {
      {"add without path",
       {object{{"op", "add"}, {"value", object{{"members", array{object{{"value", bob}}}}}}}},
       200,
       {ann, bob}},
      {"Add with path members",
       {object{{"op", "Add"}, {"path", "members"}, {"value", array{object{{"value", bob}}}}}},
       200,
       {ann, bob}},
      {"add with a URN-qualified path",
       {object{{"op", "add"}, {"path", urn + "members"}, {"value", array{object{{"value", bob}}}}}},
       200,
       {ann, bob}},
      {"replace without path",
       {object{{"op", "replace"}, {"value", object{{"members", array{object{{"value", bob}}}}}}}},
       200,
       {bob}},
      {"replace with path",
       {object{{"op", "replace"}, {"path", "members"}, {"value", array{object{{"value", bob}}}}}},
       200,
       {bob}},
      {"remove with a value",
       {object{{"op", "remove"}, {"path", "members"}, {"value", array{object{{"value", ann}}}}}},
       200,
       {}},
      {"add one, remove another",
       {object{{"op", "add"}, {"path", "members"}, {"value", array{object{{"value", bob}}}}},
        object{{"op", "remove"}, {"path", "members[value eq \"" + ann + "\"]"}}},
       200,
       {bob}},
      {"an add to a filtered path",
       {object{{"op", "add"}, {"path", "members[value eq \"" + ann + "\"]"}, {"value", "x"}}},
       400,
       {ann}},
      {"an unknown member after an add stores nothing",
       {object{{"op", "add"}, {"path", "members"}, {"value", array{object{{"value", bob}}}}},
        object{{"op", "add"}, {"path", "members"}, {"value", array{object{{"value", "999"}}}}}},
       400,
       {ann}},
  };
  for (const Patch& c : patches) {
    SCOPED_TRACE(c.name);
    // Resets the list whatever the row before did. A PUT that has only members leaves the group's
    // name alone.
    ASSERT_EQ(scim("PUT", path, object{{"members", array{object{{"value", ann}}}}}).status, 200);
    Reply r = scim("PATCH", path, object{{"Operations", c.ops}});
    EXPECT_EQ(r.status, c.status) << r.raw;
    std::vector<std::string> got;
    std::vector<int64_t> ids = live.st().SCIMMembers(editors.ID).value();
    for (int64_t id : ids) got.push_back(std::to_string(id));
    EXPECT_EQ(got, c.members);
  }
  Reply renamed =
      scim("PATCH", path,
           object{{"Operations",
                   array{object{{"op", "replace"}, {"path", urn + "displayName"}, {"value", "Editorial"}}}}});
  EXPECT_EQ(renamed.str("displayName"), "Editorial") << renamed.raw;
  ASSERT_EQ(scim("PATCH", path, object{{"Operations", array{object{{"op", "remove"}, {"path", "members"}}}}}).status,
            200);

  // Reads members of every origin, so the one left is the manual member, untouched by all the
  // replacing and removing.
  auto all = live.st().GroupMembers(editors.ID).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Origin, "manual");

  // Deleting: mode 2 is handed back, mode 1 deleted with its mappings.
  EXPECT_EQ(scim("DELETE", path).status, 204);
  EXPECT_EQ(scim("GET", path).status, 404);
  // The group was taken over, so deleting it only ends SCIM's hold on it: SCIM answers 404 while
  // the store still has it.
  EXPECT_TRUE(live.st().GetGroup(editors.ID).ok());
  // The first entry is the right one, as no other group has been deleted up to here.
  EXPECT_EQ(boost::json::serialize(auditOf("scim.groupDeleted")[0].Details), R"({"deleted":false})");
  EXPECT_EQ(scim("DELETE", ops).status, 204);
  EXPECT_FALSE(live.st().GetGroup(opsGroup.ID).ok());
  // There was no load() after the deletion, so the mapping must have been dropped from the
  // settings in use as well.
  EXPECT_TRUE(serverTestPeer::sso(*live.srv)->settings()->Mappings.empty());
}

}  // namespace
}  // namespace tp::server

namespace tp::server {
namespace {

// An identity provider's sequence replayed by a scripted client (Python's urllib) over HTTP.
struct SCIMClient : AdminFixture {};

// Runs a client from outside the program against the live server, with an administrator's session.
// What the script checks is its own matter; the test looks only at how it ended and at its output,
// which is shown when something fails.
TEST_F(SCIMClient, ReplaysAnIdentityProvidersSequence) {
  // timeout ends a script that hangs after 120 seconds. The script gets the bare session value,
  // without the cookie's name, and 2>&1 brings its error messages into the output read below.
  std::string cmd = "timeout 120 python3 " TP_SERVER_TESTDATA "/scim_client.py http://" + live.addr + " " +
                    browser.cookie.substr(std::string("tp_session=").size()) + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  // Waits for the script and returns its status, which is also not zero when timeout had to stop
  // it.
  int rc = pclose(f);
  EXPECT_EQ(rc, 0) << out;
  // Wants "ok" on a line of its own with output before it, so a script that stops early with
  // status 0 does not pass.
  EXPECT_NE(out.find("\nok\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tp::server
