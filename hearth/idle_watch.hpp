#pragma once
// Watches the sockets of idle connections for input, for the whole
// process: one epoll set and one thread, in place of a pending Asio wait
// and Asio's reactor record for each idle socket. A connection that has
// been quiet for a while takes its socket out of Asio and hands it here;
// once the socket is readable (or the peer has hung up) the watch forgets
// it and tells the connection, which takes it back.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace hearth {

class IdleWatch {
 public:
  class Sleeper {
   public:
    // The watched socket is readable: called once, on the watch's thread,
    // after the watch has let go of the socket. Must be brief.
    virtual void Woken() = 0;

   protected:
    ~Sleeper() = default;
  };

  static IdleWatch& Shared();

  // Watches `fd` for `who`, which the watch keeps alive meanwhile; the
  // caller keeps the socket open until Cancel. Returns the ticket for
  // Cancel, or 0 when the socket cannot be watched.
  uint64_t Watch(int fd, std::shared_ptr<Sleeper> who);
  // Stops watching the socket of `ticket` and hands back the reference it
  // kept, to be dropped by the caller; empty when the watch has fired
  // (Woken has been or is being called). Either way the caller may close
  // the socket after it.
  std::shared_ptr<Sleeper> Cancel(uint64_t ticket);
  // Sockets being watched (for tests).
  size_t Watched();

 private:
  IdleWatch();
  void run();
  // Takes the socket of `ticket` out of the epoll set and frees its slot;
  // the reference it kept, or empty for a stale ticket.
  std::shared_ptr<Sleeper> releaseLocked(uint64_t ticket) REQUIRES(mu_);

  struct Slot {
    std::shared_ptr<Sleeper> who;
    int fd = -1;
    uint32_t generation = 0;
    bool armed = false;
  };
  const int epoll_;
  base::Mutex mu_;  // also guards the epoll set's members
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_ GUARDED_BY(mu_);  // slots not in use
};

}  // namespace hearth
