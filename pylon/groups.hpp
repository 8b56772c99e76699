#pragma once
// Relay-based groups: which events belong to a group, and the read and
// write rules for them. The full group model (moderation, membership lists,
// metadata) builds on this; until then an enabled tenant treats group events
// like any other member event.

#include <memory>
#include <string>
#include <string_view>

#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "pylon/config.hpp"

namespace pylon {

class EventStore;
class ManagementStore;

// The group id of an event: the "d" value of the four group state kinds,
// the "h" value of every other event; "" when none.
std::string GetGroupIDFromEvent(const nostr::Event& event);

class GroupStore {
 public:
  GroupStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
             std::shared_ptr<ManagementStore> management);

  // Group state, moderation, join and leave kinds, and events with a group id.
  bool IsGroupEvent(const nostr::Event& event) const;
  // Whether the event may be written, and if not, why.
  hearth::Verdict CheckWrite(const nostr::Event& event) const;
  bool CanRead(const nostr::PubKey& key, const nostr::Event& event) const;
  // The same two questions for a row read without its event (reconciliation
  // ids): its kind, whether it has an "h" tag with a value. Must answer as
  // the event forms do.
  bool IsGroupRow(nostr::Kind kind, bool groupTagged) const;
  bool CanReadRow(const nostr::PubKey& key, nostr::Kind kind) const;

  // Group state upkeep after group events are stored; results are ignored
  // by the caller.
  base::Status AddMember(const std::string& group, const nostr::PubKey& key);
  base::Status RemoveMember(const std::string& group, const nostr::PubKey& key);
  base::Status UpdateMembersList(const std::string& group);
  base::Status UpdateMetadata(const nostr::Event& event);
  base::Status UpdateAdminsList(const std::string& group);
  base::Status DeleteGroup(const std::string& group);

 private:
  std::shared_ptr<const Config> config_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
};

}  // namespace pylon
