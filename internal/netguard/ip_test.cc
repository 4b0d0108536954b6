/*
 * Checks `IP` and `Network` against tables of literals: which texts parse, what canonical text
 * comes back, which ranges an address falls in and which networks hold it. Address texts pass
 * through `IP::Parse` before anything else is checked, so a parser fault shows up in the range and
 * network tests too. Several rows sit just past the edge of a range.
 */
#include "internal/netguard/ip.h"

#include <gtest/gtest.h>

namespace tp::netguard {
namespace {

TEST(IP, ParseAndCanonicalText) {
  const struct {
    const char* in;
    const char* out;  // nullptr: not an address
    bool v4;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", true},
      {"::ffff:192.0.2.10", "192.0.2.10", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"::102:304", "::102:304", false},
      {"fe80::", "fe80::", false},
      {"1.2.3", nullptr, false},
      {"1.2.3.256", nullptr, false},
      {"01.2.3.4", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"[::1]", nullptr, false},
      {"example.com", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IP::Parse(c.in);
    // An ASSERT leaves the whole test, so rows after the first mismatch here do not run. It also
    // keeps a null `out` from reaching the text comparison below.
    ASSERT_EQ(ip.has_value(), c.out != nullptr);
    if (!ip) continue;
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->Is4(), c.v4);
  }
}

TEST(IP, Ranges) {
  for (const char* s : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IP::Parse(s)->IsLoopback()) << s;
  }
  for (const char* s : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "fc00::1", "fdff::1"}) {
    EXPECT_TRUE(IP::Parse(s)->IsPrivate()) << s;
  }
  for (const char* s : {"172.32.0.1", "192.169.0.1", "11.0.0.1", "fe00::1", "::2"}) {
    EXPECT_FALSE(IP::Parse(s)->IsPrivate() || IP::Parse(s)->IsLoopback()) << s;
  }
}

TEST(Network, ParseAndContains) {
  const struct {
    const char* net;
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.200.0.1", true},
      {"10.0.0.0/8", "::ffff:10.200.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are masked away
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", false},  // IPv6 networks hold no IPv4 addresses
      {"::ffff:192.0.2.0/120", "192.0.2.77", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"172.16.0.0/12", "172.31.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    auto n = Network::ParseCIDR(c.net);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Contains(*IP::Parse(c.ip)), c.want);
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0", "x/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(Network::ParseCIDR(bad)) << bad;
  }
  Network one = Network::Single(*IP::Parse("192.0.2.10"));
  EXPECT_TRUE(one.Contains(*IP::Parse("::ffff:192.0.2.10")));
  EXPECT_FALSE(one.Contains(*IP::Parse("192.0.2.11")));
}

}  // namespace
}  // namespace tp::netguard
