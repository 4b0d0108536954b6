// The reader of the program's sources that the "API" manual's test checks the manual against: the
// codes each function makes, the functions it may call, and so every code a route can answer.
//
// The program's sources (every folder that makes codes: the server, the store, the rights, the
// CMS client, mail, the sign-in module, ...) are read as text. They are clang-formatted, so a
// definition at namespace scope starts in the first column and ends with a "}" there, and a
// member defined inside its class starts two columns in and ends with a "}" there. For each
// function the reader notes the codes it makes and the functions it may call; a route can answer
// every code of its handler and of everything that handler calls, followed to the end. A call is
// followed by name: "f(" to the free functions f and the methods f of the caller's own class;
// "x.f(" and "x->f(" to the methods f of every class whose definition (or whose base's) the
// caller's file sees through its includes, as the compiler must; "N::f(" to those of namespace or
// class N; "&C::f" to the method f of C. Functions of an anonymous namespace and static ones are
// reached only from their own file. Three things end a chain: a call right after "!" (it only
// asks whether the call failed) unless the callee takes the response writer (`if (!helper(w))
// return;`: the helper answers itself) or an error to fill in (`if (!parse(x, e)) return
// replyErr(w, e);`), a function that returns a plain value (a flag, a text, a view: no error,
// result, function object or reply that holds one; `handsOn`), and the calls and codes listed in
// kEnds and kHandles, each with its reason and checked by the test against the caller's text. A
// function object kept and called later (a judge the request keeps until its body ends, whose
// reader runs it) counts as called where it is written: its calls are followed from the function
// whose text holds it, or from the helper that returns it. This finds codes a route never answers
// in practice (a branch it never takes). What it does not follow: a call through a function
// object held in a variable or a member (`judge(r)`, `(this->*h)(w, r)`) reaches nothing by
// itself, so a kept judge's codes count for the function that writes it, not for the reader that
// runs it (the route wrapper's judge, written in `handle`, reaches no handler: right while its
// codes are those of the manual's general part); a function that hands a code on only through a
// member or a captured variable it sets is not seen to. The shapes it must see have a table test
// of their own (manual_sources_test.cc), so that the program is never written around the reader.
//
// Thread-safety: a codeGraph is built and read by one thread; programCodes() builds its graph once
// and may then be read from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::server::manual {

// The text of a source file.
std::string sourceText(const std::filesystem::path& file);
// The root of the repository.
const std::filesystem::path& sourceRoot();
// The program's sources in these folders of the repository, tests and test helpers left out.
std::vector<std::filesystem::path> programSources(std::initializer_list<std::string_view> dirs);

// Calls whose failure the caller keeps to itself, read from the callers: the call's codes do not
// reach the caller's route. "*" stands for every call of that caller. The test checks that each
// caller still makes such a call.
struct endedCall {
  const char* caller;
  const char* callee;
  const char* why;
};
extern const std::vector<endedCall> kEnds;

// Codes a caller's calls give that do not reach its route: the caller handles them, or asks in a
// way that rules them out. The test checks that the caller's text still shows it (`evidence`).
struct handledCodes {
  const char* caller;
  std::set<std::string> codes;
  std::vector<std::string> evidence;
  const char* why;
};
extern const std::vector<handledCodes> kHandles;

// One function or method as the sources define it.
struct fnDef {
  std::string name, cls, ns, file;
  bool local = false;           // anonymous namespace or static: reached only from its file
  bool passes = true;           // can hand on the codes of what it calls (handsOn)
  std::string body;             // from the header's line to the closing brace
  std::set<std::string> made;   // codes made here
  std::set<std::string> codes;  // codes made here or by what it calls
  std::vector<size_t> calls;    // the definitions it may call
};

// One class or struct and the names of its bases.
struct classDef {
  std::string name, ns, file;
  std::vector<std::string> bases;
};

// The definitions of the sources read, what each makes and calls, and the codes each can hand on.
struct codeGraph {
  std::vector<fnDef> fns;
  std::multimap<std::string, size_t> byName;
  std::map<std::string, std::string> constants;  // Fixed and code constants: name → code
  std::multimap<std::string, classDef> classes;  // by name
  std::map<std::string, std::string> files;      // file → its text without comments
  std::set<std::string> madeAnywhere;            // every code some source makes
  std::vector<std::string> unknown;              // code-like literals in no known place
  // The project files each file includes, and their closure.
  std::map<std::string, std::vector<std::string>> includesOf;
  std::map<std::string, std::set<std::string>> closures;
  std::set<std::string> carriers;  // the types that hold an error (a reply with its failure)

  // Adds the definitions of one source file (its path in the repository, its text).
  void read(const std::string& file, const std::string& source);
  // Notes the codes each definition makes and the calls it makes, and settles the codes each can
  // hand on; once, after the last read.
  void finish();
  // The codes the definitions of `cls`::`name` can hand on.
  std::set<std::string> reach(const std::string& cls, const std::string& name) const;

  // The steps of read and finish.
  // The definitions of one file, line by line (as the file's opening comment says).
  void parse(const std::string& file, const std::string& text);
  // The codes a definition makes itself.
  void codesOf(fnDef& d);
  // The file and every project file it includes, directly or not: what its code can see.
  const std::set<std::string>& seenFrom(const std::string& file);
  // Whether code in `file` can call a method of class c of namespace ns: the class's definition
  // (or, for a call through an interface, its base's) is in a file the caller sees. A class
  // whose definition the reader did not find counts as seen.
  bool canSee(const std::string& file, const std::string& c, const std::string& ns);
  // The definitions a call in d may reach. A call right after "!" only asks whether it failed and
  // hands no code on, unless the callee writes the answer itself (`if (!helper(w)) return;`) or
  // fills in an error the caller passes (`if (!parse(x, e)) return replyErr(w, e);`).
  void callsOf(fnDef& d);
  // Whether a definition can hand a code it is given on: by what it returns (an error, a result,
  // or a type the text does not show), through an error it fills in, or by writing the answer.
  // One that returns a plain value (a flag, a text, a view) ends the codes of what it calls.
  bool handsOn(const fnDef& d) const;
  // Whether a definition takes the response writer: it may answer the request itself.
  static bool writesAnswer(const fnDef& d);
  // Whether a definition takes an error to fill in (a parameter "Err&" or "Err*" that is not const).
  static bool fillsError(const fnDef& d);
  // Whether text holds the word w.
  static bool hasWord(const std::string& text, const std::string& w);
  // Every code each definition can hand on: its own and those of all it calls, but for the calls a
  // caller is known to end (kEnds) and the codes it is known to handle (kHandles).
  void settle();
};

// The program's sources read once: every folder that makes codes (the fake CMS, tests and test
// helpers left out).
const codeGraph& programCodes();

// Each route of the program with the handler it is registered with, read from the registrations
// (the route table and the SCIM routes).
std::vector<std::pair<std::string, std::string>> routeHandlers();

}  // namespace tp::server::manual
