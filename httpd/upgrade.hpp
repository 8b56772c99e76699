#pragma once
// Internal to the WebSocket code: how a handler takes a connection over from
// the HTTP server. This header pulls in Beast; keep it out of other headers.
//
// While ServeHTTP runs, nothing of the server touches the socket. A handler
// (on the worker pool) may then call TakeUpgrade once:
//
//   auto up = httpd::TakeUpgrade(req, res);
//   if (!up) { res.Text(500, "..."); return; }
//   auto ex = up->stream.get_executor();   // the connection's network thread
//   asio::co_spawn(ex, session(std::move(*up)), asio::detached);
//
// From then on the server writes nothing on the connection, does not close
// it, does not count it for Shutdown, and forgets it when ServeHTTP returns;
// the new owner runs every operation on the stream's executor. The stream
// carries no timeout (expires_never); the request is the one Beast's
// websocket::stream::async_accept(request) wants; `buffer` holds any bytes
// the client sent after the request header (normally none for WebSocket,
// since clients wait for the 101 before they send frames).

#include <functional>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/mutex.hpp"
#include "httpd/http.hpp"

namespace httpd {

struct Upgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;
};

// The server's side of the hand-off, shared with the Request.
struct UpgradeSlot {
  explicit UpgradeSlot(std::function<Upgrade()> take) : take(std::move(take)) {}

  base::Mutex mu;
  // Set by the server while the handler runs, cleared after it returns.
  std::function<Upgrade()> take GUARDED_BY(mu);
  bool taken GUARDED_BY(mu) = false;
};

// Moves the connection out of the server and sets res.hijacked. Returns
// nothing when the request has no connection to give (no Upgrade header, the
// handler already returned, or it was taken before).
std::optional<Upgrade> TakeUpgrade(Request& req, Response& res);

}  // namespace httpd
