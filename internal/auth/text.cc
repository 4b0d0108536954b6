#include "internal/auth/text.h"

#include <locale.h>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <vector>

#include "internal/auth/internal.h"

namespace tp::auth {
namespace {

// Decodes one UTF-8 sequence at s[i]; answers the code point (U+FFFD for an invalid byte) and
// advances i past it.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    uint8_t cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The length of the last UTF-8 sequence ending at s[end-1], or 1 for a stray byte.
size_t lastRuneStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) start--;
  return start;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!IsSpace(decodeRune(s, next))) break;
    i = next;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    size_t start = lastRuneStart(s, s.size());
    size_t k = start;
    char32_t r = decodeRune(s, k);
    if (k != s.size() || !IsSpace(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

std::string DropRunes(std::string_view s, bool (*drop)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // An invalid byte reads as U+FFFD, which no caller drops; it is copied as it came.
    if (!drop(r)) out.append(s.substr(start, i - start));
  }
  return out;
}

std::string CleanName(std::string_view s) { return Trimmed(DropRunes(s, IsControl)); }

std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool broken = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (IsControl(decodeRune(s, i))) {
      if (!broken) out.push_back(' ');
      broken = true;
      continue;
    }
    broken = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

bool ShowsBlank(char32_t r) { return r == 0x2800 || (r >= 0xFFF9 && r <= 0xFFFB); }

namespace {

// The tags a flag's subdivision id is written in: tag digits and tag small letters. Other tag
// characters would carry text that no one sees (any ASCII), so a sequence with one is no flag.
bool isTagSpec(char32_t r) { return (r >= 0xE0030 && r <= 0xE0039) || (r >= 0xE0061 && r <= 0xE007A); }
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;
// The longest subdivision id: a region of two letters and a subdivision of up to four, with room
// for one more.
constexpr int kMaxTags = 7;

// The end of the emoji tag sequence whose tags begin at s[i] (after a black flag): one to kMaxTags
// tag digits and small letters closed by the cancel tag. i itself when there is none.
size_t tagSequenceEnd(std::string_view s, size_t i) {
  size_t at = i;
  int tags = 0;
  while (at < s.size()) {
    char32_t r = decodeRune(s, at);
    if (r == kCancelTag) return tags > 0 ? at : i;
    if (!isTagSpec(r) || ++tags > kMaxTags) return i;
  }
  return i;
}

// A Sinhala consonant, which a joiner before al-lakuna (U+0DCA) binds to the next letter in the
// touching form.
bool isSinhalaConsonant(char32_t r) { return r >= 0x0D9A && r <= 0x0DC6; }

}  // namespace

std::string DropInvisible(std::string_view s) {
  auto binds = [](char32_t r) { return r == 0x200C || r == 0x200D || IsVariationSelector(r); };
  struct rune {
    size_t start, end;
    char32_t r;
  };
  // The characters that are not dropped outright; the joiners and selectors among them are
  // decided by their neighbours. The tags of a black flag's complete tag sequence (a subdivision
  // flag) are kept with it; every other tag character goes.
  std::vector<rune> runes;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (IsControl(r) || ShowsBlank(r) || (IsDefaultIgnorable(r) && !binds(r))) continue;
    if (r == kBlackFlag) {
      size_t end = tagSequenceEnd(s, i);
      runes.push_back({start, end, r});
      i = end;
      continue;
    }
    runes.push_back({start, i, r});
  }
  // The next character after runes[i] that is not skip, 0 when none. Only a joiner looks ahead,
  // and no joiner is skipped, so each character is read ahead of at most one joiner.
  auto following = [&runes](size_t i, bool (*skip)(char32_t)) -> char32_t {
    for (size_t j = i + 1; j < runes.size(); j++) {
      if (!skip(runes[j].r)) return runes[j].r;
    }
    return 0;
  };
  auto emojiPart = [](char32_t r) { return IsVariationSelector(r) || isEmojiModifier(r); };
  auto never = [](char32_t) { return false; };
  // Of the characters kept so far (0 when none): the last one, the last that is not transparent to
  // joining, and the last that is neither a variation selector nor a skin tone.
  char32_t before = 0, solid = 0, emojiBase = 0;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < runes.size(); i++) {
    char32_t r = runes[i].r;
    bool keep = true;
    if (IsVariationSelector(r)) {
      keep = hasVariants(before);
    } else if (r == 0x200C) {
      keep = isVirama(before) || (joinsForward(solid) && joinsBackward(following(i, isTransparent)));
    } else if (r == 0x200D) {
      keep = isVirama(before) || (isSinhalaConsonant(before) && following(i, never) == 0x0DCA) ||
             (isPictographic(emojiBase) && isPictographic(following(i, never)));
    }
    if (!keep) continue;
    before = r;
    if (!isTransparent(r)) solid = r;
    if (!emojiPart(r)) emojiBase = r;
    out.append(s.substr(runes[i].start, runes[i].end - runes[i].start));
  }
  return out;
}

std::string VisibleName(std::string_view s) { return Trimmed(DropInvisible(s)); }

bool LooksBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    if (!IsSpace(r) && !isFormat(r) && !IsDefaultIgnorable(r) && !ShowsBlank(r)) return false;
  }
  return true;
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decodeRune(s, i));
  return out;
}

std::string EncodeUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) appendRune(out, r);
  return out;
}

namespace {

// Lower-cases every character; with fold, through the upper case first, so that the letters with
// two lower-case forms (final sigma, long s, the micro sign, the Greek symbol variants) meet
// their usual form, while the dotted and dotless i of Turkish stay themselves.
std::string lowerRunes(std::string_view s, bool fold) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (loc != locale_t(0) && !fold) {
      r = char32_t(towlower_l(wint_t(r), loc));
    } else if (loc != locale_t(0) && r != 0x130 && r != 0x131) {
      r = char32_t(towlower_l(towupper_l(wint_t(r), loc), loc));
    }
    appendRune(out, r);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return lowerRunes(s, false); }

std::string FoldCase(std::string_view s) { return lowerRunes(s, true); }

}  // namespace tp::auth
