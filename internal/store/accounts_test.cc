// Tests of the account families: every check runs once on the root store and once on the child
// store of a transaction (parameter "Tx").
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/json/json.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::store {
namespace {

using namespace std::chrono_literals;

// Test bodies work on the store that Run hands them as st, and the helpers below take a Store& for
// the same reason, so one body serves both parameter values. Stored times are compared with now()
// for equality; a test that needs time to pass moves it with clock_.Advance, never by waiting.
class Accounts : public RootOrTxTest {
 protected:
  TempStore& s_ = ts_;
};

// The last argument builds the suffix of the test name from the parameter. GoogleTest needs these
// suffixes to be unique, so Name has to give different text for false and true.
INSTANTIATE_TEST_SUITE_P(Store, Accounts, ::testing::Values(false, true), RootOrTxTest::Name);

// A user row written directly (no password hashing); returns its id.
int64_t addUser(Store& st, std::string_view name, std::string_view role = "user", std::string_view source = "local",
                std::string_view email = "", std::string_view hash = "") {
  // The insert goes past the rules of CreateUser, so a test can set up rows it would not get that
  // way, such as an empty password hash or an e-mail that is no address. Both times are 1, which
  // lets a later check tell an untouched updated_at from one set to now(). The id comes from the
  // table itself, not from the id_floor rule.
  auto res = storeTestPeer::db(st).Exec(
      "INSERT INTO users (username, email, role, auth_source, password_hash, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, 1, 1)",
      {name, email, role, source, hash});
  // EXPECT and not ASSERT, because ASSERT_* returns without a value and so does not compile in a
  // function that returns one. The message, with its call of error(), is evaluated only when the
  // check fails.
  EXPECT_TRUE(res.ok()) << res.error().Text();
  return res.ok() ? res->LastInsertID : 0;
}

// Runs a query and reads its first column as a number. A failed query is recorded as a test
// failure and gives -1, which no expected count equals, so the caller's own check fails as well.
int64_t queryInt(Store& st, std::string_view sql, Args args = {}) {
  auto row = storeTestPeer::db(st).QueryRow(sql, args);
  EXPECT_TRUE(row.ok()) << row.error().Text();
  int64_t n = -1;
  if (row.ok()) row->Scan(n);
  return n;
}

// The text counterpart of queryInt. A failed query gives an empty string, but the failure is
// already recorded here, so a caller that expects "" does not pass unnoticed.
std::string queryText(Store& st, std::string_view sql, Args args = {}) {
  auto row = storeTestPeer::db(st).QueryRow(sql, args);
  EXPECT_TRUE(row.ok()) << row.error().Text();
  std::string s;
  if (row.ok()) row->Scan(s);
  return s;
}

// ---- users ----

TEST_P(Accounts, CreateUserAndJSON) {
  Run([&](Store& st) {
    User u;
    u.Username = "Ann";
    u.Email = "ann@example.org";
    // The checks that follow read u itself and not a fresh row: CreateUser has to write the new
    // id, the creation time and the password hash back into its argument.
    ASSERT_TRUE(st.CreateUser(u, "secret password").ok());
    EXPECT_GT(u.ID, 0);
    EXPECT_EQ(u.Role, "user");
    EXPECT_EQ(u.AuthSource, "local");
    EXPECT_EQ(u.CreatedAt, now());
    EXPECT_TRUE(auth::CheckPassword(u.PasswordHash, "secret password"));
    // password_changed_at is not one of the columns in TP_USER_COLS, so no User carries it and the
    // check has to read the row directly.
    EXPECT_EQ(queryInt(st, "SELECT password_changed_at FROM users WHERE id = ?", {u.ID}), now());

    User same;
    // Names are unique without regard to case: "ANN" collides with the stored "Ann". The next user
    // has a free name, so its refusal can come only from the e-mail.
    same.Username = "ANN";
    EXPECT_EQ(st.CreateUser(same, "x"), ErrUsernameTaken);
    User mail;
    mail.Username = "other";
    mail.Email = "ANN@example.org";
    EXPECT_EQ(st.CreateUser(mail, "x"), ErrEmailTaken);

    auto got = st.GetUser(u.ID);
    ASSERT_TRUE(got.ok());
    // The whole text is compared, including the order of the keys. A field added to the JSON form
    // fails here, and so does a stored value that must stay out of it, such as the password hash
    // or the external SCIM id.
    EXPECT_EQ(*json::Marshal(*got), "{\"id\":" + std::to_string(u.ID) +
                                        ",\"username\":\"Ann\",\"email\":\"ann@example.org\",\"display_name\":\"\","
                                        "\"locale\":\"\",\"role\":\"user\",\"auth_source\":\"local\",\"totp_enabled\":"
                                        "false,\"created_at\":" +
                                        std::to_string(now()) + ",\"updated_at\":" + std::to_string(now()) +
                                        ",\"last_login_at\":0,\"disabled_at\":0,\"scim\":false}");
    EXPECT_EQ(st.GetUser(999).error(), ErrNotFound);
    EXPECT_EQ(st.UserByUsername("aNN")->ID, u.ID);
  });
}

// An account id is never given again, whichever way the account is made, so that what names a
// deleted account by id (authors, approvals, the audit log) never comes to name another.
TEST_P(Accounts, UserIDsAreNeverReused) {
  Run([&](Store& st) {
    const Context ctx = Context::Background();
    // Both rows exist before anything is deleted, so b is the highest id. Deleting it makes b the
    // floor, and the next account gets MAX(a, b) + 1 = b + 1 although b's row is gone.
    int64_t a = addUser(st, "a"), b = addUser(st, "b");
    ASSERT_TRUE(st.DeleteUser(ctx, b).ok());
    User local;
    local.Username = "local";
    ASSERT_TRUE(st.CreateUser(local, "secret password").ok());
    EXPECT_EQ(local.ID, b + 1);
    ASSERT_TRUE(st.DeleteUser(ctx, local.ID).ok());
    // a is lower than the ids retired before it, and deleting it must not pull the floor down from
    // b + 1. The table is empty now, so the floor alone decides the next id: MAX(0, b + 1) + 1 = b
    // + 2.
    ASSERT_TRUE(st.DeleteUser(ctx, a).ok());
    User sso;
    sso.Username = "sso";
    ASSERT_TRUE(st.CreateSSOUser(sso).ok());
    EXPECT_EQ(sso.ID, b + 2);
    ASSERT_TRUE(st.DeleteUser(ctx, sso.ID).ok());
    User scim;
    scim.Username = "scim";
    ASSERT_TRUE(st.CreateSCIMUser(scim).ok());
    EXPECT_EQ(scim.ID, b + 3);
    // Only a deletion raises the floor. The last deleted account was sso with b + 2; the SCIM
    // account with b + 3 still has its row, and that row keeps its id from being given again.
    EXPECT_EQ(queryInt(st, "SELECT seq FROM id_floor WHERE name = 'users'"), b + 2);
  });
}

// Works on a User in memory, so it needs neither Run nor a store. The order of the assignments
// shows the precedence: MailLocale takes Locale, then LocaleHint, then "en", and Label prefers the
// display name to the user name. When Locale becomes "de" the hint is still "fr" and loses.
TEST_P(Accounts, UserMethods) {
  User u;
  u.Username = "ann";
  EXPECT_EQ(u.Label(), "ann");
  EXPECT_EQ(u.MailLocale(), "en");
  u.LocaleHint = "fr";
  EXPECT_EQ(u.MailLocale(), "fr");
  u.Locale = "de";
  u.DisplayName = "Ann A.";
  EXPECT_EQ(u.Label(), "Ann A.");
  EXPECT_EQ(u.MailLocale(), "de");
  EXPECT_FALSE(u.IsAdmin());
  EXPECT_FALSE(u.Disabled());
  u.Role = "admin";
  u.DisabledAt = 5;
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_TRUE(u.Disabled());
}

TEST_P(Accounts, UserByLogin) {
  Run([&](Store& st) {
    // The text "hash" is no real password hash. It only has to be non-empty, because UserByLogin
    // looks at whether an account has a password and checks none here.
    int64_t ann = addUser(st, "Ann", "user", "local", "", "hash");
    // "bob"'s e-mail is another account's user name.
    int64_t bob = addUser(st, "bob", "user", "local", "carl", "hash");
    // The login "carl" fits two accounts: this one by name, without a password, and bob by e-mail,
    // with one. The pairs dora/eve and fay/gil repeat the overlap with no password on either side
    // and with a password on both.
    int64_t carl = addUser(st, "carl", "user", "oidc", "", "");
    int64_t dora = addUser(st, "dora", "user", "oidc", "eve", "");
    int64_t eve = addUser(st, "eve", "user", "oidc", "", "");
    int64_t fay = addUser(st, "fay", "user", "local", "gil", "hash");
    int64_t gil = addUser(st, "gil", "user", "local", "", "hash");
    // Each login is tried as a user name and as an e-mail, without regard to case and with
    // surrounding blanks removed, so "  aNN\t" finds Ann. A login that is empty after trimming
    // finds nobody, even though several accounts here have an empty e-mail.
    struct Case {
      const char* login;
      int64_t want;  // 0: not found
    } const cases[] = {
        {"  aNN\t", ann}, {"carl", bob},  // the local account with a password wins over the name match
        {"CARL", bob},    {"eve", eve},   // neither has a password: the name match
        {"gil", gil},                     // both have one: the name match
        {"fay", fay},     {"nobody", 0}, {"", 0}, {"   ", 0},
    };
    (void)carl;
    (void)dora;
    for (const Case& c : cases) {
      // Adds the login to the message of any failure inside the loop, which would otherwise not
      // show the case it came from.
      SCOPED_TRACE(c.login);
      auto got = st.UserByLogin(c.login);
      if (c.want == 0) {
        EXPECT_EQ(got.error(), ErrNotFound);
      } else {
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(got->ID, c.want);
      }
    }
  });
}

TEST_P(Accounts, LastAdministratorRule) {
  Run([&](Store& st) {
    const Context ctx = Context::Background();
    int64_t root = addUser(st, "root", "admin");
    int64_t sso = addUser(st, "ssoadmin", "admin", "oidc");
    // This copy with the lowered role is kept after the refusal and sent again further down, once
    // another local administrator exists.
    User u = *st.GetUser(root);
    u.Role = "user";
    EXPECT_EQ(st.UpdateUser(ctx, u), ErrLastAdmin);
    EXPECT_EQ(st.DeleteUser(ctx, root), ErrLastAdmin);
    // The error alone would not prove that nothing was written, so the stored role is read again.
    // The count is 1 although two administrators exist, because the one with source "oidc" is left
    // out.
    EXPECT_EQ(st.GetUser(root)->Role, "admin");
    EXPECT_EQ(*st.LocalAdminCount(), 1);

    // Administrators of other sources never count and can always go.
    User s = *st.GetUser(sso);
    s.Role = "user";
    EXPECT_TRUE(st.UpdateUser(ctx, s).ok());
    EXPECT_TRUE(st.DeleteUser(ctx, sso).ok());
    EXPECT_EQ(st.DeleteUser(ctx, sso), ErrNotFound);

    // A second local administrator, even a disabled one, lets the first go.
    int64_t spare = addUser(st, "spare", "admin");
    ASSERT_TRUE(st.SetUserDisabled(spare, true, "admin").ok());
    clock_.Advance(10s);
    // u still carries the role "user" from the refused update. The same demotion goes through now
    // because spare remains as a local administrator. UpdateUser also writes the new time back
    // into u.
    u.DisplayName = "Root";
    ASSERT_TRUE(st.UpdateUser(ctx, u).ok());
    EXPECT_EQ(u.UpdatedAt, now());
    User stored = *st.GetUser(root);
    EXPECT_EQ(stored.Role, "user");
    EXPECT_EQ(stored.DisplayName, "Root");
    EXPECT_EQ(stored.UpdatedAt, now());
    // root is an ordinary user since the update, so the disabled spare is now the only local
    // administrator and cannot go. Giving root its role back lifts the refusal.
    EXPECT_EQ(st.DeleteUser(ctx, spare), ErrLastAdmin);
    ASSERT_TRUE(st.SetRole(root, "admin").ok());
    EXPECT_TRUE(st.DeleteUser(ctx, spare).ok());

    // Name collisions on update.
    int64_t other = addUser(st, "other", "user", "local", "o@example.org");
    User o = *st.GetUser(other);
    o.Username = "ROOT";
    EXPECT_EQ(st.UpdateUser(ctx, o), ErrUsernameTaken);
    o.Username = "other";
    // Read again on purpose: the older copy has the role "user", while root is once more the only
    // local administrator. Sending that copy would be a demotion as well and could fail with
    // ErrLastAdmin instead of the e-mail error meant here.
    stored = *st.GetUser(root);
    stored.Email = "O@EXAMPLE.ORG";
    EXPECT_EQ(st.UpdateUser(ctx, stored), ErrEmailTaken);
    User ghost;
    ghost.ID = 999;
    EXPECT_EQ(st.UpdateUser(ctx, ghost), ErrNotFound);
    EXPECT_EQ(st.SetRole(999, "user"), ErrNotFound);
  });
}

TEST_P(Accounts, SmallWrites) {
  Run([&](Store& st) {
    int64_t id = addUser(st, "ann");
    clock_.Advance(5s);
    ASSERT_TRUE(st.TouchLogin(id).ok());
    // TouchLogin and SetLocaleHint accept an id that does not exist and do nothing, while
    // SetPassword reports ErrNotFound for it. Callers of the first two cannot learn from the
    // result whether the account exists.
    EXPECT_TRUE(st.TouchLogin(999).ok());
    EXPECT_EQ(st.GetUser(id)->LastLoginAt, now());

    ASSERT_TRUE(st.SetLocaleHint(id, "fr").ok());
    EXPECT_EQ(st.GetUser(id)->LocaleHint, "fr");
    EXPECT_EQ(st.GetUser(id)->UpdatedAt, 1);  // the hint does not touch updated_at
    EXPECT_TRUE(st.SetLocaleHint(999, "fr").ok());

    ASSERT_TRUE(st.SetPassword(id, "new password").ok());
    User u = *st.GetUser(id);
    EXPECT_TRUE(auth::CheckPassword(u.PasswordHash, "new password"));
    EXPECT_EQ(u.UpdatedAt, now());
    EXPECT_EQ(st.SetPassword(999, "x"), ErrNotFound);
    // Still one account: none of the writes to id 999 has created a row.
    EXPECT_EQ(*st.UserCount(), 1);
    auto list = st.ListUsers();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
  });
}

TEST_P(Accounts, ListUsersByNameWithoutCase) {
  Run([&](Store& st) {
    // The names go in backwards, so a list in order of insertion fails. So does a list sorted by
    // bytes, which would put "Bob" before "ann" because capitals sort before small letters.
    addUser(st, "carl");
    addUser(st, "Bob");
    addUser(st, "ann");
    auto list = st.ListUsers();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const User& u : *list) names.push_back(u.Username);
    EXPECT_EQ(names, (std::vector<std::string>{"ann", "Bob", "carl"}));
  });
}

// ---- second factor and recovery codes ----

TEST_P(Accounts, TOTPReplayGuardAndLifecycle) {
  Run([&](Store& st) {
    const Context ctx = Context::Background();
    int64_t id = addUser(st, "ann");
    // The call names a missing user and brings a recovery code with it. Besides the error, the
    // table must be empty afterwards, so that no code is left behind without an account.
    EXPECT_EQ(st.EnableTOTP(ctx, 999, "v1:s", 100, {"h1"}), ErrNotFound);
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM recovery_codes"), 0);

    // A pending secret does not switch the second factor on. It stays beside the empty TOTPSecret
    // until EnableTOTP stores the secret, clears the pending one, sets the last step and adds the
    // recovery codes.
    ASSERT_TRUE(st.SetTOTPPending(id, "v1:pending").ok());
    EXPECT_EQ(st.SetTOTPPending(999, "x"), ErrNotFound);
    User u = *st.GetUser(id);
    EXPECT_FALSE(u.TOTPEnabled);
    EXPECT_EQ(u.TOTPPending, "v1:pending");

    ASSERT_TRUE(st.EnableTOTP(ctx, id, "v1:pending", 100, {"h1", "h2"}).ok());
    u = *st.GetUser(id);
    EXPECT_TRUE(u.TOTPEnabled);
    EXPECT_EQ(u.TOTPSecret, "v1:pending");
    EXPECT_EQ(u.TOTPPending, "");
    EXPECT_EQ(u.TOTPLastStep, 100);
    EXPECT_EQ(*st.RecoveryCodesLeft(id), 2);

    // A step is accepted only if it is greater than the last one used. From 100: 100 is refused,
    // 101 is accepted and stored, a second 101 is a replay, 99 is older, and 103 is accepted
    // although 102 was never used. The last step then stands at 103.
    struct Step {
      int64_t step;
      bool want;
    } const steps[] = {{100, false}, {101, true}, {101, false}, {99, false}, {103, true}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.step);
      EXPECT_EQ(*st.UseTOTPStep(id, s.step), s.want);
    }
    EXPECT_EQ(st.GetUser(id)->TOTPLastStep, 103);
    // For a missing user the answer is a plain false and not an error, so a caller sees no
    // difference from a step that was used before.
    EXPECT_FALSE(*st.UseTOTPStep(999, 500));

    auto raw = st.ListTOTPRaw();
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ((*raw)[0].UserID, id);
    // Replaces the stored texts of the secret and the pending secret as they are given, without
    // going through the steps of enabling again.
    ASSERT_TRUE(st.SetTOTPRaw(id, "v1:resealed", "").ok());
    EXPECT_EQ(st.GetUser(id)->TOTPSecret, "v1:resealed");
    EXPECT_EQ(st.SetTOTPRaw(999, "", ""), ErrNotFound);

    // Disabling clears all that enabling has set: the secret, the last step (back to 0) and the
    // unused recovery codes.
    ASSERT_TRUE(st.DisableTOTP(ctx, id).ok());
    u = *st.GetUser(id);
    EXPECT_FALSE(u.TOTPEnabled);
    EXPECT_EQ(u.TOTPLastStep, 0);
    EXPECT_EQ(*st.RecoveryCodesLeft(id), 0);
    EXPECT_TRUE(st.ListTOTPRaw()->empty());
    EXPECT_EQ(st.DisableTOTP(ctx, 999), ErrNotFound);
  });
}

