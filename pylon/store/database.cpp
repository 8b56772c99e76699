#include "pylon/store/database.hpp"

#include <sqlite3.h>

#include <malloc.h>

#include "pylon/store/upkeep.hpp"

namespace pylon {

Database::Database(std::string path, DatabaseOptions options)
    : path_(std::move(path)),
      options_(options),
      pool_([this] { return openConnection(); }),
      writer_([this] { return openConnection(); }) {}

base::Result<std::shared_ptr<Database>> Database::Open(std::string path, DatabaseOptions options) {
  std::shared_ptr<Database> db(new Database(std::move(path), options));
  auto first = db->openConnection();
  if (!first) return base::Fail(first.error());
  db->pool_.GiveBack(std::move(*first));
  Upkeep::Get().Watch(db);
  return db;
}

base::Result<std::unique_ptr<Connection>> Database::openConnection() {
  auto conn = Connection::Open(path_, options_.durability);
  if (!conn) return base::Fail(conn.error());
  // Replaces SQLite's own checkpoint at commit, which would run inside
  // the committing write, fsyncs and all.
  sqlite3_wal_hook((*conn)->Handle(), &Database::onWalCommit, this);
  return conn;
}

int Database::onWalCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* db = static_cast<Database*>(self);
  const int threshold = db->options_.checkpointPages;
  // Until the WAL starts over, a pass asked for after every commit would
  // copy that commit's few frames and sync the file each time, beside the
  // commits' own syncs: the next pass waits for a quarter of the threshold
  // more.
  int last = db->askedAtPages_.load(std::memory_order_relaxed);
  if (pages < last) last = 0;  // it started over
  if (pages >= threshold && pages - last >= threshold / 4 && !db->checkpointAsked_.exchange(true)) {
    db->askedAtPages_.store(pages, std::memory_order_relaxed);
    Upkeep::Get().Ask(db->weak_from_this());
  }
  return SQLITE_OK;
}

base::Status Database::Checkpoint() {
  passes_.fetch_add(1, std::memory_order_relaxed);
  checkpointAsked_.store(false);
  auto conn = Acquire();
  if (!conn) return base::Fail(conn.error());
  // Passive: copies what no reader still needs without taking the write
  // lock, so the writer commits on meanwhile.
  int logged = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2((*conn)->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                &copied) != SQLITE_OK)
    return base::Fail((*conn)->LastError());
  // The writer copies the few frames committed since this pass itself,
  // between two batches.
  if (logged > 0 && copied == logged) writer_.CatchUpNextBatch();
  return {};
}

base::Status Database::TruncateLog() {
  auto conn = Acquire();
  if (!conn) return base::Fail(conn.error());
  if (sqlite3_wal_checkpoint_v2((*conn)->Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                nullptr) != SQLITE_OK)
    return base::Fail((*conn)->LastError());
  return {};
}

base::Result<Database::Lease> Database::Acquire() {
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  return Lease(shared_from_this(), std::move(*conn));
}

Database::Lease::~Lease() {
  if (conn_ != nullptr) db_->pool_.GiveBack(std::move(conn_));
}

bool Database::unusedSince(Clock::time_point t, ConnectionPool::Shedding level) {
  // A file being written is in use, whatever its readers do.
  return pool_.UnusedSince(t, level) && !writer_.Running();
}

size_t Database::ShedUnused(Clock::time_point now) { return Upkeep::Get().Sweep(now); }

void Database::ShedCaches() { ShedCaches({shared_from_this()}); }

void Database::ShedCaches(const std::vector<std::shared_ptr<Database>>& files) {
  for (const auto& db : files) db->shedIdle(ConnectionPool::Shedding::kOneKept);
  // Freed pages stay with the allocator's arenas until handed back.
  malloc_trim(0);
}

}  // namespace pylon
