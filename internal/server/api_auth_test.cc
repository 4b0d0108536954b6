#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "internal/auth/auth.h"
#include "internal/notify/notify.h"
#include "internal/server/signin_testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

// One long story whose steps depend on each other: s1 comes from set-up, s2 from the password
// alone, s3 from a TOTP code and s4 from a recovery code. Moving a step changes what the later
// ones find.
TEST_F(SignIn, WalkFromSetupToSecondStepAndPasswordChange) {
  start("setup-secret-123");

  Reply anon = call("GET", "/api/v1/auth/status");
  ASSERT_EQ(anon.status, 200);
  EXPECT_TRUE(anon.at("user").is_null());
  EXPECT_EQ(anon.at("setup_required"), true);
  EXPECT_EQ(anon.at("setup_token"), true);
  EXPECT_EQ(anon.at("passkeys"), true);
  EXPECT_EQ(anon.at("min_password_length"), 10);
  // A caller without a session learns what the sign-in page needs, but neither the version nor the
  // two-factor policy. The version appears below once s1 is sent.
  EXPECT_FALSE(anon.body.contains("version"));
  EXPECT_FALSE(anon.body.contains("require_2fa"));

  // The blanks around the name and the role "user" are deliberate: the reply must show "alice" and
  // "admin", so the name is trimmed and the first account is an administrator whatever role is
  // asked for.
  boost::json::object setup{{"username", "  alice "},
                            {"password", kPassword},
                            {"role", "user"},
                            {"require_2fa", false},
                            {"setup_token", "wrong"}};
  EXPECT_EQ(call("POST", "/api/v1/auth/setup", setup).code(), "auth.setupTokenInvalid");
  // The same body is sent again with only the token corrected, which shows that the refused try
  // created no account.
  setup["setup_token"] = "setup-secret-123";
  Reply made = call("POST", "/api/v1/auth/setup", setup);
  ASSERT_EQ(made.status, 200) << boost::json::serialize(made.body);
  EXPECT_EQ(made.user(), "alice");
  EXPECT_EQ(made.at("user").at("role"), "admin");
  EXPECT_EQ(made.at("totp_setup_required"), false);
  EXPECT_EQ(made.at("require_2fa"), false);
  std::string cookie = made.setCookie("tp_session");
  // 43200 s is 12 hours, the same lifetime that SessionCarriesBrowserFacts reads from the stored
  // session.
  EXPECT_NE(cookie.find("; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;
  std::string s1 = made.session();
  ASSERT_EQ(s1.size(), 43u);
  EXPECT_EQ(audits("auth.setup"), 1);

  Reply mine = call("GET", "/api/v1/auth/status", {}, s1);
  EXPECT_EQ(mine.user(), "alice");
  EXPECT_EQ(mine.str("version"), "test");
  EXPECT_EQ(mine.at("setup_required"), false);
  // The body still holds the right token, so the refusal comes from the existing account alone.
  EXPECT_EQ(call("POST", "/api/v1/auth/setup", setup).code(), "auth.setupDone");
  Reply after = call("GET", "/api/v1/auth/status");
  EXPECT_EQ(after.at("setup_required"), false);
  EXPECT_EQ(after.at("setup_token"), false);

  // Sign-out deletes the session and the cookie.
  Reply out = call("POST", "/api/v1/auth/logout", {}, s1);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.at("ok"), true);
  EXPECT_NE(out.setCookie("tp_session").find("tp_session=; Path=/; Max-Age=0"), std::string::npos);
  // Sending the old session again proves that it ended on the server and not only in the browser's
  // cookie.
  EXPECT_TRUE(call("GET", "/api/v1/auth/status", {}, s1).at("user").is_null());

  // Password sign-in by a differently cased name, then TOTP set-up with oathtool's code.
  Reply in = login("ALICE", kPassword);
  ASSERT_EQ(in.status, 200);
  std::string s2 = in.session();
  Reply totp = call("POST", "/api/v1/account/2fa/setup", {}, s2);
  ASSERT_EQ(totp.status, 200) << boost::json::serialize(totp.body);
  std::string secret = totp.str("secret");
  EXPECT_EQ(totp.str("issuer"), "TavrinPublish");
  EXPECT_EQ(totp.str("account"), "alice");
  EXPECT_EQ(totp.str("uri").rfind("otpauth://totp/TavrinPublish:alice?", 0), 0u);
  EXPECT_NE(totp.str("qr_svg").find("<svg"), std::string::npos);
  // The code is computed for the server's test clock, not the real time; otherwise the two would
  // disagree as soon as a test advances the clock.
  Reply enabled = call("POST", "/api/v1/account/2fa/enable", {{"code", oathtool(secret, live->clock.Now())}}, s2);
  ASSERT_EQ(enabled.status, 200) << boost::json::serialize(enabled.body);
  const auto& codes = enabled.at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 10u);

  // Sign-in with a code of the next step.
  live->clock.Advance(30s);
  Reply first = login("alice", kPassword);
  ASSERT_EQ(first.at("totp_required"), true);
  // The password alone opens no session once TOTP is on; the reply carries only a challenge for
  // the second step.
  EXPECT_TRUE(first.session().empty());
  // Kept in a variable because the replay below has to send exactly this code.
  std::string code = oathtool(secret, live->clock.Now());
  Reply viaTOTP = second(first.str("challenge"), code);
  ASSERT_EQ(viaTOTP.status, 200) << boost::json::serialize(viaTOTP.body);
  EXPECT_EQ(viaTOTP.at("user").at("totp_enabled"), true);
  std::string s3 = viaTOTP.session();
  ASSERT_FALSE(s3.empty());

  // The same code again for another sign-in is a replay.
  Reply again = login("alice", kPassword);
  std::string challenge = again.str("challenge");
  // The clock has not moved, so the code is still current, and the challenge is a new one. The
  // refusal can therefore only come from the code having been used, which is remembered beyond a
  // single challenge.
  Reply replay = second(challenge, code);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.code(), "auth.totpReused");

  // A recovery code typed in another case with blanks works once, on the same challenge.
  std::string typed;
  // Turns a code like ab-cd into AB CD, and the call below adds a blank at each end, so case,
  // separators and outer blanks must all be ignored when codes are compared.
  for (char c : std::string(codes[3].as_string())) typed += c == '-' ? ' ' : static_cast<char>(std::toupper(c));
  Reply viaRecovery = second(challenge, " " + typed + " ");
  ASSERT_EQ(viaRecovery.status, 200) << boost::json::serialize(viaRecovery.body);
  std::string s4 = viaRecovery.session();
  EXPECT_EQ(audits("2fa.recoveryUsed"), 1);
  // A new challenge is fetched so that the refusal is about the spent code and not about a
  // finished challenge.
  Reply spent = second(login("alice", kPassword).str("challenge"), typed);
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(spent.code(), "auth.recoveryCodeInvalid");

  // A password change keeps the current session and ends the others.
  Reply changed =
      call("POST", "/api/v1/account/password", {{"current", kPassword}, {"new", "a new long password"}}, s3);
  ASSERT_EQ(changed.status, 200) << boost::json::serialize(changed.body);
  EXPECT_EQ(call("GET", "/api/v1/auth/status", {}, s3).user(), "alice");
  EXPECT_TRUE(call("GET", "/api/v1/auth/status", {}, s4).at("user").is_null());
  EXPECT_EQ(login("alice", kPassword).code(), "auth.invalidCredentials");
  // The password change leaves TOTP on, so the new password still leads only to the second step.
  EXPECT_EQ(login("alice", "a new long password").at("totp_required"), true);
}

