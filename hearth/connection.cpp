// The network side of a relay connection: Beast WebSocket on the strand the
// HTTP server gave the socket.
//
// Tasks per connection: the reader coroutine, the pinger coroutine, and one
// worker-pool job per received message. Invariants:
//  - only the strand touches ws_, queue_, writing_, queuedBytes_ and the timers;
//  - at most one async_write is outstanding (writing_), frames leave in queue
//    order, one whole frame at a time;
//  - at most MaxMessagesInFlight messages are being handled; the reader waits
//    for a free slot before reading on;
//  - queuedBytes_ never exceeds MaxQueuedBytes: a frame that would pass it ends
//    the connection instead (a client that does not read).
//  - the read deadline moves only when a pong arrives.

#include "hearth/handlers.hpp"
#include "hearth/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

#include "base/worker_pool.hpp"

#include "hearth/log.hpp"
#include "hearth/relay.hpp"
#include "httpd/upgrade.hpp"

namespace hearth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Connection final : public WebSocket {
 public:
  Connection(std::shared_ptr<Relay> relay, httpd::Request request, httpd::Upgrade up)
      : WebSocket(relay, std::move(request), MakeChallenge(relay->ChallengePrefix)),
        ws_(std::move(up.stream)),
        upgradeReq_(std::move(up.request)),
        pingTimer_(ws_.get_executor()),
        deadline_(ws_.get_executor()),
        slot_(ws_.get_executor()) {}

  void Run() {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::co_spawn(ws_.get_executor(), self->accept(self), asio::detached);
  }

  void WriteFrame(std::shared_ptr<const std::string> frame) override {
    if (IsClosed()) return;
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::post(ws_.get_executor(), [self, frame = std::move(frame)]() mutable {
      self->enqueue(std::move(frame));
    });
  }

  void Close() override {
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    asio::post(ws_.get_executor(), [self] { self->shutdown(); });
  }

 private:
  asio::awaitable<void> accept(std::shared_ptr<Connection> self) {
    Relay& r = relay();
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(static_cast<size_t>(r.MaxMessageSize));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(8);
    ws_.text(true);

    auto [ec] = co_await ws_.async_accept(upgradeReq_, kTuple);
    upgradeReq_ = {};
    if (ec) {
      RELAY_LOG("failed to upgrade websocket: {}\n", ec.message());
      closed_.store(true);
      co_return;
    }

    r.addClient(self);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armDeadline();
    });
    armDeadline();
    asio::co_spawn(ws_.get_executor(), pinger(self), asio::detached);
    co_await reader(self);
  }

  void armDeadline() {
    deadline_.expires_after(relay().PongWait);
    deadline_.async_wait([self = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      if (auto s = std::static_pointer_cast<Connection>(self.lock())) s->shutdown();
    });
  }

  asio::awaitable<void> reader(std::shared_ptr<Connection> self) {
    Relay& r = relay();
    Context ctx = CallContext();
    if (r.OnConnect) r.OnConnect(ctx);
    for (;;) {
      while (inFlight_ >= r.MaxMessagesInFlight && !IsClosed()) {
        slot_.expires_at(asio::steady_timer::time_point::max());
        co_await slot_.async_wait(kTuple);
      }
      // A fresh buffer per message, so an idle connection holds none.
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws_.async_read(buf, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) {
          // Beast reports a close frame without a status as 0, which is
          // what 1005 ("no status received") stands for.
          auto code = ws_.reason().code;
          if (code != websocket::close_code::none && code != 1000 && code != 1001 && code != 1005 &&
              code != 1006 && code != 4537)
            RELAY_LOG("unexpected close error from {}: websocket: close {} {}\n",
                      GetIPFromRequest(Request()), static_cast<int>(code),
                      std::string(ws_.reason().reason.c_str()));
        }
        break;
      }
      ++inFlight_;
      auto text = std::make_shared<std::string>(beast::buffers_to_string(buf.data()));
      base::WorkerPool::Shared().Post([self, ctx, text] {
        HandleMessage(ctx, *self, *text);
        asio::post(self->ws_.get_executor(), [self] {
          --self->inFlight_;
          self->slot_.cancel();
        });
      });
    }
    shutdown();
  }

  asio::awaitable<void> pinger(std::shared_ptr<Connection> self) {
    for (;;) {
      pingTimer_.expires_after(relay().PingPeriod);
      auto [ec] = co_await pingTimer_.async_wait(kTuple);
      if (ec || IsClosed()) break;
      auto [pec] = co_await ws_.async_ping({}, kTuple);
      if (pec) {
        if (pec != asio::error::operation_aborted && pec != websocket::error::closed &&
            pec != asio::error::bad_descriptor)
          RELAY_LOG("error writing ping: {}; closing websocket\n", pec.message());
        break;
      }
    }
    shutdown();
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (IsClosed()) return;
    if (queuedBytes_ + frame->size() > relay().MaxQueuedBytes) {
      // The client does not read: drop it rather than buffer without end.
      shutdown();
      return;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || IsClosed()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = std::static_pointer_cast<Connection>(shared_from_this());
    const auto& f = queue_.front();
    ws_.async_write(asio::buffer(*f), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->shutdown_) {
        // The frame's bytes had to outlive the write; now they may go.
        self->queue_.clear();
        self->queuedBytes_ = 0;
        return;
      }
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (ec) {
        self->shutdown();
        return;
      }
      self->writeNext();
    });
  }

  // On the strand. Ends the connection once: stops timers, closes the
  // socket (which ends pending reads and writes) and runs the cleanup.
  void shutdown() {
    if (shutdown_) return;
    shutdown_ = true;
    closed_.store(true, std::memory_order_release);
    pingTimer_.cancel();
    deadline_.cancel();
    slot_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (!writing_) {  // else the write's handler releases the queue
      queue_.clear();
      queuedBytes_ = 0;
    }
    auto self = shared_from_this();  // keep alive through the cleanup
    base::WorkerPool::Shared().Post([self] { static_cast<Connection*>(self.get())->runCleanup(); });
  }

  void runCleanup() { cleanup(); }

  websocket::stream<beast::tcp_stream> ws_;
  boost::beast::http::request<boost::beast::http::string_body> upgradeReq_;
  asio::steady_timer pingTimer_;
  asio::steady_timer deadline_;
  asio::steady_timer slot_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  size_t inFlight_ = 0;
  bool writing_ = false;
  bool shutdown_ = false;
};

}  // namespace

void StartConnection(std::shared_ptr<Relay> relay, httpd::Request& req, httpd::Response& res) {
  auto up = httpd::TakeUpgrade(req, res);
  if (!up) {
    res.Text(500, "Internal Server Error\n");
    return;
  }
  auto conn = std::make_shared<Connection>(relay, req, std::move(*up));
  conn->Run();
}

}  // namespace hearth
