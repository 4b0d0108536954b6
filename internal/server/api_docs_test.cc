// The manuals over HTTP: who lists what, the language chosen, the refusals; and the "API" manual
// against the route table it describes and the codes the sources answer with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "docs/docs.h"
#include "internal/apierr/apierr.h"
#include "internal/markdown/markdown.h"
#include "internal/server/admin_testing.h"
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

// ---- The codes each route can answer, read from the sources ----
//
// The program's sources (every folder that makes codes: the server, the store, the rights, the
// CMS client, mail, the sign-in module, ...) are read as text. They are clang-formatted, so a
// definition at namespace scope starts in the first column and ends with a "}" there, and a
// member defined inside its class starts two columns in and ends with a "}" there. For each
// function the test notes the codes it makes and the functions it may call; a route can answer
// every code of its handler and of everything that handler calls, followed to the end. A call is
// followed by name: "f(" to the free functions f and the methods f of the caller's own class;
// "x.f(" and "x->f(" to the methods f of every class whose definition (or whose base's) the
// caller's file sees through its includes, as the compiler must; "N::f(" to those of namespace or
// class N; "&C::f" to the method f of C. Functions of an anonymous namespace and static ones are
// reached only from their own file. Three things end a chain: a call right after "!" (it only
// asks whether the call failed), a function that returns a plain value (a flag, a text, a view:
// no error, result or reply that holds one; `handsOn`), and the calls and codes listed in kEnds
// and kHandles, each with its reason and checked against the caller's text. This finds codes a
// route never answers in practice (a branch it never takes) but follows every chain of calls the
// sources hold.

// Where a literal that looks like a code ("area.name") stands, by the text before it: in the making
// of an answer's error code, or named for another purpose. A literal in neither list fails the test,
// so that a new way of making a code is taught to it rather than passed over.
const std::vector<std::regex>& makingForms() {
  static const std::vector<std::regex> forms = [] {
    std::vector<std::regex> out;
    for (const char* re : {
             R"((?:apierr::New|apierr::NewWithParams|newError|wrapf|smtpErr)\(\s*$)",  // the coded errors' makers
             R"(writeCode\(\s*w,\s*\d+,\s*$)",                                         // an answer written at once
             R"(ssoFail\(\s*w,\s*$)",             // the sign-in's redirect with its code
             R"(\{\s*"code",\s*$)",               // an error body written by hand
             R"(\breturn\s+$)",                   // a function that gives a code (the sign-in's mapping)
             R"(\b(?:code|\w+Refused)\s*=\s*$)",  // a code kept in a variable until it is answered
         })
      out.emplace_back(re);
    return out;
  }();
  return forms;
}
// A code made as the cause kept in a package's publish error (shown in the package, not answered).
const std::regex& keptCause() {
  static const std::regex re(R"(\bpublishFailed\([^;]*apierr::New\(\s*$)");
  return re;
}

const std::vector<std::regex>& otherForms() {
  static const std::vector<std::regex> forms = [] {
    std::vector<std::regex> out;
    for (const char* re : {
             R"(\b(?:audit|auditAs|pkgAudit|publishAudit|auditSystem)\([^;]*$)",  // audit actions
             R"(\b[Aa]ction\s*=[^;]*$)",
             R"(\b(?:emitPackage|emit)\(\s*$)",
             R"(\bType\s*==?\s*$)",
             R"(\bEvents?\b[^;]*$)",  // events
             R"(==\s*$)",
             R"(HasCode\([^;]*$)",
             R"(std::string_view c : \{[^}]*$)",  // a code read, not made
             R"(\bproblem\([^;]*$)",
             R"(\bwarn\([^;]*$)",
             R"(\bNote\s*=\s*$)",
             R"(\breason\s*=[^;]*$)",
             R"(\bpe\.Code\s*=[^;]*$)",
             R"("error_code"\]\s*=[^;]*$)",  // parts of a 200 answer
             R"(\n\s*\{\s*$)",
             R"(\{\{\s*$)",
             R"(actionWords\{"\w+",\s*$)",  // rows of a table
             R"(\bOpen\(\s*$)",
             R"(/\s*$)",
             R"(\bfile\(\s*$)",
             R"(\bname\s*=\s*$)",
             R"(\bpath\s*=[^;]*$)",
             R"(checkClientData\([^;]*$)",
             R"(Loop\s*=\s*$)",
             R"(Key\s*=\s*$)",  // files, names, keys
             R"(\bFixed\s+\w+\s*\{\s*$)",
             R"(\bCode\w+\s*=\s*$)",  // the constants (counted where used)
         })
      out.emplace_back(re);
    return out;
  }();
  return forms;
}

