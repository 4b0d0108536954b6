// The built-in manuals: Markdown files compiled into the program, one per manual and language
// (German is the base file "NAME.md", every other language "NAME.<lang>.md").
//
// Thread-safety: read-only data; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tp::docs {

// One manual of the table.
struct Manual {
  std::string_view name;   // "REDAKTION"
  std::string_view title;  // "Handbuch für Redakteure"
  bool adminOnly = false;
};

// The manuals in their fixed order.
const std::vector<Manual>& Manuals();

// The manual of that exact name, or nullptr.
const Manual* Find(std::string_view name);

// The languages, in table order, for which the manual's file exists.
std::vector<std::string> Available(std::string_view name);

// The text of a manual in the requested language (empty: English), else English, else German;
// the language actually used. When no file exists the German read's error comes back.
struct Text {
  std::string_view markdown;
  std::string lang;
};
Result<Text> Source(std::string_view name, std::string_view lang);

}  // namespace tp::docs
