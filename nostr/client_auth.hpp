#pragma once
// Client authentication events (NIP-42).

#include <string_view>

#include "base/error.hpp"
#include "nostr/event.hpp"

namespace nostr {

// Seconds an authentication event may lie before or after the relay's clock.
inline constexpr Timestamp kAuthWindow = 600;

// Checks an authentication event against the connection's challenge and the
// relay's URL; returns the authenticated key. `now` is the relay's clock.
base::Result<PubKey> ValidateAuthEvent(const Event& event, std::string_view challenge,
                                       std::string_view relayURL, Timestamp now);

}  // namespace nostr