// Calls whose failure the caller keeps to itself, read from the callers: the call's codes do not
// reach the caller's route. "*" stands for every call of that caller. The test checks that each
// caller still makes such a call.
struct endedCall {
  const char* caller;
  const char* callee;
  const char* why;
};
const endedCall kEnds[] = {
    {"routes", "*", "the route table registers the handlers; it calls none of them"},
    {"scimRoutes", "*", "the same for the SCIM routes"},
    {"packageOut", "canApprove", "the package view names the refusal in approve_reason"},
    {"packageOut", "unsatisfiable", "the package view names it under unsatisfiable"},
    {"collectionsFrom", "*", "the collection cache keeps a failed read as no list"},
    {"editorMeta", "*", "the editor's part of an item view carries a failed read as its error"},
    {"treeOf", "*", "a failed page tree goes to the view's tree_error"},
    {"postMailRetry", "ProcessMail", "the queue runs in the background; a mail that fails stays queued"},
    {"notificationStream", "Send", "the event stream's own writer, named like the mail sender's"},
    {"importWorkspace", "checkChain", "an invalid chain becomes the import's warning config.chainInvalid"},
    {"importWorkspace", "checkMounts", "a mount that fails its check becomes a warning of the import"},
    {"connectionStatus", "probeFor", "a failed probe is answered 200 with its code in error_code"},
    {"logoutURL", "*", "a logout address that cannot be made is left out of the sign-out's answer"},
};

// Codes a caller's calls give that do not reach its route: the caller handles them, or asks in a
// way that rules them out. The test checks that the caller's text still shows it (`evidence`).
struct handledCodes {
  const char* caller;
  std::set<std::string> codes;
  std::vector<std::string> evidence;
  const char* why;
};
const handledCodes kHandles[] = {
    {"checkOne",
     {"cms.notFound", "package.objectUnknown", "workspace.outsideMounts"},
     {R"(HasCode(loaded.error(), "cms.notFound"))", R"(HasCode(loaded.error(), "package.objectUnknown"))",
      R"(HasCode(loaded.error(), "workspace.outsideMounts"))"},
     "the pre-publish check turns them into the object's problems"},
    {"rejectPackage",
     {"review.alreadyApproved"},
     {"approvals, false)"},
     "a rejection asks canApprove without the test for an approval already given"},
};

bool endsCall(const std::string& caller, const std::string& callee) {
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](const endedCall& e) {
    return caller == e.caller && (callee == e.callee || std::string_view(e.callee) == "*");
  });
}

bool handles(const std::string& caller, const std::string& code) {
  return std::any_of(std::begin(kHandles), std::end(kHandles),
                     [&](const handledCodes& h) { return caller == h.caller && h.codes.contains(code); });
}

struct fnDef {
  std::string name, cls, ns, file;
  bool local = false;           // anonymous namespace or static: reached only from its file
  bool passes = true;           // can hand on the codes of what it calls (handsOn)
  std::string body;             // from the header's line to the closing brace
  std::set<std::string> made;   // codes made here
  std::set<std::string> codes;  // codes made here or by what it calls
  std::vector<size_t> calls;    // the definitions it may call
};

struct classDef {
  std::string name, ns, file;
  std::vector<std::string> bases;
};

