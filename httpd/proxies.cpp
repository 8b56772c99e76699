/*
 * Parses a comma-separated list of addresses and ranges, and tests whether a peer address falls in
 * one. Addresses of both families become 16 bytes, so a single prefix comparison serves IPv4 and
 * IPv6. One bad entry fails the whole parse.
 */
#include "httpd/proxies.hpp"

#include <charconv>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/strings.hpp"

namespace httpd {
namespace {

namespace ip = boost::asio::ip;

// The address as 16 bytes, IPv4 mapped into IPv6, and whether it was
// written as IPv4.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> toBytes(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return std::pair{ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes(), true};
  auto v6 = a.to_v6();
  // A scoped address such as "fe80::1%2" is refused, because the 16 bytes could not carry its
  // zone.
  if (v6.scope_id() != 0) return std::nullopt;
  return std::pair{v6.to_bytes(), false};
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view text) {
  TrustedProxies out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = base::TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;

    std::string_view addr = entry, prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      prefix = entry.substr(slash + 1);
    }
    auto bad = [entry] {
      return base::Fail("\"" + std::string(entry) + "\" is not an address or CIDR range");
    };
    auto bytes = toBytes(addr);
    if (!bytes) return bad();
    const int width = bytes->second ? 32 : 128;
    int bits = width;
    if (addr.size() != entry.size()) {
      auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
      if (ec != std::errc() || end != prefix.data() + prefix.size() || bits < 0 || bits > width)
        return bad();
    }
    out.ranges_.push_back(Range{bytes->first, bits + (128 - width)});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto bytes = toBytes(address);
  if (!bytes) return false;
  for (const Range& r : ranges_) {
    int left = r.bits;
    bool match = true;
    for (size_t i = 0; i < 16 && left > 0 && match; ++i, left -= 8) {
      uint8_t mask = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
      match = (bytes->first[i] & mask) == (r.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

bool IsForwardingField(std::string_view name) {
  return base::StartsWithFoldASCII(name, "X-Forwarded-") ||
         base::EqualFoldASCII(name, "Forwarded") || base::EqualFoldASCII(name, "X-Real-IP");
}

}  // namespace httpd
