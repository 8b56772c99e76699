#pragma once
// The one background thread of the process that keeps every open database
// file: it runs the checkpoints the files ask for, in the order they were
// asked for, so that no write waits for one, and once a second it sheds
// the caches of the files nobody used for kShedAfter (and closes the last
// connection of those unused for kCloseAfter). It holds the files weakly
// and lives as long as the process.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace pylon {

class Database;

class Upkeep {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's one, started on first use.
  static Upkeep& Get();

  // Queues one checkpoint pass of `db`.
  void Ask(std::weak_ptr<Database> db);
  // Adds `db` to the files the sweep looks at; it leaves once it is gone.
  void Watch(std::weak_ptr<Database> db);

  // What the thread does every kSweepEvery: sheds the files unused since
  // `now` - kShedAfter and closes the idle connections of those unused
  // since `now` - kCloseAfter, then hands freed memory back to the system
  // (at most every kTrimEvery). Returns how many files were shed or
  // closed.
  size_t Sweep(Clock::time_point now);

 private:
  Upkeep();
  void run();

  static constexpr std::chrono::seconds kSweepEvery{1};
  static constexpr std::chrono::seconds kTrimEvery{10};

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::weak_ptr<Database>> asked_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Database>> files_ GUARDED_BY(mu_);
  bool untrimmed_ GUARDED_BY(mu_) = false;  // files were shed since the last trim
  Clock::time_point lastTrim_ GUARDED_BY(mu_) = {};
};

}  // namespace pylon
