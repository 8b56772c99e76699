/*
 * Converts between bytes and hex text through two lookup tables. Encoding grows the output once
 * and fills it in place. Decoding joins two digits per byte and comes in two forms: one names the
 * first bad byte in an error, the other stops there and returns a count. The 32-byte check is
 * stricter than both decoders, since it refuses uppercase digits.
 */
#include "nostr/hex.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace nostr {
namespace {

constexpr char kHexDigits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// 0-15 for a hex digit of either case, 0xFF for anything else.
constexpr std::array<uint8_t, 256> kNibble = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 256; ++c)
    if (int v = base::HexDigitValue(static_cast<char>(c)); v >= 0) t[c] = static_cast<uint8_t>(v);
  return t;
}();

// Names the byte as a code point, with the character itself when it prints.
base::Error invalidByte(uint8_t b) {
  // Control characters are named by number alone. A printable byte is shown too, so 0x67 gives
  // U+0067 'g'.
  if (b < 0x20 || (b >= 0x7F && b < 0xA0))
    return base::Error(fmt::format("invalid hex byte: U+{:04X}", b));
  std::string ch;
  base::AppendUTF8(ch, b);  // the byte taken as a code point
  return base::Error(fmt::format("invalid hex byte: U+{:04X} '{}'", b, ch));
}

}  // namespace

void HexEncodeAppend(std::string& out, std::span<const uint8_t> bytes) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  // Taken after the resize, which may move the string's storage.
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0x0F];
  }
}

std::string HexEncodeToString(std::span<const uint8_t> bytes) {
  std::string out;
  HexEncodeAppend(out, bytes);
  return out;
}

base::Result<std::vector<uint8_t>> HexDecodeString(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    uint8_t hi = kNibble[static_cast<uint8_t>(text[2 * i])];
    uint8_t lo = kNibble[static_cast<uint8_t>(text[2 * i + 1])];
    // The high digit is tested first, so the error names the leftmost bad byte.
    if (hi == 0xFF) return base::Fail(invalidByte(static_cast<uint8_t>(text[2 * i])));
    if (lo == 0xFF) return base::Fail(invalidByte(static_cast<uint8_t>(text[2 * i + 1])));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The leftover character is checked before the length is blamed: "abz" reports the z, while
  // "abc" reports the odd length.
  if (text.size() % 2 != 0) {
    uint8_t last = static_cast<uint8_t>(text.back());
    if (kNibble[last] == 0xFF) return base::Fail(invalidByte(last));
    return base::Fail("hex string has odd length");
  }
  return out;
}

size_t HexDecodeInto(std::string_view text, std::span<uint8_t> out) {
  size_t n = std::min(text.size() / 2, out.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t hi = kNibble[static_cast<uint8_t>(text[2 * i])];
    uint8_t lo = kNibble[static_cast<uint8_t>(text[2 * i + 1])];
    // Valid digits stay within 0x0F when combined, while 0xFF from either side pushes the result
    // above it.
    if ((hi | lo) > 0x0F) return i;  // either one invalid
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}

bool IsValid32ByteHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Every character is a lowercase digit, so 64 of them always decode.
  return text.size() == 64;
}

}  // namespace nostr