// The text with comments dropped, string literals kept (raw ones emptied) and character literals
// blanked, so that braces and quotes inside them do not count. A quote after a digit separates
// digits (1'000); after a letter it opens a character literal (U' ').
std::string withoutComments(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "//") == 0) {
      i = t.find('\n', i);
      if (i == std::string::npos) break;
    } else if (t.compare(i, 2, "/*") == 0) {
      i = t.find("*/", i + 2) + 2;
    } else if (t[i] == 'R' && t.compare(i, 2, "R\"") == 0 && (i == 0 || !(std::isalnum(t[i - 1]) || t[i - 1] == '_'))) {
      size_t open = t.find('(', i);
      std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      i = t.find(close, open) + close.size();
      out += "\"\"";
    } else if (t[i] == '"' || (t[i] == '\'' && (i == 0 || !std::isdigit(static_cast<unsigned char>(t[i - 1]))))) {
      size_t j = i + 1;
      while (t[j] != t[i]) j += t[j] == '\\' ? 2 : 1;
      out += t[i] == '"' ? t.substr(i, j + 1 - i) : "' '";
      i = j + 1;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// The text with the contents of string literals removed.
std::string withoutStrings(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    out += t[i];
    if (t[i] != '"') continue;
    size_t j = i + 1;
    while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
    out += '"';
    i = j;
  }
  return out;
}

bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls found(position of the opening quote, code) for every literal shaped like a code:
// "area.name", a lower-case area, a full stop and a name in lower camel case.
template <class F>
void forEachCode(const std::string& text, F&& found) {
  for (size_t at = text.find('"'); at != std::string::npos;) {
    size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return;
    std::string_view s(text.data() + at + 1, end - at - 1);
    size_t dot = s.find('.');
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    bool shaped = dot != std::string_view::npos && dot > 0 && dot + 1 < s.size() && lower(s[dot + 1]);
    for (size_t i = 0; shaped && i < s.size(); ++i)
      shaped = i < dot ? lower(s[i]) : i == dot || std::isalnum(static_cast<unsigned char>(s[i]));
    if (shaped) found(at, std::string(s));
    at = text.find('"', end + 1);
  }
}

struct codeGraph {
  std::vector<fnDef> fns;
  std::multimap<std::string, size_t> byName;
  std::map<std::string, std::string> constants;  // Fixed and code constants: name → code
  std::multimap<std::string, classDef> classes;  // by name
  std::map<std::string, std::string> files;      // file → its text without comments
  std::set<std::string> madeAnywhere;            // every code some source makes
  std::vector<std::string> unknown;              // code-like literals in no known place

