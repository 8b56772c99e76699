#pragma once
// A gate that jobs wait at until the test opens it, for tests that hold
// threads in place.

#include <condition_variable>
#include <mutex>

namespace test_support {

class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --inside_;
    cv_.notify_all();
  }
  // Opens the gate and returns once every waiter has left it, so the gate
  // can be destroyed.
  void OpenAndDrain() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return inside_ == 0; });
  }
  void AwaitWaiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int inside_ = 0;
  bool open_ = false;
};

}  // namespace test_support