TEST_F(SignIn, SetupWithoutTokenIgnoresGivenToken) {
  start();
  EXPECT_EQ(call("GET", "/api/v1/auth/status").at("setup_token"), false);
  // The password is valid here, so the missing name is the only thing to refuse.
  Reply bad = call("POST", "/api/v1/auth/setup", {{"password", kPassword}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "user.usernameInvalid");
  Reply shortPw = call("POST", "/api/v1/auth/setup", {{"username", "root"}, {"password", "short"}});
  EXPECT_EQ(shortPw.code(), "auth.passwordTooShort");
  EXPECT_EQ(shortPw.at("params").at("min"), 10);
  Reply made =
      call("POST", "/api/v1/auth/setup", {{"username", "root"}, {"password", kPassword}, {"setup_token", "x"}});
  ASSERT_EQ(made.status, 200);
  // Default settings require two factors: the new administrator owes the set-up.
  EXPECT_EQ(made.at("totp_setup_required"), true);
  // Owing the set-up does not lock the session out entirely: reading the account works, while
  // making recovery codes is refused until TOTP is enabled.
  EXPECT_EQ(call("GET", "/api/v1/account", {}, made.session()).status, 200);
  EXPECT_EQ(call("POST", "/api/v1/account/recovery-codes", {{"password", kPassword}}, made.session()).code(),
            "auth.totpSetupRequired");
}

TEST_F(SignIn, ConcurrentSetupsMakeOneAdministrator) {
  start();
  for (int round = 0; round < 3; round++) {
    // Set-up succeeds once per server, so each later round needs a new one; on the old server both
    // calls would answer 409.
    if (round > 0) {
      live.reset();
      start();
    }
    auto run = [&](std::string name) {
      return call("POST", "/api/v1/auth/setup", {{"username", name}, {"password", kPassword}}).status;
    };
    // std::launch::async forces a thread for each call. With the default policy the library may
    // defer them until get(), and they would run one after the other without ever competing.
    auto a = std::async(std::launch::async, run, "first");
    auto b = std::async(std::launch::async, run, "second");
    std::vector<int> got{a.get(), b.get()};
    // Either call may win, so the statuses are sorted before the comparison: 409, 200 becomes 200,
    // 409.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{200, 409}));
    EXPECT_EQ(live->st().UserCount().value(), 1);
  }
}

TEST_F(SignIn, AddressLimiterRefusesBeforeAnyLookup) {
  start();
  makeUser("bob");
  // Ten different names from one address, so no account collects more than one failure and only
  // the address limiter fills up.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(login("nobody" + std::to_string(i), "x", "10.0.0.1").code(), "auth.invalidCredentials") << i;
  }
  EXPECT_EQ(dummies.load(), 10);
  EXPECT_EQ(audits("auth.loginFailed"), 10);
  // An existing account and its right password, so nothing but the address can cause the refusal.
  Reply blocked = login("bob", kPassword, "10.0.0.1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.code(), "auth.tooManyAttempts");
  EXPECT_EQ(dummies.load() + checks.load(), 10);               // no password check ran
  EXPECT_EQ(audits("auth.loginFailed"), 10);                   // nor an audit entry of a lookup
  EXPECT_EQ(login("bob", kPassword, "10.0.0.2").status, 200);  // another address is not affected
  live->clock.Advance(15min + 1s);
  EXPECT_EQ(login("bob", kPassword, "10.0.0.1").status, 200);
}

TEST_F(SignIn, SetupTokenTriesAreLimited) {
  start("the-token");
  // The body has neither name nor password, yet the answer is 403 and not 400: the token is judged
  // before the other fields.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(call("POST", "/api/v1/auth/setup", {{"setup_token", "no"}}, "", "10.0.0.9").status, 403);
  }
  // The eleventh try has the right token and a complete body and is still refused, so guessing
  // cannot go on past the limit.
  Reply blocked = call("POST", "/api/v1/auth/setup",
                       {{"username", "root"}, {"password", kPassword}, {"setup_token", "the-token"}}, "", "10.0.0.9");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(live->st().UserCount().value(), 0);
}

