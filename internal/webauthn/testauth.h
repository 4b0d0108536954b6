// Test helpers: a small CBOR writer and a software authenticator whose keys are made with OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tp::webauthn::testing {

// CBOR writer: every function returns the encoded item.
namespace cbor {
inline std::string Head(int major, uint64_t arg) {
  std::string out;
  const auto put = [&](int info, int bytes) {
    out.push_back(static_cast<char>((major << 5) | info));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(arg >> (8 * i)));
  };
  if (arg < 24)
    put(static_cast<int>(arg), 0);
  else if (arg <= 0xff)
    put(24, 1);
  else if (arg <= 0xffff)
    put(25, 2);
  else if (arg <= 0xffffffff)
    put(26, 4);
  else
    put(27, 8);
  return out;
}
inline std::string Int(int64_t v) {
  return v >= 0 ? Head(0, static_cast<uint64_t>(v)) : Head(1, static_cast<uint64_t>(-1 - v));
}
inline std::string Bytes(std::string_view b) { return Head(2, b.size()).append(b); }
inline std::string Text(std::string_view t) { return Head(3, t.size()).append(t); }
inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Head(4, items.size());
  for (const auto& i : items) out += i;
  return out;
}
// Entries are pre-encoded key and value.
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Head(5, entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
inline std::string Tag(uint64_t n, std::string_view item) { return Head(6, n).append(item); }
}  // namespace cbor

inline std::string Sha256(std::string_view data) {
  unsigned char d[32];
  EVP_Digest(data.data(), data.size(), d, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 32);
}

// A credential key pair held by the software authenticator.
class SoftKey {
 public:
  explicit SoftKey(int64_t alg) : alg_(alg) {
    if (alg == -7) {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      x_ = bnParam(OSSL_PKEY_PARAM_EC_PUB_X, 32);
      y_ = bnParam(OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    } else if (alg == -8) {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(pkey_, raw, &len);
      x_.assign(reinterpret_cast<char*>(raw), len);
    } else {
      pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      x_ = bnParam(OSSL_PKEY_PARAM_RSA_N, 0);
      y_ = bnParam(OSSL_PKEY_PARAM_RSA_E, 0);
    }
  }
  ~SoftKey() { EVP_PKEY_free(pkey_); }
  SoftKey(const SoftKey&) = delete;
  SoftKey& operator=(const SoftKey&) = delete;

  int64_t alg() const { return alg_; }
  // EC: x and y; Ed25519: x; RSA: n (in x) and e (in y).
  const std::string& x() const { return x_; }
  const std::string& y() const { return y_; }

  // The COSE key as an authenticator writes it.
  std::string Cose() const {
    using namespace cbor;
    if (alg_ == -7) {
      return Map({{Int(1), Int(2)}, {Int(3), Int(-7)}, {Int(-1), Int(1)}, {Int(-2), Bytes(x_)}, {Int(-3), Bytes(y_)}});
    }
    if (alg_ == -8) return Map({{Int(1), Int(1)}, {Int(3), Int(-8)}, {Int(-1), Int(6)}, {Int(-2), Bytes(x_)}});
    return Map({{Int(1), Int(3)}, {Int(3), Int(-257)}, {Int(-1), Bytes(x_)}, {Int(-2), Bytes(y_)}});
  }

  // The signature over msg: DER for ECDSA, PKCS #1 v1.5 with SHA-256 for RSA, pure Ed25519.
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(ctx, nullptr, alg_ == -8 ? nullptr : "SHA256", nullptr, nullptr, pkey_, nullptr);
    size_t len = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
    EVP_DigestSign(ctx, nullptr, &len, m, msg.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, m, msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  std::string bnParam(const char* name, int pad) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_, name, &bn);
    std::string out(pad > 0 ? pad : BN_num_bytes(bn), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
  }

  int64_t alg_;
  EVP_PKEY* pkey_ = nullptr;
  std::string x_, y_;
};

inline constexpr uint8_t kUP = 0x01, kUV = 0x04, kAT = 0x40;

// Authenticator data: rp id hash, flags, counter, then attested data and extensions.
inline std::string AuthData(std::string_view rpID, uint8_t flags, uint32_t count, std::string_view rest = {}) {
  std::string out = Sha256(rpID);
  out.push_back(static_cast<char>(flags));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(count >> (8 * i)));
  return out.append(rest);
}

// Attested credential data: AAGUID, id length, id, key and whatever follows it.
inline std::string Attested(std::string_view credID, std::string_view cose, std::string_view after = {}) {
  std::string out(16, '\x11');
  out.push_back(static_cast<char>(credID.size() >> 8));
  out.push_back(static_cast<char>(credID.size() & 0xff));
  return out.append(credID).append(cose).append(after);
}

// An attestation object of format "none".
inline std::string AttObject(std::string_view authData) {
  using namespace cbor;
  return Map({{Text("fmt"), Text("none")}, {Text("attStmt"), Map({})}, {Text("authData"), Bytes(authData)}});
}

inline std::string ClientData(std::string_view type, std::string_view challenge, std::string_view origin) {
  return R"({"type":")" + std::string(type) + R"(","challenge":")" + std::string(challenge) + R"(","origin":")" +
         std::string(origin) + R"(","crossOrigin":false})";
}

}  // namespace tp::webauthn::testing
