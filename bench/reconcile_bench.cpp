// What set reconciliation costs the server on a tenant that stores N
// events, through the tenant's own path: a member's NEG-OPEN builds the
// item set (the read policy, the item budgets, the sealed vector) and
// answers the client's first message; then a client that lacks every 100th
// stored event and holds N/100 the relay lacks reconciles to the end (our
// own engine as the client, with a 60,000-byte frame limit, as common
// client libraries use).
//
// Events have the load generator's shape: kind 1, ~300 bytes of content,
// 3 to 6 tags, 32 authors, times spread at random over a week, so that
// the order of times is not the order of storage. Ids are real; the
// signatures are random bytes, which the store neither checks nor needs.
//
//   reconcile_bench [--events=100000,1000000] [--runs=3] [--dir=PATH]
//                   [--database_url=postgresql://...]
//                   [--filter={"kinds":[1]}]
//
// One JSON line per size: the first reply (building the set and answering
// the first message) and its cost per item, the server's time for the
// whole reconciliation, rounds, bytes each way (binary, half the hex) and
// the floor (32 bytes per differing id), the medians over --runs, and the
// database file's size. --dir keeps the database for later runs: a tenant
// already holding its events is not loaded again.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/publish_shapes.hpp"
#include "bench/save_all.hpp"
#include "hearth/negentropy.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "nostr/negentropy/negentropy.hpp"
#include "pylon/host/instance.hpp"
#include "pylon/store/open_backend.hpp"

