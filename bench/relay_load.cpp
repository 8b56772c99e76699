// Load generator for the relay engine. It runs hearth_test_server as a child
// process and drives it over loopback WebSocket connections with the
// minimal client of bench/load.hpp.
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

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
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

// Bounds one publish round: every frame, the publisher's OK and both time stamps must arrive
// within it.
constexpr auto kRoundTimeout = std::chrono::seconds(10);

// Takes a copy, so sorting leaves the caller's order alone; runFanout prints lastMs round by round
// afterwards. v must not be empty. {3,1,2} gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------

int runFanout(size_t conns, size_t subs, size_t rounds) {
  raiseFileLimit(conns + 64);
  ServerProcess server;
  server.Start(FindBinary("HEARTH_TEST_SERVER", "hearth_test_server"),
               {"PORT=", "PING_PERIOD_MS=600000", "PONG_WAIT_MS=1200000"});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.Port());
  std::string host = fmt::format("127.0.0.1:{}", server.Port());
  ClientPool pool;

  // A connection that fails raises settled as well as failed, so waiting on settled ends on either
  // outcome and failed then tells them apart.
  std::atomic<size_t> opened{0}, settled{0}, ready{0}, failed{0};
  // received runs on over all rounds and is not reset; target and half are the totals at which
  // doneAt and halfAt get stamped.
  std::atomic<int64_t> received{0}, target{0}, halfAt{0}, doneAt{0}, half{0};
  std::atomic<int> okTrue{0}, okFalse{0};

  std::vector<std::unique_ptr<Client>> clients;
  // One client more than conns: indexes 0 to conns-1 subscribe, and the last one is the publisher.
  for (size_t i = 0; i <= conns; ++i) clients.push_back(std::make_unique<Client>(pool.For(i), i));
  std::vector<int> eoses(conns, 0);  // touched only by each client's own thread

  auto onFail = [&](Client&) {
    ++failed;
    ++settled;
  };
  auto onSubText = [&](Client& c, std::string_view text) {
    // Frames are told apart by their first bytes without parsing JSON, which relies on the server
    // writing no spaces there.
    if (text.starts_with("[\"EVENT\",")) {
      // fetch_add returns the old value, so n is this frame's own number across all client
      // threads. No two frames share a number, hence one thread alone stamps each mark.
      int64_t n = received.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n == half.load(std::memory_order_relaxed)) halfAt.store(nowNs());
      if (n == target.load(std::memory_order_relaxed)) doneAt.store(nowNs());
    } else if (text.starts_with("[\"EOSE\",")) {
      // Equality, not >=, so that a client raises ready once, at its last EOSE.
      if (++eoses[c.Index()] == static_cast<int>(subs)) ++ready;
    }
  };
  // Client k gives its subscription j the since value 1 + k * subs + j. With 10 subscriptions,
  // client 2 and j = 3 that is 24, so no two subscriptions share a filter and all the values lie
  // far in the past.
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
  // No event may be published before every subscription is live. Stored events would also count in
  // received, so the totals below hold only if the server starts without matching ones.
  if (!waitFor([&] { return ready.load() == conns; }, kPhaseTimeout))
    die(fmt::format("only {} of {} connections got all their EOSEs", ready.load(), conns));
  double setupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  // The publisher.
  Client& pub = *clients[conns];
  std::atomic<bool> pubOpen{false};
  // The start is posted to the publisher's own executor instead of running on this thread. The
  // publisher sends no REQ, so it adds nothing to received.
  asio::post(pub.IO(), [&] {
    pub.Start(
        ep, host, [&](Client&) { pubOpen = true; },
        [&](Client&, std::string_view text) {
          if (text.starts_with("[\"OK\",")) {
            if (text.find(",true,") != std::string_view::npos)
              ++okTrue;
            else
              ++okFalse, fmt::print(stderr, "publish refused: {}\n", text);
          }
        },
        [&](Client&) { die("publisher failed"); });
  });
  if (!waitFor([&] { return pubOpen.load(); }, std::chrono::seconds(10)))
    die("publisher did not open");

  std::mt19937_64 rng(42);
  nostr::SecretKey sk = randomKey(rng);
  // Frames expected per event, one for each subscription: 1000 connections with 10 each make
  // 10000.
  const int64_t perRound = static_cast<int64_t>(conns * subs);
  std::vector<double> lastMs, halfMs;
  std::atomic<int64_t> sentAt{0};
  // Read after set-up, so the cost of connecting and subscribing stays out of the figure per
  // round.
  const double cpuBefore = server.CPUMs();
  for (size_t r = 0; r < rounds; ++r) {
    nostr::Event ev;
    ev.kind = 1;
    ev.createdAt = nostr::Now();
    // The round number gives each event its own id, even when two rounds fall within the same
    // second and share createdAt.
    ev.content = fmt::format("fan-out round {} of a load test", r);
    ev.tags = {{"client", "relay_load"}};
    if (!nostr::Sign(ev, sk)) die("sign failed");
    std::string frame = "[\"EVENT\"," + nostr::MarshalJSON(ev) + "]";
    // Zero means "not reached yet". Both stamps and both marks must be set before the event is
    // posted, since frames may arrive at once.
    doneAt = 0;
    halfAt = 0;
    // The marks are cumulative. With 10000 frames per round, the third round (r = 2) has target
    // 30000 and half 25000.
    target = perRound * static_cast<int64_t>(r + 1);
    half = perRound * static_cast<int64_t>(r) + perRound / 2;
    // sentAt is taken on the publisher's side just before sending, so the time the handler waits
    // in the queue is not measured.
    asio::post(pub.IO(), [&, frame] {
      sentAt = nowNs();
      pub.SendText(frame);
    });
    // The stamps are stored after the count that triggers them: wait for
    // them too.
    if (!waitFor(
            [&] {
              // okTrue must rise by one per round; a refused event leaves it behind, and the round
              // ends in the timeout below.
              return received.load() >= target.load() && okTrue.load() == int(r + 1) &&
                     doneAt.load() != 0 && halfAt.load() != 0;
            },
            kRoundTimeout))
      die(fmt::format("round {}: {} of {} frames, {} OK", r,
                      received.load() - perRound * int64_t(r), perRound, okTrue.load()));
    lastMs.push_back((doneAt.load() - sentAt.load()) / 1e6);
    halfMs.push_back((halfAt.load() - sentAt.load()) / 1e6);
    // The wait accepts any count from target up, so a surplus is caught here, before it can shift
    // the marks of later rounds.
    if (received.load() != target.load()) die("more frames than subscriptions");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Covers the 200 ms pauses too, so work the server finishes after the last frame is included.
  const double cpuPerRound = (server.CPUMs() - cpuBefore) / double(rounds);
  fmt::print(
      "fan-out: {} connections x {} subscriptions = {} live subscriptions (set-up {:.0f} ms)\n",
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
  // _exit does not flush stdio, so the report would be lost without this when output is buffered.
  std::fflush(stdout);
  // The clients are still connected when the server goes down, so the flag is raised first.
  gStopping = true;
  server.Stop();
  _exit(0);  // the clients' sockets die with the process
}

int runMemory(size_t conns, size_t step) {
  raiseFileLimit(conns + 64);
  ServerProcess server;
  server.Start(FindBinary("HEARTH_TEST_SERVER", "hearth_test_server"),
               {"PORT=", "PING_PERIOD_MS=600000", "PONG_WAIT_MS=1200000", "AUTH_ON_CONNECT=1"});
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.Port());
  std::string host = fmt::format("127.0.0.1:{}", server.Port());
  std::string relayURL = fmt::format("ws://127.0.0.1:{}/", server.Port());
  ClientPool pool;

  std::atomic<size_t> settled{0}, authed{0}, failed{0}, refused{0};
  std::vector<std::unique_ptr<Client>> clients;
  // Indexed by client. Filled before the first connection starts, so callbacks can read it without
  // a lock.
  std::vector<nostr::SecretKey> keys;
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < conns; ++i) {
    clients.push_back(std::make_unique<Client>(pool.For(i), i));
    keys.push_back(randomKey(rng));
  }

  auto onText = [&](Client& c, std::string_view text) {
    if (text.starts_with("[\"AUTH\",\"")) {
      // The prefix ["AUTH"," is nine characters long. From ["AUTH","abc"] the first cut leaves
      // abc"] and the second, at the closing quote, abc.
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
        // Only the first refusal is printed; later ones are just counted.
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
  // Nothing is sent on open: the server's AUTH frame starts the exchange, and a connection settles
  // with its OK or its failure.
  auto start = [&](Client& c) { c.Start(ep, host, nullptr, onText, onFail); };

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = server.RSSKiB();
  fmt::print("memory: idle authenticated connections; server VmRSS before: {} KiB\n", before);
  fmt::print("{:>12} {:>12} {:>18} {:>22}\n", "connections", "VmRSS KiB", "KiB/conn (total)",
             "KiB/conn (this step)");
  long prev = before;
  for (size_t done = 0; done < conns;) {
    // The last batch may be smaller: 2500 connections in steps of 1000 stop at 1000, 2000 and
    // 2500. Earlier clients stay connected, so settled is compared with the running total.
    size_t next = std::min(conns, done + step);
    startClients(clients, done, next, settled, start);
    if (!waitFor([&] { return settled.load() >= next; }, kPhaseTimeout))
      die(fmt::format("only {} of {} connections authenticated", authed.load(), next));
    if (failed.load()) die(fmt::format("{} connections failed", failed.load()));
    // Let the worker pool finish the last answers before reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // If VmRSS goes from 20000 KiB to 28000 after 1000 connections and 38000 after 2000, the
    // second row shows 18000/2000 = 9 in total and 10000/1000 = 10 for the step.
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
  // Ends the process without running destructors, so the locals that client callbacks hold by
  // reference are not torn down under them.
  _exit(0);
}

// def applies only when the argument is absent; text without a leading number gives 0.
size_t argOr(int argc, char** argv, int i, size_t def) {
  return argc > i ? static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)) : def;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fanout")
    return runFanout(argOr(argc, argv, 2, 1000), argOr(argc, argv, 3, 10),
                     argOr(argc, argv, 4, 15));
  if (mode == "memory") return runMemory(argOr(argc, argv, 2, 10000), argOr(argc, argv, 3, 1000));
  fmt::print(stderr,
             "usage: relay_load fanout [connections] [subscriptions] [rounds]\n"
             "       relay_load memory [connections] [step]\n");
  return 2;
}
