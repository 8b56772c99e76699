#pragma once
// The process's one HTTP handler: the administrative API on its own host,
// then the tenant chosen by the Host header, else 404 "Not Found".

#include <memory>
#include <string>

#include "httpd/http.hpp"

namespace pylon {

// The administrative API is on only when both apiHost and apiWhitelist are
// non-empty.
std::shared_ptr<httpd::Handler> MakeHostHandler(const std::string& apiHost,
                                                const std::string& apiWhitelist,
                                                const std::string& configDir);

}  // namespace pylon
