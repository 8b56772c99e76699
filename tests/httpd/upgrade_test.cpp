/*
 * Checks that a handler can take a connection over from the server and run a WebSocket on it. The
 * handler tells the two kinds of request apart by the Upgrade field, and for a WebSocket it moves
 * the connection into an echo coroutine and returns. The test thread is the blocking client: first
 * a plain request, then frames before and after the server shuts down.
 */
#include "httpd/upgrade.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "httpd/server.hpp"
#include "tests/httpd/test_client.hpp"

namespace httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Echoes text frames until the client closes.
asio::awaitable<void> echo(Upgrade up) {
  websocket::stream<beast::tcp_stream> ws(std::move(up.stream));
  auto tuple = asio::as_tuple(asio::use_awaitable);
  // The request was already read from the connection, so the accept is given the parsed one. With
  // as_tuple a failure, such as the client's close, arrives as `ec` instead of an exception.
  if (auto [ec] = co_await ws.async_accept(up.request, tuple); ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tuple);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), tuple);
    if (wec) co_return;
    // Reads append to the buffer; without this the second echo would begin with "hello".
    buf.consume(buf.size());
  }
}

TEST(Upgrade, HandlerTakesTheConnectionOver) {
  std::atomic<int> plainTakes{0};
  auto handler = HandlerOf([&](Request& req, Response& res) {
    if (req.headers.Get("Upgrade") != "websocket") {
      // Nothing to take from a plain request.
      if (!TakeUpgrade(req, res)) ++plainTakes;
      res.Text(200, "plain");
      return;
    }
    auto up = TakeUpgrade(req, res);
    ASSERT_TRUE(up);
    EXPECT_TRUE(res.hijacked);
    EXPECT_FALSE(TakeUpgrade(req, res));  // only once
    // Taken before `*up` is moved from, in its own statement because the order of evaluating
    // arguments is not fixed.
    auto ex = up->stream.get_executor();
    asio::co_spawn(ex, echo(std::move(*up)), asio::detached);
  });
  ServerOptions opts;
  opts.threads = 2;
  opts.idleTimeout = std::chrono::milliseconds(200);  // must not reach upgraded connections
  Server server("127.0.0.1:", handler, opts);
  ASSERT_TRUE(server.Start());

  auto plain = httpd_test::RoundTrip(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  EXPECT_EQ(plainTakes, 1);

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  ws.handshake("h", "/ws");
  // Twice the idle timeout, so a connection still under it would be closed before the first frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (std::string msg : {"hello", "second frame"}) {
    ws.write(asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }

  // Shutdown does not wait for the upgraded connection, which goes on.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  ws.write(asio::buffer(std::string("after shutdown")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "after shutdown");
  ws.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace httpd
