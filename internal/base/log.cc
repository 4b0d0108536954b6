/*
 * Stamps a message with local time and writes it to standard error.
 */
#include "internal/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tp {

void Log(std::string_view msg) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is already built, so the lock covers only the write and flush.
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tp
