#include "httpd/request_head.hpp"

#include <string_view>

#include "base/strings.hpp"

namespace httpd {
namespace {

size_t countFields(const Headers& headers, std::string_view name) {
  size_t n = 0;
  for (const auto& f : headers.Fields())
    if (base::EqualFoldASCII(f.first, name)) ++n;
  return n;
}

// Only a lone "chunked" is framed the same way by every reader: a list or an
// unknown coding leaves some of them falling back to Content-Length or to
// "no body", and the rest of the bytes then become a second request.
bool framingIsPlain(const Headers& headers, unsigned version) {
  size_t codings = countFields(headers, "Transfer-Encoding");
  if (codings == 0) return true;
  return codings == 1 && version == 11 && !headers.Has("Content-Length") &&
         base::EqualFoldASCII(headers.Get("Transfer-Encoding"), "chunked");
}

// Decoded path and raw query of an origin-form target ("/path?query").
bool splitOrigin(std::string_view rest, Request& req) {
  auto q = rest.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  auto path = PathUnescape(rest.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace

bool AcceptRequestHead(Request& req, unsigned version) {
  if (!framingIsPlain(req.headers, version)) return false;
  // The host a proxy checked must be the one we route by: one Host field,
  // and an absolute-form target naming that same host.
  size_t hosts = countFields(req.headers, "Host");
  if (hosts > 1 || (hosts == 0 && version == 11)) return false;

  std::string_view target = req.target;
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (target.starts_with('/')) return splitOrigin(target, req);

  // Absolute form: "http://authority/path?query".
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, sep);
  if (!base::EqualFoldASCII(scheme, "http") && !base::EqualFoldASCII(scheme, "https")) return false;
  auto end = target.find_first_of("/?", sep + 3);
  std::string_view authority = target.substr(
      sep + 3, end == std::string_view::npos ? std::string_view::npos : end - (sep + 3));
  if (authority.empty()) return false;
  if (hosts == 0)
    req.host = std::string(authority);
  else if (!base::EqualFoldASCII(authority, req.host))
    return false;

  if (end == std::string_view::npos) {
    req.path = "/";
    return true;
  }
  std::string_view rest = target.substr(end);
  if (rest.front() == '?') {
    req.path = "/";
    req.rawQuery = std::string(rest.substr(1));
    return true;
  }
  return splitOrigin(rest, req);
}

}  // namespace httpd
