// Package secretbox: secrets stored in the database in a form the server can read again.
//
// A `Box` seals text with AES-256-GCM under the one server key, using its purpose label as
// associated data, so a value sealed for one purpose cannot be opened as another. Sealed values
// read "v1:" + base64(nonce(12) || ciphertext || tag(16)); the empty text is the sealed form of
// the empty secret and opens without a key.
//
// The server key text comes from TP_ENCRYPTION_KEY (taken as is) or, without it, from the file
// "secret.key" in the data folder: created on the first sealing (32 random bytes as 64 hex
// digits and a newline, mode 0600) and otherwise only read (its trimmed text must be at least 32
// bytes). The AES key is the SHA-256 of the key text. The key is loaded once and kept; failures
// are not cached.
//
// Thread-safety: boxes may be used from any thread. Boxes made with `With` share one key state
// whose mutex serialises loading and creating the key; after that, sealing and opening only read
// the cached key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/secretbox/errors.h"

namespace tp::secretbox {

// The purpose labels (associated data) of the sealed values: fixed, distinct, and never to be
// changed once values are stored under them.
namespace labels {
inline constexpr const char* TOTP = "tavrinpublish/totp-secret";
inline constexpr const char* CMSToken = "tavrinpublish/cms-api-token";
inline constexpr const char* CMSWebhookSecret = "tavrinpublish/cms-webhook-secret";
inline constexpr const char* SMTPPassword = "tavrinpublish/smtp-password";
inline constexpr const char* OIDCClientSecret = "tavrinpublish/oidc-client-secret";
inline constexpr const char* SSOIDToken = "tavrinpublish/sso-id-token";
inline constexpr const char* RemoteToken = "tavrinpublish/remote-api-token";
inline constexpr const char* PreviewToken = "tavrinpublish/preview-link-token";
// The label of the key derived for the single-sign-on flow cookie (DeriveKey).
inline constexpr const char* SSOFlowCookie = "tavrinpublish/sso-flow-cookie";
}  // namespace labels

// ErrKeyMissing (errors.h): "encryption key missing: neither TP_ENCRYPTION_KEY nor data/secret.key
// is available"; ErrDecrypt (errors.h): "stored secret cannot be decrypted – was TP_ENCRYPTION_KEY
// or data/secret.key changed?"
// Whether err is (or wraps) one of the two errors above.
bool IsKeyError(const Err& err);

class Box {
 public:
  // A box without key source: every sealing and non-empty opening reports the key as missing.
  Box();

  // The key text (may be empty: then the key file of dataDir is used; an empty dataDir means no
  // key file), with a fresh key state.
  static Box New(std::string serverKey, std::string dataDir, std::string label);

  // A box with another label that shares this box's key state.
  Box With(std::string label) const;

  // Seals plain (creating the key file when needed). The empty text is sealed too.
  Result<std::string> Encrypt(std::string_view plain) const;
  // Opens a sealed value. "" opens to "" without a key. Never creates the key file.
  Result<std::string> Decrypt(std::string_view sealed) const;
  // HMAC-SHA256 of label keyed with the AES key: 32 bytes (creating the key file when needed).
  Result<std::string> DeriveKey(std::string_view label) const;
  // "env" when a server key text is set, else "file".
  std::string Source() const;

  struct KeyState;

 private:
  Box(std::shared_ptr<KeyState> ks, std::string label);
  std::shared_ptr<KeyState> ks_;
  std::string aad_;
};

// AES-256-GCM under a 32-byte key with aad as associated data: a fresh 12-byte nonce, the
// ciphertext and the 16-byte tag, in this order (raw bytes). Fails only when the random source or
// the cipher fails.
Result<std::string> Seal(std::string_view key, std::string_view aad, std::string_view plain);
// Opens what Seal made; nullopt for a wrong key, wrong aad, short or altered input.
std::optional<std::string> Open(std::string_view key, std::string_view aad, std::string_view raw);

// Same as Box::New.
Box New(std::string serverKey, std::string dataDir, std::string label);

// Whether text looks sealed (begins with "v1:").
bool IsEncrypted(std::string_view text);
// Whether a key text has fewer than 10 distinct characters (UTF-8; invalid bytes count as U+FFFD).
bool LowEntropy(std::string_view keyText);

}  // namespace tp::secretbox
