/*
 * Asks for and looks up authentication, going by whether the context has a websocket connection.
 */
#include "hearth/auth.hpp"

#include "hearth/websocket.hpp"
#include "nostr/envelopes.hpp"

namespace hearth {

void RequestAuth(const Context& ctx) {
  if (const auto& ws = ctx.Connection()) {
    nostr::AuthEnvelope env;
    env.challenge = ws->Challenge();
    ws->WriteJSON(env.MarshalJSON());
  }
}

std::optional<nostr::PubKey> GetAuthed(const Context& ctx) {
  // A connection's answer is final, even when empty: the HTTP key is not consulted.
  if (const auto& ws = ctx.Connection()) return ws->LastAuthed();
  return ctx.HTTPAuth();
}

}  // namespace hearth
