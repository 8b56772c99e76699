#pragma once
// Pieces shared by the load generators: the server under test as a child
// process, a minimal WebSocket client (handshake, masked frames out,
// unmasked frames in, answers to pings) and the client threads, one
// single-threaded io_context each, no strands, frames parsed in place, so
// that the client side stays far from being the bottleneck. Loopback only.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "nostr/keys.hpp"

namespace load {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultClientThreads = 4;
constexpr size_t kMaxPendingConnects = 256;  // keeps the accept backlog short
constexpr auto kPhaseTimeout = std::chrono::seconds(120);
constexpr size_t kReadChunk = 4096;

// Set before the server is stopped at the end, so that the clients' dying
// connections are not reported.
inline std::atomic<bool> gStopping{false};

// Runs before die() exits: a program that made temporary folders or
// started a server registers their cleanup here.
inline void (*gBeforeDie)() = nullptr;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] inline void die(const std::string& why) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, why);
  std::fflush(stderr);
  if (auto f = gBeforeDie) {
    gBeforeDie = nullptr;
    f();
  }
  _exit(1);
}

// Polls until pred() holds; false after the timeout.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// $envVar when set, else `name` in the folder of this program.
inline std::string FindBinary(const char* envVar, const std::string& name) {
  if (const char* v = std::getenv(envVar); v && *v) return v;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find own path");
  self[n] = 0;
  std::string bin(self);
  return bin.substr(0, bin.rfind('/') + 1) + name;
}

// ---------------------------------------------------------------------------
// The server under test.

class ServerProcess {
 public:
  // Called on the log-draining thread for every line but the start line;
  // true passes the line on to our standard error (the first 20 of them).
  using LineFn = std::function<bool(const std::string&)>;

  ~ServerProcess() { Stop(); }

  // Starts `bin` with our environment, `env` ("NAME=value") replacing or
  // adding entries, and waits for the line that reports the port.
  void Start(const std::string& bin, const std::vector<std::string>& env, LineFn onLine = nullptr) {
    onLine_ = std::move(onLine);
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    std::vector<std::string> envStore;
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || nameOf(x) == nameOf(entry);
      // getenv takes the first of two equal names: ours must be the only one.
      if (!replaced) envStore.push_back(std::move(entry));
    }
    for (const auto& e : env) envStore.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = bin;
    char* argv[] = {arg0.data(), nullptr};
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      // The server must not outlive a load generator that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    errFd_ = fds[0];
    // Drain the server's log so that it never blocks on a full pipe.
    drain_ = std::thread([this] {
      std::string line;
      char buf[4096];
      for (;;) {
        ssize_t n = read(errFd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            line.push_back(buf[i]);
            continue;
          }
          if (auto p = line.find("running on :"); p != std::string::npos && port_ == 0) {
            port_ = static_cast<uint16_t>(std::atoi(line.c_str() + p + 12));
          } else if ((!onLine_ || onLine_(line)) && logged_++ < 20) {
            fmt::print(stderr, "server: {}\n", line);
          }
          line.clear();
        }
      }
    });
    if (!waitFor([&] { return port_.load() != 0; }, std::chrono::seconds(10)))
      die("server did not report its port");
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The server gives open connections a grace period; do not wait it out.
      if (!waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   std::chrono::seconds(15))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (errFd_ >= 0) close(errFd_), errFd_ = -1;
  }

  // For a die() hook: no waiting, no joining.
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

  // False once the server has exited; its wait status goes to *status.
  bool Running(int* status = nullptr) {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    if (status) *status = st;
    return false;
  }

  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }

  // CPU time the server has used, user and system, in milliseconds.
  double CPUMs() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.rfind(')') == std::string::npos) return 0;  // the server has gone
    // Fields after the parenthesised command: state is field 3, utime 14, stime 15.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::atof(field.c_str());
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
  }

  // Resident set size in KiB, from /proc/PID/status.
  long RSSKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    die("no VmRSS for the server");
  }

  // Open descriptors: the entries of /proc/PID/fd.
  long OpenFds() const {
    DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!d) die("cannot list the server's descriptors");
    long n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::atomic<uint16_t> port_{0};
  int logged_ = 0;
  LineFn onLine_;
  std::thread drain_;
};

