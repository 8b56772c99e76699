#pragma once
// A blocking loopback client for the server tests: raw bytes out, one parsed
// response in. Every read gives up after a few seconds so a broken server
// fails a test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpd_test {

struct RawResponse {
  std::string statusLine;  // "HTTP/1.1 200 OK", without the line end
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, "" when absent; `Has` tells them apart.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
        return true;
    return false;
  }
};

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the sending side: the server reads the end of the stream.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one response; `head` for the answer to a HEAD request (no body).
  // Nothing when the connection ends or stalls first.
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(wait)) return std::nullopt;
    RawResponse r;
    std::string_view text(buf_.data(), end);
    auto lineEnd = text.find("\r\n");
    std::string_view status = text.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    r.statusLine = std::string(status);
    r.status = std::stoi(std::string(status.substr(9, 3)));
    while (lineEnd != std::string_view::npos) {
      text.remove_prefix(lineEnd + 2);
      lineEnd = text.find("\r\n");
      std::string_view line = text.substr(0, lineEnd);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!noBody && r.Has("Content-Length")) length = std::stoull(r.Header("Content-Length"));
    while (buf_.size() < length)
      if (!fill(wait)) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection within `wait` (bytes that
  // arrive first are kept for Read).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<RawResponse> RoundTrip(uint16_t port, std::string_view request,
                                            bool head = false) {
  Client c(port);
  if (!c.Send(request)) return std::nullopt;
  return c.Read(head);
}

}  // namespace httpd_test
