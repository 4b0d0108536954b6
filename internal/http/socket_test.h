// The transport's tests over real sockets share these: a server on port 0 and plain socket
// clients for what Do cannot show.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "internal/http/http.h"
#include "internal/http/peer_test.h"
#include "internal/http/wait_test.h"

namespace tp::http {

// A server on 127.0.0.1:0 serving on a thread of its own until it is destroyed.
class TestServer {
 public:
  explicit TestServer(Handler h, std::chrono::milliseconds headerTimeout = std::chrono::seconds(10))
      : TestServer([&] {
          ServerConfig cfg;
          cfg.Handler = std::move(h);
          cfg.ReadHeaderTimeout = headerTimeout;
          return cfg;
        }()) {}
  explicit TestServer(ServerConfig cfg) : peer_(std::move(cfg)) {}
  ~TestServer() {
    peer_.Shutdown(std::chrono::seconds(2));
    if (peer_.served().valid()) {
      EXPECT_EQ(peer_.served().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
  }
  Server& server() { return peer_.server(); }
  int port() const { return peer_.Port(); }
  std::string addr() const { return peer_.Addr(); }
  Result<SimpleResponse> Get(std::string_view target, std::string_view method = "GET", std::string_view body = "",
                             Header h = {}) {
    return Do(method, addr(), target, h, body, kWait);
  }
  std::future<Err>& served() { return peer_.served(); }

 private:
  TestPeer peer_;
};

// A plain socket client for what Do cannot show (keep-alive, half-sent requests, disconnects).
class RawConn {
 public:
  explicit RawConn(int port) : RawConn() { Connect(port); }
  // From another loopback address (127.0.0.2, ...): a client the server tells apart by its address.
  RawConn(int port, const char* from) : RawConn() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, from, &a.sin_addr), 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Connect(port);
  }
  // A socket that connects later (its descriptor exists before then).
  RawConn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Sends s and the end of the stream in one segment.
  void SendLast(std::string_view s) {
    int on = 1;
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    Send(s);
    ASSERT_EQ(::shutdown(fd_, SHUT_WR), 0);  // the held bytes leave with the end
  }
  int fd() const { return fd_; }
  // Reads until text appears in what was received; false on close or time-out.
  bool ReadUntil(std::string_view text) {
    while (in_.find(text) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }
  // Reads one whole response (Content-Length or chunked) and returns its text.
  std::string ReadResponse() {
    if (!ReadUntil("\r\n\r\n")) return std::exchange(in_, "");
    size_t end = in_.find("\r\n\r\n") + 4;
    std::string head = in_.substr(0, end);
    size_t total = end;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      total += std::stoul(head.substr(p + 16));
      while (in_.size() < total && Fill()) {
      }
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      ReadUntil("0\r\n\r\n");
      total = in_.find("0\r\n\r\n", end) + 5;
    }
    total = std::min(total, in_.size());
    std::string out = in_.substr(0, total);
    in_.erase(0, total);
    return out;
  }
  // True when the server closes the connection (within the wait).
  bool ReadClosed() {
    while (Fill()) {
    }
    return closed_;
  }
  std::string& buffered() { return in_; }

 private:
  bool Fill() {
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    in_.append(b, n);
    return true;
  }
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

// A connection to port whose client reads nothing and takes little (a small receive buffer).
inline int NonReadingClient(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

}  // namespace tp::http
