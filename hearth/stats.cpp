#include "hearth/stats.hpp"

#include <algorithm>

namespace hearth {

size_t RefusalReason(std::string_view message) {
  const size_t colon = message.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view word = message.substr(0, colon);
    for (size_t i = 0; i + 1 < kRefusalReasons.size(); ++i)
      if (kRefusalReasons[i] == word) return i;
  }
  return kRefusalReasons.size() - 1;
}

void RelayStats::QueryTook(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const size_t bucket =
      std::lower_bound(kQueryBuckets.begin(), kQueryBuckets.end(), seconds) - kQueryBuckets.begin();
  queryBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  querySumMicros_.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()),
      std::memory_order_relaxed);
}

RelayStats::Queries RelayStats::QueryTimes() const {
  Queries q;
  // The count is the buckets' sum rather than a counter of its own, so the
  // two always agree, even while queries finish.
  for (size_t i = 0; i < q.buckets.size(); ++i) {
    q.buckets[i] = queryBuckets_[i].load(std::memory_order_relaxed);
    q.count += q.buckets[i];
  }
  q.sumMicros = querySumMicros_.load(std::memory_order_relaxed);
  return q;
}

}  // namespace hearth
