#pragma once
// The HTTP/1.1 listener. Each network thread runs an io_context of its own;
// connections are dealt out to them in turn, and each reads, parses and
// writes only on its thread. Handlers run on the request pool
// (base::FairPool::Requests, in the lane Handler::Lane names), so they may
// block.
//
// One request on a connection, read (1-3), handled (4) and written (5):
//   1. the header is read within `headerTimeout` (counted from the
//      connection's start, or from the first byte of a kept-alive request)
//      and checked (request_head.hpp); a refused head gets 400 and the
//      connection is closed;
//   2. the handler's BodyLimit(req) is asked; a larger body gets 413 and the
//      connection is closed; `Expect: 100-continue` is answered before the
//      body is read;
//   3. the body is read, each read making progress within `readTimeout`;
//      a handler whose limit is kStreamBody gets it unread instead, as
//      Request::bodyStream (http.hpp), and reads it itself while it runs;
//   4. ServeHTTP runs on the request pool;
//   5. the response is written (string body, or the reader's bytes in
//      slices; HEAD gets the header only), each write within `writeTimeout`;
//   6. a kept-alive connection waits up to `idleTimeout` for the next request.
// A handler that takes the connection over (upgrade.hpp) ends this loop: the
// server writes nothing more and forgets the connection.
//
// Thread-safety: Start, Shutdown and Port may be called from any thread, but
// Start and Shutdown not at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "httpd/http.hpp"
#include "httpd/proxies.hpp"

namespace httpd {

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Longest pause while reading a body or writing a response.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Largest request line plus header fields; larger gets 431.
  size_t maxHeaderBytes = 64 * 1024;
  // Network threads; 0 means one per core.
  size_t threads = 0;
  // Peers whose X-Forwarded-* (and Forwarded, X-Real-IP) fields are kept;
  // from every other peer those fields are dropped before any handler runs.
  TrustedProxies trustedProxies;
};

class Server {
 public:
  // `addr` is "host:port" or ":port" (all interfaces, IPv6 and IPv4). An
  // empty port lets the system pick a free one; Port() tells which.
  Server(std::string addr, std::shared_ptr<Handler> handler, ServerOptions options = {});
  // Stops the network threads at once; connections still open, upgraded ones
  // included, are dropped.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving. Fails with the bind or listen error,
  // e.g. "listen tcp :3334: bind: Address already in use".
  base::Status Start();

  // The bound port (after a successful Start), else 0.
  uint16_t Port() const;

  // Stops accepting, closes idle connections and waits until every request
  // in progress has been answered (their connections then close). Fails when
  // `deadline` passes first. Upgraded connections are not waited for and go
  // on running until the Server is destroyed.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpd
