#include "httpd/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/cpus.hpp"
#include "base/fair_pool.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/strings.hpp"
#include "httpd/content_type.hpp"
#include "httpd/http_date.hpp"
#include "httpd/request_head.hpp"
#include "httpd/streamed_body.hpp"
#include "httpd/upgrade.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace httpd {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// A new connection's first read is small: most requests (a WebSocket upgrade
// above all) fit, and the buffer lives on with the connection's hand-off, so
// while thousands of clients connect, a large one would leave large holes in
// the heap between the blocks that stay. Longer heads grow it as they come.
constexpr size_t kFirstReadChunk = 1024;
// Bodies go out in slices so that each write has its own time limit.
constexpr size_t kWriteSlice = 256 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// After an error answer the rest of the request is read and dropped for a
// moment, so that closing does not reset the connection before the client
// has read the answer. Clients that do not wait for 100 Continue (browsers)
// send a refused upload whole: the byte bound covers the largest body a
// handler refuses early (a blob just over 10 MiB), the time bound a slow
// sender.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 << 20;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The peer as "ip:port" ("[ip]:port" for IPv6) and its bare address.
std::pair<std::string, std::string> formatRemote(const tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string ip = addr.to_string();
  if (addr.is_v6()) return {"[" + ip + "]:" + std::to_string(ep.port()), ip};
  return {ip + ":" + std::to_string(ep.port()), ip};
}

// Header values must not break the framing.
void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool statusHasBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string a, std::shared_ptr<Handler> h, ServerOptions o)
      : addr(std::move(a)), handler(std::move(h)), opts(o) {}

  std::string addr;
  std::shared_ptr<Handler> handler;
  ServerOptions opts;

  struct Session {
    asio::any_io_executor ex;
    beast::tcp_stream* stream;  // only touched on ex
    bool idle;                  // waiting for a request's first byte
  };
  base::Mutex mu;
  base::CondVar drained;
  std::unordered_map<uint64_t, Session> sessions GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  bool shuttingDown GUARDED_BY(mu) = false;

  std::atomic<uint16_t> port{0};
  std::vector<std::thread> threads;

  // One io_context per network thread. A connection lives on one of them,
  // so its handlers never run at the same time and need no strand of their
  // own. Destroyed before the members above: destroying an io_context
  // destroys suspended sessions, which unregister themselves.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;  // on contexts[0]
  size_t nextContext = 0;                 // the accept loop's turn

  base::Status listen();
  void stop();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket sock);

  // A connection as its serve coroutine holds it from one request to the
  // next.
  struct Connection {
    Connection(tcp::socket sock, std::string remote, std::string peerIP, bool fromProxy)
        : stream(std::move(sock)),
          remote(std::move(remote)),
          peerIP(std::move(peerIP)),
          fromProxy(fromProxy) {}

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::string remote;  // Request::remoteAddr
    std::string peerIP;
    bool fromProxy;     // a listed proxy: its forwarded fields are kept
    uint64_t id = 0;    // its entry in sessions
    bool first = true;  // no request read yet
  };
  // One request, from its head to its answer.
  struct Exchange {
    Request req;
    // Read the head; moved into `streamed` when the handler reads the body.
    std::optional<RequestParser> parser;
    std::shared_ptr<StreamedBody> streamed;
    unsigned version = 11;
    bool clientKeep = false;
    std::shared_ptr<base::FairPool::Lane> lane;  // the handler's, asked before it runs
  };
  // The steps of one request (see server.hpp). A step that returns false
  // has ended the connection: answered with an error, or found the peer
  // gone.
  asio::awaitable<bool> readRequest(Connection& c, Exchange& x);
  asio::awaitable<Response> handle(Connection& c, Exchange& x);
  asio::awaitable<bool> respond(Connection& c, Exchange& x, Response& res);
  // readRequest's parts: the wait for the first byte, the head, the body.
  asio::awaitable<bool> awaitRequest(Connection& c);
  asio::awaitable<bool> readHead(Connection& c, Exchange& x);
  asio::awaitable<bool> readBody(Connection& c, Exchange& x);

  uint64_t enroll(asio::any_io_executor ex, beast::tcp_stream* stream);
  void leave(uint64_t id);
  // Marks the session idle or busy; false when it should close instead of
  // waiting because the server is shutting down.
  bool setIdle(uint64_t id, bool idle);
  bool stopping() {
    base::MutexLock lock(mu);
    return shuttingDown;
  }

  // Runs fn on the request pool in `lane` and resumes the coroutine on its
  // network thread.
  template <class F>
  asio::awaitable<void> onPool(F& fn, const std::shared_ptr<base::FairPool::Lane>& lane);

  // Requests whose handler names no lane of its own share this one.
  std::shared_ptr<base::FairPool::Lane> defaultLane =
      base::FairPool::Requests().NewLane(base::FairPool::Requests().Size() / 2);

  asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, const Request& req, Response& res,
                                      unsigned version, bool keep,
                                      const std::shared_ptr<base::FairPool::Lane>& lane);
  asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, unsigned version, int status,
                                       std::string_view text);
  asio::awaitable<void> lingerClose(beast::tcp_stream& stream, beast::flat_buffer& buffer);
};

