// Event store benchmarks on a disk-backed database in a temporary folder.
//
//   ingest/*   events per second through SaveEvent and StoreEvent with the
//              real tenant schema, beside bare loops of the same INSERT
//              statements (one transaction per event, and batched) as the
//              ceiling that SQLite itself allows.
//   reconcile/stored_1pct
//              what a NEG-OPEN costs the server on that tenant: every id
//              and time read from the store into a sealed item vector
//              (load_ms), then a whole reconciliation against a client
//              holding the same set with 1 % on one side only (server_ms in
//              all, bytes each way, round trips, ids found).
//   query/*    latency (median and p99, microseconds) of typical filters on
//              a tenant holding --store_events events, with the query plan
//              (EXPLAIN QUERY PLAN) printed once per query and its verdict
//              in the label.
//
// Own flags (the rest go to Google Benchmark):
//   --store_events=N    events stored before the query benchmarks (1000000)
//   --store_ingest=N    events per ingestion benchmark (100000)
//   --store_queries=N   iterations per query benchmark (1000)
//   --store_tag_pool=N  ids kind 1 notes point at with "e" tags (2000)
//   --store_dir=PATH    folder for the database (a new temporary folder)
//
// Events are generated deterministically: 1000 authors, mostly kind 1 notes
// (each with one or two "e" tags drawn from a pool of ids, as the load
// generator publishes them) and kind 7 reactions with "e" and "p" tags of
// recent events, a few replaceable and
// addressable kinds, contents drawn from a 2000-word vocabulary. Ids are real
// (SHA-256 of the canonical form); signatures are random bytes, since the
// store neither checks nor needs them.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "nostr/negentropy/negentropy.hpp"
#include "nostr/negentropy/vector.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/events.hpp"
#include "pylon/store/query.hpp"
#include "pylon/store/tags_json.hpp"

namespace {

struct Flags {
  int64_t events = 1'000'000;
  int64_t ingest = 100'000;
  int64_t queries = 1000;
  int64_t tagPool = 2000;
  std::string dir;
} flags;

constexpr int kAuthors = 1000;
constexpr int kVocabulary = 2000;
constexpr nostr::Timestamp kEpoch = 1'700'000'000;

class Corpus {
 public:
  explicit Corpus(uint64_t seed) : rng_(seed) {
    for (int i = 1; i <= kAuthors; ++i) {
      nostr::SecretKey sk;
      sk.bytes[31] = static_cast<uint8_t>(i);
      sk.bytes[30] = static_cast<uint8_t>(i >> 8);
      authors_.push_back(nostr::GetPublicKey(sk));
    }
    const char* syllables[] = {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "vu", "ze",
                               "bo", "da", "fe", "gi", "ho", "ju", "ly", "my", "ne", "qu"};
    std::mt19937_64 wordRng(7);
    while (vocab_.size() < kVocabulary) {
      std::string w;
      int n = 2 + static_cast<int>(wordRng() % 3);
      for (int i = 0; i < n; ++i) w += syllables[wordRng() % 20];
      if (std::find(vocab_.begin(), vocab_.end(), w) == vocab_.end()) vocab_.push_back(w);
    }
    std::mt19937_64 poolRng(11);
    for (int64_t i = 0; i < flags.tagPool; ++i) {
      std::string id(64, '0');
      for (char& c : id) c = "0123456789abcdef"[poolRng() % 16];
      pool_.push_back(std::move(id));
    }
  }

