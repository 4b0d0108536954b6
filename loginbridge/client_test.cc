// The sign-on flow against the fake OpenID provider.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/apierr/apierr.h"
#include "internal/http/recorder_test.h"
#include "loginbridge/fakeop.h"
#include "loginbridge/internal.h"

namespace tp::sso {
namespace {

using boost::json::object;
using testing::FakeOP;

// Clock second at which every test of the fixture begins. Expected expiries and the exp and iat
// claims of the tables are written relative to it, so a test that moves the clock has to put it
// back before the next table row.
constexpr int64_t kStart = 1'700'000'000;
// Nothing listens at this address. It is handed to Begin and has to come back unchanged as
// redirect_uri, first in the authorization address and later in the token request.
const std::string kCallback = "https://app.test/auth/callback";

// A callback request as the browser sends it: the query of the provider's redirect and the
// cookies set by Begin.
struct Callback {
  std::string authURL;    // what Begin answered
  std::string setCookie;  // Begin's Set-Cookie header
  std::string cookie;     // the flow cookie's value
  std::string query;      // of the redirect back
  // Builds the request from the present field values, so a test can change cookie, cookieName or
  // query between begin() and finish() and the change reaches Finish.
  http::Request request() const {
    http::Request r;
    r.Method = "GET";
    r.RawQuery = query;
    r.Headers.Set("Cookie", cookieName + "=" + cookie);
    return r;
  }
  // Name under which the cookie is sent, kept apart from its value so that a test can present a
  // good value under a wrong name.
  std::string cookieName;
};

// Returns the first value of that name. A missing parameter and an empty one both give "", so
// comparing with "" does not tell them apart.
std::string queryParam(std::string_view url, std::string_view name) {
  const size_t q = url.find('?');
  // The check for npos matters: npos + 1 wraps to 0, and substr(0) would parse the whole address
  // as if it were a query.
  for (auto& [k, v] : parseQuery(q == std::string_view::npos ? "" : url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Fixture with one fake provider for the whole suite and a new clock for each test, since
// googletest builds a fresh fixture object per test. Tests steer the provider through script() and
// get clients from client(). Discovery documents and keys are cached inside a client, so a test
// that wants an empty cache makes a new one.
class SsoSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { op_ = new FakeOP(); }
  static void TearDownTestSuite() {
    delete op_;
    op_ = nullptr;
  }

  // The provider outlives the single test, so each test starts by replacing whatever script the
  // one before left behind.
  void SetUp() override { script({}); }

  // Scripts the fake; its token times follow the test clock.
  void script(object s) {
    // The time is copied when the script is set. Advancing clock_ afterwards does not move the
    // fake's token times, so tests that wait call script() again before the tokens are issued.
    if (!s.contains("now")) s["now"] = Unix(clock_.Now());
    op_->Script(s);
  }

  // The issuer keeps issuerPath exactly as given, trailing slash included, because several tests
  // are about that slash. The result is a copy that the test may alter.
  Provider provider(std::string_view issuerPath = "") const {
    Provider p;
    p.ID = "corp";
    p.Issuer = op_->Base() + std::string(issuerPath);
    p.ClientID = "app";
    p.ClientSecret = "secret";
    return p;
  }

  // Key and Now are overwritten whatever the caller passed; the other options stay. All clients of
  // the fixture therefore share one key, which lets a test show that a cookie is refused for its
  // name and not for its key.
  std::unique_ptr<Client> client(Options o = {}) {
    o.Key = std::string(32, 'k');
    o.Now = clock_.AsClock();
    return New(std::move(o));
  }

  // Begin, then the provider's authorization redirect back.
  Callback begin(Client& c, const Provider& p, std::string_view data = "") {
    // A recorder of its own, so that the Set-Cookie header read below can come from this Begin
    // alone.
    http::Recorder w;
    Result<std::string> url = c.Begin(Context::Background(), w, kCallback, data, p);
    EXPECT_TRUE(url.ok()) << url.error().Text();
    Callback cb;
    // Taken from the client's resolved options, which hold the final name with any "__Host-"
    // prefix, and set before the early return so that it is filled in even when Begin fails.
    cb.cookieName = c.options().CookieName;
    // EXPECT_TRUE does not leave the function, so this return keeps the code below from
    // dereferencing a result that holds an error.
    if (!url.ok()) return cb;
    cb.authURL = *url;
    cb.setCookie = w.Headers().Get("Set-Cookie");
    const std::string prefix = cb.cookieName + "=";
    // Cuts the value out between "name=" and the first ';'. For "sso_flow=abc; Path=/" the prefix
    // is 9 long and the ';' sits at 12, which leaves the 3 characters "abc".
    cb.cookie = cb.setCookie.substr(prefix.size(), cb.setCookie.find(';') - prefix.size());
    auto u = boost::urls::parse_uri(*url);
    // Takes the browser's part and visits the authorization address. The 302 has to come back as
    // it is and not be followed, because its Location carries the callback query and the callback
    // host is not served.
    Result<http::SimpleResponse> r =
        http::Do("GET", u->encoded_host_and_port(), std::string(u->encoded_target()), {}, "", std::chrono::seconds(20));
    EXPECT_TRUE(r.ok() && r->Status == 302);
    if (!r.ok()) return cb;
    const std::string loc = r->Headers.Get("Location");
    cb.query = loc.substr(loc.find('?') + 1);
    return cb;
  }

  // What Finish did in both of its channels, the result and the response header. The cookie
  // matters on failures too, as some of them delete it and others leave it.
  struct Outcome {
    Result<Finished> result;
    std::string setCookie;  // "" when Finish left the cookie alone
  };
  // Uses a new recorder, so setCookie shows what Finish wrote and cannot contain the cookie that
  // Begin set.
  Outcome finish(Client& c, const http::Request& r, const Provider& p) {
    http::Recorder w;
    Result<Finished> res = c.Finish(Context::Background(), w, r, p);
    return {std::move(res), w.Headers().Get("Set-Cookie")};
  }

  // Shared by the suite, and with it the script and the request counters. A test must not count on
  // anything an earlier test scripted.
  static FakeOP* op_;
  FakeClock clock_{FromUnix(kStart)};
};

FakeOP* SsoSignIn::op_ = nullptr;

// Runs the whole sign-in three times, varying signing algorithm, client authentication, issuer
// path and cookie security together, and then compares what the browser saw with what the token
// endpoint received.
TEST_F(SsoSignIn, FullCodeFlowWithPKCE) {
  struct Case {
    const char* name;
    const char* issuerPath;
    const char* alg;
    const char* authMethod;
    bool secure;
  } cases[] = {
      {"RS256, basic auth", "", "RS256", "client_secret_basic", false},
      {"ES256, issuer with slash, secure cookie", "/", "ES256", "client_secret_basic", true},
      {"EdDSA, post auth, path issuer", "/realms/x/", "EdDSA", "client_secret_post", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The scripted secret has to equal p.ClientSecret below. Its ':', '/', '+' and space are
    // characters that change their meaning in Basic credentials or a form body when they are not
    // escaped.
    script({{"issuer_path", tc.issuerPath},
            {"keys", boost::json::array{object{{"kid", "k1"}, {"alg", tc.alg}}}},
            {"auth_method", tc.authMethod},
            {"client_secret", "s3cr:t/+ x"},
            {"claims", object{{"name", "Ann"}, {"groups", boost::json::array{"editors"}}}}});
    Options o;
    o.Secure = tc.secure;
    auto c = client(o);
    Provider p = provider(tc.issuerPath);
    p.ClientSecret = "s3cr:t/+ x";
    // "openid" is asked for by default as well. The provider's scopes are appended as they stand,
    // so the expected scope text below names it twice.
    p.Scopes = {"groups", "openid"};
    const Callback cb = begin(*c, p, "/after");

    // The authorization address.
    const std::string issuerBase = trimRight(p.Issuer);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. With the
    // slash trimmed, an issuer ending in "/realms/x/" is expected to give "/realms/x/authorize?"
    // without a doubled slash.
    EXPECT_EQ(cb.authURL.rfind(issuerBase + "/authorize?", 0), 0u) << cb.authURL;
    EXPECT_EQ(queryParam(cb.authURL, "response_type"), "code");
    EXPECT_EQ(queryParam(cb.authURL, "client_id"), "app");
    EXPECT_EQ(queryParam(cb.authURL, "redirect_uri"), kCallback);
    EXPECT_EQ(queryParam(cb.authURL, "scope"), "openid email profile offline_access groups openid");
    EXPECT_EQ(queryParam(cb.authURL, "state").size(), 32u);
    EXPECT_EQ(queryParam(cb.authURL, "nonce").size(), 32u);
    EXPECT_EQ(queryParam(cb.authURL, "code_challenge_method"), "S256");
    // The fake's issuer is not Google's, so no hosted domain is sent.
    // HostedDomainOnlyForGoogleWithOneDomain covers the other side.
    EXPECT_EQ(queryParam(cb.authURL, "hd"), "");
    // The flow cookie.
    const std::string name = tc.secure ? "__Host-sso_flow" : "sso_flow";
    // Max-Age=600 is the default FlowTTL of ten minutes. The secure case changes two things at
    // once, since browsers accept the "__Host-" prefix only on a cookie that has Secure, Path=/
    // and no Domain.
    EXPECT_EQ(cb.setCookie, name + "=" + cb.cookie + "; Path=/; Max-Age=600; HttpOnly" + (tc.secure ? "; Secure" : "") +
                                "; SameSite=Lax");

    Outcome out = finish(*c, cb.request(), p);
    // ASSERT and not EXPECT, because the lines after it dereference the result.
    ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
    const Identity& id = out.result->identity;
    EXPECT_EQ(out.result->data, "/after");
    EXPECT_EQ(id.Provider, "corp");
    EXPECT_EQ(id.Subject, "user-1");
    EXPECT_EQ(id.Email, "ann@example.com");
    EXPECT_TRUE(id.EmailVerified);
    EXPECT_EQ(id.Name, "Ann");
    EXPECT_EQ(id.Groups, std::vector<std::string>{"editors"});
    EXPECT_EQ(id.RefreshToken, "rt-1");
    EXPECT_EQ(id.Expiry, FromUnix(kStart + 300));
    EXPECT_EQ(id.IDToken.empty(), false);
    // The deletion repeats name, path and Secure of the cookie that was set. Browsers replace a
    // cookie only when name, domain and path agree, and they would reject a "__Host-" deletion
    // that lacks Secure.
    EXPECT_EQ(out.setCookie,
              name + "=; Path=/; Max-Age=0; HttpOnly" + (tc.secure ? "; Secure" : "") + "; SameSite=Lax");

    // The exchange sent the verifier whose S256 challenge went to the provider, and the stored
    // redirect address; the client authenticated the way the provider announced.
    const object stats = op_->Stats();
    // Index 0 is this case's own request, because setting a script starts the recorded requests
    // anew. Were they kept, the post case would look at the request of the first basic case.
    const object& tokenReq = stats.at("token_requests").as_array().at(0).as_object();
    const object& form = tokenReq.at("form").as_object();
    EXPECT_EQ(pkceChallenge(std::string(form.at("code_verifier").as_string())),
              queryParam(cb.authURL, "code_challenge"));
    // 43 characters is the shortest verifier that PKCE permits.
    EXPECT_EQ(form.at("code_verifier").as_string().size(), 43u);
    EXPECT_EQ(form.at("redirect_uri").as_string(), kCallback);
    // Compared as string_view, since == on two const char* would compare addresses and not the
    // text.
    const bool basic = std::string_view(tc.authMethod) == "client_secret_basic";
    // The secret travels in one place: basic authentication fills the Authorization header and
    // leaves client_secret out of the form, post authentication does the reverse.
    EXPECT_EQ(tokenReq.at("authorization").as_string().empty(), !basic);
    EXPECT_EQ(form.contains("client_secret"), !basic);
    // Groups and e-mail came with the ID token: no userinfo request.
    EXPECT_EQ(stats.at("userinfo_auth").as_array().size(), 0u);
  }
}

// The ID token is scripted without an e-mail, so the client has to ask userinfo. The two cases
// differ in sub: the answer is merged for "user-1", the token's own subject, and dropped whole for
// "user-2".
TEST_F(SsoSignIn, UserinfoFillsWhatTheIDTokenLacks) {
  struct Case {
    const char* name;
    object userinfo;
    std::string email;
    bool verified;
    std::vector<std::string> groups;
  } cases[] = {
      {"userinfo adds e-mail and groups",
       object{{"sub", "user-1"},
              {"email", "u@example.com"},
              {"email_verified", true},
              {"groups", boost::json::array{"g1"}},
              {"name", "From Userinfo"}},
       "u@example.com",
       true,
       {"g1"}},
      {"another sub is ignored entirely",
       object{{"sub", "user-2"}, {"email", "u@example.com"}, {"email_verified", true}},
       "",
       false,
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    script({{"claims", object{{"email", nullptr}, {"email_verified", nullptr}, {"name", "Token Name"}}},
            {"userinfo", tc.userinfo}});
    auto c = client();
    Provider p = provider();
    // Needed by the second case, which ends without any e-mail and still has to be accepted.
    p.EmailOptional = true;
    Outcome out = finish(*c, begin(*c, p).request(), p);
    ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
    const Identity& id = out.result->identity;
    EXPECT_EQ(id.Email, tc.email);
    EXPECT_EQ(id.EmailVerified, tc.verified);
    EXPECT_EQ(id.Groups, tc.groups);
    EXPECT_EQ(id.Name, "Token Name");  // the ID token's value stays
    // The raw claims are merged too. They hold groups in the first case, where userinfo supplied
    // them, and lack them in the second, where the answer was dropped.
    EXPECT_EQ(id.Claims.contains("groups"), !tc.groups.empty());
    EXPECT_EQ(id.Claims.at("name"), "Token Name");
    const object stats = op_->Stats();
    // One request in both cases: the answer for another sub is fetched first and then ignored.
    ASSERT_EQ(stats.at("userinfo_auth").as_array().size(), 1u);
    // Ten characters are compared, "Bearer " and the start of the access token. The rest of the
    // token is left open.
    EXPECT_EQ(std::string(stats.at("userinfo_auth").as_array()[0].as_string()).substr(0, 10), "Bearer at-");
  }
  // A failing userinfo request is passed over.
  script({{"claims", object{{"groups", nullptr}}}, {"userinfo_status", 500}});
  auto c = client();
  Provider p = provider();
  p.AlwaysUserInfo = true;
  Outcome out = finish(*c, begin(*c, p).request(), p);
  ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
  // The 500 costs nothing here, because the e-mail had already come with the ID token.
  EXPECT_EQ(out.result->identity.Email, "ann@example.com");
}

// Each row breaks one thing in a sign-in that would otherwise pass. The cookieDeleted column shows
// the order of the checks: a missing, unreadable or expired flow and a wrong provider or state
// leave the cookie alone, so a stray callback cannot end a login in progress. Once those have
// passed, every later failure in the table uses the flow up and deletes the cookie.
TEST_F(SsoSignIn, FinishChecksInOrder) {
  // The full header for a client without Secure and with the default cookie name, which is what
  // client() makes here.
  const std::string deleted = "sso_flow=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  // Longer than the 64 bytes that are kept of a provider's error code, so both the message and the
  // params must show the cut text.
  const std::string longError(100, 'e');
  struct Case {
    const char* name;
    object script;
    // Changes the callback before Finish; may also change the clock or the provider.
    std::function<void(Callback&, Provider&, FakeClock&)> change;
    // An empty msg leaves the text unchecked; the row "wrong iss" uses that and relies on the code
    // alone.
    std::string code, msg;
    bool cookieDeleted;
    object params;  // checked when not empty
  } cases[] = {
      {"no cookie",
       {},
       [](Callback& cb, Provider&, FakeClock&) { cb.cookieName = "other"; },
       CodeFlowMissing,
       "no login in progress (cookie missing)",
       false},
      {"cookie does not open",
       {},
       [](Callback& cb, Provider&, FakeClock&) { cb.cookie = "xyz"; },
       CodeFlowMissing,
       "no login in progress (cookie invalid)",
       false},
      {"empty cookie",
       {},
       [](Callback& cb, Provider&, FakeClock&) { cb.cookie = ""; },
       CodeFlowMissing,
       "no login in progress (cookie invalid)",
       false},
      {"sealed under another cookie name",
       {},
       [this](Callback& cb, Provider& p, FakeClock&) {
         // client() gives this second client the same key, so the two differ in the cookie name
         // alone. The refusal shows that the name is bound into the sealed value.
         Options secure;
         secure.Secure = true;
         cb.cookie = begin(*client(secure), p).cookie;  // "__Host-sso_flow" presented as "sso_flow"
       },
       CodeFlowMissing,
       "no login in progress (cookie invalid)",
       false},
      {"expired",
       {},
       [](Callback&, Provider&, FakeClock& c) { c.Advance(std::chrono::seconds(601)); },
       CodeFlowExpired,
       "the login took too long, please try again",
       false},
      {"other provider",
       {},
       [](Callback&, Provider& p, FakeClock&) { p.ID = "other"; },
       CodeStateMismatch,
       "the login does not match the one started here",
       false},
      {"other state",
       {},
       [](Callback& cb, Provider&, FakeClock&) {
         // Appends a state and then removes the first parameter with its '&': "a=1&b=2" becomes
         // "b=2&state=x".
         cb.query += "&state=x";
         cb.query.erase(0, cb.query.find('&') + 1);
       },
       CodeStateMismatch,
       "the login does not match the one started here",
       false},
      {"cancelled",
       {{"authorize_error", "access_denied"}},
       nullptr,
       CodeCancelled,
       "the login was cancelled at the provider",
       true},
      {"provider error cut to 64 bytes",
       {{"authorize_error", longError}},
       nullptr,
       CodeProviderError,
       "the provider reported an error: " + longError.substr(0, 64),
       true,
       {{"error", longError.substr(0, 64)}}},
      {"iss of another issuer",
       {{"authorize_iss", "https://evil.test"}},
       nullptr,
       CodeStateMismatch,
       "the login does not match the one started here",
       true},
      {"token endpoint fails",
       {{"token_fault", object{{"status", 400}, {"body", object{{"error", "invalid_grant"}}}}}},
       nullptr,
       CodeExchangeFailed,
       "code exchange failed: token endpoint answered 400 Bad Request: invalid_grant",
       true,
       {{"error", "token endpoint answered 400 Bad Request: invalid_grant"}}},
      {"no ID token", {{"id_token_fault", "omit"}}, nullptr, CodeTokenInvalid, "the provider sent no ID token", true},
      {"bad signature",
       {{"id_token_fault", "bad_signature"}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: the signature does not verify",
       true},
      {"alg none",
       {{"id_token_fault", "alg_none"}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: unsigned tokens are not accepted",
       true},
      {"unannounced alg",
       {{"id_token_fault", "unannounced_alg"}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: signing algorithm \"ES256\" is not announced by the provider",
       true},
      {"wrong aud",
       {{"claims", object{{"aud", "someone-else"}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token not meant for this client, expected audience \"app\"",
       true},
      {"extra audience",
       {{"claims", object{{"aud", boost::json::array{"app", "other-app"}}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token also meant for \"other-app\", expected only audience \"app\"",
       true},
      {"extra audience, azp ours",
       {{"claims", object{{"aud", boost::json::array{"other-app", "app"}}, {"azp", "app"}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token also meant for \"other-app\", expected only audience \"app\"",
       true},
      {"foreign azp",
       {{"claims", object{{"azp", "other-app"}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token issued to another party, expected azp \"app\"",
       true},
      {"azp not a text",
       {{"claims", object{{"azp", boost::json::array{"app"}}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token issued to another party, expected azp \"app\"",
       true},
      {"wrong iss", {{"claims", object{{"iss", "https://evil.test"}}}}, nullptr, CodeTokenInvalid, "", true},
      {"expired ID token",
       {{"claims", object{{"exp", kStart - 1}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: token is expired",
       true},
      {"wrong nonce",
       {{"claims", object{{"nonce", "n"}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: nonce does not match",
       true,
       {}},
      {"no sub",
       {{"claims", object{{"sub", nullptr}}}},
       nullptr,
       CodeTokenInvalid,
       "invalid ID token: sub missing",
       true},
      {"e-mail policy",
       {{"claims", object{{"email_verified", false}}}},
       nullptr,
       CodeEmailUnverified,
       "the provider did not confirm the email address",
       true,
       {{"email", "ann@example.com"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(tc.script);
    // A new client for each row, so no discovery document or key set is carried over from the row
    // before.
    auto c = client();
    Provider p = provider();
    Callback cb = begin(*c, p);
    // Runs between begin and finish, so begin used the unchanged provider and clock. A nullptr
    // entry makes an empty function, which tests false and is skipped.
    if (tc.change) tc.change(cb, p, clock_);
    Outcome out = finish(*c, cb.request(), p);
    // Put back before the assertions and before the next script() copies the time. Otherwise the
    // 601 seconds of the "expired" row would shift the token times of the rows after it.
    clock_.Set(FromUnix(kStart));
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(ErrorCode(out.result.error()), tc.code);
    if (!tc.msg.empty()) {
      EXPECT_EQ(out.result.error().Text(), tc.msg);
    }
    EXPECT_EQ(out.setCookie, tc.cookieDeleted ? deleted : "");
    if (!tc.params.empty()) {
      EXPECT_EQ(ErrorParams(out.result.error()), tc.params);
    }
    // An empty params column skips the comparison above, so these two rows are picked by name to
    // check that the error really carries no params.
    if (std::string_view(tc.name) == "wrong nonce" || std::string_view(tc.name) == "no sub") {
      EXPECT_TRUE(ErrorParams(out.result.error()).empty());
    }
  }
}

// The accepting side of the limits in FinishChecksInOrder: the last second of a flow, trailing
// slashes on the issuer or on iss, and the forms of aud and azp that name our client alone.
TEST_F(SsoSignIn, EdgesThatPass) {
  struct Case {
    const char* name;
    const char* issuerPath;
    const char* iss;  // the "iss" parameter of the answer after the issuer's address; nullptr: none
    // Seconds between begin and finish. 600 is exactly the flow's lifetime and passes, while the
    // "expired" row of FinishChecksInOrder fails at 601.
    int waitSeconds;
    object claims;  // changes to the ID token's claims
  } cases[] = {
      {"expiry equal to the present second", "", nullptr, 600, {}},
      {"iss with trailing slashes", "", "///", 0, {}},
      {"issuer with slash, iss without", "/", "", 0, {}},
      {"issuer with slash, iss with", "/", "/", 0, {}},
      {"azp equal to our client", "", nullptr, 0, {{"azp", "app"}}},
      {"audience list of our client alone, azp ours",
       "",
       nullptr,
       0,
       {{"aud", boost::json::array{"app"}}, {"azp", "app"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    script({{"issuer_path", tc.issuerPath}, {"claims", tc.claims}});
    auto c = client();
    Provider p = provider(tc.issuerPath);
    Callback cb = begin(*c, p);
    // Added to the redirect's query as the provider would send it, escaped because the address
    // contains ':' and '/'. With issuer "/" and iss "" the two differ by one slash and must still
    // count as equal.
    if (tc.iss != nullptr) cb.query += "&iss=" + queryEscape(op_->Base() + tc.iss);
    if (tc.waitSeconds > 0) {
      clock_.Advance(std::chrono::seconds(tc.waitSeconds));
      script({{"issuer_path", tc.issuerPath}, {"claims", tc.claims}});  // tokens minted at the new time
    }
    Outcome out = finish(*c, cb.request(), p);
    // The first row leaves the clock 600 seconds ahead; the rows after it expect to start at
    // kStart.
    clock_.Set(FromUnix(kStart));
    EXPECT_TRUE(out.result.ok()) << out.result.error().Text();
  }
  // An empty "iss" is not checked.
  script({{"authorize_iss", ""}});
  auto c = client();
  Outcome out = finish(*c, begin(*c, provider()).request(), provider());
  EXPECT_TRUE(out.result.ok()) << out.result.error().Text();
}

// One client is used throughout, as its key cache is what is tested. Each script() call starts the
// hit counters again, so each Hits check covers just the sign-in before it.
TEST_F(SsoSignIn, KeyRotationRefetchesTheKeySetOnce) {
  auto c = client();
  Provider p = provider();
  script({{"keys", boost::json::array{object{{"kid", "k1"}, {"alg", "RS256"}}}}});
  ASSERT_TRUE(finish(*c, begin(*c, p).request(), p).result.ok());
  EXPECT_EQ(op_->Hits("/jwks"), 1);
  // A second sign-in uses the cached keys.
  script({{"keys", boost::json::array{object{{"kid", "k1"}, {"alg", "RS256"}}}}});
  ASSERT_TRUE(finish(*c, begin(*c, p).request(), p).result.ok());
  // 0 and not 1, because the counter was reset by the script above. The keys came from the
  // client's cache.
  EXPECT_EQ(op_->Hits("/jwks"), 0);
  // The provider rotates: the unknown kid brings one fresh look at the key set.
  script({{"keys", boost::json::array{object{{"kid", "k2"}, {"alg", "ES256"}}}},
          {"algs", boost::json::array{"RS256", "ES256"}}});
  c->Forget(p.Issuer);  // the announced algorithms changed with the rotation
  Outcome rotated = finish(*c, begin(*c, p).request(), p);
  ASSERT_TRUE(rotated.result.ok()) << rotated.result.error().Text();
  // The clock has not moved since the first fetch, and this one is made all the same. The
  // one-minute wait of the next steps counts from here.
  EXPECT_EQ(op_->Hits("/jwks"), 1);
  // Within a minute of that fetch a further rotation brings no fetch (the token is refused);
  // a minute later it does.
  script({{"keys", boost::json::array{object{{"kid", "k3"}, {"alg", "RS256"}}}}});
  // The discovery document cached in the step before announced RS256 as well as ES256, so k3's
  // algorithm is acceptable and the refusal comes from the missing key.
  Outcome early = finish(*c, begin(*c, p).request(), p);
  ASSERT_FALSE(early.result.ok());
  EXPECT_EQ(op_->Hits("/jwks"), 0);
  // Exactly 60 seconds are enough. The script is then set again so that the tokens carry the new
  // time.
  clock_.Advance(std::chrono::seconds(60));
  script({{"keys", boost::json::array{object{{"kid", "k3"}, {"alg", "RS256"}}}}});
  Outcome second = finish(*c, begin(*c, p).request(), p);
  ASSERT_TRUE(second.result.ok()) << second.result.error().Text();
  EXPECT_EQ(op_->Hits("/jwks"), 1);
  // A kid that the key set does not hold even after the refetch fails, after one refetch only.
  clock_.Advance(std::chrono::seconds(60));
  // The token names the kid "gone" while the key set still offers k3. The minute has passed, so a
  // refetch is allowed, and the test is that it happens once and then gives up.
  script({{"keys", boost::json::array{object{{"kid", "k3"}, {"alg", "RS256"}}}}, {"header", object{{"kid", "gone"}}}});
  Outcome unknown = finish(*c, begin(*c, p).request(), p);
  ASSERT_FALSE(unknown.result.ok());
  EXPECT_EQ(unknown.result.error().Text(), "invalid ID token: no key of the provider fits the token");
  EXPECT_EQ(op_->Hits("/jwks"), 1);
}

// Begin has to fetch and check the discovery document before it can answer, so each faulty
// document shows up as an error of Begin. Rows with an empty want are the limits that still pass,
// such as four redirects against the refused fifth.
TEST_F(SsoSignIn, DiscoveryPolicyFailures) {
  const std::string wk = "/.well-known/openid-configuration";
  struct Case {
    const char* name;
    object script;
    std::string want;  // the cause after "discovery failed: "; "" passes
  } cases[] = {
      {"404 with a body",
       {{"routes", object{{wk, object{{"status", 404}, {"body", "<html>gone</html>"}}}}}},
       "404 Not Found"},
      {"redirect to another host",
       {{"routes", object{{wk, object{{"redirect", "http://localhost:1/x"}}}}}},
       "Get \"http://localhost:1/x\": redirect to another host not allowed"},
      {"four redirects are followed", {{"routes", object{{wk, object{{"hops", 4}}}}}}, ""},
      {"a fifth redirect is refused", {{"routes", object{{wk, object{{"hops", 5}}}}}}, "too many redirects"},
      {"body over 1 MiB", {{"routes", object{{wk, object{{"big", 1 << 20}}}}}}, "cannot decode"},
      {"issuer differs", {{"discovery", object{{"issuer", "https://other.test"}}}}, "differs from"},
      {"issuer cut at 300 bytes", {{"discovery", object{{"issuer", std::string(400, 'i')}}}}, "<300>"},
      {"token endpoint over plain http",
       {{"discovery", object{{"token_endpoint", "http://op.example/token"}}}},
       "unsafe token_endpoint \"http://op.example/token\""},
      {"key set over plain http",
       {{"discovery", object{{"jwks_uri", "http://op.example/jwks"}}}},
       "unsafe jwks_uri \"http://op.example/jwks\""},
      {"authorization endpoint missing",
       {{"discovery", object{{"authorization_endpoint", nullptr}}}},
       "missing authorization_endpoint \"\""},
      {"userinfo with a fragment",
       {{"discovery", object{{"userinfo_endpoint", "https://op.example/u#x"}}}},
       "unsafe userinfo_endpoint"},
      {"token endpoint with user info",
       {{"discovery", object{{"token_endpoint", "https://a:b@op.example/t?x=1"}}}},
       "unsafe token_endpoint"},
      {"scopes of the wrong type", {{"discovery", object{{"scopes_supported", "openid"}}}}, "json: cannot"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    script(tc.script);
    // A new client each time; a document cached by an earlier row would hide the fault scripted
    // for this one.
    auto c = client();
    http::Recorder w;
    Result<std::string> url = c->Begin(Context::Background(), w, kCallback, "", provider());
    if (tc.want.empty()) {
      EXPECT_TRUE(url.ok()) << url.error().Text();
      continue;
    }
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(ErrorCode(url.error()), CodeDiscoveryFailed);
    // A failed Begin must not leave a flow cookie in the browser, since no login was started.
    EXPECT_EQ(w.Headers().Get("Set-Cookie"), "");
    const std::string text = url.error().Text();
    const std::string cause = std::string(ErrorParams(url.error()).at("error").as_string());
    // The text is the fixed prefix plus the same cause that the params hold, so a cut made to the
    // cause shows in both.
    EXPECT_EQ(text, "discovery failed: " + cause);
    // "<300>" stands for a length and not for a text: the scripted issuer of 400 characters would
    // make the cause longer than 300 bytes, and it must end at exactly 300. The 404 row is
    // compared whole, which proves that the body is not quoted; the others look for a part.
    if (tc.want == "<300>") {
      EXPECT_EQ(cause.size(), 300u);
    } else if (tc.want == "404 Not Found") {
      EXPECT_EQ(cause, tc.want);
    } else {
      EXPECT_NE(cause.find(tc.want), std::string::npos) << cause;
    }
  }
}

// There is no second script() here, so the hit counter runs on from 1 to 4 and each step states
// the total so far.
TEST_F(SsoSignIn, DiscoveryCacheForceAndForget) {
  script({{"issuer_path", "/"}});
  auto c = client();
  const Provider p = provider("/");
  http::Recorder w;
  // Reports success alone. The recorder is shared by all calls because its cookies are of no
  // interest here.
  const auto beginOK = [&] { return c->Begin(Context::Background(), w, kCallback, "", p).ok(); };
  ASSERT_TRUE(beginOK());
  ASSERT_TRUE(beginOK());
  // Two Begins, one fetch. The issuer ends in "/", yet the request is counted under a path with a
  // single leading slash.
  EXPECT_EQ(op_->Hits("/.well-known/openid-configuration"), 1);
  clock_.Advance(std::chrono::minutes(59));
  ASSERT_TRUE(beginOK());
  EXPECT_EQ(op_->Hits("/.well-known/openid-configuration"), 1);
  // Brings the age to exactly 60 minutes, the default DiscoveryTTL. An entry is still used at 59
  // minutes and is stale at 60.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(beginOK());
  EXPECT_EQ(op_->Hits("/.well-known/openid-configuration"), 2);
  // Discover always fetches and answers the issuer asked for.
  Result<Discovery> d = c->Discover(Context::Background(), p);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(op_->Hits("/.well-known/openid-configuration"), 3);
  // The slash that p.Issuer ends in has to survive in the answer.
  EXPECT_EQ(d->Issuer, p.Issuer);
  EXPECT_EQ(d->EndSessionEndpoint, op_->Base() + "/logout");
  EXPECT_TRUE(d->BackchannelLogout);
  EXPECT_EQ(d->GrantTypes, (std::vector<std::string>{"authorization_code", "refresh_token"}));
  // Forget of an issuer ending in "/" drops its entry.
  c->Forget(p.Issuer);
  ASSERT_TRUE(beginOK());
  EXPECT_EQ(op_->Hits("/.well-known/openid-configuration"), 4);
  clock_.Set(FromUnix(kStart));
}

TEST_F(SsoSignIn, OfflineAccessAndHostedDomain) {
  script({{"discovery", object{{"scopes_supported", boost::json::array{"openid"}}}}});
  auto c = client();
  Provider p = provider();
  // The scripted scopes_supported lacks offline_access, so it is not asked for. email and profile
  // are missing from that list as well and are requested all the same.
  EXPECT_EQ(queryParam(begin(*c, p).authURL, "scope"), "openid email profile");
  script({});
  // Without this the cached document of the first half would still lack offline_access, and the
  // check below would pass whether or not NoOfflineAccess had any effect.
  c->Forget(p.Issuer);
  p.NoOfflineAccess = true;
  EXPECT_EQ(queryParam(begin(*c, p).authURL, "scope"), "openid email profile");
}

// An empty result is how LogoutURL says that there is no usable endpoint; it reports no error. In
// the expected addresses the parameters stand sorted by name, the endpoint's own among ours, and
// an old client_id gives way to ours.
TEST_F(SsoSignIn, LogoutURL) {
  struct Case {
    const char* name;
    object discovery;
    std::string hint, redirect, want;
  } cases[] = {
      {"all parameters",
       {},
       "tok",
       "https://app.test/?bye=1",
       "<base>/logout?client_id=app&id_token_hint=tok&post_logout_redirect_uri=https%3A%2F%2Fapp.test%2F%3Fbye%3D1"},
      {"hint and redirect only when given", {}, "", "", "<base>/logout?client_id=app"},
      {"the endpoint's own query is kept, a parameter of ours replaced",
       {{"end_session_endpoint", "<base>/logout?x=1&client_id=old"}},
       "t",
       "",
       "<base>/logout?client_id=app&id_token_hint=t&x=1"},
      {"endpoint with a fragment counts as none", {{"end_session_endpoint", "<base>/logout#x"}}, "t", "", ""},
      {"plain http to another host counts as none",
       {{"end_session_endpoint", "http://op.example/logout"}},
       "t",
       "",
       ""},
      {"no endpoint", {{"end_session_endpoint", nullptr}}, "t", "", ""},
  };
  // Not const, since the placeholder in the row's discovery changes is replaced in place below.
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake's address is known only while the test runs, so the table writes "<base>" for it.
    // Just a placeholder at the very start is replaced, and 6 is its length.
    const auto fill = [&](std::string s) {
      if (s.rfind("<base>", 0) == 0) s = op_->Base() + s.substr(6);
      return s;
    };
    // contains() has to come first: operator[] of a Boost.JSON object inserts a null for a missing
    // key, which would turn the "all parameters" row into the "no endpoint" row. is_string()
    // passes over the row whose endpoint is null on purpose.
    if (tc.discovery.contains("end_session_endpoint") && tc.discovery["end_session_endpoint"].is_string()) {
      tc.discovery["end_session_endpoint"] = fill(std::string(tc.discovery["end_session_endpoint"].as_string()));
    }
    script({{"discovery", tc.discovery}});
    auto c = client();
    EXPECT_EQ(c->LogoutURL(Context::Background(), tc.hint, tc.redirect, provider()), fill(tc.want));
  }
  // Without discovery there is no address.
  script({{"routes", object{{"/.well-known/openid-configuration", object{{"status", 500}}}}}});
  // A new client, so that no document cached by the loop can stand in for the failing one.
  EXPECT_EQ(client()->LogoutURL(Context::Background(), "t", "", provider()), "");
}

// One client checks all tokens and remembers the jti of those it has accepted, so the table
// depends on distinct jtis. Each row starts from a valid claim set and changes what its name says.
TEST_F(SsoSignIn, VerifyLogoutToken) {
  const std::string event = "http://schemas.openid.net/event/backchannel-logout";
  int serial = 0;  // every token its own jti
  // Makes a valid claim set and then applies extra to it. The counter goes up per call, in table
  // order, so the first row gets "j1" and the second "j2".
  const auto claims = [&](object extra) {
    object c{{"iss", op_->Base()},
             {"aud", "app"},
             {"sub", "user-1"},
             {"sid", "s-1"},
             {"iat", kStart},
             {"jti", "j" + std::to_string(++serial)},
             {"events", object{{event, object{}}}}};
    for (auto& [k, v] : extra) {
      // null means "leave this claim out" and a present claim is erased; any other value replaces
      // or adds. A claim whose value is null can therefore not be made through this helper.
      if (v.is_null())
        c.erase(k);
      else
        c[k] = v;
    }
    return c;
  };
  struct Case {
    const char* name;
    object claims;
    std::string fault;
    std::string want;  // "" passes
  } cases[] = {
      {"good", claims({}), "", ""},
      {"exp 0", claims({{"exp", 0}}), "", ""},
      {"old exp is skipped by the signature check but refused", claims({{"exp", kStart - 10}}), "", "expired"},
      {"bad signature", claims({}), "bad_signature", "signature or claims invalid"},
      {"alg none", claims({}), "alg_none", "signature or claims invalid"},
      {"wrong aud", claims({{"aud", "other"}}), "", "signature or claims invalid"},
      {"aud of us and another", claims({{"aud", boost::json::array{"app", "other"}}}), "",
       "token also meant for \"other\", expected only audience \"app\""},
      {"aud list of us alone", claims({{"aud", boost::json::array{"app"}}}), "", ""},
      {"azp of another", claims({{"azp", "other"}}), "", "token issued to another party, expected azp \"app\""},
      {"azp of us", claims({{"azp", "app"}}), "", ""},
      {"wrong iss", claims({{"iss", "https://evil.test"}}), "", "signature or claims invalid"},
      {"iat 601 s back", claims({{"iat", kStart - 601}}), "", "iat out of range"},
      {"iat 121 s ahead", claims({{"iat", kStart + 121}}), "", "iat out of range"},
      {"nonce null", claims({{"nonce", nullptr}}), "", ""},
      {"nonce empty", claims({{"nonce", ""}}), "", "nonce not allowed"},
      {"no event", claims({{"events", object{}}}), "", "event missing"},
      {"neither sub nor sid", claims({{"sub", nullptr}, {"sid", nullptr}}), "", "sub or sid required"},
      {"no jti", claims({{"jti", nullptr}}), "", "jti missing"},
  };
  auto c = client();
  const Provider p = provider();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    object cl = tc.claims;
    // The helper turned the row's null into an absent claim, so the null is put back here on the
    // copy. A null nonce passes, while the row with an empty text is refused.
    if (std::string_view(tc.name) == "nonce null") cl["nonce"] = nullptr;
    // The fault is applied while signing, so for those rows the claims themselves stay valid.
    const std::string token = op_->Sign(cl, {}, "", tc.fault);
    Result<LogoutEvent> ev = c->VerifyLogoutToken(Context::Background(), token, p);
    if (tc.want.empty()) {
      ASSERT_TRUE(ev.ok()) << ev.error().Text();
      EXPECT_EQ(ev->Provider, "corp");
      EXPECT_EQ(ev->Issuer, p.Issuer);
      EXPECT_EQ(ev->Subject, "user-1");
      EXPECT_EQ(ev->SessionID, "s-1");
      continue;
    }
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ErrorCode(ev.error()), CodeLogoutTokenInvalid);
    EXPECT_EQ(ev.error().Text(), "invalid logout token: " + tc.want);
    // The reason is in the text alone; the error carries no params for the caller to use.
    EXPECT_TRUE(ErrorParams(ev.error()).empty());
  }
  // A token is accepted once.
  const std::string once = op_->Sign(claims({}));
  ASSERT_TRUE(c->VerifyLogoutToken(Context::Background(), once, p).ok());
  Result<LogoutEvent> replay = c->VerifyLogoutToken(Context::Background(), once, p);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().Text(), "invalid logout token: replayed");

  // A discovery failure comes back unchanged.
  script({{"routes", object{{"/.well-known/openid-configuration", object{{"status", 404}}}}}});
  // The rows above left a discovery document in the client's cache. With it still there, the call
  // below would not reach the scripted 404.
  c->Forget(p.Issuer);
  // "x.y.z" is not a readable token. That the discovery error comes back, without the "invalid
  // logout token: " prefix, shows that discovery is done before the token is judged.
  Result<LogoutEvent> ev = c->VerifyLogoutToken(Context::Background(), "x.y.z", p);
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().Text(), "discovery failed: 404 Not Found");
}

TEST_F(SsoSignIn, EndpointsMayCarryAQuery) {
  // A provider that names a policy in every endpoint's query.
  const std::string b = op_->Base();
  // The "%20" in the tenant is there to show that the query is neither decoded nor encoded again
  // on its way into the authorization address.
  script({{"discovery", object{{"authorization_endpoint", b + "/authorize?p=sign_in&tenant=t%201"},
                               {"token_endpoint", b + "/token?p=sign_in"},
                               {"userinfo_endpoint", b + "/userinfo?p=sign_in"},
                               {"jwks_uri", b + "/jwks?p=sign_in"},
                               {"end_session_endpoint", b + "/logout?p=sign_in"}}},
          {"userinfo", object{{"sub", "user-1"}, {"groups", boost::json::array{"editors"}}}}});
  auto c = client();
  const Provider p = provider();
  const Callback cb = begin(*c, p);
  // The endpoint's query stays as written, the flow's parameters follow it.
  EXPECT_EQ(cb.authURL.rfind(b + "/authorize?p=sign_in&tenant=t%201&", 0), 0u) << cb.authURL;
  EXPECT_EQ(queryParam(cb.authURL, "response_type"), "code");
  Outcome out = finish(*c, cb.request(), p);
  ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
  EXPECT_EQ(out.result->identity.Groups, std::vector<std::string>{"editors"});  // from userinfo

  const object stats = op_->Stats();
  ASSERT_EQ(stats.at("token_requests").as_array().size(), 1u);
  // The endpoint's query stays in the address of the POST and is not moved into the form.
  EXPECT_EQ(stats.at("token_requests").as_array()[0].at("query").as_string(), "p=sign_in");
  // Here the parameters are sorted together, so client_id comes before the endpoint's own p. The
  // authorization address above keeps the endpoint's query in front.
  EXPECT_EQ(c->LogoutURL(Context::Background(), "", "", p), b + "/logout?client_id=app&p=sign_in");
}

// Six threads with two sign-ins each share one client and so its caches. A failed step skips to
// the next round without an assertion, and the total at the end shows whether any was lost.
TEST_F(SsoSignIn, OneClientServesSignInsAtOnce) {
  auto c = client();
  const Provider p = provider();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the threads are joined.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 2; ++j) {
        // A different text for each sign-in, for example "31" for thread 3 in round 1. Getting it
        // back from Finish proves that concurrent flows were not mixed up.
        const std::string data = std::to_string(i * 10 + j);
        http::Recorder w;
        Result<std::string> url = c->Begin(Context::Background(), w, kCallback, data, p);
        if (!url.ok()) continue;
        auto u = boost::urls::parse_uri(*url);
        auto r = http::Do("GET", u->encoded_host_and_port(), std::string(u->encoded_target()), {}, "",
                          std::chrono::seconds(20));
        if (!r.ok()) continue;
        const std::string loc = r->Headers.Get("Location");
        http::Request cb;
        cb.RawQuery = loc.substr(loc.find('?') + 1);
        const std::string set = w.Headers().Get("Set-Cookie");
        // The part of Set-Cookie before the first ';' is already the "name=value" pair that a
        // Cookie header needs.
        cb.Headers.Set("Cookie", set.substr(0, set.find(';')));
        http::Recorder w2;
        Result<Finished> f = c->Finish(Context::Background(), w2, cb, p);
        if (f.ok() && f->data == data) ++ok;
      }
    });
  }
  // The join comes before the count is read and before the locals that the threads refer to go out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

// Calls authorizationURL directly, without a provider or a client. The hd parameter has room for
// one domain, so with two allowed domains it is left out and not filled with the first.
TEST(SsoClient, HostedDomainOnlyForGoogleWithOneDomain) {
  discovered d;
  // The same Google endpoint serves every row, the one with another issuer included. That row
  // expects no hd, so the issuer decides and not the endpoint's host.
  d.authorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  // Filled by position: the second value must come back as state, and the fourth is the verifier,
  // which goes out as its S256 challenge.
  flow f{"g", "st", "no", "verifier", "https://app.test/cb", "", 0};
  struct Case {
    const char* issuer;
    std::vector<std::string> domains;
    std::string hd;
  } cases[] = {
      {"https://accounts.google.com", {"example.com"}, "example.com"},
      {"https://accounts.google.com", {"example.com", "example.org"}, ""},
      {"https://accounts.google.com", {}, ""},
      {"https://login.example.com", {"example.com"}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.issuer) + " " + std::to_string(tc.domains.size()));
    Provider p;
    p.Issuer = tc.issuer;
    p.AllowedDomains = tc.domains;
    const std::string url = authorizationURL(d, p, f);
    EXPECT_EQ(queryParam(url, "hd"), tc.hd);
    EXPECT_EQ(queryParam(url, "state"), "st");
    EXPECT_EQ(queryParam(url, "code_challenge"), pkceChallenge("verifier"));
  }
}

// Two hops are within the four that the client itself follows, so the refusal can come from the
// caller's rule alone.
TEST_F(SsoSignIn, CallersRedirectRuleDecidesAfterTheModules) {
  script({{"routes", object{{"/.well-known/openid-configuration", object{{"hops", 2}}}}}});
  std::vector<Redirect> seen;
  Options o;
  // Records the redirect before judging it, so the refused one is in seen as well. Err() lets a
  // redirect pass, and the error at the second ends the fetch.
  o.CheckRedirect = [&](const Redirect& r) {
    seen.push_back(r);
    return r.Requests == 2 ? Error("no second hop") : Err();
  };
  http::Recorder w;
  Result<std::string> url = client(o)->Begin(Context::Background(), w, kCallback, "", provider());
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(ErrorCode(url.error()), CodeDiscoveryFailed);
  // The caller's words follow a ": ", since they are wrapped in the description of the failed
  // request and not reported bare.
  EXPECT_NE(url.error().Text().find(": no second hop"), std::string::npos) << url.error().Text();
  ASSERT_EQ(seen.size(), 2u);
  // Requests counts those already made, the first one included, so it is 1 at the first redirect.
  EXPECT_EQ(seen[0].Requests, 1);
  EXPECT_EQ(seen[0].URL.rfind(op_->Base() + "/_hop/0?to=", 0), 0u) << seen[0].URL;
}

TEST(SsoClient, OptionsDefaultsAndCookieName) {
  // One byte short of the 32 that the other tests use. New throws here and does not return an
  // error.
  EXPECT_THROW(New(Options{.Key = std::string(31, 'k')}), std::invalid_argument);
  // An empty name picks the default. With Secure the "__Host-" prefix is put in front unless the
  // name already has it, so "__Host-x" is not prefixed twice.
  struct Case {
    const char* name;
    bool secure;
    const char* want;
  } cases[] = {{"", false, "sso_flow"},
               {"", true, "__Host-sso_flow"},
               {"__Host-x", true, "__Host-x"},
               {"tp_sso_flow", false, "tp_sso_flow"},
               {"tp_sso_flow", true, "__Host-tp_sso_flow"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + (tc.secure ? " secure" : ""));
    Options o;
    o.Key = std::string(32, 'k');
    o.CookieName = tc.name;
    o.Secure = tc.secure;
    auto c = New(o);
    EXPECT_EQ(c->options().CookieName, tc.want);
    // 1 << 20 is 1 MiB, the size that the row "body over 1 MiB" of DiscoveryPolicyFailures goes
    // past.
    EXPECT_EQ(c->options().MaxResponseBytes, 1 << 20);
    // Other tests depend on this default: it is the Max-Age=600 of the flow cookie and the limit
    // between 600 and 601 seconds.
    EXPECT_EQ(c->options().FlowTTL, std::chrono::minutes(10));
    EXPECT_EQ(c->options().DiscoveryTTL, std::chrono::hours(1));
  }
}

}  // namespace
}  // namespace tp::sso
