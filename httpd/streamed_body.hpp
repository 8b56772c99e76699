#pragma once
// Internal to the HTTP server (server.cpp): the body of a request whose
// handler reads it as it arrives (kStreamBody, Request::bodyStream in
// http.hpp), and how a read that ended with the peer is told from a broken
// request. This header pulls in Beast; keep it out of other headers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "httpd/http.hpp"
#include "httpd/server.hpp"

namespace httpd {

// A read that ended because the peer went away or went quiet: the
// connection ends without an answer, or a body read fails with
// "unexpected EOF" or "i/o timeout".
bool PeerGone(const boost::beast::error_code& ec);

// The parser a request's head is read with.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Read runs on the handler's pool thread; the socket is only touched on the
// connection's network thread. Each Read starts one read coroutine there
// and waits for it: while ServeHTTP runs, the serving coroutine is
// suspended and leaves the stream, its buffer and the parser to this
// object. Bytes land in chunk_, owned here, so a reader that stopped
// waiting (the io_context stopped under it) leaves nothing dangling.
class StreamedBody final : public BodyStream, public std::enable_shared_from_this<StreamedBody> {
 public:
  // `headParser` has read the header only; it is moved from. With
  // `sendContinue` the first Read answers `Expect: 100-continue` first.
  StreamedBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
               RequestParser&& headParser, bool sendContinue, const ServerOptions& opts);

  base::Result<size_t> Read(std::span<char> buf) override;

  // After ServeHTTP: true when the whole body was read, so the connection
  // can carry the next request. Later Reads fail.
  bool Close();

 private:
  static boost::asio::awaitable<void> readSome(std::shared_ptr<StreamedBody> self);

  static constexpr size_t kChunk = 256 * 1024;

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  bool sendContinue_;  // touched by the read coroutine only
  const std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::vector<char> chunk_ = std::vector<char>(kChunk);

  base::Mutex mu_;
  base::CondVar cv_;
  bool reading_ GUARDED_BY(mu_) = false;  // a read coroutine is running
  bool done_ GUARDED_BY(mu_) = false;     // the parser saw the body's end
  bool failed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error error_ GUARDED_BY(mu_){""};
  size_t taken_ GUARDED_BY(mu_) = 0;  // bytes of chunk_ handed out
  size_t ready_ GUARDED_BY(mu_) = 0;  // bytes of chunk_ not yet handed out
};

}  // namespace httpd
