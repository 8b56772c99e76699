#pragma once
// Which peers may speak for someone else. A reverse proxy tells us the
// client's address, the host it asked for and the scheme it used in
// X-Forwarded-* fields; anyone else could claim the same and so make us
// compare a signed URL against a host of their choosing. The server drops
// those fields from every request whose peer is not listed here, so every
// handler can read them without asking who sent them.
//
// Thread-safety: immutable after Parse; Contains may be called from any
// thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace httpd {

class TrustedProxies {
 public:
  // Addresses and CIDR ranges, comma-separated ("127.0.0.1, 10.0.0.0/8,
  // ::1"); blanks around entries are ignored and an empty text trusts no
  // one.
  static base::Result<TrustedProxies> Parse(std::string_view text);

  // Whether the address text ("192.0.2.1", "::1"; an IPv4-mapped IPv6
  // address counts as its IPv4 form) lies in one of the ranges.
  bool Contains(std::string_view address) const;

  bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    std::array<uint8_t, 16> bytes;  // IPv4 as an IPv4-mapped IPv6 address
    int bits;                       // prefix length over those 16 bytes
  };
  std::vector<Range> ranges_;
};

// True for the header fields a proxy sets on the client's behalf:
// X-Forwarded-*, Forwarded and X-Real-IP.
bool IsForwardingField(std::string_view name);

}  // namespace httpd