TEST_P(Accounts, RecoveryCodesAreOneTime) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    int64_t bob = addUser(st, "bob");
    // The two users share the text "a1", so a lookup that forgot the user id would consume or
    // count the wrong code. ann starts with three, and using "a2" leaves two. The second try and
    // the unknown "zz" give false, not an error.
    ASSERT_TRUE(st.ReplaceRecoveryCodes(ann, {"a1", "a2", "a3"}).ok());
    ASSERT_TRUE(st.ReplaceRecoveryCodes(bob, {"a1"}).ok());
    EXPECT_TRUE(*st.UseRecoveryCode(ann, "a2"));
    EXPECT_FALSE(*st.UseRecoveryCode(ann, "a2"));
    EXPECT_FALSE(*st.UseRecoveryCode(ann, "zz"));
    EXPECT_EQ(*st.RecoveryCodesLeft(ann), 2);
    EXPECT_EQ(*st.RecoveryCodesLeft(bob), 1);  // another user's same hash is untouched

    // Replacing discards the old set whole. "a1" was never used and still stops working, and the
    // count is 2, not the two old codes plus the two new ones.
    ASSERT_TRUE(st.ReplaceRecoveryCodes(ann, {"b1", "b2"}).ok());
    EXPECT_FALSE(*st.UseRecoveryCode(ann, "a1"));
    EXPECT_EQ(*st.RecoveryCodesLeft(ann), 2);
    EXPECT_TRUE(*st.UseRecoveryCode(ann, "b1"));
  });
}

// ---- sessions ----

