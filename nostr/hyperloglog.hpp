#pragma once
// A 256-register HyperLogLog sketch of distinct public keys (NIP-45), and
// which COUNT filters get one, at which key byte.

#include <array>
#include <cstdint>
#include <span>

#include "nostr/filter.hpp"
#include "nostr/types.hpp"

namespace nostr::hyperloglog {

inline constexpr size_t kRegisters = 256;

class HyperLogLog {
 public:
  // `offset` is the first of the 8 key bytes that feed the sketch (0..24).
  explicit HyperLogLog(int offset) : offset_(offset) {}

  int Offset() const { return offset_; }

  void Add(const PubKey& pk) { AddBytes(pk.bytes); }
  void AddBytes(std::span<const uint8_t, 32> key);
  void Merge(const HyperLogLog& other) { MergeRegisters(other.registers_); }
  void MergeRegisters(std::span<const uint8_t, kRegisters> registers);
  void Clear() { registers_.fill(0); }

  const std::array<uint8_t, kRegisters>& GetRegisters() const { return registers_; }
  void SetRegisters(std::span<const uint8_t, kRegisters> registers);

  // The estimated number of distinct keys added.
  uint64_t Count() const;

 private:
  int offset_;
  std::array<uint8_t, kRegisters> registers_{};
};

// The sketch offset (8..23) for the filters that count followers (kind 3,
// "#p"), reactions (kind 7, "#e") or comments (kind 1111, "#E") of one
// 64-hex value, and nothing else; -1 for every other filter.
int HyperLogLogEventPubkeyOffsetForFilter(const Filter& filter);

}  // namespace nostr::hyperloglog
