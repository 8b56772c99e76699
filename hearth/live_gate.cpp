#include "hearth/live_gate.hpp"

#include <algorithm>

#include "hearth/websocket.hpp"

namespace hearth {

InFlightEvents::Entry::Entry(InFlightEvents& set, const nostr::ID& id) : set_(set), id_(id) {
  base::MutexLock lock(set_.mu_);
  set_.ids_.push_back(id_);
}

InFlightEvents::Entry::~Entry() {
  base::MutexLock lock(set_.mu_);
  auto it = std::find(set_.ids_.begin(), set_.ids_.end(), id_);
  if (it != set_.ids_.end()) {
    *it = set_.ids_.back();
    set_.ids_.pop_back();
  }
}

std::vector<nostr::ID> InFlightEvents::Snapshot() {
  base::MutexLock lock(mu_);
  return ids_;
}

bool LiveGate::Hold(const nostr::ID& id, Frame& frame) {
  if (open_.load(std::memory_order_acquire) && !skipping_.load(std::memory_order_acquire))
    return false;
  base::MutexLock lock(mu_);
  if (open_.load(std::memory_order_relaxed))
    return std::find(skip_.begin(), skip_.end(), id) != skip_.end();
  if (held_.size() >= kMaxHeld) {
    overflowed_ = true;
    return true;
  }
  held_.emplace_back(id, std::move(frame));
  return true;
}

bool LiveGate::Open(WebSocket& ws, const std::vector<nostr::ID>& sent,
                    const std::vector<nostr::ID>& inFlight) {
  base::MutexLock lock(mu_);
  // Written under the lock, so that a frame held just now is not
  // overtaken by one that finds the gate open.
  if (!overflowed_) {
    for (auto& [id, frame] : held_)
      if (!std::binary_search(sent.begin(), sent.end(), id)) ws.WriteFrame(std::move(frame));
  }
  // Those the query sent whose broadcast has not reached this gate yet;
  // usually none, so an open gate costs one flag.
  for (const auto& id : inFlight) {
    if (!std::binary_search(sent.begin(), sent.end(), id)) continue;
    if (std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.first == id; }))
      continue;
    skip_.push_back(id);
  }
  held_.clear();
  held_.shrink_to_fit();
  skipping_.store(!skip_.empty(), std::memory_order_release);
  open_.store(true, std::memory_order_release);
  return !overflowed_;
}

}  // namespace hearth
