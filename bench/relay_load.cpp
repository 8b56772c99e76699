// Load generator for the relay engine. It runs hearth_test_server as a child
// process and drives it over loopback WebSocket connections with a minimal
// client of its own: one single-threaded io_context per client thread, no
// strands, frames parsed in place, so the client stays far from being the
// bottleneck.
//
//   relay_load fanout [connections=1000] [subscriptions=10] [rounds=15]
//     Every connection opens `subscriptions` REQs that all match kind 1;
//     after all EOSEs one more connection publishes a kind 1 event, and the
//     time from sending it until the last EVENT frame has reached its client
//     is taken, `rounds` times (median and max reported).
//   relay_load memory [connections=10000] [step=1000]
//     The server sends AUTH on connect; each connection answers with a
//     signed kind 22242 event and waits for OK. The server's VmRSS is read
//     before the first connection and after every `step` authenticated ones.
//
// The server binary is $HEARTH_TEST_SERVER, else hearth_test_server next to
// this program. Loopback only; every wait is bounded.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kClientThreads = 4;
constexpr size_t kMaxPendingConnects = 256;  // keeps the accept backlog short
constexpr auto kPhaseTimeout = std::chrono::seconds(120);
constexpr auto kRoundTimeout = std::chrono::seconds(10);
constexpr size_t kReadChunk = 4096;

// Set before the server is stopped at the end, so that the clients' dying
// connections are not reported.
std::atomic<bool> gStopping{false};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "relay_load: {}\n", why);
  std::fflush(stderr);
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

// ---------------------------------------------------------------------------
// The server under test.

class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }

  void Start(const std::vector<std::string>& env) {
    std::string bin;
    if (const char* v = std::getenv("HEARTH_TEST_SERVER"); v && *v) {
      bin = v;
    } else {
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) die("cannot find own path");
      self[n] = 0;
      bin = std::string(self);
      bin = bin.substr(0, bin.rfind('/')) + "/hearth_test_server";
    }
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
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
    // Drain the server's log so that it never blocks on a full pipe; pass
    // on anything but the start line.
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
          } else if (logged_++ < 20) {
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
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (errFd_ >= 0) close(errFd_), errFd_ = -1;
  }

  uint16_t Port() const { return port_; }

  // CPU time the server has used, user and system, in milliseconds.
  double CPUMs() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::atomic<uint16_t> port_{0};
  int logged_ = 0;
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

  // Connects and upgrades; then onOpen, then onText for every text frame.
  void Start(tcp::endpoint ep, std::string host, std::function<void(Client&)> onOpen,
             TextFn onText, std::function<void(Client&)> onFail) {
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

 private:
  void fail(const std::string& why) {
    if (failed_ || gStopping.load()) return;
    failed_ = true;
    if (onFail_) onFail_(*this);
    if (!why.empty() && std::atomic_ref(failures_).fetch_add(1) < 5)
      fmt::print(stderr, "client {}: {}\n", index_, why);
    boost::system::error_code ec;
    sock_.close(ec);
  }

  void readHandshake() {
    growIfNeeded();
    sock_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                          [this](boost::system::error_code ec, size_t n) {
                            if (ec) return fail("handshake read: " + ec.message());
                            end_ += n;
                            std::string_view have(in_.data(), end_);
                            size_t hdrEnd = have.find("\r\n\r\n");
                            if (hdrEnd == std::string_view::npos) return readHandshake();
                            if (!have.starts_with("HTTP/1.1 101"))
                              return fail("upgrade refused: " +
                                          std::string(have.substr(0, have.find('\r'))));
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
        default:
          break;
      }
      if (failed_) return;
    }
  }

  void appendFrame(uint8_t opcode, std::string_view payload) {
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
      for (int i = 7; i >= 0; --i) o.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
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
  std::function<void(Client&)> onOpen_;
  TextFn onText_;
  std::function<void(Client&)> onFail_;
};