namespace {

namespace neg = nostr::negentropy;
using Clock = std::chrono::steady_clock;

constexpr size_t kDropEvery = 100;
constexpr uint64_t kClientFrameLimit = 60000;
constexpr int64_t kInflight = 256;

struct Flags {
  std::vector<int64_t> sizes = {100'000, 1'000'000};
  int runs = 3;
  std::string dir;
  std::string databaseUrl;  // a PostgreSQL database instead of SQLite files in dir
  nostr::Filter filter{.kinds = std::vector<nostr::Kind>{1}};
} flags;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "reconcile_bench: {}\n", why);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Run {
  double firstReplyMs = 0, serverMs = 0, up = 0, down = 0, rounds = 0, found = 0, items = 0;
};

Run reconcileOnce(pylon::Instance& inst, const nostr::PubKey& member, neg::Vector& client) {
  Run r;
  const hearth::Context ctx = hearth::Context::Background().WithHTTPAuth(member);
  neg::Negentropy c(client, kClientFrameLimit);
  std::string message = c.Start();
  r.up += static_cast<double>(message.size()) / 2;

  const auto t0 = Clock::now();
  auto charge = std::make_unique<hearth::ItemCharge>(
      std::make_shared<hearth::ItemBudget>(inst.relay().Options.MaxReconcileItems),
      hearth::ProcessReconcileBudget());
  auto server = inst.relay().startNegentropySession(ctx, flags.filter, charge.get());
  if (!server) die("NEG-OPEN refused: " + server.error().Text());
  neg::Negentropy s(**server, neg::kRelayFrameSizeLimit);
  auto reply = s.Reconcile(message);
  r.firstReplyMs = ms(t0);
  r.serverMs = r.firstReplyMs;
  r.items = static_cast<double>((*server)->Size());

  std::vector<nostr::ID> haves, haveNots;
  for (;;) {
    if (!reply) die("server: " + reply.error().Text());
    r.down += static_cast<double>(reply->size()) / 2;
    ++r.rounds;
    auto next = c.Reconcile(*reply, &haves, &haveNots);
    if (!next) die("client: " + next.error().Text());
    if (next->empty()) break;
    r.up += static_cast<double>(next->size()) / 2;
    const auto t1 = Clock::now();
    reply = s.Reconcile(*next);
    r.serverMs += ms(t1);
  }
  r.found = static_cast<double>(haves.size() + haveNots.size());
  return r;
}

std::string tenantFile(const std::string& host, const std::string& schema,
                       const nostr::SecretKey& secret, const nostr::PubKey& owner) {
  return fmt::format("host = \"{}\"\nschema = \"{}\"\nsecret = \"{}\"\n\n[info]\npubkey = \"{}\"\n",
                     host, schema, nostr::Hex(secret), nostr::Hex(owner));
}

void benchSize(int64_t size, const std::string& dir, pylon::StoreBackend& backend) {
  std::mt19937_64 keys(static_cast<uint64_t>(size));
  auto key = [&] {
    nostr::SecretKey sk;
    for (;;) {
      for (auto& b : sk.bytes) b = static_cast<uint8_t>(keys());
      if (!nostr::GetPublicKey(sk).IsZero()) return sk;
    }
  };
  const nostr::SecretKey relayKey = key(), ownerKey = key();
  const nostr::PubKey owner = nostr::GetPublicKey(ownerKey);
  const std::string name = fmt::format("neg{}.toml", size);
  const std::string configDir = dir + "/config";
  std::filesystem::create_directories(configDir);
  std::ofstream(configDir + "/" + name)
      << tenantFile(fmt::format("neg{}.test", size), fmt::format("neg_{}", size), relayKey, owner);
  auto inst = pylon::MakeInstance(
      configDir, name,
      pylon::HostResources{
          [&](const std::string& tenant, std::shared_ptr<const pylon::Config> config,
              pylon::Broadcaster broadcast, pylon::StoreOptions options) {
            return backend.OpenStore(tenant, std::move(config), std::move(broadcast),
                                     std::move(options), std::nullopt);
          },
          [&](const std::string& sha256) { return backend.AnyTenantListsBlob(sha256); },
          dir + "/media",
          {}},
      nullptr);
  if (!inst) die("tenant: " + inst.error().Text());
  pylon::EventStore& store = (*inst)->events();

  bench::PublishShapes shapes(static_cast<uint64_t>(size), 2000, 5);
  std::vector<nostr::Event> events;
  events.reserve(static_cast<size_t>(size));
  for (int64_t i = 0; i < size; ++i) events.push_back(shapes.Next());
  nostr::Filter kind1;
  kind1.kinds = std::vector<nostr::Kind>{1};
  const int64_t have = store.CountEvents(kind1).value_or(0);
  if (have < size) {
    fmt::print(stderr, "loading {} events ...\n", size - have);
    const auto t0 = Clock::now();
    bench::SaveAll(store, events, kInflight);
    if (auto st = store.Settle(); !st) die("settle: " + st.error().Text());
    fmt::print(stderr, "loaded in {:.1f} s\n", ms(t0) / 1000);
  }

  // The client: the stored set without every kDropEvery-th event, and as
  // many events the relay lacks.
  neg::Vector client(static_cast<size_t>(size + size / kDropEvery));
  for (size_t i = 0; i < events.size(); ++i)
    if (i % kDropEvery != 0) client.Insert(events[i].createdAt, events[i].id);
  for (int64_t i = 0; i < size / static_cast<int64_t>(kDropEvery); ++i) {
    const nostr::Event ev = shapes.Next();
    client.Insert(ev.createdAt, ev.id);
  }
  client.Seal();
  const double floor = static_cast<double>(2 * (size / kDropEvery) * 32);
  events.clear();
  events.shrink_to_fit();

  std::vector<double> first, server;
  Run last;
  for (int i = 0; i < flags.runs; ++i) {
    last = reconcileOnce(**inst, owner, client);
    first.push_back(last.firstReplyMs);
    server.push_back(last.serverMs);
  }
  (*inst)->Cleanup();
  std::error_code ec;
  const auto fileBytes = std::filesystem::file_size(dir + "/db", ec);
  fmt::print(
      "{{\"events\":{},\"items\":{:.0f},\"first_reply_ms\":{:.1f},\"per_item_us\":{:.3f},"
      "\"diff_server_ms\":{:.1f},\"rounds\":{:.0f},\"bytes_up\":{:.0f},\"bytes_down\":{:.0f},"
      "\"floor_bytes\":{:.0f},\"over_floor\":{:.3f},\"ids_found\":{:.0f},\"db_mb\":{:.1f},"
      "\"runs\":{},\"filter\":{}}}\n",
      size, last.items, median(first), median(first) * 1000 / last.items, median(server),
      last.rounds, last.up, last.down, floor, (last.up + last.down) / floor, last.found,
      static_cast<double>(fileBytes) / 1e6, flags.runs, nostr::String(flags.filter));
  std::fflush(stdout);
}

void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (a.starts_with(prefix)) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("events")) {
      flags.sizes.clear();
      std::stringstream in(*v);
      std::string n;
      while (std::getline(in, n, ',')) flags.sizes.push_back(std::stoll(n));
    } else if (auto v = value("runs")) {
      flags.runs = std::max(1, std::stoi(*v));
    } else if (auto v = value("dir")) {
      flags.dir = *v;
    } else if (auto v = value("database_url")) {
      flags.databaseUrl = *v;
    } else if (auto v = value("filter")) {
      flags.filter = {};
      if (!nostr::UnmarshalJSON(flags.filter, *v)) die("bad filter " + *v);
    } else {
      die("unknown flag " + a);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  std::string dir = flags.dir;
  const bool ownDir = dir.empty();
  if (ownDir) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "pylon-reconcile-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  std::filesystem::create_directories(dir + "/media");
  {
    auto backend = pylon::OpenBackend({.databaseUrl = flags.databaseUrl, .dataDir = dir});
    if (!backend) die("backend: " + backend.error().Text());
    for (int64_t size : flags.sizes) benchSize(size, dir, **backend);
    (*backend)->Close();
  }
  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
