#pragma once
// UTF-8 as every protocol here wants it: no overlong forms, no surrogates,
// nothing above U+10FFFF. One rule for the JSON writer's replacement of bad
// bytes, the WebSocket reader's text frames and the config writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// What UTF8SequenceAt returns besides a length.
inline constexpr int kUTF8Invalid = 0;     // the bytes cannot start a valid sequence
inline constexpr int kUTF8Truncated = -1;  // they start one that the end of the text cuts off

// The length (1 to 4) of the valid sequence that starts at s[i], i < s.size().
// Inline: the JSON writer calls it for every non-ASCII byte it copies.
constexpr int UTF8SequenceAt(std::string_view s, size_t i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  if (lead < 0x80) return 1;
  int len;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kUTF8Invalid;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k == s.size()) return kUTF8Truncated;
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kUTF8Invalid;
  }
  return len;
}

// The length of the longest prefix of `s` made of whole, valid sequences,
// when the rest could still become valid with more bytes (a truncated
// sequence at the end); nullopt when `s` is invalid already. A text that
// arrives in pieces is checked by keeping this length and passing the
// bytes from there on with each new piece.
std::optional<size_t> ValidUTF8Prefix(std::string_view s);

// The whole text is valid.
bool ValidUTF8(std::string_view s);

// Appends the code point `cp` (at most U+10FFFF) in UTF-8.
void AppendUTF8(std::string& out, uint32_t cp);

}  // namespace base
