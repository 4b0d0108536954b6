// Mail settings: the SMTP connection (password sealed), the retention of read notifications, the
// test mail, and the watch over the mail queue with retry and clean-up of failed mails.
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/apierr/apierr.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/notify/notify.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/mail.h"
#include "internal/server/notify.h"
#include "internal/server/secrets.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// Serves twice: as the initial value of the payload field and as the fallback of retentionDays
// when no usable number is stored.
constexpr int64_t kDefaultRetention = 90;
constexpr int64_t kMaxRetention = 3650;
constexpr size_t kMaxFromName = 100;
constexpr int kProblemMails = 20;
// Handed to SendTest as a context timeout, so a mail server that does not answer cannot hold the
// request open without end.
constexpr auto kTestMailLimit = std::chrono::seconds(45);
constexpr std::string_view kProduct = "TavrinPublish";

// The "smtp" object of the payload: the stored settings without the password, or the defaults.
struct smtpView {
  std::string host;
  int port = 587;
  std::string security = "starttls";
  std::string username;
  std::string from_name = std::string(kProduct);
  std::string from_addr;
  bool has_password = false;
  // Set from the stored settings only once SMTP is configured; until then both fields stay empty
  // and are left out of the JSON.
  std::optional<int64_t> updated_at;
  std::optional<std::string> updated_by;

  static auto JSONFields() {
    return json::List{json::F("host", &smtpView::host),
                      json::F("port", &smtpView::port),
                      json::F("security", &smtpView::security),
                      json::F("username", &smtpView::username),
                      json::F("from_name", &smtpView::from_name),
                      json::F("from_addr", &smtpView::from_addr),
                      json::F("has_password", &smtpView::has_password),
                      json::OmitEmpty("updated_at", &smtpView::updated_at),
                      json::OmitEmpty("updated_by", &smtpView::updated_by)};
  }
};

// What every mail settings route answers with.
struct mailPayload {
  bool configured = false;
  smtpView smtp;
  std::string public_url;
  int64_t retention_days = kDefaultRetention;
  std::optional<std::map<std::string, int64_t>> stats;  // null when the query fails
  std::optional<std::vector<store::Mail>> problems;     // null when the query fails
  std::optional<int64_t> retried;                       // the retry route only

  static auto JSONFields() {
    return json::List{json::F("configured", &mailPayload::configured),
                      json::F("smtp", &mailPayload::smtp),
                      json::F("public_url", &mailPayload::public_url),
                      json::F("retention_days", &mailPayload::retention_days),
                      json::F("stats", &mailPayload::stats),
                      json::F("problems", &mailPayload::problems),
                      json::OmitEmpty("retried", &mailPayload::retried)};
  }
};

struct retryBody {
  std::vector<int64_t> ids;
  static auto JSONFields() { return json::List{json::F("ids", &retryBody::ids)}; }
};

struct testReply {
  bool ok = true;
  std::string to;
  static auto JSONFields() { return json::List{json::F("ok", &testReply::ok), json::F("to", &testReply::to)}; }
};

// publicURL: the public address stored with the CMS connection settings, as stored.
mailPayload mailPayloadOf(store::Store& st, const notifyState& n, std::string publicURL) {
  mailPayload p;
  auto s = n.smtp.load();
  p.configured = s->configured();
  if (p.configured) {
    p.smtp =
        smtpView{s->Host,      s->Port,     s->Security, s->Username, s->FromName, s->FromAddr, !s->PasswordEnc.empty(),
                 s->UpdatedAt, s->UpdatedBy};
  }
  p.public_url = std::move(publicURL);
  p.retention_days = retentionDays(st);
  if (auto stats = st.MailStats(); stats.ok()) p.stats = *stats;
  if (auto mails = st.ProblemMails(kProblemMails); mails.ok()) {
    for (auto& m : *mails) m.Items.clear();  // the list shows counts, not contents
    p.problems = std::move(*mails);
  }
  return p;
}

}  // namespace

// A stored value below 1 counts as not set: 0 gives 90, while 30 stays 30. There is no upper bound
// here; putMail checks that before saving.
int64_t retentionDays(store::Store& st) {
  auto ns = loadSettings<notifySettings>(st, "notifications");
  return ns.RetentionDays < 1 ? kDefaultRetention : ns.RetentionDays;
}

// ---- notifyState ----

std::pair<notify::SMTPConfig, bool> notifyState::smtpRuntime() const {
  auto s = smtp.load();
  if (!s->configured()) return {{}, false};
  notify::SMTPConfig cfg{s->Host, s->Port, s->Security, s->Username, "", s->FromName, s->FromAddr};
  if (!s->PasswordEnc.empty()) {
    auto pw = smtpBox.Decrypt(s->PasswordEnc);
    if (!pw.ok()) {
      Logf("smtp password cannot be decrypted: {}", pw.error().Text());
      return {{}, false};
    }
    cfg.Password = std::move(*pw);
  }
  return {cfg, true};
}

