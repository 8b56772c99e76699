#include "pylon/store/database.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <malloc.h>
#include <pthread.h>
#include <algorithm>
#include <atomic>

#include "base/fair_pool.hpp"
#include "base/log.hpp"

namespace pylon {
namespace {

std::atomic<Durability> durability{Durability::kFull};

// One statement without rows, through the statement cache.
base::Status run(Connection& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Fail(st.error());
  return st->Run();
}

}  // namespace

// The one background thread that runs every file's checkpoints, in the
// order they were asked for, and once a second sheds the caches of the
// files nobody used for kShedAfter. It lives as long as the process.
class Upkeep {
 public:
  static Upkeep& Get() {
    static Upkeep* c = new Upkeep();
    return *c;
  }

  void Ask(std::weak_ptr<Database> db) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(db));
    cv_.notify_one();
  }

  void Watch(std::weak_ptr<Database> db) {
    std::lock_guard lock(mu_);
    files_.push_back(std::move(db));
  }

  // Sheds the files unused since `now` - kShedAfter and closes the idle
  // connections of those unused since `now` - kCloseAfter; returns how
  // many.
  size_t Sweep(Database::Clock::time_point now) {
    std::vector<std::shared_ptr<Database>> idle, closing;
    {
      std::lock_guard lock(mu_);
      std::erase_if(files_, [](const std::weak_ptr<Database>& w) { return w.expired(); });
      for (const auto& w : files_) {
        auto db = w.lock();
        if (!db) continue;
        if (db->unusedSince(now - kCloseAfter, Database::Shedding::kClosed))
          closing.push_back(db);
        else if (db->unusedSince(now - kShedAfter, Database::Shedding::kOneKept))
          idle.push_back(db);
      }
    }
    for (const auto& db : idle) db->shedIdle(Database::Shedding::kOneKept);
    for (const auto& db : closing) db->shedIdle(Database::Shedding::kClosed);
    // Handing memory back walks every arena under its lock, so it runs at
    // most every kTrimEvery, however many files go quiet in between.
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      if (!idle.empty() || !closing.empty()) untrimmed_ = true;
      if (untrimmed_ && now - lastTrim_ >= kTrimEvery) {
        trim = true;
        untrimmed_ = false;
        lastTrim_ = now;
      }
    }
    if (trim) malloc_trim(0);
    return idle.size() + closing.size();
  }

 private:
  Upkeep() {
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), "db-upkeep");
    t.detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    auto nextSweep = Database::Clock::now() + kSweepEvery;
    for (;;) {
      cv_.wait_until(lock, nextSweep, [&] { return !asked_.empty(); });
      if (asked_.empty()) {
        lock.unlock();
        Sweep(Database::Clock::now());
        lock.lock();
        nextSweep = Database::Clock::now() + kSweepEvery;
        continue;
      }
      std::weak_ptr<Database> next = std::move(asked_.front());
      asked_.pop_front();
      lock.unlock();
      if (auto db = next.lock()) {
        if (auto st = db->Checkpoint(); !st)
          LOG("Failed to checkpoint the write-ahead log of {}: {}", db->Path(), st.error().Text());
      }
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kSweepEvery{1};
  static constexpr std::chrono::seconds kTrimEvery{10};
  // Guarded by mu_.
  bool untrimmed_ = false;
  Database::Clock::time_point lastTrim_{};

  std::mutex mu_;  // guards asked_, files_ and the two above
  std::condition_variable cv_;
  std::deque<std::weak_ptr<Database>> asked_;
  std::vector<std::weak_ptr<Database>> files_;
};

base::Result<Durability> ParseDurability(std::string_view value) {
  if (value.empty() || value == "full") return Durability::kFull;
  if (value == "relaxed") return Durability::kRelaxed;
  return base::Fail(fmt::format("\"{}\" is neither full nor relaxed", value));
}

void SetDurability(Durability d) { durability.store(d, std::memory_order_relaxed); }

Durability CurrentDurability() { return durability.load(std::memory_order_relaxed); }

// ---- Statement

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      inUse_(std::exchange(other.inUse_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (inUse_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

void Statement::BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindText(int index, std::string_view value) {
  // A zero-length text must still bind as '' rather than NULL, so never pass
  // a null pointer.
  sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_STATIC,
                      SQLITE_UTF8);
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->LastError());
}

base::Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
  }
}

