/*
 * Checks the profile rules on plain values and the account routes through a running server. The
 * Profile tests call apply and changes directly and compare error codes, parameters and results.
 * The Account tests open a session, send JSON requests through call and then compare the reply
 * with what the store holds. Time is a clock that the tests move by hand, which makes TOTP steps
 * and blocking periods repeatable. Order matters within a test, because requests build on what
 * earlier ones left behind, such as a pending secret, a used time step or counted wrong answers.
 */
#include <gtest/gtest.h>

#include "internal/server/signin_testing.h"

namespace tp::server {
namespace {

using namespace std::chrono_literals;

// Each case sets a single field and leaves the others unset, which apply skips; a refusal can
// therefore only come from the field under test.
TEST(Profile, Rules) {
  std::string hundred;
  // "é" takes two bytes in UTF-8, so this text has 100 characters but 200 bytes. A limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 100; i++) hundred += "é";
  struct Case {
    const char* name;
    profile p;
    const char* code;  // nullptr: accepted
  };
  // Limits are tested on both sides: "a@" plus 252 letters makes 254 bytes and passes, one letter
  // more makes 255 and fails. The case with NUL gives its length, 13, because a string built from
  // the bare literal would end after "ann" and the NUL would never be tested.
  const Case cases[] = {
      {"one character", {.Username = "a"}, "user.usernameInvalid"},
      {"65 characters", {.Username = std::string(65, 'a')}, "user.usernameInvalid"},
      {"64 characters", {.Username = std::string(64, 'a')}, nullptr},
      {"blank inside", {.Username = "a b"}, "user.usernameInvalid"},
      {"letters outside ASCII", {.Username = " Zoë.Müller-2 "}, nullptr},
      {"e-mail begins with @", {.Email = "@example.org"}, "user.emailInvalid"},
      {"e-mail ends with @", {.Email = "me@"}, "user.emailInvalid"},
      {"e-mail with <", {.Email = "a<b@c"}, "user.emailInvalid"},
      {"e-mail with a header after CR LF", {.Email = "ann@idp.test\r\nBcc: x@evil.test"}, "user.emailInvalid"},
      {"e-mail with NUL", {.Email = std::string("ann\0@idp.test", 13)}, "user.emailInvalid"},
      {"e-mail with ESC", {.Email = "ann\x1b[2J@idp.test"}, "user.emailInvalid"},
      {"e-mail with U+0085", {.Email = "ann\xC2\x85@idp.test"}, "user.emailInvalid"},
      {"e-mail with U+2028", {.Email = "ann\xE2\x80\xA8@idp.test"}, "user.emailInvalid"},
      {"e-mail outside ASCII", {.Email = "zoë@exämple.org"}, nullptr},
      {"e-mail of 255 bytes", {.Email = "a@" + std::string(253, 'b')}, "user.emailInvalid"},
      {"e-mail of 254 bytes", {.Email = "a@" + std::string(252, 'b')}, nullptr},
      {"shortest e-mail", {.Email = "a@b"}, nullptr},
      {"empty e-mail", {.Email = ""}, nullptr},
      {"100 characters outside ASCII", {.DisplayName = hundred}, nullptr},
      {"101 characters", {.DisplayName = hundred + "e"}, "user.displayNameTooLong"},
      {"locale with a blank", {.Locale = " de"}, "user.localeInvalid"},
      {"no locale", {.Locale = ""}, nullptr},
      {"role Admin", {.Role = "Admin"}, "user.roleInvalid"},
      {"role user", {.Role = "user"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u;
    // With an address already set, the case with an empty e-mail tests the removal of one.
    u.Email = "old@example.org";
    Err e = c.p.apply(u);
    if (c.code) {
      // Must be an ASSERT, because the next line reads through the pointer that As returns for
      // this error.
      ASSERT_TRUE(e);
      EXPECT_EQ(apierr::As(e)->Code, c.code);
    } else {
      EXPECT_FALSE(e) << e.Text();
    }
  }
  store::User u;
  // Blanks at both ends are removed from name and address, while the letter case of the address is
  // kept.
  ASSERT_FALSE((profile{.Username = " Zoë.Müller-2 ", .Email = "  Me@Example.org "}.apply(u)));
  EXPECT_EQ(u.Username, "Zoë.Müller-2");
  EXPECT_EQ(u.Email, "Me@Example.org");
  // The first failure ends the check; fields before it were written already.
  store::User v;
  Err e = profile{.Username = "ok-name", .Locale = "xx", .Role = "bad"}.apply(v);
  // Both locale and role are bad here. The locale is checked first, so its code is the one
  // reported, and the refused value travels in the parameters.
  EXPECT_EQ(apierr::As(e)->Code, "user.localeInvalid");
  EXPECT_EQ(apierr::Body(e).at("params").at("value"), "xx");
}

// An address that looks valid but holds a character nobody sees is refused with that character,
// its place and the address with the character made visible; other refusals carry no such params.
TEST(Profile, EmailRefusalNamesTheInvisibleCharacter) {
  // position counts characters from 1, not bytes. In the case with U+2800 the three letters before
  // it take four bytes, and the expected position is 4, where a count of bytes would give 5.
  struct Case {
    const char* name;
    std::string email;
    const char* ch;  // nullptr: no params
    int64_t position;
    // Every invisible character is replaced by U+25AE here, whereas ch and position describe only
    // the first. The second case has two of them, at characters 1 and 3, and reports U+FFFA at 1.
    const char* marked;
  };
  // Some literals are split in two because a hex escape swallows all hex digits that follow it: in
  // one piece, "\xA0" followed by "b" would be read as a single, longer escape.
  const Case cases[] = {
      {"U+FFF9 inside", "ann\xEF\xBF\xB9@example.org", "U+FFF9", 4, "ann\u25AE@example.org"},
      {"U+FFFA first, U+200B later",
       "\xEF\xBF\xBA"
       "a\xE2\x80\x8B@b.org",
       "U+FFFA", 1, "\u25AEa\u25AE@b.org"},
      {"U+2800 after letters outside ASCII", "zo\xC3\xAB\xE2\xA0\x80@x.org", "U+2800", 4, "zo\xC3\xAB\u25AE@x.org"},
      {"no-break space",
       "a\xC2\xA0"
       "b@x.org",
       "U+00A0", 2, "a\u25AEb@x.org"},
      {"a visible fault", "a<b@c", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::User u;
    Err e = profile{.Email = c.email}.apply(u);
    ASSERT_TRUE(e);
    EXPECT_EQ(apierr::As(e)->Code, "user.emailInvalid");
    boost::json::object body = apierr::Body(e);
    const boost::json::object* params = body.if_contains("params") ? body.at("params").if_object() : nullptr;
    // A refusal for a visible fault may still carry parameters of its own, so the test only
    // demands that the reason is missing.
    if (c.ch == nullptr) {
      EXPECT_TRUE(params == nullptr || !params->contains("reason"));
      continue;
    }
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->at("reason"), "invisible");
    EXPECT_EQ(params->at("char"), c.ch);
    EXPECT_EQ(params->at("position"), c.position);
    EXPECT_EQ(params->at("marked"), c.marked);
  }
}

TEST(Profile, Changes) {
  store::User a, b;
  a.Username = b.Username = "same";
  a.Email = "A@x.org";
  b.Email = "a@x.org";
  b.Locale = "de";
  // A difference in letter case counts as a change here, unlike in putAccount's check for managed
  // addresses. The equal user names stay out of the result.
  auto diff = changes(a, b);
  EXPECT_EQ(boost::json::serialize(diff),
            R"({"email":{"from":"A@x.org","to":"a@x.org"},"locale":{"from":"","to":"de"}})");
  // An empty result is what makes putAccount skip its audit entry.
  EXPECT_TRUE(changes(a, a).empty());
}

// Starts the server with the fixture's defaults. Two factors are required under them, which is why
// TOTPSetupEnableDisable has to switch that rule off before it can disable TOTP.
struct Account : SignIn {
  void SetUp() override { start(); }
};

TEST_F(Account, ProfileChange) {
  store::User u = makeUser("frank");
  store::User other = makeUser("grace");
  // Gives the second account an address, so that the last request of this test has something to
  // collide with.
  other.Email = "grace@example.org";
  ASSERT_FALSE(live->st().UpdateUser(Context::Background(), other));
  std::string s = session(u, true);

  // Name and role are sent along to show that they are ignored, not refused: the reply is 200 with
  // both unchanged.
  Reply put = call("PUT", "/api/v1/account", {{"username", "renamed"}, {"role", "admin"}, {"locale", "de"}}, s);
  ASSERT_EQ(put.status, 200) << boost::json::serialize(put.body);
  EXPECT_EQ(put.user(), "frank");
  EXPECT_EQ(put.at("user").at("role"), "user");
  EXPECT_EQ(put.at("user").at("locale"), "de");
  store::AuditFilter f;
  f.Action = "account.updated";
  auto entries = live->st().ListAudit(f).value();
  ASSERT_EQ(entries.size(), 1u);
  // The entry names the locale alone, since the ignored fields never reach the comparison.
  EXPECT_EQ(boost::json::serialize(entries[0].Details), R"({"locale":{"from":"","to":"de"}})");

  Reply bad = call("PUT", "/api/v1/account", {{"locale", "xx"}, {"display_name", "New"}}, s);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "user.localeInvalid");
  // Nothing of a refused request is stored, not even the display name, which was acceptable by
  // itself.
  EXPECT_EQ(live->st().GetUser(u.ID)->DisplayName, "");
  // Differs from the other account's address only in letter case, so this also shows that
  // addresses are unique regardless of case.
  Reply taken = call("PUT", "/api/v1/account", {{"email", "GRACE@example.org"}}, s);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.code(), "user.emailTaken");
}

TEST_F(Account, ReadWithGroupsAndCodes) {
  store::User u = makeUser("heidi");
  std::string s = session(u, true);
  Reply none = call("GET", "/api/v1/account", {}, s);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.user(), "heidi");
  // An array, even an empty one, means that the groups were read; null would mean that reading
  // them failed.
  EXPECT_TRUE(none.at("groups").is_array());
  EXPECT_TRUE(none.at("groups").as_array().empty());
  EXPECT_EQ(none.at("recovery_codes_left"), 0);

