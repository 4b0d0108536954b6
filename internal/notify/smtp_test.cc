// The SMTP client against Debian's aiosmtpd (testdata/smtp_server.py) in its three modes, with a
// test CA made by openssl and trusted through SSL_CERT_FILE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/base/port_testing.h"
#include "internal/json/json.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/notify/smtp_testing.h"

namespace tp::notify {
namespace {

namespace fs = std::filesystem;

// Certificates of a test CA: "localhost" (and 127.0.0.1) and "other.example".
class Certs : public ::testing::Environment {
 public:
  // Static, so the test bodies can read it without the environment object. It is empty until SetUp
  // has run, so paths must be built inside a test and not in a global.
  static inline fs::path dir;
  // Runs once before the first test and makes the CA and both server certificates anew, which is
  // why two days of validity are enough.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tp-smtp-" + randHex(6));
    fs::create_directories(dir);
    std::string d = dir.string();
    std::ofstream(dir / "local.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(dir / "other.ext") << "subjectAltName=DNS:other.example\n";
    // -nodes leaves the private keys unencrypted, so the server can load them without asking for a
    // passphrase.
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The CA has to come first, since it signs the other two. The steps are joined with && so that
    // a failure in one of them makes the whole command fail.
    std::string cmd = "cd " + d + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=TP Test CA'" + " && openssl req" + ec +
                      "-keyout local.key -out local.csr -subj /CN=localhost" +
                      " && openssl x509 -req -in local.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
                      "local.ext -out local.pem" +
                      " && openssl req" + ec + "-keyout other.key -out other.csr -subj /CN=other.example" +
                      " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "
                      "other.ext -out other.pem";
    // The output of openssl is discarded; on failure the test prints the command, which can then
    // be run by hand.
    ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    // Must be set before a sender loads its trusted certificates. With the test CA as the CA file,
    // both server certificates have a valid issuer, and only the host name decides between them.
    setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};
// Registered while globals are initialised, so that it is in place before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kCerts = ::testing::AddGlobalTestEnvironment(new Certs);

// Turns success into "", the form the case tables use. An error without a code gets a prefix, so
// it cannot pass for an expected code and its text shows in the failure.
std::string code(const Err& e) {
  const auto* c = apierr::As(e);
  return c ? c->Code : (e ? "uncoded: " + e.Text() : "");
}

// One body line begins with a dot, which SMTP requires the client to double on the wire and the
// server to strip again.
const std::string kMsg = "From: <pub@example.org>\r\nSubject: t\r\n\r\n.leading dot\r\nbody\r\n";

// Runs each row against a server of its own and checks the error code, then either that nothing
// was delivered or what exactly arrived.
TEST(SMTPSender, AgainstAiosmtpd) {
  std::string cert = (Certs::dir / "local.pem").string(), key = (Certs::dir / "local.key").string();
  std::string otherCert = (Certs::dir / "other.pem").string(), otherKey = (Certs::dir / "other.key").string();
  // The order of the fields matters, as the rows fill them by position. Rows that expect an error
  // stop after the code and leave the last two at their defaults.
  struct Case {
    std::string name;
    std::vector<std::string> server;
    std::string host, security, user, password;
    std::string wantCode;       // "" for success
    std::string wantMechanism;  // on success with a user
    bool wantTLS = false;
  };
  const std::string good = "s3cret";
  // A certificate for the wrong name gives two different codes: after STARTTLS it is a failure of
  // the TLS step, while with implicit TLS the handshake is part of connecting.
  const Case kCases[] = {
      {"starttls with PLAIN",
       {"--mode", "starttls", "--auth", "plain-login", "--cert", cert, "--key", key},
       "localhost",
       "starttls",
       "mailer",
       good,
       "",
       "PLAIN",
       true},
      {"LOGIN only",
       {"--mode", "starttls", "--auth", "login", "--standard-login-prompts", "--cert", cert, "--key", key},
       "localhost",
       "starttls",
       "mailer",
       good,
       "",
       "LOGIN",
       true},
      // aiosmtpd's own LOGIN prompts are no "Username:": LOGIN was chosen and refuses them.
      {"LOGIN only, other prompts",
       {"--mode", "plain", "--auth", "login"},
       "localhost",
       "none",
       "mailer",
       good,
       "smtp.authFailed"},
      {"implicit TLS by address",
       {"--mode", "tls", "--auth", "plain-login", "--cert", cert, "--key", key},
       "127.0.0.1",
       "tls",
       "mailer",
       good,
       "",
       "PLAIN",
       true},
      {"none never upgrades, AUTH in the clear",
       {"--mode", "starttls", "--auth", "plain-login", "--cert", cert, "--key", key},
       "localhost",
       "none",
       "mailer",
       good,
       "",
       "PLAIN",
       false},
      {"plain without user", {"--mode", "plain"}, "127.0.0.1", "none", "", "", "", "", false},
      {"no STARTTLS offered",
       {"--mode", "plain", "--auth", "plain-login"},
       "localhost",
       "starttls",
       "",
       "",
       "smtp.startTLSUnsupported"},
      {"no AUTH offered", {"--mode", "plain"}, "localhost", "none", "mailer", good, "smtp.authUnsupported"},
      {"bad password",
       {"--mode", "starttls", "--auth", "plain-login", "--cert", cert, "--key", key},
       "localhost",
       "starttls",
       "mailer",
       "wrong",
       "smtp.authFailed"},
      {"recipient refused",
       {"--mode", "plain", "--refuse-rcpt"},
       "localhost",
       "none",
       "",
       "",
       "smtp.recipientRejected"},
      {"starttls certificate for another name",
       {"--mode", "starttls", "--cert", otherCert, "--key", otherKey},
       "localhost",
       "starttls",
       "",
       "",
       "smtp.tlsFailed"},
      {"implicit TLS certificate for another name",
       {"--mode", "tls", "--cert", otherCert, "--key", otherKey},
       "localhost",
       "tls",
       "",
       "",
       "smtp.connectFailed"},
      {"TLS to a plain server", {"--mode", "plain"}, "localhost", "tls", "", "", "smtp.connectFailed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its records can only come from this one send.
    FakeSMTP srv(c.server);
    ASSERT_GT(srv.port(), 0);
    SMTPSender s;
    s.Timeout = std::chrono::seconds(10);
    SMTPConfig cfg{c.host, srv.port(), c.security, c.user, c.password, "Pub", "pub@example.org"};
    Err err = s.Send(Context::Background(), cfg, "ann@example.org", kMsg);
    EXPECT_EQ(code(err), c.wantCode) << err.Text();
    auto recs = srv.records();
    if (!c.wantCode.empty()) {
      // None of the failures may leave a delivered message behind, not even the refused recipient,
      // where the conversation had already got past the sender.
      EXPECT_TRUE(recs.empty());
      if (const auto* ce = apierr::As(err)) {
        // The parameter must carry the same text as the error's own message.
        EXPECT_EQ(ce->Params.at("error").as_string(), ce->Msg);
      }
      // Filled in only where the wording is fixed. It stays empty for the TLS and connection
      // failures, of which just the code is checked.
      std::string want;
      if (c.wantCode == "smtp.startTLSUnsupported") want = "the server does not offer STARTTLS";
      if (c.wantCode == "smtp.authUnsupported") want = "the server does not offer authentication";
      if (c.name == "bad password") want = "535 5.7.8 Authentication credentials invalid";
      // The server's prompt ends in a NUL byte, which the error text shows in escaped form.
      if (c.name == "LOGIN only, other prompts") want = "unexpected server challenge \"User Name\\x00\"";
      if (c.wantCode == "smtp.recipientRejected") want = "550 5.1.1 mailbox unavailable";
      if (!want.empty()) {
        EXPECT_EQ(err.Text(), want);
      }
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);  // delivered exactly once
    // In the row "none never upgrades" the server does offer STARTTLS, and the message must still
    // arrive without TLS.
    EXPECT_EQ(recs[0].at("tls").as_bool(), c.wantTLS);
    // Empty for the row without a user, which does not authenticate at all.
    EXPECT_EQ(recs[0].at("mechanism").as_string(), c.wantMechanism);
    EXPECT_EQ(recs[0].at("from").as_string(), "pub@example.org");
    EXPECT_EQ(recs[0].at("to").as_array().size(), 1u);
    std::string data(recs[0].at("data").as_string());
    EXPECT_NE(data.find("\n.leading dot\r\n"), std::string::npos) << data;  // dot-stuffing undone
    // A double dot would mean that the client had stuffed the line twice or the server had not
    // undone it.
    EXPECT_EQ(data.find(".."), std::string::npos) << data;
  }
}

// Addresses outside ASCII go with SMTPUTF8 to a server that offers it, and to one that does not
// not at all: no raw 8-bit bytes reach it.
TEST(SMTPSender, AddressesOutsideASCII) {
  // The sender's address varies as well as the recipient's, since either one alone is enough to
  // need the extension.
  struct Case {
    std::string name;
    bool offered;
    std::string from, to;
    std::string wantCode;  // "" for success
  } const kCases[] = {
      {"recipient, SMTPUTF8 offered", true, "pub@example.org", "jörg.groß@bücher.example", ""},
      {"sender, SMTPUTF8 offered", true, "редакция@пример.example", "ann@example.org", ""},
      {"ASCII with SMTPUTF8 offered", true, "pub@example.org", "ann@example.org", ""},
      {"recipient, SMTPUTF8 not offered", false, "pub@example.org", "jörg.groß@bücher.example", "smtp.utf8Unsupported"},
      {"sender, SMTPUTF8 not offered", false, "rédaction@example.org", "ann@example.org", "smtp.utf8Unsupported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mode", "plain"};
    // Without this option the server does not announce SMTPUTF8, and that is the only difference
    // between the two groups of rows.
    if (c.offered) args.push_back("--smtputf8");
    FakeSMTP srv(args);
    ASSERT_GT(srv.port(), 0);
    SMTPSender s;
    s.Timeout = std::chrono::seconds(10);
    SMTPConfig cfg{"127.0.0.1", srv.port(), "none", "", "", "Rédaction", c.from};
    // The sender name and the subject lie outside ASCII in every row, also in the one with ASCII
    // addresses. That row shows that only the addresses call for SMTPUTF8, not the header text.
    std::string msg = BuildMessage(cfg.FromName, c.from, c.to, FromUnix(1700000000), "Grüße", "x", "y");
    Err err = s.Send(Context::Background(), cfg, c.to, msg);
    EXPECT_EQ(code(err), c.wantCode) << err.Text();
    auto recs = srv.records();
    if (!c.wantCode.empty()) {
      // The send fails before any message is handed over, so the server has nothing to record.
      EXPECT_TRUE(recs.empty());
      EXPECT_EQ(err.Text(),
                "the server does not offer SMTPUTF8, which addresses with characters "
                "outside ASCII need");
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("from").as_string(), c.from);
    ASSERT_EQ(recs[0].at("to").as_array().size(), 1u);
    EXPECT_EQ(recs[0].at("to").as_array()[0].as_string(), c.to);
    std::vector<std::string> options;
    for (const auto& o : recs[0].at("mail_options").as_array()) options.emplace_back(o.as_string());
    const std::vector<std::string> utf8 = {"SMTPUTF8", "BODY=8BITMIME"};
    // Both options go with an address outside ASCII. With two ASCII addresses neither is sent,
    // although the server offers them. The row is recognised by the start of its name.
    EXPECT_EQ(options, c.name.starts_with("ASCII") ? std::vector<std::string>{} : utf8);
    std::string data(recs[0].at("data").as_string());
    // The address stands in the header as plain UTF-8, not as an encoded word.
    EXPECT_NE(data.find("\r\nTo: <" + c.to + ">\r\n"), std::string::npos) << data;
  }
}

// The server accepts the connection and then stops answering, so the connection time-out is
// already behind when the wait begins.
TEST(SMTPSender, StallAfterGreetingEndsAtTwiceTheTimeout) {
  FakeSMTP srv({"--mode", "stall"});
  ASSERT_GT(srv.port(), 0);
  SMTPSender s;
  // Short, to keep the test quick: with 300 ms the whole conversation may last 600 ms.
  s.Timeout = std::chrono::milliseconds(300);
  SMTPConfig cfg{"127.0.0.1", srv.port(), "none", "", "", "", "pub@example.org"};
  auto start = std::chrono::steady_clock::now();
  Err err = s.Send(Context::Background(), cfg, "ann@example.org", kMsg);
  EXPECT_EQ(code(err), "smtp.connectFailed");
  EXPECT_EQ(err.Text(), "i/o timeout");
  // The conversation deadline, not the connection time-out, ended it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST(SMTPSender, CancelledContextEndsAStalledConversation) {
  FakeSMTP srv({"--mode", "stall"});
  ASSERT_GT(srv.port(), 0);
  SMTPSender s;
  // A full minute, so that only the cancellation can end the send quickly.
  s.Timeout = std::chrono::seconds(60);
  Context ctx = Context::Background().WithCancel();
  // Cancelled once the server holds the first command: the connection is made, the conversation
  // stalls.
  std::thread canceller([&] {
    // Send blocks the test's own thread, so the waiting and the cancelling have to happen in a
    // second one.
    EXPECT_TRUE(srv.WaitForRecords(1));
    ctx.Cancel();
  });
  Err err = s.Send(ctx, SMTPConfig{"127.0.0.1", srv.port(), "none", "", "", "", "a@b.c"}, "x@y.z", kMsg);
  // The thread uses srv and ctx by reference and must have ended before they are destroyed.
  canceller.join();
  EXPECT_EQ(code(err), "smtp.connectFailed");
  // The text names the cancellation and not a time-out, so a caller can tell the two apart.
  EXPECT_EQ(err.Text(), "context canceled");
}

TEST(SMTPSender, CallersDeadlineEndsAStalledConversation) {
  FakeSMTP srv({"--mode", "stall"});
  ASSERT_GT(srv.port(), 0);
  SMTPSender s;
  s.Timeout = std::chrono::seconds(60);
  // The caller allows 300 ms against the sender's own minute; the shorter of the two limits has to
  // win.
  Err err = s.Send(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                   SMTPConfig{"127.0.0.1", srv.port(), "none", "", "", "", "a@b.c"}, "x@y.z", kMsg);
  EXPECT_EQ(code(err), "smtp.connectFailed");
  // Mostly the conversation has stalled by then; on a busy machine the connection may still be
  // under way ("dial tcp 127.0.0.1:PORT: context deadline exceeded"). Either way the caller's
  // deadline ended it, not the minute of the sender's own time-out ("i/o timeout").
  EXPECT_TRUE(err.Text().ends_with("context deadline exceeded")) << err.Text();
}

// Three sends that fail early: a forbidden address, a port where nobody listens and a recipient
// that would break the protocol.
TEST(SMTPSender, GuardAndConnectFailures) {
  SMTPSender s;
  // Only an upper bound: every case ends without waiting for it, the last once the fake server's
  // greeting came, which on a busy machine can take seconds.
  s.Timeout = std::chrono::seconds(60);
  Err err = s.Send(Context::Background(), SMTPConfig{"169.254.1.1", 25, "none", "", "", "", "a@b.c"}, "x@y.z", kMsg);
  EXPECT_EQ(code(err), "smtp.connectFailed");
  EXPECT_NE(err.Text().find("connections to link-local and cloud metadata addresses are not allowed"),
            std::string::npos)
      << err.Text();

  // A closed port on loopback.
  err = s.Send(Context::Background(), SMTPConfig{"127.0.0.1", tp::ports::FreePort(), "none", "", "", "", "a@b.c"},
               "x@y.z", kMsg);
  EXPECT_EQ(code(err), "smtp.connectFailed") << err.Text();
  // The first letter is left out so that both "Connection refused" and "connection refused" match.
  EXPECT_NE(err.Text().find("onnection refused"), std::string::npos) << err.Text();

  // Addresses with a line break never reach the server.
  FakeSMTP open({"--mode", "plain"});
  // Written out as it stands, this recipient would end its RCPT command and begin a second one for
  // another address. It is refused with the code for a bad recipient.
  err = s.Send(Context::Background(), SMTPConfig{"127.0.0.1", open.port(), "none", "", "", "", "a@b.c"},
               "x@y.z>\r\nRCPT TO:<evil@x", kMsg);
  EXPECT_EQ(code(err), "smtp.recipientRejected");
  EXPECT_TRUE(open.records().empty());
}

// Checks the parts of the authentication directly, without a server: first the choice of
// mechanism, then the answers each one gives.
TEST(SMTPAuth, MechanismsAndChoice) {
  const std::pair<std::string, bool> kChoice[] = {
      {"LOGIN", true}, {"login cram-md5", true}, {"PLAIN LOGIN", false}, {"CRAM-MD5", false},
      {"", false},     {"XOAUTH2 PLAIN", false},
  };
  // LOGIN is chosen only when it is offered, in upper or lower case, and PLAIN is not. In the
  // other rows, an empty offer included, the answer is false.
  for (const auto& [mechs, login] : kChoice) EXPECT_EQ(chooseLogin(mechs), login) << mechs;

  plainAuth p{"u", "p"};
  EXPECT_EQ(p.Start().first, "PLAIN");
  // The length is given because the string begins with a NUL and would otherwise end up empty. The
  // layout is an empty identity, the user and the password, with a NUL between them.
  EXPECT_EQ(*p.Start().second, std::string("\0u\0p", 4));
  // PLAIN says everything in its first response, so a further challenge from the server is an
  // error.
  EXPECT_EQ(p.Next("more?").error().Text(), "unexpected server challenge");

  loginAuth l{"u", "p"};
  // LOGIN has no first response: it waits for the server to ask for the user and then for the
  // password.
  EXPECT_FALSE(l.Start().second.has_value());
  // Surrounding spaces and the case of the letters are ignored when a prompt is recognised.
  EXPECT_EQ(*l.Next(" Username: "), "u");
  EXPECT_EQ(*l.Next("PASSWORD:"), "p");
  // An unknown prompt gets no answer. It is quoted in the error, with the line break escaped so
  // that the text stays on one line.
  EXPECT_EQ(l.Next("Realm:\n").error().Text(), "unexpected server challenge \"Realm:\\n\"");
}

}  // namespace
}  // namespace tp::notify
