#include "pylon/kinds/kinds.hpp"

#include <algorithm>

namespace pylon {

bool IsRelayData(const nostr::Event& event) {
  if (event.kind != kKindAppData) return false;
  return std::any_of(event.tags.begin(), event.tags.end(), [](const nostr::Tag& t) {
    return t.size() >= 2 && t[0] == "d" && t[1].starts_with(kAppDataPrefix);
  });
}

}  // namespace pylon
