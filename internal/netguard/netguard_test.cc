/*
 * Exercises the outbound address guard at three levels: `Blocked` on parsed addresses, `Control`
 * on address texts, and `Guard` inside real libcurl transfers. The `fetch` helper installs a
 * caller's `Guard` on a fresh easy handle, runs one transfer and returns curl's result; the caller
 * then reads `Refused`. One transfer test aims at forbidden literal addresses, the other at a
 * one-shot HTTP server on loopback, which the guard must let through.
 */
#include "internal/netguard/netguard.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/port_testing.h"
#include "internal/http/curl_lazy.h"

namespace tp::netguard {
namespace {

TEST(Netguard, Blocked) {
  const struct {
    const char* ip;
    bool want;
  } cases[] = {
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"100.100.100.200", true},
      {"100.100.100.201", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fd00:ec2::254", true},
      {"fd00:ec2::253", false},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"::1", false},
      {"192.168.0.1", false},
      {"169.255.0.1", false},
      // NAT64: the well-known prefix with the address in its last 32 bits, the local-use prefix
      // with the address after 48, 56, 64 or 96 bits (byte 8 skipped).
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::100.100.100.200", true},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::1:a9fe:a9fe", false},
      {"64:ff9b:1:a9fe:a9:fe00::", true},
      {"64:ff9b:1:a9:fe:a9fe::", true},
      {"64:ff9b:1:0:a9:fea9:fe00:0", true},
      {"64:ff9b:1::a9fe:a9fe", true},
      {"64:ff9b:1::a00:1", false},
      {"64:ff9b:2::a9fe:a9fe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(Blocked(*IP::Parse(c.ip)), c.want);
  }
}

TEST(Netguard, Control) {
  const struct {
    const char* addr;
    bool refused;
  } cases[] = {
      {"169.254.169.254:80", true},      {"[fe80::1%eth0]:443", true}, {"fe80::1%eth0", true},
      {"[::ffff:169.254.1.1]:80", true}, {"100.100.100.200:80", true}, {"[fd00:ec2::254]:80", true},
      {"127.0.0.1:8080", false},         {"[::1]:80", false},          {"10.0.0.1:25", false},
      {"cms.example.com:443", false},    {"169.254.169.254", true},    {"[64:ff9b::a9fe:a9fe]:80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Err e = Control("tcp", c.addr);
    EXPECT_EQ(e == ErrBlocked, c.refused);
    // An allowed address must give no error at all, not merely one other than ErrBlocked. The host
    // name row gets there because it does not parse as an IP.
    if (!c.refused) {
      EXPECT_FALSE(e);
    }
  }
  EXPECT_EQ(ErrBlocked.err().Text(), "connections to link-local and cloud metadata addresses are not allowed");
}

CURLcode fetch(const std::string& url, Guard& g, long* status = nullptr) {
  CURL* h = curlapi().easy_init();
  g.Install(h, std::chrono::milliseconds(2000));
  curlapi().easy_setopt(h, CURLOPT_URL, url.c_str());
  curlapi().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curlapi().easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Through a proxy, the open-socket hook would be given the proxy's address instead of the one in
  // the URL.
  curlapi().easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment here
  // Returning s * n tells curl the whole chunk was consumed; a smaller count would end the
  // transfer with a write error.
  curlapi().easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curlapi().easy_perform(h);
  if (status) curlapi().easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curlapi().easy_cleanup(h);
  return rc;
}

// The hook refuses before any socket exists, so nothing is ever sent to these ranges.
TEST(Netguard, CurlRefusesBeforeConnecting) {
  for (const char* url : {"http://169.254.169.254/latest/meta-data/", "http://100.100.100.200/",
                          "http://[::ffff:169.254.1.1]/", "http://[fd00:ec2::254]/"}) {
    SCOPED_TRACE(url);
    Guard g;
    CURLcode rc = fetch(url, g);
    EXPECT_NE(rc, CURLE_OK);
    EXPECT_TRUE(g.Refused());
  }
}

TEST(Netguard, CurlConnectsToLoopback) {
  auto l = ports::ListenLoopback(1);
  ASSERT_GE(l.fd, 0);
  const int ls = l.fd;
  const int port = l.port;
  std::thread server([ls] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    (void)read(c, buf, sizeof buf);
    // Content-Length matches the two bytes of "ok", and the write below sends one byte less than
    // the array to leave out its terminating NUL.
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)write(c, reply, sizeof reply - 1);
    close(c);
  });
  Guard g;
  long status = 0;
  CURLcode rc = fetch("http://127.0.0.1:" + std::to_string(port) + "/", g, &status);
  // The thread uses the listening socket in accept, so it has to finish before that descriptor is
  // closed.
  server.join();
  close(ls);
  EXPECT_EQ(rc, CURLE_OK) << curlapi().easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(g.Refused());
}

}  // namespace
}  // namespace tp::netguard
