#include "pylon/store/group_writer.hpp"

#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/fair_pool.hpp"
#include "base/log.hpp"

namespace pylon {
namespace {

// One statement without rows, through the statement cache.
base::Status run(Connection& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Fail(st.error());
  return st->Run();
}

std::string errnoText() { return strerror(errno); }

// fdatasync of the file at `path`.
base::Status syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("failed to open {}: {}", path, errnoText()));
  const bool ok = ::fdatasync(fd) == 0;
  const std::string why = ok ? "" : errnoText();
  ::close(fd);
  if (!ok) return base::Fail(fmt::format("failed to sync {}: {}", path, why));
  return {};
}

}  // namespace

GroupWriter::~GroupWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

bool GroupWriter::Running() {
  base::MutexLock lock(mu_);
  return running_;
}

void GroupWriter::CatchUpNextBatch() {
  base::MutexLock lock(mu_);
  catchUp_ = true;
  catchUpPending_.store(true, std::memory_order_relaxed);
}

base::Status GroupWriter::Write(const WriteFn& fn, Undo undo) {
  // The wait for the commit must not keep other tenants' work off the
  // pool, nor this tenant's other writes out of the batch.
  base::FairPool::BlockingScope blocking(base::FairPool::BlockingScope::kLeavesLane);
  PendingWrite self{&fn, undo, {}, false, {}, nullptr};
  base::MutexLock lock(mu_);
  enqueue(&self);
  self.wake.Wait(mu_, [&] { return self.done; });
  return std::move(self.result);
}

void GroupWriter::WriteAsync(WriteFn fn, DoneFn done, Undo undo) {
  auto* w = new PendingWrite{nullptr, undo, {}, false, {}, nullptr};
  w->async = std::make_unique<std::pair<WriteFn, DoneFn>>(std::move(fn), std::move(done));
  w->fn = &w->async->first;
  base::MutexLock lock(mu_);
  enqueue(w);
}

void GroupWriter::enqueue(PendingWrite* w) {
  queue_.push_back(w);
  if (!running_) {
    // The thread that ended last is past its loop; what it still does
    // (closing its connection) needs no lock.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    pthread_setname_np(thread_.native_handle(), "db-writer");
  } else if (queue_.size() == 1) {
    cv_.NotifyOne();
  }
}

void GroupWriter::loop() {
  std::vector<PendingWrite*> batch, answered;
  batch.reserve(kMaxWriteBatch);
  if (syncsItself_) startSyncer();
  base::MutexLock lock(mu_);
  for (;;) {
    if (!cv_.WaitFor(mu_, kWriterIdle,
                     [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); }) ||
        queue_.empty()) {
      // Idle, or stopping with nobody waiting. The syncer answers what it
      // holds first; writes queued meanwhile keep this thread going.
      lock.Unlock();
      if (restartPending_) (void)awaitFileSync();  // failures refuse later writes
      stopSyncer();
      lock.Lock();
      if (queue_.empty()) {
        running_ = false;
        break;
      }
      if (syncsItself_) startSyncer();
      continue;
    }
    // What is queued now: the writes still arriving join the next batch,
    // committed while this one's sync runs.
    size_t n = std::min(queue_.size(), kMaxWriteBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool catchUpFirst = std::exchange(catchUp_, false);
    lock.Unlock();
    if (catchUpFirst) {
      const bool done = conn_ == nullptr || catchUp();
      base::MutexLock again(mu_);
      // Readers or a pass that outlasted the wait, or a failed sync: try
      // again next batch.
      if (!done) catchUp_ = true;
      if (!catchUp_) syncFailed_.reset();
      catchUpPending_.store(catchUp_, std::memory_order_relaxed);
    }
    runBatch(batch);
    if (conn_ != nullptr && sqlite3_get_autocommit(conn_->Handle()) == 0) {
      // A rollback that failed leaves the writer inside its transaction,
      // where every later batch's BEGIN would fail: closing it ends that,
      // once the syncer is done with the connection's WAL.
      if (restartPending_) (void)awaitFileSync();  // failures refuse later writes
      stopSyncer();
      conn_.reset();
      if (syncsItself_) startSyncer();
    }
    if (syncsItself_) {
      // Failed batches too, so that answers keep the order of the batches.
      base::MutexLock sync(syncMu_);
      syncing_.insert(syncing_.end(), batch.begin(), batch.end());
      syncCv_.NotifyOne();
    } else {
      answered.assign(batch.begin(), batch.end());
      answer(answered);
    }
    lock.Lock();
  }
  lock.Unlock();
  pin_.reset();
  conn_.reset();
}

