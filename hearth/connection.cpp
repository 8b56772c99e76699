// The network side of a relay connection: our own WebSocket framing
// (ws_frame.hpp) on the bare socket, on the network thread the HTTP server
// gave it (an io_context that one thread runs).
//
// A connection is a few chains of completion handlers on its thread: a wait
// for the socket to become readable and one write at a time; every received
// message is one job on the message pool. Pings and the pong deadline of
// all connections of a relay are kept by one timer (Sweep, ping_sweep.hpp),
// whose work for a connection is posted to the connection's thread. Its
// socket wait takes memory of exactly its size (exact_allocator.hpp).
// While idle a connection holds no read buffer: a wake-up reads into a
// per-thread buffer and the frame reader keeps only the bytes of an
// incomplete frame or message. A connection with nothing going on since
// the sweep last asked (MaybeSleep) takes its socket out of Asio and hands
// it to the process's idle watch (idle_watch.hpp): it then costs its
// record, its entry in the sweep and a slot of the watch, but no pending
// wait, no queues and no Asio reactor record (that goes back to Asio's
// pool, for the next connection that wakes). Input, or anything to write,
// brings the socket back (wake).
//
// Invariants:
//  - while sleeping_ the idle watch holds the socket (sleepFd_) and a
//    reference to the connection; socket_ is empty and nothing waits on it;
//  - only the connection's thread touches socket_, reader_, busy_,
//    writing_, the pause flags and the closing state; the connection's
//    entry in the sweep (and its place, Sweep::Member) is guarded by the
//    sweep's lock;
//  - inbox_ and drainPosted_ are guarded by inboxLock(); frames written from
//    other threads wait in inbox_, and a drain is posted only when
//    drainPosted_ turns true, so a burst of frames to one connection costs
//    one hop onto its thread;
//  - at most one write is outstanding (writing_); it takes every queued
//    frame at once (one gathered write of headers and payloads), so frames
//    leave in the order they were queued and a burst leaves in few segments;
//  - messages are handled one at a time, in the order they arrived: at most
//    one message of the connection is being handled (handling_), the rest
//    wait in busy_->pending; so a CLOSE after a REQ finds the
//    subscription, and an EVENT after an AUTH finds the login (a job that
//    deferred the next message may still be returning when the next one
//    starts: it touches nothing of the connection by then);
//  - a message whose answer took a place in line_ (TakePlace) lets the next
//    one start before that answer has run; the answers run in message
//    order, and unanswered_ counts those not yet run. A message that may
//    not overtake them is put back (HoldUntilAnswered) and waits, with all
//    behind it, until unanswered_ is zero (heldForAnswers_);
//  - at most MaxMessagesInFlight messages wait, are being handled or wait
//    for their placed answer; at the limit the reader stops (readPaused_,
//    and feedPaused_ while the frame reader still holds unread frames)
//    until a job or an answer finishes;
//  - busy_->queuedBytes counts the payload plus kFrameCost of every frame
//    queued or being written, and never exceeds MaxQueuedBytes: a frame that would pass it ends the
//    connection instead (a client that does not read);
//  - at most one pong waits (busy_->pong, the payload of the latest ping):
//    a client that pings without reading cannot grow the queue;
//  - the pong deadline moves only when a pong arrives; data frames do not
//    move it;
//  - busy_ exists while any of its parts is in use, and goes when the
//    connection sleeps: a quiet connection does not carry it;
//  - once a close frame is queued (closing_) nothing else is queued; after
//    it is written the sending side is shut and the reader drains the
//    socket until the peer ends it, so the close frame is not lost to a
//    reset.

#include "hearth/answer_line.hpp"
#include "hearth/exact_allocator.hpp"
#include "hearth/handlers.hpp"
#include "hearth/idle_watch.hpp"
#include "hearth/ping_sweep.hpp"
#include "hearth/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "base/striped_mutex.hpp"
#include "base/utf8.hpp"
#include "base/worker_pool.hpp"

#include "hearth/log.hpp"
#include "hearth/relay.hpp"
#include "hearth/ws_frame.hpp"
#include "httpd/upgrade.hpp"

namespace hearth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Every accepted connection lives on one network thread's io_context.
// Keeping the socket on that concrete executor, not the type-erased one the
// server hands over, makes the socket and every pending operation smaller
// (each operation carries its executor).
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;