// ---------------------------------------------------------------------------
// A minimal WebSocket client: handshake, masked text frames out, unmasked
// frames in, pongs for pings. Every member runs on its io_context's thread.

class Client {
 public:
  using TextFn = std::function<void(Client&, std::string_view)>;

  Client(asio::io_context& io, size_t index) : io_(io), sock_(io), index_(index) {
    in_.resize(kReadChunk);
    mask_ = static_cast<uint32_t>(index * 2654435761u + 1);
  }

  size_t Index() const { return index_; }
  asio::io_context& IO() { return io_; }
  // Why the connection ended ("" while it is open or after Close()).
  const std::string& Why() const { return why_; }

  // Called for every pong frame, with its payload.
  void OnPong(TextFn fn) { onPong_ = std::move(fn); }

  // Connects and upgrades; then onOpen, then onText for every text frame;
  // onFail once when the connection ends other than by Close().
  void Start(tcp::endpoint ep, std::string host, std::function<void(Client&)> onOpen, TextFn onText,
             std::function<void(Client&)> onFail) {
    onOpen_ = std::move(onOpen);
    onText_ = std::move(onText);
    onFail_ = std::move(onFail);
    host_ = std::move(host);
    sock_.async_connect(ep, [this](boost::system::error_code ec) {
      if (ec) return fail("connect: " + ec.message());
      sock_.set_option(tcp::no_delay(true));
      out_ = fmt::format(
          "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
          host_);
      flush();
      readHandshake();
    });
  }

  // Queues one masked text frame.
  void SendText(std::string_view text) { appendFrame(0x1, text); }
  // Queues one masked ping frame (payload at most 125 bytes).
  void SendPing(std::string_view payload) { appendFrame(0x9, payload); }

