// The fixed errors of package secretbox, in one list: constants recognised by identity anywhere in an
// error chain (`tp::Is(err, secretbox::ErrDecrypt)`).
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::secretbox {

inline constexpr Fixed ErrKeyMissing{
    "encryption key missing: neither TP_ENCRYPTION_KEY nor data/secret.key is available"};
inline constexpr Fixed ErrDecrypt{
    "stored secret cannot be decrypted \u2013 was TP_ENCRYPTION_KEY or data/secret.key changed?"};

}  // namespace tp::secretbox