  void read(const std::filesystem::path& path) {
    const std::string file = std::filesystem::relative(path, sourceRoot()).string();
    const std::string text = withoutComments(sourceText(path));
    files[file] = text;
    // Matched on a short stretch from where each candidate starts: std::regex over whole files
    // is slow.
    auto stretches = [&](std::string_view start, size_t n, const std::regex& re, auto&& found) {
      for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        std::string stretch = text.substr(at, n);
        std::smatch m;
        bool wordStart = at == 0 || !(isIdent(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '>');
        if (wordStart && std::regex_search(stretch, m, re, std::regex_constants::match_continuous)) found(m);
      }
    };
    static const std::regex include(R"re(#include "([^"]+)")re");
    stretches("#include \"", 200, include, [&](const std::smatch& m) { includesOf[file].push_back(m[1]); });
    static const std::regex holder(
        R"((?:struct|class)\s+(\w+)[^{;]*\{[^{}]*\n\s+(?:Err|Result<[^;]*>|apierr::Error)\s+\w+[^;]*;)");
    for (std::string_view start : {"struct ", "class "})
      stretches(start, 1500, holder, [&](const std::smatch& m) { carriers.insert(m[1]); });
    static const std::regex fixed(R"re(Fixed\s+(\w+)\s*\{\s*"([a-z]+\.[a-z][A-Za-z0-9]+)")re");
    static const std::regex named(R"re((Code\w+)\s*=\s*"([a-z]+\.[a-z][A-Za-z0-9]+)")re");
    stretches("Fixed ", 200, fixed, [&](const std::smatch& m) {
      constants[m[1]] = m[2];
      madeAnywhere.insert(m[2]);
    });
    stretches("Code", 200, named, [&](const std::smatch& m) {
      constants[m[1]] = m[2];
      madeAnywhere.insert(m[2]);
    });
    forEachCode(text, [&](size_t at, const std::string& code) {
      std::string before = text.substr(at < 100 ? 0 : at - 100, at < 100 ? at : 100);
      auto any = [&](const std::vector<std::regex>& forms) {
        return std::any_of(forms.begin(), forms.end(),
                           [&](const std::regex& re) { return std::regex_search(before, re); });
      };
      if (!any(makingForms()) && !any(otherForms())) {
        size_t nl = before.rfind('\n');
        unknown.push_back(file + ": " + before.substr(nl == std::string::npos ? 0 : nl + 1) + "\"" + code + "\"");
      }
    });
    parse(file, text);
  }

  // The definitions of one file, line by line (see above).
  void parse(const std::string& file, const std::string& text) {
    static const std::regex sig(R"(^(?:[\w:<>,*&~\[\]]+\s+)*?((?:\w+::)*)(~?\w+)\s*\()");
    static const std::regex member(R"(^  (?:[\w:<>,*&~\[\]]+\s+)*?(~?\w+)\s*\()");
    static const std::regex lambda(R"(^(?:[\w:<>,*& ]+\s+)?(\w+)\s*=\s*\[)");
    static const std::regex cls(
        R"(^(?:template\s*<.*>\s*)?(?:class|struct)\s+(\w+)(?:\s+final)?\s*(?::\s*([^{]*))?\{\s*$)");
    static const std::regex ns(R"(^namespace\s*([\w:]*)\s*\{)");
    static const std::set<std::string> keywords = {"if",       "for",     "while",    "switch",        "catch",
                                                   "return",   "sizeof",  "decltype", "static_assert", "alignof",
                                                   "noexcept", "requires"};
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> spaces;  // open namespaces; "" for an anonymous one
    std::string inClass;              // the class whose body is open, or ""
    auto nsName = [&] {
      std::string out;
      for (const std::string& s : spaces)
        if (!s.empty()) out += (out.empty() ? "" : "::") + s;
      return out;
    };
    auto anonymous = [&] { return std::find(spaces.begin(), spaces.end(), "") != spaces.end(); };
    // A definition whose header starts at line i: its lines up to the closing brace in column
    // `indent`, or none for a declaration. Returns the index of its last line.
    auto take = [&](size_t i, const std::string& name, const std::string& owner, bool local, size_t indent) {
      size_t j = i;
      while (j < lines.size()) {
        std::string_view l = lines[j];
        while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
        if (l.ends_with(";") && l.find('{') == std::string_view::npos) return j;  // a declaration
        if (l.ends_with("{") || (l.ends_with("}") && l.find('{') != std::string_view::npos)) break;
        ++j;
      }
      size_t last = j;
      std::string_view l = lines[j];
      bool oneLine = !l.ends_with("{") && std::count(l.begin(), l.end(), '{') == std::count(l.begin(), l.end(), '}');
      if (!oneLine) {
        std::string close = std::string(indent, ' ') + "}";
        for (last = j + 1; last < lines.size(); ++last) {
          if (lines[last].starts_with(close)) break;
        }
      }
      fnDef d{.name = name, .cls = owner, .ns = nsName(), .file = file, .local = local};
      for (size_t k = i; k <= last && k < lines.size(); ++k) d.body += lines[k] + "\n";
      byName.emplace(name, fns.size());
      fns.push_back(std::move(d));
      return last;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::smatch m;
      if (!inClass.empty()) {
        if (line.starts_with("};")) {
          inClass.clear();
        } else if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ' && line.find('(') != std::string::npos &&
                   std::regex_search(line, m, member) && !keywords.contains(m[1]) &&
                   line.substr(0, line.find('(')).find('=') == std::string::npos) {
          i = take(i, m[1], inClass, anonymous(), 2);
        }
        continue;
      }
      if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || line[0] == '#') continue;
      bool call = line.find('(') != std::string::npos;
      if (line.starts_with("namespace") && std::regex_search(line, m, ns)) {
        spaces.push_back(m[1]);
      } else if (line.starts_with("}")) {
        if (!spaces.empty() && line.find_first_not_of(" }") == std::string::npos) spaces.pop_back();
      } else if ((line.starts_with("class ") || line.starts_with("struct ") || line.starts_with("template")) &&
                 std::regex_search(line, m, cls)) {
        inClass = m[1];
        classDef c{m[1], nsName(), file, {}};
        std::string bases = m[2];
        static const std::regex word(R"([\w:]+)");
        for (std::sregex_iterator it(bases.begin(), bases.end(), word), end; it != end; ++it) {
          std::string b = it->str();
          if (b == "public" || b == "private" || b == "protected" || b == "virtual") continue;
          c.bases.push_back(b.substr(b.rfind(':') == std::string::npos ? 0 : b.rfind(':') + 1));
        }
        classes.emplace(c.name, c);
      } else if (line.starts_with("using ") || line.starts_with("template <") || line.starts_with("extern ")) {
        continue;
      } else if (call && std::regex_search(line, m, sig) && !keywords.contains(m[2]) &&
                 line.substr(0, line.find('(')).find('=') == std::string::npos) {
        std::string q = m[1];
        if (!q.empty()) q = q.substr(0, q.size() - 2);
        if (q.rfind("::") != std::string::npos) q = q.substr(q.rfind("::") + 2);
        i = take(i, m[2], q, anonymous() || (q.empty() && line.starts_with("static ")), 0);
      } else if (line.find("= [") != std::string::npos && std::regex_search(line, m, lambda) && !line.ends_with(";")) {
        i = take(i, m[1], "", true, 0);
      }
    }
  }

  // The codes a definition makes itself.
  void codesOf(fnDef& d) {
    forEachCode(d.body, [&](size_t at, const std::string& code) {
      std::string before = d.body.substr(at < 100 ? 0 : at - 100, at < 100 ? at : 100);
      if (std::regex_search(before, keptCause())) return;
      const auto& forms = makingForms();
      if (std::any_of(forms.begin(), forms.end(),
                      [&](const std::regex& re) { return std::regex_search(before, re); })) {
        d.made.insert(code);
        madeAnywhere.insert(code);
      }
    });
    std::string code = withoutStrings(d.body);
    for (size_t i = 0; i < code.size();) {
      if (!isIdent(code[i]) || (i > 0 && isIdent(code[i - 1]))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < code.size() && isIdent(code[j])) ++j;
      if (auto c = constants.find(code.substr(i, j - i)); c != constants.end()) d.made.insert(c->second);
      i = j;
    }
  }

  // The project files each file includes, and their closure.
  std::map<std::string, std::vector<std::string>> includesOf;
  std::map<std::string, std::set<std::string>> closures;
  std::set<std::string> carriers;  // the types that hold an error (a reply with its failure)

  // The file and every project file it includes, directly or not: what its code can see.
  const std::set<std::string>& seenFrom(const std::string& file) {
    auto [it, fresh] = closures.try_emplace(file);
    if (!fresh) return it->second;
    std::set<std::string> out = {file};
    std::vector<std::string> todo = {file};
    while (!todo.empty()) {
      std::string f = todo.back();
      todo.pop_back();
      auto inc = includesOf.find(f);
      if (inc == includesOf.end()) continue;
      for (const std::string& i : inc->second)
        if (out.insert(i).second) todo.push_back(i);
    }
    return closures[file] = std::move(out);
  }

  // Whether code in `file` can call a method of class c of namespace ns: the class's definition
  // (or, for a call through an interface, its base's) is in a file the caller sees. A class
  // whose definition the reader did not find counts as seen.
  bool canSee(const std::string& file, const std::string& c, const std::string& ns) {
    const std::set<std::string>& seen = seenFrom(file);
    bool known = false;
    for (auto [it, end] = classes.equal_range(c); it != end; ++it) {
      if (it->second.ns != ns) continue;
      known = true;
      if (seen.contains(it->second.file)) return true;
      for (const std::string& b : it->second.bases)
        if (b != c && canSee(file, b, ns)) return true;
    }
    return !known;
  }

  // The definitions a call in d may reach. A call right after "!" only asks whether it failed and
  // hands no code on.
  void callsOf(fnDef& d) {
    std::string code = withoutStrings(d.body.substr(d.body.find('{') == std::string::npos ? 0 : d.body.find('{')));
    std::set<size_t> out;
    auto seen = [&](const std::string& c, const std::string& ns) { return canSee(d.file, c, ns); };
    auto visible = [&](const fnDef& c) { return !c.local || c.file == d.file; };
    auto ownClass = [&](const fnDef& c) { return !c.cls.empty() && c.cls == d.cls && c.ns == d.ns; };
    for (size_t p = code.find('('); p != std::string::npos; p = code.find('(', p + 1)) {
      size_t e = p;
      while (e > 0 && std::isspace(static_cast<unsigned char>(code[e - 1]))) --e;
      if (e > 0 && code[e - 1] == '>') {  // template arguments
        int depth = 0;
        size_t k = e;
        while (k > 0) {
          char ch = code[--k];
          if (ch == '>') ++depth;
          if (ch == '<' && --depth == 0) break;
          if (ch == ';' || ch == '{' || ch == '}') break;
        }
        if (depth != 0) continue;
        e = k;
      }
      size_t b = e;
      while (b > 0 && isIdent(code[b - 1])) --b;
      if (b == e || std::isdigit(static_cast<unsigned char>(code[b]))) continue;
      auto [from, to] = byName.equal_range(code.substr(b, e - b));
      if (from == to) continue;
      size_t start = b;                                   // where the call expression starts: before "x." or "N::"
      if (b >= 2 && code.compare(b - 2, 2, "::") == 0) {  // N::f(
        size_t q = b - 2;
        while (q > 0 && isIdent(code[q - 1])) --q;
        std::string qual = code.substr(q, b - 2 - q);
        if (q > 0 && code[q - 1] == '!') continue;
        for (auto it = from; it != to; ++it) {
          const fnDef& c = fns[it->second];
          std::string last = c.ns.substr(c.ns.rfind(':') == std::string::npos ? 0 : c.ns.rfind(':') + 1);
          if (visible(c) && (c.cls == qual || (c.cls.empty() && last == qual))) out.insert(it->second);
        }
        continue;
      }
      bool member = (b >= 1 && code[b - 1] == '.') || (b >= 2 && code.compare(b - 2, 2, "->") == 0);
      if (member) {
        start = b - (code[b - 1] == '.' ? 1 : 2);
        while (start > 0 && isIdent(code[start - 1])) --start;
      }
      if (start > 0 && code[start - 1] == '!') continue;
      for (auto it = from; it != to; ++it) {
        const fnDef& c = fns[it->second];
        if (!visible(c)) continue;
        if (member ? (!c.cls.empty() && (ownClass(c) || seen(c.cls, c.ns))) : (c.cls.empty() || ownClass(c)))
          out.insert(it->second);
      }
    }
    for (size_t at = code.find('&'); at != std::string::npos; at = code.find('&', at + 1)) {  // &C::f
      size_t q = at + 1, m = q;
      while (m < code.size() && isIdent(code[m])) ++m;
      if (m == q || code.compare(m, 2, "::") != 0) continue;
      size_t n = m + 2, e = n;
      while (e < code.size() && isIdent(code[e])) ++e;
      for (auto [f, t] = byName.equal_range(code.substr(n, e - n)); f != t; ++f)
        if (fns[f->second].cls == code.substr(q, m - q)) out.insert(f->second);
    }
    d.calls.assign(out.begin(), out.end());
  }

  // Whether a definition can hand a code it is given on: by what it returns (an error, a result,
  // or a type the text does not show), through an error it fills in, or by writing the answer.
  // One that returns a plain value (a flag, a text, a view) ends the codes of what it calls.
  bool handsOn(const fnDef& d) const {
    static const std::regex carrier(R"(Err|Result|Error|ResponseWriter|auto|function|Func|Fetched|[Oo]utcome)");
    std::string header = d.body.substr(0, d.body.find('{'));
    if (std::regex_search(header, carrier)) return true;
    return std::any_of(carriers.begin(), carriers.end(), [&](const std::string& t) { return hasWord(header, t); });
  }

  // Whether text holds the word w.
  static bool hasWord(const std::string& text, const std::string& w) {
    for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
      if ((at == 0 || !isIdent(text[at - 1])) && (at + w.size() >= text.size() || !isIdent(text[at + w.size()])))
        return true;
    }
    return false;
  }

