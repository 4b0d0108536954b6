// The verifier of the two browser responses of Web Authentication: the attestation response that
// registers a passkey and the assertion response that signs in with one. A pure library: no state,
// no storage, no knowledge of users or sessions.
//
// Accepted keys: ES256 (P-256), EdDSA (Ed25519) and RS256. Attestation is not checked: the
// attestation statement, its format and the AAGUID are never looked at, so any authenticator that
// proves user presence and user verification is accepted. Extension outputs are ignored.
//
// Every malformed input ends in one of ten fixed errors, returned as they are (compare by
// identity with tp::Is); the first failing check decides which. Only ErrSignCounter is meant to be
// told apart by callers.
//
// Thread-safety: stateless; all functions may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/webauthn/errors.h"

namespace tp::webauthn {

// A registered credential. The caller stores it and rebuilds it for every sign-in.
struct Credential {
  std::string ID;          // credential id chosen by the authenticator, 1 to 1023 bytes
  std::string COSE;        // the public key (a COSE key in CBOR), byte for byte as the authenticator wrote it
  int64_t Alg = 0;         // COSE algorithm: -7 (ES256), -8 (EdDSA) or -257 (RS256)
  uint32_t SignCount = 0;  // signature counter at registration
};

// Checks a registration response and returns the new credential.
// challenge: the text exactly as the client data's "challenge" holds it (unpadded base64url);
// origin: scheme, "://" and host with any port; rpID: the bare host name.
Result<Credential> VerifyRegistration(std::string_view clientDataJSON, std::string_view attestationObject,
                                      std::string_view challenge, std::string_view origin, std::string_view rpID);

// Checks a sign-in response against a stored credential and returns the new signature counter,
// which the caller stores.
Result<uint32_t> VerifyAssertion(const Credential& cred, std::string_view clientDataJSON,
                                 std::string_view authenticatorData, std::string_view challenge,
                                 std::string_view signature, std::string_view origin, std::string_view rpID);

// Decodes one base64url field of a browser response. Trailing "=" are dropped; on invalid input
// the bytes of the complete four-character groups before the first invalid character are
// returned (the later checks refuse them).
std::string FromB64(std::string_view text);

}  // namespace tp::webauthn
