#pragma once
// The process's one HTTP handler: the administrative API on its own host,
// then the tenant chosen by the Host header, else 404 "Not Found".

#include <memory>
#include <string>

#include "httpd/http.hpp"
#include "pylon/host/registry.hpp"

namespace pylon {

// What the administrative API is built from, besides the registry: it
// writes tenant files into the registry's configuration folder, where the
// watcher picks them up, and looks tenants up there. The API is on only
// when both values are non-empty.
struct AdminOptions {
  std::string host;       // the Host header value the API answers on
  std::string whitelist;  // the keys allowed to use it
};

// REQUIRES: `registry` outlives the handler.
std::shared_ptr<httpd::Handler> MakeHostHandler(Registry& registry, AdminOptions admin);

}  // namespace pylon
