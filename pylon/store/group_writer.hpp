#pragma once
// The writes of one database file, committed together. One writer thread
// owns the file's write connection and drains the queue of waiting writes
// into one transaction per batch, each write in a savepoint of its own
// unless it needs none. One commit (WAL frames for every touched page, a
// new full-text segment, the sync) then serves every write that was
// waiting.
//
// The thread starts with the first write and ends after kWriterIdle
// without one, its connection and cache with it: a host of many files
// keeps threads and caches only for the files being written.
//
// Invariants (under mu_): every write in queue_ is answered exactly once,
// in a batch of at most kMaxWriteBatch; a batch begins only when the one
// before it has been answered; while queue_ is not empty a writer thread
// runs (running_).
//
// Thread safety: every member may be called from any thread; a write's
// own function and callback run on the writer thread and must not call
// Write, which would wait for that thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/sqlite.hpp"

namespace pylon {

// Writes committed together at most.
inline constexpr size_t kMaxWriteBatch = 512;
// How long the writer waits, at most, for as many writes as it committed
// last time before it begins a batch.
inline constexpr std::chrono::microseconds kGatherWait{2000};
// The writer connection's page cache: it touches every index of every
// tenant in the file, and pages it keeps need not be read back.
inline constexpr int kWriterCachePages = 8192;
// A writer thread with no write for this long ends, and its connection and
// cache with it; the next write starts another.
inline constexpr std::chrono::milliseconds kWriterIdle{2000};
// Bytes the WAL file is cut back to when it starts over.
inline constexpr int64_t kWalSizeLimit = 64 << 20;

class GroupWriter {
 public:
  using WriteFn = std::function<base::Status(Connection&)>;
  using DoneFn = std::function<void(base::Status)>;
  // Opens the write connection, on the writer thread.
  using Opener = std::function<base::Result<std::unique_ptr<Connection>>()>;

  // How a write's own failure is undone. kSavepoint: its changes are rolled
  // back to a savepoint taken before it, and the batch's other writes
  // commit. kNone is for a write that can only fail before its first
  // change, or as the transaction itself does (I/O errors and the like): it
  // runs without a savepoint, which spares each virtual table written in
  // the batch (the full-text index) a flush of its pending entries per
  // write. Should one fail after changing something all the same, its
  // whole batch fails with its error.
  enum class Undo { kSavepoint, kNone };

  explicit GroupWriter(Opener open) : open_(std::move(open)) {}
  // Waits for the writer thread, which first answers every queued write.
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Runs `fn` inside a write transaction and returns once that transaction
  // has ended: the error of opening the connection, beginning or
  // committing when it did not commit; else fn's own error when fn failed
  // (its changes are then rolled back, the batch's other writes are not);
  // else success. fn runs on the writer thread while the caller waits; it
  // must not throw and must not call Write itself.
  base::Status Write(const WriteFn& fn, Undo undo = Undo::kSavepoint);

  // Write without waiting: `fn` joins the next batch and `done` is called
  // with what Write would have returned, on the writer thread, once the
  // transaction has ended. `done` must be brief (hand the rest of the work
  // to a pool) and must not call Write; both are destroyed after it ran.
  void WriteAsync(WriteFn fn, DoneFn done, Undo undo = Undo::kSavepoint);

  // Whether a writer thread is in its loop: the file is being written.
  bool Running();

  // The checkpointer copied every frame it saw: before its next batch the
  // writer copies those committed since, so that the WAL can start over
  // (the WAL starts over only at a write that finds every frame copied,
  // which commits arriving all the time never leave).
  void CatchUpNextBatch();

  // How many batches (transactions) the writer has begun (for tests).
  int TEST_Batches() const { return batches_.load(std::memory_order_relaxed); }

 private:
  struct PendingWrite {
    const WriteFn* fn;
    Undo undo;
    base::Status result;
    // Guarded by the writer's mu_, which the analysis cannot name from
    // here: only the writer's members that require it touch these.
    bool done = false;
    base::CondVar wake;  // signalled under mu_ when done
    // Set for WriteAsync: the write owns its function and callback, and
    // nobody waits on `wake`.
    std::unique_ptr<std::pair<WriteFn, DoneFn>> async;
  };

  // Queues `w` and makes sure a writer runs.
  void enqueue(PendingWrite* w) REQUIRES(mu_);
  void loop();
  void catchUp();
  void runBatch(const std::vector<PendingWrite*>& batch);

  const Opener open_;

  // Also guards each PendingWrite in queue_.
  base::Mutex mu_;
  base::CondVar cv_;                                 // the writer thread waits on it for work
  std::deque<PendingWrite*> queue_ GUARDED_BY(mu_);  // waiting writes in arrival order
  bool stopping_ GUARDED_BY(mu_) = false;
  bool catchUp_ GUARDED_BY(mu_) = false;  // CatchUpNextBatch was called
  size_t lastBatch_ GUARDED_BY(mu_) = 0;  // writes in the batch committed last
  bool running_ GUARDED_BY(mu_) = false;  // a writer thread is in its loop
  std::thread thread_ GUARDED_BY(mu_);
  // The connection every batch writes through, opened by the writer thread
  // and used only by it.
  std::unique_ptr<Connection> conn_;
  std::atomic<int> batches_{0};
};

}  // namespace pylon
