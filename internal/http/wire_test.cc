// The wire format: reply heads and the checks of a request header, as functions and as a client
// sees them over a real socket.
#include <string>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/socket_test.h"

namespace tp::http {
namespace {

TEST(Server, StrictFraming) {
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("read " + r.ReadBody(100).value_or("?")); });
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      // Applied twice, chunked leaves the length unknown: a malformed request.
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nhi", "HTTP/1.1 400 Bad Request"},
      {"length repeated", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"length and coding", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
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
    RawConn c(ts.port());
    c.Send(tc.request);
    std::string res = c.ReadResponse();
    EXPECT_EQ(res.rfind(tc.want, 0), 0u) << res;
    if (tc.want.find("200") != std::string::npos) {
      EXPECT_NE(res.find("read hi"), std::string::npos) << res;
    } else {
      EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
      EXPECT_TRUE(c.ReadClosed());
    }
  }
}

TEST(Server, BadRequestsAreRefused) {
  TestServer ts([&](ResponseWriter& w, Request& r) { w.Write("ok"); });
  for (std::string req : {"NOT A REQUEST\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}) {
    SCOPED_TRACE(req);
    RawConn c(ts.port());
    c.Send(req);
    EXPECT_TRUE(c.ReadClosed());
    EXPECT_EQ(c.buffered().rfind("HTTP/1.1 400 Bad Request", 0), 0u) << c.buffered();
  }
}

}  // namespace
}  // namespace tp::http