TEST_F(SignIn, UnknownLoginsCostAPasswordCheck) {
  start();
  makeUser("carol");
  makeUser("ssouser", "oidc");
  struct Case {
    const char* login;
    int checks, dummies;
  };
  // Each login costs exactly one check, real or dummy, and gets the same error, so neither the
  // answer nor the work done shows which accounts exist or use single sign-on.
  const Case cases[] = {{"carol", 1, 0}, {"nobody", 0, 1}, {"ssouser", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    // The counters run on through the whole test. Without the reset, "nobody" would still see the
    // one real check made for "carol".
    checks = 0;
    dummies = 0;
    Reply r = login(c.login, "wrong password", "10.1.0.1");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "auth.invalidCredentials");
    EXPECT_EQ(checks.load(), c.checks);
    EXPECT_EQ(dummies.load(), c.dummies);
  }
  // The single-sign-on account is unknown here even with its right password.
  EXPECT_EQ(login("ssouser", kPassword, "10.1.0.2").code(), "auth.invalidCredentials");

  // A long unknown login is cut for the audit label; the e-mail address finds an account in any case.
  EXPECT_EQ(login(std::string(70, 'x'), "pw", "10.1.0.3").status, 401);
  store::AuditFilter f;
  f.Action = "auth.loginFailed";
  auto failed = live->st().ListAudit(f).value();
  ASSERT_FALSE(failed.empty());
  // The list starts with the newest entry, which is the login just made. Its 70 characters are cut
  // to 64 and an ellipsis is added.
  EXPECT_EQ(failed.front().ObjectLabel, std::string(64, 'x') + "…");
  EXPECT_FALSE(failed.front().UserID.has_value());
  EXPECT_EQ(failed.front().Details.at("reason"), "unknown_user");
  store::User carol = live->st().UserByUsername("carol").value();
  carol.Email = "Carol@Example.org";
  // The store returns an error value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(live->st().UpdateUser(Context::Background(), carol));
  EXPECT_EQ(login("carol@EXAMPLE.org", kPassword, "10.1.0.4").status, 200);
}