void GroupWriter::answer(std::vector<PendingWrite*>& writes) {
  // Told apart first: a waiter's PendingWrite ends with its stack frame
  // once it is signalled.
  size_t async = 0;
  {
    // Each waiter has a signal of its own: a commit wakes only its writes.
    // Signalled under the lock, for the reason above.
    base::MutexLock lock(mu_);
    for (PendingWrite*& w : writes) {
      if (w->async) {
        writes[async++] = w;
        continue;
      }
      w->done = true;
      w->wake.NotifyOne();
    }
  }
  // Callbacks run outside the lock, so that they may queue more writes.
  for (size_t i = 0; i < async; ++i) {
    PendingWrite* w = writes[i];
    w->async->second(std::move(w->result));
    delete w;
  }
  writes.clear();
}

bool GroupWriter::catchUp() {
  if (!syncsItself_) {
    // The few frames committed since the checkpointer's passes, then a
    // short wait for the readers still on older frames (a duplicate check,
    // a query: brief): once every reader reads from the database file, the
    // next commit starts the WAL over. The connection's own synchronous
    // setting syncs what the checkpoint needs.
    sqlite3_busy_timeout(conn_->Handle(), kCatchUpWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_RESTART,
                                             nullptr, nullptr);
    sqlite3_busy_timeout(conn_->Handle(), kBusyTimeoutMs);
    return rc != SQLITE_BUSY;
  }
  // A durable writer's connection syncs nothing, so the syncs a checkpoint
  // needs are made here: the WAL before the copy (what is copied can
  // always be copied again from it), the database file after (the WAL
  // starts over at the next commit, which needs the copy on disk). The
  // file's sync is the syncer's, while the next batch runs; until it has
  // ended, a read transaction of the pin connection keeps the WAL from
  // starting over (a commit that finds it held appends instead), and the
  // next commit waits for it.
  if (!pinWal()) return false;
  if (auto st = syncFile(walPath()); !st) {
    unpinWal();
    return failSyncs(st.error());
  }
  sqlite3_busy_timeout(conn_->Handle(), 0);
  int logged = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &logged, &copied);
  sqlite3_busy_timeout(conn_->Handle(), kBusyTimeoutMs);
  // Another pass, or readers still on older frames: next batch.
  if (rc != SQLITE_OK || copied < logged) {
    unpinWal();
    return false;
  }
  {
    base::MutexLock sync(syncMu_);
    fileSyncAsked_ = true;
    fileSynced_.reset();
  }
  syncCv_.NotifyOne();
  restartPending_ = true;
  return true;
}

bool GroupWriter::pinWal() {
  if (pin_ == nullptr) {
    auto opened = open_();
    if (!opened) return false;
    pin_ = std::move(*opened);
  }
  // A read transaction at the latest commit: its read mark lets every
  // frame be copied and keeps the WAL from starting over.
  if (!pin_->Exec("BEGIN")) return false;
  auto st = pin_->Prepare("SELECT 1 FROM sqlite_master LIMIT 1");
  if (!st || !st->Step()) {
    unpinWal();
    return false;
  }
  return true;
}

void GroupWriter::unpinWal() {
  // A read transaction ends without error or it closes with its
  // connection.
  if (pin_ != nullptr && !pin_->Exec("COMMIT")) pin_.reset();
}

base::Status GroupWriter::awaitFileSync() {
  restartPending_ = false;
  base::Status synced;
  {
    base::MutexLock sync(syncMu_);
    fileSyncedCv_.Wait(syncMu_, [&]() REQUIRES(syncMu_) { return fileSynced_.has_value(); });
    synced = std::move(*fileSynced_);
    fileSynced_.reset();
  }
  if (!synced) {
    failSyncs(synced.error());
    return synced;
  }
  unpinWal();
  return {};
}

std::string GroupWriter::walPath() {
  base::MutexLock sync(syncMu_);
  return walPath_;
}

bool GroupWriter::failSyncs(const base::Error& err) {
  // Every later batch fails until a catching up syncs again: the WAL must
  // not start over on a file whose copy is not on disk.
  LOG("Failed to sync a checkpoint, refusing writes until it syncs: {}", err.Text());
  base::MutexLock lock(mu_);
  syncFailed_ = err;
  return false;
}