TEST_P(Accounts, SessionsExpireByTheStoreClock) {
  Run([&](Store& st) {
    int64_t id = addUser(st, "ann");
    // Longer than the store keeps: the user agent is cut to its first 300 characters and not
    // refused.
    std::string ua(500, 'a');
    auto tok = st.CreateSessionFull(id, 1h, "2001:db8::1", ua, false, std::nullopt);
    ASSERT_TRUE(tok.ok()) << tok.error().Text();
    std::string hash = auth::HashToken(*tok);
    // The token itself must not be in the table; the row is found only by its hash. A caller that
    // loses the returned token cannot read it back from the store.
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sessions WHERE token_hash = ?", {*tok}), 0);
    EXPECT_EQ(queryText(st, "SELECT user_agent FROM sessions WHERE token_hash = ?", {hash}), std::string(300, 'a'));
    EXPECT_EQ(queryText(st, "SELECT ip FROM sessions WHERE token_hash = ?", {hash}), "2001:db8::1");
    EXPECT_EQ(st.GetUser(id)->LastLoginAt, now());

    auto found = st.SessionUser(*tok);
    ASSERT_TRUE(found.ok());
    auto& [u, sess] = *found;
    EXPECT_EQ(u.ID, id);
    EXPECT_EQ(sess.TokenHash, hash);
    // One hour is 3600 seconds, counted from the store's clock when the session was made. An
    // ImpersonatingUserID of 0 stands for no impersonation.
    EXPECT_EQ(sess.ExpiresAt, now() + 3600);
    EXPECT_EQ(sess.ImpersonatingUserID, 0);
    EXPECT_FALSE(sess.Passkey);

    // A disabled account's session is not found but stays; it works again after enabling.
    ASSERT_TRUE(st.SetUserDisabled(id, true, "admin").ok());
    EXPECT_EQ(st.SessionUser(*tok).error(), ErrNotFound);
    ASSERT_TRUE(st.SetUserDisabled(id, false, "").ok());
    EXPECT_TRUE(st.SessionUser(*tok).ok());

    // At 3599 of 3600 seconds the session is still valid and PurgeSessions must leave it. One
    // second later lookup and purge both treat it as ended, so the two have to use the same
    // boundary: valid while now is less than expires_at.
    clock_.Advance(1h - 1s);
    EXPECT_TRUE(st.SessionUser(*tok).ok());
    ASSERT_TRUE(st.PurgeSessions().ok());
    EXPECT_TRUE(st.SessionUser(*tok).ok());
    clock_.Advance(1s);  // expires_at == now
    EXPECT_EQ(st.SessionUser(*tok).error(), ErrNotFound);
    ASSERT_TRUE(st.PurgeSessions().ok());
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sessions"), 0);
    // An unknown token gives the same error as an expired one or one of a disabled account, so the
    // result does not tell these cases apart.
    EXPECT_EQ(st.SessionUser("garbage").error(), ErrNotFound);
  });
}

TEST_P(Accounts, OpenSessionStampsLoginAndHintTogether) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    clock_.Advance(5s);
    // One call does the work of three: it makes the session, stamps the login and stores the
    // locale hint. LoginAt in the result is the same time that ends up in last_login_at.
    auto opened = st.OpenSession(Context::Background(), ann, 1h, "10.0.0.1", "ua", true, std::nullopt, "de");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(opened->LoginAt, now());
    auto got = st.SessionUser(opened->Token);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first.LastLoginAt, now());
    EXPECT_EQ(got->first.LocaleHint, "de");
    EXPECT_TRUE(got->second.Passkey);
    // No hint leaves the stored one.
    auto again = st.OpenSession(Context::Background(), ann, 1h, "", "", false, std::nullopt, "");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(st.GetUser(ann)->LocaleHint, "de");
    // A session for no user is refused whole: no stamp, no hint, no row.
    int64_t before = queryInt(st, "SELECT COUNT(*) FROM sessions");
    EXPECT_FALSE(st.OpenSession(Context::Background(), 999, 1h, "", "", false, std::nullopt, "fr").ok());
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sessions"), before);
  });
}

TEST_P(Accounts, UserGroupsInOneQuery) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann"), bob = addUser(st, "bob"), cy = addUser(st, "cy");
    // beta is created first and gets the lower id, so a result in id order lists it before alpha.
    // Order by name would give the opposite.
    Group a{.Name = "alpha"}, b{.Name = "beta"};
    // An Err converts to true when it holds an error, so ASSERT_FALSE on the bare call demands
    // success, just as .ok() does elsewhere. In the same way, EXPECT_TRUE around a call without
    // .ok() demands that it fails.
    ASSERT_FALSE(st.CreateGroup(b));
    ASSERT_FALSE(st.CreateGroup(a));
    ASSERT_FALSE(st.AddMember(a.ID, bob, OriginManual, std::nullopt));
    ASSERT_FALSE(st.AddMember(b.ID, bob, OriginManual, std::nullopt));
    ASSERT_FALSE(st.AddMember(b.ID, bob, OriginIdp, std::nullopt));  // two origins, one group
    ASSERT_FALSE(st.AddMember(a.ID, ann, OriginManual, now() + 10));
    ASSERT_FALSE(st.AddMember(b.ID, cy, OriginManual, now() + 10));
    clock_.Advance(10s);  // ann's and cy's memberships end now
    ASSERT_FALSE(st.AddMember(b.ID, ann, OriginManual, std::nullopt));

    auto all = st.UserGroups();
    ASSERT_TRUE(all.ok());
    std::vector<std::string> got;
    // Users are written as 1 for ann and 2 for anyone else. cy's membership has ended, but if it
    // were returned it would show up as one more "2:beta" and break the comparison. bob's two
    // origins in beta must likewise give one entry.
    for (const auto& g : *all) got.push_back(std::to_string(g.UserID == ann ? 1 : 2) + ":" + g.Name);
    std::vector<std::string> want = {"1:beta", "2:beta", "2:alpha"};  // by user, then group id
    EXPECT_EQ(got, want);
    auto one = st.UserGroups(bob);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 2u);
    EXPECT_EQ((*one)[0].GroupID, b.ID);
    EXPECT_TRUE(st.UserGroups(cy)->empty());
  });
}

TEST_P(Accounts, SessionMarksAndEnding) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann", "admin");
    int64_t bob = addUser(st, "bob");
    // The fields are the issuer, the subject, the session id at the provider and the sealed ID
    // token, in that order.
    SSOLogin sso{"https://idp", "sub-1", "sid-1", "v1:idtoken"};
    std::string t1 = *st.CreateSessionFull(ann, 1h, "", "", true, sso);
    std::string t2 = *st.CreateSessionFull(ann, 1h, "", "", false, std::nullopt);
    std::string t3 = *st.CreateSessionFull(bob, 1h, "", "", false, std::nullopt);
    // The t values are the tokens a client holds, the h values their hashes. SessionUser and
    // DeleteSession take the token; SessionSSO, the impersonation calls, MarkSessionPasskey and
    // DeleteUserSessions work with the hash. Both are strings, so the compiler does not catch a
    // mix-up.
    std::string h1 = auth::HashToken(t1), h2 = auth::HashToken(t2);
    EXPECT_TRUE(st.SessionUser(t1)->second.Passkey);
    EXPECT_EQ(st.SessionSSO(h1)->SID, "sid-1");
    EXPECT_EQ(st.SessionSSO(h2).error(), ErrNotFound);

    // The result tells whether a mark was there to clear: false before any was set, true once
    // after setting, then false again. Clearing nothing is not an error.
    EXPECT_FALSE(*st.ClearImpersonation(h1));
    EXPECT_EQ(st.SetImpersonation("nohash", bob).error(), ErrNotFound);
    // Moves time away from the creation of the session, so that ImpersonatingSince is seen to be
    // the moment of the mark and not the session's start.
    clock_.Advance(7s);
    EXPECT_EQ(*st.SetImpersonation(h1, bob), now());
    auto viewing = st.SessionUser(t1);
    EXPECT_EQ(viewing->first.ID, ann);  // the owner, also while viewing
    EXPECT_EQ(viewing->second.ImpersonatingUserID, bob);
    EXPECT_EQ(viewing->second.ImpersonatingSince, now());
    EXPECT_TRUE(*st.ClearImpersonation(h1));
    EXPECT_FALSE(*st.ClearImpersonation(h1));

    // Deleting the viewed user clears the mark (read as 0) and keeps the start time.
    ASSERT_TRUE(st.SetImpersonation(h2, bob).ok());
    ASSERT_TRUE(st.DeleteUser(Context::Background(), bob).ok());
    EXPECT_EQ(st.SessionUser(t2)->second.ImpersonatingUserID, 0);
    EXPECT_EQ(st.SessionUser(t2)->second.ImpersonatingSince, now());
    EXPECT_EQ(st.SessionUser(t3).error(), ErrNotFound);  // went with its user

    std::string t4 = *st.CreateSessionFull(ann, 1h, "", "", false, std::nullopt);
    // Ends ann's sessions except the one whose hash is given, and returns the hashes of those
    // ended, here t1 and t4. They are compared as sets because their order is not part of the
    // check.
    auto ended = st.DeleteUserSessions(ann, h2);
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(std::set<std::string>(ended->begin(), ended->end()), (std::set<std::string>{h1, auth::HashToken(t4)}));
    EXPECT_TRUE(st.SessionUser(t2).ok());
    EXPECT_FALSE(st.SessionUser(t1).ok());
    EXPECT_FALSE(st.SessionUser(t4).ok());
    // An empty hash spares no session, so the one kept a moment ago ends too and is the single
    // hash returned.
    EXPECT_EQ(*st.DeleteUserSessions(ann, ""), std::vector<std::string>{h2});
    EXPECT_FALSE(st.SessionUser(t2).ok());

    std::string t5 = *st.CreateSessionFull(ann, 1h, "", "", false, std::nullopt);
    ASSERT_TRUE(st.MarkSessionPasskey(auth::HashToken(t5)).ok());
    EXPECT_TRUE(st.SessionUser(t5)->second.Passkey);
    // Marking an unknown session succeeds without effect, and so does deleting a session that is
    // already gone. Callers need no check beforehand.
    EXPECT_TRUE(st.MarkSessionPasskey("nohash").ok());
    ASSERT_TRUE(st.DeleteSession(t5).ok());
    EXPECT_FALSE(st.SessionUser(t5).ok());
    EXPECT_TRUE(st.DeleteSession(t5).ok());
  });
}

// ---- groups and memberships ----

TEST_P(Accounts, GroupIDsAreNeverReused) {
  Run([&](Store& st) {
    std::vector<int64_t> ids;
    for (const char* name : {"a", "b", "c"}) {
      Group g;
      g.Name = name;
      ASSERT_TRUE(st.CreateGroup(g).ok());
      EXPECT_EQ(g.CreatedAt, now());
      ids.push_back(g.ID);
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
    // Group 3 is the highest, so its deletion is the case that a plain MAX(id) + 1 gets wrong:
    // that would give 3 again. With the floor it is MAX(2, 3) + 1 = 4.
    ASSERT_TRUE(st.DeleteGroup(3).ok());
    EXPECT_EQ(st.DeleteGroup(3), ErrNotFound);
    Group d;
    d.Name = "d";
    ASSERT_TRUE(st.CreateGroup(d).ok());
    EXPECT_EQ(d.ID, 4);
    // Empties the table from the lowest id up. Retiring 1 and 2 must leave the floor at 3, and
    // retiring 4 raises it to 4, so the next group gets MAX(0, 4) + 1 = 5.
    for (int64_t id : {1, 2, 4}) ASSERT_TRUE(st.DeleteGroup(id).ok());
    Group e;
    e.Name = "e";
    ASSERT_TRUE(st.CreateGroup(e).ok());
    EXPECT_EQ(e.ID, 5);
    // SCIM creates groups by the same rule.
    ASSERT_TRUE(st.DeleteGroup(5).ok());
    auto saved = st.SaveSCIMGroup("from-scim", "ext");
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->Group.ID, 6);
  });
}

