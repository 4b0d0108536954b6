// The public side of preview links over HTTP: one refusal for every unusable token, the three
// budgets, view logging, public previews and outsiders' comments.
#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/notify/smtp_testing.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/links_testing.h"
#include "internal/server/notify.h"

namespace tp::server {
namespace {

struct PublicLinks : LinkFixture {
  std::string token;  // an active link with comments, label "Agency"
  void SetUp() override {
    LinkFixture::SetUp();
    Reply r = create(R"({"label":"Agency","allow_comments":true,"days":2})");
    ASSERT_EQ(r.status, 201) << r.raw;
    token = tokenOf(r);
  }
  std::string api(const std::string& t, const std::string& rest = "") { return "/api/v1/public/p/" + t + rest; }
  Reply preview(const caller& c, const std::string& t, int64_t itemID, std::string body = "") {
    return call(c, "POST", api(t, "/items/" + std::to_string(itemID) + "/preview"), body);
  }
  Reply comment(const caller& c, const std::string& t, const std::string& name, const std::string& body = "Nice") {
    return call(c, "POST", api(t, "/comments"),
                boost::json::serialize(boost::json::object{{"name", name}, {"body", body}}));
  }
  // Two labels the member may not read: the page item's stored label "Stored title" (the page's
  // title is hidden from the group "Editors") and the collection entry "Secret entry" (added to
  // the package, in the collection 5 of the workspace, its title field hidden); answers the entry.
  store::PackageItem hideTitles() {
    store::PackageItem page = live.st().GetItem(pkg, item).value();
    page.Label = "Stored title";
    EXPECT_FALSE(live.st().SaveItem(page));
    store::CMSArea news{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News", .State = "released"};
    EXPECT_FALSE(live.st().PutCMSArea(news));
    EXPECT_FALSE(live.st().SetCMSAreaState(news.Key, "released"));
    store::CMSField title{
        .Key = "collection:5#title", .Scope = "collection:5", .Name = "title", .Label = "Title", .Type = "text"};
    EXPECT_FALSE(live.st().PutCMSField(title));
    EXPECT_FALSE(live.st().SetCMSFieldState(title.Key, "released"));
    live.srv->invalidatePerms();
    store::Workspace w = live.st().GetWorkspace(ws).value();
    w.Mounts.push_back(store::Mount{.Kind = "collection", .Ref = 5, .Label = "News"});
    EXPECT_FALSE(live.st().UpdateWorkspace(w));
    store::PackageItem entry{.PackageID = pkg,
                             .Kind = "item",
                             .CollectionID = 5,
                             .CMSID = 31,
                             .Op = "update",
                             .Area = news.Key,
                             .Label = "Secret entry",
                             .Draft = json::Parse(R"({"data":{"title":"Secret entry"}})").value().as_object()};
    EXPECT_FALSE(live.st().AddItem(entry));
    const std::string site = "site:" + std::to_string(home);
    Reply hidden =
        live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors),
                     R"({"areas":{")" + site + R"(":["read","edit"],"collection:5":["read"]},"fields":{")" + site +
                         R"(":{"page#title":"hidden"},"collection:5":{"collection:5#title":"hidden"}}})");
    EXPECT_EQ(hidden.status, 200) << hidden.raw;
    return entry;
  }
  static void expectPublicHeaders(const Reply& r) {
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.headers.Get("X-Robots-Tag"), "noindex, nofollow");
  }
};

TEST_F(PublicLinks, LinkDataShowsOnlyWhatOutsidersMaySee) {
  int64_t second = addPageItem(pkg, "Second", home);
  Reply r = call(caller{}, "GET", api(token));
  ASSERT_EQ(r.status, 200) << r.raw;
  expectPublicHeaders(r);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.at("package").as_object().size(), 2u);
  EXPECT_EQ(r.at("package").at("title"), "Spring");
  const auto& items = r.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id"), item);
  EXPECT_EQ(items[1].at("id"), second);
  EXPECT_EQ(items[0].as_object().size(), 5u);
  EXPECT_EQ(items[0].at("path"), "/about");
  EXPECT_EQ(r.str("label"), "Agency");
  EXPECT_EQ(r.at("allow_comments"), true);
}

