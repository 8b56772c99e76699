/*
 * Converts ids, public keys and secret keys between bytes and their hex, diagnostic and JSON
 * forms, and derives public keys with libsecp256k1. The checked readers settle the length first
 * and then share one decoder, which relies on that. Public keys read from hex or JSON must also
 * pass the curve check, with the exception of the unchecked Must form. A derivation that fails
 * yields ZeroPK, which the secret key reader uses to refuse unusable keys.
 */
#include "nostr/keys.hpp"

#include <secp256k1_extrakeys.h>

#include <openssl/crypto.h>

#include <fmt/core.h>

#include "nostr/curve.hpp"
#include "nostr/hex.hpp"

namespace nostr {
namespace {

// Decodes exactly 64 hex characters into 32 bytes.
template <class T>
base::Result<T> decode32(std::string_view hex) {
  // Callers must pass exactly 64 characters. The decoder accepts other even lengths, and the copy
  // below takes however many bytes come back without comparing them with the size of the target.
  auto bytes = HexDecodeString(hex);
  if (!bytes) return base::Fail(bytes.error());
  T out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

// Hex digits need no JSON escaping, so the quotes are added directly. The reserve of 66 is 64
// digits plus two quotes.
template <class T>
std::string quotedHex(const T& v) {
  std::string out;
  out.reserve(66);
  out.push_back('"');
  HexEncodeAppend(out, v.bytes);
  out.push_back('"');
  return out;
}

}  // namespace

base::Result<SecretKey> SecretKeyFromHex(std::string_view text) {
  // None of these errors may quote the text: it is a secret.
  if (text.size() > 64) return base::Fail("secret key should be at most 64-char hex");
  // Short text is read as a number with its leading zeros dropped: "1" becomes 63 zeros and a 1.
  // Empty text becomes all zeros and is refused by the public key test below.
  std::string padded(64 - text.size(), '0');
  padded.append(text);
  auto sk = decode32<SecretKey>(padded);
  if (!sk) return base::Fail(base::Wrap("secret key is not valid hex: ", sk.error()));
  // Catches keys that are 0 modulo the group order. The key is returned as given, not in reduced
  // form.
  if (GetPublicKey(*sk) == ZeroPK) return base::Fail("invalid secret key");
  return *sk;
}

PubKey GetPublicKey(const SecretKey& secretKey) {
  // libsecp256k1 refuses a secret that is zero or not below the group order. Reducing first lets
  // larger values through, and zero is handled separately.
  SecretKey reduced = curve::Reduce(secretKey);
  if (reduced.IsZero()) return ZeroPK;
  const secp256k1_context* ctx = curve::Context();
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey xonly;
  PubKey out;
  if (secp256k1_keypair_create(ctx, &keypair, reduced.data()) != 1 ||
      secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, out.data(), &xonly) != 1) {
    return ZeroPK;
  }
  return out;
}

base::Result<PubKey> PubKeyFromHex(std::string_view text) {
  // Checked before decoding, both to meet the decoder's precondition and to give a message about
  // the length.
  if (text.size() != 64)
    return base::Fail(fmt::format("pubkey should be 64-char hex, got '{}'", text));
  auto pk = decode32<PubKey>(text);
  if (!pk) return base::Fail(base::Wrap(fmt::format("'{}' is not valid hex: ", text), pk.error()));
  // A null result means the key is valid; otherwise it is a text naming the problem.
  if (curve::PubKeyProblem(*pk) != nullptr)
    return base::Fail(fmt::format("'{}' is not a valid pubkey", text));
  return *pk;
}

PubKey MustPubKeyFromHex(std::string_view text) {
  PubKey pk;
  HexDecodeInto(text, pk.bytes);
  return pk;
}

base::Result<ID> IDFromHex(std::string_view text) {
  if (text.size() != 64)
    return base::Fail(fmt::format("event id should be 64-char hex, got '{}'", text));
  auto id = decode32<ID>(text);
  if (!id) return base::Fail(base::Wrap(fmt::format("'{}' is not valid hex: ", text), id.error()));
  return *id;
}

std::string Hex(const ID& id) { return HexEncodeToString(id.bytes); }
std::string Hex(const PubKey& pk) { return HexEncodeToString(pk.bytes); }
std::string Hex(const SecretKey& sk) { return HexEncodeToString(sk.bytes); }

std::string String(const ID& id) { return "id::" + Hex(id); }
std::string String(const PubKey& pk) { return "pk::" + Hex(pk); }
std::string String(const SecretKey& sk) { return "sk::" + Hex(sk); }

std::string MarshalJSON(const ID& id) { return quotedHex(id); }
std::string MarshalJSON(const PubKey& pk) { return quotedHex(pk); }
std::string MarshalJSON(const SecretKey& sk) { return quotedHex(sk); }

// The readers take the raw JSON value: 66 bytes whose first and last are
// assumed to be the quotes.
base::Status UnmarshalJSON(ID& id, std::string_view raw) {
  if (raw.size() != 66) return base::Fail("must be a quoted hex string of 64 characters");
  auto v = decode32<ID>(raw.substr(1, 64));
  if (!v) return base::Fail(v.error());
  // Assigned only after decoding succeeded, so a failed read leaves the caller's value as it was.
  id = *v;
  return {};
}

base::Status UnmarshalJSON(PubKey& pk, std::string_view raw) {
  if (raw.size() != 66) return base::Fail("must be a hex string of 64 characters");
  auto v = decode32<PubKey>(raw.substr(1, 64));
  if (!v) return base::Fail(v.error());
  if (const char* problem = curve::PubKeyProblem(*v))
    return base::Fail(std::string("pubkey is not valid ") + problem);
  pk = *v;
  return {};
}

base::Status UnmarshalJSON(SecretKey& sk, std::string_view raw) {
  if (raw.size() != 66) return base::Fail("must be a hex string of 64 characters");
  auto v = decode32<SecretKey>(raw.substr(1, 64));
  if (!v) return base::Fail(v.error());
  sk = *v;
  return {};
}

bool IsValidPubKey(const PubKey& pk) { return curve::PubKeyProblem(pk) == nullptr; }

void WipeSecretText(std::string& text) {
  // Must run before clear, which sets the size to 0. OPENSSL_cleanse is used because a compiler
  // may drop a plain memset whose result is never read.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace nostr
