#pragma once
// The relay engine's central object, one per tenant: the owner's hooks
// (hooks.hpp), the settings, the information document, the live
// subscriptions (listener_registry.hpp) and its own HTTP router.
//
// A Relay is filled in before any request reaches it and then only read,
// apart from its listener registry, its ping sweep, the expiration manager
// and the information document's NIP list.
//
// Lifetime: connections hold their relay through self(), so a relay
// replaced in the registry keeps serving the connections it has. An owner
// that embeds the relay (the tenant) hands it an aliasing pointer with
// SetSelf, so that connections keep the owner alive too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fair_pool.hpp"
#include "base/mutex.hpp"
#include "hearth/hooks.hpp"
#include "hearth/listener_registry.hpp"
#include "hearth/live_gate.hpp"
#include "hearth/nip86.hpp"
#include "hearth/stats.hpp"
#include "httpd/http.hpp"
#include "httpd/router.hpp"
#include "nostr/event.hpp"
#include "nostr/relay_info.hpp"

namespace hearth {

class ExpirationManager;
class Sweep;

}  // namespace hearth

namespace nostr::negentropy {
class Vector;
}

namespace hearth {
class ItemCharge;
}

namespace hearth {

// The scheme of a request for `host` that no trusted proxy named one for:
// "http" for localhost, a numeric address or a host with a port (where TLS
// rarely ends), else "https". A login's relay URL takes it with "ws" for
// "http".
std::string_view SchemeForHost(std::string_view host);

// The settings of one relay, with their defaults. Like the hooks they are
// set while the relay is assembled, before it is reachable, and only read
// afterwards.
struct RelayOptions {
  // Public base URL; when set, only requests on its path are relay
  // requests (WebSocket, information document, management RPC).
  std::string ServiceURL;
  // Put in front of every authentication challenge.
  std::string ChallengePrefix;
  // Set reconciliation (NIP-77) is offered: NEG-* messages are answered
  // (negentropy.hpp), and the document lists 77 and carries "negentropy": 1.
  bool Negentropy = false;
  // The store answers search filters (NIP-50): the document lists 50, last.
  bool Search = false;

