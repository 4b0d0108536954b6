// Test fixture of preview links: a live server with a front end, a fake CMS with two pages, a
// workspace mounting one of them with an owner, a member and a reviewer, and one package holding a
// page item. Every reply goes through `call`, which remembers it; at the end no reply but those of
// creating and copying a link may contain a link's token.
//
// Thread-safety: driven by one test thread; events are recorded on the emitting request's thread
// and read after the request has returned.
#pragma once

#include <mutex>
#include <set>

#include "internal/server/cms_testing.h"

namespace tp::server {

inline constexpr char kLinkTestIndex[] = "<!doctype html><html><head><title>app</title></head><body></body></html>";

struct LinkFixture : ::testing::Test {
  LiveServer live{[](ServerOptions& o) { o.AdminFS = FileTree({{"dist/index.html", kLinkTestIndex}}, "dist/"); }};
  cms::fake::FakeCMS fake;
  store::User root, olga, mia, rita;
  caller admin, owner, member, reviewer;
  int64_t home = 0, about = 0, ws = 0, pkg = 0, item = 0, editors = 0;

  std::mutex eventsMu;
  std::vector<Event> events;  // guarded by eventsMu

  void SetUp() override {
    cms::Page p;
    p.Title = "Home";
    p.Path = "/";
    home = fake.AddPage(p);
    p.Title = "About";
    p.Path = "/about";
    p.ParentID = home;
    p.RootID = home;
    p.Blocks.text = R"([{"id":"a","type":"text"}])";
    about = fake.AddPage(p);
    live.start();
    live.srv->OnEvent([this](const Event& e) {
      std::lock_guard l(eventsMu);
      events.push_back(e);
    });
    connectCMS(fake.URL());

    root = live.makeUser("root", "admin");
    olga = live.makeUser("olga");
    mia = live.makeUser("mia");
    rita = live.makeUser("rita");
    // Sessions that outlive the clock's jumps over link expiries.
    auto browser = [&](const store::User& u) {
      return caller{"tp_session=" + live.sessionToken(u, true, std::chrono::hours(24 * 90))};
    };
    admin = browser(root);
    owner = browser(olga);
    member = browser(mia);
    reviewer = browser(rita);
    const std::string site = releaseSite(live, home);
    // The mirrored page fields, and the group through which the owner and the member read and
    // edit the site (previews show each viewer only what he may see).
    for (const char* name : {"title", "blocks"}) {
      store::CMSField f{.Key = std::string("page#") + name,
                        .Scope = "page",
                        .Name = name,
                        .Label = name,
                        .Type = std::string(name) == "blocks" ? "blocks" : "text"};
      ASSERT_FALSE(live.st().PutCMSField(f));
      ASSERT_FALSE(live.st().SetCMSFieldState(f.Key, "released"));
    }
    store::Group group{.Name = "editors"};
    ASSERT_FALSE(live.st().CreateGroup(group));
    editors = group.ID;
    for (const store::User* u : {&olga, &mia}) {
      ASSERT_FALSE(live.st().AddMember(editors, u->ID, store::OriginManual, std::nullopt));
    }
    Reply granted = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors),
                                 R"({"areas":{")" + site + R"(":["read","edit"]}})");
    ASSERT_EQ(granted.status, 200) << granted.raw;
    auto id = [](const store::User& u) { return R"([{"user_id":)" + std::to_string(u.ID) + "}]"; };
    Reply r = live.request(admin, "POST", "/api/v1/workspaces",
                           R"({"name":"Site","mounts":[{"kind":"page","ref":)" + std::to_string(about) +
                               R"(}],"owners":)" + id(olga) + R"(,"members":)" + id(mia) +
                               R"(,"chain":{"stages":[{"name":"Desk","rule":"one","reviewers":)" + id(rita) + "}]}}");
    ASSERT_EQ(r.status, 201) << r.raw;
    ws = r.at("id").as_int64();
    pkg = newPackage("Spring");
    item = addPageItem(pkg, "Stored title");
  }

  void TearDown() override {
    // The token of a link appears only in the replies that create or copy it.
    for (const auto& [allowed, rep] : seen) {
      if (allowed) continue;
      for (const auto& t : tokens) EXPECT_EQ(rep.find(t), std::string::npos) << rep;
    }
  }

  void connectCMS(const std::string& url) { connectFake(live, url, fake.Token()); }

  int64_t newPackage(const std::string& title) {
    Reply r = live.request(admin, "POST", "/api/v1/workspaces/" + std::to_string(ws) + "/packages",
                           R"({"title":")" + title + R"("})");
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? r.at("package").at("id").as_int64() : 0;
  }

  // A page item changing the page cmsID (about by default).
  int64_t addPageItem(int64_t packageID, const std::string& title, int64_t cmsID = 0) {
    store::PackageItem it;
    it.PackageID = packageID;
    it.Kind = "page";
    it.CMSID = cmsID ? cmsID : about;
    it.Op = "update";
    it.Label = "About";
    it.Path = "/about";
    it.Area = "site:" + std::to_string(home);
    it.Draft = json::Parse(R"({"title":")" + title + R"(","blocks":[{"id":"a","type":"text"}]})").value().as_object();
    EXPECT_FALSE(live.st().AddItem(it));
    return it.ID;
  }

  // A request whose reply is remembered for the token check.
  Reply call(const caller& c, std::string_view method, const std::string& target, std::string_view body = "",
             http::Header h = {}) {
    Reply r = live.request(c, method, target, body, std::move(h));
    bool shows = method == "POST" && r.status < 300 && (target.ends_with("/links") || target.ends_with("/copy"));
    seen.emplace_back(shows, r.raw);
    return r;
  }
  std::string links(int64_t packageID = 0, const std::string& rest = "") {
    return "/api/v1/packages/" + std::to_string(packageID ? packageID : pkg) + "/links" + rest;
  }
  // Creates a link as the owner; the reply (its token is remembered).
  Reply create(const std::string& body = "", int64_t packageID = 0) {
    Reply r = call(owner, "POST", links(packageID), body);
    if (r.status == 201) tokens.insert(tokenOf(r));
    return r;
  }
  static std::string tokenOf(const Reply& r) {
    std::string url = r.str("url");
    return url.size() > 3 ? url.substr(3) : "";
  }
  // Puts the package into a state straight in the store.
  void setState(int64_t packageID, const std::string& state) {
    auto p = live.st().GetPackage(packageID);
    ASSERT_TRUE(p.ok());
    p->State = state;
    ASSERT_FALSE(live.st().SavePackage(*p));
  }
  std::vector<store::PackageEvent> protocol(const std::string& type, int64_t packageID = 0) {
    std::vector<store::PackageEvent> out;
    auto all = live.st().ListEvents(packageID ? packageID : pkg);
    EXPECT_TRUE(all.ok());
    for (auto& e : all.value_or(std::vector<store::PackageEvent>{})) {
      if (e.Type == type) out.push_back(std::move(e));
    }
    return out;
  }
  std::vector<Event> eventsOf(const std::string& type) {
    std::lock_guard l(eventsMu);
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  int64_t now() { return Unix(live.clock.Now()); }

  std::vector<std::pair<bool, std::string>> seen;  // (may show a token, raw reply)
  std::set<std::string> tokens;
};

}  // namespace tp::server
