// Soak run of the relay host. It starts the real pylon binary with
// temporary CONFIG, DATA and MEDIA folders holding `tenants` closed tenants
// (t01.soak, t02.soak, ...) plus one more (info.soak) that only answers
// information-document requests, keeps `connections` authenticated
// connections busy with mixed traffic for `minutes`, and samples the server
// once a second.
//
//   pylon_soak [connections=5000] [minutes=10] [tenants=20] [row_seconds=30]
//
// Each connection answers the AUTH challenge, keeps one subscription to its
// tenant's kind 1 events open, publishes a signed kind 1 event every
// kPublishEvery, runs a REQ-EOSE-CLOSE cycle every kReqEvery and sends a
// ping every kPingEvery (each started at a random offset). Every second the
// server's VmRSS and open descriptors are read, and kNip11PerSecond
// requests for the information document of info.soak are started on fresh
// connections. One table row per `row_seconds`; a summary at the end.
//
// The server binary is $PYLON_BIN, else pylon next to this program.
// Loopback only; every wait is bounded; the server is stopped and the
// temporary folders removed at the end (also on Ctrl-C and on die()).

#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/load.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace {

using namespace load;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Per connection; at 5,000 connections over 20 tenants this is 83 events
// a second, each going to the 250 live subscriptions of its tenant.
constexpr auto kPublishEvery = 60s;
constexpr auto kReqEvery = 30s;
constexpr auto kPingEvery = 20s;
// For the challenge after the upgrade, every OK, EOSE and pong.
constexpr auto kAnswerTimeout = 10s;
constexpr auto kReconnectAfter = 2s;
constexpr auto kTick = 50ms;
// Per client thread and tick, so that a server that drops everything does
// not get a storm of new connections.
constexpr int kReconnectsPerTick = 8;
constexpr int kNip11PerSecond = 10;
constexpr auto kNip11Timeout = 5s;
// After the traffic stops, for the answers still under way.
constexpr auto kDrain = 3s;
constexpr const char* kInfoHost = "info.soak";

int64_t ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

std::atomic<bool> gInterrupted{false};
ServerProcess* gServer = nullptr;
std::string gTempDir;

void cleanUp() {
  if (gServer) gServer->Kill();
  std::error_code ec;
  if (!gTempDir.empty()) fs::remove_all(gTempDir, ec);
}

// Latencies in log-spaced buckets, 3% apart; quantiles are a bucket's
// upper bound (never above the largest value seen).
class Hist {
 public:
  void Add(double ms) {
    ++counts_[bucket(ms)];
    ++n_;
    max_ = std::max(max_, ms);
  }
  void Merge(const Hist& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    max_ = std::max(max_, o.max_);
  }
  void Reset() { *this = Hist(); }
  uint64_t Count() const { return n_; }
  double Max() const { return max_; }
  double Quantile(double q) const {
    if (n_ == 0) return 0;
    uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(q * double(n_))));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(max_, std::pow(kStep, double(i)) / 1000.0);
    }
    return max_;
  }

 private:
  static constexpr size_t kBuckets = 700;  // up to 1.03^700 us, about 15 minutes
  static constexpr double kStep = 1.03;
  static size_t bucket(double ms) {
    double us = ms * 1000.0;
    if (us < 1) return 0;
    return std::min(kBuckets - 1, 1 + static_cast<size_t>(std::log(us) / std::log(kStep)));
  }
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t n_ = 0;
  double max_ = 0;
};

// Nearest-rank quantile of exact values.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * double(v.size()))));
  return v[rank - 1];
}

enum Counter : size_t {
  kAuthed,          // AUTH answered with OK true (first logins and reconnects)
  kPublished,       // OK true for a published event
  kOkFalse,         // OK false, for AUTH or EVENT
  kClosed,          // CLOSED for one of our subscriptions
  kNotice,          // NOTICE
  kOtherFrame,      // a frame we did not expect
  kDropped,         // the connection ended without us closing it
  kConnectFailed,   // TCP connect failed
  kUpgradeRefused,  // the upgrade was answered other than 101
  kTimeoutAuth,     // no challenge, or no OK for AUTH, in time
  kTimeoutOk,       // no OK for an EVENT in time
  kTimeoutEose,     // no EOSE for a REQ in time
  kTimeoutPong,     // no pong for a ping in time
  kLiveReceived,    // EVENT frames on the live subscription after its EOSE
  kStoredReceived,  // EVENT frames before an EOSE
  kReqDone,         // REQ cycles that ended with EOSE
  kPings,
  kPongs,
  kReconnects,
  kCounters
};
using Counts = std::array<uint64_t, kCounters>;