  nostr::Event Next() {
    nostr::Event ev;
    ev.pubkey = authors_[rng_() % kAuthors];
    ev.createdAt = kEpoch + static_cast<nostr::Timestamp>(count_) / 4 +
                   static_cast<nostr::Timestamp>(rng_() % 60);
    int pick = static_cast<int>(rng_() % 100);
    ev.kind = pick < 60   ? 1
              : pick < 85 ? 7
              : pick < 95 ? 6
              : pick < 97 ? 3
              : pick < 98 ? 10002
                          : 30023;
    if (!recent_.empty() && (ev.kind == 7 || ev.kind == 6 || pick % 3 == 0)) {
      const nostr::ID& target = recent_[rng_() % recent_.size()];
      ev.tags.push_back({"e", nostr::Hex(target), "", "root"});
      ev.tags.push_back({"p", nostr::Hex(authors_[rng_() % kAuthors])});
    }
    // Notes also point at ids of a fixed pool, as the load generator's do:
    // one value then matches events all over the table.
    if (ev.kind == 1) {
      ev.tags.push_back({"e", pool_[rng_() % pool_.size()]});
      if (rng_() % 2 == 0) ev.tags.push_back({"e", pool_[rng_() % pool_.size()]});
    }
    if (ev.kind == 1 && pick % 4 == 0) ev.tags.push_back({"t", vocab_[rng_() % 50]});
    if (ev.kind == 30023) ev.tags.push_back({"d", "article-" + std::to_string(rng_() % 20)});
    if (ev.kind == 7) {
      ev.content = "+";
    } else {
      int words = 6 + static_cast<int>(rng_() % 12);
      for (int i = 0; i < words; ++i) {
        if (i > 0) ev.content += ' ';
        ev.content += vocab_[rng_() % kVocabulary];
      }
    }
    ev.id = nostr::GetID(ev);
    for (auto& b : ev.sig) b = static_cast<uint8_t>(rng_());
    if (count_ % 16 == 0) {
      if (recent_.size() < 4096)
        recent_.push_back(ev.id);
      else
        recent_[rng_() % recent_.size()] = ev.id;
    }
    ++count_;
    return ev;
  }

  const nostr::PubKey& Author(size_t i) const { return authors_[i % kAuthors]; }
  const std::string& Word(size_t i) const { return vocab_[i % kVocabulary]; }
  const std::vector<nostr::ID>& Referenced() const { return recent_; }
  const std::string& Pooled(size_t i) const { return pool_[i % pool_.size()]; }

