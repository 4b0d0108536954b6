/*
 * Runs RE2 patterns over text and hands the matches back as plain strings. Each public function
 * compiles its pattern on every call, then goes through one shared matcher that turns an invalid
 * pattern into "no match". RE2 reports matches as views into the text, so they are copied out
 * before returning and the result does not depend on the text staying alive.
 */
#include "internal/base/pattern_testing.h"

#include <re2/re2.h>

namespace tp::pattern {
namespace {

// A compiled pattern; an invalid one is not logged (it matches nothing).
RE2 compile(std::string_view re) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return RE2(re2::StringPiece(re.data(), re.size()), opts);
}

// Matches re at or after pos (anchor: both ends or none); m receives the match and the groups.
bool match(const RE2& re, std::string_view text, size_t pos, RE2::Anchor anchor, std::vector<re2::StringPiece>& m) {
  if (!re.ok()) return false;
  // Slot 0 is for the whole match, so a pattern with two groups needs three slots; RE2 fills as
  // many as m holds.
  m.assign(size_t(re.NumberOfCapturingGroups()) + 1, re2::StringPiece());
  // The text is passed whole with a start offset, so ^ still means the start of text and not pos.
  return re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), anchor, m.data(), int(m.size()));
}

bool groupsOf(const RE2& re, std::string_view text, RE2::Anchor anchor, std::vector<std::string>* groups) {
  std::vector<re2::StringPiece> m;
  // On a failed match groups keeps what the caller had in it.
  if (!match(re, text, 0, anchor, m)) return false;
  if (groups) {
    groups->clear();
    // A group that took no part in the match has null data; it becomes an empty string so that
    // later groups keep their index.
    for (size_t i = 1; i < m.size(); i++) groups->emplace_back(m[i].data() ? std::string(m[i]) : std::string());
  }
  return true;
}

}  // namespace

bool Full(std::string_view text, std::string_view re, std::vector<std::string>* groups) {
  return groupsOf(compile(re), text, RE2::ANCHOR_BOTH, groups);
}

bool Search(std::string_view text, std::string_view re, std::vector<std::string>* groups) {
  return groupsOf(compile(re), text, RE2::UNANCHORED, groups);
}

std::vector<std::vector<std::string>> All(std::string_view text, std::string_view re) {
  const RE2 compiled = compile(re);
  std::vector<std::vector<std::string>> out;
  std::vector<re2::StringPiece> m;
  size_t pos = 0;
  // pos may equal the size, which lets a pattern match empty at the very end.
  while (pos <= text.size() && match(compiled, text, pos, RE2::UNANCHORED, m)) {
    std::vector<std::string>& one = out.emplace_back();
    for (const re2::StringPiece& g : m) one.emplace_back(g.data() ? std::string(g) : std::string());
    const size_t end = size_t(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;  // an empty match moves on by one byte
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view re, std::string_view with) {
  std::string out;
  size_t last = 0;
  const RE2 compiled = compile(re);
  std::vector<re2::StringPiece> m;
  size_t pos = 0;
  while (pos <= text.size() && match(compiled, text, pos, RE2::UNANCHORED, m)) {
    const size_t begin = size_t(m[0].data() - text.data());
    out.append(text.substr(last, begin - last)).append(with);
    // last marks what is already copied, and pos where to search next. After an empty match pos
    // runs one byte ahead, and the skipped byte is copied by the next append or the final one.
    last = begin + m[0].size();
    pos = m[0].empty() ? last + 1 : last;
  }
  out.append(text.substr(std::min(last, text.size())));
  return out;
}

}  // namespace tp::pattern
