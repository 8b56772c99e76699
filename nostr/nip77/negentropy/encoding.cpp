#include "nostr/nip77/negentropy/encoding.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace nostr::nip77::negentropy {

const base::Error EndOfMessage("EOF");

// Groups are collected lowest first and then emitted in reverse: 300 gives 0x2C, 0x02 in buf and
// goes out as 0x82 0x2C. Zero still takes one byte.
void WriteVarint(std::string& out, uint64_t value) {
  char buf[10];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(buf[i] | (i == 0 ? 0 : 0x80)));
}

void WriteBound(std::string& out, Timestamp& lastWritten, const Bound& bound) {
  if (bound.timestamp == kInfiniteTimestamp) {
    WriteVarint(out, 0);
  } else {
    // Bounds of a message never decrease, so the delta is small and positive;
    // unsigned arithmetic keeps even a wrong order free of overflow.
    WriteVarint(out,
                static_cast<uint64_t>(bound.timestamp) - static_cast<uint64_t>(lastWritten) + 1);
  }
  lastWritten = bound.timestamp;
  WriteVarint(out, bound.prefixSize);
  out.append(reinterpret_cast<const char*>(bound.prefix.data()), bound.prefixSize);
}

base::Result<uint8_t> Reader::Byte() {
  if (Empty()) return base::Fail(EndOfMessage);
  return in_[pos_++];
}

base::Result<uint64_t> Reader::Varint() {
  uint64_t value = 0;
  for (;;) {
    if (Empty()) return base::Fail(EndOfMessage);
    uint8_t b = in_[pos_++];
    // Tested before the shift, which would otherwise push set bits out of the top.
    if (value > (UINT64_MAX >> 7)) return base::Fail("varint overflows 64 bits");
    value = value << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
}

base::Status Reader::Bytes(std::span<uint8_t> out) {
  // Lets a bound with an empty prefix end the input without an error.
  if (out.empty()) return {};
  if (Empty()) return base::Fail(EndOfMessage);
  size_t n = std::min(out.size(), in_.size() - pos_);
  std::memcpy(out.data(), in_.data() + pos_, n);
  std::fill(out.begin() + n, out.end(), uint8_t{0});
  pos_ += n;
  return {};
}

base::Result<Bound> Reader::ReadBound(Timestamp& lastRead) {
  Bound bound;
  auto delta = Varint();
  if (!delta) return base::Fail(base::Wrap("failed to decode bound timestamp: ", delta.error()));
  if (*delta == 0) {
    bound.timestamp = kInfiniteTimestamp;
  } else {
    // lastRead starts at 0 and only grows, so the room left is exact.
    uint64_t step = *delta - 1;
    // Compared by subtraction, so the sum below cannot overflow. After an infinite bound the room
    // is 0.
    if (step > static_cast<uint64_t>(kInfiniteTimestamp - lastRead))
      return base::Fail("failed to decode bound timestamp: timestamp overflows 64 bits");
    bound.timestamp = lastRead + static_cast<Timestamp>(step);
  }
  lastRead = bound.timestamp;

  auto size = Varint();
  if (!size) return base::Fail(base::Wrap("failed to decode bound length: ", size.error()));
  // Must precede the narrowing to uint8_t, which would turn 256 into 0.
  if (*size > kIDSize)
    return base::Fail(fmt::format("bound prefix of {} bytes is longer than {}", *size, kIDSize));
  bound.prefixSize = static_cast<uint8_t>(*size);
  if (auto st = Bytes(std::span(bound.prefix.data(), bound.prefixSize)); !st)
    return base::Fail(base::Wrap("failed to read bound id: ", st.error()));
  return bound;
}

}  // namespace nostr::nip77::negentropy