 private:
  std::mt19937_64 rng_;
  std::vector<nostr::PubKey> authors_;
  std::vector<std::string> vocab_;
  std::vector<nostr::ID> recent_;  // ids that later events tag with "e"
  std::vector<std::string> pool_;  // --store_tag_pool ids that notes tag with "e"
  uint64_t count_ = 0;
};

std::string& dataDir() {
  static std::string dir = [] {
    if (!flags.dir.empty()) {
      std::filesystem::create_directories(flags.dir);
      return flags.dir;
    }
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "pylon-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return tmpl;
  }();
  return dir;
}

const std::shared_ptr<pylon::Database>& db() {
  static std::shared_ptr<pylon::Database> d = [] {
    auto opened = pylon::Database::Open(dataDir() + "/db");
    if (!opened) {
      fmt::print(stderr, "open: {}\n", opened.error().Text());
      std::exit(1);
    }
    return *opened;
  }();
  return d;
}

std::unique_ptr<pylon::SqliteEventStore> newStore(const std::string& name) {
  auto store = std::make_unique<pylon::SqliteEventStore>(nullptr, pylon::Schema{name},
                                                         pylon::Broadcaster{}, db());
  if (auto st = store->Init(); !st) {
    fmt::print(stderr, "init {}: {}\n", name, st.error().Text());
    std::exit(1);
  }
  return store;
}

const std::vector<nostr::Event>& ingestEvents() {
  static std::vector<nostr::Event> evs = [] {
    Corpus c(1);
    std::vector<nostr::Event> out;
    out.reserve(static_cast<size_t>(flags.ingest));
    for (int64_t i = 0; i < flags.ingest; ++i) out.push_back(c.Next());
    return out;
  }();
  return evs;
}

// ---- Ingestion

void BM_Save(benchmark::State& state, const char* tenant, bool viaStore) {
  static std::map<std::string, std::unique_ptr<pylon::SqliteEventStore>> stores;
  static std::mutex mu;
  pylon::SqliteEventStore* store;
  {
    std::lock_guard lock(mu);
    auto& s = stores[tenant];
    if (!s) s = newStore(tenant);
    store = s.get();
  }
  // Threads take events in turn, so that together they still store them
  // roughly in time order, as clients publishing at once would.
  const auto& evs = ingestEvents();
  const size_t stride = static_cast<size_t>(state.threads());
  size_t i = static_cast<size_t>(state.thread_index());
  int64_t failures = 0;
  for (auto _ : state) {
    const nostr::Event& ev = evs[i];
    i += stride;
    auto st = viaStore ? store->StoreEvent(ev) : store->SaveEvent(ev);
    if (!st) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  if (failures > 0) state.SetLabel(fmt::format("{} failures", failures));
}

struct Row {
  std::string id, pubkey, tags, sig;
  const nostr::Event* ev;
};

// The statements SaveEvent runs, with every value encoded beforehand: what
// is left is SQLite's own cost for the same rows, indexes and triggers.
void BM_BareInsert(benchmark::State& state, const char* tenant, int perTransaction) {
  auto store = newStore(tenant);
  const auto& evs = ingestEvents();
  std::vector<Row> rows;
  rows.reserve(evs.size());
  for (const auto& ev : evs)
    rows.push_back({nostr::Hex(ev.id), nostr::Hex(ev.pubkey), pylon::EncodeTags(ev.tags),
                    nostr::HexEncodeToString(ev.sig), &ev});
  auto conn = db()->Acquire();
  const std::string insertEvent =
      "INSERT INTO " + store->schema().Quoted("events") +
      " (id,created_at,kind,pubkey,content,tags,sig) VALUES (?,?,?,?,?,?,?)";
  const std::string insertTag = "INSERT INTO " + store->schema().Quoted("event_tags") +
                                " (event_id,key,value) VALUES (?,?,?)";
  size_t i = 0;
  int inTx = 0;
  std::optional<pylon::Transaction> tx;
  for (auto _ : state) {
    if (!tx) tx.emplace(std::move(*pylon::Transaction::Begin(**conn)));
    const Row& r = rows[i++];
    {
      auto st = (*conn)->Prepare(insertEvent);
      st->BindText(1, r.id);
      st->BindInt(2, r.ev->createdAt);
      st->BindInt(3, r.ev->kind);
      st->BindText(4, r.pubkey);
      st->BindText(5, r.ev->content);
      st->BindText(6, r.tags);
      st->BindText(7, r.sig);
      (void)st->Run();
    }
    for (const auto& tag : r.ev->tags) {
      if (!pylon::IsIndexedTag(tag)) continue;
      auto st = (*conn)->Prepare(insertTag);
      st->BindText(1, r.id);
      st->BindText(2, tag[0]);
      st->BindText(3, tag[1]);
      (void)st->Run();
    }
    if (++inTx == perTransaction) {
      (void)tx->Commit();
      tx.reset();
      inTx = 0;
    }
  }
  if (tx) (void)tx->Commit();
  state.SetItemsProcessed(state.iterations());
}

// ---- Queries

// The tenant the query benchmarks read, filled to --store_events events
// (an existing --store_dir database is topped up), and the generator that
// produced them, which knows the authors, words and tagged ids.
struct QueryData {
  std::unique_ptr<pylon::SqliteEventStore> store;
  Corpus corpus{2};
};

QueryData& queryData() {
  static QueryData* data = [] {
    auto* d = new QueryData;
    d->store = newStore("query");
    int64_t have = static_cast<int64_t>(d->store->CountEvents(nostr::Filter{}).value_or(0));
    for (int64_t i = 0; i < have && i < flags.events; ++i) (void)d->corpus.Next();
    if (have < flags.events) {
      fmt::print(stderr, "loading {} events into {} ...\n", flags.events - have, dataDir());
      auto t0 = std::chrono::steady_clock::now();
      // Generated in chunks, saved by several threads so that the writes
      // are committed in batches.
      constexpr int kLoaders = 8;
      constexpr int64_t kChunk = 8192;
      std::vector<nostr::Event> chunk;
      for (int64_t done = have; done < flags.events;) {
        chunk.clear();
        for (int64_t i = 0; i < kChunk && done + i < flags.events; ++i)
          chunk.push_back(d->corpus.Next());
        std::vector<std::thread> loaders;
        for (int t = 0; t < kLoaders; ++t)
          loaders.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); i < chunk.size(); i += kLoaders)
              (void)d->store->SaveEvent(chunk[i]);
          });
        for (auto& l : loaders) l.join();
        done += static_cast<int64_t>(chunk.size());
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      fmt::print(stderr, "loaded in {:.1f} s ({:.0f} events/s)\n", secs,
                 static_cast<double>(flags.events - have) / secs);
    }
    return d;
  }();
  return *data;
}

const Corpus& queryCorpus() { return queryData().corpus; }

std::string planOf(const pylon::SqliteEventStore& store, const nostr::Filter& f) {
  auto q = pylon::BuildQuery(store.schema(), f, f.limit, {.fullText = store.FTSAvailable()});
  if (!q) return "matches nothing";
  auto conn = store.db()->Acquire();
  auto st = (*conn)->Prepare("EXPLAIN QUERY PLAN " + q->sql);
  if (!st) return st.error().Text();
  std::string plan;
  while (st->Step().value_or(false)) {
    if (!plan.empty()) plan += " | ";
    plan += st->ColumnText(3);
  }
  return plan;
}

