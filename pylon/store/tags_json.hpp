#pragma once
// The stored form of an event's tags: a JSON array of arrays of strings.
//
// The writer copies every byte that JSON allows unescaped (invalid UTF-8
// included) and escapes quote, backslash and control bytes, so reading the
// text back gives the same bytes and a stored event keeps its id. The reader
// accepts any JSON escapes, so rows written by other JSON writers read too.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/types.hpp"

namespace pylon {

std::string EncodeTags(const nostr::Tags& tags);
void EncodeTagsTo(std::string& out, const nostr::Tags& tags);

// Parses into `tags` (replacing its contents, reusing its storage).
base::Status DecodeTags(std::string_view text, nostr::Tags& tags);

}  // namespace pylon
