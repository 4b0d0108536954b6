/*
 * Seals and opens text with AES-256-GCM under a key that is loaded on first use and kept in a
 * KeyState, which several boxes can share. Encrypt and DeriveKey let KeyState::load create the key
 * file, while Decrypt does not. The loaded key text is hashed with SHA-256 to give the AES key.
 * Encrypt passes that key and the box's label to Seal and encodes the result as prefixed base64;
 * Decrypt takes the same steps backwards through Open. The mutex covers loading only, since each
 * caller works on its own copy of the key.
 */
#include "internal/secretbox/secretbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/auth/encoding.h"
#include "internal/auth/text.h"

namespace tp::secretbox {
namespace {

constexpr std::string_view kPrefix = "v1:";
// Nonce and tag lengths fix the raw layout: an empty secret still takes 12 + 16 = 28 bytes.
// Changing either makes stored values unreadable.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Applies to the trimmed text of an existing key file, counted in bytes; load does not measure the
// server key text.
constexpr size_t kMinKeyText = 32;

// Go-style text of a system error: "open /x/secret.key: permission denied".
Err sysErr(std::string_view op, const std::string& path, int errnum) {
  std::string msg = std::strerror(errnum);
  // Turns "Permission denied" into "permission denied". The cast is needed because tolower is
  // undefined for negative char values.
  if (!msg.empty()) msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error(std::string(op) + " " + path + ": " + msg);
}

Err tooShort(const std::string& path) {
  return Error(path + " is too short or damaged (at least " + std::to_string(kMinKeyText) + " characters)");
}

// The raw 32-byte digest, not hex, which is exactly the key length Seal and Open demand.
std::string sha256(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), len);
}

Result<std::string> randomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(std::string("crypto/rand: ") + buf);
  }
  return b;
}

// Writes all of data to fd.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked: if it accepts 40 of 65, the next round sends the
    // remaining 25.
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Frees the cipher context on every way out of Seal and Open. c can be null, so both test it
// before the first cipher call.
struct EvpCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool IsKeyError(const Err& err) { return Is(err, ErrKeyMissing) || Is(err, ErrDecrypt); }

// Shared by a box and those made from it with With. envKey and dataDir are const, so Source reads
// envKey without the mutex.
struct Box::KeyState {
  const std::string envKey;   // raw server key text; empty: use the key file
  const std::string dataDir;  // empty: no key file
  std::mutex mu;
  std::string key;  // the AES key, empty until loaded; guarded by mu

  KeyState(std::string k, std::string d) : envKey(std::move(k)), dataDir(std::move(d)) {}

  // The AES key, loading it (and creating the key file when mayCreate) on first use.
  Result<std::string> load(bool mayCreate) {
    // Held through file reading and creation, so threads that race on first use end up with one
    // key: the later ones find it cached.
    std::lock_guard lk(mu);
    if (!key.empty()) return key;
    std::string text;
    if (!envKey.empty()) {
      text = envKey;
    } else {
      // Reached only without a server key text, which takes precedence over any file. Each error
      // return leaves key empty, so the next call tries again.
      if (dataDir.empty()) return ErrKeyMissing;
      const std::string path = (std::filesystem::path(dataDir) / "secret.key").string();
      auto read = readFile(path);
      if (!read.ok()) return read.error();
      // An existing but empty file counts as too short, not as missing, so it is reported rather
      // than replaced.
      if (read->has_value()) {
        text = std::string(auth::TrimSpace(**read));
        if (text.size() < kMinKeyText) return tooShort(path);
      } else if (!mayCreate) {
        return ErrKeyMissing;
      } else {
        auto made = create(path);
        if (!made.ok()) return made.error();
        text = std::move(*made);
      }
    }
    // create answers the text without its newline and a file read back is trimmed, so both paths
    // hash the same 64 digits.
    key = sha256(text);
    return key;
  }

  // The file's bytes, nullopt when it does not exist.
  static Result<std::optional<std::string>> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file is nullopt. A permission error must stay an error, or load would treat
      // the key as absent.
      if (errno == ENOENT) return std::optional<std::string>();
      return sysErr("open", path, errno);
    }
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return sysErr("read", path, e);
      }
      if (n == 0) break;
      data.append(buf, size_t(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(data));
  }

  // Creates the key file exclusively with mode 0600; answers its key text (64 hex digits).
  static Result<std::string> create(const std::string& path) {
    TP_ASSIGN_OR_RETURN(std::string raw, randomBytes(32));
    std::string text = auth::HexEncode(raw);
    // O_EXCL makes open fail when the file already exists, so an existing key is never
    // overwritten. The umask can narrow the mode given here; fchmod then sets exactly 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return sysErr("open", path, errno);
    // The key must reach the disk before any value sealed with it does.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text + "\n") || ::fsync(fd) != 0) {
      // After a failure the partial file is removed: left behind, it would be read as a damaged
      // key or block the next exclusive creation.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return sysErr("write", path, e);
    }
    if (::close(fd) != 0) return sysErr("close", path, errno);
    return text;
  }
};