// How the plan reaches the events table: "index search" when some step
// looks rows up through an index (or the primary key, or the full-text
// index), "index scan" when it only walks an index in order and filters,
// "full scan" when it reads the table in storage order.
std::string verdict(const std::string& plan, const std::string& events) {
  bool search = false, indexScan = false, fullScan = false;
  size_t pos = 0;
  while (pos <= plan.size()) {
    size_t end = plan.find(" | ", pos);
    if (end == std::string::npos) end = plan.size();
    std::string_view step(plan.data() + pos, end - pos);
    if (step.starts_with("SEARCH ") || step.find("VIRTUAL TABLE INDEX") != std::string_view::npos)
      search = true;
    if (step == "SCAN " + events) fullScan = true;
    if (step.starts_with("SCAN " + events + " USING")) indexScan = true;
    pos = end + 3;
  }
  return fullScan ? "full scan" : search ? "index search" : indexScan ? "index scan" : "no index";
}

using MakeFilter = nostr::Filter (*)(std::mt19937_64&);

void BM_Query(benchmark::State& state, const char* name, MakeFilter make) {
  auto& store = *queryData().store;
  std::mt19937_64 rng(42);
  {
    auto sample = make(rng);
    std::string plan = planOf(store, sample);
    fmt::print(stderr, "plan {}: {}\n", name, plan);
    state.SetLabel(verdict(plan, store.schema().Prefix("events")));
  }
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(flags.queries));
  int64_t rows = 0;
  for (auto _ : state) {
    nostr::Filter f = make(rng);
    auto t0 = std::chrono::steady_clock::now();
    store.QueryEvents(f, 0, [&](const nostr::Event& ev) {
      benchmark::DoNotOptimize(ev.id);
      ++rows;
      return true;
    });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    micros.push_back(s * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  double total = 0;
  for (double m : micros) total += m;
  if (rows > 0) state.counters["us_per_row"] = total / static_cast<double>(rows);
}

nostr::Filter authorKinds(std::mt19937_64& rng) {
  nostr::Filter f;
  f.authors = std::vector<nostr::PubKey>{queryCorpus().Author(rng())};
  f.kinds = std::vector<nostr::Kind>{1, 6};
  f.limit = 100;
  return f;
}

nostr::Filter eTag(std::mt19937_64& rng) {
  const auto& ref = queryCorpus().Referenced();
  nostr::Filter f;
  f.tags["e"] = {nostr::Hex(ref[rng() % ref.size()])};
  return f;
}

// One value of the pool, without a limit: every match, as the load
// generator's query asks.
nostr::Filter eTagPool(std::mt19937_64& rng) {
  nostr::Filter f;
  f.tags["e"] = {queryCorpus().Pooled(rng())};
  return f;
}

nostr::Filter tTagLimit(std::mt19937_64& rng) {
  nostr::Filter f;
  f.tags["t"] = {queryCorpus().Word(rng() % 50)};
  f.limit = 100;
  return f;
}

nostr::Filter kindsLimit(std::mt19937_64&) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{1};
  f.limit = 500;
  return f;
}

nostr::Filter rareKindLimit(std::mt19937_64&) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{30023};
  f.limit = 500;
  return f;
}

nostr::Filter searchTerm(std::mt19937_64& rng) {
  nostr::Filter f;
  f.search = queryCorpus().Word(rng());
  f.limit = 100;
  return f;
}

