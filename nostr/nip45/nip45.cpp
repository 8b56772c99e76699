/*
 * Picks the key offset for a filter's sketch, or -1 when the filter is not one of three countable
 * shapes: a single kind, a single tag and a single value, with no other condition.
 */
#include "nostr/nip45/nip45.hpp"

#include "nostr/hex.hpp"

namespace nostr::nip45 {

int HyperLogLogEventPubkeyOffsetForFilter(const Filter& filter) {
  if (filter.ids || filter.authors || filter.since != 0 || filter.until != 0 ||
      !filter.search.empty())
    return -1;
  if (!filter.kinds || filter.kinds->size() != 1) return -1;
  if (filter.tags.size() != 1) return -1;
  const auto& [letter, values] = *filter.tags.begin();
  if (values.size() != 1 || !IsValid32ByteHex(values[0])) return -1;

  const Kind kind = filter.kinds->front();
  const bool qualifies = (letter == "p" && kind == 3) || (letter == "e" && kind == 7) ||
                         (letter == "E" && kind == 1111);
  if (!qualifies) return -1;

  // Character 32 starts the value's second half; '3' gives offset 11 and 'f' gives 23, so the
  // eight bytes stay inside a key.
  const char c = values[0][32];
  const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
  return 8 + digit;
}

}  // namespace nostr::nip45
