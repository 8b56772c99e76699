#pragma once
// Deletes events whose NIP-40 expiration time has passed. Pending
// expirations of one relay live in a min-heap; the relay's manager scans
// the stored events once and checks the heap when it starts, then once per
// interval.
//
// Managers are records in one scheduler for the whole process (one thread
// and a queue of next-run times), so a host of many relays pays no thread
// or timer per relay. A manager's runs happen one at a time on that thread.
//
// On a cluster the scan of the stored events is done by one node only,
// the one the gate names: each time that node takes the duty it scans
// again, so that it finds what other nodes stored meanwhile. Every node
// still tracks and deletes the events it accepted itself (each event is
// accepted by one node, so that deletion happens once too).

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.hpp"
#include "hearth/context.hpp"
#include "hearth/hooks.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace hearth {

class ExpirationManager : public std::enable_shared_from_this<ExpirationManager> {
 public:
  using QueryFn = std::function<void(const Context&, const nostr::Filter&, const EventVisitor&)>;
  using DeleteFn = std::function<base::Status(const Context&, const nostr::ID&)>;
  using NowFn = std::function<nostr::Timestamp()>;
  // Whether this node runs the scan now; none means always (one node).
  using ScanGate = std::function<bool()>;

  // `now` is the wall clock the expiration times are compared with.
  ExpirationManager(QueryFn query, DeleteFn del, std::chrono::milliseconds interval,
                    NowFn now = nullptr, ScanGate gate = nullptr);
  ~ExpirationManager();  // stops

  // Schedules the first run (scan and check) at once, then one per
  // interval. Needs the manager held by a shared_ptr.
  void Start();
  // Takes the manager out of the schedule; once it returns, no run is in
  // progress (unless called from a run) and none follows.
  void Stop();

  // Brings every manager's next run forward to now: a node that has just
  // taken the scan duty scans at once, not an interval later.
  static void RunAllNow();

  // Registers an expiration; values of zero or less are ignored.
  void trackEvent(nostr::Timestamp expiresAt, const nostr::ID& id);
  // Drops the first pending entry with this id.
  void removeEvent(const nostr::ID& id);

  // The pending events whose time is `now` or earlier, sorted: stored
  // still, until the next check deletes them, and served by nobody.
  std::vector<nostr::ID> ExpiredIDs(nostr::Timestamp now);

  // One run: the scan (the first time, or the first since the gate
  // opened), then the check.
  void tick();

 private:
  friend class ExpirationScheduler;
  struct expiringEvent {
    nostr::ID id;
    nostr::Timestamp expiresAt;
  };
  void initialScan();
  void checkExpiredEvents() REQUIRES(mu_);

  QueryFn queryStored_;
  DeleteFn deleteEvent_;
  std::chrono::milliseconds interval_;
  NowFn now_;
  ScanGate gate_;

  base::Mutex mu_;
  std::vector<expiringEvent> events_ GUARDED_BY(mu_);  // min-heap on expiresAt
  bool scanned_ = false;                               // read and written by runs only

  // The scheduler's record, guarded by the scheduler's lock (which the
  // analysis cannot name from here: the scheduler lives in the .cpp).
  std::chrono::steady_clock::time_point due_{};
  bool scheduled_ = false;
  bool stopped_ = false;
};

}  // namespace hearth
