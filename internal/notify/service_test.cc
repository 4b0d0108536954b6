// The notification service on a fake clock with a recording sender and a real store.
#include <filesystem>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/smtp_testing.h"

namespace tp::notify {
namespace {

namespace fs = std::filesystem;

// Records every message; answers with the queued errors, then with success.
class RecordingSender : public Sender {
 public:
  struct Sent {
    std::string to, msg;
  };
  // Records the message before looking at the errors, so `sent` counts attempts, refused ones
  // included.
  Err Send(const Context& ctx, const SMTPConfig& cfg, std::string_view to, std::string_view msg) override {
    std::lock_guard lock(mu);
    sent.push_back({std::string(to), std::string(msg)});
    // Runs with mu held and before the result is chosen, so a hook can cancel the run in the
    // middle of a send. It must not call Send itself, which would block on the same mutex.
    if (onSend) onSend();
    if (!errors.empty()) {
      Err e = errors.front();
      // An error is used up once, except that repeatLast keeps the final one in place for all
      // later sends.
      if (errors.size() > 1 || !repeatLast) errors.erase(errors.begin());
      return e;
    }
    return {};
  }
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<Err> errors;
  bool repeatLast = false;
  std::function<void()> onSend;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Gives each test its own directory, database and users, with the service and the store on the
  // same fake clock.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tp-notify-" + randHex(6));
    fs::create_directories(dir);
    auto s = store::Store::Open((dir / "publish.db").string());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    st = std::move(*s);
    // Calls such as MarkRead take no time of their own, so the store must follow the clock that
    // the tests move.
    st->SetClock(clock.AsClock());
    sender = std::make_shared<RecordingSender>();
    Config cfg;
    cfg.Store = st.get();
    cfg.Now = clock.AsClock();
    // Reads smtpOn at each call, so a test can switch mail off and on under a running service.
    cfg.SMTP = [this] {
      return std::pair<SMTPConfig, bool>{SMTPConfig{"mail.test", 25, "none", "", "", "Redaktion", "pub@example.org"},
                                         smtpOn};
    };
    cfg.BaseURL = [] { return std::string("https://pub.example"); };
    cfg.Sender = sender;
    svc = New(cfg);
    ann = user("ann", "ann@example.org", "user");
    // An admin is needed for the notices that an ordinary user does not get, such as
    // cms_unreachable.
    root = user("root", "root@example.org", "admin");
  }
  void TearDown() override {
    // The service goes first because it works on the store, and the store is closed before its
    // files are removed.
    svc.reset();
    if (st) (void)st->Close();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Returns the record after CreateUser has filled in its ID, which the tests use for their
  // look-ups.
  store::User user(const std::string& name, const std::string& email, const std::string& role) {
    store::User u;
    u.Username = name;
    u.Email = email;
    u.Role = role;
    Err e = st->CreateUser(u, "correct horse battery");
    EXPECT_FALSE(e) << e.Text();
    return u;
  }
  int64_t now() const { return Unix(clock.Now()); }
  // Takes seconds relative to t0; negative values set the clock to the past.
  void at(int64_t t) { clock.Set(FromUnix(t0 + t)); }
  // Returns the mails still waiting to be sent. The 100000 s reach beyond the longest back-off
  // step of 21600 s; sent, dropped and failed mails are not among them.
  std::vector<store::Mail> mails() {
    // Every mail, due or not, through a far-away due time; sent ones through the problem list.
    auto due = st->DueMails(now() + 100000);
    EXPECT_TRUE(due.ok());
    return due.ok() ? *due : std::vector<store::Mail>{};
  }
  // The default bundle key puts notices of different types into one mail, and the fixed title and
  // workspace reappear in the subject of a bundle.
  void deliver(const std::vector<store::User>& to, std::string type, std::string bundle = "pkg:1",
               std::string group = "", bool noMailWhenMerged = false) {
    boost::json::object p{{"title", "Home"}, {"workspace", "Web"}, {"by_name", "Bob"}, {"stage_name", "Legal"}};
    svc->Deliver(to, type, p, "package/1", 1, group, bundle, noMailWhenMerged);
  }
  // Runs the mail queue on a raw second connection's view: the one pending mail of the user.
  SQLite::Database raw() {
    // A second connection to the store's own file, for changing rows and columns behind the
    // store's back.
    SQLite::Database db((dir / "publish.db").string(), SQLite::OPEN_READWRITE);
    // Waits up to 5 s for a lock held by the store's connection instead of failing at once.
    db.setBusyTimeout(5000);
    return db;
  }

  // The same moment as the clock's start below, so a test that has not called at() stands at 0.
  // Change both together.
  const int64_t t0 = 1'700'000'000;
  FakeClock clock{FromUnix(1'700'000'000)};
  fs::path dir;
  std::unique_ptr<store::Store> st;
  std::shared_ptr<RecordingSender> sender;
  std::unique_ptr<Service> svc;
  bool smtpOn = true;
  store::User ann, root;
};

// Traces the due time of one bundle: 60 after the first item, 100 after the second and 150 after
// the third, then held at 300 by the maximum.
TEST_F(ServiceTest, BundlesCollectWithinQuietAndMaximumTimes) {
  at(0);
  deliver({ann}, "package_published");
  at(40);
  deliver({ann}, "review_requested");
  at(90);
  deliver({ann}, "package_rejected");
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].ItemCount, 3);
  // The third item came at 90, and 90 + 60 is still below the limit of 300.
  EXPECT_EQ(m[0].NextAt, t0 + 150);
  EXPECT_EQ(m[0].BundleKey, "pkg:1");

  // The mail has been due since 150, but no run has taken it yet, so it still accepts an item.
  at(290);
  deliver({ann}, "package_published");
  m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].ItemCount, 4);
  EXPECT_EQ(m[0].NextAt, t0 + 300);  // no later than 300 s after the first item

