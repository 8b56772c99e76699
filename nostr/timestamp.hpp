#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "nostr/types.hpp"

namespace nostr {

// Times read from outside (created_at, since, until) lie between 0 and
// 2^53 - 1: the largest integer every JSON reader our clients use (JavaScript
// among them) reads back exactly, so an event we send is the event its id
// was computed over.
inline constexpr Timestamp kMaxTimestamp = (int64_t{1} << 53) - 1;
constexpr bool IsTimestampInRange(int64_t n) { return n >= 0 && n <= kMaxTimestamp; }
// "<field> must be an integer from 0 to 9007199254740991"
std::string TimestampRangeReason(std::string_view field);

// Current wall-clock time in whole seconds.
Timestamp Now();

// The same instant as a local calendar time.
std::tm Time(Timestamp ts);

}  // namespace nostr
