#pragma once
// Protected events: an event carrying the tag ["-"] may only be published by
// its author.

#include "nostr/event.hpp"

namespace nostr {

// True when some tag is exactly ["-"].
bool IsProtected(const Event& event);

// True for a repost (kind 6 or 16) whose content, the reposted event's JSON,
// holds ["-"] inside its "tags" array. A plain text search, no JSON parse:
// "tags":[ must come first, then ["-"], then the first "]]".
bool HasEmbeddedProtected(const Event& event);

}  // namespace nostr
