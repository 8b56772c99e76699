// GetIPFromRequest (declared in handlers.hpp): the client address that rate
// limits and logs key on. Which forwarded entry is the client is the
// server's to say (httpd/proxies.hpp): only it knows the trusted proxies.

#include "hearth/handlers.hpp"
#include "httpd/http.hpp"

namespace hearth {

std::string GetIPFromRequest(const httpd::Request& req) {
  if (!req.clientAddr.empty()) return req.clientAddr;
  std::string_view remote = req.remoteAddr;
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace hearth
