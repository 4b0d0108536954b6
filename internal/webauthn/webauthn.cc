/*
 * Checks WebAuthn registrations and assertions. Both paths first match the client data JSON
 * against the expected type, challenge and origin, then check the relying party hash and the flags
 * in the authenticator data. Registration goes on to cut the credential id and the COSE key out of
 * the attested bytes and returns them with the counter. An assertion decodes that stored key
 * again, verifies the signature and only then compares counters. No state is kept here: the caller
 * stores the Credential and passes it back in.
 */
#include "internal/webauthn/webauthn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "internal/pubkey/pubkey.h"
#include "internal/webauthn/internal.h"

namespace tp::webauthn {

namespace {

// 32 bytes of relying party hash, 1 of flags and 4 of counter.
constexpr size_t kAuthDataHead = 37;
constexpr size_t kAttestedHead = 18;  // AAGUID (16) and the credential id length (2)
constexpr size_t kMaxCredentialID = 1023;

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  return d;
}

// The text member name of a client data object: absent or null leaves out unchanged; any other
// type fails the parse.
bool readText(const boost::json::object& obj, std::string_view name, std::string& out) {
  const boost::json::value* v = obj.if_contains(name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

Err checkClientData(std::string_view json, std::string_view type, std::string_view challenge, std::string_view origin) {
  boost::system::error_code ec;
  // Passing ec makes bad JSON come back as an error code instead of an exception.
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return errClientData;
  // A member that is absent or null leaves its string empty, so it fails against any non-empty
  // expected value.
  std::string gotType, gotChallenge, gotOrigin;
  const boost::json::object& obj = v.get_object();
  if (!readText(obj, "type", gotType) || !readText(obj, "challenge", gotChallenge) ||
      !readText(obj, "origin", gotOrigin)) {
    return errClientData;
  }
  if (gotType != type) return errClientData;
  // The sizes must be compared first, because CRYPTO_memcmp reads challenge.size() bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (gotChallenge.size() != challenge.size() ||
      CRYPTO_memcmp(gotChallenge.data(), challenge.data(), challenge.size()) != 0) {
    return errClientData;
  }
  if (gotOrigin != origin) return errClientData;
  return Err();
}

Result<authData> parseAuthData(std::string_view data, std::string_view rpID) {
  if (data.size() < kAuthDataHead) return errAuthData;
  const Digest want = sha256(rpID);
  if (CRYPTO_memcmp(data.data(), want.data(), want.size()) != 0) return errRPIDHash;
  authData a;
  a.flags = static_cast<uint8_t>(data[32]);
  for (size_t i = 33; i < kAuthDataHead; ++i) {
    // The counter is big-endian: bytes 00 00 01 02 give 258.
    a.signCount = (a.signCount << 8) | static_cast<unsigned char>(data[i]);
  }
  // This is a view, so data must outlive the returned authData.
  a.attested = data.substr(kAuthDataHead);
  // Both bits are needed: flags 0x05 pass, 0x01 alone does not.
  if ((a.flags & kFlagUP) == 0 || (a.flags & kFlagUV) == 0) return errPresence;
  return a;
}

// Picks the key type from labels 1 and 3 together, so a type paired with another type's algorithm
// falls through to the error at the end. The negative labels depend on the type: -1 is an integer
// naming the curve for EC and Ed25519 keys, but the modulus bytes for RSA.
Result<publicKey> parseKey(const Value& key) {
  const auto intAt = [&](int64_t label) -> std::optional<int64_t> {
    const Value* v = key.Get(label);
    if (v == nullptr || !v->Is(Value::Kind::Int)) return std::nullopt;
    return v->num;
  };
  const auto bytesAt = [&](int64_t label) -> const std::string* {
    const Value* v = key.Get(label);
    return v != nullptr && v->Is(Value::Kind::Bytes) ? &v->str : nullptr;
  };
  // A missing or non-integer label gives nullopt, which equals no number, so the comparisons below
  // need no separate test for it.
  const std::optional<int64_t> kty = intAt(1), alg = intAt(3);
  publicKey out;
  if (kty == 2 && alg == kAlgES256) {
    const std::string* x = bytesAt(-2);
    const std::string* y = bytesAt(-3);
    if (intAt(-1) != 1 || x == nullptr || y == nullptr || x->size() != 32 || y->size() != 32) {
      return errPublicKey;
    }
    out.kind = publicKey::Kind::ECDSA;
    out.ec = pubkey::P256(*x, *y);
    if (!out.ec) return errPublicKey;
    return out;
  }
  if (kty == 3 && alg == kAlgRS256) {
    const std::string* n = bytesAt(-1);
    const std::string* e = bytesAt(-2);
    // The modulus may take 128 to 1024 bytes, that is 1024 to 8192 bits, and the exponent 1 to 4
    // bytes.
    if (n == nullptr || e == nullptr || n->size() < 128 || n->size() > 1024 || e->empty() || e->size() > 4) {
      return errPublicKey;
    }
    out.kind = publicKey::Kind::RSA;
    out.n = *n;
    out.e = *e;
    return out;
  }
  if (kty == 1 && alg == kAlgEdDSA) {
    const std::string* x = bytesAt(-2);
    if (intAt(-1) != 6 || x == nullptr || x->size() != 32) return errPublicKey;
    out.kind = publicKey::Kind::Ed25519;
    out.n = *x;
    return out;
  }
  return errPublicKey;
}

// The stored algorithm must agree with the kind of key; if it does not, && skips the verification
// and the result is errSignature. Ed25519 passes no digest name because it hashes the message
// itself.
Err verifySignature(const publicKey& key, int64_t alg, std::string_view msg, std::string_view sig) {
  bool ok = false;
  switch (key.kind) {
    case publicKey::Kind::ECDSA:
      ok = alg == kAlgES256 && pubkey::Verify(key.ec.get(), "SHA256", msg, sig);
      break;
    case publicKey::Kind::RSA:
      // The key built here is a temporary that lives until the end of the full expression, long
      // enough for Verify.
      ok = alg == kAlgRS256 && pubkey::Verify(pubkey::RSA(key.n, key.e).get(), "SHA256", msg, sig);
      break;
    case publicKey::Kind::Ed25519:
      ok = alg == kAlgEdDSA && pubkey::Verify(pubkey::Ed25519(key.n).get(), nullptr, msg, sig);
      break;
    default:
      return errPublicKey;
  }
  return ok ? Err() : errSignature.err();
}

Result<Credential> VerifyRegistration(std::string_view clientDataJSON, std::string_view attestationObject,
                                      std::string_view challenge, std::string_view origin, std::string_view rpID) {
  TP_RETURN_IF_ERROR(checkClientData(clientDataJSON, "webauthn.create", challenge, origin));

  Result<Decoded> att = decodeItem(attestationObject, 0);
  if (!att.ok() || !att->value.Is(Value::Kind::Map)) return errAttestation;
  const Value* raw = att->value.Get("authData");
  if (raw == nullptr || !raw->Is(Value::Kind::Bytes)) return errAttestation;

  // The attested view points into raw->str, which att owns, so att has to stay alive until the id
  // and key are copied below.
  TP_ASSIGN_OR_RETURN(const authData ad, parseAuthData(raw->str, rpID));
  if ((ad.flags & kFlagAT) == 0 || ad.attested.size() < kAttestedHead) return errNoCredential;
  // The id length is big-endian: 01 02 means 258. Going through unsigned char keeps a byte of 0x80
  // or more from being sign-extended.
  const size_t idLen = (static_cast<size_t>(static_cast<unsigned char>(ad.attested[16])) << 8) |
                       static_cast<unsigned char>(ad.attested[17]);
  if (idLen < 1 || idLen > kMaxCredentialID || ad.attested.size() < kAttestedHead + idLen) {
    return errAuthData;
  }

  // The key carries no length of its own and extension data may follow it, so the decoder has to
  // find where it ends. If nothing follows the id, decoding fails and the result is errPublicKey.
  const std::string_view keyBytes = ad.attested.substr(kAttestedHead + idLen);
  Result<Decoded> key = decodeItem(keyBytes, 0);
  if (!key.ok() || !key->value.Is(Value::Kind::Map)) return errPublicKey;
  const Value* alg = key->value.Get(3);
  Credential cred;
  // The 0 never reaches a caller: parseKey accepts only its three known algorithms and fails on
  // the next line.
  cred.Alg = alg != nullptr && alg->Is(Value::Kind::Int) ? alg->num : 0;
  TP_RETURN_IF_ERROR(parseKey(key->value));

  cred.ID.assign(ad.attested.substr(kAttestedHead, idLen));
  // Keeps the key exactly as it was encoded, without what follows: 80 bytes with 3 left over store
  // 77.
  cred.COSE.assign(keyBytes.substr(0, keyBytes.size() - key->rest.size()));
  cred.SignCount = ad.signCount;
  return cred;
}

Result<uint32_t> VerifyAssertion(const Credential& cred, std::string_view clientDataJSON,
                                 std::string_view authenticatorData, std::string_view challenge,
                                 std::string_view signature, std::string_view origin, std::string_view rpID) {
  TP_RETURN_IF_ERROR(checkClientData(clientDataJSON, "webauthn.get", challenge, origin));
  TP_ASSIGN_OR_RETURN(const authData ad, parseAuthData(authenticatorData, rpID));

  Result<Decoded> stored = decodeItem(cred.COSE, 0);
  if (!stored.ok() || !stored->value.Is(Value::Kind::Map)) return errPublicKey;
  TP_ASSIGN_OR_RETURN(const publicKey key, parseKey(stored->value));

  // The signed message is the authenticator data followed by the hash of the client data, both
  // over the bytes as received; JSON written out again could differ and break the signature.
  const Digest clientHash = sha256(clientDataJSON);
  std::string msg;
  msg.reserve(authenticatorData.size() + clientHash.size());
  msg.append(authenticatorData).append(reinterpret_cast<const char*>(clientHash.data()), clientHash.size());
  TP_RETURN_IF_ERROR(verifySignature(key, cred.Alg, msg, signature));

  // The counter is judged only after the signature that covers it has been verified. A stored 5
  // accepts 6 but refuses 5 and 0; 0 after 0 passes, for authenticators that keep no counter. cred
  // is not changed, so the caller has to store the returned value.
  if (!(ad.signCount == 0 && cred.SignCount == 0) && !(cred.SignCount < ad.signCount)) {
    return ErrSignCounter;
  }
  return ad.signCount;
}

// Decodes the URL-safe alphabet, with or without padding. The first character outside it ends the
// decoding, and the result holds the groups completed before it.
std::string FromB64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  // Three bytes for each full group and at most two for a shorter last one: 7 characters reserve 5
  // and fill 5.
  out.reserve(text.size() / 4 * 3 + 2);
  for (size_t i = 0; i < text.size(); i += 4) {
    const size_t n = std::min<size_t>(4, text.size() - i);
    uint32_t acc = 0;
    for (size_t j = 0; j < n; ++j) {
      const int v = sextet(text[i + j]);
      if (v < 0) return out;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    if (n == 1) return out;  // a lone last character holds no whole byte
    // Moves a short group up to where a full one would sit. "TQ" gives 19 * 64 + 16 = 1232;
    // shifted left by 12 and then right by 16 that is 77, the letter M.
    acc <<= 6 * (4 - n);
    out.push_back(static_cast<char>(acc >> 16));
    if (n >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (n == 4) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

}  // namespace tp::webauthn