// The per-thread buffer a readable socket is read into, and how many reads
// one wake-up may make before others get the thread.
constexpr size_t kReadChunk = 16 << 10;
constexpr int kReadRounds = 4;
// How long a close handshake may take before the socket is simply closed.
constexpr std::chrono::seconds kCloseWait{30};
// What one queued frame costs beside its payload: its slot, its header and
// the shared string's own block. Counted so that empty frames are not free.
constexpr size_t kFrameCost = 64;

class Connection final : public WebSocket,
                         private ws::FrameReader::Sink,
                         private IdleWatch::Sleeper,
                         private Sweep::Member {
 public:
  Connection(std::shared_ptr<Relay> relay, const httpd::Request& request, Socket socket)
      : WebSocket(relay, request),
        socket_(std::move(socket)),
        reader_(static_cast<uint64_t>(relay->Options.MaxMessageSize)) {}

  void Run(ws::UpgradeAnswer answer, std::string early) {
    asio::dispatch(socket_.get_executor(),
                   [self = self(), answer = std::move(answer), early = std::move(early)]() mutable {
                     self->start(std::move(answer), std::move(early));
                   });
  }

  void WriteFrame(Frame frame) override {
    if (IsClosed()) return;
    {
      base::MutexLock lock(inboxLock());
      inbox_.push_back(std::move(frame));
      if (drainPosted_) return;
      drainPosted_ = true;
    }
    asio::post(socket_.get_executor(), [self = self()] { self->drainInbox(); });
  }

  void WriteFrames(std::span<Frame> frames) override {
    if (IsClosed() || frames.empty()) return;
    {
      base::MutexLock lock(inboxLock());
      for (Frame& f : frames) inbox_.push_back(std::move(f));
      if (drainPosted_) return;
      drainPosted_ = true;
    }
    asio::post(socket_.get_executor(), [self = self()] { self->drainInbox(); });
  }

  void Close() override {
    asio::post(socket_.get_executor(), [self = self()] { self->shutdown(); });
  }

 private:
  // The message job running on this thread, and whether it called
  // DeferNextMessage or HoldUntilAnswered.
  struct Job {
    const Connection* conn;
    bool deferred;
    bool held;
  };
  static thread_local Job* tJob;

  // One queued piece of output: a frame of `op` around the payload, or
  // (kRaw) bytes that go as they are, such as the handshake answer.
  static constexpr uint8_t kRaw = 0xFF;
  struct Out {
    Frame payload;
    uint8_t op;
  };
  // The output of the write in progress, owned by it: its bytes stay put
  // while the socket takes them, whatever is queued meanwhile.
  struct Batch {
    std::vector<Out> outs;
    std::vector<uint8_t> heads;  // room for each frame's header
  };

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  void start(ws::UpgradeAnswer answer, std::string early) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    if (!answer.accepted) {
      RELAY_LOG("failed to upgrade websocket: {}\n", answer.error);
      closed_.store(true);
      auto text = std::make_shared<const std::string>(std::move(answer.response));
      asio::async_write(socket_, asio::buffer(*text),
                        [self = self(), text](beast::error_code, size_t) {
                          beast::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                          self->socket_.close(ignored);
                        });
      return;
    }
    busy().queue.push_back({Frame{std::move(answer.response), nullptr}, kRaw});
    writeNext();
    Relay& r = relay();
    joinRelay();
    sweep_ = r.PingSweep([&] {
      return std::make_shared<Sweep>(r.Options.PingPeriod, r.Options.PongWait,
                                     socket_.get_executor(), &Connection::swept);
    });
    sweep_->Add(this, weak_from_this());
    if (r.Hooks.OnConnect) r.Hooks.OnConnect(CallContext());
    if (!early.empty() && !feed(early)) return;
    readNext();
  }

  // What the sweep found due, told on its timer's thread: the work runs on
  // the connection's thread.
  static void swept(Sweep::Member& member, Sweep::Due due) {
    auto& c = static_cast<Connection&>(member);
    asio::post(c.socket_.get_executor(), [self = c.self(), due] {
      switch (due) {
        case Sweep::Due::kPing:
          return self->Ping();
        case Sweep::Due::kExpire:
          return self->Expire();
        case Sweep::Due::kSleepCheck:
          return self->MaybeSleep();
      }
    });
  }

  // From the sweep, on the connection's thread.
  void Ping() {
    if (shutdown_ || closing_) return;
    if (enqueue({Frame{}, ws::kPing})) writeNext();
  }
  void Expire() { shutdown(); }  // no pong for PongWait, or a close that did not finish

  // From the sweep, on the connection's thread: a connection with nothing going on since
  // the last ask gives its socket to the idle watch. The pending wait is
  // cancelled first, so that no operation is outstanding when the socket
  // leaves Asio; its handler finishes the move (sleep).
  void MaybeSleep() {
    if (std::exchange(active_, false) || sleeping_ || sleepAsked_ || !waiting_ || !idle()) return;
    sleepAsked_ = true;
    beast::error_code ec;
    socket_.cancel(ec);
  }

  // Nothing read, queued, handled or held: the connection only waits.
  bool idle() {
    if (shutdown_ || closing_ || writing_ || handling_ || heldForAnswers_ || readPaused_ ||
        feedPaused_ || (busy_ && !busy_->Empty()) || reader_.Buffered() != 0 ||
        unanswered_.load(std::memory_order_acquire) != 0)
      return false;
    base::MutexLock lock(inboxLock());
    return inbox_.empty() && !drainPosted_;
  }

  // Hands the socket over to the idle watch; stays awake when it cannot.
  void sleep() {
    beast::error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    if (ec) return shutdown();
    const int fd = socket_.release(ec);
    if (ec) return shutdown();
    // Aliasing: the base is private, so the plain conversion is not there.
    const std::shared_ptr<IdleWatch::Sleeper> me(self(), static_cast<IdleWatch::Sleeper*>(this));
    const uint64_t ticket = IdleWatch::Shared().Watch(fd, me);
    v6_ = local.protocol() == tcp::v6();
    sleepFd_ = fd;
    if (ticket == 0) return wake();
    ticket_ = ticket;
    sleeping_ = true;
    busy_.reset();
    if (sweep_) sweep_->Asleep(this, true);
  }

  // On the watch's thread.
  void Woken() override {
    asio::post(socket_.get_executor(), [self = self()] {
      if (self->sleeping_) self->wake();
    });
  }

  // Takes the socket back from the idle watch (which has let go of it, or
  // is told to now) and waits for input again.
  void wake() {
    if (sleeping_) {
      sleeping_ = false;
      (void)IdleWatch::Shared().Cancel(ticket_);  // nothing when it woke us
      if (sweep_) sweep_->Asleep(this, false);
    }
    active_ = true;
    beast::error_code ec;
    socket_.assign(v6_ ? tcp::v6() : tcp::v4(), std::exchange(sleepFd_, -1), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return shutdown();
    readNext();
  }

  void readNext() {
    if (shutdown_ || waiting_ || peerEnded_ || sleeping_) return;
    if (!closing_) {
      size_t max = relay().Options.MaxMessagesInFlight;
      if (feedPaused_ && inFlight() < max) {
        feedPaused_ = false;
        if (!feed({})) return;  // frames read before the pause come first
      }
      if (feedPaused_ || inFlight() >= max) {
        readPaused_ = true;  // a finishing job reads on
        return;
      }
    }
    waiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, Exact([self = self()](beast::error_code ec) {
                         self->waiting_ = false;
                         self->onReadable(ec);
                       }));
  }

  void onReadable(beast::error_code ec) {
    if (shutdown_) return;
    if (std::exchange(sleepAsked_, false) && ec == asio::error::operation_aborted) {
      if (idle()) return sleep();
      return readNext();
    }
    active_ = true;
    if (ec) {
      shutdown();
      return;
    }
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique<char[]>(kReadChunk);
    for (int round = 0; round < kReadRounds; ++round) {
      size_t n = socket_.read_some(asio::buffer(buf.get(), kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        // The peer ended the connection (or it broke). While a close frame
        // is still being written, let it go out first.
        if (closing_ && writing_) {
          peerEnded_ = true;
          return;
        }
        shutdown();
        return;
      }
      if (!closing_) {
        if (!feed(std::string_view(buf.get(), n))) break;
        if (feedPaused_) break;
      }
      if (n < kReadChunk) break;
    }
    readNext();
  }

  // Hands bytes to the frame reader; false when that started the close.
  bool feed(std::string_view bytes) {
    switch (reader_.Feed(bytes, *this)) {
      case ws::FrameReader::Outcome::kNeedMore:
        return true;
      case ws::FrameReader::Outcome::kPaused:
        feedPaused_ = true;
        return true;
      case ws::FrameReader::Outcome::kClosed:
        return false;
      case ws::FrameReader::Outcome::kFailed:
        startClose(ws::EncodeClose(reader_.FailCode()));
        return false;
    }
    return false;
  }

  bool OnMessage(std::string message, bool binary) override {
    // A binary message is read as text like any other, and its bytes may be
    // echoed back (a subscription id, an excerpt in an error) in text
    // frames, which must be UTF-8: one that is not is refused as a text
    // frame would be.
    if (binary && !base::ValidUTF8(message)) {
      startClose(ws::EncodeClose(ws::kCloseBadPayload));
      return false;
    }
    busy().pending.push_back(std::move(message));
    if (!handling_) handleNext();
    return inFlight() < relay().Options.MaxMessagesInFlight;
  }

  size_t inFlight() const {
    return (busy_ ? busy_->pending.size() : 0) + (handling_ ? 1 : 0) +
           unanswered_.load(std::memory_order_acquire);
  }

  // Starts the oldest waiting message on the relay's lane of the pool; the
  // next one starts when it is done.
  void handleNext() {
    if (!busy_ || busy_->pending.empty() || shutdown_ || heldForAnswers_) return;
    auto& pending = busy_->pending;
    handling_ = true;
    auto text = std::make_shared<std::string>(std::move(pending.front()));
    // At most MaxMessagesInFlight wait: moving them up is cheap, and an
    // empty vector holds no block (a deque holds two).
    pending.erase(pending.begin());
    if (pending.empty()) pending.shrink_to_fit();
    relay().PostMessageJob([self = self(), text] {
      // Whether this job deferred the next message is the job's own: once
      // it has, the next job may start on another thread before this one
      // returns.
      Job job{self.get(), false, false};
      {
        struct Current {
          explicit Current(Job* j) { tJob = j; }
          ~Current() { tJob = nullptr; }
        } current(&job);
        if (!self->IsClosed()) HandleMessage(self->CallContext(), *self, *text);
      }
      if (job.held) {
        self->hold(std::move(*text));
      } else if (!job.deferred) {
        self->messageDone();
      }
    });
  }

  // The message just handled waits, first in line, until every placed
  // answer has run.
  void hold(std::string text) {
    asio::post(socket_.get_executor(), [self = self(), text = std::move(text)]() mutable {
      self->handling_ = false;
      auto& pending = self->busy().pending;
      pending.insert(pending.begin(), std::move(text));
      self->heldForAnswers_ = true;
      self->answered();  // they may have run already
    });
  }

  // On the connection's thread, after placed answers have run.
  void answered() {
    if (heldForAnswers_ && unanswered_.load(std::memory_order_acquire) == 0) {
      heldForAnswers_ = false;
      if (!handling_) handleNext();
    }
    if (readPaused_) {
      readPaused_ = false;
      readNext();
    }
  }

  // On the relay's lane, once Fill said the front of the line is ready.
  void runAnswers() {
    line_->RunReady([this] { unanswered_.fetch_sub(1, std::memory_order_acq_rel); });
    asio::post(socket_.get_executor(), [self = self()] { self->answered(); });
  }

  // The next message may start: on the connection's thread.
  void messageDone() {
    asio::post(socket_.get_executor(), [self = self()] {
      self->handling_ = false;
      self->handleNext();
      if (self->readPaused_) {
        self->readPaused_ = false;
        self->readNext();
      }
    });
  }

  std::function<void()> DeferNextMessage() override {
    // Only the job of the message being handled calls this, on its thread.
    if (tJob == nullptr || tJob->conn != this) return nullptr;
    tJob->deferred = true;
    return [self = self()] { self->messageDone(); };
  }

  Place TakePlace() override {
    // Only the job of the message being handled calls this, on its thread,
    // and the jobs of one connection run one after the other: line_ is made
    // before any place exists.
    if (tJob == nullptr || tJob->conn != this) return nullptr;
    if (!line_) line_ = std::make_unique<AnswerLine>();
    unanswered_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t n = line_->Take();
    return [self = self(), n](std::function<void()> answer) mutable {
      Connection* c = self.get();
      // The line keeps the reference until the answer has run, so that it
      // is not dropped on the caller's thread (a store's writer).
      if (c->line_->Fill(n, std::move(answer), std::move(self)))
        c->relay().PostMessageJob([keep = c->self()] { keep->runAnswers(); });
    };
  }

  bool AnswersWaiting() const override { return unanswered_.load(std::memory_order_acquire) > 0; }

  bool HoldUntilAnswered() override {
    if (tJob == nullptr || tJob->conn != this) return false;
    tJob->held = true;
    return true;
  }

  // Only the latest ping needs an answer: a pong still waiting takes the
  // new payload instead of queueing another.
  void OnPing(std::string_view payload) override {
    if (IsClosed()) return;
    busy().pong = std::make_unique<std::string>(payload);
    writeNext();
  }

  void OnPong() override { sweep_->Pong(this); }

  void OnClose(std::optional<uint16_t> code, std::string_view reason) override {
    if (code && *code != 1000 && *code != 1001 && *code != 1005 && *code != 1006 && *code != 4537)
      RELAY_LOG("unexpected close error from {}: websocket: close {} {}\n", ClientIP(),
                static_cast<int>(*code), std::string(reason));
    startClose(ws::EncodeClose(code, reason));  // the peer's close, echoed
  }

  // Queues the close frame (whole, as kRaw) and stops everything else.
  void startClose(std::string frame) {
    if (closing_ || shutdown_) return;
    closing_ = true;
    closed_.store(true, std::memory_order_release);
    if (sweep_) sweep_->Closing(this, kCloseWait);
    busy().queue.push_back({Frame{std::move(frame), nullptr}, kRaw});
    writeNext();
  }

  // All output has gone while closing: end the sending side and wait for
  // the peer to end its own.
  void closeWritten() {
    if (peerEnded_) {
      shutdown();
      return;
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    readNext();
  }

  void drainInbox() {
    std::vector<Frame> batch;
    {
      base::MutexLock lock(inboxLock());
      batch.swap(inbox_);
      drainPosted_ = false;
    }
    for (auto& f : batch)
      if (!enqueue({std::move(f), ws::kText})) return;
    writeNext();
  }

  // Queues a frame; false when that ended the connection.
  bool enqueue(Out out) {
    if (IsClosed()) return false;
    size_t size = out.payload.Size() + kFrameCost;
    Busy& b = busy();
    if (b.queuedBytes + size > relay().Options.MaxQueuedBytes) {
      // The client does not read: drop it rather than buffer without end.
      shutdown();
      return false;
    }
    b.queuedBytes += size;
    b.queue.push_back(std::move(out));
    return true;
  }

  void writeNext() {
    if (writing_ || shutdown_ || !busy_) return;
    Busy& b = *busy_;
    if (sleeping_ && (b.pong || !b.queue.empty())) {
      wake();
      if (shutdown_) return;
    }
    active_ = true;
    if (b.pong) {
      // Control frames may go between messages: the pong goes first.
      std::string payload = std::move(*std::exchange(b.pong, nullptr));
      b.queuedBytes += payload.size() + kFrameCost;
      b.queue.insert(b.queue.begin(), Out{Frame{std::move(payload), nullptr}, ws::kPong});
    }
    if (b.queue.empty()) return;
    writing_ = true;
    auto batch = std::make_shared<Batch>();
    batch->outs.swap(b.queue);
    const size_t count = batch->outs.size();
    batch->heads.resize(count * ws::kMaxFrameHeader);
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
      const Out& o = batch->outs[i];
      if (o.op != kRaw) {
        uint8_t* h = batch->heads.data() + i * ws::kMaxFrameHeader;
        bufs.emplace_back(
            h, ws::EncodeFrameHeader(static_cast<ws::Opcode>(o.op), o.payload.Size(), h));
      }
      if (!o.payload.head.empty()) bufs.emplace_back(o.payload.head.data(), o.payload.head.size());
      if (o.payload.body && !o.payload.body->empty())
        bufs.emplace_back(o.payload.body->data(), o.payload.body->size());
    }
    asio::async_write(
        socket_, std::move(bufs),
        [self = self(), batch](beast::error_code ec, size_t) { self->onWritten(ec, *batch); });
  }

  void onWritten(beast::error_code ec, const Batch& batch) {
    writing_ = false;
    if (shutdown_) return;  // the batch's bytes go with this handler
    bool hadPing = false;
    Busy& b = busy();  // there while writing: a sleep waits for the write
    for (const Out& o : batch.outs) {
      if (o.op == ws::kPing) hadPing = true;
      if (o.op != kRaw) b.queuedBytes -= o.payload.Size() + kFrameCost;
    }
    // A socket we closed ourselves is not worth a line; any other failure
    // of a write that carried a ping is.
    if (ec && hadPing && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
      RELAY_LOG("error writing ping: {}; closing websocket\n", ec.message());
    if (ec) {
      shutdown();
      return;
    }
    if (!b.queue.empty()) {
      writeNext();
      return;
    }
    if (closing_) closeWritten();
  }

  // On the connection's thread. Ends the connection once: stops the timer, closes the
  // socket (which ends pending waits and writes) and runs the cleanup.
  void shutdown() {
    if (shutdown_) return;
    shutdown_ = true;
    closed_.store(true, std::memory_order_release);
    if (sweep_) sweep_->Remove(this);
    if (sleeping_) {
      sleeping_ = false;
      (void)IdleWatch::Shared().Cancel(ticket_);  // not the last reference: a handler runs this
      ::shutdown(sleepFd_, SHUT_RDWR);
      ::close(std::exchange(sleepFd_, -1));
    }
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    busy_.reset();  // a write in progress keeps its own frames
    {
      base::MutexLock lock(inboxLock());
      inbox_.clear();
    }
    auto self = shared_from_this();  // keep alive through the cleanup
    base::WorkerPool::Shared().Post([self] { static_cast<Connection*>(self.get())->runCleanup(); });
  }

  void runCleanup() { cleanup(); }

  Socket socket_;
  ws::FrameReader reader_;
  std::shared_ptr<Sweep> sweep_;  // set once the handshake is answered
  // The output and input waiting on the connection's thread: made when
  // first needed, freed when the connection sleeps.
  struct Busy {
    std::vector<Out> queue;  // unsent frames, oldest first
    // Payload bytes plus kFrameCost of queued and written text, ping and
    // pong frames.
    size_t queuedBytes = 0;
    std::vector<std::string> pending;   // messages not yet handled, oldest first
    std::unique_ptr<std::string> pong;  // payload of the latest unanswered ping
    bool Empty() const { return queue.empty() && queuedBytes == 0 && pending.empty() && !pong; }
  };
  Busy& busy() {
    if (!busy_) busy_ = std::make_unique<Busy>();
    return *busy_;
  }
  std::unique_ptr<Busy> busy_;
  std::unique_ptr<AnswerLine> line_;     // made by the first placed answer
  std::atomic<uint32_t> unanswered_{0};  // placed answers not yet run
  bool heldForAnswers_ = false;          // the first pending message waits for them
  bool handling_ = false;                // a message of this connection is on the pool
  bool readPaused_ = false;              // at MaxMessagesInFlight
  bool feedPaused_ = false;              // the frame reader holds frames not yet handled
  bool waiting_ = false;                 // a readability wait is outstanding
  bool writing_ = false;
  bool closing_ = false;    // a close frame is queued or written
  bool peerEnded_ = false;  // the peer ended its side while closing
  bool shutdown_ = false;
  // The idle watch holds the socket (sleepFd_, ticket_); socket_ is empty.
  bool sleeping_ = false;
  bool sleepAsked_ = false;  // the wait was cancelled to go to sleep
  bool active_ = false;      // read or written since the sweep last asked
  bool v6_ = false;          // the protocol to take the socket back with
  int sleepFd_ = -1;
  uint64_t ticket_ = 0;

  // A shared stripe.
  base::Mutex& inboxLock() const { return base::StripedMutex::For(&inbox_); }
  std::vector<Frame> inbox_ GUARDED_BY(inboxLock());
  bool drainPosted_ GUARDED_BY(inboxLock()) = false;
};

thread_local Connection::Job* Connection::tJob = nullptr;

}  // namespace

namespace {

// The server's socket moved onto its io_context's concrete executor; empty
// when the socket has no such executor.
std::optional<Socket> onOwnExecutor(tcp::socket sock) {
  const Executor* ex = sock.get_executor().target<Executor>();
  if (!ex) return std::nullopt;
  beast::error_code ec;
  const tcp::endpoint local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  Socket out(*ex);
  out.assign(local.protocol(), sock.release(ec), ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

void StartConnection(std::shared_ptr<Relay> relay, httpd::Request& req, httpd::Response& res) {
  auto up = httpd::TakeUpgrade(req, res);
  std::optional<Socket> sock;
  if (up) sock = onOwnExecutor(up->stream.release_socket());
  if (!sock) {
    res.Text(500, "Internal Server Error\n");
    return;
  }
  auto answer = ws::AnswerUpgrade(up->request.version(), up->request.method_string(), req.headers);
  std::string early = beast::buffers_to_string(up->buffer.data());
  auto conn = std::make_shared<Connection>(relay, req, std::move(*sock));
  conn->Run(std::move(answer), std::move(early));
}

}  // namespace hearth