  // Each connection is pinged PingPeriod after its previous ping and ended
  // when no pong came for PongWait (after its start or its last pong).
  std::chrono::milliseconds PongWait{60'000};
  std::chrono::milliseconds PingPeriod{30'000};
  // Largest incoming message; advertised as max_message_length.
  int64_t MaxMessageSize = 512000;
  // Most keys one connection may authenticate at once.
  size_t MaxAuthenticatedClients = 8;

  // Bounds on one connection (back-pressure; a well-behaved client never
  // reaches them): messages read but not yet handled, and bytes queued for
  // a client that does not read (writes have no deadline of their own).
  size_t MaxMessagesInFlight = 64;
  size_t MaxQueuedBytes = 16 << 20;
  // Bounds on what one client may ask for, advertised in the information
  // document's limitation: filters in one REQ, and subscriptions open on
  // one connection at once.
  size_t MaxFiltersPerRequest = 20;
  size_t MaxSubscriptionsPerConnection = 50;
  // Items (a time and an id, 40 bytes each) one connection's open
  // reconciliations hold at most, a single set included: a filter matching
  // more is refused rather than reconciled over a cut set.
  size_t MaxReconcileItems = 1'000'000;

  // Time between expiration checks.
  std::chrono::milliseconds ExpirationInterval{std::chrono::hours(1)};
  // Whether this node scans the stored events for expirations now (on a
  // cluster, the node that holds the duty); none means always.
  std::function<bool()> ExpirationScanGate;
};

class Relay {
 public:
  static std::shared_ptr<Relay> NewRelay();

  Relay();
  ~Relay();

  RelayHooks Hooks;
  RelayOptions Options;
  // The management RPC's method handlers; all empty unless the owner fills
  // them (nip86.hpp).
  RelayManagementAPI ManagementAPI;

  // Written only while the relay is assembled, except the NIP list, which
  // the expiration manager changes under infoMu_; readers at run time use
  // InfoSnapshot().
  nostr::RelayInformationDocument Info;
  nostr::RelayInformationDocument InfoSnapshot() const;

  // The pointer connections hold. NewRelay sets it to the relay itself.
  std::shared_ptr<Relay> self() const { return self_.lock(); }
  void SetSelf(const std::shared_ptr<Relay>& self) { self_ = self; }

  // The HTTP entry: cross-origin policy, WebSocket upgrade, information
  // document, management RPC, then the router.
  void ServeHTTP(httpd::Request& req, httpd::Response& res);
  size_t BodyLimit(const httpd::Request& req) const;

  void HandleNIP11(httpd::Request& req, httpd::Response& res);
  void HandleNIP86(httpd::Request& req, httpd::Response& res);
  void HandleWebsocket(httpd::Request& req, httpd::Response& res);

  httpd::Router& Router() { return *router_; }
  void SetRouter(std::shared_ptr<httpd::Router> router) { router_ = std::move(router); }

  // The base URL of the relay as the client sees it.
  std::string getBaseURL(const httpd::Request& req) const;

  // The connected clients and their live subscriptions.
  ListenerRegistry& Listeners() { return listeners_; }
  // Stored events whose broadcast is still to finish (live_gate.hpp).
  InFlightEvents& InFlight() { return inFlight_; }
  const ListenerRegistry& Listeners() const { return listeners_; }

  // Counters for monitoring (stats.hpp).
  RelayStats& Stats() { return stats_; }
  const RelayStats& Stats() const { return stats_; }

  // Delivers an accepted event to the matching live subscriptions; returns
  // how many received it.
  int BroadcastEvent(const nostr::Event& event);
  // BroadcastEvent for an event accepted elsewhere (another node): this
  // relay's listeners only, without Hooks.OnBroadcast.
  int DeliverLocally(const nostr::Event& event);
  // Ends every live subscription of every connection, each told `reason`
  // in CLOSED.
  void CloseSubscriptions(const std::string& reason);

  // Whether `ws` may go on reading (Hooks.OnReader), answered from the
  // connection's last pass while `epoch` (ReaderEpoch()) and its logins
  // stay the same. A refusal ends the connection's subscriptions (CLOSED)
  // and reconciliation sessions (NEG-ERR), each with the refusal's text,
  // and gives false.
  bool KeepReading(WebSocket& ws, uint64_t epoch);
  uint64_t ReaderEpoch() const { return Hooks.ReaderEpoch ? Hooks.ReaderEpoch() : 0; }
  // KeepReading for every connection that holds a subscription or a
  // reconciliation session: for the owner to call when it took a right to
  // read away, so that those readers are told at once, not at their next
  // event.
  void RecheckReaders();

  // Runs a connection's message job on the shared message pool, in this
  // relay's lane: one relay's clients can hold at most half of the pool,
  // and the HTTP side never waits behind them.
  void PostMessageJob(std::function<void()> job);
  // This relay's lane of the HTTP request pool, with the same share.
  const std::shared_ptr<base::FairPool::Lane>& HTTPLane() const { return httpLane_; }

  // The one ping sweep of this relay's connections (ping_sweep.hpp), made
  // with `make` when none is running. The connections own it and the relay
  // only finds it: it ends with the last of them, so its timer does not
  // outlive the io_context they ran on.
  std::shared_ptr<Sweep> PingSweep(const std::function<std::shared_ptr<Sweep>()>& make);

  // The sealed item vector of a reconciliation over `filter`: the policy's
  // OnRequest, then the stored events' created_at and ids, at most
  // Options.MaxReconcileItems of them. With a charge, every item is taken
  // from its budgets first. Errors are the texts the client is told in
  // NEG-ERR.
  base::Result<std::unique_ptr<nostr::negentropy::Vector>> startNegentropySession(
      const Context& ctx, const nostr::Filter& filter, ItemCharge* charge = nullptr);

  void StartExpirationManager();
  void DisableExpirationManager();
  std::shared_ptr<ExpirationManager> expirationManager() const {
    base::MutexLock lock(expirationMu_);
    return expirationManager_;
  }
  // Whether a manager runs: expired events are then neither taken in nor
  // served. One atomic read, for the per-event paths.
  bool ExpirationEnabled() const { return expirationEnabled_.load(std::memory_order_acquire); }
  // The stored events whose expiration has passed, sorted (none when
  // expiration is off); counts and reconciliations leave them out.
  std::vector<nostr::ID> ExpiredIDs() const;

 private:
  bool onRelayPath(const httpd::Request& req) const;
  int deliver(const nostr::Event& event);

  ListenerRegistry listeners_;
  InFlightEvents inFlight_;
  RelayStats stats_;
  std::weak_ptr<Relay> self_;
  std::shared_ptr<httpd::Router> router_;
  std::shared_ptr<base::FairPool::Lane> lane_;
  std::shared_ptr<base::FairPool::Lane> httpLane_;
  mutable base::Mutex expirationMu_;
  std::shared_ptr<ExpirationManager> expirationManager_ GUARDED_BY(expirationMu_);
  std::atomic<bool> expirationEnabled_{false};
  // Guards Info.SupportedNIPs after assembly; the analysis has no word for
  // a lock that starts to guard once the relay is shared, so Info is not
  // marked.
  mutable base::Mutex infoMu_;
  base::Mutex sweepMu_;
  std::weak_ptr<Sweep> sweep_ GUARDED_BY(sweepMu_);
};

}  // namespace hearth
