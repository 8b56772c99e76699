#pragma once
// The address of a PostgreSQL server as the operator writes it: a
// postgresql:// or postgres:// URL in libpq's form, with its password, so
// never logged as it is.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pylon::pg {

// Whether `url` is a postgresql:// or postgres:// URL libpq can use.
// Errors: "not a postgresql:// or postgres:// URL", or libpq's reason
// ("invalid URI query parameter: \"x\""). Neither holds the URL.
base::Status CheckUrl(std::string_view url);

// `url` with its password, in the user information or as a `password`
// parameter, replaced by "****", fit for a log line.
std::string MaskUrl(std::string_view url);

}  // namespace pylon::pg
