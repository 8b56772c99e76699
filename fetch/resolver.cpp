/*
 * Turns a host name into its distinct addresses through getaddrinfo; the client uses it when its
 * options name no other resolver.
 */
#include "fetch/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace fetch {

base::Result<std::vector<Address>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return base::Fail("cannot resolve " + host + ": " + gai_strerror(rc));
  std::vector<Address> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    auto a = FromSockaddr(p->ai_addr);
    // Drops entries that are neither IPv4 nor IPv6, and repeats.
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  freeaddrinfo(list);
  if (out.empty()) return base::Fail("cannot resolve " + host + ": no addresses");
  return out;
}

}  // namespace fetch
