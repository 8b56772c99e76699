#include "httpd/streamed_body.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/fair_pool.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace httpd {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

bool PeerGone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == http::error::partial_message;
}

StreamedBody::StreamedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           RequestParser&& headParser, bool sendContinue, const ServerOptions& opts)
    : stream_(stream),
      buffer_(buffer),
      parser_(std::move(headParser)),
      sendContinue_(sendContinue),
      readTimeout_(opts.readTimeout),
      writeTimeout_(opts.writeTimeout) {}

base::Result<size_t> StreamedBody::Read(std::span<char> buf) {
  base::MutexLock lock(mu_);
  if (closed_) return base::Fail("http: body read after the handler returned");
  while (!failed_ && !done_ && ready_ == 0) {
    if (!reading_) {
      reading_ = true;
      asio::co_spawn(stream_.get_executor(), readSome(shared_from_this()), asio::detached);
    }
    base::FairPool::BlockingScope waiting;
    // The stream's own timers end every read; this bound only matters
    // when the network threads stopped for good.
    if (!cv_.WaitFor(mu_, readTimeout_ + writeTimeout_ + std::chrono::seconds(5),
                     [this]() REQUIRES(mu_) { return !reading_; })) {
      failed_ = true;
      error_ = base::Error("i/o timeout");
    }
  }
  if (ready_ > 0) {
    size_t n = std::min(ready_, buf.size());
    std::copy_n(chunk_.data() + taken_, n, buf.data());
    taken_ += n;
    ready_ -= n;
    return n;
  }
  if (failed_) return base::Fail(error_);
  return size_t{0};
}

bool StreamedBody::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  return done_ && !failed_ && !reading_;
}

asio::awaitable<void> StreamedBody::readSome(std::shared_ptr<StreamedBody> self) {
  beast::error_code ec;
  size_t got = 0;
  bool done = false;
  if (self->sendContinue_) {
    self->sendContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    self->stream_.expires_after(self->writeTimeout_);
    auto [wec, n] = co_await asio::async_write(self->stream_, asio::buffer(kContinue), kTuple);
    ec = wec;
  }
  auto& body = self->parser_.get().body();
  // Waits for the first bytes, then takes what else has arrived already,
  // so that one hand-over to the handler carries as much as it can.
  auto more = [&] {
    if (ec || self->parser_.is_done() || got == self->chunk_.size()) return false;
    if (got == 0) return true;
    beast::error_code aec;
    return self->buffer_.size() > 0 || self->stream_.socket().available(aec) > 0;
  };
  while (more()) {
    body.data = self->chunk_.data() + got;
    body.size = self->chunk_.size() - got;
    body.more = true;
    self->stream_.expires_after(self->readTimeout_);
    auto [rec, n] =
        co_await http::async_read_some(self->stream_, self->buffer_, self->parser_, kTuple);
    ec = rec == http::error::need_buffer ? beast::error_code{} : rec;
    got = self->chunk_.size() - body.size;
  }
  done = self->parser_.is_done();
  self->stream_.expires_never();

  base::MutexLock lock(self->mu_);
  self->reading_ = false;
  self->taken_ = 0;
  self->ready_ = got;
  self->done_ = done;
  if (ec && got == 0) {
    self->failed_ = true;
    if (ec == beast::error::timeout)
      self->error_ = base::Error("i/o timeout");
    else if (PeerGone(ec))
      self->error_ = base::Error("unexpected EOF");
    else
      self->error_ = base::Error(ec.message());
  }
  self->cv_.NotifyAll();
}

}  // namespace httpd
