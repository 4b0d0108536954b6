#include <argon2.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/internal.h"

namespace tp::auth {
namespace {

constexpr uint32_t kTime = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

const Err& errUnsupported() {
  static const Err e = Error("unsupported password hash");
  return e;
}

// argon2id (version 0x13) of password; false when the library refuses the parameters.
bool derive(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p,
            std::string& key) {
  // Too little memory for the lanes is raised to the minimum rather than refused.
  if (m < 8 * p) m = 8 * p;
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  return rc == ARGON2_OK;
}

// Reads a decimal number at the front of s into v (at most maxValue); advances s.
bool readUint(std::string_view& s, uint64_t maxValue, uint64_t& v) {
  size_t i = 0;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > maxValue) return false;
    i++;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  return true;
}

bool eat(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

std::string encode(uint32_t t, uint32_t m, uint32_t p, std::string_view salt, std::string_view key) {
  return "$argon2id$v=19$m=" + std::to_string(m) + ",t=" + std::to_string(t) +
         ",p=" + std::to_string(p) + "$" + Base64Encode(salt, B64::StdRaw) + "$" +
         Base64Encode(key, B64::StdRaw);
}

}  // namespace

Result<std::string> hashWithSalt(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  if (!derive(password, salt, kTime, kMemoryKiB, kLanes, key)) {
    return Error("argon2id: cannot derive the key");
  }
  return encode(kTime, kMemoryKiB, kLanes, salt, key);
}

Result<std::string> HashPassword(std::string_view password) {
  std::string salt;
  try {
    salt = randomBytes(kSaltLen);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return hashWithSalt(password, salt);
}

Result<bool> checkPassword(std::string_view encoded, std::string_view password) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6 || parts[1] != "argon2id") return errUnsupported();

  std::string_view v = parts[2];
  uint64_t version = 0;
  if (!eat(v, "v=") || !readUint(v, UINT32_MAX, version) || version != 19) return errUnsupported();

  std::string_view prm = parts[3];
  uint64_t m = 0, t = 0, p = 0;
  if (!eat(prm, "m=") || !readUint(prm, UINT32_MAX, m) || !eat(prm, ",t=") ||
      !readUint(prm, UINT32_MAX, t) || !eat(prm, ",p=") || !readUint(prm, UINT8_MAX, p) ||
      m == 0 || t == 0 || p == 0) {
    return errUnsupported();
  }

  auto salt = Base64Decode(parts[4], B64::StdRaw);
  auto want = Base64Decode(parts[5], B64::StdRaw);
  if (!salt || !want || want->empty()) return errUnsupported();

  std::string got(want->size(), '\0');
  if (!derive(password, *salt, uint32_t(t), uint32_t(m), uint32_t(p), got)) {
    return errUnsupported();
  }
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

bool CheckPassword(std::string_view encoded, std::string_view password) {
  auto r = checkPassword(encoded, password);
  return r.ok() && *r;
}

void DummyCheck(std::string_view password) {
  std::string key(kKeyLen, '\0');
  derive(password, std::string(kSaltLen, '\0'), kTime, kMemoryKiB, kLanes, key);
}

}  // namespace tp::auth
