/*
 * Exercises the request judging helpers and secret handling of the server against literal expected
 * values, mostly as tables of cases run in one loop with the case's name or input as trace. The
 * address, HTTPS and header tests build a bare request with a chosen peer and pass it to the
 * helper, or to a whole Server for the header check. Tests that need persistence open a real store
 * in a temporary folder, and tests of log output redirect standard error while the code runs. The
 * trusted proxy list is process-wide state, so tests that change it share a fixture which clears
 * it afterwards.
 */
#include "internal/server/security.h"
#include "internal/server/secrets.h"
#include "internal/server/server.h"
#include "internal/server/testing.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/store/store.h"

namespace tp::server {
namespace {

// Headers are added rather than set, so a name given twice stays two separate fields; the case of
// a forwarded list split across lines depends on that.
http::Request request(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/api/v1/auth/me";
  r.RemoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

// A fresh database in its own temporary folder.
class TempStore {
 public:
  // mkdtemp writes the generated name into its argument, so the template must be a writable array
  // and not a pointer to a literal.
  TempStore() {
    char tmpl[] = "/tmp/securityXXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto opened = store::Store::Open(dir + "/publish.db");
    if (!opened.ok()) throw std::runtime_error(opened.error().Text());
    st = std::move(*opened);
  }
  ~TempStore() {
    // The store goes first, so that its database is no longer open when the folder is removed.
    // Left to member destruction, it would be released only after this body had run.
    st.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<store::Store> st;
};

// Restores the process-wide proxy list after each test.
class Security : public ::testing::Test {
 protected:
  void TearDown() override { SetTrustedProxies(""); }
};

TEST_F(Security, ClientIP) {
  const struct {
    const char* name;
    const char* proxies;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"no list: rightmost forwarded entry",
       "",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.7"}},
       "10.0.0.7"},
      {"list skips trusted hops",
       "10.0.0.0/8",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "203.0.113.9, 10.0.0.7"}},
       "203.0.113.9"},
      {"headers joined across lines",
       "10.0.0.0/8",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "10.0.0.7"}},
       "203.0.113.9"},
      {"a word ends the walk: X-Real-IP",
       "10.0.0.0/8",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "unknown, 10.0.0.7"}, {"X-Real-IP", " 198.51.100.4 "}},
       "198.51.100.4"},
      {"a word ends the walk: peer",
       "10.0.0.0/8",
       "10.0.0.5:4000",
       {{"X-Forwarded-For", "unknown, 10.0.0.7"}},
       "10.0.0.5"},
      {"no list: X-Real-IP not used", "", "10.0.0.5:4000", {{"X-Real-IP", "198.51.100.4"}}, "10.0.0.5"},
      {"invalid X-Real-IP", "10.0.0.0/8", "10.0.0.5:4000", {{"X-Real-IP", "nope"}}, "10.0.0.5"},
      {"public peer keeps its address", "", "203.0.113.50:1234", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.50"},
      {"canonical form", "", "127.0.0.1:1", {{"X-Forwarded-For", "2001:DB8:0::1"}}, "2001:db8::1"},
      {"mapped form is IPv4", "", "[::1]:1", {{"X-Forwarded-For", "::ffff:198.51.100.1"}}, "198.51.100.1"},
      {"IPv6 peer", "", "[2001:db8::5]:443", {}, "2001:db8::5"},
      {"peer without port", "", "unix-socket", {}, "unix-socket"},
      {"no forwarded header", "", "10.0.0.5:1", {}, "10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTrustedProxies(c.proxies);
    EXPECT_EQ(clientIP(request(c.remote, c.headers)), c.want);
  }
}

