// What the store's writer costs per published event, without the network:
// events shaped like the load generator's (kind 1, ~300 bytes of content,
// 3 to 6 tags, 32 authors, times spread over a week) are saved through
// EventStore::SaveEventAsync with a fixed number in flight, as many
// pipelining clients would, on a tenant that already holds --preload
// events. Reports events per second, the writer thread's CPU per event,
// the bytes the process wrote and read per event (WAL frames and
// checkpoints), and the commits.
//
//   writer_bench [--preload=N] [--events=N] [--inflight=N] [--dir=PATH]
//                [--no_fts] [--drop=INDEX[,INDEX...]] [--relaxed]
//                [--writer_cache=PAGES] [--writer_mmap=BYTES]
//                [--create_tags_index=NAME:COLUMNS] [--writer_pragma=TEXT]
//                [--checkpoint_pages=N]
//
// --drop removes indexes of the tenant after its tables are made (to see
// what each costs; the store still answers, only slower).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fmt/core.h>

#include "bench/publish_shapes.hpp"
#include "bench/save_all.hpp"
#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/events.hpp"

namespace {

struct Flags {
  int64_t preload = 100'000;
  int64_t events = 50'000;
  int64_t inflight = 256;
  std::string dir;
  bool fts = true;
  bool relaxed = false;
  std::vector<std::string> drop;
  int64_t writerCache = 0;           // pages; 0 keeps the writer's own
  int64_t writerMmap = -1;           // bytes; -1 keeps the writer's own
  std::vector<std::string> create;   // "name:columns" indexes on event_tags
  std::vector<std::string> pragmas;  // run on the writer's connection
  int checkpointPages = 0;           // 0: the default
} flags;

// CPU seconds of the process's thread named `name`.
double threadCPU(const std::string& name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream in(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
      in >> field;
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return total;
}

// Bytes written and read by the process's system calls so far.
std::pair<int64_t, int64_t> processIO() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0, wchar = 0, rchar = 0;
  while (io >> key >> value) {
    if (key == "wchar:") wchar = value;
    if (key == "rchar:") rchar = value;
  }
  return {wchar, rchar};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value("preload"))
      flags.preload = std::stoll(*v);
    else if (auto v = value("events"))
      flags.events = std::stoll(*v);
    else if (auto v = value("inflight"))
      flags.inflight = std::stoll(*v);
    else if (auto v = value("dir"))
      flags.dir = *v;
    else if (auto v = value("writer_cache"))
      flags.writerCache = std::stoll(*v);
    else if (auto v = value("writer_mmap"))
      flags.writerMmap = std::stoll(*v);
    else if (auto v = value("create_tags_index"))
      flags.create.push_back(*v);
    else if (auto v = value("writer_pragma"))
      flags.pragmas.push_back(*v);
    else if (auto v = value("checkpoint_pages"))
      flags.checkpointPages = std::stoi(*v);
    else if (auto v = value("drop")) {
      std::stringstream in(*v);
      std::string name;
      while (std::getline(in, name, ',')) flags.drop.push_back(name);
    } else if (a == "--no_fts")
      flags.fts = false;
    else if (a == "--relaxed")
      flags.relaxed = true;
    else {
      fmt::print(stderr, "unknown flag {}\n", a);
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  std::string dir = flags.dir;
  if (dir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "pylon-writer-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  pylon::DatabaseOptions options;
  if (flags.relaxed) options.durability = pylon::Durability::kRelaxed;
  if (flags.checkpointPages > 0) options.checkpointPages = flags.checkpointPages;
  auto db = pylon::Database::Open(dir + "/db", options);
  if (!db) {
    fmt::print(stderr, "open: {}\n", db.error().Text());
    return 1;
  }
  pylon::SqliteEventStore store(nullptr, pylon::Schema{"bench"}, pylon::Broadcaster{}, *db);
  if (!flags.fts) store.TEST_DisableFullText();
  if (auto st = store.Init(); !st) {
    fmt::print(stderr, "init: {}\n", st.error().Text());
    return 1;
  }
  for (const std::string& name : flags.drop) {
    auto st = (*db)->Write([&](pylon::Connection& c) {
      return c.Exec("DROP INDEX IF EXISTS " + store.schema().Quoted(name));
    });
    if (!st) fmt::print(stderr, "drop {}: {}\n", name, st.error().Text());
  }

  for (const std::string& index : flags.create) {
    const auto colon = index.find(':');
    auto st = (*db)->Write([&](pylon::Connection& c) {
      return c.Exec("CREATE INDEX " + store.schema().Quoted(index.substr(0, colon)) + " ON " +
                    store.schema().Quoted("event_tags") + "(" + index.substr(colon + 1) + ")");
    });
    if (!st) fmt::print(stderr, "create {}: {}\n", index, st.error().Text());
  }
  for (const std::string& pragma : flags.pragmas) {
    auto st = (*db)->Write([&](pylon::Connection& c) { return c.Exec("PRAGMA " + pragma); });
    if (!st) fmt::print(stderr, "pragma {}: {}\n", pragma, st.error().Text());
  }
  if (flags.writerCache > 0) {
    // Runs on the writer's own connection.
    auto st = (*db)->Write([&](pylon::Connection& c) {
      return c.Exec("PRAGMA cache_size=" + std::to_string(flags.writerCache));
    });
    if (!st) fmt::print(stderr, "cache_size: {}\n", st.error().Text());
  }

  if (flags.writerMmap >= 0) {
    auto st = (*db)->Write([&](pylon::Connection& c) {
      return c.Exec("PRAGMA mmap_size=" + std::to_string(flags.writerMmap));
    });
    if (!st) fmt::print(stderr, "mmap_size: {}\n", st.error().Text());
  }

  bench::PublishShapes shapes(42, 1000, 50);
  std::vector<nostr::Event> preload, measured;
  for (int64_t i = 0; i < flags.preload; ++i) preload.push_back(shapes.Next());
  for (int64_t i = 0; i < flags.events; ++i) measured.push_back(shapes.Next());
  bench::SaveAll(store, preload, flags.inflight);
  (void)(*db)->Checkpoint();  // a bench: a failed checkpoint only moves the figures

  // The WAL's size, sampled while the events are saved.
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> walMax{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir + "/db-wal", ec);
      if (!ec && static_cast<int64_t>(size) > walMax.load())
        walMax.store(static_cast<int64_t>(size));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu0 = threadCPU("db-writer");
  const auto [w0, r0] = processIO();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> latencies;
  bench::SaveAll(store, measured, flags.inflight, &latencies);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = threadCPU("db-writer") - cpu0;
  const auto [w1, r1] = processIO();
  sampling.store(false);
  sampler.join();
  const double n = static_cast<double>(flags.events);
  fmt::print(
      "{{\"preload\":{},\"events\":{},\"inflight\":{},\"fts\":{},\"dropped\":{},\"events_per_s\":"
      "{:.0f},\"writer_cpu_us_per_event\":{:.1f},\"writer_cores\":{:.2f},\"written_kb_per_event\":"
      "{:.1f},\"read_kb_per_event\":{:.1f},\"wal_max_mb\":{:.1f},\"answer_ms\":{{\"p50\":{:.2f},"
      "\"p99\":{:.2f},\"max\":{:.2f}}}}}\n",
      flags.preload, flags.events, flags.inflight, flags.fts, flags.drop.size(), n / secs,
      cpu * 1e6 / n, cpu / secs, static_cast<double>(w1 - w0) / n / 1024,
      static_cast<double>(r1 - r0) / n / 1024, static_cast<double>(walMax.load()) / (1 << 20),
      percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  if (flags.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
