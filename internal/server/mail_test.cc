// The mail settings routes over HTTP, the test mail against the fake SMTP server, and the closing
// of live streams when sessions end.

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/base/port_testing.h"
#include "internal/notify/smtp_testing.h"
#include "internal/secretbox/secretbox.h"
#include "internal/server/admin_testing.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/testing.h"

namespace tp::server {
namespace {

// Sends settings, test mails and queue commands to a live test server, then compares the reply
// with what the store, the audit log and the mail state in memory hold afterwards. Most requests
// go through the fixture's `call`, which keeps each raw reply so that the end of the test can
// search them all for password material. Where a route cannot produce a state, such as a password
// sealed under a foreign key or a failed mail, the test writes it to the store directly. Steps
// inside a test build on each other, so their order matters.
constexpr std::string_view kPath = "/api/v1/settings/mail";

// Fixture of the mail tests. Only replies obtained through `call` or `put` are kept for the
// password check; a request made with `live.request` directly, as for API tokens, is not covered
// by it.
struct MailSettings : AdminFixture {
  // Every reply of the test, to check that none carries a password.
  std::vector<std::string> replies;

  // Sends as the fixture's `browser` and records the reply before any expectation runs, so refused
  // requests are searched for passwords too.
  Reply call(std::string_view method, std::string_view path, std::string_view body = "") {
    Reply r = live.request(browser, method, path, body);
    replies.push_back(r.raw);
    return r;
  }
  Reply put(const std::string& body) { return call("PUT", kPath, body); }
  // The result refers into the reply, so `r` must outlive it.
  const boost::json::object& smtp(const Reply& r) { return r.at("smtp").as_object(); }
  // The raw text of the document: "" while nothing was saved, "{}" after a removal. A failed read
  // gives "<error>", so it cannot pass for an empty document.
  std::string stored() { return live.st().Setting("smtp").value_or("<error>"); }

  void TearDown() override {
    // The first search catches the sealed value by its key, the second the clear text. The second
    // works only because the tests use "s3cret" for every password they send.
    for (const auto& raw : replies) {
      EXPECT_EQ(raw.find("password_enc"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("s3cret"), std::string::npos) << raw;
    }
  }
};

// Joins the body without escaping, so `host` must need none, and `extra` must begin with a comma:
// `,"retention_days":0` becomes the last member before the closing brace.
std::string settings(const std::string& host, const std::string& extra = "") {
  return R"({"host":")" + host + R"(","port":587,"security":"starttls","username":"mailer",)" +
         R"("from_name":"","from_addr":"pub@example.org")" + extra + "}";
}

TEST_F(MailSettings, ValidationRefusesAndSavesNothing) {
  struct Case {
    std::string name, body, code;
    // One expected entry of the error's params, compared as text; an empty `param` skips the
    // comparison.
    std::string param, value;
  };
  std::string longName;
  // Each "é" takes two bytes in UTF-8, so the name has 101 characters in 202 bytes. With the
  // accepted name of 100 characters further down, this shows that the limit counts characters, not
  // bytes.
  for (int i = 0; i < 101; ++i) longName += "é";
  // Each body breaks one rule. The display name case sends blanks around the address and expects
  // them trimmed in the error's `address`. The 3651 case has no host, so the retention is checked
  // even when no SMTP settings are sent.
  const Case kCases[] = {
      {"host with port", settings("smtp.example.org:587"), "mail.hostInvalid"},
      {"host with blank", settings("smtp example.org"), "mail.hostInvalid"},
      {"host with slash", settings("smtp.example.org/x"), "mail.hostInvalid"},
      {"host with at sign", settings("me@smtp.example.org"), "mail.hostInvalid"},
      {"port 0", R"({"host":"h","port":0,"security":"none","from_addr":"a@b.c"})", "mail.portInvalid"},
      {"port 65536", R"({"host":"h","port":65536,"security":"none","from_addr":"a@b.c"})", "mail.portInvalid"},
      {"security upper case", R"({"host":"h","port":25,"security":"STARTTLS","from_addr":"a@b.c"})",
       "mail.securityInvalid"},
      {"sender name 101 characters",
       R"({"host":"h","port":25,"security":"none","from_name":")" + longName + R"(","from_addr":"a@b.c"})",
       "mail.fromNameTooLong", "max", "100"},
      {"sender with display name", R"({"host":"h","port":25,"security":"none","from_addr":" Pub <pub@example.org> "})",
       "mail.fromInvalid", "address", "Pub <pub@example.org>"},
      {"sender without domain", R"({"host":"h","port":25,"security":"none","from_addr":"pub"})", "mail.fromInvalid",
       "address", "pub"},
      {"retention 0", settings("smtp.example.org", R"(,"retention_days":0)"), "mail.retentionInvalid"},
      {"retention 3651", R"({"retention_days":3651})", "mail.retentionInvalid"},
      {"no JSON", "{", "common.invalidJSON"},
  };
  std::string before = stored();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = put(c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), c.code) << r.raw;
    if (!c.param.empty()) {
      const auto& v = r.at("params").as_object().at(c.param);
      // A limit may arrive as a JSON number and an address as a string; both become text, so 100
      // matches "100".
      EXPECT_EQ(v.is_string() ? std::string(v.as_string()) : std::to_string(v.to_number<int64_t>()), c.value);
    }
    // Compared inside the loop, so that the trace names the case that saved something.
    EXPECT_EQ(stored(), before);
    // An unwritten document reads as ""; the fallback "x" makes a failed read fail here.
    EXPECT_EQ(live.st().Setting("notifications").value_or("x"), "");
  }
  EXPECT_TRUE(live.auditOf("mail.settingsChanged").empty());