namespace {

struct Enrolment {
  Server::Impl* s;
  uint64_t id;
  ~Enrolment() { s->leave(id); }
};

}  // namespace

uint64_t Server::Impl::enroll(asio::any_io_executor ex, beast::tcp_stream* stream) {
  base::MutexLock lock(mu);
  uint64_t id = ++nextId;
  sessions.emplace(id, Session{std::move(ex), stream, true});
  return id;
}

void Server::Impl::leave(uint64_t id) {
  base::MutexLock lock(mu);
  sessions.erase(id);
  if (sessions.empty()) drained.NotifyAll();
}

bool Server::Impl::setIdle(uint64_t id, bool idle) {
  base::MutexLock lock(mu);
  if (idle && shuttingDown) return false;
  auto it = sessions.find(id);
  if (it != sessions.end()) it->second.idle = idle;
  return true;
}

template <class F>
asio::awaitable<void> Server::Impl::onPool(F& fn,
                                           const std::shared_ptr<base::FairPool::Lane>& lane) {
  // A named initiation: g++ 12 may destroy a temporary lambda in a co_await
  // expression twice.
  auto init = [&fn, &lane, this](auto handler) {
    // The job keeps the io_context alive for its post. (Not the coroutine:
    // its frame may end up queued in a stopped io_context, and must not own
    // that io_context in turn.)
    auto life = shared_from_this();
    // The pool takes copyable jobs; the handler (which owns the suspended
    // coroutine, and with it fn) is moved in once.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    base::FairPool::Requests().Post(lane ? lane : defaultLane, [h, &fn, life] {
      fn();
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, std::move(*h));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

base::Status Server::Impl::listen() {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return base::Fail("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned long portNum = 0;
  if (!portText.empty()) {
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5 ||
        (portNum = std::stoul(portText)) > 65535)
      return base::Fail("listen tcp " + addr + ": unknown port");
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), portNum);
    candidates.emplace_back(tcp::v4(), portNum);
  } else {
    beast::error_code ec;
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return base::Fail("listen tcp " + addr + ": no such host");
    candidates.emplace_back(ip, portNum);
  }

  beast::error_code ec;
  for (const auto& ep : candidates) {
    acceptor.emplace(contexts.front()->get_executor());
    acceptor->open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 on this machine: fall back to IPv4
    if (ep.address().is_v6() && host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) return base::Fail("listen tcp " + addr + ": bind: " + ec.message());
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail("listen tcp " + addr + ": listen: " + ec.message());
    port = acceptor->local_endpoint(ec).port();
    return {};
  }
  return base::Fail("listen tcp " + addr + ": socket: " + ec.message());
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Connections take the network threads in turn. (Named: no temporaries
    // with destructors inside co_await expressions, see onPool.)
    asio::any_io_executor ex = contexts[nextContext++ % contexts.size()]->get_executor();
    auto [ec, sock] = co_await acceptor->async_accept(ex, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: wait a little, then go on.
      LOG("http: Accept error: {}; retrying in {}ms", ec.message(), kAcceptRetryDelay.count());
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(kTuple);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ex, serve(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket sock) {
  auto [remote, peerIP] = formatRemote(sock);
  // Forwarded fields from anyone but a listed proxy are claims we cannot check.
  const bool fromProxy = opts.trustedProxies.Contains(peerIP);
  Connection c(std::move(sock), std::move(remote), std::move(peerIP), fromProxy);
  Enrolment enrolment{this, enroll(c.stream.get_executor(), &c.stream)};
  c.id = enrolment.id;
  // Each step's answer is named before it is tested: g++ 12 passes the
  // wrong arguments to a coroutine whose body tests a co_await in place.
  for (;;) {
    Exchange x;
    const bool read = co_await readRequest(c, x);
    if (!read) co_return;
    Response res = co_await handle(c, x);
    if (res.hijacked) co_return;  // the stream belongs to someone else now (or is dropped)
    const bool kept = co_await respond(c, x, res);
    if (!kept) co_return;
  }
}

asio::awaitable<bool> Server::Impl::readRequest(Connection& c, Exchange& x) {
  const bool begun = co_await awaitRequest(c);
  if (!begun) co_return false;
  const bool head = co_await readHead(c, x);
  if (!head) co_return false;
  const bool body = co_await readBody(c, x);
  co_return body;
}

asio::awaitable<bool> Server::Impl::awaitRequest(Connection& c) {
  // Wait for the request's first byte: counted against the header time
  // for a new connection, against the idle time for a kept-alive one.
  if (c.buffer.size() == 0) {
    if (!setIdle(c.id, true)) co_return false;
    if (c.first)
      c.stream.expires_after(opts.headerTimeout);
    else
      c.stream.expires_after(opts.idleTimeout);
    auto [ec, n] = co_await c.stream.async_read_some(
        c.buffer.prepare(c.first ? kFirstReadChunk : kReadChunk), kTuple);
    if (ec) co_return false;  // closed, timed out or shut down
    c.buffer.commit(n);
    if (!c.first) c.stream.expires_after(opts.headerTimeout);
  } else if (!c.first) {
    c.stream.expires_after(opts.headerTimeout);
  }
  setIdle(c.id, false);
  c.first = false;
  co_return true;
}

asio::awaitable<bool> Server::Impl::readHead(Connection& c, Exchange& x) {
  x.parser.emplace();
  x.parser->header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
  x.parser->body_limit(boost::none);  // the handler's limit is applied in readBody
  {
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, *x.parser, kTuple);
    if (ec == http::error::header_limit) {
      co_await answerAndClose(c.stream, 11, 431, "431 Request Header Fields Too Large");
      co_return false;
    }
    if (PeerGone(ec)) co_return false;
    if (ec) {
      co_await answerAndClose(c.stream, 11, 400, "400 Bad Request");
      co_return false;
    }
  }
  const auto& head = x.parser->get();
  x.version = head.version() == 10 ? 10 : 11;
  x.clientKeep = head.keep_alive();

  Request& req = x.req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.remoteAddr = c.remote;
  for (const auto& f : head) {
    if (!c.fromProxy && IsForwardingField(f.name_string())) continue;
    req.headers.Add(f.name_string(), f.value());
  }
  req.host = std::string(req.headers.Get("Host"));
  req.clientAddr = opts.trustedProxies.ClientAddress(c.peerIP, req.headers);
  if (!AcceptRequestHead(req, x.version)) {
    co_await answerAndClose(c.stream, x.version, 400, "400 Bad Request");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Server::Impl::readBody(Connection& c, Exchange& x) {
  // Within the handler's limit, or handed over unread.
  Request& req = x.req;
  const bool expectContinue =
      x.version == 11 && base::EqualFoldASCII(req.headers.Get("Expect"), "100-continue");
  if (!x.parser->is_done()) {
    const size_t limit = handler->BodyLimit(req);
    if (limit == kStreamBody) {
      x.streamed = std::make_shared<StreamedBody>(c.stream, c.buffer, std::move(*x.parser),
                                                  expectContinue, opts);
      x.parser.reset();
      req.bodyStream = x.streamed;
    } else {
      if (auto cl = x.parser->content_length(); cl && *cl > limit) {
        co_await answerAndClose(c.stream, x.version, 413, "request body too large\n");
        co_return false;
      }
      if (expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        c.stream.expires_after(opts.writeTimeout);
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), kTuple);
        if (ec) co_return false;
      }
      x.parser->body_limit(limit);
      while (!x.parser->is_done()) {
        c.stream.expires_after(opts.readTimeout);
        auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, *x.parser, kTuple);
        if (ec == http::error::body_limit) {
          co_await answerAndClose(c.stream, x.version, 413, "request body too large\n");
          co_return false;
        }
        if (PeerGone(ec)) co_return false;
        if (ec) {
          co_await answerAndClose(c.stream, x.version, 400, "400 Bad Request");
          co_return false;
        }
      }
      req.body = std::move(x.parser->get().body());
    }
  }
  c.stream.expires_never();
  co_return true;
}

