#include "pylon/groups.hpp"

#include "nostr/kinds.hpp"
#include "nostr/tags.hpp"

namespace pylon {
namespace {

// Metadata, admins, members and roles: the group state the relay signs.
bool isMetadataKind(nostr::Kind k) {
  return k >= nostr::KindSimpleGroupMetadata && k <= nostr::KindSimpleGroupRoles;
}

bool isModerationKind(nostr::Kind k) {
  switch (k) {
    case nostr::KindSimpleGroupPutUser:
    case nostr::KindSimpleGroupRemoveUser:
    case nostr::KindSimpleGroupEditMetadata:
    case nostr::KindSimpleGroupDeleteEvent:
    case nostr::KindSimpleGroupCreateGroup:
    case nostr::KindSimpleGroupDeleteGroup:
    case nostr::KindSimpleGroupCreateInvite:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string GetGroupIDFromEvent(const nostr::Event& event) {
  const nostr::Tag& t = nostr::Find(event.tags, isMetadataKind(event.kind) ? "d" : "h");
  return t.empty() ? std::string() : t[1];
}

GroupStore::GroupStore(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
                       std::shared_ptr<ManagementStore> management)
    : config_(std::move(config)), events_(std::move(events)), management_(std::move(management)) {}

namespace {
bool isGroupKind(nostr::Kind k) {
  return isMetadataKind(k) || isModerationKind(k) || k == nostr::KindSimpleGroupJoinRequest ||
         k == nostr::KindSimpleGroupLeaveRequest;
}
}  // namespace

bool GroupStore::IsGroupEvent(const nostr::Event& event) const {
  return isGroupKind(event.kind) || !GetGroupIDFromEvent(event).empty();
}

// Any "h" tag with a value counts, where the event form looks at the first
// one only: a row may be held back that the event form would pass, never
// the other way round.
bool GroupStore::IsGroupRow(nostr::Kind kind, bool groupTagged) const {
  return isGroupKind(kind) || groupTagged;
}

bool GroupStore::CanReadRow(const nostr::PubKey& /*key*/, nostr::Kind /*kind*/) const {
  return config_->Groups.Enabled;
}

hearth::Verdict GroupStore::CheckWrite(const nostr::Event& /*event*/) const {
  if (!config_->Groups.Enabled) return hearth::Verdict::Reject("invalid: groups are not enabled");
  return hearth::Verdict::Accept();
}

bool GroupStore::CanRead(const nostr::PubKey& /*key*/, const nostr::Event& /*event*/) const {
  return config_->Groups.Enabled;
}

base::Status GroupStore::AddMember(const std::string&, const nostr::PubKey&) { return {}; }
base::Status GroupStore::RemoveMember(const std::string&, const nostr::PubKey&) { return {}; }
base::Status GroupStore::UpdateMembersList(const std::string&) { return {}; }
base::Status GroupStore::UpdateMetadata(const nostr::Event&) { return {}; }
base::Status GroupStore::UpdateAdminsList(const std::string&) { return {}; }
base::Status GroupStore::DeleteGroup(const std::string&) { return {}; }

}  // namespace pylon
