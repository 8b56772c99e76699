#pragma once
// The PostgreSQL tables of every tenant: one set keyed by the tenant's id
// (tenants), events with binary ids and keys, tag rows for "#x" filters,
// and a GIN index for search. Versions are applied in order at start, each
// in a transaction, under an advisory lock, so that processes starting at
// once against one empty database make it once.

#include "base/error.hpp"
#include "pylon/store/pg/pg.hpp"

namespace pylon {

// Brings the database to the latest version. Error: "failed to migrate
// the database: %w".
base::Status MigratePgSchema(pg::Connection& conn);

}  // namespace pylon