// X-Forwarded-Proto counts only from a trusted peer, and only its first comma-separated value,
// trimmed and compared without regard to case. So " HTTPS , http" is HTTPS, while "http, https" is
// not.
TEST_F(Security, IsHTTPS) {
  const struct {
    const char* name;
    const char* proxies;
    std::string remote;
    const char* proto;  // nullptr: no header
    bool want;
  } cases[] = {
      {"trusted proxy, capitals and a second value", "", "10.0.0.5:1", " HTTPS , http", true},
      {"untrusted peer", "", "203.0.113.9:1", "https", false},
      {"first value decides", "", "127.0.0.1:1", "http, https", false},
      {"missing header", "", "127.0.0.1:1", nullptr, false},
      {"listed proxy", "203.0.113.0/24", "203.0.113.9:1", "https", true},
      {"private peer not in the list", "203.0.113.0/24", "10.0.0.5:1", "https", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTrustedProxies(c.proxies);
    std::vector<std::pair<std::string, std::string>> h;
    // A null proto leaves the header out altogether, which differs from sending it empty.
    if (c.proto) h.emplace_back("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(isHTTPS(request(c.remote, h)), c.want);
  }
  // TLS on the connection itself is enough: this request has no forwarded header.
  http::Request tls = request("203.0.113.9:1");
  tls.TLS = true;
  EXPECT_TRUE(isHTTPS(tls));
}

TEST_F(Security, TrustedProxyEntries) {
  // Bare addresses count as single hosts, and the mapped form is stored as its IPv4 address. The
  // empty entry, the word and the /33 prefix, longer than the 32 bits of an IPv4 address, are
  // dropped without spoiling the valid entries beside them.
  SetTrustedProxies("192.0.2.10, 2001:db8::1,,::ffff:192.0.2.20, not-an-ip, 10.0.0.0/33");
  EXPECT_TRUE(trustedProxiesConfigured());
  const struct {
    const char* ip;
    bool want;
  } cases[] = {
      {"192.0.2.10", true},   {"::ffff:192.0.2.10", true}, {"192.0.2.11", false}, {"2001:db8::1", true},
      {"2001:db8::2", false}, {"192.0.2.20", true},        {"127.0.0.1", false},  {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(proxyTrusted(netguard::IP::Parse(c.ip)), c.want);
  }
  EXPECT_FALSE(proxyTrusted(std::nullopt));
  // Blanks and commas alone yield no entry, so the list counts as not configured and the default
  // returns: loopback, the private IPv4 ranges and IPv6 unique local addresses such as fd12::1 are
  // trusted, public ones are not.
  SetTrustedProxies(" , ");
  EXPECT_FALSE(trustedProxiesConfigured());
  for (const char* ip : {"127.0.0.1", "::1", "10.1.1.1", "172.20.0.1", "192.168.0.1", "fd12::1"}) {
    EXPECT_TRUE(proxyTrusted(netguard::IP::Parse(ip))) << ip;
  }
  EXPECT_FALSE(proxyTrusted(netguard::IP::Parse("203.0.113.9")));
}

TEST_F(Security, HeaderSet) {
  const std::string csp = buildCSP(std::nullopt);
  const struct {
    const char* name;
    bool secure;
    bool https;
    bool hsts;
  } cases[] = {
      {"secure cookies over HTTPS", true, true, true},
      {"secure cookies over HTTP", true, false, false},
      {"no secure cookies over HTTPS", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    w.Headers().Set("X-Frame-Options", "SAMEORIGIN");  // replaced, not added
    http::Request r = request("203.0.113.9:1");
    r.TLS = c.https;
    setSecurityHeaders(w, r, csp, c.secure);
    // Comparing whole vectors checks the order too, and that no further header is present.
    // Strict-Transport-Security comes last.
    std::vector<std::pair<std::string, std::string>> want = {
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "same-origin"},
        {"Content-Security-Policy", csp},
        {"Permissions-Policy",
         "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=(), "
         "hid=(), midi=(), browsing-topics=()"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    // Sent only when secure cookies are on and the request came over HTTPS; either alone is not
    // enough. The age is 365 days of 86400 seconds.
    if (c.hsts) want.emplace_back("Strict-Transport-Security", "max-age=31536000");
    EXPECT_EQ(w.Headers().Fields(), want);
  }
}

TEST(CSP, InlineScriptHashes) {
  const std::string tail =
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'";
  // Without a page there is nothing to hash, and script-src stays at 'self'. New passes nullopt in
  // this way when it has no admin files.
  EXPECT_EQ(buildCSP(std::nullopt), "default-src 'self'; script-src 'self'" + tail);
  // Five script openings, two hashes: only a tag without attributes that is also closed counts.
  // The one with src, the one with a type and the unclosed one add nothing, while an empty body
  // still gets its hash.
  const std::string html =
      "<html><script src=\"/app.js\"></script><script type=\"module\">x()</script>\n"
      "<script>abc</script><p><script></script><script>unclosed";
  EXPECT_EQ(buildCSP(html),
            "default-src 'self'; script-src 'self' "
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='" +
                tail);
  // Matching spans lines and stops at the first closing tag.
  EXPECT_NE(buildCSP("<script>a\nb</script>"), buildCSP("<script>ab</script>"));
}

// The result is the lowercased type/subtype, but only if the whole value parses, parameters
// included. Empty parameters (";;") pass; blanks around "=" do not. A comma is refused even inside
// quotes, as in a="b,c", so a value that could be read as a list has no essence.
TEST(MediaRule, EssenceOfOneWellFormedType) {
  const struct {
    const char* value;
    const char* essence;  // nullptr: none
  } cases[] = {
      {"image/png", "image/png"},
      {" Text/JavaScript ; Charset=UTF-8 ", "text/javascript"},
      {"text/plain;;a=b; ;\tc=\"x y\\\"z;\"", "text/plain"},
      {"image/svg+xml;", "image/svg+xml"},
      {"", nullptr},
      {"   ", nullptr},
      {"text", nullptr},
      {"text/", nullptr},
      {"/javascript", nullptr},
      {"text/javascript x", nullptr},
      {"text/javascript(x)", nullptr},
      {"text/javascript;x", nullptr},
      {"text/javascript; a = b", nullptr},
      {"text/javascript; a=b c", nullptr},
      {"text/javascript; a=\"open", nullptr},
      // Bytes above 127 are text inside quotes (a UTF-8 file name), as HTTP has them; DEL is not.
      {"image/png; name=\"\xc3\x9c"
       "bersicht.png\"",
       "image/png"},
      {"text/javascript; a=\"\\\xc3\xa9\"", "text/javascript"},
      {"image/png; a=\"\x7f\"", nullptr},
      {"image/png; name=\xc3\x9c"
       "bersicht.png",
       nullptr},
      {"image/png; a=\"b,c\"", nullptr},
      {"text/plain, text/javascript", nullptr},
      {"text/javascript,", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<std::string> got = mediaEssence(c.value);
    // A null essence demands nullopt, not an empty string, and must not be turned into a
    // std::string, hence the branch.
    if (c.essence) {
      EXPECT_EQ(got, std::optional<std::string>(c.essence));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(SecuritySettings, ValidateAndDecode) {
  // Both numbers are out of range here, 7 below 8 and 0 below 1, and the password length is the
  // one reported.
  Err e = validateSecurity({true, 7, 0});
  const auto* coded = apierr::As(e);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, "security.minPasswordLength");
  EXPECT_EQ(coded->Msg, "minimum password length must be between 8 and 128");
  EXPECT_EQ(boost::json::serialize(coded->Params), R"({"min":8,"max":128})");
  Err hours = validateSecurity({true, 8, 721});
  coded = apierr::As(hours);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, "security.sessionHours");
  EXPECT_EQ(coded->Msg, "session duration must be between 1 and 720 hours");
  EXPECT_EQ(boost::json::serialize(coded->Params), R"({"min":1,"max":720})");
  // An Err is false when there is no error. Both limits are inclusive: 8 and 128 characters, 1 and
  // 720 hours pass, while 7 and 721 above do not.
  EXPECT_FALSE(validateSecurity({false, 128, 720}));
  EXPECT_FALSE(validateSecurity({false, 8, 1}));

  const SecuritySettings defaults{true, 10, 12};
  const struct {
    const char* stored;
    SecuritySettings want;
  } cases[] = {
      {"", defaults},
      {R"({"min_password_length":12})", {true, 12, 12}},
      {R"({"require_2fa":false,"min_password_length":20,"session_hours":0})", defaults},
      {R"({"require_2fa":false,"session_hours":48})", {false, 10, 48}},
      {"not json", defaults},
  };
  // A missing field takes its default, so a lone length of 12 gives {true, 12, 12}. One value out
  // of range rejects the whole record: with session_hours 0, the stored length of 20 and the
  // disabled 2FA are dropped as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(decodeSecurity(c.stored), c.want);
  }
}

TEST(SecuritySettings, SaveAndLoad) {
  TempStore ts;
  store::Store& st = *ts.st;
  SecurityPtr cur{loadSecurity(st)};
  // A new database has no stored settings, so loading gives the defaults.
  EXPECT_EQ(*cur.load(), (SecuritySettings{true, 10, 12}));

  ASSERT_FALSE(saveSecurity(st, cur, false, 14, 24));
  EXPECT_EQ(*cur.load(), (SecuritySettings{false, 14, 24}));
  EXPECT_EQ(st.Setting("security").value_or(""),
            R"({"require_2fa":false,"min_password_length":14,"session_hours":24})");
  // Reads the store again instead of cur, which proves that the values were persisted and not just
  // swapped in memory.
  EXPECT_EQ(*loadSecurity(st), (SecuritySettings{false, 14, 24}));

  ASSERT_FALSE(st.Close());
  // 30 and 30 lie within both ranges, so validation cannot be what fails; the error comes from the
  // closed store. The write has to succeed before cur is replaced, or memory and database would
  // disagree.
  EXPECT_TRUE(saveSecurity(st, cur, true, 30, 30));  // the store fails: memory unchanged
  EXPECT_EQ(*cur.load(), (SecuritySettings{false, 14, 24}));
}

// Every response carries the header set, 404s and refusals included.
TEST_F(Security, EveryResponseCarriesTheHeaders) {
  TempStore ts;
  // The server keeps a reference to the store, so ts is declared first and destroyed last. New
  // also sets the process-wide proxy list, which is why this test uses the fixture.
  auto srv = New(*ts.st, ServerOptions{});
  for (const char* path : {"/api/v1/no-such-thing", "/healthz", "/api/v1/settings/security"}) {
    SCOPED_TRACE(path);
    Recorder w;
    http::Request r = request("127.0.0.1:1");
    r.Path = r.Target = path;
    // ServeHTTP sets the headers before it picks a route, so they are there whichever handler or
    // refusal answers.
    srv->ServeHTTP(w, r);
    for (const char* h : {"X-Content-Type-Options", "Referrer-Policy", "X-Frame-Options", "Content-Security-Policy",
                          "Permissions-Policy", "Cross-Origin-Opener-Policy", "Cross-Origin-Resource-Policy"}) {
      EXPECT_TRUE(w.Headers().Has(h)) << h;
    }
    // The request has neither TLS nor X-Forwarded-Proto, so it does not count as HTTPS.
    EXPECT_FALSE(w.Headers().Has("Strict-Transport-Security"));
  }
}

// Collects what the process log writes to standard error while it lives.
class LogCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught however it is written. The flush first
  // sends earlier buffered text to the real standard error, and dup must keep the old target
  // before dup2 replaces it.
  LogCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~LogCapture() {
    // Does nothing if text() has already restored; otherwise descriptor 2 would go on pointing at
    // the temporary file.
    restore();
    std::fclose(file_);
  }
  // Ends the capture: whatever is logged afterwards goes to the real standard error. The rewind is
  // needed because the duplicated descriptor shares its file position, which stands at the end
  // after writing.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ means already restored, so text() and the destructor can both call this.
    if (saved_ < 0) return;
    // Buffered text must reach the file before the descriptor is switched back, or it would be
    // missing from the capture.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(Secrets, MigrateSealsPlainSecretsOnce) {
  TempStore ts;
  const std::string& dir = ts.dir;
  {
    store::Store& st = *ts.st;
    const secretbox::Box box = secretbox::New("", dir, "totp");
    // Sealed with the same box that migrates below, so this value is recognised as sealed and
    // opens with the current key.
    auto presealed = box.Encrypt("SEALEDSECRETSEALEDSECRET");
    ASSERT_TRUE(presealed.ok());
    int64_t ids[4];
    for (int i = 0; i < 4; i++) {
      store::User u;
      u.Username = "user" + std::to_string(i);
      ASSERT_FALSE(st.CreateUser(u, "")) << i;
      ids[i] = u.ID;
    }
    ASSERT_FALSE(st.SetTOTPRaw(ids[0], "PLAINSECRETAAAA", ""));           // plain current
    ASSERT_FALSE(st.SetTOTPRaw(ids[1], *presealed, "PLAINPENDINGBBBB"));  // only pending plain
    ASSERT_FALSE(st.SetTOTPRaw(ids[2], *presealed, ""));                  // the sample
    // ids[3] has no secret at all.

    LogCapture log;
    migrateSecrets(st, box);
    const std::string text = log.text();
    // Counts secrets, not users: the current one of the first user and the pending one of the
    // second.
    EXPECT_EQ(count(text, "2fa secrets: encrypted 2 plaintext secret(s) (key from data/secret.key)"), 1u) << text;
    EXPECT_EQ(count(text, "ERROR"), 0u) << text;

    auto rows = st.ListTOTPRaw();
    ASSERT_TRUE(rows.ok());
    // The user without a secret is not listed. The assertion also guards the indexing below.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(box.Decrypt((*rows)[0].Secret).value_or("?"), "PLAINSECRETAAAA");
    EXPECT_EQ((*rows)[0].Pending, "");
    // An exact comparison shows that a sealed value is not sealed a second time.
    EXPECT_EQ((*rows)[1].Secret, *presealed);  // left as it was
    EXPECT_EQ(box.Decrypt((*rows)[1].Pending).value_or("?"), "PLAINPENDINGBBBB");

    // Another key: nothing left to seal, and the sample no longer opens.
    LogCapture log2;
    // The values are still sealed under the first key, so this box cannot open them. The failure
    // is logged once, not per user.
    migrateSecrets(st, secretbox::New(std::string(40, 'z'), "", "totp"));
    const std::string text2 = log2.text();
    EXPECT_EQ(count(text2, "encrypted"), 0u) << text2;
    EXPECT_EQ(count(text2, "ERROR 2fa secrets cannot be decrypted: " + secretbox::ErrDecrypt.err().Text() +
                               ". Sign-ins with two-factor authentication will fail."),
              1u)
        << text2;
  }
}

// A wrapped ErrDecrypt is still recognised and gives 503, as a missing key does. Any other error
// becomes a generic 500, with its own text ("disk on fire") going to the log alone.
TEST(Secrets, KeyErrorReplies) {
  const struct {
    Err err;
    int status;
    const char* body;
  } cases[] = {
      {Wrap(secretbox::ErrDecrypt, "totp"), 503,
       R"({"code":"auth.totpUnavailable","error":"two-factor authentication cannot be checked – the encryption key is missing or was changed; contact your administrator"})"},
      {secretbox::ErrKeyMissing, 503, nullptr},
      {Error("disk on fire"), 500, R"({"code":"common.internalError","error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    Recorder w;
    LogCapture log;
    replyErr(w, keyErr(c.err));
    EXPECT_EQ(w.Status(), c.status);
    // A null body means that only the status and the log line are checked.
    if (c.body) {
      EXPECT_NE(w.body.find(c.body), std::string::npos) << w.body;
    }
    EXPECT_NE(log.text().find("ERROR 2fa secret: " + c.err.Text()), std::string::npos);
  }
  // A key passed in is reported by the name of its setting, a key from the folder by a fixed text
  // that does not depend on the folder given.
  EXPECT_EQ(keySourceText(secretbox::New("k", "", "x")), "TP_ENCRYPTION_KEY");
  EXPECT_EQ(keySourceText(secretbox::New("", "/data", "x")), "data/secret.key");
}

}  // namespace
}  // namespace tp::server
