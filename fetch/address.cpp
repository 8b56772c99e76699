#include "fetch/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace fetch {
namespace {

struct Range {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool inRange(const Address& a, const Range& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(a.bytes.data(), r.prefix.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (r.prefix[full] & mask);
}

// IPv4 ranges that are not the public internet.
constexpr Range kV4Refused[] = {
    {{0}, 8},              // "this network", 0.0.0.0 included
    {{10}, 8},             // private
    {{100, 64}, 10},       // carrier-grade NAT
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local (cloud metadata lives here)
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 88, 99}, 24},   // 6to4 relay anycast
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, broadcast included
};

// Within 2000::/3, the only global unicast space, the blocks that are not
// plain public hosts: NAT64 and 6to4 embed IPv4 addresses that may be
// private, Teredo and the protocol assignments tunnel or are special.
constexpr Range kV6Refused[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments, Teredo included
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff}, 20},              // documentation
};
constexpr Range kV6Global = {{0x20}, 3};

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<Address> FromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string ToString(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

bool IsPublic(const Address& a) {
  if (!a.v6) {
    for (const Range& r : kV4Refused)
      if (inRange(a, r)) return false;
    return true;
  }
  // Everything outside 2000::/3 (loopback, unspecified, IPv4-mapped and
  // -compatible forms, NAT64 64:ff9b::/96, discard, ULA fc00::/7,
  // link-local fe80::/10, multicast ff00::/8) is refused by this one test.
  if (!inRange(a, kV6Global)) return false;
  for (const Range& r : kV6Refused)
    if (inRange(a, r)) return false;
  return true;
}

}  // namespace fetch
