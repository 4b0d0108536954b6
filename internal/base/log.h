// The process log: one plain line per message on standard error, date and time first
// ("2006/01/02 15:04:05 message", local time). Thread-safe: lines never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tp {

// Writes one line (a trailing newline in msg is not doubled).
void Log(std::string_view msg);

// Formats with fmt's "{}" syntax and writes one line.
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tp
