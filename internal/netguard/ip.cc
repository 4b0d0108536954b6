/*
 * Parses, prints and classifies IP addresses and tests them against CIDR networks. Both families
 * share one 16-byte form, with IPv4 stored as ::ffff:a.b.c.d, so a single prefix comparison serves
 * both. Parsed networks have their host bits cleared and count their prefix over all 128 bits.
 */
#include "internal/netguard/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace tp::netguard {

IP IP::FromV4(const uint8_t* b4) {
  IP ip;
  // The first ten bytes are not written here and must already be zero, or Is4 would not recognise
  // the result.
  ip.b[10] = ip.b[11] = 0xff;
  std::memcpy(&ip.b[12], b4, 4);
  return ip;
}

IP IP::FromV6(const uint8_t* b16) {
  IP ip;
  std::memcpy(ip.b.data(), b16, 16);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // 45 characters is the longest textual IPv6 address; the copy exists because inet_pton needs a
  // terminated string.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t raw[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, raw) != 1) return std::nullopt;
    return FromV4(raw);
  }
  if (inet_pton(AF_INET6, buf, raw) != 1) return std::nullopt;
  return FromV6(raw);
}

bool IP::Is4() const {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string IP::String() const {
  char out[48];
  if (Is4()) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    // Strictly greater keeps the first of equal runs, and starting at 1 leaves a lone zero group
    // written as "0".
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is added, so 1:0:0:0:0:0:0:2 prints as "1::2".
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(out, sizeof out, "%x", w[i]);
    s += out;
  }
  return s;
}

bool IP::IsLoopback() const {
  if (Is4()) return b[12] == 127;
  static const IP one = *Parse("::1");
  return *this == one;
}

bool IP::IsPrivate() const {
  if (Is4()) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  return (b[0] & 0xfe) == 0xfc;
}

namespace {

bool prefixEqual(const IP& a, const IP& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.b.data(), b.b.data(), size_t(full)) != 0) return false;
  int rest = bits % 8;
  // Returning here also avoids reading byte 16 when bits is 128.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a.b[size_t(full)] & mask) == (b.b[size_t(full)] & mask);
}

IP masked(IP ip, int bits) {
  for (int i = 0; i < 16; i++) {
    // Bits of byte i that belong to the prefix: at 108 bits, byte 13 keeps its top 4 and bytes 14
    // and 15 are cleared.
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    ip.b[size_t(i)] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return ip;
}

}  // namespace

std::optional<Network> Network::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = IP::Parse(addr);
  // Three digits at most keep n below 1000, so it cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const bool dotted = addr.find(':') == std::string_view::npos;
  if (n > (dotted ? 32 : 128)) return std::nullopt;
  int bits = dotted ? 96 + n : n;
  return Network{masked(*ip, bits), bits};
}

Network Network::Single(const IP& ip) { return Network{ip, 128}; }

bool Network::Contains(const IP& ip) const {
  const bool v4net = bits >= 96 && base.Is4();
  // Families never match each other, so ::/0 does not contain 10.0.0.1.
  if (v4net != ip.Is4()) return false;
  return prefixEqual(base, ip, bits);
}

}  // namespace tp::netguard
