/*
 * Exercises boxes through their public interface: round trips, refused values, the life of the key
 * file and the entropy check. Tests that touch a key file work in a TempDir of their own, so no
 * key passes from one test to another. Where a test must prove that the file and not the cache
 * supplies the key, it builds a second box with New, which starts with an empty key state.
 */
#include "internal/secretbox/secretbox.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/pattern_testing.h"

namespace tp::secretbox {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with everything in it, the key file included, when it
// leaves scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/secretboxXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string keyFile() const { return path_ + "/secret.key"; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Secretbox, FixedErrorTexts) {
  EXPECT_EQ(ErrKeyMissing.err().Text(),
            "encryption key missing: neither TP_ENCRYPTION_KEY nor data/secret.key is available");
  EXPECT_EQ(ErrDecrypt.err().Text(),
            "stored secret cannot be decrypted \xe2\x80\x93 was TP_ENCRYPTION_KEY or data/secret.key "
            "changed?");
  EXPECT_TRUE(IsKeyError(Wrap(ErrDecrypt, "ctx")));
  EXPECT_FALSE(IsKeyError(Error(ErrDecrypt.err().Text())));  // recognised by identity only
}

TEST(Secretbox, RoundTripAndRefusals) {
  // A server key text and no data folder: this test reads and writes no key file.
  Box box = New(std::string(40, 'k').append("0123456789"), "", "totp");
  for (std::string plain : {std::string("JBSWY3DPEHPK3PXP"), std::string(), std::string(1000, '\0')}) {
    auto sealed = box.Encrypt(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_TRUE(IsEncrypted(*sealed));
    EXPECT_FALSE(sealed->empty());
    auto opened = box.Decrypt(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
  auto a = box.Encrypt("same"), b = box.Encrypt("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // fresh nonce each time
  // 12 + 4 + 16 = 32 raw bytes need 11 base64 groups of 4 characters; with the prefix that is 47.
  EXPECT_EQ(a->size(), 3 + 4 * ((12 + 4 + 16 + 2) / 3));

  std::string flipped = *a;
  // Index 10 is the eighth base64 character and falls in the nonce. The text stays valid base64,
  // so the tag check has to refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    Box box;
    std::string sealed;
  } bad[] = {
      {"other purpose", box.With("cms-token"), *a},
      {"other key", New(std::string(50, 'x'), "", "totp"), *a},
      {"changed byte", box, flipped},
      {"no prefix", box, a->substr(3)},
      {"invalid base64", box, "v1:***"},
      {"too short", box, "v1:AAAA"},
  };
  // The cases fail at different stages: prefix test, base64 decoding, length ("AAAA" gives 3 bytes
  // where 28 are needed) and, for the first three, the tag check. All must look the same to the
  // caller.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = c.box.Decrypt(c.sealed);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrDecrypt)) << r.error().Text();
  }
}

TEST(Secretbox, EmptyOpensWithoutKey) {
  TempDir dir;
  for (const Box& box : {Box(), New("", "", "totp"), New("", dir.path(), "totp")}) {
    auto r = box.Decrypt("");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
    // Well-formed base64 behind the prefix gets past the format checks, so the missing key decides
    // the result.
    auto missing = box.Decrypt("v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(Is(missing.error(), ErrKeyMissing));
  }
  EXPECT_FALSE(fs::exists(dir.keyFile()));  // opening never creates the key file
  // Sealing may create a key file, but without a data folder there is no place for one.
  auto noDir = Box().Encrypt("x");
  ASSERT_FALSE(noDir.ok());
  EXPECT_TRUE(Is(noDir.error(), ErrKeyMissing));
}

TEST(Secretbox, KeyFileMadeOnceAndReusedByAnotherProcess) {
  TempDir dir;
  Box box = New("", dir.path(), "totp");
  EXPECT_EQ(box.Source(), "file");
  auto sealed = box.Encrypt("secret value");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();

  const std::string text = readAll(dir.keyFile());
  EXPECT_TRUE(pattern::Full(text, "[0-9a-f]{64}\n")) << text;
  struct stat st {};
  ASSERT_EQ(stat(dir.keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This box has its own key state and must read the existing file.
  ASSERT_TRUE(New("", dir.path(), "other").Encrypt("y").ok());
  EXPECT_EQ(readAll(dir.keyFile()), text);  // not made again

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // New matters here: the forked child inherits the cached key of box, and only a fresh key
    // state makes it read the file.
    auto r = New("", dir.path(), "totp").Decrypt(*sealed);
    // _exit skips the cleanup handlers inherited from the parent, and the TempDir destructor does
    // not run, so the folder stays. The exit status carries the result.
    _exit(r.ok() && *r == "secret value" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Secretbox, ParallelFirstUseAgreesOnOneKey) {
  TempDir dir;
  Box box = New("", dir.path(), "totp");
  // Sized in advance so that each thread writes its own element and no lock is needed.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); i++) {
    // A failed sealing is stored as "", which opens to "" and so fails the comparison with "v"
    // below.
    threads.emplace_back([&, i] { sealed[i] = box.With("totp").Encrypt("v").value_or(""); });
  }
  for (auto& t : threads) t.join();
  // Reads the key from disk, which shows that every thread sealed with the key that was saved.
  Box fresh = New("", dir.path(), "totp");
  for (const auto& s : sealed) {
    auto r = fresh.Decrypt(s);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "v");
  }
}

TEST(Secretbox, KeyFileContents) {
  const std::string key32 = "abcdefghijklmnopqrstuvwxyz012345";
  {
    TempDir dir;
    // The file holds 35 bytes, but only 31 remain after trimming, one below the minimum.
    std::ofstream(dir.keyFile()) << key32.substr(0, 31) << "  \n\n";
    auto r = New("", dir.path(), "totp").Encrypt("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), dir.keyFile() + " is too short or damaged (at least 32 characters)");
    EXPECT_EQ(readAll(dir.keyFile()), key32.substr(0, 31) + "  \n\n");  // never overwritten
  }
  {
    TempDir dir;
    // Exactly 32 bytes remain after trimming, the shortest text accepted.
    std::ofstream(dir.keyFile()) << "\n\n  " << key32 << "\n\n";
    Box fromFile = New("", dir.path(), "totp");
    // The same key text without surrounding whitespace must give the same AES key from either
    // source.
    Box fromEnv = New(key32, "", "totp");
    EXPECT_EQ(fromEnv.Source(), "env");
    auto sealed = fromFile.Encrypt("shared");
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    auto opened = fromEnv.Decrypt(*sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, "shared");
    auto k1 = fromFile.DeriveKey("flow-cookie"), k2 = fromEnv.DeriveKey("flow-cookie");
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_EQ(k1->size(), 32u);
    EXPECT_EQ(*k1, *k2);
    EXPECT_NE(*k1, *fromEnv.DeriveKey("other"));
  }
  {
    TempDir dir;
    fs::create_directory(dir.keyFile());  // unreadable as a file: that error comes back
    // On Linux a directory can be opened for reading and the read then fails, so the error comes
    // from the read step.
    auto r = New("", dir.path(), "totp").Encrypt("x");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(IsKeyError(r.error()));
    EXPECT_NE(r.error().Text().find(dir.keyFile()), std::string::npos) << r.error().Text();
  }
}

TEST(Secretbox, LowEntropy) {
  EXPECT_TRUE(LowEntropy(std::string(64, 'a')));
  EXPECT_TRUE(LowEntropy("012345678012345678012345678012345678"));  // 9 distinct
  EXPECT_FALSE(LowEntropy("0123456789"));
  // Eight digits and one shared U+FFFD make 9 distinct characters.
  EXPECT_TRUE(
      LowEntropy("\xff\xfe\xfd"
                 "12345678"));  // invalid bytes all count as one
  // Two letters of two bytes each and eight digits make 10, the lowest count that is not reported.
  EXPECT_FALSE(
      LowEntropy("\xc3\xa4\xc3\xb6"
                 "12345678"));
}

}  // namespace
}  // namespace tp::secretbox
