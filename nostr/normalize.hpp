#pragma once
// Normal forms of relay URLs and of rejection texts.

#include <string>
#include <string_view>

namespace nostr {

// The canonical WebSocket form of a relay or HTTP URL: http(s) becomes
// ws(s), a scheme-less URL gets "ws" for localhost/127.0.0.1 and "wss"
// otherwise, the host is lowercased, trailing slashes of the path and the
// fragment are dropped. Empty for empty or unparseable text, so callers that
// compare two results must reject the empty case themselves.
std::string NormalizeURL(std::string_view text);

// `reason` unchanged when it already starts with one machine-readable word and
// ": " (no space before the first ": "); otherwise prefix + ": " + reason.
std::string NormalizeOKMessage(std::string_view reason, std::string_view prefix);

}  // namespace nostr
