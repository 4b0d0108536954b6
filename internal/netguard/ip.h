// IP addresses and networks as the server's address checks need them.
//
// An `IP` holds 16 bytes; IPv4 addresses are kept in their IPv4-mapped IPv6 form, so
// "192.0.2.1" and "::ffff:192.0.2.1" are the same IPv4 address. A `Network` made from an IPv4
// address (or an IPv4-mapped one with a prefix of at least 96 bits) contains only IPv4
// addresses; any other network contains only IPv6 addresses.
//
// Thread-safety: plain values; all functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp::netguard {

struct IP {
  std::array<uint8_t, 16> b{};

  // Reads dotted IPv4 or IPv6 text (no zone, no brackets).
  static std::optional<IP> Parse(std::string_view text);
  // Builds an address from 4 or 16 network-order bytes.
  static IP FromV4(const uint8_t* b4);
  static IP FromV6(const uint8_t* b16);

  // Whether this is an IPv4 address (also when written in IPv4-mapped form).
  bool Is4() const;
  // Canonical text: dotted for IPv4, compressed lower-case for IPv6.
  std::string String() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool IsPrivate() const;

  bool operator==(const IP&) const = default;
};

struct Network {
  IP base;       // masked to bits
  int bits = 0;  // prefix length over the 16-byte form (96 + n for IPv4 /n)

  // "address/prefix" in CIDR notation (IPv4 prefix 0..32, IPv6 0..128).
  static std::optional<Network> ParseCIDR(std::string_view text);
  // The network of exactly one address.
  static Network Single(const IP& ip);

  bool Contains(const IP& ip) const;
};

}  // namespace tp::netguard
