// Package netguard: the outbound address guard.
//
// Addresses of outside services come from administrators, so every outbound connection is
// checked when it is made, after name resolution: link-local networks and cloud metadata
// addresses are refused (169.254.0.0/16, fe80::/10, 100.100.100.200, fd00:ec2::254; IPv4 also
// in its IPv4-mapped IPv6 form and in the NAT64 forms of 64:ff9b::/96 and 64:ff9b:1::/48).
// Loopback and private addresses stay allowed.
//
// libcurl transfers carry the guard through `Guard`, which installs an open-socket hook: a
// refused address never gets a socket, curl reports a connect failure (error 7) and `Refused`
// tells the caller that the policy, not the network, stopped it. Other clients (the SMTP client)
// call `Control` with each resolved address before connecting.
//
// Thread-safety: `Blocked` and `Control` are pure and may run on any thread. A `Guard` belongs
// to one transfer (one easy handle) at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include <curl/curl.h>

#include "internal/base/errors.h"
#include "internal/netguard/errors.h"
#include "internal/netguard/ip.h"

namespace tp::netguard {

// ErrBlocked (errors.h): "connections to link-local and cloud metadata addresses are not allowed"

// Whether a forbidden network contains ip.
bool Blocked(const IP& ip);

// Checks one connection attempt to address ("host:port", "[v6]:port" or a bare host) of the given
// network ("tcp", ...): a numeric host in a forbidden network gives ErrBlocked; a zone ("%eth0")
// is ignored; a host that is no IP address is allowed (it is checked once resolved).
Err Control(std::string_view network, std::string_view address);

// The guard of one libcurl easy handle.
class Guard {
 public:
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Installs the open-socket hook on h and sets its connect time-out. The Guard must outlive
  // every transfer of h that runs with it. Clears an earlier refusal.
  void Install(CURL* h, std::chrono::milliseconds dialTimeout);

  // Whether an address was refused since Install. When a transfer fails with this set, report
  // ErrBlocked. (A host with several addresses may still have connected through another.)
  bool Refused() const { return refused_.load(); }

 private:
  static curl_socket_t openSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* addr);
  std::atomic<bool> refused_{false};
};

}  // namespace tp::netguard
