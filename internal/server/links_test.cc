// Preview links over HTTP: creating with its limits, the list, revoking, copying, and who may do
// what in which workspace and package state.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/auth/auth.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/links_testing.h"

namespace tp::server {
namespace {

struct Links : LinkFixture {};

TEST_F(Links, CreateValidityAndLabel) {
  struct Case {
    const char* body;
    int status;
    int64_t days;       // the validity when created
    const char* label;  // the label as stored
  };
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA4";  // "ä"
    return s;
  }();
  const Case cases[] = {
      {"", 201, 7, ""},
      {R"({"days":0})", 201, 7, ""},
      {R"({"days":1,"label":"  Agency  "})", 201, 1, "Agency"},
      {R"({"days":30,"label":"   "})", 201, 30, ""},
      {R"({"days":-1})", 400, 0, nullptr},
      {R"({"days":31})", 400, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = create(c.body);
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status != 201) {
      EXPECT_EQ(r.code(), "link.daysInvalid");
      EXPECT_EQ(r.at("params").at("min"), 1);
      EXPECT_EQ(r.at("params").at("max"), 30);
      continue;
    }
    EXPECT_EQ(r.at("expires_at").as_int64() - r.at("created_at").as_int64(), c.days * 86400);
    EXPECT_EQ(r.at("created_at").as_int64(), now());
    EXPECT_EQ(r.str("label"), c.label);
    EXPECT_EQ(r.str("state"), "active");
    EXPECT_EQ(r.at("copyable"), true);
    EXPECT_EQ(r.str("created_by_name"), "olga");
    const std::string url = r.str("url");
    ASSERT_EQ(url.size(), 3u + 43u);
    EXPECT_EQ(url.substr(0, 3), "/p/");
    EXPECT_EQ(url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 3),
              std::string::npos);
  }

  Reply r = create(R"({"label":")" + hundred + R"("})");
  EXPECT_EQ(r.status, 201) << r.raw;
  r = create(R"({"label":")" + hundred + R"(x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "link.labelTooLong");
  EXPECT_EQ(call(owner, "POST", links(), "{").code(), "common.invalidJSON");

  // Five links: five protocol entries and five audit entries; nothing for the refusals.
  auto created = protocol("link_created");
  ASSERT_EQ(created.size(), 5u);
  EXPECT_TRUE(std::any_of(created.begin(), created.end(), [](const auto& e) { return e.Details.at("days") == 30; }));
  EXPECT_EQ(created.front().Username, "olga");
  EXPECT_EQ(live.auditOf("package.linkCreated").size(), 5u);
}

TEST_F(Links, ListNewestFirstWithStates) {
  int64_t a = create(R"({"days":1,"label":"short"})").at("id").as_int64();
  int64_t b = create(R"({"days":2,"label":"gone"})").at("id").as_int64();
  int64_t c = create(R"({"days":5})").at("id").as_int64();
  ASSERT_EQ(call(member, "DELETE", links(0, "/" + std::to_string(b))).status, 204);
  live.clock.Advance(std::chrono::hours(24 * 3));  // a and b expired, c still active

  Reply r = call(member, "GET", links());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("can_manage"), true);
  const auto& list = r.at("links").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("id"), c);
  EXPECT_EQ(list[1].at("id"), b);
  EXPECT_EQ(list[2].at("id"), a);
  EXPECT_EQ(list[0].at("state"), "active");
  EXPECT_EQ(list[1].at("state"), "revoked");  // revoked and expired
  EXPECT_EQ(list[1].at("revoked_by"), "mia");
  EXPECT_EQ(list[1].at("revoke_reason"), "manual");
  EXPECT_EQ(list[2].at("state"), "expired");
  EXPECT_EQ(list[0].as_object().size(), 13u);  // no token, hash, creator id or protocol counters

  // An expired link can still be revoked; a second revocation finds nothing.
  EXPECT_EQ(call(owner, "DELETE", links(0, "/" + std::to_string(a))).status, 204);
  EXPECT_EQ(call(owner, "DELETE", links(0, "/" + std::to_string(a))).status, 404);
  EXPECT_EQ(protocol("link_revoked").size(), 2u);
  EXPECT_EQ(live.auditOf("package.linkRevoked").size(), 2u);
  // A link of another package is not found through this one.
  int64_t other = newPackage("Other");
  EXPECT_EQ(call(owner, "DELETE", links(other, "/" + std::to_string(c))).status, 404);
  EXPECT_EQ(call(owner, "POST", links(other, "/" + std::to_string(c) + "/copy")).status, 404);
  EXPECT_EQ(call(owner, "DELETE", links(0, "/x")).code(), "common.invalidParam");
}

