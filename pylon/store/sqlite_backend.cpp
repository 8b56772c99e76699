#include "pylon/store/sqlite_backend.hpp"

#include <vector>

#include "base/log.hpp"
#include "nostr/kinds.hpp"
#include "pylon/store/events.hpp"
#include "pylon/store/schema.hpp"

namespace pylon {
namespace {

constexpr std::string_view kTagTableSuffix = "__event_tags";

}  // namespace

SqliteBackend::SqliteBackend(std::string dataDir, DatabaseOptions files, size_t perShard)
    : shards_(std::move(dataDir), perShard, files) {}

base::Result<std::shared_ptr<EventStore>> SqliteBackend::OpenStore(
    const std::string& tenant, std::shared_ptr<const Config> config, Broadcaster broadcast,
    StoreOptions options, std::optional<size_t> run) {
  auto db = shards_.ForTenant(tenant, run);
  if (!db) return base::Fail(db.error());
  return std::shared_ptr<EventStore>(std::make_shared<SqliteEventStore>(
      std::move(config), Schema{tenant}, std::move(broadcast), std::move(*db), std::move(options)));
}

base::Result<bool> SqliteBackend::AnyTenantListsBlob(const std::string& sha256) {
  auto dbs = shards_.All();
  if (!dbs) return base::Fail(dbs.error());
  for (const auto& db : *dbs) {
    auto listed = pylon::AnyTenantListsBlob(*db, sha256);
    if (!listed || *listed) return listed;
  }
  return false;
}

base::Status SqliteBackend::Health() {
  auto dbs = shards_.All();
  if (!dbs) return base::Fail(dbs.error());
  for (const auto& db : *dbs) {
    auto conn = db->Acquire();
    if (!conn) return base::Fail(conn.error());
    // Reads the file's schema page, so a file that cannot be read fails.
    auto st = (*conn)->Prepare("SELECT count(*) FROM sqlite_master");
    if (!st) return base::Fail(st.error());
    if (auto row = st->Step(); !row) return base::Fail(row.error());
  }
  return {};
}

void SqliteBackend::ShedCaches() { Database::ShedCaches(shards_.Opened()); }

void SqliteBackend::Close() {
  for (const auto& db : shards_.Opened()) {
    if (auto st = db->TruncateLog(); !st)
      LOG("Failed to truncate the write-ahead log of {}: {}", db->Path(), st.error().Text());
  }
}

base::Result<bool> AnyTenantListsBlob(Database& db, const std::string& sha256) {
  auto conn = db.Acquire();
  if (!conn) return base::Fail(conn.error());
  // Every tenant's tag table, loaded or not: its name is its prefix and
  // "__event_tags".
  std::vector<std::string> prefixes;
  {
    auto st = (*conn)->Prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_\\_event\\_tags' "
        "ESCAPE '\\'");
    if (!st) return base::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      std::string_view name = st->ColumnText(0);
      if (name.size() > kTagTableSuffix.size())
        prefixes.emplace_back(name.substr(0, name.size() - kTagTableSuffix.size()));
    }
  }
  const std::string kind = std::to_string(nostr::KindBlobs);
  for (const std::string& prefix : prefixes) {
    Schema schema{prefix};
    auto st = (*conn)->Prepare("SELECT 1 FROM " + schema.Quoted("event_tags") + " t JOIN " +
                               schema.Quoted("events") +
                               " e ON e.id = t.event_id WHERE t.key = 'x' AND t.value = ?1 AND "
                               "e.kind = " +
                               kind + " LIMIT 1");
    if (!st) return base::Fail(st.error());
    st->BindText(1, sha256);
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (*row) return true;
  }
  return false;
}

}  // namespace pylon
