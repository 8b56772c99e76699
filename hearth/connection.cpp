// The network side of a relay connection: Beast WebSocket on the strand the
// HTTP server gave the socket.
//
// A connection is a few chains of completion handlers on its strand: the
// handshake, then one read at a time, one write at a time, the ping timer
// and the read deadline; every received message is one worker-pool job.
// Plain handlers rather than coroutines, and the bare socket rather than
// beast::tcp_stream under the WebSocket stream, keep an idle connection
// small: besides the stream it holds one pending read, two timer waits and
// a read buffer of kFirstReadBytes.
//
// Invariants:
//  - only the strand touches ws_, buf_, queue_, writing_, queuedBytes_,
//    inFlight_, readPaused_ and the timers;
//  - inbox_ and drainPosted_ are guarded by inboxMu_; frames written from
//    other threads wait in inbox_, and a drain is posted only when
//    drainPosted_ turns true, so a burst of frames to one connection costs
//    one hop onto the strand;
//  - at most one async_write is outstanding (writing_), frames leave in the
//    order they were written, one whole frame at a time;
//  - TCP_CORK is on (corked_) only while a burst drained from the inbox in
//    one go is written; it comes off as the write of queue_[corkEnd_ - 1],
//    the burst's last frame, starts, so no frame waits for later ones;
//  - at most MaxMessagesInFlight messages are being handled; at the limit
//    the reader stops (readPaused_) until a job finishes;
//  - queuedBytes_ never exceeds MaxQueuedBytes: a frame that would pass it
//    ends the connection instead (a client that does not read);
//  - the read deadline moves only when a pong arrives.

#include "hearth/handlers.hpp"
#include "hearth/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/worker_pool.hpp"

#include "hearth/log.hpp"
#include "hearth/relay.hpp"
#include "httpd/upgrade.hpp"

namespace hearth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the first read of a message may take into buf_: most client
// messages are a few hundred bytes, and the buffer of a connection waiting
// for its next message should not cost more than that. The rest of a larger
// message is read in Beast's own chunk sizes.
constexpr size_t kFirstReadBytes = 64;
// Queue slots kept after a burst has drained; more are given back.
constexpr size_t kKeptQueueSlots = 16;

// For the handlers that wait while a connection is idle (its read and its
// two timers): blocks of exactly their size from the heap. Asio's default
// hands out per-thread recycled blocks sized for the largest handler the
// thread has seen, several times what these need, and an idle connection
// holds them for as long as it stays idle.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p, std::align_val_t(alignof(T)));
    else
      ::operator delete(p);
  }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

template <class Handler>
auto exact(Handler&& h) {
  return asio::bind_allocator(ExactAllocator<void>(), std::forward<Handler>(h));
}

class Connection final : public WebSocket {
 public:
  Connection(std::shared_ptr<Relay> relay, httpd::Request request, httpd::Upgrade up)
      : WebSocket(relay, std::move(request), MakeChallenge(relay->ChallengePrefix)),
        ws_(up.stream.release_socket()),
        upgradeReq_(std::make_unique<http::request<http::string_body>>(std::move(up.request))),
        pingTimer_(ws_.get_executor()),
        deadline_(ws_.get_executor()) {}

  void Run() {
    asio::dispatch(ws_.get_executor(), [self = self()] { self->accept(); });
  }

