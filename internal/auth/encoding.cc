/*
 * Converts bytes to base64, base32 and hex text, and decodes the first two. Both decoders share
 * decodeBits, which collects symbol values in a bit accumulator and emits a byte whenever eight
 * bits are ready; they differ in the reverse table, the symbol width and the permitted leftover
 * lengths. Base64 padding is removed before that step, so a "=" that is still there counts as a
 * foreign byte.
 */
#include "internal/auth/encoding.h"

#include <array>
#include <cstdint>

namespace tp::auth {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool isURL(B64 e) { return e == B64::URL || e == B64::URLRaw; }
bool isPadded(B64 e) { return e == B64::Std || e == B64::URL; }

// Reverse table of an alphabet: -1 for bytes outside it.
std::array<int8_t, 256> reverse(std::string_view alphabet) {
  // int8_t is wide enough, since the largest index is 63 and -1 marks foreign bytes.
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) t[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  return t;
}

// Decodes groups of `bits`-bit symbols; text holds no padding. groupChars symbols make
// groupBytes bytes; validTail lists which leftover symbol counts are possible.
std::optional<std::string> decodeBits(std::string_view text, const std::array<int8_t, 256>& rev, int bits,
                                      size_t groupChars, const bool* validTail) {
  if (!validTail[text.size() % groupChars]) return std::nullopt;
  std::string out;
  out.reserve(text.size() * bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (char c : text) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Bits already emitted are never cleared; they drift up and out of the 32-bit word. Fewer than
    // 8 bits are pending before each symbol, so at most 13 matter after it.
    acc = (acc << bits) | uint32_t(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(char((acc >> have) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, B64 enc) {
  std::string_view alpha = isURL(enc) ? kURL : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two last bytes are placed as if zero bytes followed. "f" (0x66) becomes 0x660000,
    // whose top two 6-bit groups are 25 and 32, giving "Zg" and, when padded, "==".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (rest == 2) out.push_back(alpha[v >> 6 & 63]);
    if (isPadded(enc)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, B64 enc) {
  static const auto revStd = reverse(kStd);
  static const auto revURL = reverse(kURL);
  // One leftover symbol carries only 6 bits, too few for a byte.
  static constexpr bool tail[4] = {true, false, true, true};
  if (isPadded(enc)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped. "Z===" therefore keeps "Z=", and the reverse table rejects the
    // rest.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
    text.remove_suffix(pad);
    if (pad > 0 && text.size() % 4 == 0) return std::nullopt;  // "====" style
  }
  return decodeBits(text, isURL(enc) ? revURL : revStd, 6, 4, tail);
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int have = 0;
  for (char c : bytes) {
    acc = (acc << 8) | uint8_t(c);
    have += 8;
    while (have >= 5) {
      have -= 5;
      out.push_back(kB32[(acc >> have) & 31]);
    }
  }
  // Leftover bits are filled up with zeros on the right: "f" gives 01100 ("M"), then 110 becomes
  // 11000 ("Y").
  if (have > 0) out.push_back(kB32[(acc << (5 - have)) & 31]);
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  static const auto rev = reverse(kB32);
  // 8 symbols make 5 bytes; 2, 4, 5 or 7 leftover symbols make 1 to 4 bytes.
  static constexpr bool tail[8] = {true, false, true, false, true, true, false, true};
  return decodeBits(text, rev, 5, 8, tail);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    out.push_back(digits[uint8_t(c) >> 4]);
    out.push_back(digits[uint8_t(c) & 15]);
  }
  return out;
}

}  // namespace tp::auth
