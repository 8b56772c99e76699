#pragma once
// Push subscriptions: members register callback URLs with kind 30390 events
// and the tenant posts a notice for every matching event.
//
// HandleEvent matches on the caller's thread and hands each notice to the
// process-wide DeliveryScheduler, which keeps one bounded lane per callback
// URL and the tenant's share of the room to wait; sendCallback posts it
// through the asynchronous fetch client (public addresses only, unless
// PushOptions::allowPrivateNetwork), so a slow callback delays only its own
// notices. A notice that finds no room is dropped and counted. Failure
// counts are per callback URL and live in memory only. Stop (the tenant's
// unload) drops the tenant's waiting notices and cancels the ones in
// flight; the scheduled notices hold the manager, so it outlives them.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "fetch/client.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "pylon/config/config.hpp"

namespace pylon {

class EventStore;

struct PushOptions {
  // Whether callbacks may be on loopback, private and other non-public
  // addresses; off, such a callback is refused before any connection.
  bool allowPrivateNetwork = false;
};

class PushManager : public std::enable_shared_from_this<PushManager> {
 public:
  // Who may be told of an event: for one event, a test of one key at a
  // time (the tenant's read rule, asked for every subscriber in turn).
  using Readers = std::function<bool(const nostr::PubKey& reader)>;
  using ReadRule = std::function<Readers(const nostr::Event& event)>;

  PushManager(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
              PushOptions options = {});

  // The read rule subscribers are held to; without one nobody is told.
  // Set once, before Enable.
  void SetReadRule(ReadRule rule) { readRule_ = std::move(rule); }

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

  // Notices dropped for want of room since the tenant was built.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Notices of this tenant waiting or in flight.
  size_t TEST_Pending() const { return queued_.load(); }

  // The notice for an event: {"id":...,"relay":...} and, when asked,
  // "event" with the whole event.
  static std::string Payload(const nostr::Event& event, const std::string& relayURL,
                             bool includeEvent);

 private:
  // Posts one notice when the scheduler gives it room; `finished` is
  // called once it has ended.
  void sendCallback(const std::string& callback, std::string payload, const nostr::ID& subscription,
                    std::function<void()> finished);
  // Keeps the callback's failure count for one answer; runs on the fetch
  // client's thread, so the store is left to the worker pool.
  void onAnswer(const std::string& callback, const base::Result<fetch::Response>& answer,
                const nostr::ID& subscription);
  void drop(const nostr::ID& subscription, std::string_view why);
  void deleteSubscription(const nostr::ID& subscription);

  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  const PushOptions options_;
  ReadRule readRule_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> queued_{0};  // this tenant's notices waiting or in flight
  std::atomic<uint64_t> dropped_{0};

  // Whether `subscription` is being deleted: it gets no more deliveries.
  bool deleting(const nostr::ID& subscription);

  base::Mutex errorCountMu_;
  // Callback URL -> consecutive failures.
  std::map<std::string, int> errorCounts_ GUARDED_BY(errorCountMu_);
  // Subscriptions whose deletion is asked and not yet committed: an event
  // meanwhile would still find them stored.
  std::set<nostr::ID> deleting_ GUARDED_BY(errorCountMu_);
};

// The most subscriptions an author may hold before a new one is refused.
inline constexpr uint32_t kMaxPushSubscriptions = 10;
// Consecutive failed deliveries to one callback URL that delete the
// subscription whose delivery makes the last of them.
inline constexpr int kMaxCallbackFailures = 10;
// The whole-request bound of one delivery, redirects included.
inline constexpr int kCallbackTimeoutSeconds = 10;

}  // namespace pylon
