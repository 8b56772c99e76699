#pragma once
// The in-memory Storage: items are appended, sealed (sorted) once, and then
// only read. One Vector serves one reconciliation at a time, because every
// fingerprint reuses its accumulator.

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
  std::vector<Item> items_;
  bool sealed_ = false;
  Accumulator acc_;
};

}  // namespace nostr::negentropy
