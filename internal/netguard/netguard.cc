#include "internal/netguard/netguard.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "internal/http/curl_lazy.h"

namespace tp::netguard {
namespace {

const std::array<Network, 4>& forbidden() {
  // Constants: a malformed entry would be a programming error caught by the first call.
  static const std::array<Network, 4> nets = {
      *Network::ParseCIDR("169.254.0.0/16"),
      *Network::ParseCIDR("fe80::/10"),
      *Network::ParseCIDR("100.100.100.200/32"),
      *Network::ParseCIDR("fd00:ec2::254/128"),
  };
  return nets;
}

// The host of "host:port" / "[host]:port"; the whole text when it does not split.
std::string_view hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':' &&
        address.find_first_of("[]", close + 1) == std::string_view::npos) {
      return address.substr(1, close - 1);
    }
    return address;
  }
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos &&
      address.find_first_of("[]") == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

bool forbiddenNet(const IP& ip) {
  for (const auto& n : forbidden()) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

// The IPv4 address embedded in ip at the given bytes (a NAT64 translator's form of it).
IP embedded(const IP& ip, std::array<int, 4> at) {
  uint8_t v4[4];
  for (size_t i = 0; i < 4; ++i) v4[i] = ip.b[size_t(at[i])];
  return IP::FromV4(v4);
}

}  // namespace

bool Blocked(const IP& ip) {
  if (forbiddenNet(ip)) return true;
  // NAT64 translators reach IPv4 addresses through IPv6 ones: the well-known prefix
  // 64:ff9b::/96 carries the address in its last 32 bits; in the local-use prefix 64:ff9b:1::/48
  // the operator picks the prefix length (48, 56, 64 or 96 bits; byte 8 is always skipped), so
  // every one of those placements is checked.
  static const Network wellKnown = *Network::ParseCIDR("64:ff9b::/96");
  static const Network localUse = *Network::ParseCIDR("64:ff9b:1::/48");
  if (wellKnown.Contains(ip)) return forbiddenNet(embedded(ip, {12, 13, 14, 15}));
  if (localUse.Contains(ip)) {
    for (std::array<int, 4> at : {std::array<int, 4>{6, 7, 9, 10}, {7, 9, 10, 11}, {9, 10, 11, 12}, {12, 13, 14, 15}}) {
      if (forbiddenNet(embedded(ip, at))) return true;
    }
  }
  return false;
}

Err Control(std::string_view network, std::string_view address) {
  std::string_view host = hostOf(address);
  host = host.substr(0, host.find('%'));
  auto ip = IP::Parse(host);
  if (ip && Blocked(*ip)) return ErrBlocked;
  return {};
}

void Guard::Install(CURL* h, std::chrono::milliseconds dialTimeout) {
  refused_ = false;
  curlapi().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Guard::openSocket);
  curlapi().easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curlapi().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(dialTimeout.count()));
}

curl_socket_t Guard::openSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* g = static_cast<Guard*>(clientp);
  std::optional<IP> ip;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
    ip = IP::FromV4(reinterpret_cast<const uint8_t*>(&sin->sin_addr));
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    ip = IP::FromV6(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr));
  }
  if (ip && Blocked(*ip)) {
    g->refused_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace tp::netguard