// The client threads, each running its own io_context.
class ClientPool {
 public:
  ClientPool() {
    for (size_t i = 0; i < kClientThreads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*ios_.back()));
    }
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
  }
  ~ClientPool() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& For(size_t i) { return *ios_[i % ios_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Starts clients [from, to) with at most kMaxPendingConnects handshakes in
// flight; `settled` counts clients that finished opening (or failed).
void startClients(std::vector<std::unique_ptr<Client>>& clients, size_t from, size_t to,
                  const std::atomic<size_t>& settled, const std::function<void(Client&)>& start) {
  for (size_t i = from; i < to; ++i) {
    if (!waitFor([&] { return i - settled.load() < kMaxPendingConnects; },
                 kPhaseTimeout))
      die("connections do not open");
    Client* c = clients[i].get();
    asio::post(c->IO(), [c, start] { start(*c); });
  }
}

nostr::SecretKey randomKey(std::mt19937_64& rng) {
  for (;;) {
    nostr::SecretKey sk;
    for (auto& b : sk.bytes) b = static_cast<uint8_t>(rng());
    if (!nostr::GetPublicKey(sk).IsZero()) return sk;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void raiseFileLimit(size_t need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < need)
    die(fmt::format("RLIMIT_NOFILE hard limit {} is below the {} descriptors needed",
                    rl.rlim_max, need));
}

// ---------------------------------------------------------------------------

int runFanout(size_t conns, size_t subs, size_t rounds) {
  raiseFileLimit(conns + 64);
  ServerProcess server;
  server.Start({"PORT=", "PING_PERIOD_MS=600000", "PONG_WAIT_MS=1200000"});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.Port());
  std::string host = fmt::format("127.0.0.1:{}", server.Port());
  ClientPool pool;

  std::atomic<size_t> opened{0}, settled{0}, ready{0}, failed{0};
  std::atomic<int64_t> received{0}, target{0}, halfAt{0}, doneAt{0}, half{0};
  std::atomic<int> okTrue{0}, okFalse{0};

  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i <= conns; ++i) clients.push_back(std::make_unique<Client>(pool.For(i), i));
  std::vector<int> eoses(conns, 0);  // touched only by each client's own thread

  auto onFail = [&](Client&) {
    ++failed;
    ++settled;
  };
  auto onSubText = [&](Client& c, std::string_view text) {
    if (text.starts_with("[\"EVENT\",")) {
      int64_t n = received.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n == half.load(std::memory_order_relaxed)) halfAt.store(nowNs());
      if (n == target.load(std::memory_order_relaxed)) doneAt.store(nowNs());
    } else if (text.starts_with("[\"EOSE\",")) {
      if (++eoses[c.Index()] == static_cast<int>(subs)) ++ready;
    }
  };
  auto startSub = [&](Client& c) {
    c.Start(
        ep, host,
        [&](Client& c) {
          ++opened;
          ++settled;
          // Distinct filters that all match a kind 1 event published now.
          for (size_t j = 0; j < subs; ++j)
            c.SendText(fmt::format("[\"REQ\",\"s{}\",{{\"kinds\":[1],\"since\":{}}}]", j,
                                   1 + c.Index() * subs + j));
        },
        onSubText, onFail);
  };

  auto t0 = Clock::now();
  startClients(clients, 0, conns, settled, startSub);
  if (!waitFor([&] { return settled.load() == conns; }, kPhaseTimeout) || failed.load())
    die(fmt::format("{} of {} connections opened", opened.load(), conns));
  if (!waitFor([&] { return ready.load() == conns; }, kPhaseTimeout))
    die(fmt::format("only {} of {} connections got all their EOSEs", ready.load(), conns));
  double setupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  // The publisher.
  Client& pub = *clients[conns];
  std::atomic<bool> pubOpen{false};
  asio::post(pub.IO(), [&] {
    pub.Start(
        ep, host, [&](Client&) { pubOpen = true; },
        [&](Client&, std::string_view text) {
          if (text.starts_with("[\"OK\",")) {
            if (text.find(",true,") != std::string_view::npos) ++okTrue;
            else ++okFalse, fmt::print(stderr, "publish refused: {}\n", text);
          }
        },
        [&](Client&) { die("publisher failed"); });
  });
  if (!waitFor([&] { return pubOpen.load(); }, std::chrono::seconds(10))) die("publisher did not open");

  std::mt19937_64 rng(42);
  nostr::SecretKey sk = randomKey(rng);
  const int64_t perRound = static_cast<int64_t>(conns * subs);
  std::vector<double> lastMs, halfMs;
  std::atomic<int64_t> sentAt{0};
  const double cpuBefore = server.CPUMs();
  for (size_t r = 0; r < rounds; ++r) {
    nostr::Event ev;
    ev.kind = 1;
    ev.createdAt = nostr::Now();
    ev.content = fmt::format("fan-out round {} of a load test", r);
    ev.tags = {{"client", "relay_load"}};
    if (!nostr::Sign(ev, sk)) die("sign failed");
    std::string frame = "[\"EVENT\"," + nostr::MarshalJSON(ev) + "]";
    doneAt = 0;
    halfAt = 0;
    target = perRound * static_cast<int64_t>(r + 1);
    half = perRound * static_cast<int64_t>(r) + perRound / 2;
    asio::post(pub.IO(), [&, frame] {
      sentAt = nowNs();
      pub.SendText(frame);
    });
    // The stamps are stored after the count that triggers them: wait for
    // them too.
    if (!waitFor([&] { return received.load() >= target.load() && okTrue.load() == int(r + 1) &&
                              doneAt.load() != 0 && halfAt.load() != 0; },
                 kRoundTimeout))
      die(fmt::format("round {}: {} of {} frames, {} OK", r, received.load() - perRound * int64_t(r),
                      perRound, okTrue.load()));
    lastMs.push_back((doneAt.load() - sentAt.load()) / 1e6);
    halfMs.push_back((halfAt.load() - sentAt.load()) / 1e6);
    if (received.load() != target.load()) die("more frames than subscriptions");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double cpuPerRound = (server.CPUMs() - cpuBefore) / double(rounds);
  fmt::print("fan-out: {} connections x {} subscriptions = {} live subscriptions (set-up {:.0f} ms)\n",
             conns, subs, perRound, setupMs);
  fmt::print("rounds: {}\n", rounds);
  fmt::print("last EVENT frame arrived after (ms): median {:.2f}  min {:.2f}  max {:.2f}\n",
             median(lastMs), *std::min_element(lastMs.begin(), lastMs.end()),
             *std::max_element(lastMs.begin(), lastMs.end()));
  fmt::print("half of the frames arrived after (ms): median {:.2f}  max {:.2f}\n", median(halfMs),
             *std::max_element(halfMs.begin(), halfMs.end()));
  fmt::print("server CPU time per published event (user + system): {:.1f} ms\n", cpuPerRound);
  std::string all;
  for (double v : lastMs) all += fmt::format(" {:.2f}", v);
  fmt::print("per round (ms):{}\n", all);
  std::fflush(stdout);
  gStopping = true;
  server.Stop();
  _exit(0);  // the clients' sockets die with the process
}

int runMemory(size_t conns, size_t step) {
  raiseFileLimit(conns + 64);
  ServerProcess server;
  server.Start({"PORT=", "PING_PERIOD_MS=600000", "PONG_WAIT_MS=1200000", "AUTH_ON_CONNECT=1"});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.Port());
  std::string host = fmt::format("127.0.0.1:{}", server.Port());
  std::string relayURL = fmt::format("ws://127.0.0.1:{}/", server.Port());
  ClientPool pool;

  std::atomic<size_t> settled{0}, authed{0}, failed{0}, refused{0};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<nostr::SecretKey> keys;
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < conns; ++i) {
    clients.push_back(std::make_unique<Client>(pool.For(i), i));
    keys.push_back(randomKey(rng));
  }

  auto onText = [&](Client& c, std::string_view text) {
    if (text.starts_with("[\"AUTH\",\"")) {
      std::string_view challenge = text.substr(9);
      challenge = challenge.substr(0, challenge.find('"'));
      nostr::Event ev;
      ev.kind = 22242;
      ev.createdAt = nostr::Now();
      ev.tags = {{"relay", relayURL}, {"challenge", std::string(challenge)}};
      if (!nostr::Sign(ev, keys[c.Index()])) die("sign failed");
      c.SendText("[\"AUTH\"," + nostr::MarshalJSON(ev) + "]");
    } else if (text.starts_with("[\"OK\",")) {
      if (text.find(",true,") != std::string_view::npos) {
        ++authed;
      } else {
        if (refused++ == 0) fmt::print(stderr, "AUTH refused: {}\n", text);
        ++failed;
      }
      ++settled;
    }
  };
  auto onFail = [&](Client&) {
    ++failed;
    ++settled;
  };
  auto start = [&](Client& c) { c.Start(ep, host, nullptr, onText, onFail); };

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = server.RSSKiB();
  fmt::print("memory: idle authenticated connections; server VmRSS before: {} KiB\n", before);
  fmt::print("{:>12} {:>12} {:>18} {:>22}\n", "connections", "VmRSS KiB", "KiB/conn (total)",
             "KiB/conn (this step)");
  long prev = before;
  for (size_t done = 0; done < conns;) {
    size_t next = std::min(conns, done + step);
    startClients(clients, done, next, settled, start);
    if (!waitFor([&] { return settled.load() >= next; }, kPhaseTimeout))
      die(fmt::format("only {} of {} connections authenticated", authed.load(), next));
    if (failed.load()) die(fmt::format("{} connections failed", failed.load()));
    // Let the worker pool finish the last answers before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = server.RSSKiB();
    fmt::print("{:>12} {:>12} {:>18.3f} {:>22.3f}\n", next, rss,
               double(rss - before) / double(next), double(rss - prev) / double(next - done));
    std::fflush(stdout);
    prev = rss;
    done = next;
  }
  long after = server.RSSKiB();
  fmt::print("per idle authenticated connection: ({} - {}) KiB / {} = {:.3f} KiB\n", after, before,
             conns, double(after - before) / double(conns));
  std::fflush(stdout);
  gStopping = true;
  server.Stop();
  _exit(0);
}

size_t argOr(int argc, char** argv, int i, size_t def) {
  return argc > i ? static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)) : def;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fanout") return runFanout(argOr(argc, argv, 2, 1000), argOr(argc, argv, 3, 10),
                                         argOr(argc, argv, 4, 15));
  if (mode == "memory") return runMemory(argOr(argc, argv, 2, 10000), argOr(argc, argv, 3, 1000));
  fmt::print(stderr,
             "usage: relay_load fanout [connections] [subscriptions] [rounds]\n"
             "       relay_load memory [connections] [step]\n");
  return 2;
}
