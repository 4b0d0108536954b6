// The SMTP client: one blocking conversation per Send, driven on a private Asio context so that
// the connection time-out, the conversation deadline and the caller's cancellation can end any
// step. TLS through OpenSSL: TLS 1.2 at least, the certificate checked against the system's roots
// and the host name. Besides the HTTP transport this is the only file that includes Asio.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "internal/apierr/apierr.h"
#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/netguard/ip.h"
#include "internal/netguard/netguard.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ec_t = boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr size_t kMaxReply = 64 << 10;  // bytes of one server reply

// One server reply: its code and its text lines joined by "\n".
struct reply {
  int code = 0;
  std::string msg;
};

// A protocol error as the reply shows it ("535 5.7.8 Authentication failed").
Err replyErr(const reply& r) { return Error(fmt::format("{:03d} {}", r.code, r.msg)); }

// Whether the reply's code fits expect: a one-digit class (2 = 2xx), a two-digit prefix
// (25 = 250..259) or the exact code; 0 accepts anything.
bool fits(int code, int expect) {
  if (expect == 0) return true;
  if (expect < 10) return code / 100 == expect;
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

bool allASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Err lineCheck(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    return Error("smtp: A line must not contain CR or LF");
  }
  return {};
}

// The message with every line end as CR LF, lines beginning with "." doubled, and the ending
// "." line.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 64);
  bool lineStart = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out.push_back('.');
    lineStart = false;
    if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\r\n";
      lineStart = true;
      continue;
    }
    out.push_back(c);
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// One connection and its conversation. Every asynchronous step runs on the private io_context
// until it completes, the step's deadline passes or the caller's context ends; then the socket is
// closed, which ends the step.
class conn {
 public:
  explicit conn(const Context& ctx) : io_(std::make_shared<asio::io_context>()), sock_(*io_), ctx_(ctx) {
    cbID_ = ctx_.OnDone([io = io_] { io->stop(); });
  }
  ~conn() {
    ctx_.Unregister(cbID_);
    ec_t ignored;
    sock_.close(ignored);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  void setDeadline(steady::duration d) { deadline_ = steady::now() + d; }

  Err dial(const std::string& host, int port, bool implicitTLS) {
    std::string port_s = std::to_string(port);
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port_s : host + ":" + port_s;
    auto fail = [&](std::string_view why) { return Error("dial tcp " + addr + ": " + std::string(why)); };
    if (Err e = netguard::Control("tcp", addr)) return fail(e.Text());

    tcp::resolver resolver(*io_);
    tcp::resolver::results_type results;
    Err e = run(
        [&](auto h) {
          resolver.async_resolve(host, port_s, [&results, h](ec_t ec, tcp::resolver::results_type r) {
            results = std::move(r);
            h(ec);
          });
        },
        [&] { resolver.cancel(); });
    if (e) return fail(e.Text());

    Err last = Error("no address");
    bool connected = false;
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      std::string ip = ep.address().to_string();
      std::string target = ep.address().is_v6() ? "[" + ip + "]:" + port_s : ip + ":" + port_s;
      if (Err g = netguard::Control("tcp", target)) {
        last = Error("dial tcp " + target + ": " + g.Text());
        continue;
      }
      ec_t ignored;
      sock_.close(ignored);
      Err ce = run([&](auto h) { sock_.async_connect(ep, h); });
      if (!ce) {
        connected = true;
        break;
      }
      last = Error("dial tcp " + target + ": connect: " + ce.Text());
      if (ctx_.Done() || steady::now() >= deadline_) break;
    }
    if (!connected) return last;
    if (implicitTLS) return handshake(host);
    return {};
  }

