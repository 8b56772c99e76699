#pragma once
// Name resolution for the outbound client, behind a function so tests can
// say what a name resolves to (and change it between calls) without DNS.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fetch/address.hpp"

namespace fetch {

// Every address of `host` (a name, never a literal). Error when it has none.
using Resolver = std::function<base::Result<std::vector<Address>>(const std::string& host)>;

// The system's resolver (getaddrinfo, IPv4 and IPv6). Blocks the caller.
base::Result<std::vector<Address>> SystemResolve(const std::string& host);

}  // namespace fetch
