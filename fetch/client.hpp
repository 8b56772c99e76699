#pragma once
// The guarded outbound HTTP client: every request the server makes to a URL
// that came from outside goes through here.
//
// Each hop (the first request and every redirect) is checked on its own:
// the scheme must be http or https; the host is resolved and every one of
// its addresses must be public (IsPublic), else nothing is contacted; the
// connection then goes only to an address that was checked (the resolved
// set is pinned, and the socket-open step checks the address curl is about
// to connect to once more). Redirects are followed here, not by curl, so
// that each new host passes the same check; at most `maxRedirects` of them.
// Proxies from the environment are ignored. The whole request, redirects
// included, is bounded by `timeout`, and a body by `maxBodyBytes`.
//
// Options::allowPrivate lifts the address check (tests and private
// deployments); scheme, redirect and size bounds still hold. The client
// reads nothing from the environment: its owner decides.
//
// Thread safety: the functions may be called from any number of threads;
// each call blocks its caller until the request ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fetch/address.hpp"
#include "fetch/resolver.hpp"

namespace fetch {

struct Endpoint {
  Address address;
  uint16_t port = 0;
};

// Where a connection to a checked endpoint really goes, or nullopt to
// refuse it. Tests send public addresses to a local server this way.
using Route = std::function<std::optional<Endpoint>(const Endpoint& checked)>;

// Receives the final response's body in pieces; false stops the transfer.
using Sink = std::function<bool(std::string_view chunk)>;

struct Options {
  std::chrono::milliseconds timeout{10000};  // the whole request, redirects included
  int maxRedirects = 10;
  size_t maxBodyBytes = 1 << 20;
  // Whether non-public addresses (loopback, private, link-local, ...) may
  // be contacted; off, only public ones are.
  bool allowPrivate = false;
  Resolver resolve;  // empty: SystemResolve
  Route route;       // empty: to the checked endpoint itself
  // When set and true, the transfer ends with ErrCancelled() at its next
  // progress tick (about once a second while waiting, often while moving).
  const std::atomic<bool>* cancel = nullptr;
};

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string url;              // the final URL, after redirects

  // The first header of this name (ASCII case folded), or nullptr.
  const std::string* Find(std::string_view name) const;
};

// Shared errors, compared with Error::Is; the returned error's text adds the
// detail ("refused address 127.0.0.1 of localhost").
const base::Error& ErrRefusedAddress();
const base::Error& ErrScheme();
const base::Error& ErrTooManyRedirects();
const base::Error& ErrTooLarge();
const base::Error& ErrCancelled();

// GET `url`; the final response's body goes to `sink`. Any status is a
// response; an error means no final response (refused, transport failure,
// time-out, too large, cancelled).
base::Result<Response> Get(const std::string& url, const Sink& sink, const Options& options = {});

// POST `body` with Content-Type: application/json. The answer's body is not
// read. 307 and 308 repeat the POST at the new URL; 301, 302 and 303 turn
// it into a GET without body, as browsers do.
base::Result<Response> PostJSON(const std::string& url, std::string_view body,
                                const Options& options = {});

}  // namespace fetch