  // The first item is now more than 300 s old, so this notice opens a second bundle, due at
  // min(610, 370) = 370.
  at(310);
  deliver({ann}, "package_published");
  m = mails();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].ItemCount, 1);
  EXPECT_EQ(m[1].NextAt, t0 + 370);

  // The first is due at 300: one run sends it as one message of four items.
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 1);
  // The second bundle is not due before 370 and stays in the queue.
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].to, "ann@example.org");
  // The curly quotes around the title make the subject non-ASCII, so it is Q-encoded: =E2=80=9C
  // and =E2=80=9D are the quotes in UTF-8, and an underscore stands for a space.
  EXPECT_NE(sender->sent[0].msg.find("Subject: =?utf-8?q?[Redaktion]_Web:_4_updates_on_=E2=80=9CHome=E2=80=9D?=\r\n"),
            std::string::npos)
      << sender->sent[0].msg.substr(0, 400);
  EXPECT_EQ(st->MailStats()->at("sent"), 1);
  EXPECT_EQ(st->MailStats()->at("pending"), 1);
}

// Goes through all seven attempts, each at the exact second it falls due: 60, 120, 420, 1320,
// 4920, 15720 and 37320.
TEST_F(ServiceTest, BackOffUntilFailed) {
  at(0);
  deliver({ann}, "package_published");
  sender->errors = {smtpErr("smtp.authFailed", Error("535 5.7.8 Authentication credentials invalid"))};
  // Keeps the one queued error in place for all seven attempts.
  sender->repeatLast = true;
  // Written out here and not taken from the service, so a changed step there fails this test.
  const int64_t kSteps[] = {60, 300, 900, 3600, 10800, 21600};
  // The single item was delivered at 0 and falls due after the quiet time of 60 s.
  int64_t t = 60;
  for (int attempt = 1; attempt <= 7; ++attempt) {
    SCOPED_TRACE(attempt);
    at(t);
    EXPECT_EQ(svc->ProcessMail(Context::Background()), 0);
    auto p = st->ProblemMails(20);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 1u);
    const auto& m = (*p)[0];
    EXPECT_EQ(m.Attempts, attempt);
    EXPECT_EQ(m.LastError, "smtp.authFailed: 535 5.7.8 Authentication credentials invalid");
    EXPECT_EQ(m.ToAddr, "ann@example.org");
    if (attempt < 7) {
      EXPECT_EQ(m.State, "pending");
      EXPECT_EQ(m.NextAt, t0 + t + kSteps[attempt - 1]);
      // Not due a second earlier.
      at(t + kSteps[attempt - 1] - 1);
      EXPECT_EQ(svc->ProcessMail(Context::Background()), 0);
      // ProcessMail returns 0 for a failed send too; only the unchanged number of recorded
      // messages shows that nothing was tried.
      EXPECT_EQ(sender->sent.size(), static_cast<size_t>(attempt));
      t += kSteps[attempt - 1];
    } else {
      // The seventh attempt finds six earlier failures, one more than the last index of the
      // back-off table, so no next time is set.
      EXPECT_EQ(m.State, "failed");
      EXPECT_EQ(m.NextAt, 0);
    }
  }
  // A failed mail takes no new items: a new bundle starts beside it.
  deliver({ann}, "package_published");
  // mails() leaves the failed one out, so the single mail here is the new bundle.
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(ServiceTest, InAppLiveAndPreferences) {
  // Subscribed before the first delivery, so that the live messages wait in the subscription until
  // they are popped.
  auto sub = svc->hub().Subscribe(ann.ID, "sess");
  smtpOn = false;
  // The default-constructed user in the middle has ID 0 and is passed over without stopping the
  // delivery to root.
  deliver({ann, store::User{}, root}, "package_published");
  EXPECT_EQ(st->MailStats()->at("pending"), 0);  // SMTP off: in-app only
  EXPECT_EQ(st->ListNotifications(ann.ID, false, 0, 50)->size(), 1u);
  auto msg = sub->TryPop();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Event, "notification");
  auto live = json::Parse(*msg->Data);
  ASSERT_TRUE(live.ok());
  const auto& lo = live->as_object();
  // The notice just stored is already counted.
  EXPECT_EQ(lo.at("unread").as_int64(), 1);
  EXPECT_TRUE(lo.at("toast").as_bool());
  EXPECT_FALSE(lo.at("merged").as_bool());
  EXPECT_EQ(lo.at("notification").as_object().at("type").as_string(), "package_published");
  EXPECT_EQ(lo.at("notification").as_object().at("package_id").as_int64(), 1);
  // An empty group key is left out of the JSON altogether.
  EXPECT_FALSE(lo.at("notification").as_object().contains("group_key"));

  // Queued mail stays while SMTP is off.
  smtpOn = true;
  deliver({ann}, "package_published");
  smtpOn = false;
  // Long past the due time of 60, so only the switched-off SMTP can hold the mail back.
  at(1000);
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 0);
  EXPECT_EQ(st->MailStats()->at("pending"), 1);
  smtpOn = true;

  // Admin categories never reach a user; a type outside the table reaches nobody; mandatory
  // escalation ignores a stored refusal and is marked in its mail item.
  ASSERT_FALSE(st->SetNotifyPrefs(ann.ID, R"({"choices":{"escalation":{"app":false,"mail":false}},"toast":false})"));
  // The checks below compare against this count, so they do not depend on how many notices came
  // earlier.
  size_t before = st->ListNotifications(ann.ID, false, 0, 50)->size();
  deliver({ann}, "cms_unreachable", "cms");
  deliver({ann}, "unknown_type");
  EXPECT_EQ(st->ListNotifications(ann.ID, false, 0, 50)->size(), before);
  deliver({ann}, "escalation", "esc");
  EXPECT_EQ(st->ListNotifications(ann.ID, false, 0, 50)->size(), before + 1);
  bool found = false;
  for (const auto& m : mails()) {
    if (m.BundleKey == "esc") {
      found = true;
      ASSERT_EQ(m.Items.size(), 1u);
      EXPECT_TRUE(m.Items[0].Mandatory);
    }
  }
  EXPECT_TRUE(found);
  while (auto m = sub->TryPop()) msg = m;
  // The loop above leaves the last message in msg. It belongs to the escalation, the one notice
  // delivered to ann after her toast choice was stored.
  EXPECT_FALSE(json::Parse(*msg->Data)->as_object().at("toast").as_bool());

  // No address: in-app only.
  store::User bare = user("bare", "", "user");
  deliver({bare}, "package_published", "bare");
  EXPECT_EQ(st->ListNotifications(bare.ID, false, 0, 50)->size(), 1u);
  // The bundle key used only for this user makes a mail of theirs recognisable in the queue.
  for (const auto& m : mails()) EXPECT_NE(m.BundleKey, "bare");

  svc->PublishUnread(ann.ID);
  while (auto m = sub->TryPop()) msg = m;
  EXPECT_EQ(msg->Event, "unread");
  // Ann has read nothing so far, so the published total equals her whole list: the earlier notices
  // plus the escalation.
  EXPECT_EQ(*msg->Data, "{\"unread\":" + std::to_string(before + 1) + "}");
}

