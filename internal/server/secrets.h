// Sealed TOTP secrets on the server side: the start-up sealing of secrets that older data holds in
// plain text, the log name of the key source, and the refusal for a secret that cannot be opened.
//
// Thread-safety: migrateSecrets runs once at start-up before requests are served; the other
// functions may be called from any thread.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/secretbox/secretbox.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// Seals every plain current or pending TOTP secret with the TOTP box and checks that the box
// still opens the stored ones (logging an ERROR line when not). Logs and stops at the first
// failure; start-up goes on in every case.
void migrateSecrets(store::Store& st, const secretbox::Box& totpBox);

// "TP_ENCRYPTION_KEY" when the key comes from the environment, else "data/secret.key".
std::string keySourceText(const secretbox::Box& box);

// Logs the error of a TOTP box and gives the refusal to answer: errTOTPUnavailable (503) for a
// missing or changed key, else errInternal (500).
Err keyErr(const Err& err);

}  // namespace tp::server
