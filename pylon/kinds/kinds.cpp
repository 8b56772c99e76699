#include "pylon/kinds/kinds.hpp"

#include <algorithm>

namespace pylon {

bool IsRelayData(const nostr::Event& event) {
  if (event.kind != kKindAppData) return false;
  return std::any_of(event.tags.begin(), event.tags.end(), [](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "d" && t[1].starts_with(kAppDataPrefix);
  });
}

bool IsRecipientKind(nostr::Kind kind) {
  return kind == nostr::KindZap || kind == nostr::KindGiftWrap;
}

bool IsRelayOnlyKind(nostr::Kind kind) {
  return kind == kKindMemberAdded || kind == kKindMemberRemoved || kind == kKindRelayMembersList;
}

bool IsUnbroadcastKind(nostr::Kind kind) {
  return kind == kKindJoinRequest || kind == kKindLeaveRequest || kind == kKindPushSubscription;
}

bool IsReadableKind(nostr::Kind kind) {
  switch (kind) {
    case kKindJoinRequest:
    case kKindInvite:
    case kKindLeaveRequest:
    case kKindPushSubscription:
      return false;
    default:
      return true;
  }
}

bool IsReadableEvent(const nostr::Event& event) {
  return IsReadableKind(event.kind) && !IsRelayData(event);
}

}  // namespace pylon
