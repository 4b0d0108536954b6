/*
 * Exercises passkey registration and sign-in from two sides: the in-memory store of pending
 * challenges directly, then the HTTP API of a running server with a software key standing in for
 * the authenticator. A ceremony takes two requests: an options call hands out a challenge id and
 * value, and a finishing call sends that id back with client data built over the value. The
 * fixture's helpers chain these steps, so a test can run the whole path or stop between the two
 * and swap the key, user, kind or time. Outcomes are checked in the HTTP reply and also in the
 * store's sessions and audit entries.
 */
#include <gtest/gtest.h>

#include <memory>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"
#include "internal/webauthn/testauth.h"

namespace tp::server {

namespace {

using namespace std::chrono_literals;
using namespace webauthn::testing;

// Shared by the accounts that makePerson creates and by the password check in regOptions. It is
// pasted unescaped into a JSON string there, so it must not contain quotes or backslashes.
constexpr const char* kPassword = "correct horse battery";

// URL-safe base64 without padding, the form in which the request bodies below carry binary fields.
std::string b64(std::string_view bytes) { return auth::Base64Encode(bytes, auth::B64::URLRaw); }

// A body that is not a JSON object gives an empty object, so lookups with contains or if_contains
// simply miss, while at() throws and fails the test.
boost::json::object parse(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return {};
  return v->as_object();
}

// The error code of a reply, or an empty string if there is none, so a comparison with an expected
// code fails cleanly on a success reply.
std::string code(const http::SimpleResponse& res) {
  auto o = parse(res.Body);
  auto* c = o.if_contains("code");
  return c && c->is_string() ? std::string(c->as_string()) : "";
}

// ---- The pending-ceremony store ----

TEST(PasskeyChallenges, TakeUsesUpWhateverTheOutcome) {
  pkChallenges c;
  Time t0 = FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    // The kind given to create; a take that asks for another kind must fail.
    const char* kind;  // kind made
    const char* want;  // kind asked for
    // How long after creation the take happens. The 300s and 301s rows pin the lifetime: the last
    // second still counts, the next one does not.
    Duration later;
    bool ok;
  };
  const Case cases[] = {
      {"same kind", "login", "login", 0s, true},
      {"at the expiry second", "register", "register", 300s, true},
      {"after expiry", "login", "login", 301s, false},
      {"other kind", "register", "login", 0s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // create yields a pair of challenge id and challenge value. The 7 is a user id that must come
    // back unchanged from take.
    auto made = c.create(t0, "10.0.0.1", tc.kind, 7);
    ASSERT_TRUE(made);
    auto got = c.take(t0 + tc.later, made->first, tc.want);
    EXPECT_EQ(got.has_value(), tc.ok);
    if (got) {
      EXPECT_EQ(got->value, made->second);
      EXPECT_EQ(got->userID, 7);
    }
    // Asks with the right kind and with the clock back at t0, so neither kind nor expiry can
    // explain the refusal: the first take must have removed the entry even when it failed.
    EXPECT_FALSE(c.take(t0, made->first, tc.kind)) << "a challenge is used once";
  }
  EXPECT_EQ(c.size(), 0u);
}

// Two limits that act differently: the 21st challenge of one address pushes out that address's
// oldest, while a full store turns the newcomer away.
TEST(PasskeyChallenges, CapsPerAddressAndInAll) {
  pkChallenges c;
  Time t0 = FromUnix(1'700'000'000);
  std::vector<std::string> ids;
  // The creation times are one second apart, which makes ids[0] clearly the oldest.
  for (int i = 0; i < 21; ++i) {
    auto made = c.create(t0 + std::chrono::seconds(i), "10.0.0.1", "login", 0);
    ASSERT_TRUE(made) << i;
    ids.push_back(made->first);
  }
  EXPECT_EQ(c.size(), 20u);
  // At t0 + 30s none of the 21 has reached its 300 seconds, so ids[0] can only be missing because
  // it was evicted.
  EXPECT_FALSE(c.take(t0 + 30s, ids[0], "login")) << "the oldest of the address gave way";
  EXPECT_TRUE(c.take(t0 + 30s, ids[1], "login"));

  // 5000 live challenges from 250 addresses: the next one is refused; expired ones are swept.
  pkChallenges full;
  // 250 addresses with 20 challenges apiece make exactly 5000 without going over the limit per
  // address, so nothing is evicted on the way.
  for (int a = 0; a < 250; ++a) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(full.create(t0, "10.1." + std::to_string(a), "login", 0));
  }
  EXPECT_FALSE(full.create(t0, "10.2.0.1", "login", 0));
  // At 301 seconds the 5000 old entries are past their lifetime. create drops them before it
  // judges the total, which leaves just the new one.
  EXPECT_TRUE(full.create(t0 + 301s, "10.2.0.1", "login", 0));
  EXPECT_EQ(full.size(), 1u);
}

// ---- Over HTTP, with a software authenticator ----

// A user with a browser session and the keys of the authenticator it uses.
struct Person {
  store::User u;
  std::string cookie;  // "tp_session=..."
};

// GoogleTest builds a new fixture for each test, so server, store, clock and audit log start
// fresh. The exact audit counts in the tests rely on that.
struct Passkeys : ::testing::Test {
  LiveServer live;
  std::string host;    // "localhost:PORT"
  std::string origin;  // "http://localhost:PORT"
  Person alice, bob, sso;

