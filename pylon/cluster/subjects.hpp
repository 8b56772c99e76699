#pragma once
// The NATS subjects of a tenant: a prefix and a hash of the tenant's key,
// never its text, so no schema name can reach into another subject.

#include <string>
#include <string_view>

namespace pylon {

// `prefix` ends with a dot: "pylon.events." + 32 hex digits.
std::string TenantSubject(std::string_view prefix, std::string_view tenant);

}  // namespace pylon