asio::awaitable<Response> Server::Impl::handle(Connection& c, Exchange& x) {
  // The handler, on the request pool. While it runs the network thread
  // leaves the stream alone, so an upgrade may move it out from the pool
  // thread.
  std::shared_ptr<UpgradeSlot> slot;
  if (!x.streamed && x.req.headers.Has("Upgrade")) {
    slot = std::make_shared<UpgradeSlot>([&c, &x] {
      c.stream.expires_never();
      return Upgrade{std::move(c.stream), x.parser->release(), std::move(c.buffer)};
    });
    x.req.upgrade = slot;
  }
  Response res;
  auto run = [this, &req = x.req, &res] {
    try {
      handler->ServeHTTP(req, res);
    } catch (const std::exception& e) {
      LOG("http: handler for {} {} from {} failed: {}", req.method, req.target, req.remoteAddr,
          e.what());
      bool hijacked = res.hijacked;
      res = Response{};
      res.hijacked = hijacked;
      res.Text(500, "Internal Server Error\n");
    }
  };
  // One tenant's requests hold at most its lane's share of the pool.
  x.lane = handler->Lane(x.req);
  co_await onPool(run, x.lane);
  if (slot) {
    base::MutexLock lock(slot->mu);
    slot->take = nullptr;
    if (slot->taken) res.hijacked = true;
  }
  co_return res;
}

