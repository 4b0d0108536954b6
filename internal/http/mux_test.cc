// Route matching: specificity, HEAD, 405 with Allow, 404, wildcard values, path cleaning.
#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/recorder_test.h"

namespace tp::http {
namespace {

// A mux with a slice of the real route table, registered in an order that puts the general
// patterns first; every handler answers with its own pattern and the wildcard values.
std::unique_ptr<Mux> TestMux(bool withCatchAll) {
  auto m = std::make_unique<Mux>();
  auto reg = [&](std::string pattern) {
    // The pattern is captured by value because the handler runs long after reg has returned and
    // its parameter is gone.
    m->Handle(pattern, [pattern](ResponseWriter& w, Request& r) {
      std::string out = pattern;
      // Empty values are left out of the answer, so "/media/", which matches with nothing after
      // the slash, answers plain "GET /media/{path...}" with no " path=".
      for (auto name : {"id", "item", "path", "ref"})
        if (!r.PathValue(name).empty()) out += std::string(" ") + name + "=" + r.PathValue(name);
      w.Write(out);
    });
  };
  // This one pattern changes what a miss looks like: with it an unknown GET path is answered 200
  // and an unknown POST path 405; without it both are 404.
  if (withCatchAll) reg("GET /");
  reg("GET /api/v1/workspaces/{id}");
  reg("PUT /api/v1/workspaces/{id}");
  reg("GET /api/v1/workspaces/options");
  reg("GET /api/v1/translations/{id}");  // not in the real table: makes "count" a contest
  reg("GET /api/v1/translations/count");
  reg("POST /api/v1/translations/{id}/dismiss");
  reg("GET /api/v1/packages/{id}/items/{item}/translations/{ref}");
  reg("GET /api/v1/packages/{id}/items/{item}");
  reg("DELETE /api/v1/packages/{id}/items/{item}");
  reg("GET /healthz");
  reg("GET /media/{path...}");
  // No GET pattern has this path, so a GET of it falls to the catch-all, or gives 405 with Allow
  // "HEAD" when there is none.
  reg("HEAD /head-only");
  return m;
}

// A request as the transport makes it.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.Method = std::move(method);
  // Target keeps its escapes while Path gets the decoded text; only in Target can "%2F" still be
  // told from a separator.
  r.Target = target;
  auto q = target.find('?');
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  // Without a query q is npos and substr takes the whole target. "/healthz?x=1" gives the path
  // "/healthz" and the RawQuery "x=1".
  std::string path = target.substr(0, q);
  for (size_t i = 0; i < path.size(); ++i) {
    // An escape needs two characters after the '%'; one cut short at the end is copied as it
    // stands. Two characters that do not start with a hex number make std::stoi throw, so targets
    // in the tables must be well formed.
    if (path[i] == '%' && i + 2 < path.size()) {
      r.Path += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits, and the loop's own step skips the '%': "a%2Fb" becomes "a/b".
      i += 2;
    } else {
      r.Path += path[i];
    }
  }
  return r;
}

struct Case {
  std::string method, target;
  int status;
  std::string body;   // prefix of the body
  std::string allow;  // the Allow header, when 405
};

// Only the first tc.body.size() bytes of the answer are compared, and a mismatch prints the whole
// body. The Allow header is compared in every row, so an empty allow also demands that answers
// other than 405 carry none.
void RunCases(const Mux& m, const std::vector<Case>& cases) {
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Request r = MakeRequest(tc.method, tc.target);
    Recorder w;
    m.ServeHTTP(w, r);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body.substr(0, tc.body.size()), tc.body) << w.body;
    EXPECT_EQ(w.h.Get("Allow"), tc.allow);
  }
}

// Registration order must not matter: "options" and "count" are registered after the {id} patterns
// that also match them, and still win. In "/translations/count/dismiss" the same word is an
// ordinary id, since only the longer pattern fits.
TEST(Mux, MostSpecificPatternWins) {
  auto m = TestMux(true);
  RunCases(*m, {
                   {"GET", "/api/v1/workspaces/options", 200, "GET /api/v1/workspaces/options", ""},
                   {"GET", "/api/v1/workspaces/42", 200, "GET /api/v1/workspaces/{id} id=42", ""},
                   {"PUT", "/api/v1/workspaces/42", 200, "PUT /api/v1/workspaces/{id} id=42", ""},
                   {"GET", "/api/v1/translations/count", 200, "GET /api/v1/translations/count", ""},
                   {"GET", "/api/v1/translations/7", 200, "GET /api/v1/translations/{id} id=7", ""},
                   {"POST", "/api/v1/translations/count/dismiss", 200,
                    "POST /api/v1/translations/{id}/dismiss id=count", ""},
                   {"GET", "/api/v1/packages/1/items/2/translations/de", 200,
                    "GET /api/v1/packages/{id}/items/{item}/translations/{ref} id=1 item=2 ref=de", ""},
                   {"GET", "/api/v1/packages/1/items/a%2Fb", 200,
                    "GET /api/v1/packages/{id}/items/{item} id=1 item=a/b", ""},
                   {"GET", "/media/a/b%20c.png", 200, "GET /media/{path...} path=a/b c.png", ""},
                   {"GET", "/media/", 200, "GET /media/{path...}", ""},
                   {"GET", "/media", 200, "GET /", ""},
                   // The catch-all takes every other GET, including unknown API paths.
                   {"GET", "/", 200, "GET /", ""},
                   {"GET", "/api/v1/nothing/here", 200, "GET /", ""},
                   {"GET", "/api/v1/workspaces/", 200, "GET /", ""},  // an empty segment is no id
                   {"GET", "/healthz?x=1", 200, "GET /healthz", ""},
               });
}

