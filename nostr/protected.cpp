#include "nostr/protected.hpp"

#include <string_view>

#include "nostr/kinds.hpp"

namespace nostr {

bool IsProtected(const Event& event) {
  for (const Tag& tag : event.tags)
    if (tag.size() == 1 && tag[0] == "-") return true;
  return false;
}

bool HasEmbeddedProtected(const Event& event) {
  if (event.kind != KindRepost && event.kind != KindGenericRepost) return false;
  std::string_view content = event.content;
  size_t tagsAt = content.find(R"("tags":[)");
  size_t endAt = content.find("]]");
  size_t markAt = content.find(R"(["-"])");
  if (tagsAt == std::string_view::npos || endAt == std::string_view::npos ||
      markAt == std::string_view::npos)
    return false;
  return tagsAt < markAt && markAt < endAt;
}

}  // namespace nostr
