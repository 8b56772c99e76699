#pragma once
// A fixed pool of threads that run posted jobs in arrival order. Work that
// may block (database, files, hooks) runs here, never on network threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