TEST_F(PublicLinks, LinkOpensAfterTheServerKeyChanged) {
  // The lookup goes by the token's hash alone, whatever key sealed the copy.
  const std::string t = auth::RandomToken();
  tokens.insert(t);
  store::PreviewLink l;
  l.PackageID = pkg;
  l.TokenHash = auth::HashToken(t);
  l.TokenEnc = secretbox::New("an-earlier-server-key-of-32-bytes-or-more", "", secretbox::labels::PreviewToken)
                   .Encrypt(t)
                   .value();
  l.CreatedBy = olga.ID;
  l.ExpiresAt = now() + 86400;
  ASSERT_FALSE(live.st().CreateLink(l));
  EXPECT_EQ(call(caller{}, "GET", api(t)).status, 200);
}

TEST_F(PublicLinks, EveryUnusableTokenGetsTheSameRefusal) {
  std::string revoked = tokenOf(create(R"({"label":"r"})"));
  std::string expired = tokenOf(create(R"({"days":1})"));
  int64_t other = newPackage("Other");
  std::string published = tokenOf(create("", other));
  auto links = live.st().ListLinks(pkg).value();
  for (const auto& l : links) {
    if (l.Label == "r") {
      ASSERT_FALSE(live.st().RevokeLink(l.ID, "olga", "manual"));
    }
  }
  setState(other, "published");
  live.clock.Advance(std::chrono::hours(25));

  std::string unknown(43, 'A');
  std::string want;
  for (const std::string& t : {std::string(19, 'a'), std::string(101, 'a'), unknown, revoked, expired, published}) {
    SCOPED_TRACE(t);
    Reply r = call(caller{}, "GET", api(t));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.code(), "link.invalid");
    expectPublicHeaders(r);
    if (want.empty()) want = r.raw;
    EXPECT_EQ(r.raw, want);
    EXPECT_EQ(preview(caller{}, t, item).raw, want);
    EXPECT_EQ(comment(caller{}, t, "Eve").raw, want);
  }
  EXPECT_EQ(call(caller{}, "GET", api(token)).status, 200);  // the good link still opens
}

TEST_F(PublicLinks, AddressBudgetCoversTheApiButNotThePage) {
  const caller ip{.ip = "10.0.0.7"};
  // Refused requests count too.
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(live.request(ip, "GET", api(i == 0 ? "short" : token)).status, i == 0 ? 404 : 200);
  for (Reply r : {call(ip, "GET", api(token)), preview(ip, token, item), comment(ip, token, "Eve")}) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.code(), "link.rateLimited");
    expectPublicHeaders(r);
  }
  // The page is static and never limited; it is the front end's index page.
  http::Header h;
  h.Set("X-Forwarded-For", "10.0.0.7");
  http::SimpleResponse page = live.call("GET", "/p/" + token, h);
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("<title>app</title>"), std::string::npos);
  EXPECT_NE(page.Body.find("tp-build"), std::string::npos);
  EXPECT_EQ(page.Headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.Headers.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(call(caller{.ip = "10.0.0.8"}, "GET", api(token)).status, 200);  // another address
}

TEST_F(PublicLinks, RenderBudgetIsPerLink) {
  for (int i = 0; i < 30; ++i) {
    Reply r = preview(caller{.ip = "10.1.0." + std::to_string(i + 1)}, token, item);
    ASSERT_EQ(r.status, 200) << i << r.raw;
  }
  Reply r = preview(caller{.ip = "10.1.1.1"}, token, item);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "link.rateLimited");
  // Another link of the same package has its own budget.
  EXPECT_EQ(preview(caller{.ip = "10.1.1.2"}, tokenOf(create()), item).status, 200);
}

