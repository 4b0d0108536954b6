// The manuals over HTTP: who lists what, the language chosen, the refusals; and the "API" manual
// against the route table it describes and the codes the sources answer with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "internal/markdown/markdown.h"
#include "internal/server/admin_testing.h"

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

// The text of a source file.
std::string sourceText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream src;
  src << in.rdbuf();
  return src.str();
}

// The root of the repository.
const std::filesystem::path& sourceRoot() {
  static const std::filesystem::path root = std::filesystem::path(TP_SERVER_SOURCE).parent_path().parent_path();
  return root;
}

// The program's sources in these folders of the repository, tests and test helpers left out.
std::vector<std::filesystem::path> programSources(std::initializer_list<std::string_view> dirs) {
  std::vector<std::filesystem::path> out;
  for (std::string_view dir : dirs) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceRoot() / dir)) {
      std::string name = entry.path().filename().string();
      bool source = name.ends_with(".cc") || name.ends_with(".h");
      if (entry.is_regular_file() && source && name.find("_test") == std::string::npos &&
          name.find("testing") == std::string::npos) {
        out.push_back(entry.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The codes the server answers with, read from its sources (a new code there is in this list at
// once): the fixed refusals (a Fixed that carries only a plain text has no code) and the codes
// made where they arise with apierr::New, apierr::NewWithParams or writeCode. The packages whose
// coded errors the handlers hand on as they are count too: the store's and the rights'.
std::map<std::string, std::string> answeredCodes() {
  static const std::regex fixedDef(R"re(^Fixed\s+\w+\s*\{\s*"(\w+\.\w+)"\s*,)re");
  static const std::regex madeHere(
      R"re(^(?:apierr::New(?:WithParams)?\s*\(|writeCode\s*\(\s*w\s*,\s*\d+\s*,)\s*"(\w+\.\w+)")re");
  std::map<std::string, std::string> out;  // code → the first file that makes it
  for (const auto& file : programSources({"internal/server", "internal/store", "internal/perm"})) {
    std::string text = sourceText(file);
    std::string where = std::filesystem::relative(file, sourceRoot()).string();
    // Each candidate is matched on a short stretch from where it starts, not the whole file.
    for (std::string_view start : {"Fixed ", "apierr::New", "writeCode("}) {
      for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        std::string stretch = text.substr(at, 160);
        std::smatch m;
        const std::regex& re = start == "Fixed " ? fixedDef : madeHere;
        if (std::regex_search(stretch, m, re)) out.emplace(m[1], where);
      }
    }
  }
  return out;
}

// The codes that the manual's error lines name, each with the section that names it.
std::map<std::string, std::string> documentedCodes(const std::string& md) {
  static const std::regex code(R"(`([a-z]+\.[a-z][A-Za-z]+)`)");
  std::map<std::string, std::string> out;
  std::istringstream in(md);
  std::string section = "(Allgemeines)";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line.substr(3);
    if (!line.starts_with("- Fehler:")) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), code), end; it != end; ++it) out.emplace((*it)[1], section);
  }
  return out;
}

TEST(DocsAPI, NamesEveryCodeTheServerAnswers) {
  std::map<std::string, std::string> codes = answeredCodes();
  for (const char* known : {"auth.csrfMissing", "translation.jobClosed", "file.missing", "review.ownChanges",
                            "common.invalidJSON", "user.lastAdmin", "perm.fieldNotEditable"}) {
    ASSERT_TRUE(codes.contains(known)) << known << " not found: the sources were not read";
  }
  auto text = docs::Source("API", "de");
  ASSERT_TRUE(text.ok());
  std::vector<std::string> missing;
  for (const auto& [code, file] : codes) {
    if (text->markdown.find("`" + code + "`") == std::string_view::npos) missing.push_back(code + " (" + file + ")");
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(DocsAPI, NamesNoCodeTheSourcesLack) {
  // Any place counts here (module constants, code mappings, answers written by hand): a code the
  // manual names must at least still be written somewhere in the program.
  std::string all;
  for (const auto& file : programSources({"internal", "loginbridge"})) all += sourceText(file);
  ASSERT_NE(all.find("\"auth.csrfMissing\""), std::string::npos) << "the sources were not read";
  auto text = docs::Source("API", "de");
  ASSERT_TRUE(text.ok());
  std::vector<std::string> gone;
  for (const auto& [code, section] : documentedCodes(std::string(text->markdown))) {
    if (all.find("\"" + code + "\"") == std::string::npos) gone.push_back(code + " (" + section + ")");
  }
  EXPECT_EQ(gone, std::vector<std::string>{});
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
