#pragma once
// Which peers may speak for someone else. A reverse proxy tells us the
// client's address, the host it asked for and the scheme it used in
// X-Forwarded-* fields; anyone else could claim the same and so make us
// compare a signed URL against a host of their choosing. The server drops
// those fields from every request whose peer is not listed here, so every
// handler can read them without asking who sent them.
//
// A proxy appends the address it saw to the list it was given, so only the
// entries our own proxies added can be believed: everything to their left
// is what the client wrote itself. The client's address is therefore found
// from the right (ClientAddress), and the server hands it to every handler
// as Request::clientAddr.
//
// Thread-safety: immutable after Parse; Contains and ClientAddress may be
// called from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "httpd/http.hpp"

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

  // The address of the client behind a request from `peer` (an address
  // text) with these fields. A peer that is not listed is the client. From
  // a listed one, the entries of every X-Forwarded-For field (in order;
  // without that field, the for= values of every Forwarded field) are
  // walked from the right: a listed address is one more proxy and the walk
  // goes on; the first address that is not listed is the client. An entry
  // that is no address ("unknown", a hidden name, garbage) ends the walk,
  // and the last proxy reached counts as the client; so does the left-most
  // entry when all are listed. Entries may carry a port ("192.0.2.1:443",
  // "[2001:db8::1]:443"); the result is the address's standard text, an
  // IPv4-mapped IPv6 address as its IPv4 form.
  std::string ClientAddress(std::string_view peer, const Headers& headers) const;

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