  // Ends the connection without a close handshake and without onFail.
  void Close() {
    if (failed_) return;
    failed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  void fail(const std::string& why) {
    if (failed_ || gStopping.load()) return;
    failed_ = true;
    why_ = why;
    if (onFail_) onFail_(*this);
    if (!why.empty() && std::atomic_ref(failures_).fetch_add(1) < 5)
      fmt::print(stderr, "client {}: {}\n", index_, why);
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void readHandshake() {
    growIfNeeded();
    sock_.async_read_some(
        asio::buffer(in_.data() + end_, in_.size() - end_),
        [this](boost::system::error_code ec, size_t n) {
          if (failed_) return;
          if (ec) return fail("handshake read: " + ec.message());
          end_ += n;
          std::string_view have(in_.data(), end_);
          size_t hdrEnd = have.find("\r\n\r\n");
          if (hdrEnd == std::string_view::npos) return readHandshake();
          if (!have.starts_with("HTTP/1.1 101"))
            return fail("upgrade refused: " + std::string(have.substr(0, have.find('\r'))));
          start_ = hdrEnd + 4;
          if (onOpen_) onOpen_(*this);
          parseFrames();
          readFrames();
        });
  }

  void readFrames() {
    if (failed_) return;
    growIfNeeded();
    sock_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                          [this](boost::system::error_code ec, size_t n) {
                            if (failed_) return;
                            if (ec) return fail(closing_ ? "" : "read: " + ec.message());
                            end_ += n;
                            parseFrames();
                            readFrames();
                          });
  }

  void growIfNeeded() {
    if (start_ == end_) start_ = end_ = 0;
    if (in_.size() - end_ >= kReadChunk / 2) return;
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (in_.size() - end_ < kReadChunk / 2) in_.resize(in_.size() * 2);
  }

  void parseFrames() {
    for (;;) {
      size_t avail = end_ - start_;
      if (avail < 2) return;
      const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + start_);
      uint8_t op = p[0] & 0x0f;
      if ((p[0] & 0x80) == 0 || (p[1] & 0x80)) return fail("fragmented or masked frame");
      uint64_t len = p[1] & 0x7f;
      size_t hdr = 2;
      if (len == 126) {
        if (avail < 4) return;
        len = (uint64_t{p[2]} << 8) | p[3];
        hdr = 4;
      } else if (len == 127) {
        if (avail < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        hdr = 10;
      }
      if (avail < hdr + len) return;  // growIfNeeded makes room as reads come in
      std::string_view payload(in_.data() + start_ + hdr, len);
      start_ += hdr + len;
      switch (op) {
        case 0x1:
        case 0x2:
          if (onText_) onText_(*this, payload);
          break;
        case 0x8:
          closing_ = true;
          return fail("server closed the connection");
        case 0x9:
          appendFrame(0xA, payload);
          break;
        case 0xA:
          if (onPong_) onPong_(*this, payload);
          break;
        default:
          break;
      }
      if (failed_) return;
    }
  }

  void appendFrame(uint8_t opcode, std::string_view payload) {
    if (failed_) return;
    std::string& o = out_;
    o.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      o.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      o.push_back(static_cast<char>(0x80 | 126));
      o.push_back(static_cast<char>(payload.size() >> 8));
      o.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      o.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        o.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    }
    mask_ = mask_ * 1664525u + 1013904223u;
    uint8_t key[4] = {static_cast<uint8_t>(mask_ >> 24), static_cast<uint8_t>(mask_ >> 16),
                      static_cast<uint8_t>(mask_ >> 8), static_cast<uint8_t>(mask_)};
    o.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i)
      o.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    flush();
  }

  void flush() {
    if (writing_ || out_.empty() || failed_) return;
    writing_ = true;
    sending_.swap(out_);
    asio::async_write(sock_, asio::buffer(sending_), [this](boost::system::error_code ec, size_t) {
      writing_ = false;
      sending_.clear();
      if (failed_) return;
      if (ec) return fail("write: " + ec.message());
      flush();
    });
  }

  static inline int failures_ = 0;

  asio::io_context& io_;
  tcp::socket sock_;
  size_t index_;
  std::string host_;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;
  std::string out_, sending_;
  bool writing_ = false;
  bool failed_ = false;
  bool closing_ = false;
  uint32_t mask_;
  std::string why_;
  std::function<void(Client&)> onOpen_;
  TextFn onText_;
  TextFn onPong_;
  std::function<void(Client&)> onFail_;
};

// The client threads, each running its own io_context.
class ClientPool {
 public:
  explicit ClientPool(size_t threads = kDefaultClientThreads) {
    for (size_t i = 0; i < threads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*ios_.back()));
    }
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
  }
  ~ClientPool() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  size_t Size() const { return ios_.size(); }
  asio::io_context& For(size_t i) { return *ios_[i % ios_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Calls start(i) for i in [from, to) with at most kMaxPendingConnects of
// them not yet settled (opened, or failed), as counted by `settled`.
inline void startPaced(size_t from, size_t to, const std::atomic<size_t>& settled,
                       const std::function<void(size_t)>& start) {
  for (size_t i = from; i < to; ++i) {
    if (!waitFor([&] { return i - settled.load() < kMaxPendingConnects; }, kPhaseTimeout))
      die("connections do not open");
    start(i);
  }
}

// startPaced for clients[from, to), each started on its own thread.
inline void startClients(std::vector<std::unique_ptr<Client>>& clients, size_t from, size_t to,
                         const std::atomic<size_t>& settled,
                         const std::function<void(Client&)>& start) {
  startPaced(from, to, settled, [&](size_t i) {
    Client* c = clients[i].get();
    asio::post(c->IO(), [c, start] { start(*c); });
  });
}

inline nostr::SecretKey randomKey(std::mt19937_64& rng) {
  for (;;) {
    nostr::SecretKey sk;
    for (auto& b : sk.bytes) b = static_cast<uint8_t>(rng());
    if (!nostr::GetPublicKey(sk).IsZero()) return sk;
  }
}

inline void raiseFileLimit(size_t need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < need)
    die(fmt::format("RLIMIT_NOFILE hard limit {} is below the {} descriptors needed", rl.rlim_max,
                    need));
}

}  // namespace load
