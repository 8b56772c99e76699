#pragma once
// The query language of the relay protocol: which events a subscription,
// count or reconciliation asks for. Filters are plain values; once parsed
// they are only read, so any number of tasks may match against one filter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nostr/event.hpp"
#include "nostr/types.hpp"

namespace nostr {

// Tag name (without the "#") to the accepted values. An entry with no
// values matches no event.
using TagMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The lists are optional: an absent list puts no constraint on its field, a
// present but empty one matches nothing.
struct Filter {
  std::optional<std::vector<ID>> ids;
  std::optional<std::vector<Kind>> kinds;
  std::optional<std::vector<PubKey>> authors;
  TagMap tags;
  Timestamp since = 0;  // inclusive lower bound on createdAt; 0: none
  Timestamp until = 0;  // inclusive upper bound on createdAt; 0: none
  // The client's cap on stored events; 0 with limitZero false: none given.
  int64_t limit = 0;
  std::string search;  // full-text terms for the store; not used in matching
  // The client sent "limit":0: live events only, no stored ones.
  bool limitZero = false;

  friend bool operator==(const Filter&, const Filter&) = default;
};

// True when the event passes ids, kinds, authors, every tag entry, since and
// until. limit, limitZero and search are ignored. Allocates nothing.
bool Matches(const Filter& filter, const Event& event);

// Matches without the since/until bounds.
bool MatchesIgnoringTimestampConstraints(const Filter& filter, const Event& event);

// Reads one JSON filter object (or null) into `filter`. Keys that are
// missing or null leave their fields as they were. Fails with the shared
// parse error on a syntax error, a value of the wrong type for a known key
// (including a fraction where an integer belongs) or an integer outside the
// signed 64-bit range; on failure the filter must not be used.
base::Status UnmarshalJSON(Filter& filter, std::string_view json);

// The compact JSON object form. Empty ids, kinds and authors lists are left
// out (so they read back as absent); tag entries are written even when empty.
std::string MarshalJSON(const Filter& filter);
inline std::string String(const Filter& filter) { return MarshalJSON(filter); }

// A deep copy; absent lists stay absent, empty ones stay empty.
Filter Clone(const Filter& filter);

// The most events the filter could ever match: the number of ids; or, with
// authors and kinds, one per (kind, author) for replaceable kinds and one per
// (kind, author, d value) for addressable kinds with d values; else the
// limit, 0 for an explicit limit of 0, or INT64_MAX.
int64_t GetTheoreticalLimit(const Filter& filter);

}  // namespace nostr
