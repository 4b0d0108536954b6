// A publish interrupted by a killed process: the CMS applied the batch but its answer never came;
// the next start sends the stored batch again under the same key and the package ends "published".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/base/port_testing.h"
#include "internal/cms/fakecms.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/cms.h"
#include "internal/server/drafts.h"
#include "internal/store/store.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Runs the real server binary twice over one data directory, against a fake CMS living in the test
// process. The test fills the store directly with a package in state "ready", lets a first server
// start publishing it, kills that server while the CMS holds back its answer, then polls a second
// server over HTTP. Both runs share the address, the data directory, this key and one error file,
// whose lines tell the test when a server is up. The store is seeded and closed before the first
// start.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef-crash-test";

pid_t startServer(const std::string& addr, const std::string& data, const std::string& errFile) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> all = {TP_BINARY, "-addr", addr, "-data", data};
    // These pointers refer into the strings of all, which stay in place until execv replaces the
    // process; execv needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    setenv("TP_ENCRYPTION_KEY", kKey, 1);
    // Values inherited from the test's environment are dropped, leaving the flags as the source of
    // address and directory.
    unsetenv("TP_ADDR");
    unsetenv("TP_DATA");
    // Appending keeps the first run's lines, which serving needs to count the second start.
    freopen(errFile.c_str(), "a", stderr);
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

