#pragma once
// Hex helpers shared by every module.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nostr {

// Lowercase hex, two characters per byte.
std::string HexEncodeToString(std::span<const uint8_t> bytes);
void HexEncodeAppend(std::string& out, std::span<const uint8_t> bytes);

// Accepts upper- and lowercase digits; fails on odd length or a non-hex byte.
base::Result<std::vector<uint8_t>> HexDecodeString(std::string_view text);

// Decodes into a fixed buffer: at most out.size() bytes are written, pairs in
// order, stopping at the first invalid pair. Returns the number of bytes
// written. Used by the readers that ignore hex errors.
size_t HexDecodeInto(std::string_view text, std::span<uint8_t> out);

// Exactly 64 characters of 0-9 a-f (uppercase refused).
bool IsValid32ByteHex(std::string_view text);

}  // namespace nostr
