#pragma once
// The event store of one tenant on PostgreSQL: its rows in the shared
// tables (pylon/store/pg/migrations.hpp) under its tenant id. The contract is EventStore's
// (store.hpp).
//
// Saves go to the backend's group commit (pg_writer.hpp). A replacement
// runs in a transaction of its own that first takes a transaction-scoped
// advisory lock of the event's address (tenant, kind, author and "d"
// value), so that concurrent versions on any connection of any process
// are decided one after the other and never both survive.
//
// Thread safety: every operation may be called from any number of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pylon/store/pg/pool.hpp"
#include "pylon/store/pg_query.hpp"
#include "pylon/store/pg_writer.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

class PgEventStore final : public EventStore {
 public:
  // `tenantId` is the tenant's row in `tenants`; `where` names the
  // database (for Identity). The pool and the writer outlive the store.
  PgEventStore(std::shared_ptr<const Config> config, std::string tenant, int64_t tenantId,
               std::string_view where, Broadcaster broadcast, StoreOptions options,
               std::shared_ptr<pg::Pool> pool, std::shared_ptr<PgWriter> writer);

  // The tables are the backend's, made when it opened: nothing to do.
  base::Status Init() override { return {}; }

  base::Status ReadEvents(const nostr::Filter& filter, int64_t maxLimit,
                          const hearth::EventVisitor& visit,
                          bool lastStoredFirst = false) const override;
  base::Status ReadIDs(const nostr::Filter& filter, int64_t maxLimit,
                       const std::function<bool(const IDRow&)>& visit) const override;
  base::Status SaveEvent(const nostr::Event& event) override;
  // `done` runs on the writer's thread.
  void SaveEventAsync(const nostr::Event& event, DoneFn done) override;
  base::Status ReplaceEvent(const nostr::Event& event) override;
  base::Status DeleteEvent(const nostr::ID& id) override;
  base::Result<uint32_t> CountEvents(const nostr::Filter& filter) const override;

  int64_t TenantID() const { return tenantId_; }

 private:
  // Calls onRow for each row of `q` (at most `limit` of them when above
  // zero) until it returns false. Errors are logged; the one returned is
  // ReadEvents': the database away before the first row.
  using RowFn = std::function<bool(const pg::Result&, int row)>;
  base::Status scan(const PgQuery& q, int64_t limit, const RowFn& onRow) const;
  PgWriter::Save saveOf(const nostr::Event& event) const;
  base::Status saveOutcome(const nostr::Event& event, base::Result<int64_t> stored);
  base::Status replaceOn(pg::Connection& conn, const nostr::Event& event);

  const int64_t tenantId_;
  const std::shared_ptr<pg::Pool> pool_;
  const std::shared_ptr<PgWriter> writer_;
};

}  // namespace pylon
