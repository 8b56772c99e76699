#pragma once
// The servers of a NATS_URL value: one or more nats:// URLs, separated by
// commas. Checked here, before any connection, so that a typo ends the
// process at its start with the entry named, rather than leaving it to
// retry a server that cannot exist.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bus {

// Each entry trimmed of spaces; an entry must be nats://host or
// nats://host:port (credentials before the host allowed), with no path,
// query or fragment.
base::Result<std::vector<std::string>> ParseURLs(std::string_view value);

}  // namespace bus

namespace bus {

// The URL as a log line may show it: without credentials.
std::string Redacted(std::string_view url);

}  // namespace bus
