#pragma once
// The SQLite database that all tenants share, and the small layer over the C
// interface that the stores use.
//
// A Database is a pool of connections to one file. A caller checks one out
// with Acquire() for the span of one operation (a query, a transaction) and
// the lease gives it back when it ends; nested operations (a query's visitor
// that writes) get a second connection, so a connection is only ever used
// by one thread at a time. Every connection is opened with the same
// settings: WAL journal, synchronous FULL (NORMAL when the durability is
// relaxed), 1000 cache pages, foreign keys on, a 5000 ms busy time-out and
// no automatic checkpoint. Prepared statements are cached per connection
// and reused, keyed by their SQL text.
//
// Writes go through Write(): each file has one writer thread that owns its
// write connection and drains the queue of waiting writes into one
// transaction per batch, each write in a savepoint of its own. One commit
// (WAL frames for every touched page, a new full-text segment, the fsync)
// then serves every write that was waiting. With full durability a write
// returns only once its commit is on disk, so an event acknowledged after
// it survives a power loss; relaxed durability survives a crash of the
// process only.
//
// Checkpoints (copying the WAL back into the file, with its own fsyncs)
// run on one background thread for the whole process, asked for after a
// commit has grown the WAL past kCheckpointPages, so that no write waits
// for one.
//
// The host has one Database, at DATA + "/db": the registry opens it for the
// first tenant it builds and never closes it (pylon/host/registry.hpp).
//
// Thread safety: Database may be used from any number of threads. A Lease,
// and the Statements and Transaction taken from it, belong to one thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/strings.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pylon {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kCachePages = 1000;
// Idle connections kept for reuse; more are opened when needed and closed
// when given back to a full pool.
inline constexpr size_t kMaxIdleConnections = 32;
// Prepared statements cached per connection. Query texts vary with the
// number of placeholders, so the cache is bounded and drops the least
// recently used statement.
inline constexpr size_t kMaxCachedStatements = 128;
// Writes committed together at most.
inline constexpr size_t kMaxWriteBatch = 512;
// How long the writer waits, at most, for as many writes as it committed
// last time before it begins a batch.
inline constexpr std::chrono::microseconds kGatherWait{2000};
// The writer connection's page cache: it touches every index of every
// tenant in the file, and pages it keeps need not be read back.
inline constexpr int kWriterCachePages = 8192;
// A writer thread with no write for this long ends, and its connection and
// cache with it; the next write starts another. A host of many database
// files keeps threads and caches only for the files being written.
inline constexpr std::chrono::milliseconds kWriterIdle{2000};
// A file none of whose connections was acquired for this long sheds its
// readers' caches and all but one of them (Database::ShedCaches).
inline constexpr std::chrono::milliseconds kShedAfter{2000};
// After this long it closes the last one too: the next use opens one and
// reads the file's schema again, about 7 ms for a file of 100 tenants,
// while each tenant of a quiet file no longer keeps its part of a parsed
// schema (8 to 13 KiB).
inline constexpr std::chrono::seconds kCloseAfter{30};
// WAL pages after a commit that ask the background checkpointer for a
// pass, and again after each quarter of this more while the WAL has not
// started over. Each pass syncs the WAL and the file, on the disk the
// commits sync to: passes far apart cost the writers less, and copy a page
// written by many commits once.
inline constexpr int kCheckpointPages = 8000;
// Bytes the WAL file is cut back to when it starts over.
inline constexpr int64_t kWalSizeLimit = 64 << 20;

// Whether a commit waits for its WAL frames to be on disk (kFull), or only
// for them to be handed to the operating system (kRelaxed).
enum class Durability { kFull, kRelaxed };

// The DURABILITY setting: "" or "full", "relaxed". Error:
// "\"<value>\" is neither full nor relaxed".
base::Result<Durability> ParseDurability(std::string_view value);
// The durability of every connection opened from now on; kFull until set.
void SetDurability(Durability d);
Durability CurrentDurability();

class Connection;

