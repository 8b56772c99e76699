/*
 * Lets a test see what a client really sent and choose the exact bytes it gets back. The
 * constructor opens the listening socket and starts one thread, which accepts a connection, parses
 * the request, records it and sends whatever the handler returns. Test threads read the record
 * while that thread runs, so mu_ guards requests_ and released_, and the counters and stop flag
 * are atomic. A handler that calls Hold blocks the serving thread itself, so later connections
 * wait too.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound requests: one
// connection at a time, one request per connection, the answer made by a
// handler. It records every request it reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_http {

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Compares exactly, so ask in lower case. The first match wins, and a missing header looks the
  // same as an empty one.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

// The raw bytes of a whole answer.
inline std::string Answer(int status, const std::string& body = "",
                          const std::string& extraHeaders = "") {
  // Each extra header must end in its own CRLF, because the blank line that closes the head
  // follows directly.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

class LocalServer {
 public:
  using Handler = std::function<std::string(const Request&)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket is listening and all members are initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~LocalServer() {
    // stop_ is set before Release so that both a held handler and the accept loop end; otherwise
    // join would wait forever. The socket closes only after the thread has stopped using it.
    stop_ = true;
    Release();
    thread_.join();
    ::close(fd_);
  }

  uint16_t Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts connections, including those whose request could not be read, so it can exceed the size
  // of Requests().
  int Accepted() const { return accepted_.load(); }

  // For handlers that hang: blocks until Release or the server's end.
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || stop_; });
  }
  void Release() {
    // Changing the flag under the lock keeps a waiter in Hold from missing the wake-up between its
    // check and its sleep. The flag is never cleared, so later Hold calls return at once.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // A socket connected to this server, as a test dialer hands out.
  int Connect() const {
    // The caller owns the returned descriptor and must close it; -1 means the connection failed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit makes the loop look at stop_ again even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      Request req;
      if (readRequest(c, req)) {
        {
          // The lock ends before the handler runs, since a handler calling Hold or Requests locks
          // mu_ itself.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        std::string out = handler_(req);
        for (size_t sent = 0; sent < out.size();) {
          // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client's
          // early close into an error instead of a SIGPIPE that would kill the test.
          ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  // Returns false when the client closes early, or stays silent for 3 seconds, before the head and
  // the declared body are complete.
  static bool readRequest(int c, Request& req) {
    std::string buf;
    char tmp[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return false;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // pos stands on the CRLF before each header line, hence the + 2. The last line has no CRLF
    // after it, so next becomes npos and ends the loop.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    // Reads may run past the blank line, so the body starts with what is already buffered.
    req.body = buf.substr(end + 4);
    while (req.body.size() < length) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return false;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Request> requests_;
};

}  // namespace test_http
