#pragma once
// Work that one node of a cluster does for all of them (expiration scans,
// shared upkeep): a duty is held by the node whose PostgreSQL session
// holds the duty's advisory lock. PostgreSQL frees the lock when that
// session ends (the process is killed, the connection is lost), and a
// node that does not hold a duty tries to take it every period, so
// another node takes over within a period or two of the holder's end.
//
// The locks are taken on one connection of their own. Every period it
// proves itself with a cheap query; a query that fails means the session,
// and with it every duty, is lost at once. Both ends of the connection
// give up a silent peer within kDeadPeerAfter, so a node cut off from
// PostgreSQL stops believing it holds a duty about when the server frees
// it. One thread serves every duty of the process.
//
// Thread safety: Holds may be called from any thread; Round, Start and
// Stop from one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "pylon/store/pg/pg.hpp"

namespace pylon {

// The duties of the host.
inline constexpr std::string_view kExpirationDuty = "expiration";
inline constexpr std::string_view kUpkeepDuty = "upkeep";

class Duties {
 public:
  // How long a silent peer keeps the locks' connection, on either end.
  static constexpr std::chrono::seconds kDeadPeerAfter{6};

  // Nothing is held before the first round.
  Duties(std::string url, std::vector<std::string> names,
         std::chrono::milliseconds period = std::chrono::seconds(2));
  ~Duties();  // stops; closing the connection frees every lock

  Duties(const Duties&) = delete;
  Duties& operator=(const Duties&) = delete;

  // Called on the rounds' thread each time this node takes a duty. Set
  // before Start.
  void OnTaken(std::function<void(std::string_view duty)> fn) { onTaken_ = std::move(fn); }

  // Runs a round now and then one every period on a thread of its own.
  void Start();
  // Ends the thread. The duties stay held until the destructor.
  void Stop();

  // One round: (re)connects when there is no connection, checks it, and
  // tries to take each duty not held.
  void Round();

  // Whether this node holds `duty` now. False for a name not given.
  bool Holds(std::string_view duty) const;

  // The advisory lock key of a duty: the same on every node.
  static int64_t Key(std::string_view duty);

 private:
  struct Duty {
    std::string name;
    int64_t key;
    std::atomic<bool> held{false};
  };
  void loseAll(std::string_view why);

  const std::string url_;
  const std::chrono::milliseconds period_;
  std::deque<Duty> duties_;
  std::function<void(std::string_view)> onTaken_;
  std::unique_ptr<pg::Connection> conn_;  // used by rounds only
  bool unreachableLogged_ = false;        // used by rounds only

  base::Mutex mu_;
  base::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace pylon
