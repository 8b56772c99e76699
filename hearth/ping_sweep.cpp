#include "hearth/ping_sweep.hpp"

#include <algorithm>

#include <boost/system/error_code.hpp>

namespace hearth {

Sweep::Sweep(Clock::duration pingPeriod, Clock::duration pongWait, boost::asio::any_io_executor ex,
             Notify notify)
    : pingPeriod_(pingPeriod),
      pongWait_(pongWait),
      tick_(std::max<Clock::duration>(std::min(pingPeriod, pongWait) / 16,
                                      std::chrono::milliseconds(1))),
      notify_(notify),
      timer_(std::move(ex)) {}

void Sweep::Add(Member* m, std::weak_ptr<void> life) {
  auto now = Clock::now();
  base::MutexLock lock(mu_);
  m->sweepIndex_ = static_cast<uint32_t>(entries_.size());
  entries_.push_back({m, std::move(life), now + pingPeriod_, now + pongWait_, false, false});
  armLocked();
}

Sweep::Entry* Sweep::find(Member* m) {
  uint32_t i = m->sweepIndex_;
  if (i >= entries_.size() || entries_[i].member != m) return nullptr;
  return &entries_[i];
}

void Sweep::Remove(Member* m) {
  base::MutexLock lock(mu_);
  if (find(m) == nullptr) return;
  uint32_t i = m->sweepIndex_;
  if (i + 1 != entries_.size()) {
    entries_[i] = std::move(entries_.back());
    entries_[i].member->sweepIndex_ = i;
  }
  entries_.pop_back();
  if (entries_.empty() && entries_.capacity() > 0) entries_.shrink_to_fit();
}

void Sweep::Pong(Member* m) {
  base::MutexLock lock(mu_);
  if (Entry* e = find(m); e != nullptr && !e->closing) e->deadline = Clock::now() + pongWait_;
}

void Sweep::Closing(Member* m, Clock::duration wait) {
  base::MutexLock lock(mu_);
  Entry* e = find(m);
  if (e == nullptr) return;
  e->closing = true;
  e->deadline = std::min(e->deadline, Clock::now() + wait);
}

void Sweep::Asleep(Member* m, bool asleep) {
  base::MutexLock lock(mu_);
  if (Entry* e = find(m)) e->asleep = asleep;
}

void Sweep::armLocked() {
  if (armed_ || entries_.empty()) return;
  armed_ = true;
  timer_.expires_after(tick_);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->tick();
  });
}

void Sweep::tick() {
  // Each member with what is due, kept alive until it has been told.
  struct Told {
    std::shared_ptr<void> life;
    Member* member;
  };
  std::vector<Told> ping, expire, awake;
  {
    base::MutexLock lock(mu_);
    armed_ = false;
    auto now = Clock::now();
    const bool sleepCheck = now >= nextSleepCheck_;
    if (sleepCheck) nextSleepCheck_ = now + kSleepCheck;
    for (auto& e : entries_) {
      if (now >= e.deadline) {
        if (auto life = e.life.lock()) expire.push_back({std::move(life), e.member});
      } else if (!e.closing && now >= e.nextPing) {
        e.nextPing = now + pingPeriod_;
        if (auto life = e.life.lock()) ping.push_back({std::move(life), e.member});
      } else if (sleepCheck && !e.closing && !e.asleep) {
        if (auto life = e.life.lock()) awake.push_back({std::move(life), e.member});
      }
    }
    armLocked();
  }
  for (auto& t : ping) notify_(*t.member, Due::kPing);
  for (auto& t : expire) notify_(*t.member, Due::kExpire);
  for (auto& t : awake) notify_(*t.member, Due::kSleepCheck);
}

}  // namespace hearth
