#include "pylon/push/push_delivery.hpp"

#include <pthread.h>

#include <string>

namespace pylon {

DeliveryPool::DeliveryPool(size_t threads, size_t capacity)
    : threadCount_(threads < 1 ? 1 : threads), capacity_(capacity) {}

DeliveryPool::~DeliveryPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DeliveryPool::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    if (threads_.empty()) {
      for (size_t i = 0; i < threadCount_; ++i) {
        threads_.emplace_back([this] { run(); });
        pthread_setname_np(threads_.back().native_handle(), ("push-" + std::to_string(i)).c_str());
      }
    }
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void DeliveryPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

DeliveryPool& DeliveryPool::Shared() {
  // Never destroyed: deliveries may still run while the process exits.
  static DeliveryPool* pool = new DeliveryPool(kPushDeliveryThreads, kPushQueuedNotices);
  return *pool;
}

}  // namespace pylon
