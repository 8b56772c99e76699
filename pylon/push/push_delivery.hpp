#pragma once
// The one pool that posts push notices for every tenant of the process.
//
// Deliveries wait on outside servers (up to the client's 10-second bound
// each), so they never run on the pool that answers clients, and never on a
// thread of their own per notice: a fixed set of threads takes notices from
// one bounded queue. A notice that finds the queue full is dropped (the
// caller logs it): a slow or hanging callback costs its notices, never the
// host's memory or threads. Threads start on the first notice, so a process
// whose tenants never push starts none.
//
// Thread safety: TryPost may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pylon {

// Notices posted at once, one thread each: far more than a tenant's
// subscribers usually share, few enough that a burst of hanging callbacks
// holds a bounded set of sockets.
inline constexpr size_t kPushDeliveryThreads = 64;
// Notices waiting behind them: a burst of events for many subscribers
// waits here, some 200 bytes per notice without its event.
inline constexpr size_t kPushQueuedNotices = 4096;

class DeliveryPool {
 public:
  DeliveryPool(size_t threads, size_t capacity);
  ~DeliveryPool();  // drops what waits, lets running jobs end, joins

  DeliveryPool(const DeliveryPool&) = delete;
  DeliveryPool& operator=(const DeliveryPool&) = delete;

  // Queues `job`; false (and `job` dropped) when the queue is full.
  bool TryPost(std::function<void()> job);

  // The process-wide pool.
  static DeliveryPool& Shared();

 private:
  void run();

  const size_t threadCount_;
  const size_t capacity_;
  std::mutex mu_;  // guards queue_, threads_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace pylon
