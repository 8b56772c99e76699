/*
 * Folds a 32-byte key into one hash, as four 8-byte words in turn.
 */
#include "hearth/filter_index.hpp"

#include <cstring>
#include <random>

namespace hearth::filter_index {

size_t HashKeyBytes(const uint8_t* bytes) noexcept {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) | rd();
  }();
  uint64_t h = seed;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, sizeof w);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    // Multiplying carries changes only towards higher bits; this shift brings them back into the
    // low ones.
    h ^= h >> 29;
  }
  return static_cast<size_t>(h);
}

}  // namespace hearth::filter_index
