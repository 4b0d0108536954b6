// The client core against the fake CMS: addresses, versions, the status and error table,
// redirects, time-outs, cancellation, the address guard, the health probe, media and logging.
#include "internal/cms/cms.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/cms/fakecms.h"

namespace tp::cms {
namespace {

using namespace std::chrono_literals;

// Used both as the fake's delay or stall and as the limit when waiting for a cancelled call. It
// must stay far above the 150 ms and 200 ms time-outs under test, or a late answer could arrive
// before the deadline it is meant to trigger.
constexpr auto kWait = 10s;

// Googletest builds a new fixture for each test, so logged requests, faults and state do not carry
// over from one test to the next.
struct CMSTest : ::testing::Test {
  fake::FakeCMS fk;
  // Initialised from fk, so fk has to be declared first: members are built in declaration order.
  Client c = New(fk.URL(), fk.Token());
};

// Gives the coded error inside e, or a static placeholder when there is none, so a failed
// expectation prints a mismatch instead of dereferencing null. The placeholder has empty Params,
// so a following .at() on it throws.
const apierr::Error& coded(const Err& e) {
  static const apierr::Error none{"<none>", "<uncoded> ", {}};
  const apierr::Error* c = apierr::As(e);
  return c ? *c : none;
}

TEST(Addresses, NormalizeURL) {
  struct Case {
    const char* in;
    const char* want;  // "" for cms.urlInvalid
  };
  // The first row shows the steps together: outer spaces go, scheme and host are lowercased, and
  // "/cms-admin", query and fragment are cut, while the port and the case of "/Site" stay.
  const Case cases[] = {
      {"  HTTPS://CMS.Example.COM:8443/Site/cms-admin/?x=1#f ", "https://cms.example.com:8443/Site"},
      {"http://cms.example.com/base/cms-admin/api/v1/", "http://cms.example.com/base"},
      {"http://cms.example.com/api/v1", "http://cms.example.com"},
      {"http://cms.example.com///", "http://cms.example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://user:pw@cms.example.com", ""},
      {"ftp://cms.example.com", ""},
      {"http://", ""},
      {"cms.example.com", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    auto r = NormalizeURL(tc.in);
    if (*tc.want) {
      ASSERT_TRUE(r.ok()) << tc.in << ": " << r.error().Text();
      EXPECT_EQ(*r, tc.want) << tc.in;
    } else {
      ASSERT_FALSE(r.ok()) << tc.in;
      EXPECT_EQ(coded(r.error()).Code, "cms.urlInvalid");
      EXPECT_EQ(r.error().Text(), "the address must be an http(s) URL");
    }
  }
  auto longURL = NormalizeURL("ftp://" + std::string(300, 'a'));
  ASSERT_FALSE(longURL.ok());
  EXPECT_EQ(coded(longURL.error()).Params.at("url").as_string(), "ftp://" + std::string(194, 'a') + "\u2026");
}

// The result has three outcomes: false for a version that is new enough, true for one that cannot
// be read as a version, and an error just for a readable version below the minimum.
TEST(Addresses, CheckVersion) {
  // A release candidate of the minimum passes, and v0.10.0 shows that parts compare as numbers: 10
  // is above 3, though as text "10" sorts before "3".
  for (const char* v : {"v0.3.0", "0.3.0-rc.1", "v1.0.0+abc", "v0.10.0", " v0.3.0 "}) {
    auto r = CheckVersion(v);
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_FALSE(*r) << v;
  }
  // The 20-digit part does not fit into 64 bits; it has to count as unreadable rather than wrap
  // round to some small, too old number.
  for (const char* v : {"dev", "", "1.2", "v0.x.0", "1.2.3.4", "v99999999999999999999.0.0"}) {
    auto r = CheckVersion(v);
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_TRUE(*r) << v;
  }
  auto old = CheckVersion("v0.2.9");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(coded(old.error()).Code, "cms.versionTooOld");
  EXPECT_EQ(old.error().Text(), "TavrinCMS v0.2.9 is too old – TavrinPublish needs at least v0.3.0");
  EXPECT_EQ(coded(old.error()).Params.at("min").as_string(), "v0.3.0");
}

// Each row becomes a fault on the collections route; code, message and params of the resulting
// error must then match exactly, so an additional param fails the test too.
TEST_F(CMSTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    const char* code;
    const char* msg;
    boost::json::object params;
  };
  const std::string loc = "https://www.cms.example.com/" + std::string(250, 'p');
  // Where the body is empty or HTML, the standard text of the status stands in for the reason, as
  // in "Not Found" for 404. The 302 row leaves its message empty because the loop builds it from
  // loc.
  const Case cases[] = {
      {302, "", "cms.redirect", "", {{"status", 302}, {"location", Cut(loc, 200)}}},
      {401,
       R"({"error":"bad token"})",
       "cms.unauthorized",
       "the CMS rejected the token (invalid or revoked)",
       {{"status", 401}}},
      {403,
       R"({"error":"ro","code":"auth.tokenReadOnly"})",
       "cms.tokenReadOnly",
       "the token is read-only – TavrinPublish needs a token with write access",
       {{"status", 403}}},
      {403,
       R"({"error":"no access","code":"perm.denied"})",
       "cms.forbidden",
       "the CMS refused access: no access",
       {{"status", 403}, {"cms_code", "perm.denied"}, {"error", "no access"}}},
      {404, "", "cms.notFound", "not found in the CMS: Not Found", {{"status", 404}, {"cms_code", ""}}},
      {429, "", "cms.rateLimited", "the CMS limits requests – try again later", {{"status", 429}}},
      {409,
       R"({"error":"busy","code":"x.busy"})",
       "cms.conflict",
       "conflict in the CMS: busy",
       {{"status", 409}, {"cms_code", "x.busy"}, {"error", "busy"}}},
      {422,
       R"({"error":"bad field","code":"v.bad","params":{"field":"x"}})",
       "cms.rejected",
       "the CMS rejected the request: bad field",
       {{"status", 422}, {"cms_code", "v.bad"}, {"error", "bad field"}}},
      {503,
       "",
       "cms.httpStatus",
       "the CMS answered with status 503: Service Unavailable",
       {{"status", 503}, {"error", "Service Unavailable"}}},
      {500,
       "<html>oops</html>",
       "cms.httpStatus",
       "the CMS answered with status 500: Internal Server Error",
       {{"status", 500}, {"error", "Internal Server Error"}}},
  };
  for (const auto& tc : cases) {
    // The fake applies the first fault that matches, so one left over from the row before would
    // answer in place of this row's.
    fk.ClearFaults();
    fake::Fault f{.Method = "GET", .PathPrefix = "/api/v1/collections", .Status = tc.status, .Body = tc.body};
    if (tc.status == 302) f.Headers = {{"Location", loc}};
    // Without a type of its own the fake labels a faulted body as JSON, so the HTML row has to
    // name its type.
    if (tc.body.starts_with("<")) f.Headers = {{"Content-Type", "text/html"}};
    fk.AddFault(f);
    auto r = c.Collections({});
    ASSERT_FALSE(r.ok()) << tc.status;
    const auto& e = coded(r.error());
    EXPECT_EQ(e.Code, tc.code) << tc.status;
    if (tc.status == 302) {
      // The message carries the whole 278-character address, while the location param holds the
      // version cut to 200.
      EXPECT_EQ(e.Msg, "the CMS redirects to " + loc + " – check the address (http/https, www)");
    } else {
      EXPECT_EQ(e.Msg, tc.msg) << tc.status;
    }
    EXPECT_EQ(e.Params, tc.params) << tc.status;
  }
  // A 304 is success with an empty body; the reason is cut to 300 characters in params only.
  fk.ClearFaults();
  std::string longReason(400, 'r');
  fk.AddFault({.PathPrefix = "/api/v1/blocks", .Status = 409, .Body = R"({"error":")" + longReason + "\"}"});
  auto r = c.BlockTypes({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(coded(r.error()).Msg, "conflict in the CMS: " + longReason);
  EXPECT_EQ(coded(r.error()).Params.at("error").as_string(), Cut(longReason, 300));
}

// A second fake is the redirect's target. Its empty request log shows that the client neither
// followed the redirect nor sent the token there.
TEST_F(CMSTest, RedirectsAreNotFollowedAndTheTokenStaysHome) {
  fake::FakeCMS other;
  fk.AddFault(
      {.PathPrefix = "/api/v1/schema", .Status = 301, .Headers = {{"Location", other.URL() + "/api/v1/schema"}}});
  auto r = c.GetSchema({}, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(coded(r.error()).Code, "cms.redirect");
  EXPECT_EQ(coded(r.error()).Params.at("location").as_string(), other.URL() + "/api/v1/schema");
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CMSTest, HeaderWaitAndCallDeadline) {
  // The answer's headers never come: the header wait ends the call.
  SetAPIHeaderTimeoutForTesting(150ms);
  fk.AddFault({.PathPrefix = "/api/v1/pages", .Times = 1, .Delay = kWait});
  auto r = c.Pages({});
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // short wait in force for later tests.
  SetAPIHeaderTimeoutForTesting(15s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(coded(r.error()).Code, "cms.timeout");
  EXPECT_EQ(r.error().Text(), "the CMS did not answer in time");

  // Headers come, the body stalls: the client's overall time-out ends the call.
  fk.AddFault({.PathPrefix = "/api/v1/global-blocks", .Times = 1, .StallBody = kWait});
  auto slow = c.WithTimeout(200ms).GlobalBlocks({});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(coded(slow.error()).Code, "cms.timeout");

  // A context deadline counts as a time-out as well.
  fk.AddFault({.PathPrefix = "/api/v1/tavrinforms", .Times = 1, .Delay = kWait});
  auto dl = c.Forms(Ctx(Context::Background().WithTimeout(150ms)));
  ASSERT_FALSE(dl.ok());
  EXPECT_EQ(coded(dl.error()).Code, "cms.timeout");
}

// The call blocks, so it runs on a second thread while this one cancels it. A cancelled call is
// reported as cms.unreachable, whereas an expired deadline gives cms.timeout.
TEST_F(CMSTest, CancelledContextEndsTheCall) {
  fk.AddFault({.PathPrefix = "/api/v1/webhooks", .Times = 1, .Delay = kWait});
  Context ctx = Context::Background().WithCancel();
  auto fut = std::async(std::launch::async, [&] { return c.Webhooks(Ctx(ctx)); });
  // The fake logs a request before it applies the delay, so once the entry appears the call is in
  // flight and the cancellation meets a waiting client. The loop gives up after 1000 rounds of 5
  // ms, about 5 seconds.
  for (int i = 0; i < 1000 && fk.RequestsTo("GET", "/api/v1/webhooks").empty(); ++i) std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(coded(r.error()).Code, "cms.unreachable");
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos) << r.error().Text();
}

TEST(Transport, GuardedAndUnreachableAddresses) {
  // The address is link-local. The text has to name the policy, which tells this refusal apart
  // from an ordinary failed connection with the same code.
  auto guarded = New("http://169.254.169.254", "tok").Health({});
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(coded(guarded.error()).Code, "cms.unreachable");
  EXPECT_NE(guarded.error().Text().find("refused by policy"), std::string::npos) << guarded.error().Text();

  int port;
  {
    // A fake that is started and destroyed at once yields a port number on which nothing listens
    // any more.
    fake::FakeCMS gone;
    port = gone.Port();
  }
  auto refused = New("http://127.0.0.1:" + std::to_string(port), "tok").Pages({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(coded(refused.error()).Code, "cms.unreachable");
  // The param holds just the reason: the text after the first 27 characters, cut to 300.
  EXPECT_EQ(coded(refused.error()).Params.at("error").as_string(), Cut(refused.error().Text().substr(27), 300));
}

TEST_F(CMSTest, DroppedConnectionAndCutAnswers) {
  // The fake sends status 200 and the first bytes before it cuts the connection. The broken
  // transfer must still count as cms.unreachable and not as a bad answer.
  fk.AddFault({.PathPrefix = "/api/v1/pages", .Times = 1, .Drop = true});
  auto r = c.Pages({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(coded(r.error()).Code, "cms.unreachable");

  // An answer beyond 32 MiB is cut there and fails to decode. The time-outs are generous so that a
  // slow instrumented build on a busy machine still reaches the cut rather than a deadline: the
  // fake's first bytes of so large an answer take seconds already on a quiet machine, so the
  // wait for the answer's headers is lengthened with the call's.
  std::string huge = "[\"" + std::string((32 << 20) + 10, 'x') + "\"]";
  fk.AddFault({.PathPrefix = "/api/v1/collections", .Times = 1, .Status = 200, .Body = huge});
  SetAPIHeaderTimeoutForTesting(std::chrono::minutes(2));
  auto big = c.WithTimeout(std::chrono::minutes(2)).Collections({});
  SetAPIHeaderTimeoutForTesting(15s);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(coded(big.error()).Code, "cms.badResponse");
  EXPECT_EQ(big.error().Text(), "unexpected answer from the CMS – is this an TavrinCMS instance?");
}

// The acting user's name is sent with writes but not with reads: the GET gets the same kind of
// context and must show no such header.
TEST_F(CMSTest, RequestHeadersAndOnBehalf) {
  ASSERT_TRUE(c.Pages(WithOnBehalf({}, "Ravu Zuvo")).ok());
  auto get = fk.RequestsTo("GET", "/api/v1/pages").back();
  EXPECT_EQ(get.Headers.Get("Authorization"), "Bearer " + fk.Token());
  EXPECT_EQ(get.Headers.Get("Accept"), "application/json");
  EXPECT_EQ(get.Headers.Get("User-Agent"), "TavrinPublish");
  EXPECT_FALSE(get.Headers.Has("X-TC-On-Behalf-Of"));

  ASSERT_TRUE(c.CreateFolder(WithOnBehalf({}, "  Ravu \t Zuvo   Ita  "), "a", 0).ok());
  // Outer white space is dropped and each inner run, the tab included, becomes one space before
  // percent-encoding.
  EXPECT_EQ(fk.RequestsTo("POST", "/api/v1/folders").back().Headers.Get("X-TC-On-Behalf-Of"), "Ravu%20Zuvo%20Ita");

  // The name has 150 characters. The limit of 100 counts characters before encoding, so the
  // umlaut, two bytes in UTF-8 and six characters once encoded, counts as one and 99 letters
  // remain.
  std::string longName = "Ä" + std::string(149, 'n');
  ASSERT_TRUE(c.CreateFolder(WithOnBehalf({}, longName), "b", 0).ok());
  EXPECT_EQ(fk.RequestsTo("POST", "/api/v1/folders").back().Headers.Get("X-TC-On-Behalf-Of"),
            "%C3%84" + std::string(99, 'n'));

  // Without a token no Authorization header is sent (and the fake refuses).
  auto anon = New(fk.URL(), "").Pages({});
  EXPECT_EQ(coded(anon.error()).Code, "cms.unauthorized");
  EXPECT_FALSE(fk.Requests().back().Headers.Has("Authorization"));
}

TEST_F(CMSTest, HealthProbe) {
  auto h = c.Health({});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(fk.Requests().back().Target, "/healthz");

  struct Case {
    int status;
    std::string body;
    bool build;
    const char* code;
  };
  // The build mark, in the header or the body, decides whether the answer comes from the CMS. A
  // 404 without it means a foreign server, with it an ordinary cms.notFound. A 200 needs the mark
  // and a non-empty status, while 401 keeps its own code even without the mark.
  const Case cases[] = {
      {404, "", false, "cms.notTavrinCMS"},
      {404, "", true, "cms.notFound"},
      {500, "", false, "cms.notTavrinCMS"},
      {401, "", false, "cms.unauthorized"},
      {200, R"({"status":"ok"})", false, "cms.notTavrinCMS"},
      {200, R"({"status":"ok","build":"b1"})", false, ""},
      {200, R"({"status":"ok"})", true, ""},
      {200, R"({"status":""})", true, "cms.notTavrinCMS"},
  };
  for (const auto& tc : cases) {
    fk.ClearFaults();
    fake::Fault f{.PathPrefix = "/healthz", .Status = tc.status, .Body = tc.body};
    if (tc.build) f.Headers = {{"X-TC-Build", "b2"}};
    fk.AddFault(f);
    auto r = c.Health({});
    if (!*tc.code) {
      EXPECT_TRUE(r.ok()) << tc.status << tc.body;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(coded(r.error()).Code, tc.code) << tc.status << tc.body << tc.build;
    if (std::string(tc.code) == "cms.notTavrinCMS") {
      EXPECT_EQ(coded(r.error()).Params.at("status").as_int64(), tc.status);
    }
  }
}

// Reads until the end or the first error and returns what arrived, so a broken stream shows up as
// shorter content. The counter is added to and not reset; the caller has to initialise it.
std::string readAll(http::Body& b, size_t piece, int* pieces) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = b.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return out;
    ++*pieces;
    out.append(buf.data(), *n);
  }
}

TEST_F(CMSTest, MediaPassThrough) {
  std::string content(3 << 20, '\0');
  // The pattern runs through all 256 byte values, zero bytes included, so text handling or a
  // shifted piece would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  FileInfo info;
  info.Name = "big photo.jpg";
  int64_t id = fk.AddFile(info, content);
  std::string path;
  // The fake derives the path from the new id, so it is copied out here; the State reference may
  // be used just inside the callback, while the lock is held.
  fk.View([&](const fake::State& st) { path = st.files.at(id).info.Path; });

  // The API client's overall time-out does not limit media streams.
  Client hasty = c.WithTimeout(1ms);
  http::Header in;
  in.Set("Accept", "image/*");
  in.Set("Cookie", "session=secret");
  in.Set("Authorization", "Bearer user");
  auto m = hasty.Media({}, path, "w=300", in);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ((*m)->Status(), 200);
  int pieces = 0;
  EXPECT_EQ(readAll(**m, 64 << 10, &pieces), content);
  // 3 MiB read through a 64 KiB buffer takes at least 48 reads, above the bound of 40.
  EXPECT_GT(pieces, 40);
  auto req = fk.RequestsTo("GET", "/media/").back();
  EXPECT_EQ(req.Target, "/media/files/" + std::to_string(id) + "/big%20photo.jpg?w=300");
  EXPECT_EQ(req.Headers.Get("Accept"), "image/*");
  EXPECT_EQ(req.Headers.Get("User-Agent"), "TavrinPublish");
  EXPECT_FALSE(req.Headers.Has("Cookie"));
  EXPECT_FALSE(req.Headers.Has("Authorization"));

  // Range and ETag pass through; any status is handed over.
  std::string etag = (*m)->Headers().Get("ETag");
  in = {};
  in.Set("Range", "bytes=10-19");
  auto part = c.Media({}, path, "", in);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ((*part)->Status(), 206);
  // Both ends of a range are inclusive, so 10-19 means ten bytes.
  EXPECT_EQ(readAll(**part, 4, &pieces), content.substr(10, 10));
  in = {};
  in.Set("Range", "bytes=-5");
  auto tail = c.Media({}, path, "", in);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ((*tail)->Headers().Get("Content-Range"), "bytes " + std::to_string(content.size() - 5) + "-" +
                                                         std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size()));
  EXPECT_EQ(readAll(**tail, 64, &pieces), content.substr(content.size() - 5));
  // The range starts one past the last byte, so nothing can be served. The 416 is handed over as a
  // result and not as an error, like the 304 and 404 below.
  in.Set("Range", "bytes=" + std::to_string(content.size()) + "-");
  auto beyond = c.Media({}, path, "", in);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ((*beyond)->Status(), 416);
  in = {};
  in.Set("If-None-Match", etag);
  auto same = c.Media({}, path, "", in);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->Status(), 304);
  auto missing = c.Media({}, "files/none.jpg", "", {});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->Status(), 404);

  // A "%" is escaped, so an encoded traversal reaches the CMS as plain text.
  auto enc = c.Media({}, "a/%2e%2e/b", "", {});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(fk.RequestsTo("GET", "/media/").back().Target, "/media/a/%252e%252e/b");
}

// Each path has to be refused inside the client; the empty request log after the loop proves that
// nothing was sent.
TEST(Media, UnsafePathsAreRefusedWithoutARequest) {
  fake::FakeCMS fk;
  Client c = New(fk.URL(), fk.Token());
  // The control-character literal is split because the b is a hex digit and would otherwise be
  // read as part of the escape.
  for (std::string p : {std::string(""), std::string("/abs"), std::string("a/../b"), std::string("./a"),
                        std::string("a/."), std::string("a?b"), std::string("a#b"), std::string("a\\b"),
                        std::string("a\x01"
                                    "b"),
                        std::string("a\x7f"), std::string(1025, 'a')}) {
    auto r = c.Media({}, p, "", {});
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(coded(r.error()).Code, "cms.mediaPathInvalid");
    EXPECT_EQ(r.error().Text(), "invalid media path");
  }
  EXPECT_TRUE(fk.Requests().empty());
  // An empty segment and dots inside a name are allowed, and 1008 characters are within the limit
  // that 1025 exceeds. The call is ok although the fake has no such file, since a status is not an
  // error here.
  auto ok = c.Media({}, "a//b..c/" + std::string(1000, 'x'), "", {});
  EXPECT_TRUE(ok.ok());
}

// Secrets never reach the log: a run of failures with the server's own log captured.
TEST_F(CMSTest, NoSecretInLogsOrErrors) {
  const std::string token = fk.Token();
  ::testing::internal::CaptureStderr();
  std::vector<Err> errs;
  fk.AddFault({.PathPrefix = "/api/v1/pages", .Times = 1, .Drop = true});
  errs.push_back(c.Pages({}).error());
  fk.AddFault({.PathPrefix = "/api/v1/collections", .Times = 1, .Status = 500, .Body = R"({"error":"x"})"});
  errs.push_back(c.Collections({}).error());
  // The wrong token contains the real one, so the search for the real token below would find this
  // value as well.
  errs.push_back(New(fk.URL(), "wrong-" + token).Pages({}).error());
  errs.push_back(New("http://169.254.1.1", token).Pages({}).error());
  // The loopback address passes the fake's own address check, so a delivery is really tried and
  // its failure recorded with the secret in play.
  auto hook = c.CreateWebhook({}, WebhookInput{.URL = "http://127.0.0.1:1/hook", .Secret = "hook-secret-123"});
  ASSERT_TRUE(hook.ok());
  auto d = c.TestWebhook({}, hook->ID);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->State, "failed");
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    Log("cms call failed: " + e.Text());
    EXPECT_EQ(e.Text().find(token), std::string::npos) << e.Text();
    EXPECT_EQ(apierr::Body(e).at("params").as_object().count("authorization"), 0u);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  // Proves that the capture works; on an empty log the negative checks that follow would pass
  // without meaning anything.
  EXPECT_NE(log.find("cms call failed"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find("hook-secret-123"), std::string::npos) << log;
  EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bearer"), std::string::npos) << log;
}

}  // namespace
}  // namespace tp::cms
