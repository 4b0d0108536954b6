#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/auth/internal.h"
#include "internal/base/pattern_testing.h"

namespace tp::auth {
namespace {

constexpr size_t kAreaBytes = 19456 * 1024;  // one check's work memory

// Runs a shell command and answers its standard output, or nullopt when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool haveArgon2CLI() { return run("command -v argon2 >/dev/null && echo yes").has_value(); }

TEST(Password, HashFormatAndCheck) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(pattern::Full(*h, R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")) << *h;
  EXPECT_TRUE(CheckPassword(*h, "correct horse"));
  EXPECT_FALSE(CheckPassword(*h, "correct horsE"));
  EXPECT_FALSE(CheckPassword(*h, ""));
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h2.ok());
  EXPECT_NE(*h, *h2);  // fresh salt each time
}

// Hashes of the reference argon2 program verify here, and ours match its output byte for byte.
TEST(Password, InteroperatesWithArgon2Program) {
  if (!haveArgon2CLI()) GTEST_SKIP() << "argon2 program not installed";
  auto theirs = run("printf '%s' 'open sesame' | argon2 saltsaltsaltsalt -id -t 3 -m 16 -p 4 -l 32 -e");
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << *theirs;
  EXPECT_TRUE(CheckPassword(*theirs, "open sesame"));
  EXPECT_FALSE(CheckPassword(*theirs, "open sesame "));

  auto ref = run("printf '%s' 'open sesame' | argon2 0123456789abcdef -id -t 2 -k 19456 -p 1 -l 32 -e");
  ASSERT_TRUE(ref);
  auto ours = hashWithSalt("open sesame", "0123456789abcdef");
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*ours, *ref);
}

TEST(Password, UnreadableHashes) {
  auto good = hashWithSalt("pw", "0123456789abcdef");
  ASSERT_TRUE(good.ok());
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
  const std::string key = good->substr(good->rfind('$') + 1);
  const std::string bad[] = {
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt,                // five fields
      "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + key,     // other variant
      "$argon2id$v=16$m=19456,t=2,p=1$" + salt + "$" + key,    // other version
      "$argon2id$19$m=19456,t=2,p=1$" + salt + "$" + key,      // no "v="
      "$argon2id$v=19$m=0,t=2,p=1$" + salt + "$" + key,        // zero memory
      "$argon2id$v=19$m=19456,t=0,p=1$" + salt + "$" + key,    // zero time
      "$argon2id$v=19$m=19456,t=2,p=0$" + salt + "$" + key,    // zero lanes
      "$argon2id$v=19$m=19456,t=2,p=256$" + salt + "$" + key,  // lanes beyond 8 bits
      "$argon2id$v=19$t=2,m=19456,p=1$" + salt + "$" + key,    // wrong order
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "!$" + key,   // bad salt base64
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + key,  // padded salt
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$",          // empty key
      "",
  };
  for (const auto& h : bad) {
    SCOPED_TRACE(h);
    auto r = checkPassword(h, "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "unsupported password hash");
    EXPECT_FALSE(CheckPassword(h, "pw"));
  }
  // The first field is not examined, and text after the parameters is ignored.
  auto r = checkPassword("x$argon2id$v=19$m=19456,t=2,p=1,data=x$" + salt + "$" + key, "pw");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(*r);
}

// Checks run in lent areas give the same answers; no more areas than slots are ever mapped, and a
// check beyond them still runs in memory of its own.
TEST(Password, ChecksInLentAreas) {
  auto h = HashPassword("pw in an area");
  ASSERT_TRUE(h.ok());
  HashMemory mem(2);
  EXPECT_EQ(mem.Mapped(), 0u);  // nothing before the first check
  {
    auto lease = mem.Borrow();
    EXPECT_TRUE(CheckPassword(*h, "pw in an area"));
    EXPECT_FALSE(CheckPassword(*h, "other"));  // the area is used again
  }
  EXPECT_EQ(mem.Mapped(), kAreaBytes);
  {
    auto a = mem.Borrow();
    auto b = mem.Borrow();
    auto c = mem.Borrow();  // beyond the slots: no area
    EXPECT_TRUE(CheckPassword(*h, "pw in an area"));
    DummyCheck("x");
    EXPECT_EQ(mem.Mapped(), 2 * kAreaBytes);
  }
  // Leases on other threads, as the semaphore hands them out.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      auto lease = mem.Borrow();
      if (CheckPassword(*h, "pw in an area")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(mem.Mapped(), 2 * kAreaBytes);
}

// Areas stay resident while checks follow each other, and their pages go back to the system a
// little after the last check.
TEST(Password, AreasStayWarmThenGoBack) {
  auto h = HashPassword("warm");
  ASSERT_TRUE(h.ok());
  HashMemory mem(1);
  for (int i = 0; i < 2; ++i) {
    {
      auto lease = mem.Borrow();
      EXPECT_TRUE(CheckPassword(*h, "warm"));
    }
    EXPECT_GT(mem.Resident(), kAreaBytes / 2) << "check " << i;
  }
  size_t resident = mem.Resident();
  for (int i = 0; i < 100 && resident > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident = mem.Resident();
  }
  EXPECT_EQ(resident, 0u);
  EXPECT_EQ(mem.Mapped(), kAreaBytes);
}

TEST(Tokens, Shapes) {
  std::string t = RandomToken();
  EXPECT_TRUE(pattern::Full(t, "[A-Za-z0-9_-]{43}")) << t;
  EXPECT_NE(t, RandomToken());
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string p = RandomPassword();
  EXPECT_TRUE(pattern::Full(p, "([a-km-np-zA-HJ-NP-Z2-9]{5}-){3}[a-km-np-zA-HJ-NP-Z2-9]{5}")) << p;
}

}  // namespace
}  // namespace tp::auth
