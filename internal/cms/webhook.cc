// The CMS's webhooks: listing, registration, test deliveries, and the delivery signature.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "internal/cms/cms.h"

namespace tp::cms {

Result<std::vector<Webhook>> Client::Webhooks(const Ctx& ctx) const {
  std::vector<Webhook> out;
  if (Err e = getJSON(ctx, "/webhooks", out); e) return e;
  return out;
}

// The answer carries the secret, which a later listing does not, so a caller that needs it must
// keep it from here.
Result<Webhook> Client::CreateWebhook(const Ctx& ctx, const WebhookInput& in) const {
  Webhook out;
  if (Err e = sendJSON(ctx, "POST", "/webhooks", in, &out); e) return e;
  return out;
}

Result<Webhook> Client::UpdateWebhook(const Ctx& ctx, std::string_view id, const WebhookInput& in) const {
  Webhook out;
  // The id is free text; without escaping, a slash in it would address another path.
  if (Err e = sendJSON(ctx, "PUT", "/webhooks/" + EscapeSegment(id), in, &out); e) return e;
  return out;
}

Err Client::DeleteWebhook(const Ctx& ctx, std::string_view id) const {
  return do_(ctx, "DELETE", "/webhooks/" + EscapeSegment(id), std::nullopt).err;
}

Result<Delivery> Client::TestWebhook(const Ctx& ctx, std::string_view id) const {
  Reply r = do_(ctx, "POST", "/webhooks/" + EscapeSegment(id) + "/test", std::string("{}"));
  if (r.err) return r.err;
  Delivery d;
  // An empty body counts as success and yields a default Delivery, because decoding an empty text
  // would report an error.
  if (!r.answer->Body.empty()) {
    if (Err e = decodeInto(r.answer->Body, d); e) return e;
  }
  return d;
}

// HMAC-SHA256 of the body under the secret, as "sha256=" and lowercase hex: 7 + 64 = 71
// characters.
std::string Sign(std::string_view body, std::string_view secret) {
  unsigned char mac[32];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, sizeof mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out = "sha256=";
  for (size_t i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

// Returns 2n characters, so 16 bytes give 32. It throws when the random source fails, since the
// buffer would otherwise still hold zeros.
std::string RandomHex(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1)
    throw std::runtime_error("random source failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, as a negative char would index before the digits.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool VerifySignature(std::string_view body, std::string_view header, std::string_view secret) {
  // Anyone can compute a MAC under an empty secret, so an unset one rejects everything.
  if (secret.empty() || header.empty()) return false;
  std::string want = Sign(body, secret);
  // The comparison reads want.size() bytes from both sides, so the lengths must match first.
  if (header.size() != want.size()) return false;
  // Takes the same time wherever the first difference lies, so timing does not reveal a correct
  // prefix.
  return CRYPTO_memcmp(header.data(), want.data(), want.size()) == 0;
}

}  // namespace tp::cms