TEST_F(PublicLinks, ViewsAreLoggedOncePerDay) {
  auto viewed = [&] { return protocol("link_viewed"); };
  ASSERT_EQ(call(caller{}, "GET", api(token)).status, 200);
  ASSERT_EQ(viewed().size(), 1u);
  EXPECT_EQ(viewed()[0].Username, "extern (Agency)");
  EXPECT_EQ(viewed()[0].Details.at("label"), "Agency");
  EXPECT_FALSE(viewed()[0].UserID.has_value());
  EXPECT_EQ(viewed()[0].Details.at("views"), 1);
  EXPECT_EQ(viewed()[0].Details.at("total"), 1);
  live.clock.Advance(std::chrono::hours(23));
  call(caller{}, "GET", api(token));
  call(caller{}, "GET", api(token));
  preview(caller{}, token, item);  // previews do not count
  EXPECT_EQ(viewed().size(), 1u);
  live.clock.Advance(std::chrono::hours(1));
  call(caller{}, "GET", api(token));
  ASSERT_EQ(viewed().size(), 2u);
  EXPECT_EQ(viewed()[1].Details.at("views"), 3);
  EXPECT_EQ(viewed()[1].Details.at("total"), 4);
  Reply r = call(owner, "GET", links());
  EXPECT_EQ(r.at("links").at(0).at("views"), 4);
  EXPECT_EQ(r.at("links").at(0).at("last_view_at"), now());
}

// The package's protocol names an outsider by the text its entry was stored with: "extern" for a
// view, "extern: " and the name for a comment, the link's label in brackets when it has one.
TEST_F(PublicLinks, PackageAnswerNamesOutsidersAsStored) {
  const std::string bare = tokenOf(create(R"({"allow_comments":true})"));
  for (const std::string& t : {token, bare}) {
    ASSERT_EQ(call(caller{}, "GET", api(t)).status, 200);
    ASSERT_EQ(comment(caller{}, t, "Gast").status, 201);
  }
  Reply r = call(owner, "GET", "/api/v1/packages/" + std::to_string(pkg));
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::pair<std::string, std::string>> outsiders;
  for (const auto& e : r.at("events").as_array()) {
    std::string type(e.at("type").as_string());
    if (type == "link_viewed" || type == "commented_external")
      outsiders.emplace_back(type, e.at("username").as_string());
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"link_viewed", "extern (Agency)"},
                                                                 {"commented_external", "extern: Gast (Agency)"},
                                                                 {"link_viewed", "extern"},
                                                                 {"commented_external", "extern: Gast"}};
  EXPECT_EQ(outsiders, want);
}

TEST_F(PublicLinks, PreviewRendersTheStoredDraft) {
  auto sentTitle = [&] {
    auto reqs = fake.RequestsTo("POST", "/api/v1/pages/");
    return reqs.empty() ? std::string() : reqs.back().Body;
  };
  Reply a = preview(caller{}, token, item);
  ASSERT_EQ(a.status, 200) << a.raw;
  expectPublicHeaders(a);
  const std::string first = sentTitle();
  EXPECT_NE(first.find("Stored title"), std::string::npos);
  Reply b = preview(caller{}, token, item, R"({"target":5})");
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(sentTitle(), first);
  EXPECT_EQ(a.at("target"), b.at("target"));
  // id, title and the draft's title only: no path
  EXPECT_EQ(a.at("target").as_object().size(), 3u);
  EXPECT_EQ(a.at("target").at("draft_title"), "Stored title");
  EXPECT_EQ(a.at("status"), 200);
  EXPECT_EQ(live.call("GET", a.str("url")).Status, 200);

  // An item of another package, a malformed id.
  int64_t other = newPackage("Other");
  EXPECT_EQ(preview(caller{}, token, addPageItem(other, "x")).code(), "common.notFound");
  EXPECT_EQ(call(caller{}, "POST", api(token, "/items/x/preview")).code(), "common.invalidParam");
  EXPECT_EQ(preview(caller{}, token, item, "{").code(), "common.invalidJSON");

  // The CMS's template fails: the outsider sees a neutral page, the status stays.
  fake.Edit([](cms::fake::State& s) { s.previewStatus = 422; });
  Reply failed = preview(caller{}, token, item);
  ASSERT_EQ(failed.status, 200) << failed.raw;
  EXPECT_EQ(failed.at("status"), 422);
  http::SimpleResponse doc = live.call("GET", failed.str("url"));
  EXPECT_NE(doc.Body.find("Preview unavailable"), std::string::npos);

  // The CMS cannot be reached: no details pass on.
  connectCMS("http://127.0.0.1:1");
  Reply down = preview(caller{}, token, item);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.code(), "link.previewUnavailable");
  EXPECT_FALSE(down.body.contains("params"));
}

