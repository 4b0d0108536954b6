// A preview link from creation to the publish that ends it, over HTTP; the same publish opens the
// translation jobs of the page's other language versions.
#include <gtest/gtest.h>

#include "internal/server/publish_testing.h"

namespace tp::server {
namespace {

struct LinkToPublish : PublishFixture {};

TEST_F(LinkToPublish, CreateReadRenderCommentPublish) {
  // The about page has an English version; German is the source language.
  cms::Page en;
  en.Title = "About (en)";
  en.Path = "/en/about";
  en.ParentID = home;
  en.RootID = home;
  int64_t enPage = fake.AddPage(en);
  fake.Edit([&](cms::fake::State& s) {
    cms::Translation de, eng;
    de.ID = about;
    de.Lang = "de";
    de.Title = "About";
    de.Current = true;
    eng.ID = enPage;
    eng.Lang = "en";
    eng.Title = "About (en)";
    s.translations[{"page", about}] = {de, eng};
  });
  ASSERT_EQ(live.request(admin, "PUT", "/api/v1/settings/translations", R"({"source_lang":"de"})").status, 200);

  store::PackageItem page = pageItem(about);
  page.Draft["title"] = "About us";
  int64_t id = package({page});
  Reply r = live.request(owner, "POST", path(id, "/links"), R"({"label":"Press","allow_comments":true})");
  ASSERT_EQ(r.status, 201) << r.raw;
  const std::string api = "/api/v1/public/p/" + r.str("url").substr(3);

  r = live.request(caller{}, "GET", api);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.at("items").as_array().size(), 1u);
  const int64_t itemID = r.at("items").at(0).at("id").as_int64();
  r = live.request(caller{}, "POST", api + "/items/" + std::to_string(itemID) + "/preview");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(live.call("GET", r.str("url")).Status, 200);
  r = live.request(caller{}, "POST", api + "/comments", R"({"name":"Pia","body":"Ship it"})");
  ASSERT_EQ(r.status, 201) << r.raw;

  r = publish(web, id);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(pkg(id).State, "published");

  // An outsider learns nothing of why the link ended: the same refusal as an unknown token.
  r = live.request(caller{}, "GET", api);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), "link.invalid");
  r = live.request(owner, "GET", path(id, "/links"));
  EXPECT_EQ(r.at("links").at(0).at("state"), "revoked");
  EXPECT_EQ(r.at("links").at(0).at("revoke_reason"), "published");

  auto jobs = live.st().ListJobs({"open"}, 0);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().CMSID, enPage);
  EXPECT_EQ(jobs->front().SourcePackageID, id);
  EXPECT_EQ(eventsOf("translation.requested").size(), 1u);
}

}  // namespace
}  // namespace tp::server
