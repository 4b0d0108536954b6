/*
 * Makes and checks six-digit one-time codes from HMAC-SHA1 over 30-second steps. A time becomes a
 * step number, the step is the HMAC counter, and verification recomputes the codes of three
 * neighbouring steps to compare with the typed one. No state is kept here, so replay detection
 * rests on the lastStep the caller passes in.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/internal.h"
#include "internal/auth/text.h"

namespace tp::auth {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// Percent-escapes every byte of s except ASCII letters, digits and the bytes of `keep`;
// a space becomes "+" when plusForSpace is set.
std::string escape(std::string_view s, std::string_view keep, bool plusForSpace) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, so that the shift below gives a table index from 0 to 15: byte 0xC3 becomes "%C3".
    auto u = static_cast<uint8_t>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

}  // namespace

std::string GenerateSecret() { return Base32Encode(randomBytes(20)); }

std::pair<std::string, bool> NormalizeSecret(std::string_view secret) {
  std::string clean = upper(removeAll(secret, " -="));
  auto raw = Base32Decode(clean);
  // Sixteen bytes take 26 base32 characters; 24 characters give 15 bytes and are refused.
  if (!raw || raw->size() < 16) return {"", false};
  return {clean, true};
}

std::string CodeAt(std::string_view secret, uint64_t counter) {
  auto key = Base32Decode(upper(secret));
  if (!key) return "";
  unsigned char msg[8];
  for (int i = 7; i >= 0; i--) {
    // Big-endian: counter 1 becomes seven zero bytes followed by a 1.
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  // A zero-length key is valid for HMAC but not every API takes a null pointer for it.
  static const unsigned char zero = 0;
  const void* k = key->empty() ? static_cast<const void*>(&zero) : key->data();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, k, key->size(), msg, sizeof msg, mac, sizeof mac,
                 &macLen) ||
      macLen < 20) {
    return "";
  }
  // The low four bits give an offset from 0 to 15, so off + 3 is at most 18 and stays inside the
  // 20 bytes required above.
  int off = mac[macLen - 1] & 0x0f;
  uint32_t bin = (uint32_t(mac[off] & 0x7f) << 24) | (uint32_t(mac[off + 1]) << 16) | (uint32_t(mac[off + 2]) << 8) |
                 uint32_t(mac[off + 3]);
  char out[8];
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

int64_t Step(Time t) { return Unix(t) / 30; }

TOTPResult VerifyTOTP(std::string_view secret, std::string_view code, Time now, int64_t lastStep) {
  std::string typed = removeAll(TrimSpace(code), " ");
  if (typed.size() != 6) return {};
  int64_t s = Step(now);
  for (int64_t step = s - 1; step <= s + 1; step++) {
    std::string want = CodeAt(secret, uint64_t(step));
    // An undecodable secret yields "", so the length test must precede the comparison, which reads
    // six bytes from both sides.
    if (want.size() != 6 || CRYPTO_memcmp(want.data(), typed.data(), 6) != 0) continue;
    // With lastStep 100, a code of step 100 counts as reused and one of step 101 is accepted.
    if (step > lastStep) return {step, true, false};
    return {0, false, true};
  }
  return {};
}

std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = std::string(issuer) + ":" + std::string(account);
  // The label keeps "&" and writes a space as %20; in the query "&" would end a parameter, so it
  // is escaped there.
  std::string out = "otpauth://totp/" + escape(label, "-._~:@$&+=", false);
  out += "?algorithm=SHA1&digits=6&issuer=" + escape(issuer, "-._~", true);
  out += "&period=30&secret=" + escape(secret, "-._~", true);
  return out;
}

}  // namespace tp::auth
