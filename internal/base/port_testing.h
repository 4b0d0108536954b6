// Loopback ports for tests: one for a server process a test starts, one where nothing listens,
// and a raw listening socket for a peer that a test drives byte by byte.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace tp::ports {

// A port below the kernel's ephemeral range that nothing holds right now: free for a child
// process to listen on, or refused for a test that needs a port where nothing listens. A port
// the kernel handed out (bind to port 0) goes back to the ephemeral pool at once and can go to
// any other process's next connection or listener; below the range only an explicit bind can
// take it.
inline int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 11000) low = 32768;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in(10000, low - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    int port = in(pick);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// A socket listening on 127.0.0.1 at a port the kernel picks, and that port; fd is -1 when no
// socket could listen. The caller closes fd.
struct Listener {
  int fd = -1;
  int port = 0;
};
inline Listener ListenLoopback(int backlog = 8) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return {};
  }
  return {fd, ntohs(a.sin_port)};
}

}  // namespace tp::ports
