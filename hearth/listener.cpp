// Delivery of accepted events to the live subscriptions: the registry
// (listener_registry.hpp) finds the matching listeners, the relay's hooks
// decide per connection, and each event is encoded once for all of them.

#include <algorithm>

#include "hearth/handlers.hpp"
#include "hearth/live_gate.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"
#include "nostr/nip40/nip40.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {

std::shared_ptr<const std::string> EventFrame(std::string_view subscriptionID,
                                              std::string_view encodedEvent) {
  // The final encoding pass distributes over the concatenation, so the
  // event's encoded JSON can be shared by every frame that carries it.
  std::string sub;
  nostr::AppendPlainJSONString(sub, subscriptionID);
  auto frame = std::make_shared<std::string>();
  frame->reserve(encodedEvent.size() + sub.size() + 16);
  frame->append("[\"EVENT\",");
  nostr::AppendHTMLEscaped(*frame, sub);
  frame->push_back(',');
  frame->append(encodedEvent);
  frame->append("]\n");
  return frame;
}

int Relay::BroadcastEvent(const nostr::Event& event) {
  if (ExpirationEnabled() && nostr::nip40::IsExpired(event.tags, nostr::Now())) return 0;
  // Encoded once each, on first use: the event as it is, and with its
  // signature zeroed for connections that may not see signatures.
  std::string eventJSON, strippedJSON;
  int count = 0;
  std::vector<std::pair<std::shared_ptr<WebSocket>, std::shared_ptr<const std::string>>> out;
  const RelayHooks::BroadcastVeto veto =
      Hooks.PreventBroadcastOf ? Hooks.PreventBroadcastOf(event) : nullptr;
  listeners_.forEachMatch(event, [&](const std::shared_ptr<WebSocket>& ws, const std::string& id,
                                     const nostr::Filter& filter, LiveGate* gate) {
    if (veto) {
      if (veto(*ws, filter)) return;
    } else if (Hooks.PreventBroadcast && Hooks.PreventBroadcast(*ws, filter, event)) {
      return;
    }
    std::string* encoded = &eventJSON;
    if (Hooks.StripSignatureFor && Hooks.StripSignatureFor(*ws)) {
      encoded = &strippedJSON;
      if (strippedJSON.empty()) {
        nostr::Event stripped = event;
        stripped.sig.fill(0);
        strippedJSON = nostr::HTMLEscaped(nostr::MarshalJSON(stripped));
      }
    } else if (eventJSON.empty()) {
      eventJSON = nostr::HTMLEscaped(nostr::MarshalJSON(event));
    }
    auto frame = EventFrame(id, *encoded);
    ++count;
    if (gate && gate->Hold(event.id, frame)) return;
    out.emplace_back(ws, std::move(frame));
  });
  // Handed over per connection, so that each connection takes its frames as
  // one burst: one hop onto its strand and one run of segments, instead of
  // one of each per frame.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.get() < b.first.get(); });
  for (auto& [ws, frame] : out) ws->WriteFrame(std::move(frame));
  return count;
}

}  // namespace hearth
