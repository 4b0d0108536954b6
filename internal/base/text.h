// ASCII text helpers for protocol words (schemes, host names, header values, SCIM attribute
// names): only A-Z change, every other byte stays as it is. Unicode-aware helpers for names
// people type are in internal/auth/text.h.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tp {

// s with A-Z turned into a-z.
std::string LowerASCII(std::string_view s);
// Whether a and b are equal when A-Z count as a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tp
