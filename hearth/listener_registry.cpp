#include "hearth/listener_registry.hpp"

#include <algorithm>

#include "hearth/websocket.hpp"

namespace hearth {

const base::Error& ErrSubscriptionClosedByClient() {
  static const base::Error err("subscription closed by client");
  return err;
}

// Several filters under one id count once: entries with ids a, a, b give 2. The pointers refer
// into `specs`, so the caller's lock must keep the list unchanged meanwhile.
size_t ListenerRegistry::distinctIds(const std::vector<listenerSpec>& specs) {
  // A connection holds at most a few dozen listeners, so a scan is cheap.
  std::vector<const std::string*> ids;
  for (const auto& s : specs)
    if (std::none_of(ids.begin(), ids.end(), [&](const std::string* x) { return *x == s.id; }))
      ids.push_back(&s.id);
  return ids.size();
}

bool ListenerRegistry::hasSubscription(const WebSocket& ws, const std::string& id) {
  base::ReaderLock lock(clientsMutex_);
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const listenerSpec& s) { return s.id == id; });
}

size_t ListenerRegistry::subscriptionCount(const WebSocket& ws) {
  base::ReaderLock lock(clientsMutex_);
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return 0;
  return distinctIds(it->second);
}

void ListenerRegistry::addListener(const std::shared_ptr<WebSocket>& ws, const std::string& id,
                                   std::function<void(const base::Error&)> cancel,
                                   const nostr::Filter& filter, std::shared_ptr<LiveGate> gate) {
  auto l =
      std::make_shared<listener>(listener{id, nostr::Clone(filter), ws, ws.get(), std::move(gate)});
  bool changed = false;
  {
    base::WriterLock lock(clientsMutex_);
    // The cleanup marks the connection closed before it takes this lock to
    // remove its listeners, so a listener added after that removal is
    // refused.
    if (ws->IsClosed()) return;
    l->seq = nextSeq_++;
    auto& specs = clients_[ws.get()];
    if (std::none_of(specs.begin(), specs.end(), [&](const listenerSpec& s) { return s.id == id; }))
      subscriptionTotal_.fetch_add(1, std::memory_order_relaxed);
    specs.push_back(listenerSpec{id, std::move(cancel), listeners_.size()});
    index_.Add(l);
    listeners_.push_back(std::move(l));
    changed = noteListening();
  }
  if (changed) tellListening();
}

bool ListenerRegistry::noteListening() {
  const bool now = !listeners_.empty();
  if (listening_.load(std::memory_order_relaxed) == now) return false;
  listening_.store(now, std::memory_order_release);
  return true;
}