// A file that does not exist yet reads as an empty string, so polling may begin before the child
// has created it.
std::string readText(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the server logs that it serves, or the limit passes.
bool serving(const std::string& errFile, size_t times) {
  // 800 rounds of 25 ms give about 20 seconds.
  for (int i = 0; i < 800; ++i) {
    std::string log = readText(errFile);
    size_t n = 0;
    // Counts every start logged so far, so after a restart the caller must ask for 2; asking for 1
    // would be met by the old line.
    for (size_t at = log.find("running on"); at != std::string::npos; at = log.find("running on", at + 1)) ++n;
    if (n >= times) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(PublishCrash, RecoveryResendsTheSameKey) {
  auto dir = std::filesystem::temp_directory_path() / ("tp-crash-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::string data = (dir / "data").string();
  std::filesystem::create_directories(data);
  std::string errFile = (dir / "srv.err").string();

  tp::cms::fake::FakeCMS fake;
  tp::cms::Item item;
  item.Data = {{"title", "Launch"}, {"body", "Soon"}};
  item.Published = true;
  int64_t entry = fake.AddItem(5, item);
  int64_t stamp = 0;
  // The entry's own timestamp becomes BaseUpdatedAt below, so the draft's base agrees with what
  // the CMS holds.
  fake.View([&](const tp::cms::fake::State& st) { stamp = st.items.at(5).at(entry).UpdatedAt; });
  // The first batch is applied and its answer held back until the caller is gone.
  fake.AddFault({.Method = "POST", .PathPrefix = "/api/v1/batch", .Times = 1, .Delay = 60s, .AfterApply = true});

  std::string token = "tp_" + tp::auth::RandomToken();
  int64_t pkgID = 0;
  {
    auto opened = tp::store::Store::Open(data + "/publish.db");
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    auto& st = **opened;
    tp::store::User admin;
    admin.Username = "admin";
    admin.Role = "admin";
    ASSERT_FALSE(st.CreateUser(admin, "a long password"));
    ASSERT_TRUE(st.CreateAPIToken(admin.ID, "script", token, token.substr(0, 10), std::nullopt).ok());
    tp::server::cmsConfig cfg;
    cfg.url = fake.URL();
    // Encrypted with the key and data directory the child is started with, since the child has to
    // read this token back.
    auto box = tp::secretbox::New(kKey, data, tp::secretbox::labels::CMSToken);
    cfg.token_enc = box.Encrypt(fake.Token()).value();
    ASSERT_FALSE(st.SetSetting("cms", tp::json::Marshal(cfg).value()));
    tp::store::CMSArea area{.Key = "collection:5", .Kind = "collection", .Ref = "5", .Label = "News"};
    ASSERT_FALSE(st.PutCMSArea(area));
    ASSERT_FALSE(st.SetCMSAreaState(area.Key, "released"));
    tp::store::Workspace ws;
    ws.Name = "Site";
    ws.Mounts = {tp::store::Mount{.Kind = "collection", .Ref = 5}};
    ASSERT_FALSE(st.CreateWorkspace(ws));
    tp::store::Package p;
    p.WorkspaceID = ws.ID;
    p.Title = "Spring";
    p.CreatedBy = admin.ID;
    ASSERT_FALSE(st.CreatePackage(p));
    tp::store::PackageItem it;
    it.PackageID = p.ID;
    it.Kind = "item";
    it.CollectionID = 5;
    it.CMSID = entry;
    it.Op = "update";
    it.Area = "collection:5";
    it.Base = bj::object{{"data", item.Data}, {"published", true}};
    it.BaseUpdatedAt = stamp;
    // The draft starts as a copy of the base and differs in one field: body goes from "Soon" to
    // "Now", title stays "Launch".
    it.Draft = it.Base;
    it.Draft["data"].as_object()["body"] = "Now";
    it.Authors = {admin.ID};
    ASSERT_FALSE(st.AddItem(it));
    // The hash is taken over the items as stored, so AddItem has to come first and SavePackage
    // after.
    p.ContentHash = tp::server::contentHash(st.ListItems(p.ID).value());
    p.Authors = {admin.ID};
    p.State = "ready";
    ASSERT_FALSE(st.SavePackage(p));
    pkgID = p.ID;
    ASSERT_FALSE(st.Close());
  }

  std::string addr = "127.0.0.1:" + std::to_string(tp::ports::FreePort());
  pid_t srv = startServer(addr, data, errFile);
  ASSERT_TRUE(serving(errFile, 1)) << readText(errFile);
  tp::http::Header h;
  h.Set("X-TP-CSRF", "1");
  h.Set("Authorization", "Bearer " + token);
  std::string target = "/api/v1/packages/" + std::to_string(pkgID);
  // The call blocks while the answer is held, hence its own thread; its result is ignored because
  // the kill cuts the connection. The 90 s limit outlasts the 60 s delay.
  std::thread publisher([&] { (void)tp::http::Do("POST", addr, target + "/publish", h, "", 90s); });
  for (int i = 0; i < 800 && fake.RequestsTo("POST", "/api/v1/batch").empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(fake.RequestsTo("POST", "/api/v1/batch").size(), 1u) << readText(errFile);
  // SIGKILL cannot be handled, so the server has no chance to record an outcome or tidy up.
  kill(srv, SIGKILL);
  int status = 0;
  waitpid(srv, &status, 0);
  publisher.join();

  // No second publish request is sent; the restarted server has to finish the package by itself.
  srv = startServer(addr, data, errFile);
  ASSERT_TRUE(serving(errFile, 2)) << readText(errFile);
  std::string state;
  for (int i = 0; i < 800 && state != "published"; ++i) {
    auto res = tp::http::Do("GET", addr, target, h, "", 5s);
    if (res.ok()) {
      auto v = tp::json::Parse(res->Body);
      if (v.ok() && v->is_object() && v->as_object().contains("package")) {
        state = v->at("package").at("state").as_string();
      }
    }
    if (state != "published") std::this_thread::sleep_for(25ms);
  }
  // The server is stopped and reaped before the checks, so its log is complete when they read it.
  kill(srv, SIGTERM);
  waitpid(srv, &status, 0);
  EXPECT_EQ(state, "published") << readText(errFile);
  auto sent = fake.RequestsTo("POST", "/api/v1/batch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body, sent[1].Body);  // the same stored text, the same key
  // Ties the final state to the recovery path rather than to some other way of publishing.
  EXPECT_NE(readText(errFile).find("publish recovery: package " + std::to_string(pkgID) + " → published"),
            std::string::npos)
      << readText(errFile);
  std::filesystem::remove_all(dir);
}

}  // namespace
