/*
 * Two tests guard the server's route table from two sides. The first takes the level and options
 * registered for a route as given and sends real requests, expecting the refusals that follow from
 * them. The second holds a written copy of the list and compares it with the patterns in the
 * router and the rows of the request wrapper, so a changed level or option shows up even if the
 * server enforces it consistently. Both read the table through serverTestPeer, and adding, moving
 * or changing a route therefore means editing the copy here as well.
 */
#include <gtest/gtest.h>

#include "internal/base/pattern_testing.h"
#include "internal/server/admin_testing.h"

namespace tp::server {
namespace {

// The three refusals that depend only on a route's access level and options, checked on every
// route of the table as registered by New.
struct RouteTable : AdminFixture {};

// The method and a concrete path for a pattern: every wildcard becomes "1".
std::pair<std::string, std::string> concrete(const std::string& pattern) {
  // A pattern is the method, one blank and the path. Without a blank, find gives npos, npos + 1
  // wraps to 0, and both halves would be the whole pattern.
  size_t blank = pattern.find(' ');
  // The expression stops at the first closing brace, so neighbouring wildcards are replaced one by
  // one: "DELETE /api/v1/groups/{id}/members/{user}" gives "DELETE" and
  // "/api/v1/groups/1/members/1".
  return {pattern.substr(0, blank), tp::pattern::ReplaceAll(pattern.substr(blank + 1), R"(\{[^}]*\})", "1")};
}

// Sends up to three requests per route, with callers chosen so that one known rule has to refuse
// them: an admin's API token, a plain user's session and an admin's session that is viewing as the
// user. The rules overlap, so a route such as "POST /api/v1/impersonate" goes through all three
// blocks.
TEST_F(RouteTable, AccessLevelsAndOptionsHoldOnEveryRoute) {
  store::User user = makeUser("user", "user");
  // The user gets a second factor so that a missing one cannot be the ground for a refusal below.
  // The result is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(live.st().EnableTOTP(Context::Background(), user.ID, "v1:sealed", 1, {}));
  // The token belongs to an admin, so on admin routes the access level cannot be what refuses it;
  // only the use of a token instead of a session is left.
  caller adminToken = token(admin);
  caller plain = session(user, false);
  // A fresh viewing session per call: a route that may write while viewing can end the view.
  auto viewing = [&] {
    // The session starts as the admin's own and is then switched to viewing as the plain user. The
    // store finds the session by the hash of its token, so the first 11 characters of the cookie
    // are cut off before hashing; this number has to follow the length of what precedes the token
    // there.
    caller c = session(admin);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns a caller.
    EXPECT_TRUE(live.st().SetImpersonation(auth::HashToken(c.cookie.substr(11)), user.ID).ok());
    return c;
  };

  // Holds the routes registered through handle. Those put straight on the router have no level or
  // options and are not in it.
  const auto& table = serverTestPeer::routeTable(*live.srv);
  // With an empty table the loop would check nothing.
  ASSERT_FALSE(table.empty());
  // Count how often each refusal was expected, for the checks after the loop.
  int sessionOnlyRoutes = 0, adminRoutes = 0, guardedWrites = 0;
  for (const auto& route : table) {
    // Failures in the loop do not stop it, so the trace tells which route a message belongs to.
    SCOPED_TRACE(route.pattern);
    auto [method, path] = concrete(route.pattern);
    // Viewing as another user is read-only, and the method alone decides what counts as a write,
    // whatever the handler does.
    bool write = method != "GET" && method != "HEAD";
    // A public route is left out even if it carried sessionOnly, as the refusal of a token is
    // expected only where a caller must be signed in.
    if ((route.flags & sessionOnly) && route.level != accessPublic) {
      ++sessionOnlyRoutes;
      auto res = call(adminToken, method, path);
      EXPECT_EQ(res.status, 403);
      // The three refusals share status 403; the code proves that the intended rule answered and
      // not another one.
      EXPECT_EQ(code(res), "auth.tokenNotAllowed");
    }
    // The plain caller holds a session, so on a route that is also sessionOnly the missing admin
    // right is still the only ground for refusal.
    if (route.level == accessAdmin) {
      ++adminRoutes;
      auto res = call(plain, method, path);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(code(res), "auth.adminRequired");
    }
    // Applies to writes of every level. On an admin route the viewed user lacks the right too, yet
    // the read-only code is expected, so that check has to come before the one for the level.
    // Public writes such as "POST /api/v1/auth/login" are refused as well.
    if (write) {
      auto res = call(viewing(), method, path);
      if (route.flags & allowWhileImpersonating) {
        // Here the request may reach the handler with "1" for its wildcards and no body, so its
        // status is open; only the read-only refusal is ruled out.
        EXPECT_NE(code(res), "auth.impersonationReadOnly");
      } else {
        ++guardedWrites;
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(code(res), "auth.impersonationReadOnly");
      }
    }
  }
  // Each block must have run at least once; otherwise a table that lost its flags or levels would
  // pass with nothing checked.
  EXPECT_GT(sessionOnlyRoutes, 0);
  EXPECT_GT(adminRoutes, 0);
  EXPECT_GT(guardedWrites, 0);
}

// Every route in the order of the published route list: the router holds exactly these patterns in
// this order (a program with front-end files, so the two routes that need them are there too), and
// the rows of the request wrapper keep their access level and options.
TEST(RouteList, EveryRouteInListOrder) {
  // Both markers are negative so that "kind >= 0" picks out the rows of the request wrapper; the
  // access levels must therefore stay non-negative.
  constexpr int kScim = -1;    // behind the SCIM token
  constexpr int kDirect = -2;  // straight on the router, without a wrapper
  struct Row {
    const char* pattern;
    int kind;  // an access level, kScim or kDirect
    // Options joined with |, or 0 for none; not compared for kScim and kDirect rows.
    int flags;
  };
  // The order is that of the calls in Server::routes. The SCIM rows stand between the security and
  // the SCIM settings because scimRoutes is called at that point. kDirect covers Handle and
  // HandleNonBlocking alike, so the list does not show which routes are non-blocking.
  const Row rows[] = {
      {"GET /api/v1/auth/status", accessPublic, 0},
      {"POST /api/v1/auth/setup", accessPublic, 0},
      {"POST /api/v1/auth/login", accessPublic, 0},
      {"POST /api/v1/auth/passkey/options", accessPublic, 0},
      {"POST /api/v1/auth/passkey/login", accessPublic, 0},
      {"GET /api/v1/account/passkeys", accessUser, allowWithout2FA},
      {"POST /api/v1/account/passkeys/options", accessUser, allowWithout2FA | sessionOnly},
      {"POST /api/v1/account/passkeys", accessUser, allowWithout2FA | sessionOnly},
      {"PUT /api/v1/account/passkeys/{id}", accessUser, sessionOnly},
      {"DELETE /api/v1/account/passkeys/{id}", accessUser, sessionOnly},
      {"POST /api/v1/auth/login/totp", accessPublic, 0},
      {"GET /api/v1/auth/sso/login", accessPublic, 0},
      {"GET /api/v1/auth/sso/callback", accessPublic, 0},
      {"POST /api/v1/auth/sso/backchannel", kDirect, 0},
      {"POST /api/v1/auth/logout", accessPublic, allowWhileImpersonating},
      {"POST /api/v1/impersonate", accessAdmin, sessionOnly},
      {"DELETE /api/v1/impersonate", accessUser, allowWithout2FA | allowWhileImpersonating | sessionOnly},
      {"GET /api/v1/account", accessUser, allowWithout2FA | sessionOnly},
      {"PUT /api/v1/account", accessUser, allowWithout2FA | sessionOnly},
      {"POST /api/v1/account/password", accessUser, sessionOnly},
      {"POST /api/v1/account/2fa/setup", accessUser, allowWithout2FA | sessionOnly},
      {"POST /api/v1/account/2fa/enable", accessUser, allowWithout2FA | sessionOnly},
      {"POST /api/v1/account/2fa/disable", accessUser, sessionOnly},
      {"POST /api/v1/account/recovery-codes", accessUser, sessionOnly},
      {"GET /api/v1/users", accessAdmin, 0},
      {"POST /api/v1/users", accessAdmin, 0},
      {"GET /api/v1/users/{id}", accessAdmin, 0},
      {"PUT /api/v1/users/{id}", accessAdmin, 0},
      {"DELETE /api/v1/users/{id}", accessAdmin, 0},
      {"POST /api/v1/users/{id}/disable", accessAdmin, sessionOnly},
      {"POST /api/v1/users/{id}/enable", accessAdmin, sessionOnly},
      {"PUT /api/v1/users/{id}/password", accessAdmin, sessionOnly},
      {"POST /api/v1/users/{id}/reset-2fa", accessAdmin, sessionOnly},
      {"GET /api/v1/groups", accessAdmin, 0},
      {"POST /api/v1/groups", accessAdmin, 0},
      {"GET /api/v1/groups/{id}", accessAdmin, 0},
      {"PUT /api/v1/groups/{id}", accessAdmin, 0},
      {"DELETE /api/v1/groups/{id}", accessAdmin, 0},
      {"POST /api/v1/groups/{id}/members", accessAdmin, 0},
      {"DELETE /api/v1/groups/{id}/members/{user}", accessAdmin, 0},
      {"GET /api/v1/files/folders", accessUser, 0},
      {"GET /api/v1/files", accessUser, 0},
      {"POST /api/v1/files", accessUser, 0},
      {"PUT /api/v1/files/{id}", accessUser, 0},
      {"DELETE /api/v1/files/{id}", accessUser, 0},
      {"GET /api/v1/files/{id}/usage", accessUser, 0},
      {"POST /api/v1/files/{id}/replace", accessUser, 0},
      {"POST /api/v1/file-folders", accessUser, 0},
      {"PUT /api/v1/file-folders/{id}", accessUser, 0},
      {"DELETE /api/v1/file-folders/{id}", accessUser, 0},
      {"GET /api/v1/file-folders/tree", accessAdmin, 0},
      {"GET /api/v1/permissions/groups/{id}/files", accessAdmin, 0},
      {"PUT /api/v1/permissions/groups/{id}/files", accessAdmin, 0},
      {"GET /api/v1/config/export", accessAdmin, 0},
      {"POST /api/v1/config/import", accessAdmin, 0},
      {"GET /api/v1/connections", accessAdmin, sessionOnly},
      {"POST /api/v1/connections", accessAdmin, sessionOnly},
      {"POST /api/v1/connections/select", accessAdmin, sessionOnly},
      {"PUT /api/v1/connections/{id}", accessAdmin, sessionOnly},
      {"DELETE /api/v1/connections/{id}", accessAdmin, sessionOnly},
      {"GET /api/v1/connections/{id}/status", accessAdmin, sessionOnly},
      {"GET /api/v1/api-tokens", accessAdmin, sessionOnly},
      {"POST /api/v1/api-tokens", accessAdmin, sessionOnly},
      {"DELETE /api/v1/api-tokens/{id}", accessAdmin, sessionOnly},
      {"GET /api/v1/system", accessAdmin, 0},
      {"GET /api/v1/settings/security", accessAdmin, 0},
      {"PUT /api/v1/settings/security", accessAdmin, sessionOnly},
      {"GET /scim/v2/ServiceProviderConfig", kScim, 0},
      {"GET /scim/v2/ResourceTypes", kScim, 0},
      {"GET /scim/v2/Schemas", kScim, 0},
      {"GET /scim/v2/Users", kScim, 0},
      {"POST /scim/v2/Users", kScim, 0},
      {"GET /scim/v2/Users/{id}", kScim, 0},
      {"PUT /scim/v2/Users/{id}", kScim, 0},
      {"PATCH /scim/v2/Users/{id}", kScim, 0},
      {"DELETE /scim/v2/Users/{id}", kScim, 0},
      {"GET /scim/v2/Groups", kScim, 0},
      {"POST /scim/v2/Groups", kScim, 0},
      {"GET /scim/v2/Groups/{id}", kScim, 0},
      {"PUT /scim/v2/Groups/{id}", kScim, 0},
      {"PATCH /scim/v2/Groups/{id}", kScim, 0},
      {"DELETE /scim/v2/Groups/{id}", kScim, 0},
      {"GET /api/v1/settings/scim", accessAdmin, 0},
      {"PUT /api/v1/settings/scim", accessAdmin, sessionOnly},
      {"POST /api/v1/settings/scim/token", accessAdmin, sessionOnly},
      {"DELETE /api/v1/settings/scim/token", accessAdmin, sessionOnly},
      {"GET /api/v1/settings/sso", accessAdmin, 0},
      {"PUT /api/v1/settings/sso", accessAdmin, sessionOnly},
      {"POST /api/v1/settings/sso/test", accessAdmin, sessionOnly},
      {"GET /api/v1/settings/sso/manual-rights", accessAdmin, 0},
      {"GET /api/v1/settings/translations", accessAdmin, 0},
      {"PUT /api/v1/settings/translations", accessAdmin, 0},
      {"GET /api/v1/audit", accessAdmin, 0},
      {"GET /api/v1/cms", accessAdmin, 0},
      {"PUT /api/v1/cms", accessAdmin, sessionOnly},
      {"DELETE /api/v1/cms", accessAdmin, sessionOnly},
      {"POST /api/v1/cms/test", accessAdmin, sessionOnly},
      {"POST /api/v1/cms/sync", accessAdmin, 0},
      {"POST /api/v1/cms/webhook/check", accessAdmin, 0},
      {"GET /api/v1/cms/schema", accessAdmin, 0},
      {"POST /api/v1/cms/state", accessAdmin, 0},
      {"GET /api/v1/cms/inbox", accessAdmin, 0},
      {"GET /api/v1/cms/inbox/count", accessAdmin, 0},
      {"POST /api/v1/cms/inbox/resolve", accessAdmin, 0},
      {"POST /api/v1/cms/webhook", kDirect, 0},
      {"GET /api/v1/notifications", accessUser, 0},
      {"GET /api/v1/notifications/unread", accessUser, 0},
      {"POST /api/v1/notifications/read", accessUser, 0},
      {"GET /api/v1/notifications/stream", accessUser, 0},
      {"GET /api/v1/account/notifications", accessUser, 0},
      {"PUT /api/v1/account/notifications", accessUser, 0},
      {"GET /api/v1/settings/mail", accessAdmin, 0},
      {"PUT /api/v1/settings/mail", accessAdmin, sessionOnly},
      {"DELETE /api/v1/settings/mail/smtp", accessAdmin, sessionOnly},
      {"POST /api/v1/settings/mail/test", accessAdmin, sessionOnly},
      {"POST /api/v1/settings/mail/retry", accessAdmin, 0},
      {"POST /api/v1/settings/mail/clear", accessAdmin, 0},
      {"GET /api/v1/permissions/groups/{id}", accessAdmin, 0},
      {"PUT /api/v1/permissions/groups/{id}", accessAdmin, 0},
      {"GET /api/v1/permissions/users/{id}", accessAdmin, 0},
      {"GET /api/v1/me/permissions", accessUser, 0},
      {"GET /api/v1/workspaces", accessUser, 0},
      {"POST /api/v1/workspaces", accessAdmin, 0},
      {"GET /api/v1/workspaces/options", accessAdmin, 0},
      {"GET /api/v1/workspaces/{id}", accessUser, 0},
      {"PUT /api/v1/workspaces/{id}", accessAdmin, 0},
      {"DELETE /api/v1/workspaces/{id}", accessAdmin, 0},
      {"PUT /api/v1/workspaces/{id}/team", accessUser, 0},
      {"POST /api/v1/workspaces/{id}/freeze", accessUser, 0},
      {"GET /api/v1/workspaces/{id}/objects", accessUser, 0},
      {"POST /api/v1/workspaces/{id}/packages", accessUser, 0},
      {"GET /api/v1/translations", accessUser, 0},
      {"GET /api/v1/translations/count", accessUser, 0},
      {"POST /api/v1/translations/{id}/dismiss", accessUser, 0},
      {"GET /api/v1/packages", accessUser, 0},
      {"GET /api/v1/me/tasks", accessUser, 0},
      {"GET /api/v1/packages/{id}", accessUser, 0},
      {"PUT /api/v1/packages/{id}", accessUser, 0},
      {"POST /api/v1/packages/{id}/items", accessUser, 0},
      {"GET /api/v1/packages/{id}/items/{item}", accessUser, 0},
      {"PUT /api/v1/packages/{id}/items/{item}", accessUser, 0},
      {"DELETE /api/v1/packages/{id}/items/{item}", accessUser, 0},
      {"POST /api/v1/packages/{id}/items/{item}/reset", accessUser, 0},
      {"POST /api/v1/packages/{id}/items/{item}/presence", accessUser, allowWhileImpersonating},
      {"GET /api/v1/packages/{id}/items/{item}/diff", accessUser, 0},
      {"POST /api/v1/packages/{id}/submit", accessUser, 0},
      {"POST /api/v1/packages/{id}/approve", accessUser, 0},
      {"POST /api/v1/packages/{id}/reject", accessUser, 0},
      {"POST /api/v1/packages/{id}/withdraw", accessUser, 0},
      {"POST /api/v1/packages/{id}/override", accessUser, 0},
      {"POST /api/v1/packages/{id}/discard", accessUser, 0},
      {"POST /api/v1/packages/{id}/publish/check", accessUser, 0},
      {"POST /api/v1/packages/{id}/publish", accessUser, 0},
      {"POST /api/v1/packages/{id}/publish/resolve", accessUser, 0},
      {"POST /api/v1/packages/{id}/schedule", accessUser, 0},
      {"DELETE /api/v1/packages/{id}/schedule", accessUser, 0},
      {"POST /api/v1/packages/{id}/comments", accessUser, 0},
      {"GET /api/v1/packages/{id}/mentions", accessUser, 0},
      {"POST /api/v1/packages/{id}/assets", accessUser, 0},
      {"DELETE /api/v1/packages/{id}/assets/{file}", accessUser, 0},
      {"POST /api/v1/packages/{id}/items/{item}/preview", accessUser, allowWhileImpersonating},
      {"GET /api/v1/packages/{id}/items/{item}/translations", accessUser, 0},
      {"GET /api/v1/packages/{id}/items/{item}/translations/{ref}", accessUser, 0},
      {"POST /api/v1/packages/{id}/items/{item}/translations/{ref}/preview", accessUser, allowWhileImpersonating},
      {"GET /api/v1/packages/{id}/lookup/items", accessUser, 0},
      {"GET /api/v1/packages/{id}/lookup/pages", accessUser, 0},
      {"GET /api/v1/packages/{id}/lookup/forms", accessUser, 0},
      {"GET /api/v1/packages/{id}/media", accessUser, 0},
      {"GET /api/v1/packages/{id}/media/{file}", accessUser, 0},
      {"GET /api/v1/packages/{id}/globals/{gid}", accessUser, 0},
      {"GET /api/v1/packages/{id}/globals/{gid}/blocks", accessUser, 0},
      {"GET /api/v1/packages/{id}/links", accessUser, 0},
      {"POST /api/v1/packages/{id}/links", accessUser, 0},
      {"DELETE /api/v1/packages/{id}/links/{link}", accessUser, 0},
      {"POST /api/v1/packages/{id}/links/{link}/copy", accessUser, 0},
      {"GET /api/v1/public/p/{token}", accessPublic, 0},
      {"POST /api/v1/public/p/{token}/items/{item}/preview", accessPublic, 0},
      {"POST /api/v1/public/p/{token}/comments", accessPublic, 0},
      {"GET /preview/{token}", kDirect, 0},
      {"GET /preview-editor.js", kDirect, 0},
      {"GET /media/{path...}", kDirect, 0},
      {"GET /p/{token}", kDirect, 0},
      {"GET /api/v1/docs", accessUser, 0},
      {"GET /api/v1/docs/{name}", accessUser, 0},
      {"GET /healthz", kDirect, 0},
      {"GET /", kDirect, 0},
  };
  // AdminFS has to be set through the options, since routes reads it while registering: without it
  // "GET /p/{token}" and "GET /" would be absent.
  LiveServer program([](ServerOptions& o) { o.AdminFS = FileTree({{"dist/index.html", "<!doctype html>"}}, "dist/"); });
  std::vector<std::string> all, wrapped;
  for (const Row& row : rows) {
    all.push_back(row.pattern);
    // "GET /healthz" has kind -2 and goes into the full list only, while "GET /api/v1/docs" goes
    // into both.
    if (row.kind >= 0) wrapped.push_back(row.pattern);
  }
  // Comparing whole vectors catches a missing, extra, repeated or moved route.
  EXPECT_EQ(serverTestPeer::muxPatterns(*program.srv), all);
  const auto& table = serverTestPeer::routeTable(*program.srv);
  std::vector<std::string> registered;
  for (const routeEntry& e : table) registered.push_back(e.pattern);
  // Stops the test on a difference, because the walk below pairs rows and entries by position and
  // would otherwise compare the wrong ones or run past the end of the table.
  ASSERT_EQ(registered, wrapped);
  auto entry = table.begin();
  for (const Row& row : rows) {
    // Skipped rows do not move entry. After "PUT /api/v1/settings/security" the fifteen SCIM rows
    // pass by while entry waits at "GET /api/v1/settings/scim".
    if (row.kind < 0) continue;
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(entry->level, row.kind);
    // Compares the whole set of options, so one too many fails just like one missing.
    EXPECT_EQ(entry->flags, row.flags);
    ++entry;
  }
}

}  // namespace
}  // namespace tp::server
