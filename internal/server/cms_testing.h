// Test fixtures of the CMS connection: a live server with an administrator and a fake CMS that
// delivers webhooks back to it, and the same with a small schema whose syncs are watched.
//
// Thread-safety: driven by one test thread; events are recorded on the emitting thread, which is
// the test's own or the watcher's (read them only after the loop is idle).
#pragma once

#include "internal/base/loops.h"
#include "internal/cms/fakecms.h"
#include "internal/server/testing.h"

namespace tp::server {

// Points the server's CMS connection at url with token, straight in the stored settings.
inline void connectFake(LiveServer& live, const std::string& url, const std::string& token) {
  live.connectCMS(url, token);
}

// Mirrors the site of the root page home as a released permission area; its key.
inline std::string releaseSite(LiveServer& live, int64_t home) {
  const std::string site = "site:" + std::to_string(home);
  store::CMSArea area{.Key = site, .Kind = "site", .Ref = std::to_string(home), .Label = "Home", .State = "released"};
  EXPECT_FALSE(live.st().PutCMSArea(area));
  EXPECT_FALSE(live.st().SetCMSAreaState(site, "released"));
  return site;
}

// A live server with an administrator and a fake CMS that delivers webhooks back to it.
struct CMSLive : ::testing::Test {
  LiveServer live;
  cms::fake::FakeCMS fake;
  caller admin;
  void SetUp() override {
    live.start();
    admin = live.browser(live.makeUser("root", "admin"));
    fake.Edit([&](cms::fake::State& s) {
      s.deliveryOrigin = "http://" + live.addr;
      s.schema.Version = "s1";
    });
  }
  std::string connectBody(std::string token, std::string publicURL = "https://publish.example.com/") {
    boost::json::object o{{"url", fake.URL() + "/cms-admin/"}, {"token", token}, {"public_url", publicURL}};
    return boost::json::serialize(o);
  }
  Reply connect() { return live.request(admin, "PUT", "/api/v1/cms", connectBody(fake.Token())); }
  cmsState& state() { return serverTestPeer::cms(*live.srv); }
  std::string secret() {
    std::string s;
    fake.View([&](const cms::fake::State& st) {
      if (!st.webhooks.empty()) s = st.webhooks.begin()->second.secret;
    });
    return s;
  }
  Reply deliver(const std::string& body, std::string signature) {
    http::Header h;
    if (!signature.empty()) h.Set("X-TC-Signature", signature);
    return live.request(caller{.csrf = false}, "POST", "/api/v1/cms/webhook", body, h);
  }
  std::string event(std::string type, int64_t at, std::string extra = "") {
    return R"({"event":")" + type + R"(","at":)" + std::to_string(at) + extra + "}";
  }
  int64_t now() { return Unix(live.clock.Now()); }
};

// A schema of one site, one collection with a field sent twice, and one block type.
inline cms::Schema schemaV(std::string version) {
  cms::Schema s;
  s.Version = std::move(version);
  cms::Site site;
  site.ID = 1;
  site.Title = "Main";
  s.Sites.push_back(site);
  cms::Collection c;
  c.ID = 5;
  c.Name = "News";
  c.Fields = {{"headline", "Headline", "text", true}, {"body", "", "blocks"}, {"headline", "dup", "textarea"}};
  s.Collections.push_back(c);
  cms::BlockType bt;
  bt.Name = "hero";
  bt.Params = {{"title", "Title", "text", true}};
  bt.Params[0].Default = "Hi";
  bt.Slots = {{"main", "Main"}};
  s.BlockTypes.push_back(bt);
  return s;
}

struct CMSSync : CMSLive {
  std::mutex eventsMu;
  std::vector<Event> events_;  // guarded by eventsMu
  std::vector<Event> events() {
    std::lock_guard l(eventsMu);
    return events_;
  }
  void SetUp() override {
    CMSLive::SetUp();
    live.srv->OnEvent([this](const Event& e) {
      std::lock_guard l(eventsMu);
      events_.push_back(e);
    });
    fake.Edit([](cms::fake::State& s) { s.schema = schemaV("s1"); });
  }
  std::map<std::string, store::CMSField> fields() {
    std::map<std::string, store::CMSField> out;
    auto list = live.st().ListCMSFields();
    EXPECT_TRUE(list.ok());
    for (auto& f : list.value_or(std::vector<store::CMSField>{})) out[f.Key] = f;
    return out;
  }
  size_t schemaFetches() { return fake.RequestsTo("GET", "/api/v1/schema").size(); }
  LoopRunner& loops() { return serverTestPeer::loops(*live.srv); }
  // Waits until the watcher has finished n steps and has nothing pending.
  bool watcherIdle(int n) { return loops().WaitIdle(kCMSWatcher, n); }
  void TearDown() override { live.srv->StopLoops(); }
};

}  // namespace tp::server