  // Creates the account and its session straight in the store, bypassing the login endpoint, so no
  // auth.login entry is written and no passkey mark is set. CreateUser fills in p.u.ID, which the
  // session needs, so the order matters. A source other than "local" gives an account that may not
  // use passkeys.
  Person makePerson(const std::string& name, const std::string& source = "local") {
    Person p;
    p.u.Username = name;
    p.u.Role = "user";
    p.u.AuthSource = source;
    EXPECT_FALSE(live.st().CreateUser(p.u, kPassword));
    auto t = live.st().CreateSessionFull(p.u.ID, 12h, "127.0.0.1", "test", false, std::nullopt);
    EXPECT_TRUE(t.ok());
    p.cookie = "tp_session=" + *t;
    return p;
  }

  void SetUp() override {
    // The server has to be started first, because host and origin are built from the port it
    // listens on.
    live.start();
    host = "localhost:" + std::to_string(live.http->Port());
    origin = "http://" + host;
    alice = makePerson("alice");
    bob = makePerson("bob");
    sso = makePerson("sso", "oidc");
  }

  // Sends one request to the live server. An empty hostHeader means the fixture's own host, which
  // matches the origin in the client data; an empty cookie sends none, as for a visitor who is not
  // signed in.
  http::SimpleResponse call(std::string_view method, std::string_view target, const std::string& cookie,
                            const std::string& body = "", std::string_view hostHeader = "") {
    http::Header h;
    h.Set("Host", hostHeader.empty() ? host : std::string(hostHeader));
    h.Set("X-TP-CSRF", "1");
    if (!cookie.empty()) h.Set("Cookie", cookie);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    return live.call(method, target, h, body);
  }

  // Registration options for p: (challenge id, options).
  std::pair<std::string, boost::json::object> regOptions(const Person& p) {
    // The options call asks for the account password again, even with a valid session.
    auto res = call("POST", "/api/v1/account/passkeys/options", p.cookie,
                    R"({"password":")" + std::string(kPassword) + R"("})");
    EXPECT_EQ(res.Status, 200) << res.Body;
    auto o = parse(res.Body);
    // With no id in the reply an empty pair is returned, and a later options.at("challenge") then
    // throws. ASSERT macros cannot be used here because the function returns a value.
    if (!o.contains("id")) return {};
    return {std::string(o.at("id").as_string()), o.at("options").as_object()};
  }

