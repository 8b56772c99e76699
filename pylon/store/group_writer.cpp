#include "pylon/store/group_writer.hpp"

#include <sqlite3.h>

#include <pthread.h>
#include <algorithm>
#include <string>

#include "base/fair_pool.hpp"

namespace pylon {
namespace {

// One statement without rows, through the statement cache.
base::Status run(Connection& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Fail(st.error());
  return st->Run();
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
  } else if (queue_.size() == 1 || queue_.size() == lastBatch_) {
    cv_.NotifyOne();
  }
}

void GroupWriter::loop() {
  std::vector<PendingWrite*> batch, asyncDone;
  batch.reserve(kMaxWriteBatch);
  base::MutexLock lock(mu_);
  for (;;) {
    if (!cv_.WaitFor(mu_, kWriterIdle,
                     [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); }) ||
        queue_.empty()) {
      // Idle, or stopping with nobody waiting.
      running_ = false;
      break;
    }
    // The writes of the last batch come back as their callers send more:
    // give them a moment to arrive, rather than commit (and sync) the
    // first of them alone and the rest behind it.
    if (queue_.size() < lastBatch_) {
      cv_.WaitFor(mu_, kGatherWait,
                  [&]() REQUIRES(mu_) { return stopping_ || queue_.size() >= lastBatch_; });
    }
    size_t n = std::min(queue_.size(), kMaxWriteBatch);
    lastBatch_ = n;
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    const bool catchUpFirst = std::exchange(catchUp_, false);
    lock.Unlock();
    if (catchUpFirst && conn_ != nullptr) catchUp();
    runBatch(batch);
    // A rollback that failed leaves the writer inside its transaction,
    // where every later batch's BEGIN would fail: closing it ends that.
    if (conn_ != nullptr && sqlite3_get_autocommit(conn_->Handle()) == 0) conn_.reset();
    // Told apart now: a waiter's PendingWrite ends with its stack frame
    // once it is signalled.
    asyncDone.clear();
    for (PendingWrite* w : batch)
      if (w->async) asyncDone.push_back(w);
    lock.Lock();
    // Each waiter has a signal of its own: a commit wakes only its writes.
    // Signalled under the lock, for the reason above.
    for (PendingWrite* w : batch) {
      if (w->async) continue;
      w->done = true;
      w->wake.NotifyOne();
    }
    if (asyncDone.empty()) continue;
    // Callbacks run outside the lock, so that they may queue more writes.
    lock.Unlock();
    for (PendingWrite* w : asyncDone) {
      w->async->second(std::move(w->result));
      delete w;
    }
    lock.Lock();
  }
  lock.Unlock();
  conn_.reset();
}

void GroupWriter::catchUp() {
  sqlite3_busy_timeout(conn_->Handle(), 0);
  // Readers still on older frames are not waited for: a pass that cannot
  // copy everything now is no failure, the next pass of the checkpointer
  // tries again.
  (void)sqlite3_wal_checkpoint_v2(conn_->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
  sqlite3_busy_timeout(conn_->Handle(), kBusyTimeoutMs);
}

void GroupWriter::runBatch(const std::vector<PendingWrite*>& batch) {
  auto failAll = [&](const base::Error& err) {
    for (PendingWrite* w : batch) w->result = base::Fail(err);
  };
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
  if (single && !batch[0]->result) return;  // the transaction rolls back
  // A failed commit undoes every write of the batch, also what a failed
  // write saw of the others (a duplicate, say): all of them get its error.
  if (auto st = tx->Commit(); !st) failAll(st.error());
}

}  // namespace pylon