// The first distinct texts of each kind of error answer, with their counts.
class Texts {
 public:
  void Add(const std::string& kind, std::string_view text) {
    std::lock_guard lock(mu_);
    auto& m = byKind_[kind];
    std::string t(text.substr(0, 160));
    if (m.size() < 6 || m.contains(t))
      ++m[t];
    else
      ++m["(other texts)"];
  }
  void Print() {
    std::lock_guard lock(mu_);
    for (const auto& [kind, m] : byKind_)
      for (const auto& [text, n] : m) fmt::print("  {} x{}: {}\n", kind, n, text);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, uint64_t>> byKind_;
};
Texts gTexts;

// The last JSON string of a frame like ["CLOSED","id","text"]: the reason.
std::string_view lastString(std::string_view frame) {
  while (!frame.empty() && (frame.back() == '\n' || frame.back() == ']' || frame.back() == ' '))
    frame.remove_suffix(1);
  if (frame.empty() || frame.back() != '"') return frame;
  frame.remove_suffix(1);
  for (size_t i = frame.size(); i-- > 0;)
    if (frame[i] == '"' && (i == 0 || frame[i - 1] != '\\')) return frame.substr(i + 1);
  return frame;
}

struct Worker;

// One connection slot; touched only on its worker's thread.
struct Session {
  enum class Phase { Down, Opening, Authing, Active };

  size_t index = 0;
  size_t tenant = 0;
  Worker* worker = nullptr;
  nostr::SecretKey key;
  std::string pubHex;
  std::unique_ptr<Client> client;
  Phase phase = Phase::Down;
  bool settled = false;  // counted once for the ramp
  int64_t deadline = 0;  // of the challenge or the AUTH answer
  std::string authId;
  bool liveOpen = false;
  int64_t liveDeadline = 0, liveRetryAt = 0;
  std::string pubId;
  int64_t pubDeadline = 0, nextPub = 0;
  std::string reqId;
  int64_t reqDeadline = 0, nextReq = 0;
  uint32_t reqSeq = 0;
  bool pingOut = false;
  uint64_t pingSeq = 0;
  int64_t pingSentAt = 0, pingDeadline = 0, nextPing = 0;
  int64_t reconnectAt = 0;
};

// A client thread's share: its sessions, its tick and its figures.
struct Worker {
  asio::io_context* io = nullptr;
  std::unique_ptr<asio::steady_timer> tick;
  std::vector<Session*> sessions;
  std::array<std::atomic<uint64_t>, kCounters> n{};
  std::mutex mu;  // guards the two histograms, which the sampler takes
  Hist ping, live;
  std::vector<std::pair<int64_t, std::unique_ptr<Client>>> graveyard;
  std::mt19937_64 rng;

  void Count(Counter c) { n[c].fetch_add(1, std::memory_order_relaxed); }
};

// The NIP-11 probe: requests for the information document of the
// unrelated tenant, started at a fixed rate whatever the answers do, each
// on a fresh connection (so accepting and the first request are timed, as
// for a client that does not keep connections). A probe that times out
// counts at the timeout.
class Nip11Prober {
 public:
  struct Taken {
    std::vector<double> ms;
    uint64_t ok = 0, httpErrors = 0, timeouts = 0;
  };

  Nip11Prober(uint16_t port)
      : ep_(asio::ip::make_address("127.0.0.1"), port), tick_(io_), guard_(io_.get_executor()) {
    request_ = fmt::format(
        "GET / HTTP/1.1\r\nHost: {}\r\nAccept: application/nostr+json\r\nConnection: close\r\n\r\n",
        kInfoHost);
  }

  void Start() {
    next_ = Clock::now();
    schedule();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stops starting probes and waits (bounded) for those under way.
  void Stop() {
    asio::post(io_, [this] {
      stopped_ = true;
      tick_.cancel();
    });
    waitFor([&] { return inFlight_.load() == 0; }, kNip11Timeout + 2s);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Taken Take() {
    std::lock_guard lock(mu_);
    Taken t = std::move(taken_);
    taken_ = Taken();
    return t;
  }

 private:
  struct Probe : std::enable_shared_from_this<Probe> {
    Probe(Nip11Prober& p) : prober(p), sock(p.io_), timer(p.io_) {}
    Nip11Prober& prober;
    tcp::socket sock;
    asio::steady_timer timer;
    std::string in;
    std::array<char, 4096> chunk;
    int64_t startedAt = 0;
    bool done = false;

    void Run() {
      startedAt = nowNs();
      timer.expires_after(kNip11Timeout);
      timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->done) self->finish(Result::Timeout, "");
      });
      sock.async_connect(prober.ep_, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->done) return;
        if (ec) return self->finish(Result::Error, "connect: " + ec.message());
        asio::async_write(self->sock, asio::buffer(self->prober.request_),
                          [self](boost::system::error_code ec, size_t) {
                            if (self->done) return;
                            if (ec) return self->finish(Result::Error, "write: " + ec.message());
                            self->read();
                          });
      });
    }

    enum class Result { Ok, Error, Timeout };

    void read() {
      sock.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (self->done) return;
                             self->in.append(self->chunk.data(), n);
                             if (self->complete(ec == asio::error::eof)) return;
                             if (ec) return self->finish(Result::Error, "read: " + ec.message());
                             self->read();
                           });
    }

    // True when the answer is complete (and judged).
    bool complete(bool eof) {
      size_t hdrEnd = in.find("\r\n\r\n");
      if (hdrEnd == std::string::npos) return false;
      std::string_view head(in.data(), hdrEnd);
      size_t bodyLen = std::string::npos;
      // Field names in any case; Beast writes "Content-Length".
      for (size_t p = head.find("\r\n"); p != std::string_view::npos;
           p = head.find("\r\n", p + 2)) {
        std::string_view line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
          bodyLen = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
      size_t have = in.size() - hdrEnd - 4;
      if (bodyLen == std::string::npos ? !eof : have < bodyLen) return false;
      if (!head.starts_with("HTTP/1.1 200")) {
        finish(Result::Error, std::string(head.substr(0, head.find('\r'))));
      } else if (have == 0 || in[hdrEnd + 4] != '{') {
        finish(Result::Error, "200 without a JSON document");
      } else {
        finish(Result::Ok, "");
      }
      return true;
    }

    void finish(Result r, const std::string& why) {
      done = true;
      double ms = double(nowNs() - startedAt) / 1e6;
      boost::system::error_code ec;
      timer.cancel();
      sock.close(ec);
      {
        std::lock_guard lock(prober.mu_);
        auto& t = prober.taken_;
        if (r == Result::Ok) ++t.ok, t.ms.push_back(ms);
        if (r == Result::Error) ++t.httpErrors;
        if (r == Result::Timeout) ++t.timeouts, t.ms.push_back(ms);
      }
      if (r == Result::Error) gTexts.Add("NIP-11 error", why);
      prober.inFlight_.fetch_sub(1);
    }
  };

  void schedule() {
    next_ += std::chrono::milliseconds(1000 / kNip11PerSecond);
    tick_.expires_at(next_);
    tick_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopped_) return;
      inFlight_.fetch_add(1);
      std::make_shared<Probe>(*this)->Run();
      schedule();
    });
  }

  asio::io_context io_{1};
  tcp::endpoint ep_;
  asio::steady_timer tick_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::string request_;
  Clock::time_point next_;
  bool stopped_ = false;
  std::atomic<int> inFlight_{0};
  std::thread thread_;
  std::mutex mu_;
  Taken taken_;
};