// A field hidden from a member shows its live value in his previews and in the links he made.
TEST_F(PublicLinks, PreviewsShowOnlyWhatTheirViewerMaySee) {
  store::PackageItem stored = live.st().GetItem(pkg, item).value();
  stored.Base = json::Parse(R"({"title":"Live title","blocks":[]})").value().as_object();
  ASSERT_FALSE(live.st().RebaseItem(stored));
  Reply hidden = live.request(admin, "PUT", "/api/v1/permissions/groups/" + std::to_string(editors),
                              R"({"fields":{"site:)" + std::to_string(home) + R"(":{"page#title":"hidden"}}})");
  ASSERT_EQ(hidden.status, 200) << hidden.raw;
  auto rendered = [&](const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    auto reqs = fake.RequestsTo("POST", "/api/v1/pages/");
    std::string sent = reqs.empty() ? "" : reqs.back().Body;
    std::string doc = live.call("GET", r.str("url")).Body;
    EXPECT_EQ(sent.find("Stored title") == std::string::npos, doc.find("Stored title") == std::string::npos) << doc;
    return sent;
  };
  const std::string itemPreview =
      "/api/v1/packages/" + std::to_string(pkg) + "/items/" + std::to_string(item) + "/preview";
  struct {
    const char* name;
    std::function<Reply()> ask;
    const char* title;
  } cases[] = {
      {"the owner's own preview", [&] { return call(owner, "POST", itemPreview); }, "Live title"},
      {"the member's own preview", [&] { return call(member, "POST", itemPreview); }, "Live title"},
      {"the owner's preview of the live state",
       [&] { return call(owner, "POST", itemPreview, R"({"compare":"live"})"); }, ""},
      {"an administrator's preview", [&] { return call(admin, "POST", itemPreview); }, "Stored title"},
      {"the owner's link", [&] { return preview(caller{}, token, item); }, "Live title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    std::string sent = rendered(c.ask());
    if (*c.title) {
      EXPECT_NE(sent.find(c.title), std::string::npos) << sent;
    }
    if (std::string_view(c.title) != "Stored title") {
      EXPECT_EQ(sent.find("Stored title"), std::string::npos) << sent;
    }
  }

  // A link whose creator can no longer sign in stops rendering.
  ASSERT_FALSE(live.st().SetUserDisabled(olga.ID, true, "admin"));
  EXPECT_EQ(preview(caller{}, token, item).code(), "link.invalid");
}

// A few kilobytes of page draft that would put a global block's large parameter into the preview
// hundreds of times are refused before the CMS is asked, in the editor and through a link.
TEST_F(PublicLinks, PreviewsOfTooManyBytesAreRefused) {
  // The owner may not read global blocks: his previews show their live state, which holds the
  // parameter as well.
  store::PackageItem global{
      .PackageID = pkg, .Kind = "global", .CMSID = 77, .Op = "update", .Area = "globals", .Label = "Footer"};
  global.Base =
      json::Parse(R"({"blocks":[{"id":"g","type":"text","params":{"big":")" + std::string(200000, 'x') + R"("}}]})")
          .value()
          .as_object();
  global.Draft = global.Base;
  ASSERT_FALSE(live.st().AddItem(global));
  store::PackageItem page = live.st().GetItem(pkg, item).value();
  std::string refs;
  for (int i = 0; i < 500; ++i) refs += std::string(i ? "," : "") + R"({"global":77})";
  page.Draft = json::Parse(R"({"title":"Stored title","blocks":[)" + refs + "]}").value().as_object();
  ASSERT_FALSE(live.st().SaveItem(page));

  const std::string itemPreview =
      "/api/v1/packages/" + std::to_string(pkg) + "/items/" + std::to_string(item) + "/preview";
  for (Reply r : {call(owner, "POST", itemPreview), call(admin, "POST", itemPreview), preview(caller{}, token, item)}) {
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), "preview.tooLarge");
    EXPECT_EQ(r.at("params").at("max_mb"), 8);
  }
  EXPECT_TRUE(fake.RequestsTo("POST", "/api/v1/pages/").empty());
}