TEST_P(Accounts, GroupNamesAndFields) {
  Run([&](Store& st) {
    Group g;
    g.Name = "Editors";
    g.Description = "edit";
    ASSERT_TRUE(st.CreateGroup(g).ok());
    Group clash;
    clash.Name = "EDITORS";
    EXPECT_EQ(st.CreateGroup(clash), ErrGroupNameTaken);
    EXPECT_EQ(st.GroupByName("editors")->ID, g.ID);
    EXPECT_EQ(st.GroupByName("nope").error(), ErrNotFound);

    clock_.Advance(3s);
    // Differs from the stored name only in case. The name check must not count the group's own row
    // as a collision, or correcting the spelling of a name would be impossible.
    g.Name = "EDITORS";
    ASSERT_TRUE(st.UpdateGroup(g).ok());
    Group got = *st.GetGroup(g.ID);
    EXPECT_EQ(got.Name, "EDITORS");
    EXPECT_EQ(got.UpdatedAt, now());
    Group other;
    other.Name = "Readers";
    ASSERT_TRUE(st.CreateGroup(other).ok());
    // Collides with "EDITORS", the spelling stored since the rename. This time the name belongs to
    // another group, so the update is refused.
    other.Name = "editors";
    EXPECT_EQ(st.UpdateGroup(other), ErrGroupNameTaken);
    Group ghost;
    ghost.ID = 99;
    ghost.Name = "ghost";
    EXPECT_EQ(st.UpdateGroup(ghost), ErrNotFound);
    EXPECT_EQ(st.GetGroup(99).error(), ErrNotFound);

    ASSERT_TRUE(st.SetGroupSCIMAllowed(g.ID, true).ok());
    EXPECT_TRUE(st.GetGroup(g.ID)->SCIMAllowed);
    EXPECT_EQ(st.SetGroupSCIMAllowed(99, true), ErrNotFound);
    EXPECT_EQ(*json::Marshal(*st.GetGroup(g.ID)),
              "{\"id\":1,\"name\":\"EDITORS\",\"description\":\"edit\",\"member_count\":0,"
              "\"scim_allowed\":true,\"created_at\":" +
                  std::to_string(now() - 3) + ",\"updated_at\":" + std::to_string(now()) + "}");
  });
}

TEST_P(Accounts, MembershipsByOriginWithExpiry) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    int64_t bob = addUser(st, "Bob");
    int64_t cid = addUser(st, "cid");
    Group g, h;
    g.Name = "g";
    h.Name = "h";
    ASSERT_TRUE(st.CreateGroup(g).ok());
    ASSERT_TRUE(st.CreateGroup(h).ok());

    // A membership is unique per group, user and origin. ann can therefore be in g by hand and
    // through the identity provider at once, and only the second manual one is a duplicate.
    ASSERT_TRUE(st.AddMember(g.ID, ann, OriginManual, std::nullopt).ok());
    ASSERT_TRUE(st.AddMember(g.ID, ann, OriginIdp, std::nullopt).ok());
    EXPECT_EQ(st.AddMember(g.ID, ann, OriginManual, std::nullopt), ErrAlreadyMember);
    ASSERT_TRUE(st.AddMember(g.ID, bob, OriginManual, now() + 60).ok());
    // An expiry time in the past is accepted and stored. It takes no effect as a right but stays
    // visible in the member list.
    ASSERT_TRUE(st.AddMember(g.ID, cid, OriginManual, now() - 1).ok());  // already expired
    ASSERT_TRUE(st.AddMember(h.ID, cid, OriginManual, now()).ok());      // expires now
    // An unknown origin has to fail with an error of its own. If every failed insert were reported
    // as ErrAlreadyMember, a wrong origin would look like a harmless repeat.
    Err bad = st.AddMember(g.ID, cid, "other", std::nullopt);
    EXPECT_TRUE(bad && !Is(bad, ErrAlreadyMember));
    EXPECT_TRUE(st.AddMember(99, ann, OriginManual, std::nullopt));

    auto members = st.GroupMembers(g.ID);
    ASSERT_TRUE(members.ok());
    // One entry per membership and not per user: ann twice, Bob and cid, with the expired one
    // included. Names sort without case, and the two origins of ann sort by origin, "idp" before
    // "manual".
    ASSERT_EQ(members->size(), 4u);
    EXPECT_EQ((*members)[0].Origin, "idp");
    EXPECT_EQ((*members)[1].Origin, "manual");
    EXPECT_EQ((*members)[2].Username, "Bob");
    EXPECT_EQ((*members)[3].Username, "cid");
    EXPECT_EQ((*members)[3].ExpiresAt, now() - 1);
    EXPECT_FALSE((*members)[0].ExpiresAt);
    EXPECT_EQ(*json::Marshal((*members)[0]),
              "{\"user_id\":" + std::to_string(ann) +
                  ",\"username\":\"ann\",\"display_name\":\"\",\"origin\":\"idp\",\"expires_at\":"
                  "null,\"created_at\":" +
                  std::to_string(now()) + "}");
    EXPECT_TRUE(st.GroupMembers(99)->empty());

    auto counts = [&] {
      std::vector<int64_t> out;
      auto groups = st.ListGroups();  // kept alive for the loop
      EXPECT_TRUE(groups.ok());
      if (groups.ok())
        for (const Group& x : *groups) out.push_back(x.MemberCount);
      return out;
    };
    // In g, ann counts once despite two rows and bob has 60 seconds left, which gives 2. In h,
    // cid's membership ends at this very second and no longer counts, which gives 0: a membership
    // holds while now is less than expires_at.
    EXPECT_EQ(counts(), (std::vector<int64_t>{2, 0}));  // ann once, bob; cid expired
    EXPECT_EQ(*st.UserGroupIDs(ann), (std::vector<int64_t>{g.ID}));
    EXPECT_TRUE(st.UserGroupIDs(cid)->empty());
    EXPECT_TRUE(st.UserGroupIDs(999)->empty());

    clock_.Advance(60s);  // bob's expiry is now
    EXPECT_EQ(counts(), (std::vector<int64_t>{1, 0}));
    EXPECT_TRUE(st.UserGroupIDs(bob)->empty());
    EXPECT_EQ(st.GroupMembers(g.ID)->size(), 4u);  // still stored and listed

    // Removes the membership of the named origin alone. ann stays in the group until the other
    // origin is removed too or the group itself is deleted.
    ASSERT_TRUE(st.RemoveMember(g.ID, ann, OriginManual).ok());
    EXPECT_EQ(st.RemoveMember(g.ID, ann, OriginManual), ErrNotFound);
    EXPECT_EQ(*st.UserGroupIDs(ann), (std::vector<int64_t>{g.ID}));  // idp stays
    ASSERT_TRUE(st.DeleteGroup(g.ID).ok());
    EXPECT_TRUE(st.UserGroupIDs(ann)->empty());
  });
}

// ---- audit log ----

AuditEntry entry(std::string action, std::string user = "ann", std::string label = "", std::string objectID = "",
                 int64_t at = 0) {
  // An at of 0 leaves the time open, and AddAudit then puts in the current time. Any other value
  // is stored as given, which lets the filter test choose its own times.
  AuditEntry e;
  e.Action = std::move(action);
  e.Username = std::move(user);
  e.ObjectLabel = std::move(label);
  e.ObjectID = std::move(objectID);
  e.At = at;
  return e;
}

// Keeps the order in which ListAudit returns the entries, so the comparisons check the sorting
// along with the filter. A failed query is recorded and gives an empty list.
std::vector<int64_t> auditIDs(Store& st, const AuditFilter& f) {
  auto list = st.ListAudit(f);
  EXPECT_TRUE(list.ok()) << list.error().Text();
  std::vector<int64_t> ids;
  if (list.ok()) {
    for (const AuditEntry& e : *list) ids.push_back(e.ID);
  }
  return ids;
}

TEST_P(Accounts, AuditWriteAndRead) {
  Run([&](Store& st) {
    EXPECT_TRUE(st.ListAudit({})->empty());
    EXPECT_TRUE(st.AuditActions()->empty());

    AuditEntry e = entry("user.created");
    // The store gives out the id itself and writes it back together with the time.
    e.ID = 77;  // ignored
    ASSERT_TRUE(st.AddAudit(e).ok());
    EXPECT_EQ(e.ID, 1);
    EXPECT_EQ(e.At, now());
    AuditEntry f = entry("group.deleted", "system");
    f.UserID = 5;
    f.At = 42;
    f.IP = "10.0.0.1";
    f.Details["b"] = 1;
    f.Details["a"] = "<x>";
    ASSERT_TRUE(st.AddAudit(f).ok());
    EXPECT_EQ(queryText(st, "SELECT details FROM audit_log WHERE id = ?", {f.ID}),
              "{\"a\":\"\\u003cx\\u003e\",\"b\":1}");
    // NaN has no form in JSON, so encoding the details fails. The entry must then be absent from
    // the list and from AuditActions, which the counts below confirm.
    AuditEntry nan = entry("x.nan");
    nan.Details["v"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(st.AddAudit(nan));  // not encodable: nothing written

    auto list = *st.ListAudit({});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, f.ID);
    EXPECT_EQ(list[0].UserID, 5);
    EXPECT_EQ(list[0].At, 42);
    EXPECT_EQ(list[0].Details.at("a").as_string(), "<x>");
    // UserID was never set on this entry and stays without a value, written as null in the JSON.
    // It does not turn into a user with the id 0.
    EXPECT_FALSE(list[1].UserID);
    EXPECT_TRUE(list[1].Details.empty());
    EXPECT_EQ(*json::Marshal(list[1]),
              "{\"id\":1,\"at\":" + std::to_string(now()) +
                  ",\"user_id\":null,\"username\":\"ann\",\"action\":\"user.created\","
                  "\"object_type\":\"\",\"object_id\":\"\",\"object_label\":\"\",\"details\":{},"
                  "\"ip\":\"\"}");
    EXPECT_EQ(*st.AuditActions(), (std::vector<std::string>{"group.deleted", "user.created"}));

    // A damaged details text reads as an empty object.
    ASSERT_TRUE(storeTestPeer::db(st).Exec("UPDATE audit_log SET details = '{bad' WHERE id = 2").ok());
    EXPECT_TRUE((*st.ListAudit({}))[0].Details.empty());
  });
}

