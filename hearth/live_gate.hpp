#pragma once
// Holds back the live events of a subscription while its stored events are
// still being sent.
//
// A REQ registers its listeners before its stored query runs, so that no
// event accepted meanwhile is missed. Events broadcast in that window wait
// here and go out after EOSE, except those the stored query already sent.
// An event can also be stored before the query reads and broadcast after
// EOSE (the author hears OK before the broadcast): InFlightEvents names
// those, and the gate skips the ones the query sent. A client sees each
// event once, stored ones before EOSE and new ones after.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "hearth/frame.hpp"
#include "nostr/types.hpp"

namespace hearth {

class WebSocket;

// The stored events whose broadcast has not finished: entered before the
// event is written, so that a query that can see it finds it here until
// every listener has had it.
class InFlightEvents {
 public:
  class Entry {
   public:
    Entry(InFlightEvents& set, const nostr::ID& id);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    InFlightEvents& set_;
    nostr::ID id_;
  };
  std::vector<nostr::ID> Snapshot();

 private:
  base::Mutex mu_;
  std::vector<nostr::ID> ids_ GUARDED_BY(mu_);  // one per publication in progress, a handful
};

class LiveGate {
 public:
  // Frames held at most; a subscription whose window holds more is closed
  // rather than given an incomplete stream.
  static constexpr size_t kMaxHeld = 1000;

  // Keeps `frame` for later (moved from), or drops it as already sent, and
  // returns true; returns false once the gate is open and the caller is to
  // write the frame itself.
  bool Hold(const nostr::ID& id, Frame& frame);

  // Writes the held frames whose ids are not in `sent` (sorted) to `ws`
  // and lets later frames through, but for those in `sent` that were in
  // flight when the query ended (`inFlight`). Returns false, writing
  // nothing, when more than kMaxHeld frames arrived while shut.
  bool Open(WebSocket& ws, const std::vector<nostr::ID>& sent,
            const std::vector<nostr::ID>& inFlight);

 private:
  std::atomic<bool> open_{false};
  base::Mutex mu_;  // also guards the opening
  std::vector<std::pair<nostr::ID, Frame>> held_ GUARDED_BY(mu_);
  std::vector<nostr::ID> skip_ GUARDED_BY(mu_);  // sent already, broadcast still to come
  std::atomic<bool> skipping_{false};
  bool overflowed_ GUARDED_BY(mu_) = false;
};

}  // namespace hearth
