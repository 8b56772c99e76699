#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "nostr/types.hpp"

namespace nostr {

// Times read from outside (created_at, since, until) lie between
// -(2^53 - 1) and 2^53 - 1: the integers every JSON reader our clients use
// (JavaScript among them) reads back exactly, so an event we send is the
// event its id was computed over. Times before 1970 are kept as given.
inline constexpr Timestamp kMaxTimestamp = (int64_t{1} << 53) - 1;
inline constexpr Timestamp kMinTimestamp = -kMaxTimestamp;
constexpr bool IsTimestampInRange(int64_t n) { return n >= kMinTimestamp && n <= kMaxTimestamp; }
// "<field> must be an integer from -9007199254740991 to 9007199254740991"
std::string TimestampRangeReason(std::string_view field);

// Current wall-clock time in whole seconds.
Timestamp Now();

// The same instant as a local calendar time.
std::tm Time(Timestamp ts);

}  // namespace nostr
