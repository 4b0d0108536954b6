// Helpers of package auth, included only by its own files and tests (and by
// cheap_hashes_testing.cc, linked into other packages' tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace tp::auth {

// The strict reader behind CheckPassword: (matches, error "unsupported password hash" when the
// text is not a readable argon2id hash).
Result<bool> checkPassword(std::string_view encoded, std::string_view password);
// The encoded hash of password under a given salt, with the fixed parameters.
Result<std::string> hashWithSalt(std::string_view password, std::string_view salt);
// n random bytes; throws std::runtime_error when the source fails.
std::string randomBytes(size_t n);
// A uniform random number in 0 .. n-1 (0 < n <= 256); throws when the source fails.
int randIndex(int n);
// SHA-256 of data as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// Tests only: new hashes and DummyCheck use kib KiB of work memory from now on (each hash names
// its parameters, so checks follow). Set by cheap_hashes_testing.cc in the test suites that make
// many accounts: under the sanitizers the 19 MiB of a derivation cost them over half their time.
void SetHashMemoryForTesting(uint32_t kib);
// Drops every byte of `drop` from s.
std::string removeAll(std::string_view s, std::string_view drop);

// Unicode properties from the generated tables of ignorable.cc (scripts/gen-ignorable.sh):
// General_Category Cf (format characters).
bool isFormat(char32_t r);
// Canonical_Combining_Class 9 (the viramas of the Indic and related scripts).
bool isVirama(char32_t r);
// Joining_Type L or D (the letter joins the one after it), R or D (the one before it), T (the
// mark lets joining pass).
bool joinsForward(char32_t r);
bool joinsBackward(char32_t r);
bool isTransparent(char32_t r);
// Extended_Pictographic and Emoji_Modifier (the skin tones).
bool isPictographic(char32_t r);
bool isEmojiModifier(char32_t r);
// Whether r begins a standardized, emoji or ideographic variation sequence: whether a variation
// selector after it means something.
bool hasVariants(char32_t r);

}  // namespace tp::auth