  void WriteFrame(std::shared_ptr<const std::string> frame) override {
    if (IsClosed()) return;
    {
      std::lock_guard lock(inboxMu_);
      inbox_.push_back(std::move(frame));
      if (drainPosted_) return;
      drainPosted_ = true;
    }
    asio::post(ws_.get_executor(), [self = self()] { self->drainInbox(); });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = self()] { self->shutdown(); });
  }

 private:
  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  void accept() {
    Relay& r = relay();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(static_cast<size_t>(r.MaxMessageSize));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(8);
    ws_.text(true);
    ws_.async_accept(*upgradeReq_, [self = self()](beast::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(beast::error_code ec) {
    upgradeReq_.reset();
    if (ec) {
      RELAY_LOG("failed to upgrade websocket: {}\n", ec.message());
      closed_.store(true);
      return;
    }
    Relay& r = relay();
    r.addClient(self());
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armDeadline();
    });
    armDeadline();
    schedulePing();
    if (r.OnConnect) r.OnConnect(CallContext());
    readNext();
  }

  void armDeadline() {
    deadline_.expires_after(relay().PongWait);
    deadline_.async_wait(exact([self = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      if (auto s = std::static_pointer_cast<Connection>(self.lock())) s->shutdown();
    }));
  }

  void readNext() {
    if (shutdown_) return;
    if (inFlight_ >= relay().MaxMessagesInFlight) {
      readPaused_ = true;  // a finishing job reads on
      return;
    }
    size_t limit = buf_.size() == 0 ? kFirstReadBytes : 0;  // 0: Beast chooses
    ws_.async_read_some(buf_, limit, exact([self = self()](beast::error_code ec, size_t) {
                          self->onRead(ec);
                        }));
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) logUnusualClose();
      shutdown();
      return;
    }
    if (!ws_.is_message_done()) {
      readNext();
      return;
    }
    ++inFlight_;
    auto text = std::make_shared<std::string>(beast::buffers_to_string(buf_.data()));
    buf_.clear();
    buf_.shrink_to_fit();
    base::WorkerPool::Shared().Post([self = self(), ctx = CallContext(), text] {
      HandleMessage(ctx, *self, *text);
      asio::post(self->ws_.get_executor(), [self] {
        --self->inFlight_;
        if (self->readPaused_) {
          self->readPaused_ = false;
          self->readNext();
        }
      });
    });
    readNext();
  }

  void logUnusualClose() {
    // Beast reports a close frame without a status as 0, which is what 1005
    // ("no status received") stands for.
    auto code = ws_.reason().code;
    if (code != websocket::close_code::none && code != 1000 && code != 1001 && code != 1005 &&
        code != 1006 && code != 4537)
      RELAY_LOG("unexpected close error from {}: websocket: close {} {}\n",
                GetIPFromRequest(Request()), static_cast<int>(code),
                std::string(ws_.reason().reason.c_str()));
  }

  void schedulePing() {
    pingTimer_.expires_after(relay().PingPeriod);
    pingTimer_.async_wait(exact([self = self()](beast::error_code ec) {
      if (ec || self->IsClosed()) {
        self->shutdown();
        return;
      }
      self->ws_.async_ping({}, [self](beast::error_code pec) {
        if (pec) {
          if (pec != asio::error::operation_aborted && pec != websocket::error::closed &&
              pec != asio::error::bad_descriptor)
            RELAY_LOG("error writing ping: {}; closing websocket\n", pec.message());
          self->shutdown();
          return;
        }
        self->schedulePing();
      });
    }));
  }

  void drainInbox() {
    std::vector<std::shared_ptr<const std::string>> batch;
    {
      std::lock_guard lock(inboxMu_);
      batch.swap(inbox_);
      drainPosted_ = false;
    }
    for (auto& f : batch)
      if (!enqueue(std::move(f))) return;
    if (writing_) return;
    // A burst handed over at once (one event for several subscriptions of
    // this client, a subscription's stored events) goes out as one run of
    // segments: on loopback and fast links most of a small write's cost is
    // the segment it sends, not the copy. Frames that pile up behind a write
    // in flight are not corked: there the cork only delays the earlier ones.
    if (queue_.size() - queueHead_ > 1) {
      setCork(true);
      corkEnd_ = queue_.size();
    }
    writeNext();
  }

  // Queues a frame; false when that ended the connection.
  bool enqueue(std::shared_ptr<const std::string> frame) {
    if (IsClosed()) return false;
    if (queuedBytes_ + frame->size() > relay().MaxQueuedBytes) {
      // The client does not read: drop it rather than buffer without end.
      shutdown();
      return false;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    return true;
  }

  void writeNext() {
    if (queueHead_ == queue_.size() || IsClosed()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const auto& f = queue_[queueHead_];
    ws_.async_write(asio::buffer(*f), [self = self()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->shutdown_) {
        // The frame's bytes had to outlive the write; now they may go.
        self->clearQueue();
        return;
      }
      self->queuedBytes_ -= self->queue_[self->queueHead_]->size();
      self->queue_[self->queueHead_++].reset();
      if (self->queueHead_ == self->queue_.size()) self->clearQueue();
      if (ec) {
        self->shutdown();
        return;
      }
      self->writeNext();
    });
    // The write has normally reached the socket by now (Asio tries it at
    // once), so the last corked frame need not wait for its completion,
    // which may queue behind other connections' work, to be pushed out.
    if (corked_ && queueHead_ + 1 >= corkEnd_) setCork(false);
  }

  void setCork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int v = on ? 1 : 0;
    ::setsockopt(ws_.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void clearQueue() {
    queue_.clear();
    if (queue_.capacity() > kKeptQueueSlots) queue_.shrink_to_fit();
    queueHead_ = 0;
    corkEnd_ = 0;  // every corked frame has gone
    queuedBytes_ = 0;
  }

  // On the strand. Ends the connection once: stops timers, closes the
  // socket (which ends pending reads and writes) and runs the cleanup.
  void shutdown() {
    if (shutdown_) return;
    shutdown_ = true;
    closed_.store(true, std::memory_order_release);
    pingTimer_.cancel();
    deadline_.cancel();
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (!writing_) clearQueue();  // else the write's handler releases the queue
    {
      std::lock_guard lock(inboxMu_);
      inbox_.clear();
    }
    buf_.clear();
    buf_.shrink_to_fit();
    auto self = shared_from_this();  // keep alive through the cleanup
    base::WorkerPool::Shared().Post([self] { static_cast<Connection*>(self.get())->runCleanup(); });
  }

  void runCleanup() { cleanup(); }

  // Without permessage-deflate, which the relay never offers.
  websocket::stream<tcp::socket, false> ws_;
  std::unique_ptr<http::request<http::string_body>> upgradeReq_;  // until accepted
  asio::steady_timer pingTimer_;
  asio::steady_timer deadline_;
  beast::flat_buffer buf_;  // the message being read
  std::vector<std::shared_ptr<const std::string>> queue_;  // unsent from queueHead_ on
  size_t queueHead_ = 0;
  size_t queuedBytes_ = 0;
  size_t inFlight_ = 0;
  bool readPaused_ = false;
  bool writing_ = false;
  bool corked_ = false;  // TCP_CORK is set, until the write of queue_[corkEnd_ - 1]
  size_t corkEnd_ = 0;
  bool shutdown_ = false;

  std::mutex inboxMu_;  // guards inbox_ and drainPosted_
  std::vector<std::shared_ptr<const std::string>> inbox_;
  bool drainPosted_ = false;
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
