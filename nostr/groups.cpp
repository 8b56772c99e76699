#include "nostr/groups.hpp"

#include <algorithm>

#include "nostr/event.hpp"
#include "nostr/tags.hpp"

namespace nostr::groups {

bool IsMetadataKind(Kind kind) {
  return std::find(MetadataEventKinds.begin(), MetadataEventKinds.end(), kind) !=
         MetadataEventKinds.end();
}

bool IsModerationKind(Kind kind) {
  return std::find(ModerationEventKinds.begin(), ModerationEventKinds.end(), kind) !=
         ModerationEventKinds.end();
}

bool IsGroupKind(Kind kind) {
  return IsMetadataKind(kind) || IsModerationKind(kind) || kind == KindSimpleGroupJoinRequest ||
         kind == KindSimpleGroupLeaveRequest;
}

std::string_view GroupTagName(Kind kind) { return IsMetadataKind(kind) ? "d" : "h"; }

std::string_view GetGroupIDFromEvent(const Event& event) {
  const Tag& t = Find(event.tags, GroupTagName(event.kind));
  return t.empty() ? std::string_view() : std::string_view(t[1]);
}

Flags GetFlags(const Tags& metadataTags) {
  return {.Hidden = Has(metadataTags, "hidden"),
          .Private = Has(metadataTags, "private"),
          .Closed = Has(metadataTags, "closed")};
}

Tags MetadataTags(const Tags& tags) {
  Tags out;
  out.reserve(tags.size());
  for (const Tag& t : tags) {
    if (t.size() >= 2 && t[0] == "h")
      out.push_back({"d", t[1]});
    else
      out.push_back(t);
  }
  return out;
}

}  // namespace nostr::groups
