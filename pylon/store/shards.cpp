#include "pylon/store/shards.hpp"

#include <filesystem>

#include <fmt/core.h>

namespace pylon {
namespace {

// Not a tenant's name: those always hold "__".
constexpr const char* kPlacementTable = "pylon_placement";
constexpr std::string_view kEventsSuffix = "__events";

}  // namespace

Shards::Shards(std::string dataDir, size_t perShard, DatabaseOptions files)
    : dataDir_(std::move(dataDir)), perShard_(perShard == 0 ? 1 : perShard), files_(files) {}

std::string Shards::FileOf(const std::string& dataDir, size_t shard) {
  return shard == 0 ? dataDir + "/db" : fmt::format("{}/db.{}", dataDir, shard);
}

base::Result<std::shared_ptr<Database>> Shards::open(size_t shard) {
  if (open_.size() <= shard) open_.resize(shard + 1);
  if (!open_[shard]) {
    auto db = Database::Open(FileOf(dataDir_, shard), files_);
    if (!db) return base::Fail(db.error());
    open_[shard] = std::move(*db);
  }
  return open_[shard];
}

base::Status Shards::loadPlacement() {
  if (loaded_) return {};
  auto db = open(0);
  if (!db) return base::Fail(db.error());
  // The table, and the adoption of tenants that are in DATA/db without a
  // row (made before there was placement), in one transaction.
  auto st = (*db)->Write([&](Connection& conn) -> base::Status {
    if (auto st = conn.Exec(fmt::format(
            "CREATE TABLE IF NOT EXISTS {} (tenant TEXT PRIMARY KEY, shard INTEGER NOT NULL)",
            kPlacementTable));
        !st)
      return st;
    return conn.Exec(fmt::format(
        "INSERT OR IGNORE INTO {0} (tenant, shard) SELECT substr(name, 1, length(name) - {1}), 0 "
        "FROM sqlite_master WHERE type = 'table' AND length(name) > {1} AND substr(name, -{1}) = "
        "'{2}'",
        kPlacementTable, kEventsSuffix.size(), kEventsSuffix));
  });
  if (!st) return base::Fail(base::Wrap("failed to read tenant placement: ", st.error()));

  auto lease = (*db)->Acquire();
  if (!lease) return base::Fail(lease.error());
  auto rows = (*lease)->Prepare(fmt::format("SELECT tenant, shard FROM {}", kPlacementTable));
  if (!rows) return base::Fail(rows.error());
  for (;;) {
    auto row = rows->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    const size_t shard = static_cast<size_t>(rows->ColumnInt(1));
    placement_.emplace(std::string(rows->ColumnText(0)), shard);
    if (counts_.size() <= shard) counts_.resize(shard + 1);
    ++counts_[shard];
  }
  loaded_ = true;
  return {};
}

base::Result<std::shared_ptr<Database>> Shards::ForTenant(const std::string& tenant,
                                                          std::optional<size_t> hint) {
  base::MutexLock lock(mu_);
  if (auto st = loadPlacement(); !st) return base::Fail(st.error());
  if (auto it = placement_.find(tenant); it != placement_.end()) return open(it->second);

  size_t shard = 0;
  if (hint && (*hint >= counts_.size() || counts_[*hint] < perShard_)) {
    shard = *hint;
  } else {
    while (shard < counts_.size() && counts_[shard] >= perShard_) ++shard;
  }
  auto db = open(shard);
  if (!db) return base::Fail(db.error());
  auto home = open(0);
  auto st = (*home)->Write([&](Connection& conn) -> base::Status {
    auto ins = conn.Prepare(
        fmt::format("INSERT OR IGNORE INTO {} (tenant, shard) VALUES (?, ?)", kPlacementTable));
    if (!ins) return base::Fail(ins.error());
    ins->BindText(1, tenant);
    ins->BindInt(2, static_cast<int64_t>(shard));
    auto done = ins->Step();
    if (!done) return base::Fail(done.error());
    return {};
  });
  if (!st) return base::Fail(base::Wrap("failed to place tenant: ", st.error()));
  placement_.emplace(tenant, shard);
  if (counts_.size() <= shard) counts_.resize(shard + 1);
  ++counts_[shard];
  return db;
}

size_t Shards::PlacedCount() {
  base::MutexLock lock(mu_);
  if (!loadPlacement()) return 0;
  return placement_.size();
}

std::optional<size_t> Shards::ShardOf(const std::string& tenant) {
  base::MutexLock lock(mu_);
  if (!loadPlacement()) return std::nullopt;
  auto it = placement_.find(tenant);
  if (it == placement_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::vector<std::shared_ptr<Database>>> Shards::All() {
  base::MutexLock lock(mu_);
  if (auto st = loadPlacement(); !st) return base::Fail(st.error());
  std::vector<std::shared_ptr<Database>> out;
  for (size_t shard = 0; shard < counts_.size() || shard == 0; ++shard) {
    if (shard > 0 && !std::filesystem::exists(FileOf(dataDir_, shard))) continue;
    auto db = open(shard);
    if (!db) return base::Fail(db.error());
    out.push_back(std::move(*db));
  }
  return out;
}

std::vector<std::shared_ptr<Database>> Shards::Opened() {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Database>> out;
  for (const auto& db : open_)
    if (db) out.push_back(db);
  return out;
}

}  // namespace pylon
