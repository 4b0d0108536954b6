// A small command-line parser with the usual single-process server conventions: each option may
// be written with one or two dashes; a text option takes its value as the next argument or after
// "="; a yes/no option is switched on by its name alone or set with "=true"/"=false".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tp::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares options; the returned reference stays valid for the FlagSet's life.
  bool& Bool(const std::string& name, bool def, const std::string& help);
  std::string& String(const std::string& name, const std::string& def, const std::string& help);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Help or Error, the usage text (and for Error the
  // message first) has been written to err.
  Outcome Parse(const std::vector<std::string>& args, std::string& err);
  // Whether the option was given on the command line.
  bool Given(const std::string& name) const { return given_.count(name) > 0; }
  std::string Usage() const;

 private:
  struct Opt {
    bool isBool = false;
    std::string help;
    std::string def;
    bool* b = nullptr;
    std::string* s = nullptr;
  };
  std::string program_;
  std::map<std::string, Opt> opts_;
  std::map<std::string, bool> given_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::string>> strings_;
};

// The variable's value when set and not empty, else def.
std::string envOr(const char* name, const std::string& def);

}  // namespace tp::cli