TEST_F(SignIn, AccountGateDelaysThenRefuses) {
  start();
  makeUser("dave");
  // Each attempt from its own address, so only the account gate counts.
  std::vector<int> statuses;
  for (int i = 0; i < 10; i++) statuses.push_back(login("dave", "wrong", "10.2.0." + std::to_string(i)).status);
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 401, 401, 401, 401, 429}));
  // Attempts 6 to 9 wait for the delays of those before them (1, 2, 3, 4 s); the tenth would
  // have to wait 15 s and is refused without a check.
  std::vector<Duration> want{1s, 3s, 6s, 10s};
  // The waits are running sums because the clock stands still between attempts: the sixth waits 1
  // s, the seventh 1 + 2 = 3 s, the eighth 6 s and the ninth 10 s. One more delay of 5 s gives the
  // 15 s that is refused.
  EXPECT_EQ(sleeps, want);
  EXPECT_EQ(checks.load(), 9);
  // The refused attempt released its address's try.
  Reply again = login("dave", kPassword, "10.2.0.9");
  EXPECT_EQ(again.status, 429);
  // 16 s outlasts the 15 s that the tenth attempt would have had to wait.
  live->clock.Advance(16s);
  EXPECT_EQ(login("dave", kPassword, "10.2.0.9").status, 200);
}

TEST_F(SignIn, SecondStepRules) {
  start();
  store::User u = makeUser("erin");
  std::string secret = auth::GenerateSecret();
  // Enable TOTP through the account routes so the secret is sealed by the server itself.
  std::string s = login("erin", kPassword).session();
  ASSERT_FALSE(s.empty());
  ASSERT_EQ(call("POST", "/api/v1/account/2fa/setup", {{"secret", secret}}, s).status, 200);
  ASSERT_EQ(call("POST", "/api/v1/account/2fa/enable", {{"code", oathtool(secret, live->clock.Now())}}, s).status, 200);
  // Moves on one TOTP step, so that later codes are not the one already used for enabling.
  live->clock.Advance(30s);

  // No challenge and no hand-off cookie: expired, and the address's try is given back.
  for (int i = 0; i < 12; i++) EXPECT_EQ(second("", "123456", "10.3.0.1").code(), "auth.challengeExpired");
  // Twelve tries are more than the ten an address is allowed, so this login gets through only
  // because they were given back.
  EXPECT_EQ(login("erin", kPassword, "10.3.0.1").at("totp_required"), true);

  // Five wrong tries end the challenge; a sixth with the right code finds it expired.
  std::string ch = login("erin", kPassword, "10.3.0.2").str("challenge");
  for (int i = 0; i < 5; i++) EXPECT_EQ(second(ch, "000000", "10.3.0.2").code(), "auth.totpInvalid") << i;
  // The right code is sent on purpose: a wrong one would not show whether the challenge is gone or
  // the code was refused.
  EXPECT_EQ(second(ch, oathtool(secret, live->clock.Now()), "10.3.0.2").code(), "auth.challengeExpired");

  // A challenge lives 300 s.
  ch = login("erin", kPassword, "10.3.0.3").str("challenge");
  live->clock.Advance(301s);
  EXPECT_EQ(second(ch, oathtool(secret, live->clock.Now()), "10.3.0.3").code(), "auth.challengeExpired");

  // A disabled account is refused at the second step and its challenge dropped.
  ch = login("erin", kPassword, "10.3.0.4").str("challenge");
  // The account is disabled between the two steps, after the password was accepted, so the second
  // step has to look at the account again.
  ASSERT_FALSE(live->st().SetUserDisabled(u.ID, true, "admin"));
  Reply off = second(ch, oathtool(secret, live->clock.Now()), "10.3.0.4");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.code(), "auth.accountDisabled");
  // None is left, not even the challenge of the first login above that was never answered; the 301
  // s step took it past its lifetime.
  EXPECT_EQ(serverTestPeer::challenges(*live->srv).size(), 0u);
  EXPECT_EQ(login("erin", kPassword, "10.3.0.5").code(), "auth.accountDisabled");
  // One entry comes from the second step and one from the password login that follows it.
  EXPECT_EQ(audits("auth.loginBlocked"), 2);
}

