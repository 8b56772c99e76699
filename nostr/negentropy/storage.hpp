#pragma once
// The interface the engine reads a party's sorted item set through.

#include <cstddef>
#include <functional>

#include "nostr/negentropy/types.hpp"

namespace nostr::negentropy {

class Storage {
 public:
  virtual ~Storage() = default;

  // The number of items.
  virtual size_t Size() const = 0;
  // The index of the first item in [begin, end) that is not below `bound`;
  // end when there is none. REQUIRES: begin <= end <= Size().
  virtual size_t FindLowerBound(size_t begin, size_t end, const Bound& bound) const = 0;
  // The fingerprint of the items in [begin, end). Not const: an
  // implementation may reuse one accumulator, so calls must not overlap.
  virtual FingerprintBytes Fingerprint(size_t begin, size_t end) = 0;
  // The bound of the item at `index` (its timestamp and full id), or
  // InfiniteBound when index >= Size().
  virtual Bound GetBound(size_t index) const = 0;
  // Calls `visit(index, item)` for the items in [begin, end) in order until
  // it returns false.
  virtual void Range(size_t begin, size_t end,
                     const std::function<bool(size_t, const Item&)>& visit) const = 0;
};

}  // namespace nostr::negentropy