TEST_P(Accounts, AuditFilters) {
  Run([&](Store& st) {
    // The ids follow the order of this list, and the times rise by 100 so that From and To can hit
    // one exactly. Entries 4 and 5 differ only in the percent sign, 6 and 7 in "_" against "x", 8
    // and 9 in "_" against "A": a search that passed % or _ to SQL LIKE as wildcards would find
    // both of a pair.
    std::vector<AuditEntry> es = {
        entry("user.created", "Ann", "", "", 100),            // 1
        entry("user.deleted", "bob", "", "", 200),            // 2
        entry("users.imported", "ann", "", "", 300),          // 3
        entry("group.created", "ann", "100% sure", "", 400),  // 4
        entry("group.created", "ann", "100 sure", "", 500),   // 5
        entry("group.updated", "ann", "a_b", "", 600),        // 6
        entry("group.updated", "ann", "axb", "4711", 700),    // 7
        entry("user_x.made", "ann", "", "", 800),             // 8
        entry("userAx.made", "ann", "", "", 900),             // 9
    };
    for (AuditEntry& e : es) ASSERT_TRUE(st.AddAudit(e).ok());
    AuditEntry d = entry("cms.synced", "system", "", "", 1000);  // 10
    // Holds both wildcard characters and appears in no other field. The query "%_OFF" therefore
    // shows that details are searched, that case is ignored and that both characters are taken
    // literally.
    d.Details["note"] = "50%_off";
    ASSERT_TRUE(st.AddAudit(d).ok());

    using V = std::vector<int64_t>;
    // An Action that ends in a dot or a star is a prefix and ignores case; any other is compared
    // exactly, with case. "user*" also finds "users.imported", while "user.*" stops at the dot.
    // All conditions must hold together: in the last case "group." leaves 4 to 7, "sure" leaves 4
    // and 5, and From 450 leaves 5.
    struct Case {
      const char* name;
      // Fields that are not named keep their defaults, and an all-default filter lists everything.
      // Designated initialisers must follow the order in which AuditFilter declares its fields, or
      // the table does not compile.
      AuditFilter f;
      V want;
    } const cases[] = {
        {"no filter", {}, V{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"prefix dot", {.Action = " user. "}, V{2, 1}},
        {"prefix dot star", {.Action = "user.*"}, V{2, 1}},
        {"prefix star", {.Action = "user*"}, V{9, 8, 3, 2, 1}},
        {"prefix caps", {.Action = "USER."}, V{2, 1}},
        {"underscore in prefix is literal", {.Action = "user_*"}, V{8}},
        {"star alone", {.Action = "*"}, V{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"exact", {.Action = "user.created"}, V{1}},
        {"exact is case-sensitive", {.Action = "USER.CREATED"}, V{}},
        {"user without case", {.User = " ANN "}, V{9, 8, 7, 6, 5, 4, 3, 1}},
        {"percent is literal", {.Query = "100%"}, V{4}},
        {"underscore is literal", {.Query = "a_b"}, V{6}},
        {"in details", {.Query = "%_OFF"}, V{10}},
        {"object id exact", {.Query = "4711"}, V{7}},
        {"part of object id", {.Query = "471"}, V{}},
        {"in user name", {.Query = "BO"}, V{2}},
        {"from inclusive", {.From = 900}, V{10, 9}},
        {"to exclusive", {.To = 200}, V{1}},
        {"before", {.Before = 3}, V{2, 1}},
        {"combined", {.Action = "group.", .Query = "sure", .From = 450}, V{5}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(auditIDs(st, c.f), c.want);
    }
  });
}

TEST_P(Accounts, AuditPagingAndLimits) {
  Run([&](Store& st) {
    // More entries than the largest limit, so that a limit of 500 is seen to cut the list.
    for (int i = 0; i < 550; ++i) {
      AuditEntry e = entry("x.y");
      ASSERT_TRUE(st.AddAudit(e).ok());
    }
    // Limits from 1 to 500 are used as given. Values outside that range fall back to the default
    // of 100; 501 is not lowered to 500.
    struct Case {
      int64_t limit;
      size_t want;
    } const cases[] = {{0, 100}, {-1, 100}, {501, 100}, {1, 1}, {500, 500}, {250, 250}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      EXPECT_EQ(st.ListAudit({.Limit = c.limit})->size(), c.want);
    }
    // 250 entries below id 251, pages of 100 by cursor.
    std::vector<size_t> sizes;
    int64_t before = 251;
    // Before is exclusive, so passing the last id of a page continues right after it without
    // repeating it. The pages are 250 to 151, 150 to 51 and 50 to 1, and the empty page that
    // follows ends the loop.
    for (;;) {
      auto page = *st.ListAudit({.Before = before, .Limit = 100});
      if (page.empty()) break;
      sizes.push_back(page.size());
      before = page.back().ID;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  });
}

// ---- API tokens and connections ----

TEST_P(Accounts, APITokens) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann", "admin");
    // bob is an administrator as well, so that deleting ann at the end is not refused as the loss
    // of the last local administrator.
    int64_t bob = addUser(st, "bob", "admin");
    auto t = st.CreateAPIToken(ann, "ci", "tp_secret1", "tp_secr", now() + 100);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->Username, "ann");
    EXPECT_EQ(t->CreatedAt, now());
    EXPECT_EQ(t->ExpiresAt, now() + 100);
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM api_tokens WHERE token_hash = ?", {auth::HashToken("tp_secret1")}), 1);
    // A token needs an existing owner, and its value must be new across all accounts: bob cannot
    // have the value that ann's token already uses.
    EXPECT_TRUE(st.CreateAPIToken(999, "x", "tp_other", "tp_o", std::nullopt).error());
    EXPECT_TRUE(st.CreateAPIToken(bob, "x", "tp_secret1", "tp_s", std::nullopt).error());

    // Expiry: found before expires_at, not from that second on.
    clock_.Advance(99s);
    EXPECT_EQ(st.APITokenByValue("tp_secret1")->ID, t->ID);
    EXPECT_EQ(st.APITokenByValue("tp_wrong").error(), ErrNotFound);
    clock_.Advance(1s);
    EXPECT_EQ(st.APITokenByValue("tp_secret1").error(), ErrNotFound);

    // Touches at most once a minute.
    auto t2 = *st.CreateAPIToken(ann, "cron", "tp_secret2", "tp_secr", std::nullopt);
    int64_t first = now();
    st.TouchAPIToken(t2.ID, "10.0.0.1");
    // 30 seconds after the first touch the second is dropped whole, so the address stays the old
    // one too. Another 31 seconds make 61 since the stored use, and the third touch is written.
    clock_.Advance(30s);
    st.TouchAPIToken(t2.ID, "10.0.0.2");
    EXPECT_EQ(st.GetAPIToken(t2.ID)->LastUsedAt, first);
    EXPECT_EQ(st.GetAPIToken(t2.ID)->LastIP, "10.0.0.1");
    clock_.Advance(31s);
    st.TouchAPIToken(t2.ID, "10.0.0.3");
    EXPECT_EQ(st.GetAPIToken(t2.ID)->LastUsedAt, now());
    EXPECT_EQ(st.GetAPIToken(t2.ID)->LastIP, "10.0.0.3");

    // Revocation.
    ASSERT_TRUE(st.RevokeAPIToken(t2.ID).ok());
    int64_t revokedAt = now();
    // Revoking works once. A repeat gives the same ErrNotFound as an unknown id, and so does a
    // lookup by value, but GetAPIToken still returns the row with the time of its revocation.
    EXPECT_EQ(st.RevokeAPIToken(t2.ID), ErrNotFound);
    EXPECT_EQ(st.RevokeAPIToken(999), ErrNotFound);
    EXPECT_EQ(st.APITokenByValue("tp_secret2").error(), ErrNotFound);
    EXPECT_EQ(st.GetAPIToken(t2.ID)->RevokedAt, revokedAt);
    auto t3 = *st.CreateAPIToken(ann, "third", "tp_secret3", "tp_secr", std::nullopt);
    // Time moves on so that a second revocation of t2 would show as a changed time.
    // RevokeUserAPITokens must skip tokens that are already revoked and stamp the others.
    clock_.Advance(5s);
    ASSERT_TRUE(st.RevokeUserAPITokens(ann).ok());
    EXPECT_EQ(st.GetAPIToken(t2.ID)->RevokedAt, revokedAt);
    EXPECT_EQ(st.GetAPIToken(t3.ID)->RevokedAt, now());
    ASSERT_TRUE(st.RevokeUserAPITokens(bob).ok());

    // The newest token comes first, so the last entry is the first one made. It had expired but
    // was not revoked, and its JSON now carries revoked_at: an expired token is revoked along with
    // the rest.
    auto list = *st.ListAPITokens();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ID, t3.ID);
    EXPECT_EQ(*json::Marshal(list[2]),
              "{\"id\":" + std::to_string(t->ID) + ",\"user_id\":" + std::to_string(ann) +
                  ",\"username\":\"ann\",\"name\":\"ci\",\"prefix\":\"tp_secr\",\"created_at\":" +
                  std::to_string(t->CreatedAt) + ",\"last_used_at\":0,\"last_ip\":\"\",\"expires_at\":" +
                  std::to_string(t->CreatedAt + 100) + ",\"revoked_at\":" + std::to_string(now()) + "}");

    ASSERT_TRUE(st.DeleteAPIToken(t3.ID).ok());
    EXPECT_EQ(st.DeleteAPIToken(t3.ID), ErrNotFound);
    ASSERT_TRUE(st.SetRole(bob, "admin").ok());
    // The owner's tokens go with the account. All of them were ann's, so the list is empty.
    ASSERT_TRUE(st.DeleteUser(Context::Background(), ann).ok());
    EXPECT_TRUE(st.ListAPITokens()->empty());
  });
}