  // Every code each definition can hand on: its own and those of all it calls, but for the calls a
  // caller is known to end (kEnds) and the codes it is known to handle (kHandles).
  void settle() {
    for (fnDef& d : fns) d.passes = handsOn(d);
    bool changed = true;
    while (changed) {
      changed = false;
      for (fnDef& d : fns) {
        std::set<std::string> all = d.made;
        for (size_t c : d.passes ? d.calls : std::vector<size_t>{}) {
          const fnDef& callee = fns[c];
          if (endsCall(d.name, callee.name)) continue;
          for (const std::string& code : callee.codes)
            if (!handles(d.name, code)) all.insert(code);
        }
        if (all.size() != d.codes.size()) {
          d.codes = std::move(all);
          changed = true;
        }
      }
    }
  }

  // The codes the definitions of `cls`::`name` can hand on.
  std::set<std::string> reach(const std::string& cls, const std::string& name) const {
    std::set<std::string> codes;
    for (auto [it, end] = byName.equal_range(name); it != end; ++it)
      if (fns[it->second].cls == cls) codes.insert(fns[it->second].codes.begin(), fns[it->second].codes.end());
    return codes;
  }
};

// The program's sources read once: every folder that makes codes (the fake CMS, tests and test
// helpers left out).
const codeGraph& programCodes() {
  static const codeGraph g = [] {
    codeGraph g;
    for (const auto& file : programSources({"internal", "loginbridge"})) {
      std::string name = file.filename().string();
      if (name.starts_with("fake") || name.starts_with("fuzz_")) continue;
      g.read(file);
    }
    for (fnDef& d : g.fns) g.codesOf(d);
    for (fnDef& d : g.fns) g.callsOf(d);
    g.settle();
    return g;
  }();
  return g;
}

