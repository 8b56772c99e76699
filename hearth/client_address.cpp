// GetIPFromRequest (declared in handlers.hpp): the client address that rate
// limits and logs key on.

#include <boost/asio/ip/address.hpp>

#include "base/strings.hpp"
#include "hearth/handlers.hpp"
#include "httpd/http.hpp"

namespace hearth {
namespace {

namespace ip = boost::asio::ip;

bool inV4(const ip::address_v4& a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

// A global unicast address outside the private and loopback ranges.
bool isPublic(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    if (v4 == ip::address_v4::broadcast()) return false;
    if (inV4(v4, 0xA9FE0000, 16)) return false;  // 169.254.0.0/16 link-local
    if (inV4(v4, 0x7F000000, 8) || inV4(v4, 0x0A000000, 8) || inV4(v4, 0xAC100000, 12) ||
        inV4(v4, 0xC0A80000, 16))
      return false;
    if (inV4(v4, 0, 8)) return false;
    return true;
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return isPublic(ip::make_address_v4(ip::v4_mapped, v6));
  if (v6.is_link_local() || v6.is_multicast_link_local()) return false;
  auto b = v6.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return false;  // fc00::/7
  return true;
}

}  // namespace

// The leftmost public X-Forwarded-For entry wins; unparsable and non-public ones are skipped.
// Without one, the peer's address is returned, even if private.
std::string GetIPFromRequest(const httpd::Request& req) {
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  while (!xff.empty()) {
    size_t comma = xff.find(',');
    std::string_view part = base::TrimBlanks(xff.substr(0, comma));
    boost::system::error_code ec;
    auto addr = ip::make_address(std::string(part), ec);
    // Formatting the parsed address gives different spellings of one IPv6 address the same key.
    if (!ec && isPublic(addr)) return addr.to_string();
    if (comma == std::string_view::npos) break;
    xff.remove_prefix(comma + 1);
  }
  std::string_view remote = req.remoteAddr;
  // The last colon precedes the port, as IPv6 hosts contain colons: "[::1]:8080" yields "[::1]",
  // then "::1".
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace hearth
