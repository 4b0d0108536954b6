/*
 * Builds OpenSSL public keys from raw numbers and checks signatures with them. P256, Ed25519 and
 * RSA describe their input as an OSSL_PARAM array, and fromData imports it as a key. A raw r‖s
 * ECDSA signature has to pass through RawECDSAToDER before Verify, which hands its signature bytes
 * to OpenSSL unchanged.
 */
#include "internal/pubkey/pubkey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

namespace tp::pubkey {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A public key from OSSL parameters, or nullptr when OpenSSL refuses them.
KeyPtr fromData(const char* type, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    // pkey is still null when the import never got that far; EVP_PKEY_free accepts null.
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return nullptr;
  }
  return KeyPtr(pkey);
}

}  // namespace

KeyPtr P256(std::string_view x, std::string_view y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // Uncompressed point form: the byte 0x04, x at offsets 1 to 32, y at offsets 33 to 64.
  std::array<unsigned char, 65> point{0x04};
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);
  char group[] = "P-256";
  // The array only points at group and point, so both must live until fromData returns.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  KeyPtr key = fromData("EC", params);
  if (!key) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  // The key leaves this function only after OpenSSL has validated the point itself, whatever the
  // import accepted.
  const bool onCurve = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!onCurve) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

KeyPtr Ed25519(std::string_view x) {
  if (x.size() != 32) return nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(x.data()),
                                                           x.size()),
                         OSSL_PARAM_construct_end()};
  return fromData("ED25519", params);
}

KeyPtr RSA(std::string_view n, std::string_view e) {
  // Both numbers are read as big-endian: the exponent bytes 01 00 01 become 65537.
  BIGNUM* bn = BN_bin2bn(bytes(n), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(bytes(e), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // The builder keeps pointers to bn and be until OSSL_PARAM_BLD_to_param copies them, so they are
  // freed only at the end.
  if (bn != nullptr && be != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  KeyPtr key = params != nullptr ? fromData("RSA", params) : nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  if (!key) ERR_clear_error();
  return key;
}

bool Verify(EVP_PKEY* key, const char* mdName, std::string_view msg, std::string_view sig) {
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify answers 0 for a mismatch and may answer a negative value for other errors, so
  // only an exact 1 counts.
  const bool ok = ctx != nullptr &&
                  EVP_DigestVerifyInit_ex(ctx, nullptr, mdName, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) ERR_clear_error();
  return ok;
}

std::optional<std::string> RawECDSAToDER(std::string_view rs, size_t size) {
  // Without the zero check an empty rs would pass as two numbers of no bytes. With size 32, rs
  // must have 64 bytes.
  if (size == 0 || rs.size() != 2 * size) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes(rs), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(rs.substr(size)), static_cast<int>(size), nullptr);
  std::optional<std::string> out;
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which OPENSSL_free releases. The length varies,
    // as DER drops leading zero bytes and puts one before a number whose top bit is set.
    const int len = i2d_ECDSA_SIG(sig, &der);
    if (len > 0) out.emplace(reinterpret_cast<const char*>(der), size_t(len));
    OPENSSL_free(der);
  }
  // These release r and s only when sig did not take them over; otherwise both are null here.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  if (!out) ERR_clear_error();
  return out;
}

}  // namespace tp::pubkey
