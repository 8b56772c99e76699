#pragma once
// The embedded backend: every tenant's tables in SQLite files in DATA,
// spread over shards (shards.hpp).
//
// Thread safety: every member may be called from any thread.

#include <memory>
#include <string>

#include "pylon/store/backend.hpp"
#include "pylon/store/database.hpp"
#include "pylon/store/shards.hpp"

namespace pylon {

class SqliteBackend final : public StoreBackend {
 public:
  // Opens nothing yet: the files open with the first tenant placed in
  // each.
  SqliteBackend(std::string dataDir, DatabaseOptions files, size_t perShard = kTenantsPerShard);

  base::Result<std::shared_ptr<EventStore>> OpenStore(
      const std::string& tenant, std::shared_ptr<const Config> config, Broadcaster broadcast,
      StoreOptions options, std::optional<size_t> run = std::nullopt) override;
  size_t RunSize() const override { return shards_.PerShard(); }
  size_t PlacedCount() override { return shards_.PlacedCount(); }
  base::Result<bool> Placed(const std::string& tenant) override {
    return shards_.ShardOf(tenant).has_value();
  }
  base::Result<bool> AnyTenantListsBlob(const std::string& sha256) override;
  base::Status Health() override;
  // Database::ShedCaches of every file opened so far.
  void ShedCaches() override;
  // Cuts the write-ahead log of every file opened so far back to nothing
  // (a checkpoint that copies every frame, then truncates). A file whose
  // log cannot be cut (a reader or writer that holds on past the busy
  // time-out) is logged and left as it is.
  void Close() override;

  Shards& shards() { return shards_; }

 private:
  Shards shards_;
};

// True when some tenant's table in `db` holds an ownership record (kind
// 24242 with ["x", sha256]).
base::Result<bool> AnyTenantListsBlob(Database& db, const std::string& sha256);

}  // namespace pylon
