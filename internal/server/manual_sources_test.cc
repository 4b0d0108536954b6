// The reader of the sources behind the "API" manual's test, on small sources of its own: each shape
// of making a code and of calling what makes one that the program uses is seen, and the calls that
// only ask are not followed.
#include <gtest/gtest.h>

#include "internal/server/manual_sources_testing.h"

namespace tp::server {
namespace {

// Runs small C++ texts through `codeGraph` and compares the codes that `Server::handle` can answer
// with the expected set, so a surplus code fails as a missing one does. The texts are never
// compiled, only matched line by line. They must therefore keep the layout the parser relies on:
// definitions start in column 0, members are indented by two blanks, and a longer body closes in
// the column where its header began.
TEST(ManualSources, FollowsTheShapesOfTheSources) {
  struct Case {
    const char* what;
    std::string source;             // beside the handler Server::handle
    // An empty set is a real expectation: `label` returns a plain string, so "demo.hidden" from
    // `lookup` ends there although `handle` calls `label`.
    std::set<std::string> reached;  // the codes handle can answer
  } const kCases[] = {
      {"the house idiom: a helper that answers itself, asked with !",
       "bool refuse(ResponseWriter& w) {\n  writeCode(w, 409, \"demo.idiom\", \"no\");\n  return false;\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n  if (!refuse(w)) return;\n}\n",
       {"demo.idiom"}},
      {"the same helper, its answer kept in a flag first",
       "bool refuse(ResponseWriter& w) {\n  writeCode(w, 409, \"demo.idiom\", \"no\");\n  return false;\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n  bool ok = refuse(w);\n  if (!ok) return;\n}\n",
       {"demo.idiom"}},
      {"a call after ! that only asks whether it failed",
       "Result<int> load(int id) { return apierr::New(\"demo.asked\", \"a\"); }\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n"
       "  if (!load(1).ok()) return replyErr(w, apierr::New(\"demo.own\", \"o\"));\n}\n",
       {"demo.own"}},
      {"a member asked with ! that answers itself",
       "struct gate {\n  bool pass(ResponseWriter& w);\n};\n\n"
       "bool gate::pass(ResponseWriter& w) {\n  writeCode(w, 403, \"demo.gate\", \"g\");\n  return false;\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n  gate g;\n  if (!g.pass(w)) return;\n}\n",
       {"demo.gate"}},
      {"a function that gives a plain value ends the chain",
       "Err lookup(int id) { return apierr::New(\"demo.hidden\", \"h\"); }\n\n"
       "std::string label(int id) {\n  Err e = lookup(id);\n  return e ? \"\" : \"n\";\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) { writeJSON(w, 200, label(1)); }\n",
       {}},
      {"a member through an object, a namespace's function, a method's address, a fixed code",
       "inline constexpr Fixed errGone{\"demo.gone\", \"gone\", 410};\n\n"
       "struct box {\n  Err open();\n};\n\n"
       "Err box::open() { return apierr::New(\"demo.member\", \"m\"); }\n\n"
       "namespace pkg {\nErr make() { return apierr::New(\"demo.spaced\", \"s\"); }\n}  // namespace pkg\n\n"
       "struct lid {\n  Err shut();\n};\n\n"
       "Err lid::shut() { return errGone; }\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n  box b;\n  if (Err e = b.open()) return replyErr(w, "
       "e);\n"
       "  if (Err e = pkg::make()) return replyErr(w, e);\n  auto f = &lid::shut;\n}\n",
       {"demo.member", "demo.spaced", "demo.gone"}},
      {"an error filled in through an out-parameter, asked with !",
       "bool parse(std::string_view x, Err& e) {\n  e = apierr::New(\"demo.parsed\", \"p\");\n  return false;\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n  Err e;\n"
       "  if (!parse(\"x\", e)) return replyErr(w, e);\n}\n",
       {"demo.parsed"}},
      {"a judge kept as a function object and called later: written inline, or returned by a helper",
       "Err mayWrite(int folder) {\n  return apierr::New(\"demo.kept\", \"k\");\n}\n\n"
       "http::Request::BodyJudge rightAtEnd(int folder) {\n  return judgeAtEnd([folder] { return mayWrite(folder); "
       "});\n}\n\n"
       "bool refuse(ResponseWriter& w) {\n  writeCode(w, 409, \"demo.inline\", \"no\");\n  return false;\n}\n\n"
       "void Server::handle(ResponseWriter& w, Request& r) {\n"
       "  r.JudgeAtBodyEnd([&w](Request& r) { return refuse(w); });\n"
       "  r.JudgeAtBodyEnd(rightAtEnd(1));\n  auto body = r.ReadBody(10);\n}\n",
       {"demo.kept", "demo.inline"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new graph for each case, because definitions add up over reads and `reach` joins all those
    // of the same name; a shared graph would mix the cases' codes.
    manual::codeGraph g;
    // The path is only a key here and no such file is opened. It decides which file-local
    // definitions and classes a call can see.
    g.read("internal/server/demo.cc", c.source);
    // Must follow the last read: it links calls to definitions and passes the codes up to the
    // callers. Before it, `reach` finds only empty sets.
    g.finish();
    EXPECT_EQ(g.reach("Server", "handle"), c.reached);
    // `read` lists here each code-like literal whose preceding text fits no known form. An empty
    // list shows that a code absent from the result was recognised and then not followed, rather
    // than overlooked.
    EXPECT_EQ(g.unknown, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tp::server
