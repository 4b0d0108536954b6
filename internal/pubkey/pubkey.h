// Package pubkey: public keys built from their raw numbers, and signature checks with them.
//
// Passkeys (COSE keys) and the single-sign-on module (JSON web keys) both describe public keys as
// bare numbers; this package turns such numbers into OpenSSL keys and verifies ECDSA P-256,
// RSA PKCS#1 v1.5 and Ed25519 signatures. Every failure is a null key or a false check; the
// OpenSSL error queue is cleared after an expected failure.
//
// Thread-safety: stateless; all functions may be called from any thread. A built key is
// immutable and may be shared between threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tp::pubkey {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// A P-256 key from its coordinates (32 bytes each), or nullptr when the point is not on the curve.
KeyPtr P256(std::string_view x, std::string_view y);
// An Ed25519 key from its 32 bytes, or nullptr.
KeyPtr Ed25519(std::string_view x);
// An RSA key from modulus and exponent (big-endian bytes), or nullptr.
KeyPtr RSA(std::string_view n, std::string_view e);

// Whether sig verifies over msg with key; mdName is the digest ("SHA256"), nullptr for Ed25519
// (no pre-hash). ECDSA signatures are DER; a null key never verifies.
bool Verify(EVP_PKEY* key, const char* mdName, std::string_view msg, std::string_view sig);

// An ECDSA signature written as r‖s (two numbers of size bytes each) in DER form, or nullopt
// when the length is not 2 × size.
std::optional<std::string> RawECDSAToDER(std::string_view rs, size_t size);

}  // namespace tp::pubkey