void GroupWriter::startSyncer() {
  {
    base::MutexLock sync(syncMu_);
    syncStop_ = false;
  }
  syncer_ = std::thread([this] { syncLoop(); });
  pthread_setname_np(syncer_.native_handle(), "db-sync");
}

void GroupWriter::stopSyncer() {
  if (!syncer_.joinable()) return;
  {
    base::MutexLock sync(syncMu_);
    syncStop_ = true;
  }
  syncCv_.NotifyOne();
  syncer_.join();
}

void GroupWriter::syncLoop() {
  std::vector<PendingWrite*> group;
  int fd = -1;
  for (;;) {
    std::string walPath;
    bool syncFile = false;
    {
      base::MutexLock sync(syncMu_);
      syncCv_.Wait(syncMu_, [&]() REQUIRES(syncMu_) {
        return syncStop_ || fileSyncAsked_ || !syncing_.empty();
      });
      if (syncing_.empty() && !fileSyncAsked_) break;
      syncFile = std::exchange(fileSyncAsked_, false);
      group.swap(syncing_);
      walPath = walPath_;
    }
    if (syncFile) {
      // The writer's next commit waits for this one: it comes first.
      base::Status synced = pylon::syncFile(walPath.substr(0, walPath.size() - 4));
      {
        base::MutexLock sync(syncMu_);
        fileSynced_ = std::move(synced);
      }
      fileSyncedCv_.NotifyAll();
    }
    // One sync serves every commit handed over before it began: the
    // frames of a commit are written before the commit is handed over.
    bool committed = false;
    for (const PendingWrite* w : group) committed = committed || w->result.has_value();
    if (committed) {
      base::Status synced;
      if (fd < 0 && !walPath.empty()) fd = ::open(walPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        synced = base::Fail(fmt::format("failed to open the write-ahead log: {}", errnoText()));
      } else if (::fdatasync(fd) != 0) {
        synced = base::Fail(fmt::format("failed to sync the write-ahead log: {}", errnoText()));
      }
      if (!synced)
        for (PendingWrite* w : group)
          if (w->result) w->result = base::Fail(synced.error());
      syncs_.fetch_add(1, std::memory_order_release);
    }
    if (!group.empty()) answer(group);
  }
  if (fd >= 0) ::close(fd);
}

bool GroupWriter::runBatch(const std::vector<PendingWrite*>& batch) {
  auto failAll = [&](const base::Error& err) {
    for (PendingWrite* w : batch) w->result = base::Fail(err);
    return false;
  };
  {
    base::MutexLock lock(mu_);
    if (syncFailed_) return failAll(*syncFailed_);
  }
  // Writing always through the same connection keeps its page cache
  // valid: SQLite drops a connection's cache whenever another connection
  // has committed.
  if (conn_ == nullptr) {
    auto opened = open_();
    if (!opened) return failAll(opened.error());
    conn_ = std::move(*opened);
    // The WAL file keeps the size it grew to unless told otherwise. The
    // savepoints' statement journals stay in memory rather than in a temp
    // file made and removed for every batch. Each only saves work: without
    // them the writer writes the same.
    (void)conn_->Exec("PRAGMA cache_size=" + std::to_string(kWriterCachePages) +
                      "; PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit) +
                      "; PRAGMA temp_store=MEMORY");
    if (syncsItself_) {
      // The syncer syncs what this connection commits.
      if (auto st = conn_->Exec("PRAGMA synchronous=OFF"); !st) {
        conn_.reset();
        return failAll(st.error());
      }
      base::MutexLock sync(syncMu_);
      walPath_ = std::string(sqlite3_db_filename(conn_->Handle(), "main")) + "-wal";
    }
  }
  Connection* conn = conn_.get();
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
  if (single && !batch[0]->result) return false;  // the transaction rolls back
  // A catching up's copy must be on disk before this commit starts the WAL
  // over.
  if (restartPending_) {
    if (auto st = awaitFileSync(); !st) return failAll(st.error());
  }
  // A failed commit undoes every write of the batch, also what a failed
  // write saw of the others (a duplicate, say): all of them get its error.
  if (auto st = tx->Commit(); !st) return failAll(st.error());
  return true;
}

}  // namespace pylon
