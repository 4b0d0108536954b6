// Small Unicode text helpers used by the credential code, the sign-in throttles and the input of
// names and addresses. ASCII lower-casing of protocol words is internal/base/text.h.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tp::auth {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own (for input stored or compared after trimming).
std::string Trimmed(std::string_view s);

// Whether r is a control character (U+0000 to U+001F, U+007F to U+009F) or the line or paragraph
// separator (U+2028, U+2029).
bool IsControl(char32_t r);
// s without the characters for which drop answers true; every other byte, invalid UTF-8 included,
// is kept as it is.
std::string DropRunes(std::string_view s, bool (*drop)(char32_t));
// A name, label or title as a person typed it, in the form that is stored: control characters and
// the line and paragraph separators removed, then surrounding white space trimmed. Such texts end
// up in single-line places (mail headers, log lines, list rows) where a line break does harm.
std::string CleanName(std::string_view s);
// Text for a single-line place (a mail subject, a notification line): every run of control
// characters and line or paragraph separators becomes one space.
std::string OneLine(std::string_view s);

// Whether r has the Unicode property White_Space (blanks, tabs, line breaks; ASCII and beyond).
bool IsSpace(char32_t r);
// Whether r has the Unicode property Default_Ignorable_Code_Point: characters that show as nothing
// where they are not supported (zero-width spaces and joiners, bidirectional controls, variation
// selectors, tag characters, fillers, ...). The table is generated (scripts/gen-ignorable.sh).
bool IsDefaultIgnorable(char32_t r);
// Whether r has the Unicode property Variation_Selector.
bool IsVariationSelector(char32_t r);
// Whether r shows as blank space though it is neither white space nor default-ignorable: U+2800
// (the blank Braille pattern) and U+FFF9 to U+FFFB (the interlinear annotation characters).
bool ShowsBlank(char32_t r);
// s without control characters, line and paragraph separators, the characters that ShowsBlank
// names and default-ignorable characters (bidirectional embeddings, overrides, isolates and marks
// among them), except where a script or an emoji needs one: a zero-width non-joiner (U+200C) stays
// after a virama and between a letter that joins forward and one that joins backward (marks between
// them let joining pass); a zero-width joiner (U+200D) after a virama, between a Sinhala consonant
// and al-lakuna (U+0DCA, the touching letters) and between two pictographs (the first may carry
// variation selectors and a skin tone); a variation selector after a character that has variation
// sequences (emoji, ideographs, the standardized ones); tag characters where they complete an emoji
// tag sequence: a black flag (U+1F3F4), one to seven tag digits and tag small letters (U+E0030 to
// U+E0039, U+E0061 to U+E007A) and the cancel tag U+E007F (the subdivision flags); any other tag
// sequence is dropped whole, the flag kept. These are the CONTEXTJ rules of internationalized domain names,
// with the emoji joiner, the Sinhala joiner and the flag tags added. Invalid UTF-8 bytes are kept as
// they are.
std::string DropInvisible(std::string_view s);
// A name as it is stored and shown (a file name, a display name, a group name): DropInvisible,
// then surrounding white space trimmed. What it shows is what it holds.
std::string VisibleName(std::string_view s);
// Whether s shows nothing: every character white space, a format character (General_Category
// Cf, such as U+FFF9 to U+FFFB), default-ignorable or U+2800 (the blank Braille pattern). True for
// the empty text.
bool LooksBlank(std::string_view s);

// The code points of UTF-8 text; each invalid byte reads as U+FFFD.
std::u32string DecodeUTF8(std::string_view s);

// UTF-8 text of code points.
std::string EncodeUTF8(std::u32string_view runes);

// Lower-cases every character by its simple Unicode case mapping; invalid UTF-8 bytes become
// U+FFFD.
std::string ToLower(std::string_view s);

// Simple Unicode case folding: two texts that differ only in the case of their letters (any
// script, also final sigma, long s and micro sign) fold to the same text. The dotted and
// dotless i of Turkish stay themselves, as the default folding has them. Invalid UTF-8 bytes
// become U+FFFD.
std::string FoldCase(std::string_view s);

}  // namespace tp::auth
