// Helpers of package webauthn, shared by its sources and tests only.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/pubkey/pubkey.h"
#include "internal/webauthn/cbor.h"
#include "internal/webauthn/errors.h"

namespace tp::webauthn {

// Authenticator data flags.
inline constexpr uint8_t kFlagUP = 0x01;
inline constexpr uint8_t kFlagUV = 0x04;
inline constexpr uint8_t kFlagAT = 0x40;

// COSE algorithms.
inline constexpr int64_t kAlgES256 = -7;
inline constexpr int64_t kAlgEdDSA = -8;
inline constexpr int64_t kAlgRS256 = -257;

// Checks the client data JSON against the expected type, challenge and origin.
Err checkClientData(std::string_view json, std::string_view type, std::string_view challenge, std::string_view origin);

// Parsed authenticator data; attested views into the parsed bytes.
struct authData {
  uint8_t flags = 0;
  uint32_t signCount = 0;
  std::string_view attested;  // the bytes after the fixed 37-byte head
};
Result<authData> parseAuthData(std::string_view data, std::string_view rpID);

using pkeyPtr = pubkey::KeyPtr;

// A checked COSE public key. The P-256 key is built (and checked on the curve) at once; RSA and
// Ed25519 keys keep their numbers and are built at verification, where any failure is a bad
// signature.
struct publicKey {
  enum class Kind { ECDSA, RSA, Ed25519 };
  Kind kind = Kind::ECDSA;
  pkeyPtr ec;     // ECDSA
  std::string n;  // RSA modulus, or the Ed25519 key
  std::string e;  // RSA exponent
};
Result<publicKey> parseKey(const Value& key);

// Verifies sig over msg with the key and the stored algorithm.
Err verifySignature(const publicKey& key, int64_t alg, std::string_view msg, std::string_view sig);

}  // namespace tp::webauthn
