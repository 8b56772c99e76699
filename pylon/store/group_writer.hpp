#pragma once
// The writes of one database file, committed together. One writer thread
// owns the file's write connection and drains the queue of waiting writes
// into one transaction per batch, each write in a savepoint of its own
// unless it needs none. One commit (WAL frames for every touched page, a
// new full-text segment, the sync) then serves every write that was
// waiting.
//
// A durable writer syncs the WAL itself: its connection commits without a
// sync, and a syncer thread beside it syncs the WAL file once for every
// commit made since its last sync, then answers those commits' writes.
// The next batch is built and committed while the last one's sync runs,
// so the writer never waits for the disk. A write is answered only once a
// sync that began after its commit has ended: its answer still means that
// the commit is on disk. (Other connections may read a commit before it
// is synced; after a crash that lost it, nobody was told it was stored.)
//
// The thread starts with the first write and ends after kWriterIdle
// without one, its connection and cache with it: a host of many files
// keeps threads and caches only for the files being written.
//
// Invariants (under mu_): every write in queue_ is answered exactly once,
// in a batch of at most kMaxWriteBatch; a batch begins only when the one
// before it has committed or failed, and batches are answered in the
// order they began; while queue_ or syncing_ is not empty a writer thread
// runs (running_).
//
// Thread safety: every member may be called from any thread; a write's
// own function and callback run on the writer thread and must not call
// Write, which would wait for that thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/sqlite.hpp"

namespace pylon {

// Writes committed together at most.
inline constexpr size_t kMaxWriteBatch = 512;
// The writer connection's page cache: it touches every index of every
// tenant in the file, and pages it keeps need not be read back.
inline constexpr int kWriterCachePages = 8192;
// A writer thread with no write for this long ends, and its connection and
// cache with it; the next write starts another.
inline constexpr std::chrono::milliseconds kWriterIdle{2000};
// How long the writer's catching up waits, at most, for the readers still
// on older frames of the WAL, so that the WAL can start over.
inline constexpr int kCatchUpWaitMs = 2;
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

  // `syncsItself`: the writer commits without a sync (it sets the
  // connection's synchronous to OFF) and syncs the WAL on its syncer
  // thread before it answers; otherwise every commit is as the connection
  // has it.
  GroupWriter(Opener open, bool syncsItself) : open_(std::move(open)), syncsItself_(syncsItself) {}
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
  // CatchUpNextBatch was asked and the writer has not caught up yet.
  bool CatchUpPending() const { return catchUpPending_.load(std::memory_order_relaxed); }

  // How many batches (transactions) the writer has begun (for tests).
  int TEST_Batches() const { return batches_.load(std::memory_order_relaxed); }
  // How many syncs of the WAL the syncer has ended (for tests).
  int TEST_Syncs() const { return syncs_.load(std::memory_order_acquire); }

 private:
  struct PendingWrite {
    const WriteFn* fn;
    Undo undo;
    base::Status result;
    bool done = false;   // guarded by mu_
    base::CondVar wake;  // signalled under mu_ when done
    // Set for WriteAsync: the write owns its function and callback, and
    // nobody waits on `wake`.
    std::unique_ptr<std::pair<WriteFn, DoneFn>> async;
  };

  // Queues `w` and makes sure a writer runs. REQUIRES: mu_ held.
  void enqueue(PendingWrite* w) REQUIRES(mu_);
  void loop();
  // False when another checkpoint pass or a reader kept this one from
  // ending.
  bool catchUp();
  // conn_'s WAL file.
  std::string walPath();
  // A read transaction of pin_ at the latest commit, and its end.
  bool pinWal();
  void unpinWal();
  // Waits for the syncer's sync of the file that a catching up asked for,
  // then lets the WAL start over. Writer thread only.
  base::Status awaitFileSync();
  // After a failed sync of a checkpoint: refuses the writes to come.
  bool failSyncs(const base::Error& err);
  // Runs the batch's writes and commits them; false when nothing of the
  // batch committed (every write then holds its error).
  bool runBatch(const std::vector<PendingWrite*>& batch);
  // Answers every write of `writes`, in order: waiters are woken,
  // callbacks run. REQUIRES: mu_ not held.
  void answer(std::vector<PendingWrite*>& writes);
  // The syncer thread: syncs the WAL for the commits in syncing_ and
  // answers them, until the writer ends it.
  void syncLoop();
  // Start and end the syncer thread (ending waits until it has answered
  // every write handed over). Writer thread only.
  void startSyncer();
  void stopSyncer();

  const Opener open_;
  const bool syncsItself_;

  // Guards queue_, stopping_, catchUp_, syncFailed_, running_, thread_ and
  // each PendingWrite in queue_.
  base::Mutex mu_;
  base::CondVar cv_;                                 // the writer thread waits on it for work
  std::deque<PendingWrite*> queue_ GUARDED_BY(mu_);  // waiting writes in arrival order
  bool stopping_ GUARDED_BY(mu_) = false;
  bool catchUp_ GUARDED_BY(mu_) = false;  // CatchUpNextBatch was called
  // A checkpoint's sync failed: every batch fails with it until a catching
  // up syncs.
  std::optional<base::Error> syncFailed_ GUARDED_BY(mu_);
  std::atomic<bool> catchUpPending_{false};  // catchUp_, or catching up now
  bool running_ GUARDED_BY(mu_) = false;     // a writer thread is in its loop
  std::thread thread_ GUARDED_BY(mu_);
  // The connection every batch writes through, opened by the writer thread
  // and used only by it.
  std::unique_ptr<Connection> conn_;
  // A second connection of the writer thread, whose read transaction
  // keeps the WAL from starting over while a catching up's copy syncs.
  std::unique_ptr<Connection> pin_;
  bool restartPending_ = false;  // writer thread only: the next commit awaits the file's sync
  std::atomic<int> batches_{0};
  std::atomic<int> syncs_{0};

  // The syncer's side. syncMu_ guards syncing_, syncStop_, walPath_,
  // fileSyncAsked_ and fileSynced_.
  base::Mutex syncMu_;
  base::CondVar syncCv_;                            // the syncer waits on it for commits
  base::CondVar fileSyncedCv_;                      // the writer waits on it for fileSynced_
  bool fileSyncAsked_ GUARDED_BY(syncMu_) = false;  // a catching up's copy awaits the file's sync
  std::optional<base::Status> fileSynced_ GUARDED_BY(syncMu_);
  std::vector<PendingWrite*> syncing_ GUARDED_BY(syncMu_);  // batches handed over, in order
  bool syncStop_ GUARDED_BY(syncMu_) = false;
  std::string walPath_ GUARDED_BY(syncMu_);  // of conn_'s file, set when it opens
  std::thread syncer_;                       // started and joined by the writer thread only
};

}  // namespace pylon
