#include "nostr/nip77/negentropy/types.hpp"

#include <cstring>

#include <fmt/core.h>

#include "nostr/hex.hpp"

namespace nostr::nip77::negentropy {

Bound Bound::Of(const Item& item) {
  Bound b;
  b.timestamp = item.timestamp;
  // With all 32 id bytes in the prefix the cut falls just before the item: the item itself is not
  // below its own bound.
  b.prefixSize = kIDSize;
  b.prefix = item.id.bytes;
  return b;
}

bool IsBelow(const Item& item, const Bound& bound) {
  if (item.timestamp != bound.timestamp) return item.timestamp < bound.timestamp;
  // An id that begins with the prefix is not below it.
  return std::memcmp(item.id.data(), bound.prefix.data(), bound.prefixSize) < 0;
}

bool BoundLess(const Bound& a, const Bound& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  // Only the first prefixSize bytes count, so the prefix {01} sorts before {01 00}, though their
  // zero-filled arrays are equal.
  return std::ranges::lexicographical_compare(a.IDPrefix(), b.IDPrefix());
}

std::string_view String(Mode mode) {
  switch (mode) {
    case Mode::Skip:
      return "SKIP";
    case Mode::Fingerprint:
      return "FINGERPRINT";
    case Mode::IdList:
      return "IDLIST";
  }
  return "<UNKNOWN-ERROR>";
}

std::string String(const Item& item) {
  return fmt::format("Item<{}:{}>", item.timestamp, HexEncodeToString(item.id.bytes));
}

std::string String(const Bound& bound) {
  if (bound.IsInfinite()) return "Bound<infinite>";
  return fmt::format("Bound<{}:{}>", bound.timestamp, HexEncodeToString(bound.IDPrefix()));
}

}  // namespace nostr::nip77::negentropy
