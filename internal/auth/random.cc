/*
 * Random values and SHA-256 digests for the package. Tokens, passwords and indexes all draw on
 * randomBytes, which throws rather than return bytes the source did not fill, so callers need no
 * check of their own but must expect the exception.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/internal.h"

namespace tp::auth {

std::string randomBytes(size_t n) {
  std::string b(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    throw std::runtime_error(std::string("crypto/rand: ") + buf);
  }
  return b;
}

// For n = 31 the limit is 248: bytes 248 to 255 are drawn again, and each index has 8 of the
// others. An n above 256 would make the limit 0 and the loop endless.
int randIndex(int n) {
  // Rejection sampling keeps every index equally likely.
  const int limit = 256 - (256 % n);
  for (;;) {
    int b = static_cast<uint8_t>(randomBytes(1)[0]);
    if (b < limit) return b % n;
  }
}

// 32 bytes make 43 characters without padding.
std::string RandomToken() { return Base64Encode(randomBytes(32), B64::URLRaw); }

std::string sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

// drop is a set of single bytes, not a substring to look for.
std::string removeAll(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string HashToken(std::string_view token) { return sha256Hex(token); }

std::string RandomPassword() {
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string b = randomBytes(20);
  std::string out;
  // 20 characters and 3 hyphens.
  out.reserve(23);
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 5 || i == 10 || i == 15) out.push_back('-');
    out.push_back(alphabet[static_cast<uint8_t>(b[i]) % alphabet.size()]);
  }
  return out;
}

}  // namespace tp::auth