// A title hidden from a member reaches him nowhere as a label: not in the item, the package or
// the check, nor through the link he made, which shows what its creator may read now.
TEST_F(PublicLinks, LabelsShowOnlyWhatTheirViewerMayRead) {
  store::PackageItem entry = hideTitles();
  store::PackageItem page = live.st().GetItem(pkg, item).value();
  // The protocol names the items by the labels they had.
  for (const store::PackageItem* it : {&page, &entry}) {
    store::PackageEvent saved{.PackageID = pkg,
                              .Username = "mia",
                              .Type = "item_saved",
                              .Details = {{"item", it->ID}, {"kind", it->Kind}, {"label", it->Label}}};
    ASSERT_FALSE(live.st().AddEvent(saved));
  }

  const std::string pkgPath = "/api/v1/packages/" + std::to_string(pkg);
  auto itemsOf = [](const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    std::map<int64_t, std::string> labels;
    if (r.status != 200) return labels;
    for (const auto& it : r.at("items").as_array()) labels[it.at("id").as_int64()] = it.at("label").as_string();
    return labels;
  };
  struct {
    const char* name;
    std::function<Reply()> ask;
    std::string pageLabel, entryLabel;
  } cases[] = {
      {"the member's package", [&] { return call(member, "GET", pkgPath); }, "/about", ""},
      {"the member's check", [&] { return call(member, "POST", pkgPath + "/publish/check"); }, "/about", ""},
      {"the owner's link", [&] { return call(caller{}, "GET", api(token)); }, "/about", ""},
      {"an administrator's package", [&] { return call(admin, "GET", pkgPath); }, "Stored title", "Secret entry"},
      {"an administrator's check", [&] { return call(admin, "POST", pkgPath + "/publish/check"); }, "Stored title",
       "Secret entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.ask();
    auto labels = itemsOf(r);
    EXPECT_EQ(labels[item], c.pageLabel) << r.raw;
    EXPECT_EQ(labels[entry.ID], c.entryLabel) << r.raw;
    if (c.pageLabel == "/about") {
      EXPECT_EQ(r.raw.find("Stored title"), std::string::npos) << r.raw;
      EXPECT_EQ(r.raw.find("Secret entry"), std::string::npos) << r.raw;
    }
  }
  for (int64_t id : {item, entry.ID}) {
    Reply view = call(member, "GET", pkgPath + "/items/" + std::to_string(id));
    ASSERT_EQ(view.status, 200) << view.raw;
    EXPECT_EQ(view.str("label"), id == item ? "/about" : "");
    EXPECT_EQ(view.raw.find("Stored title"), std::string::npos) << view.raw;
    EXPECT_EQ(view.raw.find("Secret entry"), std::string::npos) << view.raw;
  }

  // A link whose creator can no longer sign in shows nothing at all.
  ASSERT_FALSE(live.st().SetUserDisabled(olga.ID, true, "admin"));
  Reply gone = call(caller{}, "GET", api(token));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.code(), "link.invalid");
  EXPECT_EQ(comment(caller{}, token, "Agency", "Still there?").code(), "link.invalid");
}