  store::Group live1{.Name = "Editors"}, gone{.Name = "Old"};
  ASSERT_FALSE(live->st().CreateGroup(live1));
  ASSERT_FALSE(live->st().CreateGroup(gone));
  ASSERT_FALSE(live->st().AddMember(live1.ID, u.ID, store::OriginManual, std::nullopt));
  // This membership ran out one second before the server's present time, so the group must be
  // missing from the reply although the row exists.
  ASSERT_FALSE(live->st().AddMember(gone.ID, u.ID, store::OriginManual, Unix(live->clock.Now()) - 1));
  enableTOTP(s);
  Reply read = call("GET", "/api/v1/account", {}, s);
  EXPECT_EQ(boost::json::serialize(read.at("groups")),
            R"([{"id":)" + std::to_string(live1.ID) + R"(,"name":"Editors"}])");
  // Ten is the size of a fresh set, none of which has been used yet.
  EXPECT_EQ(read.at("recovery_codes_left"), 10);
}

TEST_F(Account, PasswordChangeRefusals) {
  store::User u = makeUser("ivan");
  store::User sso = makeUser("judy", "oidc");
  std::string s = session(u, true);
  // Reset after the accounts and the session are set up, so the 0 expected below means that the
  // refused request itself started no password check.
  checks = 0;
  Reply notLocal = call("POST", "/api/v1/account/password", {{"current", kPassword}, {"new", "whatever new pw"}},
                        session(sso, true));
  EXPECT_EQ(notLocal.status, 400);
  EXPECT_EQ(notLocal.code(), "user.passwordNotLocal");
  EXPECT_EQ(checks.load(), 0);
  // The new password is acceptable here and the current one is not; the request for "short" turns
  // this round, so each refusal has one cause.
  Reply wrong = call("POST", "/api/v1/account/password", {{"current", "nope"}, {"new", "whatever new pw"}}, s);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.code(), "auth.wrongPassword");
  Reply weak = call("POST", "/api/v1/account/password", {{"current", kPassword}, {"new", "short"}}, s);
  EXPECT_EQ(weak.code(), "auth.passwordTooShort");
  // Passwords count characters, not bytes, and at most 256 bytes.
  std::string umlauts;
  // Ten characters in 20 bytes. That they are accepted further down shows that the minimum length
  // is no more than ten characters.
  for (int i = 0; i < 10; i++) umlauts += "ü";
  // One byte above the limit of 256.
  Reply tooLong = call("POST", "/api/v1/account/password", {{"current", kPassword}, {"new", std::string(257, 'x')}}, s);
  EXPECT_EQ(tooLong.code(), "auth.passwordTooLong");
  // The old password still works as the current one, which also shows that the refused requests
  // changed nothing.
  Reply ok = call("POST", "/api/v1/account/password", {{"current", kPassword}, {"new", umlauts}}, s);
  EXPECT_EQ(ok.status, 200) << boost::json::serialize(ok.body);
}