// Turns form input into a complete configuration for both saving and the test mail, without
// storing anything itself. The checks run in a fixed order and the first failure is the one
// reported. On success the result carries the password in plain text, so putMail has to seal it
// before it is stored.
Result<notify::SMTPConfig> notifyState::resolveSMTP(const smtpInput& in) const {
  notify::SMTPConfig cfg;
  cfg.Host = auth::Trimmed(in.Host);
  cfg.Port = in.Port;
  cfg.Security = in.Security;
  cfg.Username = auth::Trimmed(in.Username);
  cfg.FromName = auth::CleanName(in.FromName);
  cfg.FromAddr = auth::Trimmed(in.FromAddr);
  // The host must be a bare name: "mail:587" is refused for its colon, as are URLs and mailbox
  // addresses. The cast matters where char is signed, because bytes from 0x80 up would otherwise
  // be negative and be taken for control characters.
  bool badHost =
      cfg.Host.empty() || cfg.Host.find_first_of(" /:@") != std::string::npos ||
      std::any_of(cfg.Host.begin(), cfg.Host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (badHost) return apierr::New("mail.hostInvalid", "enter the host name of the mail server");
  if (cfg.Port < 1 || cfg.Port > 65535) {
    return apierr::New("mail.portInvalid", "the port must be between 1 and 65535");
  }
  if (cfg.Security != "starttls" && cfg.Security != "tls" && cfg.Security != "none") {
    return apierr::New("mail.securityInvalid", "choose STARTTLS, TLS or no encryption");
  }
  // Measured on the decoded text, not on bytes, so letters that take several bytes in UTF-8 do not
  // use up the limit faster.
  if (auth::DecodeUTF8(cfg.FromName).size() > kMaxFromName) {
    return apierr::New("mail.fromNameTooLong", "the sender name is too long", "max", kMaxFromName);
  }
  if (!notify::BareAddress(cfg.FromAddr)) {
    return apierr::New("mail.fromInvalid", "enter a valid sender address", "address", cfg.FromAddr);
  }
  if (cfg.FromName.empty()) cfg.FromName = std::string(kProduct);
  cfg.Password = in.Password;
  // An empty password field means "keep the stored one" unless ClearPassword is set. A typed
  // password wins even when ClearPassword is set as well.
  if (cfg.Password.empty() && !in.ClearPassword) {
    auto s = smtp.load();
    // The stored password is reused only for the same host, ignoring case, and the exact same user
    // name. Otherwise it would be sent to whatever server was just entered; with a changed host
    // and no typed password the result simply has none.
    if (!s->PasswordEnc.empty() && auth::ToLower(s->Host) == auth::ToLower(cfg.Host) && s->Username == cfg.Username) {
      auto pw = smtpBox.Decrypt(s->PasswordEnc);
      if (!pw.ok()) {
        return apierr::New("mail.passwordUnreadable", "the stored password cannot be decrypted – enter it again");
      }
      cfg.Password = std::move(*pw);
    }
  }
  return cfg;
}

// Runs fn on a detached thread that uses this object, so stop() must have returned before the
// object is destroyed. After stop() has begun, fn is dropped without a run.
void notifyState::background(std::function<void(const Context&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Counted before the thread exists and under the same lock as the stopped_ test, so stop()
    // cannot see zero while a run is about to start.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn(bg_);
    } catch (const std::exception& e) {
      Logf("notify: background run: {}", e.what());
    }
    // The lock is held while notifying, so stop() cannot return, and the object cannot go away,
    // before this thread has finished with cv_.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

// Refuses new runs, cancels the shared context and waits for the running ones. The wait releases
// mu_, which the runs need to count themselves out. A run that ignores the cancelled context
// delays the return until it ends.
void notifyState::stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  bg_.Cancel();
  cv_.wait(lock, [&] { return running_ == 0; });
}

// ---- Server ----

void notifyState::loadSMTP(store::Store& st) {
  // Replaces the whole snapshot instead of changing it, so a reader that loaded the earlier one
  // keeps a consistent copy.
  smtp.store(std::make_shared<const smtpSettings>(loadSettings<smtpSettings>(st, "smtp")));
}

void Server::getMail(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, mailPayloadOf(Store, *notify_, cms_->config().public_url));
}

