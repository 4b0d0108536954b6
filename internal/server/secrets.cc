/*
 * Moves TOTP secrets stored in plain text to sealed form at start-up, probes whether the current
 * key still opens older ones, and maps a box error to the refusal a caller sees.
 */
#include "internal/server/secrets.h"

#include <optional>

#include "internal/base/log.h"
#include "internal/server/errors.h"
#include "internal/store/store.h"

namespace tp::server {

std::string keySourceText(const secretbox::Box& box) {
  return box.Source() == "env" ? "TP_ENCRYPTION_KEY" : "data/secret.key";
}

void migrateSecrets(store::Store& st, const secretbox::Box& totpBox) {
  auto rows = st.ListTOTPRaw();
  if (!rows.ok()) {
    Logf("2fa secrets: {}", rows.error().Text());
    return;
  }
  int sealedAccounts = 0;
  std::optional<std::string> sample;
  for (const auto& row : *rows) {
    std::string secret = row.Secret, pending = row.Pending;
    bool changed = false;
    for (std::string* v : {&secret, &pending}) {
      // Sealed values are skipped, so nothing is sealed twice and a run that stopped halfway is
      // continued by the next one.
      if (v->empty() || secretbox::IsEncrypted(*v)) continue;
      auto sealed = totpBox.Encrypt(*v);
      if (!sealed.ok()) {
        Logf("2fa secrets: cannot encrypt existing secrets: {}", sealed.error().Text());
        return;
      }
      *v = std::move(*sealed);
      changed = true;
    }
    if (changed) {
      // Both values are written together; one that was empty or already sealed goes back as it was
      // read.
      if (Err e = st.SetTOTPRaw(row.UserID, secret, pending)) {
        Logf("2fa secrets: {}", e.Text());
        return;
      }
      sealedAccounts++;
    } else if (!sample && !row.Secret.empty()) {
      // An unchanged row with a non-empty secret was sealed before this run, so it tests the key
      // against older data; a value sealed just now would prove nothing.
      sample = row.Secret;
    }
  }
  if (sealedAccounts > 0) {
    Logf("2fa secrets: encrypted {} plaintext secret(s) (key from {})", sealedAccounts, keySourceText(totpBox));
  }
  if (sample) {
    auto opened = totpBox.Decrypt(*sample);
    if (!opened.ok()) {
      Logf(
          "ERROR 2fa secrets cannot be decrypted: {}. Sign-ins with two-factor authentication will "
          "fail. Restore the original TP_ENCRYPTION_KEY or data/secret.key \u2013 or reset the "
          "accounts' 2FA (admins: tavrinpublish -reset-admin <name>, then reset the others under "
          "Settings \u2192 Users).",
          opened.error().Text());
    }
  }
}

Err keyErr(const Err& err) {
  Logf("ERROR 2fa secret: {}", err.Text());
  // The error's text stays in the log; the caller learns only which of the two refusals applies.
  if (secretbox::IsKeyError(err)) return errTOTPUnavailable;
  return errInternal;
}

}  // namespace tp::server