  // 100 characters are fine; a blank host leaves SMTP alone and only sets the retention.
  std::string name100 = longName.substr(2);
  // Cutting two bytes removed exactly one "é": 100 characters in 200 bytes, the longest name
  // accepted.
  Reply ok = put(R"({"host":"h","port":25,"security":"none","from_name":")" + name100 + R"(","from_addr":"a@b.c"})");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  std::string saved = stored();
  Reply r = put(R"({"host":"   ","retention_days":30})");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("retention_days").as_int64(), 30);
  EXPECT_EQ(stored(), saved);
  EXPECT_EQ(live.auditOf("notify.retentionChanged").size(), 1u);
  put(R"({"retention_days":30})");  // the same value writes and audits nothing
  EXPECT_EQ(live.auditOf("notify.retentionChanged").size(), 1u);
}

TEST_F(MailSettings, StoredPasswordIsKeptOnlyForTheSameServerAndUser) {
  Reply r = put(settings("smtp.example.org", R"(,"password":"s3cret")"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.at("configured").as_bool());
  EXPECT_TRUE(smtp(r).at("has_password").as_bool());
  // The request sent an empty `from_name`; the reply shows the default name in its place.
  EXPECT_EQ(smtp(r).at("from_name").as_string(), "TavrinPublish");
  EXPECT_EQ(smtp(r).at("updated_by").as_string(), "admin");
  EXPECT_EQ(stored().find("s3cret"), std::string::npos);  // sealed
  // The missing clear text alone would also fit a password that was dropped, so the sealed value
  // must be present.
  EXPECT_NE(stored().find("\"password_enc\":\"v1:"), std::string::npos);
  auto entries = live.auditOf("mail.settingsChanged");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ObjectLabel, "smtp.example.org");

  struct Step {
    std::string name, body;
    bool hasPassword;
  };
  // Each step starts from what the one before it stored. A password is entered again before
  // `clear_password` and before the other host, so that both have one to lose; "nothing to keep"
  // follows the clearing on purpose.
  const Step kSteps[] = {
      {"same host in other case, same user", settings("SMTP.Example.ORG"), true},
      {"other user name",
       R"({"host":"SMTP.Example.ORG","port":587,"security":"starttls",)"
       R"("username":"other","from_addr":"pub@example.org"})",
       false},
      {"new password", settings("smtp.example.org", R"(,"password":"s3cret")"), true},
      {"clear_password", settings("smtp.example.org", R"(,"clear_password":true)"), false},
      {"nothing to keep", settings("smtp.example.org"), false},
      {"password again", settings("smtp.example.org", R"(,"password":"s3cret")"), true},
      {"other host", settings("relay.example.org"), false},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    Reply p = put(s.body);
    ASSERT_EQ(p.status, 200) << p.raw;
    EXPECT_EQ(smtp(p).at("has_password").as_bool(), s.hasPassword);
  }
  // The settings in memory follow the PUTs without a reload. The last step left a user name
  // without a password, and that still counts as configured.
  auto [cfg, configured] = serverTestPeer::notify(*live.srv).smtpRuntime();
  EXPECT_TRUE(configured);
  EXPECT_EQ(cfg.Host, "relay.example.org");

  // A password sealed under another server key cannot be opened: mail counts as not configured
  // and keeping it is refused until it is entered again.
  put(settings("smtp.example.org", R"(,"password":"s3cret")"));
  // Seals the same password under a key of the test's own, giving a well-formed value that the
  // server cannot open.
  auto foreign = secretbox::New("another-key-another-key-another-key!", "", secretbox::labels::SMTPPassword);
  auto sealed = foreign.Encrypt("s3cret");
  ASSERT_TRUE(sealed.ok());
  std::string doc = stored();
  size_t at = doc.find("v1:");
  // Swaps only the text from "v1:" to the closing quote. Host and user stay the same, so the next
  // PUT without a password asks to keep this one.
  doc.replace(at, doc.find('"', at) - at, *sealed);
  ASSERT_FALSE(live.st().SetSetting("smtp", doc));
  // The store was written behind the server's back; without this reload the memory would still
  // hold the password that opens.
  serverTestPeer::loadSMTP(*live.srv);
  EXPECT_FALSE(serverTestPeer::notify(*live.srv).smtpRuntime().second);
  Reply bad = put(settings("smtp.example.org"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "mail.passwordUnreadable");
  // The refusal leaves the document as it was, unreadable password included.
  EXPECT_EQ(stored(), doc);
  Reply healed = put(settings("smtp.example.org", R"(,"password":"s3cret")"));
  EXPECT_EQ(healed.status, 200);
  EXPECT_TRUE(serverTestPeer::notify(*live.srv).smtpRuntime().second);

  // Removal: the defaults come back; pending mails would stay.
  Reply gone = call("DELETE", "/api/v1/settings/mail/smtp");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(stored(), "{}");
  Reply after = call("GET", kPath);
  EXPECT_FALSE(after.at("configured").as_bool());
  // The whole object is compared, so any further member, such as `updated_by`, would fail the
  // test.
  EXPECT_EQ(json::Marshal(after.at("smtp")).value(),
            R"({"from_addr":"","from_name":"TavrinPublish","has_password":false,"host":"",)"
            R"("port":587,"security":"starttls","username":""})");
  EXPECT_EQ(after.at("retention_days").as_int64(), 90);
  EXPECT_EQ(live.auditOf("mail.smtpRemoved").size(), 1u);
  // API tokens may read but not write.
  caller bot = live.script(admin);
  EXPECT_EQ(live.request(bot, "GET", kPath).status, 200);
  EXPECT_EQ(live.request(bot, "PUT", kPath, settings("h")).code(), "auth.tokenNotAllowed");
}

// The address is "" before a connection exists, and afterwards comes back unchanged, trailing
// slash included.
TEST_F(MailSettings, PublicAddressIsTheCMSConnectionsAsStored) {
  EXPECT_EQ(call("GET", kPath).str("public_url"), "");
  live.connectCMS("http://127.0.0.1:1", "t", "https://publish.example.org/");
  EXPECT_EQ(call("GET", kPath).str("public_url"), "https://publish.example.org/");
}

TEST_F(MailSettings, TestMail) {
  auto body = [](int port) {
    return R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"security":"none","from_addr":"pub@example.org"})";
  };
  notify::FakeSMTP peer({"--mode", "plain"});
  ASSERT_GT(peer.port(), 0);
  Reply noAddr = call("POST", "/api/v1/settings/mail/test", body(peer.port()));
  EXPECT_EQ(noAddr.status, 400);
  EXPECT_EQ(noAddr.code(), "mail.noOwnAddress");

  admin.Email = "admin@example.org";
  // The recipient comes from the user's record, not from the request, and the change counts
  // without a new sign-in.
  ASSERT_FALSE(live.st().UpdateUser(Context::Background(), admin));
  Reply sent = call("POST", "/api/v1/settings/mail/test", body(peer.port()));
  EXPECT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.raw, "{\"ok\":true,\"to\":\"admin@example.org\"}\n");
  auto recs = peer.records();
  // A single record also proves that the request refused for lack of an address sent no mail.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("to").as_array()[0].as_string(), "admin@example.org");
  EXPECT_NE(std::string(recs[0].at("data").as_string()).find("Subject: [TavrinPublish] Test e-mail from TavrinPublish"),
            std::string::npos);
  EXPECT_EQ(live.auditOf("mail.testSent").size(), 1u);
  EXPECT_EQ(stored(), "");  // a test saves nothing

  // Nothing should be listening on a free port, so the connection itself fails, which is answered
  // 502 rather than 400.
  Reply failed = call("POST", "/api/v1/settings/mail/test", body(tp::ports::FreePort()));
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_EQ(failed.code(), "smtp.connectFailed");
  EXPECT_EQ(failed.at("params").as_object().at("error").as_string(), failed.str("error"));
  auto audits = live.auditOf("mail.testFailed");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].ObjectLabel, "127.0.0.1");
  EXPECT_EQ(audits[0].Details.at("code").as_string(), "smtp.connectFailed");
  EXPECT_EQ(audits[0].Details.at("to").as_string(), "admin@example.org");
  EXPECT_EQ(peer.records().size(), 1u);
}

