#pragma once
// A fixed pool of threads that run posted jobs in arrival order. Work that
// may block (database, files, hooks) runs here, never on network threads.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "base/mutex.hpp"

namespace base {

class WorkerPool {
 public:
  // Starts `threads` threads (at least one), named name-N.
  WorkerPool(size_t threads, std::string name);
  ~WorkerPool();  // finishes queued jobs, then joins

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job);
  size_t Size() const { return threads_.size(); }

  // The process-wide pool, made on first use with one thread per core (at
  // least four, since jobs may block on the database).
  static WorkerPool& Shared();

 private:
  void run();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
