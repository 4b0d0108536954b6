// Regular-expression checks for tests: full match, search, every match and replace, with the
// RE2 syntax. Compiled once in pattern_testing.cc, so a test file needs neither <regex> (whose
// templates cost every including file seconds of compile time) nor RE2's headers and flags.
//
// Thread-safety: stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tp::pattern {

// Whether the whole of text matches re; groups (when given) receive the capture groups, the
// first group at [0]. An invalid pattern matches nothing.
bool Full(std::string_view text, std::string_view re, std::vector<std::string>* groups = nullptr);
// Whether a part of text matches re; groups as for Full.
bool Search(std::string_view text, std::string_view re, std::vector<std::string>* groups = nullptr);
// Every non-overlapping match, left to right: [0] the matched text, then the capture groups.
std::vector<std::vector<std::string>> All(std::string_view text, std::string_view re);
// text with every match of re replaced by with (taken literally).
std::string ReplaceAll(std::string_view text, std::string_view re, std::string_view with);

}  // namespace tp::pattern
