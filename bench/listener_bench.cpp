// What one accepted event costs the live subscriptions of its relay before
// any frame is written: finding the listeners whose filters match. Every
// listener follows one author (a typical feed or notification filter), so
// an event by someone else matches none of them and one by a followed
// author matches one; the "all match" case is the fan-out, where every
// filter asks for kind 1 with one topic tag. Run with 1 and 4 threads
// broadcasting at once. The fan-out runs again with a reader check like
// the tenant's (a locked look-up among 10,000 sorted keys): kept per
// connection while the epoch stands, asked anew at each broadcast (the
// epoch moving every time), and asked for every listener (no epoch).
//
//   cmake --build <dir> --target benchmarks && <dir>/listener_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/filter.hpp"

namespace {

using namespace hearth;

// A connection that drops what it is sent.
class SinkSocket : public WebSocket {
 public:
  explicit SinkSocket(std::shared_ptr<Relay> relay) : WebSocket(std::move(relay), {}) {
    joinRelay();
  }
  void WriteFrame(Frame) override {}
  void Close() override { cleanup(); }
};

nostr::PubKey keyOf(size_t n) {
  nostr::PubKey k{};
  for (size_t i = 0; i < 8; ++i) k.bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  k.bytes[31] = 0xA5;
  return k;
}

nostr::Event eventBy(size_t author) {
  nostr::Event e;
  e.pubkey = keyOf(author);
  e.kind = 1;
  e.createdAt = 1000;
  e.tags = {{"t", "fanout"}, {"p", std::string(64, 'b')}};
  e.content = "hello";
  return e;
}

// How the reader check is asked, if at all.
enum class Readers { Unchecked, Kept, EpochMoves, PerListener };

// `listeners` listeners on listeners/10 connections, each logged in with a
// key of its own.
struct Fixture {
  std::shared_ptr<Relay> relay = Relay::NewRelay();
  std::vector<std::shared_ptr<SinkSocket>> conns;
  std::mutex membersMu;
  std::vector<nostr::PubKey> members;  // sorted
  std::atomic<uint64_t> epoch{0};

  Fixture(size_t listeners, bool fanOut, Readers readers = Readers::Unchecked) {
    if (readers != Readers::Unchecked) {
      relay->Hooks.OnReader = [this](const WebSocket& ws) {
        auto key = ws.LastAuthed();
        std::lock_guard lock(membersMu);
        if (key && std::binary_search(members.begin(), members.end(), *key)) return Verdict{};
        return Verdict::Reject("restricted: gone");
      };
    }
    if (readers == Readers::Kept) relay->Hooks.ReaderEpoch = [this] { return epoch.load(); };
    if (readers == Readers::EpochMoves) relay->Hooks.ReaderEpoch = [this] { return ++epoch; };
    for (size_t i = 0; i < listeners; ++i) {
      if (i % 10 == 0) {
        conns.push_back(std::make_shared<SinkSocket>(relay));
        conns.back()->RecordAuth(keyOf(i), 8);
        members.push_back(keyOf(i));
      }
      nostr::Filter f;
      f.kinds = std::vector<nostr::Kind>{1};
      if (fanOut)
        f.tags["t"] = {"fanout"};
      else
        f.authors = std::vector<nostr::PubKey>{keyOf(i)};
      relay->Listeners().addListener(conns.back(), "s" + std::to_string(i % 10), nullptr, f);
    }
    std::sort(members.begin(), members.end());
  }
  ~Fixture() {
    for (auto& c : conns) c->Close();
  }
};

std::unique_ptr<Fixture> fixture;

template <bool kFanOut, Readers kReaders = Readers::Unchecked>
void setUp(const benchmark::State& state) {
  fixture = std::make_unique<Fixture>(static_cast<size_t>(state.range(0)), kFanOut, kReaders);
}
void tearDown(const benchmark::State&) { fixture.reset(); }

// One event by `author`, broadcast over and over.
void BM_Broadcast(benchmark::State& state, size_t author) {
  const nostr::Event e = eventBy(author);
  for (auto _ : state) benchmark::DoNotOptimize(fixture->relay->BroadcastEvent(e));
}

void feedShapes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Threads(1)->Threads(4)->Setup(setUp<false>)->Teardown(tearDown);
  b->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Broadcast, MatchingNone, size_t{1} << 30)->Apply(feedShapes);
BENCHMARK_CAPTURE(BM_Broadcast, MatchingOne, 7)->Apply(feedShapes);
BENCHMARK_CAPTURE(BM_Broadcast, MatchingAll, 7)
    ->Arg(10000)
    ->Setup(setUp<true>)
    ->Teardown(tearDown)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Broadcast, MatchingAllReadersKept, 7)
    ->Arg(10000)
    ->Setup(setUp<true, Readers::Kept>)
    ->Teardown(tearDown)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Broadcast, MatchingAllEpochMoves, 7)
    ->Arg(10000)
    ->Setup(setUp<true, Readers::EpochMoves>)
    ->Teardown(tearDown)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Broadcast, MatchingAllCheckPerListener, 7)
    ->Arg(10000)
    ->Setup(setUp<true, Readers::PerListener>)
    ->Teardown(tearDown)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
