// Package auth: the stateless building blocks of sign-in.
//
// Password hashes (argon2id, encoded as "$argon2id$v=19$m=..,t=..,p=..$salt$key"), random tokens
// and their stored hashes, the temporary password of the emergency reset, TOTP secrets and codes
// (RFC 4226/6238: HMAC-SHA1, 30 s steps, 6 digits) with the replay rule, otpauth addresses and
// their QR codes as SVG, and recovery codes. Nothing here keeps state, touches the store or the
// network. Randomness comes from the operating system's cryptographic source; secrets are
// compared in constant time.
//
// A failing random source is unrecoverable: the functions documented as "throws" raise
// std::runtime_error (the request boundary answers 500); only HashPassword returns the error.
//
// Thread-safety: every function may be called concurrently from any thread. Password checks
// cost 19456 KiB of memory each; callers bound how many run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errors.h"

namespace tp::auth {

// ---- Passwords ----

// An encoded argon2id hash of password (time 2, memory 19456 KiB, 1 lane, 16-byte salt,
// 32-byte key).
Result<std::string> HashPassword(std::string_view password);
// Whether password matches the encoded hash; any unreadable hash gives false.
bool CheckPassword(std::string_view encoded, std::string_view password);
// The same derivation as HashPassword with a zero salt, result discarded: gives a sign-in for an
// account without a password the cost of a real check.
void DummyCheck(std::string_view password);

// Work memory of password checks, so that a flood of checks cannot grow the process: `slots`
// areas of one check's size (19456 KiB), each mapped on first use and kept. A check that runs
// while its thread holds a Lease works in the lease's area; any other check maps its own memory
// and unmaps it at once (nothing is left to the allocator). Two seconds after the last lease was
// returned the areas' pages go back to the system (a thread of the HashMemory waits for that, and
// its destruction joins it); while checks follow each other they stay warm. Work memory is mapped
// for huge pages where the system allows them.
//
// Thread-safety: Borrow and Lease may be used from any thread; a Lease belongs to the thread
// that borrowed it. REQUIRES: at most `slots` leases alive at once (the caller's semaphore);
// beyond that a lease holds no area and its check maps its own memory.
class HashMemory {
 public:
  explicit HashMemory(int slots);
  ~HashMemory();
  HashMemory(const HashMemory&) = delete;
  HashMemory& operator=(const HashMemory&) = delete;

  class Lease {
   public:
    Lease(Lease&& o) noexcept : mem_(std::exchange(o.mem_, nullptr)), area_(o.area_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class HashMemory;
    Lease(HashMemory* mem, void* area);
    HashMemory* mem_;
    void* area_;
  };
  // An area for the checks this thread runs until the lease ends.
  Lease Borrow();

  // Bytes of the areas mapped now (resident or not), for tests.
  size_t Mapped() const;
  // Bytes of the areas not lent now that are resident, for tests.
  size_t Resident() const;

 private:
  void Return(void* area);
  struct Impl;
  Impl* impl_;
};

// ---- Tokens ----

// 32 random bytes, URL-safe base64 without padding (43 characters). Throws when the random
// source fails.
std::string RandomToken();
// SHA-256 of the token text as 64 lower-case hex digits.
std::string HashToken(std::string_view token);
// The temporary password of the emergency reset: 20 characters of an unambiguous alphabet in
// four groups of five joined by "-". Throws when the random source fails.
std::string RandomPassword();

// ---- TOTP ----

// 20 random bytes as 32 base32 characters. Throws when the random source fails.
std::string GenerateSecret();
// Cleans a secret typed or pasted by a user (drops " ", "-", "=", upper-cases); ok when what
// remains is base32 of at least 16 bytes. The cleaned text itself is the result.
std::pair<std::string, bool> NormalizeSecret(std::string_view secret);
// The 6-digit RFC 4226 code of the secret for the counter; "" when the secret does not decode.
std::string CodeAt(std::string_view secret, uint64_t counter);
// The TOTP step of a time: Unix seconds divided by 30.
int64_t Step(Time t);

struct TOTPResult {
  int64_t step = 0;     // the matched step when valid
  bool valid = false;   // matched a step newer than the last accepted one
  bool reused = false;  // matched, but not after the last accepted step (a replay)
};
// Checks a typed code against the steps s-1, s and s+1 around now (first match decides).
TOTPResult VerifyTOTP(std::string_view secret, std::string_view code, Time now, int64_t lastStep);
// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..".
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

// ---- QR codes ----

// An SVG document of the QR code (level M) of text, with a quiet zone of 4 modules and no fixed
// size. Fails when the text is too long for a QR code.
Result<std::string> QRSVG(std::string_view text);

// ---- Recovery codes ----

// n codes of 16 characters in four groups of four joined by "-". Throws when the random source
// fails.
std::vector<std::string> GenerateRecoveryCodes(int n);
// Trims, drops spaces and "-", lower-cases.
std::string NormalizeRecoveryCode(std::string_view code);
// The stored form of a code (64 hex digits); equal for every way of typing one code.
std::string HashRecoveryCode(std::string_view code);
// Whether the input has the shape of a recovery code (10 or 16 characters of the alphabet).
bool LooksLikeRecoveryCode(std::string_view input);

}  // namespace tp::auth
