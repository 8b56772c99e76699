#include <array>
#include <functional>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr/curve.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace nostr {
namespace {

// Lifting a key to its curve point costs a square root, over a tenth of a
// verification. Authors publish again and again, so each thread remembers
// the points of the keys it saw last. Direct-mapped: a colliding key only
// evicts, it is never mistaken for another (the full key is compared).
class ParsedKeyCache {
 public:
  // False when the bytes are not a valid x-only key (never cached).
  bool Get(const PubKey& pk, secp256k1_xonly_pubkey& out) {
    Entry& e = entries_[std::hash<PubKey>{}(pk) % kEntries];
    if (e.filled && e.raw == pk) {
      out = e.parsed;
      return true;
    }
    if (secp256k1_xonly_pubkey_parse(curve::Context(), &out, pk.data()) != 1) return false;
    e = {pk, out, true};
    return true;
  }

 private:
  static constexpr size_t kEntries = 128;
  struct Entry {
    PubKey raw;
    secp256k1_xonly_pubkey parsed;
    bool filled = false;
  };
  std::array<Entry, kEntries> entries_{};
};

}  // namespace

base::Status Sign(Event& event, const SecretKey& secretKey) {
  event.pubkey = GetPublicKey(secretKey);
  event.id = GetID(event);

  const secp256k1_context* ctx = curve::Context();
  SecretKey reduced = curve::Reduce(secretKey);
  secp256k1_keypair keypair;
  if (reduced.IsZero() || secp256k1_keypair_create(ctx, &keypair, reduced.data()) != 1) {
    return base::Fail("invalid secret key");
  }
  // Fresh auxiliary randomness for the nonce, as BIP-340 recommends.
  std::array<uint8_t, 32> aux;
  if (RAND_bytes(aux.data(), aux.size()) != 1)
    return base::Fail("failed to sign: no random source");
  Signature sig;
  int ok = secp256k1_schnorrsig_sign32(ctx, sig.data(), event.id.data(), &keypair, aux.data());
  OPENSSL_cleanse(&keypair, sizeof keypair);
  OPENSSL_cleanse(reduced.data(), reduced.size());
  if (ok != 1) return base::Fail("failed to sign");
  event.sig = sig;
  return {};
}

bool VerifySignature(const Event& event) {
  const secp256k1_context* ctx = curve::Context();
  // The parse refuses x >= p and an x with no point on the curve; the
  // verify refuses r >= p and s >= n.
  thread_local ParsedKeyCache keys;
  secp256k1_xonly_pubkey pk;
  if (!keys.Get(event.pubkey, pk)) return false;
  ID digest = GetID(event);
  return secp256k1_schnorrsig_verify(ctx, event.sig.data(), digest.data(), digest.size(), &pk) == 1;
}

}  // namespace nostr
