/*
 * Makes recovery codes, and hashes and recognises typed ones. Hashing and recognition both go
 * through NormalizeRecoveryCode, so case, spaces and hyphens don't matter.
 */
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/internal.h"
#include "internal/auth/text.h"

namespace tp::auth {
namespace {

// 31 characters, without i, l, o, 0 and 1. LooksLikeRecoveryCode tests against the same set, so
// removing one would make it refuse codes already handed out.
constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// Purpose prefixes of the stored form; never change them once codes are stored.
constexpr std::string_view kPrefix = "tavrinpublish recovery code v1\n";
constexpr std::string_view kShortPrefix = "tavrinpublish short recovery code v1\n";

}  // namespace

std::vector<std::string> GenerateRecoveryCodes(int n) {
  std::vector<std::string> codes;
  // A negative n would turn into a huge size here; it yields an empty list instead.
  codes.reserve(n > 0 ? size_t(n) : 0);
  for (int c = 0; c < n; c++) {
    std::string code;
    for (int i = 0; i < 16; i++) {
      if (i == 4 || i == 8 || i == 12) code.push_back('-');
      code.push_back(kAlphabet[size_t(randIndex(int(kAlphabet.size())))]);
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string NormalizeRecoveryCode(std::string_view code) { return ToLower(removeAll(TrimSpace(code), " -")); }

std::string HashRecoveryCode(std::string_view code) {
  std::string norm = NormalizeRecoveryCode(code);
  // The length after normalizing picks the prefix: "abcde-fghjk" has 10 characters and takes the
  // short one.
  std::string_view prefix = norm.size() == 10 ? kShortPrefix : kPrefix;
  return sha256Hex(std::string(prefix) + norm);
}

// Judges length and alphabet only, not whether such a code was ever issued.
bool LooksLikeRecoveryCode(std::string_view input) {
  std::string norm = NormalizeRecoveryCode(input);
  if (norm.size() != 10 && norm.size() != 16) return false;
  return norm.find_first_not_of(kAlphabet) == std::string::npos;
}

}  // namespace tp::auth
