#pragma once
// The HTTP request and response as handlers see them. No Beast here: this
// header is included widely, and the server's templates stay in server.cpp.
//
// Handlers are plain synchronous functions. The server reads a request on its
// network threads and runs the handler on the worker pool, so a handler may
// block (database, files). A handler that takes over the connection (the
// WebSocket upgrade) does so through upgrade.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fair_pool.hpp"

namespace httpd {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct UpgradeSlot;  // the connection a WebSocket handler may take (upgrade.hpp)

// A request body read by the handler while it arrives, for handlers whose
// BodyLimit is kStreamBody. The server has read none of the body when
// ServeHTTP starts, and answers `Expect: 100-continue` only on the first
// Read, so a handler that refuses from the headers alone (a Content-Length
// too large, say) makes a waiting client never send the body.
//
// A handler that returns before the body's end gets its answer sent with
// `Connection: close`. Valid only while ServeHTTP runs, on its thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Blocks until some bytes of the body are in `buf` and returns how many;
  // 0 at the end of the body. Errors: "unexpected EOF" when the peer ends
  // the connection before the body's end, "i/o timeout" when it sends
  // nothing for the server's read time-out, and the parser's text for a
  // malformed chunked body. After an error every Read fails.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string target;    // the raw request target, "/path?query"
  std::string path;      // the path part of the target, percent-decoded
  std::string rawQuery;  // the query part without "?", as sent
  std::string host;      // the Host header, exactly as sent
  Headers headers;
  std::string body;  // read up to the handler's body limit
  // Set instead of `body` when the handler's BodyLimit is kStreamBody.
  std::shared_ptr<BodyStream> bodyStream;
  std::string remoteAddr;  // "ip:port" of the peer ("[ip]:port" for IPv6)
  // The client's address: the peer's, or behind trusted proxies the one
  // they report (TrustedProxies::ClientAddress). Set by the server.
  std::string clientAddr;

  // Present while the connection can still be taken over.
  std::shared_ptr<UpgradeSlot> upgrade;
};

// A seekable body source for file responses (files, blobs).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to buf.size() bytes at offset; returns the count (0 at end).
  virtual base::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) = 0;
};

// Framing is the server's: it sets Content-Length from the body or from
// streamLength (a head-only answer keeps a Content-Length the handler set,
// so HEAD can announce a size), drops Transfer-Encoding and Connection
// fields ("Connection: close" still closes the connection after the answer),
// adds Date, and gives a non-empty string body without Content-Type a
// sniffed one. 1xx, 204 and 304 answers carry no body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // When set, the body is streamed from the reader, `streamLength` bytes
  // starting at `streamOffset`, and `body` is ignored.
  std::shared_ptr<BodyReader> stream;
  uint64_t streamOffset = 0;
  uint64_t streamLength = 0;

  // HEAD: headers (Content-Length included) without the body.
  bool headOnly = false;

  // Set when the handler took over the connection: the server writes nothing.
  bool hijacked = false;

  // Convenience: status, Content-Type text/plain, body.
  void Text(int code, std::string_view text);
};

// A plain 404 with the body "404 page not found\n" is the router's answer;
// the host's own unknown-host answer is "Not Found\n".
using HandlerFunc = std::function<void(Request&, Response&)>;

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB
// A BodyLimit that asks for the body as a stream (Request::bodyStream):
// the handler reads it and bounds it itself.
inline constexpr size_t kStreamBody = SIZE_MAX;

// Thread-safety: ServeHTTP, BodyLimit and Lane are called from many threads
// at once (one call per request in flight).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(Request& req, Response& res) = 0;
  // Largest body this request may carry; only method, target, path,
  // rawQuery, host, headers, remoteAddr and clientAddr are filled in when it
  // is asked, and it runs on a network thread, so it must not block. Larger
  // bodies get 413; kStreamBody hands the body over unread.
  virtual size_t BodyLimit(const Request& /*req*/) const { return kDefaultBodyLimit; }
  // The lane of the request pool this request's handler runs in (asked like
  // BodyLimit, on a network thread); none means the server's shared lane.
  virtual std::shared_ptr<base::FairPool::Lane> Lane(const Request& /*req*/) const {
    return nullptr;
  }
};

// A Handler made of a function and a fixed body limit.
std::shared_ptr<Handler> HandlerOf(HandlerFunc fn, size_t bodyLimit = kDefaultBodyLimit);

// Decodes %XX escapes (a "+" stays); nothing when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);

// Writes the plain 404 answer, "404 page not found\n".
void NotFound(Response& res);

}  // namespace httpd
