// Readers whose right to read may end while they read: the owner's check
// (Hooks.OnReader) before live events and reconciliation steps reach a
// connection, and the end of everything such a connection reads.

#include <algorithm>

#include "hearth/negentropy.hpp"
#include "hearth/relay.hpp"
#include "hearth/websocket.hpp"
#include "nostr/envelopes.hpp"
#include "nostr/negentropy/envelopes.hpp"

namespace hearth {

bool Relay::KeepReading(WebSocket& ws, uint64_t epoch) {
  if (!Hooks.OnReader) return true;
  // Taken before the check reads anything: what changes meanwhile moves
  // the epoch or the logins past the mark kept.
  const uint64_t mark = ws.ReaderMark(epoch);
  const bool kept = static_cast<bool>(Hooks.ReaderEpoch);
  if (kept && ws.ReaderPassed(mark)) return true;
  Verdict v = Hooks.OnReader(ws);
  if (!v.reject) {
    if (kept) ws.SetReaderPassed(mark);
    return true;
  }
  // Everything the connection reads ends; a second refusal finds nothing
  // left and says nothing.
  for (const std::string& id : Listeners().removeSubscriptions(ws, base::Error(v.message))) {
    nostr::ClosedEnvelope closed;
    closed.subscriptionID = id;
    closed.reason = v.message;
    ws.WriteJSON(closed.MarshalJSON());
  }
  for (const std::string& id : EndNegentropySessions(ws))
    ws.WriteJSON(nostr::negentropy::ErrorEnvelope{id, v.message}.MarshalJSON());
  return false;
}

void Relay::RecheckReaders() {
  if (!Hooks.OnReader) return;
  const uint64_t epoch = ReaderEpoch();
  std::vector<std::shared_ptr<WebSocket>> readers = Listeners().listedConnections();
  for (auto& ws : NegentropyConnections(*this)) readers.push_back(std::move(ws));
  std::sort(readers.begin(), readers.end());
  readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
  // A refusal has ended that connection's reads already.
  for (const auto& ws : readers) (void)KeepReading(*ws, epoch);
}

}  // namespace hearth
