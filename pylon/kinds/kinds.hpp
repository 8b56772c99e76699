#pragma once
// The kinds that belong to the tenant itself, and the names of the lists it
// keeps as application data. Group kinds are the named ones of nostr/kinds.hpp.

#include <string_view>

#include "nostr/event.hpp"
#include "nostr/kinds.hpp"
#include "nostr/types.hpp"

namespace pylon {

// The members list and the notices of its changes; only the tenant writes
// them.
inline constexpr nostr::Kind kKindMemberAdded = 8000;
inline constexpr nostr::Kind kKindMemberRemoved = 8001;
inline constexpr nostr::Kind kKindRelayMembersList = 13534;

// The join flow: a request, the invitation it claims, and leaving.
inline constexpr nostr::Kind kKindJoinRequest = 28934;
inline constexpr nostr::Kind kKindInvite = 28935;
inline constexpr nostr::Kind kKindLeaveRequest = 28936;

// A member's registration of a callback for push notices.
inline constexpr nostr::Kind kKindPushSubscription = 30390;

// The tenant's other lists are application data events whose "d" value is
// under this prefix. Clients may neither write nor read data there.
inline constexpr nostr::Kind kKindAppData = nostr::KindApplicationSpecificData;
inline constexpr std::string_view kAppDataPrefix = "pylon/";
inline constexpr std::string_view kBannedPubkeysName = "pylon/banned_pubkeys";
inline constexpr std::string_view kBannedEventsName = "pylon/banned_events";

// Application data with any "d" value under kAppDataPrefix. Every "d" tag
// counts, not only the first: the lists are looked up by tag, so a client
// event whose first "d" is harmless but whose second is
// "pylon/banned_events" would otherwise be read as the tenant's list.
bool IsRelayData(const nostr::Event& event);

// ---- How the tenant treats kinds

// Zap receipts and gift wraps: accepted from anyone when addressed to a
// member.
bool IsRecipientKind(nostr::Kind kind);
// The members list and its notices: only the tenant writes them.
bool IsRelayOnlyKind(nostr::Kind kind);
// Join and leave requests and push subscriptions: never sent live.
bool IsUnbroadcastKind(nostr::Kind kind);
// Not the join flow's kinds (28934, 28935, 28936) nor push subscriptions:
// never returned by queries.
bool IsReadableKind(nostr::Kind kind);
// A readable kind that is not the tenant's own application data.
bool IsReadableEvent(const nostr::Event& event);

}  // namespace pylon
