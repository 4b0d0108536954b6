/*
 * Checks in one process the parts of the program that need no running server: options with
 * environment defaults, the two number options, the probe's address and the tightening of file
 * modes. The table tests run their rows through one loop, where SCOPED_TRACE names the failing
 * row. Two of them declare an option on a FlagSet of their own in the way Main does, so they must
 * be kept in step with Main. The environment belongs to the whole process, so each test that sets
 * a variable removes it at the end.
 */
#include "cmd/tavrinpublish/main.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/tavrinpublish/flags.h"

namespace tp::cli {
namespace {

TEST(Flags, OptionAndEnvironmentPrecedence) {
  struct Case {
    const char* name;
    const char* env;  // TP_ADDR value or nullptr for unset
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"default", nullptr, {}, ":8090"},
      {"empty variable counts as unset", "", {}, ":8090"},
      {"variable", ":9000", {}, ":9000"},
      {"option wins", ":9000", {"-addr", ":7000"}, ":7000"},
      {"two dashes and equals", ":9000", {"--addr=:7001"}, ":7001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null env removes the variable, so the row does not depend on the previous row or the
    // calling shell; "" sets it to empty, which envOr must treat the same way.
    if (c.env) {
      setenv("TP_ADDR", c.env, 1);
    } else {
      unsetenv("TP_ADDR");
    }
    FlagSet fs("t");
    std::string& addr = fs.String("addr", envOr("TP_ADDR", ":8090"), "listen address");
    std::string err;
    ASSERT_EQ(fs.Parse(c.args, err), FlagSet::Outcome::Ok) << err;
    EXPECT_EQ(addr, c.want);
  }
  unsetenv("TP_ADDR");
}

TEST(Flags, BoolsAndErrors) {
  struct Case {
    const char* name;
    const char* env;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool want;
  };
  // The variable counts only as "1", while the option's value goes through the parser's own list
  // of words, which has "false" but not "maybe".
  const Case cases[] = {
      {"only 1 switches on", "1", {}, FlagSet::Outcome::Ok, true},
      {"true does not", "true", {}, FlagSet::Outcome::Ok, false},
      {"yes does not", "yes", {}, FlagSet::Outcome::Ok, false},
      {"option off wins", "1", {"-secure-cookies=false"}, FlagSet::Outcome::Ok, false},
      {"bare name", "", {"-secure-cookies"}, FlagSet::Outcome::Ok, true},
      {"bad bool", "", {"-secure-cookies=maybe"}, FlagSet::Outcome::Error, false},
      {"unknown option", "", {"-nope"}, FlagSet::Outcome::Error, false},
      {"help", "", {"-help"}, FlagSet::Outcome::Help, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TP_SECURE_COOKIES", c.env, 1);
    FlagSet fs("t");
    bool& secure = fs.Bool("secure-cookies", envOr("TP_SECURE_COOKIES", "") == "1", "secure");
    std::string err;
    EXPECT_EQ(fs.Parse(c.args, err), c.outcome);
    // After Help or Error the value is not compared; want is just a filler in those rows.
    if (c.outcome == FlagSet::Outcome::Ok) {
      EXPECT_EQ(secure, c.want);
    }
  }
  unsetenv("TP_SECURE_COOKIES");
}

TEST(Health, ProbeAddressTable) {
  struct Case {
    std::string addr;
    bool ok;
    std::string target;
  };
  // "[::]" is a wildcard and turns into loopback, while "[::1]" is a real address and keeps its
  // brackets. "localhost" lacks a port and must fail with a text.
  const Case cases[] = {
      {":8090", true, "127.0.0.1:8090"},          {"0.0.0.0:8090", true, "127.0.0.1:8090"},
      {"[::]:8090", true, "127.0.0.1:8090"},      {"[::1]:8090", true, "[::1]:8090"},
      {"example.org:81", true, "example.org:81"}, {"localhost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string target, err;
    EXPECT_EQ(healthTarget(c.addr, target, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(target, c.target);
    }
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
  // The address is refused before any connection is tried, so no server is needed.
  EXPECT_EQ(checkHealth("localhost"), 1);
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// -request-memory takes a whole number of MiB within its bounds; anything else stops the start.
TEST(Flags, RequestMemory) {
  EXPECT_EQ(requestMemoryMiB("32"), 32u);
  EXPECT_EQ(requestMemoryMiB("16"), 16u);
  EXPECT_EQ(requestMemoryMiB("65536"), 65536u);
  // 15 and 65537 lie one outside the bounds; the others are no plain whole number.
  for (const char* bad : {"", "15", "65537", "32MiB", "-32", " 32", "3.5"}) {
    EXPECT_EQ(requestMemoryMiB(bad), std::nullopt) << bad;
  }
}

// -max-connections takes a whole number up to its bound (0: from the open-file limit).
TEST(Flags, MaxConnections) {
  // 0 must come back as a value, distinct from no value.
  EXPECT_EQ(maxConnections("0"), 0u);
  EXPECT_EQ(maxConnections("20000"), 20000u);
  for (const char* bad : {"", "-1", "10000001", "1k", " 5"}) {
    EXPECT_EQ(maxConnections(bad), std::nullopt) << bad;
  }
}

TEST(Perms, TightenTakesOthersBitsAndCreatesDatabase) {
  auto dir = std::filesystem::temp_directory_path() / ("tp-perms-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto db = dir / "publish.db";
  auto wal = dir / "publish.db-wal";
  std::ofstream(wal) << "x";
  ::chmod(wal.c_str(), 0644);
  auto shm = dir / "publish.db-shm";
  std::ofstream(shm) << "x";
  ::chmod(shm.c_str(), 0600);

  // The database is missing at this point and must be created; 0755 and 0644 must lose only their
  // last digit.
  tightenPerms(dir, {db, wal, shm});
  EXPECT_EQ(modeOf(dir), 0750u);
  EXPECT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(modeOf(db), 0600u);
  EXPECT_EQ(modeOf(wal), 0640u);
  EXPECT_EQ(modeOf(shm), 0600u);  // no bit for others: unchanged
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tp::cli
