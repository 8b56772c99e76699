#pragma once
// The relays of every build of one tenant that still serve connections. A
// reload keeps an old build's relay for the connections it has, while the
// tenant's lists are one, in its tables: what ends a key's membership must
// reach the readers of every build.
//
// Thread safety: every member may be called from any thread.

#include <memory>
#include <vector>

#include "base/mutex.hpp"
#include "hearth/relay.hpp"

namespace pylon {

class EventStore;

class TenantRelays {
 public:
  // The set of the tenant whose tables `events` holds: every build of it
  // gets the same one. The table of sets is never shrunk: one small entry
  // per tenant that ever existed.
  static std::shared_ptr<TenantRelays> Of(const EventStore& events);

  // Adds a build's relay, held weakly: it leaves once nothing else holds
  // it.
  void Add(const std::shared_ptr<hearth::Relay>& relay);
  // The relays still alive.
  std::vector<std::shared_ptr<hearth::Relay>> Live();

 private:
  base::Mutex mu_;
  std::vector<std::weak_ptr<hearth::Relay>> relays_ GUARDED_BY(mu_);
};

}  // namespace pylon
