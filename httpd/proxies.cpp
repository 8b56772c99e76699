#include "httpd/proxies.hpp"

#include <algorithm>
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

// The address of one hop as a proxy writes it, with or without a port and
// (in Forwarded) in quotes, in its standard text; nullopt when it is none.
std::optional<std::string> hopAddress(std::string_view hop) {
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"')
    hop = hop.substr(1, hop.size() - 2);
  if (hop.starts_with('[')) {
    size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hop.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    hop = hop.substr(1, close - 1);
  } else if (size_t colon = hop.find(':'); colon != std::string_view::npos &&
                                           hop.find(':', colon + 1) == std::string_view::npos) {
    hop = hop.substr(0, colon);  // IPv4 with a port
  }
  auto bytes = toBytes(hop);
  if (!bytes) return std::nullopt;
  const ip::address_v6 v6(bytes->first);
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

// Splits at `sep` outside double quotes, trimming blanks; empty pieces are
// dropped (a list may hold empty elements).
void splitList(std::string_view text, char sep, std::vector<std::string_view>& out) {
  auto add = [&out](std::string_view piece) {
    piece = base::TrimBlanks(piece);
    if (!piece.empty()) out.push_back(piece);
  };
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;  // an escaped character, whatever it is
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      add(text.substr(start, i - start));
      start = i + 1;
    }
  }
  add(text.substr(std::min(start, text.size())));
}

// The hops the proxies reported, left to right: every X-Forwarded-For
// entry, or without one, each Forwarded element's for= value ("" for an
// element without one, which no walk gets past).
std::vector<std::string_view> reportedHops(const Headers& headers) {
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers.Fields())
    if (base::EqualFoldASCII(name, "X-Forwarded-For")) splitList(value, ',', hops);
  if (!hops.empty()) return hops;
  std::vector<std::string_view> elements;
  for (const auto& [name, value] : headers.Fields())
    if (base::EqualFoldASCII(name, "Forwarded")) splitList(value, ',', elements);
  for (std::string_view element : elements) {
    std::vector<std::string_view> pairs;
    splitList(element, ';', pairs);
    std::string_view forValue;
    for (std::string_view pair : pairs) {
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos &&
          base::EqualFoldASCII(base::TrimBlanks(pair.substr(0, eq)), "for"))
        forValue = base::TrimBlanks(pair.substr(eq + 1));
    }
    hops.push_back(forValue);
  }
  return hops;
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

std::string TrustedProxies::ClientAddress(std::string_view peer, const Headers& headers) const {
  std::string client(peer);
  if (!Contains(peer)) return client;
  const std::vector<std::string_view> hops = reportedHops(headers);
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto address = hopAddress(*hop);
    if (!address) break;
    client = std::move(*address);
    if (!Contains(client)) break;
  }
  return client;
}

bool IsForwardingField(std::string_view name) {
  return base::StartsWithFoldASCII(name, "X-Forwarded-") ||
         base::EqualFoldASCII(name, "Forwarded") || base::EqualFoldASCII(name, "X-Real-IP");
}

}  // namespace httpd