// With five listeners, removing slot 1 moves slot 4 into it and changes the entry that said 4 to
// say 1. The entry for slot i must already be out of its list.
void ListenerRegistry::removeListenerAt(size_t i) {
  // Must come first: the slot is overwritten below, and the index needs the listener that is
  // leaving.
  index_.Remove(*listeners_[i]);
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

void ListenerRegistry::removeListenerId(const WebSocket& ws, const std::string& id) {
  std::vector<std::function<void(const base::Error&)>> cancels;
  bool changed = false;
  {
    base::WriterLock lock(clientsMutex_);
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
    if (!cancels.empty()) subscriptionTotal_.fetch_sub(1, std::memory_order_relaxed);
    if (specs.empty()) clients_.erase(it);
    changed = noteListening();
  }
  if (changed) tellListening();
  // The cancel functions only mark contexts; calling them outside the lock
  // keeps the critical section to the table operation.
  for (auto& c : cancels)
    if (c) c(ErrSubscriptionClosedByClient());
}

void ListenerRegistry::removeListeners(const WebSocket& ws) {
  bool changed = false;
  {
    base::WriterLock lock(clientsMutex_);
    changed = removeListenersLocked(ws);
  }
  if (changed) tellListening();
}

bool ListenerRegistry::removeListenersLocked(const WebSocket& ws) {
  auto it = clients_.find(&ws);
  if (it == clients_.end()) return false;
  // Each removal may move another listener of this same connection and
  // rewrite its entry's index, so an entry leaves the list before its
  // listener is removed: no stale entry can then be mistaken for the moved one.
  auto& specs = it->second;
  subscriptionTotal_.fetch_sub(distinctIds(specs), std::memory_order_relaxed);
  while (!specs.empty()) {
    size_t index = specs.back().index;
    specs.pop_back();
    removeListenerAt(index);
  }
  clients_.erase(it);
  return noteListening();
}

std::vector<std::string> ListenerRegistry::removeSubscriptions(const WebSocket& ws,
                                                               const base::Error& cause) {
  std::vector<std::string> ids;
  std::vector<std::function<void(const base::Error&)>> cancels;
  bool changed = false;
  {
    base::WriterLock lock(clientsMutex_);
    auto it = clients_.find(&ws);
    if (it == clients_.end()) return ids;
    auto& specs = it->second;
    for (const auto& s : specs)
      if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) ids.push_back(s.id);
    subscriptionTotal_.fetch_sub(ids.size(), std::memory_order_relaxed);
    // As in removeListeners: each entry leaves the list before its listener.
    while (!specs.empty()) {
      size_t index = specs.back().index;
      cancels.push_back(std::move(specs.back().cancel));
      specs.pop_back();
      removeListenerAt(index);
    }
    clients_.erase(it);
    changed = noteListening();
  }
  if (changed) tellListening();
  for (auto& c : cancels)
    if (c) c(cause);
  return ids;
}

std::vector<std::shared_ptr<WebSocket>> ListenerRegistry::listedConnections() {
  std::vector<std::shared_ptr<WebSocket>> out;
  base::ReaderLock lock(clientsMutex_);
  out.reserve(clients_.size());
  for (const auto& [key, specs] : clients_)
    if (auto ws = listeners_[specs.front().index]->ws.lock()) out.push_back(std::move(ws));
  return out;
}

void ListenerRegistry::forEachMatch(const nostr::Event& event, const MatchVisitor& visit) {
  std::vector<std::shared_ptr<const listener>> matched;
  {
    base::ReaderLock lock(clientsMutex_);
    index_.Collect(event, matched);
  }
  for (const auto& l : matched) {
    auto ws = l->ws.lock();
    if (!ws) continue;
    visit(ws, l->id, l->filter, l->gate.get());
  }
}

size_t ListenerRegistry::TEST_ListenerCount() {
  base::WriterLock lock(clientsMutex_);
  return listeners_.size();
}

size_t ListenerRegistry::TEST_ListedClientCount() {
  base::WriterLock lock(clientsMutex_);
  return clients_.size();
}

bool ListenerRegistry::TEST_CheckInvariants() {
  base::WriterLock lock(clientsMutex_);
  size_t specs = 0;
  std::vector<bool> seen(listeners_.size(), false);
  size_t subscriptions = 0;
  for (const auto& [ws, list] : clients_) {
    if (list.empty()) return false;
    subscriptions += distinctIds(list);
    for (const auto& s : list) {
      ++specs;
      if (s.index >= listeners_.size() || seen[s.index]) return false;
      seen[s.index] = true;
      const auto& l = listeners_[s.index];
      if (l->id != s.id || l->wsKey != ws) return false;
    }
  }
  if (subscriptionTotal_.load() != subscriptions) return false;
  std::vector<uint64_t> seqs;
  for (const auto& l : listeners_) seqs.push_back(l->seq);
  std::sort(seqs.begin(), seqs.end());
  if (std::adjacent_find(seqs.begin(), seqs.end()) != seqs.end()) return false;
  if (!seqs.empty() && seqs.back() >= nextSeq_) return false;
  if (listeners_.empty() && !index_.TEST_Empty()) return false;
  return specs == listeners_.size();
}

}  // namespace hearth
