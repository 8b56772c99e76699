// Filter matching runs once per live subscription for every accepted event,
// so its cost multiplies; reading runs once per filter of every REQ.
//
//   cmake --build <dir> --target benchmarks && <dir>/filter_bench

#include <benchmark/benchmark.h>

#include <string>

#include "nostr/filter.hpp"

namespace {

using namespace nostr;

template <class T>
T bytesOf(uint8_t seed) {
  T v;
  for (size_t i = 0; i < v.bytes.size(); ++i) v.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return v;
}

std::string hexOf(uint8_t seed) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytesOf<PubKey>(seed).bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// A typical feed subscription: ten followed authors, three kinds, and two
// tag conditions.
Filter feedFilter() {
  Filter f;
  f.authors.emplace();
  for (uint8_t i = 0; i < 10; ++i) f.authors->push_back(bytesOf<PubKey>(i));
  f.kinds = std::vector<Kind>{1, 6, 7};
  f.tags["t"] = {"nostr", "bitcoin", "relay"};
  f.tags["p"] = {hexOf(100), hexOf(101)};
  f.since = 1000;
  return f;
}

// An event by the last listed author whose matching tags sit at the end of
// eight others, so every condition walks its list to the end.
Event feedEvent() {
  Event e;
  e.id = bytesOf<ID>(200);
  e.pubkey = bytesOf<PubKey>(9);
  e.createdAt = 2000;
  e.kind = 7;
  for (uint8_t i = 0; i < 6; ++i) e.tags.push_back({"e", hexOf(50 + i), "wss://relay.example.com"});
  e.tags.push_back({"p", hexOf(60)});
  e.tags.push_back({"t", "other"});
  e.tags.push_back({"p", hexOf(101)});
  e.tags.push_back({"t", "relay"});
  e.content = "+";
  return e;
}

void BM_MatchesHit(benchmark::State& state) {
  const Filter f = feedFilter();
  const Event e = feedEvent();
  for (auto _ : state) benchmark::DoNotOptimize(Matches(f, e));
}
BENCHMARK(BM_MatchesHit);

// The common case for a live subscription: the author is not followed.
void BM_MatchesMissOnAuthor(benchmark::State& state) {
  const Filter f = feedFilter();
  Event e = feedEvent();
  e.pubkey = bytesOf<PubKey>(77);
  for (auto _ : state) benchmark::DoNotOptimize(Matches(f, e));
}
BENCHMARK(BM_MatchesMissOnAuthor);

// Everything passes but the last tag condition.
void BM_MatchesMissOnTag(benchmark::State& state) {
  const Filter f = feedFilter();
  Event e = feedEvent();
  e.tags.back()[1] = "unrelated";
  for (auto _ : state) benchmark::DoNotOptimize(Matches(f, e));
}
BENCHMARK(BM_MatchesMissOnTag);

void BM_UnmarshalJSON(benchmark::State& state) {
  const std::string json = MarshalJSON(feedFilter());
  for (auto _ : state) {
    Filter f;
    auto st = UnmarshalJSON(f, json);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_UnmarshalJSON);

void BM_MarshalJSON(benchmark::State& state) {
  const Filter f = feedFilter();
  for (auto _ : state) benchmark::DoNotOptimize(MarshalJSON(f));
}
BENCHMARK(BM_MarshalJSON);

}  // namespace

BENCHMARK_MAIN();