asio::awaitable<bool> Server::Impl::respond(Connection& c, Exchange& x, Response& res) {
  // A body the handler left unread leaves the next request's start unknown.
  const bool bodyFinished = !x.streamed || x.streamed->Close();
  const bool keep = x.clientKeep && bodyFinished && !stopping() &&
                    !base::EqualFoldASCII(res.headers.Get("Connection"), "close");
  const bool written = co_await writeResponse(c.stream, x.req, res, x.version, keep, x.lane);
  if (!written) co_return false;
  if (!keep) {
    co_await lingerClose(c.stream, c.buffer);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Server::Impl::writeResponse(
    beast::tcp_stream& stream, const Request& req, Response& res, unsigned version, bool keep,
    const std::shared_ptr<base::FairPool::Lane>& lane) {
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  const bool headOnly = res.headOnly || req.method == "HEAD";
  const bool hasBody = statusHasBody(status);

  // A stream's first slice is read before the header goes out, so a failing
  // reader can still get a proper 500.
  std::string slice;
  uint64_t streamLeft = 0, streamOff = 0;
  if (res.stream && hasBody) {
    streamLeft = res.streamLength;
    streamOff = res.streamOffset;
    if (!headOnly && streamLeft > 0) {
      slice.resize(std::min<uint64_t>(kWriteSlice, streamLeft));
      base::Result<size_t> got = 0;
      auto read = [&] { got = res.stream->ReadAt(streamOff, std::span<char>(slice)); };
      co_await onPool(read, lane);
      if (!got || *got == 0) {
        LOG("http: reading body for {} failed: {}", req.target,
            got ? std::string("unexpected end") : got.error().Text());
        res = Response{};
        res.Text(500, "Internal Server Error\n");
        co_return co_await writeResponse(stream, req, res, version, keep, lane);
      }
      slice.resize(*got);
    }
  }

  std::string headText;
  headText.reserve(256);
  headText += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  headText += std::to_string(status);
  headText += ' ';
  headText += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
  headText += "\r\n";
  bool haveDate = false, haveType = false;
  std::string_view handlerLength;
  for (const auto& [k, v] : res.headers.Fields()) {
    if (base::EqualFoldASCII(k, "Content-Length")) {
      handlerLength = v;
      continue;
    }
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding"))
      continue;
    if (base::EqualFoldASCII(k, "Date")) haveDate = true;
    if (base::EqualFoldASCII(k, "Content-Type")) haveType = true;
    appendSanitized(headText, k);
    headText += ": ";
    appendSanitized(headText, v);
    headText += "\r\n";
  }
  if (!haveDate) headText += "Date: " + FormatHTTPDate(Clock::now()) + "\r\n";
  if (hasBody) {
    if (!haveType && !res.stream && !res.body.empty())
      headText += "Content-Type: " + DetectContentType(res.body) + "\r\n";
    std::string length;
    if (res.stream)
      length = std::to_string(streamLeft);
    else if (headOnly && !handlerLength.empty())
      length = std::string(handlerLength);
    else
      length = std::to_string(res.body.size());
    headText += "Content-Length: " + length + "\r\n";
  }
  if (!keep && version == 11) headText += "Connection: close\r\n";
  if (keep && version == 10) headText += "Connection: keep-alive\r\n";
  headText += "\r\n";

  std::string_view body;
  if (hasBody && !headOnly)
    body = res.stream ? std::string_view(slice) : std::string_view(res.body);
  std::string_view firstPart = body.substr(0, std::min(body.size(), kWriteSlice));
  std::array<asio::const_buffer, 2> bufs{asio::buffer(headText), asio::buffer(firstPart)};
  stream.expires_after(opts.writeTimeout);
  if (auto [ec, n] = co_await asio::async_write(stream, bufs, kTuple); ec) co_return false;
  body.remove_prefix(firstPart.size());

  if (res.stream) {
    if (headOnly || !hasBody) co_return true;
    streamOff += firstPart.size();
    streamLeft -= firstPart.size();
    while (streamLeft > 0) {
      slice.resize(std::min<uint64_t>(kWriteSlice, streamLeft));
      base::Result<size_t> got = 0;
      auto read = [&] { got = res.stream->ReadAt(streamOff, std::span<char>(slice)); };
      co_await onPool(read, lane);
      if (!got || *got == 0) {
        // The header promised more bytes; all that is left is to hang up.
        LOG("http: reading body for {} failed: {}", req.target,
            got ? std::string("unexpected end") : got.error().Text());
        co_return false;
      }
      stream.expires_after(opts.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(slice.data(), *got), kTuple);
      if (ec) co_return false;
      streamOff += *got;
      streamLeft -= *got;
    }
    co_return true;
  }
  while (!body.empty()) {
    auto part = body.substr(0, kWriteSlice);
    stream.expires_after(opts.writeTimeout);
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(part), kTuple); ec)
      co_return false;
    body.remove_prefix(part.size());
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::answerAndClose(beast::tcp_stream& stream, unsigned version,
                                                   int status, std::string_view text) {
  std::string msg = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  msg += std::to_string(status);
  msg += ' ';
  msg += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  msg += std::to_string(text.size());
  msg += "\r\n\r\n";
  msg += text;
  stream.expires_after(opts.writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(msg), kTuple);
  if (ec) co_return;
  beast::flat_buffer scratch;
  co_await lingerClose(stream, scratch);
}

asio::awaitable<void> Server::Impl::lingerClose(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    buffer.clear();
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
    if (rec) break;
    dropped += n;
  }
  stream.close();
}

void Server::Impl::stop() {
  for (auto& c : contexts) c->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

Server::Server(std::string addr, std::shared_ptr<Handler> handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), options)) {}

