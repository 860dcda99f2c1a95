// Client addresses: networks, address blocks and the client behind a trusted proxy.

#include "server/address.hpp"

#include <gtest/gtest.h>

namespace vorn::server {
namespace {

// make_address throws on text it cannot parse, so a typo in a table below fails its test with an
// exception.
boost::asio::ip::address addr(const char* s) { return boost::asio::ip::make_address(s); }

TEST(Address, NetworkOfIsTheSlash24OrSlash64) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A mapped IPv4 address must land in the same /24 as its plain form. The /64 keeps the first
  // four groups, and ::1 shows them written out as zeros, not shortened. Text that is no address
  // comes back unchanged.
  const Case cases[] = {{"192.0.2.77", "192.0.2.0/24"},
                        {"::ffff:192.0.2.77", "192.0.2.0/24"},
                        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
                        {"::1", "0:0:0:0::/64"},
                        {"not an address", "not an address"}};
  for (const auto& c : cases) EXPECT_EQ(NetworkOf(std::string_view(c.in)), c.want) << c.in;
}

TEST(Address, AddressBlocks) {
  struct Case {
    const char* cidr;
    const char* a;
    bool in;
  };
  const Case cases[] = {{"10.0.0.0/8", "10.200.1.1", true},
                        {"10.0.0.0/8", "11.0.0.1", false},
                        {"192.0.2.1", "192.0.2.1", true},
                        {"192.0.2.1", "192.0.2.2", false},
                        {"192.0.2.128/25", "192.0.2.127", false},
                        {"192.0.2.128/25", "192.0.2.200", true},
                        {"0.0.0.0/0", "203.0.113.9", true},
                        {"0.0.0.0/0", "2001:db8::1", false},
                        {"2001:db8::/32", "2001:db8:ffff::1", true},
                        {"2001:db8::/33", "2001:db8:8000::1", false},
                        {"127.0.0.1/32", "::ffff:127.0.0.1", true}};
  for (const auto& c : cases) {
    auto b = ParseCIDR(c.cidr);
    // ASSERT ends the test here because the next line dereferences b.
    ASSERT_TRUE(b) << c.cidr;
    EXPECT_EQ(b->Contains(addr(c.a)), c.in) << c.cidr << " " << c.a;
  }
  // A prefix longer than the address, a missing or trailing-garbage length and a host name must be
  // refused, not clamped or looked up.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "2001:db8::/129", "host.example/8"})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
}

TEST(Address, OnlyAddressesOfThePublicInternetAreGlobal) {
  for (const char* yes : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "2606:4700::1111",
                          "2a00:1450:4001:80b::200a", "::ffff:8.8.8.8"})
    EXPECT_TRUE(GlobalAddress(addr(yes))) << yes;
  for (const char* no : {"0.0.0.0", "10.1.2.3", "100.64.0.1", "127.0.0.1", "127.255.0.9", "169.254.169.254",
                         "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.2.1", "192.168.1.1", "198.18.0.1",
                         "198.51.100.7", "203.0.113.9", "224.0.0.1", "240.0.0.1", "255.255.255.255", "::",
                         "::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "fc00::1", "fd12::1",
                         "fe80::1", "fec0::1", "ff02::1", "2001::1", "2001:db8::1", "2002:a00:1::1", "3fff::1"})
    EXPECT_FALSE(GlobalAddress(addr(no))) << no;
}

TEST(Address, OnlyATrustedProxyNamesTheClientAndOnlyItsOwnHop) {
  TrustedProxies trusted({*ParseCIDR("127.0.0.1"), *ParseCIDR("10.1.0.0/16")});
  struct Case {
    const char* name;
    const char* peer;
    const char* fwd;
    const char* xff;
    const char* want;
  };
  const Case cases[] = {
      {"untrusted peer: headers ignored", "198.51.100.7", "", "203.0.113.5", "198.51.100.7"},
      {"trusted, no header", "127.0.0.1", "", "", "127.0.0.1"},
      {"one hop", "127.0.0.1", "", "203.0.113.5", "203.0.113.5"},
      {"a client's own entry before it is ignored", "127.0.0.1", "", "1.2.3.4, 203.0.113.5", "203.0.113.5"},
      {"trusted hops skipped", "127.0.0.1", "", "203.0.113.5, 10.1.2.3", "203.0.113.5"},
      {"garbage stops at the last trusted hop", "127.0.0.1", "", "203.0.113.5, junk", "127.0.0.1"},
      {"address with port", "127.0.0.1", "", "203.0.113.5:4711", "203.0.113.5"},
      {"IPv6", "127.0.0.1", "", "2001:db8::9", "2001:db8::9"},
      {"Forwarded wins", "127.0.0.1", "for=192.0.2.60;proto=https", "203.0.113.5", "192.0.2.60"},
      {"Forwarded, quoted IPv6 with port", "127.0.0.1", "for=\"[2001:db8::1]:4711\"", "", "2001:db8::1"},
      {"Forwarded, several hops", "127.0.0.1", "for=1.1.1.1, For=192.0.2.60", "", "192.0.2.60"},
      {"Forwarded, obfuscated", "127.0.0.1", "for=_hidden", "", "127.0.0.1"},
      {"Forwarded, unknown", "127.0.0.1", "for=unknown, for=10.1.0.9", "", "10.1.0.9"},
      {"all trusted", "127.0.0.1", "", "10.1.0.1", "10.1.0.1"},
      {"mapped peer", "::ffff:127.0.0.1", "", "203.0.113.5", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientBehind(addr(c.peer), c.fwd, c.xff, trusted).to_string(), c.want);
  }
  // An empty proxy list trusts nobody, so the header is ignored even from loopback.
  EXPECT_EQ(ClientBehind(addr("127.0.0.1"), "", "203.0.113.5", TrustedProxies()).to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace vorn::server
