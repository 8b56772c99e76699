#include "pylon/push.hpp"

#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "nostr/filter.hpp"
#include "nostr/tags.hpp"
#include "pylon/events.hpp"
#include "pylon/kinds.hpp"

namespace pylon {

PushManager::PushManager(std::shared_ptr<const Config> config, std::shared_ptr<EventStore> events,
                         std::shared_ptr<ManagementStore> management,
                         std::shared_ptr<GroupStore> groups)
    : config_(std::move(config)),
      events_(std::move(events)),
      management_(std::move(management)),
      groups_(std::move(groups)) {}

void PushManager::Enable() { enabled_ = true; }

void PushManager::HandleEvent(const nostr::Event&) {}

// A verdict of true with a text refuses the event, and the empty verdict accepts it. The checks
// that need only the event come first, so a malformed one costs no database query.
hearth::Verdict PushManager::ValidatePushSubscription(const nostr::Event& event) const {
  const nostr::Tag& d = nostr::Find(event.tags, "d");
  if (d.empty() || d[1].empty()) return {true, "invalid: missing or empty d tag"};

  if (nostr::FindWithValue(event.tags, "relay", "wss://" + config_->Host + "/").empty())
    return {true, "invalid: relay tag does not match this relay's URL"};

  bool anyFilter = false;
  for (const nostr::Tag& t : nostr::FindAll(event.tags, "filter")) {
    anyFilter = true;
    nostr::Filter f;
    // Unparsable filters are refused at this point because matching would silently pass over them.
    if (auto st = nostr::UnmarshalJSON(f, t[1]); !st)
      return {true, "invalid: filter tag contains invalid JSON: " + st.error().Text()};
  }
  if (!anyFilter) return {true, "invalid: at least one filter tag is required"};

  for (const nostr::Tag& t : nostr::FindAll(event.tags, "ignore")) {
    nostr::Filter f;
    if (auto st = nostr::UnmarshalJSON(f, t[1]); !st)
      return {true, "invalid: ignore tag contains invalid JSON: " + st.error().Text()};
  }

  const nostr::Tag* callback = nullptr;
  for (const nostr::Tag& t : nostr::FindAll(event.tags, "callback")) {
    if (callback) return {true, "invalid: too many callback tags"};
    callback = &t;
  }
  if (!callback) return {true, "invalid: missing callback tag"};
  if ((*callback)[1].empty()) return {true, "invalid: empty callback tag"};
  auto url = boost::urls::parse_uri((*callback)[1]);
  std::string scheme = url ? base::ToLowerASCII(url->scheme()) : std::string();
  if (!url || (scheme != "http" && scheme != "https"))
    return {true, "invalid: callback must be a valid HTTP or HTTPS URL"};

  nostr::Filter mine;
  mine.kinds = std::vector<nostr::Kind>{kKindPushSubscription};
  mine.authors = std::vector<nostr::PubKey>{event.pubkey};
  auto count = events_->CountEvents(mine);
  if (!count) return {true, "internal: failed to query database"};
  if (*count > kMaxPushSubscriptions) return {true, "invalid: too many subscriptions registered"};
  return {};
}

}  // namespace pylon
