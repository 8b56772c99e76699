#pragma once
// IP addresses as the outbound client sees them, and the one rule for which
// of them it may contact: only globally routable unicast addresses. Anything
// the server could reach inside its own network (loopback, private ranges,
// link-local, carrier-grade NAT, multicast, unspecified, reserved and
// documentation ranges, and IPv6 forms that embed an IPv4 address) is
// refused, so a URL supplied by a client cannot aim our requests inward.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace fetch {

struct Address {
  bool v6 = false;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const Address&, const Address&) = default;
};

// A dotted IPv4 or a textual IPv6 address (no brackets, no zone); nothing
// else.
std::optional<Address> ParseAddress(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address.
std::optional<Address> FromSockaddr(const sockaddr* sa);

// "192.0.2.1" or "2001:db8::1".
std::string ToString(const Address& a);

// True only for globally routable unicast addresses.
bool IsPublic(const Address& a);

}  // namespace fetch
