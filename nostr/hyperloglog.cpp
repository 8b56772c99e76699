#include "nostr/hyperloglog.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "nostr/hex.hpp"

namespace nostr::hyperloglog {
namespace {

// 0.7213 / (1 + 1.079 / 256) * 256 * 256
constexpr double kAlphaMM = 47072.71267120224;
constexpr double kLinearThreshold = 220;
constexpr double kSmallRange = 768;

double linearCounting(size_t zeros) {
  return static_cast<double>(kRegisters) *
         std::log(static_cast<double>(kRegisters) / static_cast<double>(zeros));
}

}  // namespace

void HyperLogLog::AddBytes(std::span<const uint8_t, 32> key) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | key[static_cast<size_t>(offset_ + i)];
  const uint8_t index = static_cast<uint8_t>(x >> 56);
  const uint64_t rest = x << 8;  // the remaining 56 bits, at the top
  // Rank: leading zeros of those 56 bits, plus one; 57 when all are zero.
  const uint8_t rank = rest == 0 ? 57 : static_cast<uint8_t>(std::countl_zero(rest) + 1);
  registers_[index] = std::max(registers_[index], rank);
}

void HyperLogLog::MergeRegisters(std::span<const uint8_t, kRegisters> registers) {
  for (size_t i = 0; i < kRegisters; ++i) registers_[i] = std::max(registers_[i], registers[i]);
}

void HyperLogLog::SetRegisters(std::span<const uint8_t, kRegisters> registers) {
  std::copy(registers.begin(), registers.end(), registers_.begin());
}

uint64_t HyperLogLog::Count() const {
  const size_t zeros = static_cast<size_t>(std::count(registers_.begin(), registers_.end(), 0));
  if (zeros > 0) {
    double lc = linearCounting(zeros);
    if (lc <= kLinearThreshold) return static_cast<uint64_t>(lc);
  }
  double sum = 0;
  for (uint8_t r : registers_) sum += std::ldexp(1.0, -static_cast<int>(r));
  const double estimate = kAlphaMM / sum;
  if (estimate <= kSmallRange && zeros > 0) return static_cast<uint64_t>(linearCounting(zeros));
  return static_cast<uint64_t>(estimate);
}

int HyperLogLogEventPubkeyOffsetForFilter(const Filter& filter) {
  if (filter.ids || filter.authors || filter.since != 0 || filter.until != 0 ||
      !filter.search.empty())
    return -1;
  if (!filter.kinds || filter.kinds->size() != 1) return -1;
  if (filter.tags.size() != 1) return -1;
  const auto& [letter, values] = *filter.tags.begin();
  if (values.size() != 1 || !IsValid32ByteHex(values[0])) return -1;

  const Kind kind = filter.kinds->front();
  const bool qualifies = (letter == "p" && kind == 3) || (letter == "e" && kind == 7) ||
                         (letter == "E" && kind == 1111);
  if (!qualifies) return -1;

  const char c = values[0][32];
  const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
  return 8 + digit;
}

}  // namespace nostr::hyperloglog
