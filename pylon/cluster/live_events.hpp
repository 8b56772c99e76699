#pragma once
// Live events between the nodes of a cluster, over NATS (bus/nats.hpp).
//
// Every event a tenant's relay broadcasts (stored or ephemeral, the ones
// the tenant signs itself included) is published on the tenant's subject;
// a node takes a tenant's subject only while one of that tenant's relays
// has a live subscription, with one NATS subscription per tenant, however
// many listeners it has. What arrives goes to the tenant's relays through
// the path of local broadcasts (Relay::DeliverLocally), so the read rule
// and the broadcast veto apply on the receiving node; a node skips what it
// published itself. Messages of one tenant are delivered one at a time, in
// arrival order, on a lane of the message pool.
//
// A message is the origin node's id, a newline and the event's JSON, at
// most kMaxMessage bytes. The subject holds a hash of the tenant's key,
// never its text, so no schema name can reach into another subject.
//
// While the link to NATS is down, live events of other nodes cannot
// arrive: every live subscription of the joined relays is closed with
// kLiveInterrupted, and so is every new one after its EOSE, until the link
// is back. Clients then subscribe again, here or on another node. Once
// it is back, every joined tenant's lists are read again (ChangeNotices).
//
// Thread safety: every member may be called from any thread. LiveEvents
// outlives every relay joined to it (the process keeps it to its end).

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "bus/nats.hpp"
#include "hearth/relay.hpp"
#include "pylon/cluster/change_notices.hpp"

namespace pylon {

// What a subscription is told when live events stop reaching this node.
inline constexpr std::string_view kLiveInterrupted =
    "error: live events are interrupted, reconnect";

// The largest message, header included: the NATS server's default bound.
inline constexpr size_t kMaxMessage = 1 << 20;

class LiveEvents {
 public:
  // Connects to `urls` (bus::ParseURLs) with a new node id; a server that
  // does not answer yet is waited for in the background.
  static base::Result<std::unique_ptr<LiveEvents>> Start(std::vector<std::string> urls);
  ~LiveEvents();

  // Joins a tenant's relay, while it is assembled: its broadcasts are
  // published, and what other nodes publish for `tenant` reaches it. Every
  // build of one tenant joins under the same key.
  void Join(const std::string& tenant, const std::shared_ptr<hearth::Relay>& relay);

  // The subject of a tenant's events.
  static std::string Subject(std::string_view tenant);
  const std::string& NodeID() const { return nodeID_; }
  // The notices of changed lists, on the same connection.
  ChangeNotices& Changes() { return *changes_; }

  class Channel;

 private:
  LiveEvents() = default;
  void lost();
  void linked();
  std::shared_ptr<Channel> channel(const std::string& tenant);

  std::string nodeID_;
  std::unique_ptr<bus::Connection> conn_;
  // False from a loss of the link until it is back.
  std::atomic<bool> linked_{false};
  std::unique_ptr<ChangeNotices> changes_;
  // changes_ once it is made: the link may come before.
  std::atomic<ChangeNotices*> changesMade_{nullptr};
  base::Mutex mu_;
  // One entry per tenant ever joined, never shrunk: a few small fields each.
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_ GUARDED_BY(mu_);

  friend class Channel;
};

}  // namespace pylon
