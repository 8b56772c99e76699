#include "base/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include "base/cpus.hpp"

namespace base {

WorkerPool::WorkerPool(size_t threads, std::string name) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    // Linux refuses thread names over 15 bytes, so a long name is cut, number included.
    std::string tname = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), tname.c_str());
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.NotifyOne();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool(std::max<size_t>(4, UsableCPUs()), "worker");
  return *pool;
}

}  // namespace base
