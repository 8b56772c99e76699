#include "pylon/store/upkeep.hpp"

#include "base/log.hpp"

#include <malloc.h>
#include <pthread.h>

#include <thread>

#include "pylon/store/database.hpp"

namespace pylon {

Upkeep& Upkeep::Get() {
  static Upkeep* c = new Upkeep();
  return *c;
}

Upkeep::Upkeep() {
  std::thread t([this] { run(); });
  pthread_setname_np(t.native_handle(), "db-upkeep");
  t.detach();
}

void Upkeep::Ask(std::weak_ptr<Database> db) {
  base::MutexLock lock(mu_);
  asked_.push_back(std::move(db));
  cv_.NotifyOne();
}

void Upkeep::Watch(std::weak_ptr<Database> db) {
  base::MutexLock lock(mu_);
  files_.push_back(std::move(db));
}

size_t Upkeep::Sweep(Clock::time_point now) {
  using Shedding = ConnectionPool::Shedding;
  std::vector<std::shared_ptr<Database>> idle, closing;
  {
    base::MutexLock lock(mu_);
    std::erase_if(files_, [](const std::weak_ptr<Database>& w) { return w.expired(); });
    for (const auto& w : files_) {
      auto db = w.lock();
      if (!db) continue;
      if (db->unusedSince(now - kCloseAfter, Shedding::kClosed))
        closing.push_back(db);
      else if (db->unusedSince(now - kShedAfter, Shedding::kOneKept))
        idle.push_back(db);
    }
  }
  for (const auto& db : idle) db->shedIdle(Shedding::kOneKept);
  for (const auto& db : closing) db->shedIdle(Shedding::kClosed);
  // Handing memory back walks every arena under its lock, so it runs at
  // most every kTrimEvery, however many files go quiet in between.
  bool trim = false;
  {
    base::MutexLock lock(mu_);
    if (!idle.empty() || !closing.empty()) untrimmed_ = true;
    if (untrimmed_ && now - lastTrim_ >= kTrimEvery) {
      trim = true;
      untrimmed_ = false;
      lastTrim_ = now;
    }
  }
  if (trim) malloc_trim(0);
  return idle.size() + closing.size();
}

void Upkeep::run() {
  base::MutexLock lock(mu_);
  auto nextSweep = Clock::now() + kSweepEvery;
  for (;;) {
    cv_.WaitUntil(mu_, nextSweep, [&]() REQUIRES(mu_) { return !asked_.empty(); });
    if (asked_.empty()) {
      lock.Unlock();
      Sweep(Clock::now());
      lock.Lock();
      nextSweep = Clock::now() + kSweepEvery;
      continue;
    }
    std::weak_ptr<Database> next = std::move(asked_.front());
    asked_.pop_front();
    lock.Unlock();
    if (auto db = next.lock()) {
      if (auto st = db->Checkpoint(); !st)
        LOG("Failed to checkpoint the write-ahead log of {}: {}", db->Path(), st.error().Text());
    }
    lock.Lock();
  }
}

}  // namespace pylon
