#pragma once
// The wire encoding (internal to the engine): varints, delta-coded bounds,
// and a reader that reports the end of the message as an error value.
//
// Varints are base 128, most significant group first, the top bit set on
// every byte but the last. A bound is its timestamp (0 for the infinite one,
// otherwise the delta from the previous timestamp of the message plus 1),
// the prefix length, and the prefix bytes.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "nostr/negentropy/types.hpp"

namespace nostr::negentropy {

// The cause of every failure at the end of the input.
extern const base::Error EndOfMessage;

void WriteVarint(std::string& out, uint64_t value);
// Writes `bound` and moves `lastWritten` to its timestamp.
void WriteBound(std::string& out, Timestamp& lastWritten, const Bound& bound);

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool Empty() const { return pos_ == in_.size(); }
  base::Result<uint8_t> Byte();
  // Fails on the end of input and on values past 64 bits.
  base::Result<uint64_t> Varint();
  // Fills `out`: fails when no byte at all is left; a short tail leaves the
  // missing bytes zero.
  base::Status Bytes(std::span<uint8_t> out);
  // Reads a bound, moving `lastRead`. Timestamps read are never negative.
  base::Result<Bound> ReadBound(Timestamp& lastRead);

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace nostr::negentropy
