// The manuals over HTTP: who lists what, the language chosen, the refusals; and the "API" manual
// against the route table it describes and the codes the sources answer with.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "internal/apierr/apierr.h"
#include "internal/markdown/markdown.h"
#include "internal/server/admin_testing.h"
#include "internal/server/manual_sources_testing.h"
#include "internal/server/sso.h"

namespace tp::server {
namespace {

struct Docs : AdminFixture {};

TEST_F(Docs, ListsWhatTheCallerMayRead) {
  store::User user = makeUser("editor", "user");
  auto names = [&](const caller& c) {
    auto res = call(c, "GET", "/api/v1/docs");
    EXPECT_EQ(res.status, 200);
    std::vector<std::string> out;
    for (const auto& d : res.json.as_array()) {
      std::string name(d.at("name").as_string());
      std::string langs;
      for (const auto& l : d.at("langs").as_array()) langs += std::string(l.as_string()) + " ";
      out.push_back(name + ": " + langs);
    }
    return out;
  };
  EXPECT_EQ(names(session(user)), (std::vector<std::string>{"REDAKTION: en de fr it es "}));
  EXPECT_EQ(names(browser),
            (std::vector<std::string>{"REDAKTION: en de fr it es ", "ADMIN: en de fr it es ", "API: de "}));
}

TEST_F(Docs, ChoosesTheLanguageAndRefuses) {
  store::User user = makeUser("editor", "user");
  caller plain = session(user);
  caller viewing = session(admin);
  ASSERT_TRUE(live.st().SetImpersonation(auth::HashToken(viewing.cookie.substr(11)), user.ID).ok());
  struct Case {
    const caller* who;
    std::string target;
    int status;
    std::string lang;  // or the error code
    std::string title;
  } const kCases[] = {
      {&browser, "/api/v1/docs/redaktion", 200, "en", "Handbuch für Redakteure"},
      {&browser, "/api/v1/docs/REDAKTION?lang=fr", 200, "fr", "Handbuch für Redakteure"},
      {&browser, "/api/v1/docs/redaktion?lang=pt", 200, "en", "Handbuch für Redakteure"},
      {&browser, "/api/v1/docs/redaktion?lang=de", 200, "de", "Handbuch für Redakteure"},
      {&browser, "/api/v1/docs/API?lang=en", 200, "de", "Interne API"},
      {&browser, "/api/v1/docs/admin?lang=it", 200, "it", "Handbuch für Administration"},
      {&browser, "/api/v1/docs/nope", 404, "common.notFound", ""},
      {&plain, "/api/v1/docs/ADMIN", 403, "auth.adminRequired", ""},
      {&plain, "/api/v1/docs/redaktion?lang=es", 200, "es", "Handbuch für Redakteure"},
      {&viewing, "/api/v1/docs/ADMIN", 403, "auth.adminRequired", ""},
      {&viewing, "/api/v1/docs/API", 403, "auth.adminRequired", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    auto res = call(*c.who, "GET", c.target);
    ASSERT_EQ(res.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(code(res), c.lang);
      continue;
    }
    EXPECT_EQ(res.json.at("lang").as_string(), c.lang);
    EXPECT_EQ(res.json.at("title").as_string(), c.title);
    // The text of that very file, rendered.
    auto src = docs::Source(std::string(res.json.at("name").as_string()), c.lang);
    ASSERT_TRUE(src.ok());
    EXPECT_EQ(src->lang, c.lang);
    EXPECT_EQ(res.json.at("html").as_string(), *markdown::Doc(src->markdown));
  }
}

// The manual's error lines: the codes each section's "Fehler:" line names, and those the general
// part names ("" as the section).
std::map<std::string, std::set<std::string>> errorLines(const std::string& md) {
  static const std::regex code(R"(`([a-z]+\.[a-z][A-Za-z0-9]+)`)");
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(md);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line.substr(3);
    bool general = section.empty() && line.starts_with("- ");
    if (!general && !line.starts_with("- Fehler:")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) out[section].insert((*it)[1]);
  }
  return out;
}

// The codes every route can answer through the request's way to it, named once in the manual's
// general part: the request wrapper's refusals, the reply helpers' (body, path number, not found,
// internal error), the transport's refusal when the request memory is used up, those of every request to the CMS (the
// connection's client and its answers) and of the forwarding to another installation.
const std::set<std::string> kGeneral = {"auth.csrfMissing",
                                        "auth.required",
                                        "auth.adminRequired",
                                        "auth.tokenNotAllowed",
                                        "auth.totpSetupRequired",
                                        "auth.impersonationReadOnly",
                                        "session.accountDeleted",
                                        "session.accountDisabled",
                                        "common.internalError",
                                        "common.busy",
                                        "common.invalidJSON",
                                        "common.invalidParam",
                                        "common.notFound",
                                        "cms.timeout",
                                        "cms.unreachable",
                                        "cms.redirect",
                                        "cms.unauthorized",
                                        "cms.tokenReadOnly",
                                        "cms.forbidden",
                                        "cms.rateLimited",
                                        "cms.httpStatus",
                                        "cms.badResponse",
                                        "cms.notFound",
                                        "cms.conflict",
                                        "cms.rejected",
                                        "cms.notConnected",
                                        "cms.tokenUndecryptable",
                                        "cms.urlInvalid",
                                        "remote.unreachable",
                                        "remote.authFailed",
                                        "scim.refusal"};

// The handlers that answer the sign-in module's codes through ssoErrorCode, which turns some into
// others: what they answer is the code after that mapping.
const std::set<std::string> kSignInMapped = {"ssoLogin", "ssoCallback"};

// A list for a failure message, one entry a line (gtest shows only the first 32 of a vector).
std::string oneALine(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += s + "\n";
  return out;
}

// The sections whose errors come as plain text ("Fehler: keine codierten").
std::set<std::string> plainTextSections(const std::string& md) {
  std::set<std::string> out;
  std::istringstream in(md);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line.substr(3);
    if (line.starts_with("- Fehler: keine codierten")) out.insert(section);
  }
  return out;
}

std::string apiManual() {
  auto text = docs::Source("API", "de");
  EXPECT_TRUE(text.ok());
  return std::string(text->markdown);
}

TEST(DocsAPI, TheSourcesAreReadAsTheyAre) {
  const manual::codeGraph& g = manual::programCodes();
  // Codes made in each way the server makes them: a fixed refusal, apierr::New, a code of the
  // sign-in module, an answer written by hand, a mail server's failure, the CMS client's.
  for (const char* known : {"auth.csrfMissing", "translation.jobClosed", "perm.fieldNotEditable", "sso.exchangeFailed",
                            "publish.blocked", "smtp.connectFailed", "cms.notTavrinCMS", "user.lastAdmin"}) {
    EXPECT_TRUE(g.madeAnywhere.contains(known)) << known << " not found: the sources were not read";
  }
  EXPECT_EQ(oneALine(g.unknown), "") << "code-like texts in places the test does not know";
  // Every route found with its handler, and the handler found among the definitions.
  LiveServer program([](ServerOptions& o) { o.AdminFS = FileTree({{"dist/index.html", "<!doctype html>"}}, "dist/"); });
  std::vector<std::string> patterns, missing;
  for (const auto& [pattern, handler] : manual::routeHandlers()) {
    patterns.push_back(pattern);
    bool found = false;
    for (auto [it, end] = g.byName.equal_range(handler); it != end; ++it)
      found = found || g.fns[it->second].cls == "Server";
    if (!found) missing.push_back(pattern + " " + handler);
  }
  std::vector<std::string> registered = serverTestPeer::muxPatterns(*program.srv);
  std::sort(patterns.begin(), patterns.end());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(patterns, registered);
  EXPECT_EQ(missing, std::vector<std::string>{});
  // A call through a member and through an anonymous helper is followed: the CMS test reaches the
  // client's probe, the sign-in callback the module's token check.
  EXPECT_TRUE(g.reach("Server", "postCMSTest").contains("cms.notTavrinCMS"));
  EXPECT_TRUE(g.reach("Server", "getLookupForms").contains("cms.urlInvalid"));  // each CMS request checks its address
  EXPECT_TRUE(g.reach("Server", "ssoCallback").contains("sso.tokenInvalid"));
  // A helper that answers itself, called as `if (!decode(w, r, req)) return;`, is followed too: the
  // second factor's switch-off makes no code of its own for a body that does not decode.
  EXPECT_TRUE(g.reach("Server", "postTOTPDisable").contains("common.invalidJSON"));
  // The SCIM routes' error body carries no code.
  for (auto [it, end] = g.byName.equal_range("scimErr"); it != end; ++it)
    EXPECT_EQ(g.fns[it->second].body.find("\"code\""), std::string::npos);
  EXPECT_TRUE(g.byName.contains("scimErr"));
  // The calls and codes taken as kept by their callers are still there.
  for (const manual::endedCall& e : manual::kEnds) {
    bool found = false;
    for (auto [it, end] = g.byName.equal_range(e.caller); it != end; ++it)
      for (size_t c : g.fns[it->second].calls)
        found = found || std::string_view(e.callee) == "*" || g.fns[c].name == e.callee;
    EXPECT_TRUE(found) << e.caller << " no longer calls " << e.callee;
  }
  for (const manual::handledCodes& h : manual::kHandles) {
    for (const std::string& text : h.evidence) {
      bool found = false;
      for (auto [it, end] = g.byName.equal_range(h.caller); it != end; ++it)
        found = found || g.fns[it->second].body.find(text) != std::string::npos;
      EXPECT_TRUE(found) << h.caller << " no longer holds " << text;
    }
  }
}

TEST(DocsAPI, EachRouteNamesEveryCodeItCanAnswer) {
  const manual::codeGraph& g = manual::programCodes();
  std::map<std::string, std::set<std::string>> lines = errorLines(apiManual());
  EXPECT_EQ(lines[""], kGeneral) << "the general part names the codes every route can answer";
  std::vector<std::string> missing;
  std::set<std::string> plain = plainTextSections(apiManual());
  for (const auto& [pattern, handler] : manual::routeHandlers()) {
    // The SCIM routes answer in SCIM's error format, without a code.
    if (pattern.find(" /scim/") != std::string::npos) continue;
    // A route the manual gives plain-text errors writes no coded answer itself.
    if (plain.contains(pattern)) {
      for (auto [it, end] = g.byName.equal_range(handler); it != end; ++it) {
        const manual::fnDef& d = g.fns[it->second];
        for (const char* writer : {"replyErr(", "writeError(", "writeCode(", "writeJSON("})
          EXPECT_EQ(d.cls != "Server" || d.body.find(writer) == std::string::npos, true) << pattern << ": " << writer;
      }
      continue;
    }
    std::set<std::string> codes = g.reach("Server", handler);
    if (kSignInMapped.contains(handler)) {
      std::set<std::string> mapped;
      for (const std::string& c : codes)
        mapped.insert(c.starts_with("sso.") ? ssoErrorCode(apierr::New(c, "failed")) : c);
      codes = mapped;
    }
    const std::set<std::string>& named = lines[pattern];
    for (const std::string& c : codes)
      if (!kGeneral.contains(c) && !named.contains(c)) missing.push_back(pattern + ": " + c);
  }
  EXPECT_EQ(oneALine(missing), "");
}

TEST(DocsAPI, NamesNoCodeTheSourcesLack) {
  const manual::codeGraph& g = manual::programCodes();
  std::vector<std::string> gone;
  for (const auto& [section, codes] : errorLines(apiManual()))
    for (const std::string& c : codes)
      if (!g.madeAnywhere.contains(c)) gone.push_back((section.empty() ? "(Allgemeines)" : section) + ": " + c);
  EXPECT_EQ(oneALine(gone), "");
}

// One section of the "API" manual: its heading and its access line.
struct apiSection {
  std::string pattern;
  std::string access;
};

std::vector<apiSection> apiSections() {
  auto text = docs::Source("API", "de");
  EXPECT_TRUE(text.ok());
  std::vector<apiSection> out;
  std::string md(text->markdown);
  static const std::regex heading(R"(^## (.+)$)"), access(R"(^- Zugang: (.+)$)");
  std::istringstream in(md);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, heading))
      out.push_back({m[1], ""});
    else if (std::regex_match(line, m, access) && !out.empty() && out.back().access.empty())
      out.back().access = m[1];
  }
  return out;
}

