// Event hot paths: canonical form, id, signature check and the JSON reader,
// with the bare libsecp256k1 verification beside them for comparison.
//
//   cmake --build <dir> --target event_bench
//   <dir>/event_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr/curve.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace {

using namespace nostr;

// A typical text note: about 500 bytes of JSON with a dozen tags.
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

// The machine is shared while benchmarks run: with repetitions, the minimum
// is the steadiest figure to compare.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define EVENT_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", minimum)

void setBytes(benchmark::State& state, const std::string& json) {
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

void BM_Serialize(benchmark::State& state) {
  Event e = typicalEvent();
  for (auto _ : state) benchmark::DoNotOptimize(Serialize(e));
  setBytes(state, MarshalJSON(e));
}
EVENT_BENCHMARK(BM_Serialize);

void BM_GetID(benchmark::State& state) {
  Event e = typicalEvent();
  for (auto _ : state) benchmark::DoNotOptimize(GetID(e));
}
EVENT_BENCHMARK(BM_GetID);

void BM_VerifySignature(benchmark::State& state) {
  Event e = typicalEvent();
  if (!VerifySignature(e)) state.SkipWithError("event does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(VerifySignature(e));
}
EVENT_BENCHMARK(BM_VerifySignature);

// Every event from another author: no key is seen twice in a row, so each
// check lifts its key again (the worst case for the per-thread key cache).
void BM_VerifySignatureManyAuthors(benchmark::State& state) {
  static const std::vector<Event> events = [] {
    std::vector<Event> out;
    Event base = typicalEvent();
    for (int i = 1; i <= 1024; ++i) {
      Event e = base;
      SecretKey sk;
      sk.bytes[30] = static_cast<uint8_t>(i >> 8);
      sk.bytes[31] = static_cast<uint8_t>(i);
      (void)Sign(e, sk);
      out.push_back(std::move(e));
    }
    return out;
  }();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(VerifySignature(events[i++ % events.size()]));
}
EVENT_BENCHMARK(BM_VerifySignatureManyAuthors);

// The library alone: the key lifted from its 32 bytes, then the check of a
// digest computed beforehand. This is the floor under VerifySignature.
void BM_Secp256k1ParseAndVerify(benchmark::State& state) {
  Event e = typicalEvent();
  ID digest = GetID(e);
  const secp256k1_context* ctx = curve::Context();
  for (auto _ : state) {
    secp256k1_xonly_pubkey pk;
    int ok = secp256k1_xonly_pubkey_parse(ctx, &pk, e.pubkey.data());
    ok &= secp256k1_schnorrsig_verify(ctx, e.sig.data(), digest.data(), 32, &pk);
    benchmark::DoNotOptimize(ok);
  }
}
EVENT_BENCHMARK(BM_Secp256k1ParseAndVerify);

// The verify call alone, with the key already parsed.
void BM_Secp256k1Verify(benchmark::State& state) {
  Event e = typicalEvent();
  ID digest = GetID(e);
  const secp256k1_context* ctx = curve::Context();
  secp256k1_xonly_pubkey pk;
  if (secp256k1_xonly_pubkey_parse(ctx, &pk, e.pubkey.data()) != 1) state.SkipWithError("bad key");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        secp256k1_schnorrsig_verify(ctx, e.sig.data(), digest.data(), 32, &pk));
  }
}
EVENT_BENCHMARK(BM_Secp256k1Verify);

void BM_UnmarshalJSON(benchmark::State& state) {
  const std::string json = MarshalJSON(typicalEvent());
  for (auto _ : state) {
    Event e;
    benchmark::DoNotOptimize(UnmarshalJSON(e, json));
    benchmark::DoNotOptimize(e);
  }
  setBytes(state, json);
}
EVENT_BENCHMARK(BM_UnmarshalJSON);

void BM_MarshalJSON(benchmark::State& state) {
  Event e = typicalEvent();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalJSON(e));
}
EVENT_BENCHMARK(BM_MarshalJSON);

void BM_Sign(benchmark::State& state) {
  Event e = typicalEvent();
  SecretKey sk =
      SecretKeyFromHex("c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9").value();
  for (auto _ : state) benchmark::DoNotOptimize(Sign(e, sk));
}
EVENT_BENCHMARK(BM_Sign);

}  // namespace

BENCHMARK_MAIN();
