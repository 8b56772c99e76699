#pragma once
// One tenant: its relay object, its configuration, its stores, and the
// closed-relay policy installed as the relay's hooks.
//
// Lifetime: the registry holds the Instance; every connection of its relay
// holds it too (the relay's self pointer aliases the Instance), so a tenant
// replaced by a reload keeps serving the connections it has, with its old
// configuration and hooks, until they close. The hooks refer to the
// Instance by plain pointer: the relay that calls them is part of it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "hearth/relay.hpp"
#include "httpd/http.hpp"
#include "pylon/blobs/blossom.hpp"
#include "pylon/cluster/duties.hpp"
#include "pylon/cluster/live_events.hpp"
#include "pylon/config/config.hpp"
#include "pylon/groups/groups.hpp"
#include "pylon/host/tenant_relays.hpp"
#include "pylon/members/management.hpp"
#include "pylon/policy/policy.hpp"
#include "pylon/push/push.hpp"
#include "pylon/store/store.hpp"

namespace pylon {

// The settings the host gives every tenant it builds, with their defaults.
struct TenantOptions {
  // Most events one answer gives a client, and most blob records one list
  // gives their owner: a larger limit is lowered to it. The information
  // document advertises it as max_limit.
  int64_t queryCap = 1000;
  // Whether the tenant's outbound requests (push callbacks, blob mirror
  // downloads) may reach loopback, private and other non-public addresses;
  // off, only public ones. For tests and private deployments.
  bool allowPrivateNetwork = false;
  // Live events between the nodes of a cluster (NATS_URL); null on a
  // node of its own. Outlives every tenant.
  LiveEvents* liveEvents = nullptr;
  // The work one node does for a cluster (DATABASE_URL); null on a node
  // of its own, which does all of it. Outlives every tenant.
  const Duties* duties = nullptr;
};

// What the host gives each tenant it builds: the store of a tenant by its
// storage name (StoreBackend::OpenStore), whether any tenant lists a blob
// (for what every tenant's data decides), the folder of blob files and the
// tenants' settings.
struct HostResources {
  std::function<base::Result<std::shared_ptr<EventStore>>(
      const std::string& tenant, std::shared_ptr<const Config> config, Broadcaster broadcast,
      StoreOptions options)>
      OpenStore;
  BlobListed AnyTenantListsBlob;
  std::string MediaDir;
  TenantOptions Options;
};

class Instance : public httpd::Handler {
 public:
  ~Instance() override;

  hearth::Relay& relay() const { return *relay_; }
  const Config& config() const { return *config_; }
  EventStore& events() const { return *events_; }
  ManagementStore& management() const { return *management_; }
  GroupStore& groups() const { return *groups_; }
  PushManager& push() const { return *push_; }
  BlossomStore& blossom() const { return *blossom_; }
  Policy& policy() const { return *policy_; }

  void ServeHTTP(httpd::Request& req, httpd::Response& res) override;
  size_t BodyLimit(const httpd::Request& req) const override;
  std::shared_ptr<base::FairPool::Lane> Lane(const httpd::Request& req) const override;

  // Stops the tenant's expiration manager and push deliveries when it is
  // unloaded.
  void Cleanup();

  // Policy hooks.
  void OnConnect(const hearth::Context& ctx);
  hearth::Verdict OnRequest(const hearth::Context& ctx, const nostr::Filter& filter);
  hearth::Verdict OnEvent(const hearth::Context& ctx, const nostr::Event& event);
  // Whether a connection with live subscriptions or reconciliations may go
  // on reading: its key is still a member (kMembershipEnded otherwise).
  hearth::Verdict OnReader(const hearth::WebSocket& ws);
  void OnEventSaved(const hearth::Context& ctx, const nostr::Event& event);
  void OnEphemeralEvent(const hearth::Context& ctx, const nostr::Event& event);
  // The store's error when its database is away (EventStore::ReadEvents).
  base::Status QueryStored(const hearth::Context& ctx, const nostr::Filter& filter,
                           const hearth::EventVisitor& visit);
  base::Status QueryStoredIDs(const hearth::Context& ctx, const nostr::Filter& filter,
                              const hearth::IDVisitor& visit);
  // Which listeners may not be sent `event` live: the event's own checks
  // made once, then at most a group's read right per listener. The veto
  // must not outlive the event.
  hearth::RelayHooks::BroadcastVeto BroadcastVeto(const nostr::Event& event);

  // The key's invitation: the stored one, or a new one signed and stored.
  nostr::Event GenerateInviteEvent(const nostr::PubKey& key);

 private:
  friend base::Result<std::shared_ptr<Instance>> MakeInstanceFrom(
      base::Result<Config>, std::string_view, const HostResources&,
      const std::function<base::Status(const Config&)>&);
  Instance();

  std::shared_ptr<hearth::Relay> relay_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<BlossomStore> blossom_;
  std::shared_ptr<ManagementStore> management_;
  std::shared_ptr<GroupStore> groups_;
  std::shared_ptr<PushManager> push_;
  // This tenant's relays, of this build and of older ones still serving.
  std::shared_ptr<TenantRelays> builds_;
  std::unique_ptr<Policy> policy_;
  int64_t queryCap_ = 0;  // TenantOptions::queryCap
};

// Builds the tenant of one configuration file, `filename` inside `dir`.
// `admit`, when given, may refuse the loaded configuration before anything
// is built or stored (the registry uses it to keep table prefixes apart).
// `host` is asked for the store only after that, so a file that is
// refused never opens it; its error is the build's.
base::Result<std::shared_ptr<Instance>> MakeInstance(
    std::string_view dir, std::string_view filename, const HostResources& host,
    const std::function<base::Status(const Config&)>& admit = {});
// The same from a configuration already loaded (LoadConfig's or
// LoadCatalogConfig's result, errors included) of the file `filename`.
base::Result<std::shared_ptr<Instance>> MakeInstanceFrom(
    base::Result<Config> loaded, std::string_view filename, const HostResources& host,
    const std::function<base::Status(const Config&)>& admit = {});

}  // namespace pylon
