#include "pylon/store/pg_schema.hpp"

#include <string_view>

namespace pylon {
namespace {

// The advisory lock every migrating process takes: any number, ours.
constexpr int64_t kMigrationLock = 0x70796c6f6e;  // "pylon"

// Version n is kMigrations[n - 1]. Never change one that has shipped; add
// the next.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE tenants (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  slug text NOT NULL UNIQUE
);
CREATE TABLE events (
  tenant bigint NOT NULL REFERENCES tenants (id),
  id bytea NOT NULL,
  seq bigint GENERATED ALWAYS AS IDENTITY,
  created_at bigint NOT NULL,
  kind integer NOT NULL,
  pubkey bytea NOT NULL,
  content text NOT NULL,
  tags text NOT NULL,
  sig bytea NOT NULL,
  PRIMARY KEY (tenant, id)
);
CREATE INDEX events_by_time ON events (tenant, created_at DESC);
CREATE INDEX events_by_kind ON events (tenant, kind, created_at DESC);
CREATE INDEX events_by_author ON events (tenant, pubkey, kind, created_at DESC);
CREATE INDEX events_search ON events USING gin (to_tsvector('simple', content));
CREATE TABLE event_tags (
  tenant bigint NOT NULL,
  event_id bytea NOT NULL,
  key text NOT NULL,
  value text NOT NULL
);
CREATE INDEX event_tags_by_value ON event_tags (tenant, key, value, event_id);
CREATE INDEX event_tags_by_event ON event_tags (tenant, event_id);
)sql",
};

base::Status migrate(pg::Connection& conn) {
  if (auto st = conn.Exec("SELECT pg_advisory_lock($1)", pg::Params().Int(kMigrationLock)); !st)
    return base::Fail(st.error());
  auto migrated = [&]() -> base::Status {
    if (auto st = conn.Script(
            "CREATE TABLE IF NOT EXISTS pylon_schema (version integer NOT NULL PRIMARY KEY)");
        !st)
      return st;
    auto current = conn.Exec("SELECT coalesce(max(version), 0) FROM pylon_schema");
    if (!current) return base::Fail(current.error());
    const int64_t have = current->Int(0, 0);
    for (int64_t v = have + 1; v <= static_cast<int64_t>(std::size(kMigrations)); ++v) {
      auto tx = pg::Transaction::Begin(conn);
      if (!tx) return base::Fail(tx.error());
      if (auto st = conn.Script(kMigrations[v - 1]); !st) return st;
      if (auto st =
              conn.Exec("INSERT INTO pylon_schema (version) VALUES ($1)", pg::Params().Int(v));
          !st)
        return base::Fail(st.error());
      if (auto st = tx->Commit(); !st) return st;
    }
    return {};
  }();
  // A lock that cannot be given back goes with the session.
  (void)conn.Exec("SELECT pg_advisory_unlock($1)", pg::Params().Int(kMigrationLock));
  return migrated;
}

}  // namespace

base::Status MigratePgSchema(pg::Connection& conn) {
  if (auto st = migrate(conn); !st)
    return base::Fail(base::Wrap("failed to migrate the database: ", st.error()));
  return {};
}

}  // namespace pylon