  // The registration body of key for the given options.
  std::string regBody(const std::string& id, const boost::json::object& options, const SoftKey& key,
                      const std::string& credID, std::string_view name = "") {
    // The challenge goes into the client data exactly as the server sent it, already encoded. The
    // server can compare it with the stored value found through id.
    std::string challenge(options.at("challenge").as_string());
    std::string clientData = ClientData("webauthn.create", challenge, origin);
    // The flags say user present, user verified and attested credential data included, the last
    // because the new credential id and public key are embedded here. The signature counter starts
    // at 0.
    std::string att = AttObject(AuthData("localhost", kUP | kUV | kAT, 0, Attested(credID, key.Cose())));
    boost::json::object body{{"id", id},
                             {"credential",
                              boost::json::object{{"id", b64(credID)},
                                                  {"response", boost::json::object{{"clientDataJSON", b64(clientData)},
                                                                                   {"attestationObject", b64(att)}}}}}};
    // Without a name the field is left out altogether, which lets the server choose its default.
    if (!name.empty()) body["name"] = name;
    return boost::json::serialize(body);
  }

  // Registers a new passkey of key for p; the reply of the registration.
  http::SimpleResponse enroll(const Person& p, const SoftKey& key, const std::string& credID,
                              std::string_view name = "") {
    // Fetches a new challenge on each call, so repeated enrolments do not fail on a spent one.
    auto [id, options] = regOptions(p);
    return call("POST", "/api/v1/account/passkeys", p.cookie, regBody(id, options, key, credID, name));
  }

  // A sign-in challenge: (id, value).
  std::pair<std::string, std::string> loginOptions() {
    auto res = call("POST", "/api/v1/auth/passkey/options", "");
    EXPECT_EQ(res.Status, 200) << res.Body;
    auto o = parse(res.Body);
    if (!o.contains("id")) return {};
    return {std::string(o.at("id").as_string()), std::string(o.at("options").as_object().at("challenge").as_string())};
  }

  // The sign-in body of an assertion by key.
  std::string loginBody(const std::string& id, const std::string& challenge, const SoftKey& key,
                        const std::string& credID, uint32_t counter, const std::string& userHandle) {
    std::string clientData = ClientData("webauthn.get", challenge, origin);
    std::string authData = AuthData("localhost", kUP | kUV, counter);
    // WebAuthn signs the raw authenticator data followed by the SHA-256 of the client data. The
    // same bytes must be sent in the body, or the signature no longer matches.
    std::string sig = key.Sign(authData + Sha256(clientData));
    boost::json::object body{{"id", id},
                             {"credential",
                              boost::json::object{{"id", b64(credID)},
                                                  {"response", boost::json::object{{"clientDataJSON", b64(clientData)},
                                                                                   {"authenticatorData", b64(authData)},
                                                                                   {"signature", b64(sig)},
                                                                                   {"userHandle", userHandle}}}}}};
    return boost::json::serialize(body);
  }

  // A complete sign-in with no session cookie. Callers choose the counter, which has to rise
  // between successful sign-ins with one credential.
  http::SimpleResponse signIn(const SoftKey& key, const std::string& credID, uint32_t counter,
                              const std::string& userHandle) {
    auto [id, challenge] = loginOptions();
    return call("POST", "/api/v1/auth/passkey/login", "", loginBody(id, challenge, key, credID, counter, userHandle));
  }

  std::string handleOf(const Person& p) {
    auto h = live.st().PasskeyHandle(p.u.ID);
    EXPECT_TRUE(h.ok());
    return h.ok() ? b64(*h) : "";
  }

