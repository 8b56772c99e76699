#include "pylon/push/push_delivery.hpp"

namespace pylon {

size_t DeliveryScheduler::Hash::operator()(const Callback& c) const {
  return std::hash<std::string>()(c.url) ^ (std::hash<const void*>()(c.owner) * 31);
}

DeliveryScheduler::DeliveryScheduler(Limits limits) : limits_(limits) {}

DeliveryScheduler::Posted DeliveryScheduler::TryPost(Callback callback, Send send) {
  std::vector<Start> start;
  {
    base::MutexLock lock(mu_);
    auto [it, made] = lanes_.try_emplace(std::move(callback));
    Lane& lane = it->second;
    const size_t owner =
        ownerWaiting_.contains(it->first.owner) ? ownerWaiting_.at(it->first.owner) : size_t{0};
    // Each of the shared rooms admits the lane only while it is shorter
    // than what is still free there.
    auto fits = [&](size_t used, size_t room) {
      return used < room && lane.waiting.size() < room - used;
    };
    Posted refused = Posted::kQueued;
    if (lane.waiting.size() >= limits_.queuedPerCallback)
      refused = Posted::kCallbackFull;
    else if (!fits(waiting_, limits_.queued) || !fits(owner, limits_.queuedPerOwner))
      refused = Posted::kFull;
    if (refused != Posted::kQueued) {
      if (made) lanes_.erase(it);
      return refused;
    }
    lane.waiting.push_back(std::move(send));
    ++waiting_;
    ++ownerWaiting_[it->first.owner];
    makeReady(&*it);
    take(start);
  }
  run(std::move(start));
  return Posted::kQueued;
}

void DeliveryScheduler::makeReady(Entry* e) {
  Lane& lane = e->second;
  if (lane.ready || lane.waiting.empty() || lane.out >= limits_.inFlightPerCallback) return;
  lane.ready = true;
  (lane.out == 0 ? readyIdle_ : readyBusy_).push_back(e);
}

void DeliveryScheduler::take(std::vector<Start>& start) {
  while (out_ < limits_.inFlight && !(readyIdle_.empty() && readyBusy_.empty())) {
    std::deque<Entry*>& line = readyIdle_.empty() ? readyBusy_ : readyIdle_;
    Entry* e = line.front();
    line.pop_front();
    Lane& lane = e->second;
    lane.ready = false;
    start.push_back({std::move(lane.waiting.front()), e});
    lane.waiting.pop_front();
    --waiting_;
    auto owner = ownerWaiting_.find(e->first.owner);
    if (--owner->second == 0) ownerWaiting_.erase(owner);
    ++lane.out;
    ++out_;
    // More to send and room for it: back in line behind the others.
    makeReady(e);
  }
}

void DeliveryScheduler::run(std::vector<Start> start) {
  // Set while this thread runs this scheduler's sends: a Finished called
  // from within one adds its successors to the list instead of running
  // them nested.
  struct Running {
    DeliveryScheduler* owner;
    std::vector<Start>* list;
  };
  static thread_local Running running{nullptr, nullptr};
  if (running.owner == this) {
    for (Start& s : start) running.list->push_back(std::move(s));
    return;
  }
  const Running outer = running;
  running = {this, &start};
  for (size_t i = 0; i < start.size(); ++i) {
    Start s = std::move(start[i]);
    s.send([this, lane = s.lane] { finished(lane); });
  }
  running = outer;
}

void DeliveryScheduler::finished(Entry* e) {
  std::vector<Start> start;
  {
    base::MutexLock lock(mu_);
    Lane& lane = e->second;
    --lane.out;
    --out_;
    if (lane.waiting.empty() && lane.out == 0)
      lanes_.erase(lanes_.find(e->first));
    else
      makeReady(e);
    take(start);
  }
  run(std::move(start));
}

size_t DeliveryScheduler::TEST_Lanes() const {
  base::MutexLock lock(mu_);
  return lanes_.size();
}

DeliveryScheduler& DeliveryScheduler::Shared() {
  // Never destroyed: deliveries may still end while the process exits.
  static DeliveryScheduler* scheduler = new DeliveryScheduler(Limits{});
  return *scheduler;
}

}  // namespace pylon
