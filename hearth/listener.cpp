// The live-subscription registry of one relay.
//
// Invariants, whenever clientsMutex_ is free:
//  - every connected WebSocket has an entry in clients_ (possibly with no
//    specs); a cleaned-up one has none;
//  - for every listenerSpec s in the list of connection c, listeners_[s.index] is the
//    listener with s's id, connection c and the filter s was created for;
//  - every listener has exactly one listenerSpec, and listeners_ has no gaps.
// Removal moves the last listener into the freed slot and fixes the one entry
// that pointed at it, so it costs O(specs of that connection).

#include <algorithm>

#include "hearth/handlers.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/html_escape.hpp"
#include "nostr/json.hpp"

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

const base::Error& ErrSubscriptionClosedByClient() {
  static const base::Error err("subscription closed by client");
  return err;
}

void Relay::addClient(const std::shared_ptr<WebSocket>& ws) {
  std::lock_guard lock(clientsMutex_);
  clients_.try_emplace(ws.get());
}

bool Relay::hasSubscription(const WebSocket& ws, const std::string& id) {
  std::lock_guard lock(clientsMutex_);
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const listenerSpec& s) { return s.id == id; });
}

size_t Relay::subscriptionCount(const WebSocket& ws) {
  std::lock_guard lock(clientsMutex_);
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return 0;
  // A connection holds at most a few dozen listeners, so a scan is cheap.
  std::vector<const std::string*> ids;
  for (const auto& s : it->second)
    if (std::none_of(ids.begin(), ids.end(), [&](const std::string* x) { return *x == s.id; }))
      ids.push_back(&s.id);
  return ids.size();
}

void Relay::addListener(const std::shared_ptr<WebSocket>& ws, const std::string& id,
                        std::function<void(const base::Error&)> cancel,
                        const nostr::Filter& filter) {
  auto l = std::make_shared<listener>(listener{id, nostr::Clone(filter), ws, ws.get()});
  std::lock_guard lock(clientsMutex_);
  auto it = clients_.find(ws.get());
  if (it == clients_.end()) return;  // already cleaned up
  it->second.push_back(listenerSpec{id, std::move(cancel), listeners_.size()});
  listeners_.push_back(std::move(l));
}

void Relay::removeListenerAt(size_t i) {
  size_t last = listeners_.size() - 1;
  if (i != last) {
    listeners_[i] = std::move(listeners_[last]);
    auto it = clients_.find(listeners_[i]->wsKey);
    if (it != clients_.end()) {
      for (auto& entry : it->second) {
        if (entry.index == last) {
          entry.index = i;
          break;
        }
      }
    }
  }
  listeners_.pop_back();
}

void Relay::removeListenerId(const WebSocket& ws, const std::string& id) {
  std::vector<std::function<void(const base::Error&)>> cancels;
  {
    std::lock_guard lock(clientsMutex_);
    auto it = clients_.find(&ws);
    if (it == clients_.end()) return;
    auto& specs = it->second;
    for (size_t k = specs.size(); k-- > 0;) {
      if (specs[k].id != id) continue;
      cancels.push_back(std::move(specs[k].cancel));
      size_t index = specs[k].index;
      specs[k] = std::move(specs.back());
      specs.pop_back();
      removeListenerAt(index);
    }
  }
  // The cancel functions only mark contexts; calling them outside the lock
  // keeps the critical section to the table operation.
  for (auto& c : cancels)
    if (c) c(ErrSubscriptionClosedByClient());
}

void Relay::removeClientAndListeners(const WebSocket& ws) {
  std::lock_guard lock(clientsMutex_);
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return;
  // Each removal may move another listener of this same connection and
  // rewrite its entry's index, so an entry leaves the list before its
  // listener is removed: no stale entry can then be mistaken for the moved one.
  auto& specs = it->second;
  while (!specs.empty()) {
    size_t index = specs.back().index;
    specs.pop_back();
    removeListenerAt(index);
  }
  clients_.erase(it);
}

int Relay::BroadcastEvent(const nostr::Event& event) {
  std::vector<std::shared_ptr<const listener>> snapshot;
  {
    std::lock_guard lock(clientsMutex_);
    snapshot = listeners_;
  }

  // Encoded once each, on first use: the event as it is, and with its
  // signature zeroed for connections that may not see signatures.
  std::string eventJSON, strippedJSON;
  int count = 0;
  std::vector<std::pair<std::shared_ptr<WebSocket>, std::shared_ptr<const std::string>>> out;
  for (const auto& l : snapshot) {
    if (!nostr::Matches(l->filter, event)) continue;
    auto ws = l->ws.lock();
    if (!ws) continue;
    if (PreventBroadcast && PreventBroadcast(*ws, l->filter, event)) continue;
    std::string* encoded = &eventJSON;
    if (StripSignatureFor && StripSignatureFor(*ws)) {
      encoded = &strippedJSON;
      if (strippedJSON.empty()) {
        nostr::Event stripped = event;
        stripped.sig.fill(0);
        strippedJSON = nostr::HTMLEscaped(nostr::MarshalJSON(stripped));
      }
    } else if (eventJSON.empty()) {
      eventJSON = nostr::HTMLEscaped(nostr::MarshalJSON(event));
    }
    out.emplace_back(std::move(ws), EventFrame(l->id, *encoded));
    ++count;
  }
  // Handed over per connection, so that each connection takes its frames as
  // one burst: one hop onto its strand and one run of segments, instead of
  // one of each per frame.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.get() < b.first.get(); });
  for (auto& [ws, frame] : out) ws->WriteFrame(std::move(frame));
  return count;
}

size_t Relay::TEST_ListenerCount() {
  std::lock_guard lock(clientsMutex_);
  return listeners_.size();
}

size_t Relay::TEST_ClientCount() {
  std::lock_guard lock(clientsMutex_);
  return clients_.size();
}

bool Relay::TEST_CheckInvariants() {
  std::lock_guard lock(clientsMutex_);
  size_t specs = 0;
  std::vector<bool> seen(listeners_.size(), false);
  for (const auto& [ws, list] : clients_) {
    for (const auto& s : list) {
      ++specs;
      if (s.index >= listeners_.size() || seen[s.index]) return false;
      seen[s.index] = true;
      const auto& l = listeners_[s.index];
      if (l->id != s.id || l->wsKey != ws) return false;
    }
  }
  return specs == listeners_.size();
}

}  // namespace hearth
