#include "nostr/timestamp.hpp"

#include <time.h>

namespace nostr {

Timestamp Now() { return static_cast<Timestamp>(::time(nullptr)); }

std::tm Time(Timestamp ts) {
  time_t t = static_cast<time_t>(ts);
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace nostr