TEST_P(Accounts, RemoteConnections) {
  Run([&](Store& st) {
    RemoteConnection c;
    // The preset id and creation time must be ignored: the store gives the id 1 and the current
    // time.
    c.ID = 55;
    c.CreatedAt = 1;
    c.Name = "production";
    c.URL = "https://prod.example.org";
    c.TokenEnc = "v1:sealed";
    c.TokenPrefix = "tp_ab";
    c.CreatedBy = "ann";
    ASSERT_TRUE(st.CreateConnection(c).ok());
    EXPECT_EQ(c.ID, 1);
    EXPECT_EQ(c.CreatedAt, now());

    RemoteConnection clash = c;
    clash.Name = "Production";
    EXPECT_EQ(st.CreateConnection(clash), ErrRemoteNameTaken);
    // The copy still carries c's id. CreateConnection has to replace it with a new one; otherwise
    // the update of b that follows would rename c's own row and meet no collision.
    RemoteConnection b = c;
    b.Name = "Backup";
    ASSERT_TRUE(st.CreateConnection(b).ok());
    b.Name = "PRODUCTION";
    EXPECT_EQ(st.UpdateConnection(b), ErrRemoteNameTaken);
    // A change of case in the connection's own name is no collision, unlike the same name on b
    // just before.
    c.Name = "Production";
    c.URL = "https://prod2.example.org";
    ASSERT_TRUE(st.UpdateConnection(c).ok());

    clock_.Advance(4s);
    st.SetConnectionCheck(c.ID, true);
    // The check result for an unknown id is dropped without notice, as when a connection is
    // deleted while its check is running.
    st.SetConnectionCheck(999, true);
    RemoteConnection got = *st.GetConnection(c.ID);
    EXPECT_EQ(got.Name, "Production");
    EXPECT_EQ(got.URL, "https://prod2.example.org");
    EXPECT_EQ(got.TokenEnc, "v1:sealed");
    EXPECT_TRUE(got.LastCheckOK);
    EXPECT_EQ(got.LastCheckAt, now());
    EXPECT_EQ(got.CreatedAt, now() - 4);
    // TokenEnc can be read from the struct but must never reach the JSON form, not even in its
    // sealed state.
    std::string js = *json::Marshal(got);
    EXPECT_EQ(js.find("sealed"), std::string::npos);

    auto list = *st.ListConnections();
    ASSERT_EQ(list.size(), 2u);
    // Sorted by name: "Backup" was created after the other connection and still comes first.
    EXPECT_EQ(list[0].Name, "Backup");
    ASSERT_TRUE(st.DeleteConnection(c.ID).ok());
    EXPECT_EQ(st.DeleteConnection(c.ID), ErrNotFound);
    EXPECT_EQ(st.UpdateConnection(c), ErrNotFound);
    EXPECT_EQ(st.GetConnection(c.ID).error(), ErrNotFound);
  });
}

// ---- passkeys ----

TEST_P(Accounts, Passkeys) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    int64_t bob = addUser(st, "bob");
    EXPECT_TRUE(st.ListPasskeys(ann)->empty());
    // Adds a passkey and returns its id, or 0 if the store refuses it. The preset CreatedAt of 3
    // must be replaced by the store's own time, which is checked through the lookup further down.
    auto add = [&](int64_t user, std::string cred, std::string name) {
      Passkey p;
      p.UserID = user;
      p.CredentialID = std::move(cred);
      p.PublicKey = std::string("\xa5\x01\x02", 3);
      p.Alg = -7;
      p.Name = std::move(name);
      p.CreatedAt = 3;
      Err e = st.AddPasskey(p);
      return e ? 0 : p.ID;
    };
    // The explicit length matters: the first byte is zero, and without the length the string would
    // end there and be empty. The id has to survive storage and lookup as raw bytes. Its first two
    // bytes alone must find nothing, so the comparison covers the full length.
    std::string cred1("\x00\x01\xfe", 3);
    int64_t p1 = add(ann, cred1, "laptop");
    int64_t p2 = add(ann, "c2", "phone");
    int64_t p3 = add(ann, "c3", "key");
    int64_t pb = add(bob, "cb", "bob's");
    ASSERT_TRUE(p1 && p2 && p3 && pb);
    EXPECT_EQ(add(bob, cred1, "dup"), 0);  // a credential id held by another account
    EXPECT_EQ(st.ListPasskeys(bob)->size(), 1u);

    auto byCred = st.PasskeyByCredential(cred1);
    ASSERT_TRUE(byCred.ok());
    EXPECT_EQ(byCred->ID, p1);
    EXPECT_EQ(byCred->CreatedAt, now());
    EXPECT_EQ(byCred->PublicKey, std::string("\xa5\x01\x02", 3));
    EXPECT_EQ(byCred->Alg, -7);
    EXPECT_EQ(st.PasskeyByCredential(std::string("\x00\x01", 2)).error(), ErrNotFound);
    // The credential id and the public key are left out of the JSON form.
    EXPECT_EQ(*json::Marshal(*byCred), "{\"id\":" + std::to_string(p1) + ",\"name\":\"laptop\",\"created_at\":" +
                                           std::to_string(now()) + ",\"last_used_at\":0}");

    clock_.Advance(2s);
    // The largest unsigned 32-bit value. It must come back unchanged and not as a negative or
    // shortened number.
    ASSERT_TRUE(st.TouchPasskey(p1, 4294967295u).ok());
    EXPECT_EQ(st.PasskeyByCredential(cred1)->SignCount, 4294967295u);
    EXPECT_EQ(st.PasskeyByCredential(cred1)->LastUsedAt, now());
    EXPECT_EQ(st.TouchPasskey(999, 1), ErrNotFound);

    // Renaming and deleting need the owner's id together with the passkey's. For another account's
    // passkey the answer is ErrNotFound, the same as for one that does not exist.
    EXPECT_EQ(st.RenamePasskey(bob, p1, "mine"), ErrNotFound);
    EXPECT_EQ(st.DeletePasskey(bob, p1), ErrNotFound);
    ASSERT_TRUE(st.RenamePasskey(ann, p1, "work laptop").ok());
    auto list = *st.ListPasskeys(ann);
    // The list keeps the order of creation; neither the use nor the new name has moved the first
    // passkey.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "work laptop");
    EXPECT_EQ(list[2].ID, p3);

    // The handle belongs to the account, not to a passkey: further calls return the same 32 bytes,
    // another account has different ones, and it outlives the deletion of all passkeys below. The
    // column holds 43 characters, the length of 32 bytes in base64 without padding (256 bits at 6
    // per character, rounded up).
    auto h = st.PasskeyHandle(ann);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    EXPECT_EQ(h->size(), 32u);
    EXPECT_EQ(queryText(st, "SELECT passkey_handle FROM users WHERE id = ?", {ann}).size(), 43u);
    EXPECT_EQ(*st.PasskeyHandle(ann), *h);
    EXPECT_NE(*st.PasskeyHandle(bob), *h);
    EXPECT_EQ(st.PasskeyHandle(999).error(), ErrNotFound);

    EXPECT_EQ(*st.DeleteUserPasskeys(ann), 3);
    EXPECT_EQ(*st.DeleteUserPasskeys(ann), 0);
    EXPECT_EQ(*st.PasskeyHandle(ann), *h);
    EXPECT_EQ(st.ListPasskeys(bob)->size(), 1u);
  });
}

// ---- single sign-on ----

TEST_P(Accounts, Identities) {
  Run([&](Store& st) {
    User u;
    u.Username = "ann";
    u.Email = "ann@example.org";
    // The requested role must not be taken over. CreateSSOUser sets "user" and "oidc" itself,
    // writes both back into u and stores no password hash.
    u.Role = "admin";
    ASSERT_TRUE(st.CreateSSOUser(u).ok());
    EXPECT_EQ(u.Role, "user");
    EXPECT_EQ(u.AuthSource, "oidc");
    EXPECT_EQ(st.GetUser(u.ID)->PasswordHash, "");
    User dup;
    dup.Username = "x";
    dup.Email = "ANN@example.org";
    EXPECT_EQ(st.CreateSSOUser(dup), ErrEmailTaken);

    EXPECT_FALSE(st.HasIdentity(u.ID));
    ASSERT_TRUE(st.LinkIdentity(u.ID, "https://idp", "sub").ok());
    // Linking the same issuer and subject again is an error even for the same user, and so is a
    // link to an account that does not exist. A caller has to look up the identity before linking
    // it.
    EXPECT_TRUE(st.LinkIdentity(u.ID, "https://idp", "sub"));
    EXPECT_TRUE(st.LinkIdentity(999, "https://idp", "sub2"));
    EXPECT_TRUE(st.HasIdentity(u.ID));
    EXPECT_EQ(st.UserByIdentity("https://idp", "sub")->ID, u.ID);
    // A subject identifies somebody only together with its issuer, so the same subject from
    // another issuer is unknown.
    EXPECT_EQ(st.UserByIdentity("https://other", "sub").error(), ErrNotFound);
    clock_.Advance(9s);
    ASSERT_TRUE(st.TouchIdentity("https://idp", "sub").ok());
    ASSERT_TRUE(st.TouchIdentity("https://idp", "none").ok());
    EXPECT_EQ(queryInt(st, "SELECT last_login_at FROM oidc_identities"), now());
  });
}

TEST_P(Accounts, FreeUsername) {
  Run([&](Store& st) {
    EXPECT_EQ(*st.FreeUsername("ann"), "ann");
    // "Ann" occupies "ann" because names are compared without case. Suffixes start at 2.
    addUser(st, "Ann");
    EXPECT_EQ(*st.FreeUsername("ann"), "ann-2");
    addUser(st, "ann-2");
    EXPECT_EQ(*st.FreeUsername("ann"), "ann-3");
    // The recursive query adds ann-3 to ann-997 in a single statement. Together with Ann and ann-2
    // that leaves ann-998 as the first free name. Once it is taken too, FreeUsername gives up with
    // ErrUsernameTaken and does not try higher numbers.
    ASSERT_TRUE(storeTestPeer::db(st)
                    .Exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < 997) INSERT INTO users (username, created_at, updated_at) SELECT "
                          "'ann-' || i, 1, 1 FROM n")
                    .ok());
    EXPECT_EQ(*st.FreeUsername("ann"), "ann-998");
    addUser(st, "ann-998");
    EXPECT_EQ(st.FreeUsername("ann").error(), ErrUsernameTaken);
  });
}

TEST_P(Accounts, UpdateSSOProfile) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann", "user", "oidc", "ann@example.org");
    addUser(st, "bob", "user", "local", "bob@example.org");
    clock_.Advance(5s);
    // An empty value means that the provider sent nothing, so the stored one is kept. With both
    // empty the row is not written at all, and updated_at stays at the 1 from addUser.
    ASSERT_TRUE(st.UpdateSSOProfile(ann, "", "").ok());
    EXPECT_EQ(st.GetUser(ann)->UpdatedAt, 1);
    // An address held by another account does not fail the call. It is skipped and the display
    // name is still written, so a sign-in is not stopped by the collision.
    ASSERT_TRUE(st.UpdateSSOProfile(ann, "BOB@example.org", "Ann").ok());
    User u = *st.GetUser(ann);
    EXPECT_EQ(u.Email, "ann@example.org");  // held by bob: kept
    EXPECT_EQ(u.DisplayName, "Ann");
    EXPECT_EQ(u.UpdatedAt, now());
    ASSERT_TRUE(st.UpdateSSOProfile(ann, "ANN@example.org", "").ok());
    EXPECT_EQ(st.GetUser(ann)->Email, "ANN@example.org");  // a change of case is written
    EXPECT_TRUE(st.UpdateSSOProfile(999, "x@example.org", "X").ok());
  });
}

