// Helpers shared by the files of package json only.
//
// Thread-safety: stateless.
#pragma once

#include <cstddef>
#include <string_view>

namespace tp::json::internal {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  size_t width;
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()). A byte that does not start a valid, shortest,
// non-surrogate sequence decodes as {kRuneError, 1}, so every bad byte counts on its own.
Rune DecodeRune(std::string_view s, size_t i);

// Whether r is a letter, mark, number, punctuation, symbol or the ASCII space (the characters that
// Quote writes as they are).
bool IsPrint(char32_t r);

}  // namespace tp::json::internal
