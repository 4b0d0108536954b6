// The reader of the program's sources (manual_sources_testing.h).
#include "internal/server/manual_sources_testing.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace tp::server::manual {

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

namespace {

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

bool endsCall(const std::string& caller, const std::string& callee) {
  return std::any_of(kEnds.begin(), kEnds.end(), [&](const endedCall& e) {
    return caller == e.caller && (callee == e.callee || std::string_view(e.callee) == "*");
  });
}

bool handles(const std::string& caller, const std::string& code) {
  return std::any_of(kHandles.begin(), kHandles.end(),
                     [&](const handledCodes& h) { return caller == h.caller && h.codes.contains(code); });
}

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

}  // namespace

const std::vector<endedCall> kEnds = {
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

const std::vector<handledCodes> kHandles = {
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

void codeGraph::read(const std::string& file, const std::string& source) {
  const std::string text = withoutComments(source);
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

// The definitions of one file, line by line (as manual_sources_testing.h says).
void codeGraph::parse(const std::string& file, const std::string& text) {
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
void codeGraph::codesOf(fnDef& d) {
  forEachCode(d.body, [&](size_t at, const std::string& code) {
    std::string before = d.body.substr(at < 100 ? 0 : at - 100, at < 100 ? at : 100);
    if (std::regex_search(before, keptCause())) return;
    const auto& forms = makingForms();
    if (std::any_of(forms.begin(), forms.end(), [&](const std::regex& re) { return std::regex_search(before, re); })) {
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

// The file and every project file it includes, directly or not: what its code can see.
const std::set<std::string>& codeGraph::seenFrom(const std::string& file) {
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
bool codeGraph::canSee(const std::string& file, const std::string& c, const std::string& ns) {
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
// hands no code on, unless the callee writes the answer itself (`if (!helper(w)) return;`) or
// fills in an error the caller passes (`if (!parse(x, e)) return replyErr(w, e);`).
void codeGraph::callsOf(fnDef& d) {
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
      bool asked = q > 0 && code[q - 1] == '!';
      for (auto it = from; it != to; ++it) {
        const fnDef& c = fns[it->second];
        if (asked && !writesAnswer(c) && !fillsError(c)) continue;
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
    bool asked = start > 0 && code[start - 1] == '!';
    for (auto it = from; it != to; ++it) {
      const fnDef& c = fns[it->second];
      if (!visible(c) || (asked && !writesAnswer(c) && !fillsError(c))) continue;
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
bool codeGraph::handsOn(const fnDef& d) const {
  static const std::regex carrier(R"(Err|Result|Error|ResponseWriter|auto|function|Func|Judge|Fetched|[Oo]utcome)");
  std::string header = d.body.substr(0, d.body.find('{'));
  if (std::regex_search(header, carrier)) return true;
  return std::any_of(carriers.begin(), carriers.end(), [&](const std::string& t) { return hasWord(header, t); });
}

// Whether a definition takes the response writer: it may answer the request itself.
bool codeGraph::writesAnswer(const fnDef& d) { return hasWord(d.body.substr(0, d.body.find('{')), "ResponseWriter"); }

// Whether a definition takes an error to fill in (a parameter "Err&" or "Err*" that is not const).
bool codeGraph::fillsError(const fnDef& d) {
  static const std::regex out(R"((const\s+)?\bErr\s*[&*])");
  std::string header = d.body.substr(0, d.body.find('{'));
  for (std::sregex_iterator it(header.begin(), header.end(), out), end; it != end; ++it)
    if (!(*it)[1].matched) return true;
  return false;
}

// Whether text holds the word w.
bool codeGraph::hasWord(const std::string& text, const std::string& w) {
  for (size_t at = text.find(w); at != std::string::npos; at = text.find(w, at + 1)) {
    if ((at == 0 || !isIdent(text[at - 1])) && (at + w.size() >= text.size() || !isIdent(text[at + w.size()])))
      return true;
  }
  return false;
}

// Every code each definition can hand on: its own and those of all it calls, but for the calls a
// caller is known to end (kEnds) and the codes it is known to handle (kHandles).
void codeGraph::settle() {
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
std::set<std::string> codeGraph::reach(const std::string& cls, const std::string& name) const {
  std::set<std::string> codes;
  for (auto [it, end] = byName.equal_range(name); it != end; ++it)
    if (fns[it->second].cls == cls) codes.insert(fns[it->second].codes.begin(), fns[it->second].codes.end());
  return codes;
}

void codeGraph::finish() {
  for (fnDef& d : fns) codesOf(d);
  for (fnDef& d : fns) callsOf(d);
  settle();
}

// The program's sources read once: every folder that makes codes (the fake CMS, tests and test
// helpers left out).
const codeGraph& programCodes() {
  static const codeGraph g = [] {
    codeGraph g;
    for (const auto& file : programSources({"internal", "loginbridge"})) {
      std::string name = file.filename().string();
      if (name.starts_with("fake") || name.starts_with("fuzz_")) continue;
      g.read(std::filesystem::relative(file, sourceRoot()).string(), sourceText(file));
    }
    g.finish();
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

}  // namespace tp::server::manual