// One use of a prepared statement. Destruction resets it and clears its
// bindings, so the next user of the cached statement starts clean.
//
// Texts bound with BindText are not copied: they must stay alive until the
// Statement is destroyed or reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  void BindInt(int index, int64_t value);
  void BindText(int index, std::string_view value);

  // Advances to the next row: true for a row, false at the end.
  base::Result<bool> Step();
  // Steps until the statement is done (for statements without rows).
  base::Status Run();

  int64_t ColumnInt(int column) const;
  std::string_view ColumnText(int column) const;

  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* inUse)
      : conn_(conn), stmt_(stmt), inUse_(inUse) {}

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* inUse_;  // the cache entry's flag; nullptr for an uncached statement
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached statement for `sql`, prepared on first use. When the cached one
  // is already in use (the same text nested on one connection), a fresh
  // uncached statement is prepared.
  base::Result<Statement> Prepare(std::string_view sql);

  // Runs one or more statements separated by semicolons.
  base::Status Exec(std::string_view sql);

  // Rows changed directly by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // The rowid of the last row inserted (sqlite3_last_insert_rowid).
  int64_t LastInsertRowID() const;

  // The connection's last error as an Error value.
  base::Error LastError() const;

  sqlite3* Handle() const { return db_; }

  // Gives back what the connection keeps only to be faster next time: its
  // cached statements not in use and its unused cached pages.
  void Shed();

 private:
  friend class Database;
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void evictIdle();

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    std::list<std::string>::iterator lru;
  };

  sqlite3* db_;
  // Looked up by the caller's text as it is, without a copy.
  std::unordered_map<std::string, Cached, base::TextHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating if needed) the database file at `path` with the
  // settings above. The first connection is opened at once, so a file that
  // cannot be opened is reported here.
  // `checkpointPages` is for tests.
  static base::Result<std::shared_ptr<Database>> Open(std::string path,
                                                      int checkpointPages = kCheckpointPages);

  ~Database();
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

  base::Result<Lease> Acquire();

  using WriteFn = std::function<base::Status(Connection&)>;

  // How a write's own failure is undone. kSavepoint: its changes are rolled
  // back to a savepoint taken before it, and the batch's other writes
  // commit. kNone is for a write that can only fail before its first
  // change, or as the transaction itself does (I/O errors and the like): it
  // runs without a savepoint, which spares each virtual table written in
  // the batch (the full-text index) a flush of its pending entries per
  // write. Should one fail after changing something all the same, its
  // whole batch fails with its error.
  enum class Undo { kSavepoint, kNone };

  // Runs `fn` inside a write transaction and returns once that transaction
  // has ended: the error of beginning or committing when it did not commit;
  // else fn's own error when fn failed (its changes are then rolled back,
  // the batch's other writes are not); else success. fn runs on the
  // writer thread while the caller waits; it must not throw and must not
  // call Write itself.
  base::Status Write(const WriteFn& fn, Undo undo = Undo::kSavepoint);

  // Write without waiting: `fn` joins the next batch and `done` is called
  // with what Write would have returned, on the writer thread, once the
  // transaction has ended. `done` must be brief (hand the rest of the work
  // to a pool) and must not call Write; both are destroyed after it ran.
  using DoneFn = std::function<void(base::Status)>;
  void WriteAsync(WriteFn fn, DoneFn done, Undo undo = Undo::kSavepoint);

  using Clock = std::chrono::steady_clock;

  // Sheds the caches of the idle connections (Connection::Shed) and keeps
  // one of them, then hands freed memory back to the system: a file whose
  // tenants went quiet, or that was only read while they loaded, keeps
  // nothing it does not need. The second form does it for many files.
  void ShedCaches();
  static void ShedCaches(const std::vector<std::shared_ptr<Database>>& files);
  // What a background thread does every second: ShedCaches for every open
  // file that nobody acquired a connection of, or wrote to, since `now` -
  // kShedAfter and that was not shed since, and closes the last idle
  // connection of those unused since `now` - kCloseAfter. Returns how many
  // files were shed or closed.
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
  int TEST_Batches() const { return batches_.load(std::memory_order_relaxed); }

  const std::string& Path() const { return path_; }

 private:
  struct PendingWrite {
    const WriteFn* fn;
    Undo undo;
    base::Status result;
    bool done = false;             // guarded by writeMu_
    std::condition_variable wake;  // signalled under writeMu_ when done
    // Set for WriteAsync: the write owns its function and callback, and
    // nobody waits on `wake`.
    std::unique_ptr<std::pair<WriteFn, DoneFn>> async;
  };

  Database(std::string path, int checkpointPages)
      : path_(std::move(path)), checkpointPages_(checkpointPages) {}
  base::Result<std::unique_ptr<Connection>> openConnection();
  void giveBack(std::unique_ptr<Connection> conn);
  // How far the idle connections of a file unused for a while are shed.
  enum class Shedding { kNone, kOneKept, kClosed };
  void shedIdle(Shedding level);
  friend class Upkeep;
  // Whether nobody used the file since `t` and it is not yet shed to `level`.
  bool unusedSince(Clock::time_point t, Shedding level);
  void writerLoop();
  // Queues `w` and makes sure a writer runs. REQUIRES: writeMu_ held.
  void enqueue(PendingWrite* w);
  void catchUp();
  void runBatch(const std::vector<PendingWrite*>& batch);
  static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);

  const std::string path_;
  const int checkpointPages_;
  std::mutex mu_;  // guards idle_, lastUse_ and shed_
  std::vector<std::unique_ptr<Connection>> idle_;
  Clock::time_point lastUse_ = Clock::now();
  Shedding shed_ = Shedding::kNone;  // since the last acquisition

  // Guards writers_, stopping_, catchUp_, lastBatch_, writerRunning_,
  // writerThread_ and each PendingWrite in writers_.
  std::mutex writeMu_;
  std::condition_variable writeCv_;    // the writer thread waits on it for work
  std::deque<PendingWrite*> writers_;  // waiting writes in arrival order
  bool stopping_ = false;
  bool catchUp_ = false;        // the checkpointer copied every frame it saw
  size_t lastBatch_ = 0;        // writes in the batch committed last
  bool writerRunning_ = false;  // a writer thread is in its loop
  // The connection every batch writes through, opened by the writer thread
  // and used only by it.
  std::unique_ptr<Connection> writer_;
  std::thread writerThread_;
  // A checkpoint has been asked for and not yet begun; the WAL's pages
  // when it was last asked for.
  std::atomic<bool> checkpointAsked_{false};
  std::atomic<int> askedAtPages_{0};
  std::atomic<int> passes_{0};
  std::atomic<int> batches_{0};
};

// A write transaction on one connection, begun with BEGIN IMMEDIATE so that
// it holds the write lock from the start (waiting up to the busy time-out
// for it): what it reads cannot change before it commits. Rolled back on
// destruction unless committed. Database::Write uses it; other callers
// should use Write too, which also spares them SQLite's busy waiting.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace pylon
