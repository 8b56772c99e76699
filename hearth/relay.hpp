#pragma once
// The relay engine's central object, one per tenant: the policy and storage
// hooks, the information document, the tables of connected clients and live
// subscriptions, the connection settings and its own HTTP router.
//
// A Relay is filled in before any request reaches it and then only read,
// apart from its client and listener tables (guarded by clientsMutex_), the
// expiration manager and the information document's NIP list.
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
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fair_pool.hpp"
#include "hearth/context.hpp"
#include "httpd/http.hpp"
#include "httpd/router.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/nip45/hyperloglog/hyperloglog.hpp"
#include "nostr/nip11/document.hpp"

namespace hearth {

class WebSocket;
class ExpirationManager;

// A policy answer: reject flag and message.
struct Verdict {
  bool reject = false;
  std::string message;
};

// Called for each event of a query; returning false stops the query.
using EventVisitor = std::function<bool(const nostr::Event&)>;

struct RelayManagementAPI;  // management RPC handlers (filled by the host)

class Relay {
 public:
  // Hooks. An unset hook is skipped by its caller.
  std::function<Verdict(const Context&, const nostr::Event&)> OnEvent;
  std::function<base::Status(const Context&, const nostr::Event&)> StoreEvent;
  std::function<base::Status(const Context&, const nostr::Event&)> ReplaceEvent;
  std::function<base::Status(const Context&, const nostr::ID&)> DeleteEvent;
  std::function<void(const Context&, const nostr::Event&)> OnEventSaved;
  std::function<void(const Context&, const nostr::Event&)> OnEphemeralEvent;
  std::function<Verdict(const Context&, const nostr::Filter&)> OnRequest;
  std::function<Verdict(const Context&, const nostr::Filter&)> OnCount;
  // Lazy sequence of stored events: calls the visitor per event until it
  // returns false or the events run out.
  std::function<void(const Context&, const nostr::Filter&, const EventVisitor&)> QueryStored;
  std::function<base::Result<uint32_t>(const Context&, const nostr::Filter&)> Count;
  // Counts with a sketch of the distinct authors, for the filters that
  // qualify (nostr/nip45): the count and the sketch, or an error.
  std::function<base::Result<std::pair<uint32_t, std::optional<nostr::nip45::hyperloglog::HyperLogLog>>>(
      const Context&, const nostr::Filter&, int offset)>
      CountHLL;
  std::function<bool(const httpd::Request&)> RejectConnection;
  std::function<void(const Context&)> OnConnect;
  std::function<void(const Context&)> OnDisconnect;
  std::function<nostr::nip11::RelayInformationDocument(
      const Context&, const httpd::Request&, nostr::nip11::RelayInformationDocument)>
      OverwriteRelayInformation;
  std::function<bool(const WebSocket&, const nostr::Filter&, const nostr::Event&)>
      PreventBroadcast;

  // Handles NEG-* messages of a connection (set reconciliation); returns false
  // for a text it does not recognise. Unset means
  // the messages are treated as unknown.
  std::function<bool(const Context&, WebSocket&, std::string_view text)> HandleNegentropy;
  // The management RPC endpoint; unset answers as if no method existed.
  std::function<void(httpd::Request&, httpd::Response&)> HandleManagement;

  // Settings.
  std::string ServiceURL;
  std::string ChallengePrefix;
  bool Negentropy = false;
  std::chrono::milliseconds PongWait{60'000};
  std::chrono::milliseconds PingPeriod{30'000};
  std::chrono::milliseconds WriteWait{10'000};
  int64_t MaxMessageSize = 512000;
  size_t MaxAuthenticatedClients = 8;

  // Bounds on one connection (back-pressure; a well-behaved client never
  // reaches them).
  size_t MaxMessagesInFlight = 64;
  size_t MaxQueuedBytes = 16 << 20;
  // Bounds on what one client may ask for, advertised in the information
  // document's limitation: filters in one REQ, and subscriptions open on
  // one connection at once.
  size_t MaxFiltersPerRequest = 20;
  size_t MaxSubscriptionsPerConnection = 50;

  // Time between expiration checks.
  std::chrono::milliseconds ExpirationInterval{std::chrono::hours(1)};

  // Written only while the relay is assembled, except the NIP list, which
  // the expiration manager changes under infoMu_; readers at run time use
  // InfoSnapshot().
  nostr::nip11::RelayInformationDocument Info;
  nostr::nip11::RelayInformationDocument InfoSnapshot() const;

  static std::shared_ptr<Relay> NewRelay();

  // The pointer connections hold. NewRelay sets it to the relay itself.
  std::shared_ptr<Relay> self() const { return self_.lock(); }
  void SetSelf(const std::shared_ptr<Relay>& self) { self_ = self; }

  // Whether live deliveries to this connection carry zeroed signatures.
  std::function<bool(const WebSocket&)> StripSignatureFor;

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

  // Delivers an accepted event to the matching live subscriptions; returns
  // how many received it.
  int BroadcastEvent(const nostr::Event& event);

  // Live-subscription registry (see listener.cpp for its invariants).
  void addListener(const std::shared_ptr<WebSocket>& ws, const std::string& id,
                   std::function<void(const base::Error&)> cancel, const nostr::Filter& filter);
  void removeListenerId(const WebSocket& ws, const std::string& id);
  void removeClientAndListeners(const WebSocket& ws);
  // Registers a new connection with no listeners.
  void addClient(const std::shared_ptr<WebSocket>& ws);
  // Whether the connection has a live subscription under `id`, and how
  // many distinct subscriptions it has.
  bool hasSubscription(const WebSocket& ws, const std::string& id);
  size_t subscriptionCount(const WebSocket& ws);

  // Runs a connection's message job on the shared message pool, in this
  // relay's lane: one relay's clients can hold at most half of the pool,
  // and the HTTP side never waits behind them.
  void PostMessageJob(std::function<void()> job);
  // This relay's lane of the HTTP request pool, with the same share.
  const std::shared_ptr<base::FairPool::Lane>& HTTPLane() const { return httpLane_; }

  // TEST_ helpers: the registry's size and an invariant check.
  size_t TEST_ListenerCount();
  size_t TEST_ClientCount();
  bool TEST_CheckInvariants();

  void StartExpirationManager();
  void DisableExpirationManager();
  std::shared_ptr<ExpirationManager> expirationManager() const { return expirationManager_.load(); }

  Relay();
  ~Relay();

 private:
  struct listener {
    std::string id;
    nostr::Filter filter;
    std::weak_ptr<WebSocket> ws;
    const WebSocket* wsKey;
  };
  struct listenerSpec {
    std::string id;
    std::function<void(const base::Error&)> cancel;
    size_t index;
  };

  // REQUIRES: clientsMutex_ held.
  void removeListenerAt(size_t i);
  bool onRelayPath(const httpd::Request& req) const;

  std::mutex clientsMutex_;  // guards clients_ and listeners_
  std::unordered_map<const WebSocket*, std::vector<listenerSpec>> clients_;
  std::vector<std::shared_ptr<const listener>> listeners_;

  std::weak_ptr<Relay> self_;
  std::shared_ptr<httpd::Router> router_;
  std::shared_ptr<base::FairPool::Lane> lane_;
  std::shared_ptr<base::FairPool::Lane> httpLane_;
  std::atomic<std::shared_ptr<ExpirationManager>> expirationManager_;
  mutable std::mutex infoMu_;  // guards Info.SupportedNIPs after assembly
};

// The shared cause given to subscriptions that the client closed.
const base::Error& ErrSubscriptionClosedByClient();

}  // namespace hearth
