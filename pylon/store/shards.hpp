#pragma once
// Where each tenant's tables live. SQLite's cost of creating a table, and
// of every connection's first statement after a schema change, grows with
// the number of tables in the file; so the host spreads its tenants over
// several database files ("shards") in DATA: "db" first, then "db.1",
// "db.2", ..., each holding at most `perShard` tenants.
//
// A tenant is placed once, in the first shard with room, and stays there:
// the placement is a table in DATA/db (tenant name, shard number), read
// again on every start. Tenants whose tables were already in DATA/db when
// the placement table was first made are adopted into shard 0, so their
// tables and names stay exactly where they are. Removing a tenant file
// leaves its placement and its tables as they are.
//
// A shard is the unit a later layout may move between machines: nothing
// outside this module knows which file a tenant is in.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/database.hpp"

namespace pylon {

// Tenants per database file. Creating a table costs SQLite time in
// proportion to the objects already in the file (a tenant brings about
// twenty), so files are kept small; docs/architecture.md has the figures.
inline constexpr size_t kTenantsPerShard = 100;

class Shards {
 public:
  // Every file is opened with `files`.
  explicit Shards(std::string dataDir, size_t perShard = kTenantsPerShard,
                  DatabaseOptions files = {});

  // The database of the tenant whose tables are named `tenant` + "__...",
  // placing a tenant seen for the first time: in shard `hint` when one is
  // given and it has room, else in the first shard with room. Opening
  // DATA/db, or a shard's file, can fail.
  base::Result<std::shared_ptr<Database>> ForTenant(const std::string& tenant,
                                                    std::optional<size_t> hint = std::nullopt);
  size_t PerShard() const { return perShard_; }
  // How many tenants have a placement.
  size_t PlacedCount();
  // The shard that holds `tenant`, if it was placed.
  std::optional<size_t> ShardOf(const std::string& tenant);
  // The shards' files that exist, opened: for what must look at every
  // tenant's data, loaded or not.
  base::Result<std::vector<std::shared_ptr<Database>>> All();

  // The shards' files opened so far; opens nothing.
  std::vector<std::shared_ptr<Database>> Opened();

  static std::string FileOf(const std::string& dataDir, size_t shard);

 private:
  base::Status loadPlacement() REQUIRES(mu_);
  base::Result<std::shared_ptr<Database>> open(size_t shard) REQUIRES(mu_);

  const std::string dataDir_;
  const size_t perShard_;
  const DatabaseOptions files_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, size_t, std::less<>> placement_ GUARDED_BY(mu_);
  std::vector<size_t> counts_ GUARDED_BY(mu_);  // tenants per shard
  std::vector<std::shared_ptr<Database>> open_ GUARDED_BY(mu_);
};

}  // namespace pylon