TEST_F(MailSettings, RetryAndClear) {
  store::Store& st = live.st();
  store::User bob = live.makeUser("bob");
  // Queues the same item for bob under a different key each time, so that each call makes a mail
  // of its own.
  auto enqueue = [&](const std::string& key) {
    auto id = st.EnqueueMail(
        bob.ID, key, 0, [](int64_t first) { return first; },
        store::MailItem{"comment", {{"title", "T"}}, "package/1", 1, false});
    EXPECT_TRUE(id.ok());
    return id.value_or(0);
  };
  // The two are queued from left to right, so `dropped` is the newer one and must head the problem
  // list.
  int64_t failed = enqueue("a"), dropped = enqueue("b");
  enqueue("c");  // pending
  ASSERT_FALSE(st.MailAttemptFailed(failed, "bob@x", "s", "smtp.authFailed: 535 no", 0));
  ASSERT_FALSE(st.MailDrop(dropped, "account has no e-mail address", 1));

  Reply g = call("GET", kPath);
  EXPECT_EQ(json::Marshal(g.at("stats")).value(), R"({"dropped":1,"failed":1,"pending":1,"sent":0})");
  ASSERT_EQ(g.at("problems").as_array().size(), 2u);
  const auto& first = g.at("problems").as_array()[0].as_object();
  EXPECT_EQ(first.at("id").as_int64(), dropped);  // newest first
  EXPECT_FALSE(first.contains("items"));
  EXPECT_EQ(first.at("item_count").as_int64(), 1);
  EXPECT_EQ(first.at("username").as_string(), "bob");

  Reply none = call("POST", "/api/v1/settings/mail/retry", R"({"ids":[)" + std::to_string(dropped) + "]}");
  EXPECT_EQ(none.status, 200);
  // A dropped mail is not retried even when its id is given; the answer is still 200, with a count
  // of 0.
  EXPECT_EQ(none.at("retried").as_int64(), 0);
  Reply all = call("POST", "/api/v1/settings/mail/retry");
  EXPECT_EQ(all.status, 200) << all.raw;
  // Without a body every failed mail is retried, here only "a".
  EXPECT_EQ(all.at("retried").as_int64(), 1);
  // The retry that moved nothing is audited as well.
  EXPECT_EQ(live.auditOf("mail.retried").size(), 2u);
  EXPECT_EQ(st.MailStats()->at("pending"), 2);

  Reply cleared = call("POST", "/api/v1/settings/mail/clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(json::Marshal(cleared.at("stats")).value(), R"({"dropped":0,"failed":0,"pending":2,"sent":0})");
  auto audits = live.auditOf("mail.cleared");
  ASSERT_EQ(audits.size(), 1u);
  // Only the dropped mail was left to clear: "a" is pending again since the retry, and pending
  // mails stay.
  EXPECT_EQ(json::Marshal(audits[0].Details).value(), "{\"count\":1}");
  EXPECT_FALSE(cleared.body.contains("retried"));
  serverTestPeer::notify(*live.srv).stop();  // the retry's queue runs end here
}

TEST_F(MailSettings, EndedSessionsCloseTheirLiveStreams) {
  auto& hub = serverTestPeer::notify(*live.srv).svc->hub();
  std::string tokenA = live.sessionToken(admin, true), tokenB = live.sessionToken(admin, true);
  // Subscribes at the hub directly, in place of an open HTTP stream. The token's hash ties each
  // subscription to one session, so two sessions of the same user can be told apart.
  auto subA = hub.Subscribe(admin.ID, auth::HashToken(tokenA));
  auto subB = hub.Subscribe(admin.ID, auth::HashToken(tokenB));
  // Resetting one's own second factor ends the other sessions; the caller's stays.
  Reply r =
      live.request(caller{"tp_session=" + tokenA}, "POST", "/api/v1/users/" + std::to_string(admin.ID) + "/reset-2fa");
  EXPECT_EQ(r.status, 204) << r.raw;
  EXPECT_TRUE(subB->Closed());
  EXPECT_FALSE(subA->Closed());
  // Signing out ends the caller's own session, and its stream with it.
  live.request(caller{"tp_session=" + tokenA}, "POST", "/api/v1/auth/logout");
  EXPECT_TRUE(subA->Closed());
}

}  // namespace
}  // namespace tp::server
