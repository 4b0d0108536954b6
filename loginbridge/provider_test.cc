/*
 * Covers how an identity is built from claims and then judged by a provider's e-mail policy, along
 * with the address rules, error texts, query helpers, PKCE and sealed flow cookie that surround a
 * sign-in. The work is done in memory, with no network or server. Tables of cases fix exact error
 * codes, texts and parameters, so a change in wording or in the order of checks shows up here. The
 * cookie test follows one record through flowKey, seal and open, then varies one input at a time.
 */
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

TEST(SsoProvider, CheckAppliesTheEmailPolicyInOrder) {
  // hd defaults to empty, which stands for an account without a hosted domain.
  const auto id = [](std::string email, bool verified, std::string hd = "") {
    Identity i;
    i.Email = std::move(email);
    i.EmailVerified = verified;
    i.HostedDomain = std::move(hd);
    return i;
  };
  // The strictest default: an address is required and must be verified, but its domain does not
  // matter. The providers below each change one setting, or build on one already changed.
  Provider any;
  Provider optional;
  optional.EmailOptional = true;
  // Combines two settings that pull against each other. The domain list wins, so a missing address
  // is an error again despite EmailOptional.
  Provider optionalDomains = optional;
  optionalDomains.AllowedDomains = {"example.com"};
  Provider trusting;
  trusting.TrustEmail = true;
  Provider domains;
  domains.AllowedDomains = {"example.com", "example.org"};
  Provider google = domains;
  google.Issuer = std::string(GoogleIssuer);
  Provider googleLike = domains;
  // The issuer is compared as exact text. With its trailing slash this one is not taken for
  // Google, so no hosted domain is asked for.
  googleLike.Issuer = "https://accounts.google.com/";

  struct Case {
    const char* name;
    // A reference to one of the providers above, which therefore have to outlive the table.
    const Provider& p;
    Identity in;
    std::string code;  // "" passes
    std::string msg;
    boost::json::object params;
  } cases[] = {
      {"no email", any, id("", true), CodeEmailMissing, "the provider sent no email address", {}},
      {"no email, optional", optional, id("", true), "", "", {}},
      {"no @ counts as missing and is cleared", optional, id("none", true), "", "", {}},
      {"no email, optional but domains",
       optionalDomains,
       id("", true),
       CodeEmailMissing,
       "the provider sent no email address",
       {}},
      {"unverified",
       any,
       id("a@example.com", false),
       CodeEmailUnverified,
       "the provider did not confirm the email address",
       {{"email", "a@example.com"}}},
      {"unverified but trusted", trusting, id("a@example.com", false), "", "", {}},
      {"domain allowed", domains, id("a@EXAMPLE.org", true), "", "", {}},
      {"domain not allowed",
       domains,
       id("a@evil.com", true),
       CodeDomainNotAllowed,
       "accounts of evil.com are not allowed",
       {{"domain", "evil.com"}}},
      {"last @ decides",
       domains,
       id("a@example.com@evil.com", true),
       CodeDomainNotAllowed,
       "accounts of evil.com are not allowed",
       {{"domain", "evil.com"}}},
      {"google without hd",
       google,
       id("a@example.com", true),
       CodeDomainNotAllowed,
       "only accounts of the company's Google Workspace are allowed",
       {{"domain", "example.com"}}},
      {"google with another hd",
       google,
       id("a@example.com", true, "gmail.com"),
       CodeDomainNotAllowed,
       "only accounts of the company's Google Workspace are allowed",
       {{"domain", "example.com"}}},
      {"google hd lower-cased", google, id("a@example.com", true, "Example.ORG"), "", "", {}},
      {"hd only for the google issuer", googleLike, id("a@example.com", true), "", "", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Check may change the identity it is given, so it works on a copy and the table keeps its
    // input.
    Identity in = c.in;
    Err e = c.p.Check(in);
    EXPECT_EQ(ErrorCode(e), c.code);
    // A passing case has no message or parameters to compare.
    if (c.code.empty()) continue;
    EXPECT_EQ(e.Text(), c.msg);
    EXPECT_EQ(ErrorParams(e), c.params);
  }
  // The table looks at the returned error alone; here the identity itself is examined after a
  // tolerated address without an @.
  Identity none = id("none", true);
  ASSERT_TRUE(optional.Check(none).ok());
  EXPECT_EQ(none.Email, "");
  EXPECT_FALSE(none.EmailVerified);
}

TEST(SsoProvider, IdentityFromClaims) {
  // Each claim probes one leniency: blanks around the address, a flag sent as text, a name of the
  // wrong type, a list with unusable entries, and a single role in place of a list.
  const boost::json::value claims = boost::json::parse(R"({
    "sub": "u1", "email": "  Ann@Example.COM \n", "email_verified": "TRUE", "name": 7,
    "preferred_username": "ann", "hd": "example.com", "sid": "s1",
    "groups": ["editors", 5, "", "  spaced "], "roles": "admin"})");
  const Identity id = identityFrom("corp", claims.get_object());
  EXPECT_EQ(id.Provider, "corp");
  EXPECT_EQ(id.Subject, "u1");
  EXPECT_EQ(id.Email, "Ann@Example.COM");
  // The domain is lower-cased for comparison, while the address keeps the letter case it was sent
  // with.
  EXPECT_EQ(id.Domain(), "example.com");
  EXPECT_TRUE(id.EmailVerified);
  EXPECT_EQ(id.Name, "");
  EXPECT_EQ(id.Username, "ann");
  EXPECT_EQ(id.HostedDomain, "example.com");
  EXPECT_EQ(id.SessionID, "s1");
  // The number and the empty text are gone, but the blanks around "spaced" stay: group names are
  // taken literally, unlike the address.
  EXPECT_EQ(id.Groups, (std::vector<std::string>{"editors", "  spaced "}));
  EXPECT_EQ(id.Roles, (std::vector<std::string>{"admin"}));

  // Each document holds a single claim of an unsuitable value or type. All three fields are
  // checked for each one, so the absent claims must give the same empty results as the malformed
  // ones.
  for (const char* v : {R"({"email_verified": "yes"})", R"({"email_verified": 1})", R"({"email_verified": false})",
                        R"({"groups": {"a": 1}})", R"({"sub": 5})"}) {
    SCOPED_TRACE(v);
    const Identity i = identityFrom("p", boost::json::parse(v).get_object());
    EXPECT_FALSE(i.EmailVerified);
    EXPECT_TRUE(i.Groups.empty());
    EXPECT_EQ(i.Subject, "");
  }
  // The JSON form leaves out empty fields from "name" on.
  Identity bare;
  bare.Provider = "p";
  bare.Subject = "s";
  EXPECT_EQ(*json::Marshal(bare), R"({"provider":"p","sub":"s","email":"","email_verified":false})");
}

