#pragma once
// Which COUNT filters get a HyperLogLog sketch, and at which key byte.

#include "nostr/filter.hpp"

namespace nostr::nip45 {

// The sketch offset (8..23) for the filters that count followers (kind 3,
// "#p"), reactions (kind 7, "#e") or comments (kind 1111, "#E") of one
// 64-hex value, and nothing else; -1 for every other filter.
int HyperLogLogEventPubkeyOffsetForFilter(const Filter& filter);

}  // namespace nostr::nip45
