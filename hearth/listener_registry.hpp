#pragma once
// The live subscriptions of one relay: which filters each connection
// listens with, and how many connections there are.
//
// Invariants, whenever clientsMutex_ is free:
//  - a connection has an entry in clients_ while it has a listener, and
//    only then: a quiet connection costs the table nothing, and a closed one
//    has none;
//  - for every listenerSpec s in the list of connection c, listeners_[s.index]
//    is the listener with s's id, connection c and the filter s was created
//    for;
//  - every listener has exactly one listenerSpec, and listeners_ has no gaps;
//  - subscriptionTotal_ is the sum over connections of their distinct
//    subscription ids;
//  - index_ files exactly the listeners in listeners_ (filter_index.hpp),
//    and seq grows in the order they were added.
// Removal moves the last listener into the freed slot and fixes the one entry
// that pointed at it, so it costs O(specs of that connection).
//
// Thread-safety: every member may be called from any thread. Each table
// operation is one critical section (broadcasts share the lock, changes
// take it alone); the lock is never held while a connection is written to
// or a cancel function or visitor runs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "hearth/filter_index.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace hearth {

class LiveGate;
class WebSocket;

class ListenerRegistry {
 public:
  // Count a connection in ClientCount, and out again.
  void addClient() { clientCount_.fetch_add(1, std::memory_order_relaxed); }
  void removeClient() { clientCount_.fetch_sub(1, std::memory_order_relaxed); }
  // Adds one live filter under subscription `id`; `cancel` is called with
  // ErrSubscriptionClosedByClient() when the client closes it. Events for
  // it pass through `gate` when one is given. Does nothing for a closed
  // connection.
  void addListener(const std::shared_ptr<WebSocket>& ws, const std::string& id,
                   std::function<void(const base::Error&)> cancel, const nostr::Filter& filter,
                   std::shared_ptr<LiveGate> gate = nullptr);
  // Ends every filter of `ws` under `id` and calls their cancel functions.
  void removeListenerId(const WebSocket& ws, const std::string& id);
  // Forgets the filters of a connection that closed (IsClosed); cancels
  // nothing (the connection's contexts end when it closes).
  void removeListeners(const WebSocket& ws);
  // Ends every filter of an open connection, calling their cancel
  // functions with `cause`; gives the subscription ids that were open,
  // each once.
  std::vector<std::string> removeSubscriptions(const WebSocket& ws, const base::Error& cause);
  // The connections that hold a live filter.
  std::vector<std::shared_ptr<WebSocket>> listedConnections();

  // Whether the connection has a live subscription under `id`, and how
  // many distinct subscriptions it has.
  bool hasSubscription(const WebSocket& ws, const std::string& id);
  size_t subscriptionCount(const WebSocket& ws);

  // Calls `visit` for every listener whose filter matches `event` and whose
  // connection is still alive, in registration order. The matches are
  // found through the index under the lock and visited after it.
  using MatchVisitor =
      std::function<void(const std::shared_ptr<WebSocket>& ws, const std::string& id,
                         const nostr::Filter& filter, LiveGate* gate)>;
  void forEachMatch(const nostr::Event& event, const MatchVisitor& visit);

  // Whether any live filter is registered: one atomic read.
  bool Listening() const { return listening_.load(std::memory_order_acquire); }
  // Called after Listening() changed, outside the lock; the callee reads
  // Listening() for the state now (calls for two changes may run in either
  // order, and the later state is what counts). Set before the relay is
  // reachable.
  void OnListeningChanged(std::function<void()> changed) { listeningChanged_ = std::move(changed); }

  // The counted connections and their distinct subscriptions, for
  // monitoring: kept beside the tables, so reading them takes no lock.
  size_t ClientCount() const { return clientCount_.load(std::memory_order_relaxed); }
  size_t SubscriptionCount() const { return subscriptionTotal_.load(std::memory_order_relaxed); }

  // TEST_ helpers: the table sizes and an invariant check.
  size_t TEST_ListenerCount();
  size_t TEST_ListedClientCount();  // connections with an entry
  bool TEST_CheckInvariants();

 private:
  struct listener {
    std::string id;
    nostr::Filter filter;
    std::weak_ptr<WebSocket> ws;
    const WebSocket* wsKey;
    std::shared_ptr<LiveGate> gate;  // may be null
    uint64_t seq = 0;                // registration order, set under the lock
    mutable bool removed = false;    // set by index_ under the lock
  };
  struct listenerSpec {
    std::string id;
    std::function<void(const base::Error&)> cancel;
    size_t index;
  };

  void removeListenerAt(size_t i) REQUIRES(clientsMutex_);
  bool removeListenersLocked(const WebSocket& ws) REQUIRES(clientsMutex_);
  // Sets listening_ from the table; true when it changed.
  bool noteListening() REQUIRES(clientsMutex_);
  void tellListening() const {
    if (listeningChanged_) listeningChanged_();
  }
  static size_t distinctIds(const std::vector<listenerSpec>& specs);

  base::SharedMutex clientsMutex_;
  std::unordered_map<const WebSocket*, std::vector<listenerSpec>> clients_
      GUARDED_BY(clientsMutex_);
  std::vector<std::shared_ptr<const listener>> listeners_ GUARDED_BY(clientsMutex_);
  FilterIndex<listener> index_ GUARDED_BY(clientsMutex_);
  uint64_t nextSeq_ GUARDED_BY(clientsMutex_) = 0;
  std::atomic<size_t> clientCount_{0};
  std::atomic<size_t> subscriptionTotal_{0};  // written under clientsMutex_
  std::atomic<bool> listening_{false};        // written under clientsMutex_
  std::function<void()> listeningChanged_;
};

// The shared cause given to subscriptions that the client closed.
const base::Error& ErrSubscriptionClosedByClient();

}  // namespace hearth
