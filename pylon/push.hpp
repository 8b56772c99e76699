#pragma once
// Push subscriptions: members register callback URLs with kind 30390 events
// and the tenant posts a notice for every matching event. This file holds
// the validation of subscriptions; delivery comes with the push worker.

#include <memory>
#include <string>

#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "pylon/config.hpp"

namespace pylon {

class EventStore;
class ManagementStore;
class GroupStore;

class PushManager {
 public:
  PushManager(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
              std::shared_ptr<ManagementStore> management, std::shared_ptr<GroupStore> groups);

  // Checks a kind 30390 subscription event; the first failing check gives
  // the refusal text.
  hearth::Verdict ValidatePushSubscription(const nostr::Event& event) const;

  // Tells matching subscribers about a stored or accepted event.
  void HandleEvent(const nostr::Event& event);

  // Gives the manager its HTTP client; called when push is enabled.
  void Enable();

 private:
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
  std::shared_ptr<GroupStore> groups_;
  bool enabled_ = false;
};

// The most subscriptions an author may hold before a new one is refused.
inline constexpr uint32_t kMaxPushSubscriptions = 10;

}  // namespace pylon
