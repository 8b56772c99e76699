#pragma once
// Push subscriptions: members register callback URLs with kind 30390 events
// and the tenant posts a notice for every matching event.
//
// HandleEvent matches on the caller's thread and hands each notice to the
// process-wide DeliveryPool; sendCallback runs there, one notice at a time
// per pool thread, through the guarded fetch client (public addresses
// only, unless ALLOW_PRIVATE_NETWORK=1). Failure counts are per callback URL
// and live in memory only. Stop (the tenant's unload) drops the tenant's
// waiting notices and cancels the ones in flight; the pool's jobs hold the
// manager, so it outlives them.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

class EventStore;
class ManagementStore;
class GroupStore;

class PushManager : public std::enable_shared_from_this<PushManager> {
 public:
  PushManager(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
              std::shared_ptr<ManagementStore> management, std::shared_ptr<GroupStore> groups);

  // Checks a kind 30390 subscription event; the first failing check gives
  // the refusal text.
  hearth::Verdict ValidatePushSubscription(const nostr::Event& event) const;

  // Tells matching subscribers about a stored or accepted event. Does
  // nothing before Enable or after Stop. REQUIRES: the manager is owned by
  // a shared_ptr.
  void HandleEvent(const nostr::Event& event);

  // Switches delivery on; called when push is enabled.
  void Enable();

  // Ends delivery for good: queued notices are dropped and those in flight
  // cancelled, without counting as failures.
  void Stop();

  // The notice for an event: {"id":...,"relay":...} and, when asked,
  // "event" with the whole event.
  // Notices of this tenant waiting or in flight.
  size_t TEST_Pending() const { return queued_.load(); }

  static std::string Payload(const nostr::Event& event, const std::string& relayURL,
                             bool includeEvent);

 private:
  // Posts one notice and keeps the callback's failure count; runs on a
  // delivery thread.
  void sendCallback(const std::string& callback, const std::string& payload,
                    const nostr::ID& subscription);
  void deleteSubscription(const nostr::ID& subscription);

  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
  std::shared_ptr<GroupStore> groups_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> queued_{0};  // this tenant's notices waiting or in flight

  std::mutex errorCountMu_;                 // guards errorCounts_
  std::map<std::string, int> errorCounts_;  // callback URL -> consecutive failures
};

// The most subscriptions an author may hold before a new one is refused.
inline constexpr uint32_t kMaxPushSubscriptions = 10;
// Consecutive failed deliveries to one callback URL that delete the
// subscription whose delivery makes the last of them.
inline constexpr int kMaxCallbackFailures = 10;
// The whole-request bound of one delivery, redirects included.
inline constexpr int kCallbackTimeoutSeconds = 10;
// One tenant's share of the delivery queue, so one busy tenant cannot
// take all of it from the others.
inline constexpr size_t kPushQueuedPerTenant = 1024;

}  // namespace pylon
