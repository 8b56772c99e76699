#pragma once
// HTTP authentication with a signed event (NIP-98): the pieces that every
// endpoint taking an `Authorization: Nostr <token>` header checks. Each
// endpoint keeps its own order of checks and its own texts, so this module
// answers questions and leaves the wording to the caller.
//
// All functions are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/event.hpp"

namespace nostr::http_auth {

inline constexpr Kind kKindHTTPAuth = 27235;
// An auth event older than this many seconds is refused: a token read off
// the wire cannot be replayed for long.
inline constexpr Timestamp kMaxAge = 30;
// Nor one dated further ahead than this: a token signed for a future time
// would otherwise stay valid until then. The margin covers clock skew.
inline constexpr Timestamp kMaxAhead = 60;

// Standard Base64 with padding, strictly: length a multiple of four, only
// the 64 letters, "=" only at the end, the bits that padding drops zero.
// Error: "illegal base64 data at input
// byte N".
base::Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The event in the decoded token; the error is the event reader's.
base::Result<Event> ParseEvent(std::string_view json);

// The second element of the first tag [name, value, ...]; nullopt when there
// is none.
std::optional<std::string_view> FirstTagValue(const Event& event, std::string_view name);
// Whether some tag [name, value, ...] has exactly this value.
bool HasTagValue(const Event& event, std::string_view name, std::string_view value);

// The SHA-256 of the body in lowercase hex, as a "payload" tag carries it.
std::string PayloadHash(std::string_view body);

enum class Age { kFresh, kTooOld, kTooNew };
// kTooOld when created_at < now - kMaxAge, kTooNew when created_at > now +
// kMaxAhead; both bounds themselves are fresh.
Age CheckAge(const Event& event, Timestamp now);

}  // namespace nostr::http_auth
