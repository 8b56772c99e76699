#include "nostr/negentropy/vector.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace nostr::negentropy {
namespace {

[[noreturn]] void programmingError(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

void addIDs(Accumulator& acc, const std::vector<Item>& items, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) acc.AddBytes(items[i].id.bytes);
}

}  // namespace

void Vector::Insert(Timestamp createdAt, const ID& id) {
  if (sealed_) programmingError("trying to insert into a sealed vector");
  items_.push_back(Item{createdAt, id});
}

void Vector::Seal() {
  if (sealed_) programmingError("trying to seal an already sealed vector");
  sealed_ = true;
  // Stores often hand the items over in order already, or newest first
  // from an index that holds the id after the time.
  if (std::is_sorted(items_.begin(), items_.end(), std::greater<>()))
    std::reverse(items_.begin(), items_.end());
  else if (!std::is_sorted(items_.begin(), items_.end()))
    std::sort(items_.begin(), items_.end());
  sums_.assign(items_.size() / kSumStride + 1, Accumulator{});
  for (size_t k = 1; k < sums_.size(); ++k) {
    sums_[k] = sums_[k - 1];
    addIDs(sums_[k], items_, (k - 1) * kSumStride, k * kSumStride);
  }
}

size_t Vector::FindLowerBound(size_t begin, size_t end, const Bound& bound) const {
  auto first = items_.begin() + static_cast<ptrdiff_t>(begin);
  auto last = items_.begin() + static_cast<ptrdiff_t>(end);
  auto it =
      std::partition_point(first, last, [&](const Item& item) { return IsBelow(item, bound); });
  return static_cast<size_t>(it - items_.begin());
}

FingerprintBytes Vector::Fingerprint(size_t begin, size_t end) {
  // From the sums: [begin, end) is [0, hi) - [0, lo) plus the ids from hi
  // to end, less those from lo to begin.
  const size_t lo = begin / kSumStride, hi = end / kSumStride;
  if (sealed_ && hi > lo + 1) {
    Accumulator edge;
    addIDs(edge, items_, lo * kSumStride, begin);
    acc_ = sums_[hi];
    acc_.SubtractAccumulator(sums_[lo]);
    addIDs(acc_, items_, hi * kSumStride, end);
    acc_.SubtractAccumulator(edge);
  } else {
    acc_.Reset();
    addIDs(acc_, items_, begin, end);
  }
  return acc_.GetFingerprint(end - begin);
}

Bound Vector::GetBound(size_t index) const {
  if (index >= items_.size()) return InfiniteBound;
  return Bound::Of(items_[index]);
}

void Vector::Range(size_t begin, size_t end,
                   const std::function<bool(size_t, const Item&)>& visit) const {
  for (size_t i = begin; i < end; ++i)
    if (!visit(i, items_[i])) return;
}

}  // namespace nostr::negentropy