// An accepted logout token is remembered until its window ends, per issuer.
TEST_P(Accounts, RememberLogoutToken) {
  Run([&](Store& st) {
    // The result is true when the token is new and false when it is already remembered. The key is
    // issuer and token id together, so "j1" from another issuer is new.
    const int64_t until = now() + 600;
    EXPECT_EQ(st.RememberLogoutToken("https://idp", "j1", until).value(), true);
    EXPECT_EQ(st.RememberLogoutToken("https://idp", "j1", until).value(), false);  // a replay
    EXPECT_EQ(st.RememberLogoutToken("https://other", "j1", until).value(), true);
    EXPECT_EQ(st.RememberLogoutToken("https://idp", "j2", now() + 60).value(), true);
    clock_.Advance(std::chrono::seconds(61));  // j2's window has passed: it is forgotten
    // Passing the window alone removes nothing, so all three rows are still there. The next call
    // clears out the expired "j2" on its way, even though its own token is a replay, and leaves
    // two.
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sso_logout_tokens"), 3);
    EXPECT_EQ(st.RememberLogoutToken("https://idp", "j1", until).value(), false);
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sso_logout_tokens"), 2);
    // 61 + 539 = 600 seconds, exactly the end of the window. The last second still belongs to it,
    // unlike a session, which is over when its expiry time is reached.
    clock_.Advance(std::chrono::seconds(539));  // until == now: still the window
    EXPECT_EQ(st.RememberLogoutToken("https://idp", "j1", until).value(), false);
  });
}

TEST_P(Accounts, EndSSOSessions) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann", "user", "oidc");
    int64_t bob = addUser(st, "bob", "user", "oidc");
    // Opens a session with sign-on data and returns its hash, because EndSSOSessions reports the
    // ended sessions by hash.
    auto open = [&](int64_t user, SSOLogin l) {
      return auth::HashToken(*st.CreateSessionFull(user, 1h, "", "", false, l));
    };
    std::string a1 = open(ann, {"https://idp", "sa", "s1", ""});
    std::string a2 = open(ann, {"https://idp", "sa", "s2", ""});
    std::string other = open(ann, {"https://other", "sa", "s1", ""});
    std::string b1 = open(bob, {"https://idp", "sb", "s3", ""});
    std::string local = auth::HashToken(*st.CreateSessionFull(ann, 1h, "", "", false, {}));
    auto left = [&] { return queryInt(st, "SELECT COUNT(*) FROM sessions"); };

    // With a session id alone, one session ends. The session of the other issuer also has the id
    // "s1" and must stay, so the issuer always takes part in the match.
    auto ended = st.EndSSOSessions("https://idp", "", "s1");
    ASSERT_TRUE(ended.ok());
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].TokenHash, a1);
    EXPECT_EQ((*ended)[0].UserID, ann);
    // When both values are given, both must match the same session. "sb" and "s2" each exist, but
    // in sessions of different users, so nothing ends.
    EXPECT_TRUE(st.EndSSOSessions("https://idp", "sb", "s2")->empty());  // sid and subject
    // A subject alone ends all sessions of that user at this issuer. a1 is already gone, which
    // leaves a2. Of the five sessions, three remain: the other issuer's, bob's and the local one.
    ended = st.EndSSOSessions("https://idp", "sa", "");
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].TokenHash, a2);
    EXPECT_EQ(left(), 3);
    // An empty issuer never reaches sessions without single-sign-on data.
    EXPECT_TRUE(st.EndSSOSessions("", "", "")->empty());
    EXPECT_EQ(left(), 3);
    EXPECT_EQ(st.EndSSOSessions("https://idp", "sb", "s3")->size(), 1u);
    EXPECT_EQ(queryInt(st, "SELECT COUNT(*) FROM sessions WHERE token_hash IN (?, ?)", {other, local}), 2);
    (void)b1;
  });
}

TEST_P(Accounts, SyncIdpMembers) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann", "user", "oidc");
    for (int i = 1; i <= 7; ++i) {
      Group g;
      g.Name = "g" + std::to_string(i);
      ASSERT_TRUE(st.CreateGroup(g).ok());
    }
    // ann starts in groups 5 and 7 through the provider and in 7 by hand as well. Syncing to {3,
    // 5} adds 3, leaves 5 alone and removes only the provider's membership in 7.
    ASSERT_TRUE(st.AddMember(5, ann, OriginIdp, std::nullopt).ok());
    ASSERT_TRUE(st.AddMember(7, ann, OriginIdp, std::nullopt).ok());
    ASSERT_TRUE(st.AddMember(7, ann, OriginManual, std::nullopt).ok());
    const Context ctx = Context::Background();
    auto r = st.SyncIdpMembers(ctx, ann, {3, 5});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Added, (std::vector<int64_t>{3}));
    EXPECT_EQ(r->Removed, (std::vector<int64_t>{7}));
    EXPECT_EQ(*st.UserGroupIDs(ann), (std::vector<int64_t>{3, 5, 7}));  // manual 7 stays
    r = st.SyncIdpMembers(ctx, ann, {3, 5});
    EXPECT_TRUE(r->Added.empty());
    EXPECT_TRUE(r->Removed.empty());

    // A failure rolls everything back.
    EXPECT_TRUE(st.SyncIdpMembers(ctx, ann, {1, 99}).error());
    EXPECT_EQ(*st.UserGroupIDs(ann), (std::vector<int64_t>{3, 5, 7}));
  });
}

TEST_P(Accounts, ManualRightsOfSSOUsers) {
  Run([&](Store& st) {
    int64_t sso = addUser(st, "zed", "user", "oidc");
    int64_t amy = addUser(st, "Amy", "user", "oidc");
    int64_t local = addUser(st, "bob");
    Group a, b;
    // The names run against the order of creation, so a result sorted by group id would fail.
    a.Name = "b-group";
    b.Name = "A-group";
    ASSERT_TRUE(st.CreateGroup(a).ok());
    ASSERT_TRUE(st.CreateGroup(b).ok());
    ASSERT_TRUE(st.AddMember(a.ID, sso, OriginManual, now() - 5).ok());
    ASSERT_TRUE(st.AddMember(b.ID, sso, OriginManual, std::nullopt).ok());
    ASSERT_TRUE(st.AddMember(a.ID, amy, OriginIdp, std::nullopt).ok());
    ASSERT_TRUE(st.AddMember(a.ID, local, OriginManual, std::nullopt).ok());
    auto rights = st.ManualRightsOfSSOUsers();
    ASSERT_TRUE(rights.ok());
    // Only manual memberships of accounts from the provider are listed. amy has one through the
    // provider and bob is a local user, so both are missing. zed's expired right is still
    // included, with its past expiry time.
    ASSERT_EQ(rights->size(), 2u);
    EXPECT_EQ((*rights)[0].GroupName, "A-group");
    EXPECT_EQ((*rights)[1].GroupName, "b-group");
    EXPECT_EQ((*rights)[1].ExpiresAt, now() - 5);
    EXPECT_EQ(*json::Marshal((*rights)[0]),
              "{\"user_id\":" + std::to_string(sso) +
                  ",\"username\":\"zed\",\"display_name\":\"\",\"group_id\":" + std::to_string(b.ID) +
                  ",\"group_name\":\"A-group\",\"expires_at\":null,"
                  "\"created_at\":" +
                  std::to_string(now()) + "}");
  });
}

// ---- SCIM ----

