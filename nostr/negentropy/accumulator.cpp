#include "nostr/negentropy/accumulator.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "nostr/negentropy/encoding.hpp"

namespace nostr::negentropy {
namespace {

uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void storeLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// sum += value modulo 2^256, both 32 bytes little-endian. Words of 64 bits
// with the carry taken through a 128-bit intermediate, so that no carry is
// lost when both addends of a word are all ones.
void add256(uint8_t* sum, const uint8_t* value) {
  unsigned __int128 carry = 0;
  for (int w = 0; w < 4; ++w) {
    unsigned __int128 t =
        static_cast<unsigned __int128>(loadLE(sum + 8 * w)) + loadLE(value + 8 * w) + carry;
    storeLE(sum + 8 * w, static_cast<uint64_t>(t));
    carry = t >> 64;
  }
}

// sum -= value modulo 2^256, the borrow carried the same way.
void sub256(uint8_t* sum, const uint8_t* value) {
  uint64_t borrow = 0;
  for (int w = 0; w < 4; ++w) {
    const uint64_t a = loadLE(sum + 8 * w), b = loadLE(value + 8 * w);
    const uint64_t d = a - b - borrow;
    borrow = (a < b || (a == b && borrow != 0)) ? 1 : 0;
    storeLE(sum + 8 * w, d);
  }
}

}  // namespace

void Accumulator::Reset() { std::fill(Buf.begin(), Buf.begin() + kIDSize, uint8_t{0}); }

void Accumulator::AddBytes(std::span<const uint8_t, kIDSize> value) {
  add256(Buf.data(), value.data());
}

void Accumulator::AddAccumulator(const Accumulator& other) { add256(Buf.data(), other.Buf.data()); }

void Accumulator::SubtractAccumulator(const Accumulator& other) {
  sub256(Buf.data(), other.Buf.data());
}

FingerprintBytes Accumulator::GetFingerprint(uint64_t count) {
  std::string varint;
  WriteVarint(varint, count);
  // Hashed from a buffer of its own: a count past 2^56 takes more varint
  // bytes than Buf has room for.
  uint8_t input[kIDSize + 10];
  std::copy(Buf.begin(), Buf.begin() + kIDSize, input);
  std::copy(varint.begin(), varint.end(), input + kIDSize);

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input, kIDSize + varint.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // SHA-256 from the process's own crypto library cannot fail short of a
    // broken installation.
    std::abort();
  }
  FingerprintBytes out;
  std::copy(digest, digest + kFingerprintSize, out.begin());
  return out;
}

}  // namespace nostr::negentropy
