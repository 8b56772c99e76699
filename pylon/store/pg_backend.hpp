#pragma once
// The PostgreSQL backend: every tenant's rows in one set of tables keyed by
// the tenant's id (pylon/store/pg/migrations.hpp), read and written through one bounded
// pool of connections, saves committed in groups (pg_writer.hpp).
//
// A connection that breaks (the server restarted) fails what was running
// on it and is closed when given back; the next use opens a new one, so
// service comes back by itself when the database does.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.hpp"
#include "pylon/store/backend.hpp"
#include "pylon/store/pg/pool.hpp"
#include "pylon/store/pg_writer.hpp"

namespace pylon {

struct PgBackendOptions {
  pg::PoolOptions pool;
};

class PgBackend final : public StoreBackend {
 public:
  // Connects to `url` (which passed pg::CheckUrl) once and brings its
  // schema up to date. Errors: the connection's, or "failed to migrate
  // the database: %w".
  static base::Result<std::shared_ptr<PgBackend>> Open(const std::string& url,
                                                       PgBackendOptions options = {});

  base::Result<std::shared_ptr<EventStore>> OpenStore(
      const std::string& tenant, std::shared_ptr<const Config> config, Broadcaster broadcast,
      StoreOptions options, std::optional<size_t> run = std::nullopt) override;
  size_t RunSize() const override;
  size_t PlacedCount() override;
  base::Result<bool> Placed(const std::string& tenant) override;
  base::Result<bool> AnyTenantListsBlob(const std::string& sha256) override;
  base::Status Health() override;

  pg::Pool& Pool() { return *pool_; }
  size_t TEST_Batches() { return writer_->TEST_Batches(); }

 private:
  PgBackend(std::string url, PgBackendOptions options);
  // The tenant's id, its row made on first use; kept once read.
  base::Result<int64_t> tenantID(const std::string& tenant) EXCLUDES(mu_);

  const std::string url_;
  const std::shared_ptr<pg::Pool> pool_;
  const std::shared_ptr<PgWriter> writer_;
  base::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> tenantIDs_ GUARDED_BY(mu_);
};

}  // namespace pylon
