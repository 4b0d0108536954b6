// Header fields, cookies, queries, error replies and address splitting.
#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/recorder_test.h"

namespace tp::http {
namespace {

TEST(Header, CaseInsensitiveAndOrdered) {
  Header h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.Fields().front().first, "X-A");
  h.Del("OTHER");
  EXPECT_FALSE(h.Has("Other"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Request, Cookies) {
  Request r;
  r.Headers.Add("Cookie", "tp_session=abc; other=\"quoted\"; bad name=x; tp_session=second");
  r.Headers.Add("Cookie", "late=1;empty=; novalue; semi=a\\b");
  EXPECT_EQ(r.Cookie("tp_session"), "abc");  // the first with the name
  EXPECT_EQ(r.Cookie("other"), "quoted");
  EXPECT_EQ(r.Cookie("late"), "1");
  EXPECT_EQ(r.Cookie("empty"), "");
  EXPECT_EQ(r.Cookie("novalue"), "");
  EXPECT_EQ(r.Cookie("semi"), std::nullopt);  // a backslash is not a cookie value byte
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
  EXPECT_EQ(r.Cookies().size(), 6u);
}

TEST(Request, QueryAndBody) {
  Request r;
  r.RawQuery = "a=1&b=x+y%21&a=2&flag&bad=%zz&semi=1;2&=v";
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.QueryValues("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Query("b"), "x y!");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("semi"));
  EXPECT_FALSE(r.HasQuery("zzz"));

  r.SetBody("12345");
  EXPECT_TRUE(Is(r.ReadBody(4).error(), ErrBodyTooLarge));
  EXPECT_EQ(r.ReadBody(5).value(), "12345");

  Request empty;
  EXPECT_EQ(empty.ReadBody(0).value(), "");
  Request failing;
  int calls = 0;
  failing.SetBodyReader([&](size_t) -> Result<std::string> {
    ++calls;
    return ErrBodyTooLarge;
  });
  EXPECT_EQ(failing.ReadBody(1).error().Text(), "http: request body too large");
  EXPECT_FALSE(failing.ReadBody(1).ok());
  EXPECT_EQ(calls, 1);
}

// A body that arrives after the handler began (it has a piece source) is judged by the read that
// completes it, once: the whole read before it returns the body, a piece read before it returns
// the piece that completes the Content-Length (or, without one, at the end). Refused, that read and
// every later one fail. A body whole before the handler is never judged.
TEST(Request, JudgedAtTheEndOfALateBody) {
  struct late {
    Request r;
    std::vector<std::string> pieces;
    size_t next = 0;
    int judged = 0;
    late(std::vector<std::string> p, std::string length, bool verdict) : pieces(std::move(p)) {
      if (!length.empty()) r.Headers.Set("Content-Length", length);
      r.SetBodyReader([this](size_t) -> Result<std::string> {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
      });
      r.SetBodyPieceReader(
          [this](size_t) -> Result<std::string> { return next < pieces.size() ? pieces[next++] : std::string(); });
      r.JudgeAtBodyEnd([this, verdict](Request&) {
        ++judged;
        return verdict;
      });
    }
  };
  // Pieces: the judgement falls on the read that completes the body.
  struct Case {
    const char* name;
    std::string length;
    size_t piecesBeforeJudged;  // reads that return data before the judge runs
  };
  const Case cases[] = {{"with a length", "6", 1}, {"chunked", "", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    late ok({"abc", "def"}, c.length, true);
    for (size_t i = 0; i < c.piecesBeforeJudged; ++i) EXPECT_EQ(ok.r.ReadBodyPiece(100).value(), ok.pieces[i]);
    EXPECT_EQ(ok.judged, 0);
    (void)ok.r.ReadBodyPiece(100);
    EXPECT_EQ(ok.judged, 1);
    EXPECT_EQ(ok.r.ReadBodyPiece(100).value(), "");
    EXPECT_EQ(ok.judged, 1);

    late no({"abc", "def"}, c.length, false);
    for (size_t i = 0; i < c.piecesBeforeJudged; ++i) ASSERT_TRUE(no.r.ReadBodyPiece(100).ok());
    EXPECT_TRUE(Is(no.r.ReadBodyPiece(100).error(), ErrRequestRefused));
    EXPECT_TRUE(Is(no.r.ReadBodyPiece(100).error(), ErrRequestRefused));
    EXPECT_TRUE(no.r.BodyRefused());
    EXPECT_EQ(no.judged, 1);
  }
  // Whole: judged before the body is handed out, once.
  late whole({"abc"}, "3", false);
  EXPECT_TRUE(Is(whole.r.ReadBody(100).error(), ErrRequestRefused));
  EXPECT_TRUE(Is(whole.r.ReadBody(100).error(), ErrRequestRefused));
  EXPECT_EQ(whole.judged, 1);
  // A body the transport read before the handler (no piece source) is not judged again.
  Request early;
  int judged = 0;
  early.SetBodyReader([](size_t) -> Result<std::string> { return std::string("abc"); });
  early.JudgeAtBodyEnd([&](Request&) {
    ++judged;
    return false;
  });
  EXPECT_EQ(early.ReadBody(100).value(), "abc");
  EXPECT_EQ(early.ReadBodyPiece(100).value(), "abc");
  EXPECT_EQ(judged, 0);
}

TEST(Reply, ErrorAndSetCookie) {
  Recorder w;
  w.h.Set("Content-Length", "99");
  Error(w, "nope", 418);
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "nope\n");
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.Has("Content-Length"));

  using SS = SetCookieSpec::SameSite;
  struct {
    SetCookieSpec c;
    std::string want;
  } cases[] = {
      {{"tp_session", "v", "/", "", 3600, true, true, SS::Lax},
       "tp_session=v; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {{"tp_session", "", "/", "", -1, true, false, SS::Strict},
       "tp_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {{"a", "with space", "", "", 0, false, false, SS::None}, "a=\"with space\"; SameSite=None"},
      {{"a", "x;\"y", "/p;q", ".example.com", 0, false, false, SS::Default}, "a=xy; Path=/pq; Domain=example.com"},
      {{"a", "b", "", "bad domain", 0, false, false, SS::Default}, "a=b"},
  };
  for (auto& tc : cases) {
    Recorder r;
    SetCookie(r, tc.c);
    EXPECT_EQ(r.h.Get("Set-Cookie"), tc.want);
  }
  Recorder invalid;
  SetCookie(invalid, {"bad name", "v"});
  EXPECT_FALSE(invalid.h.Has("Set-Cookie"));
}

TEST(Addr, SplitHostPort) {
  struct {
    std::string in, host, port, err;
  } cases[] = {
      {":8090", "", "8090", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::]:8090", "::", "8090", ""},
      {"localhost:", "localhost", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"a[:80", "", "", "address a[:80: unexpected '[' in address"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = SplitHostPort(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->first, tc.host);
      EXPECT_EQ(r->second, tc.port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.err);
    }
  }
}

}  // namespace
}  // namespace tp::http
