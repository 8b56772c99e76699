#pragma once
// Counters of one relay for monitoring: events taken in and refused (by the
// machine-readable word their refusal starts with) and the time stored
// queries take. Each is one relaxed atomic, bumped on the message's own
// thread; a reader sees each value exact, and the values together as of
// about the same moment.
//
// Thread safety: every member may be used from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace hearth {

// The words a refusal of an EVENT starts with; "other" for a text that
// starts with none of them.
inline constexpr std::array<std::string_view, 12> kRefusalReasons = {
    "invalid", "blocked",     "restricted", "auth-required", "duplicate", "rate-limited",
    "pow",     "unsupported", "mute",       "error",         "internal",  "other"};

// Upper bounds, in seconds, of the query time buckets; the last bucket,
// +Inf, is implied.
inline constexpr std::array<double, 12> kQueryBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                         0.05,   0.1,   0.25,   0.5,   1,    2.5};

// The index in kRefusalReasons of a refusal text's reason.
size_t RefusalReason(std::string_view message);

class RelayStats {
 public:
  void EventAccepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void EventRefused(std::string_view message) {
    refused_[RefusalReason(message)].fetch_add(1, std::memory_order_relaxed);
  }
  void QueryTook(std::chrono::steady_clock::duration d);

  uint64_t Accepted() const { return accepted_.load(std::memory_order_relaxed); }
  uint64_t Refused(size_t reason) const { return refused_[reason].load(std::memory_order_relaxed); }

  // The query time histogram: per bucket (kQueryBuckets, then +Inf) the
  // queries that took at most its bound and more than the one before, the
  // total in microseconds, and the number of queries.
  struct Queries {
    std::array<uint64_t, kQueryBuckets.size() + 1> buckets{};
    uint64_t sumMicros = 0;
    uint64_t count = 0;
  };
  Queries QueryTimes() const;

 private:
  std::atomic<uint64_t> accepted_{0};
  std::array<std::atomic<uint64_t>, kRefusalReasons.size()> refused_{};
  std::array<std::atomic<uint64_t>, kQueryBuckets.size() + 1> queryBuckets_{};
  std::atomic<uint64_t> querySumMicros_{0};
};

}  // namespace hearth
