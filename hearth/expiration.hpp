#pragma once
// Deletes events whose NIP-40 expiration time has passed. Pending
// expirations live in a min-heap checked once per interval on the manager's
// own thread; the first check (and the one-time scan of stored events) runs
// one interval after the start.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hearth/context.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace hearth {

class ExpirationManager {
 public:
  using QueryFn = std::function<void(const Context&, const nostr::Filter&, const EventVisitor&)>;
  using DeleteFn = std::function<base::Status(const Context&, const nostr::ID&)>;

  ExpirationManager(QueryFn query, DeleteFn del, std::chrono::milliseconds interval);
  ~ExpirationManager();  // stops the loop

  void Start();
  void Stop();  // once; later calls do nothing

  // Registers an expiration; values of zero or less are ignored.
  void trackEvent(nostr::Timestamp expiresAt, const nostr::ID& id);
  // Drops the first pending entry with this id.
  void removeEvent(const nostr::ID& id);

  // TEST_: runs the scan (once) and the check now, as a tick would.
  void TEST_Tick();
  size_t TEST_Pending();

 private:
  struct expiringEvent {
    nostr::ID id;
    nostr::Timestamp expiresAt;
  };
  void tick();
  void initialScan();         // REQUIRES: mu_
  void checkExpiredEvents();  // REQUIRES: mu_

  QueryFn queryStored_;
  DeleteFn deleteEvent_;
  std::chrono::milliseconds interval_;

  std::mutex mu_;                      // guards events_ and initialScanDone_
  std::vector<expiringEvent> events_;  // min-heap on expiresAt
  bool initialScanDone_ = false;

  std::mutex stopMu_;  // guards stopping_
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::once_flag stopOnce_;
  std::thread thread_;
};

}  // namespace hearth
