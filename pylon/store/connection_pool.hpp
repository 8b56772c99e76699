#pragma once
// The reading connections of one database file: the idle ones kept for
// reuse, and how far they are shed while the file goes unused. A caller
// takes one for the span of one operation and gives it back; nested
// operations (a query's visitor that writes) take a second one, so a
// connection is only ever used by one thread at a time.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/sqlite.hpp"

namespace pylon {

// Idle connections kept for reuse; more are opened when needed and closed
// when given back to a full pool.
inline constexpr size_t kMaxIdleConnections = 32;
// A file none of whose connections was acquired for this long sheds its
// readers' caches and all but one of them (Database::ShedCaches).
inline constexpr std::chrono::milliseconds kShedAfter{2000};
// After this long it closes the last one too: the next use opens one and
// reads the file's schema again, about 7 ms for a file of 100 tenants,
// while each tenant of a quiet file no longer keeps its part of a parsed
// schema (8 to 13 KiB).
inline constexpr std::chrono::seconds kCloseAfter{30};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one more connection to the file.
  using Opener = std::function<base::Result<std::unique_ptr<Connection>>()>;

  explicit ConnectionPool(Opener open) : open_(std::move(open)) {}

  // The idle connection given back last, or a new one; counts as a use.
  // Errors: the opener's.
  base::Result<std::unique_ptr<Connection>> Take();
  // Takes `conn` back: a transaction left open by a failed operation is
  // rolled back first, and a full pool closes it instead.
  void GiveBack(std::unique_ptr<Connection> conn);

  // How far the idle connections of a file unused for a while are shed:
  // not at all, to one idle connection with its caches shed
  // (Connection::Shed), or to none.
  enum class Shedding { kNone, kOneKept, kClosed };
  // Sheds the idle connections to `level`; the next Take ends it.
  void Shed(Shedding level);
  // Whether nothing was taken since `t` and the pool is not yet shed to
  // `level`.
  bool UnusedSince(Clock::time_point t, Shedding level);

 private:
  const Opener open_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  Clock::time_point lastUse_ GUARDED_BY(mu_) = Clock::now();
  Shedding shed_ GUARDED_BY(mu_) = Shedding::kNone;  // since the last Take
};

}  // namespace pylon
