#pragma once
// The three string forms of JSON text that the protocol writes, and the
// shared reader error. One table per form; every writer in the system goes
// through these.

#include <charconv>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nostr {

// Canonical form (the id hash input): byte by byte, 0x08 as \b, 0x0C as \f,
// other control bytes as \u00xx, quote and backslash escaped, everything else
// (including invalid UTF-8) copied.
void AppendCanonicalString(std::string& out, std::string_view s);

// Event JSON form: \n \r \t, other control bytes as \u00xx, invalid UTF-8 as
// \ufffd per byte, U+2028/U+2029 escaped, "<", ">" and "&" copied.
void AppendEventJSONString(std::string& out, std::string_view s);

// Plain form (envelope strings): \n \r \t, other control bytes as \u00xx,
// every byte from 0x80 copied unchanged.
void AppendPlainJSONString(std::string& out, std::string_view s);

// A decimal integer.
template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The tags as a JSON array of arrays of strings, each string written with
// `AppendString` (the canonical or the event JSON form).
template <void (*AppendString)(std::string&, std::string_view), class Tags>
void AppendTagsArray(std::string& out, const Tags& tags) {
  out.push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    const auto& tag = tags[i];
    for (size_t j = 0; j < tag.size(); ++j) {
      if (j > 0) out.push_back(',');
      AppendString(out, tag[j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// "parse error: <reason> near offset <offset> of '<excerpt>'".
base::Error ParseError(std::string_view reason, size_t offset, std::string_view input);

}  // namespace nostr