  // Entries come newest first: FailedSignIns reads index 0 after each failure and expects the
  // latest one.
  std::vector<store::AuditEntry> auditOf(const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    auto got = live.st().ListAudit(f);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<store::AuditEntry>{};
  }
};

// Which relying party id, if any, the server offers for a given Host header over plain HTTP. The
// port is ignored, IP addresses have no usable domain, and a domain other than localhost needs
// HTTPS. The match on localhost is case-sensitive, so LOCALHOST counts as an ordinary domain.
TEST_F(Passkeys, RelyingPartyFollowsTheHost) {
  struct Case {
    std::string host;
    std::string rpID;
    std::string unavailable;
  };
  std::string port = std::to_string(live.http->Port());
  const Case cases[] = {
      {"localhost:" + port, "localhost", ""},           {"localhost", "localhost", ""},
      {"127.0.0.1:" + port, "", "passkey.needsDomain"}, {"127.0.0.1", "", "passkey.needsDomain"},
      {"[::1]:" + port, "", "passkey.needsDomain"},     {"example.com", "", "passkey.needsHTTPS"},
      {"LOCALHOST:" + port, "", "passkey.needsHTTPS"},  {"localhost:x1", "", "passkey.needsDomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Listing still answers 200 on an unsuitable host; the reason is in the unavailable field, so
    // a client can show it.
    auto res = call("GET", "/api/v1/account/passkeys", alice.cookie, "", c.host);
    ASSERT_EQ(res.Status, 200) << res.Body;
    auto o = parse(res.Body);
    EXPECT_EQ(o.at("allowed"), true);
    EXPECT_EQ(o.at("max"), 10);
    EXPECT_TRUE(o.at("passkeys").as_array().empty());
    // A missing field reads as empty, so each row checks rp_id and unavailable together.
    EXPECT_EQ(o.contains("rp_id") ? std::string(o.at("rp_id").as_string()) : "", c.rpID);
    EXPECT_EQ(o.contains("unavailable") ? std::string(o.at("unavailable").as_string()) : "", c.unavailable);
  }
  // The options calls refuse the same hosts.
  auto res = call("POST", "/api/v1/auth/passkey/options", "", "", "example.com");
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(code(res), "passkey.needsHTTPS");
  // The sso account comes from "oidc", not "local", and that alone turns allowed off, whatever the
  // host.
  auto sso_ = call("GET", "/api/v1/account/passkeys", sso.cookie);
  EXPECT_EQ(parse(sso_.Body).at("allowed"), false);
}

// Uses its own server because Secure has to be set in the options before the start. With it
// example.com becomes a relying party id although the test connection is unchanged, while an IP
// address still fails for lack of a domain.
TEST(PasskeysSecure, SecureCookiesMakeEveryDomainHTTPS) {
  LiveServer live([](ServerOptions& o) { o.Secure = true; });
  live.start();
  store::User u;
  u.Username = "carol";
  u.Role = "user";
  u.AuthSource = "local";
  ASSERT_FALSE(live.st().CreateUser(u, kPassword));
  auto t = live.st().CreateSessionFull(u.ID, 12h, "127.0.0.1", "test", false, std::nullopt);
  ASSERT_TRUE(t.ok());
  for (auto [hostHeader, want] : {std::pair{"example.com", "rp_id"}, std::pair{"10.0.0.1", "unavailable"}}) {
    SCOPED_TRACE(hostHeader);
    http::Header h;
    h.Set("Host", hostHeader);
    h.Set("Cookie", "tp_session=" + *t);
    auto o = parse(live.call("GET", "/api/v1/account/passkeys", h).Body);
    ASSERT_TRUE(o.contains(want)) << json::Marshal(o).value_or("");
    EXPECT_EQ(o.at(want), std::string(want) == "rp_id" ? "example.com" : "passkey.needsDomain");
  }
}

TEST_F(Passkeys, RegisterThenSignIn) {
  // Without TOTP and with two-factor set-up required, alice's session is held at the set-up rule.
  auto held = call("PUT", "/api/v1/account/passkeys/1", alice.cookie, R"({"name":"x"})");
  EXPECT_EQ(code(held), "auth.totpSetupRequired");

  auto wrong = call("POST", "/api/v1/account/passkeys/options", alice.cookie, R"({"password":"nope"})");
  EXPECT_EQ(wrong.Status, 403);
  EXPECT_EQ(code(wrong), "auth.wrongPassword");
  // "x" is not this account's password either, so the reply also shows that the account's source
  // is reported ahead of a wrong password.
  auto notLocal = call("POST", "/api/v1/account/passkeys/options", sso.cookie, R"({"password":"x"})");
  EXPECT_EQ(code(notLocal), "passkey.notLocal");

  auto [id, options] = regOptions(alice);
  EXPECT_EQ(options.at("rp"), (boost::json::object{{"id", "localhost"}, {"name", "TavrinPublish"}}));
  // The user id given to the authenticator is the stored handle, the same value that sign-in later
  // compares with userHandle.
  EXPECT_EQ(options.at("user").at("id").as_string(), handleOf(alice));
  EXPECT_EQ(options.at("user").at("displayName"), "alice");
  auto params = options.at("pubKeyCredParams").as_array();
  ASSERT_EQ(params.size(), 3u);
  // COSE algorithm ids for ES256, EdDSA and RS256. WebAuthn reads the list in order of preference,
  // so the order is part of the check.
  EXPECT_EQ(params[0].at("alg"), -7);
  EXPECT_EQ(params[1].at("alg"), -8);
  EXPECT_EQ(params[2].at("alg"), -257);
  EXPECT_TRUE(options.at("excludeCredentials").as_array().empty());
  EXPECT_EQ(options.at("authenticatorSelection").at("userVerification"), "required");

  SoftKey key(-7);
  auto reg = call("POST", "/api/v1/account/passkeys", alice.cookie, regBody(id, options, key, "cred-alice"));
  ASSERT_EQ(reg.Status, 201) << reg.Body;
  auto rec = parse(reg.Body);
  // No name was sent, so the default applies. The reply also leaves out the key material and the
  // credential id.
  EXPECT_EQ(rec.at("name"), "Passkey");
  EXPECT_FALSE(rec.contains("public_key"));
  EXPECT_FALSE(rec.contains("credential_id"));
  auto added = auditOf("passkey.added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ObjectID, std::to_string(alice.u.ID));

  // The registering session carries the passkey mark now and passes the set-up rule.
  auto renamed = call("PUT", "/api/v1/account/passkeys/" + std::to_string(rec.at("id").as_int64()), alice.cookie,
                      R"({"name":"  Laptop  "})");
  EXPECT_EQ(renamed.Status, 200) << renamed.Body;
  // The same credential again is refused; the options now exclude it.
  auto [id2, options2] = regOptions(alice);
  EXPECT_EQ(options2.at("excludeCredentials").as_array().at(0).at("id").as_string(), b64("cred-alice"));
  // Uses a new challenge, so the 409 comes from the credential id already being stored and not
  // from a spent challenge.
  auto again = call("POST", "/api/v1/account/passkeys", alice.cookie, regBody(id2, options2, key, "cred-alice"));
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(code(again), "passkey.exists");

  // Sign-in without naming the account; the user handle may come padded.
  auto res = signIn(key, "cred-alice", 1, handleOf(alice) + "=");
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto status = parse(res.Body);
  EXPECT_EQ(status.at("user").at("username"), "alice");
  EXPECT_EQ(status.at("totp_setup_required"), false);
  std::string setCookie = res.Headers.Get("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("tp_session=", 0), 0u) << setCookie;
  // "tp_session=" is 11 characters long, so this cuts out the token between the prefix and the
  // first semicolon.
  auto session = live.st().SessionUser(setCookie.substr(11, setCookie.find(';') - 11));
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(session->second.Passkey);
  auto logins = auditOf("auth.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Details.at("method"), "passkey");
  EXPECT_EQ(logins[0].Details.at("passkey"), "Laptop");
  auto list = parse(call("GET", "/api/v1/account/passkeys", alice.cookie).Body);
  EXPECT_GT(list.at("passkeys").as_array().at(0).at("last_used_at").as_int64(), 0);

  // An empty user handle is not checked; a replayed counter is.
  EXPECT_EQ(signIn(key, "cred-alice", 2, "").Status, 200);
  auto replay = signIn(key, "cred-alice", 2, "");
  EXPECT_EQ(replay.Status, 401);
  EXPECT_EQ(code(replay), "auth.passkeyFailed");
  EXPECT_EQ(auditOf("auth.loginFailed").at(0).Details.at("reason"), "passkey_counter");
}

// Follows the failures through the reply, the audit log and the limit per address. The steps build
// on each other: the count of failures at the end depends on which earlier ones were charged.
TEST_F(Passkeys, FailedSignIns) {
  SoftKey key(-8), ssoKey(-7);
  ASSERT_EQ(enroll(alice, key, "cred-a").Status, 201);
  // A passkey row of a single-sign-on account (left from before it switched).
  store::Passkey pk;
  pk.UserID = sso.u.ID;
  pk.Name = "old";
  pk.CredentialID = "cred-sso";
  pk.PublicKey = ssoKey.Cose();
  pk.Alg = -7;
  ASSERT_FALSE(live.st().AddPasskey(pk));

  struct Case {
    const char* name;
    const SoftKey* key;
    std::string cred;
    std::string handle;
    // The reason expected in the audit entry; user is the name logged with it, empty when the
    // credential leads to no usable account.
    const char* reason;
    std::string user;
  };
  const Case cases[] = {
      {"unknown credential", &key, "cred-x", "", "unknown_passkey", ""},
      {"single sign-on owner", &ssoKey, "cred-sso", "", "unknown_passkey", ""},
      {"other user's handle", &key, "cred-a", handleOf(bob), "handle", "alice"},
      {"wrong key", &ssoKey, "cred-a", "", "passkey", "alice"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = signIn(*c.key, c.cred, 5, c.handle);
    EXPECT_EQ(res.Status, 401);
    EXPECT_EQ(code(res), "auth.passkeyFailed");
    // The quotes in the search matter: the reason "passkey" is also part of the code
    // auth.passkeyFailed, and without them that row would match the normal reply.
    EXPECT_EQ(res.Body.find("\"" + std::string(c.reason) + "\""), std::string::npos)
        << "the reason stays in the audit log";
    auto failed = auditOf("auth.loginFailed");
    // One entry per failure, so the size goes 1, 2, 3, 4 through the table and index 0 belongs to
    // the current row.
    ASSERT_EQ(failed.size(), static_cast<size_t>(++n));
    EXPECT_EQ(failed[0].Details.at("reason"), c.reason);
    EXPECT_EQ(failed[0].Details.at("method"), "passkey");
    EXPECT_EQ(failed[0].Username, c.user);
  }

  // A sign-in challenge cannot finish a registration, and is spent by trying.
  auto [id, challenge] = loginOptions();
  auto [rid, roptions] = regOptions(alice);
  boost::json::object crossed = roptions;
  // The client data carries the sign-in challenge's own value, so id and value agree and the kind
  // is what is wrong.
  crossed["challenge"] = challenge;
  auto cross = call("POST", "/api/v1/account/passkeys", alice.cookie, regBody(id, crossed, key, "cred-b"));
  EXPECT_EQ(code(cross), "passkey.challengeExpired");
  auto spent = call("POST", "/api/v1/auth/passkey/login", "", loginBody(id, challenge, key, "cred-a", 6, ""));
  EXPECT_EQ(code(spent), "passkey.challengeExpired");
  // A registration challenge made for alice cannot be finished by bob.
  auto stolen = call("POST", "/api/v1/account/passkeys", bob.cookie, regBody(rid, roptions, key, "cred-c"));
  EXPECT_EQ(code(stolen), "passkey.challengeExpired");
  // An expired sign-in challenge.
  auto [oldID, oldChallenge] = loginOptions();
  // One second past the 300-second lifetime of a challenge.
  live.clock.Advance(301s);
  auto late = call("POST", "/api/v1/auth/passkey/login", "", loginBody(oldID, oldChallenge, key, "cred-a", 7, ""));
  EXPECT_EQ(code(late), "passkey.challengeExpired");

  // A disabled account: refused after verification, without charging the address.
  ASSERT_FALSE(live.st().SetUserDisabled(alice.u.ID, true, "admin"));
  auto disabled = signIn(key, "cred-a", 8, "");
  EXPECT_EQ(disabled.Status, 403);
  EXPECT_EQ(code(disabled), "auth.accountDisabled");
  // Still the four from the table: neither the three expired or spent sign-in and registration
  // challenges, the late one, nor the disabled account added an entry.
  EXPECT_EQ(auditOf("auth.loginFailed").size(), 4u);

  // Six more failures make ten: the address is blocked, even for the options call.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(signIn(key, "cred-x", 1, "").Status, 401);
  auto blocked = call("POST", "/api/v1/auth/passkey/options", "");
  EXPECT_EQ(blocked.Status, 429);
  EXPECT_EQ(code(blocked), "auth.tooManyAttempts");
}

TEST_F(Passkeys, LimitsAndNames) {
  // Bodies past 16 KiB are refused before anything else.
  std::string big = R"({"id":"x","name":")" + std::string(17000, 'a') + R"("})";
  for (const char* path : {"/api/v1/account/passkeys", "/api/v1/auth/passkey/login"}) {
    auto res = call("POST", path, alice.cookie, big);
    EXPECT_EQ(code(res), "common.invalidJSON") << path;
  }

  SoftKey key(-7);
  std::string sixty, sixtyOne;
  // "é" takes two bytes in UTF-8, so sixty is 120 bytes long yet accepted. The limit of 60 counts
  // characters, not bytes; the extra "x" makes 61.
  for (int i = 0; i < 60; ++i) sixty += "é";
  sixtyOne = sixty + "x";
  auto tooLong = enroll(alice, key, "cred-long", sixtyOne);
  EXPECT_EQ(code(tooLong), "passkey.nameTooLong");
  auto exact = enroll(alice, key, "cred-0", sixty);
  ASSERT_EQ(exact.Status, 201) << exact.Body;
  int64_t first = parse(exact.Body).at("id").as_int64();

  // On a rename, an empty or blank name is refused with the same code as one that is too long. The
  // default name is used at registration only.
  for (const char* name : {"", "   "}) {
    auto res = call("PUT", "/api/v1/account/passkeys/" + std::to_string(first), alice.cookie,
                    R"({"name":")" + std::string(name) + R"("})");
    EXPECT_EQ(code(res), "passkey.nameTooLong");
  }
  // Another user's passkey is not found; a non-number is no id.
  EXPECT_EQ(call("DELETE", "/api/v1/account/passkeys/" + std::to_string(first), bob.cookie).Status, 403)
      << "bob has no passkey session and no TOTP";
  // Sessions are marked by the hash of their token, so the 11-character cookie prefix is stripped
  // before hashing. With the mark, bob passes the set-up rule and the next replies show the
  // ownership check itself.
  ASSERT_FALSE(live.st().MarkSessionPasskey(auth::HashToken(bob.cookie.substr(11))));
  EXPECT_EQ(call("DELETE", "/api/v1/account/passkeys/" + std::to_string(first), bob.cookie).Status, 404);
  EXPECT_EQ(call("PUT", "/api/v1/account/passkeys/" + std::to_string(first), bob.cookie, R"({"name":"x"})").Status,
            404);
  EXPECT_EQ(code(call("DELETE", "/api/v1/account/passkeys/abc", bob.cookie)), "common.invalidParam");

  // Eight more on top of cred-0 make nine. They share one key pair, which is accepted because
  // duplicates are judged by credential id.
  for (int i = 1; i < 9; ++i) ASSERT_EQ(enroll(alice, key, "cred-" + std::to_string(i)).Status, 201) << i;
  // Two ceremonies started at nine: the second to finish meets the limit and its challenge is spent.
  auto [id1, o1] = regOptions(alice);
  auto [id2, o2] = regOptions(alice);
  EXPECT_EQ(call("POST", "/api/v1/account/passkeys", alice.cookie, regBody(id1, o1, key, "cred-9")).Status, 201);
  auto over = call("POST", "/api/v1/account/passkeys", alice.cookie, regBody(id2, o2, key, "cred-10"));
  EXPECT_EQ(over.Status, 400);
  EXPECT_EQ(code(over), "passkey.limit");
  EXPECT_EQ(parse(over.Body).at("params").at("max"), 10);
  // With ten stored, the options call is refused too, so the limit holds at both ends of the
  // ceremony.
  auto full = call("POST", "/api/v1/account/passkeys/options", alice.cookie,
                   R"({"password":")" + std::string(kPassword) + R"("})");
  EXPECT_EQ(code(full), "passkey.limit");

  auto del = call("DELETE", "/api/v1/account/passkeys/" + std::to_string(first), alice.cookie);
  EXPECT_EQ(del.Status, 204);
  EXPECT_TRUE(del.Body.empty());
  auto removed = auditOf("passkey.removed");
  ASSERT_EQ(removed.size(), 1u);
  // The audit detail holds the id as a number, compared here with the int64 from the registration
  // reply.
  EXPECT_EQ(removed[0].Details.at("id"), first);
}

}  // namespace
}  // namespace tp::server
