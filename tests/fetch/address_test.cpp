/*
 * Runs address literals through ParseAddress and checks the verdict of IsPublic on each, then
 * checks which spellings the parser takes and how ToString writes an address back.
 */
#include "fetch/address.hpp"

#include <gtest/gtest.h>

namespace fetch {
namespace {

TEST(AddressTest, OnlyGlobalUnicastIsPublic) {
  struct Case {
    const char* text;
    bool isPublic;
  };
  const Case cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},   // just below carrier-grade NAT
      {"100.128.0.0", true},      // just above it
      {"172.15.255.255", true},   // just below 172.16/12
      {"172.32.0.0", true},       // just above it
      {"223.255.255.255", true},  // last unicast below multicast
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700:4700::1111", true},
      {"2a00:1450:4001:82a::200e", true},
      {"2001:4860:4860::8888", true},  // outside 2001::/23
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", false},  // mapped forms are refused whatever they embed
      {"::127.0.0.1", false},     // IPv4-compatible
      {"64:ff9b::a00:1", false},  // NAT64 of 10.0.0.1
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"2001::1", false},  // Teredo
      {"2001:db8::1", false},
      {"2002:a00:1::1", false},  // 6to4 of 10.0.0.1
      {"3fff::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    // The next line dereferences the result, so a literal that fails to parse ends the test here.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(IsPublic(*a), c.isPublic) << c.text;
  }
}

TEST(AddressTest, ParsesOnlyPlainLiterals) {
  // Printing gives the canonical form: lower case, with the zero groups folded into one "::".
  EXPECT_EQ(ToString(*ParseAddress("2001:DB8:0:0::1")), "2001:db8::1");
  EXPECT_EQ(ToString(*ParseAddress("10.1.2.3")), "10.1.2.3");
  for (const char* bad : {"", "localhost", "[::1]", "fe80::1%eth0", "10.1.2", "1.2.3.4.5",
                          "0x7f.0.0.1", "127.1", "::1 "})
    EXPECT_FALSE(ParseAddress(bad)) << bad;
}

}  // namespace
}  // namespace fetch
