#pragma once
// A pool of threads shared by many owners (tenants) so that none of them
// can take it over. Each owner posts into a lane of its own; a lane runs at
// most `cap` jobs at once, and the threads take jobs from the lanes that
// have work in turn, one job per lane per turn. A busy owner then waits
// behind its own jobs, while an owner that posts one job gets the next free
// thread.
//
// A job that waits on something outside the process's control (a database
// lock held by another process, say) marks the wait with a BlockingScope.
// While it waits it still counts against its lane's cap, so an owner's
// share stays bounded, but not against the pool: when every thread is busy
// or waiting, the pool starts another (up to four times its size), so that
// other owners' jobs do not wait behind those waits. Threads started that
// way end after a while without work. A wait that is short and shared by
// the lane's other jobs (a commit that serves every write queued behind
// it) may leave the lane for its span, so that the lane's next jobs can
// join it instead of waiting for it; the pool's bound still holds.
//
// Thread-safety: every member may be called from any thread. A lane may
// outlive its pool's use of it: jobs hold their lane.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/mutex.hpp"

namespace base {

class FairPool {
 public:
  class Lane {
   public:
    size_t Cap() const { return cap_; }

   private:
    friend class FairPool;
    explicit Lane(size_t cap) : cap_(cap) {}
    const size_t cap_;
    // Guarded by the pool's lock (mu_), which the analysis cannot name
    // from here: only the pool's members that require it touch these.
    std::deque<std::function<void()>> jobs_;
    size_t running_ = 0;
    size_t left_ = 0;     // jobs waiting outside the cap (kLeavesLane)
    bool ready_ = false;  // in the pool's ready list
  };

  // Starts `threads` threads (at least one), named name-N.
  FairPool(size_t threads, std::string name);
  ~FairPool();  // finishes queued jobs, then joins

  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // A lane that runs at most `cap` (at least one) of its jobs at once.
  std::shared_ptr<Lane> NewLane(size_t cap);
  void Post(const std::shared_ptr<Lane>& lane, std::function<void()> job);
  size_t Size() const { return size_; }

  // The process-wide pool for relay messages, made on first use: two
  // threads per core (at least eight), since jobs may wait on the
  // database.
  static FairPool& Messages();
  // The process-wide pool for HTTP handlers: one thread per core (at
  // least four).
  static FairPool& Requests();

  // Marks the calling job as waiting; a no-op outside a pool's thread.
  // With kLeavesLane the job does not count against its lane's cap while
  // it waits, as long as fewer than the cap of the lane's jobs wait so: a
  // lane holds at most twice its cap in threads, however long its waits
  // last (a database locked by another process).
  class BlockingScope {
   public:
    enum LeaveLane { kLeavesLane };
    BlockingScope();
    explicit BlockingScope(LeaveLane);
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

   private:
    FairPool* pool_;
    Lane* lane_ = nullptr;  // the lane left, if any
  };

  // Threads running now (for tests).
  size_t TEST_Threads();

 private:
  void run(bool extra);
  void markReady(const std::shared_ptr<Lane>& lane) REQUIRES(mu_);
  // Starts an extra thread when work is waiting, no thread is free and
  // fewer than Size() threads are free of waits.
  void growIfStarved() REQUIRES(mu_);

  const size_t size_;
  const size_t maxThreads_;
  Mutex mu_;  // also guards every lane's state
  CondVar cv_;
  CondVar extrasGone_;
  std::deque<std::shared_ptr<Lane>> ready_ GUARDED_BY(mu_);  // lanes with a job they may start
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t threadCount_ GUARDED_BY(mu_) = 0;  // fixed and extra threads alive
  size_t idle_ GUARDED_BY(mu_) = 0;         // threads waiting for work
  size_t blocked_ GUARDED_BY(mu_) = 0;      // jobs inside a BlockingScope
  size_t extras_ GUARDED_BY(mu_) = 0;       // extra threads alive
  std::vector<std::thread> threads_;        // the fixed ones
};

}  // namespace base
