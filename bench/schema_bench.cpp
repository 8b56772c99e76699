// The cost of a tenant's tables as a database file fills up: creates
// tenants one after another in one file (tables, indexes, full-text table
// and triggers, as a tenant's first start does) and reports the time per
// tenant over each step of `step` tenants, then the first query of a new
// connection on the full file (SQLite reads the whole schema there).
//
//   schema_bench [tenants=1000] [step=100]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "nostr/filter.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/events.hpp"
#include "pylon/store/schema.hpp"

int main(int argc, char** argv) {
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int step = argc > 2 ? std::atoi(argv[2]) : 100;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("schema-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  auto db = pylon::Database::Open((dir / "db").string());
  if (!db) return 1;
  auto config = std::make_shared<const pylon::Config>();
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (int i = 0; i < tenants; ++i) {
    pylon::SqliteEventStore store(config, pylon::Schema{fmt::format("t{:05}", i)}, nullptr, *db);
    if (auto st = store.Init(); !st) {
      fmt::print(stderr, "{}\n", st.error().Text());
      return 1;
    }
    (void)store.CountEvents(nostr::Filter{});
    if ((i + 1) % step == 0) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      fmt::print("tenants {:5}-{:5}: {:7.2f} ms per tenant\n", i + 2 - step, i + 1, ms / step);
      t0 = Clock::now();
    }
  }
  db->reset();
  auto fresh = pylon::Database::Open((dir / "db").string());
  t0 = Clock::now();
  {
    pylon::SqliteEventStore store(config, pylon::Schema{"t00000"}, nullptr, *fresh);
    (void)store.CountEvents(nostr::Filter{});
  }
  fmt::print("first query of a new connection on {} tenants: {:.1f} ms\n", tenants,
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  std::filesystem::remove_all(dir);
  return 0;
}