int64_t Statement::ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::ColumnText(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Connection

Connection::~Connection() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

base::Error Connection::LastError() const { return base::Error(sqlite3_errmsg(db_)); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    if (!it->second.inUse) {
      it->second.inUse = true;
      return Statement(this, it->second.stmt, &it->second.inUse);
    }
    sqlite3_stmt* fresh = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &fresh, nullptr) !=
        SQLITE_OK)
      return base::Fail(LastError());
    return Statement(this, fresh, nullptr);
  }

  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(LastError());
  }
  if (cache_.size() >= kMaxCachedStatements) evictIdle();
  lru_.emplace_front(sql);
  auto [pos, inserted] = cache_.emplace(lru_.front(), Cached{stmt, true, lru_.begin()});
  return Statement(this, stmt, &pos->second.inUse);
}

void Connection::evictIdle() {
  for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
    auto entry = cache_.find(*it);
    if (entry->second.inUse) continue;
    sqlite3_finalize(entry->second.stmt);
    lru_.erase(std::next(it).base());
    cache_.erase(entry);
    return;
  }
}

void Connection::Shed() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.inUse) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    lru_.erase(it->second.lru);
    it = cache_.erase(it);
  }
  sqlite3_db_release_memory(db_);
}

base::Status Connection::Exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err(msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return {};
}

// ---- Database

base::Result<std::shared_ptr<Database>> Database::Open(std::string path, int checkpointPages) {
  // SQLite counts its memory under one process-wide mutex unless told not
  // to; nothing reads the counts, and every connection of every tenant
  // would queue on that mutex for each allocation.
  [[maybe_unused]] static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  std::shared_ptr<Database> db(new Database(std::move(path), checkpointPages));
  auto first = db->openConnection();
  if (!first) return base::Fail(first.error());
  db->idle_.push_back(std::move(*first));
  Upkeep::Get().Watch(db);
  return db;
}

size_t Database::ShedUnused(Clock::time_point now) { return Upkeep::Get().Sweep(now); }

bool Database::unusedSince(Clock::time_point t, Shedding level) {
  {
    std::lock_guard lock(mu_);
    if (shed_ >= level || lastUse_ > t) return false;
  }
  // A file being written is in use, whatever its readers do.
  std::lock_guard lock(writeMu_);
  return !writerRunning_;
}

Database::~Database() {
  {
    std::lock_guard lock(writeMu_);
    stopping_ = true;
  }
  writeCv_.notify_one();
  if (writerThread_.joinable()) writerThread_.join();
}

base::Result<std::unique_ptr<Connection>> Database::openConnection() {
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return base::Fail(err);
  }
  std::unique_ptr<Connection> conn(new Connection(handle));
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);

  // journal_mode answers with the mode in effect; anything but "wal" means
  // the file cannot be used the way the stores expect.
  {
    auto st = conn->Prepare("PRAGMA journal_mode=WAL");
    if (!st) return base::Fail(st.error());
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row || st->ColumnText(0) != "wal") return base::Fail("journal mode WAL is not available");
  }
  // FULL syncs the WAL at every commit; NORMAL only at checkpoints.
  const char* sync = CurrentDurability() == Durability::kFull ? "FULL" : "NORMAL";
  auto set = conn->Exec(std::string("PRAGMA synchronous=") + sync + "; PRAGMA cache_size=" +
                        std::to_string(kCachePages) + "; PRAGMA foreign_keys=ON");
  if (!set) return base::Fail(set.error());
  // Replaces SQLite's own checkpoint at commit, which would run inside
  // the committing write, fsyncs and all.
  sqlite3_wal_hook(handle, &Database::onWalCommit, this);
  return conn;
}