TEST_F(ServiceTest, MergedNoticesAndTheirMail) {
  auto sub = svc->hub().Subscribe(root.ID, "s");
  // The group key governs merging in the list, the bundle key the collecting of mail items. This
  // first notice has nothing to merge with and gets its mail despite the flag.
  deliver({root}, "cms_unreachable", "cms", "cms", true);
  int64_t id = (*st->ListNotifications(root.ID, false, 0, 50))[0].ID;
  at(30);
  deliver({root}, "cms_recovered", "cms", "cms", true);
  auto list = *st->ListNotifications(root.ID, false, 0, 50);
  ASSERT_EQ(list.size(), 1u);
  // Merging keeps the stored notice and its ID but gives it the new type and time.
  EXPECT_EQ(list[0].ID, id);
  EXPECT_EQ(list[0].Type, "cms_recovered");
  EXPECT_EQ(list[0].CreatedAt, t0 + 30);
  // Discards the live message of the first notice; the next one belongs to the merged notice.
  sub->TryPop();
  auto live = json::Parse(*sub->TryPop()->Data);
  EXPECT_TRUE(live->as_object().at("merged").as_bool());
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(mails()[0].ItemCount, 1);  // merged: no mail for it

  deliver({root}, "cms_unreachable", "cms", "cms", false);
  EXPECT_EQ(st->ListNotifications(root.ID, false, 0, 50)->size(), 1u);
  EXPECT_EQ(mails()[0].ItemCount, 2);  // without the flag the item joins the bundle
}