void Server::putMail(ResponseWriter& w, Request& r) {
  smtpInput in;
  if (!decode(w, r, in)) return;
  // Checked before anything is saved, so a bad retention does not leave the SMTP half of the
  // request stored.
  if (in.RetentionDays && (*in.RetentionDays < 1 || *in.RetentionDays > kMaxRetention)) {
    return replyErr(w, apierr::New("mail.retentionInvalid", "the retention must be between 1 and 3650 days"));
  }
  // A blank host skips the SMTP part and keeps the connection as it is, so the retention can be
  // saved alone. Removing the connection is the job of deleteMailSMTP.
  if (!auth::Trimmed(in.Host).empty()) {
    auto cfg = notify_->resolveSMTP(in);
    if (!cfg.ok()) return replyErr(w, cfg.error());
    auto s = std::make_shared<smtpSettings>();
    *s = smtpSettings{cfg->Host,     cfg->Port,     cfg->Security, cfg->Username,         "",
                      cfg->FromName, cfg->FromAddr, Unix(now()),   actingUser(r).Username};
    // A kept password also passes through here: resolveSMTP has opened it and it is sealed again.
    // With no password, PasswordEnc stays empty.
    if (!cfg->Password.empty()) {
      auto sealed = notify_->smtpBox.Encrypt(cfg->Password);
      if (!sealed.ok()) return replyErr(w, keyErr(sealed.error()));
      s->PasswordEnc = std::move(*sealed);
    }
    // Stored first, put into use second: if saving fails, the running server keeps the earlier
    // settings.
    if (Err e = saveSettings(Store, "smtp", *s)) return replyErr(w, e);
    notify_->smtp.store(s);
    audit(r, "mail.settingsChanged", "settings", "smtp", s->Host,
          boost::json::object{{"host", s->Host},
                              {"port", s->Port},
                              {"security", s->Security},
                              {"username", s->Username},
                              {"from", s->FromAddr},
                              {"password", !s->PasswordEnc.empty()}});
  }
  // Compared with the effective value: sending 90 while nothing is stored writes no setting and no
  // audit entry.
  if (in.RetentionDays && *in.RetentionDays != retentionDays(Store)) {
    if (Err e = saveSettings(Store, "notifications", notifySettings{*in.RetentionDays})) return replyErr(w, e);
    audit(r, "notify.retentionChanged", "settings", "notifications", "", details("days", *in.RetentionDays));
  }
  writeJSON(w, 200, mailPayloadOf(Store, *notify_, cms_->config().public_url));
}

void Server::deleteMailSMTP(ResponseWriter& w, Request& r) {
  // The retention has its own settings key and is not touched.
  if (Err e = Store.SetSetting("smtp", "{}")) return replyErr(w, e);
  notify_->smtp.store(std::make_shared<const smtpSettings>());
  audit(r, "mail.smtpRemoved", "settings", "smtp", "");
  writeJSON(w, 200, mailPayloadOf(Store, *notify_, cms_->config().public_url));
}

// Tries the submitted settings without saving them, so they can be tested before putMail. The mail
// goes to the acting user's own address, which is why an account without one is refused first.
void Server::postMailTest(ResponseWriter& w, Request& r) {
  smtpInput in;
  if (!decode(w, r, in)) return;
  const store::User& me = actingUser(r);
  if (me.Email.empty()) {
    return replyErr(w,
                    apierr::New("mail.noOwnAddress", "your account has no e-mail address – add one under My account"));
  }
  auto cfg = notify_->resolveSMTP(in);
  if (!cfg.ok()) return replyErr(w, cfg.error());
  Err err = notify_->svc->SendTest(r.Ctx.WithTimeout(kTestMailLimit), me.Email, me.MailLocale(), *cfg);
  if (err) {
    // Not every error carries a code; the audit entry then gets an empty one beside the error
    // text.
    const auto* coded = apierr::As(err);
    audit(r, "mail.testFailed", "settings", "smtp", cfg->Host,
          boost::json::object{{"to", me.Email}, {"code", coded ? coded->Code : ""}, {"error", err.Text()}});
    return replyErr(w, err);
  }
  audit(r, "mail.testSent", "settings", "smtp", cfg->Host, details("to", me.Email.c_str()));
  writeJSON(w, 200, testReply{true, me.Email});
}

void Server::postMailRetry(ResponseWriter& w, Request& r) {
  retryBody body;
  if (!decodeOpt(w, r, body)) return;
  auto n = Store.RetryMails(body.ids);
  if (!n.ok()) return replyErr(w, n.error());
  audit(r, "mail.retried", "settings", "smtp", "", details("count", *n));
  notify::Service* svc = notify_->svc.get();
  // Sending happens off the request. The run holds a bare pointer to the service, which therefore
  // has to live until stop() has waited for it. The payload below is built while the run may
  // already be working, so its stats may or may not show the outcome.
  notify_->background([svc](const Context& ctx) { svc->ProcessMail(ctx); });
  mailPayload p = mailPayloadOf(Store, *notify_, cms_->config().public_url);
  p.retried = *n;
  writeJSON(w, 200, p);
}

void Server::postMailClear(ResponseWriter& w, Request& r) {
  auto n = Store.DeleteFailedMails();
  if (!n.ok()) return replyErr(w, n.error());
  audit(r, "mail.cleared", "settings", "smtp", "", details("count", *n));
  // Built after the deletion, so the stats and problems are read from the queue as it is now.
  writeJSON(w, 200, mailPayloadOf(Store, *notify_, cms_->config().public_url));
}

}  // namespace tp::server
