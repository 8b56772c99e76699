#pragma once
// A token bucket per key (a client address) for writes that need no login.
//
// Each bucket is kept as one time point: the moment it will be full again.
// Spending a token moves that moment one refill interval later; a bucket
// whose moment lies more than `burst` intervals ahead is empty. So a bucket
// costs one map entry, nothing runs in the background, and a bucket whose
// moment has passed is full and can be dropped without losing anything.
//
// The table is bounded: once it holds `pruneAbove` keys, a new key first
// sweeps out the full buckets (at most once per refill interval, so a flood
// of new keys does not make every call a sweep), and a table of `maxKeys`
// refuses new keys until a sweep makes room. Refusing newcomers, rather
// than evicting someone's half-spent bucket, keeps the known senders'
// limits honest: an eviction would hand a fresh burst to whoever comes back.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.hpp"

namespace pylon {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int burst = 1;             // events a full bucket allows at once
    Clock::duration refill{};  // time in which one spent event comes back
    size_t pruneAbove = 0;     // table size from which new keys sweep
    size_t maxKeys = 0;        // keys the table holds at most
  };

  explicit RateLimiter(Limits limits) : limits_(limits) {}

  // Spends one token of `key`'s bucket at `now`; false when the bucket is
  // empty, or when `key` is new and the table is full.
  bool Allow(const std::string& key, Clock::time_point now);
  bool Allow(const std::string& key) { return Allow(key, Clock::now()); }

  // Keys in the table.
  size_t Size() const;

 private:
  void sweep(Clock::time_point now) REQUIRES(mu_);

  const Limits limits_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Clock::time_point> fullAt_ GUARDED_BY(mu_);
  Clock::time_point nextSweep_ GUARDED_BY(mu_) = Clock::time_point::min();
};

// The key a client address is limited under: an IPv6 address by its /64
// (one subscriber's usual share, which it can fill with addresses at will),
// an IPv4-mapped one as its IPv4 address, anything else as it is.
std::string RateLimitKey(std::string_view address);

}  // namespace pylon