TEST_F(SignIn, SignOutAndViewing) {
  start();
  // Without any cookie sign-out still answers ok and deletes both cookies.
  Reply bare = call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(boost::json::serialize(bare.body), R"({"ok":true})");
  EXPECT_NE(bare.setCookie("tp_session").find("Max-Age=0"), std::string::npos);
  EXPECT_NE(bare.setCookie("tp_remote").find("tp_remote=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"),
            std::string::npos);

  store::User admin = makeUser("root");
  ASSERT_FALSE(live->st().SetRole(admin.ID, "admin"));
  store::User viewed = makeUser("viewed");
  // Only the administrator gets TOTP. The viewed user has none, which is what gives the
  // totp_setup_required check below its meaning.
  auto [secret, codes] = enableTOTP(session(admin, true));
  std::string s = session(admin);
  // The store finds the session by the hash of its token, so the raw cookie value would not match
  // here.
  ASSERT_TRUE(live->st().SetImpersonation(auth::HashToken(s), viewed.ID).ok());
  live->clock.Advance(10min);

  // The view: the viewed user, the administrator as "by", and the administrator's two-factor duty.
  Reply st = call("GET", "/api/v1/auth/status", {}, s);
  EXPECT_EQ(st.user(), "viewed");
  EXPECT_EQ(st.at("totp_setup_required"), false);
  const auto& view = st.at("impersonating");
  ASSERT_TRUE(view.is_object()) << boost::json::serialize(st.body);
  EXPECT_EQ(view.at("by").at("username"), "root");
  EXPECT_EQ(view.at("user").at("username"), "viewed");
  // The view ends one hour after it began. Ten minutes have already passed, so an end counted from
  // the current request would fail here.
  EXPECT_EQ(view.at("expires_at").as_int64(), view.at("since").as_int64() + 3600);

  // Sign-out ends the view, then the session.
  Reply out = call("POST", "/api/v1/auth/logout", {}, s);
  EXPECT_EQ(out.status, 200);
  store::AuditFilter f;
  f.Action = "auth.impersonationEnded";
  auto ended = live->st().ListAudit(f).value();
  ASSERT_EQ(ended.size(), 1u);
  // The reason tells a view closed by sign-out from one that ended in another way.
  EXPECT_EQ(ended[0].Details.at("reason"), "logout");
  EXPECT_EQ(audits("auth.logout"), 1);
  EXPECT_FALSE(live->st().SessionUser(s).ok());
}

TEST_F(SignIn, SessionCarriesBrowserFacts) {
  start();
  store::User u = makeUser("paula");
  http::Header h;
  h.Set("Accept-Language", "*, fr-CH;q=0.9, en;q=0.5");
  h.Set("User-Agent", "test-agent");
  Reply in = call("POST", "/api/v1/auth/login", {{"login", "paula"}, {"password", kPassword}}, "", "", h);
  ASSERT_EQ(in.status, 200);
  EXPECT_EQ(live->st().GetUser(u.ID)->LocaleHint, "fr");
  // The login time is in whole Unix seconds of the test clock, so it can be compared exactly.
  EXPECT_EQ(in.at("user").at("last_login_at").as_int64(), Unix(live->clock.Now()));
  auto found = live->st().SessionUser(in.session());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->second.ExpiresAt - found->second.CreatedAt, 12 * 3600);
  // A header that names no known language leaves the hint.
  h.Set("Accept-Language", "ja");
  EXPECT_EQ(call("POST", "/api/v1/auth/login", {{"login", "paula"}, {"password", kPassword}}, "", "", h).status, 200);
  EXPECT_EQ(live->st().GetUser(u.ID)->LocaleHint, "fr");
}

TEST(MatchAcceptLanguage, Entries) {
  EXPECT_EQ(notify::MatchAcceptLanguage("*, fr-CH;q=0.9, en;q=0.5"), "fr");
  // Portuguese is not among the known languages and is passed over. DE_at then matches "de", so
  // case is ignored and an underscore separates the region just as a hyphen does.
  EXPECT_EQ(notify::MatchAcceptLanguage("pt-BR, DE_at"), "de");
  // The blank entry between the commas is skipped, and an empty result means that no language
  // matched. The login above relies on this to keep the stored hint.
  EXPECT_EQ(notify::MatchAcceptLanguage("ja, ,zh"), "");
  EXPECT_EQ(notify::MatchAcceptLanguage(""), "");
}

}  // namespace
}  // namespace tp::server
