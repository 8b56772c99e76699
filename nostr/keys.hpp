#pragma once
// Text forms of ids and keys, and key derivation.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "nostr/types.hpp"

namespace nostr {

// Left-pads with "0" to 64 characters; fails for more than 64 characters, for
// non-hex text and for a key with no public key ("invalid secret key").
// The errors never repeat the text.
base::Result<SecretKey> SecretKeyFromHex(std::string_view text);

// The x-only public key of the secret (reduced modulo the group order);
// ZeroPK for a secret that is 0 modulo the order.
PubKey GetPublicKey(const SecretKey& secretKey);
inline PubKey Public(const SecretKey& secretKey) { return GetPublicKey(secretKey); }

base::Result<PubKey> PubKeyFromHex(std::string_view text);
// For texts already known to be valid 64-character hex (no checks).
PubKey MustPubKeyFromHex(std::string_view text);
base::Result<ID> IDFromHex(std::string_view text);

// 64 lowercase hex characters.
std::string Hex(const ID& id);
std::string Hex(const PubKey& pk);
std::string Hex(const SecretKey& sk);

// "id::", "pk::" or "sk::" followed by the hex form, for diagnostics. The
// secret key's form shows the secret: never log it.
std::string String(const ID& id);
std::string String(const PubKey& pk);
std::string String(const SecretKey& sk);

// JSON string forms: a quoted 64-character hex string.
std::string MarshalJSON(const ID& id);
std::string MarshalJSON(const PubKey& pk);
std::string MarshalJSON(const SecretKey& sk);
// The raw JSON value must be exactly 66 bytes (quotes not examined). On
// error the value is left as it was.
base::Status UnmarshalJSON(ID& id, std::string_view raw);
base::Status UnmarshalJSON(PubKey& pk, std::string_view raw);
base::Status UnmarshalJSON(SecretKey& sk, std::string_view raw);

// True when the 32 bytes are a valid x-only public key (below p, on the curve).
bool IsValidPubKey(const PubKey& pk);

// Overwrites a text that held a secret key, then empties it: a buffer
// released with the secret in it could turn up in a later allocation.
void WipeSecretText(std::string& text);

}  // namespace nostr