// All five users can get mail at the time of delivery, so each has one queued. Four are then
// changed before it falls due, one for each reason to drop a mail.
TEST_F(ServiceTest, DueMailsThatCannotBeSent) {
  store::User gone = user("gone", "gone@example.org", "user");
  store::User off = user("off", "off@example.org", "user");
  store::User noaddr = user("noaddr", "noaddr@example.org", "user");
  store::User empty = user("empty", "empty@example.org", "user");
  deliver({gone, off, noaddr, empty, ann}, "package_published");
  ASSERT_FALSE(st->SetUserDisabled(off.ID, true, "admin"));
  noaddr.Email = "";
  ASSERT_FALSE(st->UpdateUser(Context::Background(), noaddr));
  {
    auto db = raw();
    // With foreign keys enforced, deleting the user could be refused or could take the queued mail
    // along. Switched off, the mail stays behind without its account.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec("DELETE FROM users WHERE id = " + std::to_string(gone.ID));
    db.exec("UPDATE mail_queue SET items = '[]' WHERE user_id = " + std::to_string(empty.ID));
  }
  at(60);
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 1);  // only ann's
  std::map<int64_t, std::string> reasons;
  auto problems = st->ProblemMails(20);
  ASSERT_TRUE(problems.ok());
  for (const auto& m : *problems) {
    EXPECT_EQ(m.State, "dropped");
    // A dropped mail was never handed to the sender, so no attempt is counted.
    EXPECT_EQ(m.Attempts, 0);
    reasons[m.UserID] = m.LastError;
  }
  // Comparing the whole map also shows that ann's mail, which went out, is not listed as a
  // problem.
  EXPECT_EQ(reasons, (std::map<int64_t, std::string>{{gone.ID, "account not found"},
                                                     {off.ID, "account disabled"},
                                                     {noaddr.ID, "account has no e-mail address"},
                                                     {empty.ID, "empty"}}));
  ASSERT_EQ(sender->sent.size(), 1u);
  // The disabled account still gets its in-app notices.
  deliver({off}, "package_published", "later");
  // One notice from the first delivery and one from after the account was disabled.
  EXPECT_EQ(st->ListNotifications(off.ID, false, 0, 50)->size(), 2u);
}

