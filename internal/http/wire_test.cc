// The wire format: reply heads and the checks of a request header, as functions and as a client
// sees them over a real socket.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/socket_test.h"
#include "internal/http/wire.h"

namespace tp::http {
namespace {

// A reply head as the handler's fields make it: the status line, the fields that pass, and what
// the framing fields say (never written by the handler's hand).
TEST(Wire, ReplyHeads) {
  // A fixed date, added as the last field of every case, makes the whole head comparable as one
  // exact string and keeps the clock out of it.
  const std::string kDate = "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n";
  // head holds the status line and the surviving fields only, in the order they were added. An
  // empty length means that no usable Content-Length was seen, which differs from a length of 0.
  struct Case {
    std::string name;
    bool http10;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string head;  // the date field given above is in every case's fields
    std::optional<uint64_t> length;
    bool close;
  } const kCases[] = {
      {"plain",
       false,
       200,
       {{"Content-Type", "text/plain"}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
       {},
       false},
      {"http/1.0", true, 404, {}, "HTTP/1.0 404 Not Found\r\n", {}, false},
      {"no reason phrase", false, 799, {}, "HTTP/1.1 799 status code 799\r\n", {}, false},
      {"names that are no token",
       false,
       200,
       {{"Bad Name", "x"}, {"", "y"}, {"X:Y", "z"}, {"X-Ok", "1"}},
       "HTTP/1.1 200 OK\r\nX-Ok: 1\r\n",
       {},
       false},
      {"line breaks",
       false,
       200,
       {{"X-A", "one\r\nX-Injected: yes"}, {"X-B", "a\nb\rc"}},
       "HTTP/1.1 200 OK\r\nX-A: one  X-Injected: yes\r\nX-B: a b c\r\n",
       {},
       false},
      {"length", false, 200, {{"content-length", "12"}}, "HTTP/1.1 200 OK\r\n", 12, false},
      {"last length wins",
       false,
       200,
       {{"Content-Length", "1"}, {"Content-Length", "2"}},
       "HTTP/1.1 200 OK\r\n",
       2,
       false},
      {"length not a number",
       false,
       200,
       {{"Content-Length", "5x"}, {"Content-Length", "-1"}, {"Content-Length", ""}},
       "HTTP/1.1 200 OK\r\n",
       {},
       false},
      {"length too long", false, 200, {{"Content-Length", "1234567890123456789"}}, "HTTP/1.1 200 OK\r\n", {}, false},
      {"coding left to the transport",
       false,
       200,
       {{"Transfer-Encoding", "chunked"}},
       "HTTP/1.1 200 OK\r\n",
       {},
       false},
      {"close", false, 200, {{"Connection", "Keep-Alive, CLOSE"}}, "HTTP/1.1 200 OK\r\n", {}, true},
      {"keep-alive", false, 200, {{"Connection", "keep-alive"}}, "HTTP/1.1 200 OK\r\n", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    h.Add("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
    // The prefix shows that AppendHead adds to what out already holds and does not overwrite it.
    std::string out = "kept:";
    wire::HeadFields seen = wire::AppendHead(out, c.http10, c.status, h);
    EXPECT_EQ(out, "kept:" + c.head + kDate);
    EXPECT_EQ(seen.contentLength, c.length);
    EXPECT_EQ(seen.close, c.close);
  }
  // Without a date of the handler's, the current one (the second may turn meanwhile).
  std::string before = wire::HTTPDate();
  std::string out;
  // With an empty Header, Date is the only field, and it must come from HTTPDate.
  wire::AppendHead(out, false, 204, Header());
  // Both dates are copies. HTTPDate returns a reference to one text per thread, so a reference
  // kept from the first call would change along with this one and the comparison would lose its
  // lower bound.
  std::string after = wire::HTTPDate();
  EXPECT_TRUE(out == "HTTP/1.1 204 No Content\r\nDate: " + before + "\r\n" ||
              out == "HTTP/1.1 204 No Content\r\nDate: " + after + "\r\n")
      << out;
  // Day, hour, minute and second are padded to two digits, so the length is the same on every
  // date: 5 for "Mon, ", 3 for the day, 4 for the month, 5 for the year, 9 for the time and 3 for
  // "GMT".
  EXPECT_EQ(after.size(), 29u) << after;
  EXPECT_TRUE(after.ends_with(" GMT")) << after;
}

TEST(Wire, ChunksAndBodies) {
  std::string out;
  wire::AppendChunk(out, "");
  EXPECT_EQ(out, "");  // an empty chunk would end the body
  wire::AppendChunk(out, "abc");
  wire::AppendChunk(out, std::string(300, 'x'));
  // Sizes are in hex without padding: 300 is 256 + 32 + 12, hence "12c". Both chunks stand one
  // after the other because out is not cleared between the calls.
  EXPECT_EQ(out, "3\r\nabc\r\n12c\r\n" + std::string(300, 'x') + "\r\n");
  out.clear();
  // The largest uint64_t has 20 digits, the longest number the function's buffer has to take.
  wire::AppendContentLength(out, 18446744073709551615u);
  EXPECT_EQ(out, "Content-Length: 18446744073709551615\r\n");
  // 199 and 200 sit on either side of the boundary; 999 shows that a status without a reason
  // phrase may still have a body.
  for (int status : {100, 101, 199, 204, 304}) EXPECT_FALSE(wire::BodyAllowed(status)) << status;
  for (int status : {200, 206, 301, 404, 500, 999}) EXPECT_TRUE(wire::BodyAllowed(status)) << status;
}

TEST(Wire, RequestHeaderChecks) {
  // Malformed gets the number of Host fields and not their values, so a count is all a case needs
  // to give.
  struct Case {
    std::string target;
    size_t hosts;
    unsigned version;
    const char* want;  // nullptr: fine
  } const kCases[] = {
      {"/", 1, 11, nullptr},
      {"/a%20b?q=%zz", 1, 11, nullptr},  // the query is the handler's to read
      {"*", 1, 11, nullptr},
      {"http://example.com/p?q", 1, 11, nullptr},
      {"http://example.com", 1, 11, nullptr},
      {"", 1, 11, "malformed request target"},
      {"index.html", 1, 11, "malformed request target"},
      {"/a%zz", 1, 11, "malformed request target"},
      {"/a%2", 1, 11, "malformed request target"},
      {"/", 2, 11, "too many Host headers"},
      {"/", 2, 10, "too many Host headers"},
      {"/", 0, 11, "missing required Host header"},
      {"/", 0, 10, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target + " hosts " + std::to_string(c.hosts) + " version " + std::to_string(c.version));
    const char* got = wire::Malformed(c.target, c.hosts, c.version);
    // Building a std::string from nullptr is undefined, so both sides map it to "fine" first. This
    // also compares the texts, not the addresses of two literals.
    EXPECT_EQ(std::string(got ? got : "fine"), std::string(c.want ? c.want : "fine"));
  }
}

// The request line of a header refused before parsing: only a whole line with a method and a
// routable target counts.
TEST(Wire, RequestLineOfARefusedHeader) {
  // Each nullptr case trips a different check: no line end, no second blank, a lower-case method,
  // an empty method, a broken escape, and a target with a blank, which leaves "b HTTP/1.1" where
  // the version should start.
  struct Case {
    std::string bytes;
    const char* path;  // nullptr: no request line
  } const kCases[] = {
      {"POST /scim/v2/Users HTTP/1.1\r\nX-Big: xxx", "/scim/v2/Users"},
      {"GET /a%20b?x=1 HTTP/1.1\r\n", "/a b"},
      {"GET http://example.com/scim/v2/Users HTTP/1.1\r\n", "/scim/v2/Users"},
      {"POST /scim/v2/Users HTTP/1.1", nullptr},  // not whole yet
      {"POST /scim/v2/Users\r\n", nullptr},
      {"post /scim/v2/Users HTTP/1.1\r\n", nullptr},
      {" /scim/v2/Users HTTP/1.1\r\n", nullptr},
      {"GET /a%zz HTTP/1.1\r\n", nullptr},
      {"GET /a b HTTP/1.1\r\n", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    auto line = wire::RequestLineOf(c.bytes);
    // ASSERT and not EXPECT: past this point a present line implies a non-null c.path, which the
    // comparison below relies on.
    ASSERT_EQ(line.has_value(), c.path != nullptr);
    if (line) {
      // Shows that path is decoded and has lost its query, and for an absolute address its scheme
      // and host as well.
      EXPECT_EQ(line->path, c.path);
    }
  }
}

TEST(Server, StrictFraming) {
  // The handler echoes the body it read, so a reply of "read hi" proves that the framing was
  // understood and not merely let through. "?" stands for a body that could not be read.
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("read " + r.ReadBody(100).value_or("?")); });
  // want is the start of the reply's status line. It reads HTTP/1.1 even where the request was
  // HTTP/1.0.
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      // Applied twice, chunked leaves the length unknown: a malformed request.
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nhi", "HTTP/1.1 400 Bad Request"},
      {"length repeated", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"length and coding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"coding in http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // A folded line: a proxy may read no transfer coding where the parser would join "chunked".
      {"folded coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t2\r\n\r\nhi", "HTTP/1.1 400 Bad Request"},
      {"folded other field", "POST / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"blank inside a value", "POST / HTTP/1.1\r\nHost: x\r\nX-A: 1 \t 2\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case, since a refusal ends the one it came on.
    RawConn c(ts.port());
    c.Send(tc.request);
    std::string res = c.ReadResponse();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(res.rfind(tc.want, 0), 0u) << res;
    // The expected status also picks the further checks: accepted requests all carry the body
    // "hi", whether chunked or by length.
    if (tc.want.find("200") != std::string::npos) {
      EXPECT_NE(res.find("read hi"), std::string::npos) << res;
    } else {
      // Once the framing is in doubt, nobody can tell where the next request begins: leftover
      // bytes such as "0\r\n\r\n" could be read as one. So the reply has to announce the close,
      // and the server has to carry it out.
      EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
      EXPECT_TRUE(c.ReadClosed());
    }
  }
}

TEST(Server, BadRequestsAreRefused) {
  // The handler's "ok" must never show up, since every request below has to be refused before it
  // gets there.
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("ok"); });
  // The first and third break the syntax itself, with a senseless request line and a field without
  // a colon. The others are well formed but fail a check of Malformed: a broken escape, no Host in
  // HTTP/1.1, and two Hosts.
  for (std::string req : {"NOT A REQUEST\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(ts.port());
    c.Send(req);
    // Waiting for the end of the connection comes first, so the reply is complete when buffered is
    // examined.
    EXPECT_TRUE(c.ReadClosed());
    EXPECT_EQ(c.buffered().rfind("HTTP/1.1 400 Bad Request", 0), 0u) << c.buffered();
  }
}

}  // namespace
}  // namespace tp::http
