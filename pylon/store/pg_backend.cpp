#include "pylon/store/pg_backend.hpp"

#include "nostr/kinds.hpp"
#include "pylon/store/pg/migrations.hpp"
#include "pylon/store/pg/url.hpp"
#include "pylon/store/pg_events.hpp"

namespace pylon {
namespace {

// Tenants one start-up builder builds in a row: as the SQLite files hold.
constexpr size_t kRunSize = 100;

}  // namespace

PgBackend::PgBackend(std::string url, PgBackendOptions options)
    : url_(std::move(url)),
      pool_(std::make_shared<pg::Pool>(url_, options.pool)),
      writer_(std::make_shared<PgWriter>(*pool_)) {}

base::Result<std::shared_ptr<PgBackend>> PgBackend::Open(const std::string& url,
                                                         PgBackendOptions options) {
  std::shared_ptr<PgBackend> backend(new PgBackend(url, options));
  auto conn = backend->pool_->Take();
  if (!conn) return base::Fail(conn.error());
  if (auto st = pg::Migrate(**conn); !st)
    return base::Fail(base::Wrap("failed to migrate the database: ", st.error()));
  return backend;
}

base::Result<int64_t> PgBackend::tenantID(const std::string& tenant) {
  {
    base::MutexLock lock(mu_);
    if (auto it = tenantIDs_.find(tenant); it != tenantIDs_.end()) return it->second;
  }
  auto conn = pool_->Take();
  if (!conn) return base::Fail(conn.error());
  // The insert answers nothing when the row is there already. When another
  // node made it while this statement ran, neither part sees it (the select
  // reads the statement's snapshot): the next try does.
  int64_t id = 0;
  for (int attempt = 0;; ++attempt) {
    auto rows = (*conn)->Exec(
        "WITH made AS (INSERT INTO tenants (slug) VALUES ($1) ON CONFLICT (slug) DO NOTHING "
        "RETURNING id) SELECT id FROM made UNION ALL SELECT id FROM tenants WHERE slug = $1",
        pg::Params().Text(tenant));
    if (!rows) return base::Fail(rows.error());
    if (rows->Rows() >= 1) {
      id = rows->Int(0, 0);
      break;
    }
    if (attempt == 2) return base::Fail("the tenant's row could not be made");
  }
  base::MutexLock lock(mu_);
  tenantIDs_.emplace(tenant, id);
  return id;
}

base::Result<std::shared_ptr<EventStore>> PgBackend::OpenStore(const std::string& tenant,
                                                               std::shared_ptr<const Config> config,
                                                               Broadcaster broadcast,
                                                               StoreOptions options,
                                                               std::optional<size_t>) {
  auto id = tenantID(tenant);
  if (!id) return base::Fail(id.error());
  return std::shared_ptr<EventStore>(
      std::make_shared<PgEventStore>(std::move(config), tenant, *id, pg::MaskUrl(url_),
                                     std::move(broadcast), std::move(options), pool_, writer_));
}

size_t PgBackend::RunSize() const { return kRunSize; }

size_t PgBackend::PlacedCount() {
  auto conn = pool_->Take();
  if (!conn) return 0;
  auto rows = (*conn)->Exec("SELECT count(*) FROM tenants");
  return rows && rows->Rows() == 1 ? static_cast<size_t>(rows->Int(0, 0)) : 0;
}

base::Result<bool> PgBackend::Placed(const std::string& tenant) {
  {
    base::MutexLock lock(mu_);
    if (tenantIDs_.contains(tenant)) return true;
  }
  auto conn = pool_->Take();
  if (!conn) return base::Fail(conn.error());
  auto rows = (*conn)->Exec("SELECT 1 FROM tenants WHERE slug = $1", pg::Params().Text(tenant));
  if (!rows) return base::Fail(rows.error());
  return rows->Rows() > 0;
}

base::Result<bool> PgBackend::AnyTenantListsBlob(const std::string& sha256) {
  auto conn = pool_->Take();
  if (!conn) return base::Fail(conn.error());
  auto rows = (*conn)->Exec(
      "SELECT 1 FROM event_tags t JOIN events e ON e.tenant = t.tenant AND e.id = t.event_id "
      "WHERE t.key = 'x' AND t.value = $1 AND e.kind = $2 LIMIT 1",
      pg::Params().Text(sha256).Int(nostr::KindBlobs));
  if (!rows) return base::Fail(rows.error());
  return rows->Rows() > 0;
}

base::Status PgBackend::Health() {
  auto conn = pool_->Take();
  if (!conn) return base::Fail(conn.error());
  if (auto rows = (*conn)->Exec("SELECT 1"); !rows) return base::Fail(rows.error());
  return {};
}

}  // namespace pylon
