#include "pylon/store/pg/pool.hpp"

#include <fmt/format.h>

namespace pylon::pg {

const base::Error& PoolExhausted() { return base::FixedError<"database pool exhausted">(); }

Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->giveBack(std::move(conn_));
}

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}

base::Result<Lease> Pool::Take() {
  const auto deadline = base::CondVar::Clock::now() + options_.wait;
  {
    base::MutexLock lock(mu_);
    while (idle_.empty() && open_ >= options_.size) {
      if (!freed_.WaitUntil(mu_, deadline) && idle_.empty() && open_ >= options_.size)
        return std::unexpected(base::Error(
            fmt::format("no database connection came free within {} ms", options_.wait.count()),
            PoolExhausted()));
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // this place is ours while the connection opens
  }
  auto conn = Connection::Open(url_, options_.connect);
  if (!conn) {
    base::MutexLock lock(mu_);
    --open_;
    freed_.NotifyOne();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

size_t Pool::OpenCount() {
  base::MutexLock lock(mu_);
  return open_;
}

void Pool::DropIdle() {
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(idle_);
    open_ -= dropped.size();
    freed_.NotifyAll();
  }
  // Closed here, without the lock.
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
  // A transaction left open by a failed operation must not reach the next
  // user; a connection that cannot end it, or is broken, is closed.
  bool keep = conn->Ok() && !conn->InPipeline();
  if (keep && conn->InTransaction()) keep = conn->Exec("ROLLBACK").has_value();
  if (!keep) conn.reset();
  base::MutexLock lock(mu_);
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  freed_.NotifyOne();
}

}  // namespace pylon::pg