Box::Box() : ks_(std::make_shared<KeyState>("", "")) {}

Box::Box(std::shared_ptr<KeyState> ks, std::string label) : ks_(std::move(ks)), aad_(std::move(label)) {}

Box Box::New(std::string serverKey, std::string dataDir, std::string label) {
  return Box(std::make_shared<KeyState>(std::move(serverKey), std::move(dataDir)), std::move(label));
}

Box New(std::string serverKey, std::string dataDir, std::string label) {
  return Box::New(std::move(serverKey), std::move(dataDir), std::move(label));
}

// Only the associated data differs: a key loaded through either box serves both.
Box Box::With(std::string label) const { return Box(ks_, std::move(label)); }

std::string Box::Source() const { return ks_->envKey.empty() ? "file" : "env"; }

Result<std::string> Seal(std::string_view key, std::string_view aad, std::string_view plain) {
  TP_ASSIGN_OR_RETURN(std::string nonce, randomBytes(kNonceLen));
  std::string out = nonce;
  // GCM ciphertext is as long as the plaintext. For 4 bytes the buffer has 32: nonce at 0,
  // ciphertext at 12, tag at 28.
  out.resize(kNonceLen + plain.size() + kTagLen);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  EvpCtx ctx;
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, key and nonce, then the associated data (null
  // output), then the text. The tag can be fetched only after the final step.
  bool ok = key.size() == 32 && ctx.c && EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              int(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.c, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, ct + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, int(kTagLen), ct + plain.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error("cipher: cannot seal");
  }
  return out;
}

std::optional<std::string> Open(std::string_view key, std::string_view aad, std::string_view raw) {
  // The length check also keeps ctLen from wrapping: 28 bytes give 0, but 27 would give a huge
  // size_t.
  if (key.size() != 32 || raw.size() < kNonceLen + kTagLen) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* ct = nonce + kNonceLen;
  const size_t ctLen = raw.size() - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  EvpCtx ctx;
  int len = 0, fin = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until that call answers 1,
  // plain holds unauthenticated bytes and must not be returned.
  bool ok =
      ctx.c && EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.c, pt, &len, ct, int(ctLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, int(kTagLen), const_cast<unsigned char*>(ct + ctLen)) == 1 &&
      EVP_DecryptFinal_ex(ctx.c, pt + len, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return plain;
}

Result<std::string> Box::Encrypt(std::string_view plain) const {
  TP_ASSIGN_OR_RETURN(std::string key, ks_->load(true));
  TP_ASSIGN_OR_RETURN(std::string sealed, Seal(key, aad_, plain));
  return std::string(kPrefix) + auth::Base64Encode(sealed, auth::B64::Std);
}

Result<std::string> Box::Decrypt(std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  // Prefix and base64 are checked before the key is loaded, so a malformed value gives ErrDecrypt
  // even where no key exists.
  if (!IsEncrypted(sealed)) return ErrDecrypt;
  auto raw = auth::Base64Decode(sealed.substr(kPrefix.size()), auth::B64::Std);
  if (!raw) return ErrDecrypt;
  // Must not create a key file: a new random key could not open a value sealed earlier.
  TP_ASSIGN_OR_RETURN(std::string key, ks_->load(false));
  std::optional<std::string> plain = Open(key, aad_, *raw);
  if (!plain) return ErrDecrypt;
  return std::move(*plain);
}

// The box's own label plays no part, so boxes with the same key derive the same bytes for the same
// argument.
Result<std::string> Box::DeriveKey(std::string_view label) const {
  TP_ASSIGN_OR_RETURN(std::string key, ks_->load(true));
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, sizeof mac, &macLen)) {
    ERR_clear_error();
    return Error("hmac: cannot derive the key");
  }
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

// substr stops at the end of the text, so input shorter than the prefix compares unequal instead
// of throwing.
bool IsEncrypted(std::string_view text) { return text.substr(0, kPrefix.size()) == kPrefix; }

// Counts distinct code points, not bytes or length: "012345678" repeated four times has 9 and is
// reported as low.
bool LowEntropy(std::string_view keyText) {
  std::u32string runes = auth::DecodeUTF8(keyText);
  return std::set<char32_t>(runes.begin(), runes.end()).size() < 10;
}

}  // namespace tp::secretbox