// The server's side of a reconciliation over the whole query tenant, from
// the store as a NEG-OPEN reads it.
void BM_ReconcileStored(benchmark::State& state) {
  namespace neg = nostr::negentropy;
  auto& store = *queryData().store;
  double loadSeconds = 0, serverSeconds = 0, up = 0, down = 0, rounds = 0, found = 0, items = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    neg::Vector server(30);
    store.QueryIDs(nostr::Filter{}, 0, [&](const pylon::EventStore::IDRow& r) {
      server.Insert(r.createdAt, r.id);
      return true;
    });
    server.Seal();
    const double load =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    loadSeconds += load;
    serverSeconds += load;
    items += static_cast<double>(server.Size());

    // The client lacks 0.5 % of the stored ids and holds as many others.
    std::mt19937_64 rng(3);
    neg::Vector client;
    for (const neg::Item& it : server.Items()) {
      if (rng() % 200 == 0) {
        nostr::ID other;
        for (auto& b : other.bytes) b = static_cast<uint8_t>(rng());
        client.Insert(it.timestamp, other);
      } else {
        client.Insert(it.timestamp, it.id);
      }
    }
    client.Seal();

    neg::Negentropy c(client, 0), s(server, neg::kRelayFrameSizeLimit);
    std::vector<nostr::ID> haves, haveNots;
    std::string message = c.Start();
    while (!message.empty()) {
      up += static_cast<double>(message.size()) / 2;
      const auto t1 = std::chrono::steady_clock::now();
      auto reply = s.Reconcile(message);
      serverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
      if (!reply) {
        state.SkipWithError(reply.error().Text().c_str());
        break;
      }
      down += static_cast<double>(reply->size()) / 2;
      ++rounds;
      message = *c.Reconcile(*reply, &haves, &haveNots);
    }
    found += static_cast<double>(haves.size() + haveNots.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["items"] = items / n;
  state.counters["load_ms"] = loadSeconds / n * 1000;
  state.counters["server_ms"] = serverSeconds / n * 1000;
  state.counters["bytes_up"] = up / n;
  state.counters["bytes_down"] = down / n;
  state.counters["round_trips"] = rounds / n;
  state.counters["ids_found"] = found / n;
}

int64_t parseFlag(const char* arg, const char* name, int64_t& out) {
  std::string prefix = std::string("--") + name + "=";
  if (std::string_view(arg).starts_with(prefix)) {
    out = std::stoll(arg + prefix.size());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (parseFlag(argv[i], "store_events", flags.events) ||
        parseFlag(argv[i], "store_ingest", flags.ingest) ||
        parseFlag(argv[i], "store_queries", flags.queries) ||
        parseFlag(argv[i], "store_tag_pool", flags.tagPool))
      continue;
    if (a.starts_with("--store_dir=")) {
      flags.dir = std::string(a.substr(12));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  const bool ownDir = flags.dir.empty();

  auto ingest = [](benchmark::internal::Benchmark* b, int threads = 1) {
    b->Iterations(flags.ingest / threads)->Unit(benchmark::kMicrosecond);
    if (threads > 1) b->Threads(threads)->UseRealTime();
  };
  ingest(benchmark::RegisterBenchmark("ingest/SaveEvent", BM_Save, "ingest_save", false));
  ingest(benchmark::RegisterBenchmark("ingest/StoreEvent", BM_Save, "ingest_store", true));
  ingest(benchmark::RegisterBenchmark("ingest/SaveEvent", BM_Save, "ingest_threads", false), 4);
  ingest(benchmark::RegisterBenchmark("ingest/BareInsert/tx_per_event", BM_BareInsert,
                                      "ingest_bare", 1));
  ingest(benchmark::RegisterBenchmark("ingest/BareInsert/tx_per_1000", BM_BareInsert,
                                      "ingest_batch", 1000));

  // Queries that read a large share of the table get fewer iterations.
  auto query = [](const char* name, MakeFilter make, int64_t divisor = 1) {
    benchmark::RegisterBenchmark(name, BM_Query, name, make)
        ->Iterations(std::max<int64_t>(10, flags.queries / divisor))
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  };
  auto queries = [&](const char* phase) {
    // Benchmark names must outlive registration: kept for the process.
    auto name = [&](const char* q) -> const std::string& {
      return *new std::string(fmt::format("{}/{}", phase, q));
    };
    query(name("author_kinds_limit100").c_str(), authorKinds);
    query(name("e_tag").c_str(), eTag);
    query(name("e_tag_pool").c_str(), eTagPool);
    query(name("t_tag_limit100").c_str(), tTagLimit);
    query(name("kinds_limit500").c_str(), kindsLimit, 20);
    query(name("rare_kind_limit500").c_str(), rareKindLimit, 20);
    query(name("search_limit100").c_str(), searchTerm);
  };
  // The plans SQLite picks without statistics (as the store runs), then
  // the same queries after ANALYZE, for comparison.
  queries("query");
  benchmark::RegisterBenchmark("reconcile/stored_1pct", BM_ReconcileStored)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "setup/ANALYZE",
      [](benchmark::State& state) {
        auto& store = *queryData().store;
        for (auto _ : state)
          (void)store.db()->Write([](pylon::Connection& c) { return c.Exec("ANALYZE"); });
      })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  queries("query_analyzed");

  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ownDir) std::filesystem::remove_all(dataDir());
  return 0;
}
