// A whole reconciliation between our client and our server (the relay's
// frame limit), 1,000,000 items with 1 % of them on one side only. Reports
// the server's time, bytes each way (binary, half the hex) and round trips.
//
//   cmake --build <dir> --target benchmarks && <dir>/negentropy_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "nostr/negentropy/negentropy.hpp"

namespace {

namespace neg = nostr::negentropy;

void BM_Reconcile(benchmark::State& state) {
  const size_t items = static_cast<size_t>(state.range(0));
  const double different = 0.01;
  std::mt19937_64 rng(1);
  neg::Vector client, server;
  for (size_t i = 0; i < items; ++i) {
    nostr::ID id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
    const nostr::Timestamp ts = 1700000000 + static_cast<nostr::Timestamp>(rng() % 10000000);
    const double roll = std::uniform_real_distribution<>(0, 1)(rng);
    if (roll >= different / 2) server.Insert(ts, id);
    if (roll < different / 2 || roll >= different) client.Insert(ts, id);
  }
  client.Seal();
  server.Seal();

  double serverSeconds = 0, up = 0, down = 0, rounds = 0, found = 0;
  for (auto _ : state) {
    neg::Negentropy c(client, 0), s(server, neg::kRelayFrameSizeLimit);
    std::vector<nostr::ID> haves, haveNots;
    std::string message = c.Start();
    while (!message.empty()) {
      up += static_cast<double>(message.size()) / 2;
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = s.Reconcile(message);
      serverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!reply) state.SkipWithError(reply.error().Text().c_str());
      down += static_cast<double>(reply->size()) / 2;
      ++rounds;
      message = *c.Reconcile(*reply, &haves, &haveNots);
    }
    found += static_cast<double>(haves.size() + haveNots.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["server_ms"] = serverSeconds / n * 1000;
  state.counters["bytes_up"] = up / n;
  state.counters["bytes_down"] = down / n;
  state.counters["round_trips"] = rounds / n;
  state.counters["ids_found"] = found / n;
}
BENCHMARK(BM_Reconcile)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
