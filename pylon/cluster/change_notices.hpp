#pragma once
// Notices between the nodes of a cluster that a tenant's lists changed.
//
// Nodes on one database share a tenant's tables, but each keeps what it
// read of the watched lists (members, bans, the tenant's own data) until
// its store's generation moves, and only its own writes move it. So a node
// that moves a tenant's generation says so on the tenant's subject; every
// other node then moves its own generation for that tenant (its caches
// read the tables again) and rechecks the tenant's open readers, as a local
// end of membership does. A notice carries no content: the tables are the
// truth, the notice only says "read them again".
//
// Notices of a burst of changes (a ban deleting many events) are folded
// into one: a notice is queued at most once per tenant, and sent after
// every change before it was committed.
//
// Notices are missed while the link to NATS is down; when it is back,
// every joined tenant is treated as changed.
//
// A message is the origin node's id, a newline and the tenant's subject.
// Every node takes one subscription for all tenants: changes are rare, and
// a node must hear of every tenant it serves, not only those with live
// subscriptions.
//
// Thread safety: every member may be called from any thread. ChangeNotices
// outlives every tenant joined to it (the process keeps it to its end).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "bus/nats.hpp"

namespace pylon {

class ChangeNotices {
 public:
  // `conn` and `nodeID` outlive this.
  ChangeNotices(bus::Connection& conn, const std::string& nodeID);
  ~ChangeNotices();

  // Takes the subscription for every tenant's notices; logs a failure.
  void Start();

  // Sets what a notice for `tenant` from another node runs (on a worker
  // thread); a later build of the tenant replaces it.
  void Join(const std::string& tenant, std::function<void()> onNotice);
  // Tells the other nodes `tenant` changed, once the changes committed so
  // far are.
  void Publish(const std::string& tenant);
  // Runs every joined tenant's notice handler: notices may have been missed.
  void AllChanged();

  // The subject of a tenant's notices.
  static std::string Subject(std::string_view tenant);

 private:
  struct Tenant {
    std::string name;
    std::atomic<bool> queued{false};
    base::Mutex mu;
    std::function<void()> onNotice GUARDED_BY(mu);
  };
  std::shared_ptr<Tenant> tenant(const std::string& name);
  void received(std::string_view data);
  static void run(const std::shared_ptr<Tenant>& t);

  bus::Connection& conn_;
  const std::string& nodeID_;
  base::Mutex mu_;
  // By subject; one entry per tenant ever joined or changed, never shrunk.
  std::map<std::string, std::shared_ptr<Tenant>, std::less<>> tenants_ GUARDED_BY(mu_);
  std::unique_ptr<bus::Subscription> sub_;
};

}  // namespace pylon
