#include "hearth/expiration.hpp"

#include <algorithm>

#include "nostr/nip40/nip40.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

template <class T>
bool laterFirst(const T& a, const T& b) {
  return a.expiresAt > b.expiresAt;  // std heap is a max-heap: invert for smallest first
}

}  // namespace

ExpirationManager::ExpirationManager(QueryFn query, DeleteFn del,
                                     std::chrono::milliseconds interval)
    : queryStored_(std::move(query)), deleteEvent_(std::move(del)), interval_(interval) {}

ExpirationManager::~ExpirationManager() { Stop(); }

void ExpirationManager::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(stopMu_);
    for (;;) {
      if (stopCv_.wait_for(lock, interval_, [this] { return stopping_; })) return;
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

void ExpirationManager::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      stopping_ = true;
    }
    stopCv_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  });
}

void ExpirationManager::tick() {
  std::lock_guard lock(mu_);
  if (!initialScanDone_) {
    initialScan();
    initialScanDone_ = true;
  }
  checkExpiredEvents();
}

void ExpirationManager::TEST_Tick() { tick(); }

size_t ExpirationManager::TEST_Pending() {
  std::lock_guard lock(mu_);
  return events_.size();
}

void ExpirationManager::initialScan() {
  if (!queryStored_) return;
  Context ctx = Context::Background().WithInternalCall();
  queryStored_(ctx, nostr::Filter{}, [this](const nostr::Event& e) {
    nostr::Timestamp exp = nostr::nip40::GetExpiration(e.tags);
    if (exp != -1) events_.push_back({e.id, exp});
    return true;
  });
  std::make_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

void ExpirationManager::checkExpiredEvents() {
  nostr::Timestamp now = nostr::Now();
  Context ctx = Context::Background().WithInternalCall();
  while (!events_.empty() && events_.front().expiresAt <= now) {
    std::pop_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
    nostr::ID id = events_.back().id;
    events_.pop_back();
    if (deleteEvent_) (void)deleteEvent_(ctx, id);
  }
}

void ExpirationManager::trackEvent(nostr::Timestamp expiresAt, const nostr::ID& id) {
  if (expiresAt <= 0) return;
  std::lock_guard lock(mu_);
  events_.push_back({id, expiresAt});
  std::push_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

void ExpirationManager::removeEvent(const nostr::ID& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const expiringEvent& e) { return e.id == id; });
  if (it == events_.end()) return;
  events_.erase(it);
  std::make_heap(events_.begin(), events_.end(), laterFirst<expiringEvent>);
}

}  // namespace hearth