int Database::onWalCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* db = static_cast<Database*>(self);
  // Until the WAL starts over, a pass asked for after every commit would
  // copy that commit's few frames and sync the file each time, beside the
  // commits' own syncs: the next pass waits for a quarter of the threshold
  // more.
  int last = db->askedAtPages_.load(std::memory_order_relaxed);
  if (pages < last) last = 0;  // it started over
  if (pages >= db->checkpointPages_ && pages - last >= db->checkpointPages_ / 4 &&
      !db->checkpointAsked_.exchange(true)) {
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
  // The WAL starts over only at a write that finds every frame copied,
  // which commits arriving all the time never leave; the writer copies the
  // few frames committed since this pass itself, between two batches.
  if (logged > 0 && copied == logged) {
    std::lock_guard lock(writeMu_);
    catchUp_ = true;
  }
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

void Database::catchUp() {
  sqlite3_busy_timeout(writer_->Handle(), 0);
  // Readers still on older frames are not waited for: a pass that cannot
  // copy everything now is no failure, the next pass of the checkpointer
  // tries again.
  (void)sqlite3_wal_checkpoint_v2(writer_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
  sqlite3_busy_timeout(writer_->Handle(), kBusyTimeoutMs);
}

base::Result<Database::Lease> Database::Acquire() {
  {
    std::lock_guard lock(mu_);
    lastUse_ = Clock::now();
    shed_ = Shedding::kNone;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
  }
  auto conn = openConnection();
  if (!conn) return base::Fail(conn.error());
  return Lease(shared_from_this(), std::move(*conn));
}

void Database::giveBack(std::unique_ptr<Connection> conn) {
  // A transaction left open by a failed operation must not leak into the
  // next user of the connection; one that does not roll back closes with
  // the connection.
  if (sqlite3_get_autocommit(conn->Handle()) == 0 && !conn->Exec("ROLLBACK")) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

void Database::ShedCaches() { ShedCaches({shared_from_this()}); }

void Database::ShedCaches(const std::vector<std::shared_ptr<Database>>& files) {
  for (const auto& db : files) db->shedIdle(Shedding::kOneKept);
  // Freed pages stay with the allocator's arenas until handed back.
  malloc_trim(0);
}

void Database::shedIdle(Shedding level) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock
  std::lock_guard lock(mu_);
  shed_ = std::max(shed_, level);
  if (level == Shedding::kClosed) {
    closing = std::move(idle_);
    idle_.clear();
    return;
  }
  if (idle_.empty()) return;
  // One idle connection is enough for a quiet file (each holds the whole
  // file's schema, parsed): the one given back last, which Acquire hands
  // out first.
  std::unique_ptr<Connection> keep = std::move(idle_.back());
  idle_.pop_back();
  closing = std::move(idle_);
  idle_.clear();
  keep->Shed();
  idle_.push_back(std::move(keep));
}

Database::Lease::~Lease() {
  if (conn_ != nullptr) db_->giveBack(std::move(conn_));
}

base::Status Database::Write(const WriteFn& fn, Undo undo) {
  // The wait for the commit must not keep other tenants' work off the
  // pool, nor this tenant's other writes out of the batch.
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  PendingWrite self{&fn, undo, {}, false, {}, nullptr};
  std::unique_lock lock(writeMu_);
  enqueue(&self);
  self.wake.wait(lock, [&] { return self.done; });
  return std::move(self.result);
}

void Database::WriteAsync(WriteFn fn, DoneFn done, Undo undo) {
  auto* w = new PendingWrite{nullptr, undo, {}, false, {}, nullptr};
  w->async = std::make_unique<std::pair<WriteFn, DoneFn>>(std::move(fn), std::move(done));
  w->fn = &w->async->first;
  std::lock_guard lock(writeMu_);
  enqueue(w);
}

void Database::enqueue(PendingWrite* w) {
  writers_.push_back(w);
  if (!writerRunning_) {
    // The thread that ended last is past its loop; what it still does
    // (closing its connection) needs no lock.
    if (writerThread_.joinable()) writerThread_.join();
    writerRunning_ = true;
    writerThread_ = std::thread([this] { writerLoop(); });
    pthread_setname_np(writerThread_.native_handle(), "db-writer");
  } else if (writers_.size() == 1 || writers_.size() == lastBatch_) {
    writeCv_.notify_one();
  }
}

void Database::writerLoop() {
  std::vector<PendingWrite*> batch, asyncDone;
  batch.reserve(kMaxWriteBatch);
  std::unique_lock lock(writeMu_);
  for (;;) {
    if (!writeCv_.wait_for(lock, kWriterIdle, [&] { return stopping_ || !writers_.empty(); }) ||
        writers_.empty()) {
      // Idle, or stopping with nobody waiting.
      writerRunning_ = false;
      break;
    }
    // The writes of the last batch come back as their callers send more:
    // give them a moment to arrive, rather than commit (and sync) the
    // first of them alone and the rest behind it.
    if (writers_.size() < lastBatch_) {
      writeCv_.wait_for(lock, kGatherWait,
                        [&] { return stopping_ || writers_.size() >= lastBatch_; });
    }
    size_t n = std::min(writers_.size(), kMaxWriteBatch);
    lastBatch_ = n;
    batch.assign(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(n));
    writers_.erase(writers_.begin(), writers_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool catchUpFirst = std::exchange(catchUp_, false);
    lock.unlock();
    if (catchUpFirst && writer_ != nullptr) catchUp();
    runBatch(batch);
    // A rollback that failed leaves the writer inside its transaction,
    // where every later batch's BEGIN would fail: closing it ends that.
    if (writer_ != nullptr && sqlite3_get_autocommit(writer_->Handle()) == 0) writer_.reset();
    // Told apart now: a waiter's PendingWrite ends with its stack frame
    // once it is signalled.
    asyncDone.clear();
    for (PendingWrite* w : batch)
      if (w->async) asyncDone.push_back(w);
    lock.lock();
    // Each waiter has a signal of its own: a commit wakes only its writes.
    // Signalled under the lock, for the reason above.
    for (PendingWrite* w : batch) {
      if (w->async) continue;
      w->done = true;
      w->wake.notify_one();
    }
    if (asyncDone.empty()) continue;
    // Callbacks run outside the lock, so that they may queue more writes.
    lock.unlock();
    for (PendingWrite* w : asyncDone) {
      w->async->second(std::move(w->result));
      delete w;
    }
    lock.lock();
  }
  lock.unlock();
  writer_.reset();
}

void Database::runBatch(const std::vector<PendingWrite*>& batch) {
  auto failAll = [&](const base::Error& err) {
    for (PendingWrite* w : batch) w->result = base::Fail(err);
  };
  // Writing always through the same connection keeps its page cache
  // valid: SQLite drops a connection's cache whenever another connection
  // has committed.
  if (writer_ == nullptr) {
    auto opened = openConnection();
    if (!opened) return failAll(opened.error());
    writer_ = std::move(*opened);
    // The WAL file keeps the size it grew to unless told otherwise. The
    // savepoints' statement journals stay in memory rather than in a temp
    // file made and removed for every batch. Each only saves work: without
    // them the writer writes the same.
    (void)writer_->Exec("PRAGMA cache_size=" + std::to_string(kWriterCachePages) +
                        "; PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit) +
                        "; PRAGMA temp_store=MEMORY");
  }
  Connection* conn = writer_.get();
  batches_.fetch_add(1, std::memory_order_relaxed);
  auto tx = Transaction::Begin(*conn);
  if (!tx) return failAll(tx.error());

  const bool single = batch.size() == 1;
  for (PendingWrite* w : batch) {
    const bool savepoint = !single && w->undo == Undo::kSavepoint;
    const int64_t changesBefore = sqlite3_total_changes64(conn->Handle());
    if (savepoint) {
      // Without its savepoint a write could not be undone alone: it is not
      // run.
      if (auto st = run(*conn, "SAVEPOINT w"); !st) {
        w->result = base::Fail(st.error());
        continue;
      }
    }
    w->result = (*w->fn)(*conn);
    if (sqlite3_get_autocommit(conn->Handle()) != 0) {
      // SQLite rolled the whole transaction back (disk full, I/O error):
      // nothing of the batch survives.
      return failAll(w->result ? conn->LastError() : w->result.error());
    }
    if (single) break;
    if (savepoint) {
      // A failed write that cannot be undone is half a write, as below.
      if (!w->result) {
        if (auto st = run(*conn, "ROLLBACK TO w"); !st) {
          const base::Error err = w->result.error();  // failAll overwrites it
          return failAll(err);
        }
      }
      // Left open, the savepoint only nests the next one; the commit ends
      // them all.
      (void)run(*conn, "RELEASE w");
    } else if (!w->result && sqlite3_total_changes64(conn->Handle()) != changesBefore) {
      // Half a write that no savepoint can take back: the transaction
      // rolls back, and nothing of the batch is kept.
      const base::Error err = w->result.error();  // failAll overwrites it
      return failAll(err);
    }
  }
  if (single && !batch[0]->result) return;  // the transaction rolls back
  // A failed commit undoes every write of the batch, also what a failed
  // write saw of the others (a duplicate, say): all of them get its error.
  if (auto st = tx->Commit(); !st) failAll(st.error());
}

// ---- Transaction

base::Result<Transaction> Transaction::Begin(Connection& conn) {
  auto st = conn.Prepare("BEGIN IMMEDIATE");
  if (!st) return base::Fail(st.error());
  if (auto done = st->Run(); !done) return base::Fail(done.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  if (sqlite3_get_autocommit(conn_->Handle()) != 0) return;  // already ended by SQLite
  // A connection still in its transaction after this is not used again
  // (Database::giveBack, Database::writerLoop).
  if (auto st = conn_->Prepare("ROLLBACK")) (void)st->Run();
}

base::Status Transaction::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  auto st = conn->Prepare("COMMIT");
  if (!st) return base::Fail(st.error());
  auto done = st->Run();
  if (!done) {
    // A failed COMMIT may leave the transaction open; end it here so the
    // connection goes back to the pool clean.
    if (sqlite3_get_autocommit(conn->Handle()) == 0) (void)conn->Exec("ROLLBACK");
    return base::Fail(done.error());
  }
  return {};
}

}  // namespace pylon
