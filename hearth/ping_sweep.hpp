#pragma once
// The ping and pong-deadline clock of all connections of one relay: one
// timer instead of a timer and its pending wait per connection. It ticks at
// a sixteenth of the shorter of the ping period and the pong wait, asks for
// a ping of each connection a ping period after its previous one (or its
// start), ends a connection whose deadline (the pong wait after its start
// or last pong, or the end of a close handshake) has passed, and at most
// once a second asks the awake connections whether they may sleep. What is
// due is handed to the connection's notify function, which posts the work
// to the connection's own thread.
//
// Each connection holds the sweep it was added to; the relay only finds it
// (Relay::PingSweep), so a sweep ends with the last connection it serves.
//
// Invariants (under mu_): entries_[m->sweepIndex_].member == m for every
// member m added and not yet removed; whenever entries_ is not empty a
// wait of the timer is pending (armed_). A tick collects what is due under
// the lock and tells the members after it, so a member removed meanwhile
// may still be told once: what it is told must check that it is still
// open.
//
// Thread safety: every member may be called from any thread. Notify runs on
// the timer's thread, outside the sweep's lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.hpp"

namespace hearth {

class Sweep : public std::enable_shared_from_this<Sweep> {
 public:
  using Clock = std::chrono::steady_clock;

  // What the sweep finds due for a member.
  enum class Due {
    kPing,
    kExpire,      // no pong for the pong wait, or a close that did not finish
    kSleepCheck,  // nothing may have gone on since the last ask
  };

  // What the sweep keeps in each connection: its place among the entries.
  class Member {
   private:
    friend class Sweep;
    // Guarded by the sweep's lock, which the analysis cannot name from
    // here: only the sweep's members that require it touch this.
    uint32_t sweepIndex_ = 0;
  };

  // Hands `due` to `member`; the member is kept alive during the call.
  using Notify = void (*)(Member& member, Due due);

  Sweep(Clock::duration pingPeriod, Clock::duration pongWait, boost::asio::any_io_executor ex,
        Notify notify);

  // Adds `m`, kept alive through `life` while the sweep hands it work.
  void Add(Member* m, std::weak_ptr<void> life);
  void Remove(Member* m);
  void Pong(Member* m);
  // A close handshake started: no more pings, and an end within `wait`.
  void Closing(Member* m, Clock::duration wait);
  // The connection's socket went to the idle watch, or came back from it.
  void Asleep(Member* m, bool asleep);

 private:
  struct Entry {
    Member* member;
    std::weak_ptr<void> life;
    Clock::time_point nextPing;
    Clock::time_point deadline;
    bool closing;
    bool asleep;
  };
  // The entry of `m`, or nullptr when it is not in the sweep.
  Entry* find(Member* m) REQUIRES(mu_);
  void armLocked() REQUIRES(mu_);
  void tick();

  const Clock::duration pingPeriod_, pongWait_, tick_;
  const Notify notify_;
  base::Mutex mu_;  // also guards every Member's sweepIndex_
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  // Awake connections are asked to sleep at most this often; one that was
  // not quiet since the last ask stays awake.
  static constexpr Clock::duration kSleepCheck = std::chrono::seconds(1);
  Clock::time_point nextSleepCheck_ GUARDED_BY(mu_) = Clock::now() + kSleepCheck;
  boost::asio::steady_timer timer_ GUARDED_BY(mu_);
};

}  // namespace hearth
