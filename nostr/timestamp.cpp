#include "nostr/timestamp.hpp"

#include <time.h>

namespace nostr {

std::string TimestampRangeReason(std::string_view field) {
  return std::string(field) + " must be an integer from " + std::to_string(kMinTimestamp) + " to " +
         std::to_string(kMaxTimestamp);
}

Timestamp Now() { return static_cast<Timestamp>(::time(nullptr)); }

std::tm Time(Timestamp ts) {
  time_t t = static_cast<time_t>(ts);
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace nostr
