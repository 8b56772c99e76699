#include "base/fair_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include "base/cpus.hpp"

namespace base {
namespace {

// How long an extra thread waits for work before it ends.
constexpr auto kExtraLinger = std::chrono::seconds(5);

thread_local FairPool* currentPool = nullptr;
// The lane of the job this thread runs; alive while the job runs.
thread_local std::shared_ptr<FairPool::Lane>* currentLane = nullptr;

}  // namespace

FairPool::FairPool(size_t threads, std::string name)
    : size_(std::max<size_t>(threads, 1)), maxThreads_(4 * size_) {
  MutexLock lock(mu_);
  threads_.reserve(size_);
  for (size_t i = 0; i < size_; ++i) {
    ++threadCount_;
    threads_.emplace_back([this] { run(false); });
    std::string tname = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), tname.c_str());
  }
}

FairPool::~FairPool() {
  MutexLock lock(mu_);
  stopping_ = true;
  cv_.NotifyAll();
  lock.Unlock();
  for (auto& t : threads_) t.join();
  lock.Lock();
  extrasGone_.Wait(mu_, [this]() REQUIRES(mu_) { return extras_ == 0; });
}

void FairPool::growIfStarved() {
  if (stopping_ || ready_.empty() || idle_ > 0) return;
  // With size_ 8, eight busy threads and one of them blocked, 8 - 1 = 7 is below 8, so an extra
  // starts; at 32 threads growth stops.
  if (threadCount_ - blocked_ >= size_ || threadCount_ >= maxThreads_) return;
  ++threadCount_;
  ++extras_;
  std::thread([this] { run(true); }).detach();
}

FairPool::BlockingScope::BlockingScope() : pool_(currentPool) {
  if (!pool_) return;
  MutexLock lock(pool_->mu_);
  ++pool_->blocked_;
  pool_->growIfStarved();
}

FairPool::BlockingScope::BlockingScope(LeaveLane) : pool_(currentPool) {
  if (!pool_) return;
  MutexLock lock(pool_->mu_);
  ++pool_->blocked_;
  if (currentLane != nullptr && (*currentLane)->left_ < (*currentLane)->cap_) {
    lane_ = currentLane->get();
    --lane_->running_;
    ++lane_->left_;
    pool_->markReady(*currentLane);
  }
  pool_->growIfStarved();
}

FairPool::BlockingScope::~BlockingScope() {
  if (!pool_) return;
  MutexLock lock(pool_->mu_);
  --pool_->blocked_;
  // Back in the lane; it may run over its cap until this job ends.
  if (lane_ != nullptr) {
    ++lane_->running_;
    --lane_->left_;
  }
}

size_t FairPool::TEST_Threads() {
  MutexLock lock(mu_);
  return threadCount_;
}

std::shared_ptr<FairPool::Lane> FairPool::NewLane(size_t cap) {
  return std::shared_ptr<Lane>(new Lane(std::max<size_t>(cap, 1)));
}

void FairPool::markReady(const std::shared_ptr<Lane>& lane) {
  if (lane->ready_ || lane->jobs_.empty() || lane->running_ >= lane->cap_) return;
  lane->ready_ = true;
  ready_.push_back(lane);
  cv_.NotifyOne();
}

void FairPool::Post(const std::shared_ptr<Lane>& lane, std::function<void()> job) {
  MutexLock lock(mu_);
  lane->jobs_.push_back(std::move(job));
  markReady(lane);
  growIfStarved();
}

void FairPool::run(bool extra) {
  currentPool = this;
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    auto hasWork = [this]() REQUIRES(mu_) { return stopping_ || !ready_.empty(); };
    bool woke = true;
    if (extra)
      woke = cv_.WaitFor(mu_, kExtraLinger, hasWork);
    else
      cv_.Wait(mu_, hasWork);
    --idle_;
    if (ready_.empty() && (stopping_ || !woke)) {
      --threadCount_;
      if (extra && --extras_ == 0) extrasGone_.NotifyAll();
      return;
    }
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lane->ready_ = false;
    std::function<void()> job = std::move(lane->jobs_.front());
    lane->jobs_.pop_front();
    ++lane->running_;
    markReady(lane);  // back of the line, if it may start another
    lock.Unlock();
    currentLane = &lane;
    job();
    job = nullptr;  // whatever the job held goes before the lock is taken
    currentLane = nullptr;
    lock.Lock();
    --lane->running_;
    markReady(lane);
  }
}

FairPool& FairPool::Messages() {
  // Never deleted, so process exit does not wait for its jobs.
  static FairPool* pool = new FairPool(std::max<size_t>(8, 2 * UsableCPUs()), "relay");
  return *pool;
}

FairPool& FairPool::Requests() {
  static FairPool* pool = new FairPool(std::max<size_t>(4, UsableCPUs()), "http");
  return *pool;
}

}  // namespace base
