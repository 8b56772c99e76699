#pragma once
// Set reconciliation sessions (NIP-77) of one connection: NEG-OPEN builds
// the relay's item set for a filter and answers the client's first message,
// NEG-MSG continues, NEG-CLOSE ends. The relay only ever plays the server
// role.
//
// Sessions live in the connection's ConnectionState, keyed by subscription
// id. A session idle for kNegentropyIdleTimeout is gone: each lookup checks
// its age, and one sweep for the whole process (not a timer per session)
// drops abandoned sessions of every connection, so their item vectors do
// not stay for the connection's lifetime.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "hearth/context.hpp"
#include "hearth/item_budget.hpp"
#include "nostr/negentropy/envelopes.hpp"
#include "nostr/negentropy/negentropy.hpp"

namespace hearth {

class Relay;
class WebSocket;

inline constexpr std::chrono::seconds kNegentropyIdleTimeout{120};
// Each session holds its own copy of the item set; a bound per connection
// keeps one client from holding many.
inline constexpr size_t kMaxNegentropySessions = 16;
inline constexpr size_t kNegentropyInitialItems = 30;
// Items all open reconciliations of the process hold at most (160 MB).
inline constexpr size_t kMaxReconcileItemsPerProcess = 4'000'000;

// The process's budget of reconciliation items.
ItemBudget& ProcessReconcileBudget();

struct NegentropySession {
  using Clock = std::chrono::steady_clock;

  NegentropySession(std::unique_ptr<nostr::negentropy::Vector> v, std::unique_ptr<ItemCharge> c)
      : charge(std::move(c)),
        vector(std::move(v)),
        neg(*vector, nostr::negentropy::kRelayFrameSizeLimit),
        lastUsed(Clock::now().time_since_epoch().count()) {}

  void Touch() { lastUsed.store(Clock::now().time_since_epoch().count()); }
  bool IdleAt(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(lastUsed.load())) >= kNegentropyIdleTimeout;
  }

  // The state and its vector serve one reconciliation step at a time (the
  // fingerprints share one accumulator).
  base::Mutex mu;
  std::unique_ptr<ItemCharge> charge;  // the vector's items, given back last
  std::unique_ptr<nostr::negentropy::Vector> vector GUARDED_BY(mu);
  nostr::negentropy::Negentropy neg GUARDED_BY(mu);
  std::atomic<Clock::rep> lastUsed;
};

// Answers one NEG message of a connection. A client's NEG-ERR is ignored.
void HandleNegentropyMessage(const Context& ctx, WebSocket& ws,
                             const nostr::negentropy::NegEnvelope& message);

// Drops the sessions of `ws` idle at `now`; returns how many remain.
size_t PruneIdleNegentropySessions(const WebSocket& ws, NegentropySession::Clock::time_point now);

// Ends every session of `ws`, without a word to the client; gives their
// subscription ids.
std::vector<std::string> EndNegentropySessions(const WebSocket& ws);

// The open connections of `relay` that have opened a session (and may
// hold one still).
std::vector<std::shared_ptr<WebSocket>> NegentropyConnections(const Relay& relay);

}  // namespace hearth