// The access line a route of the request wrapper has in the manual.
std::string accessLine(const routeEntry& e) {
  static const char* const kLevel[] = {"öffentlich", "angemeldete Benutzer", "Administratoren"};
  std::string opts;
  for (auto [flag, text] : {std::pair{allowWithout2FA, "ohne eingerichtete Zwei-Faktor-Anmeldung"},
                            std::pair{allowWhileImpersonating, "schreibt auch beim Ansehen als anderer Benutzer"},
                            std::pair{sessionOnly, "nur mit Sitzung, nicht mit API-Token"}})
    if (e.flags & flag) opts += (opts.empty() ? "" : "; ") + std::string(text);
  return std::string(kLevel[e.level]) + ". Optionen: " + (opts.empty() ? "keine" : opts) + ".";
}

TEST(DocsAPI, OneSectionPerRegisteredRouteInTableOrder) {
  // A program that carries a front end, so that its routes are registered too.
  LiveServer program([](ServerOptions& o) { o.AdminFS = FileTree({{"dist/index.html", "<!doctype html>"}}, "dist/"); });
  std::vector<apiSection> sections = apiSections();
  std::vector<std::string> documented;
  for (const apiSection& s : sections) documented.push_back(s.pattern);
  EXPECT_EQ(documented, serverTestPeer::muxPatterns(*program.srv));
  // The routes of the request wrapper say their access and options as the table has them; the
  // others say that they are reached directly or through the SCIM token.
  std::map<std::string, std::string> access;
  for (const routeEntry& e : serverTestPeer::routeTable(*program.srv)) access[e.pattern] = accessLine(e);
  for (const apiSection& s : sections) {
    SCOPED_TRACE(s.pattern);
    auto it = access.find(s.pattern);
    if (it != access.end()) {
      EXPECT_EQ(s.access, it->second);
    } else {
      std::string want = s.pattern.find(" /scim/") != std::string::npos ? "SCIM-Token" : "direkt";
      EXPECT_EQ(s.access, want + ". Optionen: keine.");
    }
  }
}

}  // namespace
}  // namespace tp::server
