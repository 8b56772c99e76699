// Delivery of accepted events to the live subscriptions: the registry
// (listener_registry.hpp) finds the matching listeners, the relay's hooks
// decide per connection, and each event is encoded once for all of them.

#include <algorithm>

#include "hearth/handlers.hpp"
#include "hearth/live_gate.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/envelopes.hpp"
#include "nostr/expiration.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {

namespace {

// The frame's text before the event: the final encoding pass distributes
// over the concatenation, so the event's encoded JSON can follow as it is.
std::string eventFrameHead(std::string_view subscriptionID, size_t reserve) {
  std::string sub;
  nostr::AppendPlainJSONString(sub, subscriptionID);
  std::string head;
  head.reserve(sub.size() + 16 + reserve);
  head.append("[\"EVENT\",");
  nostr::AppendHTMLEscaped(head, sub);
  head.push_back(',');
  return head;
}

}  // namespace

Frame EventFrame(std::string_view subscriptionID, std::string_view encodedEvent) {
  Frame frame{eventFrameHead(subscriptionID, encodedEvent.size()), nullptr};
  frame.head.append(encodedEvent);
  frame.head.append("]\n");
  return frame;
}

Frame EventFrame(std::string_view subscriptionID, std::shared_ptr<const std::string> body) {
  return Frame{eventFrameHead(subscriptionID, 0), std::move(body)};
}

std::shared_ptr<const std::string> EventFrameBody(std::string_view encodedEvent) {
  auto body = std::make_shared<std::string>();
  body->reserve(encodedEvent.size() + 2);
  body->append(encodedEvent);
  body->append("]\n");
  return body;
}

int Relay::BroadcastEvent(const nostr::Event& event) {
  if (ExpirationEnabled() && nostr::IsExpired(event.tags, nostr::Now())) return 0;
  if (Hooks.OnBroadcast) Hooks.OnBroadcast(event);
  return deliver(event);
}

int Relay::DeliverLocally(const nostr::Event& event) {
  if (ExpirationEnabled() && nostr::IsExpired(event.tags, nostr::Now())) return 0;
  return deliver(event);
}

void Relay::CloseSubscriptions(const std::string& reason) {
  for (const auto& ws : listeners_.listedConnections()) {
    for (const std::string& id : listeners_.removeSubscriptions(*ws, base::Error(reason))) {
      nostr::ClosedEnvelope closed;
      closed.subscriptionID = id;
      closed.reason = reason;
      ws->WriteJSON(closed.MarshalJSON());
    }
  }
}

int Relay::deliver(const nostr::Event& event) {
  // Encoded once each, on first use, and shared by every frame: the event
  // as it is, and with its signature zeroed for connections that may not
  // see signatures.
  std::shared_ptr<const std::string> eventBody, strippedBody;
  int count = 0;
  std::vector<std::pair<std::shared_ptr<WebSocket>, Frame>> out;
  const RelayHooks::BroadcastVeto veto =
      Hooks.PreventBroadcastOf ? Hooks.PreventBroadcastOf(event) : nullptr;
  // Read once: a connection's pass at this epoch answers for all its
  // listeners, at two atomic reads each.
  const uint64_t epoch = ReaderEpoch();
  listeners_.forEachMatch(event, [&](const std::shared_ptr<WebSocket>& ws, const std::string& id,
                                     const nostr::Filter& filter, LiveGate* gate) {
    if (!KeepReading(*ws, epoch)) return;
    if (veto) {
      if (veto(*ws, filter)) return;
    } else if (Hooks.PreventBroadcast && Hooks.PreventBroadcast(*ws, filter, event)) {
      return;
    }
    const std::shared_ptr<const std::string>* body = &eventBody;
    if (Hooks.StripSignatureFor && Hooks.StripSignatureFor(*ws)) {
      body = &strippedBody;
      if (!strippedBody) {
        nostr::Event stripped = event;
        stripped.sig.fill(0);
        strippedBody = EventFrameBody(nostr::HTMLEscaped(nostr::MarshalJSON(stripped)));
      }
    } else if (!eventBody) {
      eventBody = EventFrameBody(nostr::HTMLEscaped(nostr::MarshalJSON(event)));
    }
    Frame frame = EventFrame(id, *body);
    ++count;
    if (gate && gate->Hold(event.id, frame)) return;
    out.emplace_back(ws, std::move(frame));
  });
  // Handed over per connection, so that each connection takes its frames as
  // one burst: one hop onto its thread and one run of segments, instead of
  // one of each per frame.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.get() < b.first.get(); });
  for (auto& [ws, frame] : out) ws->WriteFrame(std::move(frame));
  return count;
}

}  // namespace hearth