TEST_F(Account, TOTPSetupEnableDisable) {
  store::User u = makeUser("kim");
  std::string s = session(u, true);
  Reply first = call("POST", "/api/v1/account/2fa/setup", {}, s);
  ASSERT_EQ(first.status, 200);
  // 32 characters of base32 at 5 bits each make a secret of 160 bits.
  EXPECT_EQ(first.str("secret").size(), 32u);
  Reply invalid = call("POST", "/api/v1/account/2fa/setup", {{"secret", "abc"}}, s);
  EXPECT_EQ(invalid.code(), "auth.totpSecretInvalid");
  // A typed secret is cleaned; only the latest set-up can be confirmed.
  Reply second = call("POST", "/api/v1/account/2fa/setup", {{"secret", "jbsw y3dp-ehpk 3pxp jbsw y3dp ehpk 3pxp"}}, s);
  ASSERT_EQ(second.status, 200);
  // Blanks and the hyphen are gone and the letters are upper case, and the reply shows the secret
  // as it was kept.
  EXPECT_EQ(second.str("secret"), "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  // Taken once, so that both codes below are computed from the same moment.
  Time now = live->clock.Now();
  // The code is current and correct for the first secret, but the second set-up has replaced that
  // secret.
  EXPECT_EQ(call("POST", "/api/v1/account/2fa/enable", {{"code", oathtool(first.str("secret"), now)}}, s).code(),
            "auth.totpInvalid");
  // A code of the previous step is accepted.
  Reply on = call("POST", "/api/v1/account/2fa/enable", {{"code", oathtool(second.str("secret"), now - 30s)}}, s);
  ASSERT_EQ(on.status, 200) << boost::json::serialize(on.body);
  EXPECT_EQ(on.at("recovery_codes").as_array().size(), 10u);

  // With TOTP on, a new set-up and a second enable are refused.
  EXPECT_EQ(call("POST", "/api/v1/account/2fa/setup", {}, s).code(), "auth.totpAlreadyEnabled");
  // The state of the account is checked before the code, so any six digits will do here.
  EXPECT_EQ(call("POST", "/api/v1/account/2fa/enable", {{"code", "123456"}}, s).code(), "auth.totpAlreadyEnabled");

  // Disabling is refused while two factors are required, even with the right password.
  Reply required = call("POST", "/api/v1/account/2fa/disable", {{"password", kPassword}}, s);
  EXPECT_EQ(required.status, 403);
  EXPECT_EQ(required.code(), "auth.totpRequired");
  // From here on the rule no longer applies, and the requests get as far as the password check.
  ASSERT_FALSE(serverTestPeer::setRequire2FA(*live->srv, false));
  Reply wrong = call("POST", "/api/v1/account/2fa/disable", {{"password", "nope"}}, s);
  EXPECT_EQ(wrong.code(), "auth.wrongPassword");
  EXPECT_TRUE(live->st().GetUser(u.ID)->TOTPEnabled);
  Reply off = call("POST", "/api/v1/account/2fa/disable", {{"password", kPassword}}, s);
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(live->st().GetUser(u.ID)->TOTPEnabled);
  // Disabling TOTP removes the recovery codes too; otherwise they would outlive the factor they
  // replace.
  EXPECT_EQ(live->st().RecoveryCodesLeft(u.ID).value(), 0);
  EXPECT_EQ(call("POST", "/api/v1/account/2fa/disable", {{"password", kPassword}}, s).code(), "auth.totpNotEnabled");
  EXPECT_EQ(call("POST", "/api/v1/account/recovery-codes", {{"password", kPassword}}, s).code(), "auth.totpNotEnabled");
  // No pending secret is left over from the earlier set-up, so TOTP can only return through a new
  // one.
  EXPECT_EQ(call("POST", "/api/v1/account/2fa/enable", {{"code", "123456"}}, s).code(), "auth.noPendingSetup");
}

TEST_F(Account, NewRecoveryCodesReplaceOld) {
  store::User u = makeUser("lena");
  auto [secret, old] = enableTOTP(session(u, true));
  ASSERT_EQ(old.size(), 10u);
  Reply fresh = call("POST", "/api/v1/account/recovery-codes", {{"password", kPassword}}, session(u));
  ASSERT_EQ(fresh.status, 200) << boost::json::serialize(fresh.body);
  std::string newCode(fresh.at("recovery_codes").as_array()[0].as_string());
  // The old code was never used, so its refusal can only come from the new set. Each attempt signs
  // in afresh, which gives it a challenge of its own.
  Reply stale = second(login("lena", kPassword).str("challenge"), old[0]);
  EXPECT_EQ(stale.code(), "auth.recoveryCodeInvalid");
  EXPECT_EQ(second(login("lena", kPassword).str("challenge"), newCode).status, 200);
}

// Calls the server's re-check directly, without a route, for a local account, a single sign-on
// account and one with TOTP.
TEST_F(Account, StepUp) {
  store::User local = makeUser("mia");
  store::User sso = makeUser("nils", "oidc");
  store::User withTOTP = makeUser("olga");
  auto [secret, codes] = enableTOTP(session(withTOTP, true));
  // Moves on by one TOTP step of 30 seconds, so that the sign-in below does not depend on a code
  // the set-up has already used.
  live->clock.Advance(30s);
  // A sign-in claims the current step.
  Reply ch = login("olga", kPassword);
  std::string code = oathtool(secret, live->clock.Now());
  ASSERT_EQ(second(ch.str("challenge"), code).status, 200);

  // Builds a signed-in request by hand, with the same person as User and Actor, meaning no
  // impersonation. The outcome is folded into one text, "ok" or the status and error code, so that
  // a failed expectation shows both at once.
  auto run = [&](const store::User& u, const std::string& pw, const std::string& c) {
    Request req;
    req.Method = "POST";
    req.RemoteAddr = "127.0.0.1:4000";
    auto p = std::make_shared<principal>();
    p->User = u;
    p->Actor = u;
    req.Values["tp.principal"] = p;
    Recorder w;
    bool ok = serverTestPeer::stepUp(*live->srv, w, req, pw, c);
    std::string got = ok ? "ok" : std::to_string(w.status);
    if (!ok) {
      auto body = json::Parse(w.body);
      if (body.ok()) got += " " + std::string(body->at("code").as_string());
    }
    return got;
  };
  // Changed in memory only; the stored account keeps its password. It shows that an empty password
  // does not match an account without a hash.
  store::User noHash = local;
  noHash.PasswordHash = "";
  // Read again from the store, because withTOTP was copied before TOTP was enabled and does not
  // show it.
  store::User olga = live->st().GetUser(withTOTP.ID).value();
  // An account from single sign-on has no local password to ask for, so empty answers pass.
  EXPECT_EQ(run(sso, "", ""), "ok");
  EXPECT_EQ(run(local, kPassword, ""), "ok");
  EXPECT_EQ(run(local, "wrong", ""), "403 auth.wrongPassword");
  EXPECT_EQ(run(noHash, "", ""), "403 auth.wrongPassword");
  EXPECT_EQ(run(olga, kPassword, code), "403 auth.totpInvalid");  // used by the sign-in
  // A new step gives a new code, and the same person passes with it.
  live->clock.Advance(30s);
  EXPECT_EQ(run(olga, kPassword, oathtool(secret, live->clock.Now())), "ok");

  // Ten wrong answers block the account's re-checks, right password included, for the window.
  for (int i = 0; i < 8; i++) EXPECT_EQ(run(local, "wrong", ""), "403 auth.wrongPassword");
  // noHash has the same ID as local, so its refusal counts as well: one wrong password, one empty
  // hash and the eight from the loop make ten. The right password does not help after that.
  EXPECT_EQ(run(local, kPassword, ""), "429 auth.tooManyAttempts");
  // Once 15 minutes have passed, the same password is accepted again without any other action.
  live->clock.Advance(15min);
  EXPECT_EQ(run(local, kPassword, ""), "ok");
}

}  // namespace
}  // namespace tp::server