TEST_F(ServiceTest, PassingStoreFailureKeepsTheMail) {
  deliver({ann}, "package_published");
  at(60);
  {
    auto db = raw();
    // The user look-up now fails with a database error, not with ErrNotFound, so sendOne must
    // leave the mail alone instead of dropping it.
    db.exec("ALTER TABLE users RENAME COLUMN display_name TO display_name_x");
  }
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 0);
  {
    auto db = raw();
    db.exec("ALTER TABLE users RENAME COLUMN display_name_x TO display_name");
  }
  auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].State, "pending");
  EXPECT_EQ(m[0].Attempts, 0);
  // The clock has not moved: the mail kept its due time and goes out as soon as the look-up works
  // again.
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 1);
}

TEST_F(ServiceTest, CancelledRunStopsAfterTheCurrentMail) {
  store::User bea = user("bea", "bea@example.org", "user");
  deliver({ann, bea}, "package_published");
  at(60);
  Context ctx = Context::Background().WithCancel();
  // Cancels in the middle of the first send, which still succeeds and is counted. The loop then
  // stops before the second mail.
  sender->onSend = [&] { ctx.Cancel(); };
  EXPECT_EQ(svc->ProcessMail(ctx), 1);
  EXPECT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(st->MailStats()->at("pending"), 1);

  // A send that fails because the run was cancelled counts no attempt.
  sender->onSend = nullptr;
  sender->errors = {smtpErr("smtp.connectFailed", Error("context canceled"))};
  // A fresh context, because the first one is already cancelled and would end the run before any
  // send.
  Context done = Context::Background().WithCancel();
  // The hook runs before the queued error is returned, so the service sees a failed send on a
  // cancelled context.
  sender->onSend = [&] { done.Cancel(); };
  EXPECT_EQ(svc->ProcessMail(done), 0);
  EXPECT_EQ(mails().at(0).Attempts, 0);
}

