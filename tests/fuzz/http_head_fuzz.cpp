// A request head as the server reads it from a peer that is no trusted
// proxy: Beast's parser, the forwarded fields dropped, then our own checks. A
// head we accept has one Host, no framing a
// second reader could take differently, a decoded path, and an absolute-form
// authority equal to its Host.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/strings.hpp"
#include "httpd/proxies.hpp"
#include "httpd/request_head.hpp"
#include "tests/fuzz/check.hpp"

namespace http = boost::beast::http;

namespace {

size_t countFields(const httpd::Headers& h, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : h.Fields())
    if (base::EqualFoldASCII(k, name)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  parser.header_limit(64 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;

  const auto& head = parser.get();
  const unsigned version = head.version() == 10 ? 10 : 11;
  httpd::Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) {
    if (httpd::IsForwardingField(f.name_string())) continue;
    req.headers.Add(f.name_string(), f.value());
  }
  req.host = std::string(req.headers.Get("Host"));
  if (!httpd::AcceptRequestHead(req, version)) return 0;

  fuzz::Check(countFields(req.headers, "Host") <= 1, "one Host at most", input);
  if (version == 11 && req.target.find("://") == std::string::npos)
    fuzz::Check(countFields(req.headers, "Host") == 1, "HTTP/1.1 names its Host", input);
  const size_t te = countFields(req.headers, "Transfer-Encoding");
  fuzz::Check(te == 0 || (te == 1 &&
                          base::EqualFoldASCII(req.headers.Get("Transfer-Encoding"), "chunked") &&
                          countFields(req.headers, "Content-Length") == 0),
              "only plain chunked framing, never beside a length", input);
  fuzz::Check(!req.path.empty(), "an accepted head has a path", input);
  if (size_t scheme = req.target.find("://");
      scheme != std::string::npos && req.target.front() != '/') {
    std::string_view rest = std::string_view(req.target).substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    fuzz::Check(base::EqualFoldASCII(authority, req.host), "an absolute target names its Host",
                input);
  }
  return 0;
}