  // Upgrades the connection to TLS for host.
  Err handshake(const std::string& host) {
    tlsCtx_.emplace(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tlsCtx_->native_handle(), TLS1_2_VERSION);
    ec_t ec;
    tlsCtx_->set_default_verify_paths(ec);
    if (ec) return Error("tls: " + ec.message());
    tlsCtx_->set_verify_mode(ssl::verify_peer);
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, *tlsCtx_);
    SSL* s = tls_->native_handle();
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (netguard::IP::Parse(bare)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), bare.c_str());
    } else {
      SSL_set_tlsext_host_name(s, bare.c_str());
      SSL_set1_host(s, bare.c_str());
    }
    Err e = run([&](auto h) { tls_->async_handshake(ssl::stream_base::client, h); });
    if (e) {
      tls_.reset();
      return Wrap(e, "tls");
    }
    return {};
  }

  Err write(std::string_view data) {
    if (tls_) return run([&](auto h) { asio::async_write(*tls_, asio::buffer(data), h); });
    return run([&](auto h) { asio::async_write(sock_, asio::buffer(data), h); });
  }

  Result<reply> readReply() {
    reply r;
    bool firstLine = true;
    while (true) {
      TP_ASSIGN_OR_RETURN(std::string line, readLine());
      if (line.size() < 3 || !isdigit(line[0]) || !isdigit(line[1]) || !isdigit(line[2]) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return Error("short response: " + line);
      }
      int code = std::stoi(line.substr(0, 3));
      if (firstLine) {
        r.code = code;
      } else if (code != r.code) {
        return Error("mismatched response code: " + line);
      }
      if (!firstLine) r.msg += "\n";
      if (line.size() > 4) r.msg += line.substr(4);
      firstLine = false;
      if (line.size() == 3 || line[3] == ' ') return r;
    }
  }

  // Sends one command line and reads the reply; a reply outside expect is an error.
  Result<reply> cmd(int expect, std::string_view line) {
    TP_RETURN_IF_ERROR(write(std::string(line) + "\r\n"));
    TP_ASSIGN_OR_RETURN(reply r, readReply());
    if (!fits(r.code, expect)) return replyErr(r);
    return r;
  }

 private:
  // Runs one asynchronous step; start gets the completion handler (ec, ...). abort cancels the
  // step (default: closing the socket).
  template <class Start>
  Err run(Start&& start, std::function<void()> abort = nullptr) {
    bool done = false;
    ec_t result;
    start([&done, &result](ec_t ec, auto&&...) {
      result = ec;
      done = true;
    });
    bool ended = false;
    // The caller's deadline counts as well, whether or not its context signals it by itself.
    steady::time_point until = deadline_;
    if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
    while (!done) {
      io_->restart();
      if (ctx_.Done() || steady::now() >= until) {
        ended = true;
        if (abort) {
          abort();
        } else {
          ec_t ignored;
          sock_.close(ignored);
        }
        while (!done) {  // the aborted step completes at once
          io_->restart();
          io_->run_one();
        }
        break;
      }
      io_->run_one_until(until);
    }
    if (ended) {
      if (Err ce = ctx_.Error()) return ce;
      if (steady::now() < deadline_) return ErrDeadlineExceeded;
      return Error("i/o timeout");
    }
    if (result) return Error(result.message());
    return {};
  }

  Result<std::string> readLine() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxReply) return Error("reply line too long");
      char chunk[4096];
      size_t got = 0;
      auto readInto = [&](auto& stream) {
        return run([&](auto h) {
          stream.async_read_some(asio::buffer(chunk), [&got, h](ec_t ec, size_t n) {
            got = n;
            h(ec);
          });
        });
      };
      Err e = tls_ ? readInto(*tls_) : readInto(sock_);
      buf_.append(chunk, got);
      if (e && got == 0) return e;
    }
  }

  std::shared_ptr<asio::io_context> io_;
  tcp::socket sock_;
  Context ctx_;
  uint64_t cbID_ = 0;
  steady::time_point deadline_ = steady::now();
  std::optional<ssl::context> tlsCtx_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string buf_;  // bytes read and not yet taken as lines
};

