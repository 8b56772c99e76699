// Reading client messages: an EVENT publication and a REQ with three
// filters, beside the signature check that every EVENT also pays.
//
//   cmake --build <dir> --target envelope_bench
//   <dir>/envelope_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "nostr/envelopes.hpp"
#include "nostr/keys.hpp"

namespace {

using namespace nostr;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define ENVELOPE_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", minimum)

// About 500 bytes of event JSON with a dozen tags.
Event typicalEvent() {
  Event e;
  e.kind = 1;
  e.createdAt = 1700000000;
  e.content = "New relay is up: \"fast\" and\nquiet \xf0\x9f\x9a\x80";
  e.tags = {{"t", "nostr"},      {"t", "relay"}, {"t", "cpp"},      {"client", "x"},
            {"r", "wss://a.io"}, {"t", "simd"},  {"L", "en"},       {"t", "json"},
            {"t", "io"},         {"t", "fast"},  {"subject", "hi"}, {"l", "en", "ISO"}};
  (void)Sign(
      e,
      SecretKeyFromHex("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9").value());
  return e;
}

const std::string& eventMessage() {
  static const std::string text = EventEnvelope{typicalEvent(), std::nullopt}.MarshalJSON();
  return text;
}

// A timeline, a profile lookup and a thread: three filters of usual shape.
const std::string& reqMessage() {
  static const std::string text = [] {
    std::string a = "\"" + std::string(64, 'a') + "\"";
    std::string b = "\"" + std::string(64, 'b') + "\"";
    std::string c = "\"" + std::string(64, 'c') + "\"";
    return R"(["REQ","timeline-1",{"kinds":[1,6,7],"authors":[)" + a + "," + b + "," + c +
           R"(],"since":1700000000,"limit":100},{"kinds":[0],"authors":[)" + a + R"(]},{"#e":[)" +
           c + R"(],"kinds":[1,7,9735],"limit":500}])";
  }();
  return text;
}

void BM_ParseMessageEvent(benchmark::State& state) {
  const std::string& text = eventMessage();
  for (auto _ : state) benchmark::DoNotOptimize(ParseMessage(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
ENVELOPE_BENCHMARK(BM_ParseMessageEvent);

void BM_ParseMessageReq(benchmark::State& state) {
  const std::string& text = reqMessage();
  if (!ParseMessage(text)) state.SkipWithError("REQ does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(ParseMessage(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
ENVELOPE_BENCHMARK(BM_ParseMessageReq);

// What the relay does next with a published event.
void BM_VerifySignature(benchmark::State& state) {
  Event e = typicalEvent();
  for (auto _ : state) benchmark::DoNotOptimize(VerifySignature(e));
}
ENVELOPE_BENCHMARK(BM_VerifySignature);

// The most frequent frame the relay writes.
void BM_WriteEventDelivery(benchmark::State& state) {
  EventEnvelope env{typicalEvent(), "timeline-1"};
  for (auto _ : state) benchmark::DoNotOptimize(env.MarshalJSON());
}
ENVELOPE_BENCHMARK(BM_WriteEventDelivery);

}  // namespace

BENCHMARK_MAIN();
