// Test helpers of module loginbridge: signing keys of every supported kind, their JSON web keys,
// and compact tokens signed with them.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/auth/encoding.h"
#include "internal/json/json.h"

namespace tp::sso::testing {

// The URL alphabet without padding, as JSON web keys and compact tokens require.
inline std::string b64u(std::string_view s) { return auth::Base64Encode(s, auth::B64::URLRaw); }

// A private key with its algorithm name ("RS256", "ES256", "EdDSA") and key id.
class SigningKey {
 public:
  // Each object gets a fresh random key. A name other than "RS256" and "ES256" ends in the Ed25519
  // branch, yet alg_ keeps the name as given.
  SigningKey(std::string alg, std::string kid) : alg_(std::move(alg)), kid_(std::move(kid)) {
    if (alg_ == "RS256") {
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    } else if (alg_ == "ES256") {
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    } else {
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    if (key_ == nullptr) throw std::runtime_error("keygen failed");
  }
  // The object owns key_. Copying is deleted because two copies would free the same key.
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }

  // The public JSON web key (with "kid", "use" and "alg" when withAlg).
  boost::json::object JWK(bool withAlg = true) const {
    boost::json::object o;
    if (alg_ == "RS256") {
      o["kty"] = "RSA";
      // bn writes big-endian bytes without leading zeros, as the format demands: the exponent
      // 65537 is 01 00 01 and becomes "AQAB".
      o["n"] = b64u(bn(OSSL_PKEY_PARAM_RSA_N));
      o["e"] = b64u(bn(OSSL_PKEY_PARAM_RSA_E));
    } else if (alg_ == "ES256") {
      const std::string pt = octets(OSSL_PKEY_PARAM_PUB_KEY);  // 04 || x || y
      o["kty"] = "EC";
      o["crv"] = "P-256";
      // The uncompressed point has 65 bytes: the marker at 0, x at 1 to 32 and y at 33 to 64.
      o["x"] = b64u(pt.substr(1, 32));
      o["y"] = b64u(pt.substr(33, 32));
    } else {
      o["kty"] = "OKP";
      o["crv"] = "Ed25519";
      o["x"] = b64u(octets(OSSL_PKEY_PARAM_PUB_KEY));
    }
    // An empty key id leaves the member out, here and in Token's header.
    if (!kid_.empty()) o["kid"] = kid_;
    o["use"] = "sig";
    if (withAlg) o["alg"] = alg_;
    return o;
  }

  // The raw signature over input: PKCS#1 v1.5, r‖s, or Ed25519.
  std::string Sign(std::string_view input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
    const char* md = alg_ == "EdDSA" ? nullptr : "SHA256";
    std::string sig;
    // The call without a buffer only asks for the greatest length; the second one signs and sets
    // the real length. An ECDSA signature may be shorter, hence the second resize.
    if (EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, key_, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
      sig.resize(len);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    // OpenSSL encodes ECDSA signatures as DER, whereas a token needs the bare 64 bytes of r and s.
    if (alg_ != "ES256") return sig;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    std::string rs(64, '\0');
    // Pads on the left: an r of 31 bytes gets a leading zero byte, so that s still begins at
    // offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(rs.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
    ECDSA_SIG_free(es);
    return rs;
  }

  // A compact token of the claims; header fields may be overridden with extra.
  std::string Token(const boost::json::object& claims, const boost::json::object& extra = {}) const {
    boost::json::object header{{"alg", alg_}, {"typ", "JWT"}};
    if (!kid_.empty()) header["kid"] = kid_;
    // Applied last, so extra wins: an "alg" in it changes what the header claims, while the
    // signature is still made with key_.
    for (const auto& [k, v] : extra) header[k] = v;
    // The signature covers the encoded text including the dot, so the token must carry exactly
    // these characters.
    const std::string input = b64u(*json::Marshal(header)) + "." + b64u(*json::Marshal(claims));
    return input + "." + b64u(Sign(input));
  }

 private:
  std::string bn(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, which is therefore freed here.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &b);
    std::string out(size_t(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(b);
    return out;
  }
  std::string octets(const char* name) const {
    // Ample for the values read here: 65 bytes for a P-256 point, 32 for an Ed25519 key.
    unsigned char buf[256];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_, name, buf, sizeof buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
  }

  std::string alg_, kid_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace tp::sso::testing