// The connections and their traffic.
class Soak {
 public:
  Soak(size_t conns, size_t tenants, ClientPool& pool)
      : sessions_(conns), workers_(pool.Size()), liveOpen_(tenants) {
    for (size_t t = 0; t < tenants; ++t) {
      hosts_.push_back(fmt::format("t{:02}.soak", t + 1));
      // The server builds the URL an AUTH event must name from the Host
      // field; for a host without a port that is not localhost it is wss.
      relayURLs_.push_back("wss://" + hosts_.back() + "/");
    }
    for (size_t w = 0; w < workers_.size(); ++w) {
      workers_[w].io = &pool.For(w);
      workers_[w].tick = std::make_unique<asio::steady_timer>(*workers_[w].io);
      workers_[w].rng.seed(1000 + w);
    }
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < conns; ++i) {
      Session& s = sessions_[i];
      s.index = i;
      s.tenant = i % tenants;
      s.worker = &workers_[i % workers_.size()];
      s.key = randomKey(rng);
      s.pubHex = nostr::Hex(nostr::GetPublicKey(s.key));
      s.worker->sessions.push_back(&s);
    }
  }

  void SetPort(uint16_t port) { ep_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }
  const std::string& Host(size_t t) const { return hosts_[t]; }
  // The member keys of tenant t.
  std::vector<std::string> Members(size_t t) const {
    std::vector<std::string> out;
    for (const auto& s : sessions_)
      if (s.tenant == t) out.push_back(s.pubHex);
    return out;
  }

  void StartTicks() {
    for (auto& w : workers_) asio::post(*w.io, [this, &w] { tick(w); });
  }

  // Opens every connection, at most kMaxPendingConnects logins under way.
  void Ramp() {
    startPaced(0, sessions_.size(), settled_, [&](size_t i) {
      Session* s = &sessions_[i];
      if (!traffic_) {  // stopped during the ramp: the rest never start
        s->settled = true;
        settled_.fetch_add(1);
        return;
      }
      asio::post(*s->worker->io, [this, s] { connect(*s); });
    });
  }

  size_t Settled() const { return settled_.load(); }
  int Active() const { return active_.load(); }
  uint64_t ExpectedLive() const { return expectedLive_.load(); }
  void StopTraffic() { traffic_ = false; }

  Counts Sum() const {
    Counts c{};
    for (const auto& w : workers_)
      for (size_t i = 0; i < kCounters; ++i) c[i] += w.n[i].load(std::memory_order_relaxed);
    return c;
  }

  // Moves the workers' histograms into `ping` and `live`.
  void TakeHists(Hist& ping, Hist& live) {
    for (auto& w : workers_) {
      std::lock_guard lock(w.mu);
      ping.Merge(w.ping);
      live.Merge(w.live);
      w.ping.Reset();
      w.live.Reset();
    }
  }

 private:
  void settle(Session& s) {
    if (s.settled) return;
    s.settled = true;
    settled_.fetch_add(1);
  }

  void connect(Session& s) {
    Worker& w = *s.worker;
    if (s.client) w.graveyard.emplace_back(nowNs(), std::move(s.client));
    s.client = std::make_unique<Client>(*w.io, s.index);
    s.phase = Session::Phase::Opening;
    s.deadline = nowNs() + ns(kAnswerTimeout);
    s.client->OnPong([this, &s](Client&, std::string_view payload) { onPong(s, payload); });
    s.client->Start(
        ep_, hosts_[s.tenant], nullptr,
        [this, &s](Client&, std::string_view text) { onText(s, text); },
        [this, &s](Client& c) { onFail(s, c.Why()); });
  }

  // Leaves the session down; it reconnects after kReconnectAfter.
  void down(Session& s) {
    if (s.phase == Session::Phase::Active) active_.fetch_sub(1);
    if (s.liveOpen) liveOpen_[s.tenant].fetch_sub(1);
    s.phase = Session::Phase::Down;
    s.liveOpen = false;
    s.liveDeadline = s.liveRetryAt = 0;
    s.pubId.clear();
    s.reqId.clear();
    s.pingOut = false;
    s.reconnectAt = nowNs() + ns(kReconnectAfter);
    settle(s);
  }

  void onFail(Session& s, const std::string& why) {
    Worker& w = *s.worker;
    if (why.starts_with("upgrade refused")) {
      w.Count(kUpgradeRefused);
      gTexts.Add("upgrade refused", why);
    } else if (why.starts_with("connect:")) {
      w.Count(kConnectFailed);
      gTexts.Add("connect failed", why);
    } else {
      w.Count(kDropped);
      gTexts.Add("connection ended", why);
    }
    down(s);
  }

  void onText(Session& s, std::string_view text) {
    Worker& w = *s.worker;
    if (text.starts_with("[\"EVENT\",\"live\",")) {
      if (!s.liveOpen) return w.Count(kStoredReceived);
      w.Count(kLiveReceived);
      // The publisher put its send time (our steady clock) in the content.
      constexpr std::string_view mark = "\"content\":\"soak ";
      if (size_t p = text.find(mark); p != std::string_view::npos) {
        int64_t sentAt = std::strtoll(text.data() + p + mark.size(), nullptr, 10);
        std::lock_guard lock(w.mu);
        w.live.Add(double(nowNs() - sentAt) / 1e6);
      }
      return;
    }
    if (text.starts_with("[\"EVENT\",")) return w.Count(kStoredReceived);
    if (text.starts_with("[\"OK\",\"") && text.size() > 7 + 64) {
      std::string_view id = text.substr(7, 64);
      bool ok = text.substr(7 + 64).starts_with("\",true");
      if (s.phase == Session::Phase::Authing && id == s.authId) return authAnswered(s, ok, text);
      if (id == s.pubId) s.pubId.clear();
      if (ok) {
        w.Count(kPublished);
        expectedLive_.fetch_add(liveOpen_[s.tenant].load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      } else {
        w.Count(kOkFalse);
        gTexts.Add("OK false (EVENT)", lastString(text));
      }
      return;
    }
    if (text.starts_with("[\"EOSE\",\"")) {
      std::string_view sub = text.substr(9, text.find('"', 9) - 9);
      if (sub == "live") {
        if (!s.liveOpen) liveOpen_[s.tenant].fetch_add(1);
        s.liveOpen = true;
        s.liveDeadline = 0;
      } else if (sub == s.reqId) {
        s.client->SendText(fmt::format("[\"CLOSE\",\"{}\"]", s.reqId));
        s.reqId.clear();
        w.Count(kReqDone);
      }
      return;
    }
    if (text.starts_with("[\"CLOSED\",\"")) {
      w.Count(kClosed);
      gTexts.Add("CLOSED", lastString(text));
      std::string_view sub = text.substr(11, text.find('"', 11) - 11);
      if (sub == "live") {
        if (s.liveOpen) liveOpen_[s.tenant].fetch_sub(1);
        s.liveOpen = false;
        s.liveDeadline = 0;
        s.liveRetryAt = nowNs() + ns(kReqEvery);
      } else if (sub == s.reqId) {
        s.reqId.clear();
      }
      return;
    }
    if (text.starts_with("[\"AUTH\",\"")) {
      if (s.phase != Session::Phase::Opening) return;  // a refusal's fresh challenge
      std::string_view challenge = text.substr(9);
      challenge = challenge.substr(0, challenge.find('"'));
      nostr::Event ev;
      ev.kind = 22242;
      ev.createdAt = nostr::Now();
      ev.tags = {{"relay", relayURLs_[s.tenant]}, {"challenge", std::string(challenge)}};
      if (!nostr::Sign(ev, s.key)) die("sign failed");
      s.authId = nostr::Hex(ev.id);
      s.client->SendText("[\"AUTH\"," + nostr::MarshalJSON(ev) + "]");
      s.phase = Session::Phase::Authing;
      s.deadline = nowNs() + ns(kAnswerTimeout);
      return;
    }
    if (text.starts_with("[\"NOTICE\",")) {
      w.Count(kNotice);
      gTexts.Add("NOTICE", lastString(text));
      return;
    }
    w.Count(kOtherFrame);
    gTexts.Add("other frame", text);
  }

  void authAnswered(Session& s, bool ok, std::string_view text) {
    Worker& w = *s.worker;
    if (!ok) {
      w.Count(kOkFalse);
      gTexts.Add("OK false (AUTH)", lastString(text));
      s.client->Close();
      return down(s);
    }
    w.Count(kAuthed);
    s.phase = Session::Phase::Active;
    active_.fetch_add(1);
    settle(s);
    openLive(s);
    // Spread each kind of traffic evenly over its period.
    int64_t now = nowNs();
    auto offset = [&](Clock::duration period) {
      return now + static_cast<int64_t>(w.rng() % static_cast<uint64_t>(ns(period)));
    };
    s.nextPub = offset(kPublishEvery);
    s.nextReq = offset(kReqEvery);
    s.nextPing = offset(kPingEvery);
  }

  void openLive(Session& s) {
    s.client->SendText(
        fmt::format("[\"REQ\",\"live\",{{\"kinds\":[1],\"since\":{}}}]", nostr::Now()));
    s.liveDeadline = nowNs() + ns(kAnswerTimeout);
    s.liveRetryAt = 0;
  }

  void publish(Session& s) {
    nostr::Event ev;
    ev.kind = 1;
    ev.createdAt = nostr::Now();
    ev.content = fmt::format("soak {} from connection {}, a note of a long-running load test",
                             nowNs(), s.index);
    ev.tags = {{"t", "soak"}};
    if (!nostr::Sign(ev, s.key)) die("sign failed");
    s.pubId = nostr::Hex(ev.id);
    s.pubDeadline = nowNs() + ns(kAnswerTimeout);
    s.client->SendText("[\"EVENT\"," + nostr::MarshalJSON(ev) + "]");
  }

  // Two query shapes in turn: one's own recent notes, the tenant's.
  void request(Session& s) {
    s.reqId = fmt::format("q{}", ++s.reqSeq);
    if (s.reqSeq % 2)
      s.client->SendText(
          fmt::format("[\"REQ\",\"{}\",{{\"kinds\":[1],\"authors\":[\"{}\"],\"limit\":5}}]",
                      s.reqId, s.pubHex));
    else
      s.client->SendText(fmt::format(
          "[\"REQ\",\"{}\",{{\"kinds\":[1],\"#t\":[\"soak\"],\"limit\":20}}]", s.reqId));
    s.reqDeadline = nowNs() + ns(kAnswerTimeout);
  }

  void ping(Session& s) {
    s.pingOut = true;
    s.pingSentAt = nowNs();
    s.pingDeadline = s.pingSentAt + ns(kAnswerTimeout);
    s.client->SendPing(std::to_string(++s.pingSeq));
    s.worker->Count(kPings);
  }

  void onPong(Session& s, std::string_view payload) {
    Worker& w = *s.worker;
    w.Count(kPongs);
    if (!s.pingOut || payload != std::to_string(s.pingSeq)) return;  // late or unasked for
    s.pingOut = false;
    std::lock_guard lock(w.mu);
    w.ping.Add(double(nowNs() - s.pingSentAt) / 1e6);
  }

  void tick(Worker& w) {
    const int64_t now = nowNs();
    int reconnects = 0;
    for (Session* sp : w.sessions) {
      Session& s = *sp;
      switch (s.phase) {
        case Session::Phase::Down:
          if (traffic_ && s.reconnectAt && now >= s.reconnectAt &&
              reconnects < kReconnectsPerTick) {
            ++reconnects;
            w.Count(kReconnects);
            connect(s);
          }
          break;
        case Session::Phase::Opening:
        case Session::Phase::Authing:
          if (now > s.deadline) {
            w.Count(kTimeoutAuth);
            s.client->Close();
            down(s);
          }
          break;
        case Session::Phase::Active:
          if (!s.liveOpen && s.liveDeadline && now > s.liveDeadline) {
            w.Count(kTimeoutEose);
            s.liveDeadline = 0;
          }
          if (traffic_ && s.liveRetryAt && now >= s.liveRetryAt) openLive(s);
          if (!s.pubId.empty() && now > s.pubDeadline) {
            w.Count(kTimeoutOk);
            s.pubId.clear();
          }
          if (traffic_ && now >= s.nextPub) {
            s.nextPub += ns(kPublishEvery);
            if (s.pubId.empty()) publish(s);
          }
          if (!s.reqId.empty() && now > s.reqDeadline) {
            w.Count(kTimeoutEose);
            s.client->SendText(fmt::format("[\"CLOSE\",\"{}\"]", s.reqId));
            s.reqId.clear();
          }
          if (traffic_ && now >= s.nextReq) {
            s.nextReq += ns(kReqEvery);
            if (s.reqId.empty()) request(s);
          }
          if (s.pingOut && now > s.pingDeadline) {
            w.Count(kTimeoutPong);
            s.pingOut = false;
          }
          if (traffic_ && now >= s.nextPing) {
            s.nextPing += ns(kPingEvery);
            if (!s.pingOut) ping(s);
          }
          break;
      }
    }
    // A dead client may still have completions queued; they have long run
    // after a few seconds.
    std::erase_if(w.graveyard, [&](const auto& g) { return now - g.first > ns(5s); });
    w.tick->expires_after(kTick);
    w.tick->async_wait([this, &w](boost::system::error_code ec) {
      if (!ec) tick(w);
    });
  }

  tcp::endpoint ep_;
  std::vector<std::string> hosts_, relayURLs_;
  std::vector<Session> sessions_;
  std::vector<Worker> workers_;
  std::vector<std::atomic<int>> liveOpen_;  // sessions per tenant whose live REQ saw EOSE
  std::atomic<uint64_t> expectedLive_{0};
  std::atomic<size_t> settled_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> traffic_{true};
};