// Each route of the program with the handler it is registered with, read from the registrations
// (the route table and the SCIM routes).
std::vector<std::pair<std::string, std::string>> routeHandlers() {
  static const std::regex row(
      R"re("((?:GET|POST|PUT|PATCH|DELETE) /[^"]*)"[^;]*?(?:&Server::(\w+)|\{ (\w+)\(w, r\); \}|(adminHandler)\(\)))re");
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* file : {"internal/server/routes.cc", "internal/server/scim.cc"}) {
    std::string text = withoutComments(sourceText(sourceRoot() / file));
    for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
      std::string h = (*it)[2].matched ? (*it)[2] : (*it)[3].matched ? (*it)[3] : (*it)[4];
      out.emplace_back((*it)[1], h);
    }
  }
  return out;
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
  const codeGraph& g = programCodes();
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
  for (const auto& [pattern, handler] : routeHandlers()) {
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
  // The SCIM routes' error body carries no code.
  for (auto [it, end] = g.byName.equal_range("scimErr"); it != end; ++it)
    EXPECT_EQ(g.fns[it->second].body.find("\"code\""), std::string::npos);
  EXPECT_TRUE(g.byName.contains("scimErr"));
  // The calls and codes taken as kept by their callers are still there.
  for (const endedCall& e : kEnds) {
    bool found = false;
    for (auto [it, end] = g.byName.equal_range(e.caller); it != end; ++it)
      for (size_t c : g.fns[it->second].calls)
        found = found || std::string_view(e.callee) == "*" || g.fns[c].name == e.callee;
    EXPECT_TRUE(found) << e.caller << " no longer calls " << e.callee;
  }
  for (const handledCodes& h : kHandles) {
    for (const std::string& text : h.evidence) {
      bool found = false;
      for (auto [it, end] = g.byName.equal_range(h.caller); it != end; ++it)
        found = found || g.fns[it->second].body.find(text) != std::string::npos;
      EXPECT_TRUE(found) << h.caller << " no longer holds " << text;
    }
  }
}

TEST(DocsAPI, EachRouteNamesEveryCodeItCanAnswer) {
  const codeGraph& g = programCodes();
  std::map<std::string, std::set<std::string>> lines = errorLines(apiManual());
  EXPECT_EQ(lines[""], kGeneral) << "the general part names the codes every route can answer";
  std::vector<std::string> missing;
  std::set<std::string> plain = plainTextSections(apiManual());
  for (const auto& [pattern, handler] : routeHandlers()) {
    // The SCIM routes answer in SCIM's error format, without a code.
    if (pattern.find(" /scim/") != std::string::npos) continue;
    // A route the manual gives plain-text errors writes no coded answer itself.
    if (plain.contains(pattern)) {
      for (auto [it, end] = g.byName.equal_range(handler); it != end; ++it) {
        const fnDef& d = g.fns[it->second];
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
  const codeGraph& g = programCodes();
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