TEST(Mux, HeadAndMethodNotAllowed) {
  auto m = TestMux(true);
  // Allow is expected in alphabetical order, merged from every pattern that matches the path, with
  // HEAD implied by GET. DELETE on workspaces/3 finds GET and PUT patterns, hence "GET, HEAD,
  // PUT".
  RunCases(*m, {
                   {"HEAD", "/healthz", 200, "GET /healthz", ""},
                   {"HEAD", "/head-only", 200, "HEAD /head-only", ""},
                   {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
                   {"POST", "/api/v1/nothing", 405, "Method Not Allowed\n", "GET, HEAD"},
                   {"DELETE", "/api/v1/workspaces/3", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
                   {"POST", "/api/v1/packages/1/items/2", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
                   {"GET", "/head-only", 200, "GET /", ""},
               });
}

TEST(Mux, NotFoundWithoutCatchAll) {
  auto m = TestMux(false);
  RunCases(*m, {
                   {"GET", "/", 404, "404 page not found\n", ""},
                   {"GET", "/p/token", 404, "404 page not found\n", ""},
                   {"POST", "/api/v1/other", 404, "404 page not found\n", ""},
                   {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
                   {"GET", "/head-only", 405, "Method Not Allowed\n", "HEAD"},
               });
  // Done by hand because RunCases does not look at Content-Type.
  Request r;
  r.Method = "GET";
  r.Target = "/nope";
  Recorder w;
  m->ServeHTTP(w, r);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
}

// A GET or HEAD whose path needs cleaning is redirected with its query kept, while PUT and DELETE
// are served directly under the cleaned path.
TEST(Mux, NonCanonicalPaths) {
  auto m = TestMux(false);
  struct {
    std::string method, target;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "/api//v1/workspaces/1", 301, "/api/v1/workspaces/1", ""},
      {"GET", "/media/a/../b?x=1", 301, "/media/b?x=1", ""},
      {"HEAD", "/./healthz", 301, "/healthz", ""},
      // Escaped dots and slashes are data of their segment: the handler gets them decoded.
      {"GET", "/media/a/%2e%2e/%2e%2e/secret", 200, "", "GET /media/{path...} path=a/../../secret"},
      {"GET", "/media/a%2F..%2F..%2Fetc%20x", 200, "", "GET /media/{path...} path=a/../../etc x"},
      {"GET", "/media/.%2e/%2E./x/./..", 301, "/media/.%2e/%2E.", ""},  // only literal ones are cleaned
      {"GET", "/api/v1/workspaces/%2e", 200, "", "GET /api/v1/workspaces/{id} id=."},
      // A backslash and other bytes outside the path characters are escaped in the target.
      {"GET", "/./\\evil.com", 301, "/%5Cevil.com", ""},
      {"GET", "//a/./b\"<c>|^`{}?q=\\x?y", 301, "/a/b%22%3Cc%3E%7C%5E%60%7B%7D?q=%5Cx?y", ""},
      {"DELETE", "/api/v1/packages/1/items/x%2F..%2F2", 200, "",
       "DELETE /api/v1/packages/{id}/items/{item} id=1 item=x/../2"},
      {"PUT", "/api/v1/workspaces/./9", 200, "", "PUT /api/v1/workspaces/{id} id=9"},
      {"DELETE", "/api/v1/packages/1/items/../items/2", 200, "",
       "DELETE /api/v1/packages/{id}/items/{item} id=1 item=2"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Request r = MakeRequest(tc.method, tc.target);
    Recorder w;
    m->ServeHTTP(w, r);
    EXPECT_EQ(w.status, tc.status);
    // Rows served directly expect an empty Location. The backslash row matters because browsers
    // read "/\" at the start of a Location like "//", which would name another host; escaped as
    // "/%5C" it stays a path.
    EXPECT_EQ(w.h.Get("Location"), tc.location);
    // Redirect rows leave body empty, which skips the check; the others must match in full, not
    // just by prefix.
    if (!tc.body.empty()) {
      EXPECT_EQ(w.body, tc.body);
    }
  }
}

TEST(Mux, RewrittenPathIsRouted) {
  auto m = TestMux(false);
  Request r = MakeRequest("GET", "/prefix/healthz");
  // Target still holds "/prefix/healthz", which no pattern here matches, so the expected body
  // appears only if routing follows the changed Path.
  r.Path = "/healthz";  // as a prefix-stripping wrapper leaves it
  Recorder w;
  m->ServeHTTP(w, r);
  EXPECT_EQ(w.body, "GET /healthz");
}

TEST(Mux, BadPatternsThrow) {
  Mux m;
  auto h = [](ResponseWriter&, Request&) {};
  // Makes the first entry of the list below a duplicate.
  m.Handle("GET /a/{id}", h);
  // In order: a duplicate, a path without its leading slash, a wildcard name used twice, a rest
  // wildcard before the end, braces inside a segment, an empty name, and a method with a character
  // HTTP does not allow there.
  for (auto p : {"GET /a/{id}", "GET a", "GET /x/{a}/{a}", "GET /{rest...}/x", "GET /x{y}", "GET /{}", "G@T /"}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(m.Handle(p, h), std::invalid_argument);
  }
  m.Handle("POST /a/{other}", h);  // same shape, another method
}

}  // namespace
}  // namespace tp::http