TEST(SsoProvider, IssuerAddressRule) {
  // A provider's endpoints follow the issuer's rule, except that they may carry a query.
  struct Case {
    const char* url;
    bool issuer, endpoint;
  } cases[] = {
      {"https://login.example.com", true, true},
      {"https://login.example.com/realms/x/", true, true},
      {"HTTPS://login.example.com", true, true},
      {"http://localhost:8080/op", true, true},
      {"http://127.0.0.1:9000", true, true},
      {"http://127.9.9.9", true, true},
      {"http://[::1]:9000/", true, true},
      {"http://login.example.com", false, false},
      {"http://10.0.0.1", false, false},
      {"https://login.example.com?x=1", false, true},
      {"https://login.example.com/?", false, true},
      {"https://login.example.com/authorize?p=b2c_1_signin&tenant=a", false, true},
      {"http://127.0.0.1:9000/token?tenant=a&x", false, true},
      {"http://login.example.com/token?p=1", false, false},
      {"https://login.example.com#frag", false, false},
      {"https://login.example.com/authorize?p=1#frag", false, false},
      {"https://user:pw@login.example.com", false, false},
      {"https://user:pw@login.example.com/token?p=1", false, false},
      {"https:///path", false, false},
      {"https:///token?p=1", false, false},
      {"/relative", false, false},
      {"ftp://login.example.com", false, false},
      {"", false, false},
      {"https://exa mple.com", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(validIssuer(c.url), c.issuer);
    EXPECT_EQ(validEndpoint(c.url), c.endpoint);
  }
}

TEST(SsoErrors, DiscoveryCauseIsShortened) {
  // When the text starts with a status, the body after the first colon and blank is dropped. "404
  // x:y: z" stays whole because its first colon has no blank after it. The limit of 300 characters
  // applies after that cut: "200 " takes 4, which leaves 296 of the 400 letters.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"status and body", "404 Not Found: <html>no such page</html>", "404 Not Found"},
      {"status and empty body", "500 Internal Server Error: ", "500 Internal Server Error"},
      {"no status", "Get \"https://x\": dial tcp: refused", "Get \"https://x\": dial tcp: refused"},
      {"colon without blank", "404 x:y: z", "404 x:y: z"},
      {"long text cut", std::string(400, 'a'), std::string(300, 'a')},
      {"long status line cut", "200 " + std::string(400, 'b') + ": body", "200 " + std::string(296, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discoveryErr(c.in), c.want);
    // The shortened cause must appear both in the message and in the "error" parameter, so neither
    // carries a page of HTML along.
    Err e = discoveryFailed(Error(c.in));
    EXPECT_EQ(ErrorCode(e), CodeDiscoveryFailed);
    EXPECT_EQ(e.Text(), "discovery failed: " + c.want);
    EXPECT_EQ(ErrorParams(e), (boost::json::object{{"error", c.want}}));
  }
  // The cause's text replaces %v and is also added as "error" beside the parameters the caller
  // gave.
  Err w = wrapf(CodeExchangeFailed, "code exchange failed: %v", Error("boom"), {{"step", "token"}});
  EXPECT_EQ(w.Text(), "code exchange failed: boom");
  EXPECT_EQ(ErrorParams(w), (boost::json::object{{"step", "token"}, {"error", "boom"}}));
  EXPECT_TRUE(apierr::HasCode(w, CodeExchangeFailed));
  // An error with a code like "common.notFound" gives "" here, the same as success does, so an
  // empty code does not prove that nothing failed.
  EXPECT_EQ(ErrorCode(apierr::New("common.notFound", "x")), "");
}

TEST(SsoFlow, SealedUnderTheCookieName) {
  const std::string key = flowKey(std::string(32, 'k'));
  // The sixth field is left empty on purpose: the JSON compared below has no entry for it.
  flow f{"corp", "state", "nonce", "verifier", "https://app/cb", "", 1'700'000'600};
  const std::string sealed = seal(f, key, "__Host-sso_flow");
  // The URL-safe alphabet without padding lets the value stand in a cookie without further
  // escaping.
  EXPECT_EQ(sealed.find_first_of("+/="), std::string::npos);
  std::optional<flow> back = open(sealed, key, "__Host-sso_flow");
  ASSERT_TRUE(back);
  EXPECT_EQ(*json::Marshal(*back),
            R"({"p":"corp","s":"state","n":"nonce","v":"verifier","r":"https://app/cb","e":1700000600})");
  EXPECT_NE(seal(f, key, "__Host-sso_flow"), sealed);  // fresh nonce

  std::string altered = sealed;
  // Choosing between A and B guarantees a real change. Character 20 falls into byte 15 of the
  // decoded value (20 * 6 / 8), and a change to a single byte must be enough to make it fail.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open(sealed, key, "sso_flow"));  // sealed before Secure was switched on
  EXPECT_FALSE(open(sealed, flowKey(std::string(32, 'x')), "__Host-sso_flow"));
  EXPECT_FALSE(open(altered, key, "__Host-sso_flow"));
  // Ten characters hold 60 bits, at most 7 whole bytes, which is below the 12 that open()
  // requires.
  EXPECT_FALSE(open(sealed.substr(0, 10), key, "__Host-sso_flow"));
  EXPECT_FALSE(open("not base64!", key, "__Host-sso_flow"));
  EXPECT_FALSE(open("", key, "__Host-sso_flow"));
}

TEST(SsoURLs, QueriesAndLogoutAddress) {
  // The é is two bytes in UTF-8 and so becomes two escapes, while ~ is left as it is.
  EXPECT_EQ(queryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // The two a entries keep their given order, 2 before 0: sorting goes by name and does not look
  // at values.
  EXPECT_EQ(encodeQuery({{"z", "1"}, {"a", "2"}, {"m", "x y"}, {"a", "0"}}), "a=2&a=0&m=x+y&z=1");
  // The empty part and the pair with the bad escape vanish without affecting their neighbours, and
  // d without a = is kept with an empty value.
  EXPECT_EQ(parseQuery("a=1&&b=%zz&c=x+y&d"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "x y"}, {"d", ""}}));

  const std::vector<std::pair<std::string, std::string>> set = {{"id_token_hint", "tok"},
                                                                {"client_id", "app"},
                                                                {"post_logout_redirect_uri", "https://app/?a=1"}};
  // client_id=old is replaced and not repeated, the unrelated z and b survive, and old and new
  // parameters are sorted together by name. The redirect address is escaped as a whole, so its own
  // ? and = cannot split the query.
  EXPECT_EQ(logoutAddress("https://op.test/logout?z=9&client_id=old&b=2", set),
            "https://op.test/logout?b=2&client_id=app&id_token_hint=tok&"
            "post_logout_redirect_uri=https%3A%2F%2Fapp%2F%3Fa%3D1&z=9");
  EXPECT_EQ(logoutAddress("https://op.test/logout", {{"client_id", "app"}}), "https://op.test/logout?client_id=app");
  EXPECT_FALSE(logoutAddress("not a url", set));
}

TEST(SsoPKCE, ChallengeIsBase64urlOfSHA256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Without padding 4 characters carry 3 bytes, so 32 characters correspond to 24 random bytes.
  EXPECT_EQ(random().size(), 32u);
  EXPECT_NE(random(), random());
  EXPECT_TRUE(equalSecret("abc", "abc"));
  EXPECT_FALSE(equalSecret("abc", "abd"));
  // A common prefix is not enough: the differing lengths settle it before the bytes are compared.
  EXPECT_FALSE(equalSecret("abc", "abcd"));
}

}  // namespace
}  // namespace tp::sso
