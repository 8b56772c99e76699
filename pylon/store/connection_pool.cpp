#include "pylon/store/connection_pool.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace pylon {

base::Result<std::unique_ptr<Connection>> ConnectionPool::Take() {
  {
    base::MutexLock lock(mu_);
    lastUse_ = Clock::now();
    shed_ = Shedding::kNone;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return open_();
}

void ConnectionPool::GiveBack(std::unique_ptr<Connection> conn) {
  // A transaction left open by a failed operation must not leak into the
  // next user of the connection; one that does not roll back closes with
  // the connection.
  if (sqlite3_get_autocommit(conn->Handle()) == 0 && !conn->Exec("ROLLBACK")) return;
  base::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

bool ConnectionPool::UnusedSince(Clock::time_point t, Shedding level) {
  base::MutexLock lock(mu_);
  return shed_ < level && lastUse_ <= t;
}

void ConnectionPool::Shed(Shedding level) {
  std::vector<std::unique_ptr<Connection>> closing;  // closed after the lock
  base::MutexLock lock(mu_);
  shed_ = std::max(shed_, level);
  if (level == Shedding::kClosed) {
    closing = std::move(idle_);
    idle_.clear();
    return;
  }
  if (idle_.empty()) return;
  // One idle connection is enough for a quiet file (each holds the whole
  // file's schema, parsed): the one given back last, which Take hands out
  // first.
  std::unique_ptr<Connection> keep = std::move(idle_.back());
  idle_.pop_back();
  closing = std::move(idle_);
  idle_.clear();
  keep->Shed();
  idle_.push_back(std::move(keep));
}

}  // namespace pylon