// ---------------------------------------------------------------------------

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  if (!out) die("cannot write " + p.string());
}

std::string tenantFile(const std::string& host, const std::string& schema, const std::string& name,
                       const nostr::SecretKey& secret, const std::string& owner,
                       const std::vector<std::string>& members) {
  std::string text = fmt::format(
      "host = \"{}\"\nschema = \"{}\"\nsecret = \"{}\"\n\n[info]\nname = \"{}\"\npubkey = \"{}\"\n"
      "description = \"a tenant of a soak run\"\n",
      host, schema, nostr::Hex(secret), name, owner);
  if (!members.empty()) {
    text += "\n[roles.soak]\npubkeys = [\n";
    for (const auto& m : members) text += "  \"" + m + "\",\n";
    text += "]\n";
  }
  return text;
}

double cpuSelfMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Sample {
  double at = 0;  // seconds since the start
  long rssKiB = 0, fds = 0;
  int active = 0;
};

int run(size_t conns, double minutes, size_t tenants, size_t rowSeconds) {
  raiseFileLimit(conns + 512);

  // The temporary folders.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pylon-soak-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  gTempDir = tmpl;
  gBeforeDie = cleanUp;
  const fs::path root(gTempDir);
  for (const char* d : {"config", "data", "media"}) fs::create_directories(root / d);

  ClientPool pool;
  Soak soak(conns, tenants, pool);

  // Tenant files: each closed tenant lists the keys of its connections.
  std::mt19937_64 rng(11);
  const std::string owner = nostr::Hex(nostr::GetPublicKey(randomKey(rng)));
  for (size_t t = 0; t < tenants; ++t) {
    std::string name = fmt::format("t{:02}", t + 1);
    writeFile(root / "config" / (name + ".toml"),
              tenantFile(soak.Host(t), "soak_" + name, "Soak tenant " + name, randomKey(rng), owner,
                         soak.Members(t)));
  }
  writeFile(root / "config" / "info.toml",
            tenantFile(kInfoHost, "soak_info", "Unrelated tenant", randomKey(rng), owner, {}));

  // The server; its log lines after the tenants are loaded are counted.
  std::atomic<size_t> loaded{0}, failedLoads{0}, logLines{0};
  ServerProcess server;
  gServer = &server;
  const auto loadStart = Clock::now();
  server.Start(
      FindBinary("PYLON_BIN", "pylon"),
      {"PORT=", "CONFIG=" + (root / "config").string(), "DATA=" + (root / "data").string(),
       "MEDIA=" + (root / "media").string(), "API_HOST=", "API_WHITELIST=", "TRUSTED_PROXIES="},
      [&](const std::string& line) {
        if (gStopping.load()) return false;  // our own stop
        if (line.find(": Loaded ") != std::string::npos) {
          ++loaded;
          return false;
        }
        if (line.find("Failed to") != std::string::npos) ++failedLoads;
        ++logLines;
        return true;
      });
  if (!waitFor([&] { return loaded.load() + failedLoads.load() >= tenants + 1; }, 120s) ||
      failedLoads.load())
    die(fmt::format("{} of {} tenants loaded", loaded.load(), tenants + 1));
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  const size_t logLinesAtStart = logLines.load();
  const uint16_t port = server.Port();
  soak.SetPort(port);

  fmt::print(
      "pylon soak: {} connections over {} tenants ({} each), traffic for {:g} min after the ramp; "
      "server "
      "pid {}, port {}, {} tenants loaded in {:.1f} s\n",
      conns, tenants, (conns + tenants - 1) / tenants, minutes, server.Pid(), port, tenants + 1,
      loadSeconds);
  fmt::print(
      "per connection: an event every {} s, a REQ/CLOSE cycle every {} s, a ping every {} s, one "
      "live subscription; NIP-11: {}/s on fresh connections to {}\n",
      std::chrono::seconds(kPublishEvery).count(), std::chrono::seconds(kReqEvery).count(),
      std::chrono::seconds(kPingEvery).count(), kNip11PerSecond, kInfoHost);
  fmt::print(
      "columns: t elapsed s; conns authenticated and open; RSS and fds of the server at the row's "
      "end; srv/gen cores used by the server and by this program; nip11 n, p50/p99/max ms (a "
      "timeout counts as {} ms); pub/s accepted events, recv/s live events received; live99 p99 "
      "delivery ms; req/s finished REQ cycles; ping99 p99 pong ms; errors in the row: okF OK "
      "false, clsd CLOSED, ntc NOTICE, drop closes we did not make, http refused upgrades, "
      "failed connects and NIP-11 errors, tmo timeouts\n\n",
      std::chrono::milliseconds(kNip11Timeout).count());
  fmt::print(
      "{:>5} {:>5} {:>7} {:>5} {:>4} {:>4} | {:>4} {:>6} {:>6} {:>6} | {:>6} {:>7} {:>6} | {:>5} "
      "{:>6} | {:>4} {:>4} {:>4} {:>4} {:>4} {:>4}\n",
      "t", "conns", "RSS MiB", "fds", "srv", "gen", "n", "p50", "p99", "max", "pub/s", "recv/s",
      "live99", "req/s", "ping99", "okF", "clsd", "ntc", "drop", "http", "tmo");
  std::fflush(stdout);

  Nip11Prober prober(port);
  const auto t0 = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  Sample first{0, server.RSSKiB(), server.OpenFds(), 0};
  std::atomic<int64_t> rampDoneNs{0};
  soak.StartTicks();
  prober.Start();
  std::thread ramp([&] {
    soak.Ramp();
    waitFor([&] { return soak.Settled() == conns; }, kPhaseTimeout);
    rampDoneNs = nowNs();
  });

  // Figures of the whole run, of the current row, and at the row's start.
  Hist allPing, allLive, rowPing, rowLive;
  std::vector<double> allNip11, rowNip11;
  uint64_t nip11Ok = 0, nip11Err = 0, nip11Timeouts = 0, rowNip11Err = 0, rowNip11Timeouts = 0;
  Counts rowStart{};
  double rowStartAt = 0, rowSrvCpu = server.CPUMs(), rowGenCpu = cpuSelfMs();
  Sample afterRamp, last = first;
  double rampSeconds = -1;
  long maxRss = first.rssKiB, maxFds = first.fds;
  bool serverDied = false;
  int serverStatus = 0;

  auto printRow = [&](double at) {
    Counts now = soak.Sum();
    auto d = [&](Counter c) { return now[c] - rowStart[c]; };
    double span = std::max(1e-3, at - rowStartAt);
    double srv = std::max(rowSrvCpu, server.CPUMs()), gen = cpuSelfMs();
    uint64_t tmo =
        d(kTimeoutAuth) + d(kTimeoutOk) + d(kTimeoutEose) + d(kTimeoutPong) + rowNip11Timeouts;
    fmt::print(
        "{:>5.0f} {:>5} {:>7.1f} {:>5} {:>4.1f} {:>4.1f} | {:>4} {:>6.2f} {:>6.2f} {:>6.1f} | "
        "{:>6.1f} {:>7.0f} {:>6.1f} | {:>5.1f} {:>6.2f} | {:>4} {:>4} {:>4} {:>4} {:>4} {:>4}\n",
        at, last.active, double(last.rssKiB) / 1024.0, last.fds, (srv - rowSrvCpu) / 1e3 / span,
        (gen - rowGenCpu) / 1e3 / span, rowNip11.size(), quantile(rowNip11, 0.5),
        quantile(rowNip11, 0.99),
        rowNip11.empty() ? 0.0 : *std::max_element(rowNip11.begin(), rowNip11.end()),
        double(d(kPublished)) / span, double(d(kLiveReceived)) / span, rowLive.Quantile(0.99),
        double(d(kReqDone)) / span, rowPing.Quantile(0.99), d(kOkFalse), d(kClosed), d(kNotice),
        d(kDropped), d(kUpgradeRefused) + d(kConnectFailed) + rowNip11Err, tmo);
    std::fflush(stdout);
    rowStart = now;
    rowStartAt = at;
    rowSrvCpu = srv;
    rowGenCpu = gen;
    rowNip11.clear();
    rowNip11Err = rowNip11Timeouts = 0;
    rowPing.Reset();
    rowLive.Reset();
  };

  // Once a second until the soak time after the ramp has passed, then the
  // drain; a server that exits ends the run early.
  const int64_t soakNs = static_cast<int64_t>(minutes * 60e9);
  int64_t trafficStoppedNs = 0;
  for (size_t tickNo = 1;; ++tickNo) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(tickNo));
    if (!server.Running(&serverStatus)) {
      serverDied = true;
      break;
    }
    Sample s{elapsed(), server.RSSKiB(), server.OpenFds(), soak.Active()};
    maxRss = std::max(maxRss, s.rssKiB);
    maxFds = std::max(maxFds, s.fds);
    last = s;
    Hist p, l;
    soak.TakeHists(p, l);
    rowPing.Merge(p), allPing.Merge(p), rowLive.Merge(l), allLive.Merge(l);
    auto taken = prober.Take();
    rowNip11.insert(rowNip11.end(), taken.ms.begin(), taken.ms.end());
    allNip11.insert(allNip11.end(), taken.ms.begin(), taken.ms.end());
    nip11Ok += taken.ok, nip11Err += taken.httpErrors, nip11Timeouts += taken.timeouts;
    rowNip11Err += taken.httpErrors, rowNip11Timeouts += taken.timeouts;
    const int64_t now = nowNs();
    if (rampSeconds < 0 && rampDoneNs.load()) {
      rampSeconds = double(rampDoneNs.load() - ns(t0.time_since_epoch())) / 1e9;
      afterRamp = s;
    }
    if (tickNo % rowSeconds == 0) printRow(s.at);
    if (!trafficStoppedNs &&
        (gInterrupted.load() || (rampDoneNs.load() && now - rampDoneNs.load() >= soakNs))) {
      soak.StopTraffic();
      trafficStoppedNs = now;
    }
    if (trafficStoppedNs && now - trafficStoppedNs >= ns(kDrain)) break;
  }
  soak.StopTraffic();  // no reconnects to a server that has gone
  if (!serverDied && rowStartAt < last.at) printRow(last.at);
  prober.Stop();
  {  // the probes that ended after the last sample
    auto taken = prober.Take();
    allNip11.insert(allNip11.end(), taken.ms.begin(), taken.ms.end());
    nip11Ok += taken.ok, nip11Err += taken.httpErrors, nip11Timeouts += taken.timeouts;
  }
  ramp.join();
  const Counts c = soak.Sum();

  fmt::print("\n");
  if (serverDied)
    fmt::print("THE SERVER EXITED at {:.0f} s: {}\n", elapsed(),
               WIFSIGNALED(serverStatus) ? fmt::format("signal {}", WTERMSIG(serverStatus))
                                         : fmt::format("status {}", WEXITSTATUS(serverStatus)));
  if (gInterrupted.load()) fmt::print("interrupted at {:.0f} s\n", elapsed());
  fmt::print("ramp: {} of {} connections authenticated after {:.1f} s\n", afterRamp.active, conns,
             rampSeconds);
  auto mib = [](long kib) { return double(kib) / 1024.0; };
  fmt::print(
      "server RSS MiB: first {:.1f} (tenants loaded, no connections), after the ramp {:.1f}, "
      "last {:.1f}, max {:.1f}\n",
      mib(first.rssKiB), mib(afterRamp.rssKiB), mib(last.rssKiB), mib(maxRss));
  fmt::print("server open fds: first {}, after the ramp {}, last {}, max {}\n", first.fds,
             afterRamp.fds, last.fds, maxFds);
  if (last.at > afterRamp.at + 1 && rampSeconds >= 0)
    fmt::print("RSS from the end of the ramp to the end: {:+.1f} MiB ({:+.2f} MiB per minute)\n",
               mib(last.rssKiB - afterRamp.rssKiB),
               mib(last.rssKiB - afterRamp.rssKiB) / ((last.at - afterRamp.at) / 60.0));
  fmt::print(
      "NIP-11: {} answered, {} HTTP errors, {} timeouts; p50 {:.2f} ms, p99 {:.2f} ms, "
      "max {:.1f} ms\n",
      nip11Ok, nip11Err, nip11Timeouts, quantile(allNip11, 0.5), quantile(allNip11, 0.99),
      allNip11.empty() ? 0.0 : *std::max_element(allNip11.begin(), allNip11.end()));
  fmt::print(
      "events: {} published and accepted; live deliveries {} of about {} expected ({:.2f}%), "
      "p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; {} stored events in REQ answers\n",
      c[kPublished], c[kLiveReceived], soak.ExpectedLive(),
      soak.ExpectedLive() ? 100.0 * double(c[kLiveReceived]) / double(soak.ExpectedLive()) : 0.0,
      allLive.Quantile(0.5), allLive.Quantile(0.99), allLive.Max(), c[kStoredReceived]);
  fmt::print(
      "REQ cycles finished: {}; pings {}, pongs {}, RTT p50 {:.2f} ms, p99 {:.2f} ms, max "
      "{:.1f} ms\n",
      c[kReqDone], c[kPings], c[kPongs], allPing.Quantile(0.5), allPing.Quantile(0.99),
      allPing.Max());
  fmt::print("logins: {} (reconnects {})\n", c[kAuthed], c[kReconnects]);
  fmt::print(
      "errors: OK false {}, CLOSED {}, NOTICE {}, other frames {}, unexpected closes {}, "
      "HTTP errors {} (refused upgrades {}, failed connects {}, NIP-11 {}), timeouts {} "
      "(AUTH {}, OK {}, EOSE {}, pong {}, NIP-11 {})\n",
      c[kOkFalse], c[kClosed], c[kNotice], c[kOtherFrame], c[kDropped],
      c[kUpgradeRefused] + c[kConnectFailed] + nip11Err, c[kUpgradeRefused], c[kConnectFailed],
      nip11Err, c[kTimeoutAuth] + c[kTimeoutOk] + c[kTimeoutEose] + c[kTimeoutPong] + nip11Timeouts,
      c[kTimeoutAuth], c[kTimeoutOk], c[kTimeoutEose], c[kTimeoutPong], nip11Timeouts);
  gTexts.Print();
  fmt::print("server log lines after the tenants loaded: {}\n", logLines.load() - logLinesAtStart);
  std::fflush(stdout);

  gStopping = true;
  gBeforeDie = nullptr;
  server.Stop();
  gServer = nullptr;
  std::error_code ec;
  fs::remove_all(gTempDir, ec);
  _exit(serverDied ? 1 : 0);  // the clients' sockets die with the process
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, [](int) { gInterrupted = true; });
  signal(SIGTERM, [](int) { gInterrupted = true; });
  auto arg = [&](int i, double def) { return argc > i ? std::strtod(argv[i], nullptr) : def; };
  double conns = arg(1, 5000), minutes = arg(2, 10), tenants = arg(3, 20), row = arg(4, 30);
  if (argc > 5 || conns < 1 || minutes < 0 || tenants < 1 || tenants > 99 || row < 1 ||
      conns < tenants) {
    fmt::print(stderr,
               "usage: pylon_soak [connections=5000] [minutes=10] [tenants=20] "
               "[row_seconds=30]\n");
    return 2;
  }
  return run(static_cast<size_t>(conns), minutes, static_cast<size_t>(tenants),
             static_cast<size_t>(row));
}
