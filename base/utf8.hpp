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

// The length (2, 3 or 4) of the valid sequence that starts at s[i], whose
// byte is 0x80 or above; 0 when the bytes there are not one, which includes
// a sequence that the end of `s` cuts off. Inline: the JSON writer calls it
// for every non-ASCII character it copies.
constexpr size_t UTF8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> uint8_t {
    return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0;
  };
  const auto continuation = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  const uint8_t b0 = at(0);
  const uint8_t b1 = at(1);
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(b1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return (b1 >= lo && b1 <= hi && continuation(at(2))) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return (b1 >= lo && b1 <= hi && continuation(at(2)) && continuation(at(3))) ? 4 : 0;
  }
  return 0;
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
