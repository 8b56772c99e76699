#pragma once
// The Blossom authorization event: a kind 24242 event that a client signs
// and sends as "Authorization: Nostr <Base64 of its JSON>", saying
// what it may do ("t": upload, get, list, delete), on which blob ("x") or
// server ("server"), until when ("expiration").

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "nostr/event.hpp"

namespace nostr::blossom {

// Reads the Authorization header value `header` at time `now`:
//   - shorter than six characters, or not starting "Nostr " (this case, one
//     space): nothing, no error;
//   - neither standard Base64 with padding nor URL-safe Base64 (padding
//     optional), as current clients send: "invalid base64 token";
//   - not an event: "broken event";
//   - kind other than 24242 or an id that does not match: "invalid event";
//   - a signature that does not verify: "invalid signature";
//   - no "expiration" tag with a value: "missing \"expiration\" tag";
//   - expiration (decimal, unparsable counts as 0) before `now`:
//     "event expired".
base::Result<std::optional<Event>> ReadAuthorization(std::string_view header, Timestamp now);

// True when some tag of `auth` with at least two elements is exactly
// [name, value, ...].
bool HasTag(const Event& auth, std::string_view name, std::string_view value);

}  // namespace nostr::blossom
