#pragma once
// The in-memory Storage: items are appended, sealed (sorted) once, and then
// only read. One Vector serves one reconciliation at a time, because every
// fingerprint reuses its accumulator.
//
// Sealing also keeps the sum of the ids before every kSumStride-th item, so
// that a fingerprint of any range adds at most two strides of ids: a
// reconciliation asks for ranges as large as the whole set in every round.
// The sums cost 40 bytes per stride, 1/64 of the items' own memory.

#include <vector>

#include "nostr/negentropy/accumulator.hpp"
#include "nostr/negentropy/storage.hpp"

namespace nostr::negentropy {

class Vector final : public Storage {
 public:
  Vector() = default;
  explicit Vector(size_t capacity) { items_.reserve(capacity); }

  // Appends an item. Appending to a sealed vector stops the process.
  void Insert(Timestamp createdAt, const ID& id);
  // Sorts the items. Sealing twice stops the process with "trying to seal an
  // already sealed vector".
  void Seal();
  bool Sealed() const { return sealed_; }

  size_t Size() const override { return items_.size(); }
  // Binary search within [begin, end).
  size_t FindLowerBound(size_t begin, size_t end, const Bound& bound) const override;
  FingerprintBytes Fingerprint(size_t begin, size_t end) override;
  Bound GetBound(size_t index) const override;
  void Range(size_t begin, size_t end,
             const std::function<bool(size_t, const Item&)>& visit) const override;

  const std::vector<Item>& Items() const { return items_; }

 private:
  static constexpr size_t kSumStride = 64;

  std::vector<Item> items_;
  bool sealed_ = false;
  Accumulator acc_;
  // sums_[k]: the ids of [0, k * kSumStride), for k up to Size() / kSumStride.
  std::vector<Accumulator> sums_;
};

}  // namespace nostr::negentropy
