/*
 * Runs ResetAdmin against a temporary store and reads the result back through the same store. The
 * cases cover a refused name, an existing account stripped of its old credentials, a missing
 * account that gets created, and a single sign-on account that is left alone. Each test has its
 * own store from the fixture, so audit counts and account names do not carry over between tests.
 */
#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/server/admin.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::server {
namespace {

struct Reset : ::testing::Test {
  store::TempStore ts;
  store::Store& st() { return *ts.store; }
};

TEST_F(Reset, RefusesBadNamesBeforeReading) {
  ASSERT_FALSE(st().Close());  // any database access would fail now
  // The last name is blank and becomes empty after trimming; the message quotes the trimmed form,
  // not the typed one.
  for (const char* name : {"a", "two words", "a/b", "   "}) {
    SCOPED_TRACE(name);
    auto res = ResetAdmin(st(), name);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), "invalid username " + json::Quote(auth::TrimSpace(name)));
  }
}

TEST_F(Reset, StripsAnExistingAccount) {
  store::User u;
  u.Username = "admin";
  u.Role = "user";
  ASSERT_FALSE(st().CreateUser(u, "old password 123"));
  // The 5 and the two recovery codes give the zero checks after the reset something to clear.
  ASSERT_FALSE(st().EnableTOTP(Context::Background(), u.ID, "v1:sealed", 5, {"h1", "h2"}));
  for (const char* cred : {"c1", "c2"}) {
    store::Passkey pk;
    pk.UserID = u.ID;
    pk.CredentialID = cred;
    ASSERT_FALSE(st().AddPasskey(pk));
  }
  auto session = st().CreateSessionFull(u.ID, std::chrono::hours(1), "", "", false, std::nullopt);
  ASSERT_TRUE(session.ok());
  std::string token = "tp_" + auth::RandomToken();
  ASSERT_TRUE(st().CreateAPIToken(u.ID, "t", token, token.substr(0, 10), std::nullopt).ok());
  // Disabled last, after the session and the token exist, so the reset has to lift this as well.
  ASSERT_FALSE(st().SetUserDisabled(u.ID, true, "admin"));

  // Differs from the stored "admin" by spaces and a capital, so Created being false shows that the
  // lookup ignores case.
  auto res = ResetAdmin(st(), "  Admin ");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_FALSE(res->Created);
  auto after = st().GetUser(u.ID);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->IsAdmin());
  EXPECT_FALSE(after->Disabled());
  EXPECT_EQ(after->DisabledBy, "");
  EXPECT_FALSE(after->TOTPEnabled);
  EXPECT_EQ(after->TOTPLastStep, 0);
  EXPECT_TRUE(auth::CheckPassword(after->PasswordHash, res->Password));
  // A failed read yields -1 and so cannot pass for zero codes left.
  EXPECT_EQ(st().RecoveryCodesLeft(u.ID).value_or(-1), 0);
  EXPECT_TRUE(st().ListPasskeys(u.ID).value_or({}).empty());
  EXPECT_FALSE(st().SessionUser(*session).ok());
  EXPECT_FALSE(st().APITokenByValue(token).ok());

  auto audit = st().ListAudit({});
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 1u);
  const auto& e = audit->front();
  EXPECT_EQ(e.Action, "admin.reset");
  EXPECT_EQ(e.Username, "cli");
  // The command line has no signed-in user, so the entry carries only the name "cli".
  EXPECT_FALSE(e.UserID.has_value());
  EXPECT_EQ(e.ObjectID, std::to_string(u.ID));
  // The label is the trimmed name as typed, not the stored spelling "admin".
  EXPECT_EQ(e.ObjectLabel, "Admin");
  EXPECT_EQ(boost::json::serialize(e.Details), R"({"created":false})");

  // Only the last of two resets counts.
  auto again = ResetAdmin(st(), "admin");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->Password, res->Password);
  after = st().GetUser(u.ID);
  EXPECT_FALSE(auth::CheckPassword(after->PasswordHash, res->Password));
  EXPECT_TRUE(auth::CheckPassword(after->PasswordHash, again->Password));
}

TEST_F(Reset, CreatesAMissingAccountAndRefusesSingleSignOn) {
  auto res = ResetAdmin(st(), "rescue");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_TRUE(res->Created);
  auto u = st().UserByUsername("rescue");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->IsAdmin());
  EXPECT_EQ(u->AuthSource, "local");
  EXPECT_FALSE(u->TOTPEnabled);

  store::User sso;
  sso.Username = "sso";
  ASSERT_FALSE(st().CreateSSOUser(sso));
  auto refused = ResetAdmin(st(), " SSO");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "SSO is not a local account");
  // The refusal must come before the role change, so the account is still no administrator.
  EXPECT_FALSE(st().GetUser(sso.ID)->IsAdmin());
}

}  // namespace
}  // namespace tp::server
