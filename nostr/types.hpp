#pragma once
// The fixed-size values of the protocol: event ids, public and secret keys,
// signatures, timestamps and kinds. Text forms live in keys.hpp and hex.hpp.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nostr {

// Seconds since the Unix epoch. 0 doubles as "unset" where a caller says so.
using Timestamp = int64_t;

// The event kind. Classes and named values are in kinds.hpp.
using Kind = uint16_t;

// One tag: element 0 is the name, element 1 the value, the rest extra data.
using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

// 32 bytes with value semantics; the three key/id types below share it but
// stay distinct types so that an id is never passed where a key is expected.
template <class Marker>
struct Bytes32 {
  std::array<uint8_t, 32> bytes{};

  bool IsZero() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return 32; }

  friend bool operator==(const Bytes32&, const Bytes32&) = default;
  friend auto operator<=>(const Bytes32&, const Bytes32&) = default;
};

struct IDMarker {};
struct PubKeyMarker {};
struct SecretKeyMarker {};

using ID = Bytes32<IDMarker>;          // SHA-256 of the canonical serialisation
using PubKey = Bytes32<PubKeyMarker>;  // BIP-340 x-only public key
using SecretKey = Bytes32<SecretKeyMarker>;
using Signature = std::array<uint8_t, 64>;  // r (32 bytes) then s (32 bytes)

inline constexpr ID ZeroID{};
inline constexpr PubKey ZeroPK{};

}  // namespace nostr

template <class M>
struct std::hash<nostr::Bytes32<M>> {
  size_t operator()(const nostr::Bytes32<M>& v) const noexcept {
    // The values are hashes or curve points: their bytes are already uniform.
    size_t h;
    std::memcpy(&h, v.bytes.data(), sizeof h);
    return h;
  }
};
