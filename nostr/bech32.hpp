#pragma once
// The bare key forms of NIP-19: "npub1..." and "nsec1..." are the 32 key
// bytes in bech32 (BIP-173) with those human-readable parts. Apps show and
// take keys in these forms; the relay itself speaks hex.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/types.hpp"

namespace nostr {

// Bech32 of `data` (8-bit bytes) under the human-readable part `hrp`.
std::string EncodeBech32(std::string_view hrp, std::span<const uint8_t> data);
// The bytes of a bech32 text whose human-readable part is `hrp`; nothing
// when the text is not valid bech32 (checksum, characters, mixed case,
// padding) or has another part.
std::optional<std::vector<uint8_t>> DecodeBech32(std::string_view hrp, std::string_view text);

std::string EncodeNpub(const PubKey& key);
std::string EncodeNsec(const SecretKey& key);
std::optional<SecretKey> DecodeNsec(std::string_view text);

}  // namespace nostr
