/*
 * Turns command-line arguments into values that the caller holds by reference. Bool and String
 * each allocate a value with its default and record its address in opts_ under the option's name;
 * Parse looks arguments up there and writes through the pointer, so options must be declared
 * before Parse runs. Usage is built from the same map and ends each error text. The environment
 * enters through envOr, whose result a caller passes as the default, so an option given on the
 * command line beats the variable.
 */
#include "cmd/tavrinpublish/flags.h"

#include <cstdlib>

#include "internal/json/json.h"

namespace tp::cli {

namespace {

bool parseBool(const std::string& v, bool& out) {
  static const std::map<std::string, bool> kWords = {{"1", true},      {"t", true},      {"T", true},
                                                     {"true", true},   {"TRUE", true},   {"True", true},
                                                     {"0", false},     {"f", false},     {"F", false},
                                                     {"false", false}, {"FALSE", false}, {"False", false}};
  auto it = kWords.find(v);
  if (it == kWords.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

bool& FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  // The vector may move its pointers as it grows, but the bool itself stays where it is, so
  // earlier references and Opt::b remain valid.
  bools_.push_back(std::make_unique<bool>(def));
  opts_[name] = Opt{true, help, def ? "true" : "false", bools_.back().get(), nullptr};
  return *bools_.back();
}

std::string& FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  strings_.push_back(std::make_unique<std::string>(def));
  opts_[name] = Opt{false, help, def, nullptr, strings_.back().get()};
  return *strings_.back();
}

std::string FlagSet::Usage() const {
  std::string u = "Usage of " + program_ + ":\n";
  for (const auto& [name, o] : opts_) {
    u += "  -" + name;
    if (!o.isBool) u += " string";
    u += "\n    \t" + o.help;
    if (!o.isBool && !o.def.empty()) u += " (default " + json::Quote(o.def) + ")";
    u += "\n";
  }
  return u;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument, a lone "-" or a plain word ends parsing with Ok; what follows is left
    // unread.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = "bad flag syntax: " + a + "\n" + Usage();
      return Outcome::Error;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=": "-data=a=b" gives "data" and "a=b". hasValue tells "-data=" (empty
    // value) from "-data", which takes the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = opts_.find(name);
    if (it == opts_.end()) {
      // Reached only when no option of that name was declared.
      if (name == "h" || name == "help") {
        err = Usage();
        return Outcome::Help;
      }
      err = "flag provided but not defined: -" + name + "\n" + Usage();
      return Outcome::Error;
    }
    Opt& o = it->second;
    if (o.isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        err = "invalid boolean value " + json::Quote(value) + " for -" + name + ": parse error\n" + Usage();
        return Outcome::Error;
      }
      *o.b = v;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          err = "flag needs an argument: -" + name + "\n" + Usage();
          return Outcome::Error;
        }
        value = args[++i];
      }
      *o.s = value;
    }
    given_[name] = true;
  }
  return Outcome::Ok;
}

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

}  // namespace tp::cli
