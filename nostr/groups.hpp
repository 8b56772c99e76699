#pragma once
// Relay-based groups: the kinds of the group model, how an event names its
// group, and the flags of a group's metadata. What a relay does with them
// (access, membership, state upkeep) is the relay's own.

#include <array>
#include <span>
#include <string_view>

#include "nostr/event.hpp"
#include "nostr/kinds.hpp"
#include "nostr/types.hpp"

namespace nostr::groups {

using KindRange = std::span<const Kind>;

// The group state the relay signs: metadata, administrators, members, roles.
inline constexpr std::array<Kind, 4> kMetadataEventKinds = {
    KindSimpleGroupMetadata, KindSimpleGroupAdmins, KindSimpleGroupMembers, KindSimpleGroupRoles};
// The kinds only group administrators may write.
inline constexpr std::array<Kind, 7> kModerationEventKinds = {
    KindSimpleGroupPutUser,     KindSimpleGroupRemoveUser,  KindSimpleGroupEditMetadata,
    KindSimpleGroupDeleteEvent, KindSimpleGroupCreateGroup, KindSimpleGroupDeleteGroup,
    KindSimpleGroupCreateInvite};
inline constexpr KindRange MetadataEventKinds = kMetadataEventKinds;
inline constexpr KindRange ModerationEventKinds = kModerationEventKinds;

bool IsMetadataKind(Kind kind);
bool IsModerationKind(Kind kind);
// Metadata, moderation, join request or leave request.
bool IsGroupKind(Kind kind);

// The name of the tag that carries the group id of an event of this kind:
// "d" for the metadata kinds, "h" for all others.
std::string_view GroupTagName(Kind kind);

// The group id: the value of the first tag of two or more elements named
// GroupTagName(kind); "" when there is none. Refers into the event's tags.
std::string_view GetGroupIDFromEvent(const Event& event);

// The flags of a metadata event that a relay interprets. A flag is set by
// any tag, of one element or more, whose first element is the flag word.
struct Flags {
  bool Hidden = false;
  bool Private = false;
  bool Closed = false;
  friend bool operator==(const Flags&, const Flags&) = default;
};
Flags GetFlags(const Tags& metadataTags);

// The tags of the metadata event made from a create-group or edit-metadata
// event: its tags in order, each ["h", v, ...] of two or more elements
// turned into ["d", v].
Tags MetadataTags(const Tags& tags);

}  // namespace nostr::groups
