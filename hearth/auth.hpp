#pragma once
// Authentication as the hooks see it.

#include <optional>

#include "hearth/context.hpp"
#include "nostr/types.hpp"

namespace hearth {

// Sends AUTH with the connection's challenge; nothing for a context without
// a connection.
void RequestAuth(const Context& ctx);

// The authenticated key of a call: the connection's most recently
// authenticated key, or, without a connection, the key of an HTTP auth
// header; none when neither exists.
std::optional<nostr::PubKey> GetAuthed(const Context& ctx);

}  // namespace hearth
