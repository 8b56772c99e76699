#pragma once
// Where every tenant's store lives: the host opens one backend at start
// (open_backend.hpp) and asks it for each tenant's store, for what spans
// tenants, and for its upkeep. Nothing that holds a backend knows which
// database is behind it.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // The store of the tenant whose storage name is `tenant` (the slug of
  // its `schema` setting), placing a tenant seen for the first time; the
  // caller runs its Init. `run`, while the host builds its tenants in
  // runs of RunSize(), is the run the tenant is built in: tenants of one
  // run go together where the backend has a choice. Errors: the
  // database's, when it cannot be opened.
  virtual base::Result<std::shared_ptr<EventStore>> OpenStore(
      const std::string& tenant, std::shared_ptr<const Config> config, Broadcaster broadcast,
      StoreOptions options, std::optional<size_t> run = std::nullopt) = 0;

  // How many tenants one start-up builder builds in a row, and how many
  // tenants have a place already (a host with none lays its runs out
  // from scratch).
  virtual size_t RunSize() const = 0;
  virtual size_t PlacedCount() = 0;
  // Whether `tenant` was ever given a place (and so may have events).
  // Errors: the database's.
  virtual base::Result<bool> Placed(const std::string& tenant) = 0;

  // Whether any tenant, loaded or not, holds an ownership record (kind
  // 24242 with ["x", sha256]) of the blob.
  virtual base::Result<bool> AnyTenantListsBlob(const std::string& sha256) = 0;

  // Whether every database answers a query; the first one's error when
  // not. Blocks: call it from a worker, not an I/O thread.
  virtual base::Status Health() = 0;

  // Gives back the memory that loading the tenants took and idle ones do
  // not need.
  virtual void ShedCaches() {}
  // For a clean stop: leaves the databases whole on their own. Logs what
  // it could not do.
  virtual void Close() {}
};

}  // namespace pylon
