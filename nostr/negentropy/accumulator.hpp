#pragma once
// The fingerprint of a range: the ids summed as 256-bit little-endian
// numbers modulo 2^256, then the first 16 bytes of SHA-256 over the sum and
// the varint of the item count.

#include <array>
#include <cstdint>
#include <span>

#include "nostr/negentropy/types.hpp"

namespace nostr::negentropy {

class Accumulator {
 public:
  // Bytes 0 to 31 hold the sum; 32 to 39 are room for the count varint.
  std::array<uint8_t, 40> Buf{};

  // Zeroes the sum.
  void Reset();
  // Adds a 32-byte value (first byte least significant), modulo 2^256.
  void AddBytes(std::span<const uint8_t, kIDSize> value);
  void AddAccumulator(const Accumulator& other);
  // Takes the sum of `other` off, modulo 2^256.
  void SubtractAccumulator(const Accumulator& other);
  // The fingerprint of the sum with `count` items. Leaves the sum as it is.
  FingerprintBytes GetFingerprint(uint64_t count);
};

}  // namespace nostr::negentropy
