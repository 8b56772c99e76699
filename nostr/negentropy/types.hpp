#pragma once
// The values negentropy reconciles over: items in their order, bounds that
// cut the ordered item space, range modes, and their text forms for logs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "nostr/types.hpp"

namespace nostr::negentropy {

inline constexpr uint8_t kProtocolVersion = 0x61;
inline constexpr size_t kIDSize = 32;
inline constexpr size_t kFingerprintSize = 16;
// The timestamp of InfiniteBound; written on the wire as 0.
inline constexpr Timestamp kInfiniteTimestamp = std::numeric_limits<Timestamp>::max();

using FingerprintBytes = std::array<uint8_t, kFingerprintSize>;

// One element of the reconciled set. Ordered by timestamp, then id bytes.
// Only timestamps from 0 up travel on the wire (deltas start at 0).
struct Item {
  Timestamp timestamp = 0;
  ID id;

  friend bool operator==(const Item&, const Item&) = default;
  friend auto operator<=>(const Item&, const Item&) = default;
};

// A cut in the item space: an item lies below a bound when its timestamp is
// smaller, or equal with an id lexicographically smaller than the prefix.
struct Bound {
  Timestamp timestamp = 0;
  uint8_t prefixSize = 0;  // 0 to 32
  std::array<uint8_t, kIDSize> prefix{};

  std::span<const uint8_t> IDPrefix() const { return {prefix.data(), prefixSize}; }
  bool IsInfinite() const { return timestamp == kInfiniteTimestamp && prefixSize == 0; }

  // The bound of an item: its timestamp and full id.
  static Bound Of(const Item& item);

  friend bool operator==(const Bound& a, const Bound& b) {
    return a.timestamp == b.timestamp && std::ranges::equal(a.IDPrefix(), b.IDPrefix());
  }
};

// Every item lies below it.
inline constexpr Bound InfiniteBound{kInfiniteTimestamp, 0, {}};

// True when `item` lies below `bound`.
bool IsBelow(const Item& item, const Bound& bound);
// True when bound `a` cuts strictly before bound `b` (by timestamp, then
// prefix bytes, a shorter prefix of equal bytes first).
bool BoundLess(const Bound& a, const Bound& b);

// One byte in memory, a varint on the wire.
enum class Mode : uint8_t { Skip = 0, Fingerprint = 1, IdList = 2 };

// "SKIP", "FINGERPRINT", "IDLIST", or "<UNKNOWN-ERROR>" for any other value.
std::string_view String(Mode mode);
// "Item<%d:%x>"
std::string String(const Item& item);
// "Bound<infinite>" or "Bound<%d:%x>"
std::string String(const Bound& bound);

}  // namespace nostr::negentropy