Server::~Server() {
  // Pool jobs may still hold the Impl; with the threads gone they can only
  // queue their completions, which die with the io_context.
  impl_->stop();
}

base::Status Server::Start() {
  if (!impl_->threads.empty()) return base::Fail("http: server already started");
  Impl* s = impl_.get();
  if (s->contexts.empty()) {
    size_t n = s->opts.threads ? s->opts.threads : base::UsableCPUs();
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      s->contexts.push_back(std::make_unique<asio::io_context>(1));
      s->work.emplace_back(s->contexts.back()->get_executor());
    }
  }
  if (auto st = s->listen(); !st) return st;
  asio::co_spawn(s->contexts.front()->get_executor(), s->acceptLoop(), asio::detached);
  for (size_t i = 0; i < s->contexts.size(); ++i) {
    s->threads.emplace_back([s, i] {
      pthread_setname_np(pthread_self(), ("http-" + std::to_string(i)).substr(0, 15).c_str());
      for (;;) {
        try {
          s->contexts[i]->run();
          return;
        } catch (const std::exception& e) {
          LOG("http: network thread caught: {}", e.what());
        }
      }
    });
  }
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl* s = impl_.get();
  base::MutexLock lock(s->mu);
  s->shuttingDown = true;
  for (auto& [id, sess] : s->sessions) {
    if (!sess.idle) continue;
    asio::post(sess.ex, [s, id = id] {
      base::MutexLock l(s->mu);
      auto it = s->sessions.find(id);
      if (it == s->sessions.end() || !it->second.idle) return;
      beast::error_code ec;
      it->second.stream->socket().close(ec);
    });
  }
  if (s->acceptor) {
    asio::post(s->acceptor->get_executor(), [s] {
      beast::error_code ec;
      s->acceptor->close(ec);
    });
  }
  if (!s->drained.WaitUntil(s->mu, deadline,
                            [s]() REQUIRES(s->mu) { return s->sessions.empty(); })) {
    return base::Fail("http: shutdown deadline passed with " + std::to_string(s->sessions.size()) +
                      " connections still active");
  }
  return {};
}

std::optional<Upgrade> TakeUpgrade(Request& req, Response& res) {
  if (!req.upgrade) return std::nullopt;
  base::MutexLock lock(req.upgrade->mu);
  if (!req.upgrade->take || req.upgrade->taken) return std::nullopt;
  req.upgrade->taken = true;
  Upgrade up = req.upgrade->take();
  req.upgrade->take = nullptr;
  res.hijacked = true;
  return up;
}

}  // namespace httpd
