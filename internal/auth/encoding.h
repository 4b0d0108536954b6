// Byte encodings shared by the credential and sealing code: base64 (standard and URL-safe, with
// or without padding), unpadded upper-case base32 and lower-case hex.
//
// Decoders are strict: any byte outside the alphabet, a misplaced or missing padding character
// or an impossible length gives nullopt. Bits left over after the last full byte are ignored.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tp::auth {

enum class B64 { Std, StdRaw, URL, URLRaw };  // Raw: no "=" padding

std::string Base64Encode(std::string_view bytes, B64 enc);
std::optional<std::string> Base64Decode(std::string_view text, B64 enc);

// RFC 4648 base32 without padding ("A".."Z", "2".."7").
std::string Base32Encode(std::string_view bytes);
// Decodes unpadded base32 in upper case.
std::optional<std::string> Base32Decode(std::string_view text);

// Lower-case hex digits, two per byte.
std::string HexEncode(std::string_view bytes);

}  // namespace tp::auth
