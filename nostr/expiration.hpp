#pragma once
// Expiring events: the "expiration" tag gives the time after which relays
// drop the event.

#include "nostr/types.hpp"

namespace nostr {

// The time of the first ["expiration", value, ...] tag, read as a signed
// decimal (one leading "+" or "-"). -1 when there is none or when its value
// is not such a number; later expiration tags are not consulted.
Timestamp GetExpiration(const Tags& tags);

// Whether the event's expiration time is at or before `now`.
bool IsExpired(const Tags& tags, Timestamp now);

}  // namespace nostr