// Moves the clock from 100 days ago up to now, so that reads and sends get their times from the
// past.
TEST_F(ServiceTest, PurgeKeepsUnreadAndRecentMail) {
  at(-100LL * 86400);
  deliver({ann}, "package_published", "old");
  // An empty list marks all of the user's notices as read, so the one meant to stay unread is
  // delivered only afterwards.
  ASSERT_TRUE(st->MarkRead(ann.ID, {}).ok());  // read 100 days ago
  deliver({ann}, "package_published", "old-unread");
  at(-40LL * 86400);
  deliver({root}, "package_published", "sent-long-ago");
  at(-40LL * 86400 + 60);
  // At least one, because ann's two mails from 60 days earlier are still queued and go out in this
  // run as well.
  EXPECT_GE(svc->ProcessMail(Context::Background()), 1);
  at(-10LL * 86400);
  deliver({root}, "package_published", "recent");
  // Marks both of root's notices as read, also the one delivered 40 days ago.
  ASSERT_TRUE(st->MarkRead(root.ID, {}).ok());  // read 10 days ago
  at(-10LL * 86400 + 60);
  EXPECT_EQ(svc->ProcessMail(Context::Background()), 1);
  at(0);
  auto [n, err] = svc->Purge(90);
  EXPECT_FALSE(err);
  // Only ann's first notice was read more than 90 days ago.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(st->ListNotifications(ann.ID, false, 0, 50)->size(), 1u);  // the unread one
  // Both were read 10 days ago, well inside the 90 days.
  EXPECT_EQ(st->ListNotifications(root.ID, false, 0, 50)->size(), 2u);
  auto stats = *st->MailStats();
  EXPECT_EQ(stats["sent"], 1);  // "recent"; the mails sent 40 days ago are gone
  EXPECT_EQ(stats["pending"], 0);
}

// A recipient whose address the server cannot take (no SMTPUTF8) fails alone, with its reason in
// the queue; the other mails of the run go out.
TEST_F(ServiceTest, AddressOutsideASCIIFailsAloneWithoutSMTPUTF8) {
  FakeSMTP srv({"--mode", "plain"});
  ASSERT_GT(srv.port(), 0);
  // A second service on the same store, this time with the real SMTP client, so that the refusal
  // comes from an actual conversation.
  Config cfg;
  cfg.Store = st.get();
  cfg.Now = clock.AsClock();
  cfg.SMTP = [&] {
    return std::pair<SMTPConfig, bool>{SMTPConfig{"127.0.0.1", srv.port(), "none", "", "", "Redaktion",
                                                  "pub@example.org"},
                                       true};
  };
  auto smtp = std::make_shared<SMTPSender>();
  smtp->Timeout = std::chrono::seconds(10);
  cfg.Sender = smtp;
  auto real = New(cfg);
  store::User joerg = user("joerg", "jörg@bücher.example", "user");
  deliver({joerg, ann}, "package_published");
  at(60);
  EXPECT_EQ(real->ProcessMail(Context::Background()), 1);
  auto recs = srv.records();
  // The server recorded ann's message alone; nothing for the other recipient was accepted.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(json::Marshal(recs[0].at("to")).value(), "[\"ann@example.org\"]");
  auto p = st->ProblemMails(20);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].UserID, joerg.ID);
  // The failure is treated like any other: one attempt counted and a retry planned.
  EXPECT_EQ((*p)[0].State, "pending");
  EXPECT_EQ((*p)[0].Attempts, 1);
  EXPECT_EQ((*p)[0].ToAddr, "jörg@bücher.example");
  EXPECT_EQ((*p)[0].LastError,
            "smtp.utf8Unsupported: the server does not offer SMTPUTF8, which addresses with "
            "characters outside ASCII need");
}

TEST_F(ServiceTest, SendTestBypassesTheQueue) {
  SMTPConfig cfg{"h", 25, "none", "", "", "", "pub@example.org"};
  EXPECT_FALSE(svc->SendTest(Context::Background(), "root@example.org", "de", cfg));
  ASSERT_EQ(sender->sent.size(), 1u);
  // With no sender name set, the subject falls back to a built-in one; "de" selects the German
  // text. It is pure ASCII and so stays unencoded.
  EXPECT_NE(sender->sent[0].msg.find("Subject: [TavrinPublish] Testmail von TavrinPublish\r\n"), std::string::npos);
  // The message went out without leaving a trace in the mail queue.
  EXPECT_EQ(st->MailStats()->at("sent"), 0);
  sender->errors = {smtpErr("smtp.connectFailed", Error("refused"))};
  // The coded error reaches the caller as it is, with no retry.
  EXPECT_EQ(apierr::As(svc->SendTest(Context::Background(), "x@y.z", "en", cfg))->Code, "smtp.connectFailed");
}

}  // namespace
}  // namespace tp::notify