TEST_F(Links, RolesWorkspaceAndPackageStates) {
  int64_t id = create(R"({"days":3})").at("id").as_int64();
  const std::string one = "/" + std::to_string(id);

  // A reviewer may see the package but not its links; an administrator passes the role test.
  EXPECT_EQ(call(reviewer, "GET", links()).status, 403);
  EXPECT_EQ(call(reviewer, "POST", links()).code(), "workspace.teamRequired");
  EXPECT_EQ(call(reviewer, "DELETE", links(0, one)).status, 403);
  EXPECT_EQ(call(reviewer, "POST", links(0, one + "/copy")).status, 403);
  EXPECT_EQ(call(admin, "GET", links()).status, 200);
  Reply copied = call(admin, "POST", links(0, one + "/copy"));
  ASSERT_EQ(copied.status, 200) << copied.raw;
  EXPECT_TRUE(tokens.count(tokenOf(copied)));
  EXPECT_EQ(copied.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(live.auditOf("package.linkCopied").size(), 1u);

  // A frozen workspace: the list works, every change is refused.
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, true, "root"));
  Reply r = call(owner, "GET", links());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.at("can_manage"), false);
  for (auto [method, path] :
       {std::pair{"POST", links()}, {"POST", links(0, one + "/copy")}, {"DELETE", links(0, one)}}) {
    r = call(owner, method, path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.code(), "workspace.frozen") << path;
  }
  ASSERT_FALSE(live.st().SetWorkspaceFrozen(ws, false, ""));

  // A published package: its links were revoked in bulk; no new link, no copy, no second revocation.
  setState(pkg, "published");
  ASSERT_EQ(live.st().RevokeLinks(pkg, "published").value_or(0), 1);
  r = call(owner, "GET", links());
  EXPECT_EQ(r.at("can_manage"), false);
  EXPECT_EQ(r.at("links").at(0).at("revoke_reason"), "published");
  for (auto path : {links(), links(0, one + "/copy")}) {
    r = call(owner, "POST", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.code(), "package.stateInvalid");
    EXPECT_EQ(r.at("params").at("state"), "published");
  }
  EXPECT_EQ(call(owner, "DELETE", links(0, one)).status, 404);
}

TEST_F(Links, CopyNeedsAnActiveLinkAndTheSameKey) {
  // Links sealed under an earlier server key, and from before sealed copies existed.
  const std::string token = auth::RandomToken();
  tokens.insert(token);
  auto stored = [&](std::string enc, int64_t days) {
    store::PreviewLink l;
    l.PackageID = pkg;
    l.TokenHash = auth::HashToken(enc.empty() ? auth::RandomToken() : token);
    l.TokenEnc = std::move(enc);
    l.ExpiresAt = now() + days * 86400;
    EXPECT_FALSE(live.st().CreateLink(l));
    return "/" + std::to_string(l.ID) + "/copy";
  };
  auto oldBox = secretbox::New("an-earlier-server-key-of-32-bytes-or-more", "", secretbox::labels::PreviewToken);
  const std::string rekeyed = stored(oldBox.Encrypt(token).value(), 3);
  const std::string plain = stored("", 3);

  Reply r = call(owner, "POST", links(0, rekeyed));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "link.notCopyable");
  EXPECT_NE(r.str("error").find("encryption key changed"), std::string::npos) << r.raw;
  r = call(owner, "POST", links(0, plain));
  EXPECT_EQ(r.code(), "link.notCopyable");
  EXPECT_NE(r.str("error").find("before links could be copied"), std::string::npos) << r.raw;
  r = call(owner, "GET", links());
  EXPECT_EQ(r.at("links").at(0).at("copyable"), false);
  EXPECT_EQ(r.at("links").at(1).at("copyable"), true);

  // An expired link is not copied.
  live.clock.Advance(std::chrono::hours(24 * 3));
  EXPECT_EQ(call(owner, "POST", links(0, rekeyed)).code(), "link.inactive");
  EXPECT_EQ(live.auditOf("package.linkCopied").size(), 0u);
}

}  // namespace
}  // namespace tp::server
