#pragma once
// One SQLite database file and what the stores of its tenants do with it.
// The host spreads its tenants over several such files (shards.hpp); each
// is opened once, by the first tenant placed in it, and never closed while
// the registry lives (pylon/host/registry.hpp).
//
// A Database puts together, for its file:
//  - the reading connections (connection_pool.hpp), each with the file
//    mapped into memory (kReadMapBytes): a caller checks one out
//    with Acquire() for the span of one operation (a query, a transaction)
//    and the lease gives it back when it ends;
//  - the writes (group_writer.hpp): Write() and WriteAsync() queue for the
//    file's one writer thread, which commits every waiting write in one
//    transaction. With full durability a write returns only once its
//    commit is on disk, so an event acknowledged after it survives a power
//    loss; relaxed durability survives a crash of the process only;
//  - the checkpoints (copying the WAL back into the file, with its own
//    syncs), asked for after a commit has grown the WAL past
//    `checkpointPages` and run by the process's upkeep thread (upkeep.hpp),
//    so that no write waits for one. The same thread sheds the caches of
//    files nobody used for a while.
//
// Every connection is opened with the same settings (Connection::Open in
// sqlite.hpp, with the file's durability) and no automatic checkpoint.
//
// Thread safety: Database may be used from any number of threads. A Lease,
// and the Statements and Transaction taken from it, belong to one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "pylon/store/connection_pool.hpp"
#include "pylon/store/durability.hpp"
#include "pylon/store/group_writer.hpp"
#include "pylon/store/sqlite.hpp"

struct sqlite3;

namespace pylon {

// WAL pages after a commit that ask the background checkpointer for a
// pass, and again after each quarter of this more while the WAL has not
// started over. Each pass syncs the WAL and the file, on the disk the
// commits sync to: passes far apart cost the writers less, and copy a page
// written by many commits once.
inline constexpr int kCheckpointPages = 8000;
// The writer catches up (copies what the checkpointer has not, and syncs
// the file) once at most this many frames are left, and the checkpointer
// makes at most this many passes one after the other to get there.
inline constexpr int kCatchUpFrames = 256;
inline constexpr int kCheckpointPassesAtMost = 6;

// How much of the file a reading connection maps into memory (SQLite caps
// it at its build's limit, 2 GiB unless built otherwise); the rest of a
// larger file is read as before. The mapped pages are the kernel's page
// cache, shared by every connection.
inline constexpr int64_t kReadMapBytes = int64_t{2} << 30;

struct DatabaseOptions {
  // What every commit of the file waits for.
  Durability durability = Durability::kFull;
  // kCheckpointPages; smaller for tests.
  int checkpointPages = kCheckpointPages;
};

class Upkeep;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating if needed) the database file at `path`, every
  // connection with `options.durability`. The first connection is opened
  // at once, so a file that cannot be opened is reported here.
  static base::Result<std::shared_ptr<Database>> Open(std::string path,
                                                      DatabaseOptions options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A connection checked out of the pool; given back on destruction. The
  // lease keeps the database alive.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : db_(std::move(other.db_)), conn_(std::exchange(other.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class Database;
    Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
        : db_(std::move(db)), conn_(std::move(conn)) {}
    std::shared_ptr<Database> db_;
    std::unique_ptr<Connection> conn_;
  };

  // An idle connection, or a new one. Nested operations (a query's visitor
  // that writes) get a second connection, so a connection is only ever
  // used by one thread at a time.
  base::Result<Lease> Acquire();

  using WriteFn = GroupWriter::WriteFn;
  using DoneFn = GroupWriter::DoneFn;
  using Undo = GroupWriter::Undo;

  // GroupWriter::Write and WriteAsync, on this file's writer.
  base::Status Write(const WriteFn& fn, Undo undo = Undo::kSavepoint) {
    return writer_.Write(fn, undo);
  }
  void WriteAsync(WriteFn fn, DoneFn done, Undo undo = Undo::kSavepoint) {
    writer_.WriteAsync(std::move(fn), std::move(done), undo);
  }

  using Clock = std::chrono::steady_clock;

  // Sheds the caches of the idle connections (Connection::Shed) and keeps
  // one of them, then hands freed memory back to the system: a file whose
  // tenants went quiet, or that was only read while they loaded, keeps
  // nothing it does not need. The second form does it for many files.
  void ShedCaches();
  static void ShedCaches(const std::vector<std::shared_ptr<Database>>& files);
  // What the upkeep thread does every second (Upkeep::Sweep): ShedCaches
  // for every open file that nobody acquired a connection of, or wrote to,
  // since `now` - kShedAfter and that was not shed since, and closes the
  // last idle connection of those unused since `now` - kCloseAfter.
  // Returns how many files were shed or closed.
  static size_t ShedUnused(Clock::time_point now);

  // Runs one passive checkpoint now, as the background checkpointer does
  // (for tests and benchmarks).
  base::Status Checkpoint();
  // Copies every frame of the WAL back into the file and cuts the WAL to
  // nothing, waiting up to the busy time-out for the writer and for readers
  // on older frames; for a clean stop. Errors: SQLite's, when it could not.
  base::Status TruncateLog();
  // How many checkpoint passes ran on this file (for tests).
  int TEST_CheckpointPasses() const { return passes_.load(std::memory_order_relaxed); }
  // How many batches (transactions) the writer has begun (for tests).
  int TEST_Batches() const { return writer_.TEST_Batches(); }
  int TEST_Syncs() const { return writer_.TEST_Syncs(); }

  const std::string& Path() const { return path_; }

 private:
  friend class Upkeep;

  Database(std::string path, DatabaseOptions options);
  // A connection with the file's settings, its commits watched by
  // onWalCommit.
  base::Result<std::unique_ptr<Connection>> openConnection();
  // openConnection for the pool, with the file mapped (kReadMapBytes).
  base::Result<std::unique_ptr<Connection>> openReader();
  static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);
  // For the upkeep thread's sweep: whether nobody read or wrote the file
  // since `t` and it is not yet shed to `level`, and the shedding itself.
  bool unusedSince(Clock::time_point t, ConnectionPool::Shedding level);
  void shedIdle(ConnectionPool::Shedding level) { pool_.Shed(level); }

  const std::string path_;
  const DatabaseOptions options_;
  // A checkpoint has been asked for and not yet begun; the WAL's pages
  // when it was last asked for.
  std::atomic<bool> checkpointAsked_{false};
  std::atomic<int> askedAtPages_{0};
  std::atomic<int> walPages_{0};  // the WAL's frames after the last commit
  std::atomic<int> passes_{0};
  ConnectionPool pool_;
  // Last: it ends first, its thread with it, while what it writes through
  // is still whole.
  GroupWriter writer_;
};

}  // namespace pylon