TEST_P(Accounts, SCIMUsers) {
  Run([&](Store& st) {
    User u;
    u.Username = "ann";
    u.Email = "ann@example.org";
    u.SCIMID = "ext-1";
    // An account can arrive already disabled, and "scim" is then recorded as the one who disabled
    // it. The second account is active and has an empty DisabledBy.
    u.DisabledAt = now();
    ASSERT_TRUE(st.CreateSCIMUser(u).ok());
    User got = *st.GetUser(u.ID);
    EXPECT_TRUE(got.SCIM);
    EXPECT_EQ(got.AuthSource, "oidc");
    EXPECT_EQ(got.DisabledBy, "scim");
    EXPECT_EQ(got.SCIMID, "ext-1");
    User v;
    v.Username = "bob";
    ASSERT_TRUE(st.CreateSCIMUser(v).ok());
    EXPECT_EQ(st.GetUser(v.ID)->DisabledBy, "");
    EXPECT_FALSE(st.GetUser(v.ID)->Disabled());
    User dup;
    dup.Username = "ANN";
    EXPECT_EQ(st.CreateSCIMUser(dup), ErrUsernameTaken);

    // Adopting a local account; collisions on update.
    int64_t carl = addUser(st, "carl");
    User c = *st.GetUser(carl);
    c.SCIMID = "ext-3";
    clock_.Advance(2s);
    // Updating through SCIM turns a local account into a SCIM account, in the row and in the
    // argument c.
    ASSERT_TRUE(st.UpdateSCIMUser(c).ok());
    EXPECT_TRUE(c.SCIM);
    EXPECT_TRUE(st.GetUser(carl)->SCIM);
    EXPECT_EQ(st.GetUser(carl)->UpdatedAt, now());
    c.Email = "ANN@example.org";
    EXPECT_EQ(st.UpdateSCIMUser(c), ErrEmailTaken);
    User ghost;
    ghost.ID = 999;
    ghost.Username = "ghost";
    // An unknown id is accepted without effect here, while UpdateUser reports ErrNotFound for one.
    EXPECT_TRUE(st.UpdateSCIMUser(ghost).ok());

    addUser(st, "dora");  // not a SCIM account
    using V = std::vector<int64_t>;
    // An unknown field name means no filter. E-mail and user name compare without case, the
    // external id exactly. Total counts all matches regardless of the page, so an offset past the
    // end or a limit of 0 gives no items but still the total of 3. An offset of -5 with a limit of
    // 2 starts at the beginning.
    struct Case {
      const char* field;
      const char* value;
      int64_t offset, limit;
      V want;
      int64_t total;
    } const cases[] = {
        {"", "", 0, 10, V{u.ID, v.ID, carl}, 3},
        {"other", "ann", 0, 10, V{u.ID, v.ID, carl}, 3},
        {"email", "ANN@EXAMPLE.ORG", 0, 10, V{u.ID}, 1},
        {"username", "BOB", 0, 10, V{v.ID}, 1},
        {"external", "ext-3", 0, 10, V{carl}, 1},
        {"external", "EXT-3", 0, 10, V{}, 0},
        {"", "", 1, 1, V{v.ID}, 3},
        {"", "", 5, 10, V{}, 3},
        {"", "", 0, 0, V{}, 3},
        {"", "", -1, -1, V{}, 3},  // negative values count as 0
        {"", "", -5, 2, V{u.ID, v.ID}, 3},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.field) + " " + k.value + " " + std::to_string(k.offset) + " " +
                   std::to_string(k.limit));
      auto page = st.ListSCIMUsers(k.field, k.value, k.offset, k.limit);
      ASSERT_TRUE(page.ok()) << page.error().Text();
      V ids;
      for (const User& x : page->Items) ids.push_back(x.ID);
      EXPECT_EQ(ids, k.want);
      EXPECT_EQ(page->Total, k.total);
    }

    // Beyond ASCII, names and addresses compare by simple case folding.
    User jg;
    jg.Username = "jürgen.groß";
    jg.Email = "jürgen@straße.example";
    ASSERT_TRUE(st.CreateSCIMUser(jg).ok());
    User jg2;
    jg2.Username = "JÜRGEN.GROß";
    EXPECT_EQ(st.CreateSCIMUser(jg2), ErrUsernameTaken);
    jg2.Username = "jg2";
    jg2.Email = "JÜRGEN@STRASSE.example";  // ß is not ss
    // Simple case folding maps one character to one, so "straße" and "strasse" stay different
    // addresses and this account is allowed. The capital ẞ folds to ß, which is why the update
    // that follows collides.
    ASSERT_TRUE(st.CreateSCIMUser(jg2).ok());
    jg2.Email = "JÜRGEN@STRAẞE.example";
    EXPECT_EQ(st.UpdateSCIMUser(jg2), ErrEmailTaken);
    EXPECT_EQ(st.ListSCIMUsers("username", "JÜRGEN.GROß", 0, 10)->Total, 1);
    EXPECT_EQ(st.SCIMUserByLogin("JÜRGEN@STRAẞE.EXAMPLE")->ID, jg.ID);
    // Dropped from SCIM: the account stays, no SCIM list shows it.
    ASSERT_TRUE(st.DropSCIMUser(jg.ID).ok());
    EXPECT_EQ(st.DropSCIMUser(jg.ID), ErrNotFound);
    EXPECT_FALSE(st.GetUser(jg.ID)->SCIM);
    EXPECT_EQ(st.ListSCIMUsers("username", "jürgen.groß", 0, 10)->Total, 0);

    clock_.Advance(3s);
    // The account is already enabled, and updated_at is set all the same.
    ASSERT_TRUE(st.SetUserDisabled(v.ID, false, "").ok());
    EXPECT_EQ(st.GetUser(v.ID)->UpdatedAt, now());
    ASSERT_TRUE(st.SetUserDisabled(v.ID, true, "admin").ok());
    EXPECT_EQ(st.GetUser(v.ID)->DisabledAt, now());
    EXPECT_EQ(st.GetUser(v.ID)->DisabledBy, "admin");
    EXPECT_EQ(st.SetUserDisabled(999, true, "admin"), ErrNotFound);
  });
}

TEST_P(Accounts, SCIMGroups) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    Group plain;
    plain.Name = "Editors";
    plain.Description = "kept";
    ASSERT_TRUE(st.CreateGroup(plain).ok());
    ASSERT_TRUE(st.AddMember(plain.ID, ann, OriginManual, std::nullopt).ok());

    // The name matches a group made by hand, without regard to case. SCIM may not take it until
    // SetGroupSCIMAllowed has released it, so neither a takeover nor a second group of that name
    // happens here.
    EXPECT_EQ(st.SaveSCIMGroup("editors", "e1").error(), ErrGroupNotReleased);
    EXPECT_EQ(st.SCIMGroupByID(plain.ID).error(), ErrNotFound);
    ASSERT_TRUE(st.SetGroupSCIMAllowed(plain.ID, true).ok());
    // Taking over changes the mode and the external id only. The name keeps its stored spelling
    // "Editors", and the description and the manual membership stay.
    auto taken = st.SaveSCIMGroup("editors", "e1");
    ASSERT_TRUE(taken.ok()) << taken.error().Text();
    EXPECT_FALSE(taken->Created);
    EXPECT_EQ(taken->Group.ID, plain.ID);
    EXPECT_EQ(taken->Group.Mode, SCIMModeTakenOver);
    EXPECT_EQ(taken->Group.ExternalID, "e1");
    EXPECT_EQ(taken->Group.Name, "Editors");
    EXPECT_EQ(st.GetGroup(plain.ID)->Description, "kept");

    auto made = st.SaveSCIMGroup("Staff", "s1");
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->Created);
    EXPECT_EQ(made->Group.Mode, SCIMModeCreated);
    EXPECT_TRUE(st.GetGroup(made->Group.ID)->SCIMAllowed);
    // Saving an existing SCIM group again replaces its external id. The mode must remain
    // SCIMModeCreated, because it decides what DeleteSCIMGroup does later: delete the group or
    // give it back.
    auto again = st.SaveSCIMGroup("STAFF", "s2");
    EXPECT_FALSE(again->Created);
    EXPECT_EQ(again->Group.Mode, SCIMModeCreated);
    EXPECT_EQ(again->Group.ExternalID, "s2");

    // Renames only SCIM groups.
    Group other;
    other.Name = "Other";
    ASSERT_TRUE(st.CreateGroup(other).ok());
    // Renaming a group that is not SCIM's reports success but changes nothing, so the name has to
    // be read back to see the effect.
    ASSERT_TRUE(st.RenameSCIMGroup(other.ID, "Renamed", "x").ok());
    EXPECT_EQ(st.GetGroup(other.ID)->Name, "Other");
    // The name check covers all groups: "Other" is not a SCIM group and still blocks the name.
    EXPECT_EQ(st.RenameSCIMGroup(made->Group.ID, "other", "s2"), ErrGroupNameTaken);
    ASSERT_TRUE(st.RenameSCIMGroup(made->Group.ID, "Crew", "s3").ok());
    EXPECT_EQ(st.SCIMGroupByID(made->Group.ID)->Name, "Crew");

    // Lists.
    auto page = *st.ListSCIMGroups("", "", 0, 10);
    EXPECT_EQ(page.Total, 2);
    ASSERT_EQ(page.Items.size(), 2u);
    EXPECT_EQ(page.Items[0].ID, plain.ID);
    EXPECT_EQ(st.ListSCIMGroups("name", "CREW", 0, 10)->Items.size(), 1u);
    EXPECT_EQ(st.ListSCIMGroups("external", "e1", 0, 10)->Items[0].ID, plain.ID);
    EXPECT_EQ(st.ListSCIMGroups("external", "E1", 0, 10)->Total, 0);

    // Memberships of origin "scim".
    ASSERT_TRUE(st.SetSCIMMember(plain.ID, ann, true).ok());
    int64_t first = now();
    clock_.Advance(5s);
    // Setting a membership that exists is no error and keeps its first created_at. The query names
    // the origin because ann also has a manual row in this group.
    ASSERT_TRUE(st.SetSCIMMember(plain.ID, ann, true).ok());
    EXPECT_EQ(queryInt(st,
                       "SELECT created_at FROM group_members WHERE group_id = ? AND origin = "
                       "'scim'",
                       {plain.ID}),
              first);
    ASSERT_TRUE(st.SetSCIMMember(made->Group.ID, ann, true).ok());
    EXPECT_TRUE(st.SetSCIMMember(99, ann, true));  // foreign key
    EXPECT_EQ(*st.SCIMMembers(plain.ID), (std::vector<int64_t>{ann}));
    auto of = *st.SCIMGroupsOf(ann);
    ASSERT_EQ(of.size(), 2u);
    EXPECT_EQ(of[0].ID, plain.ID);
    ASSERT_TRUE(st.SetSCIMMember(made->Group.ID, ann, false).ok());
    ASSERT_TRUE(st.SetSCIMMember(made->Group.ID, ann, false).ok());
    EXPECT_TRUE(st.SCIMMembers(made->Group.ID)->empty());

    // Deleting: a taken-over group is given back with its other memberships.
    ASSERT_TRUE(st.DeleteSCIMGroup(plain.ID).ok());
    EXPECT_EQ(st.SCIMGroupByID(plain.ID).error(), ErrNotFound);
    Group back = *st.GetGroup(plain.ID);
    EXPECT_TRUE(back.SCIMAllowed);
    EXPECT_TRUE(st.SCIMMembers(plain.ID)->empty());
    EXPECT_EQ(st.GroupMembers(plain.ID)->size(), 1u);  // the manual one
    EXPECT_EQ(st.DeleteSCIMGroup(plain.ID), ErrNotFound);
    EXPECT_EQ(st.DeleteSCIMGroup(other.ID), ErrNotFound);
    // This one was created by SCIM and is deleted for good. The group saved next must get a higher
    // id, not the one just freed.
    ASSERT_TRUE(st.DeleteSCIMGroup(made->Group.ID).ok());
    EXPECT_EQ(st.GetGroup(made->Group.ID).error(), ErrNotFound);
    auto next = st.SaveSCIMGroup("Newest", "n");
    EXPECT_GT(next->Group.ID, made->Group.ID);
  });
}

TEST_P(Accounts, DeleteSCIMGroupIsAllOrNothing) {
  Run([&](Store& st) {
    int64_t ann = addUser(st, "ann");
    Group g;
    g.Name = "g";
    ASSERT_TRUE(st.CreateGroup(g).ok());
    ASSERT_TRUE(st.SetGroupSCIMAllowed(g.ID, true).ok());
    ASSERT_TRUE(st.SaveSCIMGroup("g", "x").ok());
    ASSERT_TRUE(st.SetSCIMMember(g.ID, ann, true).ok());
    // Make the second statement (giving the group back) fail.
    ASSERT_TRUE(storeTestPeer::db(st)
                    .Exec("CREATE TRIGGER no_release BEFORE UPDATE OF scim ON user_groups WHEN "
                          "NEW.scim = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    EXPECT_TRUE(st.DeleteSCIMGroup(g.ID));
    // The member and the mode are both as before the failed call. A group still in SCIM but
    // without its members would be the half-done state this test guards against.
    EXPECT_EQ(*st.SCIMMembers(g.ID), (std::vector<int64_t>{ann}));
    EXPECT_EQ(st.SCIMGroupByID(g.ID)->Mode, SCIMModeTakenOver);
    ASSERT_TRUE(storeTestPeer::db(st).Exec("DROP TRIGGER no_release").ok());
  });
}

}  // namespace
}  // namespace tp::store