// Entries about items that have left the package name them as the reader may see them, from
// what the entry recorded: the page by its path, the entry not at all; an entry of an earlier
// version, which recorded nothing of the kind, names its item to administrators only.
TEST_F(PublicLinks, ProtocolLabelsOfRemovedItems) {
  store::PackageItem entry = hideTitles();
  const std::string pkgPath = "/api/v1/packages/" + std::to_string(pkg);
  for (int64_t id : {item, entry.ID}) {
    Reply removed = call(admin, "DELETE", pkgPath + "/items/" + std::to_string(id));
    ASSERT_EQ(removed.status, 200) << removed.raw;
  }
  store::PackageEvent older{.PackageID = pkg,
                            .Username = "mia",
                            .Type = "item_saved",
                            .Details = {{"item", entry.ID}, {"kind", "item"}, {"label", "Secret entry"}}};
  ASSERT_FALSE(live.st().AddEvent(older));

  struct {
    const char* name;
    const caller& who;
    std::string pageLabel, entryLabel;
  } cases[] = {
      {"the member", member, "/about", ""},
      {"an administrator", admin, "Stored title", "Secret entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.who, "GET", pkgPath);
    ASSERT_EQ(r.status, 200) << r.raw;
    int seen = 0;
    for (const auto& e : r.at("events").as_array()) {
      const auto& d = e.at("details").as_object();
      const boost::json::value* id = d.if_contains("item");
      if (!id || !d.contains("label")) continue;
      ++seen;
      EXPECT_EQ(std::string(d.at("label").as_string()), id->as_int64() == item ? c.pageLabel : c.entryLabel) << e;
    }
    EXPECT_EQ(seen, 3);  // two removals and the older entry
    if (c.entryLabel.empty()) {
      EXPECT_EQ(r.raw.find("Stored title"), std::string::npos) << r.raw;
      EXPECT_EQ(r.raw.find("Secret entry"), std::string::npos) << r.raw;
    }
  }
}

TEST_F(PublicLinks, CommentsWithTheirBudgetAndAuthor) {
  const std::string eighty(80, 'n');
  Reply r = comment(caller{}, token, "  " + eighty + " ", "  Looks good  ");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("ok"), true);
  auto comments = live.st().ListComments(pkg).value();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Username, eighty);
  EXPECT_EQ(comments[0].Body, "Looks good");
  EXPECT_TRUE(comments[0].External);
  EXPECT_EQ(comments[0].LinkLabel, "Agency");
  EXPECT_EQ(comments[0].UserID, 0);
  auto entries = protocol("commented_external");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Username, "extern: " + eighty + " (Agency)");
  EXPECT_EQ(entries[0].Details.at("label"), "Agency");
  EXPECT_EQ(entries[0].Details.at("comment"), comments[0].ID);
  auto ev = eventsOf("comment.external");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Data.at("name"), boost::json::value(eighty));
  EXPECT_EQ(ev[0].Data.at("package_id"), pkg);
  EXPECT_EQ(ev[0].Data.at("recipients").as_array().size(), 1u);  // the creator

  // Without a label the author has no brackets.
  std::string bare = tokenOf(create(R"({"allow_comments":true})"));
  ASSERT_EQ(comment(caller{}, bare, "Eve").status, 201);
  EXPECT_EQ(protocol("commented_external").back().Username, "extern: Eve");

  // Refused checks count against the address's budget of ten.
  const caller ip{.ip = "10.2.0.1"};
  struct Case {
    std::string name, body, code;
  };
  const Case refused[] = {{" ", "x", "link.nameRequired"},
                          {eighty + "n", "x", "link.nameTooLong"},
                          {"Eve", "  ", "package.commentRequired"},
                          {"Eve", std::string(5001, 'b'), "package.commentTooLong"}};
  for (int i = 0; i < 10; ++i) {
    const Case& c = refused[i % 4];
    EXPECT_EQ(comment(ip, token, c.name, c.body).code(), c.code);
  }
  r = comment(ip, token, "Eve");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "link.rateLimited");

  // A link without comments refuses before the budget is charged.
  std::string quiet = tokenOf(create(R"({"label":"q"})"));
  const caller other{.ip = "10.2.0.2"};
  for (int i = 0; i < 11; ++i) {
    r = comment(other, quiet, "Eve");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.code(), "link.commentsDisabled");
  }
  EXPECT_EQ(comment(other, token, "Eve").status, 201);

  // The wrapper's CSRF rule holds for the public writes.
  EXPECT_EQ(call(caller{.csrf = false}, "POST", api(token, "/comments"), R"({"name":"a","body":"b"})").code(),
            "auth.csrfMissing");
  EXPECT_EQ(call(caller{}, "POST", api(token, "/comments")).code(), "common.invalidJSON");
}

