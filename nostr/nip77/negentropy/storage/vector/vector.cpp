#include "nostr/nip77/negentropy/storage/vector/vector.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace nostr::nip77::negentropy {
namespace {

[[noreturn]] void programmingError(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

}  // namespace

void Vector::Insert(Timestamp createdAt, const ID& id) {
  if (sealed_) programmingError("trying to insert into a sealed vector");
  items_.push_back(Item{createdAt, id});
}

void Vector::Seal() {
  if (sealed_) programmingError("trying to seal an already sealed vector");
  sealed_ = true;
  std::sort(items_.begin(), items_.end());
}

size_t Vector::FindLowerBound(size_t begin, size_t end, const Bound& bound) const {
  auto first = items_.begin() + static_cast<ptrdiff_t>(begin);
  auto last = items_.begin() + static_cast<ptrdiff_t>(end);
  auto it =
      std::partition_point(first, last, [&](const Item& item) { return IsBelow(item, bound); });
  return static_cast<size_t>(it - items_.begin());
}

FingerprintBytes Vector::Fingerprint(size_t begin, size_t end) {
  acc_.Reset();
  for (size_t i = begin; i < end; ++i) acc_.AddBytes(items_[i].id.bytes);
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

}  // namespace nostr::nip77::negentropy
