#pragma once
// A bounded set of connections to one PostgreSQL server: at most `size`
// open at once, a caller waiting at most `wait` for one to come free. A
// caller holds a connection (a Lease) for one operation and gives it back
// by letting the Lease go; a connection given back broken, in pipeline
// mode or in a transaction that does not roll back is closed, and its
// place opens a new one when next needed. One that broke while idle is
// found out by its next user, whose statement fails with ConnectionLost.
//
// Thread safety: every member may be called from any thread; a Lease
// belongs to one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/pg/pg.hpp"

namespace pylon::pg {

struct PoolOptions {
  size_t size = 16;
  std::chrono::milliseconds wait{5000};
  ConnectOptions connect;
};

// The cause of a Take that waited its whole bound.
const base::Error& PoolExhausted();

class Pool;

class Lease {
 public:
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // `url` must have passed CheckUrl.
  Pool(std::string url, PoolOptions options = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one while fewer than `size` are open,
  // else the first given back within `wait`. Errors: "no database
  // connection came free within N ms" (cause PoolExhausted()), or
  // Connection::Open's.
  base::Result<Lease> Take() EXCLUDES(mu_);

  // Connections open now, leased or idle.
  size_t OpenCount() EXCLUDES(mu_);

  // Closes every idle connection: once one was found lost (the server
  // restarted), the others are gone too, and the next Take opens anew.
  void DropIdle() EXCLUDES(mu_);

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn) EXCLUDES(mu_);

  const std::string url_;
  const PoolOptions options_;
  base::Mutex mu_;
  base::CondVar freed_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // leased, idle, or being opened
};

}  // namespace pylon::pg