// The extensions of an EHLO reply: keyword (upper case) → parameters.
std::map<std::string, std::string> extensions(const reply& r) {
  std::map<std::string, std::string> ext;
  std::string_view msg = r.msg;
  size_t nl = msg.find('\n');
  if (nl == std::string_view::npos) return ext;
  msg.remove_prefix(nl + 1);
  while (!msg.empty()) {
    nl = msg.find('\n');
    std::string_view line = msg.substr(0, nl);
    size_t sp = line.find(' ');
    std::string key(line.substr(0, sp));
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ext[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  return ext;
}

// EHLO, or HELO when EHLO is refused; the extensions announced.
Result<std::map<std::string, std::string>> hello(conn& c) {
  auto r = c.cmd(250, "EHLO localhost");
  if (r.ok()) return extensions(*r);
  TP_RETURN_IF_ERROR(c.cmd(250, "HELO localhost"));
  return std::map<std::string, std::string>{};
}

// The AUTH exchange with one mechanism.
template <class Mech>
Err authenticate(conn& c, const Mech& mech) {
  auto [name, initial] = mech.Start();
  std::string line = "AUTH " + name;
  if (initial) line += " " + auth::Base64Encode(*initial, auth::B64::Std);
  TP_ASSIGN_OR_RETURN(reply r, c.cmd(0, line));
  while (true) {
    if (r.code == 235) return {};
    if (r.code != 334) return replyErr(r);
    auto challenge = auth::Base64Decode(r.msg, auth::B64::Std);
    Result<std::string> answer = challenge ? mech.Next(*challenge) : Result<std::string>(Error("illegal base64 data"));
    if (!answer.ok()) {
      (void)c.cmd(501, "*");  // abandon the exchange
      return answer.error();
    }
    TP_ASSIGN_OR_RETURN(r, c.cmd(0, auth::Base64Encode(*answer, auth::B64::Std)));
  }
}

}  // namespace

std::pair<std::string, std::optional<std::string>> plainAuth::Start() const {
  std::string resp;
  resp.push_back('\0');
  resp += Username;
  resp.push_back('\0');
  resp += Password;
  return {"PLAIN", resp};
}

Result<std::string> plainAuth::Next(std::string_view) const { return Error("unexpected server challenge"); }

std::pair<std::string, std::optional<std::string>> loginAuth::Start() const { return {"LOGIN", std::nullopt}; }

Result<std::string> loginAuth::Next(std::string_view challenge) const {
  std::string c = LowerASCII(auth::TrimSpace(challenge));
  if (c == "username:") return Username;
  if (c == "password:") return Password;
  return Error("unexpected server challenge " + json::Quote(challenge));
}

bool chooseLogin(std::string_view mechanisms) {
  bool login = false, plain = false;
  while (!mechanisms.empty()) {
    size_t sp = mechanisms.find(' ');
    std::string m(mechanisms.substr(0, sp));
    for (char& ch : m) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    login = login || m == "LOGIN";
    plain = plain || m == "PLAIN";
    if (sp == std::string_view::npos) break;
    mechanisms.remove_prefix(sp + 1);
  }
  return login && !plain;
}

Err smtpErr(std::string_view code, const Err& err) {
  const std::string& text = err.Text();
  return apierr::New(std::string(code), text, "error", text);
}

Err SMTPSender::Send(const Context& ctx, const SMTPConfig& cfg, std::string_view to, std::string_view msg) {
  auto timeout = Timeout.count() > 0 ? steady::duration(Timeout) : steady::duration(kDefaultTimeout);
  conn c(ctx);
  c.setDeadline(timeout);
  if (Err e = c.dial(cfg.Host, cfg.Port, cfg.Security == "tls")) return smtpErr("smtp.connectFailed", e);

  c.setDeadline(2 * timeout);
  if (auto greet = c.readReply(); !greet.ok() || greet->code != 220) {
    return smtpErr("smtp.connectFailed", greet.ok() ? replyErr(*greet) : greet.error());
  }
  auto ext = hello(c);
  if (!ext.ok()) return smtpErr("smtp.connectFailed", ext.error());

  if (cfg.Security == "starttls") {
    if (!ext->count("STARTTLS")) {
      return smtpErr("smtp.startTLSUnsupported", Error("the server does not offer STARTTLS"));
    }
    if (auto r = c.cmd(220, "STARTTLS"); !r.ok()) return smtpErr("smtp.tlsFailed", r.error());
    if (Err e = c.handshake(cfg.Host)) return smtpErr("smtp.tlsFailed", e);
    ext = hello(c);
    if (!ext.ok()) return smtpErr("smtp.tlsFailed", ext.error());
  }

  // An address outside ASCII may only travel, in the envelope and in the header, to a server that
  // takes UTF-8 (RFC 6531); any other would get raw 8-bit bytes that it may mangle or pass on.
  bool utf8 = !allASCII(cfg.FromAddr) || !allASCII(to);
  if (utf8 && !ext->count("SMTPUTF8")) {
    return smtpErr("smtp.utf8Unsupported", Error("the server does not offer SMTPUTF8, which addresses with characters "
                                                 "outside ASCII need"));
  }

  if (!cfg.Username.empty()) {
    auto it = ext->find("AUTH");
    if (it == ext->end()) {
      return smtpErr("smtp.authUnsupported", Error("the server does not offer authentication"));
    }
    Err e = chooseLogin(it->second) ? authenticate(c, loginAuth{cfg.Username, cfg.Password})
                                    : authenticate(c, plainAuth{cfg.Username, cfg.Password});
    if (e) return smtpErr("smtp.authFailed", e);
  }

  if (Err e = lineCheck(cfg.FromAddr)) return smtpErr("smtp.sendFailed", e);
  std::string mailFrom = "MAIL FROM:<" + cfg.FromAddr + ">";
  if (utf8) {
    mailFrom += " SMTPUTF8";
    if (ext->count("8BITMIME")) mailFrom += " BODY=8BITMIME";  // the header then holds 8-bit text
  }
  if (auto r = c.cmd(250, mailFrom); !r.ok()) {
    return smtpErr("smtp.sendFailed", r.error());
  }
  if (Err e = lineCheck(to)) return smtpErr("smtp.recipientRejected", e);
  if (auto r = c.cmd(25, "RCPT TO:<" + std::string(to) + ">"); !r.ok()) {
    return smtpErr("smtp.recipientRejected", r.error());
  }
  if (auto r = c.cmd(354, "DATA"); !r.ok()) return smtpErr("smtp.sendFailed", r.error());
  if (Err e = c.write(dotStuffed(msg))) return smtpErr("smtp.sendFailed", e);
  auto accepted = c.readReply();
  if (!accepted.ok()) return smtpErr("smtp.sendFailed", accepted.error());
  if (accepted->code != 250) return smtpErr("smtp.sendFailed", replyErr(*accepted));
  (void)c.cmd(0, "QUIT");  // the message is accepted; the answer does not matter
  return {};
}

}  // namespace tp::notify
