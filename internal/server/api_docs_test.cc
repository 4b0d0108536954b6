// The manuals over HTTP: who lists what, the language chosen, and the refusals.
#include <gtest/gtest.h>

#include "internal/server/admin_testing.h"

namespace tp::server {
namespace {

struct Docs : AdminFixture {};

TEST_F(Docs, ListsWhatTheCallerMayRead) {
  store::User user = makeUser("editor", "user");
  auto names = [&](const caller& c) {
    auto res = call(c, "GET", "/api/v1/docs");
    EXPECT_EQ(res.status, 200);
    std::vector<std::string> out;
    for (const auto& d : res.json.as_array()) {
      std::string name(d.at("name").as_string());
      std::string langs;
      for (const auto& l : d.at("langs").as_array()) langs += std::string(l.as_string()) + " ";
      out.push_back(name + ": " + langs);
    }
    return out;
  };
  EXPECT_EQ(names(session(user)), (std::vector<std::string>{"REDAKTION: en de fr it es "}));
  EXPECT_EQ(names(browser), (std::vector<std::string>{"REDAKTION: en de fr it es ", "ADMIN: en de fr it es ", "API: de "}));
}

TEST_F(Docs, ChoosesTheLanguageAndRefuses) {
  store::User user = makeUser("editor", "user");
  caller viewing = session(admin);
  ASSERT_TRUE(live.st().SetImpersonation(auth::HashToken(viewing.cookie.substr(11)), user.ID).ok());
  struct Case {
    const caller* who;
    std::string target;
    int status;
    std::string lang;  // or the error code
  } const kCases[] = {
      {&browser, "/api/v1/docs/redaktion", 200, "en"},
      {&browser, "/api/v1/docs/REDAKTION?lang=fr", 200, "fr"},
      {&browser, "/api/v1/docs/redaktion?lang=pt", 200, "en"},
      {&browser, "/api/v1/docs/redaktion?lang=de", 200, "de"},
      {&browser, "/api/v1/docs/API?lang=en", 200, "de"},
      {&browser, "/api/v1/docs/admin?lang=it", 200, "it"},
      {&browser, "/api/v1/docs/nope", 404, "common.notFound"},
      {&viewing, "/api/v1/docs/ADMIN", 403, "auth.adminRequired"},
      {&viewing, "/api/v1/docs/API", 403, "auth.adminRequired"},
      {&viewing, "/api/v1/docs/redaktion?lang=es", 200, "es"},
  };
  caller plain = session(user);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    auto res = call(*c.who, "GET", c.target);
    ASSERT_EQ(res.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(code(res), c.lang);
      continue;
    }
    EXPECT_EQ(res.json.at("lang").as_string(), c.lang);
    std::string html(res.json.at("html").as_string());
    EXPECT_NE(html.find("<h1 id=\""), std::string::npos);
    EXPECT_FALSE(res.json.at("title").as_string().empty());
  }
  auto res = call(plain, "GET", "/api/v1/docs/admin");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(code(res), "auth.adminRequired");
}

}  // namespace
}  // namespace tp::server
