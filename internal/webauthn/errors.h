// The fixed errors of package webauthn, in one list: constants recognised by identity anywhere in
// an error chain (`tp::Is(err, webauthn::ErrSignCounter)`). Lower-case names are the package's own.
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::webauthn {

// The signature counter did not grow: the assertion is a replay or the authenticator was cloned.
inline constexpr Fixed ErrSignCounter{"webauthn: signature counter did not increase (cloned authenticator?)"};

// The one error of the CBOR reader.
inline constexpr Fixed errInvalidCBOR{"webauthn: invalid CBOR"};

inline constexpr Fixed errClientData{"webauthn: client data does not match (type, challenge or origin)"};
inline constexpr Fixed errRPIDHash{"webauthn: relying party id hash does not match"};
inline constexpr Fixed errPresence{"webauthn: user presence and user verification are required"};
inline constexpr Fixed errAuthData{"webauthn: invalid authenticator data"};
inline constexpr Fixed errPublicKey{"webauthn: unsupported or invalid public key"};
inline constexpr Fixed errSignature{"webauthn: invalid signature"};
inline constexpr Fixed errAttestation{"webauthn: invalid attestation object"};
inline constexpr Fixed errNoCredential{"webauthn: no credential in attestation"};

}  // namespace tp::webauthn
