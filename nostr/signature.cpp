#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr/curve.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace nostr {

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
  if (RAND_bytes(aux.data(), aux.size()) != 1) return base::Fail("failed to sign: no random source");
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
  secp256k1_xonly_pubkey pk;
  if (secp256k1_xonly_pubkey_parse(ctx, &pk, event.pubkey.data()) != 1) return false;
  ID digest = GetID(event);
  return secp256k1_schnorrsig_verify(ctx, event.sig.data(), digest.data(), digest.size(), &pk) == 1;
}

}  // namespace nostr
