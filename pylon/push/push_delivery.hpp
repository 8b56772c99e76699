#pragma once
// The one scheduler of push notices for every tenant of the process.
//
// Notices wait per callback (one tenant's callback URL), each callback in
// a lane of its own: at most kPushInFlightPerCallback of a lane's notices
// are out at once and at most kPushQueuedPerCallback wait behind them. The
// process has at most kPushInFlight notices out. So a callback that
// answers slowly fills only its own lane: its further notices wait, and
// past the bound are dropped, while every other callback's go on.
//
// The room to wait is shared, kPushQueuedPerTenant for a tenant's lanes and
// kPushQueuedNotices for all of them, and a lane may grow only while it is
// shorter than the room still free at both (a dynamic threshold): a few
// long lanes of slow callbacks can never take all of it, so a callback
// whose lane is short (one that answers) always finds room.
//
// A free slot goes to a lane with nothing out before one that already has
// notices out, and among those to the lanes in turn; a fast callback thus
// waits for the next slot that ends, not behind every slow lane.
//
// Nothing here waits on the network: a delivery is started (`Send`) and
// reports back when it has ended (`Finished`); the push manager sends
// through the asynchronous fetch client. A lane is a map entry that lives
// while it holds notices; there is no thread or timer per lane, tenant or
// notice.
//
// Invariants, under mu_: a lane is in lanes_ while it has notices waiting
// or out; it is in one of the ready lists (once, flagged `ready`) exactly
// while it has one waiting, fewer than its bound out and no slot yet, in
// readyIdle_ when it had none out as it joined; out_, waiting_ and
// ownerWaiting_ are the sums over the lanes (an owner's entry only while
// non-zero).
//
// Thread safety: TryPost and every Finished may be called from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"

namespace pylon {

// Notices out at once in the process, each holding a connection for at
// most the callback's 10 seconds: a hundred callbacks hanging together
// leave room for all the others.
inline constexpr size_t kPushInFlight = 1024;
// Notices waiting in the process, some 200 bytes each without their event.
inline constexpr size_t kPushQueuedNotices = 8192;
// One tenant's share of that, so one busy tenant cannot take all of it.
inline constexpr size_t kPushQueuedPerTenant = 2048;
// One callback's notices out at once: a slow callback holds eight
// connections, not the pool; a fast one far away still takes some 160
// notices a second at 50 ms each.
inline constexpr size_t kPushInFlightPerCallback = 8;
// One callback's notices waiting behind those: a burst of a thousand
// events for one subscriber (a busy tenant's commits hand them out in
// bursts) waits here; a callback that stays slow loses the rest.
inline constexpr size_t kPushQueuedPerCallback = 1024;

class DeliveryScheduler {
 public:
  // A lane's name: the tenant that owns it (its push manager) and the URL.
  struct Callback {
    const void* owner = nullptr;
    std::string url;
    friend bool operator==(const Callback&, const Callback&) = default;
  };
  // Tells the scheduler a delivery has ended; call it exactly once, from
  // any thread (within Send itself too).
  using Finished = std::function<void()>;
  // Starts one delivery; runs on the thread that made room for it.
  using Send = std::function<void(Finished)>;

  enum class Posted { kQueued, kCallbackFull, kFull };

  struct Limits {
    size_t inFlight = kPushInFlight;
    size_t queued = kPushQueuedNotices;
    size_t queuedPerOwner = kPushQueuedPerTenant;
    size_t inFlightPerCallback = kPushInFlightPerCallback;
    size_t queuedPerCallback = kPushQueuedPerCallback;
  };

  explicit DeliveryScheduler(Limits limits);
  // REQUIRES: nothing out (every started delivery has finished).
  ~DeliveryScheduler() = default;

  DeliveryScheduler(const DeliveryScheduler&) = delete;
  DeliveryScheduler& operator=(const DeliveryScheduler&) = delete;

  // Queues `send` in its callback's lane and starts what now has room;
  // kCallbackFull (its lane is at its bound) or kFull (no shared room for
  // a lane this long), and `send` dropped, when there is none.
  Posted TryPost(Callback callback, Send send);

  // The process-wide scheduler.
  static DeliveryScheduler& Shared();

  size_t TEST_Lanes() const;

 private:
  struct Hash {
    size_t operator()(const Callback& c) const;
  };
  struct Lane {
    std::deque<Send> waiting;
    size_t out = 0;
    bool ready = false;
  };
  using Entry = std::pair<const Callback, Lane>;
  struct Start {
    Send send;
    Entry* lane;
  };

  // Puts a lane that may send in line, when it is not already.
  void makeReady(Entry* e) REQUIRES(mu_);
  // Moves waiting notices into free slots.
  void take(std::vector<Start>& start) REQUIRES(mu_);
  // Runs the sends outside the lock; a send that finishes at once does not
  // nest a second run on the same thread.
  void run(std::vector<Start> start);
  void finished(Entry* lane);

  const Limits limits_;
  // Also guards the lanes the entries below point to.
  mutable base::Mutex mu_;
  std::unordered_map<Callback, Lane, Hash> lanes_ GUARDED_BY(mu_);
  std::deque<Entry*> readyIdle_ GUARDED_BY(mu_);  // lanes in line with nothing out
  std::deque<Entry*> readyBusy_ GUARDED_BY(mu_);  // lanes in line with some out
  std::unordered_map<const void*, size_t> ownerWaiting_ GUARDED_BY(mu_);
  size_t out_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace pylon
