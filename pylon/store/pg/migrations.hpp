#pragma once
// The PostgreSQL schema, as numbered migrations applied at start. All
// tenants share one set of tables, each row keyed by its tenant's id
// (tenants.id), so that ten thousand tenants cost the catalog a dozen
// relations, not a dozen each. Ids, keys and signatures are bytea.
//
// Version 1:
//   tenants     id, slug (the tenant's table prefix in the SQLite store,
//               Schema::Name), generation (moved with every change of
//               the lists the tenant caches: membership, bans).
//   events      tenant, id, pubkey, created_at, kind, tags (the tags JSON
//               exactly as the SQLite store keeps it, so an event reads
//               back byte for byte), content, sig, d_tag (the first "d"
//               value of an addressable event, "" without one; NULL for
//               every other kind), search (SearchVector of the content),
//               stored (storage order: the larger was stored later).
//               Indexed for: newest first and reconciliation order
//               (tenant, created_at, id), read either way; an author's
//               events (tenant, pubkey, kind, created_at); one kind's
//               (tenant, kind, created_at); an address's versions (tenant,
//               kind, pubkey, d_tag) over addressable events only; search
//               (GIN over tenant and search, by btree_gin).
//   event_tags  tenant, event_id, key, value, created_at: one row per tag
//               with a one-character name and a value of at most
//               kMaxTagRowValueBytes, indexed (tenant, key, value,
//               created_at DESC, event_id) for tag filters newest first and
//               for deleting an event's rows.
//
// Version 2:
//   tenant_files  the cluster's tenant catalog: name (the file name,
//                 "relay-one.toml"), toml (the file's text as written),
//                 host and slug (its host and table prefix, each unique
//                 across the cluster), version (from one sequence, taken
//                 anew by every write), updated_at. Every change notifies
//                 the channel kCatalogChannel with the file's name.
//
// Thread safety: Migrate may run in any number of processes at once
// against one database; the first to take the advisory lock migrates and
// the others find the work done.

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "pylon/store/pg/pg.hpp"

namespace pylon::pg {

// The advisory lock every migration holds ("pylon" in ASCII).
inline constexpr int64_t kMigrationLock = 0x70796c6f6e;

// The channel the tenant catalog's changes are announced on.
inline constexpr const char* kCatalogChannel = "pylon_tenant_files";

// A B-tree entry holds at most about 2700 bytes: longer tag values get no
// tag row, and a filter on such a value reads the tags JSON instead.
inline constexpr size_t kMaxTagRowValueBytes = 1024;

struct Migration {
  int version;
  const char* sql;  // one or more statements
};

// Every migration, in order; the last one's version is the schema's.
std::span<const Migration> Migrations();
int SchemaVersion();

// Applies the migrations the database lacks, in one transaction under
// kMigrationLock, recording each in schema_migrations. Returns the
// database's version. Errors: "migration N failed: %w", the server's.
base::Result<int> Migrate(Connection& conn);

}  // namespace pylon::pg
