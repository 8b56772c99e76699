#include "nostr/curve.hpp"

#include <array>
#include <cstring>

#include <openssl/rand.h>
#include <secp256k1_extrakeys.h>

namespace nostr::curve {
namespace {

// The field prime p and the group order n, big-endian.
constexpr std::array<uint8_t, 32> kFieldPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

bool belowBigEndian(const uint8_t* a, const std::array<uint8_t, 32>& limit) {
  return std::memcmp(a, limit.data(), 32) < 0;
}

secp256k1_context* makeContext() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Randomisation only hardens signing against side channels; without a
  // seed the context is still correct, so a failing random source is not
  // fatal here.
  std::array<uint8_t, 32> seed;
  if (RAND_bytes(seed.data(), seed.size()) == 1) {
    if (secp256k1_context_randomize(ctx, seed.data()) != 1) {
      // still usable unrandomised
    }
  }
  return ctx;
}

}  // namespace

const secp256k1_context* Context() {
  static const secp256k1_context* ctx = makeContext();  // never destroyed
  return ctx;
}

SecretKey Reduce(const SecretKey& sk) {
  if (belowBigEndian(sk.data(), kGroupOrder)) return sk;
  // 2^256 < 2n, so one subtraction is enough.
  SecretKey out;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(sk.bytes[i]) - int(kGroupOrder[i]) - borrow;
    borrow = d < 0;
    out.bytes[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

const char* PubKeyProblem(const PubKey& pk) {
  if (!belowBigEndian(pk.data(), kFieldPrime)) return "invalid public key: x >= field prime";
  secp256k1_xonly_pubkey parsed;
  if (secp256k1_xonly_pubkey_parse(Context(), &parsed, pk.data()) != 1) {
    return "invalid public key: x coordinate is not on the secp256k1 curve";
  }
  return nullptr;
}

}  // namespace nostr::curve
