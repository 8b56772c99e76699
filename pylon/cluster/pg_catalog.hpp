#pragma once
// The tenant catalog in PostgreSQL (the tenant_files table, see
// migrations.hpp): reads and writes through a small pool, and a connection
// of its own that listens for the changes every node announces.
//
// Follow reads the announcements as they come and, every
// kCatalogCheckInterval, compares the catalog's stamp (one query: count
// and highest version) with what the caller has applied, so that a change
// whose announcement was lost is applied all the same. A listening
// connection that breaks is opened again every kCatalogRetry; a failure
// repeated is reported once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "pylon/config/catalog.hpp"
#include "pylon/store/pg/pool.hpp"

namespace pylon {

inline constexpr std::chrono::milliseconds kCatalogCheckInterval{2000};
inline constexpr std::chrono::milliseconds kCatalogRetry{1000};

class PgCatalog final : public TenantCatalog {
 public:
  // Connects to `url` (a postgresql:// URL) and brings the schema up to
  // date. Errors: the URL's, the connection's, the migration's.
  static base::Result<std::unique_ptr<PgCatalog>> Open(const std::string& url);
  ~PgCatalog() override;

  base::Result<std::vector<CatalogFile>> List(bool withText) override;
  base::Result<std::optional<CatalogFile>> Get(std::string_view name) override;
  base::Result<int64_t> Put(std::string_view name, std::string_view text,
                            int64_t expected) override;
  base::Status Remove(std::string_view name) override;
  base::Result<CatalogStamp> Stamp() override;

  void Follow(const std::function<void(const std::vector<std::string>&)>& changed,
              const std::function<CatalogStamp()>& applied,
              const std::function<void(const base::Error&)>& error) override;
  void StopFollowing() override;

 private:
  PgCatalog(std::string url, int stopFd);
  // Waits up to `wait` for StopFollowing; true when it was called.
  bool stopped(std::chrono::milliseconds wait) const;

  const std::string url_;
  pg::Pool pool_;
  const int stop_;  // eventfd: readable once StopFollowing was called
};

}  // namespace pylon
