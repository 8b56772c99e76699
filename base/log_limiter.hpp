#pragma once
// Keeps a flood of one kind of log line to a trickle: at most `burst` lines
// at once, then one per `every`. The lines held back are counted, and the
// next line let through says how many there were, so the log stays bounded
// and still tells that something went on. One limiter serves one kind of
// line for the whole process: its state is a few numbers, whatever the
// number of connections or tenants behind the lines.
//
// Thread safety: Allow may be called from any thread.

#include <chrono>
#include <cstdint>
#include "base/mutex.hpp"

namespace base {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  LogLimiter(int burst, Clock::duration every) : burst_(burst), every_(every) {}

  // Whether to write a line now. When so, `held` is set to the number of
  // lines held back since the last one let through.
  bool Allow(uint64_t& held, Clock::time_point now = Clock::now()) {
    MutexLock lock(mu_);
    // due_ is when the limiter would be quiet again: each line let through
    // moves it one interval on, and a line passes while it lies at most
    // burst - 1 intervals ahead.
    if (due_ < now) due_ = now;
    if (due_ - now > (burst_ - 1) * every_) {
      ++held_;
      return false;
    }
    due_ += every_;
    held = held_;
    held_ = 0;
    return true;
  }

 private:
  const int burst_;
  const Clock::duration every_;
  Mutex mu_;
  Clock::time_point due_ GUARDED_BY(mu_) = {};
  uint64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