// The names that travel into mail headers lose their line breaks before they are stored: the
// sender name of the mail settings, a link's label and an outsider's name. The mail about the
// comment then reads back with one-line From and Subject and no header smuggled in.
TEST_F(PublicLinks, LineBreaksOfNamesNeverReachAMail) {
  notify::FakeSMTP peer({"--mode", "plain"});
  ASSERT_GT(peer.port(), 0);
  root.Email = "root@example.org";
  ASSERT_FALSE(live.st().UpdateUser(Context::Background(), root));
  ASSERT_FALSE(live.st().SetNotifyPrefs(root.ID, R"({"choices":{"comments":{"mail":true}}})"));
  const std::string smuggled = "\r\nBcc: victim@example.org\xe2\x80\xa8\x1b\xc2\x85";
  boost::json::object mail{{"host", "127.0.0.1"},
                           {"port", peer.port()},
                           {"security", "none"},
                           {"from_addr", "pub@example.org"},
                           {"from_name", "Desk" + smuggled}};
  Reply r = live.request(admin, "PUT", "/api/v1/settings/mail", boost::json::serialize(mail));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("smtp").at("from_name"), "DeskBcc: victim@example.org");

  r = create(boost::json::serialize(boost::json::object{{"label", "Agency" + smuggled}, {"allow_comments", true}}));
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.str("label"), "AgencyBcc: victim@example.org");
  ASSERT_EQ(comment(caller{}, tokenOf(r), " Eve" + smuggled + " ").status, 201);
  auto comments = live.st().ListComments(pkg).value();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].Username, "EveBcc: victim@example.org");
  EXPECT_EQ(comments[0].LinkLabel, "AgencyBcc: victim@example.org");

  live.clock.Advance(std::chrono::hours(24));
  serverTestPeer::notify(*live.srv).svc->ProcessMail(Context::Background());
  auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  auto m = notify::ReadByPython(std::string(recs[0].at("data").as_string()));
  if (m.empty()) return;
  EXPECT_TRUE(m.at("defects").as_array().empty()) << json::Marshal(m.at("defects")).value();
  std::vector<std::string> names;
  for (const auto& h : m.at("headers").as_array()) names.emplace_back(h.as_array()[0].as_string());
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bcc"), 0);
  EXPECT_EQ(m.at("from").at("name"), "DeskBcc: victim@example.org") << json::Marshal(m.at("from")).value();
  const std::string subject = notify::HeaderOf(m, "Subject");
  EXPECT_NE(subject.find("EveBcc: victim@example.org (external, AgencyBcc: victim@example.org)"), std::string::npos)
      << subject;
  for (const std::string& h : {subject, notify::HeaderOf(m, "From")}) {
    EXPECT_EQ(h.find_first_of("\r\n"), std::string::npos) << h;
  }
}

}  // namespace
}  // namespace tp::server

namespace tp::server {
namespace {

TEST(PublicPage, WithoutFrontEndThePageIsNotFound) {
  LiveServer live;
  live.start();
  http::SimpleResponse page = live.call("GET", "/p/" + std::string(43, 'a'));
  EXPECT_EQ(page.Status, 404);
  EXPECT_EQ(page.Body.rfind("404 page not found", 0), 0u) << page.Body;
}

}  // namespace
}  // namespace tp::server
