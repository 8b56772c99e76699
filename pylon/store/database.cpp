#include "pylon/store/database.hpp"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include "pylon/store/upkeep.hpp"

namespace pylon {

Database::Database(std::string path, DatabaseOptions options)
    : path_(std::move(path)),
      options_(options),
      pool_([this] { return openReader(); }),
      writer_([this] { return openConnection(); }, options.durability == Durability::kFull) {}

base::Result<std::shared_ptr<Database>> Database::Open(std::string path, DatabaseOptions options) {
  std::shared_ptr<Database> db(new Database(std::move(path), options));
  auto first = db->openReader();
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

base::Result<std::unique_ptr<Connection>> Database::openReader() {
  auto conn = openConnection();
  if (!conn) return conn;
  // Pages of the file are read where the kernel keeps them instead of
  // being copied in by a system call each; what a query reads is mostly
  // pages no cache of ours holds. Only saves work: without it the reader
  // reads the same.
  (void)(*conn)->Exec("PRAGMA mmap_size=" + std::to_string(kReadMapBytes));
  return conn;
}

int Database::onWalCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* db = static_cast<Database*>(self);
  db->walPages_.store(pages, std::memory_order_relaxed);
  const int threshold = db->options_.checkpointPages;
  // Until the WAL starts over, a pass asked for after every commit would
  // copy that commit's few frames and sync the file each time, beside the
  // commits' own syncs: the next pass waits for a quarter of the threshold
  // more.
  int last = db->askedAtPages_.load(std::memory_order_relaxed);
  if (pages < last) last = 0;  // it started over
  // While the writer is to catch up, a pass would only take the lock its
  // catching up needs.
  if (pages >= threshold && pages - last >= threshold / 4 && !db->writer_.CatchUpPending() &&
      !db->checkpointAsked_.exchange(true)) {
    db->askedAtPages_.store(pages, std::memory_order_relaxed);
    Upkeep::Get().Ask(db->weak_from_this());
  }
  return SQLITE_OK;
}

base::Status Database::Checkpoint() {
  passes_.fetch_add(1, std::memory_order_relaxed);
  // Asked again only once this call has ended: a pass asked for meanwhile
  // would only get in the way of the writer's catching up.
  struct Asked {
    std::atomic<bool>& flag;
    ~Asked() { flag.store(false); }
  } asked{checkpointAsked_};
  auto conn = Acquire();
  if (!conn) return base::Fail(conn.error());
  // Passive: copies what no reader still needs without taking the write
  // lock, so the writer commits on meanwhile. A pass copies faster than
  // the writer commits, so passes one after the other leave fewer frames
  // each time; the writer copies the last few itself, between two batches,
  // and the WAL starts over at its next commit.
  for (int pass = 0; pass < kCheckpointPassesAtMost; ++pass) {
    int logged = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2((*conn)->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &logged, &copied);
    // Busy: the writer is catching up; it copies what this pass would.
    if (rc == SQLITE_BUSY) return {};
    if (rc != SQLITE_OK) return base::Fail((*conn)->LastError());
    // Readers still on older frames kept some from being copied: a later
    // pass tries again.
    if (logged <= 0 || copied < logged) return {};
    if (walPages_.load(std::memory_order_relaxed) - logged <= kCatchUpFrames) break;
  }
  // A pass during which commits arrived syncs nothing (SQLite syncs the
  // file only after a pass that copied up to the WAL's end): what the
  // passes copied is synced here, so that the writer's catching up, which
  // syncs the file before the WAL starts over, syncs only its own few.
  if (const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!synced) return base::Fail(fmt::format("failed to sync {}: {}", path_, strerror(errno)));
  }
  writer_.CatchUpNextBatch();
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
