// The entry point's parts that tests call directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tp::cli {

// The build's fixed values; the build date is buildinfo::kBuildDate.
inline constexpr const char* kProduct = "TavrinPublish";
inline constexpr const char* kVersion = "v0.6.1";

// The bounds of the memory of requests still arriving (option -request-memory, default
// http::ServerConfig::kDefaultRequestMemory), in MiB: the least leaves room for a few bodies of
// 1 MiB per client address.
inline constexpr size_t kMinRequestMiB = 16;
inline constexpr size_t kMaxRequestMiB = 65536;
// The option's value in MiB, or none when it is no whole number in those bounds.
std::optional<size_t> requestMemoryMiB(std::string_view text);
// The most connections open at once (option -max-connections): 0 follows the open-file limit
// (http::ServerConfig::DefaultMaxConnections); none when the value is no whole number up to
// kMaxConnections.
inline constexpr size_t kMaxConnections = 10'000'000;
std::optional<size_t> maxConnections(std::string_view text);

// Probes "/healthz" of the server listening on addr; returns the exit status (0 or 1) after
// writing a "healthcheck:" line to standard error on failure.
int checkHealth(const std::string& addr);
// The "host:port" that checkHealth probes for addr, or an error text.
bool healthTarget(const std::string& addr, std::string& target, std::string& err);

// Takes every permission bit for others from the folder and the files that exist; creates the
// first file (mode 0600) when it is missing. Reports nothing.
void tightenPerms(const std::string& dir, const std::vector<std::string>& files);

// The whole program; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace tp::cli
